// The Linux entry: orvel-sort [OPTION]... VOLUME [DIRECTORY]. It checks the command line and the
// volume, holds the volume for the run, finds the FAT partition of a whole disk, registers the
// volume as drive E: and hands the sorter the program path that Windows would give a program
// started in DIRECTORY on that drive, with a journal of the run's writes when one is asked for;
// or, for --list, lists the tree itself with the stand-in's reader; or, for --undo and
// --repair-boot, puts the volume back from a journal or brings back its boot sector. Built with the
// faults facility (the test build, never installed), it also arms faults from ORVEL_TEST_FAULTS and
// writes the trace of its device calls to ORVEL_TEST_TRACE.
#include <fcntl.h>
#include <getopt.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "linux/name_order.h"
#include "platform/posix/fat_listing.h"
#include "platform/posix/faults.h"
#include "platform/posix/journal.h"
#include "platform/posix/partitions.h"
#include "platform/posix/posix_layer.h"
#include "platform/posix/recovery.h"
#include "sorter.h"

#ifndef ORVEL_VERSION
#define ORVEL_VERSION "1.0"
#endif

namespace {

constexpr char kUsage[] =
    "Usage: orvel-sort [OPTION]... VOLUME [DIRECTORY]\n"
    "  or:  orvel-sort --undo FILE VOLUME\n"
    "  or:  orvel-sort --repair-boot [--journal FILE] VOLUME\n"
    "Puts the directory entries of a FAT16 or FAT32 volume into order of their names, on the\n"
    "volume itself, starting at DIRECTORY and going down through every directory below it.\n"
    "\n"
    "  VOLUME     a FAT16 or FAT32 image file or an unmounted block device (e.g. /dev/sdb1),\n"
    "             or a whole disk or its image with an MBR or GPT partition table (/dev/sdb)\n"
    "  DIRECTORY  where to start, by long names separated by '/' (default: the root)\n"
    "\n"
    "  -l, --list           show every directory's entries in their order on disk; no writes\n"
    "  -c, --check          tell what a run would do to each directory; no writes\n"
    "  -o, --order ORDER    name (the default): folders, then files, each by name as people\n"
    "                       read names, numbers by value (Track 2 before Track 10);\n"
    "                       short: by short (8.3) name, as the Windows program does, which\n"
    "                       follows the long names only when the files were copied in order\n"
    "  -p, --partition N    use partition N of a whole disk\n"
    "  -j, --journal FILE   keep the original contents of every sector the run changes in\n"
    "                       FILE, a new file off the volume, so that --undo can put them back\n"
    "      --undo FILE      put the volume back as it was before the run that wrote the\n"
    "                       journal FILE, whether that run finished or was cut off\n"
    "      --repair-boot    bring back a blank or foreign sector 0: from the FAT32 backup boot\n"
    "                       sector, or from the journal given with --journal\n"
    "      --codepage N     code page of the short names: 437 (the default) or 850\n"
    "  -h, --help           show this help and exit\n"
    "      --version        show the version and exit\n"
    "\n"
    "Exit status: 0 done, 1 volume refused or in use (--undo, --repair-boot: the volume is\n"
    "not back as it was), 2 wrong command line, 3 (--check) a directory would be reordered,\n"
    "4 a directory could not be sorted, checked or listed, or the boot sector could not be\n"
    "restored, 128+N the run was stopped by signal N (Ctrl+C: 130) after it finished the\n"
    "directory in hand.\n"
    "\n"
    "Back the volume up first, or keep a journal (--journal). The volume must not be mounted.\n"
    "See orvel-sort(1).\n";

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

enum class Mode { Sort, List, Check, Undo, RepairBoot };

struct CommandLine {
  Mode mode = Mode::Sort;
  uint32_t partition = 0;  // 0: none chosen
  int codePage = 437;
  NameOrderChoice order = NameOrderChoice::Names;
  std::string journal;  // --journal FILE, or --undo FILE
  std::vector<std::string> operands;
};

// The device path of the drive that the entry registers the volume as.
const char16_t kDevicePath[] = u"\\\\.\\E:";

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
  enum { kCodePageOption = 256, kVersionOption, kUndoOption, kRepairBootOption };
  static const option kOptions[] = {
      {"list", no_argument, nullptr, 'l'},
      {"check", no_argument, nullptr, 'c'},
      {"order", required_argument, nullptr, 'o'},
      {"partition", required_argument, nullptr, 'p'},
      {"journal", required_argument, nullptr, 'j'},
      {"undo", required_argument, nullptr, kUndoOption},
      {"repair-boot", no_argument, nullptr, kRepairBootOption},
      {"codepage", required_argument, nullptr, kCodePageOption},
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, kVersionOption},
      {nullptr, 0, nullptr, 0},
  };
  bool list = false;
  bool check = false;
  bool repairBoot = false;
  std::string journal, undo;
  opterr = 0;
  // A leading '-' hands operands back in place, whatever the environment asks of getopt; ':'
  // tells a missing argument from an unknown option.
  for (;;) {
    const int c = getopt_long(argc, argv, "-:lco:p:j:h", kOptions, nullptr);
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
      case 'o':
        if (!TakeOrderChoice(optarg, &line->order))
          return UsageError("order '" + std::string(optarg) + "' is not known; use name or short");
        break;
      case 'j':
        if (*optarg == 0) return UsageError("the journal needs a file name");
        journal = optarg;
        break;
      case kUndoOption:
        if (*optarg == 0) return UsageError("--undo needs the journal's file name");
        undo = optarg;
        break;
      case kRepairBootOption:
        repairBoot = true;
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
  // Two or more modes: the message names those given ("--list and --check").
  std::vector<std::string> modes;
  if (list) modes.push_back("--list");
  if (check) modes.push_back("--check");
  if (!undo.empty()) modes.push_back("--undo");
  if (repairBoot) modes.push_back("--repair-boot");
  if (modes.size() > 1) {
    std::string given = modes[0];
    for (size_t i = 1; i < modes.size(); ++i)
      given += (i + 1 == modes.size() ? " and " : ", ") + modes[i];
    return UsageError(given + " cannot be used together");
  }
  line->mode = list            ? Mode::List
               : check         ? Mode::Check
               : repairBoot    ? Mode::RepairBoot
               : !undo.empty() ? Mode::Undo
                               : Mode::Sort;
  if (!journal.empty() && line->mode != Mode::Sort && line->mode != Mode::RepairBoot)
    return UsageError("--journal goes with a sorting run or --repair-boot, which write");
  line->journal = line->mode == Mode::Undo ? undo : journal;
  if (line->operands.empty()) return UsageError("missing VOLUME");
  const size_t most = line->mode == Mode::Undo || line->mode == Mode::RepairBoot ? 1 : 2;
  if (line->operands.size() > most) return UsageError("too many arguments");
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

// Whether a mode writes to the volume.
bool Writes(Mode mode) {
  return mode == Mode::Sort || mode == Mode::Undo || mode == Mode::RepairBoot;
}

// Refuses a mounted volume for a run that writes; a listing or a check goes on, with a warning.
int CheckNotMounted(const std::string& volume, Mode mode) {
  std::string mountPoint, partition;
  if (!IsVolumeMounted(volume, "/proc/self/mounts", &mountPoint, &partition)) return kGoOn;
  const std::string what =
      partition.empty() ? volume : partition + ", on the same disk as " + volume + ",";
  if (Writes(mode)) {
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

// The partition of a whole disk that --undo or --repair-boot works on, whose boot sector may be
// gone: the one chosen; or the one at the journal's partition offset; or the only one. Null after
// a message.
const DiskPartition* ChooseRecoveryPartition(const std::string& volume, const DiskLayout& disk,
                                             const CommandLine& line,
                                             const JournalContents* journal) {
  const DiskPartition* chosen = nullptr;
  for (const DiskPartition& p : disk.partitions) {
    if (line.partition != 0
            ? p.number == line.partition
            : journal != nullptr && p.firstSector * disk.sectorSize == journal->partitionOffset)
      chosen = &p;
  }
  if (line.partition == 0 && journal == nullptr && disk.partitions.size() == 1)
    chosen = &disk.partitions[0];
  if (chosen == nullptr) {
    if (line.partition != 0)
      fprintf(stderr, "orvel-sort: %s has no partition %u\n", volume.c_str(), line.partition);
    else if (journal != nullptr)
      fprintf(stderr,
              "orvel-sort: no partition of %s begins where the journal's volume began (byte "
              "%llu)\n",
              volume.c_str(), static_cast<unsigned long long>(journal->partitionOffset));
    else
      fprintf(stderr, "orvel-sort: %s holds several partitions; choose one with --partition\n",
              volume.c_str());
    return nullptr;
  }
  if (journal != nullptr && chosen->firstSector * disk.sectorSize != journal->partitionOffset) {
    fprintf(stderr,
            "orvel-sort: partition %u of %s begins at byte %llu, the journal's volume at byte "
            "%llu\n",
            chosen->number, volume.c_str(),
            static_cast<unsigned long long>(chosen->firstSector * disk.sectorSize),
            static_cast<unsigned long long>(journal->partitionOffset));
    return nullptr;
  }
  return chosen;
}

// Finds which part of the volume holds the file system: all of it, or the FAT partition of a
// whole disk (the one chosen, or the only one; for --undo and --repair-boot, whose volume may have
// lost its boot sector, see ChooseRecoveryPartition). Fills *access and, for a partition, the
// line that names it; gives kGoOn or the exit status after its message.
int ChooseVolume(const std::string& volume, const CommandLine& line, const JournalContents* journal,
                 VolumeAccess* access, std::string* partitionLine) {
  const bool readOnly = line.mode == Mode::List || line.mode == Mode::Check;
  const bool recovery = line.mode == Mode::Undo || line.mode == Mode::RepairBoot;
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
  if (recovery) {
    chosen = ChooseRecoveryPartition(volume, disk, line, journal);
    if (chosen == nullptr) return kExitVolumeRefused;
    access->offset = chosen->firstSector * disk.sectorSize;
    access->length = chosen->sectorCount * disk.sectorSize;
    *partitionLine = DescribePartition(*chosen) + ".\n";
    return kGoOn;
  }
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

// Quotes a path for the shell when it holds anything but plain characters.
std::string ShellWord(const std::string& text) {
  bool plain = !text.empty();
  for (char c : text)
    if (!(isalnum(static_cast<unsigned char>(c)) || strchr("/._-+:,=@%", c) != nullptr))
      plain = false;
  if (plain) return text;
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// Refuses a journal that exists already (a journal is never overwritten), whose folder cannot
// be found, or that would lie on the disk that holds the volume: a card that is pulled or loses
// its power takes such a journal with it. Reads nothing of the volume.
int CheckJournalPlace(const std::string& journal, const std::string& volume) {
  struct stat st {};
  if (lstat(journal.c_str(), &st) == 0) {
    fprintf(stderr, "orvel-sort: the journal %s exists already; a journal is never overwritten\n",
            journal.c_str());
    return kExitVolumeRefused;
  }
  const size_t slash = journal.rfind('/');
  const std::string folder = slash == std::string::npos ? "."
                             : slash == 0               ? "/"
                                                        : journal.substr(0, slash);
  struct stat folderStat {};
  if (stat(folder.c_str(), &folderStat) != 0 || !S_ISDIR(folderStat.st_mode)) {
    fprintf(stderr, "orvel-sort: cannot make the journal %s: %s is no folder\n", journal.c_str(),
            folder.c_str());
    return kExitVolumeRefused;
  }
  struct stat volumeStat {};
  if (stat(volume.c_str(), &volumeStat) == 0 && S_ISBLK(volumeStat.st_mode) &&
      OnSameDisk(folderStat.st_dev, volumeStat.st_rdev)) {
    fprintf(stderr,
            "orvel-sort: the journal %s would lie on the disk that holds %s; put it on another "
            "disk\n",
            journal.c_str(), volume.c_str());
    return kExitVolumeRefused;
  }
  return kGoOn;
}

// What the end of a journaled run needs: the journal's name and the volume's, for its last line.
struct JournaledRun {
  std::string journal;
  std::string volume;
};
JournaledRun journaledRun;

// At the end of a journaled run, before the closing key wait (during which a Ctrl+C ends the
// program as usual): the end record, and the line that tells how to undo the run. A run that
// wrote nothing keeps no journal.
void FinishJournal() {
  if (!JournalOpen()) return;
  const bool wroteNothing = JournalRecordsWritten() == 0;
  std::string problem;
  if (!EndJournal(runOutcome.directoriesDone, runOutcome.directoriesFailed,
                  !runOutcome.bootSectorNotRestored, &problem))
    fprintf(stderr, "orvel-sort: Journal write error: %s\n", problem.c_str());
  if (wroteNothing && unlink(journaledRun.journal.c_str()) == 0) {
    printf("Nothing was written to the volume, so the journal %s is not kept.\n",
           journaledRun.journal.c_str());
  } else {
    printf("The journal of this run is %s; to undo the run: orvel-sort --undo %s %s\n",
           journaledRun.journal.c_str(), ShellWord(journaledRun.journal).c_str(),
           ShellWord(journaledRun.volume).c_str());
  }
  fflush(stdout);
}

// --undo and --repair-boot, once the volume is held and registered.
int Recover(const CommandLine& line, const std::string& volume, const JournalContents* journal) {
  std::string problem, note;
  if (line.mode == Mode::Undo) {
    if (!CheckJournalVolume(*journal, kDevicePath, &problem, &note)) {
      fprintf(stderr, "orvel-sort: %s: %s; nothing was written\n", line.journal.c_str(),
              problem.c_str());
      return kExitVolumeRefused;
    }
    if (!note.empty()) printf("%s\n", note.c_str());
    switch (UndoJournal(line.journal, *journal, kDevicePath, stdout, stderr)) {
      case UndoResult::Done:
        return kExitDone;
      case UndoResult::Interrupted:
        return kExitInterrupted + InterruptingSignal();
      default:
        return kExitVolumeRefused;
    }
  }
  switch (RepairBootSector(kDevicePath, volume, journal != nullptr ? &line.journal : nullptr,
                           journal, stdout, stderr)) {
    case RepairResult::LeftAlone:
    case RepairResult::Restored:
      return kExitDone;
    default:
      return kExitVolumeRefused;
  }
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
  const bool journaled = line.mode == Mode::Sort && !line.journal.empty();
  if (journaled) {
    status = CheckJournalPlace(line.journal, volume);
    if (status != kGoOn) return status;
  }
  // The journal that --undo and --repair-boot take is checked whole before the volume is opened.
  JournalContents journal;
  const bool readsJournal =
      line.mode == Mode::Undo || (line.mode == Mode::RepairBoot && !line.journal.empty());
  std::string problem;
  if (readsJournal && !ReadJournal(line.journal, &journal, &problem)) {
    fprintf(stderr, "orvel-sort: %s; nothing was written\n", problem.c_str());
    return kExitVolumeRefused;
  }

  const char* orderProblem = nullptr;
  if ((line.mode == Mode::Sort || line.mode == Mode::Check) &&
      !UseOrder(line.order, &orderProblem)) {
    fprintf(stderr, "orvel-sort: the order of names cannot be had: %s\n", orderProblem);
    return kExitVolumeRefused;
  }
  status = CheckNotMounted(volume, line.mode);
  if (status != kGoOn) return status;
  // Held from here to the end of the process, before anything is read for the run.
  if (!HoldVolume(volume, Writes(line.mode), &problem)) {
    fprintf(stderr, "orvel-sort: %s\n", problem.c_str());
    return kExitVolumeRefused;
  }
  VolumeAccess access;
  std::string partitionLine;
  status = ChooseVolume(volume, line, readsJournal ? &journal : nullptr, &access, &partitionLine);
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
  if (line.mode == Mode::Undo || line.mode == Mode::RepairBoot) {
    // A signal is noted, not obeyed at once: no write of the undo or the repair is cut off.
    WatchForInterruptions();
    return Recover(line, volume, readsJournal ? &journal : nullptr);
  }

  if (journaled) {
    if (!BeginJournal(line.journal, kDevicePath, access.offset, &problem)) {
      fprintf(stderr, "orvel-sort: Journal write error: %s\n", problem.c_str());
      return kExitVolumeRefused;
    }
    journaledRun = {line.journal, volume};
    SetRunEndHook(FinishJournal);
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
