// Helpers of the end-to-end tests (see e2e_support.h).
#include "support/e2e_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <utility>

#include "support/support.h"

namespace {

// An empty path stands for the top of the tree, so it gives root itself, with no slash added at
// the end.
std::string HostPath(const std::string& root, const std::string& path) {
  return path.empty() ? root : root + "/" + path;
}

}  // namespace

void AddDir(std::vector<TreeStep>* steps, const std::string& path) {
  steps->push_back({TreeStep::MakeDir, path, {}});
}

// The order of the names in files matters: BuildTree hands them to a single mcopy call in that
// order.
void AddFiles(std::vector<TreeStep>* steps, const std::string& path,
              std::vector<std::string> files) {
  steps->push_back({TreeStep::PutFiles, path, std::move(files)});
}

// A deletion only makes sense after the PutFiles step that created the file, as BuildTree runs the
// steps in order and reports a failed mdel as a test failure.
void AddDelete(std::vector<TreeStep>* steps, const std::string& path) {
  steps->push_back({TreeStep::DeleteFile, path, {}});
}

// The text depends on nothing but the path, so the same path gives the same bytes in every run,
// while files that get mixed up show in a comparison because each line names its own path.
std::string FileContents(const std::string& path) {
  // An FNV-1a hash of the path; the unsigned arithmetic wraps around by design.
  uint32_t h = 2166136261u;
  for (char c : path) h = (h ^ static_cast<uint8_t>(c)) * 16777619u;
  std::string text = "contents of " + path + "\n";
  // Sizes run from 40 bytes to 40 + 8 * 1100 + 499 = 9339, so the files take up differing numbers
  // of clusters.
  const size_t size = 40 + (h % 9) * 1100 + (h >> 8) % 500;
  std::string out;
  while (out.size() < size) out += text;
  // The loop stops at or past the wanted size, so this cuts the last repeat, often in the middle
  // of a line.
  out.resize(size);
  return out;
}

// Parents come before their children and folders before the files put into them, since mmd and
// mcopy need the target's parent to exist in the image. Files are listed out of alphabetical
// order, and those of the root come last, after its folders.
std::vector<TreeStep> ShuffledTree() {
  std::vector<std::string> album;
  // Steps of 7 and 13 scatter the names: i = 0, 1, 2 give "A track 10.mp3", "H track 23.mp3", "O
  // track 36.mp3". As 13 and 40 share no factor, the 40 numbers from 10 to 49 each occur once and
  // no two names clash. The spaces and the length rule out plain 8.3 names, so every file needs
  // long-name entries as well.
  for (int i = 0; i < 40; ++i)
    album.push_back(std::string(1, static_cast<char>('A' + (i * 7) % 26)) + " track " +
                    std::to_string(10 + (i * 13) % 40) + ".mp3");
  return {{TreeStep::MakeDir, "Album of the Year", {}},
          {TreeStep::MakeDir, "Notes", {}},
          {TreeStep::MakeDir, "Deep", {}},
          {TreeStep::MakeDir, "Deep/Inner Folder", {}},
          {TreeStep::PutFiles, "Album of the Year", album},
          {TreeStep::PutFiles, "Notes", {"Zebra.txt", "Mango notes.txt", "Apple.txt"}},
          {TreeStep::PutFiles, "Deep/Inner Folder", {"Yellow.txt", "Blue.txt"}},
          {TreeStep::PutFiles, "Deep", {"Omega.txt", "Alpha.txt"}},
          {TreeStep::PutFiles, "", {"Zulu song.mp3", "Kilo song.mp3", "Bravo song.mp3"}}};
}

// Carries out each step twice, on the host and inside the image, so that the tree under hostRoot
// is what ReadBackTree should later bring back. A failing mtools command is recorded as a test
// failure, but the steps after it still run.
void BuildTree(const std::string& image, const std::vector<TreeStep>& steps,
               const std::string& hostRoot) {
  for (const TreeStep& step : steps) {
    std::string out;
    const std::string host = HostPath(hostRoot, step.path);
    switch (step.kind) {
      case TreeStep::MakeDir:
        MustRun("mkdir -p " + ShellQuote(host));
        if (Mtools(image, "mmd", ShellQuote("::/" + step.path), &out) != 0)
          ADD_FAILURE() << "mmd ::/" << step.path << " failed: " << out;
        break;
      case TreeStep::PutFiles: {
        // This lets the host side do without a MakeDir step; the image has no such help, so mcopy
        // still needs the folder to be there.
        MustRun("mkdir -p " + ShellQuote(host));
        std::string sources;
        for (const std::string& name : step.files) {
          const std::string file = host + "/" + name;
          // For files in the root, step.path is empty and the hashed path begins with a slash, as
          // in "/Zulu song.mp3".
          const std::string contents = FileContents(step.path + "/" + name);
          WriteBytes(file, std::vector<uint8_t>(contents.begin(), contents.end()));
          sources += ShellQuote(file) + " ";
        }
        // The slash at the end marks the destination as a directory, and the one call copies all
        // files of the step.
        if (Mtools(image, "mcopy", sources + ShellQuote("::/" + step.path + "/"), &out) != 0)
          ADD_FAILURE() << "mcopy to ::/" << step.path << " failed: " << out;
        break;
      }
      case TreeStep::DeleteFile:
        // On the FAT side a deletion leaves the directory entries in place, marked as deleted, so
        // such steps leave gaps between the live entries.
        MustRun("rm " + ShellQuote(host));
        if (Mtools(image, "mdel", ShellQuote("::/" + step.path), &out) != 0)
          ADD_FAILURE() << "mdel ::/" << step.path << " failed: " << out;
        break;
    }
  }
}

// The target should be new or empty: files left in it from before would show up as differences in
// ExpectSameTree.
void ReadBackTree(const std::string& image, const std::string& target) {
  MustRun("mkdir -p " + ShellQuote(target));
  std::string out;
  // The single quotes keep the shell from expanding the pattern, which mtools must match against
  // the image. -s goes down into subfolders and -n overwrites without asking, so the command can't
  // wait for an answer.
  if (Mtools(image, "mcopy", "-s -n '::/*' " + ShellQuote(target + "/"), &out) != 0)
    ADD_FAILURE() << "mcopy -s from " << image << " failed: " << out;
}

// Compares names and contents, including files present on one side only, but not the order of
// directory entries. diff returns 1 for differences and 2 for trouble such as a missing directory;
// both count as failures.
void ExpectSameTree(const std::string& expected, const std::string& actual,
                    const std::string& what) {
  std::string out;
  if (RunCommand("diff -r " + ShellQuote(expected) + " " + ShellQuote(actual), &out) != 0)
    ADD_FAILURE() << what << ": the files read back differ from what was put on the volume:\n"
                  << out;
}

// Runs of zeros become holes in the copy, so a large and mostly empty image takes little disk
// space.
void CopyImage(const std::string& from, const std::string& to) {
  MustRun("cp --sparse=always " + ShellQuote(from) + " " + ShellQuote(to));
}

// Returns the status of the command and fills console and errors with the two output streams,
// which go to separate files so that they can be checked apart.
int RunSorterProgram(const std::string& image, const std::string& directory, std::string* console,
                     std::string* errors) {
  const std::string dir = MakeTempDir();
  const std::string outFile = dir + "/stdout";
  const std::string errFile = dir + "/stderr";
  // timeout ends a hanging run after 120 seconds. setsid starts the program in a session without a
  // controlling terminal, and -w makes it wait and pass on the program's exit status.
  std::string command = "timeout 120 setsid -w ";
  command += ShellQuote(ORVEL_BINARY);
  command += " --order short ";
  command += ShellQuote(image);
  // Without a directory the argument is left out altogether; a quoted empty string would still
  // reach the program as an argument.
  if (!directory.empty()) {
    command += ' ';
    command += ShellQuote(directory);
  }
  command += " >";
  command += ShellQuote(outFile);
  command += " 2>";
  command += ShellQuote(errFile);
  // A read from standard input meets the end of file at once, so a prompt for a key can't block
  // the test.
  command += " </dev/null";
  const int status = RunCommand(command);
  *console = ReadText(outFile);
  *errors = ReadText(errFile);
  // Both output files live in this directory, so they must have been read by now.
  RemoveTree(dir);
  return status;
}

// The DIR lines follow the order of the list as it is, unlike ExpectedReport, which reorders it
// with ParentsFirst.
std::string ExpectedConsole(const FatImage& image, const std::vector<RawDirectory>& list) {
  std::string text = "Orvel Audio file sorter v1.0\n";
  text += ExpectedLayoutReport(image.geometry);
  for (const RawDirectory& dir : list)
    text += "DIR: " + Cp437ToUtf8Text(dir.shortPath) + " ... done\n";
  text += "\nPress any key to continue\n";
  return text;
}

namespace {

// Works from the right so that the positions still to come stay valid: 1234567 becomes 1234,567
// with at = 7, then 1,234,567 with at = 4. Numbers of up to three digits stay as they are.
std::string WithCommas(uint64_t n) {
  std::string digits = std::to_string(n);
  for (size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
  return digits;
}

}  // namespace

// Builds the layout line piece by piece. With 512-byte sectors, 8 sectors to a cluster read "4 KiB
// clusters (8 sectors)" and a single one "512-byte clusters (1 sector)".
std::string ExpectedLinuxLayout(const FatGeometry& g) {
  const uint32_t clusterBytes = g.bytesPerSector * g.sectorsPerCluster;
  std::string line = std::string(g.typeTextFat32 ? "FAT32" : "FAT16") + ", " +
                     WithCommas(g.bytesPerSector) + "-byte sectors, " +
                     (clusterBytes % 1024 == 0 ? std::to_string(clusterBytes / 1024) + " KiB"
                                               : std::to_string(clusterBytes) + "-byte") +
                     " clusters (" + std::to_string(g.sectorsPerCluster) +
                     (g.sectorsPerCluster == 1 ? " sector" : " sectors") + "), FAT at sector " +
                     WithCommas(g.reservedSectors) + " (" + WithCommas(g.fatSize) + " sectors";
  // The parenthesis opened before the FAT size is still open here; it is closed below whether or
  // not the copies are mentioned.
  if (g.numberOfFats > 1) line += " a copy, " + std::to_string(g.numberOfFats) + " copies";
  line += ")";
  if (g.typeTextFat32) {
    line += ", root at cluster " + WithCommas(g.rootCluster);
  } else {
    // A root entry takes 32 bytes and a partly filled sector counts as whole: 512 entries in
    // 512-byte sectors make 32 sectors. The test for zero avoids a division by zero.
    const uint32_t rootSectors =
        g.bytesPerSector == 0 ? 0
                              : (g.rootEntryCount * 32 + g.bytesPerSector - 1) / g.bytesPerSector;
    line += ", root at sector " + WithCommas(g.rootStart) + " (" + std::to_string(rootSectors) +
            (rootSectors == 1 ? " sector)" : " sectors)");
  }
  return "orvel-sort " ORVEL_VERSION "\n" + line + "\n";
}

std::string ReportLine(const std::string& path, const std::string& verdict) {
  // The verdicts of paths shorter than 38 characters stand in the 41st column.
  size_t width = 0;
  // Counts characters instead of bytes by skipping UTF-8 continuation bytes, which have the form
  // 10xxxxxx; "é" takes two bytes but one column.
  for (char c : path) width += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  // "/Notes/" has 7 characters and gets 33 spaces; from 38 characters on, two spaces always remain
  // as a gap.
  return path + std::string(width + 2 < 40 ? 40 - width : 2, ' ') + verdict + "\n";
}

namespace {

// Long-name entries in the live part of a directory that are not deleted.
size_t LongNameEntries(const RawDirectory& dir) {
  size_t n = 0;
  for (size_t i = 0; i < EntryCount(dir); ++i) {
    const uint8_t* e = EntryAt(dir, i);
    // A first byte of 0 marks the end of a FAT directory, and whatever follows it is not part of
    // the listing.
    if (e[0] == 0) break;
    // Attribute byte 0x0F marks a long-name entry, and a first byte of 0xE5 a deleted one.
    n += e[11] == 0x0F && e[0] != 0xE5 ? 1 : 0;
  }
  return n;
}

// Only 1 takes the singular, so zero reads "0 directories".
std::string Count(size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// The directories of a run's list (children before their parent) in the order of a listing: a
// directory right before those below it, those beside one another in the order of the list.
std::vector<RawDirectory> ParentsFirst(const std::vector<RawDirectory>& list) {
  // For example, "Deep/Inner Folder", "Deep", "Notes" and the root "" come out as "", "Deep",
  // "Deep/Inner Folder", "Notes".
  std::vector<RawDirectory> ordered;
  std::vector<bool> taken(list.size(), false);
  // True for direct children only. The check for a slash right after the parent's name keeps
  // "Deeper" from counting as below "Deep", and the search for a further slash rules out
  // grandchildren.
  auto below = [](const std::string& path, const std::string& parent) {
    if (parent.empty()) return !path.empty() && path.find('/') == std::string::npos;
    return path.size() > parent.size() + 1 && path.compare(0, parent.size(), parent) == 0 &&
           path[parent.size()] == '/' && path.find('/', parent.size() + 1) == std::string::npos;
  };
  // A std::function because the lambda calls itself. Marking the directory as taken before going
  // down ensures that it is added only once.
  std::function<void(size_t)> take = [&](size_t at) {
    taken[at] = true;
    ordered.push_back(list[at]);
    for (size_t i = 0; i < list.size(); ++i)
      if (!taken[i] && below(list[i].longPath, list[at].longPath)) take(i);
  };
  // The tops: those whose parent is not in the list, in the order of the list.
  for (size_t i = 0; i < list.size(); ++i) {
    // When the list covers just one subfolder and what lies below it, that subfolder has no listed
    // parent and so becomes a top, although it is not the root.
    bool parentListed = false;
    for (size_t j = 0; j < list.size(); ++j)
      parentListed = parentListed || (j != i && below(list[i].longPath, list[j].longPath));
    if (!parentListed && !taken[i]) take(i);
  }
  return ordered;
}

}  // namespace

namespace {

// The lines of the folders named with a leading dot below dir, which the run passes over, in the
// order in which its walk meets them: each directory's entries in their order on disk, the
// walk going down into each other folder as it meets it.
void PassedOverLines(const FatImage& image, const RawDirectory& dir, std::string* lines,
                     size_t* count) {
  for (const ListedEntry& entry : ListEntries(dir)) {
    // Besides files, this skips "." and "..": they begin with a dot and would be reported as
    // passed over, and following them would lead the walk in circles.
    if ((entry.attributes & ondisk::kDirectoryBit) == 0 || entry.longName == "." ||
        entry.longName == "..")
      continue;
    const std::string path =
        dir.longPath.empty() ? entry.longName : dir.longPath + "/" + entry.longName;
    // The walk doesn't enter such a folder, so the folders inside it are neither reported nor
    // counted.
    if (entry.longName[0] == '.') {
      *lines += ReportLine("/" + path + "/", "passed over (a name that begins with a dot)");
      ++*count;
      continue;
    }
    RawDirectory child;
    std::string error;
    // A folder that can't be read adds no lines and no count, and the walk goes on with the next
    // entry.
    if (!ReadChainDirectory(image, entry.firstCluster, &child, &error)) continue;
    // The path has to be set before the recursion, which builds the paths of the next level from
    // it.
    child.longPath = path;
    PassedOverLines(image, child, lines, count);
  }
}

}  // namespace

// Works out the report from the two images: before supplies the passed-over folders and the
// format, and comparing each listed directory with its state in after gives the verdict.
std::string ExpectedReport(const std::string& volumeName, const FatImage& before,
                           const FatImage& after, const std::vector<RawDirectory>& list) {
  std::string passedLines;
  size_t passed = 0;
  // The list has children before their parent, so its last element is the directory at which the
  // run started, and the walk begins there.
  if (!list.empty()) PassedOverLines(before, list.back(), &passedLines, &passed);
  std::string text = volumeName + ": " +
                     (before.geometry.isFat32   ? "FAT32"
                      : before.geometry.isFat12 ? "FAT12"
                                                : "FAT16") +
                     ", " + Count(list.size() + passed, "directory", "directories") + "\n" +
                     passedLines;
  size_t sorted = 0, inOrder = 0, leftAlone = 0;
  for (const RawDirectory& d : ParentsFirst(list)) {
    const std::string path = d.longPath.empty() ? "/" : "/" + d.longPath + "/";
    const RawDirectory now = RereadDirectory(after, d);
    std::string verdict;
    // This test must come first: a directory under the digit rule keeps its bytes too and would
    // otherwise be reported as already in order.
    if (DigitRuleHolds(d)) {
      ++leftAlone;
      for (const ListedEntry& e : ListEntries(d)) {
        // The digit is looked for in the short name, and the first match in listing order is
        // quoted, by its long name if it has one.
        if (e.shortName.empty() || e.shortName[0] < '0' || e.shortName[0] > '9') continue;
        verdict = "left alone: \"" + (e.hasLongName ? e.longName : Cp437ToUtf8Text(e.shortName)) +
                  "\" begins with a digit";
        break;
      }
    } else if (now.bytes == d.bytes) {
      ++inOrder;
      verdict = "already in order";
    } else {
      ++sorted;
      verdict = "sorted";
      // Both counts are unsigned, so this relies on the directory holding no more long-name
      // entries after the run than before.
      const size_t dropped = LongNameEntries(d) - LongNameEntries(now);
      if (dropped > 0)
        verdict +=
            " (" + Count(dropped, "stray long-name entry", "stray long-name entries") + " dropped)";
    }
    text += ReportLine(path, verdict);
  }
  std::string summary = Count(list.size() + passed, "directory", "directories");
  const char* separator = ": ";
  // Each listed directory falls into exactly one of the first three groups, so with the
  // passed-over ones the parts add up to the total. Groups of zero are left out, as in "5
  // directories: 4 sorted, 1 passed over".
  for (const auto& [n, what] : {std::pair<size_t, const char*>{sorted, " sorted"},
                                {inOrder, " already in order"},
                                {leftAlone, " left alone"},
                                {passed, " passed over"}}) {
    if (n == 0) continue;
    summary += separator + std::to_string(n) + what;
    separator = ", ";
  }
  // The run keeps its journal, as it does by default, and the few directories of a test volume
  // make one batch.
  if (sorted > 0) summary += "; written and flushed in 1 batch, each marked in the journal";
  return text + summary + "\n";
}

// Moves the root to free clusters at the end of the volume, for tests in which it must not lie
// where it was first placed. The image is changed in place, so a false return after the first
// write can leave it partly moved.
bool MoveFat32Root(const std::string& image, std::string* error) {
  FatImage fat;
  if (!OpenFatImage(image, &fat, error)) return false;
  const FatGeometry& g = fat.geometry;
  if (!g.isFat32) {
    *error = image + " is no FAT32 volume";
    return false;
  }
  std::vector<uint32_t> oldChain, newChain;
  if (!FollowChain(fat, g.rootCluster, &oldChain, error)) return false;
  // Searches downwards from the last cluster and stops at 2, the lowest number a data cluster can
  // have. With clusters 1000 and 999 free, a root of two clusters becomes the chain 1000, 999. It
  // takes as many clusters as it later frees, so the number of free ones stays the same.
  for (uint32_t c = g.lastCluster; c >= 2 && newChain.size() < oldChain.size(); --c)
    if (fat.fat[c] == 0) newChain.push_back(c);
  if (newChain.size() < oldChain.size()) {
    *error = "no free clusters for the root";
    return false;
  }
  // The FAT entries to write, with the reserved top four bits each entry had: the new chain,
  // and the old clusters freed.
  std::vector<std::pair<uint32_t, uint32_t>> entries;
  for (size_t i = 0; i < newChain.size(); ++i) {
    std::vector<uint8_t> bytes;
    if (!ReadImage(fat, ClusterOffset(fat, oldChain[i]), g.bytesPerCluster, &bytes)) {
      *error = "cannot read the root";
      return false;
    }
    // The copy must be written before the loop below overwrites the same buffer with deletion
    // marks.
    if (!WriteCluster(fat, newChain[i], bytes)) return false;
    // What stays behind reads as deleted entries: a sorter that took it for the root would
    // drop them, and a search in it finds no directory.
    for (size_t at = 0; at < bytes.size(); at += 32)
      if (bytes[at] != 0) bytes[at] = 0xE5;
    if (!WriteCluster(fat, oldChain[i], bytes)) return false;
    // Each cluster points to the next one in newChain, and the last gets the end-of-chain mark.
    entries.push_back({newChain[i], i + 1 < newChain.size() ? newChain[i + 1] : 0x0FFFFFFF});
  }
  for (uint32_t c : oldChain) entries.push_back({c, 0});
  for (const auto& [cluster, value] : entries) {
    // A FAT32 entry uses 28 bits for its value; the top four are read back and kept.
    const uint32_t reserved = RawFatEntry(fat, cluster) & 0xF0000000;
    if (!SetFatEntry(fat, cluster, reserved | value)) return false;
  }
  // The boot sector is switched last, when the new chain already holds the data and is linked in
  // the FAT.
  std::vector<uint8_t> root(4);
  ondisk::Put32(root.data(), newChain[0]);
  return PatchBootSector(fat, ondisk::kRootClusterOffset, root);
}

// -n makes fsck.fat check without writing, so the image stays unchanged; a status of 0 means it
// found no errors.
int CheckVolume(const std::string& image, std::string* output) {
  return RunCommand("fsck.fat -n " + ShellQuote(image), output);
}

// Reads the directory from where it stood before, by its first cluster and not by its path. The
// names and the root flag are carried over from was, so the result can be compared and reported
// like the old one. A failed read is recorded as a test failure, and the function still returns.
RawDirectory RereadDirectory(const FatImage& image, const RawDirectory& was) {
  RawDirectory now;
  std::string error;
  const bool ok = was.firstCluster == 0 ? ReadRootDirectory(image, &now, &error)
                                        : ReadChainDirectory(image, was.firstCluster, &now, &error);
  if (!ok) ADD_FAILURE() << "re-reading " << Cp437ToUtf8Text(was.shortPath) << ": " << error;
  now.isRoot = was.isRoot;
  now.longPath = was.longPath;
  now.shortPath = was.shortPath;
  return now;
}

// beforeImage must be a copy made before the run, and listed must describe the directories as they
// were then. An image that can't be opened ends the check at once, while other mismatches are
// collected so that one run shows them all.
void ExpectSortedVolume(const std::string& beforeImage, const std::string& image,
                        const std::vector<RawDirectory>& listed, const std::string& source,
                        const std::string& readBack, const std::string& what) {
  SCOPED_TRACE(what);
  FatImage was, now;
  std::string error;
  ASSERT_TRUE(OpenFatImage(beforeImage, &was, &error)) << error;
  ASSERT_TRUE(OpenFatImage(image, &now, &error)) << error;
  EXPECT_EQ(now.bootSector, was.bootSector) << "sector 0 differs at the end of the run";

  std::vector<ByteRange> sortedRanges;
  for (const RawDirectory& d : listed) {
    const std::string name = Cp437ToUtf8Text(d.shortPath);
    const RawDirectory after = RereadDirectory(now, d);
    // Sorting may only rearrange entries within the clusters a directory already has.
    EXPECT_EQ(after.clusters, d.clusters) << name << ": the chain changed";
    if (DigitRuleHolds(d)) {
      EXPECT_TRUE(after.bytes == d.bytes) << name << ": left to the digit rule, yet changed";
      continue;
    }
    // Reached only by directories outside the digit rule, so a changed sector in one left alone
    // also fails the sector check below.
    sortedRanges.insert(sortedRanges.end(), d.ranges.begin(), d.ranges.end());
    std::string why;
    EXPECT_TRUE(CheckSortedDirectory(after, &why)) << name << ": " << why;
    // Sorting is allowed to move the groups of entries but not to alter them.
    EXPECT_EQ(LiveGroups(after), LiveGroups(d))
        << name << ": entries were lost, doubled or changed";
  }

  std::vector<uint64_t> changed;
  // Sector numbers become byte offsets with this size: sector 100 of 512 bytes covers bytes 51200
  // to 51711.
  const uint32_t sectorSize = was.geometry.bytesPerSector;
  ASSERT_TRUE(ChangedSectors(beforeImage, image, sectorSize, &changed, &error)) << error;
  for (uint64_t sector : changed)
    EXPECT_TRUE(InsideRanges(sortedRanges, sector * sectorSize, sectorSize))
        << "sector " << sector << " changed, and it belongs to no sorted directory";
  // This makes the function unfit for a volume that is already in order, where a run has nothing
  // to write.
  EXPECT_FALSE(changed.empty()) << "the run changed nothing on the volume";

  std::string fsck;
  EXPECT_EQ(CheckVolume(image, &fsck), 0) << fsck;
  ReadBackTree(image, readBack);
  ExpectSameTree(source, readBack, what);
}

// Gives the image ranges that differ between the old and the sorted bytes, in whole sectors. With
// a range at offset 4096 and 512-byte sectors, changes in its sectors 0, 1 and 3 give the runs
// 4096 with length 1024 and 5632 with length 512. sectorSize must not be zero, or the inner loop
// would never advance.
std::vector<ByteRange> ChangedSectorRuns(const RawDirectory& before,
                                         const std::vector<uint8_t>& sorted, uint32_t sectorSize) {
  std::vector<ByteRange> runs;
  bool open = false;
  // Runs on across the ranges, as bytes and sorted hold the directory in one piece, while k starts
  // anew in each range.
  uint64_t at = 0;  // in the directory's bytes
  for (const ByteRange& range : before.ranges)
    for (uint64_t k = 0; k < range.length; k += sectorSize, at += sectorSize) {
      // Sectors beyond the end of sorted count as unchanged; the size test comes first and keeps
      // the comparison within that buffer.
      const bool changed =
          at + sectorSize <= sorted.size() &&
          !std::equal(sorted.begin() + static_cast<std::ptrdiff_t>(at),
                      sorted.begin() + static_cast<std::ptrdiff_t>(at + sectorSize),
                      before.bytes.begin() + static_cast<std::ptrdiff_t>(at));
      if (!changed) {
        open = false;
        continue;
      }
      const uint64_t offset = range.offset + k;
      // A run grows only if the sector before it in the directory changed too and ends where this
      // one starts on disk. A gap between two fragments therefore starts a new run, while ranges
      // that touch can share one.
      if (open && runs.back().offset + runs.back().length == offset) {
        runs.back().length += sectorSize;
        continue;
      }
      ByteRange run;
      run.offset = offset;
      run.length = sectorSize;
      runs.push_back(run);
      open = true;
    }
  return runs;
}
