// The hold on a volume for the length of a run (see HoldVolume in posix_layer.h): an exclusive
// claim on a block device, a lock on an image file, and the look through the loop devices and
// the processes of the system that tells who else has an image in use. Files are told apart by
// their device and inode, never by the path that names them.
#include "linux/hold.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

int holder = -1;  // the descriptor that keeps the hold, or -1

bool AllDigits(const char* text) {
  if (*text == 0) return false;
  for (; *text != 0; ++text)
    if (*text < '0' || *text > '9') return false;
  return true;
}

std::string FirstLine(const std::string& path) {
  std::ifstream file(path);
  std::string line;
  std::getline(file, line);
  return line;
}

// Whether the descriptor that /proc/PID/fdinfo/FD describes was opened for writing: its
// "flags:" line holds the open flags in octal.
bool OpenForWriting(const std::string& fdinfo) {
  std::ifstream file(fdinfo);
  for (std::string line; std::getline(file, line);) {
    if (line.compare(0, 6, "flags:") != 0) continue;
    const unsigned long flags = strtoul(line.c_str() + 6, nullptr, 8);
    return (flags & O_ACCMODE) != O_RDONLY;
  }
  return false;
}

// Whether the loop device named (loop0, loop1, ...) is backed by the file with this device and
// inode. Sysfs names the backing file of a bound device; where that path cannot be followed
// from here (another mount namespace), the device itself is asked.
bool BackedBy(const std::string& name, dev_t device, ino_t inode) {
  const std::string backing = FirstLine("/sys/block/" + name + "/loop/backing_file");
  if (backing.empty()) return false;  // not bound to a file
  struct stat st {};
  if (stat(backing.c_str(), &st) == 0) return st.st_dev == device && st.st_ino == inode;
  const int fd = open(("/dev/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  loop_info64 info{};
  const bool known = ioctl(fd, LOOP_GET_STATUS64, &info) == 0;
  close(fd);
  return known && static_cast<dev_t>(info.lo_device) == device &&
         static_cast<ino_t>(info.lo_inode) == inode;
}

bool Refuse(std::string* problem, const std::string& why) {
  *problem = why;
  ReleaseVolumeHold();
  return false;
}

}  // namespace

bool FindWriter(dev_t device, ino_t inode, int* pid, std::string* name) {
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return false;
  const pid_t self = getpid();
  bool found = false;
  while (!found) {
    const dirent* process = readdir(proc);
    if (process == nullptr) break;
    if (!AllDigits(process->d_name) || atoi(process->d_name) == self) continue;
    const std::string base = std::string("/proc/") + process->d_name;
    DIR* fds = opendir((base + "/fd").c_str());
    if (fds == nullptr) continue;  // ended meanwhile, or another user's
    while (const dirent* fd = readdir(fds)) {
      if (!AllDigits(fd->d_name)) continue;
      // stat follows the descriptor to the file it has open, wherever that file now lies.
      struct stat st {};
      if (stat((base + "/fd/" + fd->d_name).c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
          st.st_dev != device || st.st_ino != inode)
        continue;
      if (!OpenForWriting(base + "/fdinfo/" + fd->d_name)) continue;
      *pid = atoi(process->d_name);
      *name = FirstLine(base + "/comm");
      found = true;
      break;
    }
    closedir(fds);
  }
  closedir(proc);
  return found;
}

bool FindBackingLoop(dev_t device, ino_t inode, std::string* loop) {
  DIR* block = opendir("/sys/block");
  if (block == nullptr) return false;
  bool found = false;
  while (const dirent* entry = readdir(block)) {
    if (strncmp(entry->d_name, "loop", 4) != 0 || !AllDigits(entry->d_name + 4)) continue;
    if (BackedBy(entry->d_name, device, inode)) {
      *loop = std::string("/dev/") + entry->d_name;
      found = true;
      break;
    }
  }
  closedir(block);
  return found;
}

bool HoldVolume(const std::string& path, bool forWriting, int* fd, std::string* problem) {
  ReleaseVolumeHold();
  *fd = -1;
  struct stat st {};
  const bool known = stat(path.c_str(), &st) == 0;
  // A block device that is written is claimed with O_EXCL. A mounted device is read by --list
  // and --check on purpose, and a shared claim on a block device does not exist: reading takes
  // no claim.
  const bool claim = forWriting && known && S_ISBLK(st.st_mode);
  holder = open(path.c_str(), (forWriting ? O_RDWR : O_RDONLY) | (claim ? O_EXCL : 0) | O_CLOEXEC);
  if (holder < 0) {
    if (claim && errno == EBUSY)
      return Refuse(problem, path +
                                 " is in use: mounted, or held by another program (another "
                                 "run of orvel-sort, a volume manager)");
    return Refuse(problem, "cannot open " + path + " for " +
                               (forWriting ? "reading and writing" : "reading") + ": " +
                               strerror(errno));
  }
  *fd = holder;
  if (!known || !S_ISREG(st.st_mode)) return true;

  if (flock(holder, (forWriting ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0 && errno == EWOULDBLOCK)
    return Refuse(problem, forWriting ? path + " is in use by another run of orvel-sort"
                                      : path +
                                            " is being sorted by another run of orvel-sort; "
                                            "try again when it has ended");
  // A file system without locks lets every run through here; the check of sector 0 at the
  // first write is still made.
  if (!forWriting) return true;

  std::string loop;
  if (FindBackingLoop(st.st_dev, st.st_ino, &loop))
    return Refuse(problem, path + " is attached to the loop device " + loop +
                               "; detach it first (losetup -d " + loop + ")");
  int pid = 0;
  std::string name;
  if (FindWriter(st.st_dev, st.st_ino, &pid, &name))
    return Refuse(problem, path + " is open for writing by process " + std::to_string(pid) + " (" +
                               name + "); end that program first");
  return true;
}

void ReleaseVolumeHold() {
  if (holder < 0) return;
  close(holder);
  holder = -1;
}
