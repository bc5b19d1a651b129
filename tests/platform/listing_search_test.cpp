// How the directory listing stand-in finds the components of a pattern: by the whole long name
// or the whole short name, without regard to letter case, at every length a long-name run can
// have; through a directory whose clusters lie far apart in the FAT; and from where the last
// search in the same directory ended, reading each cluster of a parent a bounded number of times
// when its subdirectories are listed in order, with the answers of a search from the start
// wherever the place no longer fits the directory or two entries have one name.
#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/faults.h"
#include "platform/posix/posix_layer.h"
#include "support/fat_reader.h"
#include "support/support.h"

namespace {

std::u16string Wide(const std::string& utf8) {
  std::u16string wide;
  EXPECT_TRUE(Utf8ToWide(utf8, &wide)) << utf8;
  return wide;
}

// The long names of a listing of pattern (UTF-8), or nothing with *code set.
std::vector<std::string> List(const std::string& pattern, uint32_t* code) {
  std::vector<std::string> names;
  std::u16string wide = Wide(pattern);
  FindRecord record;
  FindHandle find = FindFirstEntry(wide.c_str(), &record);
  *code = find == kInvalidFind ? LastErrorCode() : 0;
  if (find == kInvalidFind) return names;
  do {
    names.push_back(WideToUtf8(record.longName));
  } while (FindNextEntry(find, &record));
  FindEnd(find);
  return names;
}

class ListingSearchTest : public VolumeTest, public ::testing::WithParamInterface<VolumeKind> {
 protected:
  void SetUp() override {
    VolumeTest::SetUp();
    image = dir + "/vol.img";
    MakeVolume(image, GetParam().fatBits, GetParam().sizeKiB, "-s 1");
    RegisterVolume(u'E', image);
  }

  std::string image;
};

// Each directory holds one subdirectory named after it, so that a listing through it shows
// that the component named the right one.
TEST_P(ListingSearchTest, AComponentIsAWholeLongOrShortNameInAnyLetterCase) {
  const std::vector<std::string> names = {
      "Exactly13Char",               // one long-name entry without a NUL behind the name
      "Twenty-six characters long",  // two entries, no NUL either
      "Album",
      "Album 1",
      "Album 12",  // each the start of the next
      "MiXeD CaSe Name",
      "ÄÖÜ Straße",
      "Disc Number.Two",
      "DISC.2",
      "lower"};
  std::string arguments;
  for (const std::string& name : names)
    arguments += " " + ShellQuote("::/" + name) + " " + ShellQuote("::/" + name + "/in " + name);
  ASSERT_EQ(Mtools(image, "mmd", arguments), 0);

  // The short names, from the listing of the root.
  FindRecord record;
  FindHandle find = FindFirstEntry(u"E:\\*", &record);
  ASSERT_NE(find, kInvalidFind);
  std::vector<std::pair<std::string, std::string>> listed;  // long, short
  do {
    listed.push_back({WideToUtf8(record.longName), WideToUtf8(record.shortName)});
  } while (FindNextEntry(find, &record));
  FindEnd(find);
  ASSERT_EQ(listed.size(), names.size());

  auto upper = [](std::string s) {
    for (char& c : s)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
  };
  auto lower = [](std::string s) {
    for (char& c : s)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
  };
  for (const auto& [longName, shortName] : listed) {
    std::vector<std::string> ways = {longName, upper(longName), lower(longName)};
    if (!shortName.empty()) ways.insert(ways.end(), {shortName, lower(shortName)});
    for (const std::string& way : ways) {
      uint32_t code = 0;
      const std::vector<std::string> inside = List("E:\\" + way + "\\*", &code);
      EXPECT_EQ(code, 0u) << way;
      EXPECT_EQ(inside, (std::vector<std::string>{".", "..", "in " + longName})) << way;
    }
  }

  for (const char* miss : {"Exactly13Cha", "Exactly13Chars", "Twenty-six characters lon",
                           "Twenty-six characters long!", "Alb", "Album 123", "MiXeD CaSe",
                           "Disc Number", "DISC", "DISC.20", "ÄÖÜ"}) {
    uint32_t code = 0;
    List(std::string("E:\\") + miss + "\\*", &code);
    EXPECT_EQ(code, kErrorPathNotFound) << miss;
  }
}

// The clusters of a directory are moved far apart, so that the links of its chain stand in
// different blocks of the FAT: the listing still holds every entry, and a search finds the
// entry in the last cluster.
TEST_P(ListingSearchTest, ADirectoryWhoseLinksLieFarApartInTheFat) {
  std::string arguments = ShellQuote("::/Spread");
  for (int i = 0; i < 40; ++i)
    arguments += " " + ShellQuote("::/Spread/Folder with a long name " + std::to_string(i));
  arguments += " " + ShellQuote("::/Spread/Last One") + " " + ShellQuote("::/Spread/Last One/X");
  ASSERT_EQ(Mtools(image, "mmd", arguments), 0);
  uint32_t code = 0;
  const std::vector<std::string> before = List("E:\\Spread\\*", &code);
  ASSERT_EQ(code, 0u);

  const FatImage v = MustOpenFatImage(image);
  const uint32_t first = SubdirectoryCluster(v, 0, "SPREAD     ");
  const std::vector<uint32_t> chain = ChainOf(v, first);
  ASSERT_GE(chain.size(), 6u);
  // 4,500 entries apart: more than one 4 KiB block of FAT entries of either kind.
  std::vector<uint32_t> moved = {chain[0]};
  for (size_t i = 1; i < chain.size(); ++i) {
    const uint32_t to = chain[0] + static_cast<uint32_t>(i) * 4500;
    ASSERT_LE(to, v.geometry.lastCluster);
    ASSERT_EQ(RawFatEntry(v, to), 0u);
    WriteCluster(v, to, ReadCluster(v, chain[i]));
    SetFatEntry(v, chain[i], 0);
    moved.push_back(to);
  }
  for (size_t i = 0; i + 1 < moved.size(); ++i) SetFatEntry(v, moved[i], moved[i + 1]);
  SetFatEntry(v, moved.back(), v.geometry.isFat32 ? 0x0FFFFFFF : 0xFFFF);

  EXPECT_EQ(List("E:\\Spread\\*", &code), before);
  EXPECT_EQ(code, 0u);
  EXPECT_EQ(List("E:\\Spread\\Last One\\*", &code), (std::vector<std::string>{".", "..", "X"}));
  EXPECT_EQ(code, 0u);
  std::string output;
  EXPECT_EQ(RunCommand("fsck.fat -n " + ShellQuote(image), &output), 0) << output;
}

// --- Searches that begin where the last one ended -------------------------------------------

// The long names of the subdirectories that MakeChildren makes: the same length each, three
// long-name entries and a short one.
std::string ChildName(int i) {
  char name[40];
  snprintf(name, sizeof(name), "Folder with a long name %03d", i);
  return name;
}

// Makes count subdirectories ChildName(1) ... ChildName(count) in ::/parent ("" for the root),
// each holding a folder "in <its long name>", in two mmd calls.
void MakeChildren(const std::string& image, const std::string& parent, int count) {
  if (!parent.empty()) {
    ASSERT_EQ(Mtools(image, "mmd", ShellQuote("::/" + parent)), 0);
  }
  const std::string prefix = parent.empty() ? "::/" : "::/" + parent + "/";
  std::string children, inner;
  for (int i = 1; i <= count; ++i) {
    children += " " + ShellQuote(prefix + ChildName(i));
    inner += " " + ShellQuote(prefix + ChildName(i) + "/in " + ChildName(i));
  }
  ASSERT_EQ(Mtools(image, "mmd", children), 0);
  ASSERT_EQ(Mtools(image, "mmd", inner), 0);
}

// The pattern of a directory below the drive: "E:" and each name behind a backslash.
std::string PatternOf(const std::string& parent, const std::string& name) {
  std::string pattern = "E:";
  if (!parent.empty()) pattern += "\\" + parent;
  return pattern + "\\" + name + "\\*";
}

// What a listing of the child name of parent gives: its long names, or "error N".
std::vector<std::string> ChildListing(const std::string& parent, const std::string& name) {
  uint32_t code = 0;
  std::vector<std::string> names = List(PatternOf(parent, name), &code);
  if (code != 0) return {"error " + std::to_string(code)};
  return names;
}

// Lists pattern as the directory list does: *names gets its long names (or "error N"), *paths
// the names that a short path takes for its subdirectories (the short name, or the long name
// where the entry has no other), both in on-disk order.
void ListAsTheDirectoryList(const std::string& pattern, std::vector<std::string>* names,
                            std::vector<std::string>* paths) {
  names->clear();
  paths->clear();
  FindRecord record;
  const std::u16string wide = Wide(pattern);
  FindHandle find = FindFirstEntry(wide.c_str(), &record);
  if (find == kInvalidFind) {
    names->push_back("error " + std::to_string(LastErrorCode()));
    return;
  }
  do {
    names->push_back(WideToUtf8(record.longName));
    if ((record.attributes & kFindAttributeDirectory) == 0 || record.longName[0] == u'.') continue;
    paths->push_back(WideToUtf8(record.shortName[0] != 0 ? record.shortName : record.longName));
  } while (FindNextEntry(find, &record));
  FindEnd(find);
}

// As the directory list walks a parent: lists it, then each of its subdirectories in on-disk
// order, each followed by the subdirectories in it (whose patterns search the parent for the
// same name again). Gives each subdirectory's listing, in that order.
std::vector<std::vector<std::string>> ListChildrenInOrder(const std::string& parent) {
  std::vector<std::string> names, children;
  ListAsTheDirectoryList(parent.empty() ? "E:\\*" : "E:\\" + parent + "\\*", &names, &children);
  EXPECT_FALSE(children.empty()) << parent;
  std::vector<std::vector<std::string>> listings;
  for (const std::string& child : children) {
    std::vector<std::string> inner;
    ListAsTheDirectoryList(PatternOf(parent, child), &names, &inner);
    listings.push_back(names);
    const std::string path = parent.empty() ? child : parent + "\\" + child;
    for (const std::string& name : inner)
      EXPECT_EQ(ChildListing(path, name), (std::vector<std::string>{".", ".."})) << name;
  }
  return listings;
}

// The chain of ::/parent ("" for the root; empty for the FAT16 root region).
std::vector<uint32_t> ParentChain(const FatImage& v, const std::string& parent) {
  if (parent.empty())
    return v.geometry.isFat32 ? ChainOf(v, v.geometry.rootCluster) : std::vector<uint32_t>{};
  RawDirectory found;
  std::string error;
  EXPECT_TRUE(FindDirectory(v, parent, &found, &error)) << error;
  return found.clusters;
}

// A parent of many subdirectories, in a folder and as the root, is listed the way the directory
// list walks it: every subdirectory gets its own listing, and each cluster of the parent is read
// a bounded number of times (at most twice for each of its entries: each subdirectory's name is
// searched for twice), where a search from the parent's start reads the first cluster twice per
// subdirectory.
TEST_P(ListingSearchTest, ListingEverySubdirectoryInOrderReadsEachParentClusterBoundedTimes) {
  constexpr int kChildren = 120;
  for (const std::string parent : {"Parent", ""}) {
    SCOPED_TRACE("parent " + (parent.empty() ? std::string("the root") : parent));
    MakeVolume(image, GetParam().fatBits, GetParam().sizeKiB, "-s 1");
    RegisterVolume(u'E', image);
    MakeChildren(image, parent, kChildren);
    ResetFaults();
    uint32_t code = 0;
    List("E:\\*", &code);
    ASSERT_EQ(code, 0u);
    const std::vector<std::vector<std::string>> listings = ListChildrenInOrder(parent);
    ASSERT_EQ(listings.size(), static_cast<size_t>(kChildren));
    for (int i = 1; i <= kChildren; ++i)
      EXPECT_EQ(listings[static_cast<size_t>(i - 1)],
                (std::vector<std::string>{".", "..", "in " + ChildName(i)}))
          << i;

    const FatImage v = MustOpenFatImage(image);
    const std::vector<uint32_t> chain = ParentChain(v, parent);
    if (chain.empty()) continue;  // the FAT16 root region: one read per search, to its end
    ASSERT_GE(chain.size(), 20u);
    const uint32_t clusterBytes = v.geometry.bytesPerCluster;
    size_t total = 0;
    for (size_t step = 0; step < chain.size(); ++step) {
      const uint64_t start = ClusterOffset(v, chain[step]);
      size_t reads = 0;
      for (const ListingRead& read : ListingReads())
        if (read.offset < start + clusterBytes && read.offset + read.size > start) ++reads;
      EXPECT_GE(reads, 1u) << "cluster " << chain[step] << " at step " << step;
      EXPECT_LE(reads, 2 * clusterBytes / 32) << "cluster " << chain[step] << " at step " << step;
      total += reads;
    }
    // The whole listings (two of the root), for each of the two searches of a subdirectory the
    // cluster where the search before it ended, and the clusters it crosses into: at most three
    // searches cross each border (the two of the subdirectory whose entries it divides, and the
    // first of the next one).
    EXPECT_LE(total, chain.size() * 5 + 2 * static_cast<size_t>(kChildren));
  }
}

// Two entries that one name finds, a directory behind another directory or a file of that
// name, by the same 8.3 name or by the long name of the first: the second's listing is what a
// search from the start gives (the first directory's, or no directory), however the searches
// before it ended, in a folder and in the root.
TEST_P(ListingSearchTest, ANameOfTwoEntriesIsAnsweredAsFromTheStart) {
  struct Case {
    const char* what;
    bool firstIsFile;
    const char* secondField;  // the 8.3 name field the second one gets, of the first's names
  };
  const Case cases[] = {
      {"a directory of the same 8.3 name", false, "TWINON~1   "},
      {"a file of the same 8.3 name", true, "TWINON~1   "},
      {"a directory whose long name is the 8.3 name", false, "TWIN ONE   "},
  };
  for (const Case& c : cases) {
    for (const std::string parent : {"Parent", ""}) {
      SCOPED_TRACE(std::string(c.what) + ", parent " + (parent.empty() ? "the root" : parent));
      MakeVolume(image, GetParam().fatBits, GetParam().sizeKiB, "-s 1");
      RegisterVolume(u'E', image);
      const std::string prefix = parent.empty() ? "::/" : "::/" + parent + "/";
      if (!parent.empty()) {
        ASSERT_EQ(Mtools(image, "mmd", ShellQuote("::/" + parent)), 0);
      }
      if (c.firstIsFile) {
        PutFile(image, (parent.empty() ? "" : parent + "/") + "Twin One", "a file");
      } else {
        ASSERT_EQ(
            Mtools(image, "mmd",
                   ShellQuote(prefix + "Twin One") + " " + ShellQuote(prefix + "Twin One/in one")),
            0);
      }
      ASSERT_EQ(
          Mtools(image, "mmd",
                 ShellQuote(prefix + "Middle") + " " + ShellQuote(prefix + "Middle/in middle") +
                     " " + ShellQuote(prefix + "Twin Two") + " " +
                     ShellQuote(prefix + "Twin Two/in two")),
          0);
      {
        const FatImage v = MustOpenFatImage(image);
        const uint32_t first = parent.empty() ? 0 : SubdirectoryCluster(v, 0, "PARENT     ");
        ASSERT_TRUE(RenameShortEntry(v, first, "TWINTW~1   ", c.secondField));
      }
      std::string secondName = c.secondField;
      secondName.erase(secondName.find_last_not_of(' ') + 1);
      const std::vector<std::string> second = c.firstIsFile
                                                  ? std::vector<std::string>{"error 3"}
                                                  : std::vector<std::string>{".", "..", "in one"};
      const std::vector<std::vector<std::string>> listings = ListChildrenInOrder(parent);
      const std::vector<std::vector<std::string>> expected =
          c.firstIsFile ? std::vector<std::vector<std::string>>{{".", "..", "in middle"}, second}
                        : std::vector<std::vector<std::string>>{
                              {".", "..", "in one"}, {".", "..", "in middle"}, second};
      EXPECT_EQ(listings, expected);
      // Listed again after the middle one, and from no hint at all.
      EXPECT_EQ(ChildListing(parent, "Middle"), (std::vector<std::string>{".", "..", "in middle"}));
      EXPECT_EQ(ChildListing(parent, secondName), second);
      ForgetListingHints();
      EXPECT_EQ(ChildListing(parent, secondName), second);
    }
  }
}

// A search that begins where the last one ended, in a folder whose clusters hold four
// subdirectories each, when the name is not there or stands in front of that place, when the
// directory has changed since (by another hand than the layer's), and when the layer itself
// writes it: each answer is that of a search from the start.
TEST_P(ListingSearchTest, AHintThatNoLongerFitsGivesTheAnswerOfASearchFromTheStart) {
  constexpr int kChildren = 30;
  // The search before the one tested takes the first subdirectory whose entries begin in the
  // parent's third cluster (the hinted one). The one searched for then:
  enum class Target { Missing, First, Next, Last };  // Next: behind the hinted one, same cluster
  // and what its listing must be:
  enum class Answer { Target, First, NotFound };
  using Change = std::function<void(const FatImage& v, const RawDirectory& parent,
                                    const std::vector<ListedEntry>& children, size_t target)>;
  struct Case {
    const char* what;
    Change change;
    Target target;
    Answer answer;
  };
  const std::vector<Case> cases = {
      {"a name not there", nullptr, Target::Missing, Answer::NotFound},
      {"a name in front of the hinted place", nullptr, Target::First, Answer::First},
      {"the chain now ends in front of the hinted cluster",
       [](const FatImage& v, const RawDirectory& d, const std::vector<ListedEntry>&, size_t) {
         SetFatEntry(v, d.clusters[1], v.geometry.isFat32 ? 0x0FFFFFFF : 0xFFFF);
       },
       Target::Last, Answer::NotFound},
      {"the hinted cluster is now out of the chain",
       [](const FatImage& v, const RawDirectory& d, const std::vector<ListedEntry>&, size_t) {
         SetFatEntry(v, d.clusters[1], d.clusters[3]);
       },
       Target::Next, Answer::NotFound},
      {"the hinted cluster now holds the end of the directory",
       [](const FatImage& v, const RawDirectory& d, const std::vector<ListedEntry>&, size_t) {
         WriteCluster(v, d.clusters[2], std::vector<uint8_t>(v.geometry.bytesPerCluster, 0));
       },
       Target::Last, Answer::NotFound},
      {"the one searched for is moved in front of the hinted place",
       [](const FatImage& v, const RawDirectory& d, const std::vector<ListedEntry>& children,
          size_t target) {
         // Its run and entry take the place of the first subdirectory's; where it stood,
         // deleted entries remain.
         const ListedEntry& from = children[target];
         const ListedEntry& to = children[0];
         ASSERT_EQ(to.index - to.runStart, from.index - from.runStart);
         const std::vector<uint8_t> group(d.bytes.begin() + from.runStart * 32,
                                          d.bytes.begin() + (from.index + 1) * 32);
         WriteDirectoryBytes(v, d, uint64_t{to.runStart} * 32, group);
         for (uint32_t e = from.runStart; e <= from.index; ++e)
           WriteDirectoryBytes(v, d, uint64_t{e} * 32, {0xE5});
       },
       Target::Last, Answer::Target},
      {"the layer writes the first one's short entry with the name of the one searched for",
       [](const FatImage&, const RawDirectory& d, const std::vector<ListedEntry>& children,
          size_t target) {
         // Two entries of one name, the first in front of the hinted place. The write goes
         // through the layer's device, as the sorter's do.
         const std::vector<uint8_t> field(d.bytes.begin() + children[target].index * 32,
                                          d.bytes.begin() + children[target].index * 32 + 11);
         const DeviceHandle device = OpenDevice(u"\\\\.\\E:");
         ASSERT_NE(device, kInvalidDevice);
         const int64_t at = static_cast<int64_t>(DirectoryByteOffset(d, children[0].index * 32u));
         EXPECT_TRUE(SeekDevice(device, at));
         EXPECT_TRUE(WriteDevice(device, field.data(), static_cast<uint32_t>(field.size())));
         CloseDevice(device);
       },
       Target::Last, Answer::First},
      {"another volume is registered for the drive, whose first subdirectory has the name",
       [this](const FatImage&, const RawDirectory& d, const std::vector<ListedEntry>& children,
              size_t target) {
         // The same folders, but two entries of one name, the first in front of the hinted
         // place: nothing of the first volume's searches holds for it.
         const std::string other = dir + "/other.img";
         WriteBytes(other, ReadBytes(image));
         const FatImage o = MustOpenFatImage(other);
         const std::vector<uint8_t> field(d.bytes.begin() + children[target].index * 32,
                                          d.bytes.begin() + children[target].index * 32 + 11);
         WriteImage(o, DirectoryByteOffset(d, children[0].index * 32u), field);
         RegisterVolume(u'E', other);
       },
       Target::Last, Answer::First},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MakeVolume(image, GetParam().fatBits, GetParam().sizeKiB, "-s 1");
    RegisterVolume(u'E', image);
    MakeChildren(image, "Parent", kChildren);
    const FatImage v = MustOpenFatImage(image);
    RawDirectory parent;
    std::string error;
    ASSERT_TRUE(FindDirectory(v, "Parent", &parent, &error)) << error;
    ASSERT_GE(parent.clusters.size(), 6u);
    const std::vector<ListedEntry> children = ListEntries(parent);
    ASSERT_EQ(children.size(), static_cast<size_t>(kChildren));
    const size_t clusterEntries = v.geometry.bytesPerCluster / 32;
    size_t hinted = 0;
    while (hinted < children.size() && children[hinted].runStart < 2 * clusterEntries) ++hinted;
    ASSERT_LT(hinted + 1, children.size());
    ASSERT_LT(children[hinted + 1].index, 3 * clusterEntries) << "the next one, same cluster";
    size_t target = 0;
    if (c.target == Target::Next) target = hinted + 1;
    if (c.target == Target::Last) target = children.size() - 1;
    auto listingOf = [](size_t child) {
      return std::vector<std::string>{".", "..", "in " + ChildName(static_cast<int>(child) + 1)};
    };

    // The hint: the parent listed, then its subdirectories in order up to the hinted one.
    uint32_t code = 0;
    List("E:\\Parent\\*", &code);
    ASSERT_EQ(code, 0u);
    for (size_t i = 0; i <= hinted; ++i)
      ASSERT_EQ(ChildListing("Parent", children[i].shortName), listingOf(i));
    if (c.change) c.change(v, parent, children, target);

    const std::string name =
        c.target == Target::Missing ? std::string("NOSUCH~1") : children[target].shortName;
    std::vector<std::string> expected = {"error 3"};
    if (c.answer == Answer::Target) expected = listingOf(target);
    if (c.answer == Answer::First) expected = listingOf(0);
    EXPECT_EQ(ChildListing("Parent", name), expected);
    ForgetListingHints();
    EXPECT_EQ(ChildListing("Parent", name), expected) << "from the start";
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, ListingSearchTest, ::testing::ValuesIn(kVolumeKinds),
                         [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

}  // namespace
