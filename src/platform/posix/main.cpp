// The Linux entry: orvel-sort [OPTION]... VOLUME [DIRECTORY]. It checks the command line and the
// volume, holds the volume for the run, finds the FAT partition of a whole disk, registers the
// volume as drive E: and hands the sorter the program path that Windows would give a program
// started in DIRECTORY on that drive; or, for --list, lists the tree itself with the stand-in's
// reader. Built with the faults facility (the test build, never installed), it also arms faults
// from ORVEL_TEST_FAULTS and writes the trace of its device calls to ORVEL_TEST_TRACE.
#include <fcntl.h>
#include <getopt.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/posix/fat_listing.h"
#include "platform/posix/faults.h"
#include "platform/posix/partitions.h"
#include "platform/posix/posix_layer.h"
#include "sorter.h"

#ifndef ORVEL_VERSION
#define ORVEL_VERSION "1.0"
#endif

namespace {

constexpr char kUsage[] =
    "Usage: orvel-sort [OPTION]... VOLUME [DIRECTORY]\n"
    "Puts the directory entries of a FAT16 or FAT32 volume into order of their short names,\n"
    "on the volume itself, starting at DIRECTORY and going down through every directory\n"
    "below it.\n"
    "\n"
    "  VOLUME     a FAT16 or FAT32 image file or an unmounted block device (e.g. /dev/sdb1),\n"
    "             or a whole disk or its image with an MBR or GPT partition table (/dev/sdb)\n"
    "  DIRECTORY  where to start, by long names separated by '/' (default: the root)\n"
    "\n"
    "  -l, --list           show every directory's entries in their order on disk; no writes\n"
    "  -c, --check          tell what a run would do to each directory; no writes\n"
    "  -p, --partition N    use partition N of a whole disk\n"
    "      --codepage N     code page of the short names: 437 (the default) or 850\n"
    "  -h, --help           show this help and exit\n"
    "      --version        show the version and exit\n"
    "\n"
    "Exit status: 0 done, 1 volume refused or in use, 2 wrong command line, 3 (--check) a\n"
    "directory would be reordered, 4 a directory could not be sorted, checked or listed, or\n"
    "the boot sector could not be restored, 128+N the run was stopped by signal N (Ctrl+C:\n"
    "130) after it finished the directory in hand.\n"
    "\n"
    "Back the volume up first. The volume must not be mounted. See orvel-sort(1).\n";

// Exit statuses of the Linux program.
constexpr int kExitDone = 0;             // every listed directory ended in "done"
constexpr int kExitVolumeRefused = 1;    // cannot be opened, is mounted, or holds no usable FAT
constexpr int kExitUsage = 2;            // a wrong command line
constexpr int kExitWouldReorder = 3;     // a check found a directory that a run would change
constexpr int kExitDirectoryFailed = 4;  // the run started, but not every directory was sorted
constexpr int kExitInterrupted = 128;    // plus the number of the signal that ended the run
constexpr int kGoOn = -1;                // no exit yet

// The longest DIRECTORY, as the backslash-separated path the sorter takes: the start directory
// of the program path ("E:" and the path) has at most 259 characters.
constexpr size_t kMaxDirectoryPath = static_cast<size_t>(kStartDirLimit) - 3;

enum class Mode { Sort, List, Check };

struct CommandLine {
  Mode mode = Mode::Sort;
  uint32_t partition = 0;  // 0: none chosen
  int codePage = 437;
  std::vector<std::string> operands;
};

int UsageError(const std::string& detail) {
  fprintf(stderr, "orvel-sort: %s\n", detail.c_str());
  fputs(kUsage, stderr);
  return kExitUsage;
}

// A decimal number from 1 to max, and nothing else.
bool TakeNumber(const char* text, uint32_t max, uint32_t* value) {
  if (text == nullptr || *text < '0' || *text > '9') return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long n = strtoul(text, &end, 10);
  if (errno != 0 || *end != 0 || n == 0 || n > max) return false;
  *value = static_cast<uint32_t>(n);
  return true;
}

// Reads the options and operands in the order given; "--" ends the options. Gives kGoOn, or the
// exit status once help, the version or a usage error has been printed.
int ReadCommandLine(int argc, char** argv, CommandLine* line) {
  enum { kCodePageOption = 256, kVersionOption };
  static const option kOptions[] = {
      {"list", no_argument, nullptr, 'l'},
      {"check", no_argument, nullptr, 'c'},
      {"partition", required_argument, nullptr, 'p'},
      {"codepage", required_argument, nullptr, kCodePageOption},
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, kVersionOption},
      {nullptr, 0, nullptr, 0},
  };
  bool list = false;
  bool check = false;
  opterr = 0;
  // A leading '-' hands operands back in place, whatever the environment asks of getopt; ':'
  // tells a missing argument from an unknown option.
  for (;;) {
    const int c = getopt_long(argc, argv, "-:lcp:h", kOptions, nullptr);
    if (c == -1) break;
    const std::string given = argv[optind - 1];
    switch (c) {
      case 1:
        line->operands.push_back(optarg);
        break;
      case 'l':
        list = true;
        break;
      case 'c':
        check = true;
        break;
      case 'p':
        if (!TakeNumber(optarg, 0xFFFFFFFFu, &line->partition))
          return UsageError("the partition number must be a number from 1 up, not '" +
                            std::string(optarg) + "'");
        break;
      case kCodePageOption: {
        uint32_t page = 0;
        if (!TakeNumber(optarg, 0xFFFF, &page) || (page != 437 && page != 850))
          return UsageError("code page '" + std::string(optarg) + "' is not known; use 437 or 850");
        line->codePage = static_cast<int>(page);
        break;
      }
      case 'h':
        fputs(kUsage, stdout);
        return kExitDone;
      case kVersionOption:
        printf("orvel-sort %s\n", ORVEL_VERSION);
        return kExitDone;
      case ':':
        return UsageError("option " + given + " needs a value");
      default:
        if (optopt != 0)
          return UsageError(std::string("unknown option -") + static_cast<char>(optopt));
        return UsageError("unknown option " + given.substr(0, given.find('=')));
    }
  }
  for (int i = optind; i < argc; ++i) line->operands.push_back(argv[i]);
  if (list && check) return UsageError("--list and --check cannot be used together");
  line->mode = list ? Mode::List : check ? Mode::Check : Mode::Sort;
  if (line->operands.empty()) return UsageError("missing VOLUME");
  if (line->operands.size() > 2) return UsageError("too many arguments");
  return kGoOn;
}

// The exit status of a run from what it came to: sector 0 not restored at the end (the volume is
// not whole, whatever else happened); the volume in another program's hands; an interruption;
// the volume refused, or a directory that was not sorted (failed, left out of the list, the
// start directory itself not found); for a check, 3 when a run would change a directory.
int ExitStatus(const RunOutcome& outcome, bool check) {
  if (outcome.bootSectorNotRestored) return kExitDirectoryFailed;
  if (outcome.bootSectorChanged) return kExitVolumeRefused;
  if (outcome.interrupted) return kExitInterrupted + InterruptingSignal();
  if (!outcome.layoutLoaded) return kExitVolumeRefused;
  if (!outcome.startDirectoryFound || outcome.storageMissing || outcome.directoriesLeftOut > 0 ||
      outcome.directoriesFailed > 0)
    return kExitDirectoryFailed;
  if (check && outcome.directoriesToReorder > 0) return kExitWouldReorder;
  return kExitDone;
}

// Refuses a mounted volume for a sorting run; a listing or a check goes on, with a warning.
int CheckNotMounted(const std::string& volume, Mode mode) {
  std::string mountPoint, partition;
  if (!IsVolumeMounted(volume, "/proc/self/mounts", &mountPoint, &partition)) return kGoOn;
  const std::string what =
      partition.empty() ? volume : partition + ", on the same disk as " + volume + ",";
  if (mode == Mode::Sort) {
    fprintf(stderr, "orvel-sort: %s is mounted on %s; unmount it first\n", what.c_str(),
            mountPoint.c_str());
    return kExitVolumeRefused;
  }
  fprintf(stderr,
          "orvel-sort: %s is mounted on %s; what the kernel has not yet written to it is not "
          "seen\n",
          what.c_str(), mountPoint.c_str());
  return kGoOn;
}

// Finds which part of the volume holds the file system: all of it, or the FAT partition of a
// whole disk (the one chosen, or the only one). Fills *access and, for a partition, the line
// that names it; gives kGoOn or the exit status after its message.
int ChooseVolume(const std::string& volume, const CommandLine& line, VolumeAccess* access,
                 std::string* partitionLine) {
  const bool readOnly = line.mode != Mode::Sort;
  const int fd = open(volume.c_str(), (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC);
  if (fd < 0) {
    fprintf(stderr, "orvel-sort: cannot open %s for %s: %s\n", volume.c_str(),
            readOnly ? "reading" : "reading and writing", strerror(errno));
    return kExitVolumeRefused;
  }
  // The table counts in logical sectors: the device's own for a block device, 512 bytes for
  // an image file.
  uint32_t sectorSize = 512;
  struct stat st {};
  int blockSize = 0;
  if (fstat(fd, &st) == 0 && S_ISBLK(st.st_mode) && ioctl(fd, BLKSSZGET, &blockSize) == 0 &&
      blockSize >= 512)
    sectorSize = static_cast<uint32_t>(blockSize);
  const off_t end = lseek(fd, 0, SEEK_END);
  DiskLayout disk;
  std::string problem;
  const bool trusted =
      ReadDiskLayout(fd, sectorSize, end > 0 ? static_cast<uint64_t>(end) : 0, &disk, &problem);
  close(fd);
  if (!trusted) {
    fprintf(stderr, "orvel-sort: %s: partition table refused: %s\n", volume.c_str(),
            problem.c_str());
    return kExitVolumeRefused;
  }

  *access = VolumeAccess{};
  access->readOnly = readOnly;
  if (disk.kind == DiskKind::Volume) {
    if (line.partition == 0) return kGoOn;
    fprintf(stderr, "orvel-sort: %s holds no partition table, so it has no partition %u\n",
            volume.c_str(), line.partition);
    return kExitVolumeRefused;
  }

  const DiskPartition* chosen = nullptr;
  std::vector<const DiskPartition*> fat;
  for (const DiskPartition& p : disk.partitions) {
    if (p.holdsFat) fat.push_back(&p);
    if (p.number == line.partition) chosen = &p;
  }
  if (line.partition != 0) {
    if (chosen == nullptr) {
      fprintf(stderr, "orvel-sort: %s has no partition %u\n", volume.c_str(), line.partition);
      return kExitVolumeRefused;
    }
    if (!chosen->holdsFat) {
      fprintf(stderr, "orvel-sort: partition %u of %s holds no FAT16 or FAT32 file system\n",
              line.partition, volume.c_str());
      return kExitVolumeRefused;
    }
  } else if (fat.empty()) {
    fprintf(
        stderr, "orvel-sort: %s holds no FAT16 or FAT32 partition%s\n", volume.c_str(),
        disk.extendedSkipped ? " (partitions inside an extended partition are not looked at)" : "");
    return kExitVolumeRefused;
  } else if (fat.size() > 1) {
    fprintf(stderr, "orvel-sort: %s holds several FAT partitions; choose one with --partition:\n",
            volume.c_str());
    for (const DiskPartition* p : fat)
      fprintf(stderr, "  %s (%s)\n", DescribePartition(*p).c_str(), p->isFat32 ? "FAT32" : "FAT16");
    return kExitVolumeRefused;
  } else {
    chosen = fat[0];
  }
  access->offset = chosen->firstSector * disk.sectorSize;
  access->length = chosen->sectorCount * disk.sectorSize;
  *partitionLine = DescribePartition(*chosen) + ".\n";
  return kGoOn;
}

// DIRECTORY by long names, separated by '/': empty components (a leading, trailing or doubled
// slash) are passed over.
bool SplitDirectory(const std::string& directory, std::vector<std::u16string>* components) {
  std::u16string wide;
  if (!Utf8ToWide(directory, &wide)) return false;
  size_t start = 0;
  while (start <= wide.size()) {
    size_t end = wide.find(u'/', start);
    if (end == std::u16string::npos) end = wide.size();
    if (end > start) components->push_back(wide.substr(start, end - start));
    start = end + 1;
  }
  return true;
}

int Main(int argc, char** argv) {
  CommandLine line;
  int status = ReadCommandLine(argc, argv, &line);
  if (status != kGoOn) return status;

  std::vector<std::u16string> components;
  if (line.operands.size() == 2 && !SplitDirectory(line.operands[1], &components))
    return UsageError("DIRECTORY is not valid UTF-8");
  std::u16string directory;
  for (const std::u16string& component : components) directory += u'\\' + component;
  if (directory.size() > kMaxDirectoryPath)
    return UsageError("DIRECTORY is too long for the program path of the sorter");

  const std::string& volume = line.operands[0];
  status = CheckNotMounted(volume, line.mode);
  if (status != kGoOn) return status;
  // Held from here to the end of the process, before anything is read for the run.
  std::string problem;
  if (!HoldVolume(volume, line.mode == Mode::Sort, &problem)) {
    fprintf(stderr, "orvel-sort: %s\n", problem.c_str());
    return kExitVolumeRefused;
  }
  VolumeAccess access;
  std::string partitionLine;
  status = ChooseVolume(volume, line, &access, &partitionLine);
  if (status != kGoOn) return status;

  SetCodePage(line.codePage);
  RegisterVolume(u'E', volume, access);
  fputs(partitionLine.c_str(), stdout);
  if (line.mode == Mode::List) {
    const TreeListing listed = ListTree(*RegisteredVolume(u'E'), components, stdout, stderr);
    if (!listed.volumeUsable) return kExitVolumeRefused;
    if (!listed.startFound || listed.unreadable > 0) return kExitDirectoryFailed;
    return kExitDone;
  }

  runMode = line.mode == Mode::Check ? RunMode::Check : RunMode::Sort;
  std::u16string programPath = u"E:" + directory + u"\\orvel-sort.exe";
  const char16_t* sorterArgs[] = {programPath.c_str(), nullptr};
  WatchForInterruptions();
  RunSorter(1, sorterArgs);
  return ExitStatus(runOutcome, line.mode == Mode::Check);
}

}  // namespace

int main(int argc, char** argv) {
#if defined(ORVEL_FAULTS)
  std::string problem;
  const char* faults = getenv("ORVEL_TEST_FAULTS");
  if (faults != nullptr && !ArmFaultsFromText(faults, &problem)) {
    fprintf(stderr, "orvel-sort: ORVEL_TEST_FAULTS: '%s' is not understood\n", problem.c_str());
    return kExitUsage;
  }
  const int status = Main(argc, argv);
  const char* trace = getenv("ORVEL_TEST_TRACE");
  if (trace != nullptr && !WriteTraceFile(trace))
    fprintf(stderr, "orvel-sort: cannot write the trace to %s\n", trace);
  return status;
#else
  return Main(argc, argv);
#endif
}
