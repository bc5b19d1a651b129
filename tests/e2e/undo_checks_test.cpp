// End to end: what --undo and --repair-boot --journal check before they write, by the built
// program on volumes made by mkfs.fat and mtools after a journaled run. A card changed since the
// run (a file copied into a sorted folder, another deleted), a copy of it or another card, a
// journal whose CRCs are sound but whose records name sectors where no directory lies, and a
// journal of the earlier format are refused with one line, and nothing is written (the whole
// image is compared); --force=changed writes over what changed, never where no directory lies.
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "e2e/program_run.h"
#include "linux/journal/journal.h"
#include "ondisk/journal_format.h"
#include "support/e2e_support.h"
#include "support/fat_reader.h"
#include "support/journal_edit.h"
#include "support/support.h"
#include "support/trace.h"

namespace {

// A refusal's message: one line on standard error that begins with the program's name.
void ExpectOneLine(const std::string& err, const std::string& what) {
  EXPECT_EQ(err.compare(0, 12, "orvel-sort: "), 0) << what << ": " << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << what << ": " << err;
  EXPECT_FALSE(err.empty() || err.back() != '\n') << what << ": " << err;
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

void ZeroSector(const std::string& image, uint64_t sector) {
  MustRun("dd status=none bs=512 count=1 conv=notrunc if=/dev/zero of=" + ShellQuote(image) +
          " seek=" + std::to_string(sector));
}

uint32_t Writes(const std::string& tracePath) {
  std::vector<TracedCall> calls;
  EXPECT_TRUE(ReadTraceFile(tracePath, &calls));
  return static_cast<uint32_t>(std::count_if(
      calls.begin(), calls.end(), [](const TracedCall& c) { return c.kind == LayerCall::Write; }));
}

const std::string kChangedHint =
    " holds neither what the run found there nor what it wrote (--force=changed writes it back "
    "all the same, and what changed is lost); nothing was written\n";

class UndoChecks : public TempFolderTest, public ::testing::WithParamInterface<VolumeKind> {
 protected:
  // The volume of the kind with the tree, and a journaled run from the root over it.
  void SetUp() override {
    TempFolderTest::SetUp();
    image = dir + "/card.img";
    journal = dir + "/card.journal";
    MakeVolume(image, GetParam());
    BuildTree(image, ShuffledTree(), dir + "/source");
    ASSERT_FALSE(HasFailure()) << "the volume could not be made";
    original = ReadBytes(image);
    originalListed = Listed(image);
    const ProgramResult run = RunOrvelSort({"-j", journal, image});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    sorted = ReadBytes(image);
    ASSERT_FALSE(sorted == original);
    CopyImage(image, dir + "/sorted.img");
  }

  // The directories of a run from the root, in list order.
  std::vector<RawDirectory> Listed(const std::string& path) {
    const FatImage fat = MustOpenFatImage(path);
    RawDirectory root;
    std::vector<RawDirectory> list;
    std::string error;
    if (!ReadRootDirectory(fat, &root, &error) || !CollectTree(fat, root, true, &list, &error))
      ADD_FAILURE() << error;
    return list;
  }

  // The first sector of the directory at longPath in which the image at path differs from the
  // sorted one.
  uint64_t FirstChangedSector(const std::string& path, const std::string& longPath) {
    std::vector<uint64_t> sectors;
    std::string error;
    EXPECT_TRUE(ChangedSectors(dir + "/sorted.img", path, 512, &sectors, &error)) << error;
    for (const RawDirectory& d : Listed(dir + "/sorted.img")) {
      if (d.longPath != longPath) continue;
      for (uint64_t sector : sectors)
        if (InsideRanges(d.ranges, sector * 512, 512)) return sector;
    }
    ADD_FAILURE() << longPath << " did not change";
    return 0;
  }

  // Every directory of the run holds on the image at path what it held before the run.
  void ExpectDirectoriesPutBack(const std::string& path, const std::string& what) {
    const std::vector<uint8_t> now = ReadBytes(path);
    for (const RawDirectory& d : originalListed)
      for (const ByteRange& r : d.ranges)
        EXPECT_TRUE(std::equal(original.begin() + static_cast<std::ptrdiff_t>(r.offset),
                               original.begin() + static_cast<std::ptrdiff_t>(r.offset + r.length),
                               now.begin() + static_cast<std::ptrdiff_t>(r.offset)))
            << what << ": /" << d.longPath << " is not as it was before the run";
  }

  std::string image, journal;
  std::vector<uint8_t> original, sorted;
  std::vector<RawDirectory> originalListed;
};

// A file copied into a sorted folder and another deleted from it: --undo, and --repair-boot
// --journal on the same card with its sector 0 blank, are refused with one line that names the
// folder and its first changed sector, exit 1, nothing written. --force=changed writes back all
// the same, after one line on standard error that says what it overrides.
TEST_P(UndoChecks, ACardChangedSinceTheRunIsNotUndone) {
  PutFile(image, "Notes/New file.txt", "written after the run\n");
  ASSERT_EQ(Mtools(image, "mdel", "::/Notes/Apple.txt"), 0);
  const std::vector<uint8_t> changed = ReadBytes(image);
  CopyImage(image, dir + "/changed.img");
  const uint64_t sector = FirstChangedSector(image, "Notes");
  const std::string refusal =
      "orvel-sort: " + journal +
      ": the directory /Notes has changed since the journaled run: sector " +
      std::to_string(sector) + kChangedHint;

  const ProgramResult undo = RunOrvelSort({"--undo", journal, image});
  EXPECT_EQ(undo.status, 1) << undo.out << undo.err;
  EXPECT_EQ(undo.out, "");
  EXPECT_EQ(undo.err, refusal);
  EXPECT_TRUE(ReadBytes(image) == changed) << "the refused undo wrote";

  ZeroSector(image, 0);
  const std::vector<uint8_t> blank = ReadBytes(image);
  const ProgramResult repair = RunOrvelSort({"--repair-boot", "--journal", journal, image});
  EXPECT_EQ(repair.status, 1) << repair.out << repair.err;
  EXPECT_EQ(repair.out, "");
  EXPECT_EQ(repair.err, refusal);
  EXPECT_TRUE(ReadBytes(image) == blank) << "the refused repair wrote";

  CopyImage(dir + "/changed.img", image);
  const ProgramResult forced = RunOrvelSort({"--undo", journal, "--force=changed", image});
  EXPECT_EQ(forced.status, 0) << forced.out << forced.err;
  ExpectOneLine(forced.err, "--force=changed");
  EXPECT_EQ(
      forced.err.compare(0, 62, "orvel-sort: --force=changed: the directory /Notes has changed "),
      0)
      << forced.err;
  EXPECT_TRUE(Contains(forced.err, "; the journal is written back all the same\n")) << forced.err;
  EXPECT_EQ(LastLine(forced.out), "The volume is as it was before the journaled run.");
  ExpectDirectoriesPutBack(image, "the forced undo");
}

// A copy of the card made with dd after the run has the journal's serial number and size: once it
// is changed, the journal of the card is refused for it. The card itself, unchanged, is undone,
// and an undo of the card undone already writes nothing.
TEST_P(UndoChecks, TheJournalOfACardIsRefusedForAChangedCopyOfIt) {
  const std::string copy = dir + "/copy.img";
  MustRun("dd status=none bs=64k if=" + ShellQuote(image) + " of=" + ShellQuote(copy));
  PutFile(copy, "Album of the Year/Z new track.mp3", "a photo of the copy\n");
  const std::vector<uint8_t> changed = ReadBytes(copy);
  const ProgramResult undo = RunOrvelSort({"--undo", journal, copy});
  EXPECT_EQ(undo.status, 1) << undo.out << undo.err;
  EXPECT_EQ(undo.out, "");
  EXPECT_EQ(undo.err, "orvel-sort: " + journal +
                          ": the directory /Album of the Year has changed since the journaled "
                          "run: sector " +
                          std::to_string(FirstChangedSector(copy, "Album of the Year")) +
                          kChangedHint);
  EXPECT_TRUE(ReadBytes(copy) == changed) << "the refused undo wrote";

  const ProgramResult own = RunOrvelSort({"--undo", journal, image});
  EXPECT_EQ(own.status, 0) << own.out << own.err;
  EXPECT_EQ(own.err, "");
  EXPECT_TRUE(ReadBytes(image) == original);
  const ProgramResult again =
      RunOrvelSortTest(dir, {"--undo", journal, image}, "", dir + "/again.trace");
  EXPECT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_EQ(Writes(dir + "/again.trace"), 0u) << "a sector as it was was written again";
  EXPECT_TRUE(ReadBytes(image) == original);
}

// Another card of the same kind whose sector 0 is blank: neither --repair-boot --journal nor
// --undo gives it this card's boot sector or directories, and a journal that names no directory
// (its run was cut off before it wrote one, and so never blanked sector 0) restores no blank
// sector 0 either, not even on its own card, unless --force=changed is given.
TEST_P(UndoChecks, AnotherCardWithABlankSector0IsRefused) {
  const std::string other = dir + "/other.img";
  MakeVolume(other, GetParam());
  BuildTree(other,
            {{TreeStep::MakeDir, "Photos", {}},
             {TreeStep::PutFiles, "Photos", {"Beach.jpg", "Alps.jpg"}},
             {TreeStep::PutFiles, "", {"Readme.txt"}}},
            dir + "/other");
  ASSERT_FALSE(HasFailure());
  ZeroSector(other, 0);
  const std::vector<uint8_t> blank = ReadBytes(other);
  const std::vector<uint8_t> bytes = ReadBytes(journal);
  const std::string empty = dir + "/empty.journal";
  WriteBytes(empty, std::vector<uint8_t>(bytes.begin(), bytes.begin() + JournalHeaderBytes(512)));
  const struct {
    std::vector<std::string> arguments;
    std::string volume;
  } cases[] = {
      {{"--repair-boot", "--journal", journal, other}, other},
      {{"--undo", journal, other}, other},
      {{"--repair-boot", "--journal", empty, other}, other},
      {{"--undo", empty, other}, other},
  };
  for (const auto& c : cases) {
    const std::string what = c.arguments[0] + " " + c.arguments[c.arguments.size() - 2];
    const ProgramResult run = RunOrvelSort(c.arguments);
    EXPECT_EQ(run.status, 1) << what << "\n" << run.out << run.err;
    EXPECT_EQ(run.out, "") << what;
    ExpectOneLine(run.err, what);
    EXPECT_TRUE(Contains(run.err, "; nothing was written\n")) << what << ": " << run.err;
    EXPECT_TRUE(ReadBytes(other) == blank) << what << ": written";
  }

  // The journal that names no directory, on its own card with sector 0 blank.
  ZeroSector(image, 0);
  const std::vector<uint8_t> own = ReadBytes(image);
  const ProgramResult refused = RunOrvelSort({"--repair-boot", "--journal", empty, image});
  EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
  EXPECT_EQ(refused.err, "orvel-sort: " + empty +
                             ": sector 0 is blank, and the journaled run wrote no directory, so "
                             "it did not blank it (--force=changed writes it back all the same, "
                             "and what changed is lost); nothing was written\n");
  EXPECT_TRUE(ReadBytes(image) == own);
  const ProgramResult forced =
      RunOrvelSort({"--repair-boot", "--force=changed", "--journal", empty, image});
  EXPECT_EQ(forced.status, 0) << forced.out << forced.err;
  ExpectOneLine(forced.err, "--force=changed");
  EXPECT_TRUE(ReadBytes(image) == sorted);
}

// A folder deleted since the run, whose cluster a new file's data then took: not even
// --force=changed writes the folder's old contents over the file.
TEST_P(UndoChecks, AFolderWhoseClusterAFileTookSinceIsNotWrittenOver) {
  const RawDirectory* notes = nullptr;
  for (const RawDirectory& d : originalListed)
    if (d.longPath == "Notes") notes = &d;
  ASSERT_NE(notes, nullptr);
  ASSERT_EQ(Mtools(image, "mdeltree", "::/Notes"), 0);
  // The data of a file written into the freed cluster, as a copy onto the card leaves it.
  const FatImage fat = MustOpenFatImage(image);
  ASSERT_TRUE(WriteCluster(fat, notes->firstCluster,
                           std::vector<uint8_t>(fat.geometry.bytesPerCluster, 'p')));
  const std::vector<uint8_t> changed = ReadBytes(image);
  const ProgramResult undo = RunOrvelSort({"--undo", journal, "--force=changed", image});
  EXPECT_EQ(undo.status, 1) << undo.out << undo.err;
  EXPECT_EQ(undo.out, "");
  ExpectOneLine(undo.err, "a file in the folder's cluster");
  EXPECT_TRUE(Contains(undo.err, "names cluster " + std::to_string(notes->firstCluster) +
                                     " (sector " +
                                     std::to_string(ClusterSector(fat, notes->firstCluster)) +
                                     "), which does not begin with the \".\" and \"..\" entries"))
      << undo.err;
  EXPECT_TRUE(ReadBytes(image) == changed) << "the file's data was written over";
}

// A sector torn by a power cut in the middle of its write holds neither what the run found nor
// what it wrote: the undo is refused, and --force=changed then gives back the whole volume byte
// for byte.
TEST_P(UndoChecks, ATornSectorIsUndoneOnlyWhenForced) {
  const RawDirectory& album = originalListed[0];
  ASSERT_EQ(album.longPath, "Album of the Year");
  const uint64_t at = DirectoryByteOffset(album, 512);  // the album's second sector
  std::vector<uint8_t> torn = sorted;
  std::copy(original.begin() + static_cast<std::ptrdiff_t>(at),
            original.begin() + static_cast<std::ptrdiff_t>(at + 256),
            torn.begin() + static_cast<std::ptrdiff_t>(at));
  ASSERT_FALSE(torn == sorted) << "the half of the sector is the same before and after the run";
  WriteBytes(image, torn);
  const ProgramResult undo = RunOrvelSort({"--undo", journal, image});
  EXPECT_EQ(undo.status, 1) << undo.out << undo.err;
  EXPECT_EQ(undo.err, "orvel-sort: " + journal +
                          ": the directory /Album of the Year has changed since the journaled "
                          "run: sector " +
                          std::to_string(at / 512) + kChangedHint);
  EXPECT_TRUE(ReadBytes(image) == torn);
  const ProgramResult forced = RunOrvelSort({"--force=changed", "--undo", journal, image});
  EXPECT_EQ(forced.status, 0) << forced.out << forced.err;
  ExpectOneLine(forced.err, "--force=changed");
  EXPECT_TRUE(ReadBytes(image) == original) << "the forced undo did not give back the volume";
}

// A journal of the earlier format, which keeps no record of what its run wrote, is read (its
// records as they were) and refused with one line; --force=changed undoes it.
TEST_P(UndoChecks, AJournalOfTheEarlierFormatIsUndoneOnlyWhenForced) {
  const std::string old = dir + "/old.journal";
  WriteBytes(old, AsJournalVersion1(ReadBytes(journal)));
  JournalContents now, then;
  std::string problem;
  ASSERT_TRUE(ReadJournal(journal, &now, &problem)) << problem;
  ASSERT_TRUE(ReadJournal(old, &then, &problem)) << problem;
  EXPECT_EQ(then.version, 1u);
  EXPECT_TRUE(then.ended);
  ASSERT_EQ(then.records.size(), now.records.size());
  for (size_t i = 0; i < then.records.size(); ++i) {
    EXPECT_EQ(then.records[i].unitSector, now.records[i].unitSector);
    EXPECT_TRUE(then.records[i].written.empty());
  }

  const ProgramResult undo = RunOrvelSort({"--undo", old, image});
  EXPECT_EQ(undo.status, 1) << undo.out << undo.err;
  EXPECT_EQ(undo.out, "");
  EXPECT_EQ(undo.err, "orvel-sort: " + old +
                          ": this journal is of an earlier format (version 1), which keeps no "
                          "record of what its run wrote, so an undo could not tell a directory "
                          "changed since the run (--force=changed plays it back all the same); "
                          "nothing was written\n");
  EXPECT_TRUE(ReadBytes(image) == sorted);
  const ProgramResult forced = RunOrvelSort({"--undo", old, "--force=dirty,changed", image});
  EXPECT_EQ(forced.status, 0) << forced.out << forced.err;
  ExpectOneLine(forced.err, "--force=changed");
  EXPECT_TRUE(Contains(forced.err, "an earlier format")) << forced.err;
  EXPECT_TRUE(ReadBytes(image) == original);
}

// A journal of the second format, which keeps the check values but no batch marks (its run wrote
// each directory on its own), is undone as it always was: without --force, byte for byte.
TEST_P(UndoChecks, AJournalOfTheSecondFormatIsUndoneAsBefore) {
  const std::string old = dir + "/second.journal";
  WriteBytes(old, AsJournalVersion2(ReadBytes(journal)));
  JournalContents now, then;
  std::string problem;
  ASSERT_TRUE(ReadJournal(journal, &now, &problem)) << problem;
  ASSERT_TRUE(ReadJournal(old, &then, &problem)) << problem;
  EXPECT_EQ(now.version, 3u);
  EXPECT_FALSE(now.marks.empty());
  EXPECT_EQ(then.version, 2u);
  EXPECT_TRUE(then.ended);
  EXPECT_TRUE(then.marks.empty());
  ASSERT_EQ(then.records.size(), now.records.size());
  for (size_t i = 0; i < then.records.size(); ++i)
    EXPECT_EQ(then.records[i].written, now.records[i].written);
  const ProgramResult undo = RunOrvelSort({"--undo", old, image});
  EXPECT_EQ(undo.status, 0) << undo.out << undo.err;
  EXPECT_EQ(undo.err, "");
  EXPECT_TRUE(ReadBytes(image) == original);
}

// A record of the journal, its CRC-32 made again, that names a sector where no directory lies:
// the whole journal is refused with one line, whatever is forced, and nothing is written. The
// sector is the first of a unit of the album's record (or of the one-cluster record of Notes).
struct Lie {
  const char* name;
  bool fat32Only;
  const char* record;  // the directory whose record lies
  uint32_t unit;
  // The sector it names instead, on the volume as it is.
  uint64_t (*sector)(const FatImage& fat);
  const char* words;  // what the refusal says of the sector
};

uint32_t FileSector(const FatImage& fat) {
  RawDirectory root;
  std::string error;
  EXPECT_TRUE(ReadRootDirectory(fat, &root, &error)) << error;
  for (const ListedEntry& entry : ListEntries(root))
    if (entry.longName == "Zulu song.mp3") return ClusterSector(fat, entry.firstCluster);
  ADD_FAILURE() << "no Zulu song.mp3";
  return 0;
}

const Lie kLies[] = {
    {"SectorZero", false, "Notes", 0, [](const FatImage&) -> uint64_t { return 0; },
     "names sectors outside the volume"},
    {"BackupBootSector", true, "Notes", 0, [](const FatImage&) -> uint64_t { return 6; },
     "names sector 6, the backup boot sector; no directory lies there"},
    {"ReservedSector", true, "Notes", 0, [](const FatImage&) -> uint64_t { return 1; },
     "names sector 1, a reserved sector; no directory lies there"},
    {"TheFat", false, "Notes", 0,
     [](const FatImage& fat) -> uint64_t { return fat.geometry.reservedSectors; }, ", in the FAT;"},
    {"TheSecondFat", false, "Album of the Year", 0,
     [](const FatImage& fat) -> uint64_t {
       return fat.geometry.reservedSectors + fat.geometry.fatSize + 1;
     },
     ", in the FAT;"},
    {"AFilesData", false, "Notes", 0,
     [](const FatImage& fat) -> uint64_t { return FileSector(fat); },
     "which does not begin with the \".\" and \"..\" entries of a directory on the volume"},
    {"AFilesDataBehindTheAlbum", false, "Album of the Year", 1,
     [](const FatImage& fat) -> uint64_t { return FileSector(fat); },
     "which the FAT does not link to it"},
    // A record's later units are sectors anywhere inside its directory's clusters, but only there.
    {"ASectorOfAFilesDataBehindTheAlbum", false, "Album of the Year", 1,
     [](const FatImage& fat) -> uint64_t { return FileSector(fat) + 1; },
     "which the FAT does not link to it"},
};

class LyingJournal : public UndoChecks {
 protected:
  // The record of the directory at longPath in contents, or null with a test failure.
  const JournalRecord* RecordOf(const JournalContents& contents, const FatImage& fat,
                                const std::string& longPath) {
    for (const RawDirectory& d : originalListed) {
      if (d.longPath != longPath) continue;
      for (const JournalRecord& r : contents.records)
        if (r.unitSector[0] == ClusterSector(fat, d.firstCluster)) return &r;
    }
    ADD_FAILURE() << "no record of " << longPath;
    return nullptr;
  }
};

TEST_P(LyingJournal, ARecordThatNamesNoDirectoryRefusesTheWholeJournal) {
  const FatImage fat = MustOpenFatImage(image);
  JournalContents contents;
  std::string problem;
  ASSERT_TRUE(ReadJournal(journal, &contents, &problem)) << problem;
  const std::vector<uint8_t> bytes = ReadBytes(journal);
  const std::string lying = dir + "/lying.journal";
  for (const Lie& lie : kLies) {
    if (lie.fat32Only && GetParam().fatBits != 32) continue;
    const JournalRecord* record = RecordOf(contents, fat, lie.record);
    ASSERT_NE(record, nullptr) << lie.name;
    ASSERT_LT(lie.unit, record->unitSector.size()) << lie.name;
    std::vector<uint8_t> edited = bytes;
    SetJournalUnitSector(&edited, record->recordOffset, lie.unit,
                         static_cast<uint32_t>(lie.sector(fat)));
    WriteBytes(lying, edited);
    for (const char* force : {"--force=unfinished", "--force=changed"}) {
      const std::string what = std::string(lie.name) + " " + force;
      const ProgramResult undo = RunOrvelSort({"--undo", lying, force, image});
      EXPECT_EQ(undo.status, 1) << what << "\n" << undo.out << undo.err;
      EXPECT_EQ(undo.out, "") << what;
      ExpectOneLine(undo.err, what);
      EXPECT_EQ(undo.err.compare(0, 12 + lying.size() + 9, "orvel-sort: " + lying + ": record "), 0)
          << what << ": " << undo.err;
      EXPECT_TRUE(Contains(undo.err, lie.words)) << what << ": " << undo.err;
      EXPECT_TRUE(Contains(undo.err, "; nothing was written\n")) << what << ": " << undo.err;
      EXPECT_TRUE(ReadBytes(image) == sorted) << what << ": written";
    }
  }
  // The journal as the run wrote it still undoes the run.
  const ProgramResult undo = RunOrvelSort({"--undo", journal, image});
  EXPECT_EQ(undo.status, 0) << undo.out << undo.err;
  EXPECT_TRUE(ReadBytes(image) == original);
}

// A folder made after the run and removed again leaves its first cluster with its "." and ".."
// entries, but no directory names it, on the volume or in what a record holds: a record moved
// onto that cluster passes every check of its own and is refused by the search from the root,
// forced or not, and nothing is written.
TEST_P(LyingJournal, AClusterThatNoDirectoryNamesRefusesTheWholeJournal) {
  ASSERT_EQ(Mtools(image, "mmd", "::/LATER"), 0);
  const uint32_t later = SubdirectoryCluster(MustOpenFatImage(image), 0, "LATER      ");
  ASSERT_NE(later, 0u);
  ASSERT_EQ(Mtools(image, "mrd", "::/LATER"), 0);
  const std::vector<uint8_t> removed = ReadBytes(image);
  const FatImage fat = MustOpenFatImage(image);
  JournalContents contents;
  std::string problem;
  ASSERT_TRUE(ReadJournal(journal, &contents, &problem)) << problem;
  const JournalRecord* record = RecordOf(contents, fat, "Notes");
  ASSERT_NE(record, nullptr);
  std::vector<uint8_t> edited = ReadBytes(journal);
  const uint64_t sector = ClusterSector(fat, later);
  SetJournalUnitSector(&edited, record->recordOffset, 0, static_cast<uint32_t>(sector));
  const std::string lying = dir + "/lying.journal";
  WriteBytes(lying, edited);
  for (const char* force : {"--force=unfinished", "--force=changed"}) {
    const ProgramResult undo = RunOrvelSort({"--undo", lying, force, image});
    EXPECT_EQ(undo.status, 1) << force << "\n" << undo.out << undo.err;
    EXPECT_EQ(undo.out, "") << force;
    EXPECT_EQ(undo.err, "orvel-sort: " + lying + ": record " + std::to_string(record->sequence) +
                            " names cluster " + std::to_string(later) + " (sector " +
                            std::to_string(sector) +
                            "), which no directory entry names as a directory; no directory "
                            "lies there, and the journal is refused whole; nothing was written\n")
        << force;
    EXPECT_TRUE(ReadBytes(image) == removed) << force << ": written";
  }
}

// A run killed between the writes of a root of two clusters whose sort moves the entry of a
// subdirectory from the first cluster to the second: at that cut the entry stands on the volume
// in neither cluster, and only the root's record holds it. The undo finds the subdirectory
// through it, and after a cut at any write gives back the whole volume byte for byte.
TEST(UndoAfterACut, AChildWhoseEntryMovedBetweenClustersOfItsParentIsFound) {
  const std::string dir = MakeTempDir();
  const std::string image = dir + "/card.img", journal = dir + "/card.journal";
  MakeVolume(image, kFat32);
  std::vector<std::string> files;
  for (int i = 1; i <= 30; ++i)
    files.push_back("A" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".TXT");
  BuildTree(image,
            {{TreeStep::MakeDir, "ZULU", {}},
             {TreeStep::PutFiles, "ZULU", {"B.TXT", "A.TXT"}},
             {TreeStep::PutFiles, "", files}},
            dir + "/source");
  ASSERT_FALSE(::testing::Test::HasFailure());
  CopyImage(image, dir + "/original.img");
  const std::vector<uint8_t> original = ReadBytes(image);
  const FatImage fat = MustOpenFatImage(image);
  RawDirectory root;
  std::string error;
  ASSERT_TRUE(ReadRootDirectory(fat, &root, &error)) << error;
  ASSERT_EQ(root.ranges.size(), 2u) << "the root must take two clusters";
  const uint64_t clusterEntries = root.ranges[0].length / 32;
  ASSERT_LT(FindShortEntry(root, "ZULU       "), static_cast<long>(clusterEntries));
  // Whether the subdirectory's entry stands in the root as the image holds it.
  auto entryStands = [&](const std::vector<uint8_t>& bytes) {
    for (const ByteRange& r : root.ranges)
      for (uint64_t at = r.offset; at < r.offset + r.length; at += 32)
        if (memcmp(bytes.data() + at, "ZULU       ", 11) == 0) return true;
    return false;
  };

  CopyImage(image, dir + "/reference.img");
  ASSERT_EQ(RunOrvelSortTest(dir, {"-j", dir + "/reference.journal", dir + "/reference.img"}, "",
                             dir + "/reference.trace")
                .status,
            0);
  RawDirectory sortedRoot;
  ASSERT_TRUE(ReadRootDirectory(MustOpenFatImage(dir + "/reference.img"), &sortedRoot, &error));
  ASSERT_GE(FindShortEntry(sortedRoot, "ZULU       "), static_cast<long>(clusterEntries))
      << "the sort must move the entry into the second cluster";
  const uint32_t writes = Writes(dir + "/reference.trace");
  uint32_t lost = 0;
  for (uint32_t n = 1; n <= writes; ++n) {
    const std::string what = "killed before write " + std::to_string(n);
    CopyImage(dir + "/original.img", image);
    unlink(journal.c_str());
    const ProgramResult run = RunOrvelSortTest(dir, {"-j", journal, image},
                                               "interrupt:write:" + std::to_string(n) + ":1:9");
    ASSERT_EQ(run.status, 128 + 9) << what << "\n" << run.out << run.err;
    lost += entryStands(ReadBytes(image)) ? 0 : 1;
    const ProgramResult undo = RunOrvelSort({"--undo", journal, image});
    EXPECT_EQ(undo.status, 0) << what << "\n" << undo.out << undo.err;
    EXPECT_TRUE(ReadBytes(image) == original) << what;
    if (::testing::Test::HasFailure()) break;
  }
  EXPECT_GT(lost, 0u) << "no cut left the subdirectory's entry out of both clusters";
  RemoveTree(dir);
}

auto KindName = [](const ::testing::TestParamInfo<VolumeKind>& kind) {
  return std::string(kind.param.name);
};
INSTANTIATE_TEST_SUITE_P(Kinds, UndoChecks, ::testing::ValuesIn(kVolumeKinds), KindName);
INSTANTIATE_TEST_SUITE_P(Kinds, LyingJournal, ::testing::ValuesIn(kVolumeKinds), KindName);
INSTANTIATE_TEST_SUITE_P(Fat12Kinds, UndoChecks, ::testing::Values(kFat12), KindName);
INSTANTIATE_TEST_SUITE_P(Fat12Kinds, LyingJournal, ::testing::Values(kFat12), KindName);

}  // namespace
