// The Linux program's modes on an exFAT volume, over the exFAT library: the walk of the tree from
// DIRECTORY down, parents before children; the directories written in batches (linux/batch.h),
// sector 0 read again before each and never written; the lines of each directory and the summary;
// the listing; the repair from the backup boot region.
#include "linux/exfat_modes.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <unordered_set>

#include "collation/collation.h"
#include "exfat/device.h"
#include "exfat/entry_sets.h"
#include "exfat/volume.h"
#include "linux/batch.h"
#include "linux/name_text.h"
#include "linux/run_report.h"
#include "platform/platform.h"
#include "platform/posix/posix_layer.h"

namespace {

// --- Text --------------------------------------------------------------------------------------

// A name as the lines show it, escaped as every mode of the program shows names.
std::string Shown(const std::u16string& name) { return ShownName(name); }

// A directory's long path from the root as the lines show it: "/" for the root,
// "/Amber Coast - Tides (2004)/" below it. path: names from the root, each behind a '/'.
std::string ShownPath(const std::u16string& path) { return Shown(path) + "/"; }

// --- The volume --------------------------------------------------------------------------------

// The seam's handle of the volume, open while a mode runs; the gate of every transfer.
DeviceHandle seamDevice = kInvalidDevice;

bool AnnounceTransfer(void*, bool, uint64_t offset, size_t, std::string* problem) {
  if (SeekDevice(seamDevice, static_cast<int64_t>(offset))) return true;
  *problem = "the device refused the transfer at byte " + std::to_string(offset) + " (" +
             LastErrorWords() + ")";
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
  uint64_t size = 0;
  if (!MeasureFile(target.fd, &size)) {
    *problem = target.name + ": its size cannot be found (" + strerror(errno) + ")";
    return false;
  }
  device->fd = target.fd;
  device->base = target.offset;
  device->size = size > target.offset ? size - target.offset : 0;
  if (target.length != 0 && target.length < device->size) device->size = target.length;
  if (seamDevice != kInvalidDevice) device->gate = AnnounceTransfer;
  return true;
}

// The volume's boot region, examined: false with the refusal when the volume cannot be read.
bool OpenExfatVolume(const ExfatTarget& target, ExfatDevice* device, ExfatVolume* volume,
                     std::string* problem) {
  if (!OpenTarget(target, device, problem)) return false;
  std::string why;
  if (!ReadAndExamineExfatBootRegion(*device, volume, &why)) {
    *problem = target.name + ": the exFAT volume is refused: " + why;
    return false;
  }
  return true;
}

// What the volume's boot region says of its state, as on FAT: a fault of the boot region, a
// failed medium or the dirty flag refuse a run that writes (the dirty flag alone not with
// forceDirty, after a line that says so); a listing or a check goes on after one line for each.
// False with the refusal.
bool JudgeTheVolume(const ExfatTarget& target, const ExfatVolume& volume, bool writes,
                    bool forceDirty, const ProblemSink& report, std::string* problem) {
  struct Finding {
    bool found;
    std::string what;
    const char* remedy;  // what to do before a run that writes; null: the check
    bool forced;         // --force=dirty passes over it
  };
  const std::string checked = "run fsck.exfat -p on it first";
  const Finding findings[] = {
      {!volume.flaw.empty(), target.name + " needs a check (" + volume.flaw + ")", nullptr, false},
      {volume.mediaFailure,
       target.name + " needs a check (its flags say that its medium has failed)",
       "copy the card first", false},
      {volume.volumeDirty, target.name + " was not cleanly unmounted (its dirty flag is set)",
       nullptr, forceDirty},
  };
  for (const Finding& f : findings) {
    if (!f.found) continue;
    if (!writes) {
      report(f.what + (f.remedy != nullptr
                           ? "; a sorting run refuses it: " + std::string(f.remedy)
                           : "; a sorting run refuses it until fsck.exfat -p has been run on it"));
      continue;
    }
    if (f.forced) {
      report(f.what + "; sorted all the same, as --force=dirty asks");
      continue;
    }
    *problem = f.what + ": " + (f.remedy != nullptr ? f.remedy : checked);
    return false;
  }
  return true;
}

// --- Sector 0 ----------------------------------------------------------------------------------

bool Sync(const ExfatDevice& device, std::string* problem) {
  if (fdatasync(device.fd) == 0) return true;
  *problem = std::string("the volume cannot be flushed (") + strerror(errno) + ")";
  return false;
}

bool ReadSectorZero(const ExfatDevice& device, const ExfatVolume& volume,
                    std::vector<uint8_t>* sector, std::string* problem) {
  sector->assign(volume.bytesPerSector, 0);
  return ExfatRead(device, 0, sector->data(), sector->size(), problem);
}

// --- The walk ----------------------------------------------------------------------------------

struct Pending {
  ExfatDirectoryPlace place;
  std::u16string path;
};

// Finds DIRECTORY from the root, by names compared through the volume's up-case table. False
// with *problem when a component is no directory there.
bool FindStart(const ExfatDevice& device, const ExfatVolume& volume, const ExfatDirectory& root,
               const std::vector<std::u16string>& components, Pending* start,
               std::string* problem) {
  *start = {ExfatRootPlace(volume), u""};
  if (components.empty()) return true;
  ExfatUpcase upcase;
  std::string why;
  if (!ReadExfatUpcase(device, volume, root, &upcase, &why)) {
    *problem = "DIRECTORY cannot be looked for: " + why;
    return false;
  }
  ExfatDirectory directory = root;
  for (size_t i = 0; i < components.size(); ++i) {
    const std::u16string& component = components[i];
    const std::string where = Shown(start->path + u"/" + component);
    if (i > 0 && !LoadExfatDirectory(device, volume, start->place, &directory, &why)) {
      *problem = ShownPath(start->path) + " cannot be read: " + why;
      return false;
    }
    std::vector<ExfatEntrySet> sets;
    if (!ReadExfatEntrySets(directory.bytes.data(), directory.bytes.size(), start->place.root,
                            &sets, &why)) {
      *problem = ShownPath(start->path) + " is damaged: " + why;
      return false;
    }
    const ExfatEntrySet* found = FindExfatName(sets, upcase, component.data(), component.size());
    if (found == nullptr || !found->directory) {
      *problem = "no directory " + where + " on the volume";
      return false;
    }
    *start = {found->place, start->path + u"/" + found->name};
  }
  return true;
}

// A directory of the run's list, made before the run as FAT's list is: parents before children,
// the subdirectories of each in their order on disk.
struct Listed {
  ExfatDirectoryPlace place;
  std::u16string path;
  std::string problem;  // what the making of the list found wrong with it: its error
};

// The directories from start down. Each cluster is met once: a directory whose clusters another
// directory, the bitmap or the up-case table (in met already) holds is in error, and no loop of
// directories is followed. A directory that cannot be read, or whose sets fail their checks,
// has no subdirectories in the list (its own line says why).
std::vector<Listed> ListTheRun(const ExfatDevice& device, const ExfatVolume& volume,
                               const Pending& start, std::unordered_set<uint32_t>* met) {
  std::vector<Listed> list;
  std::vector<Pending> pending = {start};
  while (!pending.empty()) {
    const Pending next = std::move(pending.back());
    pending.pop_back();
    Listed listed{next.place, next.path, ""};
    ExfatDirectory directory;
    std::vector<ExfatEntrySet> sets;
    std::string why;
    if (!LoadExfatDirectory(device, volume, next.place, &directory, &why)) listed.problem = why;
    for (size_t i = 0; listed.problem.empty() && i < directory.clusters.size(); ++i) {
      if (met->insert(directory.clusters[i]).second) continue;
      listed.problem = "its cluster " + std::to_string(directory.clusters[i]) +
                       " belongs to another directory or to the bitmap or up-case table";
    }
    std::vector<Pending> children;
    if (listed.problem.empty() && ReadExfatEntrySets(directory.bytes.data(), directory.bytes.size(),
                                                     next.place.root, &sets, &why)) {
      for (const ExfatEntrySet& set : ExfatSubdirectories(sets))
        children.push_back({set.place, next.path + u"/" + set.name});
    }
    list.push_back(std::move(listed));
    pending.insert(pending.end(), children.rbegin(), children.rend());
  }
  return list;
}

// A directory's line behind the first directory that waits for its batch: one that waits too,
// or one whose verdict is known and is printed in the list's order after them.
struct HeldVerdict {
  std::u16string path;
  std::string verdict;
  bool keptWhenQuiet = false;
  bool waits = false;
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
  bool sectorZeroChanged = false;  // another program changed sector 0: the volume is refused
  bool interrupted = false;
  // The batch in hand, the lines held back behind its first directory, and the volume it is
  // written to (sector 0 as the run found it).
  std::vector<BatchDirectory> batch;
  uint64_t batchBytes = 0;  // of directory data in the batch, for its bound (kBatchBytes)
  std::vector<HeldVerdict> held;
  BatchVolume batchVolume;
  ReportWrites writes;
};

// One directory's line through the report.
void PrintVerdict(const std::u16string& path, const std::string& verdict, bool keptWhenQuiet) {
  WriteReport(ReportDirectoryLine(ShownPath(path), verdict, "", keptWhenQuiet));
}

// A directory's line: printed now, or held back behind a directory that waits for its batch.
void Verdict(SortWalk* walk, const std::u16string& path, const std::string& verdict,
             bool keptWhenQuiet) {
  if (walk->held.empty())
    PrintVerdict(path, verdict, keptWhenQuiet);
  else
    walk->held.push_back({path, verdict, keptWhenQuiet, false});
}

// Why a directory of a batch was not written, in the words of its line.
std::string NotWritten(BatchOutcome outcome, const BatchResult& r) {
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
             "; what its batch wrote was put back";
    case BatchOutcome::PutBack:
      return "not written: a write of its batch failed, and what the batch wrote was put back";
    case BatchOutcome::Unflushed:
      return "the volume cannot be flushed " + device +
             ": the writes of its batch may not all have reached it";
  }
  return "";
}

// Writes the batch in hand and prints the lines held back behind it.
void WriteTheBatch(SortWalk* walk, const ProblemSink& report) {
  BatchResult result;
  if (!walk->batch.empty()) WriteBatch(&walk->batchVolume, walk->batch, &result);
  size_t next = 0;
  for (const HeldVerdict& h : walk->held) {
    if (!h.waits) {
      PrintVerdict(h.path, h.verdict, h.keptWhenQuiet);
      continue;
    }
    const BatchOutcome outcome = result.outcomes[next++];
    if (outcome == BatchOutcome::Written) {
      ++walk->tally.sorted;
      PrintVerdict(h.path, "sorted", false);
    } else {
      ++walk->tally.failed;
      // Nothing more is written after a batch that was not written whole; a changed sector 0
      // says so in its own words.
      const bool changed = result.stop == BatchStop::SectorZeroChanged;
      PrintVerdict(
          h.path,
          "error: " + NotWritten(outcome, result) + (changed ? "" : "; nothing more is written"),
          true);
    }
  }
  if (!walk->batch.empty()) {
    if (result.stop == BatchStop::None) ++walk->writes.batches;
    if (result.stop != BatchStop::None || result.markFailed) walk->stopped = true;
    if (result.stop == BatchStop::FlushFailed) walk->writes.flushFailed = true;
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
  walk->held.clear();
}

// The directory's clusters, as loaded and as they will be written, into the batch in hand: each
// cluster a unit, in the volume's sectors. False when a cluster lies beyond what a journal
// record names.
bool QueueTheDirectory(SortWalk* walk, const ExfatDirectory& directory,
                       const std::vector<uint8_t>& written, std::string* problem) {
  const ExfatVolume& volume = *walk->volume;
  BatchDirectory d;
  for (const uint32_t cluster : directory.clusters) {
    const uint64_t sector = ExfatClusterOffset(volume, cluster) / volume.bytesPerSector;
    if (sector > INT32_MAX) {
      *problem = "its cluster " + std::to_string(cluster) + " lies beyond what a record names";
      return false;
    }
    d.unitSector.push_back(static_cast<int64_t>(sector));
  }
  d.unitSectors = volume.bytesPerCluster / volume.bytesPerSector;
  d.loaded = directory.bytes;
  d.ordered = written;
  walk->batchBytes += d.loaded.size() + d.ordered.size();
  walk->batch.push_back(std::move(d));
  return true;
}

// One directory of the list: loaded, ordered, taken into the batch in hand when the order changed
// it; its line printed, or held back behind the first directory that waits for its batch.
void SortOneDirectory(SortWalk* walk, const Listed& next, bool onlyOne) {
  ExfatDirectory directory;
  std::string why;
  auto error = [&](const std::string& reason) {
    ++walk->tally.failed;
    Verdict(walk, next.path, "error: " + reason, true);
  };
  if (!next.problem.empty()) {
    error(next.problem);
    return;
  }
  if (!LoadExfatDirectory(*walk->device, *walk->volume, next.place, &directory, &why)) {
    error(why);
    return;
  }
  const bool root = next.place.root;
  const ExfatOrdering ordering =
      OrderExfatDirectory(directory.bytes.data(), directory.bytes.size(), root, CollationKey);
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
    Verdict(walk, next.path, "already in order", false);
  } else if (!walk->write) {
    ++walk->tally.sorted;
    Verdict(walk, next.path, "would be sorted", false);
  } else {
    if (!QueueTheDirectory(walk, directory, ordering.bytes, &why)) {
      walk->stopped = true;
      error("the journal cannot keep it: " + why + "; nothing more is written");
      return;
    }
    // Its line, and the lines behind it, wait for its batch.
    walk->held.push_back({next.path, "", false, true});
  }
}

// -v: the layout of the volume, in the lines of FAT's layout report.
std::string LayoutReport(const ExfatVolume& volume) {
  std::string text =
      ReportLayoutHead("exFAT", volume.bytesPerSector, 1u << volume.sectorsPerClusterShift,
                       volume.fatOffset, volume.fatLength);
  if (text.empty()) return text;
  text += "Cluster heap start: " + std::to_string(volume.clusterHeapOffset) + "\n";
  text += "Root dir start cluster: " + std::to_string(volume.rootCluster) + "\n";
  return text;
}

}  // namespace

bool HoldsExfat(const ExfatTarget& target) {
  uint8_t sector[kExfatBootSectorBytes];
  return ReadAt(target.fd, target.offset, sector, sizeof sector) &&
         LooksLikeExfatBootSector(sector);
}

bool HoldsExfatBackup(const ExfatTarget& target) {
  ExfatDevice device;
  ExfatVolume volume;
  std::string why;
  return OpenTarget(target, &device, &why) && ReadExfatBackupBootRegion(device, &volume, &why);
}

bool SortExfatVolume(const ExfatTarget& target, const ExfatRunChoice& choice,
                     const ProblemSink& report, int* status, std::string* problem,
                     ExfatRunResult* result) {
  const SeamHandle seam(target.devicePath);
  *status = kExitVolumeRefused;
  *result = ExfatRunResult{};
  // A signal is noted and obeyed between directories, and the batch in hand is written whole.
  if (!choice.check) WatchForInterruptions();
  ExfatDevice device;
  ExfatVolume volume;
  if (!OpenExfatVolume(target, &device, &volume, problem)) return false;
  std::string why;
  const bool journaled = !choice.check && JournalOpen();
  if (!JudgeTheVolume(target, volume, !choice.check, choice.forceDirty, report, problem))
    return false;
  ExfatDirectory root;
  if (!LoadExfatDirectory(device, volume, ExfatRootPlace(volume), &root, &why)) {
    *problem = target.name + ": the root directory cannot be read: " + why;
    return false;
  }
  Pending start;
  if (!FindStart(device, volume, root, choice.start, &start, problem)) {
    *status = kExitDirectoryFailed;
    return false;
  }

  WriteReport(ReportBanner() + LayoutReport(volume));
  ReportProgressBegins();
  SortWalk walk;
  walk.device = &device;
  walk.volume = &volume;
  walk.write = !choice.check;
  walk.journaled = journaled;
  if (walk.write && !ReadSectorZero(device, volume, &walk.batchVolume.sectorZero, &why)) {
    *problem = target.name + ": sector 0 cannot be read: " + why;
    return false;
  }
  walk.batchVolume.devicePath = target.devicePath.c_str();
  walk.batchVolume.sectorSize = volume.bytesPerSector;
  walk.writes.journaled = journaled;
  // With a journal, batches of their bound; without one, each directory on its own.
  const uint64_t bound = journaled ? BatchBoundBytes(kBatchBytes) : 0;
  std::unordered_set<uint32_t> met;
  for (const uint32_t cluster : ExfatSystemClusters(device, volume, root)) met.insert(cluster);
  const std::vector<Listed> list = ListTheRun(device, volume, start, &met);
  const uint32_t listed = static_cast<uint32_t>(list.size());
  WriteReport(ReportHeading("exFAT", listed));
  uint32_t reached = 0;
  for (; reached < listed && !walk.stopped; ++reached) {
    if (InterruptionPending()) {
      walk.interrupted = true;
      break;
    }
    // A report that cannot be written ends the run between two directories.
    if (runReportResult.outputFailed) break;
    const Listed& next = list[reached];
    ReportProgress(reached, listed, ShownPath(next.path));
    SortOneDirectory(&walk, next, listed == 1);
    if (!walk.batch.empty() && walk.batchBytes >= bound) WriteTheBatch(&walk, report);
  }
  // The batch in hand is written also when the run was interrupted.
  WriteTheBatch(&walk, report);
  ReportProgressEnds();

  if (walk.emptyStart) {
    WriteReport(ReportEmptyStart("/"));
  } else {
    walk.tally.notReached = listed - reached;
    WriteReport(ReportSummary(walk.tally, choice.check, ReportWritesClause(walk.writes)));
  }
  result->done = walk.tally.sorted + walk.tally.inOrder + (walk.emptyStart ? 1 : 0);
  result->failed = walk.tally.failed;
  result->flushFailed = walk.writes.flushFailed;
  if (walk.interrupted && !walk.writes.flushFailed) {
    report(
        "the run was interrupted: the directories sorted so far stay sorted, the others are as "
        "they were, and the volume is whole");
  }
  *status = walk.writes.flushFailed                     ? kExitDirectoryFailed
            : walk.sectorZeroChanged                    ? kExitVolumeRefused
            : walk.interrupted                          ? kExitInterrupted + InterruptingSignal()
            : walk.tally.failed > 0 || reached < listed ? kExitDirectoryFailed
            : choice.check && walk.tally.sorted > 0     ? kExitWouldReorder
                                                        : kExitDone;
  return true;
}

bool ListExfatVolume(const ExfatTarget& target, const std::vector<std::u16string>& start, FILE* out,
                     const ProblemSink& report, int* status, std::string* problem) {
  const SeamHandle seam(target.devicePath);
  *status = kExitVolumeRefused;
  ExfatDevice device;
  ExfatVolume volume;
  if (!OpenExfatVolume(target, &device, &volume, problem)) return false;
  std::string why;
  if (!JudgeTheVolume(target, volume, false, false, report, problem)) return false;
  ExfatDirectory root;
  if (!LoadExfatDirectory(device, volume, ExfatRootPlace(volume), &root, &why)) {
    *problem = target.name + ": the root directory cannot be read: " + why;
    return false;
  }
  Pending first;
  if (!FindStart(device, volume, root, start, &first, problem)) {
    *status = kExitDirectoryFailed;
    return false;
  }
  std::unordered_set<uint32_t> met;
  for (const uint32_t cluster : ExfatSystemClusters(device, volume, root)) met.insert(cluster);
  uint32_t unreadable = 0;
  bool firstHeading = true;
  std::vector<Pending> pending = {first};
  while (!pending.empty()) {
    const Pending next = std::move(pending.back());
    pending.pop_back();
    const std::string heading = next.path.empty() ? "/" : Shown(next.path);
    fprintf(out, "%s%s:\n", firstHeading ? "" : "\n", heading.c_str());
    firstHeading = false;
    ExfatDirectory directory;
    std::vector<ExfatEntrySet> sets;
    bool whole = LoadExfatDirectory(device, volume, next.place, &directory, &why);
    for (size_t i = 0; whole && i < directory.clusters.size(); ++i) {
      if (met.insert(directory.clusters[i]).second) continue;
      why = "leads back to a directory listed before; not followed";
      whole = false;
    }
    // Sets that fail their checks are listed as far as they could be read.
    if (whole && !ReadExfatEntrySets(directory.bytes.data(), directory.bytes.size(),
                                     next.place.root, &sets, &why))
      whole = false;
    std::vector<Pending> children;
    for (const ExfatEntrySet& set : sets) {
      if (!set.file) continue;
      fprintf(out, "%s  %s\n", set.directory ? "<DIR>" : "     ", Shown(set.name).c_str());
      if (set.directory && whole) children.push_back({set.place, next.path + u"/" + set.name});
    }
    if (!whole) {
      report(heading + ": " + why);
      ++unreadable;
    }
    pending.insert(pending.end(), children.rbegin(), children.rend());
  }
  fflush(out);
  *status = unreadable > 0 ? kExitDirectoryFailed : kExitDone;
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
  if (!ExfatWrite(device, 0, repaired.data(), bytes, &why) || !Sync(device, &why) ||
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
