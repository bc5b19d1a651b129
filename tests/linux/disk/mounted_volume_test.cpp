// End to end: a volume that is mounted, as a desktop hands a card over. Its mount point, the
// device mounted there (a loop device, and a partition of one), the image behind it and a folder
// on it are refused in every mode with one line that names the device and the way on; --unmount
// unmounts a FUSE-mounted exFAT card itself and sorts it; an ordinary user who may not open a
// device is told of sudo and of the group that may. The kernel here has no vfat or exfat driver:
// the cards are exFAT images mounted by mount.exfat-fuse over loop devices (as root).
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "e2e/program_run.h"
#include "support/exfat_mount.h"
#include "support/support.h"

namespace {

class MountedVolume : public TempFolderTest {
 protected:
  // An exFAT card with a folder out of order, FUSE-mounted at dir/mnt; the test is skipped
  // where the machine allows no loop device or FUSE mount.
  bool MountACard(ExfatMount* mount, std::string* why) {
    image = dir + "/card.img";
    if (geteuid() != 0) {
      *why = "loop devices and FUSE mounts of block devices need root";
      return false;
    }
    if (!MakeExfatVolume(image, 16, "", why) || !MountExfat(mount, image, dir + "/mnt", why))
      return false;
    EXPECT_EQ(mkdir((mount->folder + "/Zeta").c_str(), 0777), 0);
    EXPECT_EQ(mkdir((mount->folder + "/Alpha").c_str(), 0777), 0);
    for (const char* name : {"b.mp3", "a.mp3"}) WriteText(mount->folder + "/Zeta/" + name, name);
    return !HasFailure();
  }

  std::string image;
};

// The lines of item by item: the mount point and a folder on the card, the loop device and the
// image behind it, in a sorting run, a check and a listing; nothing is written.
TEST_F(MountedVolume, IsRefusedInEveryModeWithTheDeviceAndTheWayOn) {
  ExfatMount mount;
  std::string why;
  if (!MountACard(&mount, &why)) GTEST_SKIP() << why;
  const std::string point = mount.folder;
  const std::string loop = mount.loop;
  const std::string hint = "; unmount it first (fusermount3 -u " + point + "), then: orvel-sort ";
  const struct {
    std::vector<std::string> arguments;
    std::string line;
  } cases[] = {
      {{point}, point + " is where " + loop + " is mounted" + hint + loop},
      {{"--check", point}, point + " is where " + loop + " is mounted" + hint + "--check " + loop},
      {{"--list", point, "Zeta"},
       point + " is where " + loop + " is mounted" + hint + "--list " + loop + " Zeta"},
      {{point + "/Zeta"},
       point + "/Zeta is a folder on " + loop + ", which is mounted on " + point + hint + loop +
           " Zeta"},
      {{loop}, loop + " is mounted on " + point + hint + loop},
      {{"--list", loop}, loop + " is mounted on " + point + hint + "--list " + loop},
      {{image}, image + " is mounted on " + point + " (through " + loop + ")" + hint + image},
      {{"--check", image},
       image + " is mounted on " + point + " (through " + loop + ")" + hint + "--check " + image},
      {{dir},
       dir + " is a folder, not a volume: VOLUME is an image file or a block device (lsblk "
             "lists the devices)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments[0]);
    const ProgramResult run = RunOrvelSortAsGiven(c.arguments);
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "orvel-sort: " + c.line + "\n");
  }
  // The card is still mounted and as it was: its folder still out of order.
  EXPECT_EQ(ReadText(point + "/Zeta/a.mp3"), "a.mp3");
}

// A partition of a loop device, FUSE-mounted: the partition and its mount point are refused in
// the same words; the whole disk is refused for a sorting run as a disk whose partition is
// mounted.
TEST_F(MountedVolume, APartitionOfALoopDeviceIsRefusedAsTheDeviceIs) {
  if (geteuid() != 0) GTEST_SKIP() << "loop devices and FUSE mounts need root";
  const std::string disk = dir + "/disk.img";
  MakeDisk(disk, 24, "label: dos\nstart=2048, type=7\n");
  LoopDevice loop;
  std::string why, output;
  if (!loop.Attach(disk, "-P", &why)) GTEST_SKIP() << why;
  const std::string partition = loop.Partition(1);
  if (partition.empty()) GTEST_SKIP() << "the loop device " << loop.path << " shows no partitions";
  if (RunCommand("PATH=$PATH:/usr/sbin:/sbin mkfs.exfat " + partition, &output) != 0)
    GTEST_SKIP() << "mkfs.exfat: " << output;
  const std::string point = dir + "/mnt";
  MustRun("mkdir " + ShellQuote(point));
  Mounted mounted;
  if (RunCommand(
          "PATH=$PATH:/usr/sbin:/sbin mount.exfat-fuse " + partition + " " + ShellQuote(point),
          &output) != 0)
    GTEST_SKIP() << "the FUSE mount is refused here: " << output;
  mounted.point = point;
  const std::string hint = "; unmount it first (fusermount3 -u " + point + "), then: orvel-sort ";
  ProgramResult run = RunOrvelSortAsGiven({partition});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err,
            "orvel-sort: " + partition + " is mounted on " + point + hint + partition + "\n");
  run = RunOrvelSortAsGiven({"--check", point});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "orvel-sort: " + point + " is where " + partition + " is mounted" + hint +
                         "--check " + partition + "\n");
  run = RunOrvelSortAsGiven({loop.path});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "orvel-sort: " + partition + ", on the same disk as " + loop.path +
                         ", is mounted on " + point + "; unmount it first\n");
}

// --unmount, by the mount point or by the device: the FUSE mount is unmounted (umount2, as
// root), the driver waited for, and the card sorted whole and clean; it stays unmounted, since
// udisks did not mount it.
TEST_F(MountedVolume, UnmountTakesAFuseMountAwayAndSortsTheCard) {
  for (const bool byPoint : {true, false}) {
    SCOPED_TRACE(byPoint ? "the mount point" : "the device");
    ExfatMount mount;
    std::string why;
    if (!MountACard(&mount, &why)) GTEST_SKIP() << why;
    const ProgramResult run =
        RunOrvelSortAsGiven({"--unmount", byPoint ? mount.folder : mount.loop});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out.find("Unmounted " + mount.loop + " from " + mount.folder + " (umount).\n" +
                           mount.loop + ": exFAT, 3 directories\n"),
              0u)
        << run.out;
    EXPECT_NE(run.out.find("/Zeta/                                  sorted\n"), std::string::npos)
        << run.out;
    EXPECT_EQ(LastLine(run.out), mount.loop +
                                     " stays unmounted: udisks did not mount it; mount it again as "
                                     "it was mounted.");
    std::string table;
    RunCommand("cat /proc/self/mounts", &table);
    EXPECT_EQ(table.find(mount.folder), std::string::npos) << "still mounted";
    mount.mounted = false;
    std::string output;
    EXPECT_EQ(RunCommand("PATH=$PATH:/usr/sbin:/sbin fsck.exfat -n " + mount.loop, &output), 0)
        << output;
    const ProgramResult check = RunOrvelSortAsGiven({"--check", mount.loop});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    ASSERT_TRUE(UnmountExfat(&mount, &why)) << why;
  }
}

// --unmount of an image that the kernel has mounted through a loop device (ext2, the one file
// system of this kernel that mounts such an image): umount2 takes the mount away, the loop
// device goes with it, and the run goes on to the image, which holds no FAT or exFAT file system
// and is refused as such; it stays unmounted.
TEST_F(MountedVolume, UnmountTakesAKernelMountOfAnImageAway) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a file system needs root";
  image = dir + "/linux.img";
  const std::string point = dir + "/mnt";
  std::string output;
  MustRun("truncate -s 8M " + ShellQuote(image) + " && mkdir " + ShellQuote(point));
  if (RunCommand("PATH=$PATH:/usr/sbin:/sbin; mkfs.ext2 -q -F " + ShellQuote(image) +
                     " && mount -o loop " + ShellQuote(image) + " " + ShellQuote(point),
                 &output) != 0)
    GTEST_SKIP() << "cannot mount a volume here: " << output;
  Mounted mounted;
  mounted.point = point;
  std::string table;
  RunCommand("cat /proc/self/mounts", &table);
  const size_t at = table.find(" " + point + " ");
  ASSERT_NE(at, std::string::npos) << table;
  const std::string loop = table.substr(table.rfind('\n', at) + 1, at - table.rfind('\n', at) - 1);
  const ProgramResult run = RunOrvelSortAsGiven({"--unmount", "--check", image});
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_EQ(run.out, "Unmounted " + loop + " from " + point + " (umount).\n" + loop +
                         " stays unmounted: udisks did not mount it; mount it again as it was "
                         "mounted.\n");
  EXPECT_NE(run.err.find("holds no file system"), std::string::npos) << run.err;
  RunCommand("cat /proc/self/mounts", &table);
  EXPECT_EQ(table.find(" " + point + " "), std::string::npos) << "still mounted";
  mounted.point.clear();
}

// An ordinary user (a test account made here, without the rights of root) on a device that
// root and the group disk may open: refused in one line that names sudo and the group.
TEST_F(MountedVolume, AnOrdinaryUserIsToldOfSudoAndTheGroup) {
  if (geteuid() != 0) GTEST_SKIP() << "a test account can only be made by root";
  const std::string account = "orvel-desk-" + std::to_string(getpid());
  if (RunCommand("PATH=$PATH:/usr/sbin:/sbin useradd -M -N -r -s /usr/sbin/nologin " + account) !=
      0)
    GTEST_SKIP() << "useradd cannot make a test account here";
  struct Account {
    std::string name;
    ~Account() { RunCommand("PATH=$PATH:/usr/sbin:/sbin userdel " + name); }
  } made{account};
  const group* disk = getgrnam("disk");
  if (disk == nullptr) GTEST_SKIP() << "this system has no group disk";
  image = dir + "/card.img";
  MakeVolume(image, 16, 20000);
  LoopDevice loop;
  std::string why;
  if (!loop.Attach(image, "", &why)) GTEST_SKIP() << why;
  // As a card in a reader: owned by root and the group disk, which may read and write it.
  struct stat was {};
  ASSERT_EQ(stat(loop.path.c_str(), &was), 0);
  ASSERT_EQ(chown(loop.path.c_str(), 0, disk->gr_gid), 0);
  ASSERT_EQ(chmod(loop.path.c_str(), 0660), 0);
  struct Restore {
    std::string path;
    struct stat st;
    ~Restore() {
      if (chown(path.c_str(), st.st_uid, st.st_gid) != 0 ||
          chmod(path.c_str(), st.st_mode & 07777) != 0)
        ADD_FAILURE() << "the rights of " << path << " could not be put back";
    }
  } restore{loop.path, was};
  const std::vector<uint8_t> before = ReadBytes(image);
  const std::string as = "setpriv --reuid " + account + " --regid nogroup --clear-groups";
  for (const bool check : {false, true}) {
    const ProgramResult run = check ? RunOrvelSortAsGiven({"--check", loop.path}, as)
                                    : RunOrvelSortAsGiven({loop.path}, as);
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_EQ(run.err, "orvel-sort: cannot open " + loop.path + " for " +
                           (check ? "reading" : "reading and writing") +
                           ": Permission denied; a device needs the rights of root: run it with "
                           "sudo (sudo orvel-sort ...), or join the group disk, which may open it "
                           "(sudo usermod -aG disk $USER, then log in again)\n");
  }
  EXPECT_TRUE(ReadBytes(image) == before);
}

}  // namespace
