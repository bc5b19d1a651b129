// The bytes of a file on the volume, read from its clusters as its directory entry places them:
// FAT's cluster chain, exFAT's stream extension (contiguous under NoFatChain, zeros past its
// ValidDataLength). Only reads; no system call.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fs/fs.h"

// A file opened for reading: its clusters in order, as many as its size needs.
struct FsFileBytes {
  const FsVolume* volume = nullptr;
  std::vector<uint32_t> clusters;
  uint64_t size = 0;
  uint64_t validLength = 0;
  uint32_t bytesPerCluster = 0;
  uint64_t bytesRead = 0;  // what was asked of the volume for it
  uint32_t reads = 0;
  // exFAT: a handle on the same volume that reads past the layer's read cache (null: the
  // volume's own device). FAT reads past the cache through the volume's own device.
  const VolumeDevice* direct = nullptr;
};

// Finds the clusters of the file at file: as many as its size needs. False with *problem, a
// few words, when the chain loops, leaves the data region or ends before the size ("its cluster
// chain ends after 3 of its 5 clusters"), or the FAT cannot be read. cache keeps FAT's blocks
// for the files after it.
bool OpenFsFile(const FsVolume& volume, const FsFileAt& file, FsChainCache* cache,
                FsFileBytes* opened, std::string* problem);

// Reads bytes bytes at offset at of the file (within its size) into buffer, one transfer for
// each run of consecutive clusters; bytes past the valid length read as zeros. FAT's reads pass
// by the volume's read cache, so that file data does not push out the directories and the FAT.
// False when a transfer fails.
bool ReadFsFile(FsFileBytes* file, uint64_t at, uint8_t* buffer, uint32_t bytes);

// Where the first bytes bytes of the file lie on the volume (bytes from its start) into *at,
// when they lie in consecutive clusters; false when they do not, or the file has no clusters.
bool FsFileHeadAt(const FsFileBytes& file, uint32_t bytes, uint64_t* at);

// Reads bytes bytes at offset at of the volume that file lies on into buffer, in one transfer
// past the read cache, as ReadFsFile reads the file's clusters. False when the transfer fails.
bool ReadFsVolumeBytes(const FsFileBytes& file, uint64_t at, uint8_t* buffer, uint32_t bytes);
