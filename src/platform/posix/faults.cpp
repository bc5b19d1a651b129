// The faults-and-trace facility of the test build of the POSIX layer.
#include "platform/posix/faults.h"

#include <signal.h>
#include <time.h>

#include <cerrno>
#include <cinttypes>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"

namespace {

// Counts the layer's calls by kind, makes armed faults act on chosen ones, and keeps a record of
// calls that tests can read back or write to a file. InjectionFor is the centre: it raises the
// counter of a kind and compares the new number with the range of each armed fault. TraceCall,
// TraceListingRead and CountMedium only record and leave those counters alone. All of it shares
// the variables below, which ResetFaults brings back to their starting state, so that call numbers
// begin at 1 again.
struct ArmedFault {
  FaultAction action;
  LayerCall kind;
  uint32_t first;
  // Inclusive: a fault armed at call 3 for 2 times has first 3 and last 4.
  uint32_t last;
  // Its meaning depends on the action: the error code for Fail, the signal number for Interrupt,
  // microseconds for Delay. Drop and Stop do not use it.
  uint32_t code;
};

std::vector<ArmedFault> armed;
std::vector<TracedCall> trace;
std::vector<ListingRead> listingReads;
uint32_t counts[static_cast<size_t>(LayerCall::Count)];
uint64_t slept;
uint64_t mediumCounts[static_cast<size_t>(LayerCall::Count)];
uint64_t mediumBytes[static_cast<size_t>(LayerCall::Count)];

// Indexed by LayerCall, so the order must follow the enumerators; the assertion below checks only
// how many there are. The same words are used in fault texts and trace files.
const char* const kKindNames[] = {"open", "seek",      "read",     "write",    "flush", "close",
                                  "size", "findfirst", "findnext", "allocate", "sleep", "journal"};
static_assert(sizeof kKindNames / sizeof kKindNames[0] == static_cast<size_t>(LayerCall::Count));

bool KindNamed(const std::string& name, LayerCall* kind) {
  for (size_t i = 0; i < static_cast<size_t>(LayerCall::Count); ++i) {
    if (name == kKindNames[i]) {
      *kind = static_cast<LayerCall>(i);
      return true;
    }
  }
  return false;
}

bool ActionNamed(const std::string& name, FaultAction* action) {
  const struct {
    const char* name;
    FaultAction action;
  } actions[] = {{"fail", FaultAction::Fail},
                 {"drop", FaultAction::Drop},
                 {"stop", FaultAction::Stop},
                 {"interrupt", FaultAction::Interrupt},
                 {"delay", FaultAction::Delay}};
  for (const auto& a : actions) {
    if (name == a.name) {
      *action = a.action;
      return true;
    }
  }
  return false;
}

// A decimal number from min up, and nothing else.
bool Number(const std::string& text, uint32_t min, uint32_t* value) {
  // Nine digits reach 999,999,999 at most, which fits in 32 bits, so the conversion cannot
  // overflow.
  if (text.empty() || text.size() > 9) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  *value = static_cast<uint32_t>(strtoul(text.c_str(), nullptr, 10));
  return *value >= min;
}

std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find(separator, start);
    // Empty parts are kept: "a::b" gives three parts, and an empty text gives one empty part.
    parts.push_back(text.substr(start, end == std::string::npos ? end : end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

}  // namespace

void ResetFaults() {
  armed.clear();
  trace.clear();
  listingReads.clear();
  for (uint32_t& c : counts) c = 0;
  for (uint64_t& c : mediumCounts) c = 0;
  for (uint64_t& c : mediumBytes) c = 0;
  slept = 0;
}

void ArmFault(FaultAction action, LayerCall kind, uint32_t nth, uint32_t times, uint32_t code) {
  // Zero times must arm nothing: with nth 0 the subtraction below would wrap round and match every
  // call.
  if (times == 0) return;
  armed.push_back({action, kind, nth, nth + times - 1, code});
}

void FailCalls(LayerCall kind, uint32_t nth, uint32_t code, uint32_t times) {
  ArmFault(FaultAction::Fail, kind, nth, times, code);
}

void DropWrites(uint32_t nth, uint32_t times) {
  ArmFault(FaultAction::Drop, LayerCall::Write, nth, times, 0);
}

// Takes items of the form action:kind:first[:times[:code]], separated by commas. "fail:read:3:2"
// makes reads 3 and 4 fail with the default code. The items are gathered apart and armed only once
// all are understood, so a bad one leaves the armed faults as they were.
bool ArmFaultsFromText(const std::string& text, std::string* problem) {
  std::vector<ArmedFault> parsed;
  for (const std::string& item : Split(text, ',')) {
    if (item.empty()) continue;
    const std::vector<std::string> fields = Split(item, ':');
    ArmedFault f{FaultAction::Fail, LayerCall::Open, 0, 0, kErrorGenFailure};
    uint32_t times = 1;
    // Interrupt and Delay must give the fifth field, because the default error code is neither a
    // signal number nor a length of time.
    const bool understood =
        fields.size() >= 3 && fields.size() <= 5 && ActionNamed(fields[0], &f.action) &&
        KindNamed(fields[1], &f.kind) && Number(fields[2], 1, &f.first) &&
        (fields.size() < 4 || Number(fields[3], 1, &times)) &&
        (fields.size() < 5 || Number(fields[4], 0, &f.code)) &&
        ((f.action != FaultAction::Interrupt && f.action != FaultAction::Delay) ||
         fields.size() == 5);
    if (!understood) {
      *problem = item;
      return false;
    }
    f.last = f.first + times - 1;
    parsed.push_back(f);
  }
  armed.insert(armed.end(), parsed.begin(), parsed.end());
  return true;
}

const std::vector<TracedCall>& CallTrace() { return trace; }

const char* LayerCallName(LayerCall kind) {
  const auto i = static_cast<size_t>(kind);
  return i < static_cast<size_t>(LayerCall::Count) ? kKindNames[i] : "?";
}

bool WriteTraceFile(const std::string& path) {
  FILE* file = fopen(path.c_str(), "w");
  if (file == nullptr) return false;
  for (const TracedCall& c : trace)
    fprintf(file, "%s %" PRId64 " %" PRIu32 "%s\n", LayerCallName(c.kind), c.offset, c.size,
            c.failed ? " failed" : "");
  // Buffered text may reach the file only at the close, so a late write error shows here.
  return fclose(file) == 0;
}

// Writes the three-field lines that ReadTraceFile also accepts, with no mark of failure.
bool WriteListingTraceFile(const std::string& path) {
  FILE* file = fopen(path.c_str(), "w");
  if (file == nullptr) return false;
  for (const ListingRead& r : listingReads)
    fprintf(file, "%s %" PRIu64 " %" PRIu32 "\n", LayerCallName(LayerCall::Read), r.offset, r.size);
  return fclose(file) == 0;
}

// Stops at the first line it cannot parse, a blank one included, and returns false; the calls read
// before that line stay in *calls.
bool ReadTraceFile(const std::string& path, std::vector<TracedCall>* calls) {
  FILE* file = fopen(path.c_str(), "r");
  if (file == nullptr) return false;
  calls->clear();
  char line[128];
  bool ok = true;
  while (ok && fgets(line, sizeof line, file) != nullptr) {
    char name[16] = {};
    char failed[16] = {};
    int64_t offset = 0;
    uint32_t size = 0;
    const int n = sscanf(line, "%15s %" SCNd64 " %" SCNu32 " %15s", name, &offset, &size, failed);
    LayerCall kind = LayerCall::Count;
    ok = n >= 3 && KindNamed(name, &kind) && (n == 3 || strcmp(failed, "failed") == 0);
    if (ok) calls->push_back({kind, offset, size, n == 4});
  }
  fclose(file);
  return ok;
}

// Counts calls that went through InjectionFor, whether or not they were traced.
uint32_t CallCount(LayerCall kind) { return counts[static_cast<size_t>(kind)]; }

uint64_t SleptMilliseconds() { return slept; }

uint64_t MediumCount(LayerCall kind) { return mediumCounts[static_cast<size_t>(kind)]; }

uint64_t MediumBytes(LayerCall kind) { return mediumBytes[static_cast<size_t>(kind)]; }

void CountMedium(LayerCall kind, uint64_t bytes) {
  ++mediumCounts[static_cast<size_t>(kind)];
  mediumBytes[static_cast<size_t>(kind)] += bytes;
}

const std::vector<ListingRead>& ListingReads() { return listingReads; }

Injection InjectionFor(LayerCall kind, uint32_t* code) {
  const uint32_t n = ++counts[static_cast<size_t>(kind)];
  Injection injection = Injection::None;
  // Copies, not references: a stop or a signal may run code that arms further faults.
  const std::vector<ArmedFault> now = armed;
  // Several faults may match one call. The first Fail or Drop in arming order decides the result,
  // while every matching Stop, Interrupt and Delay takes effect.
  for (const ArmedFault& f : now) {
    if (f.kind != kind || n < f.first || n > f.last) continue;
    switch (f.action) {
      case FaultAction::Fail:
        if (injection == Injection::None) {
          injection = Injection::Fail;
          *code = f.code;
        }
        break;
      case FaultAction::Drop:
        if (injection == Injection::None && kind == LayerCall::Write) injection = Injection::Drop;
        break;
      case FaultAction::Stop:
        ConsoleFlush();  // what the program printed so far is there for the test to read
        raise(SIGSTOP);
        break;
      case FaultAction::Interrupt:
        raise(static_cast<int>(f.code));
        break;
      case FaultAction::Delay: {
        // Splits microseconds into seconds and nanoseconds: 1,500,000 becomes 1 s and 500,000,000
        // ns.
        timespec wait{static_cast<time_t>(f.code / 1000000u),
                      static_cast<long>(f.code % 1000000u) * 1000L};
        // An interrupted nanosleep stores the time left in wait, so the loop goes on with the
        // remainder and a signal does not shorten the delay.
        while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
        }
        break;
      }
    }
  }
  return injection;
}

// Reports only Fail; a Drop gives false just as no fault does. Stops, signals and delays have
// already happened by the time it returns.
bool FaultHit(LayerCall kind, uint32_t* code) {
  return InjectionFor(kind, code) == Injection::Fail;
}

void TraceCall(LayerCall kind, int64_t offset, uint32_t size, bool failed) {
  if (kind == LayerCall::Sleep && !failed) slept += size;
  trace.push_back({kind, offset, size, failed});
}

// Does not wait for the time asked: TraceCall adds it to the total that SleptMilliseconds gives.
// An armed Delay on sleep calls still takes real time.
bool SleepCounted(uint32_t milliseconds) {
  uint32_t code = 0;
  FaultHit(LayerCall::Sleep, &code);  // counts the call: a sleep has no failure of its own
  TraceCall(LayerCall::Sleep, 0, milliseconds, false);
  return true;
}

void TraceListingRead(uint64_t offset, uint32_t size) { listingReads.push_back({offset, size}); }
