// --unmount: the mounts of a volume taken away before the run, as a desktop's file manager takes
// them (udisks over the system bus, driven through its udisksctl command), and those of udisks
// put back after the run.
#pragma once

#include <string>

// Unmounts every mount of the volume at path (itself, or the partitions of a whole disk), or,
// when path is a mount point, the mount there; *volume receives the volume to run on: path
// itself, or the device mounted at the mount point. A FUSE mount is unmounted with umount2 as
// root, else with fusermount3 -u; any other through udisks (udisksctl unmount -b DEVICE) when
// udisks knows the device, else with umount2 as root. Each unmount is said on standard output,
// and the device is waited for until no mount and no other program (a FUSE driver ending) holds
// it. False with *problem; what was unmounted before stays noted for MountBack.
bool UnmountVolume(const std::string& path, std::string* volume, std::string* problem);
// Mounts back through udisks (udisksctl mount -b DEVICE) what UnmountVolume unmounted through it,
// and says where; says of the others that they stay unmounted. With keep false nothing is
// mounted back: the run did not end cleanly, and may have left the volume to be undone first.
// Nothing when nothing was unmounted.
void MountBack(bool keep);
