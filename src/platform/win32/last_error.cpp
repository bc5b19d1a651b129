// Windows calls only: the last error of the layer's calls, through GetLastError.
#include "platform/platform.h"
#include "platform/win32/win32_layer.h"

uint32_t LastErrorCode() { return GetLastError(); }
