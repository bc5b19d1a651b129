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
// The folder of journals of the programs that the test now running starts: each test has a
// temporary XDG_STATE_HOME and HOME of its own, set in its environment before it begins and gone
// after it (the folder is made by the first sorting run).
std::string TestStateFolder();
// The journals that sorting runs of the test made in that folder, oldest first (by the time and
// the number in their names), and the newest of them (empty for none).
std::vector<std::string> JournalsKept();
std::string NewestJournal();
// The line that closes the report of a journaled run, for a journal and volume path that need no
// quoting for the shell.
std::string JournalLine(const std::string& journal, const std::string& volume);

// Quotes text for the shell.
std::string ShellQuote(const std::string& text);
// Runs a command with sh -c; gives its exit status and, in *output, what it printed on both
// standard streams.
int RunCommand(const std::string& command, std::string* output = nullptr);
// Runs a command and records a test failure with its output when it does not exit 0.
void MustRun(const std::string& command);

std::vector<uint8_t> ReadBytes(const std::string& path);
void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes);
// The same for text.
std::string ReadText(const std::string& path);
void WriteText(const std::string& path, const std::string& text);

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
// Copies new empty files with the given names into ::/directory ("" for the root), in one mcopy
// call and in the order given. An empty file takes no cluster.
void PutEmptyFiles(const std::string& image, const std::string& directory,
                   const std::vector<std::string>& names);

// Releases the list of directories that a run left (a run itself never releases it), so that
// the next run in the same process starts without leaking it.
void ReleaseDirList();

// A test with a fresh temporary folder, removed afterwards.
class TempFolderTest : public ::testing::Test {
 protected:
  void SetUp() override { dir = MakeTempDir(); }
  void TearDown() override { RemoveTree(dir); }

  std::string dir;
};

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

// A kind of volume that mkfs.fat makes, named for parameterized tests.
struct VolumeKind {
  const char* name;
  int fatBits;
  int sizeKiB;
  const char* options = "";  // further mkfs.fat options
};
void PrintTo(const VolumeKind& kind, std::ostream* os);

// Every kind of volume the tests make, in one table. Tests pick the kinds that show what they
// test; the layout test runs on all of them.
inline constexpr VolumeKind kFat16{"Fat16", 16, 20000};  // 2 KiB clusters
inline constexpr VolumeKind kFat16Cluster512{"Fat16Cluster512", 16, 20000, "-s 1"};
inline constexpr VolumeKind kFat16Cluster4K{"Fat16Cluster4K", 16, 64 * 1024, "-s 8"};
inline constexpr VolumeKind kFat16Cluster32KOneFat{"Fat16Cluster32KOneFat", 16, 256 * 1024,
                                                   "-s 64 -f 1"};
inline constexpr VolumeKind kFat16Cluster64K{"Fat16Cluster64K", 16, 512 * 1024, "-s 128"};
inline constexpr VolumeKind kFat16RootEntries16{"Fat16RootEntries16", 16, 16 * 1024, "-r 16"};
inline constexpr VolumeKind kFat16Sector1024Reserved8{"Fat16Sector1024Reserved8", 16, 64 * 1024,
                                                      "-S 1024 -s 2 -R 8"};
inline constexpr VolumeKind kFat16Sector2048{"Fat16Sector2048", 16, 64 * 1024, "-S 2048 -s 1"};
inline constexpr VolumeKind kFat16Sector4096{"Fat16Sector4096", 16, 128 * 1024, "-S 4096 -s 1"};
inline constexpr VolumeKind kFat32{"Fat32", 32, 40000};  // 512-byte clusters
inline constexpr VolumeKind kFat32Cluster512{"Fat32Cluster512", 32, 40000, "-s 1"};
inline constexpr VolumeKind kFat32Cluster4K{"Fat32Cluster4K", 32, 270000, "-s 8"};
inline constexpr VolumeKind kFat32Cluster32K{"Fat32Cluster32K", 32, 2200 * 1024, "-s 64"};
inline constexpr VolumeKind kFat32Sector4K{"Fat32Sector4K", 32, 270000, "-S 4096 -s 1"};
inline constexpr VolumeKind kFat32Reserved6OneFat{"Fat32Reserved6OneFat", 32, 64 * 1024,
                                                  "-R 6 -f 1 -s 1"};
inline constexpr VolumeKind kAllVolumeKinds[] = {
    kFat16,
    kFat16Cluster512,
    kFat16Cluster4K,
    kFat16Cluster32KOneFat,
    kFat16Cluster64K,
    kFat16RootEntries16,
    kFat16Sector1024Reserved8,
    kFat16Sector2048,
    kFat16Sector4096,
    kFat32,
    kFat32Cluster512,
    kFat32Cluster4K,
    kFat32Cluster32K,
    kFat32Sector4K,
    kFat32Reserved6OneFat,
};
// FAT12 volumes, which the Linux program alone sorts (the Windows program refuses them), with
// clusters of 512 bytes to 8 KiB, each under 4085 clusters as FAT12 must be.
inline constexpr VolumeKind kFat12{"Fat12", 12, 1440, "-s 1"};  // a floppy's size
inline constexpr VolumeKind kFat12Cluster1K{"Fat12Cluster1K", 12, 3072, "-s 2"};
inline constexpr VolumeKind kFat12Cluster2K{"Fat12Cluster2K", 12, 6144, "-s 4"};
inline constexpr VolumeKind kFat12Cluster4K{"Fat12Cluster4K", 12, 12288, "-s 8"};
inline constexpr VolumeKind kFat12Cluster8K{"Fat12Cluster8K", 12, 16384, "-s 16"};
inline constexpr VolumeKind kFat12VolumeKinds[] = {kFat12, kFat12Cluster1K, kFat12Cluster2K,
                                                   kFat12Cluster4K, kFat12Cluster8K};
// The two kinds that most tests run on: kFat16 and kFat32.
extern const VolumeKind kVolumeKinds[2];

// Makes an image of the kind with mkfs.fat, with further mkfs.fat options.
void MakeVolume(const std::string& image, const VolumeKind& kind, const std::string& options = "");

// The closing wait reads a key from the controlling terminal; a test that runs the sorter from
// a terminal must not stop there, so the test process lets go of its terminal first. False when
// it still has one.
bool LetGoOfTheTerminal();

// Starts capturing standard output; StopCapture gives what was written since.
void StartCapture();
std::string StopCapture();
