// Whether a volume is in use by a mounted file system: the sorter writes beneath the file
// system, so a mounted volume would be changed under the kernel's feet.
#include "linux/disk/mounts.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace {

// The mount table escapes blanks, tabs, newlines and backslashes as \ooo.
std::string Unescape(const std::string& field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '7' &&
        field[i + 2] >= '0' && field[i + 2] <= '7' && field[i + 3] >= '0' && field[i + 3] <= '7') {
      out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                      (field[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(field[i]);
    }
  }
  return out;
}

std::string Canonical(const std::string& path) {
  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved) == nullptr) return path;
  return resolved;
}

// What /sys tells of a block device by its number: the file behind it when it is a loop device,
// and the whole disk that holds it when it is a partition.
std::string SysBlock(dev_t device) {
  return "/sys/dev/block/" + std::to_string(major(device)) + ":" + std::to_string(minor(device));
}

std::string FirstLine(const std::string& path) {
  std::ifstream file(path);
  std::string line;
  std::getline(file, line);
  return line;
}

// The file behind a loop device, or "" when it is none.
std::string LoopBackingFile(dev_t device) {
  return FirstLine(SysBlock(device) + "/loop/backing_file");
}

// The device number of the whole disk that holds a partition; false when device is no partition.
bool WholeDisk(dev_t device, dev_t* disk) {
  const std::string base = SysBlock(device);
  if (access((base + "/partition").c_str(), F_OK) != 0) return false;
  unsigned diskMajor = 0, diskMinor = 0;
  if (sscanf(FirstLine(base + "/../dev").c_str(), "%u:%u", &diskMajor, &diskMinor) != 2)
    return false;
  *disk = makedev(diskMajor, diskMinor);
  return true;
}

enum class Storage { Other, Same, Related };

// Whether the mounted block device is the volume (or a loop device over the volume's file), or
// a partition of it or the disk that holds it (of the volume or of such a loop device).
Storage CompareStorage(dev_t mounted, const struct stat& volume,
                       const std::string& canonicalVolume) {
  dev_t disk = 0;
  const bool mountedIsPartition = WholeDisk(mounted, &disk);
  if (S_ISBLK(volume.st_mode)) {
    if (mounted == volume.st_rdev) return Storage::Same;
    if (mountedIsPartition && disk == volume.st_rdev) return Storage::Related;
    dev_t volumeDisk = 0;
    if (WholeDisk(volume.st_rdev, &volumeDisk) && volumeDisk == mounted) return Storage::Related;
    return Storage::Other;
  }
  auto backedByVolume = [&](dev_t loop) {
    const std::string backing = LoopBackingFile(loop);
    return !backing.empty() && Canonical(backing) == canonicalVolume;
  };
  if (backedByVolume(mounted)) return Storage::Same;
  if (mountedIsPartition && backedByVolume(disk)) return Storage::Related;
  return Storage::Other;
}

// The lines of /proc/self/mountinfo that the program reads: the device numbers, the mount point,
// the file system and what is mounted.
struct InfoLine {
  unsigned major = 0, minor = 0;
  MountEntry entry;
};

std::vector<InfoLine> ReadMountInfo(const std::string& mountInfo) {
  std::vector<InfoLine> lines;
  std::ifstream table(mountInfo);
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::string id, parent, numbers, root, point, field;
    if (!(fields >> id >> parent >> numbers >> root >> point)) continue;
    InfoLine info;
    if (sscanf(numbers.c_str(), "%u:%u", &info.major, &info.minor) != 2) continue;
    while (fields >> field && field != "-") {
    }
    std::string type, source;
    if (!(fields >> type >> source)) continue;
    info.entry = {Unescape(source), Unescape(point), type};
    lines.push_back(info);
  }
  return lines;
}

}  // namespace

bool FindMountOfFolder(const std::string& path, MountEntry* mount, bool* inside,
                       std::string* relative) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  const std::string real = Canonical(path);
  bool found = false;
  size_t longest = 0;
  for (const InfoLine& line : ReadMountInfo("/proc/self/mountinfo")) {
    if (makedev(line.major, line.minor) != st.st_dev) continue;
    const std::string& point = line.entry.mountPoint;
    const bool prefix = real == point || point == "/" ||
                        (real.compare(0, point.size(), point) == 0 && real[point.size()] == '/');
    if (!prefix || point.size() < longest) continue;
    longest = point.size();
    *mount = line.entry;
    found = true;
  }
  if (!found) return false;
  *inside = real != mount->mountPoint;
  relative->clear();
  if (*inside) *relative = real.substr(mount->mountPoint == "/" ? 1 : mount->mountPoint.size() + 1);
  return true;
}

std::vector<MountEntry> MountsOfVolume(const std::string& path, const std::string& mountInfo) {
  std::vector<MountEntry> mounts;
  const std::string volume = Canonical(path);
  struct stat volumeStat {};
  if (stat(path.c_str(), &volumeStat) != 0) return mounts;
  for (const InfoLine& line : ReadMountInfo(mountInfo)) {
    Storage storage = Canonical(line.entry.device) == volume ? Storage::Same : Storage::Other;
    struct stat mountedStat {};
    if (storage == Storage::Other && stat(line.entry.device.c_str(), &mountedStat) == 0 &&
        S_ISBLK(mountedStat.st_mode))
      storage = CompareStorage(mountedStat.st_rdev, volumeStat, volume);
    if (storage != Storage::Other) mounts.push_back(line.entry);
  }
  return mounts;
}

bool OnSameDisk(dev_t a, dev_t b) {
  dev_t diskA = a, diskB = b;
  WholeDisk(a, &diskA);
  WholeDisk(b, &diskB);
  return diskA == diskB;
}

bool IsVolumeMounted(const std::string& path, const std::string& mountTable, std::string* where,
                     std::string* partition) {
  if (partition != nullptr) partition->clear();
  std::ifstream table(mountTable);
  if (!table) return false;
  const std::string volume = Canonical(path);
  struct stat volumeStat {};
  if (stat(path.c_str(), &volumeStat) != 0) volumeStat = {};
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string mounted, mountPoint;
    if (!(fields >> mounted >> mountPoint)) continue;
    mounted = Unescape(mounted);
    Storage storage = Canonical(mounted) == volume ? Storage::Same : Storage::Other;
    struct stat mountedStat {};
    if (storage == Storage::Other && stat(mounted.c_str(), &mountedStat) == 0 &&
        S_ISBLK(mountedStat.st_mode))
      storage = CompareStorage(mountedStat.st_rdev, volumeStat, volume);
    if (storage != Storage::Other) {
      *where = Unescape(mountPoint);
      if (storage == Storage::Related && partition != nullptr) *partition = mounted;
      return true;
    }
  }
  return false;
}
