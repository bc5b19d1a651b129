// End to end: the README's commands for a lost boot sector and its worked example of a journaled
// run cut off and undone, taken from the README itself and run as written (only the device names,
// the file names and the program replaced by the test's), on volumes whose sector 0 a run of the
// test program left blank: every write of the end of the run reported success and wrote nothing,
// so that the program had to say that the boot sector could not be restored; or, for the worked
// example, a journaled run of the test program that killed itself with SIGKILL in the middle of
// its writes, as a power cut would stop it.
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

// The indented command blocks of the README's section with this heading ("## ..."), in order.
std::vector<std::vector<std::string>> SectionBlocks(const std::string& heading) {
  std::ifstream file(std::string(ORVEL_SOURCE_DIR) + "/README.md");
  std::vector<std::vector<std::string>> blocks;
  bool inSection = false;
  bool inBlock = false;
  for (std::string line; std::getline(file, line);) {
    if (line.compare(0, 3, "## ") == 0) inSection = line == heading;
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

std::vector<std::vector<std::string>> RecoveryBlocks() {
  return SectionBlocks("## If the boot sector is lost");
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// How the README's own program is run: the built program, in a session of its own without a
// terminal, so that the closing key wait of a sorting run returns at once.
std::string TheProgram() { return "setsid -w " + ShellQuote(ORVEL_BINARY); }

// Runs a README command with the names of the devices and of the files replaced, and the program
// word "orvel-sort" at its head by program. A comment at the end of the line (after two blanks)
// is left out: the command runs inside parentheses.
int RunAsWritten(const std::string& command,
                 const std::vector<std::pair<std::string, std::string>>& names, std::string* output,
                 const std::string& program = TheProgram()) {
  std::string line = command.substr(0, command.find("  #"));
  if (line.compare(0, 11, "orvel-sort ") == 0) line = program + line.substr(10);
  for (const auto& [from, to] : names) line = Replace(line, from, ShellQuote(to));
  return RunCommand("PATH=$PATH:/usr/sbin:/sbin; " + line, output);
}

bool Sector0IsBlank(const std::string& image) {
  const std::vector<uint8_t> bytes = ReadBytes(image);
  return bytes.size() >= 512 &&
         std::all_of(bytes.begin(), bytes.begin() + 512, [](uint8_t b) { return b == 0; });
}

class ReadmeRecovery : public TempFolderTest {
 protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    image = dir + "/volume.img";
    source = dir + "/source";
  }

  void MakeTheVolume(const VolumeKind& kind) {
    MakeVolume(image, kind);
    BuildTree(image,
              {{TreeStep::MakeDir, "Music", {}},
               {TreeStep::PutFiles, "Music", {"Zulu.mp3", "Kilo.mp3", "Alpha.mp3"}},
               {TreeStep::PutFiles, "", {"Yankee.txt", "Bravo.txt"}}},
              source);
  }

  // Sorts the image (with a journal, the run keeps one there), then blanks its sector 0, as a
  // run of the Windows program cut off while its guard has sector 0 blank leaves it. The volume
  // must then fail fsck.fat.
  void LoseTheBootSector(const std::string& journal = "") {
    std::string output;
    EXPECT_EQ(RunCommand("setsid -w " + ShellQuote(ORVEL_TEST_BINARY) +
                             (journal.empty() ? "" : " --journal " + ShellQuote(journal)) + " " +
                             ShellQuote(image) + " </dev/null",
                         &output),
              0)
        << output;
    const std::vector<uint8_t> sorted = ReadBytes(image);
    const uint32_t sectorSize = static_cast<uint32_t>(sorted[11] | sorted[12] << 8);
    MustRun("dd status=none bs=" + std::to_string(sectorSize) +
            " count=1 conv=notrunc if=/dev/zero of=" + ShellQuote(image));
    ASSERT_TRUE(Sector0IsBlank(image));
    std::string fsck;
    ASSERT_NE(CheckVolume(image, &fsck), 0) << "a volume without its boot sector passed:\n" << fsck;
  }

  // The volume is whole again after a recovery: sector 0 is the boot sector that it was before,
  // fsck.fat finds the volume clean, and every file reads back as it was put there.
  void ExpectWholeAgain(const std::vector<uint8_t>& before, const std::string& what) {
    const std::vector<uint8_t> after = ReadBytes(image);
    EXPECT_TRUE(after.size() >= 512 && before.size() >= 512 &&
                std::equal(after.begin(), after.begin() + 512, before.begin()))
        << what << ": sector 0 is not the boot sector it was";
    std::string fsck;
    EXPECT_EQ(CheckVolume(image, &fsck), 0) << what << ": " << fsck;
    ReadBackTree(image, dir + "/read-back");
    ExpectSameTree(source, dir + "/read-back", what);
  }

  std::string image, source;
};

TEST_F(ReadmeRecovery, TheSectionHoldsTheCommands) {
  const std::vector<std::vector<std::string>> blocks = RecoveryBlocks();
  ASSERT_EQ(blocks.size(), 5u) << "--repair-boot, --repair-boot with a journal, the FAT32 "
                                  "recovery by hand, the FAT16 backup and its restore";
  EXPECT_EQ(blocks[0].size(), 2u);
  EXPECT_EQ(blocks[1].size(), 1u);
  EXPECT_EQ(blocks[2].size(), 5u);
  EXPECT_EQ(blocks[3].size(), 1u);
  EXPECT_EQ(blocks[4].size(), 1u);
}

// FAT32, the simple way: --repair-boot finds the copy at sector 6, says so and puts it back;
// fsck.fat finds the volume clean, every file is as it was put there, and the program sorts the
// volume again.
TEST_F(ReadmeRecovery, RepairBootBringsBackTheFat32BootSector) {
  const std::vector<std::vector<std::string>> blocks = RecoveryBlocks();
  ASSERT_EQ(blocks.size(), 5u);
  MakeTheVolume(kFat32);
  const std::vector<uint8_t> before = ReadBytes(image);
  LoseTheBootSector();
  if (HasFatalFailure()) return;

  const std::vector<std::pair<std::string, std::string>> names = {{"/dev/sdb1", image}};
  const std::vector<std::string>& commands = blocks[0];
  ASSERT_EQ(commands.size(), 2u);
  std::string output;
  EXPECT_EQ(RunAsWritten(commands[0], names, &output), 0) << commands[0] << "\n" << output;
  EXPECT_NE(output.find("Found the backup boot sector at sector 6: FAT32"), std::string::npos)
      << output;
  EXPECT_NE(output.find("Sector 0 of " + image + " is restored."), std::string::npos) << output;
  EXPECT_EQ(RunAsWritten(commands[1], names, &output), 0) << commands[1] << "\n" << output;

  ExpectWholeAgain(before, "after --repair-boot");
  std::string console, errors;
  EXPECT_EQ(RunSorterProgram(image, "", &console, &errors), 0) << console << errors;
}

// FAT16: --repair-boot alone finds no copy and writes nothing; with the journal of the run that
// lost the boot sector it puts back the journal's copy, and the volume is whole again.
TEST_F(ReadmeRecovery, RepairBootWithTheJournalBringsBackTheFat16BootSector) {
  const std::vector<std::vector<std::string>> blocks = RecoveryBlocks();
  ASSERT_EQ(blocks.size(), 5u);
  MakeTheVolume(kFat16);
  const std::vector<uint8_t> before = ReadBytes(image);
  const std::string journal = dir + "/card.journal";
  LoseTheBootSector(journal);
  if (HasFatalFailure()) return;
  const std::vector<uint8_t> lost = ReadBytes(image);

  const std::vector<std::pair<std::string, std::string>> names = {{"/dev/sdb1", image},
                                                                  {"card.journal", journal}};
  std::string output;
  EXPECT_EQ(RunAsWritten(blocks[0][0], names, &output), 1) << blocks[0][0] << "\n" << output;
  EXPECT_NE(output.find("FAT16 volume keeps none"), std::string::npos) << output;
  EXPECT_TRUE(ReadBytes(image) == lost) << "--repair-boot without a source wrote to the volume";

  ASSERT_EQ(blocks[1].size(), 1u);
  EXPECT_EQ(RunAsWritten(blocks[1][0], names, &output), 0) << blocks[1][0] << "\n" << output;
  EXPECT_NE(output.find("holds sector 0 of this volume: FAT16"), std::string::npos) << output;
  const std::vector<uint8_t> after = ReadBytes(image);
  EXPECT_TRUE(after.size() == lost.size() &&
              std::equal(after.begin() + 512, after.end(), lost.begin() + 512))
      << "--repair-boot wrote more than sector 0";
  ExpectWholeAgain(before, "after --repair-boot --journal");
}

// FAT32: the checks find sector 0 blank and the copy at sector 6, the copy goes back, and the
// volume is whole again: the boot sector as it was, fsck.fat clean, every file as it was put
// there.
TEST_F(ReadmeRecovery, Fat32BootSectorComesBackFromItsCopy) {
  const std::vector<std::vector<std::string>> blocks = RecoveryBlocks();
  ASSERT_EQ(blocks.size(), 5u);
  MakeTheVolume(kFat32);
  const std::vector<uint8_t> before = ReadBytes(image);
  LoseTheBootSector();
  if (HasFatalFailure()) return;

  const std::vector<std::pair<std::string, std::string>> names = {{"/dev/sdb1", image}};
  const std::vector<std::string>& commands = blocks[2];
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

  ExpectWholeAgain(before, "after the recovery");
}

// FAT16: the image taken before the run, written back, makes the card as it was.
TEST_F(ReadmeRecovery, Fat16CardComesBackFromItsImage) {
  const std::vector<std::vector<std::string>> blocks = RecoveryBlocks();
  ASSERT_EQ(blocks.size(), 5u);
  MakeTheVolume(kFat16);
  const std::vector<uint8_t> before = ReadBytes(image);
  const std::string backup = dir + "/card.img";
  const std::vector<std::pair<std::string, std::string>> names = {{"/dev/sdb", image},
                                                                  {"card.img", backup}};
  std::string output;
  ASSERT_EQ(RunAsWritten(blocks[3][0], names, &output), 0) << blocks[3][0] << "\n" << output;
  EXPECT_TRUE(ReadBytes(backup) == before) << "the image is not the card";

  LoseTheBootSector();
  if (HasFatalFailure()) return;
  ASSERT_EQ(RunAsWritten(blocks[4][0], names, &output), 0) << blocks[4][0] << "\n" << output;
  EXPECT_TRUE(ReadBytes(image) == before) << "the card is not as it was";
  ExpectWholeAgain(before, "after the image is written back");
}

// The worked example of the safety section: the card image copied, a journaled run of it killed
// with SIGKILL while it writes (the test program kills itself right before a chosen write of the
// device: the run's second, so that a directory is half written and sector 0 untouched), the run
// undone, and cmp finds the card as it was.
class ReadmeJournal : public ReadmeRecovery, public ::testing::WithParamInterface<VolumeKind> {};

TEST_P(ReadmeJournal, KilledRunIsUndoneAsTheExampleShows) {
  const std::vector<std::vector<std::string>> blocks = SectionBlocks("## Safety");
  ASSERT_EQ(blocks.size(), 1u) << "the worked example of a journal";
  const std::vector<std::string>& commands = blocks[0];
  ASSERT_EQ(commands.size(), 4u);
  MakeTheVolume(GetParam());
  const std::vector<uint8_t> before = ReadBytes(image);
  const std::string journal = dir + "/card.journal";
  const std::vector<std::pair<std::string, std::string>> names = {
      {"card-before.img", dir + "/card-before.img"},
      {"card.img", image},
      {"card.journal", journal}};

  const std::string copy = dir + "/reference.img";
  const std::string trace = dir + "/reference.trace";
  CopyImage(image, copy);
  ASSERT_EQ(RunCommand("ORVEL_TEST_TRACE=" + ShellQuote(trace) + " setsid -w " +
                       ShellQuote(ORVEL_TEST_BINARY) + " --journal " +
                       ShellQuote(dir + "/reference.journal") + " " + ShellQuote(copy) +
                       " >/dev/null 2>&1 </dev/null"),
            0);
  std::vector<TracedCall> calls;
  ASSERT_TRUE(ReadTraceFile(trace, &calls));
  std::vector<int64_t> writes;
  for (const TracedCall& c : calls)
    if (c.kind == LayerCall::Write) writes.push_back(c.offset);
  ASSERT_GE(writes.size(), 2u) << "Music and the root";
  EXPECT_EQ(std::count(writes.begin(), writes.end(), 0), 0) << "the run wrote to sector 0";
  const size_t kill = 2;  // the write after the run's first, counted from 1

  std::string output;
  ASSERT_EQ(RunAsWritten(commands[0], names, &output), 0) << commands[0] << "\n" << output;
  const std::string killed = "ORVEL_TEST_FAULTS=interrupt:write:" + std::to_string(kill) +
                             ":1:9 setsid -w " + ShellQuote(ORVEL_TEST_BINARY);
  ASSERT_EQ(commands[1].compare(0, 21, "orvel-sort --journal "), 0) << commands[1];
  const std::string run = commands[1].substr(0, commands[1].find("  #"));
  EXPECT_EQ(RunAsWritten(run + "; echo \"exit status $?\"", names, &output, killed), 0);
  EXPECT_NE(output.find("exit status 137"), std::string::npos) << "not killed:\n" << output;
  const std::vector<uint8_t> cut = ReadBytes(image);
  EXPECT_TRUE(std::equal(cut.begin(), cut.begin() + 512, before.begin())) << "sector 0 changed";
  EXPECT_FALSE(std::equal(cut.begin() + 512, cut.end(), before.begin() + 512))
      << "no directory was written before the kill";

  EXPECT_EQ(RunAsWritten(commands[2], names, &output), 0) << commands[2] << "\n" << output;
  EXPECT_NE(output.find("The volume is as it was before the journaled run."), std::string::npos)
      << output;
  EXPECT_EQ(RunAsWritten(commands[3], names, &output), 0) << commands[3] << "\n" << output;
  EXPECT_EQ(output, "the card is as it was\n");
  EXPECT_TRUE(ReadBytes(image) == before) << "the card is not as it was";
}

INSTANTIATE_TEST_SUITE_P(Kinds, ReadmeJournal, ::testing::ValuesIn(kVolumeKinds),
                         [](const ::testing::TestParamInfo<VolumeKind>& kindInfo) {
                           return std::string(kindInfo.param.name);
                         });

}  // namespace
