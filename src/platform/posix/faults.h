// Faults and trace for tests: a test build of the POSIX layer can make the Nth call of a kind
// fail with a chosen code, make a write report success without writing, stop the process or
// send it a signal right before a call, records every device call, and counts sleeps instead of
// sleeping. The shipped program is built without it (ORVEL_FAULTS undefined), and then the
// hooks below cost nothing.
#pragma once

#include <cstdint>
#include <string>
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
  Journal,  // a write or a flush of the run's journal (counted and faulted, never traced)
  Count     // number of kinds
};

// One call of the layer as the trace keeps it. offset: the seek target, or the position of a
// read or write; size: the bytes of a transfer or an allocation, the milliseconds of a sleep.
struct TracedCall {
  LayerCall kind;
  int64_t offset;
  uint32_t size;
  bool failed;
};

// What an armed fault does to the calls it covers.
enum class FaultAction : uint8_t {
  Fail,       // the call fails with the armed code
  Drop,       // a write reports success and writes nothing (other kinds: no effect)
  Stop,       // right before the call, the process stops itself with SIGSTOP, for a test that
              // waits for the stop, acts, and continues it with SIGCONT
  Interrupt,  // right before the call, the process sends itself the signal numbered by code
  Delay,      // right before the call, the process waits code microseconds: a slow medium
};

// What the layer does with the call in hand.
enum class Injection : uint8_t { None, Fail, Drop };

// One read of the volume by the listing stand-in's own reader, which reads it (volume_device.h)
// but not through device calls: offset bytes from the start of the volume, size bytes.
struct ListingRead {
  uint64_t offset;
  uint32_t size;
};

#if defined(ORVEL_FAULTS)

// Forgets every armed fault, the trace, the listing's reads, the call counts and the sleep count.
void ResetFaults();
// Arms action for calls nth to nth + times - 1 of kind (counted from 1 since ResetFaults).
void ArmFault(FaultAction action, LayerCall kind, uint32_t nth, uint32_t times, uint32_t code);
// Makes calls nth to nth + times - 1 of kind fail with code.
void FailCalls(LayerCall kind, uint32_t nth, uint32_t code, uint32_t times = 1);
// Makes writes nth to nth + times - 1 report success and write nothing.
void DropWrites(uint32_t nth, uint32_t times = 1);
// Arms faults from text, as the test build of the program takes them from ORVEL_TEST_FAULTS:
// items separated by commas, each ACTION:KIND:NTH[:TIMES[:CODE]], ACTION one of fail, drop,
// stop, interrupt (CODE: the signal), delay (CODE: microseconds), KIND one of open, seek, read,
// write, flush, close, size, findfirst, findnext, allocate, sleep, journal (a write or flush of the
// journal); TIMES 1 and CODE 31 unless given. False, with the item that is not understood in
// *problem, and nothing armed.
bool ArmFaultsFromText(const std::string& text, std::string* problem);
// Every call made since ResetFaults, in order.
const std::vector<TracedCall>& CallTrace();
// Writes the trace to path, one call a line: KIND OFFSET SIZE, and " failed" behind a call that
// failed. False when the file cannot be written.
bool WriteTraceFile(const std::string& path);
// Writes the reads that ListingReads holds to path, each as WriteTraceFile writes a read. False
// when the file cannot be written.
bool WriteListingTraceFile(const std::string& path);
// Reads a file that WriteTraceFile wrote; false when it cannot be read or parsed.
bool ReadTraceFile(const std::string& path, std::vector<TracedCall>* calls);
// The name of a kind in the texts above.
const char* LayerCallName(LayerCall kind);
// Calls of kind made since ResetFaults.
uint32_t CallCount(LayerCall kind);
// Transfers and flushes that reached the file or device behind a volume since ResetFaults (kind
// Read, Write or Flush; a read that the cache answered is none), and the bytes they moved.
uint64_t MediumCount(LayerCall kind);
uint64_t MediumBytes(LayerCall kind);
// Milliseconds slept (counted, not slept) since ResetFaults.
uint64_t SleptMilliseconds();
// Every read of the listing stand-in's reader since ResetFaults, in order.
const std::vector<ListingRead>& ListingReads();

// Hooks used by the layer itself. InjectionFor counts the call, carries out the stops and
// signals armed for it, and tells whether it must fail (with *code) or, for a write, be dropped;
// FaultHit is the same for a call that cannot be dropped. TraceCall records a call; SleepCounted
// counts and records a sleep and gives true when the sleep is not to be slept.
Injection InjectionFor(LayerCall kind, uint32_t* code);
bool FaultHit(LayerCall kind, uint32_t* code);
void TraceCall(LayerCall kind, int64_t offset, uint32_t size, bool failed);
bool SleepCounted(uint32_t milliseconds);
void TraceListingRead(uint64_t offset, uint32_t size);
void CountMedium(LayerCall kind, uint64_t bytes);

#else

inline Injection InjectionFor(LayerCall, uint32_t*) { return Injection::None; }
inline bool FaultHit(LayerCall, uint32_t*) { return false; }
inline void TraceCall(LayerCall, int64_t, uint32_t, bool) {}
inline bool SleepCounted(uint32_t) { return false; }
inline void TraceListingRead(uint64_t, uint32_t) {}
inline void CountMedium(LayerCall, uint64_t) {}

#endif
