// The Linux program's command line: orvel-sort [OPTION]... VOLUME [DIRECTORY], and --list,
// --check, --undo and --repair-boot. Read and checked here, before anything is opened.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "linux/force.h"
#include "linux/modes/folder_choice.h"
#include "linux/problem.h"
#include "linux/report/name_order.h"
#include "linux/report/run_report.h"

// What the program is asked to do.
enum class Mode { Sort, List, Check, Undo, RepairBoot, Help, Version, UndoLast, Journals };

// The command line as read.
struct CommandLine {
  Mode mode = Mode::Sort;
  uint32_t partition = 0;  // 0: none chosen
  int codePage = 437;
  NameOrderChoice order = NameOrderChoice::Names;
  OrderOptions orderOptions;  // --reverse, --folders, --ignore-prefix, --locale, --case, ...
  bool shapesOrder = false;   // one of those was given (the order of short names takes none)
  Verbosity verbosity = Verbosity::Normal;
  bool show = false;        // --show: a check shows the order to come of what it would change
  std::string journal;      // --journal FILE: kept by a sorting run, read by --repair-boot
  bool noJournal = false;   // --no-journal: a sorting run keeps none
  std::string undoJournal;  // --undo FILE: the journal that the undo puts back
  ForceFlags force;         // --force=LIST: the refusals passed over
  FolderChoice folders;     // --only, --exclude, --exclude-only, --match, --exclude-match
  bool unmount = false;     // --unmount: the volume's mounts are unmounted before the run
  std::vector<std::string> operands;
};

// The text of --help.
extern const char kUsage[];

// Reads the options and operands, and checks them against each other. False with *problem
// (a usage error).
bool ReadCommandLine(int argc, char** argv, CommandLine* line, Problem* problem);
// Whether a mode writes to the volume.
bool Writes(Mode mode);
// The journal that the mode reads before it opens the volume: --undo's, or the one that
// --repair-boot is given; empty for none.
const std::string& JournalToRead(const CommandLine& line);
// DIRECTORY's components, by long names separated by '/' (empty ones passed over). False with
// *problem when DIRECTORY is not valid UTF-8.
bool TakeDirectory(const CommandLine& line, std::vector<std::u16string>* components,
                   Problem* problem);
