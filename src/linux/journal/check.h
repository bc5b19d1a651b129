// The checks that stand between a journal and the volume it is played back over (--undo, and
// --repair-boot --journal), made before anything is written: that the journal is this volume's,
// and that every record names a directory and holds what its run found or wrote there. A journal
// is a file on the host: whoever can change it could otherwise have an undo write any sector of
// the card, and a card changed since the run, or another card, would lose what is newer than the
// run. FAT12, FAT16, FAT32 and exFAT runs' journals go through the same checks.
#pragma once

#include <string>
#include <vector>

#include "exfat/volume.h"
#include "linux/journal/journal.h"
#include "platform/platform.h"

// Whether a journal was made on an exFAT volume: its copy of sector 0 names itself exFAT.
bool IsExfatJournal(const JournalContents& journal);

// Whether now, sector 0 of a volume, holds the journal's copy of it but for the bits that mark a
// volume not cleanly unmounted (FAT's dirty bit at byte 37 or 65, exFAT's VolumeFlags): a mount
// since the run may have set them, and they tell nothing of which volume it is.
bool SameSectorZeroButDirtyBits(const JournalContents& journal, const std::vector<uint8_t>& now);
// Whether the volume open as device, the journal's, is marked as not cleanly unmounted where the
// journal's file system marks it, as the check before writing finds it: FAT's dirty bit, or FAT[1]
// without its clean-shutdown bit; exFAT's VolumeDirty flag. False when it cannot be read.
bool MarkedNotCleanlyUnmounted(const JournalContents& journal, DeviceHandle device);

// The volume that a journal was found to belong to, as its record checks read it.
struct JournalVolume {
  bool exfat = false;       // an exFAT run's journal (IsExfatJournal)
  ExfatVolume exfatVolume;  // exFAT: the volume's geometry, its boot region with the journal's
                            // sector 0; FAT reads its geometry from the journal's copy of sector 0
};

// Checks that the journal belongs to the volume open as device: the volume's size in sectors,
// and then, for a FAT run, either its sector 0 (a FAT boot sector with the journal's serial
// number and geometry) or, when sector 0 holds no boot sector, the first FAT entry and the FAT32
// backup boot sector; for an exFAT run, a main boot region that the journal's sector 0 makes
// whole (its checksum over sectors 0 to 10 holds). Whether sector 0 may be written over is for
// CheckJournalAgainstVolume. False with *problem; *note receives a line to show when sector 0 is
// not the journal's, *volume what the record checks read of the volume.
bool CheckJournalIdentity(const JournalContents& journal, DeviceHandle device,
                          JournalVolume* volume, std::string* problem, std::string* note);

// Checks the journal at journalPath, read whole as journal, against the volume open as device,
// which CheckJournalIdentity has found to be the journal's (as volume):
//  - its format keeps the check values of what its run wrote (an earlier one is refused);
//  - every record names a directory: units inside clusters of the cluster heap (or, on FAT12/FAT16,
//    inside the root region, from its start) that belong to one directory as the volume describes
//    it now, the first unit at the start of its first cluster and the others in the order of its
//    clusters (whole clusters, or the sectors that the run changed), found from the root through
//    the entries that name directories (on the volume now, or in what another record of the
//    journal held or its run wrote). FAT: the chain through the
//    FAT, a subdirectory's first cluster beginning with its "." and ".." entries on the volume
//    now, and the way up to the root through the ".." entries; exFAT: the root's FAT chain or
//    the clusters that a stream extension gives (contiguous for NoFatChain, else through the
//    FAT), none of them the allocation bitmap's or the up-case table's. Anything else refuses
//    the whole journal, whatever is forced;
//  - every sector that a record names holds what the run found there or what it wrote, and
//    sector 0 the journal's copy (but for its dirty bits) or the zeros of the run's guard (these
//    only when the run wrote a directory): a directory changed since the run, or another card, is
//    refused.
// With forceChanged the refusals of the first and the last point are lifted, and *overridden
// receives the line that says what was lifted (empty when nothing was). False with *problem,
// in words that follow the journal's name.
bool CheckJournalAgainstVolume(const std::string& journalPath, const JournalContents& journal,
                               const JournalVolume& volume, DeviceHandle device, bool forceChanged,
                               std::string* overridden, std::string* problem);
// Whether the volume open as device, which the journal at journalPath (read whole as journal)
// has been checked against, holds in every sector that the journal names what its run found
// there, and sector 0 as the run found it but for its dirty bits: nothing that run wrote is on
// it, as on a clone of its card made before the run.
bool VolumeHoldsWhatTheRunFound(const std::string& journalPath, const JournalContents& journal,
                                DeviceHandle device);
