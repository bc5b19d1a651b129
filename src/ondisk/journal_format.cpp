/*
 * Flattens a parsed boot sector into the journal header's identity bytes through stores at fixed
 * offsets, with no I/O.
 */
#include "ondisk/journal_format.h"

#include <cstring>

#include "ondisk/bytes.h"

void PutJournalIdentity(uint8_t* identity, const BootSector& boot) {
  // Clearing first supplies the zeros for the early return and for bytes 25 to 27, which no later
  // store reaches.
  memset(identity, 0, kJournalIdentityBytes);
  if (!boot.IsFat()) return;
  Put32(identity, boot.serial);
  uint8_t* g = identity + 4;
  Put16(g, boot.bytesPerSector);
  g[2] = boot.sectorsPerCluster;
  g[3] = boot.fatCount;
  Put16(g + 4, boot.reservedSectors);
  Put16(g + 6, boot.rootEntries);
  Put32(g + 8, boot.totalSectors);
  Put32(g + 12, boot.sectorsPerFat);
  Put32(g + 16, boot.rootCluster);
  g[20] = boot.IsFat32() ? 1 : boot.IsFat12() ? 2 : 0;
}
