// End to end: the test build of the program (orvel-sort-test) stopped at a chosen device call of
// a real run, sent a signal while it stands still and continued; two runs on one volume at once;
// and sector 0 changed under a run by a program that takes no lock. The point of each stop is
// found in the trace of an identical run without faults, so that it is the call meant whatever
// the reads before it. The volume is judged by the tests' own reader, fsck.fat and mtools.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/program_run.h"
#include "platform/posix/faults.h"
#include "support/e2e_support.h"
#include "support/fat_reader.h"
#include "support/support.h"
#include "support/trace.h"

namespace {

const char kInterruptedLine[] =
    "orvel-sort: the run was interrupted: the directories sorted so far stay sorted, the others "
    "are as they were, and the volume is whole";
const char kChangedLine[] =
    "error: sector 0 has changed since the run began: another program is using the volume; "
    "nothing was written";

// The lines of the directories in the report on standard output: those behind the heading
// that begin with a directory's path.
std::vector<std::string> DirectoryLines(const std::string& console) {
  std::vector<std::string> lines;
  std::istringstream text(console);
  std::string heading;
  std::getline(text, heading);
  for (std::string line; std::getline(text, line);)
    if (line.compare(0, 1, "/") == 0) lines.push_back(line);
  return lines;
}

// --- The volume ------------------------------------------------------------------------------

// ALBUM: 70 files, created out of order, whose entries fill three clusters of 2 KiB (FAT16) or
// nine of 512 bytes (FAT32), and the files of NOTES copied between its thirds, so that its
// clusters lie apart and it is written in several runs of sectors; NOTES: a directory of one
// cluster; and files in the root. The run from the root lists ALBUM, NOTES, then the root, and
// writes each of them back.
std::vector<TreeStep> VolumeSteps() {
  std::vector<std::string> album[3];
  for (int i = 0; i < 70; ++i)
    album[i * 3 / 70].push_back(std::string(1, static_cast<char>('A' + (i * 11) % 26)) + "-part " +
                                std::to_string(100 + i) + ".mp3");
  return {{TreeStep::MakeDir, "ALBUM", {}},
          {TreeStep::MakeDir, "NOTES", {}},
          {TreeStep::PutFiles, "ALBUM", album[0]},
          {TreeStep::PutFiles, "NOTES", {"Zebra.txt"}},
          {TreeStep::PutFiles, "ALBUM", album[1]},
          {TreeStep::PutFiles, "NOTES", {"Mango.txt"}},
          {TreeStep::PutFiles, "ALBUM", album[2]},
          {TreeStep::PutFiles, "NOTES", {"Apple.txt"}},
          {TreeStep::PutFiles, "", {"Zulu song.mp3", "Kilo song.mp3", "Bravo song.mp3"}}};
}

// The directories of a run from the root, in list order, as the image holds them.
std::vector<RawDirectory> Listed(const std::string& path) {
  const FatImage image = MustOpenFatImage(path);
  RawDirectory root;
  std::vector<RawDirectory> list;
  std::string error;
  if (!ReadRootDirectory(image, &root, &error) || !CollectTree(image, root, true, &list, &error))
    ADD_FAILURE() << error;
  return list;
}

// A volume made for the test, its state before any run, and the trace of a whole run on a copy.
class InterruptedRun : public TempFolderTest {
 protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    source = dir + "/source";
    image = dir + "/volume.img";
  }

  void MakeTheVolume(const VolumeKind& kind) {
    MakeVolume(image, kind);
    BuildTree(image, VolumeSteps(), source);
    ASSERT_FALSE(HasFailure()) << "the volume could not be made";
    CopyImage(image, dir + "/before.img");
    before = Listed(image);
    ASSERT_EQ(before.size(), 3u);
    ASSERT_EQ(before[0].shortPath, "E:\\ALBUM\\");
    ASSERT_GE(before[0].clusters.size(), 3u) << "ALBUM must span several clusters";
    ASSERT_GE(ChangedSectorRuns(before[0], ExpectedOrder(before[0].bytes),
                                MustOpenFatImage(image).geometry.bytesPerSector)
                  .size(),
              3u)
        << "ALBUM must be written in several runs of sectors";
    ASSERT_EQ(before[2].shortPath, "E:\\");
    for (const RawDirectory& d : before)
      ASSERT_NE(ExpectedOrder(d.bytes), d.bytes) << d.shortPath << " is in order already";

    // The reference run: the same volume, no faults, its trace kept.
    const std::string copy = dir + "/reference.img";
    CopyImage(image, copy);
    const Started run = StartTestProgram(dir, {copy}, "", dir + "/reference.trace");
    ASSERT_EQ(WaitForExit(run), 0) << ReadText(run.out) << ReadText(run.err);
    ASSERT_TRUE(ReadTraceFile(dir + "/reference.trace", &reference));
  }

  // Judges the volume after a run that sorted the first `sorted` directories of the list and
  // left the others as they were: sector 0, each directory, no other sector changed, fsck.fat,
  // and every file's contents through mtools.
  void ExpectVolume(size_t sorted, const std::string& what) {
    const FatImage was = MustOpenFatImage(dir + "/before.img");
    const FatImage now = MustOpenFatImage(image);
    EXPECT_EQ(now.bootSector, was.bootSector) << what << ": sector 0 differs";
    const std::vector<uint8_t> sector0 = ReadBytes(image);
    const std::vector<uint8_t> sector0Before = ReadBytes(dir + "/before.img");
    EXPECT_TRUE(std::equal(sector0.begin(), sector0.begin() + was.geometry.bytesPerSector,
                           sector0Before.begin()))
        << what << ": sector 0 is not byte-identical";
    std::vector<ByteRange> changeable;
    for (size_t i = 0; i < before.size(); ++i) {
      const RawDirectory after = MustReadDirectory(now, before[i].firstCluster);
      if (i < sorted) {
        EXPECT_TRUE(after.bytes == ExpectedOrder(before[i].bytes))
            << what << ": " << before[i].shortPath << " is not fully sorted";
        changeable.insert(changeable.end(), before[i].ranges.begin(), before[i].ranges.end());
      } else {
        EXPECT_TRUE(after.bytes == before[i].bytes)
            << what << ": " << before[i].shortPath << " changed, and it was not to be sorted";
      }
    }
    std::vector<uint64_t> changed;
    std::string error;
    const uint32_t sectorSize = was.geometry.bytesPerSector;
    ASSERT_TRUE(ChangedSectors(dir + "/before.img", image, sectorSize, &changed, &error)) << error;
    for (uint64_t sector : changed)
      EXPECT_TRUE(InsideRanges(changeable, sector * sectorSize, sectorSize))
          << what << ": sector " << sector << " changed";
    std::string fsck;
    EXPECT_EQ(CheckVolume(image, &fsck), 0) << what << ":\n" << fsck;
    const std::string back = dir + "/read-back";
    RemoveTree(back);
    ReadBackTree(image, back);
    ExpectSameTree(source, back, what);
  }

 public:
  // The position in the reference trace of the first write of size bytes at offset.
  size_t WriteAt(uint64_t offset, uint64_t size) const {
    const size_t at =
        FindWrite(reference, static_cast<int64_t>(offset), static_cast<uint32_t>(size));
    if (at < reference.size()) return at;
    ADD_FAILURE() << "no write of " << size << " bytes at " << offset << " in the reference run";
    return 0;
  }
  // The number, counted from 1 among the calls of its kind, of the call at position at.
  uint32_t Nth(size_t at) const { return NthOfItsKind(reference, at); }
  // The position of the last call of kind before position at.
  size_t Before(size_t at, LayerCall kind) const {
    const size_t found = FindBefore(reference, at, kind);
    if (found < reference.size()) return found;
    ADD_FAILURE() << "no " << LayerCallName(kind) << " before call " << at;
    return 0;
  }
  size_t Last(LayerCall kind) const { return Before(reference.size(), kind); }

  // The data write of directory d's run of changed sectors number index (from 0), as it stands
  // in the reference run.
  size_t DataWrite(size_t d, size_t index) const {
    const std::vector<ByteRange> runs =
        ChangedSectorRuns(before[d], ExpectedOrder(before[d].bytes),
                          MustOpenFatImage(dir + "/before.img").geometry.bytesPerSector);
    if (index < runs.size()) return WriteAt(runs[index].offset, runs[index].length);
    ADD_FAILURE() << before[d].shortPath << " has no run of changed sectors number " << index;
    return 0;
  }

  // The read of sector 0 with which the batch that makes the write checks the volume: the journal
  // confirms sector 0 with reads of its own before its first record, after the batch's check.
  size_t SectorZeroCheck(size_t write) const {
    size_t at = Before(write, LayerCall::Read);
    for (;;) {
      const size_t earlier = FindBefore(reference, at, LayerCall::Read);
      if (earlier >= reference.size() || reference[earlier].offset != 0) return at;
      at = earlier;
    }
  }

  std::vector<TracedCall> reference;

 protected:
  // The run keeps its journal, as by default, and writes each directory in a batch of its own, so
  // that a signal can come between two batches.
  const BatchBound oneDirectoryABatch{1};
  std::string source, image;
  std::vector<RawDirectory> before;
};

// --- A signal at each point of a run ------------------------------------------------------------

// Where a run is stopped: the faults to arm and the two stops (the second event comes at the
// second), found in the reference run.
struct Plan {
  std::string faults;
  LayerCall firstKind;
  uint32_t first;
  LayerCall secondKind;
  uint32_t second;  // 0: no second stop
};

std::string Stop(LayerCall kind, uint32_t nth) {
  return std::string("stop:") + LayerCallName(kind) + ":" + std::to_string(nth);
}

struct InterruptionPoint {
  const char* name;
  Plan (*plan)(const InterruptedRun& run);
  size_t sorted;          // the directories of the list that the run sorts, from its head
  size_t directoryLines;  // directory lines the run prints
};

struct InterruptionCase {
  VolumeKind kind;
  InterruptionPoint point;
  int signal;
  int second;  // the signal of the second event
};

void PrintTo(const InterruptionCase& c, std::ostream* os) {
  *os << c.kind.name << " " << c.point.name << " signal " << c.signal;
}

// The second findfirst: the listing has begun and not ended.
Plan DuringTheListing(const InterruptedRun&) {
  return {Stop(LayerCall::FindFirst, 2), LayerCall::FindFirst, 2, LayerCall::FindFirst, 0};
}
// The read of sector 0 that checks it before ALBUM's batch (ALBUM alone), and the batch's first
// write.
Plan BeforeTheFirstWrite(const InterruptedRun& r) {
  const InterruptedRun& a = r;
  const uint32_t read = a.Nth(a.SectorZeroCheck(a.DataWrite(0, 0)));
  const uint32_t first = a.Nth(a.DataWrite(0, 0));
  return {Stop(LayerCall::Write, first) + "," + Stop(LayerCall::Read, read), LayerCall::Read, read,
          LayerCall::Write, first};
}
// ALBUM's second and third runs of changed sectors: the batch's writes under way.
Plan DuringTheBatch(const InterruptedRun& r) {
  const InterruptedRun& a = r;
  const uint32_t data = a.Nth(a.DataWrite(0, 1));
  return {Stop(LayerCall::Write, data) + "," + Stop(LayerCall::Write, data + 1), LayerCall::Write,
          data, LayerCall::Write, data + 1};
}
// The flush of ALBUM's batch: the run ends after it, before the next batch's check of sector 0.
Plan DuringTheBatchFlush(const InterruptedRun& r) {
  const InterruptedRun& a = r;
  const size_t data = a.DataWrite(0, 1);
  size_t flush = data;
  while (flush < a.reference.size() && a.reference[flush].kind != LayerCall::Flush) ++flush;
  return {Stop(LayerCall::Flush, a.Nth(flush)), LayerCall::Flush, a.Nth(flush), LayerCall::Flush,
          0};
}
// ALBUM's second run of changed sectors cannot be written: the put-back writes the first two
// runs' old contents, and the program stops at each of them.
Plan DuringARollback(const InterruptedRun& r) {
  const InterruptedRun& a = r;
  const uint32_t failing = a.Nth(a.DataWrite(0, 1));
  const uint32_t rollback = failing + 1;  // the first run's old contents, then the second's
  return {"fail:write:" + std::to_string(failing) + ":1:29," + Stop(LayerCall::Write, rollback) +
              "," + Stop(LayerCall::Write, rollback + 1),
          LayerCall::Write, rollback, LayerCall::Write, rollback + 1};
}
// The root, the last directory of the list: its write, and the flush of its batch.
Plan DuringTheLastDirectory(const InterruptedRun& r) {
  const InterruptedRun& a = r;
  const uint32_t data = a.Nth(a.DataWrite(2, 0));
  const uint32_t flush = a.Nth(a.Last(LayerCall::Flush));
  return {Stop(LayerCall::Write, data) + "," + Stop(LayerCall::Flush, flush), LayerCall::Write,
          data, LayerCall::Flush, flush};
}

const InterruptionPoint kPoints[] = {
    {"DuringTheListing", DuringTheListing, 0, 0},
    {"BeforeTheFirstWrite", BeforeTheFirstWrite, 1, 1},
    {"DuringTheBatch", DuringTheBatch, 1, 1},
    {"DuringTheBatchFlush", DuringTheBatchFlush, 1, 1},
    {"DuringARollback", DuringARollback, 0, 1},
    {"DuringTheLastDirectory", DuringTheLastDirectory, 3, 3},
};

const int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

std::vector<InterruptionCase> InterruptionCases() {
  std::vector<InterruptionCase> cases;
  for (const VolumeKind& kind : kVolumeKinds)
    for (const InterruptionPoint& point : kPoints)
      for (size_t s = 0; s < 4; ++s)
        cases.push_back({kind, point, kSignals[s], kSignals[(s + 1) % 4]});
  return cases;
}

class SignalDuringARun : public InterruptedRun,
                         public ::testing::WithParamInterface<InterruptionCase> {};

// The signal comes while the program stands still at the point; it goes on, finishes the batch in
// hand (or its put-back), starts no other, and ends with 128 + the signal and the line that says
// the volume is whole. Sector 0 is never written. A second signal, at a later stop, changes
// nothing.
TEST_P(SignalDuringARun, FinishesTheDirectoryInHandAndLeavesTheVolumeWhole) {
  const InterruptionCase& c = GetParam();
  MakeTheVolume(c.kind);
  if (HasFatalFailure()) return;
  const Plan plan = c.point.plan(*this);
  ASSERT_FALSE(HasFailure());

  const Started run = StartTestProgram(dir, {image}, plan.faults, dir + "/run.trace");
  std::string why;
  ASSERT_TRUE(WaitForStop(run, &why)) << why << "\n" << ReadText(run.out) << ReadText(run.err);
  // Where the program stands, sector 0 is as it was.
  const std::vector<uint8_t> now = ReadBytes(image);
  const std::vector<uint8_t> was = ReadBytes(dir + "/before.img");
  const uint32_t sectorSize = MustOpenFatImage(dir + "/before.img").geometry.bytesPerSector;
  EXPECT_TRUE(std::equal(now.begin(), now.begin() + sectorSize, was.begin()))
      << "sector 0 at the stop";
  Continue(run, c.signal);
  if (plan.second != 0) {
    ASSERT_TRUE(WaitForStop(run, &why)) << why << "\n" << ReadText(run.out);
    Continue(run, c.second);
  }
  const int status = WaitForExit(run);
  const std::string console = ReadText(run.out);
  EXPECT_EQ(status, 128 + c.signal) << console << ReadText(run.err);
  const std::string errors = ReadText(run.err);
  EXPECT_EQ(LastLine(errors), kInterruptedLine) << console << errors;
  EXPECT_EQ(console.find("Press any key"), std::string::npos) << console;
  const std::vector<std::string> lines = DirectoryLines(console);
  EXPECT_EQ(lines.size(), c.point.directoryLines) << console;
  ExpectVolume(c.point.sorted, c.point.name);

  // The run made the calls it was stopped at, and no write after the last one it meant.
  std::vector<TracedCall> calls;
  ASSERT_TRUE(ReadTraceFile(dir + "/run.trace", &calls));
  uint32_t firstKindCalls = 0;
  for (const TracedCall& call : calls) firstKindCalls += call.kind == plan.firstKind;
  EXPECT_GE(firstKindCalls, plan.first);
  if (c.point.directoryLines == 0) {
    EXPECT_TRUE(std::none_of(calls.begin(), calls.end(), [](const TracedCall& call) {
      return call.kind == LayerCall::Write;
    })) << "an interrupted listing wrote to the volume";
  }
}

std::string SignalName(int signal) {
  switch (signal) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    case SIGQUIT:
      return "SIGQUIT";
  }
  return std::to_string(signal);
}

std::string InterruptionCaseName(const ::testing::TestParamInfo<InterruptionCase>& caseInfo) {
  const InterruptionCase& c = caseInfo.param;
  return std::string(c.kind.name) + "_" + c.point.name + "_" + SignalName(c.signal);
}

INSTANTIATE_TEST_SUITE_P(Points, SignalDuringARun, ::testing::ValuesIn(InterruptionCases()),
                         InterruptionCaseName);

// --- Two runs at once ---------------------------------------------------------------------------

struct SecondRun {
  const char* name;
  const char* mode;     // "" for a sorting run
  const char* path;     // "image", "hardlink", "symlink", or "loop": a loop device over the
                        // image, attached while the first run stands still
  const char* refusal;  // the line on standard error, after "orvel-sort: " and the path;
                        // IMAGE stands for the image's canonical path
};

void PrintTo(const SecondRun& c, std::ostream* os) { *os << c.name; }

const SecondRun kSecondRuns[] = {
    {"SameImage", "", "image", " is in use by another run of orvel-sort\n"},
    {"ThroughAHardLink", "", "hardlink", " is in use by another run of orvel-sort\n"},
    {"ThroughASymlink", "", "symlink", " is in use by another run of orvel-sort\n"},
    {"Check", "--check", "image",
     " is being sorted by another run of orvel-sort; try again when it has ended\n"},
    {"List", "--list", "image",
     " is being sorted by another run of orvel-sort; try again when it has ended\n"},
    {"ThroughALoopDevice", "", "loop",
     " is in use by another run of orvel-sort (through its backing file IMAGE)\n"},
    {"CheckThroughALoopDevice", "--check", "loop",
     " is being sorted by another run of orvel-sort (through its backing file IMAGE); try again "
     "when it has ended\n"},
};

class TwoRunsAtOnce : public InterruptedRun, public ::testing::WithParamInterface<SecondRun> {};

// The first run stands still in the middle of a directory's writes; a second run on the same
// volume is refused before it reads anything, and changes nothing. The first run then goes on,
// and ends with every directory sorted and sector 0 intact: it was never written.
TEST_P(TwoRunsAtOnce, TheSecondIsRefusedAndSector0StaysIntact) {
  const SecondRun& c = GetParam();
  MakeTheVolume(kFat32);
  if (HasFatalFailure()) return;
  const uint32_t data = Nth(DataWrite(0, 1));
  const Started first = StartTestProgram(dir, {image}, Stop(LayerCall::Write, data));
  std::string why;
  ASSERT_TRUE(WaitForStop(first, &why)) << why;
  const std::vector<uint8_t> stopped = ReadBytes(image);
  const std::vector<uint8_t> was = ReadBytes(dir + "/before.img");
  ASSERT_TRUE(std::equal(stopped.begin(), stopped.begin() + 512, was.begin()));

  std::string path = image;
  LoopDevice loop;
  if (std::string(c.path) == "loop") {
    if (!loop.Attach(image, "", &why)) {
      Continue(first, 0);
      WaitForExit(first);
      GTEST_SKIP() << why;
    }
    path = loop.path;
  } else if (std::string(c.path) == "hardlink") {
    path = dir + "/linked.img";
    ASSERT_EQ(link(image.c_str(), path.c_str()), 0);
  } else if (std::string(c.path) == "symlink") {
    path = dir + "/symlinked.img";
    ASSERT_EQ(symlink(image.c_str(), path.c_str()), 0);
  }
  std::vector<std::string> arguments;
  if (*c.mode != 0) arguments.push_back(c.mode);
  arguments.push_back(path);
  const std::string quoted = ShellQuote(ORVEL_BINARY);
  std::string command = "timeout 120 setsid -w " + quoted;
  for (const std::string& a : arguments) command += " " + ShellQuote(a);
  command += " >" + ShellQuote(dir + "/second.out") + " 2>" + ShellQuote(dir + "/second.err") +
             " </dev/null";
  EXPECT_EQ(RunCommand(command), 1);
  EXPECT_EQ(ReadText(dir + "/second.out"), "");
  std::string refusal = c.refusal;
  const size_t at = refusal.find("IMAGE");
  if (at != std::string::npos) {
    char* canonical = realpath(image.c_str(), nullptr);
    refusal.replace(at, 5, canonical != nullptr ? canonical : image.c_str());
    free(canonical);
  }
  EXPECT_EQ(ReadText(dir + "/second.err"), "orvel-sort: " + path + refusal);
  EXPECT_TRUE(ReadBytes(image) == stopped) << "the second run changed the volume";

  Continue(first, 0);
  EXPECT_EQ(WaitForExit(first), 0) << ReadText(first.out) << ReadText(first.err);
  ExpectVolume(3, c.name);
}

INSTANTIATE_TEST_SUITE_P(SecondRuns, TwoRunsAtOnce, ::testing::ValuesIn(kSecondRuns),
                         [](const ::testing::TestParamInfo<SecondRun>& caseInfo) {
                           return std::string(caseInfo.param.name);
                         });

// --- Sector 0 changed by a program that takes no lock -----------------------------------------

struct Change {
  const char* name;
  bool blank;       // sector 0 zeroed, as another program's guard leaves it
  uint32_t offset;  // otherwise these bytes written at this offset of sector 0
  const char* bytes;
};

void PrintTo(const Change& c, std::ostream* os) { *os << c.name; }

const Change kChanges[] = {
    {"Blanked", true, 0, ""},
    {"Relabelled", false, 71, "ANOTHER"},
};

class SectorZeroChangedUnderTheRun : public InterruptedRun,
                                     public ::testing::WithParamInterface<Change> {};

// The run stands still right before it reads sector 0 again ahead of its first batch; another
// program changes sector 0. The run goes on, finds the copy changed, says so, writes nothing,
// starts no other directory, and ends with exit status 1; sector 0 stays as the other program left
// it.
TEST_P(SectorZeroChangedUnderTheRun, NothingIsWritten) {
  const Change& c = GetParam();
  MakeTheVolume(kFat32);
  if (HasFatalFailure()) return;
  const uint32_t copy = Nth(SectorZeroCheck(DataWrite(0, 0)));
  const size_t journals = JournalsKept().size();
  const Started run = StartTestProgram(dir, {image}, Stop(LayerCall::Read, copy));
  std::string why;
  ASSERT_TRUE(WaitForStop(run, &why)) << why;
  std::vector<uint8_t> changed = ReadBytes(image);
  if (c.blank)
    std::fill(changed.begin(), changed.begin() + 512, 0);
  else
    std::copy(c.bytes, c.bytes + strlen(c.bytes), changed.begin() + c.offset);
  WriteBytes(image, changed);
  Continue(run, 0);
  EXPECT_EQ(WaitForExit(run), 1);
  const std::string console = ReadText(run.out);
  EXPECT_NE(console.find(ReportLine("/ALBUM/", kChangedLine)), std::string::npos) << console;
  EXPECT_EQ(DirectoryLines(console).size(), 1u) << console;
  // The change is found before the batch goes into the journal: the run wrote nothing, and keeps
  // no journal.
  EXPECT_EQ(LastLine(console), "3 directories: 1 error (see above), 2 not reached") << console;
  EXPECT_EQ(JournalsKept().size(), journals);
  EXPECT_TRUE(ReadBytes(image) == changed) << "the run wrote to the volume";
}

INSTANTIATE_TEST_SUITE_P(Changes, SectorZeroChangedUnderTheRun, ::testing::ValuesIn(kChanges),
                         [](const ::testing::TestParamInfo<Change>& caseInfo) {
                           return std::string(caseInfo.param.name);
                         });

}  // namespace
