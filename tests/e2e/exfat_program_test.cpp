// The built program on exFAT volumes, end to end: volumes of the tests' own exFAT writer (deleted
// sets, directories with and without the FAT chain, vendor entries, a damaged set, a dirty
// volume), the same volume as the partition of a whole disk with an MBR or a GPT, and a volume
// made by mkfs.exfat and filled through a FUSE mount. Judged by the tests' own exFAT reader and
// by fsck.exfat -n: every directory's names in the order of names, every set's bytes as they
// were, every file's contents unchanged, nothing written outside the directories sorted.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/program_run.h"
#include "linux/journal/journal.h"
#include "linux/report/held_lines.h"
#include "platform/posix/posix_layer.h"
#include "support/e2e_support.h"
#include "support/exfat_image.h"
#include "support/exfat_mount.h"
#include "support/journal_edit.h"
#include "support/support.h"

namespace {

using exfat_image::Entries;
using exfat_image::FileDescription;
using exfat_image::Image;
using exfat_image::ReadDirectory;

Entries Cat(std::initializer_list<Entries> parts) {
  Entries all;
  for (const Entries& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

Entries File(Image& image, const std::u16string& name, bool vendor = false) {
  FileDescription described =
      exfat_image::PutFile(image, name, exfat_image::Utf8(name) + " contents");
  if (vendor) described.extra = exfat_image::VendorExtension(0x42);
  return exfat_image::FileSet(described);
}

// The tree every writer test starts from, names out of order in all but /Zeta:
//   /  readme.txt, Zeta/, (deleted), Beta 10/, alpha/, Cover.jpg, Beta 2/
//   /alpha/    (contiguous)  b, A
//   /Beta 2/   (contiguous)  Émile.mp3 (with a vendor entry), Dune.mp3, Faro.mp3
//   /Beta 10/  (FAT chain, fragmented)  Track 10.mp3, Track 2.mp3, (deleted), Track 1.mp3
//   /Zeta/     (contiguous)  one, two
// brokenSet: the set of "b" in /alpha/ fails its checksum.
// sectorShift: log2 of the bytes of its sectors.
Image WriterVolume(bool vendor, bool brokenSet = false, uint32_t sectorShift = 9) {
  Image image = exfat_image::NewImage(sectorShift, 0, 2100, 2);
  Entries b = File(image, u"b");
  if (brokenSet) b[2 * exfat_image::kEntryBytes + 2] ^= 0x01;  // a unit of its name
  const FileDescription alpha =
      exfat_image::PutDirectory(image, u"alpha", 1, false, Cat({b, File(image, u"A")}));
  const FileDescription beta2 = exfat_image::PutDirectory(
      image, u"Beta 2", 2, false,
      Cat({File(image, u"Émile.mp3", vendor), File(image, u"Dune.mp3"), File(image, u"Faro.mp3")}));
  const FileDescription beta10 = exfat_image::PutDirectory(
      image, u"Beta 10", 3, true,
      Cat({File(image, u"Track 10.mp3"), File(image, u"Track 2.mp3"),
           exfat_image::Deleted(File(image, u"Track 0.tmp")), File(image, u"Track 1.mp3")}),
      true);
  const FileDescription zeta = exfat_image::PutDirectory(
      image, u"Zeta", 1, false, Cat({File(image, u"one"), File(image, u"two")}));
  exfat_image::WriteDirectory(
      image, image.rootClusters,
      Cat({exfat_image::RootSystemEntries(image), File(image, u"readme.txt"),
           exfat_image::FileSet(zeta), exfat_image::Deleted(File(image, u"old")),
           exfat_image::FileSet(beta10), exfat_image::FileSet(alpha), File(image, u"Cover.jpg"),
           exfat_image::FileSet(beta2)}));
  return image;
}

// The names of each directory's file sets once sorted, subdirectories first.
const std::map<std::u16string, std::vector<std::u16string>> kSortedNames = {
    {u"", {u"alpha", u"Beta 2", u"Beta 10", u"Zeta", u"Cover.jpg", u"readme.txt"}},
    {u"/alpha", {u"A", u"b"}},
    {u"/Beta 2", {u"Dune.mp3", u"Émile.mp3", u"Faro.mp3"}},
    {u"/Beta 10", {u"Track 1.mp3", u"Track 2.mp3", u"Track 10.mp3"}},
    {u"/Zeta", {u"one", u"two"}},
};

std::map<std::u16string, ReadDirectory> Tree(const std::vector<uint8_t>& image) {
  std::vector<ReadDirectory> directories;
  std::string problem;
  EXPECT_TRUE(exfat_image::ReadTree(image, &directories, &problem)) << problem;
  std::map<std::u16string, ReadDirectory> byPath;
  for (ReadDirectory& directory : directories) byPath[directory.path] = std::move(directory);
  return byPath;
}

std::vector<std::u16string> Names(const ReadDirectory& directory) {
  std::vector<std::u16string> names;
  for (const exfat_image::ReadSet& set : directory.sets)
    if (set.file) names.push_back(set.name);
  return names;
}

std::string Key(const Entries& bytes) { return std::string(bytes.begin(), bytes.end()); }

std::string Shown(const std::vector<std::u16string>& names) {
  std::string text;
  for (const std::u16string& name : names) text += "[" + exfat_image::Utf8(name) + "]";
  return text;
}

// Judges after against before, the volume at offset bytes of both: the directories in sorted
// (their names as expected, subdirectories first) and the others as they were; in each, the sets
// in use byte for byte as before, the system entries first as they stood, every file's contents
// the same; every byte outside the directories' own clusters as it was, sector 0 included (a
// cluster that two directories or a directory and a file hold is no directory's own).
void ExpectSorted(const std::vector<uint8_t>& before, const std::vector<uint8_t>& after,
                  const std::map<std::u16string, std::vector<std::u16string>>& sorted,
                  uint64_t offset = 0) {
  ASSERT_EQ(after.size(), before.size());
  const std::vector<uint8_t> volumeBefore(before.begin() + static_cast<long>(offset), before.end());
  const std::vector<uint8_t> volumeAfter(after.begin() + static_cast<long>(offset), after.end());
  const auto treeBefore = Tree(volumeBefore);
  const auto treeAfter = Tree(volumeAfter);
  ASSERT_EQ(treeAfter.size(), treeBefore.size());
  std::vector<bool> inDirectory(before.size(), false);
  const uint32_t bpc = 1u << (volumeBefore[108] + volumeBefore[109]);
  const uint64_t heap =
      offset + (static_cast<uint64_t>(exfat_image::Get32(&volumeBefore[88])) << volumeBefore[108]);
  const uint64_t fat = static_cast<uint64_t>(exfat_image::Get32(&volumeBefore[80]))
                       << volumeBefore[108];
  // Who holds each cluster: every directory, and every file by its clusters.
  std::map<uint32_t, int> holders;
  for (const auto& [path, old] : treeBefore) {
    for (const uint32_t c : old.clusters) ++holders[c];
    for (const auto& set : old.sets) {
      if (!set.file || set.directory || set.firstCluster < 2) continue;
      uint32_t c = set.firstCluster;
      for (uint64_t n = 0; n < (set.dataLength + bpc - 1) / bpc && c >= 2; ++n) {
        ++holders[c];
        const bool inFat = fat + 4ull * c + 4 <= volumeBefore.size();
        c = set.noFatChain ? c + 1 : inFat ? exfat_image::Get32(&volumeBefore[fat + 4ull * c]) : 0;
      }
    }
  }
  for (const auto& [path, old] : treeBefore) {
    SCOPED_TRACE(exfat_image::Utf8(path));
    ASSERT_EQ(treeAfter.count(path), 1u);
    const ReadDirectory& now = treeAfter.at(path);
    EXPECT_EQ(now.clusters, old.clusters);
    for (const uint32_t c : old.clusters)
      if (holders[c] == 1)
        std::fill_n(inDirectory.begin() + static_cast<long>(heap + (c - 2ull) * bpc), bpc, true);
    std::multiset<std::string> setsBefore, setsAfter;
    std::vector<std::string> systemBefore, systemAfter;
    for (const auto& set : old.sets) {
      setsBefore.insert(Key(set.bytes));
      if (!set.file) systemBefore.push_back(Key(set.bytes));
    }
    for (const auto& set : now.sets) {
      setsAfter.insert(Key(set.bytes));
      if (!set.file) systemAfter.push_back(Key(set.bytes));
    }
    EXPECT_EQ(setsAfter, setsBefore);
    EXPECT_EQ(systemAfter, systemBefore);
    if (sorted.count(path)) {
      EXPECT_EQ(Shown(Names(now)), Shown(sorted.at(path)));
      EXPECT_TRUE(now.endMarkerZeroTail);
    } else {
      EXPECT_EQ(Shown(Names(now)), Shown(Names(old)));
    }
    for (const auto& set : now.sets) {
      if (!set.file || set.directory) continue;
      for (const auto& was : old.sets) {
        if (was.name == set.name) {
          EXPECT_EQ(exfat_image::FileContents(volumeAfter, set),
                    exfat_image::FileContents(volumeBefore, was));
        }
      }
    }
  }
  size_t outside = 0;
  for (size_t i = 0; i < before.size(); ++i)
    if (!inDirectory[i] && before[i] != after[i]) ++outside;
  EXPECT_EQ(outside, 0u) << "bytes changed outside the directories";
}

bool FsckClean(const std::string& path, std::string* output) {
  return RunCommand("PATH=$PATH:/usr/sbin:/sbin fsck.exfat -n " + ShellQuote(path), output) == 0;
}

class ExfatProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = MakeTempDir();
    if (RunCommand("PATH=$PATH:/usr/sbin:/sbin command -v fsck.exfat >/dev/null") != 0)
      GTEST_SKIP() << "fsck.exfat (exfatprogs) is not installed";
  }
  void TearDown() override { RemoveTree(dir); }
  std::string Save(const std::vector<uint8_t>& bytes, const std::string& name = "card.img") {
    const std::string path = dir + "/" + name;
    WriteBytes(path, bytes);
    return path;
  }
  // A run of the test build with its journal in kept, on a copy of before, stopped right before
  // its nth transfer and killed there, then undone from kept when the run made it: the copy is as
  // before, byte for byte (a journal killed before its header was whole undoes nothing, and then
  // nothing was written).
  void ExpectKilledRunUndone(const std::vector<uint8_t>& before, const std::string& kept,
                             uint32_t n) {
    SCOPED_TRACE("killed before transfer " + std::to_string(n));
    const std::string killed = Save(before);
    const Started started = StartTestProgram(dir, {"--order", "name", "--journal", kept, killed},
                                             "stop:seek:" + std::to_string(n));
    std::string why;
    ASSERT_TRUE(WaitForStop(started, &why)) << why;
    Continue(started, SIGKILL);
    EXPECT_EQ(WaitForEnd(started), 128 + SIGKILL);
    struct stat st {};
    if (stat(kept.c_str(), &st) == 0) {
      const ProgramResult undo = RunOrvelSortAsGiven({"--undo", kept, killed});
      EXPECT_TRUE(undo.status == 0 || ReadBytes(killed) == before) << undo.err;
    }
    EXPECT_TRUE(ReadBytes(killed) == before) << "not put back byte for byte";
  }
  std::string dir;
};

// The report of a check or a run over WriterVolume, whose heading names volume: the directories
// in their order on disk, parents first, each verdict in the column of FAT's report.
std::string WriterReport(const std::string& volume, bool check) {
  const std::string sorted = check ? "would be sorted" : "sorted";
  return volume + ": exFAT, 5 directories\n" + ReportLine("/", sorted) +
         ReportLine("/Zeta/", "already in order") + ReportLine("/Beta 10/", sorted) +
         ReportLine("/alpha/", sorted) + ReportLine("/Beta 2/", sorted) + "5 directories: 4 " +
         sorted + ", 1 already in order" +
         (check ? "" : "; written and flushed in 1 batch, each marked in the journal") + "\n";
}

// The report of a sorting run of volume with the journal that it keeps by default: the journal's
// line follows the summary.
std::string Journaled(const std::string& report, const std::string& volume) {
  return report + JournalLine(NewestJournal(), volume);
}

TEST_F(ExfatProgramTest, ACheckThenARunSortEveryDirectoryAndASecondCheckFindsThemInOrder) {
  for (const bool vendor : {false, true}) {
    SCOPED_TRACE(vendor ? "with a vendor entry" : "without vendor entries");
    const std::string path = Save(WriterVolume(vendor).bytes);
    std::string output;
    // fsck.exfat does not know vendor entries.
    if (!vendor) {
      ASSERT_TRUE(FsckClean(path, &output)) << "the writer's volume: " << output;
    }
    const std::vector<uint8_t> before = ReadBytes(path);

    ProgramResult check = RunOrvelSortAsGiven({"--check", path});
    EXPECT_EQ(check.status, 3) << check.err;
    EXPECT_EQ(check.out, WriterReport(path, true));
    EXPECT_EQ(check.err, "");
    EXPECT_TRUE(ReadBytes(path) == before) << "the check wrote";

    ProgramResult run = RunOrvelSortAsGiven({path});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, Journaled(WriterReport(path, false), path));
    EXPECT_EQ(run.err, "");
    ExpectSorted(before, ReadBytes(path), kSortedNames);
    if (!vendor) {
      EXPECT_TRUE(FsckClean(path, &output)) << output;
    }

    const std::vector<uint8_t> sorted = ReadBytes(path);
    check = RunOrvelSortAsGiven({"--check", path});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    EXPECT_EQ(LastLine(check.out), "5 directories: 5 already in order");
    run = RunOrvelSortAsGiven({path});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(LastLine(run.out), "5 directories: 5 already in order");
    EXPECT_TRUE(ReadBytes(path) == sorted) << "a second run wrote";
  }
}

TEST_F(ExfatProgramTest, APartitionOfAWholeDiskIsSortedWithAnMbrOrAGpt) {
  const Image image = WriterVolume(false);
  const uint64_t sectors = image.bytes.size() / 512;
  const struct {
    const char* name;
    std::string script;
  } kTables[] = {
      {"MBR type 0x07", "label: dos\nstart=2048, size=" + std::to_string(sectors) + ", type=7\n"},
      {"GPT", "label: gpt\nstart=2048, size=" + std::to_string(sectors) +
                  ", type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\n"},
  };
  for (const auto& table : kTables) {
    SCOPED_TRACE(table.name);
    const std::string disk = dir + "/disk.img";
    MakeDisk(disk, 4, table.script);
    std::vector<uint8_t> bytes = ReadBytes(disk);
    std::copy(image.bytes.begin(), image.bytes.end(), bytes.begin() + 2048 * 512);
    WriteBytes(disk, bytes);
    const std::string partitionLine =
        "Partition 1: sectors 2048 to " + std::to_string(2048 + sectors - 1) + ".\n";

    ProgramResult check = RunOrvelSortAsGiven({"--check", disk});
    EXPECT_EQ(check.status, 3) << check.err;
    EXPECT_EQ(check.out, WriterReport(disk + ", partition 1", true));
    // -v names the partition's sectors, as on FAT.
    check = RunOrvelSortAsGiven({"--check", "-v", disk});
    EXPECT_EQ(check.out.rfind(partitionLine + "orvel-sort " ORVEL_VERSION "\n", 0), 0u)
        << check.out;
    ProgramResult run = RunOrvelSortAsGiven({"-p", "1", disk});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, Journaled(WriterReport(disk + ", partition 1", false), disk));
    ExpectSorted(bytes, ReadBytes(disk), kSortedNames, 2048 * 512);
    check = RunOrvelSortAsGiven({"--check", disk});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
  }
}

// The report of an exFAT run speaks as FAT's does, in each voice (ReportLine gives the column of
// FAT's report): the heading, one line for each directory, the summary; -q keeps only the lines
// of the directories in error and the summary; -v adds the banner and the layout report in the
// words of FAT's.
TEST_F(ExfatProgramTest, TheReportSpeaksAsFatsInEveryVoice) {
  const Image image = WriterVolume(false, true);  // the set of "b" in /alpha/ fails its checksum
  const std::string path = Save(image.bytes);
  const ProgramResult probe = RunOrvelSortAsGiven({"--check", path});
  ASSERT_NE(probe.out.find("\n/alpha/ "), std::string::npos) << probe.out;
  const size_t at = probe.out.find("\n/alpha/ ") + 1;
  const std::string alphaLine = probe.out.substr(at, probe.out.find('\n', at) + 1 - at);
  ASSERT_EQ(alphaLine.rfind(ReportLine("/alpha/", "error: ").substr(0, 47), 0), 0u) << alphaLine;
  auto lines = [&](const std::string& sorted) {
    return ReportLine("/", sorted) + ReportLine("/Zeta/", "already in order") +
           ReportLine("/Beta 10/", sorted) + alphaLine + ReportLine("/Beta 2/", sorted);
  };
  const std::string heading = path + ": exFAT, 5 directories\n";
  const std::string checked =
      "5 directories: 3 would be sorted, 1 already in order, 1 error (see above)\n";
  const std::string sorted =
      "5 directories: 3 sorted, 1 already in order, 1 error (see above); each written and flushed "
      "on its own\n";
  const std::string layout =
      "orvel-sort " ORVEL_VERSION
      "\nexFAT, 512-byte sectors, 512-byte clusters (1 sector), FAT "
      "at sector " +
      std::to_string(image.fatOffset) + " (" + std::to_string(image.fatLength) +
      " sectors), cluster heap at sector " + std::to_string(image.heapOffset) +
      ", root at cluster " + std::to_string(image.rootCluster) + "\n";
  const struct {
    std::vector<std::string> options;
    std::string expected;
  } kVoices[] = {
      {{"--check"}, heading + lines("would be sorted") + checked},
      {{"--check", "-q"}, alphaLine + checked},
      {{"--check", "--verbose"}, layout + heading + lines("would be sorted") + checked},
      // The sorting runs keep no journal here: its line is another test's.
      {{"-q", "--no-journal"}, alphaLine + sorted},
      {{"-v", "--no-journal"}, layout + heading + lines("sorted") + sorted},
      {{"--no-journal"}, heading + lines("sorted") + sorted},
  };
  for (const auto& voice : kVoices) {
    std::string given;
    for (const std::string& option : voice.options) given += option + " ";
    SCOPED_TRACE(given);
    WriteBytes(path, image.bytes);
    std::vector<std::string> arguments = voice.options;
    arguments.push_back(path);
    const ProgramResult run = RunOrvelSortAsGiven(arguments);
    EXPECT_EQ(run.status, 4) << run.err;
    unsigned long long written = 0;
    EXPECT_EQ(WithoutTransfers(run.out, &written), voice.expected);
    EXPECT_EQ(written > 0, given == "-v --no-journal ") << run.out;
    EXPECT_EQ(run.err, "");
  }

  // A freshly formatted card: its root holds nothing to sort, and is told as FAT's is.
  const std::vector<uint8_t> fresh = exfat_image::NewImage(9, 0, 2100).bytes;
  WriteBytes(path, fresh);
  for (const char* mode : {"--check", "--order=name"}) {
    SCOPED_TRACE(mode);
    const ProgramResult run = RunOrvelSortAsGiven({mode, path});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out,
              path + ": exFAT, 1 directory\n" + ReportLine("/", "empty") + "1 directory: empty\n");
  }
  EXPECT_TRUE(ReadBytes(path) == fresh);
}

// On a terminal, standard error shows the progress of a run that takes more than a second, as on
// FAT: "done/listed path", rewritten in place and taken away before the next line of the report.
// Made slow by the test build, which delays each transfer by a tenth of a second and each step of
// FAT's listing by three, under script for a terminal.
TEST_F(ExfatProgramTest, TheProgressOnATerminalIsFats) {
  const std::string exfat = Save(WriterVolume(false).bytes);
  const std::string fat = dir + "/fat.img";
  MakeVolume(fat, 16, 20000);
  BuildTree(fat,
            {{TreeStep::MakeDir, "Album", {}}, {TreeStep::PutFiles, "Album", {"2.mp3", "1.mp3"}}},
            dir + "/source");
  ASSERT_FALSE(HasFailure());
  // The progress of one directory, then its removal and the directory's line.
  const std::regex shown(R"(\r[0-9]+/[0-9]+ /[^\r\n]*\x1b\[K\r\x1b\[K/[^\r\n]*   )");
  for (const std::string& volume : {exfat, fat}) {
    SCOPED_TRACE(volume);
    const std::string inner =
        "ORVEL_TEST_FAULTS=delay:seek:1:1000:100000,delay:findnext:1:1000:300000 " +
        ShellQuote(ORVEL_TEST_BINARY) + " --check " + ShellQuote(volume) + "; echo \"status $?\"";
    std::string output;
    RunCommand("timeout 60 script -qec " + ShellQuote(inner) + " /dev/null </dev/null", &output);
    EXPECT_TRUE(std::regex_search(output, shown)) << output;
    EXPECT_NE(output.find("status 3"), std::string::npos) << output;
  }
}

// The column of verdicts is counted in terminal cells, whatever the locale: a CJK or full-width
// character takes two, most emoji two, a combining accent none. Each folder holds two files out
// of order, so that every line reads "would be sorted" in the 41st cell.
TEST_F(ExfatProgramTest, TheVerdictsStandInOneColumnOfTerminalCells) {
  const struct {
    std::u16string name;
    size_t cells;  // of "/name/"
  } kNames[] = {
      {u"日本語のアルバム", 2 + 16},
      {u"\U0001F3B5 Emoji Songs", 2 + 2 + 12},  // U+1F3B5, a musical note
      {u"Cafe\u0301 Noir", 2 + 9},              // e and a combining acute accent
      {u"Ｆｕｌｌ Width", 2 + 8 + 6},
      {u"한국어 노래", 2 + 11},
  };
  Image image = exfat_image::NewImage(9, 0, 2100, 2);
  Entries root = exfat_image::RootSystemEntries(image);
  for (const auto& folder : kNames) {
    const FileDescription described = exfat_image::PutDirectory(
        image, folder.name, 1, false, Cat({File(image, u"b"), File(image, u"a")}));
    root = Cat({root, exfat_image::FileSet(described)});
  }
  exfat_image::WriteDirectory(image, image.rootClusters, root);
  const std::string path = Save(image.bytes);
  const ProgramResult check = RunOrvelSortAsGiven({"--check", path});
  EXPECT_EQ(check.status, 3) << check.err;
  for (const auto& folder : kNames) {
    const std::string shown = "/" + exfat_image::Utf8(folder.name) + "/";
    const std::string line = shown + std::string(40 - folder.cells, ' ') + "would be sorted\n";
    EXPECT_NE(check.out.find("\n" + line), std::string::npos) << line << check.out;
  }
  // Under a locale that is not UTF-8 the columns are the same.
  const ProgramResult cLocale = RunOrvelSortAsGiven({"--check", path}, "env LC_ALL=C");
  EXPECT_EQ(cLocale.out, check.out);
}

// A card that the desktop has mounted through FUSE carries the dirty flag that every mounted
// exFAT volume carries: a check and a sorting run alike refuse it as mounted, with the way to
// unmount it, and neither asks for a check of its file system.
TEST_F(ExfatProgramTest, AMountedCardIsToldAsMountedNotAsDirty) {
  const std::string path = dir + "/card.img";
  std::string why;
  if (!MakeExfatVolume(path, 16, "", &why)) GTEST_SKIP() << why;
  ExfatMount mount;
  if (!MountExfat(&mount, path, dir + "/mnt", &why)) GTEST_SKIP() << why;
  ASSERT_EQ(mkdir((mount.folder + "/Zed").c_str(), 0777), 0);
  ASSERT_EQ(mkdir((mount.folder + "/Abc").c_str(), 0777), 0);
  const std::string unmount =
      "; unmount it first (fusermount3 -u " + mount.folder + "), then: orvel-sort ";
  const ProgramResult check = RunOrvelSortAsGiven({"--check", mount.loop});
  EXPECT_EQ(check.status, 1) << check.err;
  EXPECT_EQ(check.out, "");
  EXPECT_EQ(check.err, "orvel-sort: " + mount.loop + " is mounted on " + mount.folder + unmount +
                           "--check " + mount.loop + "\n");
  const ProgramResult run = RunOrvelSortAsGiven({mount.loop});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "orvel-sort: " + mount.loop + " is mounted on " + mount.folder + unmount +
                         mount.loop + "\n");
  EXPECT_TRUE(UnmountExfat(&mount, &why)) << why;
}

// --check --show on exFAT: under each directory that would change, its file sets in the order a
// run writes them, beside the order they stand in now, as on FAT.
TEST_F(ExfatProgramTest, CheckShowsTheOrderToComeAsOnFat) {
  const std::string path = Save(WriterVolume(false).bytes);
  const ProgramResult run = RunOrvelSortAsGiven({"--check", "--show", path, "Beta 10"});
  EXPECT_EQ(run.status, 3) << run.err;
  auto row = [](const std::string& toCome, const std::string& now) {
    return "    " + toCome + std::string(36 - toCome.size(), ' ') + now + "\n";
  };
  EXPECT_EQ(run.out, path + ": exFAT, 1 directory\n" + ReportLine("/Beta 10/", "would be sorted") +
                         row("the order to come:", "as it stands now:") +
                         row("Track 1.mp3", "Track 10.mp3") + row("Track 2.mp3", "Track 2.mp3") +
                         row("Track 10.mp3", "Track 1.mp3") + "1 directory: 1 would be sorted\n");
  const ProgramResult root = RunOrvelSortAsGiven({"--check", "--show", path});
  EXPECT_NE(
      root.out.find(ReportLine("/", "would be sorted") +
                    row("the order to come:", "as it stands now:") + row("alpha/", "readme.txt")),
      std::string::npos)
      << root.out;
}

TEST_F(ExfatProgramTest, DirectoryIsFoundInAnyLetterCaseAndOnlyItsTreeIsSorted) {
  const std::string path = Save(WriterVolume(false).bytes);
  const std::vector<uint8_t> before = ReadBytes(path);
  ProgramResult run = RunOrvelSortAsGiven({path, "BETA 10"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(
      run.out,
      Journaled(
          path + ": exFAT, 1 directory\n" + ReportLine("/Beta 10/", "sorted") +
              "1 directory: 1 sorted; written and flushed in 1 batch, each marked in the journal\n",
          path));
  ExpectSorted(before, ReadBytes(path), {{u"/Beta 10", kSortedNames.at(u"/Beta 10")}});

  const std::vector<uint8_t> now = ReadBytes(path);
  run = RunOrvelSortAsGiven({path, "/Beta 10/nothing"});
  EXPECT_EQ(run.status, 4);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "orvel-sort: no directory /Beta 10/nothing on the volume\n");
  EXPECT_TRUE(ReadBytes(path) == now);
}

TEST_F(ExfatProgramTest, ADirectoryWithADamagedSetIsAnErrorAndLeftAsItWas) {
  const std::string path = Save(WriterVolume(false, true).bytes);
  const std::vector<uint8_t> before = ReadBytes(path);
  ProgramResult run = RunOrvelSortAsGiven({path});
  EXPECT_EQ(run.status, 4);
  const std::string alpha = ReportLine("/alpha/", "error: ");
  EXPECT_NE(run.out.find("\n" + alpha.substr(0, alpha.size() - 1)), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("\n5 directories: 3 sorted, 1 already in order, 1 error (see above); "
                         "written and flushed in 1 batch, each marked in the journal\n" +
                         JournalLine(NewestJournal(), path)),
            std::string::npos)
      << run.out;
  std::map<std::u16string, std::vector<std::u16string>> sorted = kSortedNames;
  sorted.erase(u"/alpha");
  // The reader of the tests passes over the broken set as it reads names; the judge compares
  // the directory's bytes instead.
  ExpectSorted(before, ReadBytes(path), sorted);
}

TEST_F(ExfatProgramTest, TheOrderOfShortNamesIsRefusedWithOneLine) {
  const std::string path = Save(WriterVolume(false).bytes);
  const std::vector<uint8_t> before = ReadBytes(path);
  ProgramResult run = RunOrvelSortAsGiven({"--order", "short", path});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "orvel-sort: " + path +
                         " is an exFAT volume, which has no short names; --order short does not "
                         "apply to it\n");
  run = RunOrvelSortAsGiven({"--order", "short", "--check", path});
  EXPECT_EQ(run.status, 2);
  EXPECT_TRUE(ReadBytes(path) == before);
}

// --repair-boot --journal: the journal's copy of sector 0 written back over a blank or changed
// sector 0 of its own volume, after which the boot checksum holds again; refused, with nothing
// written, for a sector 0 changed since the run (unless --force=changed) and for another volume.
TEST_F(ExfatProgramTest, ALostSectorZeroIsRepairedFromTheJournalOfItsVolumeAlone) {
  const std::string path = Save(WriterVolume(false).bytes);
  const std::vector<uint8_t> before = ReadBytes(path);
  const std::string journal = dir + "/run.journal";
  ProgramResult run = RunOrvelSortAsGiven({"--journal", journal, path});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::vector<uint8_t> sorted = ReadBytes(path);
  ASSERT_TRUE(std::equal(sorted.begin(), sorted.begin() + 512, before.begin()));
  const std::string holds = "The journal " + journal + " holds sector 0 of this volume: exFAT, " +
                            "512-byte sectors, 1 sector per cluster, ";
  const std::string restored =
      "Sector 0 of " + path + " is restored, and the boot region's checksum holds.\n";

  // A sound boot region is left alone.
  ProgramResult repair = RunOrvelSortAsGiven({"--repair-boot", "--journal", journal, path});
  EXPECT_EQ(repair.status, 0) << repair.err;
  EXPECT_EQ(repair.out,
            "The boot region of " + path + " is a sound exFAT boot region; nothing was written.\n");

  // Blank, as a run cut off leaves it: restored byte for byte.
  std::vector<uint8_t> lost = sorted;
  std::fill_n(lost.begin(), 512, 0);
  WriteBytes(path, lost);
  repair = RunOrvelSortAsGiven({"--repair-boot", "--journal", journal, path});
  EXPECT_EQ(repair.status, 0) << repair.err;
  EXPECT_EQ(repair.err, "");
  EXPECT_EQ(repair.out.rfind(holds, 0), 0u) << repair.out;
  EXPECT_EQ(repair.out.substr(repair.out.find('\n') + 1), restored);
  EXPECT_TRUE(ReadBytes(path) == sorted);
  std::string output;
  EXPECT_TRUE(FsckClean(path, &output)) << output;

  // Changed since the run (a byte of its serial number): refused unless --force=changed.
  std::vector<uint8_t> changed = sorted;
  changed[101] ^= 0x10;
  WriteBytes(path, changed);
  repair = RunOrvelSortAsGiven({"--repair-boot", "--journal", journal, path});
  EXPECT_EQ(repair.status, 1);
  EXPECT_EQ(repair.out, "");
  EXPECT_EQ(repair.err, "orvel-sort: " + journal +
                            ": sector 0 has changed since the journaled run: it holds neither the "
                            "boot sector that the run found nor the zeros that it wrote "
                            "(--force=changed writes it back all the same, and what changed is "
                            "lost); nothing was written\n");
  EXPECT_TRUE(ReadBytes(path) == changed);
  repair = RunOrvelSortAsGiven({"--repair-boot", "--force=changed", "--journal", journal, path});
  EXPECT_EQ(repair.status, 0) << repair.err;
  EXPECT_EQ(std::count(repair.err.begin(), repair.err.end(), '\n'), 1) << repair.err;
  EXPECT_EQ(repair.err.rfind("orvel-sort: --force=changed: sector 0 has changed", 0), 0u)
      << repair.err;
  EXPECT_EQ(repair.out.substr(repair.out.find('\n') + 1), restored);
  EXPECT_TRUE(ReadBytes(path) == sorted);

  // The partition of a whole disk: the journal names where its volume began.
  const uint64_t sectors = before.size() / 512;
  const std::string disk = dir + "/disk.img";
  MakeDisk(disk, 4, "label: dos\nstart=2048, size=" + std::to_string(sectors) + ", type=7\n");
  std::vector<uint8_t> whole = ReadBytes(disk);
  std::copy(before.begin(), before.end(), whole.begin() + 2048 * 512);
  WriteBytes(disk, whole);
  const std::string diskJournal = dir + "/disk.journal";
  run = RunOrvelSortAsGiven({"--journal", diskJournal, disk});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::vector<uint8_t> diskSorted = ReadBytes(disk);
  std::vector<uint8_t> diskLost = diskSorted;
  std::fill_n(diskLost.begin() + 2048 * 512, 512, 0);
  WriteBytes(disk, diskLost);
  repair = RunOrvelSortAsGiven({"--repair-boot", "--journal", diskJournal, disk});
  EXPECT_EQ(repair.status, 0) << repair.err;
  EXPECT_NE(repair.out.find("Sector 0 of " + disk +
                            " is restored, and the boot region's checksum holds.\nSector 0 of "
                            "partition 1 is sector 2048 of " +
                            disk + ".\n"),
            std::string::npos)
      << repair.out;
  EXPECT_TRUE(ReadBytes(disk) == diskSorted);

  // The journal of another volume (its serial number differs), whose sector 0 is blank.
  Image other = WriterVolume(false);
  exfat_image::Put32(other.bytes.data() + 100, 0x0BADCAFE);
  exfat_image::Seal(other);
  std::fill_n(other.bytes.begin(), 512, 0);
  const std::string otherPath = Save(other.bytes, "other.img");
  repair =
      RunOrvelSortAsGiven({"--repair-boot", "--force=changed", "--journal", journal, otherPath});
  EXPECT_EQ(repair.status, 1);
  EXPECT_EQ(repair.out, "");
  EXPECT_EQ(std::count(repair.err.begin(), repair.err.end(), '\n'), 1) << repair.err;
  EXPECT_NE(repair.err.find("the journal belongs to another volume; nothing was written"),
            std::string::npos)
      << repair.err;
  EXPECT_TRUE(ReadBytes(otherPath) == other.bytes);
}

// Damaged boot regions, with the field changed and the checksum made right again (sealed) or
// not, in each mode. Where every read still lies inside the device, a sorting run refuses the
// volume and a check or a listing goes on after one line; where the fields that reading needs
// are unusable, every mode refuses it. Each says so in one line and writes nothing.
TEST_F(ExfatProgramTest, DamagedBootRegionsAreRefusedForWritingAndReadWhereTheyCanBe) {
  constexpr const char* kCheckFirst =
      "; a sorting run refuses it until fsck.exfat -p has been run on it";
  const struct {
    const char* name;
    unsigned offset;
    uint64_t value;
    unsigned bytes;
    bool seal;
    bool readable;      // a check and a listing go on
    const char* words;  // what the line says of the volume, behind its path
  } kCases[] = {
      {"checksum", 200, 0x5A, 1, false, true,
       " needs a check (the boot region's checksum does not match its sectors)"},
      {"longer than the device", exfat_image::kVolumeLengthOffset, 1u << 30, 8, true, true,
       " needs a check (the volume is longer than its device ("},
      {"no boot signature", 511, 0, 1, true, true,
       " needs a check (the boot sector's signature is not 0xAA55)"},
      {"dirty", exfat_image::kVolumeFlagsOffset, 0x0002, 2, false, true,
       " was not cleanly unmounted (its dirty flag is set)"},
      {"media failure", exfat_image::kVolumeFlagsOffset, 0x0004, 2, false, true,
       " needs a check (its flags say that its medium has failed)"},
      {"TexFAT", exfat_image::kNumberOfFatsOffset, 2, 1, true, false,
       ": the exFAT volume is refused: the volume is a TexFAT volume"},
      {"sector shift", exfat_image::kBytesPerSectorShiftOffset, 13, 1, true, false,
       ": the exFAT volume is refused: the boot sector's BytesPerSectorShift is 13"},
      {"cluster shift", exfat_image::kSectorsPerClusterShiftOffset, 20, 1, true, false,
       ": the exFAT volume is refused: the boot sector's SectorsPerClusterShift is 20"},
      {"FAT past the device", exfat_image::kFatOffsetOffset, 1u << 30, 4, true, false,
       ": the exFAT volume is refused: the boot sector's FatOffset is 1073741824"},
      {"heap past the device", exfat_image::kClusterHeapOffsetOffset, 1u << 20, 4, true, false,
       ": the exFAT volume is refused: the boot sector's ClusterCount is"},
      {"root outside the heap", exfat_image::kRootClusterOffset, 1u << 20, 4, true, false,
       ": the exFAT volume is refused: the boot sector's FirstClusterOfRootDirectory is 1048576"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Image image = WriterVolume(false);
    uint8_t* field = image.bytes.data() + c.offset;
    if (c.bytes == 1) field[0] = static_cast<uint8_t>(c.value);
    if (c.bytes == 2) exfat_image::Put16(field, static_cast<uint32_t>(c.value));
    if (c.bytes == 4) exfat_image::Put32(field, static_cast<uint32_t>(c.value));
    if (c.bytes == 8) exfat_image::Put64(field, c.value);
    if (c.seal) exfat_image::Seal(image);
    const std::string path = Save(image.bytes);
    const std::string line = "orvel-sort: " + path + c.words;
    for (const char* mode : {"", "--check", "--list"}) {
      SCOPED_TRACE(*mode != 0 ? mode : "a sorting run");
      const bool sorts = *mode == 0;
      const ProgramResult run =
          sorts ? RunOrvelSortAsGiven({path}) : RunOrvelSortAsGiven({mode, path});
      EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
      EXPECT_EQ(run.err.rfind(line, 0), 0u) << run.err;
      if (sorts || !c.readable) {
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_EQ(run.out, "");
        if (c.readable) {
          const std::string remedy = std::string(c.name) == "media failure"
                                         ? ": copy the card first\n"
                                         : ": run fsck.exfat -p on it first\n";
          EXPECT_EQ(run.err.substr(run.err.size() - remedy.size()), remedy) << run.err;
        }
      } else {
        // The check finds the directories out of order; the listing shows them all.
        EXPECT_EQ(run.status, std::string(mode) == "--check" ? 3 : 0) << run.err;
        const std::string remedy =
            std::string(c.name) == "media failure"
                ? std::string("; a sorting run refuses it: copy the card first\n")
                : std::string(kCheckFirst) + "\n";
        EXPECT_EQ(run.err.substr(run.err.size() - remedy.size()), remedy) << run.err;
        EXPECT_NE(run.out.find(std::string(mode) == "--check" ? "/Beta 10/" : "/Beta 10/\n"),
                  std::string::npos)
            << run.out;
      }
      EXPECT_TRUE(ReadBytes(path) == image.bytes);
    }
  }
}

TEST_F(ExfatProgramTest, ADirtyVolumeIsSortedOnlyWithForceDirty) {
  Image image = WriterVolume(false);
  exfat_image::Put16(image.bytes.data() + exfat_image::kVolumeFlagsOffset, 0x0002);
  const std::string path = Save(image.bytes);
  ProgramResult run = RunOrvelSortAsGiven({path});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "orvel-sort: " + path +
                         " was not cleanly unmounted (its dirty flag is set): run fsck.exfat -p "
                         "on it first\n");
  EXPECT_TRUE(ReadBytes(path) == image.bytes);
  run = RunOrvelSortAsGiven({"--check", path});
  EXPECT_EQ(run.status, 3);
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  run = RunOrvelSortAsGiven({"--force=dirty", path});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, Journaled(WriterReport(path, false), path));
  EXPECT_EQ(run.err, "orvel-sort: " + path +
                         " was not cleanly unmounted (its dirty flag is set); sorted all the "
                         "same, as --force=dirty asks\n");
  ExpectSorted(image.bytes, ReadBytes(path), kSortedNames);
  run = RunOrvelSortAsGiven({"--force=dirty,sideways", path});
  EXPECT_EQ(run.status, 2);
}

TEST_F(ExfatProgramTest, TheListingShowsEveryDirectoryInItsOrderOnDisk) {
  const std::string path = Save(WriterVolume(false).bytes);
  ProgramResult list = RunOrvelSortAsGiven({"--list", path, "beta 10"});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out,
            "/Beta 10/\n"
            "       Track 10.mp3\n"
            "       Track 2.mp3\n"
            "       Track 1.mp3\n");
  RunOrvelSortAsGiven({path});
  list = RunOrvelSortAsGiven({"--list", path});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out,
            "/\n"
            "<DIR>  alpha\n"
            "<DIR>  Beta 2\n"
            "<DIR>  Beta 10\n"
            "<DIR>  Zeta\n"
            "       Cover.jpg\n"
            "       readme.txt\n"
            "\n/alpha/\n"
            "       A\n"
            "       b\n"
            "\n/Beta 2/\n"
            "       Dune.mp3\n"
            "       Émile.mp3\n"
            "       Faro.mp3\n"
            "\n/Beta 10/\n"
            "       Track 1.mp3\n"
            "       Track 2.mp3\n"
            "       Track 10.mp3\n"
            "\n/Zeta/\n"
            "       one\n"
            "       two\n");
}

TEST_F(ExfatProgramTest, ABlankSectorZeroIsRepairedFromTheBackupBootRegion) {
  const Image image = WriterVolume(false);
  std::vector<uint8_t> blank = image.bytes;
  std::fill_n(blank.begin(), 512, 0);
  const std::string path = Save(blank);
  ProgramResult run = RunOrvelSortAsGiven({path});
  EXPECT_EQ(run.status, 1) << run.out;
  ProgramResult repair = RunOrvelSortAsGiven({"--repair-boot", path});
  EXPECT_EQ(repair.status, 0) << repair.err;
  EXPECT_EQ(repair.out, "Sector 0 of " + path + " is restored from the backup boot region.\n");
  EXPECT_TRUE(ReadBytes(path) == image.bytes);
  repair = RunOrvelSortAsGiven({"--repair-boot", path});
  EXPECT_EQ(repair.status, 0) << repair.err;
  EXPECT_EQ(repair.out,
            "The boot region of " + path + " is a sound exFAT boot region; nothing was written.\n");
  EXPECT_TRUE(ReadBytes(path) == image.bytes);
}

// The transfers of a whole run over a copy of image: every one is announced to the seam as a
// seek, which the test build traces and can fail or stop.
uint32_t TransfersOfARun(const std::string& dir, const std::vector<uint8_t>& image,
                         const std::vector<std::string>& options = {"--no-journal"}) {
  const std::string path = dir + "/traced.img";
  WriteBytes(path, image);
  std::vector<std::string> arguments = {"--order", "name"};
  arguments.insert(arguments.end(), options.begin(), options.end());
  arguments.push_back(path);
  const ProgramResult run = RunOrvelSortTest(dir, arguments, "", dir + "/trace");
  EXPECT_EQ(run.status, 0) << run.err;
  std::istringstream lines(ReadText(dir + "/trace"));
  uint32_t seeks = 0;
  for (std::string line; std::getline(lines, line);) seeks += line.rfind("seek ", 0) == 0;
  return seeks;
}

// Judges a volume that a run left as it did: sector 0 as it was, fsck.exfat clean, and a new run
// that sorts it as a whole run sorts the volume it began with.
void ExpectWholeAndSortable(const std::string& path, const std::vector<uint8_t>& before) {
  const std::vector<uint8_t> left = ReadBytes(path);
  ASSERT_EQ(left.size(), before.size());
  EXPECT_TRUE(std::equal(left.begin(), left.begin() + 512, before.begin()))
      << "sector 0 is not as it was";
  std::string output;
  EXPECT_TRUE(FsckClean(path, &output)) << output;
  const ProgramResult run = RunOrvelSortAsGiven({path});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  ExpectSorted(before, ReadBytes(path), kSortedNames);
}

// A report that cannot be written as on FAT: a check fails with one line and status 4; a sorting
// run goes on to its end (status 5, its journal named on standard error too), the volume sorted
// whole; a check whose reader has gone ends without a word, status 141.
TEST_F(ExfatProgramTest, AReportThatCannotBeWrittenNeverStopsARun) {
  const std::vector<uint8_t> before = WriterVolume(false).bytes;
  const std::string path = Save(before);
  const std::string errors = dir + "/err";
  const struct {
    const char* arguments;
    const char* redirection;  // empty: a pipe whose reader has gone before the program starts
    int status;
    const char* words;  // empty: nothing on standard error
  } kCases[] = {
      {"--check ", " >/dev/full", 4, "No space left on device"},
      {"--check ", "", 141, ""},
      {"--list ", "", 141, ""},
      {"", " >/dev/full", 5, "No space left on device"},
      {"", " >&-", 5, "Bad file descriptor"},
      {"", "", 5, "Broken pipe"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.arguments) + c.redirection);
    WriteBytes(path, before);
    const bool pipe = *c.redirection == 0;
    const bool sorts = *c.arguments == 0;
    RunCommand(std::string("{ ") + (pipe ? "sleep 0.5; " : "") + ShellQuote(ORVEL_BINARY) + " " +
               c.arguments + ShellQuote(path) + c.redirection + " 2>" + ShellQuote(errors) +
               "; echo $? >" + ShellQuote(dir + "/status") + "; }" +
               (pipe ? " | (exec 0<&-; exec sleep 2)" : ""));
    EXPECT_EQ(ReadText(dir + "/status"), std::to_string(c.status) + "\n");
    const std::string words =
        *c.words == 0 ? ""
                      : std::string("orvel-sort: standard output cannot be written: ") + c.words +
                            (sorts ? "; the run went on to its end, and what it could not print "
                                     "is lost"
                                   : "") +
                            "\n";
    EXPECT_EQ(ReadText(errors), (sorts ? JournalLine(NewestJournal(), path) : "") + words);
    if (sorts) {
      std::string output;
      EXPECT_TRUE(FsckClean(path, &output)) << output;
      ExpectSorted(before, ReadBytes(path), kSortedNames);
    } else {
      EXPECT_EQ(ReadBytes(path), before);
    }
  }
}

// A run without a journal killed outright before each of its transfers: sector 0 is never
// written, so it is never blank. The volume is whole wherever the kill falls, and a new run sorts
// it: each directory of this volume changes in one run of adjacent sectors, written in one call,
// so that no kill falls between two writes of one directory (a directory torn so is what only a
// journal puts back: the journaled twin of this test below).
TEST_F(ExfatProgramTest, ARunKilledBeforeAnyTransferLeavesTheVolumeWholeButForATornDirectory) {
  const std::vector<uint8_t> before = WriterVolume(false).bytes;
  const uint32_t transfers = TransfersOfARun(dir, before, {"--no-journal"});
  ASSERT_GT(transfers, 10u);
  uint32_t torn = 0;
  for (uint32_t n = 1; n <= transfers; ++n) {
    SCOPED_TRACE("killed before transfer " + std::to_string(n));
    const std::string path = Save(before);
    const Started run = StartTestProgram(dir, {"--order", "name", "--no-journal", path},
                                         "stop:seek:" + std::to_string(n));
    std::string why;
    ASSERT_TRUE(WaitForStop(run, &why)) << why;
    Continue(run, SIGKILL);
    EXPECT_EQ(WaitForEnd(run), 128 + SIGKILL);
    const std::vector<uint8_t> left = ReadBytes(path);
    EXPECT_TRUE(std::equal(left.begin(), left.begin() + 512, before.begin()))
        << "sector 0 is not as it was";
    std::string output;
    if (!FsckClean(path, &output)) {
      ++torn;
      continue;
    }
    ExpectWholeAndSortable(path, before);
  }
  EXPECT_EQ(torn, 0u) << "a kill between two writes of one directory";
}

// A card that reports every write as done and keeps nothing (gone read-only without a word), and
// one that drops the first write alone: the run reads the batch back, puts it back, says of no
// folder that it is sorted, tells that the card did not keep what was written, and stops with
// exit status 4; the volume is as it was.
TEST_F(ExfatProgramTest, ACardThatDropsWritesIsFoundAndLeftAsItWas) {
  const std::vector<uint8_t> before = WriterVolume(false).bytes;
  for (const char* drop : {"drop:write:1:100000", "drop:write:1:1"})
    for (const bool journaled : {false, true}) {
      SCOPED_TRACE(std::string(drop) + (journaled ? ", journaled" : ", without a journal"));
      const std::string path = Save(before);
      const std::string journal = dir + "/dropped.journal";
      unlink(journal.c_str());
      const ProgramResult run =
          RunOrvelSortTest(dir,
                           {"--order", "name",
                            journaled ? "--journal=" + journal : std::string("--no-journal"), path},
                           drop);
      EXPECT_EQ(run.status, 4) << run.out << run.err;
      EXPECT_EQ(run.out.find("  sorted\n"), std::string::npos) << run.out;
      EXPECT_NE(run.out.find("error: the card did not keep what was written ("), std::string::npos)
          << run.out;
      EXPECT_TRUE(ReadBytes(path) == before) << "the volume changed";
    }
}

// Another program that takes no lock changes sector 0 while the run stands right before its
// first batch reads sector 0 again: the run finds the change, writes nothing, starts no other
// directory and refuses the volume (exit status 1), in the words of a FAT run.
TEST_F(ExfatProgramTest, SectorZeroChangedUnderTheRunStopsItWithNothingWritten) {
  const std::vector<uint8_t> before = WriterVolume(false).bytes;
  const std::vector<std::string> arguments = {"--order", "name", "--no-journal"};
  // The seek of the batch's look at sector 0 is the last seek to 0 before the first write.
  const std::string traced = Save(before);
  std::vector<std::string> tracedRun = arguments;
  tracedRun.push_back(traced);
  ASSERT_EQ(RunOrvelSortTest(dir, tracedRun, "", dir + "/trace").status, 0);
  std::istringstream lines(ReadText(dir + "/trace"));
  uint32_t seeks = 0;
  uint32_t check = 0;
  for (std::string line; std::getline(lines, line) && line.rfind("write ", 0) != 0;) {
    if (line.rfind("seek ", 0) != 0) continue;
    ++seeks;
    if (line.rfind("seek 0 ", 0) == 0) check = seeks;
  }
  ASSERT_GT(check, 0u);

  const struct {
    const char* name;
    size_t offset;  // the bytes of sector 0 that the other program writes
    std::vector<uint8_t> bytes;
  } kChanges[] = {
      {"blanked", 0, std::vector<uint8_t>(512, 0)},
      {"a new serial number", 100, {0x12, 0x34, 0x56, 0x78}},
  };
  for (const auto& c : kChanges) {
    SCOPED_TRACE(c.name);
    const std::string path = Save(before);
    std::vector<std::string> run = arguments;
    run.push_back(path);
    const Started started = StartTestProgram(dir, run, "stop:seek:" + std::to_string(check));
    std::string why;
    ASSERT_TRUE(WaitForStop(started, &why)) << why;
    std::vector<uint8_t> changed = ReadBytes(path);
    std::copy(c.bytes.begin(), c.bytes.end(), changed.begin() + static_cast<long>(c.offset));
    WriteBytes(path, changed);
    Continue(started, 0);
    EXPECT_EQ(WaitForExit(started), 1);
    const std::string console = ReadText(started.out);
    EXPECT_NE(console.find(ReportLine("/", std::string("error: ") +
                                               "sector 0 has changed since the run began: another "
                                               "program is using the volume; nothing was written")),
              std::string::npos)
        << console;
    EXPECT_EQ(LastLine(console), "5 directories: 1 error (see above), 4 not reached") << console;
    EXPECT_TRUE(ReadBytes(path) == changed) << "the run wrote to the volume";
  }
}

// The first write of a journaled run's one batch fails, on FAT32 and on exFAT alike: the batch is
// put back, the run exits with 4, and every other directory of the batch is told in the same
// words on both, which name the sectors of the write that failed (those of the failed directory's
// own line) and the failure.
TEST_F(ExfatProgramTest, AFailedWriteInABatchIsToldInTheSameWordsOnFatAndExfat) {
  const struct {
    const char* name;
    bool exfat;
    uint32_t errors;  // the directories of the batch (the exFAT volume's /Zeta/ is in order)
  } kVolumes[] = {{"FAT32", false, 5}, {"exFAT", true, 4}};
  for (const auto& v : kVolumes) {
    SCOPED_TRACE(v.name);
    const std::string path = dir + "/" + v.name + ".img";
    if (v.exfat) {
      WriteBytes(path, WriterVolume(false).bytes);
    } else {
      MakeVolume(path, kFat32);
      BuildTree(path, ShuffledTree(), dir + "/source");
      ASSERT_FALSE(HasFailure()) << "the FAT32 volume could not be made";
    }
    const std::vector<uint8_t> before = ReadBytes(path);
    const ProgramResult run = RunOrvelSortTest(
        dir, {"--order", "name", "-j", path + ".journal", path}, "fail:write:1:1:29");
    EXPECT_EQ(run.status, 4) << run.out << run.err;
    // The failed directory's own line gives the sectors as "sector N", "sectors N to M" or, on
    // exFAT, "sectors N to N".
    std::smatch failed;
    const std::regex failedWrite("error: sectors? ([0-9]+)(?: to ([0-9]+))? cannot be written");
    ASSERT_TRUE(std::regex_search(run.out, failed, failedWrite)) << run.out;
    const std::string first = failed[1].str();
    const std::string last = failed[2].matched ? failed[2].str() : first;
    const std::string sectors =
        first == last ? "sector " + first : "sectors " + first + " to " + last;
    const std::string putBack = "error: not written: a write of its batch (" + sectors +
                                ") failed: error 29; what the batch wrote was put back";
    std::istringstream lines(run.out);
    uint32_t errors = 0, toldPutBack = 0;
    for (std::string line; std::getline(lines, line);) {
      errors += line.find("error: ") != std::string::npos;
      toldPutBack += line.find(putBack) != std::string::npos;
    }
    EXPECT_EQ(errors, v.errors) << run.out;
    EXPECT_EQ(toldPutBack, v.errors - 1) << putBack << "\n" << run.out;
    EXPECT_TRUE(ReadBytes(path) == before) << "the batch was not put back";
  }
}

TEST_F(ExfatProgramTest, EverySingleFailingTransferOrInterruptionLeavesTheVolumeWhole) {
  const std::vector<uint8_t> before = WriterVolume(false).bytes;
  const uint32_t transfers = TransfersOfARun(dir, before);
  for (const char* action : {"fail:seek:", "interrupt:seek:"}) {
    for (uint32_t n = 1; n <= transfers; ++n) {
      SCOPED_TRACE(action + std::to_string(n));
      const std::string path = Save(before);
      const std::string faults =
          action + std::to_string(n) + (action[0] == 'i' ? ":1:" + std::to_string(SIGINT) : "");
      const ProgramResult run =
          RunOrvelSortTest(dir, {"--order", "name", "--no-journal", path}, faults);
      if (action[0] == 'i') {
        EXPECT_TRUE(run.status == 128 + SIGINT || run.status == 0) << run.status << run.err;
        if (run.status != 0) {
          EXPECT_EQ(run.err,
                    "orvel-sort: the run was interrupted: the directories sorted so far stay "
                    "sorted, the others are as they were, and the volume is whole\n");
        }
      } else {
        EXPECT_TRUE(run.status == 0 || run.status == 1 || run.status == 4) << run.status << run.err;
      }
      ExpectWholeAndSortable(path, before);
    }
  }
}

// A write of the run's one batch fails and so does every write after it, its put-back too, as on
// a dying card: no line says that the batch was put back, the journal keeps no end record and
// its note stays, the run names its undo and exits with 4, and the next run stops until that
// undo, which gives back the volume byte for byte.
TEST_F(ExfatProgramTest, ABatchWhosePutBackFailsKeepsItsNoteUntilItsUndo) {
  const std::vector<uint8_t> before = WriterVolume(false).bytes;
  const std::string path = Save(before);
  const std::string journal = dir + "/torn.journal";
  const ProgramResult run =
      RunOrvelSortTest(dir, {"--order", "name", "-j", journal, path}, "fail:write:2:100:29");
  EXPECT_EQ(run.status, 4) << run.out << run.err;
  EXPECT_EQ(run.out.find("was put back"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find(std::string(", and ") + kNotPutBackWords + "; nothing more is written"),
            std::string::npos)
      << run.out;
  const std::string undo = "orvel-sort --undo " + journal + " " + path;
  EXPECT_NE(run.err.find("put it back as it was before this run: " + undo), std::string::npos)
      << run.err;
  JournalContents contents;
  std::string problem;
  ASSERT_TRUE(ReadJournal(journal, &contents, &problem)) << problem;
  EXPECT_FALSE(contents.ended);
  std::string notes;
  RunCommand("ls " + ShellQuote(TestStateFolder()) + " | grep -c '^unfinished-'", &notes);
  EXPECT_EQ(notes, "1\n");
  const std::vector<uint8_t> torn = ReadBytes(path);
  const ProgramResult next = RunOrvelSortAsGiven({path});
  EXPECT_EQ(next.status, 1) << next.out << next.err;
  EXPECT_NE(next.err.find("was cut off before its end"), std::string::npos) << next.err;
  EXPECT_TRUE(ReadBytes(path) == torn) << "the next run wrote to the torn volume";
  const ProgramResult back = RunOrvelSortAsGiven({"--undo", journal, path});
  EXPECT_EQ(back.status, 0) << back.out << back.err;
  EXPECT_TRUE(ReadBytes(path) == before) << "the undo did not put the volume back";
  std::string fsck;
  EXPECT_TRUE(FsckClean(path, &fsck)) << fsck;
}

// A folder of 36,000 files, 4,608,000 bytes of entries, more than a journal record held once:
// the journaled run sorts it with the root and the other folder, fsck.exfat finds the volume
// clean, the run's journal is ended and its note gone, and its undo gives back the volume byte
// for byte.
TEST_F(ExfatProgramTest, AFolderOfMoreThanFourMebibytesIsJournaledAndUndoneWithTheOthers) {
  constexpr uint32_t kFiles = 36000;
  constexpr uint32_t kClusterBytes = 4096;
  Image image = exfat_image::NewImage(9, 3, 1300, 1);
  Entries photos;
  std::vector<std::u16string> sortedPhotos;
  for (uint32_t i = 0; i < kFiles; ++i) {
    // The numbers in a scrambled order (7919 is prime to 36,000), each name of four entries.
    const std::string number = std::to_string(100000 + (i * 7919) % kFiles).substr(1);
    const std::string name = "Photo " + number + " of the trip.jpg";
    const std::u16string wide(name.begin(), name.end());
    const Entries set = exfat_image::FileSet(exfat_image::PutFile(image, wide, ""));
    ASSERT_EQ(set.size(), 4 * exfat_image::kEntryBytes);
    photos.insert(photos.end(), set.begin(), set.end());
  }
  for (uint32_t i = 0; i < kFiles; ++i) {
    const std::string name = "Photo " + std::to_string(100000 + i).substr(1) + " of the trip.jpg";
    sortedPhotos.emplace_back(name.begin(), name.end());
  }
  ASSERT_EQ(photos.size(), 4608000u);
  const FileDescription folder = exfat_image::PutDirectory(
      image, u"Photos", static_cast<uint32_t>(photos.size() / kClusterBytes), false, photos);
  const FileDescription album = exfat_image::PutDirectory(
      image, u"Album", 1, false, Cat({File(image, u"Track 2.mp3"), File(image, u"Track 1.mp3")}));
  exfat_image::WriteDirectory(
      image, image.rootClusters,
      Cat({exfat_image::RootSystemEntries(image), File(image, u"readme.txt"),
           exfat_image::FileSet(folder), exfat_image::FileSet(album)}));
  const std::vector<uint8_t> before = image.bytes;
  const std::string path = Save(before);
  std::string fsck;
  ASSERT_TRUE(FsckClean(path, &fsck)) << fsck;

  const ProgramResult run = RunOrvelSortAsGiven({path});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  const std::string journal = NewestJournal();
  EXPECT_EQ(run.out, path + ": exFAT, 3 directories\n" + ReportLine("/", "sorted") +
                         ReportLine("/Photos/", "sorted") + ReportLine("/Album/", "sorted") +
                         "3 directories: 3 sorted; written and flushed in 1 batch, each marked in "
                         "the journal\n" +
                         JournalLine(journal, path));
  EXPECT_EQ(run.err, "");
  ExpectSorted(before, ReadBytes(path),
               {{u"", {u"Album", u"Photos", u"readme.txt"}},
                {u"/Photos", sortedPhotos},
                {u"/Album", {u"Track 1.mp3", u"Track 2.mp3"}}});
  EXPECT_TRUE(FsckClean(path, &fsck)) << fsck;
  JournalContents contents;
  std::string problem;
  ASSERT_TRUE(ReadJournal(journal, &contents, &problem)) << problem;
  EXPECT_TRUE(contents.ended);
  EXPECT_EQ(contents.records.size(), 3u);
  std::string notes;
  RunCommand("ls " + ShellQuote(TestStateFolder()) + " | grep -c '^unfinished-'", &notes);
  EXPECT_EQ(notes, "0\n");
  const ProgramResult back = RunOrvelSortAsGiven({"--undo", journal, path});
  EXPECT_EQ(back.status, 0) << back.out << back.err;
  EXPECT_TRUE(ReadBytes(path) == before) << "the undo did not put the volume back";
}

TEST_F(ExfatProgramTest, AJournaledRunIsUndoneByteForByteWhereverItWasKilled) {
  const std::vector<uint8_t> before = WriterVolume(false).bytes;
  const std::string path = Save(before);
  const std::string journal = dir + "/whole.journal";
  ProgramResult run = RunOrvelSortAsGiven({"--journal", journal, path});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(
      run.out.find("4 sorted, 1 already in order; written and flushed in 1 batch, each marked "
                   "in the journal\nThe journal of this run is " +
                   journal + "; to undo the run: orvel-sort --undo " + journal + " " + path + "\n"),
      std::string::npos)
      << run.out;
  ExpectSorted(before, ReadBytes(path), kSortedNames);
  ProgramResult undo = RunOrvelSortAsGiven({"--undo", journal, path});
  EXPECT_EQ(undo.status, 0) << undo.err;
  EXPECT_EQ(LastLine(undo.out), "The volume is as it was before the journaled run.");
  EXPECT_TRUE(ReadBytes(path) == before) << "the undo did not put the volume back";
  // A journal of another volume is refused before anything is written.
  Image other = WriterVolume(false);
  exfat_image::Put32(other.bytes.data() + 100, 0x0BADCAFE);  // its serial number
  exfat_image::Seal(other);
  const std::string otherPath = Save(other.bytes, "other.img");
  RunOrvelSortAsGiven({path});
  const std::vector<uint8_t> sorted = ReadBytes(path);
  undo = RunOrvelSortAsGiven({"--undo", journal, path});
  EXPECT_EQ(undo.status, 0) << undo.err;
  EXPECT_TRUE(ReadBytes(path) == before);
  undo = RunOrvelSortAsGiven({"--undo", journal, otherPath});
  EXPECT_EQ(undo.status, 1) << undo.out;
  EXPECT_NE(undo.err.find("the journal belongs to another volume"), std::string::npos) << undo.err;
  EXPECT_TRUE(ReadBytes(otherPath) == other.bytes);

  const std::vector<std::string> options = {"--journal", dir + "/traced.journal"};
  const uint32_t transfers = TransfersOfARun(dir, before, options);
  for (uint32_t n = 1; n <= transfers; ++n)
    ExpectKilledRunUndone(before, dir + "/run" + std::to_string(n) + ".journal", n);
}

// Writes before to path and runs a journaled sort of it, killed at the first of its transfers
// (of transfers in all) after which the card holds a directory written: the run leaves its
// journal in the folder of journals without its end.
void CutOffAJournaledRun(const std::string& dir, const std::vector<uint8_t>& before,
                         uint32_t transfers, const std::string& path) {
  bool cutOff = false;
  for (uint32_t n = 1; n <= transfers && !cutOff; ++n) {
    RemoveTree(TestStateFolder());
    WriteBytes(path, before);
    const ProgramResult killed =
        RunOrvelSortTest(dir, {"--order", "name", path},
                         "interrupt:seek:" + std::to_string(n) + ":1:" + std::to_string(SIGKILL));
    ASSERT_EQ(killed.status, 128 + SIGKILL) << n << killed.out << killed.err;
    cutOff = ReadBytes(path) != before;
  }
  ASSERT_TRUE(cutOff) << "no kill left a directory written";
}

// A run killed at the first transfer at which it has written a directory (the card looks whole:
// sector 0 is never written) leaves its journal in the folder of journals without its
// end: the next run writes nothing and names the undo, which puts the card back byte for byte,
// and then the card sorts as usual.
TEST_F(ExfatProgramTest, ARunCutOffStopsTheNextRunUntilItsUndo) {
  const std::vector<uint8_t> before = WriterVolume(false).bytes;
  const uint32_t transfers = TransfersOfARun(dir, before);
  const std::string path = dir + "/card.img";
  CutOffAJournaledRun(dir, before, transfers, path);
  if (HasFatalFailure()) return;
  const std::string journal = NewestJournal();
  ASSERT_FALSE(journal.empty());
  const std::vector<uint8_t> cut = ReadBytes(path);

  ProgramResult run = RunOrvelSortAsGiven({path});
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_EQ(run.err,
            "orvel-sort: a run on " + path +
                " was cut off before its end, and what it wrote is still on the volume; this run "
                "has written nothing: put the volume back first: orvel-sort --undo " +
                journal + " " + path + "\n");
  EXPECT_TRUE(ReadBytes(path) == cut) << "the refused run wrote";
  run = RunOrvelSortAsGiven({"--undo", journal, path});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_TRUE(ReadBytes(path) == before) << "the undo did not put the card back";
  run = RunOrvelSortAsGiven({path});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  ExpectSorted(before, ReadBytes(path), kSortedNames);
}

// A run cut off as above, and then the card mounted and pulled (its VolumeFlags marked dirty, as
// a mount marks them, which the boot checksum leaves out): the next run still finds the cut-off
// run and names its undo first, with where the dirty flag comes from, exit status 1, nothing
// written, with --force=dirty too; the undo puts the card back byte for byte, VolumeFlags as the
// run found them, and removes the note.
TEST_F(ExfatProgramTest, ARunCutOffAndThenMarkedDirtyStopsTheNextRunUntilItsUndo) {
  const std::vector<uint8_t> before = WriterVolume(false).bytes;
  const uint32_t transfers = TransfersOfARun(dir, before);
  const std::string path = dir + "/card.img";
  CutOffAJournaledRun(dir, before, transfers, path);
  if (HasFatalFailure()) return;
  const std::string journal = NewestJournal();
  ASSERT_FALSE(journal.empty());
  std::vector<uint8_t> marked = ReadBytes(path);
  exfat_image::Put16(marked.data() + exfat_image::kVolumeFlagsOffset, 0x0002);
  WriteBytes(path, marked);

  const std::string undo = "orvel-sort --undo " + journal + " " + path;
  const std::string dirty =
      " (the volume is marked as not cleanly unmounted by that run or by a mount since: undo "
      "before any file system check, after which the journal could not put the volume back)\n";
  for (const char* force : {"", "--force=dirty"}) {
    std::vector<std::string> arguments = {path};
    if (force[0] != 0) arguments.insert(arguments.begin(), force);
    const ProgramResult run = RunOrvelSortAsGiven(arguments);
    EXPECT_EQ(run.status, 1) << force << run.out << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "orvel-sort: a run on " + path +
                           " was cut off before its end, and what it wrote is still on the volume; "
                           "this run has written nothing: put the volume back first: " +
                           undo + dirty)
        << force;
    EXPECT_TRUE(ReadBytes(path) == marked) << force << ": the refused run wrote";
  }
  ProgramResult run = RunOrvelSortAsGiven({"--check", path});
  EXPECT_EQ(run.err.substr(0, run.err.find('\n') + 1),
            "orvel-sort: a run on " + path +
                " was cut off before its end; to put the volume back as it was before that run: " +
                undo + dirty);
  EXPECT_TRUE(ReadBytes(path) == marked) << "the check wrote";
  run = RunOrvelSortAsGiven({"--undo", journal, path});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.out.find("Sector 0 of the volume is not the one"), std::string::npos) << run.out;
  EXPECT_TRUE(ReadBytes(path) == before) << "the undo did not put the card back";
  std::string listing;
  RunCommand("ls -A " + ShellQuote(TestStateFolder()), &listing);
  EXPECT_EQ(listing.find("unfinished-"), std::string::npos) << listing;
  run = RunOrvelSortAsGiven({path});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  ExpectSorted(before, ReadBytes(path), kSortedNames);
}

// A journaled run on volumes of sectors of 1, 2 and 4 KiB: the journal's header holds the whole
// sector 0 and its records count the volume's sectors; killed before each of its transfers, or
// run to its end, the run is undone byte for byte.
TEST_F(ExfatProgramTest, AJournalOfAVolumeOfLargerSectorsUndoesItByteForByte) {
  for (const uint32_t shift : {10u, 11u, 12u}) {
    SCOPED_TRACE("sectors of " + std::to_string(1u << shift) + " bytes");
    const std::vector<uint8_t> before = WriterVolume(false, false, shift).bytes;
    const std::string path = Save(before);
    const std::string journal = dir + "/large" + std::to_string(shift) + ".journal";
    ProgramResult run = RunOrvelSortAsGiven({"--journal", journal, path});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    ExpectSorted(before, ReadBytes(path), kSortedNames);
    JournalContents contents;
    std::string why;
    ASSERT_TRUE(ReadJournal(journal, &contents, &why)) << why;
    EXPECT_EQ(contents.sectorSize, 1u << shift);
    EXPECT_TRUE(std::equal(contents.sector0.begin(), contents.sector0.end(), before.begin()));
    EXPECT_EQ(contents.sector0.size(), size_t{1} << shift);
    ProgramResult undo = RunOrvelSortAsGiven({"--undo", journal, path});
    EXPECT_EQ(undo.status, 0) << undo.out << undo.err;
    EXPECT_TRUE(ReadBytes(path) == before) << "the undo did not put the volume back";

    const std::vector<std::string> options = {"--journal", dir + "/traced.journal"};
    unlink((dir + "/traced.journal").c_str());
    const uint32_t transfers = TransfersOfARun(dir, before, options);
    for (uint32_t n = 1; n <= transfers; ++n)
      ExpectKilledRunUndone(
          before, dir + "/large" + std::to_string(shift) + "-" + std::to_string(n) + ".journal", n);
  }
}

// An undo after the card changed since the journaled run (a file added to a sorted folder) is
// refused whole unless --force=changed; a journal whose record lies about where its directory
// lies is refused whole even then.
TEST_F(ExfatProgramTest, AnUndoOverAChangedCardOrALyingRecordIsRefusedWithNothingWritten) {
  Image image = WriterVolume(false);
  const std::vector<uint8_t> before = image.bytes;
  const std::string path = Save(before);
  const std::string journal = dir + "/run.journal";
  ProgramResult run = RunOrvelSortAsGiven({"--journal", journal, path});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::vector<uint8_t> sorted = ReadBytes(path);

  // A file added to /Beta 10 as a writer of the card would: its data, its bit, its set behind
  // the others.
  image.bytes = sorted;
  const ReadDirectory beta10 = Tree(sorted).at(u"/Beta 10");
  Entries entries;
  for (const exfat_image::ReadSet& set : beta10.sets)
    entries.insert(entries.end(), set.bytes.begin(), set.bytes.end());
  const Entries added = exfat_image::FileSet(exfat_image::PutFile(image, u"Track 3.mp3", "new"));
  entries.insert(entries.end(), added.begin(), added.end());
  exfat_image::WriteDirectory(image, beta10.clusters, entries);
  uint64_t changedSector = 0;
  for (const uint32_t cluster : beta10.clusters) {
    const uint64_t at = exfat_image::ClusterOffset(image, cluster);
    const uint32_t size = exfat_image::BytesPerCluster(image);
    const auto differ = std::mismatch(sorted.begin() + static_cast<long>(at),
                                      sorted.begin() + static_cast<long>(at + size),
                                      image.bytes.begin() + static_cast<long>(at));
    if (differ.first == sorted.begin() + static_cast<long>(at + size)) continue;
    changedSector = static_cast<uint64_t>(differ.first - sorted.begin()) / 512;
    break;
  }
  ASSERT_NE(changedSector, 0u);
  const std::vector<uint8_t> changed = image.bytes;
  Save(changed);
  ProgramResult undo = RunOrvelSortAsGiven({"--undo", journal, path});
  EXPECT_EQ(undo.status, 1) << undo.out;
  EXPECT_EQ(undo.err, "orvel-sort: " + journal +
                          ": the directory /Beta 10 has changed since the journaled run: " +
                          "sector " + std::to_string(changedSector) +
                          " holds neither what the run found there nor what it wrote "
                          "(--force=changed writes it back all the same, and what changed is "
                          "lost); nothing was written\n");
  EXPECT_TRUE(ReadBytes(path) == changed) << "the refused undo wrote";
  undo = RunOrvelSortAsGiven({"--undo", journal, "--force=changed", path});
  EXPECT_EQ(undo.status, 0) << undo.err;
  EXPECT_EQ(std::count(undo.err.begin(), undo.err.end(), '\n'), 1) << undo.err;
  EXPECT_NE(undo.err.find("--force=changed: the directory /Beta 10 has changed since the "
                          "journaled run"),
            std::string::npos)
      << undo.err;
  EXPECT_EQ(Shown(Names(Tree(ReadBytes(path)).at(u"/Beta 10"))),
            Shown(Names(Tree(before).at(u"/Beta 10"))));

  // Records that name sector 0, the backup boot region, the FAT, the allocation bitmap, the
  // up-case table or sectors past the volume, their CRCs made right: refused whole, forced or
  // not.
  Save(sorted);
  const std::string keptText = ReadText(journal);
  const std::vector<uint8_t> kept(keptText.begin(), keptText.end());
  const uint32_t heap = image.heapOffset;
  uint32_t fileData = 0;  // the first cluster of a file's data
  for (const auto& [where, directory] : Tree(sorted))
    for (const exfat_image::ReadSet& set : directory.sets)
      if (set.file && !set.directory && set.firstCluster != 0) fileData = set.firstCluster;
  ASSERT_NE(fileData, 0u);
  const struct {
    const char* what;
    uint32_t sector;
    const char* words;
  } lies[] = {
      {"sector 0", 0, "names sectors outside the volume"},
      {"the FAT", image.fatOffset, "in the FAT"},
      {"the bitmap", heap + image.bitmapCluster - 2, "the allocation bitmap or the up-case table"},
      {"the up-case table", heap + image.upcaseCluster - 2,
       "the allocation bitmap or the up-case table"},
      {"beyond the volume", heap + image.clusterCount, "names sectors outside the volume"},
      {"the boot regions", 12, "in the boot regions; no directory lies there"},
      {"a file's data", heap + fileData - 2, "which no stream extension of a directory"},
      {"a directory's second cluster", heap + beta10.clusters[1] - 2,
       "which no stream extension of a directory"},
  };
  for (const auto& lie : lies) {
    SCOPED_TRACE(lie.what);
    std::vector<uint8_t> lying = kept;
    SetJournalUnitSector(&lying, JournalRecordOffsets(lying)[0], 0, lie.sector);
    const std::string lyingPath = dir + "/lying.journal";
    WriteText(lyingPath, std::string(lying.begin(), lying.end()));
    for (const bool force : {false, true}) {
      undo = force ? RunOrvelSortAsGiven({"--undo", lyingPath, "--force=changed", path})
                   : RunOrvelSortAsGiven({"--undo", lyingPath, path});
      EXPECT_EQ(undo.status, 1) << undo.out;
      EXPECT_EQ(std::count(undo.err.begin(), undo.err.end(), '\n'), 1) << undo.err;
      EXPECT_NE(undo.err.find(lie.words), std::string::npos) << undo.err;
      EXPECT_NE(undo.err.find("nothing was written"), std::string::npos) << undo.err;
      EXPECT_TRUE(ReadBytes(path) == sorted) << "a refused journal wrote";
    }
  }

  // The record of /Beta 10, made of its whole clusters, with a file's cluster for the directory's
  // second: its first cluster finds the directory from the root, whose clusters then do not hold
  // the record's.
  WholeUnits beta10Units;
  for (const uint32_t cluster : beta10.clusters) beta10Units.first.push_back(heap + cluster - 2);
  beta10Units.sectors = 1;
  const std::vector<uint8_t> whole =
      AsWholeUnitJournal(kept, {{beta10Units.first[0], beta10Units}}, before, sorted);
  const std::string wholePath = dir + "/whole.journal";
  WriteBytes(wholePath, whole);
  JournalContents contents;
  std::string why;
  ASSERT_TRUE(ReadJournal(wholePath, &contents, &why)) << why;
  const JournalRecord* record = nullptr;
  for (const JournalRecord& r : contents.records)
    if (r.unitSector[0] == heap + beta10.clusters[0] - 2) record = &r;
  ASSERT_NE(record, nullptr) << "no record of /Beta 10";
  ASSERT_GE(record->unitSector.size(), 2u);
  std::vector<uint8_t> lying = whole;
  SetJournalUnitSector(&lying, record->recordOffset, 1, heap + fileData - 2);
  const std::string lyingPath = dir + "/lying.journal";
  WriteText(lyingPath, std::string(lying.begin(), lying.end()));
  for (const bool force : {false, true}) {
    undo = force ? RunOrvelSortAsGiven({"--undo", lyingPath, "--force=changed", path})
                 : RunOrvelSortAsGiven({"--undo", lyingPath, path});
    EXPECT_EQ(undo.status, 1) << undo.out;
    EXPECT_EQ(undo.err, "orvel-sort: " + lyingPath + ": record " +
                            std::to_string(record->sequence) +
                            " names clusters that are not the leading clusters of the directory "
                            "/Beta 10 as the volume describes it; the journal is refused whole; "
                            "nothing was written\n");
    EXPECT_TRUE(ReadBytes(path) == sorted) << "a refused journal wrote";
  }
}

TEST_F(ExfatProgramTest, AVolumeMadeByMkfsAndFilledThroughFuseIsSortedAsACardIs) {
  const std::string path = dir + "/card.img";
  std::string why;
  if (!MakeExfatVolume(path, 64, "", &why)) GTEST_SKIP() << why;
  std::map<std::string, std::string> files;
  const std::vector<std::string> albums = {"Zebra Crossing - Stripes (2011)", "12 Rivers - Delta",
                                           "amber Coast - Tides (2004)", "Émile Durand - Nuit",
                                           "2 Rivers - Source"};
  const std::vector<std::string> tracks = {"10 - Ten.mp3", "2 - Two.mp3", "1 - One.mp3",
                                           "cover.jpg", "Booklet.pdf"};
  {
    ExfatMount mount;
    if (!MountExfat(&mount, path, dir + "/mnt", &why)) GTEST_SKIP() << why;
    for (const std::string& album : albums) {
      ASSERT_EQ(mkdir((mount.folder + "/" + album).c_str(), 0777), 0);
      for (const std::string& track : tracks) {
        const std::string name = "/" + album + "/" + track;
        files[name] = name + std::string(name.size() * 300, 'x');
        WriteText(mount.folder + name, files[name]);
      }
      WriteText(mount.folder + "/" + album + "/gone.tmp", "temporary");
      ASSERT_EQ(unlink((mount.folder + "/" + album + "/gone.tmp").c_str()), 0);
    }
    ASSERT_TRUE(UnmountExfat(&mount, &why)) << why;
  }
  const std::vector<uint8_t> before = ReadBytes(path);
  ProgramResult check = RunOrvelSortAsGiven({"--check", path});
  EXPECT_EQ(check.status, 3) << check.err;
  ProgramResult run = RunOrvelSortAsGiven({path});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(
      run.out.substr(run.out.find("\n6 directories:") + 1),
      Journaled(
          "6 directories: 6 sorted; written and flushed in 1 batch, each marked in the journal\n",
          path));
  std::map<std::u16string, std::vector<std::u16string>> sorted;
  auto wide = [](const std::string& text) {
    std::u16string out;
    EXPECT_TRUE(Utf8ToWide(text, &out));
    return out;
  };
  sorted[u""] = {wide("2 Rivers - Source"), wide("12 Rivers - Delta"),
                 wide("amber Coast - Tides (2004)"), wide("Émile Durand - Nuit"),
                 wide("Zebra Crossing - Stripes (2011)")};
  for (const std::string& album : albums)
    sorted[wide("/" + album)] = {u"1 - One.mp3", u"2 - Two.mp3", u"10 - Ten.mp3", u"Booklet.pdf",
                                 u"cover.jpg"};
  ExpectSorted(before, ReadBytes(path), sorted);
  std::string output;
  EXPECT_TRUE(FsckClean(path, &output)) << output;
  {
    ExfatMount mount;
    ASSERT_TRUE(MountExfat(&mount, path, dir + "/mnt", &why)) << why;
    for (const auto& [name, contents] : files) EXPECT_EQ(ReadText(mount.folder + name), contents);
    ASSERT_TRUE(UnmountExfat(&mount, &why)) << why;
  }
  check = RunOrvelSortAsGiven({"--check", path});
  EXPECT_EQ(check.status, 0) << check.out;
}

// A directory whose clusters are not its own alone: the space behind its last set is a file's
// data or another directory (a DataLength of two clusters where it uses one, a root whose chain
// runs on into a file). It is an error in a check and in a run, and nothing of it is written;
// /Zeta/, out of order and its own, is sorted, and nothing outside its clusters changes.
struct ForeignTail {
  const char* name;
  enum Kind { OverAFile, OverAFolder, RootIntoAFile, OverFreeData } kind;
  uint32_t sectorShift;
};

class ExfatForeignTail : public ExfatProgramTest,
                         public ::testing::WithParamInterface<ForeignTail> {};

TEST_P(ExfatForeignTail, IsAnErrorAndLeftAsItWas) {
  const ForeignTail& c = GetParam();
  Image image = exfat_image::NewImage(c.sectorShift, 0, 2100, 1);
  const uint32_t cluster = exfat_image::BytesPerCluster(image);
  const Entries one = File(image, u"one");
  const Entries two = File(image, u"two");
  const FileDescription zeta = exfat_image::PutDirectory(image, u"Zeta", 1, false, Cat({two, one}));
  Entries root = exfat_image::RootSystemEntries(image);
  std::string claimant;
  uint32_t shared = 0;
  std::string refused;
  if (c.kind == ForeignTail::RootIntoAFile) {
    const FileDescription track = exfat_image::PutFile(image, u"Track 3.mp3", "the third track");
    shared = track.firstCluster;
    exfat_image::SetFatEntry(image, image.rootClusters.back(), shared);
    exfat_image::SetFatEntry(image, shared, 0xFFFFFFFF);
    root = Cat({root, exfat_image::FileSet(zeta), File(image, u"b.txt"), File(image, u"a.txt"),
                exfat_image::FileSet(track)});
    claimant = "/Track 3.mp3";
    refused = "/";
  } else {
    const std::vector<uint32_t> album = exfat_image::Allocate(image, 1, false);
    Entries inside, others;
    if (c.kind == ForeignTail::OverAFile) {
      const FileDescription track = exfat_image::PutFile(image, u"Track 3.mp3", "the third track");
      shared = track.firstCluster;
      inside = Cat({exfat_image::FileSet(track), File(image, u"Track 1.mp3")});
      claimant = "/Album/Track 3.mp3";
    } else if (c.kind == ForeignTail::OverFreeData) {
      // The cluster behind is free in the bitmap, and holds what a deleted file left there.
      shared = album[0] + 1;
      std::fill_n(
          image.bytes.begin() + static_cast<long>(exfat_image::ClusterOffset(image, shared)),
          cluster, uint8_t{0x5A});
      inside = exfat_image::FileSet(exfat_image::PutFile(image, u"Track 1.mp3", ""));
    } else {
      const FileDescription other = exfat_image::PutDirectory(
          image, u"Other", 1, false,
          Cat({exfat_image::FileSet(exfat_image::PutFile(image, u"y", "")),
               exfat_image::FileSet(exfat_image::PutFile(image, u"x", ""))}));
      shared = other.firstCluster;
      others = exfat_image::FileSet(other);
      inside = File(image, u"Track 1.mp3");
      claimant = "/Other/";
    }
    ASSERT_EQ(shared, album[0] + 1);
    exfat_image::WriteDirectory(image, album, inside);
    FileDescription described{u"Album", true, album[0], 2ull * cluster, true, {}};
    root = Cat({root, exfat_image::FileSet(described), others});
    refused = "/Album/";
  }
  root = Cat({root, c.kind == ForeignTail::RootIntoAFile ? Entries{} : exfat_image::FileSet(zeta)});
  exfat_image::WriteDirectory(image, image.rootClusters, root);
  const std::string path = Save(image.bytes);
  const std::vector<uint8_t> before = ReadBytes(path);
  const std::string words = c.kind == ForeignTail::OverFreeData
                                ? ", behind its last entry, holds data and is not allocated"
                                : " also belongs to " + claimant;
  const std::string line =
      ReportLine(refused, "error: damaged directory: its cluster " + std::to_string(shared) +
                              words + "; run fsck.exfat -p first");
  for (const char* mode : {"--check", "--no-journal"}) {
    const ProgramResult run = RunOrvelSortAsGiven({mode, path});
    EXPECT_EQ(run.status, 4) << run.out << run.err;
    EXPECT_NE(run.out.find(line), std::string::npos) << line << run.out << run.err;
    const std::string zetaLine =
        ReportLine("/Zeta/", std::string(mode) == "--check" ? "would be sorted" : "sorted");
    EXPECT_NE(run.out.find(zetaLine), std::string::npos) << run.out;
  }
  // Left out, a directory still claims its clusters: the one that runs into them is refused all
  // the same.
  if (claimant == "/Other/") {
    const ProgramResult run = RunOrvelSortAsGiven({"--no-journal", "--exclude", "Other", path});
    EXPECT_EQ(run.status, 4) << run.out << run.err;
    EXPECT_NE(run.out.find(line), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(ReportLine("/Other/", "left out")), std::string::npos) << run.out;
  }
  // Nothing outside /Zeta/'s cluster changed, and /Zeta/ is in order.
  const std::vector<uint8_t> after = ReadBytes(path);
  const uint64_t zetaAt = exfat_image::ClusterOffset(image, zeta.firstCluster);
  for (size_t i = 0; i < before.size(); ++i) {
    if (i >= zetaAt && i < zetaAt + cluster) continue;
    ASSERT_EQ(before[i], after[i]) << "byte " << i << " changed outside /Zeta/";
  }
  std::vector<ReadDirectory> tree;
  std::string why;
  ASSERT_TRUE(exfat_image::ReadTree(after, &tree, &why)) << why;
  for (const ReadDirectory& d : tree) {
    if (d.path != u"/Zeta") continue;
    ASSERT_EQ(d.sets.size(), 2u);
    EXPECT_EQ(d.sets[0].name, u"one");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Tails, ExfatForeignTail,
    ::testing::Values(ForeignTail{"OverAFile512", ForeignTail::OverAFile, 9},
                      ForeignTail{"OverAFile4096", ForeignTail::OverAFile, 12},
                      ForeignTail{"OverAFolder512", ForeignTail::OverAFolder, 9},
                      ForeignTail{"OverAFolder4096", ForeignTail::OverAFolder, 12},
                      ForeignTail{"RootIntoAFile512", ForeignTail::RootIntoAFile, 9},
                      ForeignTail{"RootIntoAFile4096", ForeignTail::RootIntoAFile, 12},
                      ForeignTail{"OverFreeData512", ForeignTail::OverFreeData, 9},
                      ForeignTail{"OverFreeData4096", ForeignTail::OverFreeData, 12}),
    [](const ::testing::TestParamInfo<ForeignTail>& c) { return std::string(c.param.name); });

}  // namespace

// --- The orders on exFAT -----------------------------------------------------------------------

namespace {

// The local timestamp of an exFAT entry: years from 1980, month, day, hour, minute, two-second
// units.
uint32_t Stamp(uint32_t year, uint32_t month, uint32_t day, uint32_t hour, uint32_t minute,
               uint32_t second) {
  return (year - 1980) << 25 | month << 21 | day << 16 | hour << 11 | minute << 5 | second / 2;
}

// The offset from UTC of an exFAT entry in quarters of an hour, marked valid.
uint8_t UtcOffset(int quarters) { return static_cast<uint8_t>(0x80 | (quarters & 0x7F)); }

// Sets bytes of a set's File entry at offset, and the set's checksum anew.
void PatchSet(Entries* set, unsigned offset, const std::vector<uint8_t>& bytes) {
  std::copy(bytes.begin(), bytes.end(), set->begin() + offset);
  exfat_image::Put16(set->data() + 2,
                     exfat_image::SetChecksum(set->data(), set->size() / exfat_image::kEntryBytes));
}

// A file whose last-written time is stamp, with tens of milliseconds and an offset byte.
Entries Timed(Image& image, const std::u16string& name, uint32_t stamp, uint8_t tens,
              uint8_t offset) {
  Entries set = File(image, name);
  PatchSet(&set, 12,
           {static_cast<uint8_t>(stamp), static_cast<uint8_t>(stamp >> 8),
            static_cast<uint8_t>(stamp >> 16), static_cast<uint8_t>(stamp >> 24)});
  PatchSet(&set, 21, {tens});
  PatchSet(&set, 23, {offset});
  return set;
}

// "07 Song.mp3" for 7.
std::u16string SongName(int i) {
  return std::u16string{static_cast<char16_t>(u'0' + i / 10),
                        static_cast<char16_t>(u'0' + i % 10)} +
         u" Song.mp3";
}

}  // namespace

// Times as instants: two files a hundredth of a second apart in the same second, the same
// instant written under two offsets from UTC (then by name), a later local time that is an
// earlier instant, and an offset not marked valid taken as UTC.
TEST_F(ExfatProgramTest, TheOrderOfTimesTakesHundredthsAndOffsetsFromUtc) {
  Image image = exfat_image::NewImage(9, 0, 600, 1);
  const Entries pod = Cat({
      Timed(image, u"e-newyork.mp3", Stamp(2024, 6, 1, 7, 30, 0), 0, UtcOffset(-20)),
      Timed(image, u"a-late.mp3", Stamp(2024, 6, 1, 10, 0, 0), 1, UtcOffset(0)),
      Timed(image, u"d-utc.mp3", Stamp(2024, 6, 1, 11, 0, 0), 0, UtcOffset(0)),
      Timed(image, u"i-no-offset.mp3", Stamp(2024, 6, 1, 10, 30, 0), 0, 0),
      Timed(image, u"c-tokyo.mp3", Stamp(2024, 6, 1, 20, 0, 0), 0, UtcOffset(36)),
      Timed(image, u"b-early.mp3", Stamp(2024, 6, 1, 10, 0, 0), 0, UtcOffset(0)),
      Timed(image, u"f-noon-local.mp3", Stamp(2024, 6, 1, 12, 0, 0), 0, UtcOffset(12)),
  });
  const FileDescription folder = exfat_image::PutDirectory(image, u"Pod", 2, false, pod);
  exfat_image::WriteDirectory(
      image, image.rootClusters,
      Cat({exfat_image::RootSystemEntries(image), exfat_image::FileSet(folder)}));
  const std::string path = Save(image.bytes);
  const ProgramResult run = RunOrvelSortAsGiven({"--no-journal", "--order", "time", path});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  ExpectSorted(image.bytes, ReadBytes(path),
               {{u"/Pod",
                 {u"f-noon-local.mp3", u"b-early.mp3", u"a-late.mp3", u"i-no-offset.mp3",
                  u"c-tokyo.mp3", u"d-utc.mp3", u"e-newyork.mp3"}}});
  std::string out;
  EXPECT_TRUE(FsckClean(path, &out)) << out;
  const ProgramResult reversed =
      RunOrvelSortAsGiven({"--no-journal", "--order", "time", "--reverse", path});
  ASSERT_EQ(reversed.status, 0) << reversed.out << reversed.err;
  EXPECT_EQ(Shown(Names(Tree(ReadBytes(path)).at(u"/Pod"))),
            Shown({u"e-newyork.mp3", u"d-utc.mp3", u"c-tokyo.mp3", u"i-no-offset.mp3",
                   u"a-late.mp3", u"b-early.mp3", u"f-noon-local.mp3"}));
}

// A Mac's twins and folder and a hidden file go last; a seeded shuffle keeps them last, keeps
// every set, and gives the same volume twice.
TEST_F(ExfatProgramTest, LeftoversGoLastAndASeededShuffleRepeats) {
  Image image = exfat_image::NewImage(9, 0, 600, 1);
  Entries hidden = File(image, u"Hidden.txt");
  PatchSet(&hidden, 4, {0x22, 0x00});  // archive and hidden
  const FileDescription trashes = exfat_image::PutDirectory(image, u".Trashes", 1, false, {});
  Entries songs;
  for (int i = 12; i >= 1; --i)
    songs = Cat({songs, File(image, u"._" + SongName(i)), File(image, SongName(i))});
  const FileDescription album = exfat_image::PutDirectory(
      image, u"Album", 6, false, Cat({hidden, exfat_image::FileSet(trashes), songs}));
  exfat_image::WriteDirectory(
      image, image.rootClusters,
      Cat({exfat_image::RootSystemEntries(image), exfat_image::FileSet(album)}));
  const std::string path = Save(image.bytes);
  ProgramResult run = RunOrvelSortAsGiven({"--no-journal", path});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  std::vector<std::u16string> expected;
  for (int i = 1; i <= 12; ++i) expected.push_back(SongName(i));
  expected.push_back(u".Trashes");
  for (int i = 1; i <= 12; ++i) expected.push_back(u"._" + SongName(i));
  expected.push_back(u"Hidden.txt");
  ExpectSorted(image.bytes, ReadBytes(path), {{u"/Album", expected}});

  const std::string copy = Save(image.bytes, "copy.img");
  const std::string again = Save(image.bytes, "again.img");
  for (const std::string& volume : {copy, again}) {
    run = RunOrvelSortAsGiven({"--no-journal", "--order", "random", "--seed", "7", volume});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
  }
  EXPECT_TRUE(ReadBytes(copy) == ReadBytes(again)) << "one seed gave two volumes";
  std::string out;
  EXPECT_TRUE(FsckClean(copy, &out)) << out;
  const std::vector<std::u16string> shuffled = Names(Tree(ReadBytes(copy)).at(u"/Album"));
  EXPECT_NE(Shown(shuffled), Shown(expected));
  ASSERT_EQ(shuffled.size(), expected.size());
  for (size_t i = 0; i < shuffled.size(); ++i) {
    const bool junk = shuffled[i][0] == u'.' || shuffled[i] == u"Hidden.txt";
    EXPECT_EQ(junk, i >= 12) << exfat_image::Utf8(shuffled[i]);
    EXPECT_EQ(shuffled[i] == u".Trashes", i == 12) << "the folder among the junk comes first";
  }
  std::vector<std::u16string> sortedShuffle = shuffled;
  std::vector<std::u16string> sortedExpected = expected;
  std::sort(sortedShuffle.begin(), sortedShuffle.end());
  std::sort(sortedExpected.begin(), sortedExpected.end());
  EXPECT_TRUE(sortedShuffle == sortedExpected);
}
