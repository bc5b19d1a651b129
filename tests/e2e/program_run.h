// The built program run with a command line of the tests' choosing, the test build
// (orvel-sort-test) started with faults armed, stopped, continued and waited for, disk images
// with partition tables made by sfdisk, and loop devices that the tests attach and always detach:
// helpers of the end-to-end tests.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/support.h"

struct ProgramResult {
  int status = -1;
  std::string out;
  std::string err;
};

// The option that has a run order by short names, the order that the toolkit's judge of a sorted
// volume (CheckSortedDirectory) knows: the helpers below put it in front of the arguments. The
// order of names, the program's default, has tests of its own (RunOrvelSortAsGiven).
inline std::vector<std::string> InShortOrder(const std::vector<std::string>& arguments) {
  std::vector<std::string> given = {"--order", "short"};
  given.insert(given.end(), arguments.begin(), arguments.end());
  return given;
}

// Runs the built program with exactly the arguments (each one quoted here) in a session of its
// own, without a terminal, so that its closing key wait ends at once. prefix goes in front of
// the program, for example to run it as another user.
inline ProgramResult RunOrvelSortAsGiven(const std::vector<std::string>& arguments,
                                         const std::string& prefix = "") {
  const std::string dir = MakeTempDir();
  std::string command = "timeout 120 setsid -w " + prefix + " " + ShellQuote(ORVEL_BINARY);
  for (const std::string& argument : arguments) command += " " + ShellQuote(argument);
  command += " >" + ShellQuote(dir + "/out") + " 2>" + ShellQuote(dir + "/err") + " </dev/null";
  ProgramResult result;
  result.status = RunCommand(command);
  const std::vector<uint8_t> out = ReadBytes(dir + "/out");
  const std::vector<uint8_t> err = ReadBytes(dir + "/err");
  result.out.assign(out.begin(), out.end());
  result.err.assign(err.begin(), err.end());
  RemoveTree(dir);
  return result;
}

// Runs the built program as RunOrvelSortAsGiven does, in the order of short names.
inline ProgramResult RunOrvelSort(const std::vector<std::string>& arguments,
                                  const std::string& prefix = "") {
  return RunOrvelSortAsGiven(InShortOrder(arguments), prefix);
}

// The last line of a program's output, without its line end.
// The report of a sorting run with -v without its line of the bytes written and read back, which
// must say the same number of both, more than none; *written receives it (0 when the line is not
// there).
inline std::string WithoutTransfers(const std::string& out, unsigned long long* written) {
  *written = 0;
  const std::string head = "Written to the volume: ";
  const size_t at = out.find(head);
  if (at == std::string::npos) return out;
  const size_t end = out.find('\n', at);
  const std::string line = out.substr(at, end - at);
  unsigned long long readBack = 0;
  if (sscanf(line.c_str(), "Written to the volume: %llu bytes; read back from it: %llu bytes.",
             written, &readBack) != 2 ||
      readBack != *written)
    *written = 0;
  return out.substr(0, at) + (end == std::string::npos ? "" : out.substr(end + 1));
}

inline std::string LastLine(const std::string& text) {
  std::string trimmed = text;
  while (!trimmed.empty() && trimmed.back() == '\n') trimmed.pop_back();
  const size_t at = trimmed.rfind('\n');
  return at == std::string::npos ? trimmed : trimmed.substr(at + 1);
}

// A program's output without the line that closes a journaled run's report.
inline std::string WithoutJournalLine(const std::string& text) {
  const std::string last = LastLine(text);
  if (last.rfind("The journal of this run is ", 0) != 0) return text;
  return text.substr(0, text.size() - last.size() - 1);
}

// --- The test build, started, stopped and continued by the test -------------------------------

struct Started {
  pid_t pid = -1;
  std::string out;  // files that receive its standard output and error
  std::string err;
};

// Starts the test build with the arguments, in the order of short names, in a session of its
// own, without a terminal, with the faults armed (ORVEL_TEST_FAULTS) and its trace written to
// tracePath (when not empty); its standard output and error go to files in dir.
inline Started StartTestProgram(const std::string& dir, const std::vector<std::string>& arguments,
                                const std::string& faults, const std::string& tracePath = "") {
  Started started;
  static int runs = 0;
  const std::string stem = dir + "/run" + std::to_string(++runs);
  started.out = stem + ".out";
  started.err = stem + ".err";
  std::vector<std::string> args = {ORVEL_TEST_BINARY};
  const std::vector<std::string> given = InShortOrder(arguments);
  args.insert(args.end(), given.begin(), given.end());
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    setsid();
    const int in = open("/dev/null", O_RDONLY);
    const int out = open(started.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(started.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0) _exit(127);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    setenv("ORVEL_TEST_FAULTS", faults.c_str(), 1);
    if (!tracePath.empty()) setenv("ORVEL_TEST_TRACE", tracePath.c_str(), 1);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  started.pid = pid;
  return started;
}

// The bound of a batch of directory data (ORVEL_TEST_BATCH_BYTES, which only the test build
// reads) for the test build's runs started while it stands: a small bound writes a small volume
// in several batches.
class BatchBound {
 public:
  explicit BatchBound(uint64_t bytes) {
    setenv("ORVEL_TEST_BATCH_BYTES", std::to_string(bytes).c_str(), 1);
  }
  ~BatchBound() { unsetenv("ORVEL_TEST_BATCH_BYTES"); }
  BatchBound(const BatchBound&) = delete;
  BatchBound& operator=(const BatchBound&) = delete;
};

// Waits until the program stops itself; false (with the way it ended in *why) when it ended.
inline bool WaitForStop(const Started& run, std::string* why) {
  int status = 0;
  if (waitpid(run.pid, &status, WUNTRACED) != run.pid) {
    *why = "waitpid failed";
    return false;
  }
  if (WIFSTOPPED(status)) return true;
  *why = WIFEXITED(status) ? "it exited with " + std::to_string(WEXITSTATUS(status))
                           : "it was ended by signal " + std::to_string(WTERMSIG(status));
  return false;
}

// Sends the signal (none for 0) to the stopped program and lets it go on.
inline void Continue(const Started& run, int signal) {
  if (signal != 0) kill(run.pid, signal);
  kill(run.pid, SIGCONT);
}

// Waits for the end of the program and gives waitpid's status; false, recorded as a failure,
// when it stopped once more (it is killed then).
inline bool WaitForTheEnd(const Started& run, int* status) {
  if (waitpid(run.pid, status, WUNTRACED) != run.pid) return false;
  if (!WIFSTOPPED(*status)) return true;
  ADD_FAILURE() << "the program stopped where the test did not expect it";
  kill(run.pid, SIGKILL);
  waitpid(run.pid, status, 0);
  return false;
}

// Waits for the end of the program; its exit status, or -1 (recorded as a failure) when a signal
// ended it or it stopped once more.
inline int WaitForExit(const Started& run) {
  int status = 0;
  if (!WaitForTheEnd(run, &status)) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  ADD_FAILURE() << "the program was ended by signal " << WTERMSIG(status);
  return -1;
}

// Waits for the end of the program; its exit status, or 128 + the signal that ended it, as a
// shell gives it; -1 (recorded as a failure) when it stopped once more.
inline int WaitForEnd(const Started& run) {
  int status = 0;
  if (!WaitForTheEnd(run, &status)) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs the test build to its end with the faults armed, its trace written to tracePath (when not
// empty); status as WaitForEnd gives it (128 + 9 for a run that the faults killed with SIGKILL).
inline ProgramResult RunOrvelSortTest(const std::string& dir,
                                      const std::vector<std::string>& arguments,
                                      const std::string& faults,
                                      const std::string& tracePath = "") {
  const Started run = StartTestProgram(dir, arguments, faults, tracePath);
  ProgramResult result;
  result.status = WaitForEnd(run);
  result.out = ReadText(run.out);
  result.err = ReadText(run.err);
  return result;
}

// A loop device over an image, detached (with its partitions) when it goes out of scope, also
// when the test fails. Attach gives false with *why when the machine does not allow it.
struct LoopDevice {
  std::string path;

  bool Attach(const std::string& image, const std::string& options, std::string* why) {
    if (geteuid() != 0) {
      *why = "loop devices need root";
      return false;
    }
    std::string output;
    if (RunCommand(
            "PATH=$PATH:/usr/sbin:/sbin losetup -f --show " + options + " " + ShellQuote(image),
            &output) != 0 ||
        output.compare(0, 9, "/dev/loop") != 0) {
      *why = "cannot attach a loop device: " + output;
      return false;
    }
    path = output.substr(0, output.find('\n'));
    return true;
  }

  // The node of partition n; the partitions are added by partx where the kernel's scan left no
  // node. Empty when there is none.
  std::string Partition(int n) {
    const std::string node = path + "p" + std::to_string(n);
    struct stat st {};
    if (stat(node.c_str(), &st) != 0) RunCommand("PATH=$PATH:/usr/sbin:/sbin partx -a " + path);
    return stat(node.c_str(), &st) == 0 && S_ISBLK(st.st_mode) ? node : "";
  }

  ~LoopDevice() {
    if (path.empty()) return;
    RunCommand("PATH=$PATH:/usr/sbin:/sbin; partx -d " + path + " 2>/dev/null; losetup -d " + path);
  }
};

// Unmounts what a test mounted when it goes out of scope.
struct Mounted {
  std::string point;
  ~Mounted() {
    if (!point.empty()) RunCommand("umount " + ShellQuote(point));
  }
};

// Makes a disk image of sizeMiB MiB with the partition table that the sfdisk script describes
// (sectors of 512 bytes).
inline void MakeDisk(const std::string& image, int sizeMiB, const std::string& script) {
  RunCommand("rm -f " + ShellQuote(image));
  MustRun("truncate -s " + std::to_string(sizeMiB) + "M " + ShellQuote(image) + " && printf " +
          ShellQuote(script) + " | PATH=$PATH:/usr/sbin:/sbin sfdisk -q " + ShellQuote(image));
}

// Formats the partition that begins at firstSector with mkfs.fat, sizeKiB KiB of it.
inline void FormatPartition(const std::string& image, int fatBits, uint64_t firstSector,
                            int sizeKiB, const std::string& options = "") {
  MustRun("PATH=$PATH:/usr/sbin:/sbin mkfs.fat -F " + std::to_string(fatBits) + " " + options +
          " --offset " + std::to_string(firstSector) + " " + ShellQuote(image) + " " +
          std::to_string(sizeKiB) + " >/dev/null");
}

// What mtools takes for the file system that begins at firstSector of a disk image.
inline std::string PartitionSpec(const std::string& image, uint64_t firstSector) {
  return image + "@@" + std::to_string(firstSector * 512);
}

// Copies sectors [firstSector, firstSector + count) of a disk image into a file of their own.
inline void CopySectors(const std::string& disk, uint64_t firstSector, uint64_t count,
                        const std::string& to) {
  MustRun("dd status=none bs=512 if=" + ShellQuote(disk) + " of=" + ShellQuote(to) +
          " skip=" + std::to_string(firstSector) + " count=" + std::to_string(count));
}
