// The Windows layer over plain files and folders: CreateFileW opens a file as it opens a volume
// device, so the device calls (their contract, the same on every layer, is in
// device_contract.cpp), the sector access above them, the code-page conversion and the directory
// listing can be tried without a drive of their own.
#include "platform/win32/win32_layer.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/device_contract.h"
#include "platform/platform.h"
#include "sorter.h"
#include "support/pattern.h"

// The device contract over the Windows layer: the image file opened by its own path, as a volume
// device is opened by \\.\E:. A plain file grows where a device would refuse a write past its
// end.
std::u16string ContractDevicePath(const std::filesystem::path& image) {
  const std::wstring path = std::filesystem::absolute(image).wstring();
  return std::u16string(path.begin(), path.end());
}
void ForgetContractDevice() {}
std::u16string MissingDevicePath(const std::filesystem::path& missingFile) {
  return ContractDevicePath(missingFile);
}
std::vector<DeviceHandle> HandlesNoOpenGave() { return {}; }
void ClearLastError() { SetLastError(0); }
bool WritesStopAtTheEnd() { return false; }

namespace {

const char16_t* U16(const wchar_t* text) { return reinterpret_cast<const char16_t*>(text); }

std::vector<uint8_t> FileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Reads length bytes of the file at offset with the runtime's own file calls, past the layer.
std::vector<uint8_t> FileRange(const std::filesystem::path& path, int64_t offset, size_t length) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  std::vector<uint8_t> bytes(length);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(length));
  bytes.resize(static_cast<size_t>(in.gcount()));
  return bytes;
}

void PutBytes(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// A fresh folder under the temporary folder that GetTempPathW names, removed afterwards; it is
// also the current folder, so that a short relative name can stand for the volume device.
class Win32LayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t temp[MAX_PATH + 1];
    DWORD n = GetTempPathW(MAX_PATH + 1, temp);
    ASSERT_GT(n, 0u);
    std::random_device random;
    for (int attempt = 0; attempt < 100 && folder.empty(); ++attempt) {
      std::filesystem::path candidate =
          std::filesystem::path(temp) / ("orvel-win32-" + std::to_string(random()));
      if (CreateDirectoryW(candidate.c_str(), nullptr)) folder = candidate;
    }
    ASSERT_FALSE(folder.empty());
    image = folder / L"vol.img";
    contents = Pattern(16384, 1);
    PutBytes(image, contents);
    savedFolder = std::filesystem::current_path();
    std::filesystem::current_path(folder);
  }

  void TearDown() override {
    if (!savedFolder.empty()) std::filesystem::current_path(savedFolder);
    std::error_code ignored;
    if (!folder.empty()) std::filesystem::remove_all(folder, ignored);
    volumeLayout = VolumeLayout{};
    volumePath[0] = 0;
    if (savedBootSector != nullptr) Release(savedBootSector);
    savedBootSector = nullptr;
    bootSaved = false;
  }

  DeviceHandle OpenImage() { return OpenDevice(U16(image.c_str())); }

  std::filesystem::path folder;
  std::filesystem::path image;
  std::filesystem::path savedFolder;
  std::vector<uint8_t> contents;
};

// The device is shared for reading and writing: others keep their access while it is open. (The
// handle holds every right, delete included, so another opener must share that one too.)
TEST_F(Win32LayerTest, DeviceIsSharedForReadingAndWriting) {
  DeviceHandle device = OpenImage();
  ASSERT_NE(device, kInvalidDevice) << LastErrorCode();
  const std::vector<uint8_t> data = Pattern(1024, 77);
  ASSERT_TRUE(SeekDevice(device, 4096));
  ASSERT_TRUE(WriteDevice(device, data.data(), 1024));
  EXPECT_TRUE(FlushDevice(device));
  HANDLE other = CreateFileW(image.c_str(), GENERIC_READ | GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(other, INVALID_HANDLE_VALUE) << GetLastError();
  if (other != INVALID_HANDLE_VALUE) CloseHandle(other);
  CloseDevice(device);

  std::copy(data.begin(), data.end(), contents.begin() + 4096);
  EXPECT_EQ(FileBytes(image), contents);
}

// --- Sector access of the sorter over the Windows layer ---------------------------------------

class Win32SectorTest : public Win32LayerTest {
 protected:
  void SetUp() override {
    Win32LayerTest::SetUp();
    if (HasFatalFailure()) return;
    const char16_t name[] = u"vol.img";
    for (int i = 0; i < 8; ++i) volumePath[i] = name[i];
    volumeLayout.bytesPerSector = 512;
    savedBootSector = static_cast<uint8_t*>(AllocateZeroed(512));
    bootSaved = false;
    // What LoadVolumeLayout keeps of sector 0, which the first write's copy must match.
    std::copy(contents.begin(), contents.begin() + kLoadedBootBytes, loadedBootSector);
    runOutcome = RunOutcome{};
  }

  std::string Captured(bool (*call)(int64_t, uint32_t, uint8_t*), int64_t sector, uint32_t count) {
    std::vector<uint8_t> buffer(count * 512u);
    fflush(stdout);
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(call(sector, count, buffer.data()));
    ConsoleFlush();
    return ::testing::internal::GetCapturedStdout();
  }
};

TEST_F(Win32SectorTest, GuardedWriteRestoresSector0) {
  const std::vector<uint8_t> data = Pattern(2 * 512, 55);
  ASSERT_TRUE(WriteSector(data.data(), 3, 2));
  EXPECT_TRUE(bootSaved);
  std::copy(data.begin(), data.end(), contents.begin() + 3 * 512);
  EXPECT_EQ(FileBytes(image), contents);

  std::vector<uint8_t> back(1024);
  ASSERT_TRUE(ReadSectors(3, 2, back.data()));
  EXPECT_EQ(back, data);
  SaveBootSector();
  EXPECT_EQ(FileBytes(image), contents);
}

// A sector beyond 4 GiB of a sparse image is written and read at its true byte offset. With the
// high part of the offset lost, sector 8388609 (byte 0x100000200) would land on sector 1.
TEST_F(Win32SectorTest, SectorBeyond4GiBStaysAtItsOffset) {
  constexpr int64_t kSector = 8388609;
  constexpr int64_t kOffset = 0x100000200;
  constexpr uint32_t kCount = 2;
  {
    HANDLE file = CreateFileW(image.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
    LARGE_INTEGER end;
    end.QuadPart = kOffset + 0x100000;
    const bool grown = SetFilePointerEx(file, end, nullptr, FILE_BEGIN) && SetEndOfFile(file);
    const DWORD error = GetLastError();
    CloseHandle(file);
    ASSERT_TRUE(grown) << error;
  }

  const std::vector<uint8_t> data = Pattern(kCount * 512, 91);
  ASSERT_TRUE(WriteSector(data.data(), kSector, kCount));
  std::vector<uint8_t> back(kCount * 512);
  ASSERT_TRUE(ReadSectors(kSector, kCount, back.data()));
  EXPECT_EQ(back, data);
  SaveBootSector();

  // The file itself, read past the layer: the sectors where they belong, zeros on either side,
  // and the start of the file as it was.
  const std::vector<uint8_t> zeros(512, 0);
  EXPECT_TRUE(FileRange(image, kOffset, data.size()) == data) << "not at byte 0x100000200";
  EXPECT_TRUE(FileRange(image, kOffset - 512, 512) == zeros) << "the sector before was written";
  EXPECT_TRUE(FileRange(image, kOffset + data.size(), 512) == zeros)
      << "the sector after was written";
  EXPECT_TRUE(FileRange(image, 0, contents.size()) == contents) << "the start of the file changed";
}

// The messages carry the byte offset in 16 hexadecimal digits, also with the Windows runtime's
// formatting.
TEST_F(Win32SectorTest, MessagesShowTheFullOffset) {
  EXPECT_EQ(Captured(ReadSectors, 8388609, 1),
            "Read sectors error 27. Sector 8388609(0x0000000100000200), Size 1\n");
  EXPECT_EQ(Captured(ReadSectors, 2048, 8),
            "Read sectors error 27. Sector 2048(0x0000000000100000), Size 8\n");
  EXPECT_EQ(Captured(ReadSectors, -1, 1),
            "Set pointer error 131. Sector -1(0xFFFFFFFFFFFFFE00), Size 1\n");
  EXPECT_EQ(FileBytes(image), contents);
}

// --- Console control events during a run -------------------------------------------------------

// A run in progress, on a thread of its own as the sorter's run is to the handler: directories of
// several sectors, each written back one guarded write at a time; the next directory begun only
// while no interruption is pending; then the run's end, the final restore and WaitForKey. After
// its first write it waits until the test lets it go on, so that the test acts while it is
// surely in the middle of a directory.
class Win32InterruptionTest : public Win32SectorTest {
 protected:
  static constexpr int kDirectories = 3;
  static constexpr int kUnits = 4;  // guarded writes of one sector each per directory

  void SetUp() override {
    Win32SectorTest::SetUp();
    ForgetInterruption();
    WatchForInterruptions();
  }
  void TearDown() override {
    ForgetInterruption();
    Win32SectorTest::TearDown();
  }

  static int64_t UnitSector(int directory, int unit) { return 2 + directory * kUnits + unit; }
  static std::vector<uint8_t> UnitData(int directory, int unit) {
    return Pattern(512, static_cast<uint8_t>(100 + directory * kUnits + unit));
  }

  void Run() {
    for (int d = 0; d < kDirectories; ++d) {
      if (InterruptionPending()) break;
      for (int u = 0; u < kUnits; ++u) {
        const std::vector<uint8_t> data = UnitData(d, u);
        if (WriteSector(data.data(), UnitSector(d, u), 1)) ++unitsWritten;
        if (d == 0 && u == 0) {
          inProgress = true;
          while (!goOn) Sleep(1);
        }
      }
    }
    SaveBootSector();
    handlerBackBeforeTheEnd = handlerBack.load();
    WaitForKey();
    finished = true;
  }

  void WaitUntil(const std::atomic<bool>& flag) {
    while (!flag) Sleep(1);
  }

  // The file as the run must leave it: the first directory written whole, the others not begun,
  // and sector 0 as it was.
  void ExpectFirstDirectoryOnly() {
    std::vector<uint8_t> expected = contents;
    for (int u = 0; u < kUnits; ++u) {
      const std::vector<uint8_t> data = UnitData(0, u);
      std::copy(data.begin(), data.end(), expected.begin() + UnitSector(0, u) * 512);
    }
    EXPECT_EQ(unitsWritten.load(), kUnits);
    EXPECT_TRUE(FileBytes(image) == expected);
    EXPECT_FALSE(runOutcome.bootSectorNotRestored);
  }

  std::atomic<bool> inProgress{false};
  std::atomic<bool> goOn{false};
  std::atomic<bool> finished{false};
  std::atomic<bool> handlerBack{false};
  bool handlerBackBeforeTheEnd = false;
  std::atomic<int> unitsWritten{0};
};

struct ConsoleEventCase {
  const char* name;
  DWORD event;
  DWORD second;  // a second event, before the run is over
};

void PrintTo(const ConsoleEventCase& c, std::ostream* os) { *os << c.name; }

class Win32ConsoleEvent : public Win32InterruptionTest,
                          public ::testing::WithParamInterface<ConsoleEventCase> {};

// Ctrl+C and Ctrl+Break are noted and handled at once, while the run goes on: the directory in
// hand is finished, no other is begun, sector 0 is restored. A second event changes nothing.
// Once the run is over, an event takes its usual course.
TEST_P(Win32ConsoleEvent, KeyIsNotedAndTheRunEndsAfterTheDirectoryInHand) {
  const ConsoleEventCase& c = GetParam();
  std::thread run([this] { Run(); });
  WaitUntil(inProgress);
  EXPECT_FALSE(InterruptionPending());
  // The run waits for goOn: the handler returns while the run is surely not over.
  EXPECT_EQ(HandleConsoleEvent(c.event), TRUE);
  EXPECT_TRUE(InterruptionPending());
  EXPECT_EQ(HandleConsoleEvent(c.second), TRUE);
  EXPECT_EQ(InterruptingEvent(), c.event);
  EXPECT_FALSE(finished);
  goOn = true;
  run.join();
  ExpectFirstDirectoryOnly();
  EXPECT_EQ(InterruptingEvent(), c.event);
  for (DWORD later : {CTRL_C_EVENT, CTRL_BREAK_EVENT, CTRL_CLOSE_EVENT})
    EXPECT_EQ(HandleConsoleEvent(later), FALSE) << later;
}

INSTANTIATE_TEST_SUITE_P(
    Events, Win32ConsoleEvent,
    ::testing::Values(ConsoleEventCase{"CtrlC", CTRL_C_EVENT, CTRL_BREAK_EVENT},
                      ConsoleEventCase{"CtrlBreak", CTRL_BREAK_EVENT, CTRL_C_EVENT},
                      ConsoleEventCase{"CtrlCTwice", CTRL_C_EVENT, CTRL_C_EVENT}),
    [](const ::testing::TestParamInfo<ConsoleEventCase>& caseInfo) {
      return std::string(caseInfo.param.name);
    });

// Closing the console window: the system ends the process when the handler returns, so the
// handler holds its thread until the run has reached its end; the run finishes as for Ctrl+C.
// A Ctrl+C meanwhile is noted as a second event and changes nothing.
TEST_F(Win32InterruptionTest, CloseWaitsForTheEndOfTheRun) {
  std::thread run([this] { Run(); });
  WaitUntil(inProgress);
  BOOL closeResult = FALSE;
  std::thread close([this, &closeResult] {
    closeResult = HandleConsoleEvent(CTRL_CLOSE_EVENT);
    handlerBack = true;
  });
  while (!InterruptionPending()) Sleep(1);
  EXPECT_EQ(HandleConsoleEvent(CTRL_C_EVENT), TRUE);
  EXPECT_EQ(InterruptingEvent(), static_cast<DWORD>(CTRL_CLOSE_EVENT));
  EXPECT_FALSE(handlerBack);
  goOn = true;
  run.join();
  close.join();
  EXPECT_FALSE(handlerBackBeforeTheEnd) << "the handler let the process end before the run did";
  EXPECT_EQ(closeResult, TRUE);
  ExpectFirstDirectoryOnly();
}

// Events that do not ask the program to stop are not the layer's: they take their usual course.
TEST_F(Win32InterruptionTest, OtherEventsAreNotNoted) {
  for (DWORD other : {DWORD{CTRL_LOGOFF_EVENT}, DWORD{CTRL_SHUTDOWN_EVENT}, DWORD{7}}) {
    EXPECT_EQ(HandleConsoleEvent(other), FALSE) << other;
    EXPECT_FALSE(InterruptionPending()) << other;
  }
  EXPECT_EQ(InterruptingEvent(), kNoConsoleEvent);
}

// --- The code page of short names -------------------------------------------------------------

TEST(Win32Text, WideToOemUsesTheOemCodePage) {
  // Every byte of the OEM code page comes back as the same byte.
  const UINT oem = GetOEMCP();
  int checked = 0;
  for (int byte = 0x20; byte < 256; ++byte) {
    const char in = static_cast<char>(byte);
    wchar_t wide[2] = {};
    if (MultiByteToWideChar(oem, MB_ERR_INVALID_CHARS, &in, 1, wide, 1) != 1) continue;
    // Pages that give two bytes the same character cannot come back the same.
    if (oem != 437 && byte >= 0x80) continue;
    char out[4] = {};
    ASSERT_EQ(WideToOem(U16(wide), out, sizeof out), 2) << byte;
    EXPECT_EQ(static_cast<uint8_t>(out[0]), byte);
    ++checked;
  }
  EXPECT_GT(checked, 90);
  if (oem == 437) {
    char path[32];
    ASSERT_EQ(WideToOem(u"E:\\MOTÖRH~1\\", path, sizeof path), 13);
    EXPECT_STREQ(path, "E:\\MOT\x99RH~1\\");
  }
}

TEST(Win32Text, WideToOemRefusesWhatThePageCannotHold) {
  char out[16];
  // A character of no single-byte page, and one that a best fit would turn into another letter.
  for (const char16_t* text : {u"\u65E5", u"A\u0100", u"\u0141DZ"}) {
    SetLastError(0);
    EXPECT_EQ(WideToOem(text, out, sizeof out), 0);
    EXPECT_EQ(LastErrorCode(), kErrorNoUnicodeTranslation);
  }
  EXPECT_EQ(WideToOem(u"ABC", out, 3), 0);
  EXPECT_EQ(WideToOem(u"ABC", out, 4), 4);
  EXPECT_STREQ(out, "ABC");
}

TEST(Win32Text, ConsoleWritesBytesAsTheyAre) {
  fflush(stdout);
  ::testing::internal::CaptureStdout();
  const char line[] = "DIR: E:\\MOT\x99RH~1\\ ... ";
  ConsoleWrite(line, sizeof line - 1);
  PrintFindFirstError(3);
  ConsoleFlush();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "DIR: E:\\MOT\x99RH~1\\ ... Find first error: 3\n");
}

// --- The directory listing --------------------------------------------------------------------

TEST_F(Win32LayerTest, ListsAFolder) {
  ASSERT_TRUE(CreateDirectoryW((folder / L"Sub Folder").c_str(), nullptr));
  PutBytes(folder / L"A.TXT", {1});
  PutBytes(folder / L"Long File Name.mp3", {2});

  std::set<std::u16string> names;
  std::u16string shortOfLong;
  uint32_t subAttributes = 0;
  FindRecord record{};
  const std::wstring pattern = (folder / L"*").wstring();
  FindHandle find = FindFirstEntry(U16(pattern.c_str()), &record);
  ASSERT_NE(find, kInvalidFind) << LastErrorCode();
  do {
    std::u16string name(record.longName);
    names.insert(name);
    if (name == u"Long File Name.mp3") shortOfLong = record.shortName;
    if (name == u"Sub Folder") subAttributes = record.attributes;
  } while (FindNextEntry(find, &record));
  EXPECT_EQ(LastErrorCode(), kErrorNoMoreFiles);
  FindEnd(find);

  EXPECT_EQ(names, (std::set<std::u16string>{u".", u"..", u"A.TXT", u"Long File Name.mp3",
                                             u"Sub Folder", u"vol.img"}));
  EXPECT_NE(subAttributes & kFindAttributeDirectory, 0u);
  EXPECT_FALSE(shortOfLong.empty());
  EXPECT_LE(shortOfLong.size(), 12u);
  EXPECT_EQ(shortOfLong.find(u' '), std::u16string::npos);

  const std::wstring missing = (folder / L"no such folder" / L"*").wstring();
  EXPECT_EQ(FindFirstEntry(U16(missing.c_str()), &record), kInvalidFind);
  EXPECT_EQ(LastErrorCode(), kErrorPathNotFound);
}

}  // namespace
