// End to end: a sparse FAT32 image of 2 TiB (2^32 sectors of 512 bytes, 64 KiB clusters), made
// by mkfs.fat and filled by mtools, whose root directory is moved to the top of the volume, far
// past sector 2^31: the run reads, sorts and writes it there, and every file reads back as it
// was.
#include <string>
#include <vector>

#include "e2e/program_run.h"
#include "support/e2e_support.h"
#include "support/fat_reader.h"
#include "support/support.h"

namespace {

class LargeVolumeTest : public TempFolderTest {};

TEST_F(LargeVolumeTest, RootPastSector2To31IsSortedWhereItLies) {
  const std::string image = dir + "/large.img";
  const std::string source = dir + "/source";
  MustRun("truncate -s 2T " + ShellQuote(image) +
          " && PATH=$PATH:/usr/sbin:/sbin mkfs.fat -F 32 -s 128 " + ShellQuote(image) +
          " >/dev/null");
  BuildTree(image,
            {{TreeStep::MakeDir, "Album", {}},
             {TreeStep::PutFiles, "Album", {"Zulu.mp3", "Alpha.mp3"}},
             {TreeStep::PutFiles, "", {"Yankee.txt", "Mike.txt", "Bravo.txt"}}},
            source);
  std::string error;
  ASSERT_TRUE(MoveFat32Root(image, &error)) << error;
  const FatImage before = MustOpenFatImage(image);
  RawDirectory root;
  ASSERT_TRUE(ReadRootDirectory(before, &root, &error)) << error;
  ASSERT_GT(ClusterSector(before, before.geometry.rootCluster), 1u << 31);
  ASSERT_NE(ExpectedOrder(root.bytes), root.bytes) << "the root is in order already";

  const ProgramResult run = RunOrvelSort({image});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("\n" + ReportLine("/", "sorted")), std::string::npos) << run.out;
  const FatImage after = MustOpenFatImage(image);
  RawDirectory sorted;
  ASSERT_TRUE(ReadRootDirectory(after, &sorted, &error)) << error;
  EXPECT_TRUE(sorted.bytes == ExpectedOrder(root.bytes)) << "the root is not sorted";
  ReadBackTree(image, dir + "/back");
  ExpectSameTree(source, dir + "/back", "after the run");
}

}  // namespace
