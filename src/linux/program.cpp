// The Linux program: orvel-sort [OPTION]... VOLUME [DIRECTORY]. It checks the command line and the
// volume, opens and holds the volume for the run (one descriptor, which everything after uses),
// finds the FAT partition of a whole disk, registers the volume with the seam as drive E: and hands
// the sorter the program path that Windows would give a program started in DIRECTORY on that drive,
// with a journal of the run's writes (in the folder of journals, journal_store.h, unless one is
// named or none is asked for), after a look for a run on the volume that was cut off before its
// end; or, for --list, lists the tree itself with the stand-in's reader; or, for --undo and
// --repair-boot, puts the volume back from a journal or brings back its boot sector. One function
// per mode; problems follow the convention of problem.h and are printed here alone.
#include "linux/program.h"

#include <fcntl.h>
#include <getopt.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "fs/fs.h"
#include "linux/dirty.h"
#include "linux/exfat_modes.h"
#include "linux/force.h"
#include "linux/hold.h"
#include "linux/journal.h"
#include "linux/journal_check.h"
#include "linux/journal_store.h"
#include "linux/mounts.h"
#include "linux/name_order.h"
#include "linux/partitions.h"
#include "linux/problem.h"
#include "linux/recovery.h"
#include "linux/run_report.h"
#include "linux/run_result.h"
#include "linux/start_directory.h"
#include "linux/tree_listing.h"
#include "linux/volume_kind.h"
#include "platform/posix/posix_layer.h"
#include "platform/posix/volume_device.h"
#include "sorter.h"

#ifndef ORVEL_VERSION
#define ORVEL_VERSION "1.0"
#endif

namespace {

constexpr char kUsage[] =
    "Usage: orvel-sort [OPTION]... VOLUME [DIRECTORY]\n"
    "  or:  orvel-sort --undo FILE VOLUME\n"
    "  or:  orvel-sort --repair-boot [--journal FILE] VOLUME\n"
    "Puts the directory entries of a FAT16, FAT32 or exFAT volume into order of their names, on\n"
    "the volume itself, starting at DIRECTORY and going down through every directory below it.\n"
    "\n"
    "  VOLUME     a FAT16, FAT32 or exFAT image file or an unmounted block device (/dev/sdb1),\n"
    "             or a whole disk or its image with an MBR or GPT partition table (/dev/sdb)\n"
    "  DIRECTORY  where to start, by names separated by '/' (default: the root)\n"
    "\n"
    "  -l, --list           show every directory's entries in their order on disk; no writes\n"
    "  -c, --check          tell what a run would do to each directory; no writes\n"
    "  -v, --verbose        also show the volume's layout and each directory's short path\n"
    "  -q, --quiet          show only warnings, errors and the summary\n"
    "  -o, --order ORDER    name (the default): folders, then files, each by name as people\n"
    "                       read names, numbers by value (Track 2 before Track 10);\n"
    "                       short: by short (8.3) name, as the Windows program does, which\n"
    "                       follows the long names only when the files were copied in order\n"
    "  -p, --partition N    use partition N of a whole disk\n"
    "  -j, --journal FILE   keep the journal of the run (the original contents of every sector\n"
    "                       it changes, so that --undo can put them back) in FILE, a new file\n"
    "                       off the volume, instead of the folder of journals\n"
    "      --no-journal     keep no journal: each directory is written and flushed on its own\n"
    "      --undo FILE      put the volume back as it was before the run that wrote the\n"
    "                       journal FILE, whether that run finished or was cut off\n"
    "      --repair-boot    bring back a blank or foreign sector 0: from the FAT32 backup boot\n"
    "                       sector, or from the journal given with --journal\n"
    "      --force=dirty    sort an exFAT volume whose dirty flag is set\n"
    "      --codepage N     code page of the short names: 437 (the default) or 850\n"
    "      --force=LIST     go on where the volume would be refused, for the reasons named\n"
    "                       (separated by commas): dirty (not cleanly unmounted, its FATs\n"
    "                       disagree), in-use (another program has it open for writing),\n"
    "                       changed (--undo, --repair-boot: write back over sectors that\n"
    "                       changed since the journaled run), unfinished (sort a volume that\n"
    "                       a run cut off left, before its undo)\n"
    "  -h, --help           show this help and exit\n"
    "      --version        show the version and exit\n"
    "\n"
    "Exit status: 0 done, 1 volume refused or in use (--undo, --repair-boot: the volume is\n"
    "not back as it was), 2 wrong command line, 3 (--check) a directory would be reordered,\n"
    "4 a directory could not be sorted, checked or listed, or the volume could not be\n"
    "flushed, 128+N the run was stopped by signal N (Ctrl+C: 130) after it finished the\n"
    "batch in hand.\n"
    "\n"
    "A sorting run keeps its journal in $XDG_STATE_HOME/orvel-sort (~/.local/state/orvel-sort)\n"
    "unless told otherwise; the ten newest journals of a volume are kept there. After a power\n"
    "cut or a pulled card, put the card back into the same machine and run the undo that the\n"
    "program names before the card is used anywhere else. The volume must not be mounted.\n"
    "See orvel-sort(1).\n";

// The longest DIRECTORY, as the backslash-separated path the sorter takes: the start directory
// of the program path ("E:" and the path) has at most 259 characters.
constexpr size_t kMaxDirectoryPath = static_cast<size_t>(kStartDirLimit) - 3;

// The device path of the drive that the entry registers the volume as.
const char16_t kDevicePath[] = u"\\\\.\\E:";

// --- Problems --------------------------------------------------------------------------------

// How the program fails: the words that follow "orvel-sort: ", the exit status, and whether the
// usage text follows them.
struct Problem {
  std::string text;
  int status = kExitVolumeRefused;
  bool usage = false;
};

bool Refuse(Problem* problem, const std::string& text) {
  *problem = {text, kExitVolumeRefused, false};
  return false;
}

bool UsageError(Problem* problem, const std::string& text) {
  *problem = {text, kExitUsage, true};
  return false;
}

// The one place where the program prints a problem.
void Report(const std::string& problem) {
  fflush(stdout);
  fprintf(stderr, "orvel-sort: %s\n", problem.c_str());
}

// --- The command line ------------------------------------------------------------------------

enum class Mode { Sort, List, Check, Undo, RepairBoot, Help, Version };

struct CommandLine {
  Mode mode = Mode::Sort;
  uint32_t partition = 0;  // 0: none chosen
  int codePage = 437;
  NameOrderChoice order = NameOrderChoice::Names;
  Verbosity verbosity = Verbosity::Normal;
  std::string journal;      // --journal FILE: kept by a sorting run, read by --repair-boot
  bool noJournal = false;   // --no-journal: a sorting run keeps none
  std::string undoJournal;  // --undo FILE: the journal that the undo puts back
  ForceFlags force;         // --force=LIST: the refusals passed over
  std::vector<std::string> operands;
};

// The modes asked for, before they are checked against each other.
struct ModesGiven {
  bool list = false;
  bool check = false;
  bool undo = false;
  bool repairBoot = false;
};

enum {
  kCodePageOption = 256,
  kVersionOption,
  kUndoOption,
  kRepairBootOption,
  kForceOption,
  kNoJournalOption
};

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

// Takes one option (c as getopt_long gives it, given as written, its value in optarg). Help and
// the version set the mode at once.
bool TakeOption(int c, const std::string& given, CommandLine* line, ModesGiven* modes,
                Problem* problem) {
  switch (c) {
    case 1:
      line->operands.push_back(optarg);
      return true;
    case 'l':
      modes->list = true;
      return true;
    case 'c':
      modes->check = true;
      return true;
    case 'v':
      line->verbosity = Verbosity::Verbose;
      return true;
    case 'q':
      line->verbosity = Verbosity::Quiet;
      return true;
    case 'o':
      if (!TakeOrderChoice(optarg, &line->order))
        return UsageError(problem,
                          "order '" + std::string(optarg) + "' is not known; use name or short");
      return true;
    case 'j':
      if (*optarg == 0) return UsageError(problem, "the journal needs a file name");
      line->journal = optarg;
      return true;
    case kNoJournalOption:
      line->noJournal = true;
      return true;
    case kUndoOption:
      if (*optarg == 0) return UsageError(problem, "--undo needs the journal's file name");
      modes->undo = true;
      line->undoJournal = optarg;
      return true;
    case kRepairBootOption:
      modes->repairBoot = true;
      return true;
    case kForceOption: {
      std::string why;
      if (!TakeForceList(optarg, &line->force, &why)) return UsageError(problem, why);
      return true;
    }
    case 'p':
      if (!TakeNumber(optarg, 0xFFFFFFFFu, &line->partition))
        return UsageError(problem, "the partition number must be a number from 1 up, not '" +
                                       std::string(optarg) + "'");
      return true;
    case kCodePageOption: {
      uint32_t page = 0;
      if (!TakeNumber(optarg, 0xFFFF, &page) || (page != 437 && page != 850))
        return UsageError(problem,
                          "code page '" + std::string(optarg) + "' is not known; use 437 or 850");
      line->codePage = static_cast<int>(page);
      return true;
    }
    case 'h':
      line->mode = Mode::Help;
      return true;
    case kVersionOption:
      line->mode = Mode::Version;
      return true;
    case ':':
      return UsageError(problem, "option " + given + " needs a value");
    case '?':
      if (optopt != 0)
        return UsageError(problem, std::string("unknown option -") + static_cast<char>(optopt));
      return UsageError(problem, "unknown option " + given.substr(0, given.find('=')));
    default:
      return UsageError(problem, "option " + given + " is not handled");
  }
}

// Reads the options and operands in the order given; "--" ends the options. Stops at help or
// the version.
bool ReadOptions(int argc, char** argv, CommandLine* line, ModesGiven* modes, Problem* problem) {
  static const option kOptions[] = {
      {"list", no_argument, nullptr, 'l'},
      {"check", no_argument, nullptr, 'c'},
      {"verbose", no_argument, nullptr, 'v'},
      {"quiet", no_argument, nullptr, 'q'},
      {"order", required_argument, nullptr, 'o'},
      {"partition", required_argument, nullptr, 'p'},
      {"journal", required_argument, nullptr, 'j'},
      {"no-journal", no_argument, nullptr, kNoJournalOption},
      {"undo", required_argument, nullptr, kUndoOption},
      {"repair-boot", no_argument, nullptr, kRepairBootOption},
      {"force", required_argument, nullptr, kForceOption},
      {"codepage", required_argument, nullptr, kCodePageOption},
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, kVersionOption},
      {nullptr, 0, nullptr, 0},
  };
  opterr = 0;
  // A leading '-' hands operands back in place, whatever the environment asks of getopt; ':'
  // tells a missing argument from an unknown option.
  for (;;) {
    const int c = getopt_long(argc, argv, "-:lcvqo:p:j:h", kOptions, nullptr);
    if (c == -1) break;
    if (!TakeOption(c, argv[optind - 1], line, modes, problem)) return false;
    if (line->mode == Mode::Help || line->mode == Mode::Version) return true;
  }
  for (int i = optind; i < argc; ++i) line->operands.push_back(argv[i]);
  return true;
}

// The one mode of the modes given; two or more are refused with a message that names them
// ("--list and --check").
bool ChooseMode(const ModesGiven& modes, CommandLine* line, Problem* problem) {
  std::vector<std::string> given;
  if (modes.list) given.push_back("--list");
  if (modes.check) given.push_back("--check");
  if (modes.undo) given.push_back("--undo");
  if (modes.repairBoot) given.push_back("--repair-boot");
  if (given.size() > 1) {
    std::string names = given[0];
    for (size_t i = 1; i < given.size(); ++i)
      names += (i + 1 == given.size() ? " and " : ", ") + given[i];
    return UsageError(problem, names + " cannot be used together");
  }
  line->mode = modes.list         ? Mode::List
               : modes.check      ? Mode::Check
               : modes.repairBoot ? Mode::RepairBoot
               : modes.undo       ? Mode::Undo
                                  : Mode::Sort;
  return true;
}

bool ReadCommandLine(int argc, char** argv, CommandLine* line, Problem* problem) {
  ModesGiven modes;
  if (!ReadOptions(argc, argv, line, &modes, problem)) return false;
  if (line->mode == Mode::Help || line->mode == Mode::Version) return true;
  if (!ChooseMode(modes, line, problem)) return false;
  if (!line->journal.empty() && line->mode != Mode::Sort && line->mode != Mode::RepairBoot)
    return UsageError(problem, "--journal goes with a sorting run or --repair-boot, which write");
  if (line->noJournal && !line->journal.empty())
    return UsageError(problem, "--journal and --no-journal cannot be used together");
  if (line->noJournal && line->mode != Mode::Sort)
    return UsageError(problem, "--no-journal goes with a sorting run");
  if (line->operands.empty()) return UsageError(problem, "missing VOLUME");
  const size_t most = line->mode == Mode::Undo || line->mode == Mode::RepairBoot ? 1 : 2;
  if (line->operands.size() > most) return UsageError(problem, "too many arguments");
  return true;
}

// Whether a mode writes to the volume.
bool Writes(Mode mode) {
  return mode == Mode::Sort || mode == Mode::Undo || mode == Mode::RepairBoot;
}

// The journal that the mode reads before it opens the volume: --undo's, or the one that
// --repair-boot is given; empty for none.
const std::string& JournalToRead(const CommandLine& line) {
  static const std::string none;
  if (line.mode == Mode::Undo) return line.undoJournal;
  if (line.mode == Mode::RepairBoot) return line.journal;
  return none;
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

// DIRECTORY's components.
bool TakeDirectory(const CommandLine& line, std::vector<std::u16string>* components,
                   Problem* problem) {
  if (line.operands.size() == 2 && !SplitDirectory(line.operands[1], components))
    return UsageError(problem, "DIRECTORY is not valid UTF-8");
  return true;
}

// The start directory that DIRECTORY names on the registered volume, found before anything
// else is said about the run. A volume that its reader cannot read is left to the mode, which
// says why.
bool FindStart(const std::vector<std::u16string>& components, const std::string& volume,
               StartDirectory* start, Problem* problem) {
  *start = StartDirectory{};
  FsVolume fs;
  std::string why;
  if (!components.empty() && OpenFatFs(*RegisteredVolume(u'E'), volume, &fs, &why)) {
    const bool found = FindStartDirectory(&fs, components, start, &why);
    CloseFs(&fs);
    if (!found) {
      *problem = {why, kExitDirectoryFailed, false};
      return false;
    }
  }
  if (start->programPath.size() > kMaxDirectoryPath)
    return UsageError(problem, "DIRECTORY is too long for the program path of the sorter");
  return true;
}

// --- The volume ------------------------------------------------------------------------------

// The volume as the run holds it.
struct HeldVolume {
  std::string name;  // as the command line gives it
  int fd = -1;       // the run's one descriptor of it, kept by the hold
  VolumeAccess access;
  std::string partitionLine;      // "Partition 1: sectors 2048 to 15523839.\n", or empty
  std::string partitionName;      // ", partition 1", or empty
  uint32_t diskSectorSize = 512;  // bytes of the sectors in which the partition table counts
  std::string holdNote;           // a line for the verbose report on the look for other users
};

// Refuses a mounted volume for a run that writes; a listing or a check goes on, with a warning.
bool CheckNotMounted(const std::string& volume, Mode mode, Problem* problem) {
  std::string mountPoint, partition;
  if (!IsVolumeMounted(volume, "/proc/self/mounts", &mountPoint, &partition)) return true;
  const std::string what =
      partition.empty() ? volume : partition + ", on the same disk as " + volume + ",";
  if (Writes(mode))
    return Refuse(problem, what + " is mounted on " + mountPoint + "; unmount it first");
  Report(what + " is mounted on " + mountPoint +
         "; what the kernel has not yet written to it is not seen");
  return true;
}

// Reads the partition table of the volume open at fd. It counts in logical sectors: the
// device's own for a block device, 512 bytes for an image file.
bool ReadPartitionTable(const std::string& volume, int fd, DiskLayout* disk, Problem* problem) {
  uint32_t sectorSize = 512;
  struct stat st {};
  int blockSize = 0;
  if (fstat(fd, &st) == 0 && S_ISBLK(st.st_mode) && ioctl(fd, BLKSSZGET, &blockSize) == 0 &&
      blockSize >= 512)
    sectorSize = static_cast<uint32_t>(blockSize);
  VolumeDevice whole;
  VolumeOverDescriptor(fd, VolumeAccess{}, &whole);  // of size 0 when it cannot be measured
  std::string why;
  if (!ReadDiskLayout(whole, sectorSize, disk, &why))
    return Refuse(problem, volume + ": partition table refused: " + why);
  return true;
}

// The partition of a whole disk that --undo or --repair-boot works on, whose boot sector may be
// gone: the one chosen; or the one at the journal's partition offset; or the only one.
bool ChooseRecoveryPartition(const std::string& volume, const DiskLayout& disk,
                             const CommandLine& line, const JournalContents* journal,
                             const DiskPartition** chosen, Problem* problem) {
  *chosen = nullptr;
  for (const DiskPartition& p : disk.partitions) {
    if (line.partition != 0
            ? p.number == line.partition
            : journal != nullptr && p.firstSector * disk.sectorSize == journal->partitionOffset)
      *chosen = &p;
  }
  if (line.partition == 0 && journal == nullptr && disk.partitions.size() == 1)
    *chosen = &disk.partitions[0];
  const std::string journalStart =
      journal == nullptr ? "" : std::to_string(journal->partitionOffset);
  if (*chosen == nullptr) {
    if (line.partition != 0)
      return Refuse(problem, volume + " has no partition " + std::to_string(line.partition));
    if (journal != nullptr)
      return Refuse(problem, "no partition of " + volume +
                                 " begins where the journal's volume began (byte " + journalStart +
                                 ")");
    return Refuse(problem, volume + " holds several partitions; choose one with --partition");
  }
  const uint64_t start = (*chosen)->firstSector * disk.sectorSize;
  if (journal != nullptr && start != journal->partitionOffset)
    return Refuse(problem, "partition " + std::to_string((*chosen)->number) + " of " + volume +
                               " begins at byte " + std::to_string(start) +
                               ", the journal's volume at byte " + journalStart);
  return true;
}

// The FAT partition of a whole disk that a sort, a check or a listing works on: the one chosen,
// or the only one.
bool ChooseFatPartition(const std::string& volume, int fd, const DiskLayout& disk,
                        const CommandLine& line, const DiskPartition** chosen, Problem* problem) {
  *chosen = nullptr;
  std::vector<const DiskPartition*> fat;
  for (const DiskPartition& p : disk.partitions) {
    if (p.holdsFat || p.holdsExfat) fat.push_back(&p);
    if (p.number == line.partition) *chosen = &p;
  }
  if (line.partition != 0) {
    if (*chosen == nullptr)
      return Refuse(problem, volume + " has no partition " + std::to_string(line.partition));
    if (!(*chosen)->holdsFat && !(*chosen)->holdsExfat)
      return Refuse(problem, "partition " + std::to_string(line.partition) + " of " + volume +
                                 " holds no FAT16 or FAT32 file system");
    return true;
  }
  if (fat.empty() && disk.partitions.size() == 1) {
    const DiskPartition& only = disk.partitions[0];
    VolumeAccess access;
    access.offset = only.firstSector * disk.sectorSize;
    access.length = only.sectorCount * disk.sectorSize;
    const std::string what = WhatTheVolumeIs(
        fd, access, "partition " + std::to_string(only.number) + " of " + volume, volume);
    if (!what.empty()) return Refuse(problem, what);
  }
  if (fat.empty())
    return Refuse(problem, volume + " holds no FAT16 or FAT32 partition" +
                               (disk.extendedSkipped
                                    ? " (partitions inside an extended partition are not looked at)"
                                    : ""));
  if (fat.size() > 1) {
    std::string list = volume + " holds several FAT partitions; choose one with --partition:";
    for (const DiskPartition* p : fat)
      list += "\n  " + DescribePartition(*p) + " (" +
              (p->holdsExfat ? "exFAT"
               : p->isFat32  ? "FAT32"
                             : "FAT16") +
              ")";
    return Refuse(problem, list);
  }
  *chosen = fat[0];
  return true;
}

// Finds which part of the volume holds the file system: all of it, or the FAT partition of a
// whole disk (for --undo and --repair-boot, whose volume may have lost its boot sector, see
// ChooseRecoveryPartition). Fills held->access and, for a partition, the line that names it.
bool ChooseVolume(const CommandLine& line, const JournalContents* journal, HeldVolume* held,
                  Problem* problem) {
  DiskLayout disk;
  if (!ReadPartitionTable(held->name, held->fd, &disk, problem)) return false;
  held->access = VolumeAccess{};
  held->access.readOnly = !Writes(line.mode);
  if (disk.kind == DiskKind::Volume) {
    if (line.partition == 0) return true;
    return Refuse(problem, held->name + " holds no partition table, so it has no partition " +
                               std::to_string(line.partition));
  }
  const DiskPartition* chosen = nullptr;
  const bool recovery = line.mode == Mode::Undo || line.mode == Mode::RepairBoot;
  if (recovery ? !ChooseRecoveryPartition(held->name, disk, line, journal, &chosen, problem)
               : !ChooseFatPartition(held->name, held->fd, disk, line, &chosen, problem))
    return false;
  held->access.offset = chosen->firstSector * disk.sectorSize;
  held->access.length = chosen->sectorCount * disk.sectorSize;
  held->partitionLine = DescribePartition(*chosen) + ".\n";
  held->partitionName = ", partition " + std::to_string(chosen->number);
  held->diskSectorSize = disk.sectorSize;
  return true;
}

// Opens and holds the volume for the rest of the process, before anything is read for the run,
// finds the part of it that the run works on, and registers it with the seam as drive E:.
bool HoldTheVolume(const CommandLine& line, const JournalContents* journal, HeldVolume* held,
                   Problem* problem) {
  held->name = line.operands[0];
  if (!CheckNotMounted(held->name, line.mode, problem)) return false;
  std::string why;
  HoldRequest request;
  request.forWriting = Writes(line.mode);
  request.passInUse = line.force.inUse;
  if (!HoldVolume(held->name, request, &held->fd, &held->holdNote, &why))
    return Refuse(problem, why);
  if (!ChooseVolume(line, journal, held, problem)) return false;
  SetCodePage(line.codePage);
  RegisterVolume(u'E', held->fd, held->access, held->name);
  return true;
}

// A volume that needs a file system check first (not cleanly unmounted, its FAT copies at odds
// on a directory's chain, its boot sector without its signature) is refused for a sorting run,
// unless --force=dirty; a check or a listing goes on with a warning. A volume that the reader
// cannot open is left to the mode, which says why.
bool CheckCleanlyUnmounted(const CommandLine& line, const HeldVolume& held, Problem* problem) {
  FsVolume fs;
  std::string why;
  if (!OpenFatFs(*RegisteredVolume(u'E'), held.name, &fs, &why)) return true;
  const bool passed = CheckBeforeWriting(fs, line.mode == Mode::Sort, line.force, Report, &why);
  CloseFs(&fs);
  return passed || Refuse(problem, why);
}

// --- The journal of a sorting run ------------------------------------------------------------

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

// Whether a file in folder would lie on the disk that holds the volume: a card that is pulled or
// loses its power takes such a journal with it.
bool OnTheVolumesDisk(const std::string& folder, const std::string& volume) {
  struct stat folderStat {};
  struct stat volumeStat {};
  return stat(folder.c_str(), &folderStat) == 0 && stat(volume.c_str(), &volumeStat) == 0 &&
         S_ISBLK(volumeStat.st_mode) && OnSameDisk(folderStat.st_dev, volumeStat.st_rdev);
}

// Refuses a journal that exists already (a journal is never overwritten), whose folder cannot
// be found, or that would lie on the disk that holds the volume. Reads nothing of the volume.
bool CheckJournalPlace(const std::string& journal, const std::string& volume, Problem* problem) {
  struct stat st {};
  if (lstat(journal.c_str(), &st) == 0)
    return Refuse(problem,
                  "the journal " + journal + " exists already; a journal is never overwritten");
  const std::string folder = FolderOf(journal);
  struct stat folderStat {};
  if (stat(folder.c_str(), &folderStat) != 0 || !S_ISDIR(folderStat.st_mode))
    return Refuse(problem, "cannot make the journal " + journal + ": " + folder + " is no folder");
  if (OnTheVolumesDisk(folder, volume))
    return Refuse(problem, "the journal " + journal + " would lie on the disk that holds " +
                               volume + "; put it on another disk");
  return true;
}

// The finished journals of a volume that the folder of journals keeps.
constexpr size_t kJournalsKept = 10;

// What a user can do when the journal of a run cannot be kept in the folder of journals.
constexpr char kJournalChoices[] =
    "; keep it elsewhere with --journal FILE, or run without one with --no-journal";

// The journal of this sorting run.
struct RunJournal {
  std::string path;    // empty: none
  bool named = false;  // given with --journal FILE
  std::string folder;  // the folder of journals that holds its note; empty: no note was made
  uint64_t id = 0;     // from its header
};
RunJournal runJournal;

// The serial number and size of the held volume, as a journal made now would name them.
VolumeIdentity IdentifyVolume(const HeldVolume& held) {
  VolumeIdentity identity;
  VolumeDevice volume;
  const bool measured = VolumeOverDescriptor(held.fd, held.access, &volume);
  uint8_t sector[kBootSectorBytes];
  if (ReadVolumeAt(volume, 0, sector, sizeof sector))
    identity.hasSerial = SerialOfSector0(sector, sizeof sector, &identity.serial);
  if (measured) identity.bytes = volume.size;
  return identity;
}

// Whether the journal at path, read whole as journal, belongs to the volume open as device, and
// every sector that it names holds what its run found there or wrote (CheckJournalIdentity and
// CheckJournalAgainstVolume); forceChanged lifts the refusal of a change,
// with *overridden set. False with *problem; *note receives a line to show about sector 0.
bool JournalFitsVolume(const std::string& path, const JournalContents& journal, DeviceHandle device,
                       bool forceChanged, std::string* overridden, std::string* problem,
                       std::string* note) {
  JournalVolume volume;
  return CheckJournalIdentity(journal, device, &volume, problem, note) &&
         CheckJournalAgainstVolume(path, journal, volume, device, forceChanged, overridden,
                                   problem);
}

// Before a sorting run, a check or a listing: a journal without its end record, noted in the
// folder of journals, that was made on this volume and whose every sector the volume holds as
// its run found or wrote it, tells of a run that was cut off in the middle. A sorting run is
// then refused, unless --force=unfinished; a check or a listing goes on with a warning. Such a
// journal that no longer fits the volume (the card was changed since) is not its journal, which
// the verbose report says. A run that goes on past it removes its note.
bool CheckForUnfinishedRun(const CommandLine& line, const HeldVolume& held, Problem* problem) {
  std::string folder, why;
  if (!FindJournalFolder(false, &folder, &why)) return true;
  std::vector<std::string> notes;
  const std::vector<NotedJournal> noted =
      FindUnfinishedJournals(folder, IdentifyVolume(held), &notes);
  const NotedJournal* found = nullptr;
  for (const NotedJournal& journal : noted) {
    if (journal.contents.records.empty()) {
      notes.push_back("The journal " + journal.path +
                      " of a run that was cut off holds no directory: that run wrote nothing.");
      continue;
    }
    const DeviceHandle device = OpenDevice(kDevicePath);
    if (device == kInvalidDevice) continue;
    std::string overridden, note;
    why.clear();
    const bool fits =
        JournalFitsVolume(journal.path, journal.contents, device, false, &overridden, &why, &note);
    CloseDevice(device);
    if (fits) {
      found = &journal;
      break;
    }
    notes.push_back("The journal " + journal.path + " of a run that was cut off is not " +
                    held.name + "'s now (" + why + ").");
  }
  if (line.verbosity == Verbosity::Verbose)
    for (const std::string& note : notes) printf("%s\n", note.c_str());
  if (found == nullptr) return true;
  const std::string undo =
      "orvel-sort --undo " + ShellWord(found->path) + " " + ShellWord(held.name);
  const std::string what = "a run on " + held.name + " was cut off before its end";
  if (line.mode != Mode::Sort) {
    Report(what + "; to put the volume back as it was before that run: " + undo);
    return true;
  }
  if (!line.force.unfinished)
    return Refuse(problem, what + "; nothing was written; put the volume back first: " + undo);
  Report(what + " (" + undo + " puts it back); sorted all the same, as --force=unfinished asks");
  // The user has chosen to go on from the volume as it is: later runs no longer stop for that
  // journal, which stays where it is.
  ForgetUnfinishedJournal(folder, found->contents.id);
  return true;
}

// Notes the journal just made at path in folder, so that the next run finds it should this one
// be cut off. False with *problem.
bool NoteRunJournal(const std::string& folder, const std::string& path, std::string* problem) {
  JournalContents header;
  char* absolute = realpath(path.c_str(), nullptr);
  const std::string full = absolute != nullptr ? absolute : "";
  free(absolute);
  if (full.empty()) {
    *problem = path + ": " + strerror(errno);
    return false;
  }
  if (!ReadJournal(full, &header, problem) ||
      !NoteUnfinishedJournal(folder, full, header.id, problem))
    return false;
  runJournal.folder = folder;
  runJournal.id = header.id;
  return true;
}

// Makes the journal of a sorting run before anything is written, after pruning the folder of
// journals: the one named with --journal FILE (a note of it in the folder of journals when that
// can be had, else a warning), or a new one in the folder of journals, named by the volume's
// serial number and the time; none with --no-journal. A journal that cannot be made there refuses
// the run.
bool OpenRunJournal(const CommandLine& line, const HeldVolume& held, Problem* problem) {
  runJournal = RunJournal{};
  std::string folder, why;
  const VolumeIdentity identity = IdentifyVolume(held);
  std::vector<std::string> removed;
  if (FindJournalFolder(false, &folder, &why))
    PruneJournals(folder, identity, kJournalsKept, &removed);
  if (line.verbosity == Verbosity::Verbose)
    for (const std::string& name : removed)
      printf("The journal %s/%s is removed: ten newer ones of %s are kept.\n", folder.c_str(),
             name.c_str(), held.name.c_str());
  if (line.noJournal) return true;
  if (!line.journal.empty()) {
    if (!CreateJournal(line.journal, kDevicePath, held.access.offset, &why))
      return Refuse(problem, "Journal write error: " + why);
    runJournal.path = line.journal;
    runJournal.named = true;
    if (!FindJournalFolder(true, &folder, &why) || !NoteRunJournal(folder, line.journal, &why))
      Report("the folder of journals cannot note " + line.journal + " (" + why +
             "): should this run be cut off, the next run on the volume will not know of it");
    return true;
  }
  // The disk is told by the folder, or by the nearest folder above it while it is not made yet:
  // nothing is made on the volume's disk.
  FindJournalFolder(false, &folder, &why);
  std::string existing = folder;
  while (existing.size() > 1 && access(existing.c_str(), F_OK) != 0) existing = FolderOf(existing);
  if (!existing.empty() && OnTheVolumesDisk(existing, held.name))
    return Refuse(problem, "the journal of this run would lie in " + folder +
                               ", on the disk that holds " + held.name +
                               "; keep it on another disk with --journal FILE, or run without " +
                               "one with --no-journal");
  if (!FindJournalFolder(true, &folder, &why))
    return Refuse(problem, "the journal of this run " + why + kJournalChoices);
  if (OnTheVolumesDisk(folder, held.name))
    return Refuse(problem, "the journal of this run would lie in " + folder +
                               ", on the disk that holds " + held.name +
                               "; keep it on another disk with --journal FILE, or run without " +
                               "one with --no-journal");
  const std::string name = NewJournalName(folder, identity.serial, time(nullptr));
  if (name.empty())
    return Refuse(problem, "the journal of this run cannot be named: " + folder + " is full" +
                               kJournalChoices);
  const std::string path = folder + "/" + name;
  if (!CreateJournal(path, kDevicePath, held.access.offset, &why))
    return Refuse(problem,
                  "the journal of this run cannot be made (" + why + ")" + kJournalChoices);
  runJournal.path = path;
  if (!NoteRunJournal(folder, path, &why)) {
    std::string ignored;
    EndJournal(0, 0, false, &ignored);
    unlink(path.c_str());
    return Refuse(problem,
                  "the journal of this run cannot be noted (" + why + ")" + kJournalChoices);
  }
  return true;
}

// At the end of a journaled run, before the closing key wait (during which a Ctrl+C ends the
// program as usual): the end record of what the run came to, the note of the run removed, and
// the line that tells how to undo the run. A run that wrote nothing keeps no journal; that is
// said only of a journal that the user named.
void FinishJournal(const std::string& volume, const RunResult& result) {
  if (!JournalOpen()) return;
  const bool wroteNothing = JournalRecordsWritten() == 0;
  std::string problem;
  const bool ended = EndJournal(result.done, result.failed,
                                !result.sectorZeroNotRestored && !result.flushFailed, &problem);
  if (!ended) Report("Journal write error: " + problem);
  const std::string& journal = runJournal.path;
  const bool removed = wroteNothing && unlink(journal.c_str()) == 0;
  if ((ended || removed) && !runJournal.folder.empty())
    ForgetUnfinishedJournal(runJournal.folder, runJournal.id);
  if (removed) {
    if (runJournal.named)
      printf("Nothing was written to the volume, so the journal %s is not kept.\n",
             journal.c_str());
  } else {
    printf("The journal of this run is %s; to undo the run: orvel-sort --undo %s %s\n",
           journal.c_str(), ShellWord(journal).c_str(), ShellWord(volume).c_str());
  }
  fflush(stdout);
}

// --- The modes -------------------------------------------------------------------------------

// What the FAT run came to, from the sorter's outcome and its report's count of the directories
// not reached: once the run has ended (runOutcome is final).
RunResult ResultOfTheSorter() {
  const RunOutcome& o = runOutcome;
  RunResult result;
  result.volumeRefused = !o.layoutLoaded;
  result.startNotFound = !o.startDirectoryFound;
  result.storageMissing = o.storageMissing;
  result.done = o.directoriesDone;
  result.failed = o.directoriesFailed;
  result.leftOut = o.directoriesLeftOut;
  result.notReached = runReportResult.notReached;
  result.wouldReorder = o.directoriesToReorder;
  result.flushFailed = o.flushFailed;
  result.sectorZeroChanged = o.bootSectorChanged;
  result.sectorZeroNotRestored = o.bootSectorNotRestored;
  result.interrupted = o.interrupted;
  return result;
}

// After a mode: a report or listing that could not be written to standard output fails the
// program with one line. A reader gone away (EPIPE) ends it as the signal would have; a run
// whose sector 0 could not be restored gives the status of that.
bool OutputWritten(Problem* problem, const RunResult& result = RunResult{}) {
  if (!runReportResult.outputFailed && fflush(stdout) == 0 && ferror(stdout) == 0) return true;
  const int error = runReportResult.outputFailed ? runReportResult.outputError
                    : errno != 0                 ? errno
                                                 : EIO;
  *problem = {std::string("standard output cannot be written: ") + strerror(error),
              error == EPIPE ? kExitInterrupted + SIGPIPE : kExitDirectoryFailed, false};
  if (result.sectorZeroNotRestored) problem->status = kExitDirectoryFailed;
  return false;
}

// A sorting run or a check: the sorter, started in DIRECTORY on drive E:.
bool SortMode(const CommandLine& line, const HeldVolume& held, const std::u16string& directory,
              int* status, Problem* problem) {
  if (line.mode == Mode::Sort) {
    if (!OpenRunJournal(line, held, problem)) return false;
    SetRunEndHook([volume = held.name] { FinishJournal(volume, ResultOfTheSorter()); });
  }
  runMode = line.mode == Mode::Check ? RunMode::Check : RunMode::Sort;
  runReportSettings.verbosity = line.verbosity;
  runReportSettings.volume = held.name + held.partitionName;
  std::u16string programPath = u"E:" + directory + u"\\orvel-sort.exe";
  const char16_t* sorterArgs[] = {programPath.c_str(), nullptr};
  WatchForInterruptions();
  // A reader that goes away (a pipe into head) makes a write of the report fail instead of
  // ending the program between the writes of a batch; the run finishes the batch in hand and
  // ends.
  struct sigaction pipeBefore {};
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, &pipeBefore);
  RunSorter(1, sorterArgs);
  sigaction(SIGPIPE, &pipeBefore, nullptr);
  const RunResult result = ResultOfTheSorter();
  *status = ExitStatus(result, line.mode == Mode::Check);
  return OutputWritten(problem, result);
}

// --list: the tree below DIRECTORY, read by the stand-in's reader.
bool ListMode(const HeldVolume& held, const StartDirectory& start, int* status, Problem* problem) {
  errno = 0;
  FsVolume fs;
  std::string why;
  if (!OpenFatFs(*RegisteredVolume(u'E'), held.name, &fs, &why)) {
    Report(why);
    *status = kExitVolumeRefused;
    return OutputWritten(problem);
  }
  // The root, when DIRECTORY names none, is where this reader finds it.
  const FsPlace place = start.programPath.empty() ? FsRootPlace(fs) : start.place;
  const TreeListing listed = ListTree(fs, start.longPath, place, stdout, Report);
  CloseFs(&fs);
  *status = listed.unreadable > 0 ? kExitDirectoryFailed : kExitDone;
  return OutputWritten(problem);
}

// The volume device that --undo and --repair-boot work through, opened once.
bool OpenRecoveryDevice(DeviceHandle* device, Problem* problem) {
  *device = OpenDevice(kDevicePath);
  if (*device != kInvalidDevice) return true;
  return Refuse(problem,
                "the volume cannot be opened (" + LastErrorWords() + "); nothing was written");
}

// --undo: the journal's directories written back, then its sector 0.
bool UndoMode(const CommandLine& line, const JournalContents& journal, int* status,
              Problem* problem) {
  DeviceHandle device = kInvalidDevice;
  if (!OpenRecoveryDevice(&device, problem)) return false;
  std::string why, note;
  bool done = false, interrupted = false;
  std::string overridden;
  const bool checked = JournalFitsVolume(line.undoJournal, journal, device, line.force.changed,
                                         &overridden, &why, &note);
  if (!checked) {
    Refuse(problem, line.undoJournal + ": " + why + "; nothing was written");
  } else {
    if (!overridden.empty()) Report(overridden);
    if (!note.empty()) printf("%s\n", note.c_str());
    done = UndoJournal(line.undoJournal, journal, device, stdout, Report, &interrupted, &why);
    if (!done) Refuse(problem, why);
  }
  // The volume is back as it was before a run that was cut off: that run no longer stops the
  // next one. Its journal stays where it is.
  std::string folder;
  if (done && !interrupted && !journal.ended && FindJournalFolder(false, &folder, &why))
    ForgetUnfinishedJournal(folder, journal.id);
  CloseDevice(device);
  *status = interrupted ? kExitInterrupted + InterruptingSignal() : kExitDone;
  return done;
}

// --repair-boot: sector 0 brought back from the FAT32 backup or from the journal given (of a FAT
// or an exFAT run).
bool RepairMode(const CommandLine& line, const JournalContents* journal, int* status,
                Problem* problem) {
  DeviceHandle device = kInvalidDevice;
  if (!OpenRecoveryDevice(&device, problem)) return false;
  std::string why;
  const bool repaired =
      RepairBootSector(device, line.operands[0], journal != nullptr ? &line.journal : nullptr,
                       journal, line.force.changed, stdout, Report, &why);
  CloseDevice(device);
  if (!repaired) return Refuse(problem, why);
  *status = kExitDone;
  return true;
}

// The modes on an exFAT volume (exfat_modes.h). exFAT has no short names, so only the order of
// names applies.
bool ExfatMode(const CommandLine& line, const HeldVolume& held,
               const std::vector<std::u16string>& components, int* status, Problem* problem) {
  if (line.order == NameOrderChoice::ShortNames &&
      (line.mode == Mode::Sort || line.mode == Mode::Check)) {
    *problem = {
        held.name +
            " is an exFAT volume, which has no short names; --order short does not apply to it",
        kExitUsage, false};
    return false;
  }
  if (line.mode == Mode::Sort && !OpenRunJournal(line, held, problem)) return false;
  const ExfatTarget target{held.name, held.fd, held.access.offset, held.access.length, kDevicePath};
  int exfatStatus = kExitVolumeRefused;
  std::string why;
  bool ran = false;
  if (line.mode == Mode::List) {
    ran = ListExfatVolume(target, components, stdout, Report, &exfatStatus, &why);
  } else if (line.mode == Mode::RepairBoot) {
    ran = RepairExfatBootRegion(target, stdout, &exfatStatus, &why);
  } else {
    ExfatRunChoice choice;
    choice.check = line.mode == Mode::Check;
    choice.forceDirty = line.force.dirty;
    choice.start = components;
    RunResult result;
    runMode = choice.check ? RunMode::Check : RunMode::Sort;
    runReportSettings.verbosity = line.verbosity;
    runReportSettings.volume = held.name + held.partitionName;
    // As for FAT's run: a reader that goes away makes a write of the report fail, and the run
    // ends between two directories, the batch in hand written.
    struct sigaction pipeBefore {};
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, &pipeBefore);
    ran = SortExfatVolume(target, choice, Report, &exfatStatus, &why, &result);
    sigaction(SIGPIPE, &pipeBefore, nullptr);
    FinishJournal(held.name, result);
    if (ran && !OutputWritten(problem, result)) return false;
  }
  if (!ran) {
    *problem = {why, exfatStatus, false};
    return false;
  }
  *status = exfatStatus;
  return true;
}

// Whether the held volume is taken for an exFAT volume by its own modes: its sector 0 names
// itself exFAT, or, for --repair-boot, its backup boot region is a sound exFAT one. A repair from
// a journal goes by the journal (RepairMode), whichever file system sector 0 now names.
bool IsExfatVolume(const CommandLine& line, const HeldVolume& held) {
  if (line.mode == Mode::RepairBoot && !line.journal.empty()) return false;
  const ExfatTarget target{held.name, held.fd, held.access.offset, held.access.length, u""};
  if (HoldsExfat(target)) return true;
  return line.mode == Mode::RepairBoot && HoldsExfatBackup(target);
}

// Everything between the command line and the mode: DIRECTORY, the journal's place or the
// journal read whole, the volume held and registered; then the mode.
bool RunTheMode(const CommandLine& line, int* status, Problem* problem) {
  std::vector<std::u16string> components;
  if (!TakeDirectory(line, &components, problem)) return false;
  if (line.mode == Mode::Sort && !line.journal.empty() &&
      !CheckJournalPlace(line.journal, line.operands[0], problem))
    return false;
  // The journal that --undo and --repair-boot take is checked whole before the volume is opened.
  JournalContents journal;
  const std::string& journalPath = JournalToRead(line);
  const bool readsJournal = !journalPath.empty();
  std::string why;
  if (readsJournal && !ReadJournal(journalPath, &journal, &why))
    return Refuse(problem, why + "; nothing was written");

  const char* orderProblem = nullptr;
  if ((line.mode == Mode::Sort || line.mode == Mode::Check) && !UseOrder(line.order, &orderProblem))
    return Refuse(problem, std::string("the order of names cannot be had: ") + orderProblem);

  HeldVolume held;
  if (!HoldTheVolume(line, readsJournal ? &journal : nullptr, &held, problem)) return false;
  const bool walks = line.mode == Mode::Sort || line.mode == Mode::Check || line.mode == Mode::List;
  if (walks && !CheckForUnfinishedRun(line, held, problem)) return false;
  if (line.mode != Mode::Undo && IsExfatVolume(line, held)) {
    // As on FAT: a sorting run or a check names its partition in its heading.
    if (!(line.mode == Mode::Sort || line.mode == Mode::Check) ||
        line.verbosity == Verbosity::Verbose)
      fputs(held.partitionLine.c_str(), stdout);
    return ExfatMode(line, held, components, status, problem);
  }
  StartDirectory start;
  const std::string what = walks ? WhatTheVolumeIs(held.fd, held.access, held.name, held.name) : "";
  if (!what.empty()) return Refuse(problem, what);
  // What the look for other users of the volume could not see, told once in the verbose report.
  if (line.verbosity == Verbosity::Verbose && !held.holdNote.empty()) Report(held.holdNote);
  if (walks && !CheckCleanlyUnmounted(line, held, problem)) return false;
  if (walks && !FindStart(components, held.name, &start, problem)) return false;
  // A sorting run or a check names its partition in its heading; -v shows its sectors too.
  if (!(line.mode == Mode::Sort || line.mode == Mode::Check) ||
      line.verbosity == Verbosity::Verbose)
    fputs(held.partitionLine.c_str(), stdout);
  switch (line.mode) {
    case Mode::Sort:
    case Mode::Check:
      return SortMode(line, held, start.programPath, status, problem);
    case Mode::List:
      return ListMode(held, start, status, problem);
    case Mode::Undo:
      // A signal is noted, not obeyed at once: no write of the undo or the repair is cut off.
      WatchForInterruptions();
      return UndoMode(line, journal, status, problem);
    case Mode::RepairBoot:
      WatchForInterruptions();
      if (!RepairMode(line, readsJournal ? &journal : nullptr, status, problem)) return false;
      // On a whole disk, sector 0 of the partition is another sector of the disk.
      if (held.access.offset != 0)
        printf("%s%s is sector %llu of %s.\n", "Sector 0 of partition",
               held.partitionName.substr(std::string(", partition").size()).c_str(),
               static_cast<unsigned long long>(held.access.offset / held.diskSectorSize),
               held.name.c_str());
      return true;
    case Mode::Help:
    case Mode::Version:
      break;
  }
  return Refuse(problem, "no mode to run");
}

// Before anything else: the process must not be cut off by its own limits or streams. A write
// past the file size limit (ulimit -f) then fails as a write error, which the run handles (what
// the batch wrote put back), instead of killing the process with SIGXFSZ; and a
// standard stream that the program was started without is opened on /dev/null for reading only,
// so that no file the run opens takes its number (a journal would receive the report) and a
// write to it still fails.
void GuardTheProcess() {
  signal(SIGXFSZ, SIG_IGN);
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int opened = open("/dev/null", O_RDONLY);
    if (opened >= 0 && opened != fd) close(opened);  // not the lowest number: leave it be
  }
}

}  // namespace

int RunLinuxProgram(int argc, char** argv) {
  GuardTheProcess();
  CommandLine line;
  Problem problem;
  int status = kExitDone;
  bool ran = ReadCommandLine(argc, argv, &line, &problem);
  if (ran && line.mode == Mode::Help)
    fputs(kUsage, stdout);
  else if (ran && line.mode == Mode::Version)
    printf("orvel-sort %s\n", ORVEL_VERSION);
  else if (ran)
    ran = RunTheMode(line, &status, &problem);
  if (ran) return status;
  Report(problem.text);
  if (problem.usage) fputs("Try 'orvel-sort --help' for more information.\n", stderr);
  return problem.status;
}
