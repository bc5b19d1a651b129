// End to end: the Linux program cannot be cut off by its own limits or streams. A file size
// limit smaller than the image makes writes past it fail as write errors (the volume stays
// whole) instead of killing the run; standard streams that it was started without are taken by
// no file of the run (a journal stays a journal); and a file named on the command line that is
// a FIFO is refused at once, never waited on.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "e2e/program_run.h"
#include "support/e2e_support.h"
#include "support/support.h"

namespace {

class ProcessGuardTest : public TempFolderTest {
 protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    image = dir + "/card.img";
    MakeVolume(image, kFat16);
    BuildTree(image,
              {{TreeStep::MakeDir, "ALBUM", {}},
               {TreeStep::PutFiles, "ALBUM", {"Zulu.mp3", "Alpha.mp3", "Mike.mp3"}},
               {TreeStep::PutFiles, "", {"Yankee.txt", "Bravo.txt"}}},
              source = dir + "/source");
    before = ReadBytes(image);
  }

  // Runs the program through bash: prelude (ulimit, ...), then the program with the arguments
  // (in the order of short names) and the redirections, in a session of its own.
  ProgramResult RunThroughShell(const std::string& prelude, const std::vector<std::string>& args,
                                const std::string& redirections) {
    std::string program = ShellQuote(ORVEL_BINARY);
    for (const std::string& a : InShortOrder(args)) program += " " + ShellQuote(a);
    const std::string out = dir + "/shell.out", err = dir + "/shell.err";
    const std::string script = prelude + "; exec " + program + " " + redirections;
    ProgramResult result;
    result.status = RunCommand("timeout 120 setsid -w bash -c " + ShellQuote(script) + " >" +
                               ShellQuote(out) + " 2>" + ShellQuote(err) + " </dev/null");
    result.out = ReadText(out);
    result.err = ReadText(err);
    return result;
  }

  std::string image, source;
  std::vector<uint8_t> before;
};

// ulimit -f 1: sector 0 (the first KiB) can be written, no directory can. Every directory's
// write fails as a write error, and the run ends with exit status 4 and the volume whole, where
// SIGXFSZ once killed it (status 153) with sector 0 blank. The run keeps no journal, whose first
// record the limit would refuse before any write to the volume.
TEST_F(ProcessGuardTest, AFileSizeLimitFailsTheWritesAndKillsNothing) {
  const ProgramResult run = RunThroughShell("ulimit -f 1", {"--no-journal", image}, "");
  EXPECT_EQ(run.status, 4) << run.out << run.err;
  EXPECT_NE(run.out.find(ReportLine("/ALBUM/", "error: sectors ").substr(0, 48)), std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find(" cannot be written: File too large\n"), std::string::npos) << run.out;
  EXPECT_TRUE(ReadBytes(image) == before) << "the image changed";
  std::string fsck;
  EXPECT_EQ(CheckVolume(image, &fsck), 0) << fsck;
}

// Started with standard input and output closed, a journaled run does not take descriptor 0 or
// 1 for its volume or its journal: the report is not written into the journal, which undoes the
// run byte for byte.
TEST_F(ProcessGuardTest, ClosedStandardStreamsAreTakenByNoFileOfTheRun) {
  const std::string journal = dir + "/run.journal";
  const ProgramResult run =
      RunThroughShell("true", {"--journal", journal, image}, "<&- >&- 2>" + ShellQuote(dir + "/e"));
  ASSERT_NE(run.status, 124) << "the run hung";
  ASSERT_FALSE(ReadBytes(image) == before) << "the run sorted nothing";
  const ProgramResult undo = RunOrvelSort({"--undo", journal, image});
  EXPECT_EQ(undo.status, 0) << undo.out << undo.err;
  EXPECT_TRUE(ReadBytes(image) == before) << "the undo did not give back the volume";
}

struct FifoCase {
  const char* name;
  std::vector<std::string> arguments;  // FIFO stands for the FIFO's path, VOLUME for the image
  std::string refusal;                 // after "orvel-sort: FIFO"
};

void PrintTo(const FifoCase& c, std::ostream* os) { *os << c.name; }

const FifoCase kFifoCases[] = {
    {"UndoJournal",
     {"--undo", "FIFO", "VOLUME"},
     " is not a journal file: a journal is a regular file; nothing was written\n"},
    {"RepairJournal",
     {"--repair-boot", "--journal", "FIFO", "VOLUME"},
     " is not a journal file: a journal is a regular file; nothing was written\n"},
    {"ListedVolume", {"--list", "FIFO"}, " is neither an image file nor a block device\n"},
    {"SortedVolume", {"FIFO"}, " is neither an image file nor a block device\n"},
};

class FifoNamed : public ProcessGuardTest, public ::testing::WithParamInterface<FifoCase> {};

// A FIFO with no writer given where a journal or a volume is expected: one line, exit status 1,
// at once, and the image as it was.
TEST_P(FifoNamed, IsRefusedAtOnce) {
  const FifoCase& c = GetParam();
  const std::string fifo = dir + "/pipe";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::vector<std::string> arguments;
  for (const std::string& a : c.arguments)
    arguments.push_back(a == "FIFO" ? fifo : a == "VOLUME" ? image : a);
  const ProgramResult run = RunOrvelSort(arguments);
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_EQ(run.err, "orvel-sort: " + fifo + c.refusal);
  EXPECT_TRUE(ReadBytes(image) == before);
}

INSTANTIATE_TEST_SUITE_P(Places, FifoNamed, ::testing::ValuesIn(kFifoCases),
                         [](const ::testing::TestParamInfo<FifoCase>& caseInfo) {
                           return std::string(caseInfo.param.name);
                         });

}  // namespace
