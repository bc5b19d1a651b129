// Choosing the folders end to end: --only, --exclude, --exclude-only, --match and --exclude-match,
// alone, together and with DIRECTORY, on the same tree on FAT16 and FAT32 volumes filled by
// mtools and on an exFAT volume of the tests' own writer, every folder copied in an order other
// than that of its names. For each choice: the lines of the check and of the run and their
// summaries, each chosen folder in the order of names afterwards, and every other byte of the
// volume as it was (the folders left out byte for byte among them), the volume clean by its fsck.
// Then the names that find no folder or several, an --only outside DIRECTORY, a pattern that does
// not compile, the listing of the chosen folders and the quiet report.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "e2e/program_run.h"
#include "support/e2e_support.h"
#include "support/exfat_image.h"
#include "support/fat_reader.h"
#include "support/support.h"

namespace {

// The tree, by the paths that the report shows; the files of each folder are copied as kFiles
// lists them, and the root's folders in the order of kFolders.
const std::vector<std::string> kTree = {
    "/",          "/Music/",      "/Music/Artist/",   "/Music/Artist/Live/",
    "/Podcasts/", "/Audiobooks/", "/Audiobooks/Book/"};
const std::vector<std::string> kFolders = {"Music",        "Podcasts",          "Audiobooks",
                                           "Music/Artist", "Music/Artist/Live", "Audiobooks/Book"};
const std::vector<std::string> kFiles = {"c.mp3", "a.mp3", "b.mp3"};

enum class Kind { Fat16, Fat32, Exfat };

// A directory of the volume as a test sees it: where its bytes lie, the bytes, and its entries
// in their order on disk (a folder's name with a '/' behind it).
struct SeenDirectory {
  std::vector<ByteRange> ranges;
  std::vector<uint8_t> bytes;
  std::vector<std::string> names;
};
using Seen = std::map<std::string, SeenDirectory>;  // by the path the report shows

// "Music/Artist" for "/Music/Artist/", "" for the root.
std::string Components(const std::string& shown) {
  std::string path = shown.substr(1);
  if (!path.empty()) path.pop_back();
  return path;
}

std::u16string Wide(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// Whether names stand in the order of names of these plain names: the folders, then the files,
// each group by byte.
bool InNameOrder(const std::vector<std::string>& names) {
  auto folder = [](const std::string& n) { return !n.empty() && n.back() == '/'; };
  return std::is_sorted(names.begin(), names.end(),
                        [&](const std::string& a, const std::string& b) {
                          if (folder(a) != folder(b)) return folder(a);
                          return a < b;
                        });
}

// --- FAT32, filled by mtools ------------------------------------------------------------------

void MakeFatTree(const std::string& image, const std::string& host, int fatBits) {
  MakeVolume(image, fatBits, fatBits == 32 ? 40000 : 20000, "-s 1");
  std::vector<TreeStep> steps;
  for (const std::string& folder : kFolders) AddDir(&steps, folder);
  AddFiles(&steps, "", kFiles);
  for (const std::string& folder : kFolders) AddFiles(&steps, folder, kFiles);
  BuildTree(image, steps, host);
}

Seen SeeFat(const std::string& image) {
  const FatImage fat = MustOpenFatImage(image);
  Seen seen;
  for (const std::string& shown : kTree) {
    RawDirectory dir;
    std::string error;
    EXPECT_TRUE(FindDirectory(fat, Components(shown), &dir, &error)) << error;
    SeenDirectory& s = seen[shown];
    s.ranges = dir.ranges;
    s.bytes = dir.bytes;
    for (const ListedEntry& e : ListEntries(dir)) {
      if (e.longName == "." || e.longName == ".." || (e.attributes & 0x08) != 0) continue;
      s.names.push_back(e.longName + ((e.attributes & 0x10) != 0 ? "/" : ""));
    }
  }
  return seen;
}

// --- exFAT, of the tests' own writer ----------------------------------------------------------

exfat_image::Entries Cat(std::initializer_list<exfat_image::Entries> parts) {
  exfat_image::Entries all;
  for (const exfat_image::Entries& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// The tree, each folder's entries behind its files, the files out of order.
std::vector<uint8_t> ExfatTree() {
  using exfat_image::FileSet;
  exfat_image::Image image = exfat_image::NewImage(9, 0, 2100, 2);
  auto files = [&](const std::string& folder) {
    exfat_image::Entries entries;
    for (const std::string& name : kFiles) {
      const exfat_image::Entries set =
          FileSet(exfat_image::PutFile(image, Wide(name), folder + "/" + name));
      entries.insert(entries.end(), set.begin(), set.end());
    }
    return entries;
  };
  auto folder = [&](const char* name, const exfat_image::Entries& entries) {
    return FileSet(exfat_image::PutDirectory(image, Wide(name), 1, false, entries));
  };
  const exfat_image::Entries live = folder("Live", files("Music/Artist/Live"));
  const exfat_image::Entries artist = folder("Artist", Cat({files("Music/Artist"), live}));
  const exfat_image::Entries music = folder("Music", Cat({files("Music"), artist}));
  const exfat_image::Entries podcasts = folder("Podcasts", files("Podcasts"));
  const exfat_image::Entries book = folder("Book", files("Audiobooks/Book"));
  const exfat_image::Entries audiobooks = folder("Audiobooks", Cat({files("Audiobooks"), book}));
  exfat_image::WriteDirectory(
      image, image.rootClusters,
      Cat({exfat_image::RootSystemEntries(image), music, podcasts, audiobooks, files("")}));
  return image.bytes;
}

Seen SeeExfat(const std::string& image) {
  const std::vector<uint8_t> bytes = ReadBytes(image);
  std::vector<exfat_image::ReadDirectory> directories;
  std::string problem;
  EXPECT_TRUE(exfat_image::ReadTree(bytes, &directories, &problem)) << problem;
  // The geometry of the writer's volumes: 512-byte sectors and clusters.
  const uint64_t heap = uint64_t{exfat_image::Get32(bytes.data() + 88)} * 512;
  Seen seen;
  for (const exfat_image::ReadDirectory& d : directories) {
    SeenDirectory& s = seen[exfat_image::Utf8(d.path) + "/"];
    for (const uint32_t cluster : d.clusters) {
      const uint64_t at = heap + uint64_t{cluster - 2} * 512;
      s.ranges.push_back({at, 512});
      const auto from = bytes.begin() + static_cast<std::ptrdiff_t>(at);
      s.bytes.insert(s.bytes.end(), from, from + 512);
    }
    for (const exfat_image::ReadSet& set : d.sets)
      if (set.file) s.names.push_back(exfat_image::Utf8(set.name) + (set.directory ? "/" : ""));
  }
  return seen;
}

// --- The volumes of a test ---------------------------------------------------------------------

class FolderChoice : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    dir = MakeTempDir();
    image = dir + "/card.img";
    if (GetParam() == Kind::Exfat &&
        RunCommand("PATH=$PATH:/usr/sbin:/sbin command -v fsck.exfat >/dev/null") != 0)
      GTEST_SKIP() << "fsck.exfat (exfatprogs) is not installed";
    if (GetParam() != Kind::Exfat) {
      MakeFatTree(image, dir + "/host", GetParam() == Kind::Fat32 ? 32 : 16);
      fresh = ReadBytes(image);
    } else {
      fresh = ExfatTree();
    }
    ASSERT_FALSE(HasFailure()) << "the volume could not be made";
  }
  void TearDown() override { RemoveTree(dir); }

  void Fresh() { WriteBytes(image, fresh); }
  Seen See() { return GetParam() != Kind::Exfat ? SeeFat(image) : SeeExfat(image); }
  bool Clean(std::string* output) {
    if (GetParam() != Kind::Exfat) return CheckVolume(image, output) == 0;
    return RunCommand("PATH=$PATH:/usr/sbin:/sbin fsck.exfat -n " + ShellQuote(image), output) == 0;
  }
  ProgramResult Run(std::vector<std::string> arguments, const std::vector<std::string>& before) {
    arguments.insert(arguments.begin(), image);
    arguments.insert(arguments.begin(), before.begin(), before.end());
    return RunOrvelSortAsGiven(arguments);
  }

  std::string dir;
  std::string image;
  std::vector<uint8_t> fresh;
};

std::string Heading(const std::string& image, Kind kind, size_t directories) {
  return image +
         (kind == Kind::Fat32   ? ": FAT32, "
          : kind == Kind::Fat16 ? ": FAT16, "
                                : ": exFAT, ") +
         std::to_string(directories) + (directories == 1 ? " directory\n" : " directories\n");
}

// The summary of a run or a check over reported directories, chosen of them sorted.
std::string Summary(size_t reported, size_t chosen, bool check) {
  std::string line = std::to_string(reported) + " directories";
  std::vector<std::string> parts;
  if (chosen > 0)
    parts.push_back(std::to_string(chosen) + (check ? " would be sorted" : " sorted"));
  if (reported > chosen) parts.push_back(std::to_string(reported - chosen) + " left out");
  for (size_t i = 0; i < parts.size(); ++i) line += (i == 0 ? ": " : ", ") + parts[i];
  if (!check && chosen > 0) line += "; each written and flushed on its own";
  return line + "\n";
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t from = 0;
  for (size_t end; (end = text.find('\n', from)) != std::string::npos; from = end + 1)
    lines.push_back(text.substr(from, end - from));
  return lines;
}

// Records a failure unless the report holds the heading, one line for each directory reported
// (whatever their order, which differs between the file systems), and the summary.
void ExpectReport(const ProgramResult& result, const std::string& heading,
                  const std::vector<std::string>& reported, const std::set<std::string>& chosen,
                  bool check) {
  std::string expected = heading;
  for (const std::string& path : reported)
    expected += ReportLine(
        path, chosen.count(path) > 0 ? (check ? "would be sorted" : "sorted") : "left out");
  expected += Summary(reported.size(), chosen.size(), check);
  std::vector<std::string> got = Lines(result.out), want = Lines(expected);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.front(), want.front());
  EXPECT_EQ(got.back(), want.back());
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want) << result.out;
}

struct ChoiceCase {
  const char* name;
  std::vector<std::string> arguments;  // behind VOLUME: the options, DIRECTORY
  const char* start;                   // DIRECTORY as the report shows it: the tree reported
  std::set<std::string> chosen;        // the directories sorted
  bool fatOnly = false;                // names a folder by its 8.3 name
};

const ChoiceCase kCases[] = {
    {"ExcludeLeavesOutTheFolderAndBelow",
     {"--exclude", "Audiobooks"},
     "/",
     {"/", "/Music/", "/Music/Artist/", "/Music/Artist/Live/", "/Podcasts/"}},
    {"OnlySortsTheFoldersOwnEntries", {"--only", "Music"}, "/", {"/Music/"}},
    {"ExcludeOnlyLeavesOutTheFoldersOwnEntries",
     {"--exclude-only", "music"},  // without regard to case
     "/",
     {"/", "/Music/Artist/", "/Music/Artist/Live/", "/Podcasts/", "/Audiobooks/",
      "/Audiobooks/Book/"}},
    {"TwoOnlyChooseBoth",
     {"--only", "Music/Artist", "--only", "/Podcasts/"},
     "/",
     {"/Music/Artist/", "/Podcasts/"}},
    {"MatchChoosesByPath",
     {"--match", "^/Music/"},
     "/",
     {"/Music/", "/Music/Artist/", "/Music/Artist/Live/"}},
    {"ExcludeMatchLeavesOutByPath",
     {"--exclude-match", "Live/$", "--exclude-match", "^/$"},
     "/",
     {"/Music/", "/Music/Artist/", "/Podcasts/", "/Audiobooks/", "/Audiobooks/Book/"}},
    {"OnlyAndMatchChooseEither",
     {"--only", "Podcasts", "--match", "Book"},
     "/",
     {"/Podcasts/", "/Audiobooks/Book/"}},
    {"ANegativeRuleWinsOverAPositiveOne",
     {"--match", "Artist", "--exclude-only", "Music/Artist"},
     "/",
     {"/Music/Artist/Live/"}},
    {"DirectoryBoundsTheRun",
     {"Music", "--exclude", "Music/Artist/Live"},
     "/Music/",
     {"/Music/", "/Music/Artist/"}},
    {"AnExcludeAboveDirectoryLeavesOutItAll",
     {"Music/Artist", "--exclude", "Music"},
     "/Music/Artist/",
     {}},
    {"ExcludingTheRootLeavesOutEverything", {"--exclude", "/"}, "/", {}},
    {"AnEightThreeNameNamesTheFolder", {"--only", "AUDIOB~1"}, "/", {"/Audiobooks/"}, true},
};

// For each choice: the check tells each directory what a run would do and writes nothing; the
// run sorts the chosen directories and leaves every other byte as it was; the volume is clean; a
// second check finds nothing to do.
TEST_P(FolderChoice, EachChoiceSortsTheChosenFoldersAndLeavesTheOthersByteForByte) {
  const std::vector<std::string> sortOptions = {"--no-journal"};
  for (const ChoiceCase& row : kCases) {
    if (row.fatOnly && GetParam() == Kind::Exfat) continue;
    SCOPED_TRACE(row.name);
    Fresh();
    std::vector<std::string> reported;
    for (const std::string& path : kTree)
      if (path.rfind(row.start, 0) == 0) reported.push_back(path);
    const std::string heading = Heading(image, GetParam(), reported.size());
    const Seen before = See();
    for (const std::string& path : kTree)
      ASSERT_FALSE(InNameOrder(before.at(path).names)) << path << " is in order already";

    const ProgramResult check = Run(row.arguments, {"--check"});
    EXPECT_EQ(check.status, row.chosen.empty() ? 0 : 3) << check.err;
    EXPECT_EQ(check.err, "");
    ExpectReport(check, heading, reported, row.chosen, true);
    EXPECT_EQ(ReadBytes(image), fresh) << "the check wrote to the volume";

    const ProgramResult run = Run(row.arguments, sortOptions);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    ExpectReport(run, heading, reported, row.chosen, false);

    const Seen after = See();
    std::vector<uint8_t> bytes = ReadBytes(image);
    ASSERT_EQ(bytes.size(), fresh.size());
    for (const std::string& path : kTree) {
      if (row.chosen.count(path) == 0) {
        EXPECT_EQ(after.at(path).bytes, before.at(path).bytes) << path << " was written";
        continue;
      }
      EXPECT_TRUE(InNameOrder(after.at(path).names)) << path << " is not in order";
      // Every byte of the volume but those of the directories sorted is as it was.
      for (const ByteRange& range : after.at(path).ranges) {
        const auto at = static_cast<std::ptrdiff_t>(range.offset);
        std::copy(fresh.begin() + at,
                  fresh.begin() + at + static_cast<std::ptrdiff_t>(range.length),
                  bytes.begin() + at);
      }
    }
    EXPECT_TRUE(bytes == fresh) << "bytes outside the directories sorted changed";
    std::string fsck;
    EXPECT_TRUE(Clean(&fsck)) << fsck;
    const ProgramResult again = Run(row.arguments, {"--check"});
    EXPECT_EQ(again.status, 0) << again.out;
  }
}

// What the command line asks to leave out stays as it was, as a new user would try it.
TEST_P(FolderChoice, AnExcludedFolderIsLeftAsItWas) {
  Fresh();
  const Seen before = See();
  const ProgramResult run = RunOrvelSortAsGiven({"--no-journal", "--exclude", "Audiobooks", image});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find(ReportLine("/Audiobooks/", "left out")), std::string::npos) << run.out;
  const Seen after = See();
  for (const char* path : {"/Audiobooks/", "/Audiobooks/Book/"})
    EXPECT_EQ(after.at(path).bytes, before.at(path).bytes) << path;
  EXPECT_TRUE(InNameOrder(after.at("/Music/").names));
}

// Under -q the directories left out say nothing, as the others in order; the summary counts them.
TEST_P(FolderChoice, TheQuietReportKeepsOnlyTheSummary) {
  Fresh();
  const ProgramResult check = Run({"--exclude", "Audiobooks"}, {"-q", "--check"});
  EXPECT_EQ(check.status, 3);
  EXPECT_EQ(check.out, "7 directories: 5 would be sorted, 2 left out\n");
}

// --list shows the directories chosen, and no other.
TEST_P(FolderChoice, TheListingShowsTheChosenFoldersAlone) {
  Fresh();
  struct Row {
    std::vector<std::string> arguments;
    std::vector<std::string> headings;
  };
  const Row rows[] = {
      {{"--only", "Podcasts"}, {"/Podcasts/"}},
      {{"--exclude", "Music", "--exclude-only", "/"},
       {"/Podcasts/", "/Audiobooks/", "/Audiobooks/Book/"}},
      {{"Music", "--match", "Artist/$"}, {"/Music/Artist/"}},
  };
  for (const Row& row : rows) {
    const ProgramResult list = Run(row.arguments, {"--list"});
    EXPECT_EQ(list.status, 0) << list.err;
    std::vector<std::string> headings;
    for (const std::string& line : Lines(list.out))
      if (!line.empty() && line[0] == '/') headings.push_back(line);
    EXPECT_EQ(headings, row.headings) << list.out;
  }
}

// A name that finds no folder, an --only outside DIRECTORY and a pattern that does not compile
// each stop the run with one line before anything is said or written.
TEST_P(FolderChoice, ANameOrPatternThatChoosesNothingStopsTheRun) {
  Fresh();
  const std::string notFound =
      GetParam() != Kind::Exfat ? " on the volume; not found\n" : " on the volume\n";
  struct Row {
    std::vector<std::string> arguments;
    int status;
    std::string err;
  };
  const Row rows[] = {
      {{"--only", "Nothing"}, 4, "orvel-sort: --only Nothing: no directory /Nothing" + notFound},
      {{"--exclude", "Music/Nothing"},
       4,
       "orvel-sort: --exclude Music/Nothing: no directory /Music/Nothing" + notFound},
      {{"Music", "--only", "Podcasts"},
       2,
       "orvel-sort: --only Podcasts: /Podcasts/ is not inside DIRECTORY /Music/, the tree that "
       "the run goes through\n"},
      {{"--match", "("},
       2,
       "orvel-sort: --match (: not a regular expression: Unmatched ( or \\(\n"
       "Try 'orvel-sort --help' for more information.\n"},
      {{"--exclude-match", "[z"},
       2,
       "orvel-sort: --exclude-match [z: not a regular expression: Unmatched [, [^, [:, [., or "
       "[=\n"
       "Try 'orvel-sort --help' for more information.\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.arguments.front() + " " + row.arguments.back());
    for (const char* mode : {"--check", "--no-journal"}) {
      const ProgramResult run = Run(row.arguments, {mode});
      EXPECT_EQ(run.status, row.status);
      EXPECT_EQ(run.out, "");
      EXPECT_EQ(run.err, row.err);
    }
    EXPECT_EQ(ReadBytes(image), fresh);
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, FolderChoice,
                         ::testing::Values(Kind::Fat16, Kind::Fat32, Kind::Exfat),
                         [](const ::testing::TestParamInfo<Kind>& kind) {
                           return std::string(kind.param == Kind::Fat32   ? "Fat32"
                                              : kind.param == Kind::Fat16 ? "Fat16"
                                                                          : "Exfat");
                         });

// On FAT, a name that finds two folders (their long names alike but for case) is refused as
// DIRECTORY is, and the choices go only with the modes that walk the tree.
TEST(FolderChoiceCommandLine, AnAmbiguousNameAndAModeWithoutATreeAreRefused) {
  const std::string dir = MakeTempDir();
  const std::string image = dir + "/card.img";
  MakeVolume(image, 32, 40000, "-s 1");
  ASSERT_EQ(Mtools(image, "mmd", "::/Takea ::/Takeb"), 0);
  // The long name of Takeb made TAKEA: a long name's characters are not in its checksum.
  const FatImage fat = MustOpenFatImage(image);
  RawDirectory root;
  std::string error;
  ASSERT_TRUE(ReadRootDirectory(fat, &root, &error)) << error;
  std::vector<uint8_t> bytes = ReadBytes(image);
  bool patched = false;
  for (const ListedEntry& e : ListEntries(root)) {
    if (e.longName != "Takeb") continue;
    const uint64_t at = DirectoryByteOffset(root, uint64_t{e.runStart} * 32);
    const char name[] = "TAKEA";
    for (size_t i = 0; i < 5; ++i) bytes[at + 1 + 2 * i] = static_cast<uint8_t>(name[i]);
    patched = true;
  }
  ASSERT_TRUE(patched);
  WriteBytes(image, bytes);

  const ProgramResult run = RunOrvelSortAsGiven({"--no-journal", "--exclude", "takea", image});
  EXPECT_EQ(run.status, 4);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err,
            "orvel-sort: --exclude takea: /takea names 2 entries: \"Takea\", \"TAKEA\"; name one "
            "of them exactly\n");
  EXPECT_EQ(ReadBytes(image), bytes);

  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"--undo", dir + "/j", "--only", "Takea", image},
        std::vector<std::string>{"--repair-boot", "--exclude-match", "x", image},
        std::vector<std::string>{"--only", "", image}}) {
    const ProgramResult refused = RunOrvelSortAsGiven(arguments);
    EXPECT_EQ(refused.status, 2) << refused.err;
    EXPECT_NE(refused.err.find("Try 'orvel-sort --help'"), std::string::npos) << refused.err;
  }
  RemoveTree(dir);
}

// A pattern reads a path as characters of UTF-8, whatever the locale: "." stands for the "é" of
// a name, and a bracket of "é" does not take the "è" that shares its first byte.
TEST(FolderChoiceCommandLine, APatternMatchesCharactersNotBytes) {
  const std::string dir = MakeTempDir();
  const std::string image = dir + "/card.img";
  MakeVolume(image, 32, 40000, "-s 1");
  ASSERT_EQ(Mtools(image, "mmd", "'::/Cafe' '::/Café' '::/Cafè'"), 0);
  const ProgramResult check = RunOrvelSortAsGiven(
      {"--check", "--match", "^/Caf./$", "--exclude-match", "[é]", image}, "env LC_ALL=C");
  EXPECT_EQ(check.status, 0) << check.err;
  EXPECT_EQ(check.out, image + ": FAT32, 4 directories\n" + ReportLine("/", "left out") +
                           ReportLine("/Cafe/", "already in order") +
                           ReportLine("/Café/", "left out") +
                           ReportLine("/Cafè/", "already in order") +
                           "4 directories: 2 already in order, 2 left out\n");
  RemoveTree(dir);
}

}  // namespace
