// End to end: the README's commands for a lost boot sector, taken from the README itself and run
// as written (only the device names replaced by the test's images), on volumes whose sector 0 a
// run of the test program left blank: every write of the end of the run reported success and
// wrote nothing, so that the program had to say that the boot sector could not be restored.
#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/posix/faults.h"
#include "support/e2e_support.h"
#include "support/fat_reader.h"
#include "support/support.h"

namespace {

const char kNotRestored[] = "THE BOOT SECTOR COULD NOT BE RESTORED";

// The indented command blocks of the README's section on a lost boot sector, in order.
std::vector<std::vector<std::string>> RecoveryBlocks() {
  std::ifstream file(std::string(ORVEL_SOURCE_DIR) + "/README.md");
  std::vector<std::vector<std::string>> blocks;
  bool inSection = false;
  bool inBlock = false;
  for (std::string line; std::getline(file, line);) {
    if (line.compare(0, 3, "## ") == 0) inSection = line == "## If the boot sector is lost";
    if (!inSection) continue;
    if (line.compare(0, 4, "    ") == 0) {
      if (!inBlock) blocks.emplace_back();
      blocks.back().push_back(line.substr(4));
      inBlock = true;
    } else {
      inBlock = false;
    }
  }
  return blocks;
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// Runs a README command with the names of the devices and of the image replaced.
int RunAsWritten(const std::string& command,
                 const std::vector<std::pair<std::string, std::string>>& names,
                 std::string* output) {
  std::string line = command;
  for (const auto& [from, to] : names) line = Replace(line, from, ShellQuote(to));
  return RunCommand("PATH=$PATH:/usr/sbin:/sbin; " + line, output);
}

bool Sector0IsBlank(const std::string& image) {
  const std::vector<uint8_t> bytes = ReadBytes(image);
  return bytes.size() >= 512 &&
         std::all_of(bytes.begin(), bytes.begin() + 512, [](uint8_t b) { return b == 0; });
}

class ReadmeRecovery : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = MakeTempDir();
    image = dir + "/volume.img";
    source = dir + "/source";
  }
  void TearDown() override { RemoveTree(dir); }

  void MakeTheVolume(const VolumeKind& kind) {
    MakeVolume(image, kind);
    BuildTree(image,
              {{TreeStep::MakeDir, "Music", {}},
               {TreeStep::PutFiles, "Music", {"Zulu.mp3", "Kilo.mp3", "Alpha.mp3"}},
               {TreeStep::PutFiles, "", {"Yankee.txt", "Bravo.txt"}}},
              source);
  }

  // Runs the test program on the image with its last restores of sector 0 dropped: the
  // restore of the last directory's guard and the four attempts of the final restore, found in
  // the trace of the same run on a copy. The program must say that it could not restore the
  // boot sector, and leave sector 0 blank.
  void LoseTheBootSector() {
    const std::string copy = dir + "/reference.img";
    const std::string trace = dir + "/reference.trace";
    CopyImage(image, copy);
    ASSERT_EQ(RunCommand("ORVEL_TEST_TRACE=" + ShellQuote(trace) + " setsid -w " +
                         ShellQuote(ORVEL_TEST_BINARY) + " " + ShellQuote(copy) +
                         " >/dev/null 2>&1 </dev/null"),
              0);
    std::vector<TracedCall> calls;
    ASSERT_TRUE(ReadTraceFile(trace, &calls));
    uint32_t writes = 0;
    for (const TracedCall& c : calls) writes += c.kind == LayerCall::Write;
    ASSERT_GE(writes, 4u);
    const std::string faults = "drop:write:" + std::to_string(writes - 1) + ":5";
    std::string output;
    EXPECT_EQ(
        RunCommand("ORVEL_TEST_FAULTS=" + faults + " setsid -w " + ShellQuote(ORVEL_TEST_BINARY) +
                       " " + ShellQuote(image) + " </dev/null",
                   &output),
        4)
        << output;
    EXPECT_NE(output.find(kNotRestored), std::string::npos) << output;
    ASSERT_TRUE(Sector0IsBlank(image));
    std::string fsck;
    ASSERT_NE(CheckVolume(image, &fsck), 0) << "a volume without its boot sector passed:\n" << fsck;
  }

  std::string dir, image, source;
};

TEST_F(ReadmeRecovery, TheSectionHoldsTheCommands) {
  const std::vector<std::vector<std::string>> blocks = RecoveryBlocks();
  ASSERT_EQ(blocks.size(), 3u) << "the FAT32 recovery, the FAT16 backup and its restore";
  EXPECT_EQ(blocks[0].size(), 5u);
  EXPECT_EQ(blocks[1].size(), 1u);
  EXPECT_EQ(blocks[2].size(), 1u);
}

// FAT32: the checks find sector 0 blank and the copy at sector 6, the copy goes back, and the
// volume is whole again: the boot sector as it was, fsck.fat clean, every file as it was put
// there.
TEST_F(ReadmeRecovery, Fat32BootSectorComesBackFromItsCopy) {
  const std::vector<std::vector<std::string>> blocks = RecoveryBlocks();
  ASSERT_EQ(blocks.size(), 3u);
  MakeTheVolume(kFat32);
  const std::vector<uint8_t> before = ReadBytes(image);
  LoseTheBootSector();
  if (HasFatalFailure()) return;

  const std::vector<std::pair<std::string, std::string>> names = {{"/dev/sdb1", image}};
  const std::vector<std::string>& commands = blocks[0];
  ASSERT_EQ(commands.size(), 5u);
  std::string output;
  EXPECT_EQ(RunAsWritten(commands[0], names, &output), 0) << commands[0];
  EXPECT_EQ(output, "sector 0 is blank\n");
  EXPECT_EQ(RunAsWritten(commands[1], names, &output), 0) << commands[1];
  EXPECT_NE(output.find("F   A   T   3   2"), std::string::npos) << output;
  EXPECT_EQ(RunAsWritten(commands[2], names, &output), 0) << commands[2];
  EXPECT_NE(output.find("55 aa"), std::string::npos) << output;
  EXPECT_EQ(RunAsWritten(commands[3], names, &output), 0) << commands[3] << "\n" << output;
  EXPECT_EQ(RunAsWritten(commands[4], names, &output), 0) << commands[4] << "\n" << output;

  const std::vector<uint8_t> after = ReadBytes(image);
  EXPECT_TRUE(std::equal(after.begin(), after.begin() + 512, before.begin()))
      << "sector 0 is not the boot sector it was";
  std::string fsck;
  EXPECT_EQ(CheckVolume(image, &fsck), 0) << fsck;
  ReadBackTree(image, dir + "/read-back");
  ExpectSameTree(source, dir + "/read-back", "after the recovery");
}

// FAT16: the image taken before the run, written back, makes the card as it was.
TEST_F(ReadmeRecovery, Fat16CardComesBackFromItsImage) {
  const std::vector<std::vector<std::string>> blocks = RecoveryBlocks();
  ASSERT_EQ(blocks.size(), 3u);
  MakeTheVolume(kFat16);
  const std::vector<uint8_t> before = ReadBytes(image);
  const std::string backup = dir + "/card.img";
  const std::vector<std::pair<std::string, std::string>> names = {{"/dev/sdb", image},
                                                                  {"card.img", backup}};
  std::string output;
  ASSERT_EQ(RunAsWritten(blocks[1][0], names, &output), 0) << blocks[1][0] << "\n" << output;
  EXPECT_TRUE(ReadBytes(backup) == before) << "the image is not the card";

  LoseTheBootSector();
  if (HasFatalFailure()) return;
  ASSERT_EQ(RunAsWritten(blocks[2][0], names, &output), 0) << blocks[2][0] << "\n" << output;
  EXPECT_TRUE(ReadBytes(image) == before) << "the card is not as it was";
  std::string fsck;
  EXPECT_EQ(CheckVolume(image, &fsck), 0) << fsck;
}

}  // namespace
