// Raw sector reads and writes and the boot-sector guard, watched through the trace of device
// calls and judged on the image afterwards: what sector 0 holds after each step, which bytes
// changed, and the messages with their offsets.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <tuple>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/faults.h"
#include "platform/posix/posix_layer.h"
#include "sorter.h"
#include "support/fat_reader.h"
#include "support/pattern.h"
#include "support/support.h"
#include "support/trace.h"

namespace {

// Every handle that an open gave is closed again, and no close is made on a handle that no
// open gave.
void ExpectEveryOpenClosed() {
  int opened = 0;
  int closed = 0;
  for (const TracedCall& c : CallTrace()) {
    if (c.kind == LayerCall::Open && !c.failed) ++opened;
    if (c.kind == LayerCall::Close && !c.failed) ++closed;
  }
  EXPECT_EQ(opened, closed) << TraceText();
}

class SectorTest : public VolumeTest {
 protected:
  // Makes a volume with mkfs.fat and sets the sorter up over it, as a run does.
  void MakeSorterVolume(int fatBits, int sizeKiB, const std::string& options = "") {
    image = dir + "/vol.img";
    MakeVolume(image, fatBits, sizeKiB, options);
    geometry = MustOpenFatImage(image).geometry;
    ASSERT_TRUE(OpenSorterOn(image));
    original = ReadBytes(image);
    sectorSize = geometry.bytesPerSector;
    dataSector = static_cast<int32_t>(geometry.firstDataSector);
    ResetFaults();
  }

  // The image as expected after count sectors of data went to firstSector.
  std::vector<uint8_t> With(std::vector<uint8_t> bytes, int64_t firstSector,
                            const std::vector<uint8_t>& data) const {
    std::copy(data.begin(), data.end(), bytes.begin() + firstSector * sectorSize);
    return bytes;
  }
  std::vector<uint8_t> WithBlankSector0(std::vector<uint8_t> bytes) const {
    std::fill(bytes.begin(), bytes.begin() + sectorSize, 0);
    return bytes;
  }

  bool Write(const std::vector<uint8_t>& data, int32_t firstSector, std::string* output) {
    StartCapture();
    bool ok =
        WriteSector(data.data(), firstSector, static_cast<uint32_t>(data.size() / sectorSize));
    *output = StopCapture();
    return ok;
  }
  bool Read(int32_t firstSector, uint32_t count, std::vector<uint8_t>* data, std::string* output) {
    data->assign(static_cast<size_t>(count) * sectorSize, 0xCC);
    StartCapture();
    bool ok = ReadSectors(firstSector, count, data->data());
    *output = StopCapture();
    return ok;
  }
  std::string SaveBoot() {
    StartCapture();
    SaveBootSector();
    return StopCapture();
  }

  // The trace of one whole guarded write of size bytes at offset; copy: the first write of a
  // run, which reads sector 0 into the copy.
  std::string GuardTrace(int64_t offset, size_t size, bool copy) const {
    const std::string s = std::to_string(sectorSize);
    const std::string at = std::to_string(offset);
    return "A" + s + " O S0 " + (copy ? "R0:" + s + " " : std::string()) + "S0 W0:" + s +
           " F C O S" + at + " W" + at + ":" + std::to_string(size) + " F S0 W0:" + s + " F C";
  }

  std::string image;
  FatGeometry geometry;  // as the tests' own reader reads the boot sector
  std::vector<uint8_t> original;
  uint32_t sectorSize = 0;
  int32_t dataSector = 0;
};

// --- The guard of a write that succeeds ---------------------------------------------------------

class GuardSequence : public SectorTest, public ::testing::WithParamInterface<const char*> {};

// The first write copies sector 0, then blanks it, reopens, writes the data and restores it;
// later writes do the same without reading sector 0 again. The volume ends with the data and its
// own sector 0, and nothing else changed.
TEST_P(GuardSequence, FirstWriteCopiesLaterWritesDoNot) {
  MakeSorterVolume(16, 128 * 1024, GetParam());
  const uint32_t perCluster = geometry.sectorsPerCluster;
  const std::vector<uint8_t> first = Pattern(perCluster * sectorSize, 1);
  const std::vector<uint8_t> second = Pattern(perCluster * sectorSize, 2);
  const int32_t secondSector = dataSector + static_cast<int32_t>(perCluster) * 5;

  std::string output;
  ASSERT_TRUE(Write(first, dataSector, &output));
  EXPECT_EQ(output, "");
  EXPECT_EQ(TraceText(), GuardTrace(int64_t{dataSector} * sectorSize, first.size(), true));
  EXPECT_TRUE(bootSaved);
  EXPECT_TRUE(std::equal(original.begin(), original.begin() + sectorSize, savedBootSector));

  ResetFaults();
  ASSERT_TRUE(Write(second, secondSector, &output));
  EXPECT_EQ(output, "");
  EXPECT_EQ(TraceText(), GuardTrace(int64_t{secondSector} * sectorSize, second.size(), false));

  EXPECT_EQ(ReadBytes(image), With(With(original, dataSector, first), secondSector, second));
}

INSTANTIATE_TEST_SUITE_P(SectorSizes, GuardSequence,
                         ::testing::Values("-S 512 -s 4", "-S 4096 -s 1", "-S 2048 -s 2"),
                         [](const ::testing::TestParamInfo<const char*>& caseInfo) {
                           std::string digits;
                           for (const char* p = caseInfo.param + 3; *p >= '0' && *p <= '9'; ++p)
                             digits += *p;
                           return "Sectors" + digits;
                         });

// The copy is taken once: sector 0 is put back as it was when the first write began, even
// when something else changed it in between.
TEST_F(SectorTest, CopyIsNeverTakenAgain) {
  MakeSorterVolume(32, 64 * 1024);
  std::string output;
  ASSERT_TRUE(Write(Pattern(sectorSize, 3), dataSector, &output)) << output;

  int fd = open(image.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  const char other[] = "changed behind the sorter's back";
  ASSERT_EQ(pwrite(fd, other, sizeof other, 3), static_cast<ssize_t>(sizeof other));
  close(fd);

  ResetFaults();
  ASSERT_TRUE(Write(Pattern(sectorSize, 4), dataSector + 1, &output)) << output;
  EXPECT_EQ(CountTraced(LayerCall::Read), 0) << TraceText();
  const std::vector<uint8_t> now = ReadBytes(image);
  EXPECT_TRUE(std::equal(original.begin(), original.begin() + sectorSize, now.begin()));
}

// The whole FAT16 root region is one guarded write: sector 0 is blanked and restored once.
TEST_F(SectorTest, RootRegionIsOneGuardedWrite) {
  MakeSorterVolume(16, 16 * 1024);
  ASSERT_EQ(geometry.rootDirSectors, 32u);
  const int32_t rootStart = static_cast<int32_t>(geometry.rootStart);
  const std::vector<uint8_t> root = Pattern(32 * sectorSize, 5);
  std::string output;
  ASSERT_TRUE(Write(root, rootStart, &output)) << output;
  EXPECT_EQ(TraceText(), GuardTrace(int64_t{rootStart} * sectorSize, root.size(), true));
  EXPECT_EQ(ReadBytes(image), With(original, rootStart, root));
}

// A reopen that succeeds at its 100th attempt goes on with the write after 99 waits.
TEST_F(SectorTest, ReopenSucceedsAtTheLastAttempt) {
  MakeSorterVolume(16, 16 * 1024);
  FailCalls(LayerCall::Open, 2, kErrorSharingViolation, 99);
  const std::vector<uint8_t> data = Pattern(sectorSize, 6);
  std::string output;
  ASSERT_TRUE(Write(data, dataSector, &output));
  EXPECT_EQ(output, "");
  EXPECT_EQ(CallCount(LayerCall::Open), 101u);
  EXPECT_EQ(CountTraced(LayerCall::Sleep), 99);
  EXPECT_EQ(SleptMilliseconds(), 9900u);
  ExpectEveryOpenClosed();
  EXPECT_EQ(ReadBytes(image), With(original, dataSector, data));
}

// --- Writes that fail before sector 0 is touched ------------------------------------------------

struct EarlyFailure {
  const char* name;
  LayerCall kind;
  uint32_t nth;
  uint32_t code;
  const char* message;
  const char* trace;  // with 512-byte sectors
};

void PrintTo(const EarlyFailure& c, std::ostream* os) { *os << c.name; }

const EarlyFailure kEarlyFailures[] = {
    // Without the zero sector the guard cannot be kept: nothing is opened.
    {"ZeroSectorNotAllocated", LayerCall::Allocate, 1, kErrorNotEnoughMemory,
     "Memory allocation error\n", "A512!"},
    {"SeekToSector0Fails", LayerCall::Seek, 1, kErrorGenFailure,
     "WriteSector set pointer error 31. Boot sector.\n", "A512 O S0! C"},
    {"CopyCannotBeRead", LayerCall::Read, 1, kErrorReadFault, "Read boot sector error: 30\n",
     "A512 O S0 R0:512! C"},
    {"OpenFails", LayerCall::Open, 1, kErrorAccessDenied,
     "WriteSector set pointer error 6. Boot sector.\n", "A512 O! S0! C!"},
};

class WriteFailsEarly : public SectorTest, public ::testing::WithParamInterface<EarlyFailure> {};

// The call fails with its message, the copy is not taken, and the volume is left as it was;
// the final restore then has nothing to write and never opens the device.
TEST_P(WriteFailsEarly, LeavesTheVolumeAlone) {
  const EarlyFailure& c = GetParam();
  MakeSorterVolume(16, 16 * 1024);
  FailCalls(c.kind, c.nth, c.code);
  std::string output;
  EXPECT_FALSE(Write(Pattern(4 * sectorSize, 7), dataSector, &output));
  EXPECT_EQ(output, c.message);
  EXPECT_EQ(TraceText(), c.trace);
  EXPECT_FALSE(bootSaved);
  ExpectEveryOpenClosed();

  ResetFaults();
  EXPECT_EQ(SaveBoot(), "");
  EXPECT_EQ(TraceText(), "");
  EXPECT_EQ(ReadBytes(image), original);
}

INSTANTIATE_TEST_SUITE_P(Faults, WriteFailsEarly, ::testing::ValuesIn(kEarlyFailures),
                         [](const ::testing::TestParamInfo<EarlyFailure>& caseInfo) {
                           return std::string(caseInfo.param.name);
                         });

// The seek that comes before the blanking fails: the copy has been read, so the device stands
// at sector 1, and the zeros must not go there. Nothing is written; the copy stays taken.
TEST_F(SectorTest, FailedSeekBeforeTheBlankingWritesNothing) {
  MakeSorterVolume(16, 16 * 1024);
  FailCalls(LayerCall::Seek, 2, kErrorGenFailure);
  std::string output;
  EXPECT_FALSE(Write(Pattern(4 * sectorSize, 14), dataSector, &output));
  EXPECT_EQ(output, "WriteSector set pointer error 31. Boot sector.\n");
  EXPECT_EQ(TraceText(), "A512 O S0 R0:512 S0! C");
  ExpectEveryOpenClosed();
  EXPECT_EQ(ReadBytes(image), original);

  ResetFaults();
  EXPECT_EQ(SaveBoot(), "");
  EXPECT_EQ(ReadBytes(image), original);
}

// A run without writes: the final restore neither opens the device nor writes sector 0.
TEST_F(SectorTest, SaveBootSectorWithoutACopyDoesNothing) {
  MakeSorterVolume(32, 64 * 1024);
  std::vector<uint8_t> data;
  std::string output;
  ASSERT_TRUE(Read(dataSector, 1, &data, &output));
  ResetFaults();
  EXPECT_EQ(SaveBoot(), "");
  EXPECT_EQ(TraceText(), "");
  EXPECT_EQ(ReadBytes(image), original);
}

// --- Writes that fail with sector 0 blank -------------------------------------------------------

struct LateFailure {
  const char* name;
  // Arms the faults, and gives the first sector of the write (dataSector: where the data goes).
  int32_t (*arm)(int32_t dataSector, int32_t totalSectors);
  const char* message;  // printf format, filled with the first sector and its byte offset
  bool dataWritten;
};

void PrintTo(const LateFailure& c, std::ostream* os) { *os << c.name; }

int32_t ArmReopen(int32_t sector, int32_t) {
  FailCalls(LayerCall::Open, 2, kErrorSharingViolation, 99);
  FailCalls(LayerCall::Open, 101, kErrorAccessDenied);
  return sector;
}
int32_t ArmDataSeek(int32_t sector, int32_t) {
  FailCalls(LayerCall::Seek, 3, kErrorInvalidParameter);
  return sector;
}
int32_t ArmDataWrite(int32_t sector, int32_t) {
  FailCalls(LayerCall::Write, 2, kErrorWriteFault);
  return sector;
}
int32_t ArmRestoreSeek(int32_t sector, int32_t) {
  FailCalls(LayerCall::Seek, 4, kErrorGenFailure);
  return sector;
}
int32_t PastTheEnd(int32_t, int32_t totalSectors) { return totalSectors - 1; }
int32_t Negative(int32_t, int32_t) { return -1; }

const LateFailure kLateFailures[] = {
    {"ReopenFailsEveryTime", ArmReopen, "Drive open error: 5\n", false},
    {"DataSeekFails", ArmDataSeek,
     "WriteSector set pointer error 87. Sector %d(0x%016llX), Size 2\n", false},
    {"DataWriteFails", ArmDataWrite, "Write sectors error 29. Sector %d, Size 2\n", false},
    {"RestoreSeekFails", ArmRestoreSeek, "WriteSector set pointer error 31. Boot sector.\n", true},
    // The device refuses a transfer that reaches past its end, and the image does not grow.
    {"DataPastTheEnd", PastTheEnd, "Write sectors error 27. Sector %d, Size 2\n", false},
    {"NegativeSector", Negative,
     "WriteSector set pointer error 131. Sector %d(0x%016llX), Size 2\n", false},
};

enum class Then { NextWrite, FinalRestore };

void PrintTo(Then then, std::ostream* os) {
  *os << (then == Then::NextWrite ? "NextWrite" : "FinalRestore");
}

class WriteFailsLate : public SectorTest,
                       public ::testing::WithParamInterface<std::tuple<LateFailure, Then>> {};

// The call fails with its message and leaves sector 0 blank, and the data sectors as the failed
// step left them; the next write that gets as far as its restore, or the final restore of the
// run, puts sector 0 back.
TEST_P(WriteFailsLate, LeavesSector0BlankUntilTheNextRestore) {
  const LateFailure& c = std::get<0>(GetParam());
  MakeSorterVolume(16, 16 * 1024);
  const auto totalSectors = static_cast<int32_t>(original.size() / sectorSize);
  const int32_t sector = c.arm(dataSector, totalSectors);
  const std::vector<uint8_t> data = Pattern(2 * sectorSize, 8);

  std::string output;
  EXPECT_FALSE(Write(data, sector, &output));
  char expected[200];
  snprintf(expected, sizeof expected, c.message, sector,
           static_cast<unsigned long long>(int64_t{sector} * sectorSize));
  EXPECT_EQ(output, expected);
  EXPECT_TRUE(bootSaved);
  ExpectEveryOpenClosed();
  std::vector<uint8_t> left = c.dataWritten ? With(original, sector, data) : original;
  EXPECT_EQ(ReadBytes(image), WithBlankSector0(left));

  ResetFaults();
  if (std::get<1>(GetParam()) == Then::NextWrite) {
    const std::vector<uint8_t> next = Pattern(sectorSize, 9);
    ASSERT_TRUE(Write(next, dataSector + 8, &output)) << output;
    EXPECT_EQ(CountTraced(LayerCall::Read), 0) << "the copy was taken again";
    left = With(left, dataSector + 8, next);
  } else {
    EXPECT_EQ(SaveBoot(), "");
    EXPECT_EQ(TraceText(), "O S0 W0:512 F C O S0 R0:512 C");
  }
  EXPECT_EQ(ReadBytes(image), left);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, WriteFailsLate,
    ::testing::Combine(::testing::ValuesIn(kLateFailures),
                       ::testing::Values(Then::NextWrite, Then::FinalRestore)),
    [](const ::testing::TestParamInfo<std::tuple<LateFailure, Then>>& caseInfo) {
      return std::string(std::get<0>(caseInfo.param).name) +
             (std::get<1>(caseInfo.param) == Then::NextWrite ? "_NextWrite" : "_FinalRestore");
    });

// All 100 attempts of the reopen fail: 100 waits of 100 ms, the code of the last failure, and
// nothing more is done on the device.
TEST_F(SectorTest, ReopenGivesUpAfter100Attempts) {
  MakeSorterVolume(16, 16 * 1024);
  FailCalls(LayerCall::Open, 2, kErrorSharingViolation, 99);
  FailCalls(LayerCall::Open, 101, kErrorAccessDenied);
  std::string output;
  EXPECT_FALSE(Write(Pattern(sectorSize, 10), dataSector, &output));
  EXPECT_EQ(output, "Drive open error: 5\n");
  EXPECT_EQ(CallCount(LayerCall::Open), 101u);
  EXPECT_EQ(CountTraced(LayerCall::Sleep), 100);
  EXPECT_EQ(SleptMilliseconds(), 10000u);
  ASSERT_FALSE(CallTrace().empty());
  EXPECT_EQ(CallTrace().back().kind, LayerCall::Sleep) << TraceText();
}

// --- The final restore ---------------------------------------------------------------------------

// The copy goes back to sector 0 and is read back to see that it is there.
TEST_F(SectorTest, SaveBootSectorWritesTheCopyBack) {
  MakeSorterVolume(32, 64 * 1024, "-S 4096 -s 1");
  std::string output;
  FailCalls(LayerCall::Write, 2, kErrorWriteFault);
  EXPECT_FALSE(Write(Pattern(sectorSize, 11), dataSector, &output));
  ASSERT_EQ(ReadBytes(image), WithBlankSector0(original));
  ResetFaults();
  EXPECT_EQ(SaveBoot(), "");
  EXPECT_EQ(TraceText(), "O S0 W0:4096 F C O S0 R0:4096 C");
  EXPECT_EQ(ReadBytes(image), original);
  EXPECT_FALSE(runOutcome.bootSectorNotRestored);
}

const char kReadBackWrong[] = "Sector 0 does not read back as it was written; writing it again.\n";
const char kNotRestored[] =
    "THE BOOT SECTOR COULD NOT BE RESTORED: the volume may look unformatted to every system.\n"
    "Do not format it, whatever the system offers. Your files are still there: the README,\n"
    "under \"If the boot sector is lost\", tells how to get the boot sector back.\n";
// One attempt of the final restore that goes through, and its read back (512-byte sectors).
const char kRestoreWrite[] = "O S0 W0:512 F C";
const char kRestoreRead[] = "O S0 R0:512 C";

// n copies of a trace, separated by blanks.
std::string Times(int n, const std::string& trace) {
  std::string out;
  for (int i = 0; i < n; ++i) out += (i == 0 ? "" : " ") + trace;
  return out;
}
// n copies of a line of console text.
std::string Lines(int n, const std::string& line) {
  std::string out;
  for (int i = 0; i < n; ++i) out += line;
  return out;
}

struct SaveFailure {
  const char* name;
  FaultAction action;
  LayerCall kind;
  uint32_t first;  // the first of the calls of kind that the fault covers
  uint32_t times;
  uint32_t code;
  std::string message;
  std::string trace;
  bool onDisk;    // sector 0 holds the copy at the end
  bool reported;  // the run is told that sector 0 was restored
};

void PrintTo(const SaveFailure& c, std::ostream* os) { *os << c.name; }

const std::string kW = kRestoreWrite;
const std::string kR = kRestoreRead;

const SaveFailure kSaveFailures[] = {
    // A single failure: its message, then a write that goes through and reads back right.
    {"SeekFails", FaultAction::Fail, LayerCall::Seek, 1, 1, kErrorGenFailure,
     "Save boot sector set pointer error 31.\n", "O S0! C " + kR + " " + kW + " " + kR, true, true},
    {"WriteFails", FaultAction::Fail, LayerCall::Write, 1, 1, kErrorWriteFault,
     "Save boot sector write error 29.\n", "O S0 W0:512! C " + kR + " " + kW + " " + kR, true,
     true},
    {"OpenFails", FaultAction::Fail, LayerCall::Open, 1, 1, kErrorAccessDenied,
     "Save boot sector set pointer error 6.\n", "O! S0! C! " + kR + " " + kW + " " + kR, true,
     true},
    {"WriteDroppedOnce", FaultAction::Drop, LayerCall::Write, 1, 1, 0, kReadBackWrong,
     Times(2, kW + " " + kR), true, true},
    {"ReadBackFails", FaultAction::Fail, LayerCall::Read, 1, 1, kErrorReadFault,
     "Save boot sector read back error 30.\n", kW + " O S0 R0:512! C " + kW + " " + kR, true, true},
    {"ReadBackSeekFails", FaultAction::Fail, LayerCall::Seek, 2, 1, kErrorGenFailure,
     "Save boot sector set pointer error 31.\n", kW + " O S0! C " + kW + " " + kR, true, true},
    {"WriteDroppedOnceMore", FaultAction::Drop, LayerCall::Write, 1, 3, 0, Lines(3, kReadBackWrong),
     Times(4, kW + " " + kR), true, true},
    // Every attempt fails: the run is told, in words that keep the user from formatting.
    {"WriteDroppedEveryTime", FaultAction::Drop, LayerCall::Write, 1, 4, 0,
     Lines(3, kReadBackWrong) + kNotRestored, Times(4, kW + " " + kR), false, false},
    {"WriteFailsEveryTime", FaultAction::Fail, LayerCall::Write, 1, 4, kErrorWriteFault,
     Lines(4, "Save boot sector write error 29.\n") + kNotRestored,
     Times(4, "O S0 W0:512! C " + kR), false, false},
    // The write's open and the read back's open, in each of the four attempts.
    {"OpenFailsEveryTime", FaultAction::Fail, LayerCall::Open, 1, 8, kErrorAccessDenied,
     Lines(8, "Save boot sector set pointer error 6.\n") + kNotRestored, Times(8, "O! S0! C!"),
     false, false},
    // Written, but never seen again: unchecked, it counts as not restored.
    {"ReadBackFailsEveryTime", FaultAction::Fail, LayerCall::Read, 1, 4, kErrorReadFault,
     Lines(4, "Save boot sector read back error 30.\n") + kNotRestored,
     Times(4, kW + " O S0 R0:512! C"), true, false},
};

class SaveBootSectorFails : public SectorTest, public ::testing::WithParamInterface<SaveFailure> {};

// The final restore prints the message of each failure and writes the copy again, each time read
// back, up to four times; then, when sector 0 still does not read back as the copy, it says so.
TEST_P(SaveBootSectorFails, PrintsItsMessageAndWritesTheCopyAgain) {
  const SaveFailure& c = GetParam();
  MakeSorterVolume(16, 16 * 1024);
  std::string output;
  FailCalls(LayerCall::Write, 2, kErrorWriteFault);
  EXPECT_FALSE(Write(Pattern(sectorSize, 12), dataSector, &output)) << output;
  ASSERT_EQ(ReadBytes(image), WithBlankSector0(original));
  ResetFaults();
  ArmFault(c.action, c.kind, c.first, c.times, c.code);
  EXPECT_EQ(SaveBoot(), c.message);
  EXPECT_EQ(TraceText(), c.trace);
  ExpectEveryOpenClosed();
  EXPECT_EQ(ReadBytes(image), c.onDisk ? original : WithBlankSector0(original));
  EXPECT_EQ(runOutcome.bootSectorNotRestored, !c.reported);
}

INSTANTIATE_TEST_SUITE_P(Faults, SaveBootSectorFails, ::testing::ValuesIn(kSaveFailures),
                         [](const ::testing::TestParamInfo<SaveFailure>& caseInfo) {
                           return std::string(caseInfo.param.name);
                         });

// A write-protected volume: no write of the run goes through, the directory's write fails, and
// sector 0 still holds the boot sector. The final restore's write fails as well, but sector 0
// reads back whole, so that the run raises no alarm of a lost boot sector.
TEST_F(SectorTest, NoAlarmWhenNoWriteReachedTheVolume) {
  MakeSorterVolume(16, 16 * 1024);
  std::string output;
  FailCalls(LayerCall::Write, 1, kErrorAccessDenied, 1000);
  EXPECT_FALSE(Write(Pattern(sectorSize, 13), dataSector, &output));
  EXPECT_EQ(output, "Write sectors error 5. Sector " + std::to_string(dataSector) + ", Size 1\n");
  EXPECT_EQ(SaveBoot(), "Save boot sector write error 5.\n");
  EXPECT_EQ(TraceText().substr(TraceText().rfind("O S0 W0")), "O S0 W0:512! C " + kR);
  EXPECT_EQ(ReadBytes(image), original);
  EXPECT_FALSE(runOutcome.bootSectorNotRestored);
}

// --- The copy is the boot sector the run began with ---------------------------------------------

struct ChangedBootSector {
  const char* name;
  uint32_t offset;  // where the bytes are changed, in sector 0
  std::vector<uint8_t> bytes;
  bool blank;  // all of sector 0 zeroed instead
};

void PrintTo(const ChangedBootSector& c, std::ostream* os) { *os << c.name; }

const ChangedBootSector kChangedBootSectors[] = {
    {"BlankedByAnotherRunsGuard", 0, {}, true},
    {"VolumeLabelChanged", 43, {'O', 'T', 'H', 'E', 'R'}, false},
    {"LastByteOfTheSignature", 511, {0x00}, false},
    {"JumpInstruction", 0, {0x00}, false},
};

class CopyMustBeTheLoadedBootSector : public SectorTest,
                                      public ::testing::WithParamInterface<ChangedBootSector> {};

// Sector 0 changed after the layout was read from it (another program's guard has it blanked,
// or it was formatted anew): the first write reads it, finds it changed, says so and writes
// nothing; no later write touches the volume, and the final restore has no copy to write.
TEST_P(CopyMustBeTheLoadedBootSector, OtherwiseNothingIsWritten) {
  const ChangedBootSector& c = GetParam();
  MakeSorterVolume(32, 64 * 1024);
  std::vector<uint8_t> changed = original;
  if (c.blank) changed = WithBlankSector0(original);
  std::copy(c.bytes.begin(), c.bytes.end(), changed.begin() + c.offset);
  WriteBytes(image, changed);

  std::string output;
  EXPECT_FALSE(Write(Pattern(sectorSize, 15), dataSector, &output));
  EXPECT_EQ(output,
            "Sector 0 has changed since the start of the run: another program is using the "
            "volume. Nothing was written.\n");
  EXPECT_EQ(TraceText(), "A512 O S0 R0:512 C");
  EXPECT_FALSE(bootSaved);
  EXPECT_TRUE(runOutcome.bootSectorChanged);

  ResetFaults();
  EXPECT_FALSE(Write(Pattern(sectorSize, 16), dataSector + 1, &output));
  EXPECT_EQ(output, "");
  EXPECT_EQ(SaveBoot(), "");
  EXPECT_EQ(TraceText(), "");
  EXPECT_EQ(ReadBytes(image), changed);
}

INSTANTIATE_TEST_SUITE_P(Changes, CopyMustBeTheLoadedBootSector,
                         ::testing::ValuesIn(kChangedBootSectors),
                         [](const ::testing::TestParamInfo<ChangedBootSector>& caseInfo) {
                           return std::string(caseInfo.param.name);
                         });

// Bytes of sector 0 beyond the first 512 of a larger sector are not compared: the layout read
// only those.
TEST_F(SectorTest, CopyIsComparedOverTheBytesTheLayoutRead) {
  MakeSorterVolume(16, 64 * 1024, "-S 4096 -s 1");
  std::vector<uint8_t> changed = original;
  changed[1000] ^= 0xFF;
  WriteBytes(image, changed);
  std::string output;
  ASSERT_TRUE(Write(Pattern(sectorSize, 17), dataSector, &output)) << output;
  EXPECT_EQ(output, "");
  EXPECT_FALSE(runOutcome.bootSectorChanged);
  EXPECT_EQ(ReadBytes(image), With(changed, dataSector, Pattern(sectorSize, 17)));
}

// --- Reads
// ----------------------------------------------------------------------------------------

TEST_F(SectorTest, ReadGivesTheSectorsAtTheirOffset) {
  MakeSorterVolume(16, 16 * 1024, "-S 2048 -s 1");
  std::vector<uint8_t> data;
  std::string output;
  const int32_t fatStart = static_cast<int32_t>(geometry.reservedSectors);
  ASSERT_TRUE(Read(fatStart, 3, &data, &output));
  EXPECT_EQ(output, "");
  const int64_t offset = int64_t{fatStart} * 2048;
  EXPECT_EQ(TraceText(),
            "O S" + std::to_string(offset) + " R" + std::to_string(offset) + ":6144 C");
  EXPECT_TRUE(std::equal(data.begin(), data.end(), original.begin() + offset));
}

struct ReadFailure {
  const char* name;
  int32_t sector;
  uint32_t count;
  LayerCall kind;  // LayerCall::Count: no fault armed
  uint32_t code;
  const char* message;
};

void PrintTo(const ReadFailure& c, std::ostream* os) { *os << c.name; }

const ReadFailure kReadFailures[] = {
    {"ReadFails", 2048, 8, LayerCall::Read, kErrorReadFault,
     "Read sectors error 30. Sector 2048(0x0000000000100000), Size 8\n"},
    {"SeekFails", 2048, 8, LayerCall::Seek, kErrorInvalidParameter,
     "Set pointer error 87. Sector 2048(0x0000000000100000), Size 8\n"},
    {"OpenFails", 2048, 8, LayerCall::Open, kErrorAccessDenied,
     "Set pointer error 6. Sector 2048(0x0000000000100000), Size 8\n"},
    // Beyond 4 GiB, past the end of this small volume.
    {"PastTheEndBeyond4GiB", 8388609, 1, LayerCall::Count, 0,
     "Read sectors error 27. Sector 8388609(0x0000000100000200), Size 1\n"},
    {"ReachesPastTheEnd", 32767, 2, LayerCall::Count, 0,
     "Read sectors error 27. Sector 32767(0x0000000000FFFE00), Size 2\n"},
    {"NegativeSector", -1, 1, LayerCall::Count, 0,
     "Set pointer error 131. Sector -1(0xFFFFFFFFFFFFFE00), Size 1\n"},
    {"LowestSector", INT32_MIN, 1, LayerCall::Count, 0,
     "Set pointer error 131. Sector -2147483648(0xFFFFFF0000000000), Size 1\n"},
};

class ReadFails : public SectorTest, public ::testing::WithParamInterface<ReadFailure> {};

TEST_P(ReadFails, PrintsTheSectorItsOffsetAndTheSize) {
  const ReadFailure& c = GetParam();
  MakeSorterVolume(16, 16 * 1024);
  ASSERT_EQ(original.size(), 32768u * 512);
  if (c.kind != LayerCall::Count) FailCalls(c.kind, 1, c.code);
  std::vector<uint8_t> data;
  std::string output;
  EXPECT_FALSE(Read(c.sector, c.count, &data, &output));
  EXPECT_EQ(output, c.message);
  ExpectEveryOpenClosed();
  EXPECT_EQ(CountTraced(LayerCall::Close), 1);
  EXPECT_EQ(ReadBytes(image), original);
}

INSTANTIATE_TEST_SUITE_P(Faults, ReadFails, ::testing::ValuesIn(kReadFailures),
                         [](const ::testing::TestParamInfo<ReadFailure>& caseInfo) {
                           return std::string(caseInfo.param.name);
                         });

// On a volume larger than 4 GiB, sector 8388609 is reached at byte 0x100000200, for reading and
// under the guard for writing, and the messages show that offset.
TEST_F(SectorTest, SectorsBeyond4GiBAreReachedAtTheirTruePosition) {
  MakeVolume(dir + "/big.img", 32, 4200000, "-s 64");
  image = dir + "/big.img";
  ASSERT_TRUE(OpenSorterOn(image));
  sectorSize = MustOpenFatImage(image).geometry.bytesPerSector;
  ASSERT_EQ(sectorSize, 512u);
  const int32_t sector = 8388609;
  const int64_t offset = 0x100000200;

  const std::vector<uint8_t> data = Pattern(2 * sectorSize, 13);
  std::string output;
  ResetFaults();
  ASSERT_TRUE(Write(data, sector, &output)) << output;
  EXPECT_EQ(TraceText(), GuardTrace(offset, data.size(), true));
  int fd = open(image.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  std::vector<uint8_t> onDisk(data.size());
  EXPECT_EQ(pread(fd, onDisk.data(), onDisk.size(), offset), static_cast<ssize_t>(onDisk.size()));
  close(fd);
  EXPECT_EQ(onDisk, data);

  std::vector<uint8_t> back;
  ResetFaults();
  ASSERT_TRUE(Read(sector, 2, &back, &output)) << output;
  EXPECT_EQ(back, data);
  EXPECT_EQ(TraceText(), "O S4294967808 R4294967808:1024 C");

  ResetFaults();
  FailCalls(LayerCall::Read, 1, kErrorReadFault);
  EXPECT_FALSE(Read(sector, 2, &back, &output));
  EXPECT_EQ(output, "Read sectors error 30. Sector 8388609(0x0000000100000200), Size 2\n");
  ResetFaults();
  FailCalls(LayerCall::Seek, 3, kErrorInvalidParameter);
  EXPECT_FALSE(Write(data, sector, &output));
  EXPECT_EQ(output,
            "WriteSector set pointer error 87. Sector 8388609(0x0000000100000200), Size 2\n");
}

}  // namespace
