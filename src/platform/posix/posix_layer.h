// What the POSIX side of the seam offers beyond platform.h, for the entry that starts it (the
// Linux program, src/linux/) and the tests: the volumes that stand for drives, the last error,
// the code page of short names and the text conversions, the journal file that the entry hands
// over, the read back of what was written, the entry's last words at the run's end, and the
// signals that interrupt a run.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/platform.h"

// How a registered volume is reached: for reading only or also for writing, and which part of
// the file or device it is (a partition of a whole disk, or all of it).
struct VolumeAccess {
  bool readOnly = false;  // opened O_RDONLY, so that no write can reach the volume
  uint64_t offset = 0;    // bytes from the start of the file or device to the volume's sector 0
  uint64_t length = 0;    // bytes of the volume; 0: up to the end of the file or device
};

// A registered volume: the descriptor that the entry opened it with (the Linux program's hold), or,
// for the tests' registrations by path, -1 and the path that each opening opens afresh.
struct RegisteredDrive {
  std::string path;  // names the volume; opened only when fd is -1
  VolumeAccess access;
  int fd = -1;
  char16_t letter = 0;  // the drive letter, in upper case
};

// Makes the image file or block device open at fd the volume device of drive letter (\\.\E: for
// 'E'), reached as access says: the device calls and the listing stand-in work on fd itself, and
// read through the layer's cache, since nobody else writes a held volume (volume_device.h); fd
// stays the caller's and must stay open while the volume is registered (the Linux program's hold
// keeps it for the whole run); name is the path that names it in messages. A later registration
// of the same letter replaces it.
void RegisterVolume(char16_t letter, int fd, const VolumeAccess& access, const std::string& name);
// The same for the image file or block device at path, opened afresh by each OpenDevice and each
// listing: the tests' registration, which lets a test put another image at the path.
void RegisterVolume(char16_t letter, const std::string& path, const VolumeAccess& access = {});
// The volume registered for the drive letter of a device path or a listing pattern ("E:..." or
// "\\.\E:"), or null when none is.
const RegisteredDrive* RegisteredVolume(char16_t letter);
// A drive letter in capitals, as the registry keeps it.
char16_t UpperLetter(char16_t c);
void ForgetVolumes();
// Drops from the read cache of the volume at devicePath (\\.\E:) the blocks that size bytes at
// byte offset at touch, as a write of them does: for sectors that the Linux program's batch
// holds until it writes them, so that the cache does not hold a second copy meanwhile.
void DropCachedBytes(const char16_t* devicePath, int64_t at, uint64_t size);
// Forgets where the listing's searches ended in each directory (see listing.cpp). The listing
// does so itself whenever VolumeChanges() has moved since its last search.
void ForgetListingHints();
// The first cluster (0: the root) of the directory whose entries the last listing that failed
// could not read once its path was found, or kNoUnlistedDirectory when the last one failed before.
constexpr uint32_t kNoUnlistedDirectory = UINT32_MAX;
uint32_t LastUnlistedDirectory();
// The registrations and forgettings of volumes so far: what the layer keeps of a drive (its read
// cache) holds only while this stays. VolumeChanges() moves with each of them and with every
// write of a volume (NoteVolumeWritten, before the write is tried): what the layer keeps of a
// volume's contents (the listing's hints) holds only while that stays.
uint64_t DriveRegistrations();
void NoteVolumeWritten();
uint64_t VolumeChanges();

// Sets the code that LastErrorCode() gives.
void SetLastErrorCode(uint32_t code);
// The last failure of the layer in words: the host's (strerror) when a host call failed, else
// "error N" with its Windows-numbered code (a transfer past the end, a fault of the test build).
std::string LastErrorWords();
// The Windows-numbered code for an errno value; transferFallback for EIO and the like.
uint32_t ErrorFromErrno(int error, uint32_t transferFallback);

// Code page 437: the character of a byte, and the byte of a character (false when it has none).
char16_t Cp437ToUnicode(uint8_t byte);
bool UnicodeToCp437(char16_t character, uint8_t* byte);

// The code page in which short names stand on the volume: 437 (the default) or 850. The
// listing stand-in decodes names with it, WideToOem encodes with it, and the console shows the
// sorter's 8-bit text through it. False, and the page unchanged, for any other number.
bool SetCodePage(int codePage);
int CodePage();
// The character of a byte in the code page in use, and the byte of a character (false when the
// page has none).
char16_t OemToUnicode(uint8_t byte);
bool UnicodeToOem(char16_t character, uint8_t* byte);

// Converts UTF-8 to UTF-16 and back; false on malformed input.
bool Utf8ToWide(const std::string& text, std::u16string* wide);
std::string WideToUtf8(const char16_t* text);
// Decodes 8-bit text in the code page in use to UTF-8.
std::string OemToUtf8(const char* text, size_t length);

// Has EndRun call hook once at its start, when the run has come to its end and before the
// wait (during which a signal ends the program as usual): the entry's last words on the run.
void SetRunEndHook(std::function<void()> hook);
// The end of a run without the key wait (the Linux program's): the hook, then, unless an
// interruption is pending, signals take their usual course again. WaitForKey begins with it.
void EndRun();

// --- Reading back what was written ----------------------------------------------------------

// Reads size bytes at the device's position as ReadDevice does, but from the medium itself: past
// the layer's read cache and the kernel's page cache, for a check of what a flushed write left on
// the medium (the bytes are counted in VolumeBytesReadBack). The cache is left as it was.
bool ReadBackDevice(DeviceHandle device, void* buffer, uint32_t size);
// The bytes that writes to volumes, and reads back of them, moved since the program began.
uint64_t VolumeBytesWritten();
uint64_t VolumeBytesReadBack();

// --- Interruptions -----------------------------------------------------------------------------

// From now until WaitForKey, SIGINT, SIGTERM, SIGHUP and SIGQUIT are noted instead of ending the
// program (one that it was started to ignore stays ignored): InterruptionPending() then tells
// the run to end after the directory in hand. A second signal changes nothing.
void WatchForInterruptions();
// The number of the first signal noted, or 0.
int InterruptingSignal();
// Gives each signal back what it did before WatchForInterruptions and forgets the one noted.
void ForgetInterruption();

// --- The journal of the run --------------------------------------------------------------------

// Takes the journal file that the entry made (fd, open for writing, empty; name for messages)
// for the run: writes its header (src/ondisk/journal_format.h) with the size of the volume at
// devicePath (\\.\E:) in sectors, its partition offset and its sector 0, read here through the
// volume device, and flushes it. From then on JournalDirectory appends a record for each
// directory. False with *problem; the descriptor is closed then, and the entry removes the file.
bool BeginJournal(int fd, const std::string& name, const std::u16string& devicePath,
                  uint64_t partitionOffset, std::string* problem);
// The Linux program's batches (see journal_format.h): JournalBatchDirectory appends a directory
// record as JournalDirectory does (platform.h), without flushing it; the first of a batch begins
// the batch. FlushJournalBatch flushes the batch's records to stable storage. A batch that fails
// to be appended or flushed is cut off the file again, whole: nothing of it may then be written
// to the volume. DropJournalBatch takes a batch back that nothing was written of;
// MarkJournalBatch appends and flushes the mark of a batch whose every write reached the volume;
// LeaveJournalBatchUnmarked ends a batch whose writes failed and were put back: its records stay
// for an undo. Each gives null, or the reason it failed; with no journal open, each does nothing.
const char* JournalBatchDirectory(const int64_t* unitSector, uint32_t units, uint32_t unitSectors,
                                  uint32_t sectorSize, const uint8_t* contents,
                                  const uint8_t* written);
const char* FlushJournalBatch();
// The directory records of the journal's batch in hand; ReadJournalBatchRecord reads the contents
// of the index'th of them (from 0) again from the journal file into contents, bytes of them, for
// a put-back: null, or the reason it could not.
uint32_t JournalBatchRecordCount();
const char* ReadJournalBatchRecord(uint32_t index, uint8_t* contents, uint64_t bytes);
void DropJournalBatch();
const char* MarkJournalBatch();
void LeaveJournalBatchUnmarked();
// The bound of a batch of directory data: usual, or in the test build of the layer what
// ORVEL_TEST_BATCH_BYTES asks, so that a small volume is written in several batches.
uint64_t BatchBoundBytes(uint64_t usual);
// The bytes of a volume's finished journals that the folder of journals keeps: usual, or in the
// test build what ORVEL_TEST_JOURNAL_FOLDER_BYTES asks.
uint64_t JournalFolderBoundBytes(uint64_t usual);
// True while a journal is open for the run; the records appended so far.
bool JournalOpen();
uint32_t JournalRecordsWritten();
// Appends the end record (directories done and failed, and whether the run's last writes reached
// the volume whole: sector 0 restored by the guard, the last batch flushed) and
// closes the journal. False with *problem when it cannot be written; the journal is closed all
// the same and still undoes the run.
bool EndJournal(uint32_t directoriesDone, uint32_t directoriesFailed, bool bootRestored,
                std::string* problem);
// Closes the journal without its end record, as a run cut off leaves it: after a batch that may
// be on the volume in part.
void CloseJournalUnended();

// --- Files -------------------------------------------------------------------------------------

// Reads size bytes at offset of the open file, all of them or none: false on an error or when
// the file ends first.
inline bool ReadAt(int fd, uint64_t offset, uint8_t* buffer, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = pread(fd, buffer + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}
