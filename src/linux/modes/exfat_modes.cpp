// The Linux program's modes on an exFAT volume, over the exFAT library: the walk of the tree from
// DIRECTORY down, parents before children; the directories written in batches
// (linux/write/batch.h), sector 0 read again before each and never written; the lines of each
// directory and the summary; the listing; the repair from the backup boot region.
#include "linux/modes/exfat_modes.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <unordered_set>
#include <utility>

#include "collation/collation.h"
#include "exfat/device.h"
#include "exfat/entry_sets.h"
#include "exfat/volume.h"
#include "fs/claims.h"
#include "fs/fs.h"
#include "fs/tree_walk.h"
#include "linux/force.h"
#include "linux/modes/judge.h"
#include "linux/modes/list.h"
#include "linux/modes/start_directory.h"
#include "linux/modes/tag_order.h"
#include "linux/report/held_lines.h"
#include "linux/report/name_order.h"
#include "linux/report/name_text.h"
#include "linux/report/run_report.h"
#include "linux/write/batch.h"
#include "platform/platform.h"
#include "platform/posix/posix_layer.h"
#include "platform/posix/volume_device.h"

namespace {

// --- Text --------------------------------------------------------------------------------------

// A directory's long path from the root as the lines show it: "/" for the root,
// "/Amber Coast - Tides (2004)/" below it. path: names from the root, each behind a '/'.
std::string ShownPath(const std::u16string& path) { return ShownName(path) + "/"; }

// --- The volume --------------------------------------------------------------------------------

// The seam's handle of the volume, open while a mode runs: every transfer of the mode goes
// through it as a seek to its place and the transfer itself, so that the seam's read cache
// answers what was read before, the trace shows an exFAT run's transfers and the test build's
// faults fail or stop them as they do a FAT run's.
DeviceHandle seamDevice = kInvalidDevice;

// The target as the mode measured it; without the seam's handle (the look at a volume before a
// mode, HoldsExfatBackup), the reads of it.
VolumeDevice targetVolume;

// Moves the seam's handle to offset for a transfer there.
bool SeekForTransfer(uint64_t offset, std::string* problem) {
  if (SeekDevice(seamDevice, static_cast<int64_t>(offset))) return true;
  *problem = "the device refused the transfer at byte " + std::to_string(offset) + " (" +
             LastErrorWords() + ")";
  return false;
}

// The seam's device calls as the exFAT library's transfers, in pieces that a call can carry: a
// read into into, or, when from is given, a write of from.
bool TransferThroughSeam(uint64_t offset, uint8_t* into, const uint8_t* from, size_t bytes,
                         std::string* problem) {
  const bool write = from != nullptr;
  for (size_t done = 0; done < bytes;) {
    const auto piece = static_cast<uint32_t>(std::min<size_t>(bytes - done, UINT32_MAX));
    if (!SeekForTransfer(offset + done, problem)) return false;
    if (!(write ? WriteDevice(seamDevice, from + done, piece)
                : ReadDevice(seamDevice, into + done, piece))) {
      *problem = ExfatTransferProblem(write, offset, bytes, LastErrorWords());
      return false;
    }
    done += piece;
  }
  return true;
}

bool ReadThroughSeam(void*, uint64_t offset, uint8_t* buffer, size_t bytes, std::string* problem) {
  return TransferThroughSeam(offset, buffer, nullptr, bytes, problem);
}

bool WriteThroughSeam(void*, uint64_t offset, const uint8_t* buffer, size_t bytes,
                      std::string* problem) {
  return TransferThroughSeam(offset, nullptr, buffer, bytes, problem);
}

// A read of the target without the seam: the Linux program's own look, which no trace shows.
bool ReadOwnLook(void* context, uint64_t offset, uint8_t* buffer, size_t bytes,
                 std::string* problem) {
  if (ReadVolumeAt(*static_cast<const VolumeDevice*>(context), offset, buffer, bytes)) return true;
  *problem = ExfatTransferProblem(false, offset, bytes, "the volume cannot be read");
  return false;
}

// The seam's handle, opened for the mode and closed when it ends.
struct SeamHandle {
  explicit SeamHandle(const std::u16string& path) {
    if (seamDevice == kInvalidDevice && !path.empty()) seamDevice = OpenDevice(path.c_str());
  }
  ~SeamHandle() {
    if (seamDevice != kInvalidDevice) CloseDevice(seamDevice);
    seamDevice = kInvalidDevice;
  }
  SeamHandle(const SeamHandle&) = delete;
  SeamHandle& operator=(const SeamHandle&) = delete;
};

bool OpenTarget(const ExfatTarget& target, ExfatDevice* device, std::string* problem) {
  if (!target.devicePath.empty() && seamDevice == kInvalidDevice) {
    *problem = target.name + " cannot be opened (" + LastErrorWords() + ")";
    return false;
  }
  VolumeAccess access;
  access.offset = target.offset;
  access.length = target.length;
  if (!VolumeOverDescriptor(target.fd, access, &targetVolume)) {
    *problem = target.name + ": its size cannot be found (" + strerror(errno) + ")";
    return false;
  }
  *device = ExfatDevice{};
  device->size = targetVolume.size;
  if (seamDevice != kInvalidDevice) {
    device->read = ReadThroughSeam;
    device->write = WriteThroughSeam;
  } else {
    device->read = ReadOwnLook;
    device->context = &targetVolume;
  }
  return true;
}

// The volume through the file-system interface, its boot region examined: false with the
// refusal when the volume cannot be read.
bool OpenExfatVolume(const ExfatTarget& target, ExfatDevice* device, FsVolume* volume,
                     std::string* problem) {
  return OpenTarget(target, device, problem) && OpenExfatFs(*device, target.name, volume, problem);
}

// The refusals that --force passes over in a run: the dirty flag alone, when forceDirty.
ForceFlags Forcing(bool forceDirty) {
  ForceFlags force;
  force.dirty = forceDirty;
  return force;
}

// --- Sector 0 ----------------------------------------------------------------------------------

bool Sync(std::string* problem) {
  if (FlushDevice(seamDevice)) return true;
  *problem = "the volume cannot be flushed (" + LastErrorWords() + ")";
  return false;
}

bool ReadSectorZero(const ExfatDevice& device, const ExfatVolume& volume,
                    std::vector<uint8_t>* sector, std::string* problem) {
  sector->assign(volume.bytesPerSector, 0);
  return ExfatRead(device, 0, sector->data(), sector->size(), problem);
}

// --- The list of the run -----------------------------------------------------------------------

// A directory of the run's list, made before the run as FAT's list is: parents before children,
// the subdirectories of each in their order on disk.
struct ListedDirectory {
  ExfatDirectoryPlace place;
  std::u16string path;      // names from the root, each behind a '/'; empty for the root
  std::string problem;      // what the making of the list found wrong with it: its error
  bool leftOut = false;     // the choice of folders leaves it out
  bool passedOver = false;  // named with a leading dot: its line says so, and nothing more
};

// The directories from start down, by the one walk of the tree. Each cluster is met once: a
// directory whose clusters another directory, the bitmap or the up-case table holds is in
// error, and no loop of directories is followed; so is a directory any of whose clusters claims
// gives to another directory or a file as well. A directory that cannot be read, or whose sets
// fail their checks, has no subdirectories in the list (its own line says why). Each is chosen or
// left out by the chooser. Below a start that lies outside them, folders named with a leading dot
// are passed over, as on FAT: each has a line behind its parent's, and nothing below it is
// listed. The list is made as the walk meets each directory (Note), and its claims are looked at
// once every file of the tree has claimed its clusters (LookAtTheClaims).
struct RunList {
  std::vector<ListedDirectory> directories;
  // The directories read whole, whose clusters claims may give away: where they stand in the
  // list, and their places.
  std::vector<std::pair<size_t, FsPlace>> whole;
  const FsVolume* volume = nullptr;
  FolderChooser* chooser = nullptr;
  bool passesOver = false;
  // The paths of the folders passed over and of those below them, which a walk of the whole
  // tree (that of the claims) meets all the same: each after its parent.
  std::unordered_set<std::u16string> beneath;

  void Note(const FsWalkedDirectory& directory) {
    const size_t slash = directory.path.rfind(u'/');
    if (slash != std::u16string::npos && directory.path != u"/" &&
        beneath.count(slash == 0 ? std::u16string(u"/") : directory.path.substr(0, slash)) > 0) {
      beneath.insert(directory.path);
      return;
    }
    if (beneath.count(directory.path) > 0) return;
    ListedDirectory listed{directory.place.exfat, directory.path == u"/" ? u"" : directory.path, "",
                           !ChooseWalkedDirectory(chooser, *volume, directory)};
    if (directory.state == FsWalkState::Unreadable) listed.problem = directory.problem;
    if (directory.state == FsWalkState::SharesUnit)
      listed.problem = "its cluster " + std::to_string(directory.sharedUnit) +
                       " belongs to another directory or to the bitmap or up-case table";
    if (directory.state == FsWalkState::Whole)
      whole.emplace_back(directories.size(), directory.place);
    directories.push_back(std::move(listed));
    PassOver(directory);
  }

  void LookAtTheClaims(const FsClaims& claims) {
    const std::string check = DescribeFs(*volume).checkCommand;
    for (const auto& [i, place] : whole) {
      const std::string foreign = FsForeignClaim(*volume, claims, place);
      if (!foreign.empty())
        directories[i].problem = "damaged directory: " + foreign + "; run " + check + " first";
    }
  }

  // Takes the folders named with a leading dot of a directory read whole as passed over.
  void PassOver(const FsWalkedDirectory& directory) {
    if (!passesOver || directory.state != FsWalkState::Whole) return;
    for (const FsEntry& entry : directory.entries) {
      if (!entry.folder || !PassedOverByName(entry.name)) continue;
      const std::u16string path = FsChildPath(directory.path, entry.name);
      beneath.insert(path);
      directories.push_back({entry.child.exfat, path, "", false, true});
    }
  }
};

// The run's state over its list.
struct SortWalk {
  const ExfatDevice* device = nullptr;
  const ExfatVolume* volume = nullptr;
  bool write = false;
  ReportTally tally;
  bool emptyStart = false;         // the start is the root, and it holds nothing to sort
  bool journaled = false;          // each batch goes into the run's journal before it is written
  bool stopped = false;            // a write failed, or sector 0 changed: nothing more written
  bool torn = false;               // a batch's put-back or flush did not hold (batch.h)
  bool notKept = false;            // what a batch wrote did not read back (batch.h)
  bool sectorZeroChanged = false;  // another program changed sector 0: the volume is refused
  bool interrupted = false;
  // The batch in hand, the lines held back behind its first directory, and the volume it is
  // written to (sector 0 as the run found it).
  std::vector<BatchDirectory> batch;
  uint64_t batchBytes = 0;  // of directory data in the batch, for its bound (kBatchBytes)
  HeldLines held;
  BatchVolume batchVolume;
  ReportWrites writes;
  std::vector<uint8_t> bitmap;  // the allocation bitmap; empty when it cannot be read
};

// The first cluster of a directory without a FAT chain, behind the one that holds its last
// entry, that holds data and that the bitmap does not give it, in words ("its cluster 9, behind
// its last entry, ..."); "" when there is none. The run would write zeros over such a cluster,
// which is not the directory's to write. A chained directory's clusters are its own by the FAT.
std::string ForeignTail(const SortWalk& walk, const ExfatDirectory& directory) {
  if (directory.place.root || !directory.place.noFatChain) return "";
  const size_t size = walk.volume->bytesPerCluster;
  size_t live = 0;
  while (live + kExfatEntryBytes <= directory.bytes.size() && directory.bytes[live] != 0)
    live += kExfatEntryBytes;
  for (size_t i = std::max<size_t>(1, (live + size - 1) / size); i < directory.clusters.size();
       ++i) {
    const uint8_t* bytes = directory.bytes.data() + i * size;
    if (std::all_of(bytes, bytes + size, [](uint8_t b) { return b == 0; }) ||
        ExfatClusterAllocated(walk.bitmap, directory.clusters[i]))
      continue;
    return "its cluster " + std::to_string(directory.clusters[i]) +
           ", behind its last entry, holds data and is not allocated";
  }
  return "";
}

// The names of the file sets of a directory's bytes, in their order there, as --show shows them
// (a folder's with a '/' behind it).
std::vector<std::string> SetNames(const std::vector<uint8_t>& bytes, bool root) {
  std::vector<ExfatEntrySet> sets;
  std::string why;
  std::vector<std::string> names;
  if (!ReadExfatEntrySets(bytes.data(), bytes.size(), root, &sets, &why)) return names;
  for (const ExfatEntrySet& set : sets)
    if (set.file) names.push_back(ShownName(set.name) + (set.directory ? "/" : ""));
  return names;
}

// A directory's line with its verdict: written now, or held back behind a directory that waits
// for its batch.
void WriteOrHoldVerdict(SortWalk* walk, const std::u16string& path, const std::string& verdict,
                        bool keptWhenQuiet) {
  WriteOrHoldLine(&walk->held, ReportDirectoryLine(ShownPath(path), verdict, "", keptWhenQuiet));
}

// Why a directory of a batch was not written, in the words of its line; hostWords: the host's
// words for the failure of the batch's write.
std::string WhyNotWritten(BatchOutcome outcome, const BatchResult& r,
                          const std::string& hostWords) {
  const std::string device = "(error " + std::to_string(r.code) + ")";
  switch (outcome) {
    case BatchOutcome::Written:
      break;
    case BatchOutcome::NotWritten:
      if (r.stop == BatchStop::SectorZeroChanged) return kSectorZeroChangedVerdict;
      if (r.stop == BatchStop::SectorZeroUnreadable) return "sector 0 cannot be read " + device;
      return "the journal cannot keep it: " + r.text;
    case BatchOutcome::WriteFailed:
      return "sectors " + std::to_string(r.sector) + " to " +
             std::to_string(r.sector + r.count - 1) + " cannot be written " + device +
             (r.torn ? std::string(", and ") + kNotPutBackWords
                     : std::string("; what its batch wrote was put back"));
    case BatchOutcome::PutBack:
      return PutBackWords(r.sector, r.count, hostWords, !r.torn);
    case BatchOutcome::Unflushed:
      return "the volume cannot be flushed " + device +
             ": the writes of its batch may not all have reached it";
    case BatchOutcome::NotKept:
      return NotKeptWords(r.sector, r.count, !r.torn);
  }
  return "";
}

// Writes the batch in hand and the lines held back behind it, each of its directories' with what
// became of it.
void WriteTheBatch(SortWalk* walk, const ProblemSink& report) {
  BatchResult result;
  if (!walk->batch.empty()) WriteBatch(&walk->batchVolume, walk->batch, &result);
  const std::string hostWords = result.hostWords.empty() ? LastErrorWords() : result.hostWords;
  HeldLine waiting;
  for (size_t next = 0; TakeWaitingDirectory(&walk->held, &waiting); ++next) {
    const BatchOutcome outcome = result.outcomes[next];
    std::string line;
    if (outcome == BatchOutcome::Written) {
      ++walk->tally.sorted;
      line = ReportDirectoryLine(waiting.path, "sorted", "", false);
    } else {
      ++walk->tally.failed;
      // Nothing more is written after a batch that was not written whole; a changed sector 0
      // says so in its own words.
      const bool changed = result.stop == BatchStop::SectorZeroChanged;
      line = ReportDirectoryLine(waiting.path,
                                 "error: " + WhyNotWritten(outcome, result, hostWords) +
                                     (changed ? "" : "; nothing more is written"),
                                 "", true);
    }
    if (!line.empty()) WriteReport(line);
  }
  WriteFinishedHeldLines(&walk->held);
  if (!walk->batch.empty()) {
    if (result.stop == BatchStop::None) ++walk->writes.batches;
    if (result.stop != BatchStop::None || result.markFailed) walk->stopped = true;
    if (result.stop == BatchStop::FlushFailed) walk->writes.flushFailed = true;
    if (result.torn) walk->torn = true;
    if (result.stop == BatchStop::NotKept) walk->notKept = true;
    if (result.stop == BatchStop::SectorZeroChanged) walk->sectorZeroChanged = true;
    if (result.stop == BatchStop::JournalFailed) walk->writes.journalFailed = true;
    if (result.markFailed) {
      walk->writes.journalFailed = true;
      report("Journal write error: " + result.markProblem +
             "; the batch is on the volume but is not marked in the journal, and nothing more "
             "is written");
    }
  }
  walk->batch.clear();
  walk->batchBytes = 0;
}

// The directory's clusters, as loaded and as they will be written, into the batch in hand: each
// cluster a unit, in the volume's sectors. False when a cluster lies beyond what a journal
// record names, or the journal's record cannot hold the directory.
bool QueueTheDirectory(SortWalk* walk, const ExfatDirectory& directory,
                       const std::vector<uint8_t>& written, std::string* problem) {
  const ExfatVolume& volume = *walk->volume;
  std::vector<int64_t> unitSector;
  const uint32_t unitSectors = volume.bytesPerCluster / volume.bytesPerSector;
  for (const uint32_t cluster : directory.clusters) {
    const uint64_t sector = ExfatClusterOffset(volume, cluster) / volume.bytesPerSector;
    if (sector + unitSectors > INT32_MAX) {
      *problem = "its cluster " + std::to_string(cluster) + " lies beyond what a record names";
      return false;
    }
    unitSector.push_back(static_cast<int64_t>(sector));
  }
  if (walk->journaled && !JournalRecordHolds(static_cast<uint32_t>(unitSector.size()), unitSectors,
                                             volume.bytesPerSector, problem))
    return false;
  BatchDirectory d;
  TakeDirectory(directory.bytes.data(), written.data(), unitSector.data(),
                static_cast<uint32_t>(unitSector.size()), unitSectors, volume.bytesPerSector, &d);
  walk->batchBytes += HeldBytes(d);
  walk->batch.push_back(std::move(d));
  return true;
}

// One directory of the list: loaded, ordered, taken into the batch in hand when the order changed
// it; its line printed, or held back behind the first directory that waits for its batch.
void SortOneDirectory(SortWalk* walk, const ListedDirectory& next, bool onlyOne) {
  ExfatDirectory directory;
  std::string why;
  auto error = [&](const std::string& reason) {
    ++walk->tally.failed;
    WriteOrHoldVerdict(walk, next.path, "error: " + reason, true);
  };
  if (next.passedOver) {
    ++walk->tally.passedOver;
    WriteOrHoldVerdict(walk, next.path, kPassedOverVerdict, false);
    return;
  }
  // Left out, it is not read: what may be wrong with it is no matter for this run.
  if (next.leftOut) {
    ++walk->tally.notChosen;
    WriteOrHoldVerdict(walk, next.path, kLeftOutVerdict, false);
    return;
  }
  if (!next.problem.empty()) {
    error(next.problem);
    return;
  }
  if (!LoadExfatDirectory(*walk->device, *walk->volume, next.place, &directory, &why)) {
    error(why);
    return;
  }
  const std::string tail = ForeignTail(*walk, directory);
  if (!tail.empty()) {
    error("damaged directory: " + tail + "; run fsck.exfat -p first");
    return;
  }
  const bool root = next.place.root;
  const ExfatOrdering ordering = OrderExfatSets(directory.bytes.data(), directory.bytes.size(),
                                                root, MakeExfatSetKey, exfatArrange);
  if (ordering.outcome == ExfatOrderOutcome::Error) {
    error(ordering.problem);
    return;
  }
  std::vector<ExfatEntrySet> sets;
  if (ordering.outcome == ExfatOrderOutcome::Unchanged && onlyOne && root &&
      ReadExfatEntrySets(directory.bytes.data(), directory.bytes.size(), root, &sets, &why) &&
      std::none_of(sets.begin(), sets.end(), [](const ExfatEntrySet& set) { return set.file; })) {
    // A root that holds no file, as a card freshly formatted, is told as on FAT.
    walk->emptyStart = true;
  } else if (ordering.outcome == ExfatOrderOutcome::Unchanged) {
    ++walk->tally.inOrder;
    WriteOrHoldVerdict(walk, next.path, "already in order", false);
  } else if (!walk->write) {
    ++walk->tally.sorted;
    std::string line = ReportDirectoryLine(ShownPath(next.path), "would be sorted", "", false);
    if (!line.empty() && runReportSettings.showOrder)
      line +=
          ReportOrderToComeLines(SetNames(ordering.bytes, root), SetNames(directory.bytes, root));
    WriteOrHoldLine(&walk->held, line);
  } else {
    // A directory that the journal cannot keep fails alone: the others go on.
    if (!QueueTheDirectory(walk, directory, ordering.bytes, &why)) {
      error("the journal cannot keep it: " + why + "; it is left as it was");
      return;
    }
    // Its line, and the lines behind it, wait for its batch.
    HoldWaitingDirectory(&walk->held, "", ShownPath(next.path));
  }
}

// -v: the layout of the volume, in the words of FAT's layout line.
std::string LayoutReport(const ExfatVolume& volume) {
  LayoutWords words;
  words.fileSystem = "exFAT";
  words.sectorSize = volume.bytesPerSector;
  words.sectorsPerCluster = 1u << volume.sectorsPerClusterShift;
  words.fatStart = volume.fatOffset;
  words.fatSize = volume.fatLength;
  words.fatCopies = 1;
  words.heapStart = volume.clusterHeapOffset;
  words.rootCluster = volume.rootCluster;
  return ReportLayoutLine(words);
}

}  // namespace

bool HoldsExfat(const ExfatTarget& target) {
  VolumeAccess access;
  access.offset = target.offset;
  VolumeDevice volume;
  VolumeOverDescriptor(target.fd, access, &volume);
  uint8_t sector[kExfatBootSectorBytes];
  return ReadVolumeAt(volume, 0, sector, sizeof sector) && LooksLikeExfatBootSector(sector);
}

bool HoldsExfatBackup(const ExfatTarget& target) {
  ExfatDevice device;
  ExfatVolume volume;
  std::string why;
  return OpenTarget(target, &device, &why) && ReadExfatBackupBootRegion(device, &volume, &why);
}

bool SortExfatVolume(const ExfatTarget& target, const ExfatRunChoice& choice,
                     const ProblemSink& report, int* status, std::string* problem,
                     RunResult* result) {
  const SeamHandle seam(target.devicePath);
  *status = kExitVolumeRefused;
  *result = RunResult{};
  // A signal is noted and obeyed between directories, and the batch in hand is written whole.
  if (!choice.check) WatchForInterruptions();
  ExfatDevice device;
  FsVolume fs;
  if (!OpenExfatVolume(target, &device, &fs, problem)) return false;
  const ExfatVolume& volume = fs.exfat;
  std::string why;
  const bool journaled = !choice.check && JournalOpen();
  if (!CheckBeforeWriting(fs, !choice.check, Forcing(choice.forceDirty), report, problem,
                          target.mounted))
    return false;
  if (!LoadFsRoot(&fs, problem)) return false;
  StartDirectory start;
  if (!FindStartDirectory(&fs, choice.start, &start, problem)) {
    *status = kExitDirectoryFailed;
    return false;
  }
  FolderChooser chooser;
  Problem unchosen;
  if (!FindFolderChoice(&fs, choice.folders, choice.start, &chooser, &unchosen)) {
    *status = unchosen.status;
    *problem = unchosen.text;
    return false;
  }
  // Who claims each cluster, from the root and whatever the choice of folders, before anything
  // is written. A run from the root lists its directories on that walk; one from a directory
  // below walks from there. The run's progress counts its time from here, the walks included.
  ReportProgressBegins();
  FsClaims claims;
  RunList runList;
  runList.volume = &fs;
  runList.chooser = &chooser;
  runList.passesOver = !LiesInADotDirectory(start);
  const bool fromRoot = choice.start.empty();
  const FsVisit note = [&runList](const FsWalkedDirectory& d) { runList.Note(d); };
  if (!ClaimFsTree(fs, &claims, problem, fromRoot ? note : nullptr)) return false;
  if (!fromRoot) {
    std::unordered_set<uint32_t> met;
    for (const uint32_t unit : FsSystemUnits(fs)) met.insert(unit);
    const FsFollow follows = [&runList](const FsEntry& folder) {
      return !runList.passesOver || !PassedOverByName(folder.name);
    };
    WalkFsTree(fs, start.longPath, start.place, met, note, follows);
  }
  runList.LookAtTheClaims(claims);

  WriteReport(ReportBanner() + LayoutReport(volume));
  SortWalk walk;
  walk.device = &device;
  walk.volume = &volume;
  walk.write = !choice.check;
  if (choice.tags) {
    BeginTagOrder(&fs, report, &targetVolume);
    ReadTagsInPlaceOrder(&start.place, !runList.passesOver);
  }
  walk.journaled = journaled;
  // Without its bitmap, no cluster behind a directory's last entry that holds data is its own.
  if (!ReadExfatBitmap(device, volume, fs.root, &walk.bitmap, &why)) walk.bitmap.clear();
  if (walk.write && !ReadSectorZero(device, volume, &walk.batchVolume.sectorZero, &why)) {
    *problem = target.name + ": sector 0 cannot be read: " + why;
    return false;
  }
  walk.batchVolume.devicePath = target.devicePath.c_str();
  walk.batchVolume.sectorSize = volume.bytesPerSector;
  walk.writes.journaled = journaled;
  // With a journal, batches of their bound; without one, each directory on its own.
  const uint64_t bound = journaled ? BatchBoundBytes(kBatchBytes) : 0;
  const std::vector<ListedDirectory>& list = runList.directories;
  const uint32_t listed = static_cast<uint32_t>(list.size());
  WriteReport(ReportHeading("exFAT", listed));
  uint32_t reached = 0;
  for (; reached < listed && !walk.stopped; ++reached) {
    if (InterruptionPending()) {
      walk.interrupted = true;
      break;
    }
    // A report that cannot be written ends a check between two directories; a sorting run goes
    // on to its end, so that no output problem leaves the volume half sorted.
    if (runReportResult.outputFailed && choice.check) break;
    const ListedDirectory& next = list[reached];
    ReportProgress(reached, listed, ShownPath(next.path));
    SortOneDirectory(&walk, next, listed == 1);
    if (!walk.batch.empty() && walk.batchBytes >= bound) WriteTheBatch(&walk, report);
  }
  // The batch in hand is written also when the run was interrupted.
  WriteTheBatch(&walk, report);
  EndTagOrder();
  ReportProgressEnds();

  if (walk.emptyStart) {
    WriteReport(ReportEmptyStart("/"));
  } else {
    walk.tally.notReached = listed - reached;
    WriteReport(ReportSummary(walk.tally, choice.check, ReportWritesClause(walk.writes)));
  }
  result->done = walk.tally.sorted + walk.tally.inOrder + (walk.emptyStart ? 1 : 0);
  result->failed = walk.tally.failed;
  result->notReached = listed - reached;
  result->wouldReorder = choice.check ? walk.tally.sorted : 0;
  result->flushFailed = walk.writes.flushFailed;
  result->torn = walk.torn;
  result->writesNotKept = walk.notKept;
  result->journalFailed = walk.writes.journalFailed;
  result->sectorZeroChanged = walk.sectorZeroChanged;
  result->interrupted = walk.interrupted;
  if (walk.interrupted && !walk.writes.flushFailed) report(kInterruptedRunLine);
  *status = ExitStatus(*result, choice.check);
  return true;
}

bool ListExfatVolume(const ExfatTarget& target, const std::vector<std::u16string>& start,
                     const FolderChoice& folders, FILE* out, const ProblemSink& report, int* status,
                     std::string* problem) {
  const SeamHandle seam(target.devicePath);
  *status = kExitVolumeRefused;
  ExfatDevice device;
  FsVolume fs;
  if (!OpenExfatVolume(target, &device, &fs, problem)) return false;
  if (!CheckBeforeWriting(fs, false, ForceFlags{}, report, problem, target.mounted)) return false;
  if (!LoadFsRoot(&fs, problem)) return false;
  StartDirectory first;
  if (!FindStartDirectory(&fs, start, &first, problem)) {
    *status = kExitDirectoryFailed;
    return false;
  }
  FolderChooser chooser;
  Problem unchosen;
  if (!FindFolderChoice(&fs, folders, start, &chooser, &unchosen)) {
    *status = unchosen.status;
    *problem = unchosen.text;
    return false;
  }
  const TreeListing listed = ListTree(fs, first.longPath, first.place, &chooser, out, report);
  fflush(out);
  *status = listed.unreadable > 0 ? kExitDirectoryFailed : kExitDone;
  return true;
}

bool RepairExfatBootRegion(const ExfatTarget& target, FILE* out, int* status,
                           std::string* problem) {
  const SeamHandle seam(target.devicePath);
  *status = kExitVolumeRefused;
  ExfatDevice device;
  if (!OpenTarget(target, &device, problem)) return false;
  ExfatVolume volume;
  std::string why;
  if (ReadExfatBootRegion(device, &volume, &why)) {
    fprintf(out, "The boot region of %s is a sound exFAT boot region; nothing was written.\n",
            target.name.c_str());
    *status = kExitDone;
    return true;
  }
  const std::string mainProblem = why;
  if (!ReadExfatBackupBootRegion(device, &volume, &why)) {
    *problem = target.name + ": " + mainProblem + ", and " + why + "; nothing was written";
    return false;
  }
  const size_t sector = volume.bytesPerSector;
  const size_t regionBytes = kExfatBootRegionSectors * sector;
  std::vector<uint8_t> backup(regionBytes), main(regionBytes);
  if (!ExfatRead(device, regionBytes, backup.data(), regionBytes, &why) ||
      !ExfatRead(device, 0, main.data(), regionBytes, &why)) {
    *problem = target.name + ": the boot region cannot be read: " + why + "; nothing was written";
    return false;
  }
  // Sector 0 alone when the main region's other sectors make it whole with the backup's.
  std::vector<uint8_t> repaired = main;
  memcpy(repaired.data(), backup.data(), sector);
  ExfatVolume check;
  const bool sectorZeroAlone =
      CheckExfatBootRegion(repaired.data(), repaired.size(), device.size, &check, &why);
  if (!sectorZeroAlone) repaired = backup;
  const size_t bytes = sectorZeroAlone ? sector : regionBytes;
  std::vector<uint8_t> back(bytes);
  if (!ExfatWrite(device, 0, repaired.data(), bytes, &why) || !Sync(&why) ||
      !ExfatRead(device, 0, back.data(), bytes, &why) ||
      memcmp(back.data(), repaired.data(), bytes) != 0) {
    *problem = target.name + ": the boot region could not be written back" +
               (why.empty() ? "" : ": " + why) + "; it may not be whole";
    *status = kExitDirectoryFailed;
    return false;
  }
  const std::string where =
      target.offset == 0
          ? target.name
          : "the volume at byte " + std::to_string(target.offset) + " of " + target.name;
  if (sectorZeroAlone)
    fprintf(out, "Sector 0 of %s is restored from the backup boot region.\n", where.c_str());
  else
    fprintf(out, "The boot region (sectors 0 to 11) of %s is restored from its backup.\n",
            where.c_str());
  *status = kExitDone;
  return true;
}
