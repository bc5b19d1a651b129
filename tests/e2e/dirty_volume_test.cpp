// End to end: volumes that need a file system check before they are sorted, as mkfs.fat and
// mtools make them and as a card pulled out without ejecting it is left: the dirty flag of the
// boot sector, the clean-shutdown bit of FAT[1] cleared, FAT copies that differ where a
// directory's chain is linked, a boot sector without its signature. A sorting run refuses each
// with one line and writes nothing (the whole image compared); --check and --list warn and go
// on; --force=dirty sorts, and every file reads back as it was.
#include <string>
#include <vector>

#include "e2e/program_run.h"
#include "support/e2e_support.h"
#include "support/fat_reader.h"
#include "support/support.h"

namespace {

// One byte of the image changed: offset's byte ANDed with keep, then ORed with set.
struct BytePatch {
  uint64_t offset;
  uint8_t keep;
  uint8_t set;
};

enum class Mark { DirtyFlag, CleanBitCleared, FatCopiesDiffer, NoSignature };

struct DirtyCase {
  const char* name;
  VolumeKind kind;
  Mark mark;
  const char* finding;  // the words in parentheses of the refusal
  bool unmounted;       // "was not cleanly unmounted" rather than "needs a check"
};

void PrintTo(const DirtyCase& c, std::ostream* os) { *os << c.name; }

const DirtyCase kDirtyCases[] = {
    {"Fat16DirtyFlag", kFat16, Mark::DirtyFlag, "its boot sector is marked dirty", true},
    {"Fat32DirtyFlag", kFat32, Mark::DirtyFlag, "its boot sector is marked dirty", true},
    {"Fat16CleanBitCleared", kFat16, Mark::CleanBitCleared,
     "the clean-shutdown bit of its FAT is cleared", true},
    {"Fat32CleanBitCleared", kFat32, Mark::CleanBitCleared,
     "the clean-shutdown bit of its FAT is cleared", true},
    {"Fat16FatCopiesDiffer", kFat16, Mark::FatCopiesDiffer,
     "its FAT copies differ in sector 0 of the FAT, which links the chain of the directory "
     "/Album",
     false},
    {"Fat32FatCopiesDiffer", kFat32, Mark::FatCopiesDiffer,
     "its FAT copies differ in sector 0 of the FAT, which links the chain of the directory /",
     false},
    {"Fat16NoSignature", kFat16, Mark::NoSignature,
     "its boot sector lacks the signature 0x55 0xAA at byte 510", false},
    {"Fat32NoSignature", kFat32, Mark::NoSignature,
     "its boot sector lacks the signature 0x55 0xAA at byte 510", false},
    {"Fat12DirtyFlag", kFat12, Mark::DirtyFlag, "its boot sector is marked dirty", true},
    {"Fat12FatCopiesDiffer", kFat12, Mark::FatCopiesDiffer,
     "its FAT copies differ in sector 0 of the FAT, which links the chain of the directory "
     "/Album",
     false},
    {"Fat12NoSignature", kFat12, Mark::NoSignature,
     "its boot sector lacks the signature 0x55 0xAA at byte 510", false},
};

// The patches that put the mark on a volume of this geometry.
std::vector<BytePatch> MarkPatches(Mark mark, const FatGeometry& g) {
  const uint64_t fat = uint64_t{g.reservedSectors} * g.bytesPerSector;
  const uint64_t fatBytes = uint64_t{g.fatSize} * g.bytesPerSector;
  std::vector<BytePatch> patches;
  switch (mark) {
    case Mark::DirtyFlag:
      patches.push_back({g.isFat32 ? 65u : 37u, 0xFF, 0x01});
      break;
    case Mark::CleanBitCleared:  // bit 15 (FAT16) or 27 (FAT32) of FAT[1], in every copy
      for (uint32_t n = 0; n < g.numberOfFats; ++n)
        patches.push_back({fat + n * fatBytes + (g.isFat32 ? 7 : 3),
                           static_cast<uint8_t>(g.isFat32 ? 0xF7 : 0x7F), 0});
      break;
    case Mark::FatCopiesDiffer:  // a free cluster's entry in the second FAT's first sector
      patches.push_back({fat + fatBytes + 200, 0, 0x07});
      break;
    case Mark::NoSignature:
      patches.push_back({510, 0, 0});
      patches.push_back({511, 0, 0});
      break;
  }
  return patches;
}

void Patch(const std::string& image, const std::vector<BytePatch>& patches) {
  std::vector<uint8_t> bytes = ReadBytes(image);
  for (const BytePatch& p : patches)
    bytes[p.offset] = static_cast<uint8_t>((bytes[p.offset] & p.keep) | p.set);
  WriteBytes(image, bytes);
}

class DirtyVolumeTest : public TempFolderTest {
 protected:
  void Make(const VolumeKind& kind) {
    image = dir + "/card.img";
    source = dir + "/source";
    MakeVolume(image, kind);
    BuildTree(image,
              {{TreeStep::MakeDir, "Album", {}},
               {TreeStep::PutFiles, "Album", {"Zulu.mp3", "Alpha.mp3", "Mike.mp3"}},
               {TreeStep::PutFiles, "", {"Yankee.txt", "Bravo.txt"}}},
              source);
  }
  std::string image, source;
};

class DirtyVolume : public DirtyVolumeTest, public ::testing::WithParamInterface<DirtyCase> {};

TEST_P(DirtyVolume, IsRefusedForASortAndWarnedOfByACheck) {
  const DirtyCase& c = GetParam();
  Make(c.kind);
  Patch(image, MarkPatches(c.mark, MustOpenFatImage(image).geometry));
  const std::vector<uint8_t> before = ReadBytes(image);
  const std::string what =
      image + (c.unmounted ? " was not cleanly unmounted (" : " needs a check (") + c.finding + ")";

  ProgramResult run = RunOrvelSort({image});
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "orvel-sort: " + what + ": run fsck.fat -a on it first\n");
  EXPECT_TRUE(ReadBytes(image) == before) << "a refused run changed the volume";

  const std::string warning =
      "orvel-sort: " + what + "; a sorting run refuses it until fsck.fat -a has been run on it\n";
  run = RunOrvelSort({"--check", image});
  EXPECT_EQ(run.status, 3) << run.out << run.err;
  EXPECT_EQ(run.err, warning);
  run = RunOrvelSort({"--list", image});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.err, warning);
  EXPECT_NE(run.out.find("Zulu.mp3"), std::string::npos) << run.out;
  EXPECT_TRUE(ReadBytes(image) == before) << "a check or a listing changed the volume";

  run = RunOrvelSort({"--force=dirty", image});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.err, "orvel-sort: " + what + "; sorted all the same, as --force=dirty asks\n");
  EXPECT_FALSE(ReadBytes(image) == before) << "the forced run sorted nothing";
  ReadBackTree(image, dir + "/back");
  ExpectSameTree(source, dir + "/back", "after the forced run");
}

// FAT12's FAT[1] keeps no clean-shutdown bit: whatever its high bits hold, and whatever the byte
// holds where FAT16 keeps the bit (on FAT12 the low byte of cluster 2's entry, here the link of
// an album's two clusters, 0x03), the volume is sorted without a word.
TEST_F(DirtyVolumeTest, Fat12HasNoCleanShutdownBitToRead) {
  image = dir + "/card.img";
  source = dir + "/source";
  MakeVolume(image, kFat12);
  std::vector<TreeStep> steps;
  AddDir(&steps, "Album");
  AddFiles(&steps, "Album",
           {"Zulu Song.mp3", "Alpha Song.mp3", "Mike Song.mp3", "Echo Song.mp3", "Kilo Song.mp3",
            "Bravo Song.mp3", "Golf Song.mp3", "Delta Song.mp3"});
  BuildTree(image, steps, source);
  const FatGeometry g = MustOpenFatImage(image).geometry;
  ASSERT_TRUE(g.isFat12);
  const uint64_t fat = uint64_t{g.reservedSectors} * g.bytesPerSector;
  ASSERT_EQ(ReadBytes(image)[fat + 3] & 0x80, 0) << "the fixture shows nothing";
  std::vector<BytePatch> patches;
  for (uint32_t n = 0; n < g.numberOfFats; ++n) {
    const uint64_t copy = fat + uint64_t{n} * g.fatSize * g.bytesPerSector;
    patches.push_back({copy + 2, 0x00, 0});  // FAT[1]'s high 8 bits
  }
  Patch(image, patches);
  const ProgramResult run = RunOrvelSort({image});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.err, "");
  ReadBackTree(image, dir + "/back");
  ExpectSameTree(source, dir + "/back", "after the run");
}

INSTANTIATE_TEST_SUITE_P(Marks, DirtyVolume, ::testing::ValuesIn(kDirtyCases),
                         [](const ::testing::TestParamInfo<DirtyCase>& caseInfo) {
                           return std::string(caseInfo.param.name);
                         });

// FAT copies that differ only where no directory is linked (a file's chain, free clusters) do
// not stop a run: the sort changes nothing there.
TEST_F(DirtyVolumeTest, FatCopiesThatDifferAwayFromDirectoriesAreSorted) {
  Make(kFat16);
  const FatGeometry g = MustOpenFatImage(image).geometry;
  const uint64_t lastFatSector = uint64_t{g.reservedSectors} + 2 * g.fatSize - 1;
  Patch(image, {{lastFatSector * g.bytesPerSector + 4, 0, 0x07}});
  const ProgramResult run = RunOrvelSort({image});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.err, "");
  ReadBackTree(image, dir + "/back");
  ExpectSameTree(source, dir + "/back", "after the run");
}

}  // namespace
