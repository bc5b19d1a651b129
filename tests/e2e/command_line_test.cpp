// End to end: the Linux command line of the built program on volumes made by mkfs.fat and
// mtools: --list and --check, which never write, the exit statuses, --codepage, and where
// options may stand.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/program_run.h"
#include "linux/journal/journal.h"
#include "support/e2e_support.h"
#include "support/fat_reader.h"
#include "support/support.h"

namespace {

class CommandLine : public TempFolderTest, public ::testing::WithParamInterface<VolumeKind> {
 protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    image = dir + "/volume.img";
  }

  void Make(const std::vector<TreeStep>& steps, const std::string& options = "") {
    MakeVolume(image, GetParam().fatBits, GetParam().sizeKiB, options);
    BuildTree(image, steps, dir + "/source");
    ASSERT_FALSE(HasFailure()) << "the volume could not be made";
  }

  // The heading of the Linux program's report on the image.
  std::string Heading(size_t directories) {
    return image + ": FAT" + std::to_string(GetParam().fatBits) + ", " +
           std::to_string(directories) + (directories == 1 ? " directory\n" : " directories\n");
  }

  std::string image;
};

// A small tree: long names, an 8.3 name in lower case (its case flags make no long name), a
// deleted file, a volume label, nested directories.
std::vector<TreeStep> SmallTree() {
  return {
      {TreeStep::MakeDir, "Music", {}},
      {TreeStep::PutFiles, "", {"readme.txt", "Zebra notes.txt", "A.MP3", "gone.txt"}},
      {TreeStep::DeleteFile, "gone.txt", {}},
      {TreeStep::MakeDir, "Music/Album", {}},
      {TreeStep::PutFiles, "Music/Album", {"Track 02.mp3", "Track 01.mp3"}},
  };
}

TEST_P(CommandLine, ListShowsEachDirectoryInOnDiskOrderParentsFirst) {
  Make(SmallTree(), "-n CARD");
  const std::vector<uint8_t> before = ReadBytes(image);
  const std::string album =
      "/Music/Album/\n"
      "TRACK0~1.MP3        Track 02.mp3\n"
      "TRACK0~2.MP3        Track 01.mp3\n";
  const struct {
    std::vector<std::string> arguments;
    std::string expected;
  } cases[] = {
      {{"--list", image},
       "/\n"
       "MUSIC        <DIR>  Music\n"
       "README.TXT\n"
       "ZEBRAN~1.TXT        Zebra notes.txt\n"
       "A.MP3\n"
       "\n"
       "/Music/\n"
       "ALBUM        <DIR>  Album\n"
       "\n" +
           album},
      // The start directory by names in another letter case; the heading gives them as stored.
      {{image, "-l", "music/ALBUM"}, album},
  };
  for (const auto& c : cases) {
    const ProgramResult run = RunOrvelSort(c.arguments);
    EXPECT_EQ(run.status, 0) << c.arguments[1];
    EXPECT_EQ(run.out, c.expected);
    EXPECT_EQ(run.err, "");
  }
  EXPECT_TRUE(ReadBytes(image) == before) << "a listing changed the volume";
}

// A folder of "Track NN - ..." files copied in shuffled order, whose short names (numeric tails
// in the order of copying) the sort follows, and a file that sorts first; a folder copied in
// order; a folder left to the digit rule. The root's directories were made out of order.
std::vector<TreeStep> CheckTree() {
  return {
      {TreeStep::MakeDir, "Shuffled", {}},
      {TreeStep::MakeDir, "InOrder", {}},
      {TreeStep::MakeDir, "Digits", {}},
      {TreeStep::PutFiles,
       "Shuffled",
       {"Track 05 - Echo.mp3", "Track 02 - Bravo.mp3", "Track 04 - Delta.mp3",
        "Track 01 - Alpha.mp3", "Track 03 - Charlie.mp3", "AARDVARK.MP3"}},
      {TreeStep::PutFiles,
       "InOrder",
       {"Track 01 - Alpha.mp3", "Track 02 - Bravo.mp3", "Track 03 - Charlie.mp3"}},
      {TreeStep::PutFiles, "Digits", {"02 Two.mp3", "01 One.mp3"}},
  };
}

// A check tells each directory what a run would do, a run what it did, in the order of the run
// and by long paths; -q keeps the warnings and the summary, -v adds the banner, the layout
// report and each directory's short path.
TEST_P(CommandLine, CheckTellsWhatARunWouldDoAndWritesNothing) {
  Make(CheckTree());
  const std::string note =
      "    long names out of order after the sort: \"Track 05 - Echo.mp3\" before \"Track 02 - "
      "Bravo.mp3\"\n";
  const std::string digits = "\"02 Two.mp3\" begins with a digit";
  const std::vector<uint8_t> before = ReadBytes(image);
  ProgramResult run = RunOrvelSort({"--check", image});
  EXPECT_EQ(run.status, 3);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out, Heading(4) + ReportLine("/", "would be sorted") +
                         ReportLine("/Shuffled/", "would be sorted") + note +
                         ReportLine("/InOrder/", "already in order") +
                         ReportLine("/Digits/", "would be left alone: " + digits) +
                         "4 directories: 2 would be sorted, 1 already in order, 1 would be left "
                         "alone\n");
  EXPECT_TRUE(ReadBytes(image) == before) << "a check changed the volume";

  // The sorting run in each of its voices, each on the volume as it was.
  const std::string summary =
      "4 directories: 2 sorted, 1 already in order, 1 left alone; written and flushed in 1 batch, "
      "each marked in the journal\n";
  run = RunOrvelSort({"-q", image});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, ReportLine("/Digits/", "left alone: " + digits) + summary +
                         JournalLine(NewestJournal(), image));
  EXPECT_EQ(run.err, "");
  WriteBytes(image, before);
  run = RunOrvelSort({image, "--verbose"});
  EXPECT_EQ(run.status, 0) << run.err;
  unsigned long long written = 0;
  run.out = WithoutTransfers(run.out, &written);
  EXPECT_GT(written, 0u) << "no line of the bytes written and read back";
  // Short paths that say no more than the long paths are not shown.
  EXPECT_EQ(run.out, ExpectedLinuxLayout(MustOpenFatImage(image).geometry) + Heading(4) +
                         ReportLine("/", "sorted") + ReportLine("/Shuffled/", "sorted") +
                         ReportLine("/InOrder/", "already in order") +
                         ReportLine("/Digits/", "left alone: " + digits) + summary +
                         JournalLine(NewestJournal(), image));
  WriteBytes(image, before);
  run = RunOrvelSort({image});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.out, Heading(4) + ReportLine("/", "sorted") + ReportLine("/Shuffled/", "sorted") +
                         ReportLine("/InOrder/", "already in order") +
                         ReportLine("/Digits/", "left alone: " + digits) + summary +
                         JournalLine(NewestJournal(), image));
  EXPECT_EQ(run.err, "");

  // A check after the run finds everything in order; the shuffled folder's long names stay out
  // of order, since the sort follows the short names.
  const std::vector<uint8_t> sorted = ReadBytes(image);
  run = RunOrvelSort({image, "-c"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out, Heading(4) + ReportLine("/", "already in order") +
                         ReportLine("/Digits/", "would be left alone: " + digits) +
                         ReportLine("/InOrder/", "already in order") +
                         ReportLine("/Shuffled/", "already in order") + note +
                         "4 directories: 3 already in order, 1 would be left alone\n");
  EXPECT_TRUE(ReadBytes(image) == sorted) << "a check changed the volume";

  // A check of one directory below the root.
  run = RunOrvelSort({"--check", image, "InOrder"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, Heading(1) + ReportLine("/InOrder/", "already in order") +
                         "1 directory: 1 already in order\n");
}

INSTANTIATE_TEST_SUITE_P(Kinds, CommandLine, ::testing::ValuesIn(kVolumeKinds),
                         [](const ::testing::TestParamInfo<VolumeKind>& kind) {
                           return std::string(kind.param.name);
                         });

class CommandLineTest : public TempFolderTest {};

// --list and --check open the volume for reading only: as a user who may read the image but not
// write it, they work, and a sorting run cannot even open it.
TEST_F(CommandLineTest, ListAndCheckNeedOnlyTheRightToRead) {
  const std::string image = dir + "/volume.img";
  MakeVolume(image, 16, 20000);
  BuildTree(image, CheckTree(), dir + "/source");
  ASSERT_EQ(chmod(image.c_str(), 0444), 0);
  std::string asReader;
  if (geteuid() == 0) {
    // Root may write whatever the mode bits say: run as nobody, who may only read.
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    asReader = "setpriv --reuid=65534 --regid=65534 --clear-groups";
    if (RunCommand(asReader + " true") != 0) GTEST_SKIP() << "cannot run as another user here";
  }
  const std::vector<uint8_t> before = ReadBytes(image);
  EXPECT_EQ(RunOrvelSort({"--list", image}, asReader).status, 0);
  ProgramResult run = RunOrvelSort({"--check", image}, asReader);
  EXPECT_EQ(run.status, 3) << run.err;
  run = RunOrvelSort({image}, asReader);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err,
            "orvel-sort: cannot open " + image + " for reading and writing: Permission denied\n");
  EXPECT_TRUE(ReadBytes(image) == before);
}

// The exit status of each mode for a volume that cannot be used, a start directory that is not
// there, and a clean volume; the volume is never changed but by the sorting run.
TEST_F(CommandLineTest, ExitStatusesTellWhatHappened) {
  const std::string notFat = dir + "/random.img";
  const std::string clean = dir + "/clean.img";
  const std::string unsorted = dir + "/unsorted.img";
  std::vector<uint8_t> noise(1 << 20);
  for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<uint8_t>(i * 7 + (i >> 9));
  WriteBytes(notFat, noise);
  MakeVolume(clean, 32, 40000);
  BuildTree(clean, {{TreeStep::MakeDir, "Music", {}}}, dir + "/source-clean");
  MakeVolume(unsorted, 16, 20000);
  BuildTree(unsorted, CheckTree(), dir + "/source-unsorted");

  const struct {
    std::string mode;  // "" for a sorting run
    std::string volume;
    std::string directory;
    int status;
  } cases[] = {
      {"", notFat, "", 1},          {"--check", notFat, "", 1},     {"--list", notFat, "", 1},
      {"", clean, "Musik", 4},      {"--check", clean, "Musik", 4}, {"--list", clean, "Musik", 4},
      {"--check", unsorted, "", 3}, {"--list", unsorted, "", 0},    {"", clean, "", 0},
      {"", clean, "Music", 0},      {"--check", clean, "", 0},
  };
  for (const auto& c : cases) {
    const std::vector<uint8_t> before = ReadBytes(c.volume);
    std::vector<std::string> arguments;
    if (!c.mode.empty()) arguments.push_back(c.mode);
    arguments.push_back(c.volume);
    if (!c.directory.empty()) arguments.push_back(c.directory);
    const ProgramResult run = RunOrvelSort(arguments);
    const std::string what =
        (c.mode.empty() ? "sort" : c.mode) + " " + c.volume + " " + c.directory;
    EXPECT_EQ(run.status, c.status) << what << "\n" << run.out << run.err;
    if (!c.mode.empty() || c.status != 0) {
      EXPECT_TRUE(ReadBytes(c.volume) == before) << what << " changed the volume";
    }
  }
}

// A read-only loop device (as a card with its lock switch set is): a sorting run is refused
// before anything is tried, with one line and exit status 1, and no alarm about sector 0; a check
// and a listing go through as on any volume.
TEST_F(CommandLineTest, ReadOnlyDeviceIsRefusedAsWriteProtected) {
  const std::string image = dir + "/volume.img";
  MakeVolume(image, 16, 20000);
  BuildTree(image, CheckTree(), dir + "/source");
  const std::vector<uint8_t> before = ReadBytes(image);
  LoopDevice loop;
  std::string why;
  if (!loop.Attach(image, "-r", &why)) GTEST_SKIP() << why;

  ProgramResult run = RunOrvelSort({loop.path});
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "orvel-sort: " + loop.path + " is write-protected: nothing was written\n");
  run = RunOrvelSort({"--check", loop.path});
  EXPECT_EQ(run.status, 3) << run.out << run.err;
  EXPECT_EQ(run.err, "");
  run = RunOrvelSort({"--list", loop.path});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("INORDER"), std::string::npos) << run.out;
  EXPECT_TRUE(ReadBytes(image) == before);
}

// An image on a read-only file system is write-protected too: the open for writing fails with
// EROFS, and the run says so in the same words.
TEST_F(CommandLineTest, ImageOnAReadOnlyFileSystemIsRefusedAsWriteProtected) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a file system needs root";
  const std::string point = dir + "/mounted";
  ASSERT_EQ(mkdir(point.c_str(), 0700), 0);
  Mounted mounted;
  if (RunCommand("mount -t tmpfs -o size=32m tmpfs " + ShellQuote(point)) != 0)
    GTEST_SKIP() << "cannot mount a tmpfs";
  mounted.point = point;
  const std::string image = point + "/volume.img";
  MakeVolume(image, 16, 20000);
  BuildTree(image, CheckTree(), dir + "/source");
  MustRun("mount -o remount,ro " + ShellQuote(point));
  const std::vector<uint8_t> before = ReadBytes(image);
  ProgramResult run = RunOrvelSort({image});
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_EQ(run.err, "orvel-sort: " + image + " is write-protected: nothing was written\n");
  run = RunOrvelSort({"--check", image});
  EXPECT_EQ(run.status, 3) << run.out << run.err;
  EXPECT_TRUE(ReadBytes(image) == before);
}

// Short names that mtools wrote in code page 850, with no long names: with --codepage 850 they
// are shown as mtools shows them and found as DIRECTORY; with the default page they are not.
TEST_F(CommandLineTest, CodePage850NamesAreShownAndFound) {
  const std::string image = dir + "/volume.img";
  MakeVolume(image, 16, 20000);
  std::string output;
  ASSERT_EQ(Mtools(image, "mmd", "'::/ÆØÅ' '::/NAÏVE'", &output), 0) << output;
  BuildTree(image, {{TreeStep::PutFiles, "NAÏVE", {"ZULU.MP3", "ALPHA.MP3"}}}, dir + "/source");

  // The names of the directories as mtools lists them.
  ASSERT_EQ(Mtools(image, "mdir", "::/", &output), 0) << output;
  std::set<std::string> byMtools;
  std::istringstream listing(output);
  for (std::string line; std::getline(listing, line);)
    if (line.find("<DIR>") != std::string::npos) byMtools.insert(line.substr(0, line.find(' ')));
  ASSERT_EQ(byMtools, (std::set<std::string>{"ÆØÅ", "NAÏVE"})) << output;

  ProgramResult run = RunOrvelSort({"--codepage", "850", "--list", image});
  EXPECT_EQ(run.status, 0) << run.err;
  std::set<std::string> byProgram;
  std::istringstream shown(run.out);
  for (std::string line; std::getline(shown, line) && !line.empty();)
    if (line.find("<DIR>") != std::string::npos) byProgram.insert(line.substr(0, line.find(' ')));
  EXPECT_EQ(byProgram, byMtools) << run.out;

  // Code page 437 has no Ø and no Ï: the names come out as other characters and are not found.
  run = RunOrvelSort({"--list", image});
  EXPECT_EQ(run.out.find("NAÏVE"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("NA╪VE"), std::string::npos) << run.out;
  run = RunOrvelSort({image, "NAÏVE"});
  EXPECT_EQ(run.status, 4) << run.out;

  run = RunOrvelSort({image, "NAÏVE", "--codepage=850"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find(ReportLine("/NAÏVE/", "sorted")), std::string::npos) << run.out;
  run = RunOrvelSort({"-l", "--codepage", "850", image, "naïve"});
  EXPECT_EQ(run.out, "/NAÏVE/\nALPHA.MP3\nZULU.MP3\n");
}

// Writes the 13 characters into the one long-name entry of the entry of dir whose long name is
// now `was` (13 characters as well, so that the entry keeps its length and its checksum).
void PatchLongName(const FatImage& image, const RawDirectory& dir, const std::string& was,
                   const std::u16string& name) {
  static const unsigned kSlots[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
  ASSERT_EQ(name.size(), 13u);
  for (const ListedEntry& e : ListEntries(dir)) {
    if (!e.hasLongName || e.longName != was) continue;
    ASSERT_EQ(e.index, e.runStart + 1) << was << " has more than one long-name entry";
    const uint8_t* entry = EntryAt(dir, e.runStart);
    std::vector<uint8_t> bytes(entry, entry + 32);
    for (size_t i = 0; i < 13; ++i) {
      bytes[kSlots[i]] = static_cast<uint8_t>(name[i]);
      bytes[kSlots[i] + 1] = static_cast<uint8_t>(name[i] >> 8);
    }
    ASSERT_TRUE(WriteImage(image, DirectoryByteOffset(dir, e.runStart * 32ull), bytes));
    return;
  }
  FAIL() << "no entry " << was;
}

// Long names that would drive a terminal (an escape sequence that clears the screen, a line
// break followed by a forged line, a right-to-left override) are shown escaped in a listing, in a
// check's long-name note and in a run's lines, and no such byte reaches standard output raw.
TEST_F(CommandLineTest, NamesThatWouldDriveTheTerminalAreShownEscaped) {
  const std::string image = dir + "/volume.img";
  MakeVolume(image, 32, 40000, "-s 1");
  std::string output;
  ASSERT_EQ(Mtools(image, "mmd", "::/Zq1234567.dir", &output), 0) << output;
  BuildTree(image, {{TreeStep::PutFiles, "Zq1234567.dir", {"Zq1234567.mp3", "Aardvark.mp3"}}},
            dir + "/source");
  ASSERT_FALSE(HasFailure());
  {
    const FatImage v = MustOpenFatImage(image);
    RawDirectory root, album;
    std::string error;
    ASSERT_TRUE(ReadRootDirectory(v, &root, &error)) << error;
    ASSERT_TRUE(FindDirectory(v, "Zq1234567.dir", &album, &error)) << error;
    PatchLongName(v, root, "Zq1234567.dir", u"\x1b[2J\nDIR\u202Ex.dr");
    PatchLongName(v, album, "Zq1234567.mp3", u"\x1b[2J\nDIR\u202Ex.mp");
  }
  ASSERT_FALSE(HasFailure());
  const std::string folder = "/\\x1B[2J\\nDIR\\u202Ex.dr";
  const std::string file = "\\x1B[2J\\nDIR\\u202Ex.mp";
  const auto noRawBytes = [](const std::string& text) {
    return text.find('\x1b') == std::string::npos &&
           text.find("\xE2\x80\xAE") == std::string::npos;  // U+202E in UTF-8
  };

  ProgramResult run = RunOrvelSort({"--list", image, folder.substr(0, 1)});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("ZQ1234~1.DIR <DIR>  " + folder.substr(1) + "\n"), std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("\n" + folder + "/\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("ZQ1234~1.MP3        " + file + "\n"), std::string::npos) << run.out;
  EXPECT_TRUE(noRawBytes(run.out)) << run.out;

  run = RunOrvelSort({"--check", image});
  EXPECT_EQ(run.status, 3) << run.err;
  EXPECT_NE(run.out.find(ReportLine(folder + "/", "would be sorted") +
                         "    long names out of order after the sort: \"Aardvark.mp3\" before \"" +
                         file + "\"\n"),
            std::string::npos)
      << run.out;
  EXPECT_TRUE(noRawBytes(run.out)) << run.out;

  run = RunOrvelSort({image});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find(ReportLine(folder + "/", "sorted")), std::string::npos) << run.out;
  EXPECT_TRUE(noRawBytes(run.out)) << run.out;
}

// A run whose standard input is a terminal that never answers (the program's own controlling
// terminal, made by script) and whose standard output is a pipe: it reads nothing, waits for
// nothing, and ends with its report in the pipe.
TEST_F(CommandLineTest, NoKeyIsWaitedForOnATerminalThatNeverAnswers) {
  const std::string image = dir + "/volume.img";
  MakeVolume(image, 16, 20000);
  BuildTree(image, {{TreeStep::PutFiles, "", {"b.mp3", "a.mp3"}}}, dir + "/source");
  ASSERT_FALSE(HasFailure());
  // The terminal's input is a pipe that this process holds open and never writes.
  int silent[2];
  ASSERT_EQ(pipe(silent), 0);
  const std::string inner = "{ " + ShellQuote(ORVEL_BINARY) + " " + ShellQuote(image) +
                            "; echo $? >" + ShellQuote(dir + "/status") + "; } | cat >" +
                            ShellQuote(dir + "/out");
  const int status = RunCommand("timeout 30 script -qec " + ShellQuote(inner) +
                                " /dev/null >/dev/null <&" + std::to_string(silent[0]));
  close(silent[0]);
  close(silent[1]);
  EXPECT_EQ(status, 0) << "the run did not end on its own (124: it was stopped after 30 s)";
  EXPECT_EQ(ReadText(dir + "/status"), "0\n");
  EXPECT_EQ(
      ReadText(dir + "/out"),
      image + ": FAT16, 1 directory\n" + ReportLine("/", "sorted") +
          "1 directory: 1 sorted; written and flushed in 1 batch, each marked in the journal\n" +
          JournalLine(NewestJournal(), image));
}

// Standard output that cannot be written (a full device, a closed descriptor, a reader gone). A
// listing or a check fails with one line and status 4, or, when its reader has gone, ends
// without a word with status 141, as ls | head does. A sorting run is never stopped by it: it
// goes on to its end, the volume sorted whole, says what was lost and names its journal on
// standard error, and ends with status 5.
TEST_F(CommandLineTest, AReportThatCannotBeWrittenFailsTheProgram) {
  const std::string image = dir + "/volume.img";
  MakeVolume(image, 16, 20000);
  BuildTree(image,
            {{TreeStep::MakeDir, "Zeta", {}},
             {TreeStep::MakeDir, "Alpha", {}},
             {TreeStep::PutFiles, "Zeta", {"b.mp3", "a.mp3"}},
             {TreeStep::PutFiles, "Alpha", {"d.mp3", "c.mp3"}}},
            dir + "/source");
  ASSERT_FALSE(HasFailure());
  const std::vector<uint8_t> before = ReadBytes(image);
  const std::string program = ShellQuote(ORVEL_BINARY) + " --order short ";
  const std::string errors = dir + "/err";
  const struct {
    const char* what;
    const char* arguments;
    const char* redirection;
    int status;
    const char* words;  // empty: nothing on standard error
    bool sorts;         // the run sorts the volume whole, and names its journal on standard error
  } cases[] = {
      {"a listing to a full device", "--list ", " >/dev/full", 4, "No space left on device", false},
      {"a listing to a closed descriptor", "--list ", " >&-", 4, "Bad file descriptor", false},
      {"a check to a full device", "--check ", " >/dev/full", 4, "No space left on device", false},
      // The reader has closed its end of the pipe before the program starts.
      {"a listing into a pipe without a reader", "--list ", "", 141, "", false},
      {"a check into a pipe without a reader", "--check ", "", 141, "", false},
      {"a run to a full device", "", " >/dev/full", 5, "No space left on device", true},
      {"a run to a closed descriptor", "", " >&-", 5, "Bad file descriptor", true},
      {"a run into a pipe without a reader", "", "", 5, "Broken pipe", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteBytes(image, before);
    const bool pipe = *c.redirection == 0;
    const std::string command = std::string("{ ") + (pipe ? "sleep 0.5; " : "") + program +
                                c.arguments + ShellQuote(image) + c.redirection + " 2>" +
                                ShellQuote(errors) + "; echo $? >" + ShellQuote(dir + "/status") +
                                "; }" + (pipe ? " | (exec 0<&-; exec sleep 2)" : "");
    RunCommand(command);
    EXPECT_EQ(ReadText(dir + "/status"), std::to_string(c.status) + "\n");
    const std::string lost =
        c.sorts ? "; the run went on to its end, and what it could not print is lost" : "";
    const std::string words = *c.words == 0
                                  ? ""
                                  : std::string("orvel-sort: standard output cannot be written: ") +
                                        c.words + lost + "\n";
    EXPECT_EQ(ReadText(errors), (c.sorts ? JournalLine(NewestJournal(), image) : "") + words);
    const std::vector<uint8_t> after = ReadBytes(image);
    EXPECT_TRUE(std::equal(after.begin(), after.begin() + 512, before.begin()));
    std::string fsck;
    EXPECT_EQ(CheckVolume(image, &fsck), 0) << fsck;
    const ProgramResult check = RunOrvelSort({"--check", image});
    EXPECT_EQ(check.status, c.sorts ? 0 : 3) << check.out << check.err;
  }
}

// -v names a directory's short path, without a drive and with the slashes of the long paths,
// only where a name of it says more than its long name: not for a folder whose short name is its
// long name in capitals.
TEST_P(CommandLine, VerboseNamesAShortPathOnlyWhereItSaysMore) {
  Make({{TreeStep::MakeDir, "Music", {}},
        {TreeStep::MakeDir, "Music/Moonbase Alpha", {}},
        {TreeStep::PutFiles, "Music/Moonbase Alpha", {"b.mp3", "a.mp3"}}});
  const ProgramResult run = RunOrvelSortAsGiven({"-v", "--check", image});
  EXPECT_EQ(run.status, 3) << run.err;
  EXPECT_EQ(run.out.substr(run.out.find(Heading(3))),
            Heading(3) + ReportLine("/", "already in order") +
                ReportLine("/Music/", "already in order") +
                ReportLine("/Music/Moonbase Alpha/", "would be sorted  [/MUSIC/MOONBA~1/]") +
                "3 directories: 1 would be sorted, 2 already in order\n");
  EXPECT_EQ(run.out.find("E:"), std::string::npos) << run.out;
}

// One row of --show's columns: the order to come, and beside it (in the column of verdicts) the
// order the entries stand in now.
std::string ShowRow(const std::string& toCome, const std::string& now) {
  std::string row = "    " + toCome;
  if (!now.empty()) row += std::string(36 - toCome.size(), ' ') + now;
  return row + "\n";
}

// --check --show shows, under each directory that would change, its entries in the order a run
// writes them (what a player then plays), beside the order they stand in now; one column where a
// name is too long for two. A run in the same order then writes exactly that order.
TEST_P(CommandLine, CheckShowsTheOrderToComeOfEachDirectoryItWouldChange) {
  const std::string longName = "A track whose name goes on and on and on.mp3";
  Make({{TreeStep::MakeDir, "Live", {}},
        {TreeStep::MakeDir, "Album", {}},
        {TreeStep::PutFiles, "Album", {"Track 10.mp3", "Track 2.mp3", "Track 1.mp3"}},
        {TreeStep::PutFiles, "Live", {"b.mp3", longName}}});
  const std::vector<uint8_t> before = ReadBytes(image);
  const std::string heading = ShowRow("the order to come:", "as it stands now:");
  const std::string expected =
      Heading(3) + ReportLine("/", "would be sorted") + heading + ShowRow("Album/", "Live/") +
      ShowRow("Live/", "Album/") + ReportLine("/Live/", "would be sorted") +
      ShowRow("the order to come:", "") + ShowRow(longName, "") + ShowRow("b.mp3", "") +
      ReportLine("/Album/", "would be sorted") + heading + ShowRow("Track 1.mp3", "Track 10.mp3") +
      ShowRow("Track 2.mp3", "Track 2.mp3") + ShowRow("Track 10.mp3", "Track 1.mp3") +
      "3 directories: 3 would be sorted\n";
  ProgramResult run = RunOrvelSortAsGiven({"--check", "--show", image});
  EXPECT_EQ(run.status, 3) << run.err;
  EXPECT_EQ(run.out, expected);
  EXPECT_EQ(run.err, "");
  // -q keeps the summary alone; without --check, --show is a wrong command line.
  run = RunOrvelSortAsGiven({"--check", "--show", "-q", image});
  EXPECT_EQ(run.out, "3 directories: 3 would be sorted\n");
  run = RunOrvelSortAsGiven({"--show", image});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err,
            "orvel-sort: --show goes with --check\nTry 'orvel-sort --help' for more "
            "information.\n");
  EXPECT_TRUE(ReadBytes(image) == before) << "a check changed the volume";

  // The run writes the order shown.
  run = RunOrvelSortAsGiven({"--no-journal", image});
  EXPECT_EQ(run.status, 0) << run.err;
  run = RunOrvelSortAsGiven({"--list", image, "Album"});
  EXPECT_EQ(run.out,
            "/Album/\nTRACK1~2.MP3        Track 1.mp3\nTRACK2~1.MP3        Track 2.mp3\n"
            "TRACK1~1.MP3        Track 10.mp3\n");
}

// orvel-sort card.img | head -1 on a card that the run writes in several batches: head goes
// away after the heading, and the run goes on all the same, to the last batch. The card is
// sorted whole and clean, the status is 5, and the journal, named on standard error, undoes
// the whole run.
TEST_F(CommandLineTest, ARunIntoHeadSortsTheWholeVolume) {
  const std::string image = dir + "/volume.img";
  MakeVolume(image, 32, 40000);
  BuildTree(image, ShuffledTree(), dir + "/source");
  ASSERT_FALSE(HasFailure());
  const std::string original = dir + "/before.img";
  CopyImage(image, original);
  const std::string out = dir + "/out";
  const std::string command = "ORVEL_TEST_BATCH_BYTES=1024 " + ShellQuote(ORVEL_TEST_BINARY) +
                              " --order short " + ShellQuote(image) + " 2>" +
                              ShellQuote(dir + "/err") + " | head -1 >" + ShellQuote(out) +
                              "; echo ${PIPESTATUS[0]} >" + ShellQuote(dir + "/status");
  RunCommand("bash -c " + ShellQuote(command));
  EXPECT_EQ(ReadText(dir + "/status"), "5\n");
  EXPECT_EQ(ReadText(out), image + ": FAT32, 5 directories\n");
  const std::string journal = NewestJournal();
  EXPECT_EQ(ReadText(dir + "/err"),
            JournalLine(journal, image) +
                "orvel-sort: standard output cannot be written: Broken pipe; the run went on to "
                "its end, and what it could not print is lost\n");
  std::string fsck;
  EXPECT_EQ(CheckVolume(image, &fsck), 0) << fsck;
  const ProgramResult check = RunOrvelSort({"--check", image});
  EXPECT_EQ(check.status, 0) << check.out;
  EXPECT_NE(check.out.find("5 directories: 5 already in order"), std::string::npos) << check.out;
  // Every batch is in the journal, marked: its undo puts the whole card back.
  JournalContents contents;
  std::string why;
  ASSERT_TRUE(ReadJournal(journal, &contents, &why)) << why;
  EXPECT_GT(contents.marks.size(), 2u) << "the run took fewer batches than the test needs";
  EXPECT_TRUE(contents.ended);
  const ProgramResult undo = RunOrvelSort({"--undo", journal, image});
  EXPECT_EQ(undo.status, 0) << undo.out << undo.err;
  EXPECT_EQ(ReadBytes(image), ReadBytes(original));
}

// Options before, between or after the operands, -- before an operand that begins with a dash,
// and the command lines that are refused with one line and a pointer to the help (exit 2,
// nothing on standard output).
TEST_F(CommandLineTest, OptionsStandAnywhereAndWrongOnesAreRefused) {
  const std::string image = dir + "/volume.img";
  MakeVolume(image, 16, 20000);
  const std::string usage = "Try 'orvel-sort --help' for more information.\n";
  const std::string listed = RunOrvelSort({"--list", image}).out;
  EXPECT_EQ(listed, "/\n");
  EXPECT_EQ(RunOrvelSort({image, "--list"}).out, listed);
  EXPECT_EQ(RunOrvelSort({"--codepage", "437", image, "-l"}).out, listed);
  EXPECT_EQ(RunOrvelSort({"--force=dirty,in-use", "--force", "changed", "-l", image}).out, listed);
  const ProgramResult dashed = RunOrvelSort({"-l", "--", "--check"});
  EXPECT_EQ(dashed.status, 1);
  EXPECT_EQ(dashed.err, "orvel-sort: cannot open --check for reading: No such file or directory\n");

  const struct {
    std::vector<std::string> arguments;
    std::string first;
  } refused[] = {
      {{"-l", "-c", image}, "orvel-sort: --list and --check cannot be used together\n"},
      {{"-p", "x", image},
       "orvel-sort: the partition number must be a number from 1 up, not 'x'\n"},
      {{"--partition=0", image},
       "orvel-sort: the partition number must be a number from 1 up, not '0'\n"},
      {{image, "--partition"}, "orvel-sort: option --partition needs a value\n"},
      {{"--codepage", "1252", image},
       "orvel-sort: code page '1252' is not known; use 437 or 850\n"},
      {{"--codepage=850x", image}, "orvel-sort: code page '850x' is not known; use 437 or 850\n"},
      {{"--order", "Name", image},
       "orvel-sort: order 'Name' is not known; use name, short, time, random or tags\n"},
      {{image, "--order"}, "orvel-sort: option --order needs a value\n"},
      {{"--lst", image}, "orvel-sort: unknown option --lst\n"},
      {{"-lx", image}, "orvel-sort: unknown option -x\n"},
      {{"--check"}, "orvel-sort: missing VOLUME\n"},
      {{"--force=dirty,clean", image},
       "orvel-sort: --force: 'clean' is not known; use changed, dirty, in-use or unfinished\n"},
      {{"--force=dirty", "--force", "in-use,", image},
       "orvel-sort: --force needs a list of names: changed, dirty, in-use, unfinished\n"},
      {{"--force=", image},
       "orvel-sort: --force needs a list of names: changed, dirty, in-use, unfinished\n"},
      {{"--force", "", image},
       "orvel-sort: --force needs a list of names: changed, dirty, in-use, unfinished\n"},
      {{image, "--force"}, "orvel-sort: option --force needs a value\n"},
      // The journal goes with the modes that write; --undo and --repair-boot take the volume
      // alone, and one at a time.
      {{"--journal", dir + "/journal", "--list", image},
       "orvel-sort: --journal goes with a sorting run or --repair-boot, which write\n"},
      {{"-c", "-j", dir + "/journal", image},
       "orvel-sort: --journal goes with a sorting run or --repair-boot, which write\n"},
      {{image, "-j", ""}, "orvel-sort: the journal needs a file name\n"},
      {{"--undo", dir + "/journal", image, "Music"}, "orvel-sort: too many arguments\n"},
      {{"--undo", dir + "/journal", "--repair-boot", image},
       "orvel-sort: --undo and --repair-boot cannot be used together\n"},
      {{"--undo", dir + "/journal"}, "orvel-sort: missing VOLUME\n"},
  };
  for (const auto& c : refused) {
    const ProgramResult run = RunOrvelSort(c.arguments);
    EXPECT_EQ(run.status, 2) << c.first;
    EXPECT_EQ(run.out, "") << c.first;
    EXPECT_EQ(run.err, c.first + usage) << c.first;
  }
  EXPECT_NE(access((dir + "/journal").c_str(), F_OK), 0) << "a refused command line made a journal";
}

}  // namespace
