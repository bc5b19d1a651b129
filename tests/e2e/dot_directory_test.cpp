// End to end: folders whose names begin with a dot (.Trashes, .Hidden Album) on FAT16, FAT32 and
// exFAT alike. Below the start they are passed over, each with its line and counted in the
// summary, and nothing of them is written; named as DIRECTORY, such a folder is sorted with
// everything below it, folders named with a dot among them.
#include <sys/stat.h>

#include <string>
#include <vector>

#include "e2e/program_run.h"
#include "support/e2e_support.h"
#include "support/exfat_mount.h"
#include "support/support.h"

namespace {

struct DotCase {
  const char* name;
  int fatBits;  // 0: exFAT
};

void PrintTo(const DotCase& c, std::ostream* os) { *os << c.name; }

const DotCase kDotCases[] = {{"Fat16", 16}, {"Fat32", 32}, {"Exfat", 0}};

// The folders of the volume, and the files put into each in the order given (out of order).
const std::vector<std::string> kFolders = {"Music", ".Trashes", ".Hidden Album",
                                           ".Hidden Album/Inner", ".Hidden Album/.deeper"};
const std::vector<std::string> kFiles = {"c.mp3", "b.mp3", "a.mp3"};

class DotDirectory : public TempFolderTest, public ::testing::WithParamInterface<DotCase> {
 protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    image = dir + "/card.img";
  }

  // The volume, made by mkfs.fat and mtools or by mkfs.exfat and filled through a FUSE mount;
  // false (the test skipped) where this machine cannot make it.
  bool Make(std::string* why) {
    if (GetParam().fatBits != 0) {
      MakeVolume(image, GetParam().fatBits, GetParam().fatBits == 16 ? 20000 : 40000);
      std::vector<TreeStep> steps;
      for (const std::string& folder : kFolders) AddDir(&steps, folder);
      for (const std::string& folder : kFolders)
        if (folder != ".Hidden Album/.deeper") AddFiles(&steps, folder, kFiles);
      BuildTree(image, steps, dir + "/source");
      return !HasFailure();
    }
    if (!MakeExfatVolume(image, 16, "", why)) return false;
    ExfatMount mount;
    if (!MountExfat(&mount, image, dir + "/mnt", why)) return false;
    for (const std::string& folder : kFolders) {
      EXPECT_EQ(mkdir((mount.folder + "/" + folder).c_str(), 0777), 0) << folder;
      if (folder == ".Hidden Album/.deeper") continue;
      for (const std::string& file : kFiles)
        WriteText(mount.folder + "/" + folder + "/" + file, folder + file);
    }
    EXPECT_TRUE(UnmountExfat(&mount, why)) << *why;
    return !HasFailure();
  }

  // fsck.fat -n or fsck.exfat -n on the volume.
  void ExpectClean() {
    std::string output;
    const std::string command = GetParam().fatBits != 0 ? "fsck.fat -n " : "fsck.exfat -n ";
    EXPECT_EQ(RunCommand("PATH=$PATH:/usr/sbin:/sbin " + command + ShellQuote(image), &output), 0)
        << output;
  }

  std::string image;
};

TEST_P(DotDirectory, IsPassedOverBelowTheStartAndSortedWhenNamed) {
  std::string why;
  if (!Make(&why)) GTEST_SKIP() << why;
  const std::string passed = "passed over (a name that begins with a dot)";
  const std::string hiddenBefore = RunOrvelSortAsGiven({"--list", image, ".Hidden Album"}).out;
  const std::string trashesBefore = RunOrvelSortAsGiven({"--list", image, ".Trashes"}).out;
  ASSERT_NE(hiddenBefore, "");

  // From the root: the two dot folders at the root are passed over, nothing below them is
  // listed, and the run writes nothing of them.
  for (const bool check : {true, false}) {
    SCOPED_TRACE(check ? "--check" : "a sorting run");
    const ProgramResult run =
        check ? RunOrvelSortAsGiven({"--check", image}) : RunOrvelSortAsGiven({image});
    EXPECT_EQ(run.status, check ? 3 : 0) << run.out << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_NE(run.out.find(ReportLine("/.Trashes/", passed)), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(ReportLine("/.Hidden Album/", passed)), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("/.Hidden Album/Inner/"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(check ? ReportLine("/Music/", "would be sorted")
                                 : ReportLine("/Music/", "sorted")),
              std::string::npos)
        << run.out;
    const std::string summary = check ? "4 directories: 2 would be sorted, 2 passed over"
                                      : "4 directories: 2 sorted, 2 passed over;";
    EXPECT_NE(run.out.find(summary), std::string::npos) << run.out;
  }
  EXPECT_EQ(RunOrvelSortAsGiven({"--list", image, ".Hidden Album"}).out, hiddenBefore);
  EXPECT_EQ(RunOrvelSortAsGiven({"--list", image, ".Trashes"}).out, trashesBefore);
  ExpectClean();

  // Named as DIRECTORY: the folder and everything below it.
  const ProgramResult named = RunOrvelSortAsGiven({image, ".Hidden Album"});
  EXPECT_EQ(named.status, 0) << named.out << named.err;
  EXPECT_EQ(named.err, "");
  EXPECT_NE(named.out.find(ReportLine("/.Hidden Album/", "sorted")), std::string::npos)
      << named.out;
  EXPECT_NE(named.out.find(ReportLine("/.Hidden Album/Inner/", "sorted")), std::string::npos)
      << named.out;
  EXPECT_NE(named.out.find(ReportLine("/.Hidden Album/.deeper/", "already in order")),
            std::string::npos)
      << named.out;
  EXPECT_EQ(named.out.find(passed), std::string::npos) << named.out;
  EXPECT_NE(RunOrvelSortAsGiven({"--list", image, ".Hidden Album"}).out, hiddenBefore);
  ExpectClean();
  const ProgramResult after = RunOrvelSortAsGiven({"--check", image, ".Hidden Album/Inner"});
  EXPECT_EQ(after.status, 0) << after.out << after.err;
  // .Trashes stays as it was: only a run that names it sorts it.
  EXPECT_EQ(RunOrvelSortAsGiven({"--list", image, ".Trashes"}).out, trashesBefore);
}

INSTANTIATE_TEST_SUITE_P(FileSystems, DotDirectory, ::testing::ValuesIn(kDotCases),
                         [](const ::testing::TestParamInfo<DotCase>& c) {
                           return std::string(c.param.name);
                         });

}  // namespace
