// Placeholder: cluster arithmetic and chains (being built).
#include "sorter.h"

uint32_t SectorToCluster(int32_t sector) {
  return (static_cast<uint32_t>(sector) - static_cast<uint32_t>(volumeLayout.rootStart) -
          volumeLayout.rootSectors) /
             volumeLayout.sectorsPerCluster +
         2;
}
int32_t ClusterToSector(uint32_t cluster) {
  return static_cast<int32_t>(static_cast<uint32_t>(volumeLayout.rootStart) +
                              volumeLayout.rootSectors +
                              (cluster - 2) * volumeLayout.sectorsPerCluster);
}
bool IsDataCluster(uint32_t cluster) { return cluster >= 2 && cluster <= volumeLayout.lastCluster; }
uint32_t MaxDirectoryClusters() { return 1; }
bool NextClusterFat32(uint32_t, uint32_t*) { return false; }
bool NextClusterFat16(uint32_t, uint32_t*) { return false; }
bool IsEndOfChainFat32(uint32_t entry) { return entry > 0x0FFFFFEF; }
bool IsEndOfChainFat16(uint32_t entry) { return entry > 0xFFEF; }
uint32_t CountChainFat32(int32_t) { return 1; }
uint32_t CountChainFat16(int32_t) { return 1; }
ChainWalk StartChain(int32_t firstSector) { return {SectorToCluster(firstSector), 1}; }
ChainLink AdvanceChainFat32(ChainWalk*) { return ChainLink::ReadFailed; }
ChainLink AdvanceChainFat16(ChainWalk*) { return ChainLink::ReadFailed; }
