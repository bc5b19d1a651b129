// Fuzzing of whole sorting runs over exFAT volumes: each input is a list of byte changes to a
// volume of the tests' own exFAT writer (a tree that needs sorting everywhere, with deleted sets,
// directories with and without the FAT chain and a vendor entry), with the boot checksum made
// right again or not; the volume is written into a file in memory (a memfd) and the Linux
// program's exFAT run sorts it, in the order of names, dirty or not. For every input:
//   - no crash and no sanitizer report;
//   - nothing written outside the cluster heap: the boot regions and the FAT stay as they were;
//   - nothing invented: every entry in use in the heap after the run was one in use before it
//     (sets move whole and are never changed; what is dropped is dropped).
//
// An input: a byte of flags (bit 0: seal the main and backup boot regions after the changes),
// then changes of 5 bytes each, a byte offset (32-bit, little-endian, taken modulo the volume's
// size) and the byte written there.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "collation/collation.h"
#include "linux/modes/exfat_modes.h"
#include "support/exfat_image.h"

namespace {

using exfat_image::Entries;
using exfat_image::FileDescription;
using exfat_image::Image;

int volumeFd = -1;
Image base;

void Fail(const std::string& what) {
  fprintf(stderr, "exFAT run: %s\n", what.c_str());
  abort();
}

Entries Cat(std::initializer_list<Entries> parts) {
  Entries all;
  for (const Entries& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

Entries File(Image& image, const std::u16string& name, bool vendor = false) {
  FileDescription described = exfat_image::PutFile(image, name, "contents of a file");
  if (vendor) described.extra = exfat_image::VendorExtension(0x42);
  return exfat_image::FileSet(described);
}

Image BaseVolume() {
  Image image = exfat_image::NewImage(9, 0, 600, 2);
  const FileDescription deep = exfat_image::PutDirectory(
      image, u"Deep", 1, true,
      Cat({File(image, u"b"), exfat_image::Deleted(File(image, u"gone")), File(image, u"a")}));
  const FileDescription album = exfat_image::PutDirectory(
      image, u"Album", 3, true,
      Cat({File(image, u"Track 10.mp3"), File(image, u"Track 2.mp3", true),
           exfat_image::Deleted(File(image, u"x")), File(image, u"Track 1.mp3"),
           exfat_image::FileSet(deep)}),
      true);
  const FileDescription other = exfat_image::PutDirectory(
      image, u"another one", 1, false, Cat({File(image, u"z"), File(image, u"Émile")}));
  exfat_image::WriteDirectory(
      image, image.rootClusters,
      Cat({exfat_image::RootSystemEntries(image), File(image, u"readme"),
           exfat_image::FileSet(album), exfat_image::Deleted(File(image, u"old")),
           exfat_image::FileSet(other), exfat_image::GuidEntry(7), File(image, u"cover.jpg")}));
  return image;
}

uint32_t Get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// The entries in use (the in-use bit of their first byte set) of bytes from offset on, whole
// 32-byte entries, sorted.
std::vector<std::string> InUseEntries(const std::vector<uint8_t>& bytes, size_t offset) {
  std::vector<std::string> entries;
  for (size_t at = offset; at + exfat_image::kEntryBytes <= bytes.size();
       at += exfat_image::kEntryBytes) {
    if ((bytes[at] & 0x80) == 0) continue;
    entries.emplace_back(bytes.begin() + static_cast<long>(at),
                         bytes.begin() + static_cast<long>(at + exfat_image::kEntryBytes));
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* why = nullptr;
  if (!OpenCollation(&why)) Fail(std::string("no collation: ") + why);
  // The run's report goes to standard output: of no use here, and the fuzzer's own words go to
  // standard error.
  if (freopen("/dev/null", "w", stdout) == nullptr) Fail("cannot send the report to /dev/null");
  volumeFd = memfd_create("orvel-exfat", MFD_CLOEXEC);
  if (volumeFd < 0) Fail("cannot make the volume in memory");
  base = BaseVolume();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Image image = base;
  std::vector<uint8_t>& before = image.bytes;
  for (size_t at = 1; at + 5 <= size; at += 5)
    before[Get32(data + at) % before.size()] = data[at + 4];
  if (size > 0 && (data[0] & 1) != 0) exfat_image::Seal(image);
  if (ftruncate(volumeFd, 0) != 0 ||
      pwrite(volumeFd, before.data(), before.size(), 0) != static_cast<ssize_t>(before.size()))
    Fail("cannot write the volume");

  ExfatTarget target;
  target.name = "volume";
  target.fd = volumeFd;
  ExfatRunChoice choice;
  choice.forceDirty = true;
  int status = 0;
  std::string problem;
  RunResult result;
  SortExfatVolume(
      target, choice, [](const std::string&) {}, &status, &problem, &result);

  std::vector<uint8_t> after(before.size());
  if (pread(volumeFd, after.data(), after.size(), 0) != static_cast<ssize_t>(after.size()))
    Fail("cannot read the volume back");
  // The heap as the volume's own boot sector places it (before the changes, which may move it).
  const size_t heap = static_cast<size_t>(base.heapOffset) << base.sectorShift;
  if (!std::equal(before.begin(), before.begin() + static_cast<long>(heap), after.begin()))
    Fail("a byte in front of the cluster heap was written (boot region or FAT)");
  const std::vector<std::string> was = InUseEntries(before, heap);
  const std::vector<std::string> now = InUseEntries(after, heap);
  if (!std::includes(was.begin(), was.end(), now.begin(), now.end()))
    Fail("an entry in use after the run was not one before it");
  return 0;
}
