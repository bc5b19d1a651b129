// The trace of the test layer's calls (CallTrace() of platform/posix/faults.h) as text, so that a
// test pins a whole sequence of calls in one comparison and a failure shows every call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/posix/faults.h"

// Which calls of the trace to print.
enum class TraceOf {
  AllCalls,
  DeviceCalls,  // open, seek, read, write, flush, close, size
  Transfers,    // reads and writes
};

// The calls as text, one word per call separated by blanks: A allocate, O open, S seek, R read,
// W write, F flush, C close, G the device's size, L find-first, N find-next, Z sleep; a seek
// with its offset ("S512"), a read or write with its offset and size ("R512:1024"), the size
// with the bytes it gave ("G1048576"), an allocation with its size, a sleep with its
// milliseconds; "!" behind a call that failed.
std::string TraceText(const std::vector<TracedCall>& calls, TraceOf which = TraceOf::AllCalls);
// The calls made since the faults were last reset.
std::string TraceText(TraceOf which = TraceOf::AllCalls);

// True when the trace since the faults were last reset holds a call of kind (failed or not).
bool AnyTraced(LayerCall kind);
// The calls of kind in the trace; with failedOnly, those that failed.
int CountTraced(LayerCall kind, bool failedOnly = false);

// Positions in a trace read back from a run of the test build (ReadTraceFile), to find the call
// at which to stop an identical run: the first write of size bytes at offset; the last call of
// kind before position at (from the end for at = calls.size()). Both give calls.size() when there
// is no such call.
size_t FindWrite(const std::vector<TracedCall>& calls, int64_t offset, uint32_t size);
size_t FindBefore(const std::vector<TracedCall>& calls, size_t at, LayerCall kind);
// The number, counted from 1 among the calls of its kind, of the call at position at: what
// ORVEL_TEST_FAULTS takes as NTH.
uint32_t NthOfItsKind(const std::vector<TracedCall>& calls, size_t at);
