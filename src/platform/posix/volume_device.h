// The one way of the POSIX side to the bytes of a volume: reads, writes and flushes at byte
// offsets from the volume's start, within its end, through the layer's read cache for a volume
// that the entry holds, and seen by the test build's faults and trace as the caller's kind of
// transfer. The seam's device calls (device.cpp) are positions over it; the listing stand-in's
// reader, the Linux program's look at the partition table and what a volume is, and the exFAT
// library's transfers (over the device calls) all come through it.
#pragma once

#include <cstdint>

#include "platform/posix/posix_layer.h"

// How the test build sees the transfers of a volume.
enum class VolumeWitness : uint8_t {
  DeviceCalls,  // each one a device call: faults are armed on it and the trace records it
  Listing,      // each read noted among the listing stand-in's reads (ListingReads)
  None,         // neither: the Linux program's own look at a disk before a run
};

// An open volume: the part of a file or device that it is, and how it is reached.
struct VolumeDevice {
  int fd = -1;
  bool ownFd = false;   // fd was opened for this volume and is closed with it
  char16_t letter = 0;  // the drive it is registered as (0: none)
  bool cached = false;  // reads go through the layer's read cache (a held volume)
  bool readOnly = false;
  VolumeWitness witness = VolumeWitness::None;
  uint64_t base = 0;  // bytes: where the volume begins in the file or device
  uint64_t size = 0;  // bytes of the volume
  // Bytes written since the last flush, from the start of the volume: [unflushedFrom,
  // unflushedTo), empty when the two are equal.
  uint64_t unflushedFrom = 0;
  uint64_t unflushedTo = 0;
  bool blockDevice = false;  // a block device, whose page cache a read back must pass
};

// Opens the registered volume as drive says: its descriptor when the entry registered
// one (read through the cache; nothing is opened or closed), else its path opened afresh
// (O_RDONLY with readOnly or a registration for reading only). False with errno set on failure,
// and nothing left open.
bool OpenVolumeDevice(const RegisteredDrive& drive, bool readOnly, VolumeWitness witness,
                      VolumeDevice* volume);
// The volume that access describes on fd, which stays the caller's, for the Linux program's own
// looks (VolumeWitness::None, no cache). False with errno set when fd cannot be measured; the
// volume is then of size 0.
bool VolumeOverDescriptor(int fd, const VolumeAccess& access, VolumeDevice* volume);
// Closes what OpenVolumeDevice opened for the volume.
void CloseVolumeDevice(VolumeDevice* volume);

// Transfers exactly size bytes at byte offset at of the volume; a transfer that would reach past
// its end, or that the medium cannot complete, fails. False with *code, Windows-numbered (and
// for VolumeWitness::DeviceCalls the last error set and the failure traced). A write drops the
// blocks it covers from the cache, and a write on a read-only volume is refused with access
// denied.
bool ReadVolumeBytes(const VolumeDevice& volume, uint64_t at, void* buffer, uint32_t size,
                     uint32_t* code);
bool WriteVolumeBytes(VolumeDevice* volume, uint64_t at, const void* buffer, uint32_t size,
                      uint32_t* code);
// ReadVolumeBytes from the medium itself, for a check of what a flushed write left there: never
// from the layer's cache (which keeps nothing of it either); on a block device the kernel's
// cached pages of the bytes are dropped first, and the bytes are read with O_DIRECT through a
// descriptor of their own when the device takes it (an image file's contents are what a read
// of the file gives). Counted in VolumeBytesReadBack.
bool ReadBackVolumeBytes(const VolumeDevice& volume, uint64_t at, void* buffer, uint32_t size,
                         uint32_t* code);
// Flushes what was written to stable storage, and then has the kernel drop its cached pages of
// it, so that a read of those bytes afterwards asks the medium. False with *code as above.
bool FlushVolumeDevice(VolumeDevice* volume, uint32_t* code);
// ReadVolumeBytes for the Linux program's looks, where only success counts.
bool ReadVolumeAt(const VolumeDevice& volume, uint64_t at, uint8_t* buffer, size_t size);
