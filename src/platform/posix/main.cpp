// The Linux entry: orvel-sort VOLUME [DIRECTORY]. It checks the command line and the volume,
// registers the volume as drive E: and hands the sorter the program path that Windows would
// give a program started in DIRECTORY on that drive.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/posix/posix_layer.h"
#include "sorter.h"

#ifndef ORVEL_VERSION
#define ORVEL_VERSION "1.0"
#endif

namespace {

constexpr char kUsage[] =
    "Usage: orvel-sort VOLUME [DIRECTORY]\n"
    "Puts the directory entries of a FAT16 or FAT32 volume into order of their short names,\n"
    "on the volume itself, starting at DIRECTORY and going down through every directory\n"
    "below it.\n"
    "\n"
    "  VOLUME     a FAT16 or FAT32 image file or an unmounted block device (e.g. /dev/sdb1)\n"
    "  DIRECTORY  where to start, by long names separated by '/' (default: the root)\n"
    "\n"
    "  -h, --help     show this help and exit\n"
    "      --version  show the version and exit\n"
    "\n"
    "Back the volume up first. The volume must not be mounted.\n";

// Exit statuses of the Linux program.
constexpr int kExitDone = 0;             // every listed directory ended in "done"
constexpr int kExitVolumeRefused = 1;    // cannot be opened, is mounted, or holds no usable FAT
constexpr int kExitUsage = 2;            // a wrong command line
constexpr int kExitDirectoryFailed = 4;  // the run started, but not every directory was sorted

// The exit status of a run from what it came to: the volume refused, or a directory that was
// not sorted (failed, left out of the list, or the start directory itself not found).
int ExitStatus(const RunOutcome& outcome) {
  if (!outcome.layoutLoaded) return kExitVolumeRefused;
  if (!outcome.startDirectoryFound || outcome.storageMissing || outcome.directoriesLeftOut > 0 ||
      outcome.directoriesFailed > 0)
    return kExitDirectoryFailed;
  return kExitDone;
}

int UsageError(const char* detail) {
  if (detail != nullptr) fprintf(stderr, "orvel-sort: %s\n", detail);
  fputs(kUsage, stderr);
  return kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> operands;
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (!optionsEnded && arg == "--") {
      optionsEnded = true;
    } else if (!optionsEnded && (arg == "-h" || arg == "--help")) {
      fputs(kUsage, stdout);
      return kExitDone;
    } else if (!optionsEnded && arg == "--version") {
      printf("orvel-sort %s\n", ORVEL_VERSION);
      return kExitDone;
    } else if (!optionsEnded && arg.size() > 1 && arg[0] == '-') {
      std::string detail = "unknown option " + arg;
      return UsageError(detail.c_str());
    } else {
      operands.push_back(arg);
    }
  }
  if (operands.empty()) return UsageError("missing VOLUME");
  if (operands.size() > 2) return UsageError("too many arguments");

  const std::string& volume = operands[0];
  std::string mountPoint;
  if (IsVolumeMounted(volume, "/proc/self/mounts", &mountPoint)) {
    fprintf(stderr, "orvel-sort: %s is mounted on %s; unmount it first\n", volume.c_str(),
            mountPoint.c_str());
    return kExitVolumeRefused;
  }
  int fd = open(volume.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    fprintf(stderr, "orvel-sort: cannot open %s for reading and writing: %s\n", volume.c_str(),
            strerror(errno));
    return kExitVolumeRefused;
  }
  close(fd);

  // DIRECTORY by long names, separated by '/': empty components (a leading, trailing or
  // doubled slash) are passed over.
  std::u16string directory;
  if (operands.size() == 2) {
    std::u16string wide;
    if (!Utf8ToWide(operands[1], &wide)) return UsageError("DIRECTORY is not valid UTF-8");
    size_t start = 0;
    while (start <= wide.size()) {
      size_t end = wide.find(u'/', start);
      if (end == std::u16string::npos) end = wide.size();
      if (end > start) {
        directory += u'\\';
        directory.append(wide, start, end - start);
      }
      start = end + 1;
    }
  }

  RegisterVolume(u'E', volume);
  std::u16string programPath = u"E:" + directory + u"\\orvel-sort.exe";
  const char16_t* sorterArgs[] = {programPath.c_str(), nullptr};
  RunSorter(1, sorterArgs);
  return ExitStatus(runOutcome);
}
