// The judge of a whole run over a volume that may be damaged: what a run may write on it, as a
// reader of the volume (the file system) sees the volume before the run, and whether a run kept
// to that. Plain computations on the bytes of the whole volume: nothing here includes or calls
// the sorter's code, so that it can judge that code, and it builds wherever the tests build (the
// fuzz targets compile it too).
//
// A run may write:
//   - sector 0 (the guard blanks it and puts it back), which must hold at the end what it held
//     at the start;
//   - each unit of a directory that may be sorted, exactly as a whole: the FAT16 root region
//     (whose bytes may change only in front of its root entry count x 32 bytes), the clusters of
//     the FAT32 root's chain, and the clusters of every subdirectory that begins with its "."
//     entry, naming its own first cluster, and its ".." entry; of a chain, only the clusters up
//     to the one that holds the end marker (the first entry whose first byte is 0x00).
// Nothing else: no FAT, no other sector, no cluster of a file. A cluster that a file's chain and
// such a directory's chain in front of its end marker both hold (a cross-linked chain) is seen by
// every reader as entries of that directory, and counts as the directory's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// One unit of a directory that a run may write: a cluster, or the FAT16 root region.
struct DirectoryUnit {
  uint64_t offset = 0;      // bytes from the start of the volume
  uint64_t length = 0;      // bytes of the unit, as one write takes it
  uint64_t entryBytes = 0;  // bytes at its start that hold entries (the rest must stay as it is)
};

struct WriteAllowance {
  bool volumeUsable = false;  // the boot sector describes a FAT16 or FAT32 volume that fits
  uint32_t bytesPerSector = 0;
  std::vector<DirectoryUnit> units;  // ascending offsets, each once
  std::vector<uint64_t>
      fileClusters;  // byte offsets of the clusters of files, ascending, each once
  uint32_t bytesPerCluster = 0;
  uint32_t directories = 0;       // directories met by the walk (sortable or not)
  uint32_t directoryEntries = 0;  // live entries with the directory bit, each that the walk read
  uint32_t mostDirectoryClusters = 0;  // the most clusters that a directory chain may have
  std::vector<uint64_t> sharedUnits;   // offsets of units that two directories' chains hold
};

// What a run may write on the volume whose bytes before the run are volume.
WriteAllowance AllowedWrites(const std::vector<uint8_t>& volume);
// What the Linux program may write of that: only the units that are their directory's own
// alone, none that another directory's chain or a file's chain also holds.
WriteAllowance OwnUnitsOnly(const WriteAllowance& allowed);

// One write that a run made: its byte offset and size.
struct MadeWrite {
  int64_t offset = 0;
  uint32_t size = 0;
};

// Judges a run: the volume before and after it and the writes it made, against what
// AllowedWrites(before) allows. Gives an empty string when the run kept to it, else the first
// thing it did that it may not.
std::string JudgeRun(const std::vector<uint8_t>& before, const std::vector<uint8_t>& after,
                     const std::vector<MadeWrite>& writes);
std::string JudgeRun(const WriteAllowance& allowed, const std::vector<uint8_t>& before,
                     const std::vector<uint8_t>& after, const std::vector<MadeWrite>& writes);

// The bytes of a part of the volume after a run.
struct WrittenRegion {
  uint64_t offset = 0;
  std::vector<uint8_t> bytes;
};
// JudgeRun for a volume that only the writes changed: regions hold the bytes after the run of
// sector 0 and of the range of every write.
std::string JudgeWrites(const WriteAllowance& allowed, const std::vector<uint8_t>& before,
                        const std::vector<WrittenRegion>& regions,
                        const std::vector<MadeWrite>& writes);
