// The hold on a volume for the length of a run (see HoldVolume in posix_layer.h): an exclusive
// claim on a block device, a lock on an image file, and the look through the loop devices and
// the processes of the system that tells who else has an image in use. Files are told apart by
// their device and inode, never by the path that names them.
#include "linux/disk/hold.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <string>

#include "linux/disk/mounts.h"

namespace {

int holder = -1;         // the descriptor that keeps the hold, or -1
int backingHolder = -1;  // for a loop device: the descriptor that locks its backing file, or -1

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

// The sysfs folder of the whole disk that holds the block device (itself when it is a disk).
std::string SysDisk(dev_t device) {
  const std::string base =
      "/sys/dev/block/" + std::to_string(major(device)) + ":" + std::to_string(minor(device));
  return access((base + "/partition").c_str(), F_OK) == 0 ? base + "/.." : base;
}

// The backing file of the loop device (or of the loop device whose partition device is) as
// sysfs names it: its path, and its device and inode. False for a block device that is no loop
// device, an unbound one, or a backing file whose path cannot be followed from here.
bool LoopBacking(dev_t device, std::string* path, struct stat* file) {
  *path = FirstLine(SysDisk(device) + "/loop/backing_file");
  return !path->empty() && stat(path->c_str(), file) == 0 && S_ISREG(file->st_mode);
}

// Whether another process has a descriptor open for writing on a file that matches: its number,
// its name, and the path that the descriptor names. *unreadable (when given) counts the
// processes whose open files could not be read (those of other users, for a run that is not
// root). A descriptor open for reading only is no holder: a short probe reads and goes.
bool FindHolder(const std::function<bool(const struct stat&)>& matches, int* pid, std::string* name,
                std::string* through, uint32_t* unreadable) {
  if (unreadable != nullptr) *unreadable = 0;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return false;
  const pid_t self = getpid();
  bool found = false;
  while (!found) {
    const dirent* process = readdir(proc);
    if (process == nullptr) break;
    if (!AllDigits(process->d_name) || atoi(process->d_name) == self) continue;
    const std::string base = std::string("/proc/") + process->d_name;
    // The descriptors are looked at from their folder, not by their paths from the root: a
    // system runs hundreds of processes, and this is most of a short run's time.
    const int fdsFolder = openat(dirfd(proc), (std::string(process->d_name) + "/fd").c_str(),
                                 O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* fds = fdsFolder < 0 ? nullptr : fdopendir(fdsFolder);
    if (fds == nullptr) {  // ended meanwhile, or another user's
      if (errno == EACCES && unreadable != nullptr) ++*unreadable;
      if (fdsFolder >= 0) close(fdsFolder);
      continue;
    }
    while (const dirent* fd = readdir(fds)) {
      if (!AllDigits(fd->d_name)) continue;
      // stat follows the descriptor to the file it has open, wherever that file now lies.
      const std::string link = base + "/fd/" + fd->d_name;
      struct stat st {};
      if (fstatat(fdsFolder, fd->d_name, &st, 0) != 0 || !matches(st)) continue;
      if (!OpenForWriting(base + "/fdinfo/" + fd->d_name)) continue;
      *pid = atoi(process->d_name);
      *name = FirstLine(base + "/comm");
      char target[PATH_MAX] = {};
      const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
      *through = n > 0 ? std::string(target, static_cast<size_t>(n)) : "";
      found = true;
      break;
    }
    closedir(fds);
  }
  closedir(proc);
  return found;
}

// A process that has the block device open for writing, or another partition of its disk, or,
// for a loop device whose backing file is backing (null for none), that file or a loop device
// over it.
bool FindDeviceHolder(dev_t device, const struct stat* backing, int* pid, std::string* name,
                      std::string* through, uint32_t* unreadable) {
  std::map<dev_t, bool> sameBacking;  // the answer for each block device met, read once
  return FindHolder(
      [&](const struct stat& st) {
        if (S_ISREG(st.st_mode))
          return backing != nullptr && st.st_dev == backing->st_dev && st.st_ino == backing->st_ino;
        if (!S_ISBLK(st.st_mode)) return false;
        if (OnSameDisk(st.st_rdev, device)) return true;
        if (backing == nullptr) return false;
        auto known = sameBacking.find(st.st_rdev);
        if (known == sameBacking.end()) {
          std::string path;
          struct stat file {};
          const bool same = LoopBacking(st.st_rdev, &path, &file) &&
                            file.st_dev == backing->st_dev && file.st_ino == backing->st_ino;
          known = sameBacking.emplace(st.st_rdev, same).first;
        }
        return known->second;
      },
      pid, name, through, unreadable);
}

// The words of a volume that cannot be written; for a removable disk, such as a card in a
// reader, a word on the lock switch.
std::string WriteProtected(const std::string& path, const struct stat& st) {
  std::string text = path + " is write-protected: nothing was written";
  if (!S_ISBLK(st.st_mode)) return text;
  const std::string disk = SysDisk(st.st_rdev);
  char real[PATH_MAX] = {};
  const std::string name = realpath(disk.c_str(), real) != nullptr ? real : "";
  const bool card =
      FirstLine(disk + "/removable") == "1" || name.find("/mmcblk") != std::string::npos;
  if (card) text += " (if it is a memory card, its lock switch is set)";
  return text;
}

// What an ordinary user who may not open a device can do: run the program as root, or join the
// group that may open the device (disk, on most systems) when the device's group may.
std::string NoRights(const struct stat& st) {
  std::string group;
  if (st.st_gid != 0 && (st.st_mode & S_IRGRP) != 0) {
    struct group entry {};
    struct group* found = nullptr;
    char buffer[4096];
    if (getgrgid_r(st.st_gid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr &&
        found->gr_name != nullptr)
      group = found->gr_name;
  }
  std::string text = "; a device needs the rights of root: run it with sudo (sudo orvel-sort ...)";
  if (!group.empty())
    text += ", or join the group " + group + ", which may open it (sudo usermod -aG " + group +
            " $USER, then log in again)";
  return text;
}

std::string InUseBy(const std::string& path, int pid, const std::string& name,
                    const std::string& through) {
  return path + " is open for writing by process " + std::to_string(pid) + " (" + name + ")" +
         (through.empty() || through == path ? "" : " as " + through) + "; end that program first";
}

// Whether find still finds a holder after a short wait: a program that opens a device for a
// moment (losetup looking for a free loop device, a probe) is gone again by then; one that keeps
// it open is found each time.
bool StillHeld(const std::function<bool()>& find) {
  constexpr int kLooks = 3;
  for (int look = 1;; ++look) {
    if (!find()) return false;
    if (look == kLooks) return true;
    const timespec pause{0, 100 * 1000 * 1000};  // 100 ms
    nanosleep(&pause, nullptr);
  }
}

std::string UnreadableNote(uint32_t unreadable) {
  if (unreadable == 0) return "";
  return "The open files of " + std::to_string(unreadable) +
         (unreadable == 1 ? " process" : " processes") +
         " of other users could not be read: a program of another user that has the volume open "
         "is not seen.";
}

// For a loop device: locks its backing file as a run on the file itself locks it. A backing
// file whose path cannot be followed from here (another mount namespace) cannot be locked; the
// exclusive claim on the device is then the hold.
bool LockBackingFile(const std::string& path, bool forWriting, struct stat* backing, bool* isLoop,
                     std::string* problem) {
  loop_info64 info{};
  *isLoop = ioctl(holder, LOOP_GET_STATUS64, &info) == 0;
  if (!*isLoop) return true;
  std::string backingPath;
  struct stat device {
  }, st{};
  if (fstat(holder, &device) != 0 || !LoopBacking(device.st_rdev, &backingPath, &st)) {
    *isLoop = false;
    return true;
  }
  if (static_cast<ino_t>(info.lo_inode) != st.st_ino) {
    *isLoop = false;  // sysfs names another file than the device has: not one to lock
    return true;
  }
  backingHolder = open(backingPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  struct stat opened {};
  if (backingHolder < 0 || fstat(backingHolder, &opened) != 0 || opened.st_ino != st.st_ino ||
      opened.st_dev != st.st_dev) {
    if (backingHolder >= 0) close(backingHolder);
    backingHolder = -1;
    *isLoop = false;
    return true;
  }
  *backing = opened;
  if (flock(backingHolder, (forWriting ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0 &&
      errno == EWOULDBLOCK) {
    *problem = forWriting ? path +
                                " is in use by another run of orvel-sort (through its backing "
                                "file " +
                                backingPath + ")"
                          : path +
                                " is being sorted by another run of orvel-sort (through its "
                                "backing file " +
                                backingPath + "); try again when it has ended";
    return false;
  }
  return true;
}

bool Refuse(std::string* problem, const std::string& why) {
  *problem = why;
  ReleaseVolumeHold();
  return false;
}

}  // namespace

bool FindWriter(dev_t device, ino_t inode, int* pid, std::string* name, uint32_t* unreadable) {
  std::string through;
  return FindHolder(
      [&](const struct stat& st) {
        return S_ISREG(st.st_mode) && st.st_dev == device && st.st_ino == inode;
      },
      pid, name, &through, unreadable);
}

bool FindDeviceWriter(dev_t device, int* pid, std::string* name) {
  std::string through;
  return FindDeviceHolder(device, nullptr, pid, name, &through, nullptr);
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

bool HoldVolume(const std::string& path, const HoldRequest& request, int* fd, std::string* note,
                std::string* problem) {
  ReleaseVolumeHold();
  *fd = -1;
  note->clear();
  const bool forWriting = request.forWriting;
  struct stat st {};
  const bool known = stat(path.c_str(), &st) == 0;
  // A block device that is written is claimed with O_EXCL. A mounted device is read by --list
  // and --check on purpose, and a shared claim on a block device does not exist: reading takes
  // no claim. The open does not block: a FIFO is refused below, never waited on.
  const bool claim = forWriting && known && S_ISBLK(st.st_mode);
  holder = open(path.c_str(),
                (forWriting ? O_RDWR : O_RDONLY) | (claim ? O_EXCL : 0) | O_NONBLOCK | O_CLOEXEC);
  if (holder < 0) {
    if (claim && errno == EBUSY)
      return Refuse(problem, path +
                                 " is in use: mounted, or held by another program (another "
                                 "run of orvel-sort, a volume manager)");
    if (forWriting && errno == EROFS) return Refuse(problem, WriteProtected(path, st));
    const int error = errno;
    return Refuse(problem,
                  "cannot open " + path + " for " +
                      (forWriting ? "reading and writing" : "reading") + ": " + strerror(error) +
                      (error == EACCES && known && S_ISBLK(st.st_mode) ? NoRights(st) : ""));
  }
  if (fstat(holder, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)))
    return Refuse(problem, path + " is neither an image file nor a block device");
  const int flags = fcntl(holder, F_GETFL);
  if (flags == -1 || fcntl(holder, F_SETFL, flags & ~O_NONBLOCK) != 0)
    return Refuse(problem, "cannot open " + path + ": " + strerror(errno));
  *fd = holder;

  uint32_t unreadable = 0;
  int pid = 0;
  std::string name, through;
  if (S_ISBLK(st.st_mode)) {
    int readOnly = 0;
    if (forWriting && ioctl(holder, BLKROGET, &readOnly) == 0 && readOnly != 0)
      return Refuse(problem, WriteProtected(path, st));
    struct stat backing {};
    bool isLoop = false;
    std::string locked;
    if (!LockBackingFile(path, forWriting, &backing, &isLoop, &locked))
      return Refuse(problem, locked);
    if (!forWriting || request.passInUse) return true;
    if (StillHeld([&] {
          return FindDeviceHolder(st.st_rdev, isLoop ? &backing : nullptr, &pid, &name, &through,
                                  &unreadable);
        }))
      return Refuse(problem, InUseBy(path, pid, name, through));
    *note = UnreadableNote(unreadable);
    return true;
  }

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
  if (request.passInUse) return true;
  if (StillHeld([&] { return FindWriter(st.st_dev, st.st_ino, &pid, &name, &unreadable); }))
    return Refuse(problem, path + " is open for writing by process " + std::to_string(pid) + " (" +
                               name + "); end that program first");
  *note = UnreadableNote(unreadable);
  return true;
}

void ReleaseVolumeHold() {
  if (backingHolder >= 0) close(backingHolder);
  backingHolder = -1;
  if (holder < 0) return;
  close(holder);
  holder = -1;
}
