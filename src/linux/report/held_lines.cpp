// The held lines of a run's report, and the words of a directory of a batch that was put back.
#include "linux/report/held_lines.h"

#include "linux/report/run_report.h"

// Keeps a report in order while the outcome of some directory is still open: once anything is in
// the queue, later lines wait behind it instead of being printed. Taking a waiting directory first
// prints the finished lines ahead of it, so the caller can report on it in its place. Empty texts
// print nothing.
void WriteOrHoldLine(HeldLines* held, const std::string& text) {
  if (!held->empty()) {
    held->push_back({false, "", "", text});
  } else if (!text.empty()) {
    WriteReport(text);
  }
}

void HoldWaitingDirectory(HeldLines* held, const std::string& shortPath, const std::string& path) {
  held->push_back({true, shortPath, path, ""});
}

void WriteFinishedHeldLines(HeldLines* held) {
  while (!held->empty() && !held->front().waits) {
    // The text is moved out first because pop_front destroys the line that holds it.
    const std::string text = std::move(held->front().text);
    held->pop_front();
    if (!text.empty()) WriteReport(text);
  }
}

bool TakeWaitingDirectory(HeldLines* held, HeldLine* next) {
  WriteFinishedHeldLines(held);
  // What is left at the front now can only be a waiting directory.
  if (held->empty()) return false;
  *next = std::move(held->front());
  held->pop_front();
  return true;
}

// Directories still waiting are dropped without a word; only finished lines are printed.
void WriteHeldLinesLeft(HeldLines* held) {
  for (const HeldLine& line : *held)
    if (!line.waits && !line.text.empty()) WriteReport(line.text);
  held->clear();
}

std::string SectorRange(int64_t first, uint32_t count) {
  if (count <= 1) return "sector " + std::to_string(first);
  // The last sector is inclusive: first 100 with count 8 gives "sectors 100 to 107".
  return "sectors " + std::to_string(first) + " to " + std::to_string(first + count - 1);
}

std::string NotKeptWords(int64_t sector, uint32_t count, bool putBack) {
  const std::string notKept = "the card did not keep what was written (" +
                              SectorRange(sector, count) + (count == 1 ? " reads" : " read") +
                              " back otherwise after the flush): it may be failing or counterfeit";
  if (putBack) return notKept + "; what its batch wrote was put back";
  return notKept + "; the put-back did not hold either, and " + kNotPutBackWords;
}

std::string PutBackWords(int64_t sector, uint32_t count, const std::string& hostWords,
                         bool putBack) {
  const std::string failed =
      "a write of its batch (" + SectorRange(sector, count) + ") failed: " + hostWords;
  if (putBack) return "not written: " + failed + "; what the batch wrote was put back";
  return failed + ", and " + kNotPutBackWords;
}
