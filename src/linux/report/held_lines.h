// The lines of a run's directories while a batch is in hand, for the FAT run's reporter and the
// exFAT run alike: a directory that waits for its batch holds back its own line and every line
// after it, so that the report keeps the order of the run's list; and the words of a directory of
// a batch that was put back because another directory's write failed.
#pragma once

#include <cstdint>
#include <deque>
#include <string>

// A line held back: a directory that waits for its batch (its line is made once the batch is
// written), or a finished line that waits behind one.
struct HeldLine {
  bool waits = false;
  std::string shortPath;  // of a directory that waits: its short path as shown; empty on exFAT
  std::string path;       // of a directory that waits: its long path as shown
  std::string text;       // of a finished line: its text (empty: the verbosity leaves it out)
};

// The lines held back, the first held first.
using HeldLines = std::deque<HeldLine>;

// A finished line: written at once (through WriteReport) when nothing is held, else held behind
// the rest.
void WriteOrHoldLine(HeldLines* held, const std::string& text);
// A directory that waits for its batch: its line, and every line after it, are held.
void HoldWaitingDirectory(HeldLines* held, const std::string& shortPath, const std::string& path);
// Writes the finished lines at the front, up to the first directory that waits.
void WriteFinishedHeldLines(HeldLines* held);
// Once a batch is written: writes the finished lines in front of the first directory that waits
// and takes that directory off into *next. False when no directory waits.
bool TakeWaitingDirectory(HeldLines* held, HeldLine* next);
// At the end of a run: writes every finished line still held, and lets go of every line.
void WriteHeldLinesLeft(HeldLines* held);

// The sectors of a transfer in words: "sector 7", or "sectors 7 to 14".
std::string SectorRange(int64_t first, uint32_t count);
// Why a directory of a batch is not written when the write of another directory of its batch
// failed (the sectors of that write and the host's words for its failure) and what the batch
// wrote was put back (written, flushed and read back): "not written: a write of its batch
// (sectors 7 to 14) failed: error 29; what the batch wrote was put back"; when it was not put back
// whole, that the directory may be written in part (kNotPutBackWords).
std::string PutBackWords(int64_t sector, uint32_t count, const std::string& hostWords,
                         bool putBack);
// Why a directory of a batch is not sorted when what its batch wrote did not read back from the
// card after the flush (the sectors of the first run that differed): "the card did not keep what
// was written (sector 7 reads back otherwise after the flush): it may be failing or counterfeit;
// what its batch wrote was put back", or, when the put-back did not hold either, that the
// directory may be written in part.
std::string NotKeptWords(int64_t sector, uint32_t count, bool putBack);
// What holds of a directory of a batch whose put-back did not hold.
constexpr char kNotPutBackWords[] =
    "what the batch wrote could not all be put back: it may be written in part";
