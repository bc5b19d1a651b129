// Faults and trace for tests: a test build of the POSIX layer can make the Nth call of a kind
// fail with a chosen code, records every device call, and counts sleeps instead of sleeping.
// The shipped program is built without it (ORVEL_FAULTS undefined), and then the hooks below
// cost nothing.
#pragma once

#include <cstdint>
#include <vector>

enum class LayerCall : uint8_t {
  Open,
  Seek,
  Read,
  Write,
  Flush,
  Close,
  Size,  // the size of the volume device
  FindFirst,
  FindNext,
  Allocate,
  Sleep,
  Count  // number of kinds
};

// One call of the layer as the trace keeps it. offset: the seek target, or the position of a
// read or write; size: the bytes of a transfer or an allocation, the milliseconds of a sleep.
struct TracedCall {
  LayerCall kind;
  int64_t offset;
  uint32_t size;
  bool failed;
};

#if defined(ORVEL_FAULTS)

// Forgets every armed fault, the trace, the call counts and the sleep count.
void ResetFaults();
// Makes calls nth to nth + times - 1 of kind (counted from 1 since ResetFaults) fail with code.
void FailCalls(LayerCall kind, uint32_t nth, uint32_t code, uint32_t times = 1);
// Every call made since ResetFaults, in order.
const std::vector<TracedCall>& CallTrace();
// Calls of kind made since ResetFaults.
uint32_t CallCount(LayerCall kind);
// Milliseconds slept (counted, not slept) since ResetFaults.
uint64_t SleptMilliseconds();

// Hooks used by the layer itself. FaultHit counts the call and gives true, with *code, when it
// must fail; TraceCall records it; SleepCounted counts and records a sleep and gives true when
// the sleep is not to be slept.
bool FaultHit(LayerCall kind, uint32_t* code);
void TraceCall(LayerCall kind, int64_t offset, uint32_t size, bool failed);
bool SleepCounted(uint32_t milliseconds);

#else

inline bool FaultHit(LayerCall, uint32_t*) { return false; }
inline void TraceCall(LayerCall, int64_t, uint32_t, bool) {}
inline bool SleepCounted(uint32_t) { return false; }

#endif
