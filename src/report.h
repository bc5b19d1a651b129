// What the sorter tells of a run, and to whom: the run loop and the operations below it hand each
// step and each thing that went wrong to these calls, as what happened (a kind, a sector, the
// system's error code), never as finished text. One reporter is linked into each program: the
// Windows program's prints the console text it has always printed; the Linux program's tells
// each directory's outcome by its long path, in words, with a summary at the end.
#pragma once

#include <cstddef>
#include <cstdint>

// A directory of the run's list (sorter.h).
struct DirNode;

// What went wrong inside an operation.
enum class Trouble : uint8_t {
  NoMemory,            // working storage could not be had
  ReadSeekFailed,      // sectors: the move to the first sector failed (code, sector, count)
  ReadFailed,          // sectors: the read failed (code, sector, count)
  UnitSeekFailed,      // path resolution: a directory unit could not be read (code, sector, count)
  FatReadFailed,       // path resolution: a FAT sector could not be read (code, sector)
  BootSeekFailed,      // the guard: the move to sector 0 failed (code)
  BootReadFailed,      // the guard: the copy of sector 0 could not be read (code)
  BootChanged,         // the guard: sector 0 is no longer the boot sector of the run's start
  ReopenFailed,        // the guard: the device could not be opened again (code)
  WriteSeekFailed,     // the move to the sectors to write failed (code, sector, count)
  WriteFailed,         // the write failed (code, sector, count)
  RestoreSeekFailed,   // the end of the run: the move to sector 0 failed (code)
  RestoreWriteFailed,  // the end of the run: sector 0 could not be written (code)
  RestoreReadFailed,   // the end of the run: sector 0 could not be read back (code)
  RestoreMismatch,     // the end of the run: sector 0 reads back otherwise; written again
  BootNotRestored,     // the end of the run: sector 0 is not the boot sector
  ClusterOutside,      // a chain: cluster (first) lies outside the data region
  ClusterFollowedBy,   // a chain: cluster (first) is followed by a value (second) that is none
  ChainTooLong,        // a chain is longer than (first) clusters
  NoDotEntries,        // a directory's cluster (first) does not begin with "." and ".."
  ChainChanged,        // a directory's chain changed while it was read
  JournalFailed,       // the journal could not take the directory (text: the reason)
  MetTwice,            // the directory list: a directory met before (path: its short path)
  BatchPutBack,        // the batch: another directory's write failed (code, sector, count), and
                       // what the batch wrote was put back (first: 1 when it was not, whole)
  FlushFailed,         // the batch: the volume could not be flushed after its writes (code)
  NotKept,             // the batch: what was written did not read back (sector, count) after
                       // the flush, and was put back (first: 1 when it was not, whole)
  JournalMarkFailed,   // the batch is written, but its mark could not be journaled (text)
  SharedWithFailed,    // the directory shares sectors with one of a batch that failed
  ClaimedElsewhere,    // the batch: another directory or a file claims a cluster of the
                       // directory, which is neither sorted nor checked (text: the words)
};

struct Happening {
  Trouble trouble;
  uint32_t code = 0;               // the system's error code, where a call failed
  int64_t sector = 0;              // the first sector concerned
  uint32_t count = 0;              // sectors concerned
  uint32_t first = 0;              // a cluster, or a number of clusters
  uint32_t second = 0;             // the value that follows first in the FAT
  const char* text = nullptr;      // the journal's reason
  const char16_t* path = nullptr;  // a host path
};

// The run has begun (before the short path is made).
void ReportRunBegins();
// The program path yields no start directory (the words: why).
void ReportNoStartDirectory(const char* why);
// The layout of the volume is loaded.
void ReportLayout();
// One directory of the list is begun; then each of its troubles; then its result: false for a
// directory that was not sorted (or checked), else directoryCheck tells what it got.
void ReportDirectoryBegins(const DirNode* node);
void ReportTrouble(const Happening& happening);
// A directory below the start whose long name begins with a full stop is passed over by the
// walk (shortPath: the path by which the walk met it, its short name last, without a final
// backslash). The Windows reporter says nothing of it.
void ReportPassedOver(const char16_t* shortPath);
void ReportDirectoryEnds(bool result);
// The directory in hand waits for its batch to be written: its outcome is held back. Later, once
// the batch is written, ReportHeldDirectoryResumes takes the first directory held back as the
// one in hand (the one in hand meanwhile, if any, is put aside until the resumed one ends); its
// troubles and its ReportDirectoryEnds follow as for any directory.
void ReportDirectoryHeld();
void ReportHeldDirectoryResumes();
// The run is over: sector 0 is back, the buffers are released, runOutcome is final. The
// Windows reporter waits for a key here.
void ReportRunEnds();
// True when the reporter can no longer write its report: the run ends after the directory in
// hand.
bool ReportFailed();

// In a check, the directory in hand would be reordered: its entries as they stand (loaded) and as
// the sort would write them (ordered), entryBytes bytes each. Valid only during the call.
void ReportOrderToCome(const uint8_t* loaded, const uint8_t* ordered, uint32_t entryBytes);

// The lines of text that are no directory's outcome and no trouble of the kinds above (the layout's
// refusals, the short path's and the listing's messages): 8-bit text in the code page of
// WideToOem, and wide text.
void ReportText(const char* text, size_t length);
void ReportWideText(const char16_t* text);
