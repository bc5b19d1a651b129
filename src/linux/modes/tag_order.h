// The order of tags: in each directory the folders as in the order of names, then the files that
// carry a track number by (disc, track), then those without one; within each, the order of
// names. A file's numbers are read from its own bytes on the volume (tags/track_tags.h), once a
// run. The key is the order of names' key with the file's numbers behind its class and group
// bytes, so that whatever orders the keys of names orders these as well.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fs/file_bytes.h"
#include "linux/problem.h"
#include "tags/track_tags.h"

// The bytes that the numbers take in a key: 0 for a file with a track number, 1 for one
// without (and for folders, whose keys hold zeros), the disc (a file without one as disc 1) and
// the track, each 32-bit big-endian.
constexpr uint32_t kTagKeyBytes = 9;

// From here on the files' numbers are read from volume, which stays open until EndTagOrder;
// a file that cannot be read is reported to report as a warning and ordered as one without tags.
// exFAT: files' bytes are read through direct, a handle on the same volume past the read cache,
// when there is one.
void BeginTagOrder(const FsVolume* volume, const ProblemSink& report,
                   const VolumeDevice* direct = nullptr);
// FAT: opens the volume registered as drive E: for the sorter's keys (MakeTagKey) and begins the
// order of tags over it. False with *problem when the volume cannot be read as FAT.
bool BeginFatTagOrder(const std::string& name, const ProblemSink& report, std::string* problem);
// Whether the volume begun is FAT32 (whose entries keep the high half of the first cluster).
bool TagVolumeIsFat32();
// Reads the numbers of every file in the tree from the directory at start (null: the root) down
// ahead of the keys, in the order of the files' places on the volume: their heads in ascending
// order, those of neighbours a small gap apart in one read. Folders whose names begin with a dot
// are passed over, as the run passes them over, unless dotFolders (a start that lies in one).
// What TagsOfFile gives later comes from what this read; its warnings are said there. A signal
// noted (InterruptionPending) ends it early.
void ReadTagsInPlaceOrder(const FsPlace* start, bool dotFolders);

// Forgets the volume and the numbers read (and closes what BeginFatTagOrder opened).
void EndTagOrder();

// The numbers of one file, named name in a warning: read at its first call in a run, then
// given again for the same place. Zeros when no volume is begun.
TrackTags TagsOfFile(const FsFileAt& file, const std::u16string& name);

// The key bytes of numbers (kTagKeyBytes of them) into out.
void PutTagKeyBytes(const TrackTags& tags, uint8_t* out);

// The sorter's key of a FAT entry in the order of tags (as MakeNameKey, whose comparison
// CompareNameKeys orders it): the key of names with kTagKeyBytes behind its class and group.
uint32_t MakeTagKey(const uint8_t* run, uint32_t runLength, const uint8_t* entry, uint8_t* key,
                    uint32_t capacity);

// exFAT: the numbers of a file's key (kTagKeyBytes) for its entry set, count entries at set.
std::vector<uint8_t> ExfatTagPrefix(const uint8_t* set, uint32_t count);

// Whether --list shows each file's numbers (--list -v with --order tags).
extern bool listShowsTags;

// The words of --list -v for a file's numbers: "[disc 1, track 3, ID3v2]", "[no tags]".
std::string TagWords(const TrackTags& tags);
