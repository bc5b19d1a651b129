// The Windows entry: the sorter takes its volume and start directory from its own path. The
// console control events are watched for the whole run; an interrupted run ends with the exit
// code of a process ended by Ctrl+C.
#include "platform/win32/win32_layer.h"
#include "sorter.h"

int wmain(int argc, wchar_t** argv) {
  WatchForInterruptions();
  const int code = RunSorter(argc, reinterpret_cast<const char16_t* const*>(argv));
  return runOutcome.interrupted ? static_cast<int>(kInterruptedExitCode) : code;
}
