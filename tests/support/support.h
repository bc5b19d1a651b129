// Test helpers: temporary folders, shell commands, volumes made by mkfs.fat and mtools, and
// the sorter's process-wide state set up over a volume the way a run sets it up.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

// A new empty folder under the system's temporary folder.
std::string MakeTempDir();
void RemoveTree(const std::string& path);

// Quotes text for the shell.
std::string ShellQuote(const std::string& text);
// Runs a command with sh -c; gives its exit status and, in *output, what it printed on both
// standard streams.
int RunCommand(const std::string& command, std::string* output = nullptr);
// Runs a command and records a test failure with its output when it does not exit 0.
void MustRun(const std::string& command);

std::vector<uint8_t> ReadBytes(const std::string& path);
void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes);

// Makes an image of sizeKiB KiB with mkfs.fat -F fatBits, with further mkfs.fat options.
void MakeVolume(const std::string& image, int fatBits, int sizeKiB,
                const std::string& options = "");
// Runs an mtools command (mmd, mcopy, mdel, mdir, mtype, ...) on the image; arguments are
// given as the shell would see them, with ::/ paths. Names are read as UTF-8 (the C.UTF-8
// locale), whatever the caller's locale.
int Mtools(const std::string& image, const std::string& command, const std::string& arguments,
           std::string* output = nullptr);
// Copies a new file with the given contents to ::/path on the image.
void PutFile(const std::string& image, const std::string& path, const std::string& contents);

// Releases the list of directories that a run left (a run itself never releases it), so that
// the next run in the same process starts without leaking it.
void ReleaseDirList();

// A test with a fresh temporary folder, removed afterwards; the sorter's state is reset
// before and after, and the faults-and-trace facility is cleared.
class VolumeTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Registers image as drive E:, reads its layout as a run does (the report goes to *report)
  // and allocates the run's two buffers. False when the layout is refused.
  bool OpenSorterOn(const std::string& image, std::string* report = nullptr);
  // Releases the buffers and forgets the volume.
  void CloseSorter();

  std::string dir;
};

// The two kinds of volume that most tests run on, named for parameterized tests.
struct VolumeKind {
  const char* name;
  int fatBits;
  int sizeKiB;
};
void PrintTo(const VolumeKind& kind, std::ostream* os);
extern const VolumeKind kVolumeKinds[2];

// The closing wait reads a key from the controlling terminal; a test that runs the sorter from
// a terminal must not stop there, so the test process lets go of its terminal first. False when
// it still has one.
bool LetGoOfTheTerminal();

// Starts capturing standard output; StopCapture gives what was written since.
void StartCapture();
std::string StopCapture();
