// The contract of the device calls of platform.h, the same on every layer: transfers at the seek
// position, reads past the end and negative seeks refused with their codes, every call on a
// handle that no open gave refused. device_contract.cpp holds the tests; each layer's test
// program compiles it and defines the functions below for its layer. Portable code only: the
// Windows test program compiles it too.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/platform.h"

// --- Defined by each layer's test program ------------------------------------------------------

// Readies the layer so that OpenDevice of the path it gives opens the image file as a volume.
std::u16string ContractDevicePath(const std::filesystem::path& image);
// Undoes what ContractDevicePath did.
void ForgetContractDevice();
// A device path that names no volume, because the file it would stand for does not exist.
std::u16string MissingDevicePath(const std::filesystem::path& missingFile);
// Handle values that no open gave, to try beside kInvalidDevice and a closed handle.
std::vector<DeviceHandle> HandlesNoOpenGave();
// Sets the layer's last error code to 0.
void ClearLastError();
// Whether a write that runs past the end of the image fails with "sector not found", as on a
// device, rather than growing the file.
bool WritesStopAtTheEnd();

// --- The fixture of the contract ---------------------------------------------------------------

// A volume of 8 KiB of known bytes, in an image file of a fresh folder removed afterwards.
class DeviceContract : public ::testing::Test {
 public:
  static constexpr int64_t kVolumeSize = 8192;

 protected:
  void SetUp() override;
  void TearDown() override;

  DeviceHandle Open() const { return OpenDevice(devicePath.c_str()); }
  // The image file as it stands, read past the layer.
  std::vector<uint8_t> ImageBytes() const;

  std::filesystem::path folder;
  std::filesystem::path image;
  std::u16string devicePath;
  std::vector<uint8_t> contents;
};
