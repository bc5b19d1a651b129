// Who claims the units of a volume's directories, from one walk of its tree and the chains or
// clusters of its files.
#include "fs/claims.h"

#include <unordered_set>

#include "fs/tree_walk.h"
#include "linux/report/name_text.h"

namespace {

// Notes claimant as a claimant of unit, when unit belongs to a directory.
void Claim(FsClaims* claims, uint32_t unit, uint32_t claimant) {
  auto found = claims->ofUnit.find(unit);
  if (found == claims->ofUnit.end()) return;
  std::vector<uint32_t>& who = found->second;
  if (who.empty() || who.back() != claimant) who.push_back(claimant);
}

// A file of the tree: its claimant and where its data lies.
struct ClaimedFile {
  uint32_t claimant;
  FsPlace place;
};

}  // namespace

uint32_t FsDirectoryKey(const FsVolume& volume, const FsPlace& place) {
  return volume.kind == FsKind::Fat ? place.unit : place.exfat.firstCluster;
}

bool ClaimFsTree(const FsVolume& volume, FsClaims* claims, std::string* problem) {
  *claims = FsClaims{};
  FsChainCache cache;
  std::vector<ClaimedFile> files;
  bool read = true;
  auto visit = [&](const FsWalkedDirectory& directory) {
    if (!read) return;
    const auto self = static_cast<uint32_t>(claims->claimants.size());
    claims->claimants.push_back(directory.path == u"/" ? directory.path : directory.path + u"/");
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
    for (const FsEntry& entry : directory.entries) {
      if (entry.folder) continue;
      files.push_back({static_cast<uint32_t>(claims->claimants.size()), entry.child});
      claims->claimants.push_back(FsChildPath(directory.path, entry.name));
    }
    claims->directories.emplace(FsDirectoryKey(volume, directory.place), std::move(claimed));
  };
  std::unordered_set<uint32_t> met;
  for (const uint32_t unit : FsSystemUnits(volume)) met.insert(unit);
  WalkFsTree(volume, u"/", FsRootPlace(volume), met, visit);
  if (!read) return false;
  std::vector<uint32_t> units;
  for (const ClaimedFile& file : files) {
    units.clear();
    if (!FsClaimedUnits(volume, file.place, &cache, &units, problem)) return false;
    for (const uint32_t unit : units) Claim(claims, unit, file.claimant);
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
