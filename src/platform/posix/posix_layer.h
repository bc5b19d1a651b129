// What the POSIX layer offers beyond the portable calls: the volumes that stand for drives,
// the code page of short names, the last error, and the check that a volume is not mounted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Makes the image file or block device at path the volume device of drive letter (\\.\E: for
// 'E'). A later registration of the same letter replaces it.
void RegisterVolume(char16_t letter, const std::string& path);
// The path registered for the drive letter of a device path or a listing pattern ("E:..." or
// "\\.\E:"), or null when none is.
const std::string* RegisteredVolume(char16_t letter);
void ForgetVolumes();

// Sets the code that LastErrorCode() gives.
void SetLastErrorCode(uint32_t code);
// The Windows-numbered code for an errno value; transferFallback for EIO and the like.
uint32_t ErrorFromErrno(int error, uint32_t transferFallback);

// Code page 437: the character of a byte, and the byte of a character (false when it has none).
char16_t Cp437ToUnicode(uint8_t byte);
bool UnicodeToCp437(char16_t character, uint8_t* byte);

// Converts UTF-8 to UTF-16 and back; false on malformed input.
bool Utf8ToWide(const std::string& text, std::u16string* wide);
std::string WideToUtf8(const char16_t* text);
// Decodes 8-bit text in code page 437 to UTF-8.
std::string Cp437ToUtf8(const char* text, size_t length);

// True when path (a file or a block device) is in use by a mounted file system according to the
// mount table at mountTable (/proc/self/mounts): listed there by path, by device number, or as
// the backing file of a loop device. *where receives the mount point.
bool IsVolumeMounted(const std::string& path, const std::string& mountTable, std::string* where);
