// The order of tags: the numbers of each file read once from the volume, and the keys made of
// them for the exFAT run's order of entry sets (the sorter's, FAT's, are in tag_key.cpp).
#include "linux/modes/tag_order.h"

#include <map>
#include <utility>

#include "exfat/entry_sets.h"
#include "linux/report/name_text.h"
#include "ondisk/bytes.h"

namespace {

struct TagRun {
  const FsVolume* volume = nullptr;
  FsVolume ownVolume;  // the FAT volume that BeginFatTagOrder opened
  bool ownsVolume = false;
  ProblemSink report;
  FsChainCache chains;
  std::map<std::pair<uint32_t, uint64_t>, TrackTags> read;
};

TagRun tagRun;

bool ReadFromFile(void* context, uint64_t at, uint8_t* buffer, uint32_t bytes) {
  return ReadFsFile(static_cast<FsFileBytes*>(context), at, buffer, bytes);
}

void PutBig32(uint8_t* out, uint32_t value) {
  out[0] = static_cast<uint8_t>(value >> 24);
  out[1] = static_cast<uint8_t>(value >> 16);
  out[2] = static_cast<uint8_t>(value >> 8);
  out[3] = static_cast<uint8_t>(value);
}

}  // namespace

bool listShowsTags = false;

void BeginTagOrder(const FsVolume* volume, const ProblemSink& report) {
  EndTagOrder();
  tagRun.volume = volume;
  tagRun.report = report;
}

bool BeginFatTagOrder(const std::string& name, const ProblemSink& report, std::string* problem) {
  EndTagOrder();
  const RegisteredDrive* drive = RegisteredVolume(u'E');
  if (drive == nullptr || !OpenFatFs(*drive, name, &tagRun.ownVolume, problem)) return false;
  tagRun.ownsVolume = true;
  tagRun.volume = &tagRun.ownVolume;
  tagRun.report = report;
  return true;
}

bool TagVolumeIsFat32() {
  return tagRun.volume != nullptr && tagRun.volume->kind == FsKind::Fat &&
         tagRun.volume->fat.isFat32;
}

void EndTagOrder() {
  if (tagRun.ownsVolume) CloseFs(&tagRun.ownVolume);
  tagRun.ownsVolume = false;
  tagRun.volume = nullptr;
  tagRun.report = nullptr;
  tagRun.chains = FsChainCache{};
  tagRun.read.clear();
}

TrackTags TagsOfFile(const FsFileAt& file, const std::u16string& name) {
  if (tagRun.volume == nullptr || file.size == 0) return TrackTags{};
  const auto place = std::make_pair(file.firstCluster, file.size);
  const auto known = tagRun.read.find(place);
  if (known != tagRun.read.end()) return known->second;
  FsFileBytes opened;
  std::string why;
  TrackTags tags;
  if (!OpenFsFile(*tagRun.volume, file, &tagRun.chains, &opened, &why)) {
    if (tagRun.report)
      tagRun.report("warning: " + ShownName(name) + ": " + why +
                    "; it is ordered as a file without tags");
  } else {
    TagSource source;
    source.size = file.size;
    source.read = ReadFromFile;
    source.context = &opened;
    tags = ReadTrackTags(source);
    if (tags.readFailed && tagRun.report)
      tagRun.report("warning: " + ShownName(name) +
                    ": its data cannot be read; it is ordered as a file without tags");
  }
  tagRun.read.emplace(place, tags);
  return tags;
}

void PutTagKeyBytes(const TrackTags& tags, uint8_t* out) {
  out[0] = tags.track != 0 ? 0 : 1;
  PutBig32(out + 1, tags.track != 0 ? (tags.disc != 0 ? tags.disc : 1) : 0);
  PutBig32(out + 5, tags.track);
}

std::vector<uint8_t> ExfatTagPrefix(const uint8_t* set, uint32_t count) {
  std::vector<uint8_t> prefix(kTagKeyBytes, 0);
  TrackTags tags;
  if (count >= 2) {
    const uint8_t* stream = set + kExfatEntryBytes;
    FsFileAt file;
    file.firstCluster = Get32(stream + kExfatFirstClusterOffset);
    file.size = Get64(stream + kExfatDataLengthOffset);
    file.validLength = Get64(stream + kExfatValidDataLengthOffset);
    file.noFatChain = (stream[kExfatSecondaryFlagsOffset] & kExfatNoFatChainFlag) != 0;
    std::u16string name;
    const uint32_t units = stream[kExfatNameLengthOffset];
    for (uint32_t k = 2; k < count && name.size() < units; ++k) {
      const uint8_t* entry = set + k * kExfatEntryBytes;
      for (uint32_t u = 0; u < kExfatNameUnitsPerEntry && name.size() < units; ++u)
        name.push_back(static_cast<char16_t>(Get16(entry + kExfatNameUnitsOffset + 2 * u)));
    }
    tags = TagsOfFile(file, name);
  }
  PutTagKeyBytes(tags, prefix.data());
  return prefix;
}

std::string TagWords(const TrackTags& tags) {
  if (tags.track == 0) return "[no tags]";
  std::string words = "[";
  if (tags.disc != 0) words += "disc " + std::to_string(tags.disc) + ", ";
  return words + "track " + std::to_string(tags.track) + ", " + TagKindName(tags.from) + "]";
}
