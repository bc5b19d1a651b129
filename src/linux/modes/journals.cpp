// --journals and --undo-last: the journals of the held volume that the folder of journals keeps,
// each judged against the volume as it is now by the checks of --undo.
#include <cstdio>
#include <string>
#include <vector>

#include "linux/journal/check.h"
#include "linux/journal/folder.h"
#include "linux/journal/run_journal.h"
#include "linux/modes/modes.h"
#include "linux/report/name_text.h"
#include "platform/platform.h"

namespace {

// What a kept journal is to the volume now.
enum class KeptState {
  Finished,  // its run came to its end, and the volume holds what it wrote
  CutOff,    // its run was cut off before its end; the volume holds what it found or wrote
  Undone,    // the volume holds what its run found in every sector it names
  Changed,   // the volume no longer fits it (changed since, or another volume): why says how
};

KeptState StateOf(const KeptJournal& kept, DeviceHandle device, std::string* why) {
  JournalVolume volume;
  std::string note, overridden;
  if (!CheckJournalIdentity(kept.contents, device, &volume, why, &note) ||
      !CheckJournalAgainstVolume(kept.path, kept.contents, volume, device, false, &overridden, why))
    return KeptState::Changed;
  if (VolumeHoldsWhatTheRunFound(kept.path, kept.contents, device)) return KeptState::Undone;
  return kept.contents.ended ? KeptState::Finished : KeptState::CutOff;
}

// What a journal covers: "5 directories (40 sectors)".
std::string Coverage(const JournalContents& journal) {
  uint64_t sectors = 0;
  for (const JournalRecord& record : journal.records)
    sectors += uint64_t{record.unitSectors} * record.unitSector.size();
  const size_t n = journal.records.size();
  return std::to_string(n) + (n == 1 ? " directory (" : " directories (") +
         std::to_string(sectors) + (sectors == 1 ? " sector)" : " sectors)");
}

std::string StateWords(KeptState state, const std::string& why) {
  switch (state) {
    case KeptState::Finished:
      return "finished";
    case KeptState::CutOff:
      return "cut off before its end";
    case KeptState::Undone:
      return "undone";
    case KeptState::Changed:
      return "does not fit the volume now (" + why + ")";
  }
  return "";
}

// The kept journals of the held volume, and the folder that keeps them. False with *problem.
bool KeptJournals(const RunVolume& held, std::string* folder, std::vector<KeptJournal>* kept,
                  Problem* problem) {
  std::string why;
  if (!FindJournalFolder(false, folder, &why)) {
    if (folder->empty()) return Refuse(problem, "the folder of journals " + why);
    kept->clear();
    return true;  // not made yet: it keeps no journal
  }
  if (!JournalsOfVolume(*folder, IdentifyJournaledVolume(held), kept, &why))
    return Refuse(problem, "the folder of journals cannot be trusted: " + why);
  return true;
}

bool OpenTheDevice(DeviceHandle* device, Problem* problem) {
  *device = OpenDevice(kDevicePath);
  if (*device != kInvalidDevice) return true;
  return Refuse(problem, "the volume cannot be opened (" + LastErrorWords() + ")");
}

}  // namespace

bool JournalsMode(const RunVolume& held, int* status, Problem* problem) {
  std::string folder;
  std::vector<KeptJournal> kept;
  if (!KeptJournals(held, &folder, &kept, problem)) return false;
  if (kept.empty()) {
    printf("The folder of journals%s%s keeps no journal of %s.\n", folder.empty() ? "" : " ",
           folder.c_str(), held.name.c_str());
    *status = kExitDone;
    return true;
  }
  DeviceHandle device = kInvalidDevice;
  if (!OpenTheDevice(&device, problem)) return false;
  printf("The journals of %s in %s, newest first:\n", held.name.c_str(), folder.c_str());
  for (const KeptJournal& journal : kept) {
    std::string why;
    const KeptState state = StateOf(journal, device, &why);
    printf("%s  %s, %s\n  %s\n", journal.time.c_str(), Coverage(journal.contents).c_str(),
           StateWords(state, why).c_str(), journal.path.c_str());
  }
  CloseDevice(device);
  *status = kExitDone;
  return true;
}

bool UndoLastMode(const CommandLine& line, const RunVolume& held, const ProblemSink& report,
                  int* status, Problem* problem) {
  std::string folder;
  std::vector<KeptJournal> kept;
  if (!KeptJournals(held, &folder, &kept, problem)) return false;
  DeviceHandle device = kInvalidDevice;
  if (!kept.empty() && !OpenTheDevice(&device, problem)) return false;
  // The newest journal whose run is not undone: an older one cannot be undone before it.
  const KeptJournal* chosen = nullptr;
  std::string why;
  KeptState state = KeptState::Undone;
  for (const KeptJournal& journal : kept) {
    state = StateOf(journal, device, &why);
    if (state == KeptState::Undone) continue;
    chosen = &journal;
    break;
  }
  if (device != kInvalidDevice) CloseDevice(device);
  const std::string listing = "; orvel-sort --journals " + ShellWord(held.name) + " lists them";
  if (chosen == nullptr)
    return Refuse(problem, kept.empty()
                               ? "the folder of journals" + (folder.empty() ? "" : " " + folder) +
                                     " keeps no journal of " + held.name + "; nothing was written"
                               : "every journal of " + held.name + " in " + folder +
                                     " is undone already; nothing was written" + listing);
  if (state == KeptState::Changed)
    return Refuse(problem, "the newest journal of " + held.name + " that is not undone, " +
                               chosen->path + ", does not fit it now (" + why +
                               "); nothing was written" + listing);
  printf("The newest journal of %s is %s, of the run of %s (%s).\n", held.name.c_str(),
         chosen->path.c_str(), chosen->time.c_str(), StateWords(state, why).c_str());
  CommandLine undo = line;
  undo.mode = Mode::Undo;
  undo.undoJournal = chosen->path;
  return UndoMode(undo, held, chosen->contents, report, status, problem);
}
