// The sorter's key of a FAT entry in the order of tags.
#include <cstring>

#include "linux/modes/tag_order.h"
#include "linux/report/name_order.h"
#include "ondisk/bytes.h"
#include "sorter.h"

namespace {

// FAT directory entry fields beside those the sorter names.
constexpr unsigned kFileSizeOffset = 28;  // 32-bit
constexpr uint8_t kAttributeVolumeLabel = 0x08;

}  // namespace

uint32_t MakeTagKey(const uint8_t* run, uint32_t runLength, const uint8_t* entry, uint8_t* key,
                    uint32_t capacity) {
  const bool room = capacity > kTagKeyBytes;
  const uint32_t inner = MakeNameKey(run, runLength, entry, room ? key + kTagKeyBytes : nullptr,
                                     room ? capacity - kTagKeyBytes : 0);
  const uint32_t length = inner + kTagKeyBytes;
  if (length > capacity || inner == 0) return length;
  // The class and group bytes of the key of names first, then the numbers: the groups stay
  // as the order of names makes them, and the numbers order each group's files.
  memmove(key, key + kTagKeyBytes, kNameKeyHeadBytes);
  uint8_t numbers[kTagKeyBytes];
  PutTagKeyBytes(TrackTags(), numbers);
  const uint8_t attribute = entry[kEntryAttributeOffset];
  if ((attribute & (kAttributeDirectory | kAttributeVolumeLabel)) == 0) {
    FsFileAt file;
    const bool fat32 = TagVolumeIsFat32();
    file.firstCluster = Get16(entry + kEntryClusterLowOffset) |
                        (fat32 ? uint32_t{Get16(entry + kEntryClusterHighOffset)} << 16 : 0);
    file.size = Get32(entry + kFileSizeOffset);
    file.validLength = file.size;
    char16_t name[kLongNameBufferSize];
    EntryName(run, runLength, entry, name, kLongNameBufferSize);
    PutTagKeyBytes(TagsOfFile(file, name), numbers);
  }
  memcpy(key + kNameKeyHeadBytes, numbers, kTagKeyBytes);
  return length;
}
