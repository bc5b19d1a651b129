// mkfs.exfat and mount.exfat-fuse for the tests.
#include "support/exfat_mount.h"

#include "support/support.h"

namespace {

// A shell assignment in front of a command holds for that command alone, so the prefix stands
// directly before each tool that needs it, also behind an &&.
const char kPath[] = "PATH=$PATH:/usr/sbin:/sbin ";

// Cuts the end only. losetup prints the device name with a newline, which would split the mount
// command that the name is pasted into.
std::string Trim(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace

bool MakeExfatVolume(const std::string& image, int sizeMiB, const std::string& options,
                     std::string* why) {
  std::string output;
  if (RunCommand(std::string(kPath) + "command -v mkfs.exfat", &output) != 0) {
    *why = "mkfs.exfat (exfatprogs) is not installed";
    return false;
  }
  // options goes in unquoted, so the shell splits it into separate arguments; the image path is
  // quoted and stays one.
  const std::string command = "truncate -s " + std::to_string(sizeMiB) + "M " + ShellQuote(image) +
                              " && " + kPath + "mkfs.exfat " + options + " " + ShellQuote(image);
  if (RunCommand(command, &output) != 0) {
    *why = "mkfs.exfat failed: " + output;
    return false;
  }
  return true;
}

// Does nothing for an object that was never mounted or is already unmounted: mounted is false and
// loop is empty then.
ExfatMount::~ExfatMount() {
  std::string ignored;
  UnmountExfat(this, &ignored);
}

bool MountExfat(ExfatMount* mount, const std::string& image, const std::string& folder,
                std::string* why) {
  std::string output;
  if (RunCommand(std::string(kPath) + "command -v mount.exfat-fuse", &output) != 0) {
    *why = "mount.exfat-fuse (exfat-fuse) is not installed";
    return false;
  }
  if (RunCommand("test -c /dev/fuse", &output) != 0) {
    *why = "this machine has no /dev/fuse";
    return false;
  }
  mount->image = image;
  mount->folder = folder;
  if (RunCommand(std::string(kPath) + "losetup -f --show " + ShellQuote(image), &output) != 0) {
    *why = "no loop device for the FUSE mount: " + Trim(output);
    return false;
  }
  mount->loop = Trim(output);
  // As root, the FUSE driver mounts block devices only: hence the loop device.
  if (RunCommand("mkdir -p " + ShellQuote(folder) + " && " + kPath + "mount.exfat-fuse " +
                     mount->loop + " " + ShellQuote(folder),
                 &output) != 0) {
    *why = "the FUSE mount is refused here: " + Trim(output);
    // Detached here and forgotten, so that the destructor does not detach the same device name a
    // second time.
    RunCommand(std::string(kPath) + "losetup -d " + mount->loop);
    mount->loop.clear();
    return false;
  }
  mount->mounted = true;
  return true;
}

// The order is fixed: the loop device is detached only once the folder is unmounted. A failed
// umount leaves mounted and loop as they are, so a later call, at the latest the destructor's,
// tries again.
bool UnmountExfat(ExfatMount* mount, std::string* why) {
  std::string output;
  bool ok = true;
  if (mount->mounted) {
    // The unmount of a block-device FUSE mount returns once the driver has written back.
    if (RunCommand("umount " + ShellQuote(mount->folder), &output) != 0) {
      *why = "umount failed: " + output;
      ok = false;
    } else {
      mount->mounted = false;
    }
  }
  if (!mount->mounted && !mount->loop.empty()) {
    if (RunCommand(std::string(kPath) + "losetup -d " + mount->loop, &output) != 0) {
      *why = "losetup -d failed: " + output;
      ok = false;
    }
    mount->loop.clear();
  }
  return ok;
}
