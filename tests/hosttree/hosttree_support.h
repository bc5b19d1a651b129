// Helpers of the host directory tree tests: wide text, the directory list as strings, and a
// short entry renamed in place with the checksum of its long-name run kept in step.
#pragma once

#include <string>
#include <vector>

#include "dirsort/raw_volume.h"
#include "platform/posix/posix_layer.h"
#include "sorter.h"
#include "support/support.h"

inline std::u16string Wide(const std::string& utf8) {
  std::u16string wide;
  EXPECT_TRUE(Utf8ToWide(utf8, &wide)) << utf8;
  return wide;
}

inline std::string Utf8(const char16_t* wide) { return WideToUtf8(wide); }

// The paths of the directory list, head first, as the 8-bit strings they are.
inline std::vector<std::string> ListedPaths() {
  std::vector<std::string> paths;
  for (DirNode* node = dirListHead; node != nullptr; node = node->next) {
    paths.push_back(node->path);
    if (node->next == nullptr) {
      EXPECT_EQ(node, dirListTail);
    }
  }
  return paths;
}

// Gives the live short entry with the 11-byte name field oldField in directory first (0: the
// root) the name newField, and puts the new checksum into the long-name entries in front of it.
inline void RenameShortEntry(const std::string& image, uint32_t first, const char* oldField,
                             const char* newField) {
  RawVolume v = RawVolume::Load(image);
  long at = v.Find(first, oldField);
  ASSERT_GE(at, 0) << oldField;
  std::vector<uint8_t> name(newField, newField + 11);
  v.Write(v.ImageOffset(first, static_cast<uint64_t>(at)), name);
  uint8_t sum = 0;
  for (uint8_t c : name) sum = static_cast<uint8_t>(((sum & 1) << 7) + (sum >> 1) + c);
  for (long entry = at - 32; entry >= 0; entry -= 32) {
    uint64_t offset = v.ImageOffset(first, static_cast<uint64_t>(entry));
    if (v.Read(offset + 11, 1)[0] != 0x0F) break;
    v.Write(offset + 13, {sum});
  }
}
