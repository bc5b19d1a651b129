// Fuzzing of the tag readers: any bytes, taken as a whole file, are read without a read outside
// the file, without more bytes asked for than the budget, and with numbers that the same bytes
// give again when read a second time. The input's first byte, when it is above 0x80, makes
// the file that many KiB longer with zeros behind the input, so that sizes that reach far are
// met by a file that holds them.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tags/track_tags.h"

namespace {

void Fail(const char* what) {
  fprintf(stderr, "ReadTrackTags: %s\n", what);
  abort();
}

struct File {
  const std::vector<uint8_t>* bytes;
  uint64_t asked = 0;
};

bool Read(void* context, uint64_t at, uint8_t* buffer, uint32_t size) {
  auto* file = static_cast<File*>(context);
  if (at > file->bytes->size() || size > file->bytes->size() - at) Fail("a read outside the file");
  if (size == 0) Fail("an empty read");
  memcpy(buffer, file->bytes->data() + at, size);
  file->asked += size;
  return true;
}

TrackTags ReadAll(const std::vector<uint8_t>& bytes) {
  File file{&bytes};
  TagSource source;
  source.size = bytes.size();
  source.read = Read;
  source.context = &file;
  const TrackTags tags = ReadTrackTags(source);
  if (file.asked != tags.bytesRead) Fail("the bytes read are not those counted");
  if (file.asked > kTagReadBudget) Fail("more read than the budget");
  return tags;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> bytes(data, data + size);
  if (size > 0 && data[0] > 0x80) bytes.resize(size + (size_t{data[0]} - 0x80) * 1024, 0);
  const TrackTags first = ReadAll(bytes);
  const TrackTags second = ReadAll(bytes);
  if (first.track != second.track || first.disc != second.disc) Fail("two readings differ");
  return 0;
}
