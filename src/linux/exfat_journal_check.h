// The checks of an exFAT run's journal against the volume before an undo writes: the shape of
// its records is exFAT's own, the rest is shared with FAT (journal_check.h).
#pragma once

#include <string>

#include "exfat/volume.h"
#include "linux/journal.h"
#include "platform/platform.h"

// Checks the journal at journalPath, read whole as journal, against the exFAT volume open as
// device (checked by CheckExfatJournalVolume) before anything is written:
//  - its format keeps the check values of what its run wrote (an earlier one is refused);
//  - every record names whole clusters of the cluster heap, none of them the allocation
//    bitmap's or the up-case table's, that are the leading clusters of one directory as the
//    volume describes it now: the root's FAT chain, or the clusters that a directory's stream
//    extension gives (contiguous for NoFatChain, else through the FAT), where that extension
//    stands in a directory found so from the root, on the volume now or in what a record of it
//    held or its run wrote; anything else refuses the whole journal, whatever is forced;
//  - every sector that a record names holds what the run found there or what it wrote, and
//    sector 0 the journal's copy or the zeros of the run's guard.
// With forceChanged the refusals of the first and the last point are lifted, and *overridden
// receives the line that says what was lifted. False with *problem.
bool CheckExfatJournalAgainstVolume(const std::string& journalPath, const JournalContents& journal,
                                    const ExfatVolume& volume, DeviceHandle device,
                                    bool forceChanged, std::string* overridden,
                                    std::string* problem);
