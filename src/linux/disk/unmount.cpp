// --unmount through udisks, fusermount3 or umount2. The tools run as given argument vectors
// (posix_spawnp), never through a shell: a mount point may hold any byte.
#include "linux/disk/unmount.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "linux/disk/hold.h"
#include "linux/disk/mounts.h"

extern char** environ;

namespace {

// A mount that UnmountVolume took away.
struct Unmounted {
  MountEntry mount;
  bool byUdisks = false;
};
std::vector<Unmounted> unmounted;

// How long the device may stay held after its unmount (a FUSE driver writing back and ending).
constexpr int kFreeWaitMs = 10000;
constexpr int kFreeLookMs = 100;

// Runs the tool with its arguments, standard output and error into *output; its exit status, or
// -1 when it cannot be started or did not exit.
int RunTool(const std::vector<std::string>& argv, std::string* output) {
  output->clear();
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipeFds[1]);
  if (spawned != 0) {
    close(pipeFds[0]);
    return -1;
  }
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(pipeFds[0], buffer, sizeof buffer);
    if (n > 0) {
      output->append(buffer, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  close(pipeFds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  while (!output->empty() && (output->back() == '\n' || output->back() == ' ')) output->pop_back();
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void Pause(int ms) {
  const timespec pause{0, static_cast<long>(ms) * 1000 * 1000};
  nanosleep(&pause, nullptr);
}

// Waits until the mount is gone from the mount table and no other program has its device open
// for writing; false when that does not come within kFreeWaitMs.
bool WaitUntilFree(const MountEntry& mount) {
  for (int waited = 0;; waited += kFreeLookMs) {
    bool mounted = false;
    for (const MountEntry& m : MountsOfVolume(mount.device, "/proc/self/mountinfo"))
      mounted = mounted || m.mountPoint == mount.mountPoint;
    struct stat st {};
    int pid = 0;
    std::string name;
    const bool held = !mounted && stat(mount.device.c_str(), &st) == 0 && S_ISBLK(st.st_mode) &&
                      FindDeviceWriter(st.st_rdev, &pid, &name);
    if (!mounted && !held) return true;
    if (waited >= kFreeWaitMs) return false;
    Pause(kFreeLookMs);
  }
}

// Whether udisks, on the system bus, knows the device.
bool UdisksKnows(const std::string& device) {
  std::string output;
  return RunTool({"udisksctl", "info", "-b", device}, &output) == 0;
}

// Unmounts one mount; false with *problem.
bool UnmountOne(const MountEntry& mount, std::string* problem) {
  Unmounted done{mount, false};
  std::string how, output;
  bool ok = false;
  if (!mount.Fuse() && UdisksKnows(mount.device)) {
    ok = RunTool({"udisksctl", "unmount", "-b", mount.device}, &output) == 0;
    done.byUdisks = ok;
    how = "through udisks";
  } else if (geteuid() == 0) {
    ok = umount2(mount.mountPoint.c_str(), 0) == 0;
    if (!ok) output = strerror(errno);
    how = "umount";
  } else if (mount.Fuse()) {
    ok = RunTool({"fusermount3", "-u", mount.mountPoint}, &output) == 0;
    how = "fusermount3 -u";
  } else {
    *problem = "cannot unmount " + mount.device + " from " + mount.mountPoint +
               ": udisks does not know it here, and only root may unmount it otherwise; "
               "unmount it yourself, then run on " +
               mount.device;
    return false;
  }
  if (!ok) {
    *problem = "cannot unmount " + mount.device + " from " + mount.mountPoint + " (" + how +
               (output.empty() ? "" : ": " + output) +
               "); nothing was written. Close the files and windows that use it, and try again";
    return false;
  }
  unmounted.push_back(done);
  printf("Unmounted %s from %s (%s).\n", mount.device.c_str(), mount.mountPoint.c_str(),
         how.c_str());
  fflush(stdout);
  if (!WaitUntilFree(mount)) {
    *problem = mount.device + " is still in use after its unmount from " + mount.mountPoint +
               "; nothing was written";
    return false;
  }
  return true;
}

}  // namespace

bool UnmountVolume(const std::string& path, std::string* volume, std::string* problem) {
  *volume = path;
  std::vector<MountEntry> mounts;
  struct stat st {};
  MountEntry here;
  bool inside = false;
  std::string relative;
  if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    if (!FindMountOfFolder(path, &here, &inside, &relative) || inside || here.device.empty() ||
        here.device[0] != '/') {
      *problem = path + " is no mount point of a volume; --unmount takes a mount point or a volume";
      return false;
    }
    *volume = here.device;
    mounts.push_back(here);
  } else {
    mounts = MountsOfVolume(path, "/proc/self/mountinfo");
  }
  if (mounts.empty()) {
    printf("%s is not mounted: --unmount has nothing to do.\n", path.c_str());
    fflush(stdout);
  }
  for (const MountEntry& mount : mounts)
    if (!UnmountOne(mount, problem)) return false;
  return true;
}

void MountBack(bool keep) {
  for (const Unmounted& u : unmounted) {
    std::string output;
    if (keep && u.byUdisks && RunTool({"udisksctl", "mount", "-b", u.mount.device}, &output) == 0) {
      // udisksctl says "Mounted /dev/sdb1 at /media/me/CARD".
      const size_t at = output.rfind(" at ");
      const std::string where = at == std::string::npos ? output : output.substr(at + 4);
      printf("Mounted %s again at %s (through udisks).\n", u.mount.device.c_str(), where.c_str());
    } else if (keep && u.byUdisks) {
      printf("%s could not be mounted again (%s); mount it in the file manager.\n",
             u.mount.device.c_str(), output.c_str());
    } else if (keep) {
      printf("%s stays unmounted: udisks did not mount it; mount it again as it was mounted.\n",
             u.mount.device.c_str());
    } else {
      printf(
          "%s stays unmounted: the run did not end cleanly (see above); mount it again once "
          "it is put right.\n",
          u.mount.device.c_str());
    }
  }
  fflush(stdout);
  unmounted.clear();
}
