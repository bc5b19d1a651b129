// The checks that stand between a journal and the volume it is played back over (--undo, and
// --repair-boot --journal), made before anything is written. A journal is a file on the host:
// whoever can change it could otherwise have an undo write any sector of the card, and a card
// changed since the run, or another card, would lose what is newer than the run.
#pragma once

#include <string>
#include <vector>

#include "linux/journal.h"
#include "platform/platform.h"

// Checks the journal at journalPath, read whole as journal, against the volume open as device,
// whose size and boot sector CheckJournalVolume has found to be the journal's:
//  - its format keeps the check values of what its run wrote (an earlier one is refused);
//  - every record names a directory: the FAT16 root region, or whole clusters of the cluster
//    heap that are a leading part of one directory's chain as the volume's FAT describes it,
//    beginning at the root or at a cluster that a directory entry names (on the volume now, or
//    in what another record of the journal holds or its run wrote), itself in a directory found
//    so from the root, and whose first cluster, for a subdirectory, begins with its "." and ".."
//    entries on the volume now; anything else refuses the whole journal, whatever is forced;
//  - every sector that a record names holds what the run found there or what it wrote, and
//    sector 0 the journal's copy or the zeros of the run's guard (these only when the run wrote
//    a directory): a directory changed since the run, or another card, is refused.
// With forceChanged the refusals of the first and the last point are lifted, and *overridden
// receives the line that says what was lifted (empty when nothing was). False with *problem,
// in words that follow the journal's name.
bool CheckJournalAgainstVolume(const std::string& journalPath, const JournalContents& journal,
                               DeviceHandle device, bool forceChanged, std::string* overridden,
                               std::string* problem);

// The parts of these checks that every file system shares; the checks of what a record may name
// are each file system's own.

// Whether the journal's format keeps the check values of what its run wrote: false with
// *problem for an earlier one, unless forceChanged.
bool CheckJournalFormat(const JournalContents& journal, bool forceChanged, std::string* problem);

// What the sectors of one record held when the run found them, and hold now.
struct RecordSectors {
  std::vector<uint8_t> found;
  std::vector<uint8_t> now;
};
// Reads the contents of every record of the journal at journalPath and the sectors that it names
// as the volume holds them now, in the journal's order. False with *problem.
bool ReadJournalRecordsNow(const std::string& journalPath, const JournalContents& journal,
                           DeviceHandle device, std::vector<RecordSectors>* records,
                           std::string* problem);
// Whether every sector of every record holds what the run found there or what it wrote, and
// sector 0 the journal's copy or the run's zeros (these only when the journal has a record);
// paths gives each record's directory for the message. With forceChanged a change is no refusal,
// and *overridden receives the line that says what was lifted (empty when nothing was).
bool CheckJournalChanges(const JournalContents& journal, DeviceHandle device,
                         const std::vector<RecordSectors>& records,
                         const std::vector<std::string>& paths, bool forceChanged,
                         std::string* overridden, std::string* problem);
