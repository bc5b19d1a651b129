// exFAT volumes made by mkfs.exfat and filled through a FUSE mount (mount.exfat-fuse over a
// loop device, as root), for the tests of the sorter's exFAT code on volumes that real tools
// made.
#pragma once

#include <string>

// Makes an image of sizeMiB MiB with mkfs.exfat and further options. False with *why when the
// tool is missing or fails.
bool MakeExfatVolume(const std::string& image, int sizeMiB, const std::string& options,
                     std::string* why);

// A FUSE mount of an image at a folder, through a loop device; unmounted when it ends.
struct ExfatMount {
  std::string image;
  std::string folder;
  std::string loop;  // the loop device, "" when not attached
  bool mounted = false;

  ExfatMount() = default;
  ExfatMount(const ExfatMount&) = delete;
  ExfatMount& operator=(const ExfatMount&) = delete;
  ~ExfatMount();
};

// Mounts image at folder (made when missing). False with *why when the machine allows no loop
// device or FUSE mount.
bool MountExfat(ExfatMount* mount, const std::string& image, const std::string& folder,
                std::string* why);
// Unmounts and detaches, so that everything written through the mount is in the image.
bool UnmountExfat(ExfatMount* mount, std::string* why);
