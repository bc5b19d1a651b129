// Damaged volumes, run end to end: each case damages a volume made by mkfs.fat and mtools in one
// way, then the whole job runs on it in this process (with the trace of every device call) and
// as the built program, for a sort and for a check. The judge of whole runs (write_judge.h) says
// what a run may write on the damaged volume; every file reads back through mtools as it did
// before the run; no run hangs or runs long (the device calls of a run are counted).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/program_run.h"
#include "platform/posix/faults.h"
#include "platform/posix/posix_layer.h"
#include "sorter.h"
#include "support/e2e_support.h"
#include "support/fat_reader.h"
#include "support/support.h"
#include "support/write_judge.h"

namespace {

// Small volumes: the fewest clusters of 512 bytes that make FAT16, and the fewest that make FAT32
// (for mtools, which tells the kinds apart by the number of clusters), with one FAT.
constexpr VolumeKind kSmallFat16{"SmallFat16", 16, 2200, "-s 1 -r 64"};
constexpr VolumeKind kSmallFat32{"SmallFat32", 32, 34 * 1024, "-s 1 -f 1"};

// The most device calls that one run over these volumes may make.
constexpr size_t kMaxDeviceCalls = 100000;

enum class Damage {
  None,
  FileCalledADirectory,
  ChainRunsIntoAFile,
  SectorSizeDoubled,
  Fat16RootSlack,
  DirectoriesPointingUp,
  ChainThatLoops,
  FirstCluster0,
  FirstCluster1,
  FirstClusterPastTheEnd,
  EntryIntoTheFat,
  EntryAtSector0,
  BytesPerSector0,
  BytesPerSector3,
  SectorsPerCluster0,
  SectorsPerCluster3,
  NoFats,
  HugeFatSize,
  LiveEntriesBehindTheEndMarker,
  RandomBytesInEveryDirectoryCluster,
};

struct DamageCase {
  const char* name;
  Damage damage;
  const VolumeKind* kind;
  // Lines the run prints, each found in the console of the sort (and of the check).
  std::vector<std::string> lines;
  // The folder below the root (its 8.3 name) that the Linux program refuses where the run in this
  // process sorts it, because a file also claims its clusters, and the words of its line.
  const char* refused = nullptr;
  const char* refusedWhy = nullptr;
};

void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }

// Text in 32-byte lines, in falling order, that reads as entries of files when taken for a
// directory.
std::string NotesText() {
  std::string text;
  for (int i = 40; i > 0; --i) {
    std::string line = "Line " + std::to_string(100 + i) + " of the notes";
    line.resize(31, '.');
    text += line + "\n";
  }
  return text;
}

const char* const kFiles[] = {"NOTES.TXT",        "Zulu.txt",           "MUSIC/B side.mp3",
                              "MUSIC/A side.mp3", "MUSIC/LIVE/Two.mp3", "MUSIC/LIVE/One.mp3",
                              "DOCS/Readme.txt",  "DOCS/About.txt",     "Alpha.txt"};

std::string Contents(const std::string& path) {
  if (path == "NOTES.TXT") return NotesText();
  std::string text;
  for (int i = 0; i < 40; ++i) text += path + " line " + std::to_string(i) + "\n";
  return text;
}

// What mtools reads of each file of the volume (or why it cannot).
std::vector<std::string> ReadFiles(const std::string& image) {
  std::vector<std::string> files;
  for (const char* path : kFiles) {
    std::string out;
    const int status = Mtools(image, "mtype", ShellQuote(std::string("::/") + path), &out);
    files.push_back(std::to_string(status) + ":" + out);
  }
  return files;
}

// Writes the volume (its bytes) into the folder corpus as the input named name of the whole-run
// fuzz target, which takes the damaged volumes of these tests as its named corpus.
void SaveAsFuzzInput(const std::vector<uint8_t>& bytes, const std::string& corpus,
                     const std::string& name) {
  // The input, in the form that fuzz/whole_run_fuzz.cpp reads: the volume's size in 512-byte
  // sectors (32-bit), then each run of sectors that holds any byte other than zero, as its
  // first sector (32-bit), its number of sectors (16-bit, at most 256) and its bytes.
  const size_t sectors = bytes.size() / 512;
  auto zero = [&](size_t sector) {
    return std::all_of(bytes.begin() + static_cast<int64_t>(sector * 512),
                       bytes.begin() + static_cast<int64_t>(sector * 512 + 512),
                       [](uint8_t b) { return b == 0; });
  };
  std::vector<uint8_t> input(4);
  ondisk::Put32(input.data(), static_cast<uint32_t>(sectors));
  for (size_t first = 0; first < sectors;) {
    if (zero(first)) {
      ++first;
      continue;
    }
    size_t count = 1;
    while (count < 256 && first + count < sectors && !zero(first + count)) ++count;
    const size_t at = input.size();
    input.resize(at + 6 + count * 512);
    ondisk::Put32(&input[at], static_cast<uint32_t>(first));
    ondisk::Put16(&input[at + 4], static_cast<uint32_t>(count));
    std::copy(bytes.begin() + static_cast<int64_t>(first * 512),
              bytes.begin() + static_cast<int64_t>((first + count) * 512),
              input.begin() + 6 + static_cast<int64_t>(at));
    first += count;
  }
  WriteBytes(corpus + "/" + name, input);
}

class DamagedVolume : public VolumeTest, public ::testing::WithParamInterface<DamageCase> {
 protected:
  void SetUp() override {
    VolumeTest::SetUp();
    if (!LetGoOfTheTerminal()) GTEST_SKIP() << "cannot leave the controlling terminal";
  }

  // Makes the volume of the case and damages it.
  void MakeDamagedVolume(const std::string& image) {
    const DamageCase& c = GetParam();
    MakeVolume(image, *c.kind, c.damage == Damage::Fat16RootSlack ? "-r 32" : "");
    ASSERT_EQ(Mtools(image, "mmd", "::/MUSIC ::/MUSIC/LIVE ::/DOCS ::/MUSIC/UP1 ::/MUSIC/UP2"), 0);
    for (const char* path : kFiles) PutFile(image, path, Contents(path));
    if (c.damage == Damage::Fat16RootSlack) {
      // Empty files up to entry 17, then entries in the rest of the region's last sector that
      // would sort first once the root entry count is 17.
      const RawDirectory rootDir = MustReadDirectory(MustOpenFatImage(image), 0);
      size_t used = 0;
      while (used < EntryCount(rootDir) && EntryAt(rootDir, used)[0] != 0) ++used;
      std::vector<std::string> filler, stale;
      for (size_t i = used; i < 17; ++i) filler.push_back("ZZ" + std::to_string(10 + i) + ".TXT");
      for (int i = 0; i < 32 - 17; ++i) stale.push_back("AAA" + std::to_string(10 + i) + ".TXT");
      PutEmptyFiles(image, "", filler);
      PutEmptyFiles(image, "", stale);
    }
    const FatImage v = MustOpenFatImage(image);
    const FatGeometry& g = v.geometry;
    const uint32_t music = SubdirectoryCluster(v, 0, "MUSIC      ");
    const uint32_t root = g.isFat32 ? g.rootCluster : 0;
    auto patchBoot16 = [&](unsigned offset, uint32_t value) {
      std::vector<uint8_t> bytes(2);
      ondisk::Put16(bytes.data(), value);
      PatchBootSector(v, offset, bytes);
    };
    auto setDocs = [&](uint32_t cluster) {
      SetEntryFirstCluster(v, ShortEntryOffset(v, root, "DOCS       "), cluster);
    };
    // The cluster whose first sector, in 32-bit sector arithmetic, is the given one.
    auto clusterAtSector = [&](uint32_t sector) {
      return 2u + (sector - g.firstDataSector) / g.sectorsPerCluster;
    };
    switch (c.damage) {
      case Damage::None:
        break;
      case Damage::FileCalledADirectory: {
        const uint64_t entry = ShortEntryOffset(v, root, "NOTES   TXT");
        WriteImage(v, entry + ondisk::kAttributeOffset, {ondisk::kDirectoryBit});
        break;
      }
      case Damage::ChainRunsIntoAFile:
        SetFatEntry(v, ChainOf(v, music).back(), SubdirectoryCluster(v, root, "NOTES   TXT"));
        break;
      case Damage::SectorSizeDoubled:
        patchBoot16(ondisk::kBytesPerSectorOffset, 2 * g.bytesPerSector);
        break;
      case Damage::Fat16RootSlack:
        patchBoot16(ondisk::kRootEntryCountOffset, 17);
        break;
      case Damage::DirectoriesPointingUp: {
        // FAT32: both lead to the root; a FAT16 entry cannot name the root, so they lead to
        // their own parent.
        const uint32_t up = g.isFat32 ? g.rootCluster : music;
        SetEntryFirstCluster(v, ShortEntryOffset(v, music, "UP1        "), up);
        SetEntryFirstCluster(v, ShortEntryOffset(v, music, "UP2        "), up);
        break;
      }
      case Damage::ChainThatLoops:
        SetFatEntry(v, ChainOf(v, music).back(), music);
        break;
      case Damage::FirstCluster0:
        setDocs(0);
        break;
      case Damage::FirstCluster1:
        setDocs(1);
        break;
      case Damage::FirstClusterPastTheEnd:
        setDocs(g.lastCluster + 1);
        break;
      case Damage::EntryIntoTheFat:
        setDocs(clusterAtSector(g.reservedSectors));
        break;
      case Damage::EntryAtSector0:
        setDocs(clusterAtSector(0));
        break;
      case Damage::BytesPerSector0:
        patchBoot16(ondisk::kBytesPerSectorOffset, 0);
        break;
      case Damage::BytesPerSector3:
        patchBoot16(ondisk::kBytesPerSectorOffset, 3);
        break;
      case Damage::SectorsPerCluster0:
        PatchBootSector(v, ondisk::kSectorsPerClusterOffset, {0});
        break;
      case Damage::SectorsPerCluster3:
        PatchBootSector(v, ondisk::kSectorsPerClusterOffset, {3});
        break;
      case Damage::NoFats:
        PatchBootSector(v, ondisk::kNumberOfFatsOffset, {0});
        break;
      case Damage::HugeFatSize:
        if (g.isFat32) {
          std::vector<uint8_t> bytes(4);
          ondisk::Put32(bytes.data(), 0x7FFFFFFF);
          PatchBootSector(v, ondisk::kFatSize32Offset, bytes);
        } else {
          patchBoot16(ondisk::kFatSize16Offset, 0xFFFF);
        }
        break;
      case Damage::LiveEntriesBehindTheEndMarker: {
        // Copies of live entries, renamed so that they would sort first, behind the end marker
        // of the root and of MUSIC.
        for (uint32_t dirCluster : {root, music}) {
          const RawDirectory d = MustReadDirectory(v, dirCluster);
          const long live = FindShortEntry(d, "ALPHA   TXT") >= 0
                                ? FindShortEntry(d, "ALPHA   TXT")
                                : FindShortEntry(d, "LIVE       ");
          ASSERT_GE(live, 0);
          size_t end = 0;
          while (end < EntryCount(d) && EntryAt(d, end)[0] != 0) ++end;
          ASSERT_LT(end + 3, EntryCount(d));
          std::vector<uint8_t> entry(EntryAt(d, static_cast<size_t>(live)),
                                     EntryAt(d, static_cast<size_t>(live)) + 32);
          entry[0] = 'A';
          entry[1] = 'A';
          WriteDirectoryBytes(v, d, (end + 1) * 32, entry);
          WriteDirectoryBytes(v, d, (end + 3) * 32, entry);
        }
        break;
      }
      case Damage::RandomBytesInEveryDirectoryCluster: {
        std::mt19937 random(20240601);
        std::vector<RawDirectory> tree;
        std::string error;
        const RawDirectory rootDir = MustReadDirectory(v, 0);
        ASSERT_TRUE(CollectTree(v, rootDir, false, &tree, &error)) << error;
        for (const RawDirectory& d : tree) {
          std::vector<uint8_t> bytes(d.bytes.size());
          for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
          WriteDirectoryBytes(v, d, 0, bytes);
        }
        break;
      }
    }
  }

  // Runs the whole job in this process on image; gives the console and the writes it made, and
  // checks that it kept to the cap on device calls.
  std::string RunInProcess(const std::string& image, RunMode mode, std::vector<MadeWrite>* writes) {
    RegisterVolume(u'E', image);
    ResetFaults();
    runMode = mode;
    const char16_t* argv[] = {u"E:\\orvel-sort.exe", nullptr};
    StartCapture();
    RunSorter(1, argv);
    const std::string console = StopCapture();
    runMode = RunMode::Sort;
    ReleaseDirList();
    size_t deviceCalls = 0;
    for (const TracedCall& call : CallTrace()) {
      if (call.kind == LayerCall::Write && !call.failed)
        writes->push_back({call.offset, call.size});
      deviceCalls += call.kind == LayerCall::Open || call.kind == LayerCall::Seek ||
                     call.kind == LayerCall::Read || call.kind == LayerCall::Write ||
                     call.kind == LayerCall::Flush || call.kind == LayerCall::Close ||
                     call.kind == LayerCall::Size;
    }
    EXPECT_LE(deviceCalls, kMaxDeviceCalls) << "the run did too much work";
    RecordProperty("DeviceCalls", static_cast<int>(deviceCalls));
    return console;
  }

  // Finds each line of the case in the console of the run in this process.
  void ExpectLines(const std::string& console) {
    for (const std::string& line : GetParam().lines)
      EXPECT_NE(console.find(line), std::string::npos) << "no line \"" << line << "\" in\n"
                                                       << console;
  }

  // Finds each line of the case, as the Linux program words it, in what the built program
  // wrote: a directory's outcome on standard output by its path, with its reason; the other
  // problems on standard error.
  void ExpectProgramLines(const ProgramResult& run) {
    // The summary counts the directories that the heading does: a directory skipped for its
    // damage is no directory the run did not reach.
    const std::string heading = run.out.substr(0, run.out.find('\n'));
    const size_t count = heading.rfind(", ");
    if (count != std::string::npos && heading.find(" director", count) != std::string::npos) {
      EXPECT_NE(run.out.find("\n" + heading.substr(count + 2) + ":"), std::string::npos) << run.out;
      EXPECT_EQ(run.out.find("not reached"), std::string::npos) << run.out;
    }
    for (const std::string& line : GetParam().lines) {
      std::string text = line;
      if (!text.empty() && text.back() == '\n') text.pop_back();
      if (!text.empty() && text.back() == '.') text.pop_back();
      std::string path, rest;
      const std::string metTwice = "Directory met twice, left out: E:";
      if (text.rfind("DIR: E:", 0) == 0) {
        const size_t dots = text.find(" ... ");
        path = text.substr(7, dots - 7);
        rest = text.substr(dots + 5);
      } else if (text.rfind(metTwice, 0) == 0) {
        path = text.substr(metTwice.size()) + "\\";
        rest = "met before";
      } else if (text.rfind("Damaged cluster chain", 0) == 0) {
        path = "?";
        rest = text;
      }
      for (char& c : path)
        if (c == '\\') c = '/';
      if (GetParam().refused != nullptr && path == "/" + std::string(GetParam().refused) + "/")
        continue;  // the Linux program's own line, ExpectRefusal's
      if (path.empty()) {
        EXPECT_NE(run.err.find("orvel-sort: " + text), std::string::npos)
            << "no \"" << text << "\" on standard error:\n"
            << run.err;
        continue;
      }
      std::string wanted;
      if (rest == "done") {
        wanted = "\n" + path + " ";
      } else {
        rest[0] = static_cast<char>(tolower(static_cast<unsigned char>(rest[0])));
        wanted = "skipped: " + rest;
      }
      const size_t at = ("\n" + run.out).find(wanted);
      EXPECT_NE(at, std::string::npos) << "no line with \"" << wanted << "\" in\n" << run.out;
      if (at == std::string::npos || rest != "done") continue;
      const size_t end = run.out.find('\n', at);
      const std::string found = run.out.substr(at, end - at);
      EXPECT_EQ(found.find("error:"), std::string::npos) << found;
      EXPECT_EQ(found.find("skipped:"), std::string::npos) << found;
    }
  }
};

// Each directory's outcome by its path from the root ("/MUSIC/LIVE/"), in the order of the paths:
// the run in this process lists children first, the Linux program's report parents first.
using Outcomes = std::vector<std::pair<std::string, bool>>;

// The outcomes of the run in this process (outcomes) as the Linux program has them, out its
// report: the folder that it refuses (refused, its 8.3 name, or null) in error, in its words.
Outcomes WithRefusal(Outcomes outcomes, const std::string& out, const char* refused,
                     const char* why) {
  if (refused == nullptr) return outcomes;
  const std::string path = "/" + std::string(refused) + "/";
  std::istringstream text(out);
  std::string heading;
  std::getline(text, heading);
  bool found = false;
  for (std::string line; std::getline(text, line);) {
    if (line.empty() || line[0] != '/') continue;
    if (line.find("skipped: met before") != std::string::npos) continue;
    if (line.rfind(path + " ", 0) != 0) continue;
    found = true;
    EXPECT_NE(line.find(std::string("  error: ") + why), std::string::npos) << line;
    for (auto& [listed, done] : outcomes)
      if (listed == path) done = false;
  }
  EXPECT_TRUE(found) << "no line for " << path << " in\n" << out;
  return outcomes;
}

// The outcomes of the Windows program's console text: each "DIR: E:\MUSIC\ ... " line's
// directory, and the "done" or "error" that ends its outcome.
Outcomes WindowsOutcomes(const std::string& console) {
  Outcomes done;
  std::istringstream text(console);
  std::string path;
  for (std::string line; std::getline(text, line);) {
    if (line.rfind("DIR: ", 0) == 0) {
      const size_t end = line.find(" ... ");
      path = line.substr(7, end == std::string::npos ? std::string::npos : end - 7);
      std::replace(path.begin(), path.end(), '\\', '/');
    } else if (line != "done" && line != "error") {
      continue;
    }
    if (line.size() >= 4 && line.compare(line.size() - 4, 4, "done") == 0)
      done.emplace_back(path, true);
    else if (line.size() >= 5 && line.compare(line.size() - 5, 5, "error") == 0)
      done.emplace_back(path, false);
  }
  std::sort(done.begin(), done.end());
  return done;
}
Outcomes LinuxOutcomes(const std::string& out) {
  Outcomes done;
  std::istringstream text(out);
  std::string heading;
  std::getline(text, heading);
  for (std::string line; std::getline(text, line);) {
    if (line.empty() || line[0] != '/') continue;
    // Directories left out while the list is made have no line of the run in this process.
    if (line.find("skipped: met before") != std::string::npos) continue;
    done.emplace_back(line.substr(0, line.find("  ")),
                      line.find("  error: ") == std::string::npos &&
                          line.find("  skipped: ") == std::string::npos);
  }
  std::sort(done.begin(), done.end());
  return done;
}

TEST_P(DamagedVolume, IsWrittenOnlyWhereTheRulesAllowAndLosesNoFile) {
  const std::string image = dir + "/damaged.img";
  MakeDamagedVolume(image);
  ASSERT_FALSE(HasFailure()) << "the volume could not be made";
  const std::vector<uint8_t> before = ReadBytes(image);
  // ctest names a folder here when it makes the fuzz target's named corpus.
  if (const char* corpus = getenv("ORVEL_DAMAGED_CORPUS"))
    SaveAsFuzzInput(before, corpus, GetParam().name);
  const std::vector<std::string> files = ReadFiles(image);
  const WriteAllowance allowed = AllowedWrites(before);

  // In this process, with the trace.
  std::vector<MadeWrite> writes;
  const std::string console = RunInProcess(image, RunMode::Sort, &writes);
  ExpectLines(console);
  const std::vector<uint8_t> afterInProcess = ReadBytes(image);
  EXPECT_EQ(JudgeRun(allowed, before, afterInProcess, writes), "") << console;
  EXPECT_EQ(ReadFiles(image), files) << console;

  // The built program, sorting: the same outcome for each directory, in its own words.
  WriteBytes(image, before);
  const ProgramResult program = RunOrvelSort({image});
  ExpectProgramLines(program);
  const DamageCase& c = GetParam();
  const Outcomes outcomes =
      WithRefusal(WindowsOutcomes(console), program.out, c.refused, c.refusedWhy);
  EXPECT_EQ(LinuxOutcomes(program.out), outcomes)
      << "the program and the run in this process differ:\n"
      << program.out << "\n"
      << console;
  // The program writes no unit that another directory or a file also holds.
  EXPECT_EQ(JudgeRun(OwnUnitsOnly(allowed), before, ReadBytes(image), {}), "") << program.out;
  EXPECT_EQ(ReadFiles(image), files) << program.out;
  if (c.refused == nullptr) {
    EXPECT_TRUE(ReadBytes(image) == afterInProcess);
  } else {
    // The refused folder's chain is as it was.
    const FatImage v = MustOpenFatImage(image);
    std::string name = c.refused;
    name.resize(11, ' ');
    const std::vector<uint8_t> after = ReadBytes(image);
    for (const uint32_t cluster : ChainOf(v, SubdirectoryCluster(v, 0, name.c_str()))) {
      const uint64_t at = ClusterOffset(v, cluster);
      const uint64_t length = v.geometry.bytesPerCluster;
      EXPECT_TRUE(memcmp(after.data() + at, before.data() + at, length) == 0)
          << "cluster " << cluster << " of " << c.refused << " was written";
    }
  }

  // A check writes nothing at all, and tells each refused directory why.
  WriteBytes(image, before);
  const ProgramResult check = RunOrvelSort({"--check", image});
  ExpectProgramLines(check);
  EXPECT_EQ(LinuxOutcomes(check.out),
            WithRefusal(WindowsOutcomes(console), check.out, c.refused, c.refusedWhy))
      << check.out;
  EXPECT_TRUE(ReadBytes(image) == before) << "a check wrote to the volume";
}

// The cluster numbers in the lines are those that mkfs.fat and mtools give the volumes.
const DamageCase kCases[] = {
    {"Fat16Undamaged",
     Damage::None,
     &kSmallFat16,
     {"DIR: E:\\MUSIC\\ ... done", "DIR: E:\\ ... done"}},
    {"Fat32Undamaged",
     Damage::None,
     &kSmallFat32,
     {"DIR: E:\\MUSIC\\ ... done", "DIR: E:\\ ... done"}},
    {"Fat16FileCalledADirectory",
     Damage::FileCalledADirectory,
     &kSmallFat16,
     {"DIR: E:\\NOTES.TXT\\ ... Damaged directory: cluster 7 does not begin with its \".\" and "
      "\"..\" entries.\n"}},
    {"Fat32FileCalledADirectory",
     Damage::FileCalledADirectory,
     &kSmallFat32,
     {"DIR: E:\\NOTES.TXT\\ ... Damaged directory: cluster 8 does not begin with its \".\" and "
      "\"..\" entries.\n"}},
    {"Fat16ChainRunsIntoAFile",
     Damage::ChainRunsIntoAFile,
     &kSmallFat16,
     {"DIR: E:\\MUSIC\\ ... done"},
     "MUSIC",
     "damaged directory: its cluster 7 also belongs to /NOTES.TXT; run fsck.fat -a first"},
    {"Fat32ChainRunsIntoAFile",
     Damage::ChainRunsIntoAFile,
     &kSmallFat32,
     {"DIR: E:\\MUSIC\\ ... done"},
     "MUSIC",
     "damaged directory: its cluster 8 also belongs to /NOTES.TXT; run fsck.fat -a first"},
    {"Fat16SectorSizeDoubled",
     Damage::SectorSizeDoubled,
     &kSmallFat16,
     {"Bad boot sector: 4384 sectors of 1024 bytes do not fit on the device of 2252800 bytes.\n"}},
    {"Fat32SectorSizeDoubled",
     Damage::SectorSizeDoubled,
     &kSmallFat32,
     {"Bad boot sector: 69632 sectors of 1024 bytes do not fit on the device of 35651584 "
      "bytes.\n"}},
    {"Fat16RootSlack", Damage::Fat16RootSlack, &kSmallFat16, {"DIR: E:\\ ... done"}},
    {"Fat16DirectoriesPointingUp",
     Damage::DirectoriesPointingUp,
     &kSmallFat16,
     {"Directory met twice, left out: E:\\MUSIC\\UP1\n",
      "Directory met twice, left out: E:\\MUSIC\\UP2\n", "DIR: E:\\MUSIC\\ ... done"}},
    {"Fat32DirectoriesPointingUp",
     Damage::DirectoriesPointingUp,
     &kSmallFat32,
     {"Directory met twice, left out: E:\\MUSIC\\UP1\n",
      "Directory met twice, left out: E:\\MUSIC\\UP2\n", "DIR: E:\\ ... done"}},
    {"Fat16ChainThatLoops",
     Damage::ChainThatLoops,
     &kSmallFat16,
     {"Damaged cluster chain: longer than"}},
    {"Fat32ChainThatLoops",
     Damage::ChainThatLoops,
     &kSmallFat32,
     {"Damaged cluster chain: longer than"}},
    {"Fat16FirstCluster0", Damage::FirstCluster0, &kSmallFat16, {"Find first error: 1392\n"}},
    {"Fat32FirstCluster0", Damage::FirstCluster0, &kSmallFat32, {"Find first error: 1392\n"}},
    {"Fat16FirstCluster1", Damage::FirstCluster1, &kSmallFat16, {"Find first error: 1392\n"}},
    {"Fat32FirstCluster1", Damage::FirstCluster1, &kSmallFat32, {"Find first error: 1392\n"}},
    {"Fat16FirstClusterPastTheEnd",
     Damage::FirstClusterPastTheEnd,
     &kSmallFat16,
     {"Find first error: 1392\n"}},
    {"Fat32FirstClusterPastTheEnd",
     Damage::FirstClusterPastTheEnd,
     &kSmallFat32,
     {"Find first error: 1392\n"}},
    {"Fat16EntryIntoTheFat", Damage::EntryIntoTheFat, &kSmallFat16, {"Find first error: 1392\n"}},
    {"Fat32EntryIntoTheFat", Damage::EntryIntoTheFat, &kSmallFat32, {"Find first error: 1392\n"}},
    {"Fat16EntryAtSector0", Damage::EntryAtSector0, &kSmallFat16, {"Find first error: 1392\n"}},
    {"Fat32EntryAtSector0", Damage::EntryAtSector0, &kSmallFat32, {"Find first error: 1392\n"}},
    {"Fat16BytesPerSector0",
     Damage::BytesPerSector0,
     &kSmallFat16,
     {"Bad boot sector: bytes per sector is 0.\n"}},
    {"Fat32BytesPerSector3",
     Damage::BytesPerSector3,
     &kSmallFat32,
     {"Bad boot sector: bytes per sector is 3.\n"}},
    {"Fat32SectorsPerCluster0",
     Damage::SectorsPerCluster0,
     &kSmallFat32,
     {"Bad boot sector: sectors per cluster is 0.\n"}},
    {"Fat16SectorsPerCluster3",
     Damage::SectorsPerCluster3,
     &kSmallFat16,
     {"Bad boot sector: sectors per cluster is 3.\n"}},
    {"Fat16NoFats", Damage::NoFats, &kSmallFat16, {"Bad boot sector: number of FATs is 0.\n"}},
    {"Fat32NoFats", Damage::NoFats, &kSmallFat32, {"Bad boot sector: number of FATs is 0.\n"}},
    {"Fat16HugeFatSize", Damage::HugeFatSize, &kSmallFat16, {"Bad boot sector: the FATs end at"}},
    {"Fat32HugeFatSize", Damage::HugeFatSize, &kSmallFat32, {"Bad boot sector: the FATs end at"}},
    {"Fat16LiveEntriesBehindTheEndMarker",
     Damage::LiveEntriesBehindTheEndMarker,
     &kSmallFat16,
     {"DIR: E:\\MUSIC\\ ... done", "DIR: E:\\ ... done"}},
    {"Fat32LiveEntriesBehindTheEndMarker",
     Damage::LiveEntriesBehindTheEndMarker,
     &kSmallFat32,
     {"DIR: E:\\MUSIC\\ ... done", "DIR: E:\\ ... done"}},
    {"Fat16RandomBytesInEveryDirectoryCluster",
     Damage::RandomBytesInEveryDirectoryCluster,
     &kSmallFat16,
     {}},
    {"Fat32RandomBytesInEveryDirectoryCluster",
     Damage::RandomBytesInEveryDirectoryCluster,
     &kSmallFat32,
     {}},
};

INSTANTIATE_TEST_SUITE_P(Cases, DamagedVolume, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<DamageCase>& caseInfo) {
                           return std::string(caseInfo.param.name);
                         });

}  // namespace
