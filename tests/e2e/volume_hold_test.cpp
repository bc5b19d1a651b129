// End to end: the Linux program holds its volume for the run and refuses one that another user
// has in hand, with one line and exit status 1 before anything is written: an image locked by
// another run, open for writing in another process or backing a loop device, and a block device
// that another holds exclusively. --check only reads: it takes a shared hold on an image and none
// on a device, and goes on where a sort is refused for a writer or a loop device.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "e2e/program_run.h"
#include "support/e2e_support.h"
#include "support/support.h"

namespace {

const char kInUseByARun[] = " is in use by another run of orvel-sort\n";
const char kBeingSorted[] =
    " is being sorted by another run of orvel-sort; try again when it has ended\n";

std::string OwnName() {
  std::ifstream comm("/proc/self/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

std::string OpenForWriting() {
  return " is open for writing by process " + std::to_string(getpid()) + " (" + OwnName() +
         "); end that program first\n";
}

// The loop device that a refusal of image names ("" when it names none).
std::string LoopNamedIn(const std::string& image, const std::string& err) {
  const std::string lead = "orvel-sort: " + image + " is attached to the loop device ";
  if (err.compare(0, lead.size(), lead) != 0) return "";
  return err.substr(lead.size(), err.find(';', lead.size()) - lead.size());
}

// Whether the loop device at path (/dev/loopN) is bound to the file image, as sysfs tells.
bool LoopBacks(const std::string& path, const std::string& image) {
  if (path.compare(0, 9, "/dev/loop") != 0) return false;
  std::ifstream file("/sys/block/" + path.substr(5) + "/loop/backing_file");
  std::string backing;
  std::getline(file, backing);
  struct stat a {
  }, b{};
  return !backing.empty() && stat(backing.c_str(), &a) == 0 && stat(image.c_str(), &b) == 0 &&
         a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

class VolumeHoldTest : public TempFolderTest {
 protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    image = dir + "/volume.img";
    MakeVolume(image, kFat16);
    BuildTree(image,
              {{TreeStep::MakeDir, "ALBUM", {}},
               {TreeStep::PutFiles, "ALBUM", {"Zulu.mp3", "Alpha.mp3"}},
               {TreeStep::PutFiles, "", {"Yankee.txt", "Bravo.txt"}}},
              dir + "/source");
    before = ReadBytes(image);
  }
  void TearDown() override {
    for (int fd : held) close(fd);
    TempFolderTest::TearDown();
  }

  // Opens path with flags and keeps it open (and locked with lock, unless 0) to the end of the
  // test.
  void Hold(const std::string& path, int flags, int lock = 0) {
    const int fd = open(path.c_str(), flags | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path;
    held.push_back(fd);
    if (lock != 0) {
      ASSERT_EQ(flock(fd, lock | LOCK_NB), 0);
    }
  }

  // A sorting run on volume is refused with "orvel-sort: " + volume + refusal, and changes
  // nothing.
  void ExpectRefused(const std::string& volume, const std::string& refusal,
                     const std::vector<std::string>& options = {}) {
    std::vector<std::string> arguments = options;
    arguments.push_back(volume);
    const ProgramResult run = RunOrvelSort(arguments);
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "orvel-sort: " + volume + refusal);
    EXPECT_TRUE(ReadBytes(image) == before) << "a refused run changed the volume";
  }

  // A check of volume goes through (the volume holds directories out of order: status 3).
  void ExpectCheckGoesOn(const std::string& volume) {
    const ProgramResult run = RunOrvelSort({"--check", volume});
    EXPECT_EQ(run.status, 3) << run.out << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(ReadBytes(image) == before);
  }

  std::string image;
  std::vector<uint8_t> before;
  std::vector<int> held;
};

struct ImageUser {
  const char* name;
  int flags;         // how the test opens the image
  int lock;          // the lock it takes on it, or 0
  bool throughLink;  // it opens the image by a hard link of its own
  int refused;       // 0: the sort goes on; 1: refused as locked by a run; 2: as open for writing
  bool checkRefused;
};

void PrintTo(const ImageUser& c, std::ostream* os) { *os << c.name; }

const ImageUser kImageUsers[] = {
    {"AnotherSortHoldsTheLock", O_RDONLY, LOCK_EX, false, 1, true},
    {"ACheckHoldsTheSharedLock", O_RDONLY, LOCK_SH, false, 1, false},
    {"OpenForReadingAndWriting", O_RDWR, 0, false, 2, false},
    {"OpenForWritingOnly", O_WRONLY, 0, false, 2, false},
    {"OpenForWritingByAnotherName", O_RDWR, 0, true, 2, false},
    {"OpenForReading", O_RDONLY, 0, false, 0, false},
};

class ImageInUse : public VolumeHoldTest, public ::testing::WithParamInterface<ImageUser> {};

// What another process does with the image decides: a lock of another run refuses a sort (and,
// when exclusive, a check); a descriptor open for writing, by whatever name, refuses a sort; a
// reader refuses nothing.
TEST_P(ImageInUse, RefusesTheSortWhereAnotherUserCouldWrite) {
  const ImageUser& c = GetParam();
  std::string path = image;
  if (c.throughLink) {
    path = dir + "/other-name.img";
    ASSERT_EQ(link(image.c_str(), path.c_str()), 0);
  }
  Hold(path, c.flags, c.lock);
  if (c.refused == 0) {
    const ProgramResult run = RunOrvelSort({image});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.err, "");
    return;
  }
  ExpectRefused(image, c.refused == 1 ? kInUseByARun : OpenForWriting());
  if (c.checkRefused)
    ExpectRefused(image, kBeingSorted, {"--check"});
  else
    ExpectCheckGoesOn(image);
}

INSTANTIATE_TEST_SUITE_P(Users, ImageInUse, ::testing::ValuesIn(kImageUsers),
                         [](const ::testing::TestParamInfo<ImageUser>& caseInfo) {
                           return std::string(caseInfo.param.name);
                         });

// An image that backs a loop device, read-write or read-only, is refused for a sort (the kernel
// may read and write it behind the program's back); a check of it goes on, and the loop device
// itself can be sorted.
TEST_F(VolumeHoldTest, ImageBehindALoopDeviceIsRefused) {
  for (const char* options : {"", "-r"}) {
    LoopDevice loop;
    std::string why;
    if (!loop.Attach(image, options, &why)) GTEST_SKIP() << why;
    // The refusal names a loop device backed by the image: the one just attached, or one that an
    // earlier test detached and the kernel has not yet let go of.
    const std::string named = LoopNamedIn(image, RunOrvelSort({image}).err);
    EXPECT_TRUE(LoopBacks(named, image)) << named << " beside " << loop.path;
    ExpectRefused(image, " is attached to the loop device " + named +
                             "; detach it first (losetup -d " + named + ")\n");
    ExpectCheckGoesOn(image);
  }
  LoopDevice loop;
  std::string why;
  ASSERT_TRUE(loop.Attach(image, "", &why)) << why;
  const ProgramResult run = RunOrvelSort({loop.path});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
}

// A block device that another opener holds exclusively is refused for a sort; the sort's own
// hold does not keep its plain per-operation opens out; a check takes no hold on a device.
TEST_F(VolumeHoldTest, BlockDeviceHeldByAnotherIsRefused) {
  LoopDevice loop;
  std::string why;
  if (!loop.Attach(image, "", &why)) GTEST_SKIP() << why;
  Hold(loop.path, O_RDONLY | O_EXCL);
  ExpectRefused(loop.path,
                " is in use: mounted, or held by another program (another run of orvel-sort, a "
                "volume manager)\n");
  ExpectCheckGoesOn(loop.path);
  for (int fd : held) close(fd);
  held.clear();
  const ProgramResult run = RunOrvelSort({loop.path});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.err, "");
}

// A run on a loop device locks the device's backing file as a run on the file does: while it
// stands still at its first write, a run on a second loop device of the same file, or on the
// file itself, is refused, and a check of the file or of another loop device waits its turn. A
// loop device with an offset into a disk image that a run holds is refused the same way.
TEST_F(VolumeHoldTest, TwoNamesOfOneFileRefuseEachOther) {
  LoopDevice first, second;
  std::string why;
  if (!first.Attach(image, "", &why) || !second.Attach(image, "", &why)) GTEST_SKIP() << why;
  const Started run = StartTestProgram(dir, {first.path}, "stop:write:1");
  ASSERT_TRUE(WaitForStop(run, &why)) << why << ReadText(run.err);
  const std::vector<uint8_t> stopped = ReadBytes(image);
  char* canonical = realpath(image.c_str(), nullptr);
  const std::string backing = canonical != nullptr ? canonical : image;
  free(canonical);
  ProgramResult other = RunOrvelSort({second.path});
  EXPECT_EQ(other.status, 1);
  EXPECT_EQ(other.err, "orvel-sort: " + second.path +
                           " is in use by another run of orvel-sort (through its backing file " +
                           backing + ")\n");
  other = RunOrvelSort({"--check", second.path});
  EXPECT_EQ(other.status, 1);
  EXPECT_EQ(other.err, "orvel-sort: " + second.path +
                           " is being sorted by another run of orvel-sort (through its backing "
                           "file " +
                           backing + "); try again when it has ended\n");
  other = RunOrvelSort({"--check", image});
  EXPECT_EQ(other.status, 1);
  EXPECT_EQ(other.err, "orvel-sort: " + image + kBeingSorted);
  EXPECT_TRUE(ReadBytes(image) == stopped) << "a refused run changed the volume";
  Continue(run, 0);
  EXPECT_EQ(WaitForExit(run), 0) << ReadText(run.out) << ReadText(run.err);
  std::string fsck;
  EXPECT_EQ(CheckVolume(image, &fsck), 0) << fsck;
  ReadBackTree(image, dir + "/back");
  ExpectSameTree(dir + "/source", dir + "/back", "after the run on the loop device");
}

TEST_F(VolumeHoldTest, ALoopDeviceIntoAHeldDiskImageIsRefused) {
  const std::string disk = dir + "/disk.img";
  MakeDisk(disk, 24, "label: dos\nstart=2048, type=6\n");
  FormatPartition(disk, 16, 2048, 20000);
  const std::string partition = PartitionSpec(disk, 2048);
  for (const char* name : {"ZULU.TXT", "MIKE.TXT", "ALPHA.TXT"}) PutFile(partition, name, name);
  const Started run = StartTestProgram(dir, {disk}, "stop:write:1");
  std::string why;
  ASSERT_TRUE(WaitForStop(run, &why)) << why << ReadText(run.err);
  LoopDevice loop;
  if (!loop.Attach(disk, "-o " + std::to_string(2048 * 512), &why)) {
    Continue(run, 0);
    WaitForExit(run);
    GTEST_SKIP() << why;
  }
  const std::vector<uint8_t> stopped = ReadBytes(disk);
  const ProgramResult other = RunOrvelSort({loop.path});
  EXPECT_EQ(other.status, 1) << other.out << other.err;
  EXPECT_NE(other.err.find(" is in use by another run of orvel-sort (through its backing file "),
            std::string::npos)
      << other.err;
  EXPECT_TRUE(ReadBytes(disk) == stopped) << "the refused run changed the disk";
  Continue(run, 0);
  EXPECT_EQ(WaitForExit(run), 0) << ReadText(run.out) << ReadText(run.err);
}

// Another program that keeps the device open for writing (a FUSE driver does so without
// O_EXCL) refuses a sorting run, whether it holds the device itself or another loop device of
// the same file; a reader refuses nothing; a check goes on; --force=in-use sorts all the same.
TEST_F(VolumeHoldTest, AProgramHoldingTheDeviceForWritingRefusesTheSort) {
  LoopDevice loop, twin;
  std::string why;
  if (!loop.Attach(image, "", &why) || !twin.Attach(image, "", &why)) GTEST_SKIP() << why;
  const std::string holder =
      " is open for writing by process " + std::to_string(getpid()) + " (" + OwnName() + ")";
  Hold(loop.path, O_RDONLY);
  Hold(twin.path, O_RDONLY);
  ExpectCheckGoesOn(loop.path);
  Hold(loop.path, O_RDWR);
  ExpectRefused(loop.path, holder + "; end that program first\n");
  ExpectCheckGoesOn(loop.path);
  for (int fd : held) close(fd);
  held.clear();
  Hold(twin.path, O_WRONLY);
  ExpectRefused(loop.path, holder + " as " + twin.path + "; end that program first\n");
  ExpectRefused(loop.path, holder + " as " + twin.path + "; end that program first\n",
                {"--force=dirty"});
  const ProgramResult run = RunOrvelSort({"--force=in-use", loop.path});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.err, "");
  ReadBackTree(image, dir + "/back");
  ExpectSameTree(dir + "/source", dir + "/back", "after the forced run");
}

// A run by a user who cannot see the open files of other users' processes cannot tell that one of
// them holds the volume: -v says so once, on standard error; without -v nothing is said.
TEST_F(VolumeHoldTest, TheVerboseReportSaysWhatTheLookForHoldersCouldNotSee) {
  if (geteuid() != 0) GTEST_SKIP() << "running as another user needs root";
  const std::string as = "setpriv --reuid 65534 --regid 65534 --clear-groups ";
  MustRun("chown 65534:65534 " + ShellQuote(image) + " && chmod 755 " + ShellQuote(dir));
  const std::string note =
      " processes of other users could not be read: a program of another user that has the "
      "volume open is not seen.\n";
  // The user has no home of its own here, so the run keeps no journal.
  for (const bool verbose : {true, false}) {
    const std::string err = dir + "/err";
    std::string out;
    EXPECT_EQ(RunCommand(as + ShellQuote(ORVEL_BINARY) + (verbose ? " -v " : " ") +
                             "--no-journal --order short " + ShellQuote(image) + " </dev/null 2>" +
                             ShellQuote(err),
                         &out),
              0)
        << out;
    const std::vector<uint8_t> bytes = ReadBytes(err);
    const std::string text(bytes.begin(), bytes.end());
    EXPECT_EQ(text.find(note) != std::string::npos, verbose) << text;
    EXPECT_EQ(text.find("orvel-sort: The open files of "), verbose ? 0 : std::string::npos) << text;
  }
}

}  // namespace
