// The medium that a volume lies on (see medium.h), from fstat and /sys.
#include "linux/disk/medium.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>

namespace {

// How far above a block device's own device /sys is searched for a serial number: a USB disk's
// stands a few levels up, at the USB device, behind its interface, SCSI host, target and LUN.
constexpr int kMostLevelsUp = 8;
// A value in /sys longer than this is none of the values looked for.
constexpr size_t kMostValueBytes = 256;

// The absolute path with every symlink resolved; empty when there is none.
std::string Resolved(const std::string& path) {
  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved) == nullptr) return "";
  return resolved;
}

// The text of a small file in /sys, its blanks and line ends at the end removed, every byte
// that is not printable ASCII as '?'; empty when there is none.
std::string SysValue(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return "";
  char bytes[kMostValueBytes + 1];
  const ssize_t got = read(fd, bytes, sizeof bytes);
  close(fd);
  if (got <= 0 || static_cast<size_t>(got) > kMostValueBytes) return "";
  std::string text(bytes, static_cast<size_t>(got));
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\t'))
    text.pop_back();
  for (char& c : text)
    if (c < 0x20 || c > 0x7E) c = '?';
  return text;
}

// An image file by its device and inode, and its path.
MediumIdentity FileMedium(const struct stat& st, const std::string& path) {
  MediumIdentity medium;
  medium.kind = "file";
  medium.value = std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev)) + ":" +
                 std::to_string(st.st_ino);
  medium.path = path;
  return medium;
}

}  // namespace

MediumIdentity IdentifyBlockMedium(const std::string& sys, unsigned major, unsigned minor,
                                   const std::string& node) {
  MediumIdentity medium;
  std::string block =
      Resolved(sys + "/dev/block/" + std::to_string(major) + ":" + std::to_string(minor));
  if (block.empty()) return medium;
  // A partition's medium is its disk's.
  struct stat st {};
  if (stat((block + "/partition").c_str(), &st) == 0) block = block.substr(0, block.rfind('/'));
  medium.path = node;
  // A loop device lies on the file behind it, which is then named as an image file is.
  const std::string backing = SysValue(block + "/loop/backing_file");
  if (!backing.empty()) {
    if (stat(backing.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return FileMedium(st, backing);
    return MediumIdentity{};
  }
  const std::string device = Resolved(block + "/device");
  const std::string cid = device.empty() ? "" : SysValue(device + "/cid");
  if (!cid.empty()) {
    medium.kind = "cid";
    medium.value = cid;
    return medium;
  }
  std::string serial = SysValue(block + "/serial");
  const std::string devices = Resolved(sys + "/devices");
  std::string at = device;
  for (int level = 0; serial.empty() && !at.empty() && level <= kMostLevelsUp; ++level) {
    const bool inDevices =
        at.size() > devices.size() && at.compare(0, devices.size(), devices) == 0;
    if (!devices.empty() && !inDevices) break;  // /sys/devices itself, or outside it
    serial = SysValue(at + "/serial");
    at = at.substr(0, at.rfind('/'));
  }
  if (serial.empty()) return MediumIdentity{};
  medium.kind = "serial";
  medium.value = serial;
  return medium;
}

MediumIdentity IdentifyMedium(int fd, const std::string& name) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return MediumIdentity{};
  if (S_ISREG(st.st_mode)) return FileMedium(st, Resolved(name));
  if (S_ISBLK(st.st_mode))
    return IdentifyBlockMedium("/sys", major(st.st_rdev), minor(st.st_rdev), name);
  return MediumIdentity{};
}

bool OtherMedium(const MediumIdentity& a, const MediumIdentity& b) {
  if (a.kind.empty() || b.kind.empty() || a.kind != b.kind || a.value == b.value) return false;
  return a.kind != "file" || a.path.empty() || a.path != b.path;
}

std::string DescribeMedium(const MediumIdentity& medium) {
  if (medium.kind == "cid") return "the card of CID " + medium.value;
  if (medium.kind == "serial")
    return (medium.path.empty() ? "the device" : medium.path) + " (serial number " + medium.value +
           ")";
  if (medium.kind == "file")
    return "the image file " + (medium.path.empty() ? "of inode " + medium.value : medium.path);
  return "an unnamed medium";
}
