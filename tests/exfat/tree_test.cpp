// Whole sorting runs over exFAT volumes, each made as the program makes its run: the tree listed
// by the one walk of the tree (fs/tree_walk.h), then each directory loaded, ordered and written
// back when the order changed it. Volumes of the tests' own writer (what no tool makes:
// deleted sets among live ones, vendor entries, directories with and without the FAT chain,
// damaged directories, a dirty volume), the same runs with every single transfer failing in
// turn, and volumes made by mkfs.exfat and filled through a FUSE mount. Judged by the tests'
// own exFAT reader and by fsck.exfat -n: every directory's sets in order and byte for byte as
// they were, every file's contents unchanged, nothing written outside the sorted directories.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>

#include "exfat/entry_sets.h"
#include "exfat/exfat_test_device.h"
#include "exfat/exfat_test_keys.h"
#include "fs/fs.h"
#include "fs/tree_walk.h"
#include "linux/modes/judge.h"
#include "support/exfat_image.h"
#include "support/exfat_mount.h"
#include "support/support.h"

namespace {

using exfat_image::Entries;
using exfat_image::FileDescription;
using exfat_image::Image;
using exfat_image::ReadDirectory;
using exfat_image::ReadSet;

// Results() uses these values as indexes into its list of words, so their order and that list have
// to change together.
enum class ExfatDirectoryResult {
  Sorted,   // the directory was reordered (and written, unless the run only checks)
  InOrder,  // the order leaves it as it was: not written
  Error,    // problem says why; not written
};

// What a run says of one directory. The result starts as Error, so a directory that could not be
// read, loaded or ordered keeps that answer without further code; SortTree changes it where an
// ordering was worked out.
struct ExfatDirectoryReport {
  std::u16string path;  // names from the root, each behind a '/'; empty for the root
  ExfatDirectoryResult result = ExfatDirectoryResult::Error;
  std::string problem;
  // Tests use these clusters to tell which bytes of the image a run was entitled to change, so
  // they are filled in for directories that end as errors too, as far as loading got. A directory
  // that the walk could not read has none.
  std::vector<uint32_t> clusters;  // where it lies, when they could be found
};

// A sorting run over the volume on device: the directories that the walk lists from the root,
// each loaded, ordered by CodeUnitKey and, when write, written back when the order changed it;
// *reports in the order of their paths. False with *problem when the volume may not be written
// (the check before writing), the root cannot be read, or a write failed; the run stops there,
// and the directory whose write failed stands as loaded.
bool SortTree(const ExfatDevice& device, bool write, bool forceDirty,
              std::vector<ExfatDirectoryReport>* reports, std::string* problem) {
  reports->clear();
  FsVolume volume;
  if (!OpenExfatFs(device, "volume.img", &volume, problem)) return false;
  ForceFlags force;
  force.dirty = forceDirty;
  // The check before writing is made for a writing run alone: with write false the && stops at
  // once, so a dirty volume can still be examined without force.
  if (write && !CheckBeforeWriting(
                   volume, true, force, [](const std::string&) {}, problem))
    return false;
  if (!LoadFsRoot(&volume, problem)) return false;
  std::vector<FsWalkedDirectory> listed;
  // The walk starts with the units of the volume's own structures already counted as met. A
  // directory entry that points at the up-case table is therefore reported as sharing a unit
  // instead of being loaded and sorted as if it were a directory.
  std::unordered_set<uint32_t> met;
  for (const uint32_t unit : FsSystemUnits(volume)) met.insert(unit);
  // The whole tree is collected before the first directory is written, so no write happens while
  // the walk is still reading entries. Sorting a parent moves its children's entry sets but not
  // the children's clusters, so the places listed here still hold when their turn comes.
  WalkFsTree(volume, u"/", FsRootPlace(volume), met,
             [&](const FsWalkedDirectory& directory) { listed.push_back(directory); });
  bool wentOn = true;
  for (const FsWalkedDirectory& next : listed) {
    ExfatDirectoryReport report;
    // The walk calls the root "/" while the reports use an empty path for it; all other paths are
    // taken as they are, for example "/Mid/Deep".
    report.path = next.path == u"/" ? u"" : next.path;
    ExfatDirectory directory;
    // An unreadable directory is not loaded, because the && ends before the call. One that shares
    // a unit is still loaded, so that its clusters can be reported, but the test further down
    // keeps it from being ordered or written.
    const bool loaded =
        next.state != FsWalkState::Unreadable &&
        LoadExfatDirectory(device, volume.exfat, next.place.exfat, &directory, &report.problem);
    report.clusters = directory.clusters;
    if (next.state == FsWalkState::Unreadable) report.problem = next.problem;
    // This replaces whatever the load may have said, since the shared cluster is the reason the
    // directory is passed over. One wording serves both causes, another directory and a system
    // structure.
    if (next.state == FsWalkState::SharesUnit)
      report.problem = "its cluster " + std::to_string(next.sharedUnit) +
                       " belongs to another directory or to the bitmap or up-case table";
    if (loaded && next.state != FsWalkState::SharesUnit) {
      const ExfatOrdering ordering = OrderExfatDirectory(
          directory.bytes.data(), directory.bytes.size(), next.place.exfat.root, CodeUnitKey);
      // A directory whose entries cannot be ordered does not stop the run: its report keeps the
      // result Error and the loop goes on to the next one.
      if (ordering.outcome == ExfatOrderOutcome::Error) {
        report.problem = ordering.problem;
      } else if (ordering.outcome == ExfatOrderOutcome::Unchanged) {
        report.result = ExfatDirectoryResult::InOrder;
      } else {
        // The result is set before the write and does not depend on it, so a check reports the
        // same "sorted" that a writing run would. A failed write turns it back into Error.
        report.result = ExfatDirectoryResult::Sorted;
        if (write && !WriteExfatDirectory(device, volume.exfat, directory, ordering.bytes,
                                          &report.problem)) {
          report.result = ExfatDirectoryResult::Error;
          *problem = "a write failed: " + report.problem;
          // A failed write ends the run, unlike damage in a single directory. The break comes
          // after push_back, so the directory whose write failed is still among the reports, and
          // those behind it in the walk are absent.
          wentOn = false;
        }
      }
    }
    reports->push_back(std::move(report));
    if (!wentOn) break;
  }
  // The walk's order follows the entries on disk, which sorting changes; ordering by path gives
  // tests fixed positions to index. An empty path comes first, and "/Mid" stands before
  // "/Mid/Deep" because a prefix compares as less.
  std::stable_sort(
      reports->begin(), reports->end(),
      [](const ExfatDirectoryReport& a, const ExfatDirectoryReport& b) { return a.path < b.path; });
  return wentOn;
}

// Joins the parts in the order given, which becomes the order on disk. Nothing is put between
// them, so a test decides exactly where a deleted set or an unknown entry stands.
Entries Cat(std::initializer_list<Entries> parts) {
  Entries all;
  for (const Entries& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

Entries SetOf(const FileDescription& described) { return exfat_image::FileSet(described); }

// The set's raw bytes as a string, built from the iterator range so that zero bytes do not cut it
// short. Two keys are equal exactly when the sets are equal byte for byte.
std::string SetKey(const ReadSet& set) { return std::string(set.bytes.begin(), set.bytes.end()); }

// Reads the image with the tests' own reader instead of the library under test, and keys the
// directories by path so that two images can be compared whatever order the reader met them in. A
// reading problem is a test failure that does not stop the caller.
std::map<std::u16string, ReadDirectory> Tree(const std::vector<uint8_t>& image) {
  std::vector<ReadDirectory> directories;
  std::string problem;
  EXPECT_TRUE(exfat_image::ReadTree(image, &directories, &problem)) << problem;
  std::map<std::u16string, ReadDirectory> byPath;
  // std::move is just a cast here; the path is copied into the map as the key before the
  // assignment takes the directory's contents away.
  for (ReadDirectory& directory : directories) byPath[directory.path] = std::move(directory);
  return byPath;
}

// Checks after against before: the directories of errors as they were, every other one in
// order (the primary entries that are no File entries first as they stood, then subdirectories,
// then files, each by the names' code units), every set in use kept byte for byte, every file's
// contents the same, and every byte outside the directories as it was.
void ExpectSorted(const std::vector<uint8_t>& before, const std::vector<uint8_t>& after,
                  const std::set<std::u16string>& errors = {}) {
  // This has to stop the function: the loops below index after with positions taken from before.
  ASSERT_EQ(after.size(), before.size());
  const auto treeBefore = Tree(before);
  const auto treeAfter = Tree(after);
  ASSERT_EQ(treeAfter.size(), treeBefore.size());
  // One flag for each byte of the image. The loop marks the clusters of every directory, and the
  // count at the end looks at the unmarked bytes.
  std::vector<bool> inDirectory(before.size(), false);
  // Bytes 108 and 109 of the boot sector hold the shifts for sector size and sectors per cluster:
  // 9 and 3 give 1 << 12 = 4096 bytes. The cluster heap's offset at byte 88 is in sectors, so it
  // is shifted by the sector size alone.
  const uint32_t bpc = 1u << (before[108] + before[109]);
  const uint64_t heap = static_cast<uint64_t>(exfat_image::Get32(before.data() + 88))
                        << before[108];
  for (const auto& [path, old] : treeBefore) {
    SCOPED_TRACE(exfat_image::Utf8(path));
    ASSERT_EQ(treeAfter.count(path), 1u);
    const ReadDirectory& now = treeAfter.at(path);
    EXPECT_EQ(now.clusters, old.clusters);
    for (const uint32_t c : old.clusters) {
      // Cluster numbers in exFAT start at 2, so cluster 5 begins three clusters into the heap. The
      // 2ull makes the arithmetic 64-bit before the multiplication.
      std::fill_n(inDirectory.begin() + static_cast<long>(heap + (c - 2ull) * bpc), bpc, true);
    }
    // A directory expected to fail has to be identical in all its clusters, which is stricter than
    // the comparison of sets below; the checks of order do not apply to it.
    if (errors.count(path)) {
      for (const uint32_t c : old.clusters) {
        const auto at = static_cast<long>(heap + (c - 2ull) * bpc);
        EXPECT_TRUE(std::equal(before.begin() + at, before.begin() + at + bpc, after.begin() + at));
      }
      continue;
    }
    // Multisets compare the sets without regard to position and still count duplicates, so a set
    // that was lost, doubled or altered shows even when the order looks right.
    std::multiset<std::string> setsBefore;
    std::multiset<std::string> setsAfter;
    for (const ReadSet& set : old.sets) setsBefore.insert(SetKey(set));
    for (const ReadSet& set : now.sets) setsAfter.insert(SetKey(set));
    EXPECT_EQ(setsAfter, setsBefore);
    EXPECT_TRUE(now.endMarkerZeroTail);
    // Entries that are not File sets must keep their order among themselves, so these go into
    // vectors, where position matters, and not into multisets.
    std::vector<std::string> systemBefore;
    std::vector<std::string> systemAfter;
    for (const ReadSet& set : old.sets) {
      if (!set.file) systemBefore.push_back(SetKey(set));
    }
    int group = 0;  // 0: not File sets, 1: directories, 2: files
    const std::u16string* previous = nullptr;
    for (const ReadSet& set : now.sets) {
      EXPECT_TRUE(set.checksumRight);
      const int mine = !set.file ? 0 : (set.directory ? 1 : 2);
      // The group may stay or rise but not fall: system entries, then directories, then files. A
      // directory found behind a file gives 1 after 2 and fails.
      EXPECT_GE(mine, group) << exfat_image::Utf8(set.name);
      // Names are compared within one group. Without this reset a directory "Zeta" followed by a
      // file "cover.jpg" could be judged against each other, although the group alone decides
      // their order.
      if (mine != group) previous = nullptr;
      group = mine;
      if (!set.file) {
        systemAfter.push_back(SetKey(set));
        continue;
      }
      if (previous) {
        // Strictly less, so two sets of the same name in one group fail too. Comparing char16_t
        // strings goes by code unit, which is the order that CodeUnitKey gives the run.
        EXPECT_LT(*previous, set.name) << exfat_image::Utf8(set.name);
      }
      previous = &set.name;
      if (!set.directory) {
        // The set has moved, so its earlier state is looked up by name. Each one's contents are
        // read from its own image, which shows that the moved set still leads to the same data.
        for (const ReadSet& was : old.sets) {
          if (was.name == set.name) {
            EXPECT_EQ(exfat_image::FileContents(after, set),
                      exfat_image::FileContents(before, was));
          }
        }
      }
    }
    EXPECT_EQ(systemAfter, systemBefore);
  }
  // The bytes are counted and judged once at the end, so a stray write of a whole cluster gives
  // one failure and not hundreds.
  size_t outside = 0;
  for (size_t i = 0; i < before.size(); ++i) {
    if (!inDirectory[i] && before[i] != after[i]) ++outside;
  }
  EXPECT_EQ(outside, 0u) << "bytes changed outside the directories";
}

// A volume of the writer with a tree that needs sorting everywhere, and one directory that is
// in order already; with vendor entries in two sets, or none (fsck.exfat does not know them).
// Sectors and clusters of 512 bytes, unless shifts say otherwise.
Image WriterTree(bool vendorEntries = true, uint32_t sectorShift = 9, uint32_t clusterShift = 0) {
  Image image = exfat_image::NewImage(sectorShift, clusterShift, 2100, 2);
  // The sets are kept apart until the deleted one has been inserted, so that it lands between two
  // sets and not inside one: kilo, echo, alpha, the deleted x, mike and so on.
  std::vector<Entries> alpha;
  const char16_t* names[] = {u"kilo",  u"echo",  u"alpha", u"mike", u"delta",   u"juliet", u"golf",
                             u"bravo", u"india", u"hotel", u"lima", u"charlie", u"foxtrot"};
  for (const char16_t* name : names) {
    FileDescription described =
        exfat_image::PutFile(image, name, exfat_image::Utf8(name) + " contents");
    // Of the thirteen names this picks golf and charlie. The extra entry makes those sets longer
    // than their neighbours, so sorting has to move sets of unequal length.
    if (vendorEntries && (name[0] == u'g' || name[0] == u'c'))
      described.extra = exfat_image::VendorExtension(0x42);
    alpha.push_back(SetOf(described));
  }
  // Deleted sets among the live ones.
  alpha.insert(alpha.begin() + 3,
               exfat_image::Deleted(SetOf(exfat_image::PutFile(image, u"x", ""))));
  Entries alphaEntries;
  for (const Entries& set : alpha) alphaEntries.insert(alphaEntries.end(), set.begin(), set.end());
  // Fourteen sets, the deleted one included, of at least three 32-byte entries make 1344 bytes.
  // That is more than two clusters of 512, so with the default shifts Alpha is a directory whose
  // sets move across cluster borders.
  const FileDescription alphaDir =
      exfat_image::PutDirectory(image, u"Alpha", 3, true, alphaEntries, true);

  // Directories are made from the inside out: a parent's entry set is built from the description
  // that PutDirectory returns, so the child has to exist first. The 1500 bytes of z1 take three
  // clusters of 512, which gives the comparison of contents a file longer than one cluster.
  const FileDescription zeta = exfat_image::PutDirectory(
      image, u"Zeta", 1, false,
      Cat({SetOf(exfat_image::PutFile(image, u"z2", "two")),
           SetOf(exfat_image::PutFile(image, u"z1", std::string(1500, 'z')))}));
  const FileDescription deep = exfat_image::PutDirectory(
      image, u"Deep", 1, true,
      Cat({SetOf(exfat_image::PutFile(image, u"b", "b")),
           exfat_image::Deleted(SetOf(exfat_image::PutFile(image, u"gone", "gone"))),
           SetOf(exfat_image::PutFile(image, u"a", "a"))}));
  // The file m stands before the directory Deep, so Mid needs sorting because directories go
  // before files, not because of the names.
  const FileDescription mid = exfat_image::PutDirectory(
      image, u"Mid", 2, false, Cat({SetOf(exfat_image::PutFile(image, u"m", "m")), SetOf(deep)}));
  // The one directory with nothing to do: 1 before 2 and no deleted set, so the run has to report
  // it as in order.
  const FileDescription inOrder =
      exfat_image::PutDirectory(image, u"In order", 1, false,
                                Cat({SetOf(exfat_image::PutFile(image, u"1", "1")),
                                     SetOf(exfat_image::PutFile(image, u"2", "2"))}));
  // The root comes last because it needs the descriptions of all its subdirectories. Its system
  // entries go first, and its files and directories are mixed so that both the grouping and the
  // names are out of order.
  exfat_image::WriteDirectory(
      image, image.rootClusters,
      Cat({exfat_image::RootSystemEntries(image),
           SetOf(exfat_image::PutFile(image, u"readme", "r")), SetOf(zeta),
           exfat_image::Deleted(SetOf(exfat_image::PutFile(image, u"old", "o"))), SetOf(mid),
           SetOf(alphaDir), SetOf(inOrder),
           SetOf(exfat_image::PutFile(image, u"cover.jpg", "jpeg"))}));
  return image;
}

// Gives each test a folder of its own, removed afterwards, with helpers to store an image and run
// a sort over it.
class ExfatTreeTest : public ::testing::Test {
 protected:
  void SetUp() override { dir = MakeTempDir(); }
  void TearDown() override { RemoveTree(dir); }
  std::string Save(const std::vector<uint8_t>& bytes, const std::string& name = "volume.img") {
    const std::string path = dir + "/" + name;
    WriteBytes(path, bytes);
    return path;
  }
  // Runs a sort over the image at path; gives whether it went to its end.
  bool Sort(OpenImage& open, std::vector<ExfatDirectoryReport>* reports, std::string* problem,
            bool write = true, bool forceDirty = false) {
    // A volume whose boot region cannot be read ends here, with the reports untouched. These reads
    // pass the counting gate like the others, so they are among the transfers that the failure
    // test makes fail.
    ExfatVolume volume;
    if (!ReadExfatBootRegion(open.device, &volume, problem)) return false;
    return SortTree(open.device, write, forceDirty, reports, problem);
  }
  std::string dir;
};

// One line for each directory, in the order of the reports, so that a test can compare a whole run
// with a single string. The root's empty path is shown as "/".
std::string Results(const std::vector<ExfatDirectoryReport>& reports) {
  std::string text;
  for (const ExfatDirectoryReport& report : reports) {
    const char* words[] = {"sorted", "in order", "error"};
    text += (report.path.empty() ? "/" : exfat_image::Utf8(report.path)) + ": " +
            words[static_cast<int>(report.result)] + "\n";
  }
  return text;
}

// Where fsck.exfat is not installed this answers true, so the tests then rest on their own reader
// alone. The sbin folders are added because a user's PATH often lacks them, and -n keeps the tool
// from changing the image.
bool FsckClean(const std::string& path, std::string* output) {
  if (RunCommand("PATH=$PATH:/usr/sbin:/sbin command -v fsck.exfat") != 0) return true;
  return RunCommand("PATH=$PATH:/usr/sbin:/sbin fsck.exfat -n " + ShellQuote(path), output) == 0;
}

struct Geometry {
  // Becomes part of the test's name, so it has to be unique in its list and hold characters that
  // GoogleTest accepts there, such as letters and digits.
  const char* name;
  uint32_t sectorShift;
  uint32_t clusterShift;
};

void PrintTo(const Geometry& geometry, std::ostream* os) { *os << geometry.name; }

class WriterVolume : public ExfatTreeTest, public ::testing::WithParamInterface<Geometry> {};

TEST_P(WriterVolume, SortsEveryDirectory) {
  // The tree with vendor entries is judged by the tests' reader alone; the tree without them goes
  // through fsck.exfat as well, before the sort and after it, so that a complaint about the
  // writer's own volume is not blamed on the sort.
  for (const bool vendorEntries : {true, false}) {
    SCOPED_TRACE(vendorEntries ? "with vendor entries" : "without vendor entries");
    const Image image = WriterTree(vendorEntries, GetParam().sectorShift, GetParam().clusterShift);
    const std::string path = Save(image.bytes);
    std::string output;
    if (!vendorEntries) {
      ASSERT_TRUE(FsckClean(path, &output)) << "the writer's volume: " << output;
    }
    OpenImage open(path);
    std::vector<ExfatDirectoryReport> reports;
    std::string problem;
    ASSERT_TRUE(Sort(open, &reports, &problem)) << problem;
    EXPECT_EQ(Results(reports),
              "/: sorted\n/Alpha: sorted\n/In order: in order\n/Mid: sorted\n/Mid/Deep: sorted\n"
              "/Zeta: sorted\n");
    ExpectSorted(image.bytes, ReadBytes(path));
    if (!vendorEntries) {
      EXPECT_TRUE(FsckClean(path, &output)) << output;
    }

    // A second run finds everything in order and writes nothing.
    OpenImage again(path);
    ASSERT_TRUE(Sort(again, &reports, &problem)) << problem;
    // The device was opened anew, so its counter started at zero and this covers the second run
    // alone.
    EXPECT_EQ(again.counter.writes, 0u);
    for (const ExfatDirectoryReport& report : reports) {
      EXPECT_EQ(report.result, ExfatDirectoryResult::InOrder) << exfat_image::Utf8(report.path);
    }
  }
}

// A cluster has 1 << (sectorShift + clusterShift) bytes: 9 and 0 give 512, 9 and 3 give 4096, 12
// and 0 give 4096. The last two have clusters of one size but sectors of different sizes.
const Geometry kGeometries[] = {{"Sectors512Clusters512", 9, 0},
                                {"Sectors512Clusters4K", 9, 3},
                                {"Sectors4KClusters4K", 12, 0}};

INSTANTIATE_TEST_SUITE_P(ExfatGeometries, WriterVolume, ::testing::ValuesIn(kGeometries),
                         [](const ::testing::TestParamInfo<Geometry>& caseInfo) {
                           return std::string(caseInfo.param.name);
                         });

// The same tree as in the writing runs gives the same results text, so a check foretells what a
// run does, while the counter and the image both show that nothing was written.
TEST_F(ExfatTreeTest, ACheckSaysWhatARunWouldDoAndWritesNothing) {
  const Image image = WriterTree();
  const std::string path = Save(image.bytes);
  OpenImage open(path);
  std::vector<ExfatDirectoryReport> reports;
  std::string problem;
  ASSERT_TRUE(Sort(open, &reports, &problem, false)) << problem;
  EXPECT_EQ(Results(reports),
            "/: sorted\n/Alpha: sorted\n/In order: in order\n/Mid: sorted\n/Mid/Deep: sorted\n"
            "/Zeta: sorted\n");
  EXPECT_EQ(open.counter.writes, 0u);
  EXPECT_EQ(ReadBytes(path), image.bytes);
}

TEST_F(ExfatTreeTest, DamagedDirectoriesAreLeftAsTheyAre) {
  Image image = exfat_image::NewImage(9, 0, 2100);
  Entries broken = Cat({SetOf(exfat_image::PutFile(image, u"b", "b")),
                        SetOf(exfat_image::PutFile(image, u"a", "a"))});
  // Bytes 2 and 3 of a File entry hold the set's checksum. Flipping a bit is sure to change it,
  // whatever its value, while the entries it covers stay well formed.
  broken[2] ^= 1;  // the first set's checksum
  const FileDescription brokenDir = exfat_image::PutDirectory(image, u"Broken", 1, false, broken);
  FileDescription shortDir =
      exfat_image::PutDirectory(image, u"Short", 2, true,
                                Cat({SetOf(exfat_image::PutFile(image, u"d", "d")),
                                     SetOf(exfat_image::PutFile(image, u"c", "c"))}));
  // The description is changed before SetOf builds the set for the root, so the root's entries are
  // sound and the fault lies in Short alone: 1536 bytes promised, 1024 in the chain.
  shortDir.dataLength = 3 * 512;  // the chain holds two
  Entries unknown(32, 0);
  // In 0x9F the bit 0x80 says in use, while 0x40 and 0x20 are clear, which means primary and
  // critical. A reader may not pass over a critical entry that it does not know, so the directory
  // has to be refused.
  unknown[0] = 0x9F;  // a critical primary entry of no known type
  const FileDescription strange = exfat_image::PutDirectory(
      image, u"Strange", 1, false,
      Cat({SetOf(exfat_image::PutFile(image, u"f", "f")),
           exfat_image::Deleted(SetOf(exfat_image::PutFile(image, u"e", ""))), unknown}));
  const FileDescription good =
      exfat_image::PutDirectory(image, u"Good", 1, false,
                                Cat({SetOf(exfat_image::PutFile(image, u"h", "h")),
                                     SetOf(exfat_image::PutFile(image, u"g", "g"))}));
  exfat_image::WriteDirectory(image, image.rootClusters,
                              Cat({exfat_image::RootSystemEntries(image), SetOf(strange),
                                   SetOf(brokenDir), SetOf(good), SetOf(shortDir)}));
  const std::string path = Save(image.bytes);
  OpenImage open(path);
  std::vector<ExfatDirectoryReport> reports;
  std::string problem;
  // The run as a whole succeeds: damage in one directory is that directory's own report, and the
  // others are still sorted.
  ASSERT_TRUE(Sort(open, &reports, &problem)) << problem;
  EXPECT_EQ(Results(reports),
            "/: sorted\n/Broken: error\n/Good: sorted\n/Short: error\n/Strange: error\n");
  EXPECT_NE(reports[1].problem.find("checksum"), std::string::npos) << reports[1].problem;
  EXPECT_NE(reports[3].problem.find("ends before its length"), std::string::npos)
      << reports[3].problem;
  EXPECT_NE(reports[4].problem.find("critical primary entry of type 0x9F"), std::string::npos)
      << reports[4].problem;
  // The tests' reader cannot follow Short either; judge the others by their bytes.
  const std::vector<uint8_t> after = ReadBytes(path);
  for (const FileDescription* described : {&brokenDir, &strange}) {
    const auto at = static_cast<long>(exfat_image::ClusterOffset(image, described->firstCluster));
    EXPECT_TRUE(
        std::equal(image.bytes.begin() + at, image.bytes.begin() + at + 512, after.begin() + at));
  }
  // Short's bytes are not compared above, but the count covers it: both writes belong to the
  // directories that needed them, so none is left for a damaged one.
  EXPECT_EQ(open.counter.writes, 2u);  // the root and Good, one cluster each
}

TEST_F(ExfatTreeTest, DirectoriesOverOtherDirectoriesOrTheUpcaseTableAreNotWritten) {
  Image image = exfat_image::NewImage(9, 0, 2100);
  const FileDescription first =
      exfat_image::PutDirectory(image, u"First", 2, false,
                                Cat({SetOf(exfat_image::PutFile(image, u"b", "b")),
                                     SetOf(exfat_image::PutFile(image, u"a", "a"))}));
  // Copying the description keeps the first cluster and the length. SetOf computes each set from
  // its own description, so the renamed copies are valid entries and the overlap is the one thing
  // wrong.
  FileDescription second = first;  // cross-linked: the same clusters under another name
  second.name = u"Second";
  FileDescription overTable = first;  // a stream extension that names the up-case table's cluster
  overTable.name = u"Table";
  overTable.firstCluster = image.upcaseCluster;
  overTable.dataLength = 512;
  exfat_image::WriteDirectory(
      image, image.rootClusters,
      Cat({exfat_image::RootSystemEntries(image), SetOf(overTable), SetOf(second), SetOf(first)}));
  const std::string path = Save(image.bytes);
  OpenImage open(path);
  std::vector<ExfatDirectoryReport> reports;
  std::string problem;
  ASSERT_TRUE(Sort(open, &reports, &problem)) << problem;
  // The walk meets the directories in their order on disk: Second before First.
  EXPECT_EQ(Results(reports), "/: sorted\n/First: error\n/Second: sorted\n/Table: error\n");
  EXPECT_NE(reports[1].problem.find("belongs to another directory"), std::string::npos)
      << reports[1].problem;
  EXPECT_NE(reports[3].problem.find("up-case table"), std::string::npos) << reports[3].problem;
  EXPECT_EQ(open.counter.writes, 2u);  // the root and Second
}

TEST_F(ExfatTreeTest, ADirtyVolumeIsWrittenOnlyWhenForced) {
  Image image = WriterTree();
  // Because the boot checksum leaves this byte out, the boot region is still accepted and the
  // refusal comes from the dirty flag itself.
  image.bytes[106] |= 0x02;  // VolumeDirty, outside the boot checksum
  const std::string path = Save(image.bytes);
  {
    OpenImage open(path);
    std::vector<ExfatDirectoryReport> reports;
    std::string problem;
    EXPECT_FALSE(Sort(open, &reports, &problem));
    EXPECT_NE(problem.find("dirty"), std::string::npos) << problem;
    EXPECT_EQ(open.counter.writes, 0u);
    // The same volume without writing: the dirty flag stops a run that would write, not one that
    // looks.
    EXPECT_TRUE(Sort(open, &reports, &problem, false)) << "a check goes on: " << problem;
    EXPECT_EQ(open.counter.writes, 0u);
  }
  EXPECT_EQ(ReadBytes(path), image.bytes);
  OpenImage open(path);
  std::vector<ExfatDirectoryReport> reports;
  std::string problem;
  ASSERT_TRUE(Sort(open, &reports, &problem, true, true)) << problem;
  // Byte 106 lies outside the directories, so this also requires that a forced sort leaves the
  // dirty flag as it found it.
  ExpectSorted(image.bytes, ReadBytes(path));
}

TEST_F(ExfatTreeTest, EverySingleFailingTransferLeavesEachDirectoryWholeOrSorted) {
  const Image image = WriterTree();
  const std::string path = Save(image.bytes);
  // The undisturbed run supplies three things for the rounds below: the number of transfers to go
  // through, the clusters of each directory, and the sorted image to compare with.
  std::vector<ExfatDirectoryReport> clean;
  uint32_t transfers = 0;
  {
    OpenImage open(path);
    std::string problem;
    ASSERT_TRUE(Sort(open, &clean, &problem)) << problem;
    transfers = open.counter.reads + open.counter.writes;
  }
  const std::vector<uint8_t> sorted = ReadBytes(path);
  ASSERT_GT(transfers, 10u);
  // The gate numbers transfers from 1, and 0 means that none fails, so the count runs from 1 up to
  // and including the last.
  for (uint32_t failAt = 1; failAt <= transfers; ++failAt) {
    SCOPED_TRACE("transfer " + std::to_string(failAt) + " fails");
    // Each round begins with the unsorted image again; otherwise it would start from what the
    // round before had sorted, and the numbers would stand for other transfers.
    WriteBytes(path, image.bytes);
    OpenImage open(path);
    open.counter.failAt = failAt;
    std::vector<ExfatDirectoryReport> reports;
    std::string problem;
    // The return value is not judged, because it depends on which transfer failed: one directory's
    // read may cost just that directory, while a failed write ends the run. The state on disk is
    // what has to hold in both cases.
    Sort(open, &reports, &problem);
    const std::vector<uint8_t> after = ReadBytes(path);
    std::vector<bool> inDirectory(after.size(), false);
    // The clusters come from the undisturbed run, since a run that stopped early has no reports
    // for the directories it did not reach.
    for (const ExfatDirectoryReport& report : clean) {
      bool asBefore = true;
      bool asSorted = true;
      for (const uint32_t c : report.clusters) {
        const size_t at = exfat_image::ClusterOffset(image, c);
        std::fill_n(inDirectory.begin() + static_cast<long>(at), 512, true);
        asBefore = asBefore && std::equal(after.begin() + static_cast<long>(at),
                                          after.begin() + static_cast<long>(at + 512),
                                          image.bytes.begin() + static_cast<long>(at));
        asSorted = asSorted && std::equal(after.begin() + static_cast<long>(at),
                                          after.begin() + static_cast<long>(at + 512),
                                          sorted.begin() + static_cast<long>(at));
      }
      // All clusters of a directory have to be in the same state. A directory with one cluster
      // sorted and the next as before fails both flags; one that was in order from the start
      // passes both.
      EXPECT_TRUE(asBefore || asSorted) << exfat_image::Utf8(report.path);
    }
    for (size_t i = 0; i < after.size(); ++i) {
      if (!inDirectory[i] && after[i] != image.bytes[i]) {
        ADD_FAILURE() << "byte " << i << " changed outside the directories";
        break;
      }
    }
  }
}

// Volumes whose FAT and directories have random bytes changed: a run ends, and writes nothing
// but the directories it reports sorted.
TEST_F(ExfatTreeTest, DamagedVolumesAreWrittenOnlyInTheDirectoriesSorted) {
  const Image image = WriterTree();
  // Taken from the undamaged image, so that the random changes hit real directory bytes and not
  // mostly empty space.
  std::vector<uint32_t> directoryClusters;
  {
    std::vector<ReadDirectory> directories;
    std::string problem;
    ASSERT_TRUE(exfat_image::ReadTree(image.bytes, &directories, &problem)) << problem;
    for (const ReadDirectory& directory : directories) {
      directoryClusters.insert(directoryClusters.end(), directory.clusters.begin(),
                               directory.clusters.end());
    }
  }
  const size_t fat = static_cast<size_t>(image.fatOffset) << image.sectorShift;
  const size_t fatBytes = static_cast<size_t>(image.fatLength) << image.sectorShift;
  // The fixed seed makes a round that fails come back the same when the built test is run again.
  std::mt19937 random(15);
  for (int round = 0; round < 150; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<uint8_t> damaged = image.bytes;
    for (int c = 0; c < 6; ++c) {
      const bool inFat = random() % 3 == 0;
      const size_t at = inFat ? fat + random() % fatBytes
                              : exfat_image::ClusterOffset(
                                    image, directoryClusters[random() % directoryClusters.size()]) +
                                    random() % 512;
      // Zero is chosen on purpose about a quarter of the time: as an entry's type it marks the end
      // of a directory, a kind of damage that a random byte would seldom produce.
      damaged[at] = static_cast<uint8_t>(random() % 4 == 0 ? 0 : random());
    }
    const std::string path = Save(damaged);
    OpenImage open(path);
    std::vector<ExfatDirectoryReport> reports;
    std::string problem;
    // Refusing the volume is as good an outcome as sorting part of it, so the return value is left
    // aside. With no reports, the image has to equal the damaged one exactly.
    Sort(open, &reports, &problem);
    // Starts as the damaged image and takes over from the result just the clusters of directories
    // reported as sorted, so a byte changed anywhere else makes the two differ. Offsets may be
    // computed from the undamaged image because the damage leaves the boot region alone.
    std::vector<uint8_t> expected = damaged;
    const std::vector<uint8_t> after = ReadBytes(path);
    for (const ExfatDirectoryReport& report : reports) {
      if (report.result != ExfatDirectoryResult::Sorted) continue;
      for (const uint32_t c : report.clusters) {
        const auto at = static_cast<long>(exfat_image::ClusterOffset(image, c));
        std::copy(after.begin() + at, after.begin() + at + 512, expected.begin() + at);
      }
    }
    EXPECT_TRUE(after == expected) << "written outside the directories sorted";
  }
}

// ---------------------------------------------------------------------------------------------
// Volumes of mkfs.exfat, filled through a FUSE mount

struct MountedKind {
  const char* name;
  const char* options;  // mkfs.exfat options
};

void PrintTo(const MountedKind& kind, std::ostream* os) { *os << kind.name; }

class MountedVolume : public ExfatTreeTest, public ::testing::WithParamInterface<MountedKind> {};

TEST_P(MountedVolume, SortsAVolumeFilledAsACardIs) {
  const std::string path = dir + "/card.img";
  std::string why;
  // Without the tools for making or mounting a volume the test is skipped with the reason, not
  // failed.
  if (!MakeExfatVolume(path, 64, GetParam().options, &why)) GTEST_SKIP() << why;
  std::map<std::string, std::string> files;  // path in the volume, contents
  {
    ExfatMount mount;
    if (!MountExfat(&mount, path, dir + "/mnt", &why)) GTEST_SKIP() << why;
    std::mt19937 random(19);
    std::vector<std::string> albums = {"Zebra Crossing", "Émile Durand", "12 Rivers",
                                       "Amber Coast",    "bonus",        "Ωmega"};
    // Names are created in shuffled order, here and for the tracks, because a directory takes up
    // its entries in about the order of creation; made in order, they would leave the sort little
    // to do.
    std::shuffle(albums.begin(), albums.end(), random);
    for (const std::string& album : albums) {
      ASSERT_EQ(mkdir((mount.folder + "/" + album).c_str(), 0777), 0);
      std::vector<std::string> tracks;
      for (int t = 1; t <= 14; ++t) {
        tracks.push_back((t < 10 ? "0" : "") + std::to_string(t) + " - Song " + std::to_string(t) +
                         ".mp3");
      }
      tracks.push_back("cover.jpg");
      tracks.push_back("a name long enough for three file name entries of its set.txt");
      std::shuffle(tracks.begin(), tracks.end(), random);
      for (const std::string& track : tracks) {
        const std::string name = "/" + album + "/" + track;
        // The contents begin with the file's own path, so two files whose clusters were mixed up
        // cannot pass for each other. The random length of up to 8999 further bytes makes files of
        // different numbers of clusters.
        files[name] = name + std::string(static_cast<size_t>(random() % 9000), 'x');
        WriteText(mount.folder + name, files[name]);
      }
      // Deleted sets among the live ones, as the driver leaves them.
      WriteText(mount.folder + "/" + album + "/gone.tmp", "temporary");
      ASSERT_EQ(unlink((mount.folder + "/" + album + "/gone.tmp").c_str()), 0);
    }
    ASSERT_EQ(mkdir((mount.folder + "/Amber Coast/CD 2").c_str(), 0777), 0);
    for (const char* name : {"/Amber Coast/CD 2/b.mp3", "/Amber Coast/CD 2/a.mp3", "/readme.txt"}) {
      files[name] = std::string("contents of ") + name;
      WriteText(mount.folder + name, files[name]);
    }
    // The volume has to be unmounted before the image is read or sorted, so that the driver has
    // written out what it holds and does not write to the file behind the sort's back.
    ASSERT_TRUE(UnmountExfat(&mount, &why)) << why;
  }
  const std::vector<uint8_t> before = ReadBytes(path);
  std::vector<ExfatDirectoryReport> reports;
  std::string problem;
  {
    OpenImage open(path);
    // The run is not forced, so it also depends on the unmount having left the volume without its
    // dirty flag.
    ASSERT_TRUE(Sort(open, &reports, &problem)) << problem;
    for (const ExfatDirectoryReport& report : reports) {
      EXPECT_NE(report.result, ExfatDirectoryResult::Error)
          << exfat_image::Utf8(report.path) << ": " << report.problem;
    }
    // The root, the six albums and "CD 2" inside "Amber Coast" make eight.
    EXPECT_EQ(reports.size(), 8u);
  }
  std::string output;
  EXPECT_TRUE(FsckClean(path, &output)) << output;
  ExpectSorted(before, ReadBytes(path));

  {
    // Mounting again has the driver itself look up each file by name and read it, a judgement
    // independent of the tests' reader.
    ExfatMount mount;
    ASSERT_TRUE(MountExfat(&mount, path, dir + "/mnt", &why)) << why;
    for (const auto& [name, contents] : files) {
      EXPECT_EQ(ReadText(mount.folder + name), contents) << name;
    }
    ASSERT_TRUE(UnmountExfat(&mount, &why)) << why;
  }
  const std::vector<uint8_t> sorted = ReadBytes(path);
  OpenImage again(path);
  ASSERT_TRUE(Sort(again, &reports, &problem)) << problem;
  // The mount in between has not upset the order either: a further run finds nothing to write.
  EXPECT_EQ(again.counter.writes, 0u) << Results(reports);
}

// The first kind leaves the cluster size to mkfs.exfat. With clusters of 512 bytes an album's
// sixteen files, at 96 bytes or more for each set, take at least 1536 bytes, so its directory
// spans three clusters or more.
const MountedKind kMountedKinds[] = {{"Default", ""}, {"Clusters512", "-c 512"}};

INSTANTIATE_TEST_SUITE_P(ExfatMkfs, MountedVolume, ::testing::ValuesIn(kMountedKinds),
                         [](const ::testing::TestParamInfo<MountedKind>& caseInfo) {
                           return std::string(caseInfo.param.name);
                         });

}  // namespace
