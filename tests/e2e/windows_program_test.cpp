// End to end under wine: the Windows program's whole job on a volume made by mkfs.fat and mtools.
// A wine prefix of the test's own maps the volume as drive E: twice over: the raw device \\.\E:
// is the image file (dosdevices/e::), and the drive's folders are a host folder that mirrors the
// volume's directories under the short names the volume gives them (dosdevices/e:), which is
// what a Windows listing of the volume shows the program. The program lies in E:\MUSIC and sorts
// that directory and everything below it; the volume is then judged by the tests' own reader,
// fsck.fat and mtools. ORVEL_WINDOWS_PROGRAM names the orvel-sort.exe to run (scripts/test sets
// it after the Windows build); without it the test is skipped.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/e2e_support.h"
#include "support/fat_reader.h"
#include "support/support.h"

namespace {

const char* WindowsProgramPath() {
  const char* path = getenv("ORVEL_WINDOWS_PROGRAM");
  return path != nullptr && *path != 0 ? path : nullptr;
}

// The environment of every wine command: the test's prefix, no debug channels and no offer to
// install .NET or HTML support, unless the caller chose otherwise.
std::string Wine(const std::string& prefix, const std::string& command) {
  return "WINEPREFIX=" + ShellQuote(prefix) +
         " WINEDEBUG=\"${WINEDEBUG--all}\" "
         "WINEDLLOVERRIDES=\"${WINEDLLOVERRIDES-mscoree,mshtml=}\" " +
         command;
}

std::string WithoutCarriageReturns(std::string text) {
  text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
  return text;
}

std::vector<std::string> Split(const std::string& path, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start < path.size()) {
    size_t end = path.find(separator, start);
    if (end == std::string::npos) end = path.size();
    if (end > start) parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// A wine prefix made once per run of the test program and shared by its cases, ended with every
// wine process of it when the cases are done. All wine commands write to files, never to a pipe of
// the test or of ctest, which a wine server left behind would keep open.
struct WinePrefix {
  std::string root;     // temporary folder that holds the prefix and its logs
  std::string path;     // the prefix
  std::string problem;  // why it could not be made
};
WinePrefix winePrefix;

void MakeWinePrefix() {
  winePrefix.root = MakeTempDir();
  winePrefix.path = winePrefix.root + "/prefix";
  const std::string log = winePrefix.root + "/wineboot.log";
  const int status = RunCommand(Wine(winePrefix.path, "timeout -k 10 180 setsid -w wineboot -i >" +
                                                          ShellQuote(log) + " 2>&1 </dev/null"));
  RunCommand(Wine(winePrefix.path, "timeout -k 10 60 setsid -w wineserver -w >/dev/null 2>&1"));
  if (status != 0 || access((winePrefix.path + "/system.reg").c_str(), F_OK) != 0)
    winePrefix.problem = "wineboot -i could not make a prefix (status " + std::to_string(status) +
                         "):\n" + ReadText(log);
}

void EndWinePrefix() {
  if (winePrefix.root.empty()) return;
  RunCommand(Wine(winePrefix.path, "timeout -k 10 60 wineserver -k >/dev/null 2>&1"));
  RunCommand(Wine(winePrefix.path, "timeout -k 10 60 wineserver -w >/dev/null 2>&1"));
  RemoveTree(winePrefix.root);
  winePrefix = WinePrefix{};
}

// 512-byte clusters: the album folders span several; 2 KiB clusters, the first level in the
// root region.
const VolumeKind kWineCases[] = {kFat32Cluster512, kFat16};

const char* const kTitles[] = {"Yankee", "Alpha",  "Quebec",  "Mike",  "Echo",    "Sierra",
                               "Bravo",  "Kilo",   "Uniform", "Golf",  "Charlie", "Zulu",
                               "Hotel",  "Papa",   "X-ray",   "Delta", "Lima",    "Foxtrot",
                               "Tango",  "India",  "Romeo",   "Oscar", "Juliett", "Victor",
                               "Amber",  "Yellow", "Silver",  "Cobalt"};

// A music collection copied in shuffled order: album folders of long names, two of them alike
// at the start (their short names differ only in the numeric tail), a nested folder two levels
// deep, a folder whose files begin with digits (left as it is), a folder whose name has no long
// form, a folder whose long name begins with a full stop (not sorted), deleted files, and
// neighbours of MUSIC that must stay as they are. The directories have ASCII names, so that
// wine lists their short names as the volume stores them.
std::vector<TreeStep> CollectionSteps() {
  std::vector<TreeStep> s;
  AddFiles(&s, "", {"Zebra notes.txt", "MUSIC.MP3"});
  AddDir(&s, "MUSICBOX");
  AddFiles(&s, "MUSICBOX", {"Nothing here.txt", "Another file.txt"});
  AddDir(&s, "Podcasts");
  AddFiles(&s, "Podcasts", {"Zulu Show.mp3", "Alpha Show.mp3"});
  AddDir(&s, "Music");
  AddDir(&s, "Music/Zephyr - Night Trains");
  AddDir(&s, "Music/Kestrel - Harbour");
  AddDir(&s, "Music/Zephyr - Live");
  AddDir(&s, "Music/Amber Waves");
  AddDir(&s, "Music/Live Sessions");
  AddDir(&s, "Music/EXTRAS");
  AddDir(&s, "Music/.cache");
  AddFiles(&s, "Music/Zephyr - Night Trains",
           {"Willow Creek.mp3", "Opening Bell.mp3", "Son of the Tide.mp3", "Harbour Lights.mp3"});
  AddFiles(&s, "Music/Zephyr - Live", {"Willow Creek (Live).mp3", "Encore Medley.mp3"});
  AddFiles(&s, "Music/Kestrel - Harbour",
           {"Waterfall.mp3", "Morning Mist.mp3", "Dancing Shadows.mp3", "SOS.MP3", "Élan.mp3"});
  AddDir(&s, "Music/Kestrel - Harbour/Bonus Tracks");
  AddFiles(&s, "Music/Kestrel - Harbour/Bonus Tracks", {"Lost Track.mp3", "Another Take.mp3"});
  AddDir(&s, "Music/Kestrel - Harbour/Bonus Tracks/Demos");
  AddFiles(&s, "Music/Kestrel - Harbour/Bonus Tracks/Demos", {"Rough Cut.mp3", "First Idea.mp3"});
  for (const char* title : kTitles)
    AddFiles(&s, "Music/Amber Waves", {std::string(title) + " (Album Version).mp3"});
  AddFiles(&s, "Music/Live Sessions", {"03 Encore.mp3", "01 Opening.mp3", "02 Ballad.mp3"});
  AddFiles(&s, "Music/EXTRAS", {"ZZ.TXT", "AA.TXT"});
  AddFiles(&s, "Music/.cache", {"zeta.dat", "alpha.dat"});
  AddFiles(&s, "Music", {"Playlist.m3u", "orvel-sort.exe", "Cover.jpg"});
  AddDelete(&s, "Music/Kestrel - Harbour/Morning Mist.mp3");
  AddDelete(&s, "Music/Amber Waves/Quebec (Album Version).mp3");
  AddDelete(&s, "Music/Amber Waves/Hotel (Album Version).mp3");
  return s;
}

// The name a folder of the mirror takes for a directory of the volume: its short name, or, for
// a directory whose long name begins with a full stop, that long name (which the program passes
// over). Empty when wine would list the name with a short name of its own invention.
std::string MirrorName(const std::string& longName, const std::string& shortName) {
  if (!longName.empty() && longName[0] == '.') return longName;
  for (char c : shortName)
    if (static_cast<uint8_t>(c) < 0x21 || static_cast<uint8_t>(c) > 0x7E || (c >= 'a' && c <= 'z'))
      return "";
  return shortName;
}

// The mirror's relative folder of a directory, by its long and short paths.
bool MirrorPath(const RawDirectory& d, std::string* path, std::string* why) {
  const std::vector<std::string> longParts = Split(d.longPath, '/');
  const std::vector<std::string> shortParts = Split(d.shortPath.substr(3), '\\');
  if (longParts.size() != shortParts.size()) {
    *why = "the paths of /" + d.longPath + " do not match";
    return false;
  }
  path->clear();
  for (size_t i = 0; i < longParts.size(); ++i) {
    const std::string name = MirrorName(longParts[i], shortParts[i]);
    if (name.empty()) {
      *why = "wine would invent a short name for " + shortParts[i] + " of /" + d.longPath;
      return false;
    }
    *path += "/" + name;
  }
  return true;
}

// Puts list into the order of the DIR lines of console. False with *why unless the lines name
// the list's directories, each once, in an order that a walk of some listing gives: each
// directory directly behind the directories below it, and the start directory last.
bool TakeOrderOfDirLines(const std::string& console, std::vector<RawDirectory>* list,
                         std::string* why) {
  std::map<std::string, const RawDirectory*> byPath;
  for (const RawDirectory& d : *list) byPath[d.shortPath] = &d;
  std::vector<RawDirectory> order;
  std::set<std::string> seen;
  for (const std::string& line : Split(console, '\n')) {
    if (line.rfind("DIR: ", 0) != 0) continue;
    const size_t end = line.find(" ... ");
    const std::string path = line.substr(5, end == std::string::npos ? end : end - 5);
    auto found = byPath.find(path);
    if (found == byPath.end() || !seen.insert(path).second) {
      *why = "the line for " + path + " is unexpected or doubled";
      return false;
    }
    order.push_back(*found->second);
  }
  if (order.size() != list->size()) {
    *why = std::to_string(order.size()) + " DIR lines for " + std::to_string(list->size()) +
           " directories";
    return false;
  }
  for (size_t i = 0; i < order.size(); ++i) {
    const std::string& path = order[i].shortPath;
    size_t below = 0;
    for (const RawDirectory& d : order)
      if (d.shortPath.size() > path.size() && d.shortPath.rfind(path, 0) == 0) ++below;
    bool together = below <= i;
    for (size_t k = i - std::min(below, i); k < i; ++k)
      together = together && order[k].shortPath.rfind(path, 0) == 0;
    if (!together) {
      *why = "the directories below " + path + " do not stand directly in front of it";
      return false;
    }
  }
  if (order.back().shortPath != list->back().shortPath) {
    *why = "the start directory is not last";
    return false;
  }
  *list = order;
  return true;
}

// Re-reads a directory at the place it was found before.
class WindowsProgram : public ::testing::TestWithParam<VolumeKind> {
 protected:
  static void TearDownTestSuite() { EndWinePrefix(); }

  void SetUp() override {
    if (WindowsProgramPath() == nullptr)
      GTEST_SKIP() << "set ORVEL_WINDOWS_PROGRAM to the path of orvel-sort.exe to run the "
                      "Windows program under wine (scripts/test does)";
    program = WindowsProgramPath();
    ASSERT_EQ(access(program.c_str(), R_OK), 0)
        << "ORVEL_WINDOWS_PROGRAM names no file: " << program;
    ASSERT_EQ(RunCommand("command -v wine && command -v wineboot && command -v wineserver"), 0)
        << "wine is not installed (scripts/test installs it)";
    if (winePrefix.root.empty()) MakeWinePrefix();
    ASSERT_EQ(winePrefix.problem, "");
    dir = MakeTempDir();
    dosdevices = winePrefix.path + "/dosdevices";
  }

  void TearDown() override {
    if (!dosdevices.empty())
      RunCommand("rm -f " + ShellQuote(dosdevices + "/e:") + " " + ShellQuote(dosdevices + "/e::"));
    if (!dir.empty()) RemoveTree(dir);
  }

  // Maps image as drive E: with the folder mirror behind it.
  void MapDriveE(const std::string& image, const std::string& mirror) {
    MustRun("ln -sfn " + ShellQuote(image) + " " + ShellQuote(dosdevices + "/e::"));
    MustRun("ln -sfn " + ShellQuote(mirror) + " " + ShellQuote(dosdevices + "/e:"));
  }

  // Runs E:\MUSIC\orvel-sort.exe in a session of its own, without a console, with standard
  // input from /dev/null, so that its closing key wait must end at once; the timeout ends it
  // when it does not. Gives the exit status.
  int RunProgram(std::string* console, std::string* errors) {
    const std::string out = dir + "/stdout";
    const std::string err = dir + "/stderr";
    const int status = RunCommand(
        Wine(winePrefix.path, "timeout -k 10 60 setsid -w wine 'E:\\MUSIC\\orvel-sort.exe' >" +
                                  ShellQuote(out) + " 2>" + ShellQuote(err) + " </dev/null"));
    *console = WithoutCarriageReturns(ReadText(out));
    *errors = ReadText(err);
    return status;
  }

  std::string program;
  std::string dir;
  std::string dosdevices;
};

// The Windows program refuses a FAT12 volume, which the Linux program sorts, in its own words,
// and leaves it byte for byte as it was.
TEST_F(WindowsProgram, RefusesAFat12VolumeAndLeavesItAlone) {
  const std::string image = dir + "/volume.img";
  const std::string mirror = dir + "/mirror";
  MakeVolume(image, kFat12);
  BuildTree(
      image,
      {{TreeStep::MakeDir, "MUSIC", {}}, {TreeStep::PutFiles, "MUSIC", {"Zulu.mp3", "Alpha.mp3"}}},
      dir + "/source");
  ASSERT_FALSE(HasFailure()) << "the volume could not be made";
  const std::vector<uint8_t> before = ReadBytes(image);
  MustRun("mkdir -p " + ShellQuote(mirror + "/MUSIC"));
  MustRun("cp " + ShellQuote(program) + " " + ShellQuote(mirror + "/MUSIC/orvel-sort.exe"));
  MapDriveE(image, mirror);
  std::string console, errors;
  EXPECT_EQ(RunProgram(&console, &errors), 0) << errors;
  EXPECT_EQ(console,
            "Orvel Audio file sorter v1.0\nNo FAT16/FAT32 file system found.\n\nPress any key "
            "to continue\n");
  EXPECT_TRUE(ReadBytes(image) == before) << "the Windows program wrote to a FAT12 volume";
}

TEST_P(WindowsProgram, SortsTheStartDirectoryAndEverythingBelowIt) {
  const std::string image = dir + "/volume.img";
  const std::string before = dir + "/before.img";
  const std::string source = dir + "/source";
  const std::string mirror = dir + "/mirror";
  MakeVolume(image, GetParam());
  BuildTree(image, CollectionSteps(), source);
  ASSERT_FALSE(HasFailure()) << "the volume could not be made";
  std::string fsck;
  ASSERT_EQ(CheckVolume(image, &fsck), 0) << "the volume as made is not clean:\n" << fsck;
  CopyImage(image, before);

  const FatImage was = MustOpenFatImage(before);
  std::string error;
  RawDirectory root, music;
  std::vector<RawDirectory> all, listed;
  ASSERT_TRUE(ReadRootDirectory(was, &root, &error)) << error;
  root.isRoot = true;
  ASSERT_TRUE(CollectTree(was, root, false, &all, &error)) << error;
  ASSERT_TRUE(FindDirectory(was, "Music", &music, &error)) << error;
  ASSERT_TRUE(CollectTree(was, music, true, &listed, &error)) << error;
  ASSERT_EQ(music.shortPath, "E:\\MUSIC\\");

  // The mirror: every directory of the volume, and the program in the start directory.
  for (const RawDirectory& d : all) {
    std::string path, why;
    ASSERT_TRUE(MirrorPath(d, &path, &why)) << why;
    MustRun("mkdir -p " + ShellQuote(mirror + path));
  }
  MustRun("cp " + ShellQuote(program) + " " + ShellQuote(mirror + "/MUSIC/orvel-sort.exe"));
  MapDriveE(image, mirror);
  ASSERT_FALSE(HasFailure()) << "drive E: could not be mapped";

  // The fixture holds what it is meant to: a directory left to the digit rule, one of several
  // clusters, and a directory below MUSIC that is not listed.
  bool digits = false, clusters = false;
  for (const RawDirectory& d : listed) {
    digits = digits || DigitRuleHolds(d);
    clusters = clusters || d.clusters.size() > 1;
  }
  EXPECT_TRUE(digits) << "no listed directory falls under the digit rule";
  EXPECT_TRUE(clusters) << "no listed directory has more than one cluster";
  size_t belowMusic = 0;
  for (const RawDirectory& d : all) belowMusic += d.shortPath.rfind("E:\\MUSIC\\", 0) == 0;
  EXPECT_GT(belowMusic, listed.size()) << "no directory below MUSIC is passed over";

  std::string console, errors;
  const int status = RunProgram(&console, &errors);
  // timeout gives 124 when the program ended on its signal, 137 when it had to be killed.
  ASSERT_TRUE(status != 124 && status != 137)
      << "the program did not end within a minute: its closing key wait "
         "must return at once without a console\n"
      << console << errors;
  EXPECT_EQ(status, 0) << errors;
  std::vector<RawDirectory> order = listed;
  std::string why;
  EXPECT_TRUE(TakeOrderOfDirLines(console, &order, &why)) << why << "\n" << console << errors;
  EXPECT_EQ(console, ExpectedConsole(was, order)) << errors;

  ExpectSortedVolume(before, image, listed, source, dir + "/read-back", "after the run");
  // The directories that the run does not list are as they were.
  const FatImage now = MustOpenFatImage(image);
  std::set<uint32_t> listedClusters;
  for (const RawDirectory& d : listed) listedClusters.insert(d.firstCluster);
  for (const RawDirectory& d : all) {
    if (listedClusters.count(d.firstCluster) != 0) continue;
    EXPECT_TRUE(RereadDirectory(now, d).bytes == d.bytes)
        << "/" << d.longPath << " is not listed, yet changed";
  }

  // A second run finds every directory in order and writes nothing: the image file is not
  // written at all (its modification time stays), and every directory still ends in "done".
  const std::vector<uint8_t> sorted = ReadBytes(image);
  struct stat written {};
  ASSERT_EQ(stat(image.c_str(), &written), 0);
  ASSERT_EQ(RunProgram(&console, &errors), 0) << console << errors;
  size_t done = 0;
  std::istringstream text(console);
  for (std::string line; std::getline(text, line);)
    done += line.compare(0, 5, "DIR: ") == 0 && line.size() > 9 &&
            line.compare(line.size() - 9, 9, " ... done") == 0;
  EXPECT_EQ(done, listed.size()) << console;
  struct stat after {};
  ASSERT_EQ(stat(image.c_str(), &after), 0);
  EXPECT_EQ(after.st_mtim.tv_sec, written.st_mtim.tv_sec) << "the second run wrote";
  EXPECT_EQ(after.st_mtim.tv_nsec, written.st_mtim.tv_nsec) << "the second run wrote";
  EXPECT_TRUE(ReadBytes(image) == sorted);
}

INSTANTIATE_TEST_SUITE_P(Volumes, WindowsProgram, ::testing::ValuesIn(kWineCases),
                         [](const ::testing::TestParamInfo<VolumeKind>& caseInfo) {
                           return std::string(caseInfo.param.name);
                         });

}  // namespace
