// The built program run with a command line of the tests' choosing, disk images with partition
// tables made by sfdisk, and loop devices that the tests attach and always detach: helpers of the
// command-line and whole-disk tests.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/support.h"

struct ProgramResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the built program with the arguments (each one quoted here) in a session of its own,
// without a terminal, so that its closing key wait ends at once. prefix goes in front of the
// program, for example to run it as another user.
inline ProgramResult RunOrvelSort(const std::vector<std::string>& arguments,
                                  const std::string& prefix = "") {
  const std::string dir = MakeTempDir();
  std::string command = "timeout 120 setsid -w " + prefix + " " + ShellQuote(ORVEL_BINARY);
  for (const std::string& argument : arguments) command += " " + ShellQuote(argument);
  command += " >" + ShellQuote(dir + "/out") + " 2>" + ShellQuote(dir + "/err") + " </dev/null";
  ProgramResult result;
  result.status = RunCommand(command);
  const std::vector<uint8_t> out = ReadBytes(dir + "/out");
  const std::vector<uint8_t> err = ReadBytes(dir + "/err");
  result.out.assign(out.begin(), out.end());
  result.err.assign(err.begin(), err.end());
  RemoveTree(dir);
  return result;
}

// A loop device over an image, detached (with its partitions) when it goes out of scope, also
// when the test fails. Attach gives false with *why when the machine does not allow it.
struct LoopDevice {
  std::string path;

  bool Attach(const std::string& image, const std::string& options, std::string* why) {
    if (geteuid() != 0) {
      *why = "loop devices need root";
      return false;
    }
    std::string output;
    if (RunCommand(
            "PATH=$PATH:/usr/sbin:/sbin losetup -f --show " + options + " " + ShellQuote(image),
            &output) != 0 ||
        output.compare(0, 9, "/dev/loop") != 0) {
      *why = "cannot attach a loop device: " + output;
      return false;
    }
    path = output.substr(0, output.find('\n'));
    return true;
  }

  // The node of partition n; the partitions are added by partx where the kernel's scan left no
  // node. Empty when there is none.
  std::string Partition(int n) {
    const std::string node = path + "p" + std::to_string(n);
    struct stat st {};
    if (stat(node.c_str(), &st) != 0) RunCommand("PATH=$PATH:/usr/sbin:/sbin partx -a " + path);
    return stat(node.c_str(), &st) == 0 && S_ISBLK(st.st_mode) ? node : "";
  }

  ~LoopDevice() {
    if (path.empty()) return;
    RunCommand("PATH=$PATH:/usr/sbin:/sbin; partx -d " + path + " 2>/dev/null; losetup -d " + path);
  }
};

// Unmounts what a test mounted when it goes out of scope.
struct Mounted {
  std::string point;
  ~Mounted() {
    if (!point.empty()) RunCommand("umount " + ShellQuote(point));
  }
};

// Makes a disk image of sizeMiB MiB with the partition table that the sfdisk script describes
// (sectors of 512 bytes).
inline void MakeDisk(const std::string& image, int sizeMiB, const std::string& script) {
  RunCommand("rm -f " + ShellQuote(image));
  MustRun("truncate -s " + std::to_string(sizeMiB) + "M " + ShellQuote(image) + " && printf " +
          ShellQuote(script) + " | PATH=$PATH:/usr/sbin:/sbin sfdisk -q " + ShellQuote(image));
}

// Formats the partition that begins at firstSector with mkfs.fat, sizeKiB KiB of it.
inline void FormatPartition(const std::string& image, int fatBits, uint64_t firstSector,
                            int sizeKiB, const std::string& options = "") {
  MustRun("PATH=$PATH:/usr/sbin:/sbin mkfs.fat -F " + std::to_string(fatBits) + " " + options +
          " --offset " + std::to_string(firstSector) + " " + ShellQuote(image) + " " +
          std::to_string(sizeKiB) + " >/dev/null");
}

// What mtools takes for the file system that begins at firstSector of a disk image.
inline std::string PartitionSpec(const std::string& image, uint64_t firstSector) {
  return image + "@@" + std::to_string(firstSector * 512);
}

// Copies sectors [firstSector, firstSector + count) of a disk image into a file of their own.
inline void CopySectors(const std::string& disk, uint64_t firstSector, uint64_t count,
                        const std::string& to) {
  MustRun("dd status=none bs=512 if=" + ShellQuote(disk) + " of=" + ShellQuote(to) +
          " skip=" + std::to_string(firstSector) + " count=" + std::to_string(count));
}
