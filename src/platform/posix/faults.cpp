// The faults-and-trace facility of the test build of the POSIX layer.
#include "platform/posix/faults.h"

#include <cstddef>

namespace {

struct ArmedFault {
  LayerCall kind;
  uint32_t first;
  uint32_t last;
  uint32_t code;
};

std::vector<ArmedFault> armed;
std::vector<TracedCall> trace;
std::vector<ListingRead> listingReads;
uint32_t counts[static_cast<size_t>(LayerCall::Count)];
uint64_t slept;

}  // namespace

void ResetFaults() {
  armed.clear();
  trace.clear();
  listingReads.clear();
  for (uint32_t& c : counts) c = 0;
  slept = 0;
}

void FailCalls(LayerCall kind, uint32_t nth, uint32_t code, uint32_t times) {
  if (times == 0) return;
  armed.push_back({kind, nth, nth + times - 1, code});
}

const std::vector<TracedCall>& CallTrace() { return trace; }

uint32_t CallCount(LayerCall kind) { return counts[static_cast<size_t>(kind)]; }

uint64_t SleptMilliseconds() { return slept; }

const std::vector<ListingRead>& ListingReads() { return listingReads; }

bool FaultHit(LayerCall kind, uint32_t* code) {
  uint32_t n = ++counts[static_cast<size_t>(kind)];
  for (const ArmedFault& f : armed) {
    if (f.kind == kind && n >= f.first && n <= f.last) {
      *code = f.code;
      return true;
    }
  }
  return false;
}

void TraceCall(LayerCall kind, int64_t offset, uint32_t size, bool failed) {
  if (kind == LayerCall::Sleep && !failed) slept += size;
  trace.push_back({kind, offset, size, failed});
}

bool SleepCounted(uint32_t milliseconds) {
  uint32_t code = 0;
  FaultHit(LayerCall::Sleep, &code);  // counts the call: a sleep has no failure of its own
  TraceCall(LayerCall::Sleep, 0, milliseconds, false);
  return true;
}

void TraceListingRead(uint64_t offset, uint32_t size) { listingReads.push_back({offset, size}); }
