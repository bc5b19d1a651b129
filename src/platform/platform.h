// The platform layer: the only way the sorter reaches the operating system. One implementation
// is linked per build (win32/ on Windows, posix/ elsewhere); the sorter never sees which.
// Error codes are Windows-numbered on both, so that a message reads the same everywhere.
#pragma once

#include <cstddef>
#include <cstdint>

// Error codes reported by LastErrorCode().
constexpr uint32_t kErrorFileNotFound = 2;
constexpr uint32_t kErrorPathNotFound = 3;
constexpr uint32_t kErrorAccessDenied = 5;
constexpr uint32_t kErrorInvalidHandle = 6;
constexpr uint32_t kErrorNotEnoughMemory = 8;
constexpr uint32_t kErrorSectorNotFound = 27;
constexpr uint32_t kErrorWriteFault = 29;
constexpr uint32_t kErrorReadFault = 30;
constexpr uint32_t kErrorGenFailure = 31;
constexpr uint32_t kErrorSharingViolation = 32;
constexpr uint32_t kErrorNoMoreFiles = 18;
constexpr uint32_t kErrorInvalidParameter = 87;
constexpr uint32_t kErrorNegativeSeek = 131;
constexpr uint32_t kErrorNoUnicodeTranslation = 1113;

// The code of the last failed call of this layer.
uint32_t LastErrorCode();

// --- Volume device -----------------------------------------------------------------------------

// An open device, opaque to the sorter.
using DeviceHandle = intptr_t;
constexpr DeviceHandle kInvalidDevice = -1;

// Opens a device path such as \\.\E: for reading and writing, shared with other users. Gives
// kInvalidDevice on failure; every later call on that handle then fails with its own code.
DeviceHandle OpenDevice(const char16_t* devicePath);
// Moves to a byte offset from the start of the device; a negative offset fails.
bool SeekDevice(DeviceHandle device, int64_t offset);
// Transfers exactly size bytes at the current position; a short transfer fails.
bool ReadDevice(DeviceHandle device, void* buffer, uint32_t size);
bool WriteDevice(DeviceHandle device, const void* buffer, uint32_t size);
bool FlushDevice(DeviceHandle device);
void CloseDevice(DeviceHandle device);

// --- Size of the volume device -----------------------------------------------------------------

// Gives in *bytes how many bytes the open device holds from its start: the whole volume, or the
// partition that it is. False when the size cannot be had.
bool DeviceSize(DeviceHandle device, uint64_t* bytes);

// --- Directory listing of the running system ---------------------------------------------------

constexpr uint32_t kFindAttributeDirectory = 0x10;
constexpr int kFindLongNameCapacity = 260;  // wide characters, with the NUL
constexpr int kFindShortNameCapacity = 14;  // wide characters, with the NUL

// One entry of a listing: its attribute bits, its long name and its short name (empty when the
// entry has no short name of its own).
struct FindRecord {
  uint32_t attributes;
  char16_t longName[kFindLongNameCapacity];
  char16_t shortName[kFindShortNameCapacity];
};

using FindHandle = intptr_t;
constexpr FindHandle kInvalidFind = -1;

// Starts a listing of a pattern such as E:\MUSIC\* and fills record with its first entry.
FindHandle FindFirstEntry(const char16_t* pattern, FindRecord* record);
// Fills record with the next entry; false when the listing is over.
bool FindNextEntry(FindHandle find, FindRecord* record);
void FindEnd(FindHandle find);

// --- Text --------------------------------------------------------------------------------------

// Converts a NUL-terminated wide string, NUL included, to the OEM code page, in which short names
// stand on disk (on Windows the system's OEM page, in the POSIX stand-in code page 437). Gives the
// number of bytes written (NUL included), or 0 when the text does not fit in capacity bytes or
// holds a character that the code page cannot represent.
int WideToOem(const char16_t* text, char* output, int capacity);

// --- Memory, time and console ------------------------------------------------------------------

// Zero-filled working storage, or null.
void* AllocateZeroed(size_t size);
void Release(void* memory);

void SleepMilliseconds(uint32_t milliseconds);

// Writes 8-bit text (in the code page of WideToOem) to standard output.
void ConsoleWrite(const char* text, size_t length);
// Writes wide text to the same stream.
void ConsoleWriteWide(const char16_t* text);
void ConsoleFlush();
// The run has reached its end: waits for one key press on the console, and returns at once when
// no console is attached or an interruption is pending. From this call on an interruption is no
// longer held back (see below).
void WaitForKey();

// --- A journal of the run's writes ------------------------------------------------------------

// Called before a directory is written: units units of unitSectors sectors of sectorSize bytes,
// unit i beginning at sector unitSector[i], whose contents on the volume are contents (the units
// one after another, as the run read them) and which the run is about to overwrite with written
// (the same length). Gives null when the run may write them: no journal is kept (the Windows
// program keeps none), or the journal holds on stable storage the contents and what tells the
// sectors that written leaves from sectors changed since. Else gives the reason the journal could
// not be written, and the directory must not be touched.
const char* JournalDirectory(const int64_t* unitSector, uint32_t units, uint32_t unitSectors,
                             uint32_t sectorSize, const uint8_t* contents, const uint8_t* written);

// --- Interruptions -----------------------------------------------------------------------------

// True once the user or the system has asked the program to stop while it runs (Ctrl+C, a
// termination signal, the console closed). The layer holds the process back from ending until
// the run reaches WaitForKey; the run finishes the directory in hand, starts no other, and ends
// as usual.
bool InterruptionPending();
