// Helpers of the host directory tree tests: wide text and the directory list as strings.
#pragma once

#include <string>
#include <vector>

#include "platform/posix/posix_layer.h"
#include "sorter.h"
#include "support/fat_reader.h"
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
