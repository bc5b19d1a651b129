// End to end: the journal of a sorting run (--journal), the undo from it (--undo) and the repair
// of a blank sector 0 (--repair-boot), by the built programs on volumes made by mkfs.fat and
// mtools. A power cut is the test build (orvel-sort-test) killed with SIGKILL right before a
// chosen device write, counted in the trace of an identical run without faults. After an undo the
// whole image is compared byte for byte with the image taken before the journaled run, and judged
// by fsck.fat; a refusal leaves the whole image as it was.
#include "linux/journal/journal.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/program_run.h"
#include "linux/report/held_lines.h"
#include "ondisk/boot_sector.h"
#include "ondisk/journal_format.h"
#include "platform/posix/faults.h"
#include "support/e2e_support.h"
#include "support/fat_format.h"
#include "support/fat_reader.h"
#include "support/journal_edit.h"
#include "support/support.h"
#include "support/trace.h"

namespace {

constexpr int kKilled = 128 + SIGKILL;

// Kills the test build right before its nth device write.
std::string KillBeforeWrite(uint32_t nth) {
  return "interrupt:write:" + std::to_string(nth) + ":1:" + std::to_string(SIGKILL);
}

// Where two images first differ; "" when they are byte-identical.
std::string FirstDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  if (a.size() != b.size())
    return "the sizes differ: " + std::to_string(a.size()) + " and " + std::to_string(b.size());
  const auto at = std::mismatch(a.begin(), a.end(), b.begin());
  if (at.first == a.end()) return "";
  const size_t offset = static_cast<size_t>(at.first - a.begin());
  return "they differ first at byte " + std::to_string(offset) + " (sector " +
         std::to_string(offset / 512) + ")";
}

uint32_t Writes(const std::vector<TracedCall>& calls) {
  return static_cast<uint32_t>(std::count_if(
      calls.begin(), calls.end(), [](const TracedCall& c) { return c.kind == LayerCall::Write; }));
}

bool Exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// A refusal's message: one line on standard error that begins with the program's name.
void ExpectOneLine(const std::string& err, const std::string& what) {
  EXPECT_EQ(err.compare(0, 12, "orvel-sort: "), 0) << what << ": " << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << what << ": " << err;
  EXPECT_EQ(err.back(), '\n') << what << ": " << err;
}

void ZeroSector(const std::string& image, uint64_t sector) {
  MustRun("dd status=none bs=512 count=1 conv=notrunc if=/dev/zero of=" + ShellQuote(image) +
          " seek=" + std::to_string(sector));
}

class JournalTest : public TempFolderTest {
 protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    image = dir + "/volume.img";
    journal = dir + "/run.journal";
  }

  // Makes the image of the kind with the tree; original holds its bytes, original.img a copy.
  void MakeTheVolume(const VolumeKind& kind, const std::vector<TreeStep>& steps = ShuffledTree()) {
    MakeVolume(image, kind);
    BuildTree(image, steps, dir + "/source");
    ASSERT_FALSE(HasFailure()) << "the volume could not be made";
    CopyImage(image, dir + "/original.img");
    original = ReadBytes(image);
  }

  // The directories of a run from the root, in list order, as the image holds them now.
  std::vector<RawDirectory> Listed() {
    const FatImage fat = MustOpenFatImage(image);
    RawDirectory root;
    std::vector<RawDirectory> list;
    std::string error;
    if (!ReadRootDirectory(fat, &root, &error) || !CollectTree(fat, root, true, &list, &error))
      ADD_FAILURE() << error;
    return list;
  }

  // A fault-free journaled run of the test build on a copy of the image: its trace.
  std::vector<TracedCall> ReferenceRun(const std::vector<std::string>& more = {}) {
    const std::string copy = dir + "/reference.img";
    CopyImage(image, copy);
    std::vector<std::string> arguments = {"-j", dir + "/reference.journal"};
    arguments.insert(arguments.end(), more.begin(), more.end());
    arguments.push_back(copy);
    const ProgramResult run = RunOrvelSortTest(dir, arguments, "", dir + "/reference.trace");
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    std::vector<TracedCall> calls;
    EXPECT_TRUE(ReadTraceFile(dir + "/reference.trace", &calls));
    unlink((dir + "/reference.journal").c_str());
    return calls;
  }

  void ExpectImage(const std::vector<uint8_t>& expected, const std::string& what) {
    const std::string difference = FirstDifference(ReadBytes(image), expected);
    EXPECT_EQ(difference, "") << what;
  }

  void ExpectClean(const std::string& what) {
    std::string fsck;
    EXPECT_EQ(CheckVolume(image, &fsck), 0) << what << ":\n" << fsck;
  }

  std::string image, journal;
  std::vector<uint8_t> original;
};

// --- A power cut at every write ---------------------------------------------------------------

class PowerCut : public JournalTest, public ::testing::WithParamInterface<VolumeKind> {};

// A journaled run killed right before each of its device writes in turn, as a power cut or a
// pulled card stops it, in the middle of a batch or between two: --undo puts the whole image back
// byte for byte, and fsck.fat finds it clean. The run is made to write in batches of about 4 KiB
// of directory data, so that the cuts fall into several batches, marked and unmarked.
TEST_P(PowerCut, UndoGivesBackTheWholeVolumeAfterACutAtAnyWrite) {
  MakeTheVolume(GetParam());
  if (HasFatalFailure()) return;
  const std::vector<RawDirectory> listed = Listed();
  ASSERT_EQ(listed.size(), 5u);
  ASSERT_EQ(listed[0].longPath, "Album of the Year");
  ASSERT_GE(listed[0].clusters.size(), 2u) << "the album must span several clusters";
  const BatchBound bound(4096);
  const std::vector<TracedCall> reference = ReferenceRun();
  const uint32_t writes = Writes(reference);
  // Each directory's runs of changed sectors, once.
  size_t runs = 0;
  for (const RawDirectory& d : listed)
    runs += ChangedSectorRuns(d, ExpectedOrder(d.bytes),
                              MustOpenFatImage(image).geometry.bytesPerSector)
                .size();
  ASSERT_EQ(writes, runs) << TraceText(reference, TraceOf::Transfers);
  ASSERT_GE(writes, 6u) << "the cuts must fall inside batches";

  for (uint32_t n = 1; n <= writes; ++n) {
    const std::string what =
        "killed before write " + std::to_string(n) + " of " + std::to_string(writes);
    CopyImage(dir + "/original.img", image);
    unlink(journal.c_str());
    const ProgramResult run = RunOrvelSortTest(dir, {"-j", journal, image}, KillBeforeWrite(n));
    ASSERT_EQ(run.status, kKilled) << what << "\n" << run.out << run.err;
    EXPECT_EQ(ReadBytes(image) == original, n == 1) << what << ": the writes before the cut";
    const ProgramResult undo = RunOrvelSort({"--undo", journal, image});
    EXPECT_EQ(undo.status, 0) << what << "\n" << undo.out << undo.err;
    EXPECT_NE(undo.out.find("The journaled run did not come to its end"), std::string::npos)
        << what << "\n"
        << undo.out;
    EXPECT_EQ(undo.err, "") << what;
    ExpectImage(original, what);
    ExpectClean(what);
    if (HasFailure()) break;  // the first point that fails tells enough
  }
}

// A power cut inside a batch: the batch's records are in the journal, and any of its writes may
// have reached the card, in any order, the others not. The run is killed before the first write
// of its one batch; then, for random subsets of the batch's writes (from a fixed seed), the image
// is given those writes as the run would have made them, and --undo puts it back byte for byte.
TEST_P(PowerCut, UndoGivesBackTheVolumeWhateverPartOfTheBatchReachedIt) {
  MakeTheVolume(GetParam());
  if (HasFatalFailure()) return;
  const std::vector<TracedCall> reference = ReferenceRun();
  const std::vector<uint8_t> sorted = ReadBytes(dir + "/reference.img");
  std::vector<TracedCall> batchWrites;
  for (const TracedCall& c : reference)
    if (c.kind == LayerCall::Write) batchWrites.push_back(c);
  ASSERT_GE(batchWrites.size(), 6u);

  const ProgramResult run = RunOrvelSortTest(dir, {"-j", journal, image}, KillBeforeWrite(1));
  ASSERT_EQ(run.status, kKilled) << run.out << run.err;
  ASSERT_TRUE(ReadBytes(image) == original) << "a write reached the volume before the kill";
  JournalContents contents;
  std::string why;
  ASSERT_TRUE(ReadJournal(journal, &contents, &why)) << why;
  EXPECT_EQ(contents.records.size(), 5u);
  EXPECT_TRUE(contents.marks.empty()) << "the batch is marked before its writes";

  uint32_t seed = 20;
  for (int round = 0; round < 24; ++round) {
    std::vector<uint8_t> cut = original;
    std::string subset;
    for (size_t w = 0; w < batchWrites.size(); ++w) {
      seed = seed * 1103515245u + 12345u;
      // Rounds 0 and 1: none and all of the writes; then each write with an even chance.
      const bool reached = round == 0 ? false : round == 1 ? true : ((seed >> 16) & 1) != 0;
      if (!reached) continue;
      const size_t at = static_cast<size_t>(batchWrites[w].offset);
      std::copy(sorted.begin() + static_cast<std::ptrdiff_t>(at),
                sorted.begin() + static_cast<std::ptrdiff_t>(at + batchWrites[w].size),
                cut.begin() + static_cast<std::ptrdiff_t>(at));
      subset += " " + std::to_string(w + 1);
    }
    const std::string what = "the writes that reached the card:" + subset;
    WriteBytes(image, cut);
    const ProgramResult undo = RunOrvelSort({"--undo", journal, image});
    EXPECT_EQ(undo.status, 0) << what << "\n" << undo.out << undo.err;
    ExpectImage(original, what);
    if (HasFailure()) break;
  }
  ExpectClean("after the last undo");
}

// A SIGINT right before each device write of a journaled run in batches of about 4 KiB: the run
// finishes the batch in hand (its writes, its flush and its mark), starts no other, and ends
// with 130; every directory is then either sorted whole or as it was, the journal marks each
// batch that was written, and --undo puts the whole image back byte for byte.
TEST_P(PowerCut, AnInterruptionAtAnyWriteEndsAfterItsBatchAndIsUndone) {
  MakeTheVolume(GetParam());
  if (HasFatalFailure()) return;
  const std::vector<RawDirectory> listed = Listed();
  std::map<std::string, std::vector<uint8_t>> was, sorted;
  for (const RawDirectory& d : listed) {
    was[d.longPath] = d.bytes;
    sorted[d.longPath] = ExpectedOrder(d.bytes);
  }
  const BatchBound bound(4096);
  const uint32_t writes = Writes(ReferenceRun());
  for (uint32_t n = 1; n <= writes; ++n) {
    const std::string what =
        "SIGINT before write " + std::to_string(n) + " of " + std::to_string(writes);
    CopyImage(dir + "/original.img", image);
    unlink(journal.c_str());
    const ProgramResult run = RunOrvelSortTest(dir, {"-j", journal, image},
                                               "interrupt:write:" + std::to_string(n) + ":1:2");
    EXPECT_EQ(run.status, 130) << what << "\n" << run.out << run.err;
    size_t whole = 0;
    for (const RawDirectory& d : Listed()) {
      const bool asWas = d.bytes == was[d.longPath];
      const bool isSorted = d.bytes == sorted[d.longPath];
      EXPECT_TRUE(asWas || isSorted) << what << ": " << d.longPath << " is half written";
      whole += isSorted;
    }
    EXPECT_GT(whole, 0u) << what << ": the batch in hand was not finished";
    JournalContents contents;
    std::string why;
    ASSERT_TRUE(ReadJournal(journal, &contents, &why)) << why;
    EXPECT_TRUE(contents.ended) << what;
    ASSERT_FALSE(contents.marks.empty()) << what;
    EXPECT_EQ(contents.marks.back().last, contents.records.back().sequence)
        << what << ": the last batch is not marked";
    const ProgramResult undo = RunOrvelSort({"--undo", journal, image});
    EXPECT_EQ(undo.status, 0) << what << "\n" << undo.out << undo.err;
    ExpectImage(original, what);
    if (HasFailure()) break;
  }
}

// A write that fails in the middle of the run's one batch: what the batch wrote is put back from
// the original contents, every directory of the batch ends in error (the one whose write failed
// with its sectors), the volume is byte for byte as it was, and its journal's undo keeps it so.
TEST_P(PowerCut, AFailedWriteInABatchPutsTheWholeBatchBack) {
  MakeTheVolume(GetParam());
  if (HasFatalFailure()) return;
  const uint32_t writes = Writes(ReferenceRun());
  ASSERT_GE(writes, 6u);
  for (uint32_t n = 1; n <= writes; ++n) {
    const std::string what =
        "write " + std::to_string(n) + " of " + std::to_string(writes) + " failed";
    CopyImage(dir + "/original.img", image);
    unlink(journal.c_str());
    const ProgramResult run =
        RunOrvelSortTest(dir, {"-j", journal, image}, "fail:write:" + std::to_string(n) + ":1:29");
    EXPECT_EQ(run.status, 4) << what << "\n" << run.out << run.err;
    std::istringstream lines(run.out);
    size_t errors = 0, failed = 0;
    for (std::string line; std::getline(lines, line);) {
      errors += line.find("   error: ") != std::string::npos;
      failed += line.find("cannot be written") != std::string::npos;
    }
    EXPECT_EQ(errors, 5u) << what << "\n" << run.out;
    EXPECT_EQ(failed, 1u) << what << "\n" << run.out;
    ExpectImage(original, what + ": the batch was not put back");
    const ProgramResult undo = RunOrvelSort({"--undo", journal, image});
    EXPECT_EQ(undo.status, 0) << what << "\n" << undo.out << undo.err;
    ExpectImage(original, what + ", then undone");
    if (HasFailure()) break;
  }
}

// --- A batch that did not land whole ------------------------------------------------------------

// The notes of unfinished runs in the test's folder of journals.
std::vector<std::string> Notes() {
  std::string listing;
  RunCommand("ls -A " + ShellQuote(TestStateFolder()) + " 2>/dev/null", &listing);
  std::vector<std::string> notes;
  std::istringstream names(listing);
  for (std::string name; std::getline(names, name);)
    if (name.rfind("unfinished-", 0) == 0) notes.push_back(name);
  return notes;
}

struct TornCase {
  const char* name;
  const char* faults;
  bool torn;          // the volume may hold part of the batch
  const char* words;  // in the lines of the run
};

// A write of the run's one batch fails (its third), and then: its put-back is written, flushed and
// read back (the batch is put back); its put-back fails, as on a dying card; its put-back reports
// success but does not reach the medium, which only reading it back tells; or every write is
// dropped and the flush that follows fails. Only a batch put back whole is said to be put back and
// ends the journal; otherwise the journal keeps no end record, the note of the run stays, the run
// names its undo and exits with 4, and the next run stops as after a power cut until that undo,
// which gives back the volume byte for byte.
TEST_F(JournalTest, ABatchThatDidNotLandWholeKeepsItsNoteUntilItsUndo) {
  const TornCase kCases[] = {
      {"put back", "fail:write:3:1:29", false, "; what the batch wrote was put back"},
      {"put-back fails", "fail:write:3:100:29", true, kNotPutBackWords},
      {"put-back dropped", "fail:write:3:1:29,drop:write:4:100", true, kNotPutBackWords},
      {"flush fails after dropped writes", "drop:write:1:1000,fail:flush:1:1:29", true,
       "the volume cannot be flushed after the writes of its batch"},
  };
  MakeTheVolume(kFat32);
  if (HasFatalFailure()) return;
  ASSERT_GE(Writes(ReferenceRun()), 6u);
  const std::string undo = "orvel-sort --undo " + journal + " " + image;
  for (const TornCase& c : kCases) {
    SCOPED_TRACE(c.name);
    CopyImage(dir + "/original.img", image);
    unlink(journal.c_str());
    const ProgramResult run = RunOrvelSortTest(dir, {"-j", journal, image}, c.faults);
    EXPECT_EQ(run.status, 4) << run.out << run.err;
    EXPECT_NE(run.out.find(c.words), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("was put back") != std::string::npos, !c.torn) << run.out;
    EXPECT_EQ(LastLine(run.out), LastLine(JournalLine(journal, image))) << run.out;
    JournalContents contents;
    std::string problem;
    ASSERT_TRUE(ReadJournal(journal, &contents, &problem)) << problem;
    EXPECT_EQ(contents.ended, !c.torn);
    EXPECT_EQ(Notes().size(), c.torn ? 1u : 0u);
    const ProgramResult next = RunOrvelSort({image});
    if (!c.torn) {
      EXPECT_EQ(run.err.find("may hold part"), std::string::npos) << run.err;
      EXPECT_EQ(next.status, 0) << next.out << next.err;
      ExpectClean(c.name);
      continue;
    }
    EXPECT_EQ(run.err,
              "orvel-sort: the volume may hold part of a batch whose writes did not all "
              "reach it or could not be put back; put it back as it was before this "
              "run: " +
                  undo + " (until then, the next run on it stops)\n");
    const std::vector<uint8_t> torn = ReadBytes(image);
    EXPECT_EQ(next.status, 1) << next.out << next.err;
    EXPECT_EQ(next.err, "orvel-sort: a run on " + image +
                            " was cut off before its end, and what it wrote is still on the "
                            "volume; this run has written nothing: put the volume back first: " +
                            undo + "\n");
    EXPECT_TRUE(ReadBytes(image) == torn) << "the next run wrote to the torn volume";
    const ProgramResult back = RunOrvelSort({"--undo", journal, image});
    EXPECT_EQ(back.status, 0) << back.out << back.err;
    ExpectImage(original, std::string(c.name) + ", then undone");
    ExpectClean(c.name);
    EXPECT_TRUE(Notes().empty());
  }
}

// The journal's last writes fail: the last batch's mark, the end record, or both. The run ends
// with 4 each time, its volume sorted and whole. A journal whose every batch is marked is finished
// even without its end record: the next run removes its note with a line and goes on; one whose
// last batch is not marked and has no end record stops the next run until its undo.
TEST_F(JournalTest, AJournalWriteErrorAtTheEndFailsTheRunAndTheNextRunKnowsWhatHolds) {
  const struct {
    const char* name;
    const char* faults;  // the header's 2 calls, the batch's 5 records and flush, then the mark's
                         // write (9) and flush, the end record's write and flush
    const char* words;
    bool noted;   // the note stays
    int nextRun;  // the next run's exit status
  } kCases[] = {
      {"the mark", "fail:journal:9",
       "; the batch is on the volume but is not marked in the journal, and the run stops here",
       false, 0},
      {"the end record", "fail:journal:11", "Journal write error: ", true, 0},
      {"the mark and the end record", "fail:journal:9:2", "Journal write error: ", true, 1},
  };
  MakeTheVolume(kFat32);
  if (HasFatalFailure()) return;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    CopyImage(dir + "/original.img", image);
    unlink(journal.c_str());
    const ProgramResult run = RunOrvelSortTest(dir, {"-j", journal, image}, c.faults);
    EXPECT_EQ(run.status, 4) << run.out << run.err;
    EXPECT_NE((run.out + run.err).find(c.words), std::string::npos) << run.out << run.err;
    EXPECT_NE(run.out.find("5 sorted"), std::string::npos) << run.out;
    ExpectClean(c.name);
    const std::vector<uint8_t> sorted = ReadBytes(image);
    EXPECT_EQ(Notes().size(), c.noted ? 1u : 0u);
    const ProgramResult next = RunOrvelSort({image});
    EXPECT_EQ(next.status, c.nextRun) << next.out << next.err;
    const std::string finished = "The journal " + journal +
                                 " has no end record, but each of its batches reached the volume "
                                 "whole: its run left nothing to put back, and its note is "
                                 "removed.\n";
    EXPECT_EQ(next.out.find(finished) != std::string::npos, c.noted && c.nextRun == 0) << next.out;
    if (c.nextRun == 0) {
      EXPECT_TRUE(Notes().empty());
      EXPECT_TRUE(ReadBytes(image) == sorted) << "the sorted volume was written again";
      continue;
    }
    EXPECT_NE(next.err.find("was cut off before its end"), std::string::npos) << next.err;
    EXPECT_TRUE(ReadBytes(image) == sorted);
    const ProgramResult back = RunOrvelSort({"--undo", journal, image});
    EXPECT_EQ(back.status, 0) << back.out << back.err;
    ExpectImage(original, std::string(c.name) + ", then undone");
    EXPECT_TRUE(Notes().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, PowerCut, ::testing::ValuesIn(kVolumeKinds),
                         [](const ::testing::TestParamInfo<VolumeKind>& kind) {
                           return std::string(kind.param.name);
                         });
// FAT12, which the Linux program sorts too: 512-byte clusters, and 2 KiB ones.
INSTANTIATE_TEST_SUITE_P(Fat12Kinds, PowerCut, ::testing::Values(kFat12, kFat12Cluster2K),
                         [](const ::testing::TestParamInfo<VolumeKind>& kind) {
                           return std::string(kind.param.name);
                         });

// --- A card that drops writes -----------------------------------------------------------------

class DroppedWrites : public JournalTest, public ::testing::WithParamInterface<VolumeKind> {};

// Whether a line of the run's report says a directory is sorted.
bool SaysSorted(const std::string& out) {
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);)
    if (line.size() > 8 && line.compare(line.size() - 8, 8, "  sorted") == 0) return true;
  return false;
}

// A card that reports writes as done and keeps the old contents (the faults facility's drop), at
// each write of the batch in turn, at two in a row (the second of the last the first of the
// put-back's), and at every write (a card gone read-only without a word). The run reads the batch
// back after its flush and finds it: the batch is put back, no directory is said to be sorted,
// their lines say that the card did not keep what was written, and the run stops with exit
// status 4. The volume is as it was, or the run names the journal's undo, which puts it back.
TEST_P(DroppedWrites, AreReadBackPutBackAndStopTheRun) {
  MakeTheVolume(GetParam());
  if (HasFatalFailure()) return;
  const uint32_t writes = Writes(ReferenceRun());
  ASSERT_GE(writes, 3u);
  std::vector<std::pair<uint32_t, uint32_t>> drops;  // the first write dropped, how many
  for (uint32_t n = 1; n <= writes; ++n) drops.emplace_back(n, 1);
  for (uint32_t n = 1; n <= writes; ++n) drops.emplace_back(n, 2);
  drops.emplace_back(1, 100000);
  const std::string notKept = "error: the card did not keep what was written (";
  for (const auto& [nth, times] : drops) {
    const std::string what = "writes " + std::to_string(nth) + " to " +
                             std::to_string(nth + times - 1) + " dropped, of " +
                             std::to_string(writes);
    CopyImage(dir + "/original.img", image);
    unlink(journal.c_str());
    const ProgramResult run =
        RunOrvelSortTest(dir, {"-j", journal, image},
                         "drop:write:" + std::to_string(nth) + ":" + std::to_string(times));
    EXPECT_EQ(run.status, 4) << what << "\n" << run.out << run.err;
    EXPECT_FALSE(SaysSorted(run.out)) << what << "\n" << run.out;
    EXPECT_NE(run.out.find(notKept), std::string::npos) << what << "\n" << run.out;
    EXPECT_NE(run.out.find("it may be failing or counterfeit"), std::string::npos) << run.out;
    if (ReadBytes(image) == original) {
      EXPECT_EQ(run.out.find("the put-back did not hold either"), std::string::npos) << run.out;
    } else {
      EXPECT_NE(run.out.find("the put-back did not hold either"), std::string::npos) << what << "\n"
                                                                                     << run.out;
      EXPECT_NE(run.err.find("orvel-sort --undo " + journal + " " + image), std::string::npos)
          << what << "\n"
          << run.err;
      const ProgramResult undo = RunOrvelSort({"--undo", journal, image});
      EXPECT_EQ(undo.status, 0) << what << "\n" << undo.out << undo.err;
      ExpectImage(original, what + ", then undone");
    }
    if (times > writes) {
      ExpectImage(original, "a card that keeps no write");
      EXPECT_EQ(run.err, "") << what;
    }
    if (HasFailure()) break;
  }

  // Without a journal each directory is a batch: the first one's writes are dropped, it is put
  // back and the run stops there, with nothing changed.
  CopyImage(dir + "/original.img", image);
  const ProgramResult run = RunOrvelSortTest(dir, {"--no-journal", image}, "drop:write:1:100000");
  EXPECT_EQ(run.status, 4) << run.out << run.err;
  EXPECT_FALSE(SaysSorted(run.out)) << run.out;
  const size_t first = run.out.find(notKept);
  EXPECT_NE(first, std::string::npos) << run.out;
  EXPECT_EQ(run.out.find(notKept, first + 1), std::string::npos) << "one line: " << run.out;
  EXPECT_EQ(run.err, "");
  ExpectImage(original, "a card that keeps no write, without a journal");
}

INSTANTIATE_TEST_SUITE_P(Kinds, DroppedWrites, ::testing::ValuesIn(kVolumeKinds),
                         [](const ::testing::TestParamInfo<VolumeKind>& kind) {
                           return std::string(kind.param.name);
                         });

// --- A run that completes ---------------------------------------------------------------------

class CompletedRun : public JournalTest, public ::testing::WithParamInterface<VolumeKind> {};

// A journaled run that completes names its journal and the undo command in its last line; that
// command, as given, puts the volume back, and a second undo changes nothing. An undo that is
// itself cut off at any of its writes is finished by the next one.
TEST_P(CompletedRun, UndoPutsTheVolumeBackAndUndoingAgainIsHarmless) {
  MakeTheVolume(GetParam());
  if (HasFatalFailure()) return;
  journal = dir + "/first run.journal";  // a name the undo command must quote
  const ProgramResult run = RunOrvelSort({"-j", journal, image});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const std::string command = "orvel-sort --undo '" + journal + "' " + image;
  ASSERT_EQ(LastLine(run.out),
            "The journal of this run is " + journal + "; to undo the run: " + command);
  EXPECT_EQ(run.err, "");
  const std::vector<uint8_t> sorted = ReadBytes(image);
  ASSERT_FALSE(sorted == original) << "the run changed nothing";
  CopyImage(image, dir + "/sorted.img");

  // The run never wrote sector 0, so the undo does not name it.
  const std::string undone = "Putting back 5 directories from " + journal +
                             ".\nThe volume is as it was before the journaled run.\n";
  std::string output;
  EXPECT_EQ(RunCommand(ShellQuote(ORVEL_BINARY) + command.substr(10), &output), 0) << output;
  EXPECT_EQ(output, undone);
  ExpectImage(original, "the undo command of the run's last line");
  // Undone a second time, the volume already holds every original sector: nothing is written.
  const ProgramResult again =
      RunOrvelSortTest(dir, {"--undo", journal, image}, "", dir + "/again.trace");
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out,
            "The volume is already as it was before the journaled run: nothing was written.\n");
  EXPECT_EQ(again.err, "");
  std::vector<TracedCall> againCalls;
  ASSERT_TRUE(ReadTraceFile(dir + "/again.trace", &againCalls));
  EXPECT_EQ(Writes(againCalls), 0u) << "the second undo wrote";
  ExpectImage(original, "a second undo");
  ExpectClean("after the undo");

  // The undo of the sorted volume, cut off before each of its writes, and then run again.
  CopyImage(dir + "/sorted.img", image);
  ASSERT_EQ(RunOrvelSortTest(dir, {"--undo", journal, image}, "", dir + "/undo.trace").status, 0);
  std::vector<TracedCall> calls;
  ASSERT_TRUE(ReadTraceFile(dir + "/undo.trace", &calls));
  const uint32_t writes = Writes(calls);
  ASSERT_GE(writes, 5u) << "five directories";
  // Sector 0 holds what the journal keeps of it: the undo does not write it.
  for (const TracedCall& c : calls)
    EXPECT_FALSE(c.kind == LayerCall::Write && c.offset == 0) << "the undo wrote sector 0";
  for (uint32_t n = 1; n <= writes; ++n) {
    const std::string what = "the undo killed before write " + std::to_string(n);
    CopyImage(dir + "/sorted.img", image);
    ASSERT_EQ(RunOrvelSortTest(dir, {"--undo", journal, image}, KillBeforeWrite(n)).status, kKilled)
        << what;
    const ProgramResult next = RunOrvelSort({"--undo", journal, image});
    EXPECT_EQ(next.status, 0) << what << "\n" << next.out << next.err;
    ExpectImage(original, what);
    if (HasFailure()) break;
  }
}

// A journal of format 3 as the program wrote it while each record held its directory's whole
// clusters (the FAT16 root region whole) still undoes, byte for byte: after the run, and over a
// volume that holds some directories sorted and others not, as a cut inside the batch leaves it.
// The run's own journal holds the sectors that it changed, and each directory's first.
TEST_P(CompletedRun, AJournalOfWholeClustersStillUndoes) {
  MakeTheVolume(GetParam());
  if (HasFatalFailure()) return;
  const FatImage fat = MustOpenFatImage(image);
  const uint32_t sectorSize = fat.geometry.bytesPerSector;
  std::map<uint32_t, WholeUnits> units;
  for (const RawDirectory& d : Listed()) {
    WholeUnits u;
    if (d.clusters.empty()) {
      u.first = {static_cast<uint32_t>(d.ranges.front().offset / sectorSize)};
      u.sectors = static_cast<uint32_t>(d.bytes.size() / sectorSize);
    } else {
      for (const uint32_t c : d.clusters) u.first.push_back(ClusterSector(fat, c));
      u.sectors = fat.geometry.sectorsPerCluster;
    }
    units[u.first[0]] = u;
  }
  ASSERT_EQ(RunOrvelSort({"-j", journal, image}).status, 0);
  const std::vector<uint8_t> sorted = ReadBytes(image);
  JournalContents now;
  std::string why;
  ASSERT_TRUE(ReadJournal(journal, &now, &why)) << why;
  uint64_t sectorsKept = 0;
  for (const JournalRecord& r : now.records) {
    EXPECT_EQ(r.unitSectors, 1u) << "record " << r.sequence << " holds more than sectors";
    sectorsKept += r.unitSector.size();
  }
  const std::string old = dir + "/whole.journal";
  WriteBytes(old, AsWholeUnitJournal(ReadBytes(journal), units, original, sorted));
  JournalContents whole;
  ASSERT_TRUE(ReadJournal(old, &whole, &why)) << why;
  ASSERT_EQ(whole.version, 3u);
  ASSERT_EQ(whole.records.size(), now.records.size());
  uint64_t sectorsWhole = 0;
  for (const JournalRecord& r : whole.records)
    sectorsWhole += uint64_t{r.unitSectors} * r.unitSector.size();
  EXPECT_LE(sectorsKept, sectorsWhole);

  ProgramResult undo = RunOrvelSort({"--undo", old, image});
  EXPECT_EQ(undo.status, 0) << undo.out << undo.err;
  ExpectImage(original, "the undo of a journal of whole clusters");
  ExpectClean("after the undo of a journal of whole clusters");

  // Every other record's directory sorted, the others as they were.
  std::vector<uint8_t> mixed = sorted;
  for (size_t r = 0; r < whole.records.size(); r += 2)
    for (const uint32_t first : whole.records[r].unitSector) {
      const size_t at = size_t{first} * sectorSize;
      const size_t bytes = size_t{whole.records[r].unitSectors} * sectorSize;
      std::copy(original.begin() + static_cast<std::ptrdiff_t>(at),
                original.begin() + static_cast<std::ptrdiff_t>(at + bytes),
                mixed.begin() + static_cast<std::ptrdiff_t>(at));
    }
  WriteBytes(image, mixed);
  undo = RunOrvelSort({"--undo", old, image});
  EXPECT_EQ(undo.status, 0) << undo.out << undo.err;
  ExpectImage(original, "the undo of a journal of whole clusters over a batch cut short");
}

INSTANTIATE_TEST_SUITE_P(Kinds, CompletedRun, ::testing::ValuesIn(kVolumeKinds),
                         [](const ::testing::TestParamInfo<VolumeKind>& kind) {
                           return std::string(kind.param.name);
                         });
// FAT12, which the Linux program sorts too: 512-byte clusters, and 2 KiB ones.
INSTANTIATE_TEST_SUITE_P(Fat12Kinds, CompletedRun, ::testing::Values(kFat12, kFat12Cluster2K),
                         [](const ::testing::TestParamInfo<VolumeKind>& kind) {
                           return std::string(kind.param.name);
                         });

// Ctrl+C (or any signal that asks the program to stop) during an undo, before each of its writes
// in turn: the directory in hand is written to its end, no other is begun, sector 0 is written
// all the same, and the program says so and exits with 130 (with 0 when the directory in hand
// was the last: the undo is then whole). Every directory then holds either
// its sorted or its original contents whole, fsck.fat finds the volume clean, and the same undo
// run again finishes the job.
TEST_P(CompletedRun, AnInterruptedUndoEndsBetweenTwoDirectories) {
  MakeTheVolume(GetParam());
  if (HasFatalFailure()) return;
  ASSERT_EQ(RunOrvelSort({"-j", journal, image}).status, 0);
  const std::vector<uint8_t> sorted = ReadBytes(image);
  CopyImage(image, dir + "/sorted.img");
  JournalContents contents;
  std::string problem;
  ASSERT_TRUE(ReadJournal(journal, &contents, &problem)) << problem;
  ASSERT_EQ(contents.records.size(), 5u);

  ASSERT_EQ(RunOrvelSortTest(dir, {"--undo", journal, image}, "", dir + "/undo.trace").status, 0);
  std::vector<TracedCall> calls;
  ASSERT_TRUE(ReadTraceFile(dir + "/undo.trace", &calls));
  const uint32_t writes = Writes(calls);
  uint32_t interrupted = 0;
  for (uint32_t n = 1; n < writes; ++n) {  // the last write is sector 0's
    const std::string what = "the undo interrupted before write " + std::to_string(n);
    CopyImage(dir + "/sorted.img", image);
    const ProgramResult undo = RunOrvelSortTest(dir, {"--undo", journal, image},
                                                "interrupt:write:" + std::to_string(n) + ":1:2");
    EXPECT_EQ(undo.err, "") << what;
    if (undo.status == 0) {
      // The signal came while the last directory was put back, which was then finished.
      ExpectImage(original, what + ", during the last directory");
      continue;
    }
    ++interrupted;
    ASSERT_EQ(undo.status, 128 + SIGINT) << what << "\n" << undo.out << undo.err;
    EXPECT_NE(undo.out.find("The undo was interrupted: "), std::string::npos) << what;
    const std::vector<uint8_t> now = ReadBytes(image);
    ASSERT_EQ(now.size(), original.size());
    EXPECT_TRUE(std::equal(now.begin(), now.begin() + 512, original.begin()))
        << what << ": sector 0 is not the original";
    // Each recorded directory whole, in one of its two versions; nothing else changed.
    std::vector<bool> recorded(now.size() / 512, false);
    for (const JournalRecord& record : contents.records) {
      bool asSorted = true, asOriginal = true;
      for (uint32_t first : record.unitSector)
        for (uint32_t k = 0; k < record.unitSectors; ++k) {
          const size_t at = (size_t{first} + k) * 512;
          recorded[first + k] = true;
          asSorted = asSorted && std::equal(now.begin() + static_cast<std::ptrdiff_t>(at),
                                            now.begin() + static_cast<std::ptrdiff_t>(at + 512),
                                            sorted.begin() + static_cast<std::ptrdiff_t>(at));
          asOriginal = asOriginal && std::equal(now.begin() + static_cast<std::ptrdiff_t>(at),
                                                now.begin() + static_cast<std::ptrdiff_t>(at + 512),
                                                original.begin() + static_cast<std::ptrdiff_t>(at));
        }
      EXPECT_TRUE(asSorted || asOriginal)
          << what << ": record " << record.sequence << " is half put back";
    }
    for (size_t sector = 1; sector < recorded.size(); ++sector) {
      if (recorded[sector]) continue;
      EXPECT_TRUE(std::equal(now.begin() + static_cast<std::ptrdiff_t>(sector * 512),
                             now.begin() + static_cast<std::ptrdiff_t>(sector * 512 + 512),
                             original.begin() + static_cast<std::ptrdiff_t>(sector * 512)))
          << what << ": sector " << sector << " was written";
    }
    ExpectClean(what);
    EXPECT_EQ(RunOrvelSort({"--undo", journal, image}).status, 0) << what;
    ExpectImage(original, what + ", then undone again");
    if (HasFailure()) break;
  }
  EXPECT_GT(interrupted, 0u) << "no interruption ended an undo early";
}

// A run that writes no directory keeps no journal, and says so in its last line: every directory
// left alone by the digit rule. A start directory that is not there stops the program before
// a journal is made.
TEST_F(JournalTest, ARunThatWritesNothingKeepsNoJournal) {
  const struct {
    const char* name;
    std::vector<TreeStep> steps;
    const char* directory;
    int status;
  } cases[] = {
      {"DigitRule",
       {{TreeStep::MakeDir, "01 Disc", {}},
        {TreeStep::PutFiles, "01 Disc", {"02 Two.mp3", "01 One.mp3"}},
        {TreeStep::PutFiles, "", {"03 Three.mp3"}}},
       "",
       0},
      {"StartDirectoryMissing", ShuffledTree(), "Missing", 4},
  };
  for (const auto& c : cases) {
    MakeTheVolume(kFat16, c.steps);
    std::vector<std::string> arguments = {"--journal", journal, image};
    if (*c.directory != 0) arguments.push_back(c.directory);
    const ProgramResult run = RunOrvelSort(arguments);
    EXPECT_EQ(run.status, c.status) << c.name << "\n" << run.out << run.err;
    if (*c.directory == 0)
      EXPECT_EQ(LastLine(run.out),
                "Nothing was written to the volume, so the journal " + journal + " is not kept.")
          << c.name;
    else
      EXPECT_EQ(run.err, "orvel-sort: no directory /Missing on the volume; not found\n") << c.name;
    EXPECT_FALSE(Exists(journal)) << c.name;
    ExpectImage(original, c.name);
  }
}

// --- Refusals -----------------------------------------------------------------------------------

std::vector<uint8_t> Cut(std::vector<uint8_t> bytes, size_t size) {
  bytes.resize(size);
  return bytes;
}

std::vector<uint8_t> Flipped(std::vector<uint8_t> bytes, size_t at) {
  bytes.at(at) ^= 0x10;
  return bytes;
}

// An existing journal file is refused before anything of the volume is read, and stays as it
// was; a journal of another volume, a cut or damaged journal is refused by --undo, which then
// writes nothing. A last record cut short, as a power cut while it is appended leaves it, is
// passed over with a note, and the undo gives back the volume.
TEST_F(JournalTest, ForeignOrDamagedJournalsAreRefusedAndNothingIsWritten) {
  MakeTheVolume(kFat32);
  if (HasFatalFailure()) return;

  // An existing file.
  const std::vector<uint8_t> kept = {'k', 'e', 'e', 'p', '\n'};
  WriteBytes(journal, kept);
  ProgramResult run =
      RunOrvelSortTest(dir, {"--journal", journal, image}, "", dir + "/refused.trace");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "orvel-sort: the journal " + journal +
                         " exists already; a journal is never overwritten\n");
  std::vector<TracedCall> calls;
  ASSERT_TRUE(ReadTraceFile(dir + "/refused.trace", &calls));
  EXPECT_EQ(TraceText(calls), "") << "the volume was used before the journal was refused";
  EXPECT_TRUE(ReadBytes(journal) == kept);
  ExpectImage(original, "an existing journal");
  unlink(journal.c_str());

  // A run that writes five directories, and its journal.
  const std::vector<RawDirectory> listed = Listed();
  const std::vector<TracedCall> reference = ReferenceRun();
  run = RunOrvelSort({"-j", journal, image});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const std::vector<uint8_t> sorted = ReadBytes(image);
  const std::vector<uint8_t> bytes = ReadBytes(journal);
  const size_t header = JournalHeaderBytes(512);  // fields, sector 0, CRC-32
  ASSERT_GT(bytes.size(), header + 5 * 512);

  // Other volumes: another serial number (as sector 0 shows it, or the backup boot sector when
  // sector 0 is blank), another size.
  const std::string otherSerial = dir + "/other-serial.img";
  MakeVolume(otherSerial, kFat32, "-i 0BADF00D");
  const std::string otherBlank = dir + "/other-blank.img";
  CopyImage(otherSerial, otherBlank);
  ZeroSector(otherBlank, 0);
  const std::string otherSize = dir + "/other-size.img";
  MakeVolume(otherSize, 32, kFat32.sizeKiB + 1024);
  const std::string damaged = dir + "/damaged.journal";

  const struct {
    const char* name;
    std::vector<uint8_t> journal;
    std::string volume;
    std::string reason;  // after "orvel-sort: JOURNAL: ", before "; nothing was written"
  } cases[] = {
      {"AnotherSerial", bytes, otherSerial,
       "the journal belongs to another volume: it was made on FAT32, 512-byte sectors, 1 sector "
       "per cluster, 80000 sectors"},
      {"AnotherSerialSector0Blank", bytes, otherBlank, "the volume's backup boot sector is FAT32"},
      {"AnotherSize", bytes, otherSize,
       "the volume holds 82048 sectors, the journal's volume 80000: the journal belongs to "
       "another volume"},
      {"CutInsideTheHeader", Cut(bytes, 300), image, "the journal's header is cut short"},
      {"HeaderFlipped", Flipped(bytes, kJournalSector0Offset + kBootLabel32Offset), image,
       "the journal's header fails its CRC-32 check"},
      {"EarlyRecordFlipped", Flipped(bytes, header + 32 + 4 * 8 + 700), image,
       "record 1 (at byte 584) is damaged: it fails its CRC-32 check, and sound records follow "
       "it"},
  };
  for (const auto& c : cases) {
    WriteBytes(damaged, c.journal);
    const std::vector<uint8_t> before = ReadBytes(c.volume);
    const ProgramResult undo = RunOrvelSort({"--undo", damaged, c.volume});
    EXPECT_EQ(undo.status, 1) << c.name << "\n" << undo.out << undo.err;
    EXPECT_EQ(undo.out, "") << c.name;
    ExpectOneLine(undo.err, c.name);
    const std::string start = "orvel-sort: " + damaged + ": ";
    EXPECT_EQ(undo.err.compare(0, start.size(), start), 0) << c.name << ": " << undo.err;
    EXPECT_NE(undo.err.find(c.reason), std::string::npos) << c.name << ": " << undo.err;
    EXPECT_NE(undo.err.find("; nothing was written\n"), std::string::npos) << c.name;
    EXPECT_EQ(FirstDifference(ReadBytes(c.volume), before), "") << c.name << ": written";
  }
  ExpectImage(sorted, "the refused undos");

  // Cut right before the first write of the run's one batch: the record of the last directory
  // (the root) is the last one of the journal, and loses its last bytes as a power cut while the
  // batch's records are flushed would.
  ASSERT_TRUE(listed.back().isRoot);
  CopyImage(dir + "/original.img", image);
  unlink(journal.c_str());
  run = RunOrvelSortTest(dir, {"-j", journal, image}, KillBeforeWrite(1));
  ASSERT_EQ(run.status, kKilled) << run.out << run.err;
  ASSERT_EQ(truncate(journal.c_str(), static_cast<off_t>(ReadBytes(journal).size() - 3)), 0);
  const ProgramResult undo = RunOrvelSort({"--undo", journal, image});
  EXPECT_EQ(undo.status, 0) << undo.out << undo.err;
  // The run was killed before its first write to the volume: the volume is as it was.
  EXPECT_NE(undo.out.find("The volume is already as it was before the journaled run: nothing was "
                          "written."),
            std::string::npos)
      << undo.out;
  EXPECT_NE(undo.out.find("is cut short, as a power cut leaves it"), std::string::npos) << undo.out;
  ExpectImage(original, "the undo of a journal whose last record is cut short");
  ExpectClean("the undo of a journal whose last record is cut short");
}

// --- The boot sector brought back
// ------------------------------------------------------------------

struct RepairCase {
  const char* name;
  VolumeKind kind;
  std::vector<uint64_t> zeroed;  // the sectors blanked before the repair
  bool journaled;                // a journaled run came first, and its journal is given
  int status;
  bool restored;  // sector 0 is written back
};

void PrintTo(const RepairCase& c, std::ostream* os) { *os << c.name; }

const RepairCase kRepairs[] = {
    {"Fat32Sector0Blank", kFat32, {0}, false, 0, true},
    {"Fat32Sector0BlankFromTheJournal", kFat32, {0}, true, 0, true},
    {"Fat32BackupBlankToo", kFat32, {0, 6}, false, 1, false},
    {"Fat32BackupBlankTooFromTheJournal", kFat32, {0, 6}, true, 0, true},
    {"Fat16Sector0Blank", kFat16, {0}, false, 1, false},
    {"Fat16Sector0BlankFromTheJournal", kFat16, {0}, true, 0, true},
    {"Fat16Sector0Valid", kFat16, {}, false, 0, false},
    {"Fat32Sector0ValidWithAJournal", kFat32, {}, true, 0, false},
    {"Fat12Sector0Blank", kFat12, {0}, false, 1, false},
    {"Fat12Sector0BlankFromTheJournal", kFat12, {0}, true, 0, true},
    {"Fat12Sector0Valid", kFat12, {}, false, 0, false},
};

class RepairBoot : public JournalTest, public ::testing::WithParamInterface<RepairCase> {};

// --repair-boot writes sector 0 and nothing else: from the FAT32 backup boot sector, or from the
// journal of an earlier run; a FAT12 or FAT16 volume without a journal, or a FAT32 one whose backup
// is gone too, is refused with the reason and one line; a valid sector 0 is left alone with one
// line. A restored volume is clean for fsck.fat and is sorted again.
TEST_P(RepairBoot, BringsBackSector0AndWritesNothingElse) {
  const RepairCase& c = GetParam();
  MakeTheVolume(c.kind);
  if (HasFatalFailure()) return;
  std::vector<std::string> arguments = {"--repair-boot"};
  if (c.journaled) {
    const ProgramResult run = RunOrvelSort({"-j", journal, image});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    arguments.insert(arguments.end(), {"--journal", journal});
  }
  arguments.push_back(image);
  std::vector<uint8_t> expected = ReadBytes(image);  // sector 0 as it is to be
  for (uint64_t sector : c.zeroed) ZeroSector(image, sector);
  const std::vector<uint8_t> damaged = ReadBytes(image);
  for (uint64_t sector : c.zeroed)  // the repair writes sector 0 alone
    if (sector != 0)
      std::fill_n(expected.begin() + static_cast<std::ptrdiff_t>(sector * 512), 512, 0);

  const ProgramResult repair = RunOrvelSort(arguments);
  EXPECT_EQ(repair.status, c.status) << repair.out << repair.err;
  if (c.status != 0) {
    EXPECT_EQ(repair.out, "");
    ExpectOneLine(repair.err, c.name);
    EXPECT_NE(repair.err.find("sector 0 holds no FAT boot sector"), std::string::npos)
        << repair.err;
    ExpectImage(damaged, "a refused repair");
    return;
  }
  EXPECT_EQ(repair.err, "");
  if (!c.restored) {
    const std::string start = "Sector 0 of " + image + " is a FAT boot sector (FAT" +
                              std::to_string(c.kind.fatBits) + ", ";
    EXPECT_EQ(repair.out.compare(0, start.size(), start), 0) << repair.out;
    const std::string end = "; it is left alone.\n";
    EXPECT_TRUE(repair.out.size() > end.size() &&
                repair.out.compare(repair.out.size() - end.size(), end.size(), end) == 0)
        << repair.out;
    EXPECT_EQ(std::count(repair.out.begin(), repair.out.end(), '\n'), 1) << repair.out;
    ExpectImage(damaged, "a valid sector 0");
    return;
  }
  EXPECT_EQ(LastLine(repair.out), "Sector 0 of " + image + " is restored.") << repair.out;
  EXPECT_NE(repair.out.find(c.journaled ? "The journal " + journal + " holds sector 0"
                                        : std::string("Found the backup boot sector at sector 6")),
            std::string::npos)
      << repair.out;
  ExpectImage(expected, "the repaired volume");
  if (std::find(c.zeroed.begin(), c.zeroed.end(), 6) == c.zeroed.end()) ExpectClean(c.name);
  const ProgramResult again = RunOrvelSort({image});
  EXPECT_EQ(again.status, 0) << again.out << again.err;
}

INSTANTIATE_TEST_SUITE_P(Cases, RepairBoot, ::testing::ValuesIn(kRepairs),
                         [](const ::testing::TestParamInfo<RepairCase>& c) {
                           return std::string(c.param.name);
                         });

// --- Whole disks
// ----------------------------------------------------------------------------------

constexpr uint64_t kFirstStart = 2048;
constexpr uint64_t kSecondStart = 43008;
constexpr uint64_t kSecondSectors = 80000;

// A journaled run on partition 2 of a disk image, cut in its middle or before its last write:
// --undo with the disk image and no --partition finds the partition where the journal says it
// begins, and gives back the whole disk image byte for byte; --partition 1 is refused.
TEST_F(JournalTest, UndoOnAWholeDiskFindsThePartitionOfTheJournal) {
  const std::string disk = dir + "/disk.img";
  MakeDisk(disk, 64,
           "label: dos\nstart=" + std::to_string(kFirstStart) +
               ", size=16384, type=6\nstart=" + std::to_string(kSecondStart) +
               ", size=" + std::to_string(kSecondSectors) + ", type=c\n");
  FormatPartition(disk, 16, kFirstStart, 20000);
  FormatPartition(disk, 32, kSecondStart, static_cast<int>(kSecondSectors / 2));
  BuildTree(PartitionSpec(disk, kFirstStart), {{TreeStep::PutFiles, "", {"Zeta.txt", "Beta.txt"}}},
            dir + "/first");
  BuildTree(PartitionSpec(disk, kSecondStart), ShuffledTree(), dir + "/second");
  ASSERT_FALSE(HasFailure());
  image = disk;
  CopyImage(disk, dir + "/original.img");
  original = ReadBytes(disk);
  const uint32_t writes = Writes(ReferenceRun({"-p", "2"}));
  ASSERT_GE(writes, 4u) << "a write for each run of the directories' changed sectors";

  for (uint32_t n : {writes / 2, writes}) {
    const std::string what =
        "killed before write " + std::to_string(n) + " of " + std::to_string(writes);
    CopyImage(dir + "/original.img", disk);
    unlink(journal.c_str());
    const ProgramResult run =
        RunOrvelSortTest(dir, {"-p", "2", "-j", journal, disk}, KillBeforeWrite(n));
    ASSERT_EQ(run.status, kKilled) << what << "\n" << run.out << run.err;
    ASSERT_FALSE(ReadBytes(disk) == original) << what;
    const std::vector<uint8_t> cut = ReadBytes(disk);
    const ProgramResult wrong = RunOrvelSort({"--undo", journal, "-p", "1", disk});
    EXPECT_EQ(wrong.status, 1) << wrong.out << wrong.err;
    EXPECT_EQ(wrong.err, "orvel-sort: partition 1 of " + disk + " begins at byte " +
                             std::to_string(kFirstStart * 512) + ", the journal's volume at byte " +
                             std::to_string(kSecondStart * 512) + "\n");
    EXPECT_TRUE(ReadBytes(disk) == cut) << what << ": the refused undo wrote";
    const ProgramResult undo = RunOrvelSort({"--undo", journal, disk});
    EXPECT_EQ(undo.status, 0) << what << "\n" << undo.out << undo.err;
    const std::string partition = "Partition 2: sectors " + std::to_string(kSecondStart) + " to " +
                                  std::to_string(kSecondStart + kSecondSectors - 1) + ".\n";
    EXPECT_EQ(undo.out.compare(0, partition.size(), partition), 0) << undo.out;
    ExpectImage(original, what);
  }
}

// --- Where the journal may lie ----------------------------------------------------------------

// The journal in a folder on another partition of the volume's disk (mounted there) is refused
// before anything is read, for the partition's node and for the whole disk with --partition, and
// so is the folder of journals there; the same run with the journal on another disk sorts, and
// its undo gives back the partition.
TEST_F(JournalTest, AJournalOnTheDiskOfTheVolumeIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "loop devices and mounts need root";
  const std::string disk = dir + "/disk.img";
  MakeDisk(disk, 64,
           "label: dos\nstart=2048, size=40960, type=6\nstart=43008, size=40960, type=83\n");
  FormatPartition(disk, 16, 2048, 20480);
  BuildTree(PartitionSpec(disk, 2048), ShuffledTree(), dir + "/source");
  ASSERT_FALSE(HasFailure());
  LoopDevice loop;
  std::string why;
  if (!loop.Attach(disk, "-P", &why)) GTEST_SKIP() << why;
  const std::string first = loop.Partition(1);
  const std::string second = loop.Partition(2);
  ASSERT_FALSE(first.empty() || second.empty()) << "no partition nodes for " << loop.path;
  const bool ext2 = RunCommand("PATH=$PATH:/usr/sbin:/sbin command -v mkfs.ext2") == 0;
  MustRun("PATH=$PATH:/usr/sbin:/sbin " + std::string(ext2 ? "mkfs.ext2 -q " : "mkfs.fat ") +
          ShellQuote(second));
  const std::string point = dir + "/mnt";
  ASSERT_EQ(mkdir(point.c_str(), 0755), 0);
  Mounted mounted;
  std::string output;
  ASSERT_EQ(RunCommand("mount " + ShellQuote(second) + " " + ShellQuote(point), &output), 0)
      << output;
  mounted.point = point;
  const std::vector<uint8_t> before = ReadBytes(first);
  ASSERT_EQ(before.size(), 40960u * 512);

  const std::string onTheDisk = point + "/run.journal";
  const struct {
    std::vector<std::string> arguments;
    std::string volume;
  } cases[] = {
      {{"-j", onTheDisk, first}, first},
      {{"-j", onTheDisk, "-p", "1", loop.path}, loop.path},
  };
  for (const auto& c : cases) {
    const ProgramResult run = RunOrvelSort(c.arguments);
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "orvel-sort: the journal " + onTheDisk +
                           " would lie on the disk that holds " + c.volume +
                           "; put it on another disk\n");
    EXPECT_FALSE(Exists(onTheDisk));
    EXPECT_TRUE(ReadBytes(first) == before) << c.volume << ": written";
  }

  // The folder of journals on that disk: refused alike, with the ways out named.
  const std::string state = point + "/state";
  ProgramResult run = RunOrvelSort({first}, "env XDG_STATE_HOME=" + ShellQuote(state));
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "orvel-sort: the journal of this run would lie in " + state +
                         "/orvel-sort, on the disk that holds " + first +
                         "; keep it on another disk with --journal FILE, or run without one with "
                         "--no-journal\n");
  EXPECT_TRUE(ReadBytes(first) == before) << "written with the folder of journals on the disk";
  EXPECT_FALSE(Exists(state)) << "the folder of journals was made on the volume's disk";

  run = RunOrvelSort({"-j", journal, first});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_FALSE(ReadBytes(first) == before) << "the run with the journal off the disk wrote nothing";
  run = RunOrvelSort({"--undo", journal, first});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(FirstDifference(ReadBytes(first), before), "") << "the undo on the partition node";
}

// --- A journal that cannot be written -------------------------------------------------------

struct FullCase {
  const char* name;
  bool bigFirst;      // the directory whose record does not fit is the first of the list
  int fillerKiB;      // a file that takes space on the journal's file system
  bool freeTheSpace;  // the filler is removed before the run ends, so that its end record fits
};

void PrintTo(const FullCase& c, std::ostream* os) { *os << c.name; }

const FullCase kFull[] = {
    {"FirstDirectory", true, 0, false},
    {"SecondDirectory", false, 0, false},
    {"SpaceFreedBeforeTheEnd", false, 4, true},
};

class JournalFull : public JournalTest, public ::testing::WithParamInterface<FullCase> {};

// The journal lies on a file system of 12 KiB (a tmpfs mounted by the test) that holds its header
// and the record of a small directory but not that of a directory of 40 clusters: the run prints
// "Journal write error", touches no directory from there on, stops and exits with 4. The volume
// is as it was, or, when a directory was written before, the journal undoes it, also when space
// came back before the run ended.
TEST_P(JournalFull, StopsTheRunBeforeTheDirectoryIsTouched) {
  const FullCase& c = GetParam();
  if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  std::vector<std::string> big;
  for (int i = 0; i < 150; ++i)
    big.push_back("Track number " + std::to_string((i * 37) % 150) + " of the long album.mp3");
  std::vector<TreeStep> steps = {{TreeStep::MakeDir, "Small", {}},
                                 {TreeStep::MakeDir, "Big Album", {}},
                                 {TreeStep::PutFiles, "Small", {"Zeta.txt", "Alpha.txt"}},
                                 {TreeStep::PutFiles, "Big Album", big}};
  if (c.bigFirst) std::swap(steps[0], steps[1]);
  MakeTheVolume(kFat32, steps);
  if (HasFatalFailure()) return;
  const std::vector<RawDirectory> listed = Listed();
  ASSERT_EQ(listed[c.bigFirst ? 0 : 1].longPath, "Big Album");
  ASSERT_GT(listed[c.bigFirst ? 0 : 1].bytes.size(), 12u * 1024);

  const std::string point = dir + "/small";
  ASSERT_EQ(mkdir(point.c_str(), 0755), 0);
  Mounted mounted;
  std::string output;
  const int sizeKiB = 12 + c.fillerKiB;
  if (RunCommand(
          "mount -t tmpfs -o size=" + std::to_string(sizeKiB) + "k tmpfs " + ShellQuote(point),
          &output) != 0)
    GTEST_SKIP() << "cannot mount a tmpfs: " << output;
  mounted.point = point;
  const std::string filler = point + "/filler";
  if (c.fillerKiB > 0)
    WriteBytes(filler, std::vector<uint8_t>(static_cast<size_t>(c.fillerKiB) * 1024, 'f'));
  journal = point + "/run.journal";

  // Each directory a batch of its own, so that a directory's record is appended after the one
  // before it was written.
  const BatchBound bound(1);
  ProgramResult run;
  if (c.freeTheSpace) {
    // Stopped right before the end record is appended, after the record that failed, while the
    // filler is removed: the journal calls before it are the header's write and flush, those of
    // Small's batch (its record, the batch's flush, the mark's write and flush) and the write of
    // Big Album's record.
    const Started started = StartTestProgram(dir, {"-j", journal, image}, "stop:journal:8");
    std::string why;
    ASSERT_TRUE(WaitForStop(started, &why)) << why;
    ASSERT_EQ(unlink(filler.c_str()), 0);
    Continue(started, 0);
    run.status = WaitForExit(started);
    run.out = ReadText(started.out);
    run.err = ReadText(started.err);
  } else {
    run = RunOrvelSortTest(dir, {"-j", journal, image}, "");
  }
  EXPECT_EQ(run.status, 4) << run.out << run.err;
  const std::string failed =
      ReportLine("/Big Album/", "error: Journal write error: " + journal +
                                    ": No space left on device; it was not touched, and the run "
                                    "stops here");
  EXPECT_NE(run.out.find(failed), std::string::npos) << run.out;
  std::istringstream lines(run.out);
  std::string heading;
  std::getline(lines, heading);
  size_t directories = 0;
  for (std::string line; std::getline(lines, line);) directories += line.compare(0, 1, "/") == 0;
  EXPECT_EQ(directories, c.bigFirst ? 1u : 2u) << run.out;

  if (c.bigFirst) {
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(LastLine(run.out),
              "Nothing was written to the volume, so the journal " + journal + " is not kept.");
    EXPECT_FALSE(Exists(journal));
    ExpectImage(original, c.name);
    return;
  }
  EXPECT_NE(run.out.find(ReportLine("/Small/", "sorted")), std::string::npos) << run.out;
  EXPECT_EQ(LastLine(run.out).compare(0, 27, "The journal of this run is "), 0) << run.out;
  const std::vector<RawDirectory> after = Listed();
  EXPECT_FALSE(after[0].bytes == listed[0].bytes) << "Small was not sorted";
  EXPECT_TRUE(after[1].bytes == listed[1].bytes) << "Big Album was touched";
  // The journal ends with the record of Small and the end record of the run: the record that
  // did not fit left nothing behind.
  EXPECT_EQ(run.err, "");
  const ProgramResult undo = RunOrvelSort({"--undo", journal, image});
  EXPECT_EQ(undo.status, 0) << undo.out << undo.err;
  EXPECT_EQ(undo.out, "Putting back 1 directory from " + journal +
                          ".\nThe volume is as it was before the journaled run.\n");
  ExpectImage(original, c.name);
}

INSTANTIATE_TEST_SUITE_P(Cases, JournalFull, ::testing::ValuesIn(kFull),
                         [](const ::testing::TestParamInfo<FullCase>& c) {
                           return std::string(c.param.name);
                         });

// The journal's writes and flushes go through the faults facility (calls of the kind journal), so
// that a journal that cannot be written is tried on every machine, not only as root on a small
// tmpfs: each of them in turn fails with an I/O error. A failure in the header refuses the run
// before anything is written (exit 1, no journal left); one in the records of the run's one batch
// or in their flush stops the run before any of them is touched (exit 4); one in the batch's mark
// or in the end record is reported, and the run ends with 4 all the same. Each time the message
// says "Journal write error" with the host's words, and the volume is as it was, or the journal
// left behind puts it back.
// Each call of the journal fails in turn, in a run of one batch and in a run of a batch a
// directory. A failing header stops the run before anything is written (1); a failing record of
// a batch leaves that batch unwritten (4); a failing mark stops the run after its batch is on the
// volume, and a failing end record ends it (4 both). The volume is whole either way, and the
// journal left behind undoes the run.
TEST_F(JournalTest, EachFailingJournalCallLeavesTheVolumeWholeOrUndoable) {
  MakeTheVolume(kFat32);
  if (HasFatalFailure()) return;
  ASSERT_EQ(RunOrvelSort({"-j", journal, image}).status, 0);
  JournalContents contents;
  std::string problem;
  ASSERT_TRUE(ReadJournal(journal, &contents, &problem)) << problem;
  ASSERT_EQ(contents.records.size(), 5u);
  ASSERT_EQ(contents.marks.size(), 1u);
  const uint32_t records = static_cast<uint32_t>(contents.records.size());
  const std::string words = "Journal write error: " + journal + ": Input/output error";
  const struct {
    const char* name;
    uint64_t bound;    // of a batch's directory data; 0: the program's own
    uint32_t batches;  // that the run writes
  } kRuns[] = {{"one batch", 0, 1}, {"a batch a directory", 1, records}};
  for (const auto& r : kRuns) {
    SCOPED_TRACE(r.name);
    std::optional<BatchBound> bound;
    if (r.bound != 0) bound.emplace(r.bound);
    // The header: a write and a flush; each batch: a write for each of its directories' records,
    // one flush, and its mark's write and flush; the end record: a write and a flush.
    const uint32_t perBatch = records / r.batches;
    const uint32_t calls = 2 + r.batches * (perBatch + 3) + 2;
    for (uint32_t n = 1; n <= calls; ++n) {
      const std::string what = "journal call " + std::to_string(n) + " failed";
      const int expected = n <= 2 ? 1 : 4;
      CopyImage(dir + "/original.img", image);
      unlink(journal.c_str());
      const ProgramResult run =
          RunOrvelSortTest(dir, {"-j", journal, image}, "fail:journal:" + std::to_string(n));
      EXPECT_EQ(run.status, expected) << what << "\n" << run.out << run.err;
      EXPECT_NE((run.out + run.err).find(words), std::string::npos) << what << "\n"
                                                                    << run.out << run.err;
      if (n <= 2) {
        EXPECT_EQ(run.err, "orvel-sort: " + words + "\n") << what;
        EXPECT_FALSE(Exists(journal)) << what;
      }
      if (Exists(journal)) {
        const ProgramResult undo = RunOrvelSort({"--undo", journal, image});
        EXPECT_EQ(undo.status, 0) << what << "\n" << undo.out << undo.err;
      }
      ExpectImage(original, what);
      if (HasFailure()) return;
    }
  }
}

}  // namespace
