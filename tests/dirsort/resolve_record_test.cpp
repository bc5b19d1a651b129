// Path resolution through the directory record of a run: a parent is read once for all the
// paths through it, whatever their order; the answers and the messages are those of the plain
// search; a unit that cannot be read is read again; a failed allocation falls back to the
// plain search; a directory written during the run is read afresh; and a whole run reads each
// parent once for the resolutions of all of its subdirectories.
#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/faults.h"
#include "platform/posix/posix_layer.h"
#include "sorter.h"
#include "support/fat_reader.h"
#include "support/support.h"

namespace {

// Where the parent of the subdirectories stands: in the root directory itself (on FAT16 the
// root region, searched sector by sector) or in a directory P below the root.
struct Layout {
  const char* name;
  int fatBits;
  int sizeKiB;
  bool inRoot;
};

void PrintTo(const Layout& layout, std::ostream* os) { *os << layout.name; }

const Layout kLayouts[] = {
    {"Fat16Subdirectory", 16, 20000, false},
    {"Fat16RootRegion", 16, 20000, true},
    {"Fat32Subdirectory", 32, 40000, false},
    {"Fat32Root", 32, 40000, true},
};

constexpr int kSubdirectories = 60;  // with their long names, 12 units of 512 bytes

// One subdirectory of the parent as the test reads it from the volume.
struct Subdirectory {
  std::string path;  // E:\...\NAME.EXT\ by its short name
  int64_t sector;    // its first sector
};

// A unit of the parent: a cluster, or a sector of the FAT16 root region.
struct Unit {
  int64_t offset;  // bytes
  uint32_t size;
};

class ResolveRecordTest : public VolumeTest, public ::testing::WithParamInterface<Layout> {
 protected:
  void SetUp() override {
    VolumeTest::SetUp();
    ReleaseDirectoryRecord();
    image = dir + "/vol.img";
    MakeVolume(image, GetParam().fatBits, GetParam().sizeKiB, "-s 1");
    parent = GetParam().inRoot ? "" : "P";
    if (!parent.empty()) {
      ASSERT_EQ(Mtools(image, "mmd", "::/P"), 0);
    }
    // Made in an order of their own, so that the sort of the parent moves them.
    std::string arguments;
    for (int i = 0; i < kSubdirectories; ++i) {
      char name[64];
      snprintf(name, sizeof name, "Album %02d of the collection", (i * 37) % kSubdirectories);
      arguments += " " + ShellQuote(ParentPath() + name);
    }
    ASSERT_EQ(Mtools(image, "mmd", arguments), 0);
  }

  void TearDown() override {
    ReleaseDirectoryRecord();
    VolumeTest::TearDown();
  }

  std::string ParentPath() const { return parent.empty() ? "::/" : "::/" + parent + "/"; }

  // The first cluster of the parent (0: the root), read by the test itself.
  uint32_t ParentCluster() const {
    return parent.empty() ? 0 : SubdirectoryCluster(MustOpenFatImage(image), 0, "P          ");
  }

  int64_t ParentSector() const {
    const FatImage v = MustOpenFatImage(image);
    const uint32_t first = ParentCluster();
    if (first != 0) return static_cast<int64_t>(ClusterSector(v, first));
    const FatGeometry& g = v.geometry;
    return static_cast<int64_t>(g.isFat32 ? ClusterSector(v, g.rootCluster) : g.rootStart);
  }

  // The live subdirectories of the parent in on-disk order, and in *units the parent's units
  // up to the one that holds the last of them.
  std::vector<Subdirectory> Subdirectories(std::vector<Unit>* units = nullptr) const {
    const FatImage v = MustOpenFatImage(image);
    const uint32_t first = ParentCluster();
    const RawDirectory directory = MustReadDirectory(v, first);
    const std::vector<uint8_t>& bytes = directory.bytes;
    const std::string prefix = parent.empty() ? "E:\\" : "E:\\" + parent + "\\";
    std::vector<Subdirectory> found;
    size_t last = 0;
    for (size_t at = 0; at + 32 <= bytes.size() && bytes[at] != 0; at += 32) {
      const uint8_t* e = &bytes[at];
      if (e[0] == 0xE5 || e[0] == '.' || e[11] == 0x0F || (e[11] & 0x10) == 0) continue;
      std::string name(reinterpret_cast<const char*>(e), 8);
      std::string extension(reinterpret_cast<const char*>(e) + 8, 3);
      name.erase(name.find_last_not_of(' ') + 1);
      extension.erase(extension.find_last_not_of(' ') + 1);
      if (!extension.empty()) name += "." + extension;
      const uint32_t cluster =
          static_cast<uint32_t>(e[26] | e[27] << 8 | e[20] << 16 | e[21] << 24);
      found.push_back({prefix + name + "\\", static_cast<int64_t>(ClusterSector(v, cluster))});
      last = at;
    }
    if (units != nullptr) {
      units->clear();
      const FatGeometry& g = v.geometry;
      const uint32_t unitSize =
          g.bytesPerSector * (first == 0 && !g.isFat32 ? 1 : g.sectorsPerCluster);
      for (const ByteRange& piece : directory.ranges)
        for (uint64_t part = 0; part < piece.length; part += unitSize)
          units->push_back({static_cast<int64_t>(piece.offset + part), unitSize});
      const size_t used = last / unitSize + 1;
      if (units->size() > used) units->resize(used);
    }
    return found;
  }

  // Resolves the paths one after the other, through a record opened first when record is set,
  // and gives their sectors; *output receives what was printed.
  std::vector<int64_t> ResolveAll(const std::vector<std::string>& paths, bool record,
                                  std::string* output = nullptr) {
    std::vector<int64_t> sectors;
    std::string report;
    EXPECT_TRUE(OpenSorterOn(image, &report)) << report;
    if (record) OpenDirectoryRecord();
    ResetFaults();
    ArmFaults();
    StartCapture();
    for (const std::string& path : paths) sectors.push_back(ResolveDirectory(path.c_str()));
    const std::string text = StopCapture();
    if (output != nullptr) *output = text;
    trace = CallTrace();
    ResetFaults();
    ReleaseDirectoryRecord();
    CloseSorter();
    return sectors;
  }

  // Reads of the trace at the offset with the size.
  int ReadsAt(int64_t offset, uint32_t size) const {
    return static_cast<int>(std::count_if(trace.begin(), trace.end(), [&](const TracedCall& c) {
      return c.kind == LayerCall::Read && c.offset == offset && c.size == size;
    }));
  }
  int Count(LayerCall kind) const {
    return static_cast<int>(std::count_if(trace.begin(), trace.end(),
                                          [&](const TracedCall& c) { return c.kind == kind; }));
  }
  // The device calls of the trace, as a list to compare.
  std::vector<std::string> Calls() const {
    std::vector<std::string> calls;
    for (const TracedCall& c : trace)
      if (c.kind != LayerCall::Allocate)
        calls.push_back(std::to_string(static_cast<int>(c.kind)) + "@" + std::to_string(c.offset) +
                        "+" + std::to_string(c.size) + (c.failed ? "!" : ""));
    return calls;
  }

  // Faults armed for the next ResolveAll, right after its ResetFaults.
  struct Fault {
    LayerCall kind;
    uint32_t nth;
    uint32_t times;
  };
  std::vector<Fault> faults;
  void ArmFaults() {
    for (const Fault& f : faults) FailCalls(f.kind, f.nth, kErrorReadFault, f.times);
  }

  std::string image;
  std::string parent;
  std::vector<TracedCall> trace;
};

std::vector<std::string> PathsOf(const std::vector<Subdirectory>& subdirectories) {
  std::vector<std::string> paths;
  for (const Subdirectory& s : subdirectories) paths.push_back(s.path);
  return paths;
}

// The orders in which a run may come to the subdirectories.
enum class Order { OnDisk, Reversed, Scattered, EachTwice };

std::vector<Subdirectory> InOrder(std::vector<Subdirectory> s, Order order) {
  switch (order) {
    case Order::OnDisk:
      break;
    case Order::Reversed:
      std::reverse(s.begin(), s.end());
      break;
    case Order::Scattered: {
      std::vector<Subdirectory> scattered;
      for (size_t i = 0; i < s.size(); ++i) scattered.push_back(s[(i * 23 + 11) % s.size()]);
      s = scattered;
      break;
    }
    case Order::EachTwice: {
      std::vector<Subdirectory> twice;
      for (const Subdirectory& one : s) twice.insert(twice.end(), {one, one});
      s = twice;
      break;
    }
  }
  return s;
}

TEST_P(ResolveRecordTest, AParentIsReadOnceForAllItsSubdirectoriesInAnyOrder) {
  std::vector<Unit> units;
  const std::vector<Subdirectory> onDisk = Subdirectories(&units);
  ASSERT_EQ(onDisk.size(), static_cast<size_t>(kSubdirectories));
  ASSERT_GE(units.size(), 10u);
  struct Case {
    const char* name;
    Order order;
  } cases[] = {{"on disk", Order::OnDisk},
               {"reversed", Order::Reversed},
               {"scattered", Order::Scattered},
               {"each twice", Order::EachTwice}};
  for (const Case& c : cases) {
    const std::vector<Subdirectory> s = InOrder(onDisk, c.order);
    std::vector<int64_t> expected;
    for (const Subdirectory& one : s) expected.push_back(one.sector);
    std::string output;
    EXPECT_EQ(ResolveAll(PathsOf(s), true, &output), expected) << c.name;
    EXPECT_EQ(output, "") << c.name;
    for (size_t u = 0; u < units.size(); ++u)
      EXPECT_EQ(ReadsAt(units[u].offset, units[u].size), 1) << c.name << ", unit " << u;
    // The units, a FAT sector for each link between them, and the root's one unit for P.
    const bool chain = !(GetParam().inRoot && GetParam().fatBits == 16);
    const int links = chain ? static_cast<int>(units.size()) - 1 : 0;
    EXPECT_EQ(Count(LayerCall::Read),
              static_cast<int>(units.size()) + links + (GetParam().inRoot ? 0 : 1))
        << c.name;
    EXPECT_EQ(Count(LayerCall::Open), Count(LayerCall::Read)) << c.name << ": one open per read";
    EXPECT_EQ(Count(LayerCall::Close), Count(LayerCall::Open)) << c.name;
  }

  // Without the record, the same paths in order read the parent again for each of them.
  ResolveAll(PathsOf(onDisk), false);
  EXPECT_GT(ReadsAt(units[0].offset, units[0].size), kSubdirectories - 1);
}

// A table of paths that find a directory, find nothing, or stop on the way, resolved twice in
// one record (the second time from the record alone): every answer and every message is that
// of the plain search, and nothing is written. The parent also holds a file, a deleted
// directory, two directories with one short name (the first one is taken), entries behind an
// end marker, and a full directory whose chain is damaged behind its one cluster.
TEST_P(ResolveRecordTest, TheAnswersAndMessagesAreThoseOfThePlainSearch) {
  const std::string p = ParentPath();
  const std::string inParent = parent.empty() ? "" : parent + "/";
  ASSERT_EQ(Mtools(image, "mmd",
                   ShellQuote(p + "DISC.2") + " " + ShellQuote(p + "GONE") + " " +
                       ShellQuote(p + "ALBUM") + " " + ShellQuote(p + "ALBUM/INNER") + " " +
                       ShellQuote(p + "FULL")),
            0);
  ASSERT_EQ(Mtools(image, "mrd", ShellQuote(p + "GONE")), 0);
  PutFile(image, inParent + "SONG.MP3", "a file");
  // FULL's one cluster holds its dot entries and 14 files: no end marker.
  std::string files;
  for (int i = 10; i < 24; ++i) {
    const std::string local = dir + "/F" + std::to_string(i) + ".TXT";
    WriteBytes(local, {'x'});
    files += " " + ShellQuote(local);
  }
  ASSERT_EQ(Mtools(image, "mcopy", files + " " + ShellQuote(p + "FULL/")), 0);
  ASSERT_EQ(Mtools(image, "mmd", ShellQuote(p + "LAST") + " " + ShellQuote(p + "LATE")), 0);

  const FatImage v = MustOpenFatImage(image);
  const uint32_t parentCluster = ParentCluster();
  const uint32_t full = SubdirectoryCluster(v, parentCluster, "FULL       ");
  ASSERT_EQ(ChainOf(v, full).size(), 1u);
  SetFatEntry(v, full, 1);  // followed by a cluster that names none
  // LAST's first byte ends the directory; LATE stands behind it.
  WriteImage(v, ShortEntryOffset(v, parentCluster, "LAST       "), {0});
  // The second album (in the same unit) and one in the middle take the short name of the first.
  std::vector<Subdirectory> albums = Subdirectories();
  ASSERT_GE(albums.size(), static_cast<size_t>(kSubdirectories));
  const RawDirectory parentDirectory = MustReadDirectory(v, parentCluster);
  const std::vector<uint8_t>& bytes = parentDirectory.bytes;
  std::vector<size_t> albumAt;
  for (size_t at = 0; at + 32 <= bytes.size() && bytes[at] != 0; at += 32)
    if (bytes[at + 11] == 0x10 && memcmp(&bytes[at], "ALBUM", 5) == 0 && bytes[at + 5] != ' ')
      albumAt.push_back(at);
  ASSERT_GE(albumAt.size(), static_cast<size_t>(kSubdirectories));
  ASSERT_LT(albumAt[1] / 512, 1u) << "the first two albums share the first unit";
  const std::vector<uint8_t> firstName(&bytes[albumAt[0]], &bytes[albumAt[0]] + 11);
  for (size_t k : {size_t{1}, albumAt.size() / 2})
    WriteImage(v, DirectoryByteOffset(parentDirectory, albumAt[k]), firstName);
  albums = Subdirectories();

  const std::string prefix = parent.empty() ? "E:\\" : "E:\\" + parent + "\\";
  struct Case {
    std::string path;
    bool found;
  };
  std::vector<Case> cases = {
      {prefix + "DISC.2\\", true},
      {prefix + "disc.2\\", true},
      {prefix + "ALBUM\\INNER\\", true},
      {prefix + "album\\inner", true},
      {prefix + "ALBUM\\MISSING\\", false},
      {prefix + "GONE\\", false},
      {prefix + "SONG.MP3\\", false},
      {prefix + "ALBU\\", false},
      {prefix + "MISSING\\ALBUM\\", false},
      {prefix + "DISC\\", false},
      {prefix + "FULL\\", true},
      {prefix + "FULL\\MISSING\\", false},
      {prefix + "LAST\\", false},
      {prefix + "LATE\\", false},
  };
  for (const Subdirectory& album : albums) cases.push_back({album.path, true});
  std::vector<std::string> twice;
  for (int pass = 0; pass < 2; ++pass)
    for (const Case& c : cases) twice.push_back(c.path);

  std::string plainOutput, recordOutput;
  const std::vector<int64_t> plain = ResolveAll(twice, false, &plainOutput);
  for (size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(plain[i] >= 0, cases[i].found) << "the fixture: " << cases[i].path;
  for (size_t i = 1; i < cases.size(); ++i) {
    if (cases[i].path == albums.front().path) {
      EXPECT_EQ(plain[i], albums.front().sector) << "the first of two names";
    }
  }
  // One line for each search that meets the damage, as the plain search has always printed.
  const std::string damage =
      "Damaged cluster chain: cluster " + std::to_string(full) + " is followed by 1.\n";
  EXPECT_EQ(plainOutput, damage + damage);
  EXPECT_EQ(ResolveAll(twice, true, &recordOutput), plain);
  EXPECT_EQ(recordOutput, plainOutput);
  EXPECT_EQ(Count(LayerCall::Write), 0);
}

// Parents of their own, more than the record's first table holds: each keeps its own record.
TEST_P(ResolveRecordTest, ManyParentsEachKeepTheirOwnRecord) {
  std::string parents, children;
  std::vector<std::string> paths;
  const std::string prefix = parent.empty() ? "E:\\" : "E:\\" + parent + "\\";
  for (int i = 0; i < 80; ++i) {
    const std::string name = "D" + std::to_string(100 + i);
    parents += " " + ShellQuote(ParentPath() + name);
    children += " " + ShellQuote(ParentPath() + name + "/CD");
    paths.push_back(prefix + name + "\\CD\\");
    paths.push_back(prefix + name + "\\");
  }
  ASSERT_EQ(Mtools(image, "mmd", parents), 0);
  ASSERT_EQ(Mtools(image, "mmd", children), 0);
  std::string plainOutput, recordOutput;
  const std::vector<int64_t> plain = ResolveAll(paths, false, &plainOutput);
  EXPECT_EQ(std::count(plain.begin(), plain.end(), -1), 0);
  EXPECT_EQ(ResolveAll(paths, true, &recordOutput), plain);
  EXPECT_EQ(recordOutput, plainOutput);
  // Each parent's one cluster is read once.
  const FatImage v = MustOpenFatImage(image);
  for (int i = 0; i < 80; i += 7) {
    const std::string field = "D" + std::to_string(100 + i) + "       ";
    const uint32_t cluster = SubdirectoryCluster(v, ParentCluster(), field.c_str());
    EXPECT_EQ(ReadsAt(static_cast<int64_t>(ClusterOffset(v, cluster)), v.geometry.bytesPerCluster),
              1)
        << field;
  }
}

// A unit or a link that cannot be read: the same two lines as the plain search, and -1. The
// next search reads again from the unit or the link that failed, and not what came before it.
TEST_P(ResolveRecordTest, AFailedReadIsReportedAsThePlainSearchReportsItAndReadAgain) {
  std::vector<Unit> units;
  const std::vector<Subdirectory> s = Subdirectories(&units);
  const Subdirectory& target = s.back();  // in the last unit
  // The reads of a clean search for the target, to find the nth read to fail.
  ResolveAll({target.path}, false);
  std::vector<TracedCall> reads;
  for (const TracedCall& c : trace)
    if (c.kind == LayerCall::Read) reads.push_back(c);
  const Unit& failing = units[units.size() / 2];
  uint32_t unitRead = 0;
  for (uint32_t i = 0; i < reads.size(); ++i)
    if (reads[i].offset == failing.offset && reads[i].size == failing.size) unitRead = i + 1;
  ASSERT_GT(unitRead, 1u);
  const bool chain = !(GetParam().inRoot && GetParam().fatBits == 16);

  struct Case {
    const char* name;
    uint32_t nth;  // the read that fails
    bool link;     // a FAT sector
  } cases[] = {{"unit", unitRead, false}, {"link", unitRead - 1, true}};
  for (const Case& c : cases) {
    if (c.link && !chain) continue;
    faults = {{LayerCall::Read, c.nth, 1}};
    std::string plainOutput, recordOutput;
    EXPECT_EQ(ResolveAll({target.path}, false, &plainOutput), std::vector<int64_t>{-1}) << c.name;
    const std::vector<int64_t> answers =
        ResolveAll({target.path, target.path}, true, &recordOutput);
    EXPECT_EQ(answers, (std::vector<int64_t>{-1, target.sector})) << c.name;
    EXPECT_EQ(recordOutput, plainOutput) << c.name;
    EXPECT_NE(plainOutput.find(c.link ? "Read sector error 30" : "Set pointer error 30"),
              std::string::npos)
        << plainOutput;
    // The units in front of the failed one are read once, the failed one twice (the failed
    // read and the next search's); the FAT sector of a failed link is read again.
    for (size_t u = 0; u < units.size(); ++u) {
      const int expected = (!c.link && units[u].offset == failing.offset) ? 2 : 1;
      EXPECT_EQ(ReadsAt(units[u].offset, units[u].size), expected) << c.name << ", unit " << u;
    }
    EXPECT_EQ(
        std::count_if(trace.begin(), trace.end(), [](const TracedCall& t) { return t.failed; }), 1)
        << c.name;
  }
  faults.clear();
}

// Every allocation of the record, one at a time, and all of them at once: the answers stay those
// of the plain search, nothing is printed or written, and with no storage at all the device calls
// are exactly the plain search's.
TEST_P(ResolveRecordTest, AFailedAllocationFallsBackToThePlainSearch) {
  const std::vector<Subdirectory> s = InOrder(Subdirectories(), Order::Scattered);
  std::vector<int64_t> expected;
  for (const Subdirectory& one : s) expected.push_back(one.sector);
  const std::vector<std::string> paths = PathsOf(s);
  for (uint32_t n = 1;; ++n) {
    faults = {{LayerCall::Allocate, n, 1}};
    std::string output;
    EXPECT_EQ(ResolveAll(paths, true, &output), expected) << "allocation " << n;
    EXPECT_EQ(output, "") << "allocation " << n;
    EXPECT_EQ(Count(LayerCall::Write), 0);
    if (Count(LayerCall::Allocate) < static_cast<int>(n)) break;
  }

  faults.clear();
  ResolveAll(paths, false);
  const std::vector<std::string> plainCalls = Calls();
  faults = {{LayerCall::Allocate, 1, 1u << 30}};
  EXPECT_EQ(ResolveAll(paths, true), expected);
  EXPECT_EQ(Calls(), plainCalls);
  faults.clear();
}

// The parent is sorted after one search in it read only its first unit; the entries move, and
// the searches after the sort read the parent afresh and find every subdirectory.
TEST_P(ResolveRecordTest, ADirectoryWrittenDuringTheRunIsReadAfresh) {
  std::vector<Unit> units;
  const std::vector<Subdirectory> before = Subdirectories(&units);
  std::string report;
  ASSERT_TRUE(OpenSorterOn(image, &report)) << report;
  OpenDirectoryRecord();
  StartCapture();
  EXPECT_EQ(ResolveDirectory(before.front().path.c_str()), before.front().sector);
  const int64_t parentSector = ParentSector();
  EXPECT_TRUE(volumeLayout.isFat32 ? SortDirectoryFat32(parentSector)
                                   : SortDirectoryFat16(parentSector));
  SaveBootSector();
  ResetFaults();
  std::vector<int64_t> sectors;
  for (const Subdirectory& one : before) sectors.push_back(ResolveDirectory(one.path.c_str()));
  EXPECT_EQ(StopCapture(), "");
  trace = CallTrace();
  ReleaseDirectoryRecord();
  CloseSorter();

  std::vector<Unit> sortedUnits;
  const std::vector<Subdirectory> after = Subdirectories(&sortedUnits);
  ASSERT_NE(PathsOf(after), PathsOf(before)) << "the sort moved no entry";
  std::vector<int64_t> expected;
  for (const Subdirectory& one : before) expected.push_back(one.sector);
  EXPECT_EQ(sectors, expected);
  EXPECT_EQ(ReadsAt(sortedUnits[0].offset, sortedUnits[0].size), 1) << "read afresh, once";
}

INSTANTIATE_TEST_SUITE_P(Layouts, ResolveRecordTest, ::testing::ValuesIn(kLayouts),
                         [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

// A whole run over a parent of many subdirectories: the resolutions of all of them read each
// unit of the parent once; the load of the parent reads its clusters once more, or its root
// region in one piece.
class ResolveRecordRun : public ResolveRecordTest {};

TEST_P(ResolveRecordRun, AWholeRunReadsEachParentOnceForItsResolutions) {
  if (!LetGoOfTheTerminal()) GTEST_SKIP() << "cannot leave the controlling terminal";
  std::vector<Unit> units;
  const std::vector<Subdirectory> s = Subdirectories(&units);
  RegisterVolume(u'E', image);
  const char16_t* argv[] = {u"E:\\orvel-sort.exe", nullptr};
  ResetFaults();
  StartCapture();
  EXPECT_EQ(RunSorter(1, argv), 0);
  const std::string console = StopCapture();
  trace = CallTrace();
  ReleaseDirList();

  size_t done = 0;
  for (size_t at = console.find(" ... done\n"); at != std::string::npos;
       at = console.find(" ... done\n", at + 1))
    ++done;
  EXPECT_EQ(done, s.size() + (GetParam().inRoot ? 1 : 2)) << console;
  EXPECT_EQ(console.find("error"), std::string::npos) << console;
  const bool rootRegion = GetParam().inRoot && GetParam().fatBits == 16;
  for (size_t u = 0; u < units.size(); ++u)
    EXPECT_EQ(ReadsAt(units[u].offset, units[u].size), rootRegion ? 1 : 2) << "unit " << u;
  std::string output;
  EXPECT_EQ(RunCommand("fsck.fat -n " + ShellQuote(image), &output), 0) << output;
}

// A run over many parents, each written in its turn: every parent is still read once for the
// resolution of its subdirectory, and once more for its own load, however many records the run
// has made and let go of before it.
TEST_P(ResolveRecordRun, AWholeRunOverManyParentsReadsEachOfThemOnce) {
  if (!LetGoOfTheTerminal()) GTEST_SKIP() << "cannot leave the controlling terminal";
  std::string parents, children;
  for (int i = 0; i < 150; ++i) {
    const std::string name = ParentPath() + "D" + std::to_string(1000 + i);
    parents += " " + ShellQuote(name);
    children += " " + ShellQuote(name + "/CD");
  }
  ASSERT_EQ(Mtools(image, "mmd", parents), 0);
  ASSERT_EQ(Mtools(image, "mmd", children), 0);
  RegisterVolume(u'E', image);
  const char16_t* argv[] = {u"E:\\orvel-sort.exe", nullptr};
  ResetFaults();
  StartCapture();
  EXPECT_EQ(RunSorter(1, argv), 0);
  const std::string console = StopCapture();
  trace = CallTrace();
  ReleaseDirList();
  EXPECT_EQ(console.find("error"), std::string::npos) << console;

  const FatImage v = MustOpenFatImage(image);
  for (int i = 0; i < 150; ++i) {
    const std::string field = "D" + std::to_string(1000 + i) + "      ";
    const uint32_t cluster = SubdirectoryCluster(v, ParentCluster(), field.c_str());
    ASSERT_NE(cluster, 0u) << field;
    EXPECT_EQ(ReadsAt(static_cast<int64_t>(ClusterOffset(v, cluster)), v.geometry.bytesPerCluster),
              2)
        << field;
    EXPECT_NE(console.find("\\D" + std::to_string(1000 + i) + "\\ ... done\n"), std::string::npos)
        << field;
  }
  std::string output;
  EXPECT_EQ(RunCommand("fsck.fat -n " + ShellQuote(image), &output), 0) << output;
}

INSTANTIATE_TEST_SUITE_P(Layouts, ResolveRecordRun, ::testing::ValuesIn(kLayouts),
                         [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

}  // namespace
