// The POSIX stand-in of the platform layer: the volume device over an image file, with the
// codes Windows would give (the contract of every layer's device calls is in device_contract.cpp;
// here what the stand-in adds: the registered drives, the size, the handle table, the faults);
// the console text in UTF-8; the code-page conversion; the key wait.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e/program_run.h"
#include "platform/device_contract.h"
#include "platform/platform.h"
#include "platform/posix/faults.h"
#include "platform/posix/posix_layer.h"
#include "sorter.h"
#include "support/pattern.h"
#include "support/support.h"
#include "support/trace.h"

// The device contract over the stand-in: the image registered as drive E:, and a missing one as
// drive F:. Handles are small numbers of the layer's own table.
std::u16string ContractDevicePath(const std::filesystem::path& image) {
  ResetFaults();
  RegisterVolume(u'E', image.string());
  return u"\\\\.\\E:";
}
void ForgetContractDevice() {
  ForgetVolumes();
  ResetFaults();
}
std::u16string MissingDevicePath(const std::filesystem::path& missingFile) {
  RegisterVolume(u'F', missingFile.string());
  return u"\\\\.\\F:";
}
std::vector<DeviceHandle> HandlesNoOpenGave() { return {DeviceHandle{0}, DeviceHandle{1000}}; }
void ClearLastError() { SetLastErrorCode(0); }
bool WritesStopAtTheEnd() { return true; }

namespace {

constexpr int64_t kVolumeSize = 8192;
const char16_t kDrive[] = u"\\\\.\\E:";

// A volume of 8 KiB of known bytes registered as drive E:.
class DeviceTest : public VolumeTest {
 protected:
  void SetUp() override {
    VolumeTest::SetUp();
    image = dir + "/vol.img";
    contents = Pattern(kVolumeSize, 1);
    WriteBytes(image, contents);
    RegisterVolume(u'E', image);
  }

  std::string image;
  std::vector<uint8_t> contents;
};

// A read never succeeds with fewer bytes than asked: when the image shrinks under an open
// device, the read of the missing part fails instead of coming back short.
TEST_F(DeviceTest, ReadOfMissingBytesFailsRatherThanComingBackShort) {
  DeviceHandle device = OpenDevice(kDrive);
  ASSERT_NE(device, kInvalidDevice);
  ASSERT_EQ(truncate(image.c_str(), 4096), 0);
  std::vector<uint8_t> buffer(1024);
  ASSERT_TRUE(SeekDevice(device, 3584));
  EXPECT_FALSE(ReadDevice(device, buffer.data(), 1024));
  EXPECT_EQ(LastErrorCode(), kErrorSectorNotFound);
  ASSERT_TRUE(SeekDevice(device, 4096));
  EXPECT_FALSE(ReadDevice(device, buffer.data(), 512));
  EXPECT_EQ(LastErrorCode(), kErrorSectorNotFound);
  CloseDevice(device);
}

// The size of the device is the size of the volume: the image file's length, or the part of it
// that a registration names (a partition), never more than the file holds; a block device gives
// its own size. A handle that no open gave has none.
TEST_F(DeviceTest, SizeIsThatOfTheRegisteredVolume) {
  struct SizeCase {
    const char* name;
    VolumeAccess access;
    uint64_t size;
  };
  const SizeCase cases[] = {
      {"WholeFile", {}, kVolumeSize},
      {"ReadOnly", {true, 0, 0}, kVolumeSize},
      {"Partition", {false, 1024, 4096}, 4096},
      {"PartitionToTheEndOfTheFile", {false, 1024, 0}, kVolumeSize - 1024},
      {"PartitionLongerThanTheFile", {false, 4096, 8192}, kVolumeSize - 4096},
      {"PartitionBehindTheFile", {false, 10000, 512}, 0},
  };
  for (const SizeCase& c : cases) {
    SCOPED_TRACE(c.name);
    RegisterVolume(u'E', image, c.access);
    ResetFaults();
    DeviceHandle device = OpenDevice(kDrive);
    ASSERT_NE(device, kInvalidDevice) << LastErrorCode();
    uint64_t size = 1;
    EXPECT_TRUE(DeviceSize(device, &size));
    EXPECT_EQ(size, c.size);
    CloseDevice(device);
    EXPECT_EQ(TraceText(), "O G" + std::to_string(c.size) + " C");
  }
  uint64_t size = 7;
  SetLastErrorCode(0);
  EXPECT_FALSE(DeviceSize(kInvalidDevice, &size));
  EXPECT_EQ(LastErrorCode(), kErrorInvalidHandle);
  EXPECT_EQ(size, 7u);
  EXPECT_EQ(ReadBytes(image), contents);

  LoopDevice loop;
  std::string why;
  if (!loop.Attach(image, "", &why)) GTEST_SKIP() << why;
  RegisterVolume(u'F', loop.path);
  DeviceHandle device = OpenDevice(u"\\\\.\\F:");
  ASSERT_NE(device, kInvalidDevice) << LastErrorCode();
  EXPECT_TRUE(DeviceSize(device, &size));
  EXPECT_EQ(size, static_cast<uint64_t>(kVolumeSize)) << "the block device " << loop.path;
  CloseDevice(device);
}

TEST_F(DeviceTest, OnlyARegisteredDriveOpens) {
  const char16_t* const refused[] = {u"\\\\.\\Q:", u"\\\\.\\E:\\", u"\\\\.\\E", u"E:", u"\\\\?\\E:",
                                     u"",          u"\\\\.\\:"};
  for (const char16_t* path : refused) {
    SetLastErrorCode(0);
    EXPECT_EQ(OpenDevice(path), kInvalidDevice);
    EXPECT_EQ(LastErrorCode(), kErrorFileNotFound);
  }
  // The drive letter is taken without regard to case.
  DeviceHandle device = OpenDevice(u"\\\\.\\e:");
  EXPECT_NE(device, kInvalidDevice);
  CloseDevice(device);

  ForgetVolumes();
  EXPECT_EQ(OpenDevice(kDrive), kInvalidDevice);
  EXPECT_EQ(LastErrorCode(), kErrorFileNotFound);
}

// Handles are given back on close: a run opens and closes the device thousands of times.
TEST_F(DeviceTest, ClosedHandlesAreReused) {
  std::vector<DeviceHandle> open;
  for (int i = 0; i < 16; ++i) {
    open.push_back(OpenDevice(kDrive));
    ASSERT_NE(open.back(), kInvalidDevice) << i;
  }
  EXPECT_EQ(OpenDevice(kDrive), kInvalidDevice);
  EXPECT_EQ(LastErrorCode(), kErrorNotEnoughMemory);
  for (DeviceHandle device : open) CloseDevice(device);
  for (int i = 0; i < 5000; ++i) {
    DeviceHandle device = OpenDevice(kDrive);
    ASSERT_NE(device, kInvalidDevice) << i;
    CloseDevice(device);
  }
}

// An armed fault fails exactly the calls it names, with its code, and the trace records them.
TEST_F(DeviceTest, FaultsFailTheNamedCallsOnly) {
  FailCalls(LayerCall::Read, 2, kErrorReadFault, 2);
  DeviceHandle device = OpenDevice(kDrive);
  ASSERT_NE(device, kInvalidDevice);
  uint8_t buffer[16];
  const bool expected[] = {true, false, false, true};
  for (bool ok : expected) {
    ASSERT_TRUE(SeekDevice(device, 32));
    EXPECT_EQ(ReadDevice(device, buffer, sizeof buffer), ok);
    if (!ok) {
      EXPECT_EQ(LastErrorCode(), kErrorReadFault);
    }
  }
  CloseDevice(device);
  EXPECT_EQ(CallCount(LayerCall::Read), 4u);
  int failedReads = 0;
  for (const TracedCall& call : CallTrace()) {
    if (call.kind == LayerCall::Read) {
      EXPECT_EQ(call.offset, 32);
      EXPECT_EQ(call.size, 16u);
      failedReads += call.failed;
    }
  }
  EXPECT_EQ(failedReads, 2);
}

// A volume held by its descriptor is read through the cache: a block comes from the medium once,
// however often it is read, but for the volume's first block, which is read from the medium every
// time; a write drops what it covers, so that a read afterwards gives what the medium holds (the
// written bytes, or the old ones when the device dropped the write). A volume registered by its
// path is read from the medium every time.
TEST_F(DeviceTest, HeldVolumeReadsEachBlockFromTheMediumOnce) {
  struct Span {
    int64_t offset;
    uint32_t size;
  };
  struct CacheCase {
    const char* name;
    bool held;
    Span first;           // read once
    Span again;           // then read twice, with the write between when there is one
    bool write;           // new bytes written over `again` before its second read
    bool drop;            // and the device drops that write
    uint64_t fromMedium;  // of the three reads, those that reached the medium
  };
  const CacheCase cases[] = {
      {"SameBlocks", true, {1024, 2048}, {1024, 2048}, false, false, 1},
      {"PartOfWhatWasRead", true, {1024, 2048}, {1536, 512}, false, false, 1},
      {"MoreThanWasRead", true, {1024, 512}, {1024, 1024}, false, false, 2},
      {"FirstBlock", true, {0, 1024}, {0, 512}, false, false, 3},
      {"UnevenTransfer", true, {1024, 100}, {1024, 100}, false, false, 3},
      {"Written", true, {1024, 2048}, {1024, 2048}, true, false, 2},
      {"WriteDropped", true, {1024, 2048}, {1024, 2048}, true, true, 2},
      {"RegisteredByPath", false, {1024, 2048}, {1024, 2048}, false, false, 3},
  };
  for (const CacheCase& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBytes(image, contents);
    const int held = open(image.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(held, 0);
    if (c.held)
      RegisterVolume(u'E', held, {}, image);
    else
      RegisterVolume(u'E', image);
    ResetFaults();
    if (c.drop) DropWrites(1);
    DeviceHandle device = OpenDevice(kDrive);
    ASSERT_NE(device, kInvalidDevice);
    std::vector<uint8_t> buffer(c.first.size);
    ASSERT_TRUE(SeekDevice(device, c.first.offset));
    ASSERT_TRUE(ReadDevice(device, buffer.data(), c.first.size));
    std::vector<uint8_t> expected(contents.begin() + c.again.offset,
                                  contents.begin() + c.again.offset + c.again.size);
    buffer.assign(c.again.size, 0);
    for (int read = 0; read < 2; ++read) {
      if (read == 1 && c.write) {
        const std::vector<uint8_t> written = Pattern(c.again.size, 7);
        ASSERT_TRUE(SeekDevice(device, c.again.offset));
        ASSERT_TRUE(WriteDevice(device, written.data(), c.again.size));
        if (!c.drop) expected = written;
      }
      ASSERT_TRUE(SeekDevice(device, c.again.offset));
      ASSERT_TRUE(ReadDevice(device, buffer.data(), c.again.size));
      EXPECT_EQ(buffer, expected) << "read " << read;
    }
    CloseDevice(device);
    EXPECT_EQ(CallCount(LayerCall::Read), 3u);
    EXPECT_EQ(MediumCount(LayerCall::Read), c.fromMedium);
    ForgetVolumes();
    close(held);
  }
}

// --- Console text ------------------------------------------------------------------------------

std::string Console(const std::string& bytes) {
  StartCapture();
  ConsoleWrite(bytes.data(), bytes.size());
  return StopCapture();
}

TEST(ConsoleText, ShowsCodePage437BytesAsUtf8) {
  EXPECT_EQ(Console("\x99"), "\xC3\x96");  // Ö
  EXPECT_EQ(Console("DIR: E:\\MOT\x99RH~1\\ ... done\n"), "DIR: E:\\MOTÖRH~1\\ ... done\n");
  EXPECT_EQ(Console("\x81\xE1\xB0\xFF\x9E"), "üß░\u00A0₧");
  EXPECT_EQ(Console(std::string("a\0b", 3)), std::string("a\0b", 3));
}

// The wide message goes to the same stream, in its place among the 8-bit text.
TEST(ConsoleText, WideTextJoinsTheSameStream) {
  StartCapture();
  ConsoleWrite("DIR: A\\ ... ", 12);
  PrintFindFirstError(3);
  ConsoleWriteWide(u"Motörhead ♠\n");
  ConsoleWrite("\x99\n", 2);
  EXPECT_EQ(StopCapture(), "DIR: A\\ ... Find first error: 3\nMotörhead ♠\nÖ\n");
}

// --- The code page of short names --------------------------------------------------------------

TEST(CodePage, EveryByteSurvivesTheRoundTrip) {
  for (int byte = 1; byte < 256; ++byte) {
    const char16_t text[] = {Cp437ToUnicode(static_cast<uint8_t>(byte)), 0};
    char out[2] = {};
    ASSERT_EQ(WideToOem(text, out, 2), 2) << byte;
    EXPECT_EQ(static_cast<uint8_t>(out[0]), byte);
  }
  char path[32];
  ASSERT_EQ(WideToOem(u"E:\\MOTÖRH~1\\", path, sizeof path), 13);
  EXPECT_STREQ(path, "E:\\MOT\x99RH~1\\");
}

TEST(CodePage, RefusesWhatItCannotWrite) {
  char out[16];
  SetLastErrorCode(0);
  EXPECT_EQ(WideToOem(u"PRICE€", out, sizeof out), 0);
  EXPECT_EQ(LastErrorCode(), kErrorNoUnicodeTranslation);
  EXPECT_EQ(WideToOem(u"\u65E5", out, sizeof out), 0);
  EXPECT_EQ(LastErrorCode(), kErrorNoUnicodeTranslation);
  // The NUL must fit as well.
  EXPECT_EQ(WideToOem(u"ABC", out, 3), 0);
  EXPECT_EQ(LastErrorCode(), kErrorInvalidParameter);
  EXPECT_EQ(WideToOem(u"ABC", out, 4), 4);
  EXPECT_EQ(WideToOem(u"", out, 1), 1);
}

// --- The key wait ------------------------------------------------------------------------------

// Runs child in a forked process and gives its exit status, or -1 when it has not ended within
// ten seconds (it is then killed).
template <typename Child>
int RunForked(Child child) {
  pid_t pid = fork();
  if (pid == 0) _exit(child());
  if (pid < 0) return -2;
  for (int waited = 0; waited < 1000; ++waited) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -3;
    usleep(10000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

TEST(KeyWait, ReturnsAtOnceWithoutATerminal) {
  int status = RunForked([] {
    if (setsid() < 0) return 10;
    if (open("/dev/tty", O_RDONLY | O_NOCTTY) >= 0) return 11;  // still a terminal
    WaitForKey();
    return 0;
  });
  EXPECT_EQ(status, 0);
}

// A job in the background of its terminal cannot take a key: the wait ends at once instead of
// stopping the program.
TEST(KeyWait, ReturnsAtOnceInTheBackground) {
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
    GTEST_SKIP() << "no pseudo-terminal";
  const std::string slave = ptsname(master);
  int status = RunForked([&slave] {
    if (setsid() < 0) return 10;
    if (open(slave.c_str(), O_RDWR) < 0) return 11;  // the controlling terminal
    pid_t job = fork();
    if (job == 0) {
      setpgid(0, 0);  // a process group of its own, in the background
      WaitForKey();
      _exit(0);
    }
    for (int waited = 0; waited < 500; ++waited) {
      int jobStatus = 0;
      if (waitpid(job, &jobStatus, WNOHANG | WUNTRACED) == job) {
        if (WIFSTOPPED(jobStatus)) {
          kill(job, SIGKILL);
          return 12;  // stopped by the terminal
        }
        return WIFEXITED(jobStatus) ? WEXITSTATUS(jobStatus) : 13;
      }
      usleep(10000);
    }
    kill(job, SIGKILL);
    return 14;
  });
  close(master);
  EXPECT_EQ(status, 0);
}

// On a terminal: one key ends the wait without Enter and without echo; the rest of an escape
// sequence is taken too, and the terminal's modes are put back.
struct KeyCase {
  const char* name;
  const char* keys;
};

void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

const KeyCase kKeys[] = {
    {"Letter", "x"},
    {"CursorUp", "\x1b[A"},
    {"FunctionKey5", "\x1b[15~"},
};

class KeyWaitOnATerminal : public ::testing::TestWithParam<KeyCase> {};

TEST_P(KeyWaitOnATerminal, TakesOneKeyWithoutEcho) {
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
    GTEST_SKIP() << "no pseudo-terminal";
  const std::string slave = ptsname(master);
  const std::string keys = GetParam().keys;

  pid_t pid = fork();
  if (pid == 0) {
    close(master);
    if (setsid() < 0) _exit(10);
    int tty = open(slave.c_str(), O_RDWR);  // becomes the controlling terminal
    if (tty < 0) _exit(11);
    WaitForKey();
    termios after{};
    if (tcgetattr(tty, &after) != 0 || (after.c_lflag & ICANON) == 0 || (after.c_lflag & ECHO) == 0)
      _exit(12);  // modes not put back
    fcntl(tty, F_SETFL, O_NONBLOCK);
    char rest[16];
    if (read(tty, rest, sizeof rest) > 0) _exit(13);  // part of the key left behind
    _exit(0);
  }
  ASSERT_GT(pid, 0);
  // Send the key once the wait has switched the terminal to reading single keys.
  bool waiting = false;
  for (int i = 0; i < 1000 && !waiting; ++i) {
    termios modes{};
    waiting = tcgetattr(master, &modes) == 0 && (modes.c_lflag & ICANON) == 0;
    if (!waiting) usleep(10000);
  }
  EXPECT_TRUE(waiting);
  ASSERT_EQ(write(master, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));

  int status = -1;
  for (int i = 0; i < 1000; ++i) {
    if (waitpid(pid, &status, WNOHANG) == pid) break;
    status = -1;
    usleep(10000);
  }
  if (status == -1) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  ASSERT_TRUE(WIFEXITED(status)) << "the wait did not end";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  fcntl(master, F_SETFL, O_NONBLOCK);
  char echoed[64];
  ssize_t n = read(master, echoed, sizeof echoed);
  EXPECT_LE(n, 0) << "the key was echoed: "
                  << std::string(echoed, n > 0 ? static_cast<size_t>(n) : 0);
  close(master);
}

INSTANTIATE_TEST_SUITE_P(Keys, KeyWaitOnATerminal, ::testing::ValuesIn(kKeys),
                         [](const ::testing::TestParamInfo<KeyCase>& caseInfo) {
                           return std::string(caseInfo.param.name);
                         });

}  // namespace
