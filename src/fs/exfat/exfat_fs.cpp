// The exFAT side of the file-system interface, over the exFAT library.
#include "fs/exfat/exfat_fs.h"

#include <utility>

#include "exfat/entry_sets.h"
#include "linux/report/name_text.h"

namespace {

// A directory's long path as DIRECTORY's words show it: "/" for the root, "/Music/" below it.
std::string ShownPath(const std::u16string& path) {
  return path == u"/" ? "/" : ShownName(path) + "/";
}

// The name is moved out of the set, so a caller hands over a set it no longer needs, or a copy.
// The 8.3 names and the unit number that the FAT side fills in stay at their defaults.
FsEntry Entry(ExfatEntrySet&& set) {
  FsEntry entry;
  entry.name = std::move(set.name);
  entry.folder = set.directory;
  entry.child.exfat = set.place;
  // A folder is reached through child alone. A file also carries its two lengths: with dataLength
  // 10000 and validDataLength 6000, ReadFsFile gives zeros for the last 4000 bytes.
  if (!entry.folder) {
    entry.file.firstCluster = set.place.firstCluster;
    entry.file.size = set.place.dataLength;
    entry.file.validLength = set.place.validDataLength;
    entry.file.noFatChain = set.place.noFatChain;
  }
  return entry;
}

}  // namespace

// Resets *volume first, so no root or up-case table of an earlier volume carries over. After a
// failure the kind, name and device are still set, so go by the result, not by these fields.
bool OpenExfatSide(const ExfatDevice& device, const std::string& name, FsVolume* volume,
                   std::string* problem) {
  *volume = FsVolume{};
  volume->kind = FsKind::Exfat;
  volume->name = name;
  volume->device = device;
  std::string why;
  if (ReadAndExamineExfatBootRegion(device, &volume->exfat, &why)) return true;
  *problem = name + ": the exFAT volume is refused: " + why;
  return false;
}

FsDescription DescribeExfatSide(const FsVolume& volume) {
  FsDescription description;
  description.kind = "exFAT";
  description.checkCommand = "fsck.exfat -p";
  description.bytesPerUnit = volume.exfat.bytesPerCluster;
  description.units = volume.exfat.clusterCount;
  return description;
}

// The marks are tested independently, so one volume can give up to three findings, in this order;
// JudgeFatSide stops at the first.
void JudgeExfatSide(const FsVolume& volume, std::vector<FsFinding>* findings) {
  findings->clear();
  const ExfatVolume& v = volume.exfat;
  if (!v.flaw.empty()) findings->push_back({volume.name + " needs a check (" + v.flaw + ")", ""});
  if (v.mediaFailure)
    findings->push_back({volume.name + " needs a check (its flags say that its medium has failed)",
                         "copy the card first"});
  if (v.volumeDirty)
    findings->push_back({volume.name + " was not cleanly unmounted (its dirty flag is set)", "",
                         true, "dirty", true});
}

// Fills volume->root, which ExfatSystemUnits and LookUpExfatName use without loading it, so this
// has to succeed before either is called.
bool LoadExfatRoot(FsVolume* volume, std::string* problem) {
  std::string why;
  if (LoadExfatDirectory(volume->device, volume->exfat, ExfatRootPlace(volume->exfat),
                         &volume->root, &why))
    return true;
  *problem = volume->name + ": the root directory cannot be read: " + why;
  return false;
}

FsPlace ExfatRootFsPlace(const FsVolume& volume) {
  FsPlace place;
  place.exfat = ExfatRootPlace(volume.exfat);
  return place;
}

std::vector<uint32_t> ExfatSystemUnits(const FsVolume& volume) {
  return ExfatSystemClusters(volume.device, volume.exfat, volume.root);
}

bool ExfatClaimedUnits(const FsVolume& volume, const FsPlace& place, std::vector<uint32_t>* units,
                       std::string* problem) {
  std::vector<uint32_t> clusters;
  std::string why;
  // No directory entry states the length of an exFAT root, so its clusters come from a call of
  // their own; files and all other directories share the second call.
  const bool read =
      place.exfat.root
          ? ExfatDirectoryClusters(volume.device, volume.exfat, place.exfat, &clusters, &why)
          : ExfatFileClusters(volume.device, volume.exfat, place.exfat, &clusters, &why);
  // Appended before the result is looked at: clusters delivered ahead of a failure still count as
  // claimed, and what the caller had in units stays.
  units->insert(units->end(), clusters.begin(), clusters.end());
  // A root whose chain is damaged has no clusters that a run writes.
  if (read || place.exfat.root) return true;
  *problem = volume.name + ": " + why;
  return false;
}

// A false result has two meanings, told apart by read->loaded: unset, the directory could not be
// read at all; set, its units are complete but entries may lack some sets.
bool ReadExfatFsDirectory(const FsVolume& volume, const FsPlace& place, FsDirectoryRead* read,
                          std::string* problem) {
  *read = FsDirectoryRead{};
  ExfatDirectory directory;
  if (!LoadExfatDirectory(volume.device, volume.exfat, place.exfat, &directory, problem))
    return false;
  read->loaded = true;
  // Moves out the cluster list alone; directory.bytes is still parsed below.
  read->units = std::move(directory.clusters);
  std::vector<ExfatEntrySet> sets;
  // Sets that fail their checks are given as far as they could be read.
  const bool whole = ReadExfatEntrySets(directory.bytes.data(), directory.bytes.size(),
                                        place.exfat.root, &sets, problem);
  read->entries.reserve(sets.size());
  for (ExfatEntrySet& set : sets)
    if (set.file) read->entries.push_back(Entry(std::move(set)));
  return whole;
}

bool LookUpExfatName(FsVolume* volume, const std::u16string& path, const FsPlace& place,
                     const std::u16string& component, FsEntry* found, std::string* problem) {
  std::string why;
  // The table is found through the loaded root and read at the first look-up, then kept for later
  // components. The flag is set after success, so a failed read is tried again.
  if (!volume->upcaseRead) {
    if (!ReadExfatUpcase(volume->device, volume->exfat, volume->root, &volume->upcase, &why)) {
      *problem = "DIRECTORY cannot be looked for: " + why;
      return false;
    }
    volume->upcaseRead = true;
  }
  // The root was read when the volume was opened; any other directory is read here.
  ExfatDirectory loaded;
  // Points at the root or at loaded, which is declared outside the branch so that it outlives the
  // pointer's use.
  const ExfatDirectory* directory = &volume->root;
  if (!place.exfat.root) {
    if (!LoadExfatDirectory(volume->device, volume->exfat, place.exfat, &loaded, &why)) {
      *problem = ShownPath(path) + " cannot be read: " + why;
      return false;
    }
    directory = &loaded;
  }
  std::vector<ExfatEntrySet> sets;
  // A partial listing is refused here, unlike in ReadExfatFsDirectory: the set that failed might
  // be the very name looked for, which would then be reported as absent.
  if (!ReadExfatEntrySets(directory->bytes.data(), directory->bytes.size(), place.exfat.root, &sets,
                          &why)) {
    *problem = ShownPath(path) + " is damaged: " + why;
    return false;
  }
  const ExfatEntrySet* set =
      FindExfatName(sets, volume->upcase, component.data(), component.size());
  // A file of that name gets the same answer as no entry at all.
  if (set == nullptr || !set->directory) {
    *problem = "no directory " + ShownName(FsChildPath(path, component)) + " on the volume";
    return false;
  }
  *found = Entry(ExfatEntrySet(*set));
  return true;
}
