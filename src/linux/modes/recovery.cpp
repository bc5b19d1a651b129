// Undo from a journal and repair of sector 0 (see recovery.h), through the volume device.
#include "linux/modes/recovery.h"

#include <cstring>
#include <vector>

#include "exfat/volume.h"
#include "linux/disk/medium.h"
#include "linux/journal/check.h"
#include "linux/journal/folder.h"
#include "linux/modes/exfat_modes.h"
#include "linux/modes/modes.h"
#include "platform/platform.h"
#include "platform/posix/posix_layer.h"

namespace {

// The sector that FAT32 formatters choose for the backup of the boot sector, and the sector
// sizes a boot sector may give.
constexpr uint32_t kBackupBootSector = 6;
constexpr uint32_t kSectorSizes[] = {512, 1024, 2048, 4096};

// Reads size bytes at offset of the volume; false with *problem.
bool ReadVolume(DeviceHandle device, uint64_t offset, uint8_t* buffer, uint32_t size,
                std::string* problem) {
  const bool read =
      SeekDevice(device, static_cast<int64_t>(offset)) && ReadDevice(device, buffer, size);
  if (!read)
    *problem = "the volume cannot be read at byte " + std::to_string(offset) + " (" +
               LastErrorWords() + ")";
  return read;
}

bool VolumeBytes(DeviceHandle device, uint64_t* bytes, std::string* problem) {
  const bool measured = DeviceSize(device, bytes);
  if (!measured) *problem = "the size of the volume cannot be had (" + LastErrorWords() + ")";
  return measured;
}

// Writes bytes at offset of the volume, flushes them to the medium and reads them back; false
// with *problem unless they read back as written.
bool WriteAndCompare(DeviceHandle device, uint64_t offset, const uint8_t* bytes, uint32_t size,
                     std::string* problem) {
  const bool written = SeekDevice(device, static_cast<int64_t>(offset)) &&
                       WriteDevice(device, bytes, size) && FlushDevice(device);
  if (!written) {
    *problem = "writing " + std::to_string(size) + " bytes at byte " + std::to_string(offset) +
               " failed (" + LastErrorWords() + ")";
    return false;
  }
  std::vector<uint8_t> back(size);
  if (!ReadVolume(device, offset, back.data(), size, problem)) return false;
  if (memcmp(back.data(), bytes, size) != 0) {
    *problem = "the " + std::to_string(size) + " bytes at byte " + std::to_string(offset) +
               " do not read back as they were written";
    return false;
  }
  return true;
}

// The most bytes that one put-back reads and compares at a time.
constexpr uint64_t kPutBackBytes = uint64_t{4} << 20;

// Puts count sectors from sector on back as original holds them: it reads them, and writes each
// run of sectors that differ, read back and compared; a sector that holds its original already
// is not written again. False with *problem.
bool PutBack(DeviceHandle device, uint64_t sector, const uint8_t* original, uint32_t count,
             uint32_t sectorSize, std::string* problem) {
  std::vector<uint8_t> now(uint64_t{count} * sectorSize);
  if (!ReadVolume(device, sector * sectorSize, now.data(), static_cast<uint32_t>(now.size()),
                  problem))
    return false;
  auto same = [&](uint32_t k) {
    return memcmp(now.data() + uint64_t{k} * sectorSize, original + uint64_t{k} * sectorSize,
                  sectorSize) == 0;
  };
  for (uint32_t k = 0; k < count;) {
    if (same(k)) {
      ++k;
      continue;
    }
    uint32_t end = k + 1;
    while (end < count && !same(end)) ++end;
    if (!WriteAndCompare(device, (sector + k) * sectorSize, original + uint64_t{k} * sectorSize,
                         (end - k) * sectorSize, problem))
      return false;
    k = end;
  }
  return true;
}

// Whether any of count sectors from sector on differs from original; false with *problem
// (and *differs unset) when they cannot be read.
bool DiffersFrom(DeviceHandle device, uint64_t sector, const uint8_t* original, uint32_t count,
                 uint32_t sectorSize, bool* differs, std::string* problem) {
  std::vector<uint8_t> now(uint64_t{count} * sectorSize);
  if (!ReadVolume(device, sector * sectorSize, now.data(), static_cast<uint32_t>(now.size()),
                  problem))
    return false;
  *differs = memcmp(now.data(), original, now.size()) != 0;
  return true;
}

// The records of the journal whose directories do not all hold their original contents now,
// in the order of the journal, and whether sector 0 differs from the journal's copy. A record or
// sector that cannot be read counts as one that differs: its put-back says why.
std::vector<size_t> RecordsToPutBack(const std::string& journalPath, const JournalContents& journal,
                                     DeviceHandle device, bool* sectorZeroDiffers) {
  std::vector<size_t> differing;
  const uint32_t sectorSize = journal.sectorSize;
  for (size_t i = 0; i < journal.records.size(); ++i) {
    const JournalRecord& record = journal.records[i];
    std::vector<uint8_t> contents;
    std::string why;
    bool differs = !ReadRecordContents(journalPath, record, &contents, &why);
    const uint32_t unitBytes = record.unitSectors * sectorSize;
    for (size_t u = 0; !differs && u < record.unitSector.size(); ++u)
      if (!DiffersFrom(device, record.unitSector[u], contents.data() + u * unitBytes,
                       record.unitSectors, sectorSize, &differs, &why))
        differs = true;
    if (differs) differing.push_back(i);
  }
  std::string why;
  if (!DiffersFrom(device, 0, journal.sector0.data(), 1, sectorSize, sectorZeroDiffers, &why))
    *sectorZeroDiffers = true;
  return differing;
}

// Finds the FAT32 backup of the boot sector at sector 6, in whichever sector size it names, that
// names itself as the backup and whose geometry fits the volume; false with *problem when there
// is none (or the volume cannot be measured).
bool FindBackupBootSector(DeviceHandle device, FILE* out, std::vector<uint8_t>* source,
                          std::string* problem) {
  uint64_t bytes = 0;
  if (!VolumeBytes(device, &bytes, problem)) return false;
  for (uint32_t size : kSectorSizes) {
    if (uint64_t{kBackupBootSector + 1} * size > bytes) break;
    std::vector<uint8_t> backup(size);
    std::string ignored;
    if (!ReadVolume(device, uint64_t{kBackupBootSector} * size, backup.data(), size, &ignored))
      continue;
    const BootSector copy = ClassifyBootSector(backup.data());
    if (copy.IsFat32() && copy.bytesPerSector == size && copy.backupSector == kBackupBootSector &&
        uint64_t{copy.totalSectors} * size <= bytes) {
      fprintf(out, "Found the backup boot sector at sector %u: %s.\n", kBackupBootSector,
              DescribeBootSector(copy).c_str());
      *source = std::move(backup);
      return true;
    }
  }
  *problem =
      "sector 0 holds no FAT boot sector, and sector " + std::to_string(kBackupBootSector) +
      " holds no FAT32 backup of one (a FAT12 or FAT16 volume keeps none); the journal of a run on "
      "this volume (--journal FILE) can restore it. Nothing was written.";
  return false;
}

// --repair-boot --journal of an exFAT run's journal: the journal's sector 0 written back over a
// main boot region that fails its checks, once the journal is found to be this volume's and the
// volume as its run left it; then the main boot region read back, whose checksum must hold.
bool RepairExfatSectorZero(DeviceHandle device, const std::string& volumeName,
                           const std::string& journalPath, const JournalContents& journal,
                           bool forceChanged, FILE* out, const ProblemSink& report,
                           std::string* problem) {
  const uint32_t sectorSize = journal.sectorSize;
  std::vector<uint8_t> region(size_t{kExfatBootRegionSectors} * sectorSize);
  const uint32_t regionBytes = static_cast<uint32_t>(region.size());
  uint64_t bytes = 0;
  std::string why;
  ExfatVolume volume;
  if (!VolumeBytes(device, &bytes, &why) ||
      !ReadVolume(device, 0, region.data(), regionBytes, &why)) {
    *problem = volumeName + ": " + why;
    return false;
  }
  if (CheckExfatBootRegion(region.data(), region.size(), bytes, &volume, &why)) {
    fprintf(out, "The boot region of %s is a sound exFAT boot region; nothing was written.\n",
            volumeName.c_str());
    return true;
  }
  std::string note, overridden;
  JournalVolume checked;
  if (!CheckJournalIdentity(journal, device, &checked, &why, &note) ||
      !CheckJournalAgainstVolume(journalPath, journal, checked, device, forceChanged, &overridden,
                                 &why)) {
    *problem = journalPath + ": " + why + "; nothing was written";
    return false;
  }
  if (!overridden.empty()) report(overridden);
  fprintf(out, "The journal %s holds sector 0 of this volume: %s.\n", journalPath.c_str(),
          DescribeExfatVolume(checked.exfatVolume).c_str());
  if (!WriteAndCompare(device, 0, journal.sector0.data(), sectorSize, &why)) {
    *problem = volumeName + ": sector 0: " + why;
    return false;
  }
  if (!ReadVolume(device, 0, region.data(), regionBytes, &why) ||
      !CheckExfatBootRegion(region.data(), region.size(), bytes, &volume, &why)) {
    *problem = volumeName +
               ": sector 0 is written back from the journal, but the main boot region "
               "does not check (" +
               why + "); --repair-boot without --journal brings it back from the backup";
    return false;
  }
  fprintf(out, "Sector 0 of %s is restored, and the boot region's checksum holds.\n",
          volumeName.c_str());
  return true;
}

}  // namespace

bool UndoJournal(const std::string& journalPath, const JournalContents& journal,
                 DeviceHandle device, FILE* out, const ProblemSink& report, bool* interrupted,
                 std::string* problem) {
  *interrupted = false;
  bool sectorZeroDiffers = false;
  const std::vector<size_t> differing =
      RecordsToPutBack(journalPath, journal, device, &sectorZeroDiffers);
  const size_t count = differing.size();
  const bool nothing = count == 0 && !sectorZeroDiffers;
  if (!nothing)
    fprintf(out, "Putting back %zu director%s%s from %s.\n", count, count == 1 ? "y" : "ies",
            sectorZeroDiffers ? " and sector 0" : "", journalPath.c_str());
  if (journal.tailDamaged)
    fprintf(out,
            "The last record of the journal (at byte %llu) is cut short, as a power cut leaves "
            "it: its directory had not been written yet, and the record is passed over.\n",
            static_cast<unsigned long long>(journal.tailOffset));
  if (!journal.ended)
    fprintf(out, "The journaled run did not come to its end: it was stopped or lost its power.\n");
  if (nothing) {
    fprintf(out,
            "The volume is already as it was before the journaled run: nothing was written.\n");
    return true;
  }
  uint32_t failed = 0;
  size_t putBack = 0;
  const uint32_t sectorSize = journal.sectorSize;
  for (size_t k = count; k-- > 0; ++putBack) {
    // An interruption ends the undo between two directories, each of them whole: the ones put
    // back so far are as they were, the others stay sorted, and sector 0 is written all the same.
    if (InterruptionPending()) break;
    const JournalRecord& record = journal.records[differing[k]];
    std::vector<uint8_t> contents;
    std::string why;
    if (!ReadRecordContents(journalPath, record, &contents, &why)) {
      report(why);
      ++failed;
      continue;
    }
    const uint32_t unitBytes = record.unitSectors * sectorSize;
    // Units that follow one another on the volume (a record's sectors, or clusters of a chain that
    // runs on) are put back together, so that a run of sectors is one write, flushed once.
    for (size_t u = 0, next = 0; u < record.unitSector.size(); u = next) {
      next = u + 1;
      while (next < record.unitSector.size() &&
             record.unitSector[next] ==
                 uint64_t{record.unitSector[next - 1]} + record.unitSectors &&
             (next - u + 1) * uint64_t{unitBytes} <= kPutBackBytes)
        ++next;
      if (PutBack(device, record.unitSector[u], contents.data() + u * unitBytes,
                  static_cast<uint32_t>((next - u) * record.unitSectors), sectorSize, &why))
        continue;
      report("record " + std::to_string(record.sequence) + ", sector " +
             std::to_string(record.unitSector[u]) + ": " + why);
      ++failed;
    }
  }
  std::string why;
  // Sector 0 is written only where it differs: PutBack reads it first.
  if (!PutBack(device, 0, journal.sector0.data(), 1, sectorSize, &why)) {
    report("sector 0: " + why);
    ++failed;
  }
  if (failed != 0) {
    *problem = "the volume could not be put back as it was: " + std::to_string(failed) +
               (failed == 1 ? " write" : " writes") +
               " failed. The journal is unchanged; run --undo again once the volume can be "
               "written.";
    return false;
  }
  if (putBack < count) {
    fprintf(out,
            "The undo was interrupted: %zu of %zu directories are put back, the others stay "
            "sorted, and sector 0 is restored. Run the same --undo again to finish it.\n",
            putBack, count);
    *interrupted = true;
    return true;
  }
  fprintf(out, "The volume is as it was before the journaled run.\n");
  return true;
}

bool RepairBootSector(DeviceHandle device, const std::string& volumeName,
                      const std::string* journalPath, const JournalContents* journal,
                      bool forceChanged, FILE* out, const ProblemSink& report,
                      std::string* problem) {
  if (journal != nullptr && IsExfatJournal(*journal))
    return RepairExfatSectorZero(device, volumeName, *journalPath, *journal, forceChanged, out,
                                 report, problem);
  std::string why;
  std::vector<uint8_t> sector0(kSectorSizes[0]);
  if (!ReadVolume(device, 0, sector0.data(), kSectorSizes[0], &why)) {
    *problem = volumeName + ": " + why;
    return false;
  }
  const BootSector now = ClassifyBootSector(sector0.data());
  if (now.IsFat()) {
    fprintf(out, "Sector 0 of %s is a FAT boot sector (%s); it is left alone.\n",
            volumeName.c_str(), DescribeBootSector(now).c_str());
    return true;
  }

  std::vector<uint8_t> source;
  if (journal != nullptr) {
    std::string note, overridden;
    JournalVolume checked;
    if (!CheckJournalIdentity(*journal, device, &checked, &why, &note) ||
        !CheckJournalAgainstVolume(*journalPath, *journal, checked, device, forceChanged,
                                   &overridden, &why)) {
      *problem = *journalPath + ": " + why + "; nothing was written";
      return false;
    }
    if (!overridden.empty()) report(overridden);
    fprintf(out, "The journal %s holds sector 0 of this volume: %s.\n", journalPath->c_str(),
            DescribeBootSector(journal->boot).c_str());
    source = journal->sector0;
  } else if (!FindBackupBootSector(device, out, &source, &why)) {
    *problem = volumeName + ": " + why;
    return false;
  }
  if (!WriteAndCompare(device, 0, source.data(), static_cast<uint32_t>(source.size()), &why)) {
    *problem = volumeName + ": sector 0: " + why;
    return false;
  }
  fprintf(out, "Sector 0 of %s is restored.\n", volumeName.c_str());
  return true;
}

namespace {

// The volume device that --undo and --repair-boot work through, opened once.
bool OpenRecoveryDevice(DeviceHandle* device, Problem* problem) {
  *device = OpenDevice(kDevicePath);
  if (*device != kInvalidDevice) return true;
  return Refuse(problem,
                "the volume cannot be opened (" + LastErrorWords() + "); nothing was written");
}

}  // namespace

bool UndoMode(const CommandLine& line, const RunVolume& held, const JournalContents& journal,
              const ProblemSink& report, int* status, Problem* problem) {
  DeviceHandle device = kInvalidDevice;
  if (!OpenRecoveryDevice(&device, problem)) return false;
  std::string why, note;
  bool done = false, interrupted = false;
  std::string overridden;
  const bool checked = JournalFitsVolume(line.undoJournal, journal, device, line.force.changed,
                                         &overridden, &why, &note);
  if (!checked) {
    Refuse(problem, line.undoJournal + ": " + why + "; nothing was written");
  } else {
    if (!overridden.empty()) report(overridden);
    if (!note.empty()) printf("%s\n", note.c_str());
    done = UndoJournal(line.undoJournal, journal, device, stdout, report, &interrupted, &why);
    if (!done) Refuse(problem, why);
  }
  // The volume is back as it was before a run that was cut off: that run no longer stops the
  // next one. Its journal stays where it is. A clone of the card that the run was made on holds
  // the same volume and passes the checks, but the card itself may still be torn: the note of a
  // run on another medium stays.
  std::string folder;
  if (done && !interrupted && !journal.ended && FindJournalFolder(false, &folder, &why)) {
    MediumIdentity noted;
    const MediumIdentity medium = IdentifyMedium(held.fd, held.name);
    if (FindNotedMedium(folder, journal.id, &noted) && OtherMedium(noted, medium))
      printf(
          "The journal %s was made on %s, and this is %s: its note stays, so that a run on that "
          "card is still stopped until its own undo.\n",
          line.undoJournal.c_str(), DescribeMedium(noted).c_str(), DescribeMedium(medium).c_str());
    else
      ForgetUnfinishedJournal(folder, journal.id);
  }
  CloseDevice(device);
  *status = interrupted ? kExitInterrupted + InterruptingSignal() : kExitDone;
  return done;
}

bool RepairMode(const CommandLine& line, const RunVolume& held, bool exfat,
                const JournalContents* journal, const ProblemSink& report, int* status,
                Problem* problem) {
  if (exfat) {
    int exfatStatus = kExitVolumeRefused;
    std::string why;
    const ExfatTarget target = ExfatTargetOf(held);
    const bool ran = RepairExfatBootRegion(target, stdout, &exfatStatus, &why);
    return TakeExfatOutcome(ran, exfatStatus, why, status, problem);
  }
  DeviceHandle device = kInvalidDevice;
  if (!OpenRecoveryDevice(&device, problem)) return false;
  std::string why;
  const bool repaired =
      RepairBootSector(device, line.operands[0], journal != nullptr ? &line.journal : nullptr,
                       journal, line.force.changed, stdout, report, &why);
  CloseDevice(device);
  if (!repaired) return Refuse(problem, why);
  *status = kExitDone;
  // On a whole disk, sector 0 of the partition is another sector of the disk.
  if (held.access.offset != 0)
    printf("%s%s is sector %llu of %s.\n", "Sector 0 of partition",
           held.partitionName.substr(std::string(", partition").size()).c_str(),
           static_cast<unsigned long long>(held.access.offset / held.diskSectorSize),
           held.name.c_str());
  return true;
}
