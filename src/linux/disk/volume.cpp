// The volume of a run, from the command line's VOLUME to drive E: of the seam.
#include "linux/disk/volume.h"

#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <vector>

#include "linux/disk/hold.h"
#include "linux/disk/mounts.h"
#include "linux/disk/partitions.h"
#include "linux/disk/unmount.h"
#include "linux/disk/volume_kind.h"
#include "linux/report/name_text.h"
#include "platform/posix/volume_device.h"

namespace {

// How a user unmounts a mount: a FUSE mount with fusermount3, a card as the file manager does.
std::string UnmountHint(const MountEntry& mount) {
  if (mount.Fuse()) return "fusermount3 -u " + ShellWord(mount.mountPoint);
  return "udisksctl unmount -b " + ShellWord(mount.device) +
         ", or eject it in the file manager without pulling it out";
}

// The file systems of the cards that a desktop mounts, whose folders a user may take for the
// volume.
bool CardFileSystem(const MountEntry& mount) {
  return mount.Fuse() || mount.fileSystem == "vfat" || mount.fileSystem == "msdos" ||
         mount.fileSystem == "exfat";
}

// A folder given as VOLUME: the mount point of a card, or a folder on one, is refused with the
// device and the way on; any other folder is no volume.
bool RefuseAFolder(const VolumeRequest& request, Problem* problem) {
  const std::string& volume = request.name;
  MountEntry mount;
  bool inside = false;
  std::string relative;
  if (FindMountOfFolder(volume, &mount, &inside, &relative) &&
      mount.device.compare(0, 5, "/dev/") == 0 && (!inside || CardFileSystem(mount))) {
    const std::string again = "orvel-sort " + request.optionsBefore + ShellWord(mount.device) +
                              (inside ? " " + ShellWord(relative) : request.directoryAfter);
    return Refuse(problem, (inside ? volume + " is a folder on " + mount.device +
                                         ", which is mounted on " + mount.mountPoint
                                   : volume + " is where " + mount.device + " is mounted") +
                               "; unmount it first (" + UnmountHint(mount) + "), then: " + again);
  }
  return Refuse(problem, volume +
                             " is a folder, not a volume: VOLUME is an image file or a block "
                             "device (lsblk lists the devices)");
}

// Refuses a folder (a mount point) and a mounted volume, in every mode, with the device and the
// way on; a volume a partition of whose disk (or the disk that holds it) is mounted is refused for
// a run that writes, and a listing or a check goes on, with a warning (*mounted then tells so).
bool CheckNotMounted(const VolumeRequest& request, bool writes, const ProblemSink& report,
                     bool* mounted, Problem* problem) {
  const std::string& volume = request.name;
  struct stat st {};
  if (stat(volume.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return RefuseAFolder(request, problem);
  std::string mountPoint, partition;
  if (!IsVolumeMounted(volume, "/proc/self/mounts", &mountPoint, &partition)) return true;
  *mounted = true;
  if (partition.empty()) {
    MountEntry mount{volume, mountPoint, ""};
    for (const MountEntry& m : MountsOfVolume(volume, "/proc/self/mountinfo"))
      if (m.mountPoint == mountPoint) mount = m;
    const bool through = mount.device != volume && S_ISREG(st.st_mode);
    return Refuse(problem, volume + " is mounted on " + mountPoint +
                               (through ? " (through " + mount.device + ")" : "") +
                               "; unmount it first (" + UnmountHint(mount) +
                               "), then: orvel-sort " + request.optionsBefore + ShellWord(volume) +
                               request.directoryAfter);
  }
  const std::string what = partition + ", on the same disk as " + volume + ",";
  if (writes) return Refuse(problem, what + " is mounted on " + mountPoint + "; unmount it first");
  report(what + " is mounted on " + mountPoint +
         "; what the kernel has not yet written to it is not seen");
  return true;
}

// Reads the partition table of the volume open at fd. It counts in logical sectors: the
// device's own for a block device, 512 bytes for an image file.
bool ReadPartitionTable(const std::string& volume, int fd, DiskLayout* disk, Problem* problem) {
  uint32_t sectorSize = 512;
  struct stat st {};
  int blockSize = 0;
  if (fstat(fd, &st) == 0 && S_ISBLK(st.st_mode) && ioctl(fd, BLKSSZGET, &blockSize) == 0 &&
      blockSize >= 512)
    sectorSize = static_cast<uint32_t>(blockSize);
  VolumeDevice whole;
  VolumeOverDescriptor(fd, VolumeAccess{}, &whole);  // of size 0 when it cannot be measured
  std::string why;
  if (!ReadDiskLayout(whole, sectorSize, disk, &why))
    return Refuse(problem, volume + ": partition table refused: " + why);
  return true;
}

// The partition of a whole disk that --undo or --repair-boot works on, whose boot sector may be
// gone: the one chosen; or the one at the journal's partition offset; or the only one.
bool ChooseRecoveryPartition(const std::string& volume, const DiskLayout& disk,
                             const VolumeRequest& request, const JournalContents* journal,
                             const DiskPartition** chosen, Problem* problem) {
  *chosen = nullptr;
  for (const DiskPartition& p : disk.partitions) {
    if (request.partition != 0
            ? p.number == request.partition
            : journal != nullptr && p.firstSector * disk.sectorSize == journal->partitionOffset)
      *chosen = &p;
  }
  if (request.partition == 0 && journal == nullptr && disk.partitions.size() == 1)
    *chosen = &disk.partitions[0];
  const std::string journalStart =
      journal == nullptr ? "" : std::to_string(journal->partitionOffset);
  if (*chosen == nullptr) {
    if (request.partition != 0)
      return Refuse(problem, volume + " has no partition " + std::to_string(request.partition));
    if (journal != nullptr)
      return Refuse(problem, "no partition of " + volume +
                                 " begins where the journal's volume began (byte " + journalStart +
                                 ")");
    return Refuse(problem, volume + " holds several partitions; choose one with --partition");
  }
  const uint64_t start = (*chosen)->firstSector * disk.sectorSize;
  if (journal != nullptr && start != journal->partitionOffset)
    return Refuse(problem, "partition " + std::to_string((*chosen)->number) + " of " + volume +
                               " begins at byte " + std::to_string(start) +
                               ", the journal's volume at byte " + journalStart);
  return true;
}

// The FAT partition of a whole disk that a sort, a check or a listing works on: the one chosen,
// or the only one. The only partition of a disk, when it holds no file system that is sorted
// (its boot sector blank, as a run cut off may leave it), is chosen all the same, with the
// words of its refusal in *deferred: the look for a run cut off on it comes first.
bool ChooseFatPartition(const std::string& volume, int fd, const DiskLayout& disk,
                        const VolumeRequest& request, const DiskPartition** chosen,
                        std::string* deferred, Problem* problem) {
  *chosen = nullptr;
  std::vector<const DiskPartition*> fat;
  for (const DiskPartition& p : disk.partitions) {
    if (p.holdsFat || p.holdsExfat) fat.push_back(&p);
    if (p.number == request.partition) *chosen = &p;
  }
  if (request.partition != 0) {
    if (*chosen == nullptr)
      return Refuse(problem, volume + " has no partition " + std::to_string(request.partition));
    if (!(*chosen)->holdsFat && !(*chosen)->holdsExfat)
      return Refuse(problem, "partition " + std::to_string(request.partition) + " of " + volume +
                                 " holds no FAT12, FAT16 or FAT32 file system");
    return true;
  }
  if (fat.empty() && disk.partitions.size() == 1) {
    const DiskPartition& only = disk.partitions[0];
    VolumeAccess access;
    access.offset = only.firstSector * disk.sectorSize;
    access.length = only.sectorCount * disk.sectorSize;
    const std::string what = WhatTheVolumeIs(
        fd, access, "partition " + std::to_string(only.number) + " of " + volume, volume);
    if (!what.empty()) {
      *deferred = what;
      *chosen = &only;
      return true;
    }
  }
  if (fat.empty())
    return Refuse(problem, volume + " holds no FAT12, FAT16 or FAT32 partition" +
                               (disk.extendedSkipped
                                    ? " (partitions inside an extended partition are not looked at)"
                                    : ""));
  if (fat.size() > 1) {
    std::string list = volume + " holds several FAT partitions; choose one with --partition:";
    for (const DiskPartition* p : fat)
      list += "\n  " + DescribePartition(*p) + " (" +
              (p->holdsExfat ? "exFAT"
               : p->isFat32  ? "FAT32"
               : p->isFat12  ? "FAT12"
                             : "FAT16") +
              ")";
    return Refuse(problem, list);
  }
  *chosen = fat[0];
  return true;
}

// Finds which part of the volume holds the file system: all of it, or the FAT partition of a
// whole disk (for --undo and --repair-boot, whose volume may have lost its boot sector, see
// ChooseRecoveryPartition). Fills held->access and, for a partition, the line that names it.
bool ChooseVolume(const VolumeRequest& request, const JournalContents* journal, RunVolume* held,
                  Problem* problem) {
  DiskLayout disk;
  if (!ReadPartitionTable(held->name, held->fd, &disk, problem)) return false;
  held->access = VolumeAccess{};
  held->access.readOnly = !request.writes;
  if (disk.kind == DiskKind::Volume) {
    if (request.partition == 0) return true;
    return Refuse(problem, held->name + " holds no partition table, so it has no partition " +
                               std::to_string(request.partition));
  }
  const DiskPartition* chosen = nullptr;
  if (request.recovery
          ? !ChooseRecoveryPartition(held->name, disk, request, journal, &chosen, problem)
          : !ChooseFatPartition(held->name, held->fd, disk, request, &chosen, &held->refusal,
                                problem))
    return false;
  held->access.offset = chosen->firstSector * disk.sectorSize;
  held->access.length = chosen->sectorCount * disk.sectorSize;
  held->partitionLine = DescribePartition(*chosen) + ".\n";
  held->partitionName = ", partition " + std::to_string(chosen->number);
  held->diskSectorSize = disk.sectorSize;
  return true;
}

}  // namespace

bool OpenTheVolume(const VolumeRequest& request, const JournalContents* journal, RunVolume* held,
                   const ProblemSink& report, Problem* problem) {
  held->name = request.name;
  if (request.unmount) {
    std::string why;
    if (!UnmountVolume(request.name, &held->name, &why)) return Refuse(problem, why);
  }
  VolumeRequest named = request;
  named.name = held->name;
  if (!CheckNotMounted(named, request.writes, report, &held->mounted, problem)) return false;
  std::string why;
  HoldRequest hold;
  hold.forWriting = request.writes;
  hold.passInUse = request.passInUse;
  if (!HoldVolume(held->name, hold, &held->fd, &held->holdNote, &why)) return Refuse(problem, why);
  if (!ChooseVolume(request, journal, held, problem)) return false;
  SetCodePage(request.codePage);
  RegisterVolume(u'E', held->fd, held->access, held->name);
  return true;
}

void MountBackTheVolume(bool keep) {
  ReleaseVolumeHold();
  MountBack(keep);
}
