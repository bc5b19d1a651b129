// The drives of the POSIX stand-in: which image file or block device stands for each drive letter
// (\\.\E:, E:\...), and which part of it is the volume. The registry counts its changes and the
// writes of volumes, so that what the layer keeps of a volume between calls (the read cache, the
// listing's hints) knows when it no longer holds.
#include <map>

#include "platform/posix/posix_layer.h"

namespace {

std::map<char16_t, RegisteredDrive>& Registry() {
  static std::map<char16_t, RegisteredDrive> registry;
  return registry;
}

uint64_t registrations;  // registrations and forgettings of volumes so far
uint64_t changes;        // the same, and the writes of volumes

void NoteRegistration() {
  ++registrations;
  ++changes;
}

}  // namespace

char16_t UpperLetter(char16_t c) { return (c >= u'a' && c <= u'z') ? c - u'a' + u'A' : c; }

void RegisterVolume(char16_t letter, int fd, const VolumeAccess& access, const std::string& name) {
  NoteRegistration();
  Registry()[UpperLetter(letter)] = {name, access, fd, UpperLetter(letter)};
}

void RegisterVolume(char16_t letter, const std::string& path, const VolumeAccess& access) {
  NoteRegistration();
  Registry()[UpperLetter(letter)] = {path, access, -1, UpperLetter(letter)};
}

const RegisteredDrive* RegisteredVolume(char16_t letter) {
  auto it = Registry().find(UpperLetter(letter));
  return it == Registry().end() ? nullptr : &it->second;
}

void ForgetVolumes() {
  NoteRegistration();
  Registry().clear();
}

uint64_t DriveRegistrations() { return registrations; }

void NoteVolumeWritten() { ++changes; }

uint64_t VolumeChanges() { return changes; }
