// The file-system interface: each call handed to the side of the volume's file system.
#include "fs/fs.h"

#include "fs/exfat/exfat_fs.h"
#include "fs/fat/fat_fs.h"

bool OpenFatFs(const RegisteredDrive& drive, const std::string& name, FsVolume* volume,
               std::string* problem) {
  return OpenFatSide(drive, name, volume, problem);
}

bool OpenExfatFs(const ExfatDevice& device, const std::string& name, FsVolume* volume,
                 std::string* problem) {
  return OpenExfatSide(device, name, volume, problem);
}

void CloseFs(FsVolume* volume) {
  // Only the FAT side is closed; for an exFAT volume the call does nothing.
  if (volume->kind == FsKind::Fat) CloseFatSide(volume);
}

FsDescription DescribeFs(const FsVolume& volume) {
  // Only Fat is tested for, here and in the calls below, so a further FsKind would be handled as
  // exFAT.
  return volume.kind == FsKind::Fat ? DescribeFatSide(volume) : DescribeExfatSide(volume);
}

bool JudgeFs(const FsVolume& volume, std::vector<FsFinding>* findings, std::string* problem) {
  if (volume.kind == FsKind::Fat) return JudgeFatSide(volume, findings, problem);
  // The exFAT side returns no failure, so the result is true and *problem stays as it was. True
  // means that the look was finished, not that findings is empty.
  JudgeExfatSide(volume, findings);
  return true;
}

bool LoadFsRoot(FsVolume* volume, std::string* problem) {
  // FAT answers true without reading anything and leaves volume->root as it was.
  return volume->kind == FsKind::Fat || LoadExfatRoot(volume, problem);
}

FsPlace FsRootPlace(const FsVolume& volume) {
  return volume.kind == FsKind::Fat ? FatRootPlace(volume) : ExfatRootFsPlace(volume);
}

std::vector<uint32_t> FsSystemUnits(const FsVolume& volume) {
  if (volume.kind == FsKind::Fat) return {};
  return ExfatSystemUnits(volume);
}

bool FsClaimedUnits(const FsVolume& volume, const FsPlace& place, FsChainCache* cache,
                    std::vector<uint32_t>* units, std::string* problem) {
  // cache serves the FAT side alone; exFAT is not given it.
  return volume.kind == FsKind::Fat ? FatClaimedUnits(volume, place, cache, units, problem)
                                    : ExfatClaimedUnits(volume, place, units, problem);
}

bool ReadFsDirectory(const FsVolume& volume, const FsPlace& place, FsDirectoryRead* read,
                     std::string* problem, bool fileNames) {
  // fileNames stops here for exFAT, whose side is not told whether names are wanted.
  return volume.kind == FsKind::Fat ? ReadFatDirectory(volume, place, read, problem, fileNames)
                                    : ReadExfatFsDirectory(volume, place, read, problem);
}

bool LookUpFsName(FsVolume* volume, const std::u16string& path, const FsPlace& place,
                  const std::u16string& component, FsEntry* found, std::string* problem) {
  // exFAT needs the volume itself, because its first look for a name fills the up-case table kept
  // there; FAT is passed a reference.
  return volume->kind == FsKind::Fat
             ? LookUpFatName(*volume, path, place, component, found, problem)
             : LookUpExfatName(volume, path, place, component, found, problem);
}
