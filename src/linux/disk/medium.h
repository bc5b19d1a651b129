// The medium that a volume lies on, as the notes of unfinished runs name it: two cards cloned
// from one another hold the same volume, serial number and all, and only the medium tells them
// apart. A block device is named by what /sys knows of its hardware (an MMC or SD card's CID,
// else the serial number of the device or of the USB device above it, else the file behind a
// loop device); an image file by its device and inode.
#pragma once

#include <string>

// What names a medium. Only the kind and the value are compared; the path is for the words.
struct MediumIdentity {
  std::string kind;   // "cid", "serial" or "file"; empty: the medium cannot be named
  std::string value;  // the CID or the serial number as /sys gives it; a file's "DEV:INO"
  std::string path;   // the image file's absolute path, or the device's node
};

// The medium of the volume open at fd, which the command line calls name.
MediumIdentity IdentifyMedium(int fd, const std::string& name);
// The medium of the block device major:minor, as the /sys tree at sys (normally "/sys") names
// it; node is the device's path, for the words.
MediumIdentity IdentifyBlockMedium(const std::string& sys, unsigned major, unsigned minor,
                                   const std::string& node);

// Whether a and b are known to be two media: both named, of the same kind, with other values
// (and, for image files, other paths as well: a file rewritten in its place is the same image).
// A medium that cannot be named, or is named another way now (a card in another reader), is
// taken for the same one.
bool OtherMedium(const MediumIdentity& a, const MediumIdentity& b);

// The medium in words: "the card of CID ...", "/dev/sdb (serial number ...)", "the image file
// /home/me/card.img"; "an unnamed medium" when it cannot be named.
std::string DescribeMedium(const MediumIdentity& medium);
