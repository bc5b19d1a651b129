// The medium of a block device as /sys names it, over a /sys tree of the test's own laid out as
// the kernel lays out an SD card in a card slot, a USB disk, a loop device and a RAM disk; and
// when two names are two media.
#include "linux/disk/medium.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>

#include "support/support.h"

namespace {

// Builds a small /sys tree under the test folder before each test. Of() looks a major:minor pair
// up in it, so no real device, loop mount or root right is needed. The RAM disk gets neither a
// device link nor a backing file, which makes it the case without a name.
class MediumTest : public TempFolderTest {
 protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    sys = dir + "/sys";
    image = dir + "/card.img";
    WriteBytes(image, std::vector<uint8_t>(512, 0));
    // The root of the tree has to exist first, since Shell() changes into it before each command.
    MustRun("mkdir -p " + ShellQuote(sys));
    const std::string mmc = "devices/platform/mmc0/mmc_host/mmc0/mmc0:aaaa";
    const std::string usb = "devices/pci0000:00/usb1/1-1";
    const std::string lun = usb + "/1-1:1.0/host6/target6:0:0/6:0:0:0";
    Shell("mkdir -p " + mmc + "/block/mmcblk0/mmcblk0p1 " + lun + "/block/sdb/sdb1 " +
          "devices/virtual/block/loop0/loop devices/virtual/block/ram0 dev/block");
    // The card has both a cid and a serial, so the test also shows that the CID is preferred. The
    // partition file marks mmcblk0p1 as a partition; its directory gets no device link, so its
    // name can only come from the disk above it.
    Shell("echo 035344534c3136478012345678013e00 >" + mmc + "/cid && echo 0x12345678 >" + mmc +
          "/serial && echo 1 >" + mmc + "/block/mmcblk0/mmcblk0p1/partition");
    // The blank at the end is deliberate: the expected value is "AB12 CD34", with the inner blank
    // kept and the last one cut.
    Shell("echo 'AB12 CD34 ' >" + usb + "/serial && echo 1 >" + lun + "/block/sdb/sdb1/partition");
    Shell("echo " + image + " >devices/virtual/block/loop0/loop/backing_file");
    // A link's target counts from the directory that holds it: from block/mmcblk0, three levels up
    // is mmc_host/mmc0, and mmc0:aaaa below that is the card's own directory, where cid lies.
    Shell("ln -s ../../../mmc0:aaaa " + mmc + "/block/mmcblk0/device && ln -s ../../../6:0:0:0 " +
          lun + "/block/sdb/device");
    // These links turn a device number into a directory: 179:1 leads to mmcblk0p1. From dev/block,
    // ../../ is the root of the tree.
    Shell("cd dev/block && ln -s ../../" + mmc + "/block/mmcblk0 179:0 && ln -s ../../" + mmc +
          "/block/mmcblk0/mmcblk0p1 179:1 && ln -s ../../" + lun +
          "/block/sdb 8:16 && ln -s ../../" + lun +
          "/block/sdb/sdb1 8:17 && ln -s ../../devices/virtual/block/loop0 7:0 && " +
          "ln -s ../../devices/virtual/block/ram0 1:0");
  }
  void Shell(const std::string& command) { MustRun("cd " + ShellQuote(sys) + " && " + command); }
  MediumIdentity Of(unsigned major, unsigned minor) {
    return IdentifyBlockMedium(sys, major, minor, "/dev/node");
  }
  std::string sys, image;
};

TEST_F(MediumTest, ABlockDeviceIsNamedByItsCardsCidItsSerialNumberOrTheFileBehindIt) {
  const MediumIdentity card = Of(179, 0);
  EXPECT_EQ(card.kind, "cid");
  EXPECT_EQ(card.value, "035344534c3136478012345678013e00");
  const MediumIdentity cardPartition = Of(179, 1);
  EXPECT_EQ(cardPartition.kind, "cid");
  EXPECT_EQ(cardPartition.value, card.value);
  EXPECT_EQ(DescribeMedium(card), "the card of CID 035344534c3136478012345678013e00");

  const MediumIdentity usb = Of(8, 17);  // the USB device's serial, four levels above the LUN
  EXPECT_EQ(usb.kind, "serial");
  EXPECT_EQ(usb.value, "AB12 CD34");
  EXPECT_EQ(DescribeMedium(usb), "/dev/node (serial number AB12 CD34)");

  const MediumIdentity loop = Of(7, 0);
  struct stat st {};
  ASSERT_EQ(stat(image.c_str(), &st), 0);
  EXPECT_EQ(loop.kind, "file");
  // The value is the device and inode of the backing file, in the form major:minor:inode, so it
  // does not depend on the path, which is kept apart.
  EXPECT_EQ(loop.value, std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev)) +
                            ":" + std::to_string(st.st_ino));
  EXPECT_EQ(loop.path, image);
  EXPECT_EQ(DescribeMedium(loop), "the image file " + image);
  const int fd = open(image.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  const MediumIdentity file = IdentifyMedium(fd, image);
  close(fd);
  EXPECT_EQ(file.kind, "file");
  EXPECT_EQ(file.value, loop.value) << "an image and a loop device over it are one medium";

  EXPECT_EQ(Of(1, 0).kind, "") << "a RAM disk has nothing to name it by";
  EXPECT_EQ(Of(9, 9).kind, "") << "a device that /sys does not know";
  EXPECT_EQ(DescribeMedium(Of(1, 0)), "an unnamed medium");
}

TEST(Medium, TwoNamesAreTwoMediaOnlyWhenBothAreOfOneKindAndDiffer) {
  const MediumIdentity none;
  const MediumIdentity cardA{"cid", "0353aa", ""};
  const MediumIdentity cardB{"cid", "0353bb", ""};
  const MediumIdentity usbA{"serial", "0353aa", "/dev/sdb"};
  const MediumIdentity fileA{"file", "8:1:100", "/images/a.img"};
  const MediumIdentity fileB{"file", "8:1:200", "/images/b.img"};
  const MediumIdentity fileAMoved{"file", "8:1:100", "/elsewhere/a.img"};
  // Same path as fileA but another inode, as when a file is replaced by a new one. An equal path
  // is enough to keep the two from counting as different media, just as an equal value is for
  // fileAMoved.
  const MediumIdentity fileARewritten{"file", "8:1:300", "/images/a.img"};
  const struct {
    const char* name;
    const MediumIdentity& a;
    const MediumIdentity& b;
    bool other;
  } cases[] = {
      {"two cards", cardA, cardB, true},
      {"one card", cardA, cardA, false},
      {"a card in another reader", cardA, usbA, false},
      {"a medium without a name", none, cardA, false},
      {"two image files", fileA, fileB, true},
      {"an image file moved", fileA, fileAMoved, false},
      {"an image file written anew in its place", fileA, fileARewritten, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OtherMedium(c.a, c.b), c.other) << c.name;
    // The answer must not depend on which of the two comes first.
    EXPECT_EQ(OtherMedium(c.b, c.a), c.other) << c.name;
  }
}

}  // namespace
