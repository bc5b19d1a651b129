// The order of tags end to end: a card of albums whose file names carry no track numbers, copied
// in shuffled order (an album of "Artist - Title.mp3", two discs in one folder, an audiobook of
// 30 parts, a folder of tagged and untagged files in several formats with a folder and a cover
// beside them, a folder without tags), sorted by --order tags on FAT16, FAT32 and exFAT; files
// whose clusters or tags are damaged. Judged by the tests' own FAT reader (on exFAT, by the
// order a FUSE mount lists) against the numbers each file was written with.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "e2e/program_run.h"
#include "platform/posix/faults.h"
#include "support/e2e_support.h"
#include "support/exfat_mount.h"
#include "support/fat_reader.h"
#include "support/linux_card.h"
#include "support/support.h"
#include "support/tag_files.h"

using namespace tagfiles;

namespace {

struct CardFile {
  std::string name;
  Bytes bytes;
  uint32_t disc = 0;  // 0: none
  uint32_t track = 0;
  bool folder = false;
};

struct CardFolder {
  std::string path;             // from the root, '/'-separated
  std::vector<CardFile> files;  // in the order they are copied
};

Bytes Mp3Track(uint32_t track, uint32_t disc, uint32_t picture, int major = 3) {
  std::vector<Id3Frame> frames{{"TIT2", Id3Text(0, "A song")}};
  if (picture > 0) frames.push_back({"APIC", Id3Picture(picture)});
  frames.push_back({"TRCK", Id3Text(major == 4 ? 3 : 0, std::to_string(track) + "/12")});
  if (disc > 0) frames.push_back({"TPOS", Id3Text(0, std::to_string(disc) + "/2")});
  return Concat({Id3v2Tag(major, frames), MpegFrames(8)});
}

std::vector<CardFolder> Card() {
  std::vector<CardFolder> card;
  // Titles whose order of names is no track order, copied in an order of neither.
  const std::vector<std::string> titles = {
      "Yellow Morning", "Blue Hour",  "Orchard",  "Night Train",  "Apples",      "Quiet Harbour",
      "Glass",          "Every Wave", "Lanterns", "Marble Steps", "Copper Wire", "Dust"};
  const size_t shuffle[] = {7, 2, 11, 0, 5, 9, 3, 10, 1, 6, 8, 4};
  CardFolder album{"Shuffled Album", {}};
  for (const size_t i : shuffle) {
    const auto track = static_cast<uint32_t>(i + 1);
    album.files.push_back({"The Artist - " + titles[i] + ".mp3",
                           Mp3Track(track, 0, i % 2 == 0 ? 30000 : 0), 0, track});
  }
  card.push_back(album);

  CardFolder discs{"Two Discs", {}};
  const std::vector<std::string> songs = {"Hills", "Rivers", "Cities", "Roads"};
  for (uint32_t disc = 2; disc >= 1; --disc)
    for (uint32_t track = 4; track >= 1; --track)
      discs.files.push_back(
          {songs[(track + disc) % 4] + " (disc " + std::to_string(disc) + ")" + ".mp3",
           Mp3Track(track, disc, 0, disc == 2 ? 4 : 3), disc, track});
  card.push_back(discs);

  CardFolder book{"Audiobook", {}};
  const Bytes mdat = Atom("mdat", Bytes(6000, 0x42));
  for (uint32_t part = 30; part >= 1; --part) {
    const uint32_t n = (part * 7) % 30 + 1;  // every part once, in no order of names
    const Bytes moov = Mp4Moov({Atom("covr", Mp4Data(13, Bytes(8000, 0xD8))),
                                Mp4Number("trkn", static_cast<uint16_t>(n), 30)});
    const Bytes file =
        n % 2 == 0 ? Concat({Mp4Ftyp(), moov, mdat}) : Concat({Mp4Ftyp(), mdat, moov});
    book.files.push_back({"The Long Story - " + std::string(1, static_cast<char>('a' + part % 26)) +
                              std::to_string(part) + ".m4b",
                          file, 0, n});
  }
  card.push_back(book);

  CardFolder mixed{"Mixed", {}};
  mixed.files.push_back({"notes.txt", Text("no tags here\n"), 0, 0});
  mixed.files.push_back({"z first.flac",
                         FlacFile({{6, FlacPicture(20000)}, {4, VorbisComment({"TRACKNUMBER=1"})}}),
                         0, 1});
  mixed.files.push_back({"cover.jpg", Bytes(9000, 0xD8), 0, 0});
  mixed.files.push_back({"m third.opus", OggFile(true, VorbisComment({"tracknumber=3"})), 0, 3});
  mixed.files.push_back({"a second.ogg", OggFile(false, VorbisComment({"TRACKNUMBER=2"})), 0, 2});
  mixed.files.push_back(
      {"bonus.mp3", Concat({Id3v2Tag(3, {{"TIT2", Id3Text(0, "x")}}), MpegFrames(3)}), 0, 0});
  mixed.files.push_back({"also second.mp3", Concat({MpegFrames(3), Id3v1Tag(2)}), 0, 2});
  mixed.files.push_back({"Scans", {}, 0, 0, true});
  card.push_back(mixed);
  card.push_back({"Mixed/Scans", {{"b.jpg", Bytes(100, 1)}, {"a.jpg", Bytes(100, 2)}}});

  CardFolder plain{"Untagged", {}};
  for (const char* name : {"Zulu.mp3", "alpha.mp3", "Track 10.mp3", "Track 9.mp3", "mid.txt"})
    plain.files.push_back({name, MpegFrames(2), 0, 0});
  card.push_back(plain);
  return card;
}

// The names of folder in the order of tags: folders by name, then files with a track by (disc,
// track; no disc as disc 1), then the others, each by name.
std::vector<std::string> ExpectedOrder(const CardFolder& folder) {
  std::vector<CardFile> files = folder.files;
  std::stable_sort(files.begin(), files.end(), [](const CardFile& a, const CardFile& b) {
    auto rank = [](const CardFile& f) { return f.folder ? 0 : f.track != 0 ? 1 : 2; };
    if (rank(a) != rank(b)) return rank(a) < rank(b);
    if (rank(a) == 1) {
      const uint32_t da = a.disc == 0 ? 1 : a.disc, db = b.disc == 0 ? 1 : b.disc;
      if (da != db) return da < db;
      if (a.track != b.track) return a.track < b.track;
    }
    return CompareByModel(a.name, b.name) < 0;
  });
  std::vector<std::string> names;
  for (const CardFile& f : files) names.push_back(f.name);
  return names;
}

// Writes the card's files into the host folder root, as the volume should read back.
void WriteCard(const std::vector<CardFolder>& card, const std::string& root) {
  for (const CardFolder& folder : card) {
    mkdir((root + "/" + folder.path).c_str(), 0777);
    for (const CardFile& f : folder.files) {
      if (f.folder)
        mkdir((root + "/" + folder.path + "/" + f.name).c_str(), 0777);
      else
        WriteBytes(root + "/" + folder.path + "/" + f.name, f.bytes);
    }
  }
}

// Fills a FAT image from the host folder root: each folder made, its files copied in the card's
// order, one mcopy call each.
void CopyCardToFat(const std::vector<CardFolder>& card, const std::string& root,
                   const std::string& image) {
  std::string out;
  for (const CardFolder& folder : card) {
    if (folder.path.find('/') == std::string::npos) {
      ASSERT_EQ(Mtools(image, "mmd", ShellQuote("::/" + folder.path), &out), 0) << out;
    }
    std::string files;
    for (const CardFile& f : folder.files) {
      if (f.folder) {
        ASSERT_EQ(Mtools(image, "mmd", ShellQuote("::/" + folder.path + "/" + f.name), &out), 0)
            << out;
        continue;
      }
      files += " " + ShellQuote(root + "/" + folder.path + "/" + f.name);
    }
    ASSERT_EQ(Mtools(image, "mcopy", files + " " + ShellQuote("::/" + folder.path + "/"), &out), 0)
        << out;
  }
}

std::vector<std::string> FatOrder(const std::string& image, const std::string& path) {
  const FatImage fat = MustOpenFatImage(image);
  RawDirectory dir;
  std::string error;
  EXPECT_TRUE(FindDirectory(fat, path, &dir, &error)) << error;
  std::vector<std::string> names;
  for (const ListedEntry& e : ListEntries(dir))
    if (e.longName != "." && e.longName != "..") names.push_back(e.longName);
  return names;
}

// The reads of a trace as text: "4096+512 ...".
std::string Reads(const std::vector<TracedCall>& reads) {
  std::string text;
  for (const TracedCall& r : reads)
    text += std::to_string(r.offset) + "+" + std::to_string(r.size) + " ";
  return text;
}

class TagOrderCard : public VolumeTest, public ::testing::WithParamInterface<VolumeKind> {};

TEST_P(TagOrderCard, EachAlbumStandsInTheOrderOfItsTags) {
  const std::vector<CardFolder> card = Card();
  const std::string image = dir + "/card.img";
  const std::string source = dir + "/source";
  mkdir(source.c_str(), 0777);
  WriteCard(card, source);
  MakeVolume(image, GetParam());
  CopyCardToFat(card, source, image);
  ASSERT_FALSE(HasFailure());
  const std::string before = dir + "/before.img";
  CopyImage(image, before);

  ProgramResult check = RunOrvelSortAsGiven({"--check", "--order", "tags", image});
  EXPECT_EQ(check.status, 3) << check.out << check.err;
  for (const char* album : {"/Shuffled Album/", "/Two Discs/", "/Audiobook/", "/Mixed/"}) {
    const size_t line = check.out.find(std::string("\n") + album + " ");
    ASSERT_NE(line, std::string::npos) << album << "\n" << check.out;
    EXPECT_EQ(check.out.substr(line, check.out.find('\n', line + 1) - line).find("would be sorted"),
              check.out.find('\n', line + 1) - line - 15)
        << album << "\n"
        << check.out;
  }
  EXPECT_TRUE(ReadBytes(image) == ReadBytes(before)) << "a check wrote";

  ProgramResult run = RunOrvelSortAsGiven({"--order", "tags", "--no-journal", image});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.err.find("warning"), std::string::npos) << run.err;
  for (const CardFolder& folder : card)
    EXPECT_EQ(FatOrder(image, folder.path), ExpectedOrder(folder)) << folder.path;
  std::string fsck;
  EXPECT_EQ(CheckVolume(image, &fsck), 0) << fsck;
  ReadBackTree(image, dir + "/read-back");
  ExpectSameTree(source, dir + "/read-back", "after the run");
  check = RunOrvelSortAsGiven({"--check", "--order", "tags", image});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  // --list -v shows the numbers read; without --order tags, the listing is as it was.
  ProgramResult list = RunOrvelSortAsGiven({"--list", "-v", "--order", "tags", image});
  EXPECT_EQ(list.status, 0) << list.err;
  for (const char* line :
       {"Hills (disc 2).mp3  [disc 2, track 2, ID3v2]\n",
        "The Artist - Apples.mp3  [track 5, ID3v2]\n", "The Long Story - e30.m4b  [track 1, MP4]\n",
        "z first.flac  [track 1, FLAC]\n", "m third.opus  [track 3, Ogg]\n",
        "also second.mp3  [track 2, ID3v1]\n", "COVER.JPG  [no tags]\n"})
    EXPECT_NE(list.out.find(line), std::string::npos) << line << list.out;
  list = RunOrvelSortAsGiven({"--list", "-v", image});
  EXPECT_EQ(list.out.find("[no tags]"), std::string::npos) << list.out;

  // A folder without tags, and one of folders alone, stand as the order of names has them.
  ProgramResult byName = RunOrvelSortAsGiven({"--no-journal", before});
  EXPECT_EQ(byName.status, 0) << byName.out << byName.err;
  const FatImage tagged = MustOpenFatImage(image);
  const FatImage named = MustOpenFatImage(before);
  for (const char* path : {"Untagged", "Mixed/Scans", ""}) {
    RawDirectory a, b;
    std::string error;
    ASSERT_TRUE(FindDirectory(tagged, path, &a, &error)) << error;
    ASSERT_TRUE(FindDirectory(named, path, &b, &error)) << error;
    EXPECT_TRUE(a.bytes == b.bytes) << "/" << path << " differs from the order of names";
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, TagOrderCard, ::testing::ValuesIn(kVolumeKinds),
                         [](const ::testing::TestParamInfo<VolumeKind>& caseInfo) {
                           return std::string(caseInfo.param.name);
                         });
// FAT12, whose 12-bit FAT entries the files' chains are followed through (one may straddle two
// sectors of the FAT), on a stick of 8 KiB clusters big enough for the card.
INSTANTIATE_TEST_SUITE_P(Fat12, TagOrderCard, ::testing::Values(kFat12Cluster8K),
                         [](const ::testing::TestParamInfo<VolumeKind>& caseInfo) {
                           return std::string(caseInfo.param.name);
                         });

// Files whose clusters cannot be followed (a chain that loops, one shorter than the file), an
// empty file, a .mp3 that holds text, a tag whose sizes lie: each is a file without tags, the
// two chains are warned of by name, the run goes on and writes the directory alone.
TEST_F(VolumeTest, DamagedFilesAreOrderedAsFilesWithoutTags) {
  const std::string image = dir + "/card.img";
  MakeVolume(image, kFat16);
  const std::string source = dir + "/source";
  mkdir(source.c_str(), 0777);
  Bytes liar = Mp3Track(1, 0, 0);
  liar[6] = 0x7F;  // a tag size far past the file's end
  const std::vector<CardFile> files = {{"loops.mp3", Mp3Track(1, 0, 5000), 0, 0},
                                       {"short.mp3", Mp3Track(2, 0, 5000), 0, 0},
                                       {"empty.mp3", {}, 0, 0},
                                       {"text.mp3", Text("not audio at all"), 0, 0},
                                       {"liar.mp3", liar, 0, 0},
                                       {"good.mp3", Mp3Track(5, 0, 0), 0, 5}};
  std::string names;
  for (const CardFile& f : files) {
    WriteBytes(source + "/" + f.name, f.bytes);
    names += " " + ShellQuote(source + "/" + f.name);
  }
  std::string out;
  ASSERT_EQ(Mtools(image, "mcopy", names + " ::/", &out), 0) << out;
  const FatImage fat = MustOpenFatImage(image);
  RawDirectory root;
  std::string error;
  ASSERT_TRUE(ReadRootDirectory(fat, &root, &error)) << error;
  for (const ListedEntry& e : ListEntries(root)) {
    const std::vector<uint32_t> chain = ChainOf(fat, e.firstCluster);
    if (e.longName == "loops.mp3") {
      ASSERT_GE(chain.size(), 3u);
      ASSERT_TRUE(SetFatEntry(fat, chain[2], chain[0]));
    }
    if (e.longName == "short.mp3") {
      ASSERT_GE(chain.size(), 2u);
      ASSERT_TRUE(SetFatEntry(fat, chain[1], 0xFFFF));
    }
  }
  const std::vector<uint8_t> before = ReadBytes(image);
  ProgramResult run = RunOrvelSortAsGiven({"--order", "tags", "--no-journal", image});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.err.find("warning: loops.mp3: its cluster chain loops at cluster"),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("warning: short.mp3: its cluster chain ends after 2 of its"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(FatOrder(image, ""), (std::vector<std::string>{"good.mp3", "empty.mp3", "liar.mp3",
                                                           "loops.mp3", "short.mp3", "text.mp3"}));
  // Only the root region changed.
  const std::vector<uint8_t> after = ReadBytes(image);
  const FatImage sorted = MustOpenFatImage(image);
  RawDirectory sortedRoot;
  ASSERT_TRUE(ReadRootDirectory(sorted, &sortedRoot, &error)) << error;
  const uint64_t rootAt = DirectoryByteOffset(sortedRoot, 0);
  for (size_t i = 0; i < before.size(); ++i) {
    if (i >= rootAt && i < rootAt + sortedRoot.bytes.size()) continue;
    ASSERT_EQ(before[i], after[i]) << "byte " << i << " outside the root changed";
  }
}

// exFAT: the same card filled through a FUSE mount, sorted by --order tags, listed by the mount
// in the order of tags, its files unchanged and fsck.exfat clean.
TEST_F(VolumeTest, AnExfatCardStandsInTheOrderOfItsTags) {
  if (RunCommand("PATH=$PATH:/usr/sbin:/sbin command -v fsck.exfat >/dev/null") != 0)
    GTEST_SKIP() << "fsck.exfat (exfatprogs) is not installed";
  const std::vector<CardFolder> card = Card();
  const std::string image = dir + "/card.img";
  std::string why;
  if (!MakeExfatVolume(image, 64, "", &why)) GTEST_SKIP() << why;
  {
    ExfatMount mount;
    if (!MountExfat(&mount, image, dir + "/mnt", &why)) GTEST_SKIP() << why;
    WriteCard(card, mount.folder);
    ASSERT_TRUE(UnmountExfat(&mount, &why)) << why;
  }
  ProgramResult run = RunOrvelSortAsGiven({"--order", "tags", "--no-journal", image});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.err.find("warning"), std::string::npos) << run.err;
  std::string output;
  EXPECT_EQ(RunCommand("PATH=$PATH:/usr/sbin:/sbin fsck.exfat -n " + ShellQuote(image), &output), 0)
      << output;
  ProgramResult list = RunOrvelSortAsGiven({"--list", "-v", "--order", "tags", image});
  EXPECT_EQ(list.status, 0) << list.err;
  for (const char* line :
       {"  Hills (disc 2).mp3  [disc 2, track 2, ID3v2]\n",
        "  The Long Story - e30.m4b  [track 1, MP4]\n", "  cover.jpg  [no tags]\n"})
    EXPECT_NE(list.out.find(line), std::string::npos) << line << list.out;
  ExfatMount mount;
  ASSERT_TRUE(MountExfat(&mount, image, dir + "/mnt", &why)) << why;
  for (const CardFolder& folder : card) {
    std::vector<std::string> names;
    DIR* listing = opendir((mount.folder + "/" + folder.path).c_str());
    ASSERT_NE(listing, nullptr) << folder.path;
    while (dirent* e = readdir(listing)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(listing);
    EXPECT_EQ(names, ExpectedOrder(folder)) << folder.path;
    for (const CardFile& f : folder.files) {
      if (!f.folder) {
        EXPECT_TRUE(ReadBytes(mount.folder + "/" + folder.path + "/" + f.name) == f.bytes)
            << f.name;
      }
    }
  }
  ASSERT_TRUE(UnmountExfat(&mount, &why)) << why;
}

}  // namespace

// The heads of a run's files are read in the order of their places on the card, not in the
// order of their names; neighbours a small gap apart come in one read, and a file whose tag
// gives its track in its first KiB costs no read beyond that one. Files copied in an order that
// is no order of names nor of tracks, their directory then sorted by name; the fifth carries a
// cover large enough to part its neighbours' reads.
TEST_F(VolumeTest, TagsAreReadInTheOrderOfTheFilesPlaces) {
  const std::string image = dir + "/card.img";
  MakeVolume(image, kFat16Cluster4K);
  const std::string source = dir + "/source";
  mkdir(source.c_str(), 0777);
  mkdir((source + "/Album").c_str(), 0777);
  const std::vector<std::string> titles = {"Morning", "Harbour", "Glass", "Lanterns", "Copper",
                                           "Dust",    "Orchard", "Wave",  "Marble",   "Apples"};
  const uint32_t coverFile = 4;
  std::string files;
  for (uint32_t i = 0; i < titles.size(); ++i) {
    const std::string name = source + "/Album/Artist - " + titles[i] + ".mp3";
    WriteBytes(name, Mp3Track((i * 3) % 10 + 1, 0, i == coverFile ? 100000 : 0));
    files += " " + ShellQuote(name);
  }
  std::string out;
  ASSERT_EQ(Mtools(image, "mmd", "::/Album", &out), 0) << out;
  ASSERT_EQ(Mtools(image, "mcopy", files + " ::/Album/", &out), 0) << out;

  // The directory in the order of names, its files' clusters still in the order of the copy.
  const ProgramResult byName = RunOrvelSortAsGiven({"--no-journal", image});
  ASSERT_EQ(byName.status, 0) << byName.out << byName.err;

  // The files' bytes are read by the program's own look at the volume, past the device calls
  // and the read cache: the trace of its reads.
  setenv("ORVEL_TEST_LISTING_TRACE", (dir + "/looks.trace").c_str(), 1);
  const ProgramResult run = RunOrvelSortTest(dir, {"--check", "--order", "tags", image}, "");
  unsetenv("ORVEL_TEST_LISTING_TRACE");
  ASSERT_EQ(run.status, 3) << run.out << run.err;
  std::vector<TracedCall> calls;
  ASSERT_TRUE(ReadTraceFile(dir + "/looks.trace", &calls));
  std::vector<TracedCall> reads;
  for (const TracedCall& call : calls)
    if (call.kind == LayerCall::Read) reads.push_back(call);

  // The files by their place, each with the reads that touch its bytes.
  const FatImage fat = MustOpenFatImage(image);
  RawDirectory album;
  std::string error;
  ASSERT_TRUE(FindDirectory(fat, "Album", &album, &error)) << error;
  struct Placed {
    std::string name;
    uint64_t at = 0;
    uint64_t end = 0;
  };
  std::vector<Placed> placed;
  for (const ListedEntry& e : ListEntries(album))
    if (e.size != 0)
      placed.push_back({e.longName, ClusterOffset(fat, e.firstCluster),
                        ClusterOffset(fat, e.firstCluster) + e.size});
  ASSERT_EQ(placed.size(), titles.size());
  std::sort(placed.begin(), placed.end(),
            [](const Placed& a, const Placed& b) { return a.at < b.at; });
  std::vector<size_t> headReads;
  for (const Placed& file : placed) {
    std::vector<size_t> touching;
    for (size_t k = 0; k < reads.size(); ++k)
      if (static_cast<uint64_t>(reads[k].offset) < file.end &&
          static_cast<uint64_t>(reads[k].offset) + reads[k].size > file.at)
        touching.push_back(k);
    ASSERT_FALSE(touching.empty()) << file.name << " at " << file.at << "\n" << Reads(reads);
    EXPECT_LE(static_cast<uint64_t>(reads[touching[0]].offset), file.at) << file.name;
    const bool covered = file.name.find(titles[coverFile]) != std::string::npos;
    // One read for the head; behind a cover, one more for the frame after it.
    EXPECT_EQ(touching.size(), covered ? 2u : 1u) << file.name << "\n" << Reads(reads);
    headReads.push_back(touching[0]);
  }
  // In ascending order of place, and the files on either side of the cover two reads in all.
  EXPECT_TRUE(std::is_sorted(headReads.begin(), headReads.end()));
  EXPECT_EQ(std::set<size_t>(headReads.begin(), headReads.end()).size(), 2u) << Reads(reads);
}
