// Shared types, process-wide state and the operations that the sorter's subsystems call in one
// another. Everything here is plain data and free functions; nothing is thrown.
#pragma once

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------------------------------------
// Process-wide state
// ---------------------------------------------------------------------------------------------

// Geometry of the volume, filled once by LoadVolumeLayout and only read afterwards.
struct VolumeLayout {
  uint16_t bytesPerSector;
  uint16_t sectorsPerCluster;  // a number of sectors, 1 to 128
  int32_t bytesPerCluster;
  int64_t fatStart;      // first sector of the first FAT
  int64_t fatSize;       // sectors in one FAT
  int64_t rootStart;     // first sector after the FATs
  uint16_t rootSectors;  // sectors of the FAT16 root region; 0 on FAT32
  uint32_t rootBytes;    // FAT16: bytes of the root region that hold entries (the root entry
                         // count x 32, up to rootSectors x bytesPerSector); 0 on FAT32
  bool isFat32;
  // FAT12: the FAT16 layout with 12-bit FAT entries, which the FAT16 functions below read (the
  // Linux program alone; see acceptFat12).
  bool isFat12;
  // Checked by LoadVolumeLayout; no chain or directory reaches outside these bounds.
  uint32_t rootCluster;  // FAT32: first cluster of the root directory; 0 on FAT16
  uint32_t lastCluster;  // highest cluster number that lies inside the data region and the FAT
};

extern VolumeLayout volumeLayout;

// Whether LoadVolumeLayout takes a FAT12 volume. The Windows program leaves it false and refuses
// FAT12 as it always has, by its type text; the Linux program sets it, and the layout then tells
// FAT12 from FAT16 by the count of clusters, as the published format does.
extern bool acceptFat12;

constexpr int kVolumePathCapacity = 10;  // wide characters, with the NUL
constexpr int kHostPathCapacity = 1024;  // wide characters, with the NUL
constexpr int kStartDirLimit = 260;      // startDir takes at most 259 characters of the path

extern char16_t volumePath[kVolumePathCapacity];
extern char16_t startDir[kHostPathCapacity];
extern char16_t shortStartDir[kHostPathCapacity];

// The copy of sector 0 taken by the first write of the run, and whether it is there.
extern uint8_t* savedBootSector;
extern bool bootSaved;
// The first bytes of sector 0 as LoadVolumeLayout read them. The copy that the first write takes
// must begin with the same bytes: otherwise another program has changed sector 0 since (blanked
// it under a write of its own, or formatted the volume), and nothing is written.
constexpr uint32_t kLoadedBootBytes = 512;
extern uint8_t loadedBootSector[kLoadedBootBytes];
// One cluster of scratch space for path resolution and every FAT lookup.
extern uint8_t* clusterBuffer;

// One directory to sort: its short path as an 8-bit string ending in a backslash.
struct DirNode {
  char* path;
  DirNode* next;
};
extern DirNode* dirListHead;
extern DirNode* dirListTail;

// What a run does with each directory: sort it, or go through every step of a sort but the
// writes and tell what the sort would do (the Linux --check). The Windows program always sorts.
enum class RunMode : uint8_t { Sort, Check };
extern RunMode runMode;

// Whether the walk of the run takes the directories whose long names begin with a full stop
// (".Trashes", ".Hidden Album"): the Windows program never does, and passes them over in the
// list of directories and in the short path of its start directory alike; the Linux program
// does when DIRECTORY itself lies in such a directory, and then sorts everything below it.
extern bool dotDirectoriesWalked;

// What a check found in the directory in hand, left by SortDirectoryFat32/16 for the run loop
// when they return true; the run loop clears it before each directory.
// A sorting run leaves the same verdict: InOrder (not written), WouldBeReordered (written).
enum class CheckVerdict : uint8_t {
  InOrder,           // the sort would write back the bytes that are there
  WouldBeReordered,  // the sort would change the directory
  LeftAlone,         // a short name begins with a digit: the sort would not touch it
  LeftOut,           // the run's choice of directories leaves it out (directoryChoice)
};
constexpr int kLongNameCapacity = 256;      // wide characters of a long name, with the NUL
constexpr int kShortNameTextCapacity = 13;  // "NAME.EXT" and the NUL
struct DirectoryCheck {
  CheckVerdict verdict;
  // After the sort, the first long name that comes after a long name it sorts before.
  bool longNamesOutOfOrder;
  char16_t earlierName[kLongNameCapacity];  // the one that stands first
  char16_t laterName[kLongNameCapacity];    // the one right after it
  // Long-name entries that the order drops because they belong to no entry of their own.
  uint32_t strayLongNames;
  // LeftAlone: the first entry whose short name begins with a digit, by its 8.3 name ("NAME.EXT",
  // 8-bit in the code page of WideToOem) and its long name (empty when it has none).
  char digitShortName[kShortNameTextCapacity];
  char16_t digitLongName[kLongNameCapacity];
};
extern DirectoryCheck directoryCheck;

// What a run came to, for an entry that tells its caller (the Linux exit status); the Windows
// program ends with 0 whatever happened. RunSorter clears it at its start.
struct RunOutcome {
  bool layoutLoaded;         // the boot sector was read and its layout accepted
  bool startDirectoryFound;  // the start directory has a short path
  bool storageMissing;       // the run's two buffers could not be had
  uint32_t
      directoriesLeftOut;  // directories that could not be listed or named, with their subtrees
  uint32_t directoriesDone;
  uint32_t directoriesFailed;
  uint32_t directoriesNotChosen;  // left out by the run's choice of directories
  uint32_t directoriesToReorder;  // in a check: directories that a sort would change
  bool bootSectorNotRestored;     // the copy of sector 0 could not be written back at the end
  // At the first write, sector 0 was no longer the boot sector that the layout was read from:
  // nothing was written, and the run stopped there.
  bool bootSectorChanged;
  bool interrupted;  // an interruption was pending when the run came to its end
  // The journal of the run could not take a directory's original contents: that directory was
  // not touched, and the run stopped there.
  bool journalFailed;
  // The Linux program's writer: the batches written whole (flushed, and marked in the journal
  // when one is kept), and whether the volume could not be flushed after a batch's writes (the
  // run stopped there; the batch's directories may not have reached the volume).
  uint32_t batchesWritten;
  bool flushFailed;
  // What a batch wrote did not read back from the volume after its flush (the Linux program's
  // writer): the run stopped there.
  bool writesNotKept;
};
extern RunOutcome runOutcome;

// The directories of the list that a run sorts, set by the entry program: leavesOut(firstSector)
// is true for a directory that the run leaves as it is (neither loaded nor written), told as left
// out. Null, as the Windows program leaves it: every directory of the list.
struct DirectoryChoice {
  bool (*leavesOut)(int64_t firstSector);
};
extern DirectoryChoice directoryChoice;

// ---------------------------------------------------------------------------------------------
// Little-endian fields at byte offsets of on-disk structures
// ---------------------------------------------------------------------------------------------

inline uint16_t Load16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t Load32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline void Store16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void Store32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

// Directory entry: 32 bytes, read as bytes.
constexpr uint32_t kEntrySize = 32;
constexpr unsigned kEntryNameOffset = 0;  // 8 bytes, blank-filled
constexpr unsigned kEntryNameLength = 8;
constexpr unsigned kEntryNameFieldLength = 11;    // name and extension, no dot
constexpr unsigned kEntryAttributeOffset = 11;    // 8-bit
constexpr unsigned kEntryClusterHighOffset = 20;  // 16-bit
constexpr unsigned kEntryClusterLowOffset = 26;   // 16-bit
constexpr uint8_t kAttributeLongName = 0x0F;      // exactly this value
constexpr uint8_t kAttributeDirectory = 0x10;
constexpr uint8_t kAttributeReserved = 0xC0;  // bits 0x40 and 0x80
constexpr uint8_t kEntryFree = 0x00;          // first byte: end of the directory
constexpr uint8_t kEntryKanjiE5 = 0x05;       // first byte: a live name beginning with 0xE5
constexpr uint8_t kEntryDot = 0x2E;           // first byte of "." and ".."
constexpr uint8_t kEntryDeleted = 0xE5;       // first byte: a deleted entry

// ---------------------------------------------------------------------------------------------
// Console text
// ---------------------------------------------------------------------------------------------

// Writes printf-formatted 8-bit text to standard output.
void Print(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;
// Writes "Find first error: %d\n" with the code, as wide text, to standard output.
void PrintFindFirstError(uint32_t code);

// ---------------------------------------------------------------------------------------------
// Run control
// ---------------------------------------------------------------------------------------------

// Runs one whole sort from the program's own path (argv[0]); returns the exit code, always 0.
int RunSorter(int argc, const char16_t* const* argv);

// ---------------------------------------------------------------------------------------------
// Volume access
// ---------------------------------------------------------------------------------------------

// Reads and checks the boot sector, fills volumeLayout and prints the layout report.
bool LoadVolumeLayout();

// Reads count sectors from firstSector into dest.
bool ReadSectors(int64_t firstSector, uint32_t count, uint8_t* dest);
// Writes count sectors from source at firstSector, under the boot-sector guard.
bool WriteSector(const uint8_t* source, int64_t firstSector, uint32_t count);
// Writes the saved copy of sector 0 back when one was taken.
void SaveBootSector();

// The writer of the run's directories. One is linked per program, as the reporter is: the guard
// (src/volume/guard_store.cpp; the Windows program and the in-process tests) writes each
// directory at once, unit by unit under the boot-sector guard, its journal record flushed
// before; the batch (src/linux/write/batch_writer.cpp; the Linux program) gathers the directories
// into batches and writes a batch at a time, without touching sector 0 (src/linux/write/batch.h).
//
// Hands the writer a directory to write: units units of unitSectors sectors, unit i at
// unitSector[i], loaded as the run read them (units x unitSectors sectors), ordered as they are
// to be. True when the directory was written, or taken into the batch in hand (DirectoryWaits
// then tells so until the next call); false when it was not written, after the trouble was
// reported.
bool StoreDirectory(const uint8_t* loaded, const uint8_t* ordered, const int64_t* unitSector,
                    uint32_t units, uint32_t unitSectors);
// Whether the writer takes the directory that begins at firstSector, to sort or to check, before
// it is loaded: the guard takes every directory; the batch refuses one whose clusters are not its
// own alone (src/linux/write/claimed.h), after the trouble was reported.
bool WriterTakesDirectory(int64_t firstSector);
// Whether the directory in hand waits in the batch: its outcome is reported when its batch has
// been written (ReportDirectoryHeld, then ReportHeldDirectoryResumes of report.h).
bool DirectoryWaits();
// Between two directories: writes the batch in hand when it is full.
void WriteDueDirectories();
// Copies over dest, which ReadSectors has just read count sectors into from firstSector, what
// the batch in hand will write there, so that the run reads what the volume will hold.
void OverlayPendingWrites(int64_t firstSector, uint32_t count, uint8_t* dest);
// The end of the run: the guard restores sector 0 (SaveBootSector), the batch writes its last
// batch.
void FinishWrites();

// Cluster arithmetic and chains through the first FAT.
uint32_t SectorToCluster(int64_t sector);
int64_t ClusterToSector(uint32_t cluster);
// True when cluster names a cluster of the data region (2 to lastCluster).
bool IsDataCluster(uint32_t cluster);
// The most clusters a directory chain may have: a directory holds at most 65,536 entries,
// and no chain is longer than the volume has clusters.
uint32_t MaxDirectoryClusters();
// Reads the FAT entry of cluster into *entry; false when the FAT sector cannot be read. On FAT12
// the FAT16 functions read the 12-bit entry (from both sectors when it straddles two) and end a
// chain at FAT12's values.
bool NextClusterFat32(uint32_t cluster, uint32_t* entry);
bool NextClusterFat16(uint32_t cluster, uint32_t* entry);
bool IsEndOfChainFat32(uint32_t entry);
bool IsEndOfChainFat16(uint32_t entry);
// The number of clusters of the chain that begins at firstSector (at least 1). The count stops
// at a FAT sector that cannot be read and where the chain is damaged.
uint32_t CountChainFat32(int64_t firstSector);
uint32_t CountChainFat16(int64_t firstSector);

// A walk along a directory's chain, one cluster at a time.
struct ChainWalk {
  uint32_t cluster;  // the cluster in hand
  uint32_t visited;  // clusters visited so far, the one in hand included
};
enum class ChainLink {
  Next,        // walk->cluster is now the next cluster of the chain
  End,         // the cluster in hand was the last one
  ReadFailed,  // its FAT sector could not be read (the reader has printed its message)
  Damaged,     // the chain leaves the data region or runs too long (reported here)
};
ChainWalk StartChain(int64_t firstSector);
ChainLink AdvanceChainFat32(ChainWalk* walk);
ChainLink AdvanceChainFat16(ChainWalk* walk);

// ---------------------------------------------------------------------------------------------
// Host directory tree
// ---------------------------------------------------------------------------------------------

// Turns startDir into shortStartDir through the running system's directory listing. Leaves
// shortStartDir empty (and has reported why) when no complete short path can be made.
void MakeShortPath(char16_t* output);
// Appends a node for directory and for every directory below it, children first.
void CollectDirectories(const char16_t* directory);

// ---------------------------------------------------------------------------------------------
// On-disk directories
// ---------------------------------------------------------------------------------------------

// The first sector of the directory named by an 8-bit short path, or -1.
int64_t ResolveDirectory(const char* path);
int64_t FindSubdirFat32(int64_t sector, char* name);
int64_t FindSubdirFat16(int64_t sector, char* name);
// The directory record of a run (see resolve.cpp): from OpenDirectoryRecord on, the searches
// keep what they read of each directory and read no directory twice; ForgetDirectory drops what
// is kept of a directory that is about to be written; ReleaseDirectoryRecord releases it all,
// and the searches read every directory on their way again.
void OpenDirectoryRecord();
void ForgetDirectory(int64_t firstSector);
void ReleaseDirectoryRecord();

// Loads, orders and writes back the directory that begins at firstSector.
bool SortDirectoryFat32(int64_t firstSector);
bool SortDirectoryFat16(int64_t firstSector);

// Reorders a directory image in place by short name, or in the order that entryOrder sets (see
// entry_order.cpp). False when its working storage cannot be had; the image is then exactly as
// it was.
bool SortEntries(uint8_t* image, uint32_t length);

// The key of one key entry in an order that the entry program sets: bytes made once for the
// entry before the sort, and where the entry stands in the image.
struct EntryKey {
  const uint8_t* bytes;
  uint32_t length;
  uint32_t offset;
};
// An order of the entries set by the entry program in place of the order of short names (the
// Linux program's order of names): makeKey makes the key of the key entry at entry, behind the
// runLength entries of its long-name run that begin at run, into key (capacity bytes), and gives
// the key's length, which may be more than capacity (nothing is kept then, and it is called
// again with room enough); compare orders two keys (const EntryKey*) as the sort takes them:
// negative, zero or positive; arrange, when not null, rearranges the count keys once sorted
// (a shuffle, a reverse). All null, as the Windows program leaves them: the short-name order,
// with the digit rule.
struct EntryOrder {
  uint32_t (*makeKey)(const uint8_t* run, uint32_t runLength, const uint8_t* entry, uint8_t* key,
                      uint32_t capacity);
  int (*compare)(const void* a, const void* b);
  void (*arrange)(EntryKey* keys, uint32_t count);
};
extern EntryOrder entryOrder;

// One key entry of an image: its name bytes up to the first NUL, and where it stands.
struct SortKey {
  char name[9];
  uint32_t offset;
};
// Orders two references (const SortKey* const*) to keys by their names as unsigned bytes.
int CompareNames(const void* a, const void* b);

// In an image ordered by SortEntries, finds the first two neighbouring entries with long names
// (entries without one are passed over) whose long names are out of order, compared character
// by character as 16-bit values with the letters a to z taken as A to Z. Copies them into
// earlier and later (kLongNameCapacity wide characters each) and gives true; false when the
// long names are in order.
bool FindLongNamesOutOfOrder(const uint8_t* image, uint32_t length, char16_t* earlier,
                             char16_t* later);

// Decodes the long name that the runLength long-name entries at run give the short entry at
// entry, directly behind them, into name (kLongNameBufferSize wide characters, NUL-terminated).
// False when the run is not a whole long name of that entry: sequence numbers from runLength down
// to 1, the first one marked last, every checksum that of the short name.
constexpr uint32_t kLongNameBufferSize = 20 * 13 + 1;
bool DecodeLongName(const uint8_t* run, uint32_t runLength, const uint8_t* entry, char16_t* name);

// The length of the part of an image in front of its end marker (the first entry whose first
// byte is 0x00); every entry from there on is free.
uint32_t LiveLength(const uint8_t* image, uint32_t length);
