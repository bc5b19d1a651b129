// End to end: the Linux program's write path as its trace shows it (the test build, which traces
// every device call). Sector 0 is never written; the unit of a write is the sector: each run of
// adjacent sectors that the order changes is written once, in one call, and no sector that it
// leaves as it was; each batch begins with a read of sector 0 and ends with one flush of the
// volume, its writes in ascending order of their place, and then every written sector is read
// back; with a journal the batches are as many as the journal's marks, without one each directory
// is a batch of its own. The volume is judged by the tests' own reader and fsck.fat afterwards.
#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "e2e/program_run.h"
#include "linux/journal/journal.h"
#include "platform/posix/faults.h"
#include "support/e2e_support.h"
#include "support/fat_format.h"
#include "support/fat_reader.h"
#include "support/support.h"
#include "support/trace.h"

namespace {

// Every directory of the volume, as the tests' reader finds them from the root.
void ListTheTree(const FatImage& fat, std::vector<RawDirectory>* listed) {
  RawDirectory root;
  std::string error;
  ASSERT_TRUE(ReadRootDirectory(fat, &root, &error) && CollectTree(fat, root, true, listed, &error))
      << error;
}

// Folders of one, two and several clusters, and a root: all out of order.
std::vector<TreeStep> Tree() {
  std::vector<std::string> album, single;
  for (int i = 0; i < 60; ++i)
    album.push_back(std::string(1, static_cast<char>('A' + (i * 7) % 26)) + " song " +
                    std::to_string(10 + (i * 13) % 60) + ".mp3");
  for (int i = 0; i < 8; ++i)
    single.push_back(std::string(1, static_cast<char>('Z' - i)) + " piece.mp3");
  return {{TreeStep::MakeDir, "Great Album", {}},
          {TreeStep::MakeDir, "Single", {}},
          {TreeStep::MakeDir, "Other", {}},
          {TreeStep::MakeDir, "Other/Inner", {}},
          {TreeStep::PutFiles, "Great Album", album},
          {TreeStep::PutFiles, "Single", single},
          {TreeStep::PutFiles, "Other/Inner", single},
          {TreeStep::PutFiles, "Other", {"Y.txt", "B.txt"}},
          {TreeStep::PutFiles, "", {"Zulu.mp3", "Kilo.mp3", "Bravo.mp3"}}};
}

// The journal of a run: none (--no-journal), the file named with -j, or the one that the run
// keeps by default in the folder of journals.
enum class Journal : uint8_t { None, Named, Default };

struct WriteCase {
  const char* name;
  VolumeKind kind;
  Journal journal;
  uint64_t batchBytes;  // the test build's bound of a batch; 0: the program's own
};

void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }

// 4 KiB sectors in clusters of two: each sector is a unit of a write of its own.
constexpr VolumeKind kFat16Sector4K{"Fat16Sector4K", 16, 40000, "-S 4096 -s 2"};

const WriteCase kCases[] = {
    {"Fat16NoJournal", kFat16, Journal::None, 0},
    {"Fat32NoJournal", kFat32, Journal::None, 0},
    {"Fat16OneBatch", kFat16, Journal::Named, 0},
    {"Fat32OneBatch", kFat32, Journal::Named, 0},
    {"Fat32Sector4KOneBatch", kFat32Sector4K, Journal::Named, 0},
    {"Fat16Sector4KOneBatch", kFat16Sector4K, Journal::Named, 0},
    {"Fat16SmallBatches", kFat16, Journal::Named, 2500},
    {"Fat32SmallBatches", kFat32, Journal::Named, 2500},
    {"Fat32DefaultJournal", kFat32, Journal::Default, 0},
    {"Fat16DefaultJournalSmallBatches", kFat16, Journal::Default, 2500},
};

class WritePath : public TempFolderTest, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(WritePath, WritesEachRunOfChangedSectorsOnceAndFlushesOnceABatch) {
  const WriteCase& c = GetParam();
  const std::string image = dir + "/volume.img";
  std::string journal = dir + "/run.journal";
  MakeVolume(image, c.kind);
  BuildTree(image, Tree(), dir + "/source");
  ASSERT_FALSE(HasFailure());
  const FatImage fat = MustOpenFatImage(image);
  const uint32_t sectorSize = fat.geometry.bytesPerSector;
  std::vector<RawDirectory> listed;
  ASSERT_NO_FATAL_FAILURE(ListTheTree(fat, &listed));
  // Where the changed sectors lie: the runs of adjacent sectors that the order changes, of the
  // directories it changes.
  std::map<uint64_t, uint64_t> changed;  // offset -> length
  size_t changedDirectories = 0;
  for (const RawDirectory& d : listed) {
    const std::vector<uint8_t> sorted = ExpectedOrder(d.bytes);
    if (sorted == d.bytes) continue;
    ++changedDirectories;
    for (const ByteRange& r : ChangedSectorRuns(d, sorted, sectorSize))
      changed[r.offset] = r.length;
  }
  ASSERT_GE(changedDirectories, 4u);

  std::vector<std::string> arguments;
  if (c.journal == Journal::Named) arguments = {"-j", journal};
  if (c.journal == Journal::None) arguments = {"--no-journal"};
  arguments.push_back(image);
  std::vector<TracedCall> calls;
  {
    const BatchBound bound(c.batchBytes != 0 ? c.batchBytes : uint64_t{16} << 20);
    const ProgramResult run = RunOrvelSortTest(dir, arguments, "", dir + "/run.trace");
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    ASSERT_TRUE(ReadTraceFile(dir + "/run.trace", &calls));
  }
  if (c.journal == Journal::Default) {
    journal = NewestJournal();
    ASSERT_FALSE(journal.empty()) << "the run kept no journal in the folder of journals";
  }

  // The batches: from a read of sector 0 to the flush behind it.
  struct Batch {
    std::vector<TracedCall> writes;
  };
  std::vector<Batch> batches;
  bool open = false, checked = false;
  std::map<uint64_t, int> written;
  std::vector<TracedCall> readBack;  // the writes of the batch last flushed, not read back yet
  size_t readsBack = 0;
  for (const TracedCall& call : calls) {
    const bool device = call.kind == LayerCall::Read || call.kind == LayerCall::Write ||
                        call.kind == LayerCall::Flush;
    ASSERT_FALSE(device && call.failed) << TraceText(calls, TraceOf::Transfers);
    if (call.kind == LayerCall::Read && call.offset == 0) checked = true;
    if (call.kind == LayerCall::Write) {
      EXPECT_GE(call.offset, static_cast<int64_t>(sectorSize)) << "a write to sector 0";
      EXPECT_TRUE(checked) << "a write before sector 0 was read again at " << call.offset;
      if (!open) batches.emplace_back();
      open = true;
      batches.back().writes.push_back(call);
      ++written[static_cast<uint64_t>(call.offset)];
      const auto at = changed.find(static_cast<uint64_t>(call.offset));
      EXPECT_TRUE(at != changed.end() && at->second == call.size)
          << "a write of " << call.size << " bytes at " << call.offset
          << " that is no run of adjacent changed sectors";
      EXPECT_EQ(call.size % sectorSize, 0u) << "a write of part of a sector";
    }
    if (call.kind == LayerCall::Flush) {
      EXPECT_TRUE(open) << "a flush with no write of its batch before it";
      open = false;
      checked = false;
      readBack = batches.back().writes;
    }
    // Behind the flush, each write of the batch is read back, in the same order.
    if (call.kind == LayerCall::Read && !readBack.empty() && call.offset != 0) {
      EXPECT_EQ(call.offset, readBack.front().offset) << "a read back out of its order";
      EXPECT_EQ(call.size, readBack.front().size) << "a read back of another size";
      readBack.erase(readBack.begin());
      ++readsBack;
    }
  }
  EXPECT_TRUE(readBack.empty()) << "a write of the last batch not read back";
  EXPECT_EQ(readsBack, static_cast<size_t>(std::count_if(
                           calls.begin(), calls.end(),
                           [](const TracedCall& x) { return x.kind == LayerCall::Write; })))
      << "not every write is read back";
  EXPECT_FALSE(open) << "writes after the last flush";
  for (const auto& [offset, length] : changed)
    EXPECT_EQ(written[offset], 1) << "the changed sectors at byte " << offset << " (" << length
                                  << " bytes) are not written once";
  for (const Batch& b : batches)
    EXPECT_TRUE(std::is_sorted(
        b.writes.begin(), b.writes.end(),
        [](const TracedCall& x, const TracedCall& y) { return x.offset < y.offset; }))
        << "a batch's writes out of order";
  const size_t flushes = static_cast<size_t>(std::count_if(
      calls.begin(), calls.end(), [](const TracedCall& x) { return x.kind == LayerCall::Flush; }));
  EXPECT_EQ(flushes, batches.size());
  if (c.journal == Journal::None) {
    EXPECT_EQ(batches.size(), changedDirectories) << "one flush a directory";
  } else {
    JournalContents contents;
    std::string error;
    ASSERT_TRUE(ReadJournal(journal, &contents, &error)) << error;
    EXPECT_EQ(contents.records.size(), changedDirectories);
    // Each record holds its directory's first sector and its changed sectors, one unit each.
    uint64_t journaled = 0, changedBytes = 0;
    for (const JournalRecord& r : contents.records) {
      EXPECT_EQ(r.unitSectors, 1u) << "record " << r.sequence;
      journaled += r.contentsBytes;
    }
    for (const auto& [offset, length] : changed) changedBytes += length;
    EXPECT_LE(journaled, changedBytes + changedDirectories * sectorSize);
    EXPECT_GE(journaled, changedBytes);
    EXPECT_EQ(contents.marks.size(), batches.size()) << "a mark for each batch";
    if (c.batchBytes == 0)
      EXPECT_EQ(batches.size(), 1u);
    else
      EXPECT_GE(batches.size(), 3u);
  }
  std::string fsck;
  EXPECT_EQ(CheckVolume(image, &fsck), 0) << fsck;
  std::vector<RawDirectory> after;
  ASSERT_NO_FATAL_FAILURE(ListTheTree(MustOpenFatImage(image), &after));
  ASSERT_EQ(after.size(), listed.size());
  std::map<std::string, std::vector<uint8_t>> sorted;
  for (const RawDirectory& d : after) sorted[d.longPath] = d.bytes;
  for (const RawDirectory& d : listed)
    EXPECT_TRUE(sorted[d.longPath] == ExpectedOrder(d.bytes)) << d.longPath;
}

INSTANTIATE_TEST_SUITE_P(Cases, WritePath, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<WriteCase>& c) {
                           return std::string(c.param.name);
                         });

// A folder of many clusters whose order changes only in its first sector (two names out of
// order at its start, thirty in order behind them) is written as that sector alone, one write of
// one sector; its journal record holds that sector and nothing else; the undo puts it back.
TEST_F(TempFolderTest, AFolderWhoseSortChangesOnlyItsFirstSectorWritesOneSector) {
  const std::string image = dir + "/volume.img";
  const std::string journal = dir + "/run.journal";
  for (const VolumeKind& kind : {kFat16, kFat32}) {
    SCOPED_TRACE(kind.name);
    unlink(image.c_str());
    unlink(journal.c_str());
    MakeVolume(image, kind);
    std::vector<std::string> names = {"B1.TXT", "A1.TXT"};
    for (int i = 10; i < 40; ++i) names.push_back("C" + std::to_string(i) + ".TXT");
    BuildTree(image, {{TreeStep::MakeDir, "FOLDER", {}}, {TreeStep::PutFiles, "FOLDER", names}},
              dir + "/source");
    ASSERT_FALSE(HasFailure());
    const FatImage fat = MustOpenFatImage(image);
    const RawDirectory folder = MustReadDirectory(fat, SubdirectoryCluster(fat, 0, "FOLDER     "));
    const uint32_t sectorSize = fat.geometry.bytesPerSector;
    ASSERT_GT(folder.bytes.size(), 2u * sectorSize) << "the folder must span several sectors";
    const std::vector<uint8_t> before = ReadBytes(image);
    std::vector<TracedCall> calls;
    const ProgramResult run = RunOrvelSortTest(dir, {"-j", journal, image}, "", dir + "/run.trace");
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    ASSERT_TRUE(ReadTraceFile(dir + "/run.trace", &calls));
    std::vector<TracedCall> writes;
    for (const TracedCall& call : calls)
      if (call.kind == LayerCall::Write) writes.push_back(call);
    ASSERT_EQ(writes.size(), 1u) << TraceText(calls, TraceOf::Transfers);
    EXPECT_EQ(static_cast<uint64_t>(writes[0].offset), folder.ranges.front().offset);
    EXPECT_EQ(writes[0].size, sectorSize);
    JournalContents contents;
    std::string error;
    ASSERT_TRUE(ReadJournal(journal, &contents, &error)) << error;
    ASSERT_EQ(contents.records.size(), 1u);
    EXPECT_EQ(contents.records[0].unitSector.size(), 1u);
    EXPECT_EQ(contents.records[0].contentsBytes, sectorSize);
    const ProgramResult undo = RunOrvelSort({"--undo", journal, image});
    EXPECT_EQ(undo.status, 0) << undo.out << undo.err;
    EXPECT_TRUE(ReadBytes(image) == before) << "the undo did not put the folder back";
  }
}

// Two folders whose chains meet (a cross-link of a damaged volume) are damage: neither is
// written, each line names the other as the claimant of the shared cluster, the check says the
// same, and the volume is left byte for byte as it was.
struct CrossLink {
  const char* name;
  // The chain that runs on, and the cluster of the other's chain it runs into: the second's full
  // first cluster into the first's last one, or the first's last cluster into the second's first.
  bool secondRunsOn;
};
class CrossLinkedFolders : public TempFolderTest,
                           public ::testing::WithParamInterface<CrossLink> {};

TEST_P(CrossLinkedFolders, AreNeitherWrittenNorChecked) {
  const std::string image = dir + "/volume.img";
  const std::string journal = dir + "/run.journal";
  MakeVolume(image, kFat32);
  std::vector<std::string> many, few;
  for (int i = 0; i < 24; ++i) many.push_back(std::string(1, static_cast<char>('X' - i)) + ".mp3");
  for (int i = 0; i < 20; ++i) few.push_back("N" + std::to_string(90 - i) + ".TXT");
  BuildTree(image,
            {{TreeStep::MakeDir, "First", {}},
             {TreeStep::MakeDir, "Second", {}},
             {TreeStep::PutFiles, "First", many},
             {TreeStep::PutFiles, "Second", few}},
            dir + "/source");
  ASSERT_FALSE(HasFailure());
  const FatImage fat = MustOpenFatImage(image);
  std::vector<RawDirectory> listed;
  ASSERT_NO_FATAL_FAILURE(ListTheTree(fat, &listed));
  const RawDirectory* first = nullptr;
  const RawDirectory* second = nullptr;
  for (const RawDirectory& d : listed) {
    if (d.longPath == "First") first = &d;
    if (d.longPath == "Second") second = &d;
  }
  ASSERT_TRUE(first != nullptr && second != nullptr);
  ASSERT_GE(first->clusters.size(), 2u);
  ASSERT_EQ(second->clusters.size(), 2u);
  const uint32_t shared = GetParam().secondRunsOn ? first->clusters.back() : second->clusters[0];
  if (GetParam().secondRunsOn)
    ASSERT_TRUE(SetFatEntry(fat, second->clusters[0], shared));
  else
    ASSERT_TRUE(SetFatEntry(fat, first->clusters.back(), shared));
  const std::vector<uint8_t> original = ReadBytes(image);
  const std::string why =
      "error: damaged directory: its cluster " + std::to_string(shared) + " also belongs to ";
  // The FAT copies differ where the chain was changed: the sorting run passes that over.
  const std::vector<std::vector<std::string>> runs = {{"--check", image},
                                                      {"--force=dirty", "-j", journal, image}};
  for (const std::vector<std::string>& args : runs) {
    const ProgramResult run = RunOrvelSort(args);
    EXPECT_EQ(run.status, 4) << run.out << run.err;
    EXPECT_NE(run.out.find(why + "/Second/; run fsck.fat -a first"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(why + "/First/; run fsck.fat -a first"), std::string::npos) << run.out;
    EXPECT_TRUE(ReadBytes(image) == original) << args[0] << " wrote to the volume:\n" << run.out;
  }
  // Left out, a folder still claims its clusters: the other is refused all the same.
  for (const std::string left : {"First", "Second"}) {
    const ProgramResult run =
        RunOrvelSort({"--force=dirty", "--no-journal", "--exclude", left, image});
    EXPECT_EQ(run.status, 4) << run.out << run.err;
    EXPECT_NE(run.out.find(why + "/" + left + "/; run fsck.fat -a first"), std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find(ReportLine("/" + left + "/", "left out")), std::string::npos) << run.out;
    EXPECT_TRUE(ReadBytes(image) == original) << left << " left out: the run wrote:\n" << run.out;
  }
}

INSTANTIATE_TEST_SUITE_P(Chains, CrossLinkedFolders,
                         ::testing::Values(CrossLink{"SecondIntoFirstsLastCluster", true},
                                           CrossLink{"FirstIntoSecondsFirstCluster", false}),
                         [](const ::testing::TestParamInfo<CrossLink>& c) {
                           return std::string(c.param.name);
                         });

// A folder whose entries run on past what a directory holds (its chain of 4,200 clusters of
// 512 bytes, none of them ending its entries): the listing does not take it, and its line says
// why, in a check and in a run; the folder beside it is sorted, the long one left as it was.
TEST_F(TempFolderTest, AFolderLongerThanADirectoryHoldsHasALineOfItsOwn) {
  const std::string image = dir + "/volume.img";
  MakeVolume(image, kFat32);
  BuildTree(image,
            {{TreeStep::MakeDir, "Big", {}},
             {TreeStep::MakeDir, "Small", {}},
             {TreeStep::PutFiles, "Big", {"b.mp3", "a.mp3"}},
             {TreeStep::PutFiles, "Small", {"d.mp3", "c.mp3"}}},
            dir + "/source");
  ASSERT_FALSE(HasFailure());
  const FatImage fat = MustOpenFatImage(image);
  const uint32_t big = SubdirectoryCluster(fat, 0, "BIG        ");
  std::vector<uint32_t> chain = ChainOf(fat, big);
  ASSERT_EQ(chain.size(), 1u);
  for (uint32_t c = fat.geometry.lastCluster; chain.size() < 4200; --c) {
    ASSERT_GT(c, big);
    if (RawFatEntry(fat, c) != 0) continue;
    ASSERT_TRUE(SetFatEntry(fat, chain.back(), c));
    chain.push_back(c);
  }
  ASSERT_TRUE(SetFatEntry(fat, chain.back(), 0x0FFFFFFF));
  // Every free entry of the chain is a deleted one: no end marker stops a reader in 2 MiB.
  std::vector<uint8_t> bytes = ReadBytes(image);
  const uint32_t clusterBytes = fat.geometry.bytesPerCluster;
  for (const uint32_t c : chain)
    for (uint64_t at = ClusterOffset(fat, c); at < ClusterOffset(fat, c) + clusterBytes; at += 32)
      if (bytes[at] == 0) bytes[at] = 0xE5;
  WriteBytes(image, bytes);
  const std::string line = ReportLine(
      "/Big/", "left out: its " + std::to_string(uint64_t{4200} * clusterBytes) +
                   " bytes of entries are more than the 2097152 bytes that a directory holds");
  for (const char* mode : {"--check", "--force=dirty"}) {
    const ProgramResult run = RunOrvelSort({mode, image});
    EXPECT_EQ(run.status, 4) << run.out << run.err;
    EXPECT_NE(run.out.find(line), std::string::npos) << line << run.out;
    EXPECT_EQ(run.err.find("Find first error"), std::string::npos) << run.err;
  }
  const std::vector<uint8_t> after = ReadBytes(image);
  for (const uint32_t c : chain) {
    const uint64_t at = ClusterOffset(fat, c);
    EXPECT_TRUE(memcmp(after.data() + at, bytes.data() + at, clusterBytes) == 0)
        << "cluster " << c << " of /Big/ was written";
  }
  RawDirectory small =
      MustReadDirectory(MustOpenFatImage(image), SubdirectoryCluster(fat, 0, "SMALL      "));
  EXPECT_TRUE(small.bytes == ExpectedOrder(small.bytes)) << "/Small/ is not sorted";
}

}  // namespace
