// Stands in for the Windows last error: a variable that each failed call of the layer sets, and
// the mapping of errno to the Windows numbers, which keeps the host's words of the failure.
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/platform.h"
#include "platform/posix/posix_layer.h"

namespace {

uint32_t lastError;
int hostError;           // the errno behind lastError, or 0 when it came from no host call
uint32_t hostErrorCode;  // the code that ErrorFromErrno made of it
bool hostErrorPending;   // ErrorFromErrno has made a code that is not yet set
uint32_t WindowsCode(int error, uint32_t transferFallback);

}  // namespace

uint32_t LastErrorCode() { return lastError; }

void SetLastErrorCode(uint32_t code) {
  lastError = code;
  // The host's error stays with the code that was just made from it, and with no other.
  if (!hostErrorPending || code != hostErrorCode) hostError = 0;
  hostErrorPending = false;
}

std::string LastErrorWords() {
  if (hostError != 0) return strerror(hostError);
  return "error " + std::to_string(lastError);
}

uint32_t ErrorFromErrno(int error, uint32_t transferFallback) {
  hostError = error;
  hostErrorCode = WindowsCode(error, transferFallback);
  hostErrorPending = true;
  return hostErrorCode;
}

namespace {

uint32_t WindowsCode(int error, uint32_t transferFallback) {
  switch (error) {
    case ENOENT:
      return kErrorFileNotFound;
    case ENOTDIR:
      return kErrorPathNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
      return kErrorAccessDenied;
    case EBADF:
      return kErrorInvalidHandle;
    case ENOMEM:
      return kErrorNotEnoughMemory;
    case EBUSY:
      return kErrorSharingViolation;
    case EINVAL:
      return kErrorInvalidParameter;
    case ENXIO:
    case ENOSPC:
      return kErrorSectorNotFound;
    default:
      return transferFallback;
  }
}

}  // namespace
