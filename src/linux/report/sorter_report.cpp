// The Linux program's reporter: one line on standard output for each directory of the run, by
// its long path from the volume's root, with what it got and why; then a summary. Problems that
// are no directory's outcome go to standard error. No key is waited for: on Linux no window
// closes at the end of a run. On a terminal, standard error also shows the run's progress.
#include <cstdio>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "linux/report/held_lines.h"
#include "linux/report/name_text.h"
#include "linux/report/run_report.h"
#include "platform/platform.h"
#include "platform/posix/fat_listing.h"
#include "platform/posix/posix_layer.h"
#include "report.h"
#include "sorter.h"

namespace {

// A directory of the list, found by the stand-in's reader: its long path and its first cluster.
struct KnownDirectory {
  std::u16string longPath;  // "/" for the root, "/Music/Album 1/" below it
  uint32_t cluster = 0;     // 0: the root
};

// Where the directories of the run are, by their short paths (E:\MUSIC\ALBUM~1\).
struct PathFinder {
  ListingVolume volume;
  bool open = false;
  bool failed = false;
  std::map<std::u16string, KnownDirectory> known;
};
PathFinder finder;

// The directory in hand while one held back is told: what its line has gathered so far.
struct InHand {
  bool inDirectory = false;
  std::string shortPath;
  std::string path;
  std::string reason;
  bool damaged = false;
};

struct ReportState {
  bool headed = false;
  uint32_t listed = 0;  // directories of the list
  uint32_t begun = 0;
  uint32_t metTwice = 0;  // directories left out of the list, each with a line of its own
  ReportTally counts;     // the outcomes, for the summary
  // The directory in hand.
  bool inDirectory = false;
  std::string shortPath;  // as the sorter has it, decoded
  std::string path;       // shown: escaped long path
  std::string reason;     // the first trouble, in words
  bool damaged = false;   // the trouble is damage on the volume: the directory is skipped
  // --show: the entries of a directory that the check would reorder, to come and as they stand.
  std::vector<std::string> toCome;
  std::vector<std::string> now;
  // Lines of directories left out while the list is made, shown after the heading.
  std::string skippedLines;
  // Text that no directory's trouble took, gathered into lines for standard error.
  std::string pendingText;
  // The lines held back behind the first directory that waits for its batch, and the directory in
  // hand put aside while one held back is told.
  HeldLines held;
  // The lines in the order of a listing, parents first: each directory's place in it by its place
  // in the run's list (which has children first), the lines that came, and the next to write.
  std::vector<uint32_t> rankOf;
  std::vector<std::string> lines;
  std::vector<bool> came;
  uint32_t nextLine = 0;
  uint32_t rank = 0;               // of the directory in hand
  std::deque<uint32_t> heldRanks;  // of the directories that wait, in the order they wait
  uint32_t asideRank = 0;
  bool asideTaken = false;
  InHand aside;
};
ReportState state;

bool IsCheckRun() { return runMode == RunMode::Check; }

void ToStderr(const std::string& line) { WriteReportProblem(line); }

void ToStdout(const std::string& text) {
  if (!text.empty()) WriteReport(text);
}

std::string Plural(uint32_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// The line of the directory in hand (or of one left out, whose short path is cleared).
std::string VerdictLine(const std::string& path, const std::string& verdict, bool keptWhenQuiet) {
  return ReportDirectoryLine(path, verdict, state.shortPath, keptWhenQuiet);
}

// --- Long paths ------------------------------------------------------------------------------

std::u16string Decoded(const char* oem) {
  std::u16string wide;
  for (const char* p = oem; *p != 0; ++p) wide += OemToUnicode(static_cast<uint8_t>(*p));
  return wide;
}

bool OpenFinder() {
  if (finder.open) return true;
  if (finder.failed) return false;
  const RegisteredDrive* drive = RegisteredVolume(u'E');
  uint32_t code = 0;
  if (drive == nullptr || !OpenListingVolume(*drive, &finder.volume, &code)) {
    finder.failed = true;
    return false;
  }
  finder.open = true;
  return true;
}

// The directory of a short path that ends in a backslash ("E:\" for the root): listed by its
// parent, whose directories are all noted at once.
bool FindDirectory(const std::u16string& shortPath, KnownDirectory* found) {
  if (shortPath.size() <= 3) {
    *found = {u"/", 0};
    return true;
  }
  auto it = finder.known.find(shortPath);
  if (it != finder.known.end()) {
    *found = it->second;
    return true;
  }
  const size_t cut = shortPath.rfind(u'\\', shortPath.size() - 2);
  if (cut == std::u16string::npos) return false;
  const std::u16string parentPath = shortPath.substr(0, cut + 1);
  KnownDirectory parent;
  if (!FindDirectory(parentPath, &parent) || !OpenFinder()) return false;
  std::vector<ListingEntry> entries;
  uint32_t code = 0;
  if (!ReadListingDirectory(finder.volume, parent.cluster, nullptr, &entries, &code)) return false;
  for (const ListingEntry& entry : entries) {
    if ((entry.attributes & kFindAttributeDirectory) == 0 || entry.longName == u"." ||
        entry.longName == u"..")
      continue;
    const std::u16string& name = entry.shortName.empty() ? entry.longName : entry.shortName;
    finder.known.emplace(
        parentPath + name + u"\\",
        KnownDirectory{parent.longPath + entry.longName + u"/", entry.firstCluster});
  }
  it = finder.known.find(shortPath);
  if (it == finder.known.end()) return false;
  *found = it->second;
  return true;
}

// The long path of a short path as the run shows it; the short path itself, without its drive,
// when the reader cannot find it.
std::string ShownPath(const std::u16string& shortPath) {
  std::u16string path = shortPath;
  if (path.empty() || path.back() != u'\\') path += u'\\';
  KnownDirectory found;
  if (FindDirectory(path, &found)) return ShownName(found.longPath);
  std::u16string fallback = path.size() > 2 ? path.substr(2) : path;
  for (char16_t& c : fallback)
    if (c == u'\\') c = u'/';
  return ShownName(fallback);
}

// --- The heading and the progress ------------------------------------------------------------

// "FAT12", "FAT16" or "FAT32", as the layout of the run says.
const char* FatKindOfLayout() {
  return volumeLayout.isFat32 ? "FAT32" : volumeLayout.isFat12 ? "FAT12" : "FAT16";
}

void Heading() {
  if (state.headed) return;
  state.headed = true;
  ToStdout(ReportHeading(runOutcome.layoutLoaded ? FatKindOfLayout() : nullptr,
                         state.listed + state.metTwice + state.counts.passedOver));
}

void HeadingAndSkipped() {
  Heading();
  if (!state.skippedLines.empty()) ToStdout(state.skippedLines);
  state.skippedLines.clear();
}

uint32_t ListLength() {
  uint32_t n = 0;
  for (const DirNode* node = dirListHead; node != nullptr; node = node->next) ++n;
  return n;
}

// The place of each directory of the run's list in the order of a listing: a directory before
// the directories below it, those beside one another in the order of the list.
std::vector<uint32_t> ParentsFirst() {
  std::vector<std::string> paths;
  for (const DirNode* node = dirListHead; node != nullptr; node = node->next)
    paths.emplace_back(node->path);
  std::map<std::string, uint32_t> index;
  for (uint32_t i = 0; i < paths.size(); ++i) index.emplace(paths[i], i);
  // Each directory's parent in the list, when it is there: its path up to its last backslash
  // but one.
  std::map<uint32_t, std::vector<uint32_t>> children;
  std::vector<uint32_t> tops;
  for (uint32_t i = 0; i < paths.size(); ++i) {
    const std::string& path = paths[i];
    const size_t cut = path.size() >= 2 ? path.rfind('\\', path.size() - 2) : std::string::npos;
    const auto parent =
        cut == std::string::npos ? index.end() : index.find(path.substr(0, cut + 1));
    if (parent == index.end() || parent->second == i)
      tops.push_back(i);
    else
      children[parent->second].push_back(i);
  }
  std::vector<uint32_t> rank(paths.size(), 0);
  uint32_t next = 0;
  std::vector<uint32_t> stack(tops.rbegin(), tops.rend());
  while (!stack.empty()) {
    const uint32_t at = stack.back();
    stack.pop_back();
    rank[at] = next++;
    const auto below = children.find(at);
    if (below != children.end())
      stack.insert(stack.end(), below->second.rbegin(), below->second.rend());
  }
  return rank;
}

// A directory's line at its place: written once every line before it has come.
void PlaceLine(uint32_t rank, const std::string& text) {
  if (rank >= state.lines.size()) {
    ToStdout(text);
    return;
  }
  state.lines[rank] = text;
  state.came[rank] = true;
  while (state.nextLine < state.lines.size() && state.came[state.nextLine]) {
    ToStdout(state.lines[state.nextLine]);
    state.lines[state.nextLine].clear();
    ++state.nextLine;
  }
}

// At the end: the lines that came, those of the directories not reached passed over.
void WriteLinesLeft() {
  for (; state.nextLine < state.lines.size(); ++state.nextLine)
    if (state.came[state.nextLine]) ToStdout(state.lines[state.nextLine]);
}

// --- Troubles in words -----------------------------------------------------------------------

std::string Sectors(const Happening& h) { return SectorRange(h.sector, h.count); }

// The words of a trouble; *damaged when it is damage that the volume shows.
std::string TroubleWords(const Happening& h, const std::string& host, bool* damaged) {
  *damaged = false;
  switch (h.trouble) {
    case Trouble::NoMemory:
      return "out of memory";
    case Trouble::ReadSeekFailed:
    case Trouble::ReadFailed:
    case Trouble::UnitSeekFailed:
      return Sectors(h) + " cannot be read: " + host;
    case Trouble::FatReadFailed:
      return "FAT sector " + std::to_string(h.sector) + " cannot be read: " + host;
    case Trouble::BootSeekFailed:
    case Trouble::BootReadFailed:
      return "sector 0 cannot be read before the write: " + host + "; nothing was written";
    case Trouble::BootChanged:
      return kSectorZeroChangedVerdict;
    case Trouble::ReopenFailed:
      return "the volume cannot be opened again: " + host;
    case Trouble::WriteSeekFailed:
    case Trouble::WriteFailed:
      return Sectors(h) + " cannot be written: " + host;
    case Trouble::RestoreSeekFailed:
    case Trouble::RestoreWriteFailed:
      return "sector 0 cannot be written back: " + host;
    case Trouble::RestoreReadFailed:
      return "sector 0 cannot be read back: " + host;
    case Trouble::RestoreMismatch:
      return "sector 0 does not read back as it was written; writing it again";
    case Trouble::BootNotRestored:
      return "THE BOOT SECTOR COULD NOT BE RESTORED: the volume may look unformatted to every "
             "system.\nDo not format it, whatever the system offers. Your files are still there: "
             "orvel-sort(1),\nunder \"A LOST BOOT SECTOR\", tells how to get the boot sector back "
             "(orvel-sort --repair-boot VOLUME).";
    case Trouble::ClusterOutside:
      *damaged = true;
      return "damaged cluster chain: cluster " + std::to_string(h.first) +
             " lies outside the data region";
    case Trouble::ClusterFollowedBy:
      *damaged = true;
      return "damaged cluster chain: cluster " + std::to_string(h.first) + " is followed by " +
             std::to_string(h.second);
    case Trouble::ChainTooLong:
      *damaged = true;
      return "damaged cluster chain: longer than " + std::to_string(h.first) + " clusters";
    case Trouble::NoDotEntries:
      *damaged = true;
      return "damaged directory: cluster " + std::to_string(h.first) +
             " does not begin with its \".\" and \"..\" entries";
    case Trouble::ChainChanged:
      return "its cluster chain changed while it was read: another program is using the volume";
    case Trouble::JournalFailed:
      return std::string("Journal write error: ") + (h.text != nullptr ? h.text : "") +
             "; it was not touched, and the run stops here";
    case Trouble::MetTwice:
      *damaged = true;
      return "met before: the volume's entries lead to it twice";
    case Trouble::BatchPutBack:
      return PutBackWords(h.sector, h.count, host, h.first == 0);
    case Trouble::FlushFailed:
      return "the volume cannot be flushed after the writes of its batch: " + host +
             "; they may not all have reached the volume, and nothing more is written";
    case Trouble::NotKept:
      return NotKeptWords(h.sector, h.count, h.first == 0) + "; nothing more is written";
    case Trouble::JournalMarkFailed:
      return std::string("Journal write error: ") + (h.text != nullptr ? h.text : "") +
             "; the batch is on the volume but is not marked in the journal, and the run stops "
             "here";
    case Trouble::SharedWithFailed:
      return "it shares sectors with a directory whose write failed; it was not written";
    case Trouble::ClaimedElsewhere:
      return h.text != nullptr ? h.text : "";
  }
  return "unknown trouble";
}

// The line of a directory that the listing does not take, its chain longer than it reads: shown
// after the heading among the lines of directories left out while the list is made.
void OversizedLine(const OversizedDirectory& big) {
  const std::string line = ReportDirectoryLine(
      ShownName(big.path),
      "left out: its " + std::to_string(big.bytes) + " bytes of entries are more than the " +
          std::to_string(kMaxListedDirectoryBytes) + " bytes that a directory holds",
      "", true);
  if (state.headed)
    ToStdout(line);
  else
    state.skippedLines += line;
}

// Text outside a directory, a line at a time, to standard error.
void TakeText(const std::string& text) {
  state.pendingText += text;
  size_t end;
  while ((end = state.pendingText.find('\n')) != std::string::npos) {
    std::string line = ShownMessage(state.pendingText.substr(0, end));
    state.pendingText.erase(0, end + 1);
    if (line.empty()) continue;
    // An empty root has no entry to list: the run tells it as the root's outcome.
    if (line == "Find first error: 2") continue;
    // A directory longer than the listing takes has a line of its own.
    const auto big = runReportSettings.oversized.find(LastUnlistedDirectory());
    if (line == "Find first error: 1392" && big != runReportSettings.oversized.end()) {
      OversizedLine(big->second);
      continue;
    }
    if (state.inDirectory && state.reason.empty()) {
      state.reason = line;
      continue;
    }
    ToStderr(line);
  }
}

std::string Digit() {
  const std::u16string name = directoryCheck.digitLongName[0] != 0
                                  ? std::u16string(directoryCheck.digitLongName)
                                  : Decoded(directoryCheck.digitShortName);
  return "\"" + ShownName(name) + "\" begins with a digit";
}

std::string Strays(const char* would) {
  if (directoryCheck.strayLongNames == 0) return "";
  return " (" +
         Plural(directoryCheck.strayLongNames, "stray long-name entry", "stray long-name entries") +
         would + " dropped)";
}

// The names of the entries of a directory's bytes, in their order there, as --show shows them.
std::vector<std::string> EntryNames(const uint8_t* bytes, uint32_t size) {
  std::vector<ListingEntry> entries;
  DecodeListingEntries(bytes, size, volumeLayout.isFat32, &entries);
  std::vector<std::string> names;
  for (const ListingEntry& entry : entries) {
    if (entry.longName == u"." || entry.longName == u"..") continue;
    const bool folder = (entry.attributes & kFindAttributeDirectory) != 0;
    names.push_back(ShownName(entry.longName) + (folder ? "/" : ""));
  }
  return names;
}

}  // namespace

void ReportOrderToCome(const uint8_t* loaded, const uint8_t* ordered, uint32_t entryBytes) {
  if (!runReportSettings.showOrder) return;
  state.now = EntryNames(loaded, entryBytes);
  state.toCome = EntryNames(ordered, entryBytes);
}

void ReportText(const char* text, size_t length) { TakeText(OemToUtf8(text, length)); }

void ReportWideText(const char16_t* text) { TakeText(WideToUtf8(text)); }

void ReportRunBegins() {
  state = ReportState{};
  ReportProgressBegins();
  ToStdout(ReportBanner());
}

void ReportNoStartDirectory(const char* why) { ToStderr(why); }

void ReportLayout() {
  const VolumeLayout& v = volumeLayout;
  LayoutWords words;
  words.fileSystem = FatKindOfLayout();
  words.sectorSize = v.bytesPerSector;
  words.sectorsPerCluster = v.sectorsPerCluster;
  words.fatStart = v.fatStart;
  words.fatSize = v.fatSize;
  // The FATs lie one after the other, from fatStart up to the root (FAT16) or the data (FAT32).
  words.fatCopies =
      v.fatSize > 0 ? static_cast<uint32_t>((v.rootStart - v.fatStart) / v.fatSize) : 0;
  words.rootCluster = v.isFat32 ? v.rootCluster : 0;
  words.rootStart = v.rootStart;
  words.rootSectors = v.rootSectors;
  ToStdout(ReportLayoutLine(words));
}

void ReportDirectoryBegins(const DirNode* node) {
  if (!state.headed) {
    state.listed = ListLength();
    state.rankOf = ParentsFirst();
    state.lines.assign(state.rankOf.size(), "");
    state.came.assign(state.rankOf.size(), false);
    HeadingAndSkipped();
  }
  ++state.begun;
  state.inDirectory = true;
  const std::u16string shortPath = Decoded(node->path);
  // The short path as the sorter has it, without its drive and with the '/' of the long paths
  // ("/MUSIC/MOONBA~1/"), each name shown on its own.
  state.shortPath.clear();
  size_t from = shortPath.find(u'\\');
  for (size_t at = from; from != std::u16string::npos && at <= shortPath.size(); ++at) {
    if (at < shortPath.size() && shortPath[at] != u'\\') continue;
    state.shortPath += ShownName(shortPath.substr(from, at - from));
    if (at < shortPath.size()) state.shortPath += '/';
    from = at + 1;
  }
  state.path = ShownPath(shortPath);
  state.toCome.clear();
  state.now.clear();
  state.reason.clear();
  state.damaged = false;
  state.rank = state.begun - 1 < state.rankOf.size() ? state.rankOf[state.begun - 1]
                                                     : static_cast<uint32_t>(state.rankOf.size());
  ReportProgress(state.begun - 1, state.listed, state.path);
}

void ReportTrouble(const Happening& h) {
  bool damaged = false;
  const std::string words = TroubleWords(h, LastErrorWords(), &damaged);
  if (h.trouble == Trouble::MetTwice) {
    // Met while the list is made: the directory is left out, and its line says so.
    ++state.counts.skipped;
    ++state.metTwice;
    const std::string path = h.path != nullptr ? ShownPath(h.path) : "?";
    state.shortPath.clear();
    const std::string line = VerdictLine(path, "skipped: " + words, true);
    if (state.headed)
      ToStdout(line);
    else
      state.skippedLines += line;
    return;
  }
  if (state.inDirectory && state.reason.empty()) {
    state.reason = words;
    state.damaged = damaged;
    return;
  }
  if (state.inDirectory) return;  // the first trouble of a directory is its reason
  ToStderr(words);
}

void ReportPassedOver(const char16_t* shortPath) {
  ++state.counts.passedOver;
  const std::string line = ReportDirectoryLine(ShownPath(shortPath), kPassedOverVerdict, "", false);
  if (state.headed)
    ToStdout(line);
  else
    state.skippedLines += line;
}

void ReportDirectoryEnds(bool result) {
  state.inDirectory = false;
  std::string verdict;
  bool kept = false;  // under -q too
  if (!result) {
    if (state.reason.empty()) state.reason = "not found on the volume";
    if (state.damaged) {
      ++state.counts.skipped;
      verdict = "skipped: " + state.reason;
    } else {
      ++state.counts.failed;
      verdict = "error: " + state.reason;
    }
    kept = true;
  } else {
    switch (directoryCheck.verdict) {
      case CheckVerdict::InOrder:
        ++state.counts.inOrder;
        verdict = "already in order";
        break;
      case CheckVerdict::WouldBeReordered:
        ++state.counts.sorted;
        verdict = IsCheckRun() ? "would be sorted" + Strays(" would be") : "sorted" + Strays("");
        break;
      case CheckVerdict::LeftAlone:
        ++state.counts.leftAlone;
        verdict = (IsCheckRun() ? "would be left alone: " : "left alone: ") + Digit();
        kept = true;
        break;
      case CheckVerdict::LeftOut:
        ++state.counts.notChosen;
        verdict = kLeftOutVerdict;
        break;
    }
  }
  std::string text = VerdictLine(state.path, verdict, kept);
  if (result && IsCheckRun() && directoryCheck.longNamesOutOfOrder &&
      runReportSettings.verbosity != Verbosity::Quiet)
    text += "    long names out of order after the sort: \"" +
            ShownName(directoryCheck.earlierName) + "\" before \"" +
            ShownName(directoryCheck.laterName) + "\"\n";
  if (result && IsCheckRun() && directoryCheck.verdict == CheckVerdict::WouldBeReordered &&
      !text.empty())
    text += ReportOrderToComeLines(state.toCome, state.now);
  // A line waits for the lines of the directories before it in the listing's order, among them
  // those that wait for their batch.
  PlaceLine(state.rank, text);
  if (state.asideTaken) {
    state.asideTaken = false;
    state.inDirectory = state.aside.inDirectory;
    state.shortPath = state.aside.shortPath;
    state.path = state.aside.path;
    state.reason = state.aside.reason;
    state.damaged = state.aside.damaged;
    state.rank = state.asideRank;
  }
}

void ReportDirectoryHeld() {
  HoldWaitingDirectory(&state.held, state.shortPath, state.path);
  state.heldRanks.push_back(state.rank);
  state.inDirectory = false;
}

void ReportHeldDirectoryResumes() {
  HeldLine resumed;
  if (!TakeWaitingDirectory(&state.held, &resumed)) return;
  if (state.inDirectory) {
    state.aside = {true, state.shortPath, state.path, state.reason, state.damaged};
    state.asideRank = state.rank;
    state.asideTaken = true;
  }
  state.rank =
      state.heldRanks.empty() ? static_cast<uint32_t>(state.lines.size()) : state.heldRanks.front();
  if (!state.heldRanks.empty()) state.heldRanks.pop_front();
  state.inDirectory = true;
  state.shortPath = resumed.shortPath;
  state.path = resumed.path;
  state.reason.clear();
  state.damaged = false;
}

// A check ends when its report cannot be written; a sorting run goes on to its end, so that no
// output problem leaves the volume half sorted.
bool ReportFailed() { return runReportResult.outputFailed && IsCheckRun(); }

void ReportRunEnds() {
  WriteHeldLinesLeft(&state.held);
  WriteLinesLeft();
  if (!state.pendingText.empty()) TakeText("\n");
  ReportProgressEnds();
  const RunOutcome& o = runOutcome;
  if (o.layoutLoaded && o.startDirectoryFound && !o.storageMissing) {
    const ReportTally& c = state.counts;
    const uint32_t total = c.sorted + c.inOrder + c.leftAlone + c.notChosen + c.skipped + c.failed;
    // A start directory that the listing finds empty: the root of a freshly formatted volume.
    const bool empty =
        total == 0 && state.begun == 0 && o.directoriesLeftOut == 0 && !o.interrupted;
    if (empty) state.listed = 1;
    if (!state.headed) HeadingAndSkipped();
    if (empty) {
      ToStdout(ReportEmptyStart("/"));
    } else {
      ReportTally tally = c;
      // Directories of the list that the run did not come to: it stopped before them.
      const uint32_t listed = state.listed + state.metTwice;
      tally.notReached = listed > total ? listed - total : 0;
      runReportResult.notReached = tally.notReached;
      tally.leftOut = o.directoriesLeftOut;
      ReportWrites writes;
      writes.batches = o.batchesWritten;
      writes.journaled = JournalOpen();
      writes.journalFailed = o.journalFailed;
      writes.flushFailed = o.flushFailed;
      ToStdout(ReportSummary(tally, IsCheckRun(), ReportWritesClause(writes)));
    }
  }
  if (o.interrupted) {
    if (o.flushFailed)
      ToStderr("the run was interrupted, and the volume could not be flushed (see above)");
    else if (o.bootSectorChanged)
      ToStderr("the run was interrupted; it wrote nothing to the volume");
    else
      ToStderr(kInterruptedRunLine);
  }
  if (finder.open) CloseListingVolume(&finder.volume);
  finder = PathFinder{};
  EndRun();
}
