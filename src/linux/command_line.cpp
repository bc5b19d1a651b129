// The command line of the Linux program, read with getopt_long.
#include "linux/command_line.h"

#include <getopt.h>

#include <cerrno>
#include <cstdlib>

#include "platform/posix/posix_layer.h"

extern const char kUsage[] =
    "Usage: orvel-sort [OPTION]... VOLUME [DIRECTORY]\n"
    "  or:  orvel-sort --undo FILE VOLUME\n"
    "  or:  orvel-sort --repair-boot [--journal FILE] VOLUME\n"
    "  or:  orvel-sort --undo-last VOLUME\n"
    "  or:  orvel-sort --journals VOLUME\n"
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
    "      --undo-last      undo the newest run on VOLUME that is not undone yet, from the\n"
    "                       folder of journals\n"
    "      --journals       list the journals of VOLUME in the folder of journals, newest\n"
    "                       first: the time of the run, what it covers, whether it finished\n"
    "                       or was undone\n"
    "      --force=dirty    sort an exFAT volume whose dirty flag is set\n"
    "      --codepage N     code page of the short names: 437 (the default) or 850\n"
    "      --unmount        unmount the volume first (through udisks, as the file manager\n"
    "                       does; as root without it, or for a FUSE mount, directly), and\n"
    "                       mount it back through udisks afterwards; VOLUME may then be its\n"
    "                       mount point (/media/me/CARD)\n"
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
    "flushed, 5 a run that writes went on to its end but could not print all of its\n"
    "report (a pipe into head), 128+N the run was stopped by signal N (Ctrl+C: 130)\n"
    "after it finished the batch in hand.\n"
    "\n"
    "A sorting run keeps its journal in $XDG_STATE_HOME/orvel-sort (~/.local/state/orvel-sort)\n"
    "unless told otherwise; the ten newest journals of a volume are kept there. After a power\n"
    "cut or a pulled card, put the card back into the same machine and run the undo that the\n"
    "program names before the card is used anywhere else. The volume must not be mounted.\n"
    "See orvel-sort(1).\n";

namespace {

// The modes asked for, before they are checked against each other.
struct ModesGiven {
  bool list = false;
  bool check = false;
  bool undo = false;
  bool repairBoot = false;
  bool undoLast = false;
  bool journals = false;
};

enum {
  kCodePageOption = 256,
  kVersionOption,
  kUndoOption,
  kRepairBootOption,
  kForceOption,
  kNoJournalOption,
  kUndoLastOption,
  kJournalsOption,
  kUnmountOption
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
    case kUndoLastOption:
      modes->undoLast = true;
      return true;
    case kJournalsOption:
      modes->journals = true;
      return true;
    case kUnmountOption:
      line->unmount = true;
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
      {"undo-last", no_argument, nullptr, kUndoLastOption},
      {"journals", no_argument, nullptr, kJournalsOption},
      {"unmount", no_argument, nullptr, kUnmountOption},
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
  if (modes.undoLast) given.push_back("--undo-last");
  if (modes.journals) given.push_back("--journals");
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
               : modes.undoLast   ? Mode::UndoLast
               : modes.journals   ? Mode::Journals
                                  : Mode::Sort;
  return true;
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

}  // namespace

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
  const size_t most = line->mode == Mode::Undo || line->mode == Mode::RepairBoot ||
                              line->mode == Mode::UndoLast || line->mode == Mode::Journals
                          ? 1
                          : 2;
  if (line->operands.size() > most) return UsageError(problem, "too many arguments");
  return true;
}

// Whether a mode writes to the volume.
bool Writes(Mode mode) {
  return mode == Mode::Sort || mode == Mode::Undo || mode == Mode::RepairBoot ||
         mode == Mode::UndoLast;
}

// The journal that the mode reads before it opens the volume: --undo's, or the one that
// --repair-boot is given; empty for none.
const std::string& JournalToRead(const CommandLine& line) {
  static const std::string none;
  if (line.mode == Mode::Undo) return line.undoJournal;
  if (line.mode == Mode::RepairBoot) return line.journal;
  return none;
}

// DIRECTORY's components.
bool TakeDirectory(const CommandLine& line, std::vector<std::u16string>* components,
                   Problem* problem) {
  if (line.operands.size() == 2 && !SplitDirectory(line.operands[1], components))
    return UsageError(problem, "DIRECTORY is not valid UTF-8");
  return true;
}
