// The marks that tell whether a FAT volume needs a file system check before it is sorted: the
// dirty flag of the boot sector, the clean-shutdown bit of FAT[1] (which systems clear while the
// volume is mounted, so that a card pulled out without ejecting it keeps them so), the boot
// sector's signature, and FAT copies that disagree where a directory's chain is linked.
// Read-only.
#pragma once

#include <string>

#include "platform/posix/posix_layer.h"

// Looks at the FAT16 or FAT32 volume registered as drive: *finding receives, when the volume
// needs a check, the words of the first mark found ("the boot sector is marked dirty"), and is
// cleared when none is. A volume whose boot sector is no usable FAT16 or FAT32 one, or that does
// not fit in its file or device, gives no finding: the run refuses it on its own terms. False
// with *problem, one line, when a read inside the volume fails.
bool FindUncleanMarks(const RegisteredDrive& drive, std::string* finding, std::string* problem);
