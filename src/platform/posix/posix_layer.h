// What the POSIX layer offers beyond the portable calls: the volumes that stand for drives,
// the code page of short names, the last error, the check that a volume is not mounted, the
// hold on a volume for the length of a run, and the signals that interrupt a run.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

// How a registered volume is reached: for reading only or also for writing, and which part of
// the file or device it is (a partition of a whole disk, or all of it).
struct VolumeAccess {
  bool readOnly = false;  // opened O_RDONLY, so that no write can reach the volume
  uint64_t offset = 0;    // bytes from the start of the file or device to the volume's sector 0
  uint64_t length = 0;    // bytes of the volume; 0: up to the end of the file or device
};

struct RegisteredDrive {
  std::string path;
  VolumeAccess access;
};

// Where the volume that access describes lies in a file or device of fileSize bytes: *base from
// the start, *length bytes, both within the file.
void PlaceVolume(const VolumeAccess& access, uint64_t fileSize, uint64_t* base, uint64_t* length);

// Makes the image file or block device at path the volume device of drive letter (\\.\E: for
// 'E'), reached as access says. A later registration of the same letter replaces it.
void RegisterVolume(char16_t letter, const std::string& path, const VolumeAccess& access = {});
// The volume registered for the drive letter of a device path or a listing pattern ("E:..." or
// "\\.\E:"), or null when none is.
const RegisteredDrive* RegisteredVolume(char16_t letter);
void ForgetVolumes();
// Forgets where the listing's searches ended in each directory (see listing.cpp): whenever the
// layer writes a volume, and when volumes are registered or forgotten.
void ForgetListingHints();

// Sets the code that LastErrorCode() gives.
void SetLastErrorCode(uint32_t code);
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

// True when path (a file or a block device) is in use by a mounted file system according to the
// mount table at mountTable (/proc/self/mounts): listed there by path, by device number, or as
// the backing file of a loop device; or when a partition of it, or the disk that holds it, is
// mounted. *where receives the mount point; *partition, when given, the mounted device in the
// second case (a partition of the volume, or its disk), and is cleared otherwise.
bool IsVolumeMounted(const std::string& path, const std::string& mountTable, std::string* where,
                     std::string* partition = nullptr);

// True when the two block devices are the same disk or partitions of the same disk (or one is
// the disk that holds the other).
bool OnSameDisk(dev_t a, dev_t b);

// Has WaitForKey call hook once at its start, when the run has come to its end and before the
// wait (during which a signal ends the program as usual): the entry's last words on the run.
void SetRunEndHook(void (*hook)());

// --- Interruptions -----------------------------------------------------------------------------

// From now until WaitForKey, SIGINT, SIGTERM, SIGHUP and SIGQUIT are noted instead of ending the
// program (one that it was started to ignore stays ignored): InterruptionPending() then tells
// the run to end after the directory in hand. A second signal changes nothing.
void WatchForInterruptions();
// The number of the first signal noted, or 0.
int InterruptingSignal();
// Gives each signal back what it did before WatchForInterruptions and forgets the one noted.
void ForgetInterruption();

// --- The hold on a volume ----------------------------------------------------------------------

// Takes a hold on the volume at path for the rest of the process, so that no second run (and,
// for a run that writes, no other user the kernel knows of) works on it meanwhile. For writing:
// a block device is opened with O_EXCL, which the kernel refuses while it is mounted or held by
// another; an image file is locked with flock(LOCK_EX | LOCK_NB), and refused while a loop
// device is backed by it or another process has it open for writing. For reading only (--list,
// --check): an image file takes a shared lock, which fails only while a run that writes holds
// it; a block device takes none, since reading it is allowed while it is mounted and the kernel
// has no shared claim. The sector operations open the volume with plain opens as before. False
// with *problem, one line (without "orvel-sort: " and the line break) that says why.
bool HoldVolume(const std::string& path, bool forWriting, std::string* problem);
// Lets the hold go (the end of the process does the same).
void ReleaseVolumeHold();

// A process other than this one that has the file with this device and inode open for writing:
// its number and name. False when none is found (processes of other users are seen only by
// root).
bool FindWriter(dev_t device, ino_t inode, int* pid, std::string* name);
// A loop device whose backing file has this device and inode: its path. False when none is.
bool FindBackingLoop(dev_t device, ino_t inode, std::string* loop);
