// Reading a file's bytes through the file-system interface on exFAT volumes that the tests write
// byte by byte: contiguous clusters under NoFatChain, chains through the FAT with gaps, the bytes
// past ValidDataLength read as zeros, and the chains that cannot be followed (a loop, a chain
// shorter than the file, clusters past the heap), each refused in its own words.
#include "fs/file_bytes.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "exfat/exfat_test_device.h"
#include "support/exfat_image.h"
#include "support/support.h"

namespace {

using exfat_image::Image;

std::string Pattern(size_t size) {
  std::string text;
  for (size_t i = 0; i < size; ++i) text.push_back(static_cast<char>('A' + (i * 7) % 26));
  return text;
}

class ExfatFileBytes : public TempFolderTest {
 protected:
  // Writes image and opens it through the interface.
  void Open(const Image& image) {
    path = dir + "/card.img";
    WriteBytes(path, image.bytes);
    device = std::make_unique<OpenImage>(path);
    std::string problem;
    ASSERT_TRUE(OpenExfatFs(device->device, "card.img", &volume, &problem)) << problem;
  }
  void TearDown() override {
    CloseFs(&volume);
    device.reset();
    TempFolderTest::TearDown();
  }
  // The whole file as ReadFsFile gives it, or "" with *problem when it cannot be opened.
  std::string Read(const FsFileAt& file, std::string* problem) {
    FsChainCache cache;
    FsFileBytes opened;
    if (!OpenFsFile(volume, file, &cache, &opened, problem)) return "";
    std::string bytes(file.size, '\0');
    EXPECT_TRUE(ReadFsFile(&opened, 0, reinterpret_cast<uint8_t*>(bytes.data()),
                           static_cast<uint32_t>(file.size)));
    // A read in the middle gives the same bytes.
    if (file.size > 100) {
      std::string middle(50, '\0');
      EXPECT_TRUE(
          ReadFsFile(&opened, file.size / 2, reinterpret_cast<uint8_t*>(middle.data()), 50));
      EXPECT_EQ(middle, bytes.substr(file.size / 2, 50));
    }
    EXPECT_FALSE(ReadFsFile(&opened, file.size - 1, reinterpret_cast<uint8_t*>(bytes.data()), 2))
        << "a read past the file's size";
    return bytes;
  }

  std::string path;
  std::unique_ptr<OpenImage> device;
  FsVolume volume;
};

TEST_F(ExfatFileBytes, ContiguousAndChainedFilesReadAsWritten) {
  Image image = exfat_image::NewImage(9, 0, 400);
  const std::string contiguous = Pattern(3000);
  const exfat_image::FileDescription put = exfat_image::PutFile(image, u"a.mp3", contiguous);
  // A chain with a free cluster between each two of its clusters.
  const std::string chained = Pattern(2000).substr(1);
  const std::vector<uint32_t> clusters = exfat_image::Allocate(image, 4, true, true);
  for (size_t i = 0; i < clusters.size(); ++i) {
    const std::string piece = chained.substr(i * 512, 512);
    std::copy(piece.begin(), piece.end(),
              image.bytes.begin() + static_cast<long>(ClusterOffset(image, clusters[i])));
  }
  Open(image);
  std::string problem;
  EXPECT_EQ(Read({put.firstCluster, contiguous.size(), contiguous.size(), true}, &problem),
            contiguous)
      << problem;
  EXPECT_EQ(Read({clusters[0], chained.size(), chained.size(), false}, &problem), chained)
      << problem;
  // Past ValidDataLength, zeros, whatever the clusters hold.
  std::string valid = contiguous.substr(0, 1000) + std::string(2000, '\0');
  EXPECT_EQ(Read({put.firstCluster, contiguous.size(), 1000, true}, &problem), valid) << problem;
  valid = chained.substr(0, 700) + std::string(chained.size() - 700, '\0');
  EXPECT_EQ(Read({clusters[0], chained.size(), 700, false}, &problem), valid) << problem;
  // An empty file is read as empty without a cluster.
  EXPECT_EQ(Read({0, 0, 0, true}, &problem), "");
}

TEST_F(ExfatFileBytes, ChainsThatCannotBeFollowedAreRefused) {
  Image image = exfat_image::NewImage(9, 0, 400);
  const std::vector<uint32_t> loop = exfat_image::Allocate(image, 3, true);
  exfat_image::SetFatEntry(image, loop[2], loop[0]);
  const std::vector<uint32_t> cut = exfat_image::Allocate(image, 3, true);
  exfat_image::SetFatEntry(image, cut[1], 0xFFFFFFFF);
  Open(image);
  struct Row {
    const char* name;
    FsFileAt file;
    const char* words;
  };
  const Row rows[] = {
      {"a loop", {loop[0], 512 * 5, 512 * 5, false}, "its cluster chain loops at cluster"},
      {"a chain shorter than the file",
       {cut[0], 512 * 3, 512 * 3, false},
       "its cluster chain ends after 2 of its 3 clusters"},
      {"contiguous clusters past the heap",
       {395, 512 * 10, 512 * 10, true},
       "its clusters reach past the end of the volume"},
      {"a size larger than the volume",
       {2, uint64_t{1} << 40, uint64_t{1} << 40, true},
       "its size is larger than the volume"},
  };
  for (const Row& row : rows) {
    std::string problem;
    EXPECT_EQ(Read(row.file, &problem), "") << row.name;
    EXPECT_NE(problem.find(row.words), std::string::npos) << row.name << ": " << problem;
  }
}

}  // namespace
