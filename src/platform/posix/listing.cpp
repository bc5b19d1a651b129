// Placeholder for the directory listing of the running system (to be replaced by the stand-in
// FAT reader): every listing fails as for a missing path.
#include "platform/platform.h"
#include "platform/posix/posix_layer.h"

FindHandle FindFirstEntry(const char16_t*, FindRecord*) {
  SetLastErrorCode(kErrorPathNotFound);
  return kInvalidFind;
}
bool FindNextEntry(FindHandle, FindRecord*) {
  SetLastErrorCode(kErrorNoMoreFiles);
  return false;
}
void FindEnd(FindHandle) {}
