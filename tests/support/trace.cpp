// The trace of the test layer's calls as text (see trace.h).
#include "support/trace.h"

namespace {

bool Selected(LayerCall kind, TraceOf which) {
  // With DeviceCalls, allocations, find calls, sleeps and journal entries are left out. The switch
  // has no default, so the return behind it answers only for a value that is none of the three
  // enumerators.
  switch (which) {
    case TraceOf::AllCalls:
      return true;
    case TraceOf::DeviceCalls:
      return kind == LayerCall::Open || kind == LayerCall::Seek || kind == LayerCall::Read ||
             kind == LayerCall::Write || kind == LayerCall::Flush || kind == LayerCall::Close ||
             kind == LayerCall::Size;
    case TraceOf::Transfers:
      return kind == LayerCall::Read || kind == LayerCall::Write;
  }
  return false;
}

std::string Word(const TracedCall& c) {
  const std::string transfer = std::to_string(c.offset) + ":" + std::to_string(c.size);
  switch (c.kind) {
    case LayerCall::Allocate:
      return "A" + std::to_string(c.size);
    case LayerCall::Open:
      return "O";
    case LayerCall::Seek:
      return "S" + std::to_string(c.offset);
    case LayerCall::Read:
      return "R" + transfer;
    case LayerCall::Write:
      return "W" + transfer;
    case LayerCall::Flush:
      return "F";
    case LayerCall::Close:
      return "C";
    case LayerCall::Size:
      // The size the device gave is carried in offset, not in size.
      return "G" + std::to_string(c.offset);
    case LayerCall::FindFirst:
      return "L";
    case LayerCall::FindNext:
      return "N";
    case LayerCall::Sleep:
      return "Z" + std::to_string(c.size);
    case LayerCall::Journal:
      return "J";
    // Count shares the "?" with values outside the enumeration.
    case LayerCall::Count:
      break;
  }
  return "?";
}

}  // namespace

std::string TraceText(const std::vector<TracedCall>& calls, TraceOf which) {
  std::string text;
  for (const TracedCall& c : calls) {
    if (!Selected(c.kind, which)) continue;
    // The blank depends on what has been printed, not on the position in calls, so skipped calls
    // leave no leading or doubled blanks.
    if (!text.empty()) text += ' ';
    text += Word(c);
    if (c.failed) text += "!";
  }
  return text;
}

std::string TraceText(TraceOf which) { return TraceText(CallTrace(), which); }

bool AnyTraced(LayerCall kind) { return CountTraced(kind) > 0; }

int CountTraced(LayerCall kind, bool failedOnly) {
  int n = 0;
  for (const TracedCall& c : CallTrace()) n += c.kind == kind && (!failedOnly || c.failed);
  return n;
}

size_t FindWrite(const std::vector<TracedCall>& calls, int64_t offset, uint32_t size) {
  // A failed write of the same range is passed over, so the position found is that of a write that
  // succeeded.
  for (size_t i = 0; i < calls.size(); ++i)
    if (calls[i].kind == LayerCall::Write && !calls[i].failed && calls[i].offset == offset &&
        calls[i].size == size)
      return i;
  return calls.size();
}

size_t FindBefore(const std::vector<TracedCall>& calls, size_t at, LayerCall kind) {
  // The decrement in the condition leaves out the call at position at itself: at = 3 tests 2, 1,
  // 0, and at = 0 tests nothing. A larger at is cut to calls.size().
  for (size_t i = at < calls.size() ? at : calls.size(); i-- > 0;)
    if (calls[i].kind == kind) return i;
  return calls.size();
}

uint32_t NthOfItsKind(const std::vector<TracedCall>& calls, size_t at) {
  uint32_t n = 0;
  // The call at position at counts itself, which makes the result start at 1: for read, write,
  // read and at = 2 it is 2. The position must lie inside calls, since calls[at] is read for the
  // comparison.
  for (size_t i = 0; i <= at && i < calls.size(); ++i) n += calls[i].kind == calls[at].kind;
  return n;
}
