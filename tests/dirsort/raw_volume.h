// A FAT volume image read and patched in place by the tests of the on-disk directory code,
// with their own arithmetic (none of the sorter's), for fixtures that real tools cannot make:
// chains out of order, damaged chains, a root cluster other than 2. Only the bytes asked for
// are read, so that large sparse images stay cheap.
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

struct RawVolume {
  std::string path;
  bool fat32 = false;
  uint32_t bytesPerSector = 0, sectorsPerCluster = 0, reserved = 0, fats = 0, fatSize = 0;
  uint32_t rootStart = 0, rootSectors = 0, dataStart = 0, rootCluster = 0, totalSectors = 0;

  static RawVolume Load(const std::string& path) {
    RawVolume v;
    v.path = path;
    std::vector<uint8_t> b = v.Read(0, 512);
    auto u16 = [&](size_t at) { return static_cast<uint32_t>(b[at] | (b[at + 1] << 8)); };
    auto u32 = [&](size_t at) { return u16(at) | (u16(at + 2) << 16); };
    v.fat32 = memcmp(&b[82], "FAT3", 4) == 0;
    v.bytesPerSector = u16(11);
    v.sectorsPerCluster = b[13];
    v.reserved = u16(14);
    v.fats = b[16];
    v.fatSize = u16(22) != 0 ? u16(22) : u32(36);
    v.rootStart = v.reserved + v.fats * v.fatSize;
    v.rootSectors = v.fat32 ? 0 : (u16(17) * 32 + v.bytesPerSector - 1) / v.bytesPerSector;
    v.dataStart = v.rootStart + v.rootSectors;
    v.rootCluster = v.fat32 ? u32(44) : 0;
    v.totalSectors = u16(19) != 0 ? u16(19) : u32(32);
    return v;
  }

  std::vector<uint8_t> Read(uint64_t offset, size_t size) const {
    std::vector<uint8_t> out(size);
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(size));
    return out;
  }
  void Write(uint64_t offset, const std::vector<uint8_t>& data) const {
    std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(static_cast<std::streamoff>(offset));
    out.write(reinterpret_cast<const char*>(data.data()),
              static_cast<std::streamsize>(data.size()));
  }

  // One past the highest cluster number of the data region.
  uint32_t ClusterLimit() const { return (totalSectors - dataStart) / sectorsPerCluster + 2; }
  uint32_t ClusterBytes() const { return bytesPerSector * sectorsPerCluster; }
  uint32_t SectorOf(uint32_t cluster) const {
    return dataStart + (cluster - 2) * sectorsPerCluster;
  }
  uint64_t OffsetOf(uint32_t cluster) const {
    return static_cast<uint64_t>(SectorOf(cluster)) * bytesPerSector;
  }
  std::vector<uint8_t> Cluster(uint32_t cluster) const {
    return Read(OffsetOf(cluster), ClusterBytes());
  }
  void SetCluster(uint32_t cluster, const std::vector<uint8_t>& data) const {
    Write(OffsetOf(cluster), data);
  }

  uint32_t Fat(uint32_t cluster) const {
    const unsigned width = fat32 ? 4 : 2;
    std::vector<uint8_t> e = Read(uint64_t{reserved} * bytesPerSector + width * cluster, width);
    uint32_t value = 0;
    for (unsigned i = 0; i < width; ++i) value |= static_cast<uint32_t>(e[i]) << (8 * i);
    return value;
  }
  // Sets the entry in every copy of the FAT.
  void SetFat(uint32_t cluster, uint32_t value) const {
    const unsigned width = fat32 ? 4 : 2;
    std::vector<uint8_t> e(width);
    for (unsigned i = 0; i < width; ++i) e[i] = static_cast<uint8_t>(value >> (8 * i));
    for (uint32_t copy = 0; copy < fats; ++copy)
      Write((uint64_t{reserved} + uint64_t{copy} * fatSize) * bytesPerSector + width * cluster, e);
  }
  bool IsEnd(uint32_t entry) const { return fat32 ? entry >= 0x0FFFFFF8 : entry >= 0xFFF8; }

  std::vector<uint32_t> Chain(uint32_t first) const {
    std::vector<uint32_t> chain;
    for (uint32_t c = first; c >= 2 && chain.size() < 100000;) {
      chain.push_back(c);
      uint32_t next = Fat(c);
      if (IsEnd(next)) break;
      c = next;
    }
    return chain;
  }

  // Where the bytes of a directory (first cluster 0: the root) stand, in directory order:
  // (offset, size) pieces.
  std::vector<std::pair<uint64_t, uint32_t>> Pieces(uint32_t first) const {
    if (first == 0 && !fat32)
      return {{uint64_t{rootStart} * bytesPerSector, rootSectors * bytesPerSector}};
    if (first == 0) first = rootCluster;
    std::vector<std::pair<uint64_t, uint32_t>> pieces;
    for (uint32_t c : Chain(first)) pieces.push_back({OffsetOf(c), ClusterBytes()});
    return pieces;
  }
  std::vector<uint8_t> Directory(uint32_t first) const {
    std::vector<uint8_t> out;
    for (auto [offset, size] : Pieces(first)) {
      std::vector<uint8_t> piece = Read(offset, size);
      out.insert(out.end(), piece.begin(), piece.end());
    }
    return out;
  }
  // The image offset of byte `at` of directory first.
  uint64_t ImageOffset(uint32_t first, uint64_t at) const {
    for (auto [offset, size] : Pieces(first)) {
      if (at < size) return offset + at;
      at -= size;
    }
    return 0;
  }

  // The byte offset within Directory(first) of the live entry with the 11-byte name field, or
  // -1.
  long Find(uint32_t first, const char* field) const {
    std::vector<uint8_t> d = Directory(first);
    for (size_t at = 0; at + 32 <= d.size(); at += 32) {
      if (d[at] == 0) break;
      if (d[at + 11] != 0x0F && d[at] != 0xE5 && memcmp(&d[at], field, 11) == 0)
        return static_cast<long>(at);
    }
    return -1;
  }
  // The first cluster of the entry with the name field in directory first, or 0.
  uint32_t FirstCluster(uint32_t first, const char* field) const {
    long at = Find(first, field);
    if (at < 0) return 0;
    std::vector<uint8_t> e = Read(ImageOffset(first, static_cast<uint64_t>(at)), 32);
    return static_cast<uint32_t>(e[26] | (e[27] << 8) | (e[20] << 16) | (e[21] << 24));
  }
};
