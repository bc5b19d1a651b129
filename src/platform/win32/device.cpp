// Windows calls only: the volume device \\.\X: through CreateFileW, SetFilePointer, ReadFile,
// WriteFile, FlushFileBuffers, DeviceIoControl and CloseHandle. The error codes are the system's
// own.
#include <windows.h>
#include <winioctl.h>  // after windows.h, whose types it uses

#include "platform/platform.h"
#include "platform/win32/win32_layer.h"

DeviceHandle OpenDevice(const char16_t* devicePath) {
  HANDLE h = CreateFileW(Wide(devicePath), GENERIC_ALL, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  return h == INVALID_HANDLE_VALUE ? kInvalidDevice : FromHandle(h);
}

bool SeekDevice(DeviceHandle device, int64_t offset) {
  LONG high = static_cast<LONG>(offset >> 32);
  SetLastError(NO_ERROR);
  DWORD low =
      SetFilePointer(ToHandle(device), static_cast<LONG>(offset & 0xFFFFFFFF), &high, FILE_BEGIN);
  // With a high part, INVALID_SET_FILE_POINTER is also a valid low part; the error tells.
  return !(low == INVALID_SET_FILE_POINTER && GetLastError() != NO_ERROR);
}

bool ReadDevice(DeviceHandle device, void* buffer, uint32_t size) {
  DWORD done = 0;
  if (!ReadFile(ToHandle(device), buffer, size, &done, nullptr)) return false;
  if (done != size) {
    SetLastError(ERROR_SECTOR_NOT_FOUND);
    return false;
  }
  return true;
}

bool WriteDevice(DeviceHandle device, const void* buffer, uint32_t size) {
  DWORD done = 0;
  if (!WriteFile(ToHandle(device), buffer, size, &done, nullptr)) return false;
  if (done != size) {
    SetLastError(ERROR_WRITE_FAULT);
    return false;
  }
  return true;
}

bool FlushDevice(DeviceHandle device) { return FlushFileBuffers(ToHandle(device)) != 0; }

bool DeviceSize(DeviceHandle device, uint64_t* bytes) {
  GET_LENGTH_INFORMATION length{};
  DWORD returned = 0;
  if (DeviceIoControl(ToHandle(device), IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &length,
                      sizeof length, &returned, nullptr) &&
      returned >= sizeof length && length.Length.QuadPart >= 0) {
    *bytes = static_cast<uint64_t>(length.Length.QuadPart);
    return true;
  }
  // A plain file standing for a volume (as in the tests) has no disk length, but a file size.
  const DWORD ioctlError = GetLastError();
  LARGE_INTEGER size{};
  if (GetFileSizeEx(ToHandle(device), &size) && size.QuadPart >= 0) {
    *bytes = static_cast<uint64_t>(size.QuadPart);
    return true;
  }
  SetLastError(ioctlError);
  return false;
}

void CloseDevice(DeviceHandle device) { CloseHandle(ToHandle(device)); }
