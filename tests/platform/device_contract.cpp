// The device calls' contract (see device_contract.h), tried on the layer that the test program
// is built over.
#include "platform/device_contract.h"

#include <algorithm>
#include <climits>
#include <fstream>
#include <iterator>
#include <random>
#include <system_error>

#include "support/pattern.h"

void DeviceContract::SetUp() {
  std::random_device random;
  std::error_code error;
  const std::filesystem::path temp = std::filesystem::temp_directory_path(error);
  ASSERT_FALSE(error) << error.message();
  for (int attempt = 0; attempt < 100 && folder.empty(); ++attempt) {
    const std::filesystem::path candidate = temp / ("orvel-device-" + std::to_string(random()));
    if (std::filesystem::create_directory(candidate, error)) folder = candidate;
  }
  ASSERT_FALSE(folder.empty()) << "no fresh folder under " << temp.string();
  image = folder / "vol.img";
  contents = Pattern(kVolumeSize, 1);
  {
    std::ofstream out(image, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(contents.data()),
              static_cast<std::streamsize>(contents.size()));
    ASSERT_TRUE(out.good()) << image.string();
  }
  devicePath = ContractDevicePath(image);
}

void DeviceContract::TearDown() {
  ForgetContractDevice();
  std::error_code ignored;
  if (!folder.empty()) std::filesystem::remove_all(folder, ignored);
}

std::vector<uint8_t> DeviceContract::ImageBytes() const {
  std::ifstream in(image, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

namespace {

TEST_F(DeviceContract, ReadsAndWritesAtTheSeekPosition) {
  DeviceHandle device = Open();
  ASSERT_NE(device, kInvalidDevice) << LastErrorCode();
  std::vector<uint8_t> buffer(1024);
  ASSERT_TRUE(SeekDevice(device, 1000));
  ASSERT_TRUE(ReadDevice(device, buffer.data(), 512));
  EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + 512, contents.begin() + 1000));
  // A transfer moves the position on.
  ASSERT_TRUE(ReadDevice(device, buffer.data(), 512));
  EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + 512, contents.begin() + 1512));

  const std::vector<uint8_t> middle = Pattern(1024, 77);
  ASSERT_TRUE(SeekDevice(device, 4096));
  ASSERT_TRUE(WriteDevice(device, middle.data(), 1024));
  const std::vector<uint8_t> last = Pattern(1024, 99);
  ASSERT_TRUE(SeekDevice(device, kVolumeSize - 1024));
  ASSERT_TRUE(WriteDevice(device, last.data(), 1024));  // up to the last byte
  EXPECT_TRUE(FlushDevice(device));
  CloseDevice(device);

  std::copy(middle.begin(), middle.end(), contents.begin() + 4096);
  std::copy(last.begin(), last.end(), contents.end() - 1024);
  EXPECT_EQ(ImageBytes(), contents);
}

struct PastTheEnd {
  const char* name;
  int64_t offset;
  uint32_t size;
};

void PrintTo(const PastTheEnd& c, std::ostream* os) { *os << c.name; }

// Beyond 4 GiB lies nothing of the image: were the high part of an offset lost, those reads would
// succeed near the start of the image.
const PastTheEnd kPastTheEnd[] = {
    {"Straddling", DeviceContract::kVolumeSize - 512, 1024},
    {"OneByteOver", DeviceContract::kVolumeSize - 511, 512},
    {"AtTheEnd", DeviceContract::kVolumeSize, 1},
    {"WellBeyond", DeviceContract::kVolumeSize * 1000, 512},
    {"Beyond4GiB", int64_t{1} << 32, 512},
    {"OneSectorBeyond4GiB", int64_t{0x100000200}, 512},
    {"LastByteBelow8GiB", int64_t{0x1FFFFFFFF}, 512},
};

class TransferPastTheEnd : public DeviceContract,
                           public ::testing::WithParamInterface<PastTheEnd> {};

// The seek to such a position succeeds, as on a device; the read fails with "sector not found"
// and so does the write, where the layer stands for a device: neither moves anything, and the
// image keeps its size. The position is then still good for a seek back to the start.
TEST_P(TransferPastTheEnd, FailsWithSectorNotFound) {
  const PastTheEnd& c = GetParam();
  DeviceHandle device = Open();
  ASSERT_NE(device, kInvalidDevice);
  std::vector<uint8_t> buffer(c.size, 0xEE);
  ASSERT_TRUE(SeekDevice(device, c.offset)) << LastErrorCode();
  EXPECT_FALSE(ReadDevice(device, buffer.data(), c.size));
  EXPECT_EQ(LastErrorCode(), kErrorSectorNotFound);
  if (WritesStopAtTheEnd()) {
    ASSERT_TRUE(SeekDevice(device, c.offset));
    const std::vector<uint8_t> data = Pattern(c.size, 7);
    EXPECT_FALSE(WriteDevice(device, data.data(), c.size));
    EXPECT_EQ(LastErrorCode(), kErrorSectorNotFound);
  }
  ASSERT_TRUE(SeekDevice(device, 0));
  std::vector<uint8_t> start(512);
  ASSERT_TRUE(ReadDevice(device, start.data(), 512));
  EXPECT_TRUE(std::equal(start.begin(), start.end(), contents.begin()));
  CloseDevice(device);
  EXPECT_EQ(std::filesystem::file_size(image), static_cast<uintmax_t>(kVolumeSize));
  EXPECT_EQ(ImageBytes(), contents);
}

INSTANTIATE_TEST_SUITE_P(Device, TransferPastTheEnd, ::testing::ValuesIn(kPastTheEnd),
                         [](const ::testing::TestParamInfo<PastTheEnd>& caseInfo) {
                           return std::string(caseInfo.param.name);
                         });

TEST_F(DeviceContract, NegativeOffsetFailsTheSeek) {
  DeviceHandle device = Open();
  ASSERT_NE(device, kInvalidDevice);
  for (int64_t offset : {int64_t{-1}, int64_t{-512}, int64_t{-0x100000000}, INT64_MIN}) {
    EXPECT_FALSE(SeekDevice(device, offset)) << offset;
    EXPECT_EQ(LastErrorCode(), kErrorNegativeSeek) << offset;
  }
  // The position is where the last good seek left it.
  ASSERT_TRUE(SeekDevice(device, 512));
  EXPECT_FALSE(SeekDevice(device, -512));
  std::vector<uint8_t> buffer(16);
  ASSERT_TRUE(ReadDevice(device, buffer.data(), 16));
  EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), contents.begin() + 512));
  CloseDevice(device);
}

// Every call on a handle that no open gave, or that was closed, fails with "invalid handle".
TEST_F(DeviceContract, CallsOnAnInvalidHandleFail) {
  DeviceHandle closed = Open();
  ASSERT_NE(closed, kInvalidDevice);
  CloseDevice(closed);
  std::vector<DeviceHandle> handles = {kInvalidDevice, closed};
  for (DeviceHandle other : HandlesNoOpenGave()) handles.push_back(other);
  uint8_t buffer[512] = {};
  for (DeviceHandle device : handles) {
    SCOPED_TRACE(device);
    ClearLastError();
    EXPECT_FALSE(SeekDevice(device, 0));
    EXPECT_EQ(LastErrorCode(), kErrorInvalidHandle);
    ClearLastError();
    EXPECT_FALSE(ReadDevice(device, buffer, sizeof buffer));
    EXPECT_EQ(LastErrorCode(), kErrorInvalidHandle);
    ClearLastError();
    EXPECT_FALSE(WriteDevice(device, buffer, sizeof buffer));
    EXPECT_EQ(LastErrorCode(), kErrorInvalidHandle);
    ClearLastError();
    EXPECT_FALSE(FlushDevice(device));
    EXPECT_EQ(LastErrorCode(), kErrorInvalidHandle);
    CloseDevice(device);
  }
  EXPECT_EQ(ImageBytes(), contents);
}

TEST_F(DeviceContract, AMissingVolumeDoesNotOpen) {
  ClearLastError();
  EXPECT_EQ(OpenDevice(MissingDevicePath(folder / "missing.img").c_str()), kInvalidDevice);
  EXPECT_EQ(LastErrorCode(), kErrorFileNotFound);
}

}  // namespace
