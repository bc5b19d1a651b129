// Who claims the units of a volume's directories, from one walk of its tree and the chains or
// clusters of its files.
#include "fs/claims.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <unordered_set>

#include "fs/tree_walk.h"
#include "linux/report/name_text.h"

namespace {

std::u16string ToU16(uint32_t n) {
  const std::string digits = std::to_string(n);
  return std::u16string(digits.begin(), digits.end());
}

// Notes claimant as a claimant of unit, when unit belongs to a directory.
void Claim(FsClaims* claims, uint32_t unit, uint32_t claimant) {
  auto found = claims->ofUnit.find(unit);
  if (found == claims->ofUnit.end()) return;
  std::vector<uint32_t>& who = found->second;
  if (who.empty() || who.back() != claimant) who.push_back(claimant);
}

// A file of the tree, kept small since a card holds tens of thousands: the directory it stands
// in (its claimant), its place among that directory's entries, and the runs of consecutive
// units it claims (offsets into the runs of all files). Its long path is made only when it claims
// a directory's unit.
struct ClaimedFile {
  uint32_t directory;
  uint32_t entry;
  size_t firstRun;
  size_t runs;
};

// A run of consecutive units.
struct UnitRun {
  uint32_t first;
  uint32_t count;
};

// Appends units to runs as runs of consecutive units; gives how many it appended.
size_t AppendRuns(const std::vector<uint32_t>& units, std::vector<UnitRun>* runs) {
  const size_t before = runs->size();
  for (size_t i = 0; i < units.size(); ++i) {
    if (runs->size() > before && runs->back().first + runs->back().count == units[i] &&
        runs->back().count < UINT32_MAX)
      ++runs->back().count;
    else
      runs->push_back({units[i], 1});
  }
  return runs->size() - before;
}

// The claimant that stands for file, made on its first claim: its long path from its
// directory's entries, read again. A directory that no longer reads names the file by its place.
uint32_t FileClaimant(const FsVolume& volume, FsClaims* claims,
                      const std::vector<FsPlace>& directoryPlaces, const ClaimedFile& file,
                      std::unordered_map<size_t, uint32_t>* made, size_t fileIndex) {
  const auto found = made->find(fileIndex);
  if (found != made->end()) return found->second;
  std::u16string path = claims->claimants[file.directory];
  if (path.size() > 1) path.pop_back();  // "/Album/" -> "/Album"
  FsDirectoryRead read;
  std::string ignored;
  ReadFsDirectory(volume, directoryPlaces[file.directory], &read, &ignored);
  const std::u16string name = file.entry < read.entries.size()
                                  ? read.entries[file.entry].name
                                  : u"(entry " + ToU16(file.entry) + u")";
  const auto claimant = static_cast<uint32_t>(claims->claimants.size());
  claims->claimants.push_back(FsChildPath(path, name));
  made->emplace(fileIndex, claimant);
  return claimant;
}

}  // namespace

uint32_t FsDirectoryKey(const FsVolume& volume, const FsPlace& place) {
  return volume.kind == FsKind::Fat ? place.unit : place.exfat.firstCluster;
}

bool ClaimFsTree(const FsVolume& volume, FsClaims* claims, std::string* problem,
                 const FsVisit& alsoVisit) {
  *claims = FsClaims{};
  FsChainCache cache;
  std::vector<ClaimedFile> files;
  std::vector<UnitRun> runs;
  std::vector<uint32_t> units;
  std::vector<FsPlace> directoryPlaces;  // by claimant, while only directories are claimants
  bool read = true;
  auto visit = [&](const FsWalkedDirectory& directory) {
    if (!read) return;
    const auto self = static_cast<uint32_t>(claims->claimants.size());
    claims->claimants.push_back(directory.path == u"/" ? directory.path : directory.path + u"/");
    directoryPlaces.push_back(directory.place);
    FsClaimedDirectory claimed{self, directory.units};
    if (volume.kind == FsKind::Fat) {
      FsPlace chain;
      chain.cluster = directory.place.unit;
      read = FsClaimedUnits(volume, chain, &cache, &claimed.units, problem);
    }
    for (const uint32_t unit : claimed.units) {
      std::vector<uint32_t>& who = claims->ofUnit[unit];
      if (who.empty() || who.back() != self) who.push_back(self);
    }
    for (size_t i = 0; read && i < directory.entries.size(); ++i) {
      if (directory.entries[i].folder) continue;
      units.clear();
      read = FsClaimedUnits(volume, directory.entries[i].child, &cache, &units, problem);
      const size_t first = runs.size();
      files.push_back({self, static_cast<uint32_t>(i), first, AppendRuns(units, &runs)});
    }
    claims->directories.emplace(FsDirectoryKey(volume, directory.place), std::move(claimed));
    if (alsoVisit) alsoVisit(directory);
  };
  std::unordered_set<uint32_t> met;
  for (const uint32_t unit : FsSystemUnits(volume)) met.insert(unit);
  // The files' names are read only for those that claim a directory's unit (FileClaimant), unless
  // another walk rides on this one.
  WalkFsTree(volume, u"/", FsRootPlace(volume), met, visit, nullptr, alsoVisit != nullptr);
  if (!read) return false;
  // The units of the directories in order, so that a run of a file meets them by a search.
  std::vector<uint32_t> directoryUnits;
  directoryUnits.reserve(claims->ofUnit.size());
  for (const auto& [unit, who] : claims->ofUnit) directoryUnits.push_back(unit);
  std::sort(directoryUnits.begin(), directoryUnits.end());
  std::unordered_map<size_t, uint32_t> made;
  for (size_t i = 0; i < files.size(); ++i) {
    for (size_t r = files[i].firstRun; r < files[i].firstRun + files[i].runs; ++r) {
      const uint64_t end = uint64_t{runs[r].first} + runs[r].count;
      for (auto unit =
               std::lower_bound(directoryUnits.begin(), directoryUnits.end(), runs[r].first);
           unit != directoryUnits.end() && *unit < end; ++unit)
        Claim(claims, *unit, FileClaimant(volume, claims, directoryPlaces, files[i], &made, i));
    }
  }
  return true;
}

std::string FsForeignClaim(const FsVolume& volume, const FsClaims& claims, const FsPlace& place) {
  const auto directory = claims.directories.find(FsDirectoryKey(volume, place));
  if (directory == claims.directories.end()) return "";
  for (const uint32_t unit : directory->second.units) {
    const auto who = claims.ofUnit.find(unit);
    if (who == claims.ofUnit.end()) continue;
    for (const uint32_t claimant : who->second)
      if (claimant != directory->second.claimant)
        return "its cluster " + std::to_string(unit) + " also belongs to " +
               ShownName(claims.claimants[claimant]);
  }
  return "";
}
