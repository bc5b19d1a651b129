// End to end: the journal that a sorting run keeps when none is named, in the folder of journals
// ($XDG_STATE_HOME/orvel-sort, else ~/.local/state/orvel-sort); the pruning of a volume's old
// journals there; a folder that cannot take a journal; and a run cut off without its end (the
// test build killed with SIGKILL inside its batch, after its first write), which the next run on
// the volume finds and refuses until its undo, for a journal in the folder and one named with
// --journal FILE alike; a folder of journals that is not the user's alone, and notes and journals
// in it that are not, which no run trusts.
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "e2e/program_run.h"
#include "linux/journal/journal.h"
#include "ondisk/bytes.h"
#include "ondisk/journal_format.h"
#include "platform/posix/faults.h"
#include "support/e2e_support.h"
#include "support/support.h"
#include "support/trace.h"

namespace {

// The test's own folder above its folder of journals, and a case's environment with its '@'
// (where there is one) standing for that folder.
std::string TestHome() { return TestStateFolder().substr(0, TestStateFolder().rfind("/state/")); }
std::string InTestHome(std::string environment, const std::string& home) {
  if (environment.find('@') != std::string::npos)
    environment.replace(environment.find('@'), 1, home);
  return environment;
}

std::vector<TreeStep> SmallTree() {
  return {{TreeStep::MakeDir, "Album", {}},
          {TreeStep::MakeDir, "Notes", {}},
          {TreeStep::PutFiles, "Album", {"Zulu.mp3", "Kilo.mp3", "Bravo.mp3", "Alpha.mp3"}},
          {TreeStep::PutFiles, "Notes", {"Yellow.txt", "Blue.txt"}},
          {TreeStep::PutFiles, "", {"Omega.txt", "Delta.txt"}}};
}

bool Exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// The names in folder, sorted; none for a folder that does not exist.
std::vector<std::string> NamesIn(const std::string& folder) {
  std::string listing;
  std::vector<std::string> names;
  if (RunCommand("ls -A " + ShellQuote(folder) + " 2>/dev/null", &listing) != 0) return names;
  for (size_t start = 0; start < listing.size();) {
    const size_t end = listing.find('\n', start);
    names.push_back(listing.substr(start, end - start));
    start = end == std::string::npos ? listing.size() : end + 1;
  }
  return names;
}

// The serial number of the FAT volume in image, as a journal's name gives it: "1A2B-3C4D".
std::string SerialText(const std::vector<uint8_t>& image) {
  const bool fat32 = Get16(image.data() + 22) == 0;
  const uint32_t serial = Get32(image.data() + (fat32 ? 67 : 39));
  char text[16];
  snprintf(text, sizeof text, "%04X-%04X", serial >> 16, serial & 0xFFFF);
  return text;
}

// Kills the test build right before its nth device write.
std::string KillBeforeWrite(uint32_t nth) {
  return "interrupt:write:" + std::to_string(nth) + ":1:" + std::to_string(SIGKILL);
}

class JournalFolderTest : public TempFolderTest {
 protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    image = dir + "/card.img";
  }

  void MakeTheVolume(const VolumeKind& kind = kFat32, const std::string& options = "") {
    MakeVolume(image, kind, options);
    BuildTree(image, SmallTree(), dir + "/source");
    ASSERT_FALSE(HasFailure()) << "the volume could not be made";
    original = ReadBytes(image);
  }

  // The write before which a run is killed so that it is cut off inside its batch, one cluster
  // written and the batch neither flushed nor marked: its second write, in the trace of the same
  // run without faults on a copy (with a journal of its own, off the folder of journals).
  uint32_t WriteInsideTheBatch() {
    const std::string copy = dir + "/reference.img";
    const std::string journal = dir + "/reference.journal";
    WriteBytes(copy, ReadBytes(image));
    const ProgramResult run =
        RunOrvelSortTest(dir, {"--journal", journal, copy}, "", dir + "/reference.trace");
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    unlink(journal.c_str());
    std::vector<TracedCall> calls;
    EXPECT_TRUE(ReadTraceFile(dir + "/reference.trace", &calls));
    uint32_t writes = 0;
    for (const TracedCall& c : calls) {
      if (c.kind == LayerCall::Flush && writes < 2) {
        ADD_FAILURE() << "the batch is flushed before its second write";
        break;
      }
      if (c.kind == LayerCall::Write && ++writes == 2) return writes;
    }
    if (writes < 2) ADD_FAILURE() << "the run wrote fewer than two clusters";
    return 2;
  }

  // A run of the test build with the arguments, killed inside its batch.
  void KillInsideTheBatch(const std::vector<std::string>& arguments) {
    const uint32_t kill = WriteInsideTheBatch();
    const ProgramResult run = RunOrvelSortTest(dir, arguments, KillBeforeWrite(kill));
    ASSERT_EQ(run.status, 128 + SIGKILL) << run.out << run.err;
    ASSERT_FALSE(ReadBytes(image) == original) << "the killed run wrote nothing";
  }

  std::string image;
  std::vector<uint8_t> original;
};

// --- The journal in the folder of journals ------------------------------------------------------

struct FolderCase {
  const char* name;
  const char* environment;  // in front of the program: how the environment names the folder
  const char* folder;       // where the journals go, below the test's folder
};

void PrintTo(const FolderCase& c, std::ostream* os) { *os << c.name; }

const FolderCase kFolderCases[] = {
    {"StateHome", "", "/state/orvel-sort"},
    {"HomeAlone", "env -u XDG_STATE_HOME HOME=@/home", "/home/.local/state/orvel-sort"},
    {"RelativeStateHome", "env XDG_STATE_HOME=state HOME=@/home", "/home/.local/state/orvel-sort"},
};

class JournalFolder : public JournalFolderTest, public ::testing::WithParamInterface<FolderCase> {};

// A sorting run without --journal keeps its journal in the folder of journals, which it makes
// (mode 0700), named by the volume's serial number and the time; its last line names the journal
// and the undo, which puts the volume back byte for byte. A run that writes nothing keeps no
// journal and says nothing of one.
TEST_P(JournalFolder, KeepsTheJournalOfARunThatTheUndoItNamesPlaysBack) {
  const FolderCase& c = GetParam();
  MakeTheVolume();
  if (HasFatalFailure()) return;
  const std::string home = TestHome();
  const std::string environment = InTestHome(c.environment, home);
  if (!environment.empty()) MustRun("mkdir -p " + ShellQuote(home + "/home"));
  const std::string folder = home + c.folder;

  const ProgramResult run = RunOrvelSort({image}, environment);
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.err, "");
  const std::vector<std::string> names = NamesIn(folder);
  ASSERT_EQ(names.size(), 1u) << "the folder of journals holds no journal alone";
  const std::regex kName(SerialText(original) + "-20[0-9]{6}T[0-9]{6}Z\\.journal");
  EXPECT_TRUE(std::regex_match(names[0], kName)) << names[0];
  const std::string journal = folder + "/" + names[0];
  EXPECT_EQ(LastLine(run.out), LastLine(JournalLine(journal, image)));
  struct stat st {};
  ASSERT_EQ(stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A second run finds everything in order: no journal is kept, and none is spoken of.
  const std::vector<uint8_t> sorted = ReadBytes(image);
  const ProgramResult again = RunOrvelSort({image}, environment);
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out.find("journal"), std::string::npos) << again.out;
  EXPECT_EQ(NamesIn(folder), names);
  EXPECT_TRUE(ReadBytes(image) == sorted);

  const ProgramResult undo = RunOrvelSort({"--undo", journal, image});
  EXPECT_EQ(undo.status, 0) << undo.out << undo.err;
  EXPECT_TRUE(ReadBytes(image) == original) << "the undo did not put the volume back";
  EXPECT_EQ(NamesIn(folder), names) << "the undo changed the folder of journals";
}

INSTANTIATE_TEST_SUITE_P(Environments, JournalFolder, ::testing::ValuesIn(kFolderCases),
                         [](const ::testing::TestParamInfo<FolderCase>& c) {
                           return std::string(c.param.name);
                         });

// --- Pruning ------------------------------------------------------------------------------------

// A journal file as the folder of journals holds it: the journal in source, its end record taken
// away when unfinished.
void PlaceJournal(const std::vector<uint8_t>& source, bool unfinished, const std::string& path) {
  std::vector<uint8_t> bytes = source;
  if (unfinished) bytes.resize(bytes.size() - kJournalEndRecordBytes);
  WriteBytes(path, bytes);
}

// Thirteen finished journals of the volume (two of them of the same second, the second one
// numbered), two unfinished ones, a finished journal of another volume (another serial number)
// and one of the same serial number on a volume of another size, a file that is not a journal
// under a journal's name, a damaged journal, a folder and a symlink under journals' names: the
// next sorting run keeps the ten newest finished journals of the volume and its own, and removes
// the three oldest, nothing else; the symlink's target is not touched.
TEST_F(JournalFolderTest, KeepsTheTenNewestFinishedJournalsOfTheVolumeAndTouchesNothingElse) {
  MakeTheVolume(kFat32, "-i 1A2B3C4D");
  if (HasFatalFailure()) return;
  // Finished journals of this volume, of another one and of a volume of another size.
  const auto journalOf = [&](const std::string& volume, const std::string& name) {
    const std::string path = dir + "/" + name;
    const ProgramResult run = RunOrvelSort({"--journal", path, volume});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    return ReadBytes(path);
  };
  const std::vector<uint8_t> ours = journalOf(image, "ours.journal");
  const std::string other = dir + "/other.img";
  MakeVolume(other, kFat32, "-i 5E6F7A8B");
  BuildTree(other, SmallTree(), dir + "/other-source");
  const std::vector<uint8_t> theirs = journalOf(other, "theirs.journal");
  const std::string larger = dir + "/larger.img";
  MakeVolume(larger, 32, 48000, "-i 1A2B3C4D");
  BuildTree(larger, SmallTree(), dir + "/larger-source");
  const std::vector<uint8_t> largers = journalOf(larger, "larger.journal");
  ASSERT_FALSE(HasFailure());
  ASSERT_GT(ours.size(), size_t{kJournalEndRecordBytes});
  WriteBytes(image, original);

  const std::string folder = TestStateFolder();
  MustRun("mkdir -p " + ShellQuote(folder));
  std::vector<std::string> kept;  // what the run must leave
  std::vector<std::string> pruned;
  for (int day = 1; day <= 12; ++day) {
    char name[64];
    snprintf(name, sizeof name, "1A2B-3C4D-202612%02dT120000Z.journal", day);
    PlaceJournal(ours, false, folder + "/" + name);
    (day <= 2 ? pruned : kept).push_back(name);
  }
  // A second journal of the last second gets a number, and is newer still.
  PlaceJournal(ours, false, folder + "/1A2B-3C4D-20261212T120000Z-2.journal");
  kept.push_back("1A2B-3C4D-20261212T120000Z-2.journal");
  pruned.push_back(kept.front());
  kept.erase(kept.begin());
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
  } others[] = {
      {"1A2B-3C4D-20261101T120000Z.journal", {}},  // unfinished, older than all
      {"1A2B-3C4D-20261102T120000Z.journal", {}},  // unfinished
      {"5E6F-7A8B-20261101T120000Z.journal", theirs},
      {"1A2B-3C4D-20261103T120000Z-3.journal", largers},
      {"1A2B-3C4D-20261104T120000Z.journal", {'n', 'o', 't', '\n'}},
      {"notes.txt", {'k', 'e', 'e', 'p', '\n'}},
  };
  for (const auto& o : others) {
    if (o.bytes.empty())
      PlaceJournal(ours, true, folder + "/" + o.name);
    else
      WriteBytes(folder + "/" + o.name, o.bytes);
    kept.push_back(o.name);
  }
  // A damaged journal: one byte of its first record changed.
  std::vector<uint8_t> damaged = ours;
  damaged[JournalHeaderBytes(512) + 40] ^= 0xFF;
  WriteBytes(folder + "/1A2B-3C4D-20261105T120000Z.journal", damaged);
  kept.push_back("1A2B-3C4D-20261105T120000Z.journal");
  // A symlink to an old finished journal elsewhere, and a folder, under journals' names.
  const std::string target = dir + "/target.journal";
  PlaceJournal(ours, false, target);
  ASSERT_EQ(symlink(target.c_str(), (folder + "/1A2B-3C4D-20261001T120000Z.journal").c_str()), 0);
  kept.push_back("1A2B-3C4D-20261001T120000Z.journal");
  MustRun("mkdir " + ShellQuote(folder + "/1A2B-3C4D-20261002T120000Z.journal"));
  kept.push_back("1A2B-3C4D-20261002T120000Z.journal");

  const ProgramResult run = RunOrvelSort({image});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  std::vector<std::string> names = NamesIn(folder);
  const std::string own = NewestJournal().substr(folder.size() + 1);
  EXPECT_EQ(LastLine(run.out), LastLine(JournalLine(folder + "/" + own, image)));
  kept.push_back(own);
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(names, kept);
  for (const std::string& name : pruned) EXPECT_FALSE(Exists(folder + "/" + name)) << name;
  EXPECT_TRUE(ReadBytes(target) == ReadBytes(folder + "/1A2B-3C4D-20261212T120000Z.journal"))
      << "the symlink's target changed";
  EXPECT_TRUE(ReadBytes(folder + "/notes.txt") == std::vector<uint8_t>({'k', 'e', 'e', 'p', '\n'}));
}

// The newest finished journals of the volume are kept only as far as they come to the bound of
// bytes together (the test build's ORVEL_TEST_JOURNAL_FOLDER_BYTES standing for 64 MiB): from the
// first that does not fit on, the older ones go too; the newest, the journal of the volume's last
// run, stays whatever its size.
TEST_F(JournalFolderTest, KeepsTheNewestJournalsOnlyWithinTheirBoundOfBytes) {
  MakeTheVolume(kFat32, "-i 1A2B3C4D");
  if (HasFatalFailure()) return;
  const std::string named = dir + "/ours.journal";
  ASSERT_EQ(RunOrvelSort({"--journal", named, image}).status, 0);
  const std::vector<uint8_t> ours = ReadBytes(named);
  const std::string folder = TestStateFolder();
  MustRun("mkdir -p " + ShellQuote(folder));
  std::vector<std::string> days;
  for (int day = 1; day <= 5; ++day) {
    char name[64];
    snprintf(name, sizeof name, "1A2B-3C4D-202612%02dT120000Z.journal", day);
    PlaceJournal(ours, false, folder + "/" + name);
    days.push_back(name);
  }
  // Two and a half journals' worth: the two newest stay.
  setenv("ORVEL_TEST_JOURNAL_FOLDER_BYTES", std::to_string(ours.size() * 5 / 2).c_str(), 1);
  WriteBytes(image, original);
  ProgramResult run = RunOrvelSortTest(dir, {image}, "");
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  const std::string first = NewestJournal().substr(folder.size() + 1);
  std::vector<std::string> kept = {days[3], days[4], first};
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(NamesIn(folder), kept);
  // Less than one journal's worth: the last run's journal alone stays.
  setenv("ORVEL_TEST_JOURNAL_FOLDER_BYTES", std::to_string(ours.size() / 2).c_str(), 1);
  WriteBytes(image, original);
  run = RunOrvelSortTest(dir, {image}, "");
  unsetenv("ORVEL_TEST_JOURNAL_FOLDER_BYTES");
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  const std::string second = NewestJournal().substr(folder.size() + 1);
  ASSERT_NE(first, second);
  kept = {first, second};
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(NamesIn(folder), kept);
}

// --- A folder that cannot take a journal
// ----------------------------------------------------------

struct UnwritableCase {
  const char* name;
  const char* environment;  // in front of the program; @ stands for the test's folder
  const char* prepare;      // a shell command run first, in the test's folder
  bool asAnotherUser;       // run as nobody, to whom the folder is read-only
};

void PrintTo(const UnwritableCase& c, std::ostream* os) { *os << c.name; }

const UnwritableCase kUnwritable[] = {
    {"ReadOnlyFolder", "env XDG_STATE_HOME=@/ro", "mkdir -p ro/orvel-sort && chmod 755 . ro", true},
    {"OwnReadOnlyFolder", "env XDG_STATE_HOME=@/ro",
     "mkdir -p ro/orvel-sort && chmod 755 . ro && chmod 555 ro/orvel-sort && "
     "chown 65534:65534 ro/orvel-sort",
     true},
    {"FileInItsPlace", "env XDG_STATE_HOME=@/file", "mkdir file && echo x >file/orvel-sort", false},
    {"NoHome", "env -u XDG_STATE_HOME -u HOME", "", false},
    {"ProcHome", "env XDG_STATE_HOME=/proc/self/state", "", false},
};

class UnwritableFolder : public JournalFolderTest,
                         public ::testing::WithParamInterface<UnwritableCase> {};

// A journal that cannot be made in the folder of journals stops the run before anything is
// written: one line on standard error that names --journal FILE and --no-journal, exit status 1,
// the volume byte for byte as it was. --journal FILE sorts it with a warning that the folder
// holds no note of its journal, and --no-journal sorts it.
TEST_P(UnwritableFolder, StopsTheRunBeforeAnythingIsWritten) {
  const UnwritableCase& c = GetParam();
  if (c.asAnotherUser && geteuid() != 0) GTEST_SKIP() << "running as another user needs root";
  MakeTheVolume();
  if (HasFatalFailure()) return;
  const std::string home = TestHome();
  const std::string environment = InTestHome(c.environment, home);
  if (*c.prepare != 0) MustRun("cd " + ShellQuote(home) + " && " + c.prepare);
  std::string prefix = environment;
  if (c.asAnotherUser) {
    MustRun("chown 65534:65534 " + ShellQuote(image) + " && chmod 755 " + ShellQuote(dir));
    prefix += " setpriv --reuid 65534 --regid 65534 --clear-groups";
  }
  const ProgramResult run = RunOrvelSort({image}, prefix);
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  EXPECT_EQ(run.err.compare(0, 35, "orvel-sort: the journal of this run"), 0) << run.err;
  EXPECT_NE(run.err.find("--journal FILE"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("--no-journal"), std::string::npos) << run.err;
  EXPECT_TRUE(ReadBytes(image) == original) << "the refused run wrote";

  // A journal named with --journal FILE goes on without its note there, and says so once.
  if (!c.asAnotherUser) {
    const std::string named = dir + "/named.journal";
    const ProgramResult kept = RunOrvelSort({"--journal", named, image}, prefix);
    EXPECT_EQ(kept.status, 0) << kept.out << kept.err;
    EXPECT_EQ(std::count(kept.err.begin(), kept.err.end(), '\n'), 1) << kept.err;
    EXPECT_NE(kept.err.find("the next run on the volume will not know of it"), std::string::npos)
        << kept.err;
    EXPECT_EQ(LastLine(kept.out), LastLine(JournalLine(named, image)));
    const ProgramResult undo = RunOrvelSort({"--undo", named, image}, prefix);
    EXPECT_EQ(undo.status, 0) << undo.out << undo.err;
    EXPECT_TRUE(ReadBytes(image) == original) << "the undo did not put the volume back";
  }

  const ProgramResult without = RunOrvelSort({"--no-journal", image}, prefix);
  EXPECT_EQ(without.status, 0) << without.out << without.err;
  EXPECT_EQ(without.out.find("journal"), std::string::npos) << without.out;
  EXPECT_FALSE(ReadBytes(image) == original) << "--no-journal sorted nothing";
}

INSTANTIATE_TEST_SUITE_P(Folders, UnwritableFolder, ::testing::ValuesIn(kUnwritable),
                         [](const ::testing::TestParamInfo<UnwritableCase>& c) {
                           return std::string(c.param.name);
                         });

// --- A folder of journals, and notes and journals in it, that are not the user's alone ----------

// How the test user's name for uid reads in the program's lines: "user nobody (65534)".
std::string UserText(uid_t uid) {
  const passwd* entry = getpwuid(uid);
  const std::string number = std::to_string(uid);
  if (entry == nullptr || entry->pw_name == nullptr || entry->pw_name[0] == 0)
    return "user " + number;
  return std::string("user ") + entry->pw_name + " (" + number + ")";
}

struct NotOursCase {
  const char* name;
  const char* prepare;  // a shell command run in the folder above the folder of journals
  std::string what;     // what the folder is, after its path; @ stands for its path
  bool anotherUser;     // the case needs root, to give the folder to another user
};

void PrintTo(const NotOursCase& c, std::ostream* os) { *os << c.name; }

const NotOursCase kNotOurs[] = {
    {"SharedFolder", "mkdir -p orvel-sort && chmod 777 orvel-sort",
     " is writable by others (mode 0777); make it yours alone with chmod 700 @, ", false},
    {"StickySharedFolder", "mkdir -p orvel-sort && chmod 1777 orvel-sort",
     " is writable by others (mode 1777); make it yours alone with chmod 700 @, ", false},
    {"GroupWritableFolder", "mkdir -p orvel-sort && chmod 770 orvel-sort",
     " is writable by others (mode 0770); make it yours alone with chmod 700 @, ", false},
    {"AnotherUsersFolder", "mkdir -p orvel-sort && chmod 700 orvel-sort && chown 65534 orvel-sort",
     " is owned by " + UserText(65534) + ", not by you; ", true},
    {"AnotherUsersSharedFolder",
     "mkdir -p orvel-sort && chmod 777 orvel-sort && chown 65534:65534 orvel-sort",
     " is owned by " + UserText(65534) + ", not by you; ", true},
    {"Symlink", "mkdir -p elsewhere && chmod 700 elsewhere && ln -s elsewhere orvel-sort",
     " is a symlink; ", false},
};

class NotOursFolder : public JournalFolderTest,
                      public ::testing::WithParamInterface<NotOursCase> {};

// A folder of journals that others can write, that another user owns, or that is a symlink
// takes no journal and no note: a sorting run that would keep its journal there stops before
// anything is written, with one line that names the folder and the ways out, exit status 1, and
// the folder as it was. A listing goes on. --journal FILE sorts, and says that the folder cannot
// note its journal; --no-journal sorts; neither leaves anything in the folder.
TEST_P(NotOursFolder, TakesNoJournalAndNoNote) {
  const NotOursCase& c = GetParam();
  if (c.anotherUser && geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
  MakeTheVolume();
  if (HasFatalFailure()) return;
  const std::string folder = TestStateFolder();
  const std::string above = folder.substr(0, folder.rfind('/'));
  MustRun("mkdir -p " + ShellQuote(above) + " && cd " + ShellQuote(above) + " && " + c.prepare);
  std::string what = c.what;
  if (what.find('@') != std::string::npos) what.replace(what.find('@'), 1, folder);
  const std::string why = folder + what.substr(0, what.find(';'));

  ProgramResult run = RunOrvelSort({image});
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err,
            "orvel-sort: the journal of this run cannot be kept in the folder of "
            "journals: " +
                folder + what +
                "keep the journal elsewhere with --journal FILE, or run without one "
                "with --no-journal\n");
  EXPECT_TRUE(ReadBytes(image) == original) << "the refused run wrote";
  EXPECT_TRUE(NamesIn(folder).empty()) << "the refused run left a file in the folder";

  run = RunOrvelSort({"--list", image});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.err, "");

  const std::string named = dir + "/named.journal";
  run = RunOrvelSort({"--journal", named, image});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.err, "orvel-sort: the folder of journals cannot note " + named + " (" + why +
                         "): should this run be cut off, the next run on the volume will not "
                         "know of it\n");
  EXPECT_EQ(LastLine(run.out), LastLine(JournalLine(named, image)));
  EXPECT_TRUE(NamesIn(folder).empty()) << "a note was made in the folder";
  run = RunOrvelSort({"--undo", named, image});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_TRUE(ReadBytes(image) == original) << "the undo did not put the volume back";

  run = RunOrvelSort({"--no-journal", image});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_FALSE(ReadBytes(image) == original) << "--no-journal sorted nothing";
  EXPECT_TRUE(NamesIn(folder).empty());
}

INSTANTIATE_TEST_SUITE_P(Folders, NotOursFolder, ::testing::ValuesIn(kNotOurs),
                         [](const ::testing::TestParamInfo<NotOursCase>& c) {
                           return std::string(c.param.name);
                         });

struct PlantedCase {
  const char* name;
  bool note, journal;  // which of the two is not the user's alone
  const char* change;  // the shell command that makes it so, before the file's path
  std::string why;     // what the run says of it
};

void PrintTo(const PlantedCase& c, std::ostream* os) { *os << c.name; }

const PlantedCase kPlanted[] = {
    {"AnotherUsersNoteAndJournal", true, true, "chown 65534:65534",
     "is owned by " + UserText(65534) + ", not by you"},
    {"AnotherUsersJournal", false, true, "chown 65534:65534",
     "is owned by " + UserText(65534) + ", not by you"},
    {"AnotherUsersNote", true, false, "chown 65534:65534",
     "is owned by " + UserText(65534) + ", not by you"},
    {"NoteAndJournalWritableByOthers", true, true, "chmod 666",
     "is writable by others (mode 0666)"},
};

class PlantedJournal : public JournalFolderTest,
                       public ::testing::WithParamInterface<PlantedCase> {};

// A note and a journal in a sound folder of journals that fit the volume (left by a run on a
// copy of it that was cut off, so that the look for an unfinished run would name the journal's
// undo in its warning of a clone) but of which one is not the user's alone, as another user would
// plant them: a check and a sorting run say a line for each such file and that it is ignored, never
// name its undo, and go on; the files stay as they are.
TEST_P(PlantedJournal, IsIgnoredAndItsUndoNeverNamed) {
  const PlantedCase& c = GetParam();
  if (geteuid() != 0) GTEST_SKIP() << "giving files to another user needs root";
  MakeTheVolume();
  if (HasFatalFailure()) return;
  const std::string copy = dir + "/copy.img";
  WriteBytes(copy, original);
  const ProgramResult killed =
      RunOrvelSortTest(dir, {copy}, KillBeforeWrite(WriteInsideTheBatch()));
  ASSERT_EQ(killed.status, 128 + SIGKILL) << killed.out << killed.err;
  const std::string folder = TestStateFolder();
  const std::string journal = NewestJournal();
  ASSERT_FALSE(journal.empty()) << "the killed run left no journal";
  std::string note;
  for (const std::string& name : NamesIn(folder))
    if (name.compare(0, 11, "unfinished-") == 0) note = name;
  ASSERT_FALSE(note.empty()) << "the killed run left no note";
  // As the user's own, the pair is named: a check of the volume (to the note, a clone of the card
  // that the run was cut off on) warns of that run with the journal's undo.
  ProgramResult run = RunOrvelSort({"--check", image});
  ASSERT_NE(run.status, 1) << run.out << run.err;
  ASSERT_NE(run.err.find("--undo " + journal), std::string::npos) << run.err;

  if (c.note) MustRun(std::string(c.change) + " " + ShellQuote(folder + "/" + note));
  if (c.journal) MustRun(std::string(c.change) + " " + ShellQuote(journal));
  const std::vector<uint8_t> planted = ReadBytes(journal);
  std::string lines;
  if (c.journal)
    lines += "orvel-sort: the journal " + journal.substr(folder.size() + 1) + " in " + folder +
             " " + c.why + ": it is ignored\n";
  if (c.note)
    lines += "orvel-sort: the note " + note + " in " + folder + " " + c.why + ": it is ignored\n";

  run = RunOrvelSort({"--check", image});
  EXPECT_NE(run.status, 1) << run.out << run.err;
  EXPECT_EQ(run.err, lines);
  run = RunOrvelSort({image});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.err, lines);
  EXPECT_EQ(run.out.find(journal), std::string::npos) << run.out;
  EXPECT_FALSE(ReadBytes(image) == original) << "the run sorted nothing";
  const std::string own = NewestJournal();
  EXPECT_NE(own, journal);
  EXPECT_EQ(LastLine(run.out), LastLine(JournalLine(own, image)));
  EXPECT_TRUE(ReadBytes(journal) == planted) << "the planted journal changed";
  EXPECT_TRUE(Exists(folder + "/" + note)) << "the planted note was removed";
}

INSTANTIATE_TEST_SUITE_P(Files, PlantedJournal, ::testing::ValuesIn(kPlanted),
                         [](const ::testing::TestParamInfo<PlantedCase>& c) {
                           return std::string(c.param.name);
                         });

// --- A run cut off without its end
// ----------------------------------------------------------------

struct CutCase {
  const char* name;
  bool named;  // the journal given with --journal FILE, found through the folder's note
  VolumeKind kind;
};

void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

const CutCase kCuts[] = {
    {"InTheFolderFat32", false, kFat32},
    {"InTheFolderFat16", false, kFat16},
    {"NamedFat32", true, kFat32},
};

class CutOffRun : public JournalFolderTest, public ::testing::WithParamInterface<CutCase> {};

// A run killed inside its batch leaves its journal without its end (the batch not marked), and
// the volume looking whole. The next sorting run on the volume writes nothing and names the undo,
// exit status 1; a check warns and goes on; --force=unfinished sorts (on a copy). The undo it names
// puts the volume back byte for byte, and then the next run sorts as usual.
TEST_P(CutOffRun, StopsTheNextRunUntilItsUndo) {
  const CutCase& c = GetParam();
  MakeTheVolume(c.kind);
  if (HasFatalFailure()) return;
  const std::string named = dir + "/cut run.journal";  // a name that the undo must quote
  std::vector<std::string> arguments = {image};
  if (c.named) arguments = {"--journal", named, image};
  KillInsideTheBatch(arguments);
  if (HasFatalFailure()) return;
  const std::string journal = c.named ? named : NewestJournal();
  ASSERT_FALSE(journal.empty()) << "the killed run left no journal in the folder";
  const std::string undo = "orvel-sort --undo '" + journal + "' " + image;
  const std::string quotedUndo = c.named ? undo : "orvel-sort --undo " + journal + " " + image;
  const std::vector<uint8_t> cut = ReadBytes(image);

  ProgramResult run = RunOrvelSort({image});
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "orvel-sort: a run on " + image +
                         " was cut off before its end, and what it wrote is still on the volume; "
                         "this run has written nothing: put the volume back first: " +
                         quotedUndo + "\n");
  EXPECT_TRUE(ReadBytes(image) == cut) << "the refused run wrote";
  run = RunOrvelSort({"--journal", dir + "/another.journal", image});
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_FALSE(Exists(dir + "/another.journal"));

  run = RunOrvelSort({"--check", image});
  EXPECT_NE(run.status, 1) << run.err;
  EXPECT_EQ(run.err, "orvel-sort: a run on " + image +
                         " was cut off before its end; to put the volume back as it was before "
                         "that run: " +
                         quotedUndo + "\n");
  EXPECT_TRUE(ReadBytes(image) == cut) << "the check wrote";

  // Forced on a copy (with the folder as it was, kept aside): the copy is sorted, the note goes
  // and the journal stays, so that the next run on the copy goes on without being told.
  const std::string copy = dir + "/forced.img";
  WriteBytes(copy, cut);
  const std::string aside = dir + "/folder-aside";
  MustRun("cp -a " + ShellQuote(TestStateFolder()) + " " + ShellQuote(aside));
  run = RunOrvelSort({"--force=unfinished", "--no-journal", copy});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.err.find("sorted all the same, as --force=unfinished asks\n"), std::string::npos)
      << run.err;
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  EXPECT_TRUE(Exists(journal));
  run = RunOrvelSort({"--no-journal", copy});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.err, "");
  MustRun("rm -rf " + ShellQuote(TestStateFolder()) + " && mv " + ShellQuote(aside) + " " +
          ShellQuote(TestStateFolder()));

  // The undo that the refusal names, run as given.
  std::string output;
  EXPECT_EQ(RunCommand("setsid -w " + ShellQuote(ORVEL_BINARY) +
                           undo.substr(std::string("orvel-sort").size()) + " </dev/null",
                       &output),
            0)
      << output;
  EXPECT_TRUE(ReadBytes(image) == original) << "the undo did not put the volume back";
  EXPECT_TRUE(Exists(journal)) << "the undo removed the journal";
  run = RunOrvelSort({image});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_FALSE(ReadBytes(image) == original) << "the run after the undo sorted nothing";
}

INSTANTIATE_TEST_SUITE_P(Journals, CutOffRun, ::testing::ValuesIn(kCuts),
                         [](const ::testing::TestParamInfo<CutCase>& c) {
                           return std::string(c.param.name);
                         });

// A journal left without its end by a run on another volume (another serial number), or on this
// volume before it changed (a file copied into the folder that the run had begun to write, so
// that its sectors hold neither what the run found nor what it wrote), does not stop a run; -v
// says why of the second.
TEST_F(JournalFolderTest, AnUnfinishedJournalThatDoesNotFitTheVolumeStopsNothing) {
  MakeTheVolume(kFat32, "-i 11112222");
  if (HasFatalFailure()) return;
  KillInsideTheBatch({image});
  if (HasFatalFailure()) return;
  const std::string journal = NewestJournal();
  ASSERT_FALSE(journal.empty());
  const std::vector<uint8_t> cut = ReadBytes(image);

  // Another card: the same tree, another serial number.
  const std::string other = dir + "/other.img";
  MakeVolume(other, kFat32, "-i 33334444");
  BuildTree(other, SmallTree(), dir + "/other-source");
  ProgramResult run = RunOrvelSort({"--no-journal", other});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.err, "");

  // This card, changed since: the folders that the run may have written first get a new file.
  const std::vector<TreeStep> more = {{TreeStep::PutFiles, "Album", {"Added later.txt"}},
                                      {TreeStep::PutFiles, "Notes", {"Added later.txt"}}};
  BuildTree(image, more, dir + "/more-source");
  run = RunOrvelSort({"-v", "--no-journal", image});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_NE(run.out.find("The journal " + journal + " of a run that was cut off is not " + image +
                         "'s now ("),
            std::string::npos)
      << run.out;
  EXPECT_FALSE(ReadBytes(image) == cut);
}

// --- A cut-off run and a dirty flag set since --------------------------------------------------

// The notes of unfinished runs in the folder of journals.
std::vector<std::string> NotesIn(const std::string& folder) {
  std::vector<std::string> notes;
  for (const std::string& name : NamesIn(folder))
    if (name.compare(0, 11, "unfinished-") == 0) notes.push_back(folder + "/" + name);
  return notes;
}

// The words that follow the undo when the volume of a cut-off run is marked dirty.
const char kDirtyWords[] =
    " (the volume is marked as not cleanly unmounted by that run or by a mount since: undo before "
    "any file system check, after which the journal could not put the volume back)";

// How a mount marks a FAT volume: the dirty bit of the boot sector (as Linux sets it), or the
// clean-shutdown bit of FAT[1] cleared in every FAT (as another system's mount leaves it).
enum class MountMark { DirtyBit, CleanBitCleared };

struct MarkedCase {
  const char* name;
  VolumeKind kind;
  MountMark mark;
};

void PrintTo(const MarkedCase& c, std::ostream* os) { *os << c.name; }

const MarkedCase kMarked[] = {
    {"Fat16DirtyBit", kFat16, MountMark::DirtyBit},
    {"Fat32DirtyBit", kFat32, MountMark::DirtyBit},
    {"Fat16CleanBitCleared", kFat16, MountMark::CleanBitCleared},
    {"Fat32CleanBitCleared", kFat32, MountMark::CleanBitCleared},
};

// The bytes of image marked as the mount marks them.
std::vector<uint8_t> Marked(std::vector<uint8_t> image, MountMark mark) {
  const bool fat32 = Get16(image.data() + 22) == 0;
  if (mark == MountMark::DirtyBit) {
    image[fat32 ? 65 : 37] |= 0x01;
    return image;
  }
  const uint64_t sector = Get16(image.data() + 11);
  const uint64_t fat = Get16(image.data() + 14) * sector;
  const uint64_t fatBytes = (fat32 ? Get32(image.data() + 36) : Get16(image.data() + 22)) * sector;
  for (uint32_t n = 0; n < image[16]; ++n)  // bit 15 (FAT16) or 27 (FAT32) of FAT[1]
    image[fat + n * fatBytes + (fat32 ? 7 : 3)] &= fat32 ? 0xF7 : 0x7F;
  return image;
}

class MarkedAfterTheCut : public JournalFolderTest,
                          public ::testing::WithParamInterface<MarkedCase> {};

// A run killed inside its batch, and then the card marked dirty as a mount marks it: the next
// sorting run still finds the cut-off run, names its undo first and says where the dirty flag
// comes from, exit status 1, nothing written; --force=dirty does not lift that; a check warns in
// the same words. The undo still puts the volume back (the boot sector as the run found it; a
// mark in FAT[1], which the journal does not keep, stays) and removes the note.
TEST_P(MarkedAfterTheCut, StillStopsTheNextRunUntilItsUndo) {
  const MarkedCase& c = GetParam();
  MakeTheVolume(c.kind);
  if (HasFatalFailure()) return;
  KillInsideTheBatch({image});
  if (HasFatalFailure()) return;
  const std::string journal = NewestJournal();
  ASSERT_FALSE(journal.empty());
  std::vector<uint8_t> cut = ReadBytes(image);
  ASSERT_TRUE(std::equal(cut.begin(), cut.begin() + 512, original.begin()))
      << "the cut-off run left sector 0 blank: no mount could mark it";
  const std::vector<uint8_t> marked = Marked(cut, c.mark);
  ASSERT_FALSE(marked == cut);
  WriteBytes(image, marked);
  ASSERT_EQ(NotesIn(TestStateFolder()).size(), 1u);
  const std::string undo = "orvel-sort --undo " + journal + " " + image;
  const std::string refusal = "orvel-sort: a run on " + image +
                              " was cut off before its end, and what it wrote is still on the "
                              "volume; this run has written nothing: put the volume back first: " +
                              undo + kDirtyWords + "\n";

  for (const std::vector<std::string>& arguments : {std::vector<std::string>{image},
                                                    {"--force=dirty", image},
                                                    {"-v", "--force=dirty", image}}) {
    const ProgramResult run = RunOrvelSort(arguments);
    EXPECT_EQ(run.status, 1) << arguments[0] << run.out << run.err;
    EXPECT_EQ(run.out, "") << arguments[0];
    EXPECT_EQ(run.err, refusal) << arguments[0];
    EXPECT_TRUE(ReadBytes(image) == marked) << arguments[0] << ": the refused run wrote";
  }
  ProgramResult run = RunOrvelSort({"--check", image});
  EXPECT_NE(run.status, 1) << run.err;
  EXPECT_EQ(run.err.substr(0, run.err.find('\n') + 1),
            "orvel-sort: a run on " + image +
                " was cut off before its end; to put the volume back as it was before that run: " +
                undo + kDirtyWords + "\n");
  EXPECT_TRUE(ReadBytes(image) == marked) << "the check wrote";

  run = RunOrvelSort({"--undo", journal, image});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("The volume is as it was before the journaled run."), std::string::npos)
      << run.out;
  EXPECT_TRUE(ReadBytes(image) ==
              (c.mark == MountMark::DirtyBit ? original : Marked(original, c.mark)))
      << "the undo did not put the volume back";
  EXPECT_TRUE(NotesIn(TestStateFolder()).empty()) << "the undo left the note";
  if (c.mark == MountMark::DirtyBit) {
    run = RunOrvelSort({"--no-journal", image});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.err, "");
  }
}

INSTANTIATE_TEST_SUITE_P(Journals, MarkedAfterTheCut, ::testing::ValuesIn(kMarked),
                         [](const ::testing::TestParamInfo<MarkedCase>& c) {
                           return std::string(c.param.name);
                         });

// A run cut off on the partition of a whole disk, whose boot sector is then found blank (as an
// earlier version's guard left it while a directory was written): the next run names the undo
// before it says anything of the blank sector, and a check and a listing warn before they refuse
// it; the undo puts the disk back byte for byte.
TEST_F(JournalFolderTest, ARunCutOffOnAPartitionIsFoundBeforeItsBlankBootSectorIsRefused) {
  constexpr uint64_t kStart = 2048;
  image = dir + "/disk.img";
  MakeDisk(image, 64, "label: dos\nstart=2048, size=81920, type=c\n");
  FormatPartition(image, 32, kStart, 40960, "-s 1");
  BuildTree(PartitionSpec(image, kStart), SmallTree(), dir + "/source");
  ASSERT_FALSE(HasFailure()) << "the disk could not be made";
  original = ReadBytes(image);
  KillInsideTheBatch({image});
  if (HasFatalFailure()) return;
  const std::string journal = NewestJournal();
  ASSERT_FALSE(journal.empty());
  std::vector<uint8_t> blank = ReadBytes(image);
  std::fill(blank.begin() + kStart * 512, blank.begin() + (kStart + 1) * 512, 0);
  WriteBytes(image, blank);

  const std::string undo = "orvel-sort --undo " + journal + " " + image;
  const std::string what = "orvel-sort: a run on " + image + " was cut off before its end";
  ProgramResult run = RunOrvelSort({image});
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, what +
                         ", and what it wrote is still on the volume; this run has written "
                         "nothing: put the volume back first: " +
                         undo + "\n");
  for (const char* mode : {"--check", "--list"}) {
    run = RunOrvelSort({mode, image});
    EXPECT_EQ(run.status, 1) << mode << run.out << run.err;
    EXPECT_EQ(run.err, what + "; to put the volume back as it was before that run: " + undo +
                           "\norvel-sort: sector 0 of partition 1 of " + image +
                           " is blank (all zeros): it holds no file system, or its boot sector "
                           "is lost. For a FAT volume, orvel-sort --repair-boot " +
                           image +
                           " brings the boot sector back from the FAT32 backup or from a "
                           "journal; see orvel-sort(1), \"A LOST BOOT SECTOR\"\n")
        << mode;
  }
  EXPECT_TRUE(ReadBytes(image) == blank) << "a refused run wrote";
  run = RunOrvelSort({"--undo", journal, image});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_TRUE(ReadBytes(image) == original) << "the undo did not put the disk back";
  EXPECT_TRUE(NotesIn(TestStateFolder()).empty());
}

// --- Clones of a card ---------------------------------------------------------------------------

// The absolute path of a file, every symlink resolved, as the program names an image file.
std::string RealPath(const std::string& path) {
  char* resolved = realpath(path.c_str(), nullptr);
  const std::string text = resolved != nullptr ? resolved : path;
  free(resolved);
  return text;
}

// Two images cloned from one card (a copy made before the run) and a run on the first one killed
// inside its batch. A run on the clone, which holds nothing of what that run wrote, is warned of
// that run, with its undo, and not refused: a check goes on, and the undo on the clone writes
// nothing and keeps the first card's note, saying which card the journal was made on. The first
// card stays stopped until its own undo, which removes the note. A sorting run on the clone then
// sorts it, warned in the same way. A copy of the torn card, though, is that run's volume on
// another medium, and is refused as the card is.
TEST_F(JournalFolderTest, AClonesRunIsWarnedOfTheCardsCutOffRunAndKeepsItsNote) {
  MakeTheVolume();
  if (HasFatalFailure()) return;
  const std::string clone = dir + "/clone.img";
  WriteBytes(clone, original);
  KillInsideTheBatch({image});
  if (HasFatalFailure()) return;
  const std::string journal = NewestJournal();
  ASSERT_FALSE(journal.empty());
  const std::vector<uint8_t> cut = ReadBytes(image);
  const std::vector<std::string> notes = NotesIn(TestStateFolder());
  ASSERT_EQ(notes.size(), 1u);
  const std::vector<uint8_t> note = ReadBytes(notes[0]);
  const std::string made = "its journal " + journal + " was made on the image file " +
                           RealPath(image) + ", and this is the image file " + RealPath(clone);
  const std::string warning = "orvel-sort: a run on another card of the same serial number " +
                              SerialText(original) + " was cut off before its end: " + made;
  const std::string cardUndo = "orvel-sort --undo " + journal + " " + image;
  const std::string cloneUndo = "orvel-sort --undo " + journal + " " + clone;
  const std::string refusal = "orvel-sort: a run on " + image +
                              " was cut off before its end, and what it wrote is still on the "
                              "volume; this run has written nothing: put the volume back first: " +
                              cardUndo + "\n";

  ProgramResult run = RunOrvelSort({"--check", clone});
  EXPECT_EQ(run.status, 3) << run.out << run.err;
  EXPECT_EQ(run.err, warning + "; if this is that card, put it back as it was before that run: " +
                         cloneUndo + "\n");
  EXPECT_TRUE(ReadBytes(clone) == original) << "the check wrote";

  // The undo on the clone: nothing to write, the card's note kept.
  run = RunOrvelSort({"--undo", journal, clone});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_NE(run.out.find("The journal " + journal + " was made on the image file " +
                         RealPath(image) + ", and this is the image file " + RealPath(clone) +
                         ": its note stays, so that a run on that card is still stopped until "
                         "its own undo.\n"),
            std::string::npos)
      << run.out;
  EXPECT_TRUE(ReadBytes(clone) == original);
  EXPECT_EQ(NotesIn(TestStateFolder()), notes);
  EXPECT_TRUE(ReadBytes(notes[0]) == note) << "the note changed";
  run = RunOrvelSort({image});
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_EQ(run.err, refusal);
  EXPECT_TRUE(ReadBytes(image) == cut) << "the refused run wrote";

  // A copy of the torn card holds what the run wrote: refused as the card is.
  const std::string torn = dir + "/torn copy.img";
  WriteBytes(torn, cut);
  run = RunOrvelSort({"--no-journal", torn});
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_EQ(run.err,
            "orvel-sort: a run on " + torn +
                " was cut off before its end, and what it wrote is still on the volume; this run "
                "has written nothing: put the volume back first: orvel-sort --undo " +
                journal + " '" + torn + "'\n");
  EXPECT_TRUE(ReadBytes(torn) == cut);

  // A sorting run on the clone sorts it, warned; the card's note stays.
  run = RunOrvelSort({"--no-journal", clone});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.err, warning +
                         "; this run goes on all the same; if this is that card, undo this run "
                         "first and then that one: " +
                         cloneUndo + "\n");
  EXPECT_FALSE(ReadBytes(clone) == original) << "the clone was not sorted";
  EXPECT_EQ(NotesIn(TestStateFolder()), notes);

  // The card's own undo puts it back and removes the note.
  run = RunOrvelSort({"--undo", journal, image});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.out.find("its note stays"), std::string::npos) << run.out;
  EXPECT_TRUE(ReadBytes(image) == original) << "the undo did not put the card back";
  EXPECT_TRUE(NotesIn(TestStateFolder()).empty());
  run = RunOrvelSort({"--no-journal", image});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.err, "");
}

// A note made by an earlier version holds the journal's path alone, and names no medium: a run on
// a clone is then refused as before, and its undo removes the note.
TEST_F(JournalFolderTest, ANoteWithoutItsMediumStopsEveryVolumeThatFitsItsJournal) {
  MakeTheVolume();
  if (HasFatalFailure()) return;
  const std::string clone = dir + "/clone.img";
  WriteBytes(clone, original);
  KillInsideTheBatch({image});
  if (HasFatalFailure()) return;
  const std::string journal = NewestJournal();
  const std::vector<std::string> notes = NotesIn(TestStateFolder());
  ASSERT_EQ(notes.size(), 1u);
  const std::string text = journal + "\n";
  WriteBytes(notes[0], std::vector<uint8_t>(text.begin(), text.end()));

  ProgramResult run = RunOrvelSort({clone});
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_EQ(run.err,
            "orvel-sort: a run on " + clone +
                " was cut off before its end, and what it wrote is still on the volume; this run "
                "has written nothing: put the volume back first: orvel-sort --undo " +
                journal + " " + clone + "\n");
  EXPECT_TRUE(ReadBytes(clone) == original);
  run = RunOrvelSort({"--undo", journal, clone});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_TRUE(NotesIn(TestStateFolder()).empty());
}

// --journal FILE and --no-journal together, and --no-journal with a mode that keeps no journal,
// are wrong command lines.
TEST_F(JournalFolderTest, NoJournalGoesWithASortingRunAlone) {
  MakeTheVolume();
  if (HasFatalFailure()) return;
  const struct {
    std::vector<std::string> arguments;
    std::string problem;
  } cases[] = {
      {{"--journal", dir + "/j", "--no-journal", image},
       "--journal and --no-journal cannot be used together"},
      {{"--no-journal", "--check", image}, "--no-journal goes with a sorting run"},
      {{"--undo", dir + "/j", "--no-journal", image}, "--no-journal goes with a sorting run"},
  };
  for (const auto& c : cases) {
    const ProgramResult run = RunOrvelSort(c.arguments);
    EXPECT_EQ(run.status, 2) << c.problem;
    EXPECT_EQ(run.err,
              "orvel-sort: " + c.problem + "\nTry 'orvel-sort --help' for more information.\n");
    EXPECT_TRUE(ReadBytes(image) == original);
  }
  EXPECT_TRUE(NamesIn(TestStateFolder()).empty());
}

// A run killed after its journal was made and noted but before its first record (the third call
// on its journal: the header's write, its flush, then the note and the first record's write) left
// a journal that holds nothing to put back, and its note. A check passes them by; the next
// sorting run on the volume removes both, says so in one line and sorts. With --journal FILE, the
// note goes and the file named stays.
TEST_F(JournalFolderTest, AJournalWithoutARecordAndItsNoteAreClearedByTheNextRun) {
  MakeTheVolume();
  if (HasFatalFailure()) return;
  const std::string killAtTheFirstRecord = "interrupt:journal:3:1:" + std::to_string(SIGKILL);
  for (const bool named : {false, true}) {
    SCOPED_TRACE(named ? "--journal FILE" : "the folder of journals");
    WriteBytes(image, original);
    const std::string file = dir + "/named.journal";
    std::vector<std::string> arguments = {image};
    if (named) arguments = {"--journal", file, image};
    const ProgramResult killed = RunOrvelSortTest(dir, arguments, killAtTheFirstRecord);
    ASSERT_EQ(killed.status, 128 + SIGKILL) << killed.out << killed.err;
    ASSERT_TRUE(ReadBytes(image) == original) << "the killed run wrote";
    const std::string journal = named ? file : NewestJournal();
    ASSERT_FALSE(journal.empty());
    ASSERT_EQ(NotesIn(TestStateFolder()).size(), 1u);

    const ProgramResult check = RunOrvelSort({"--check", image});
    EXPECT_EQ(check.status, 3) << check.out << check.err;
    EXPECT_EQ(check.err, "");
    EXPECT_EQ(NotesIn(TestStateFolder()).size(), 1u) << "the check removed the note";

    const ProgramResult run = RunOrvelSort({image});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.err, "");
    const std::string said =
        "The journal " + journal +
        " of a run that was cut off before its first write holds nothing to put back: " +
        (named ? "its note is removed, and the journal is left where it is.\n"
               : "it is removed, with its note.\n");
    EXPECT_EQ(run.out.substr(0, said.size()), said) << run.out;
    EXPECT_TRUE(NotesIn(TestStateFolder()).empty()) << "the note stayed";
    // The run's own journal may take the same name within the same second: the file there now,
    // if any, is told by its records.
    JournalContents there;
    std::string why;
    const bool empty = ReadJournal(journal, &there, &why) && there.records.empty();
    EXPECT_EQ(empty, named);
    EXPECT_FALSE(ReadBytes(image) == original) << "the run did not sort";
    // The run's own journal is the one journal of the folder now.
    EXPECT_EQ(JournalsKept().size(), 1u);
    if (named) unlink(file.c_str());
    ASSERT_EQ(RunOrvelSort({"--undo", NewestJournal(), image}).status, 0);
    for (const std::string& kept : JournalsKept()) unlink(kept.c_str());
  }
}

// --undo-last and --journals after two runs on one card (the first on /Album alone, the second
// on the whole card) and one on another card: --journals lists the card's own journals alone,
// newest first; --undo-last undoes the second run, then the first, each named, and then finds
// nothing left to undo; the other card's journal is never taken.
TEST_F(JournalFolderTest, UndoLastUndoesTheNewestRunOfTheVolumeAndJournalsListsThem) {
  MakeTheVolume();
  if (HasFatalFailure()) return;
  const std::string other = dir + "/other.img";
  MakeVolume(other, kFat16);
  BuildTree(other, SmallTree(), dir + "/other-source");
  ASSERT_FALSE(HasFailure());
  const std::vector<uint8_t> otherBefore = ReadBytes(other);

  ProgramResult none = RunOrvelSort({"--journals", image});
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_NE(none.out.find("keeps no journal of " + image), std::string::npos) << none.out;
  EXPECT_EQ(RunOrvelSort({"--undo-last", image}).status, 1);

  ASSERT_EQ(RunOrvelSort({image, "Album"}).status, 0);
  const std::string first = NewestJournal();
  const std::vector<uint8_t> afterFirst = ReadBytes(image);
  ASSERT_FALSE(afterFirst == original);
  ASSERT_EQ(RunOrvelSort({image}).status, 0);
  const std::string second = NewestJournal();
  ASSERT_NE(second, first);
  ASSERT_EQ(RunOrvelSort({other}).status, 0);
  // The journals of the two cards are told by their serial numbers, not by their times.
  std::string others;
  for (const std::string& kept : JournalsKept())
    if (kept != first && kept != second) others = kept;
  ASSERT_FALSE(ReadBytes(other) == otherBefore);

  const std::regex listed("(\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d UTC)  (.*)\n  (.*)\n");
  auto entries = [&](const std::string& text) {
    std::vector<std::pair<std::string, std::string>> found;  // path, what it covers and is
    for (std::sregex_iterator it(text.begin(), text.end(), listed), end; it != end; ++it)
      found.emplace_back((*it)[3], (*it)[2]);
    return found;
  };
  ProgramResult journals = RunOrvelSort({"--journals", image});
  EXPECT_EQ(journals.status, 0) << journals.err;
  EXPECT_EQ(journals.out.find("The journals of " + image + " in " + TestStateFolder() +
                              ", newest first:\n"),
            0u)
      << journals.out;
  using Entries = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(entries(journals.out), (Entries{{second, "2 directories (2 sectors), finished"},
                                            {first, "1 directory (1 sector), finished"}}))
      << journals.out;

  ProgramResult undo = RunOrvelSort({"--undo-last", image});
  EXPECT_EQ(undo.status, 0) << undo.out << undo.err;
  EXPECT_EQ(undo.out.find("The newest journal of " + image + " is " + second + ", of the run of "),
            0u)
      << undo.out;
  EXPECT_EQ(LastLine(undo.out), "The volume is as it was before the journaled run.");
  EXPECT_TRUE(ReadBytes(image) == afterFirst) << "the undo of the second run";
  journals = RunOrvelSort({"--journals", image});
  EXPECT_EQ(entries(journals.out), (Entries{{second, "2 directories (2 sectors), undone"},
                                            {first, "1 directory (1 sector), finished"}}))
      << journals.out;

  undo = RunOrvelSort({"--undo-last", image});
  EXPECT_EQ(undo.status, 0) << undo.out << undo.err;
  EXPECT_EQ(undo.out.find("The newest journal of " + image + " is " + first + ", of the run of "),
            0u)
      << undo.out;
  EXPECT_TRUE(ReadBytes(image) == original) << "the undo of the first run";

  undo = RunOrvelSort({"--undo-last", image});
  EXPECT_EQ(undo.status, 1);
  EXPECT_EQ(undo.err, "orvel-sort: every journal of " + image + " in " + TestStateFolder() +
                          " is undone already; nothing was written; orvel-sort --journals " +
                          image + " lists them\n");
  EXPECT_TRUE(ReadBytes(image) == original);

  // The other card: its own journal alone, and its run still on it.
  journals = RunOrvelSort({"--journals", other});
  EXPECT_EQ(entries(journals.out).size(), 1u) << journals.out;
  EXPECT_EQ(entries(journals.out).at(0).first, others) << journals.out;
  EXPECT_FALSE(ReadBytes(other) == otherBefore);
}

}  // namespace
