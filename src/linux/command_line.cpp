// The command line of the Linux program, read with getopt_long.
#include "linux/command_line.h"

#include <getopt.h>

#include <cerrno>
#include <cstdlib>

#include "linux/report/name_text.h"
#include "platform/posix/posix_layer.h"

// Turns the words of argv into a checked CommandLine in two steps. First each option is taken on
// its own, in the order given, and its value is tested and stored; then, once the whole line is
// known, one mode is chosen and the combinations are tested, so the order of the options does not
// matter to those tests. The functions that take options read getopt's global optarg, so they
// belong inside the loop that calls getopt_long. A failed step fills *problem and returns false,
// which ends the reading at the first error. The small functions at the end answer questions about
// a line that has passed.
extern const char kUsage[] =
    "Usage: orvel-sort [OPTION]... VOLUME [DIRECTORY]\n"
    "  or:  orvel-sort --undo FILE VOLUME\n"
    "  or:  orvel-sort --repair-boot [--journal FILE] VOLUME\n"
    "  or:  orvel-sort --undo-last VOLUME\n"
    "  or:  orvel-sort --journals VOLUME\n"
    "Puts the directory entries of a FAT12, FAT16, FAT32 or exFAT volume into order of their\n"
    "names, on the volume itself, starting at DIRECTORY and going down through every directory\n"
    "below it.\n"
    "\n"
    "  VOLUME     a FAT12, FAT16, FAT32 or exFAT image file or an unmounted block device\n"
    "             (/dev/sdb1), or a whole disk or its image with an MBR or GPT partition\n"
    "             table (/dev/sdb)\n"
    "  DIRECTORY  where to start, by names separated by '/' (default: the root)\n"
    "\n"
    "  -l, --list           show every directory's entries in their order on disk; no writes\n"
    "  -c, --check          tell what a run would do to each directory; no writes\n"
    "      --show           with --check: under each directory that would change, its entries\n"
    "                       in the order a run would write them, beside the order they stand in\n"
    "  -v, --verbose        also show the volume's layout and each directory's short path\n"
    "  -q, --quiet          show only warnings, errors and the summary\n"
    "  -o, --order ORDER    name (the default): folders, then files, each by name as people\n"
    "                       read names, numbers by value (Track 2 before Track 10);\n"
    "                       short: by short (8.3) name, as the Windows program does, which\n"
    "                       follows the long names only when the files were copied in order\n"
    "                       tags: files by the disc and track numbers in their tags\n"
    "      --order time     by the time each entry was last written, oldest first, equal\n"
    "                       times by name\n"
    "      --order random   shuffled, the folders and the files each among themselves: a new\n"
    "                       order on every run, or the same one again with --seed N\n"
    "      --seed N         the random order that N gives, the same on every machine\n"
    "      --reverse        each group in the opposite order: newest first, Z to A\n"
    "      --folders WHERE  the folders first (the default), last, or mixed among the files\n"
    "      --ignore-prefix PFX  order names as if PFX were not at their start, in any case\n"
    "                       (\"The \"; may be given more than once)\n"
    "      --locale LOC     order names as the language LOC does (sv: \xc3\x85 after Z;\n"
    "                       de@collation=phonebook); the default is the same on every machine\n"
    "      --case           capitals before small letters, as letters of their own\n"
    "      --junk-in-place  keep names that begin with \".\" and hidden or system entries\n"
    "                       among the others, instead of after them\n"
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
    "      --codepage N     code page of the short names: 437 (the default) or 850\n"
    "      --only DIR       sort DIR's own entries, not the folders below it (DIR by names\n"
    "                       from the root, as DIRECTORY; it must lie in DIRECTORY's tree)\n"
    "      --exclude DIR    leave out DIR and every folder below it\n"
    "      --exclude-only DIR  leave out DIR's own entries; the folders below it are sorted\n"
    "      --match REGEX    sort the folders whose path as the report shows it\n"
    "                       (/Music/Artist/) matches REGEX, a POSIX extended regular expression\n"
    "      --exclude-match REGEX  leave out the folders whose path matches REGEX\n"
    "                       (each of these may be given more than once; a folder is sorted\n"
    "                       when it lies in DIRECTORY's tree, an --only or --match chooses it\n"
    "                       if any is given, and no --exclude, --exclude-only or\n"
    "                       --exclude-match leaves it out; the others are told as left out)\n"
    "      --unmount        unmount the volume first (through udisks, as the file manager\n"
    "                       does; as root without it, or for a FUSE mount, directly), and\n"
    "                       mount it back through udisks afterwards; VOLUME may then be its\n"
    "                       mount point (/media/me/CARD)\n"
    "      --force=LIST     go on where the volume would be refused, for the reasons named\n"
    "                       (separated by commas): dirty (not cleanly unmounted: a dirty\n"
    "                       flag on FAT or exFAT, FATs that disagree), in-use (another\n"
    "                       program has it open for writing), changed (--undo,\n"
    "                       --repair-boot: write back over sectors that changed since the\n"
    "                       journaled run), unfinished (sort a volume that a run cut off\n"
    "                       left, before its undo)\n"
    "  -h, --help           show this help and exit\n"
    "      --version        show the version and exit\n"
    "\n"
    "For users of fatsort, its options and ours:\n"
    "  fatsort -c           the default, --order name (numbers by value, as people read)\n"
    "  fatsort -t           --order time\n"
    "  fatsort -R           --order random (--seed N repeats one)\n"
    "  fatsort -r           --reverse\n"
    "  fatsort -o d|f|a     --folders first|last|mixed\n"
    "  fatsort -I PFX       --ignore-prefix PFX\n"
    "  fatsort -L LOC       --locale LOC\n"
    "  fatsort -d DIR       --only DIR\n"
    "  fatsort -D DIR       the operand DIRECTORY\n"
    "  fatsort -x DIR       --exclude-only DIR\n"
    "  fatsort -X DIR       --exclude DIR\n"
    "  fatsort -e RE        --match RE\n"
    "  fatsort -E RE        --exclude-match RE\n"
    "  (none)               --case, --junk-in-place\n"
    "\n"
    "Exit status: 0 done, 1 volume refused (no FAT12, FAT16, FAT32 or exFAT file system,\n"
    "mounted) or in use (--undo, --repair-boot: the volume is not back as it was), 2 wrong\n"
    "command line, 3 (--check) a directory would be reordered, 4 a directory could not be\n"
    "sorted, checked or listed, or the volume could not be flushed, 5 a run that writes went on\n"
    "to its end but could not print all of its report (a pipe into head), 128+N the run was\n"
    "stopped by signal N (Ctrl+C: 130) after it finished the batch in hand.\n"
    "\n"
    "A sorting run keeps its journal in $XDG_STATE_HOME/orvel-sort (~/.local/state/orvel-sort)\n"
    "unless told otherwise; the ten newest journals of a volume are kept there. After a power\n"
    "cut or a pulled card, put the card back into the same machine and run the undo that the\n"
    "program names before the card is used anywhere else. The volume must not be mounted.\n"
    "A run writes only the sectors that its order changes, and reads them back from the card;\n"
    "its journal holds their original contents, about as many bytes as the run writes, and\n"
    "the journals of a volume in the folder are kept to 64 MiB together.\n"
    "See orvel-sort(1).\n";

namespace {

// The modes asked for, before they are checked against each other.
struct ModesGiven {
  // One flag for each mode rather than a single value, so that a conflict can still be seen and
  // named after the whole line is read. Giving the same option twice sets the same flag again and
  // is no conflict.
  bool list = false;
  bool check = false;
  bool undo = false;
  bool repairBoot = false;
  bool undoLast = false;
  bool journals = false;
};

// The codes start at 256, above every character code, so that an option with no letter cannot be
// confused with a letter, with ':' or '?', or with the 1 that stands for an operand. A new option
// needs a code here, a row in kOptions and a case in TakeOption or TakeOrderOption.
enum {
  kCodePageOption = 256,
  kVersionOption,
  kUndoOption,
  kRepairBootOption,
  kForceOption,
  kNoJournalOption,
  kOnlyOption,
  kExcludeOption,
  kExcludeOnlyOption,
  kMatchOption,
  kExcludeMatchOption,
  kSeedOption,
  kReverseOption,
  kFoldersOption,
  kIgnorePrefixOption,
  kLocaleOption,
  kCaseOption,
  kJunkInPlaceOption,
  kShowOption,
  kUndoLastOption,
  kJournalsOption,
  kUnmountOption
};

// Declared ahead because TakeNamedFolder calls it before its definition. It appends to *components
// and does not clear it first.
bool SplitDirectory(const std::string& directory, std::vector<std::u16string>* components);

// Takes a folder that --only, --exclude or --exclude-only names (option: its name).
bool TakeNamedFolder(FolderRule rule, const char* option, CommandLine* line, Problem* problem) {
  NamedFolder named;
  named.rule = rule;
  // Option and value in one text, such as "--only Music", used in the message below and stored
  // with the rule.
  named.given = std::string(option) + " " + ShownUtf8(optarg);
  // Refused before the split, because an empty text has no components and would look the same as
  // "/", the root.
  if (*optarg == 0) return UsageError(problem, std::string(option) + " needs a folder");
  if (!SplitDirectory(optarg, &named.components))
    return UsageError(problem, named.given + ": not valid UTF-8");
  // The three options share one list, in the order given; the rule stored with each folder tells
  // them apart.
  line->folders.named.push_back(std::move(named));
  return true;
}

// Takes a pattern of --match or --exclude-match, which must compile.
bool TakeFolderPattern(bool exclude, CommandLine* line, Problem* problem) {
  // The pattern is tested now so that a bad one is a usage error before any volume is opened. What
  // is stored is its text, not a compiled form.
  std::string why;
  if (!CheckFolderPattern(optarg, &why))
    return UsageError(problem, std::string(exclude ? "--exclude-match" : "--match") + " " +
                                   ShownUtf8(optarg) + ": not a regular expression: " + why);
  line->folders.patterns.push_back({exclude, optarg});
  return true;
}

// A decimal number from 0 to 2^64 - 1, and nothing else.
bool TakeSeed(const char* text, uint64_t* value) {
  // strtoull skips leading blanks and accepts a sign, and it would turn "-1" into
  // 18446744073709551615 without an error. Asking for a digit first shuts those out, and the empty
  // text as well.
  if (text == nullptr || *text < '0' || *text > '9') return false;
  // strtoull sets errno on overflow but does not clear it on success, so an old error would
  // otherwise make a good seed fail.
  errno = 0;
  char* end = nullptr;
  const unsigned long long n = strtoull(text, &end, 10);
  // 18446744073709551616 is one too large and sets errno; "12x" stops with end on the 'x'. In both
  // cases *value is left as it was.
  if (errno != 0 || *end != 0) return false;
  *value = static_cast<uint64_t>(n);
  return true;
}

// Takes one option that shapes the order. False when c is none of them.
bool TakeOrderOption(int c, CommandLine* line, Problem* problem, bool* taken) {
  // The return value tells whether the option's value was good, and *taken whether c was one of
  // the options here. For another c the result is true with *taken false, and TakeOption goes on
  // to its own switch.
  OrderOptions& o = line->orderOptions;
  *taken = true;
  switch (c) {
    case kSeedOption:
      if (!TakeSeed(optarg, &o.seed))
        return UsageError(problem,
                          "the seed must be a number from 0 to 18446744073709551615, not '" +
                              std::string(optarg) + "'");
      // The seed 0 is a valid one, so a flag has to tell that a seed was given. The return skips
      // shapesOrder: with --order short, a seed then gets the message about --order random, not
      // the one about options that shape the order.
      o.seeded = true;
      return true;
    case kReverseOption:
      o.reverse = true;
      break;
    case kFoldersOption:
      if (!TakeFolderPlace(optarg, &o.folders))
        return UsageError(problem, "--folders '" + std::string(optarg) +
                                       "' is not known; use first, last or mixed");
      break;
    case kIgnorePrefixOption:
      if (*optarg == 0) return UsageError(problem, "--ignore-prefix needs a prefix");
      // Prefixes add up over repeated options, while a second --locale or --folders replaces the
      // first.
      o.ignorePrefixes.push_back(optarg);
      break;
    case kLocaleOption:
      if (*optarg == 0) return UsageError(problem, "--locale needs a locale, such as sv");
      o.locale = optarg;
      break;
    case kCaseOption:
      o.caseFirst = true;
      break;
    case kJunkInPlaceOption:
      o.junkInPlace = true;
      break;
    // Clears *taken, which was set before the switch, and returns before shapesOrder is touched.
    default:
      *taken = false;
      return true;
  }
  // Reached by the cases that break, that is, after an option was accepted. ReadCommandLine uses
  // the flag to refuse these options where no such order is made.
  line->shapesOrder = true;
  return true;
}

// A decimal number from 1 to max, and nothing else.
bool TakeNumber(const char* text, uint32_t max, uint32_t* value) {
  // As in TakeSeed, a leading digit is required because strtoul would accept blanks and a sign.
  if (text == nullptr || *text < '0' || *text > '9') return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long n = strtoul(text, &end, 10);
  // The width of unsigned long depends on the machine: a number too large for it sets errno, and
  // one that fits but exceeds max is caught by the comparison. With max 0xFFFF, "70000" parses and
  // is still refused. Zero is refused too, which keeps partition 0 free to mean that none was
  // chosen.
  if (errno != 0 || *end != 0 || n == 0 || n > max) return false;
  *value = static_cast<uint32_t>(n);
  return true;
}

// Takes one option (c as getopt_long gives it, given as written, its value in optarg). Help and
// the version set the mode at once.
bool TakeOption(int c, const std::string& given, CommandLine* line, ModesGiven* modes,
                Problem* problem) {
  // The options of the order are tried first; a bad value there ends the reading, and a code that
  // was not taken falls to the switch below.
  bool taken = false;
  if (!TakeOrderOption(c, line, problem, &taken)) return false;
  if (taken) return true;
  switch (c) {
    // The code 1 is what getopt_long returns for a word that is no option, because the option
    // string begins with '-'. Options may therefore stand behind VOLUME, and the operands keep
    // their order.
    case 1:
      line->operands.push_back(optarg);
      return true;
    case 'l':
      modes->list = true;
      return true;
    case 'c':
      modes->check = true;
      return true;
    // -v and -q set the same field, so the last one given counts.
    case 'v':
      line->verbosity = Verbosity::Verbose;
      return true;
    case 'q':
      line->verbosity = Verbosity::Quiet;
      return true;
    case 'o':
      if (!TakeOrderChoice(optarg, &line->order))
        return UsageError(
            problem, "order '" + std::string(optarg) + "' is not known; use " + OrderWordsText());
      return true;
    case 'j':
      // An empty name must not be stored: the later checks and JournalToRead take an empty journal
      // to mean that none was given.
      if (*optarg == 0) return UsageError(problem, "the journal needs a file name");
      line->journal = optarg;
      return true;
    case kNoJournalOption:
      line->noJournal = true;
      return true;
    case kShowOption:
      line->show = true;
      return true;
    case kUndoOption:
      // Refused for the same reason as an empty --journal: JournalToRead would hand back an empty
      // name, which means no journal to read.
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
      // TakeForceList words its own message, which is passed on unchanged.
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
      // page is compared after TakeNumber has succeeded, so the 0 it starts with is not mistaken
      // for input. The comparison is by value: "0437" is read as decimal 437 and accepted.
      if (!TakeNumber(optarg, 0xFFFF, &page) || (page != 437 && page != 850))
        return UsageError(problem,
                          "code page '" + std::string(optarg) + "' is not known; use 437 or 850");
      line->codePage = static_cast<int>(page);
      return true;
    }
    case kOnlyOption:
      return TakeNamedFolder(FolderRule::Only, "--only", line, problem);
    case kExcludeOption:
      return TakeNamedFolder(FolderRule::Exclude, "--exclude", line, problem);
    case kExcludeOnlyOption:
      return TakeNamedFolder(FolderRule::ExcludeOnly, "--exclude-only", line, problem);
    case kMatchOption:
      return TakeFolderPattern(false, line, problem);
    case kExcludeMatchOption:
      return TakeFolderPattern(true, line, problem);
    // Sets the mode directly instead of a flag in ModesGiven, since ReadOptions looks at it after
    // each option and stops there. "-h --bogus" therefore gives the help, while "--bogus -h" fails
    // at the first word.
    case 'h':
      line->mode = Mode::Help;
      return true;
    case kVersionOption:
      line->mode = Mode::Version;
      return true;
    // Returned for a missing value because ':' follows the '-' at the start of the option string;
    // without it a missing value would come back as '?' too.
    case ':':
      return UsageError(problem, "option " + given + " needs a value");
    case '?':
      // An unknown letter is found in optopt. It is used instead of given, because inside a
      // cluster such as -xl getopt has not yet moved past the word.
      if (optopt != 0)
        return UsageError(problem, std::string("unknown option -") + static_cast<char>(optopt));
      // An unknown long name leaves optopt at 0. The value is cut off, so "--colour=red" is
      // reported as --colour; without a '=' the whole word is kept.
      return UsageError(problem, "unknown option " + given.substr(0, given.find('=')));
    // Catches a code that the table or the letters can return but that has no case here, so a
    // half-added option fails with a message instead of being ignored.
    default:
      return UsageError(problem, "option " + given + " is not handled");
  }
}

// Reads the options and operands in the order given; "--" ends the options. Stops at help or
// the version.
bool ReadOptions(int argc, char** argv, CommandLine* line, ModesGiven* modes, Problem* problem) {
  // With a null flag pointer getopt_long returns the last column, so a long name and its letter
  // reach the same case. It also accepts unambiguous beginnings: --verb means --verbose, while
  // --ver could be --version as well and comes back as '?'. A new name can thus make a shorter
  // form ambiguous. The row of zeros ends the table.
  static const option kOptions[] = {
      {"list", no_argument, nullptr, 'l'},
      {"check", no_argument, nullptr, 'c'},
      {"verbose", no_argument, nullptr, 'v'},
      {"quiet", no_argument, nullptr, 'q'},
      {"order", required_argument, nullptr, 'o'},
      {"partition", required_argument, nullptr, 'p'},
      {"journal", required_argument, nullptr, 'j'},
      {"no-journal", no_argument, nullptr, kNoJournalOption},
      {"show", no_argument, nullptr, kShowOption},
      {"undo", required_argument, nullptr, kUndoOption},
      {"repair-boot", no_argument, nullptr, kRepairBootOption},
      {"undo-last", no_argument, nullptr, kUndoLastOption},
      {"journals", no_argument, nullptr, kJournalsOption},
      {"unmount", no_argument, nullptr, kUnmountOption},
      {"force", required_argument, nullptr, kForceOption},
      {"codepage", required_argument, nullptr, kCodePageOption},
      {"only", required_argument, nullptr, kOnlyOption},
      {"exclude", required_argument, nullptr, kExcludeOption},
      {"exclude-only", required_argument, nullptr, kExcludeOnlyOption},
      {"match", required_argument, nullptr, kMatchOption},
      {"exclude-match", required_argument, nullptr, kExcludeMatchOption},
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, kVersionOption},
      {"seed", required_argument, nullptr, kSeedOption},
      {"reverse", no_argument, nullptr, kReverseOption},
      {"folders", required_argument, nullptr, kFoldersOption},
      {"ignore-prefix", required_argument, nullptr, kIgnorePrefixOption},
      {"locale", required_argument, nullptr, kLocaleOption},
      {"case", no_argument, nullptr, kCaseOption},
      {"junk-in-place", no_argument, nullptr, kJunkInPlaceOption},
      {nullptr, 0, nullptr, 0},
  };
  // Keeps getopt from printing its own messages; the errors are told through *problem instead.
  opterr = 0;
  // A leading '-' hands operands back in place, whatever the environment asks of getopt; ':'
  // tells a missing argument from an unknown option.
  for (;;) {
    const int c = getopt_long(argc, argv, "-:lcvqo:p:j:h", kOptions, nullptr);
    if (c == -1) break;
    // After a long option, or when a value is missing, optind already points past the word, so the
    // one before it is what a message should name.
    if (!TakeOption(c, argv[optind - 1], line, modes, problem)) return false;
    if (line->mode == Mode::Help || line->mode == Mode::Version) return true;
  }
  // After "--" the loop ends with optind on the next word, and the rest is taken unread: "--
  // -card.img" gives the operand "-card.img". Without "--" optind has reached argc and nothing is
  // added.
  for (int i = optind; i < argc; ++i) line->operands.push_back(argv[i]);
  return true;
}

// The one mode of the modes given; two or more are refused with a message that names them
// ("--list and --check").
bool ChooseMode(const ModesGiven& modes, CommandLine* line, Problem* problem) {
  // Collected in this fixed order, so the message does not depend on how the options were typed.
  std::vector<std::string> given;
  if (modes.list) given.push_back("--list");
  if (modes.check) given.push_back("--check");
  if (modes.undo) given.push_back("--undo");
  if (modes.repairBoot) given.push_back("--repair-boot");
  if (modes.undoLast) given.push_back("--undo-last");
  if (modes.journals) given.push_back("--journals");
  if (given.size() > 1) {
    std::string names = given[0];
    // The last name is joined with " and ", those before it with commas: three modes read "--list,
    // --check and --undo", two read "--list and --check".
    for (size_t i = 1; i < given.size(); ++i)
      names += (i + 1 == given.size() ? " and " : ", ") + given[i];
    return UsageError(problem, names + " cannot be used together");
  }
  // At most one flag is set by now, so the order of the tests has no effect. With none set the run
  // sorts. A new flag needs a line both here and in the list above.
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
  // The whole text is converted before it is split, so invalid UTF-8 leaves *components untouched.
  if (!Utf8ToWide(directory, &wide)) return false;
  size_t start = 0;
  // "/Music//Live" has 12 characters: start 0 finds an empty piece, 1 gives "Music", 7 is empty
  // again and 8 gives "Live" up to the end; start is then 13 and the loop stops. A trailing slash
  // puts start exactly at the size, which yields one more empty piece.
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
  // Returns ahead of the checks, so --help works without a VOLUME. For these two modes operands
  // may be empty.
  if (line->mode == Mode::Help || line->mode == Mode::Version) return true;
  // Has to come before the checks below: until here line->mode still holds its default, Sort,
  // whatever mode was asked for.
  if (!ChooseMode(modes, line, problem)) return false;
  if (!line->journal.empty() && line->mode != Mode::Sort && line->mode != Mode::RepairBoot)
    return UsageError(problem, "--journal goes with a sorting run or --repair-boot, which write");
  // Stands before the test of the mode, so that giving both options is reported as the conflict
  // even with --repair-boot.
  if (line->noJournal && !line->journal.empty())
    return UsageError(problem, "--journal and --no-journal cannot be used together");
  if (line->noJournal && line->mode != Mode::Sort)
    return UsageError(problem, "--no-journal goes with a sorting run");
  if ((!line->folders.named.empty() || !line->folders.patterns.empty()) &&
      line->mode != Mode::Sort && line->mode != Mode::Check && line->mode != Mode::List)
    return UsageError(problem,
                      "--only, --exclude, --exclude-only, --match and --exclude-match go with a "
                      "sorting run, --check or --list");
  // seeded is tested beside shapesOrder because --seed does not set the latter.
  if ((line->shapesOrder || line->orderOptions.seeded) && line->mode != Mode::Sort &&
      line->mode != Mode::Check)
    return UsageError(problem, "the options of the order go with a sorting run or --check");
  if (line->shapesOrder && line->order == NameOrderChoice::ShortNames)
    return UsageError(problem, "--order short takes none of the options that shape the order");
  // The reverse is allowed: --order random without a seed passes.
  if (line->orderOptions.seeded && line->order != NameOrderChoice::Random)
    return UsageError(problem, "--seed goes with --order random");
  if (line->show && line->mode != Mode::Check)
    return UsageError(problem, "--show goes with --check");
  // Comes after the tests of the options, so a wrong combination is reported ahead of a missing
  // VOLUME. From here on operands[0] exists.
  if (line->operands.empty()) return UsageError(problem, "missing VOLUME");
  // The modes that undo, repair or list journals concern the volume as a whole and take no
  // DIRECTORY; Sort, List and Check may have a second operand.
  const size_t most = line->mode == Mode::Undo || line->mode == Mode::RepairBoot ||
                              line->mode == Mode::UndoLast || line->mode == Mode::Journals
                          ? 1
                          : 2;
  if (line->operands.size() > most) return UsageError(problem, "too many arguments");
  return true;
}

// Whether a mode writes to the volume.
bool Writes(Mode mode) {
  // A mode not named here counts as one that leaves the volume unwritten, so a new mode that
  // writes must be added.
  return mode == Mode::Sort || mode == Mode::Undo || mode == Mode::RepairBoot ||
         mode == Mode::UndoLast;
}

// The journal that the mode reads before it opens the volume: --undo's, or the one that
// --repair-boot is given; empty for none.
const std::string& JournalToRead(const CommandLine& line) {
  // The result is a reference, so the empty text has to outlive the call, hence static. The other
  // two results refer into line and are valid as long as it is.
  static const std::string none;
  if (line.mode == Mode::Undo) return line.undoJournal;
  // Empty when --repair-boot came without --journal, which callers see as no journal. A sorting
  // run's journal is not returned, since that is a file it writes.
  if (line.mode == Mode::RepairBoot) return line.journal;
  return none;
}

// DIRECTORY's components.
bool TakeDirectory(const CommandLine& line, std::vector<std::u16string>* components,
                   Problem* problem) {
  // With VOLUME alone *components is left as it came, and "/" adds nothing either; an empty list
  // stands for the root. Pass an empty vector, because the components are appended.
  if (line.operands.size() == 2 && !SplitDirectory(line.operands[1], components))
    return UsageError(problem, "DIRECTORY is not valid UTF-8");
  return true;
}
