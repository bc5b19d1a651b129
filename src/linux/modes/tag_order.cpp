// The order of tags: the numbers of each file read once from the volume, and the keys made of
// them for the exFAT run's order of entry sets (the sorter's, FAT's, are in tag_key.cpp).
#include "linux/modes/tag_order.h"

#include <algorithm>
#include <map>
#include <utility>

#include "exfat/entry_sets.h"
#include "fs/tree_walk.h"
#include "linux/modes/start_directory.h"
#include "linux/report/name_text.h"
#include "ondisk/bytes.h"
#include "platform/platform.h"

namespace {

// The bytes between two files' heads below which one read takes both, and the most that one read
// takes: a card's read costs about what 10 KiB of its transfer cost, so a longer gap is read in
// less time by two reads than by one.
constexpr uint64_t kMergeGapBytes = 8 * 1024;
constexpr uint64_t kMergedReadBytes = 1024 * 1024;

// What was read of a file: its numbers, and the warning to say once when the sorter meets it.
struct KnownTags {
  TrackTags tags;
  std::string warning;  // "" when none; else the words behind the file's name
};

struct TagRun {
  const FsVolume* volume = nullptr;
  const VolumeDevice* direct = nullptr;
  FsVolume ownVolume;  // the FAT volume that BeginFatTagOrder opened
  bool ownsVolume = false;
  ProblemSink report;
  FsChainCache chains;
  std::map<std::pair<uint32_t, uint64_t>, KnownTags> read;
};

TagRun tagRun;

// A file for the readers: its head as read ahead (headBytes of them, none when not), else its
// clusters.
struct FileSource {
  FsFileBytes* file = nullptr;
  const uint8_t* head = nullptr;
  uint64_t headBytes = 0;
};

bool ReadFromFile(void* context, uint64_t at, uint8_t* buffer, uint32_t bytes) {
  const auto* source = static_cast<const FileSource*>(context);
  if (at <= source->headBytes && bytes <= source->headBytes - at) {
    std::copy_n(source->head + at, bytes, buffer);
    return true;
  }
  return ReadFsFile(source->file, at, buffer, bytes);
}

std::pair<uint32_t, uint64_t> PlaceOf(const FsFileAt& file) {
  return std::make_pair(file.firstCluster, file.size);
}

// Reads the numbers of the file opened, whose first headBytes bytes are at head.
KnownTags ReadKnownTags(FsFileBytes* opened, const uint8_t* head, uint64_t headBytes) {
  FileSource from;
  from.file = opened;
  from.head = head;
  from.headBytes = headBytes;
  TagSource source;
  source.size = opened->size;
  source.read = ReadFromFile;
  source.context = &from;
  KnownTags known;
  known.tags = ReadTrackTags(source);
  if (known.tags.readFailed)
    known.warning = "its data cannot be read; it is ordered as a file without tags";
  return known;
}

// Opens the file at file for reading its tags; false with the warning in *known.
bool OpenForTags(const FsFileAt& file, FsFileBytes* opened, KnownTags* known) {
  std::string why;
  if (!OpenFsFile(*tagRun.volume, file, &tagRun.chains, opened, &why)) {
    known->warning = why + "; it is ordered as a file without tags";
    return false;
  }
  opened->direct = tagRun.direct;
  return true;
}

// A file whose head one read of the files beside it takes: its bytes at [at, at + bytes) of the
// volume, the first bytes of its head (the rest, past its valid length, zeros).
struct AheadFile {
  std::pair<uint32_t, uint64_t> place;
  FsFileBytes opened;
  uint64_t at = 0;
  uint32_t bytes = 0;
  uint32_t headBytes = 0;
};

// Reads the heads of files in one transfer and their numbers, into the run's numbers. When the
// transfer fails, each is read on its own.
void ReadAhead(std::vector<AheadFile>* files) {
  if (files->empty()) return;
  const uint64_t from = files->front().at;
  uint64_t to = from;
  for (const AheadFile& file : *files) to = std::max(to, file.at + file.bytes);
  std::vector<uint8_t> bytes(to - from);
  const bool read = ReadFsVolumeBytes(files->front().opened, from, bytes.data(),
                                      static_cast<uint32_t>(to - from));
  std::vector<uint8_t> head;
  for (AheadFile& file : *files) {
    head.assign(file.headBytes, 0);
    if (read) std::copy_n(bytes.data() + (file.at - from), file.bytes, head.data());
    tagRun.read.emplace(file.place, ReadKnownTags(&file.opened, read ? head.data() : nullptr,
                                                  read ? file.headBytes : 0));
  }
  files->clear();
}

void PutBig32(uint8_t* out, uint32_t value) {
  out[0] = static_cast<uint8_t>(value >> 24);
  out[1] = static_cast<uint8_t>(value >> 16);
  out[2] = static_cast<uint8_t>(value >> 8);
  out[3] = static_cast<uint8_t>(value);
}

}  // namespace

bool listShowsTags = false;

void BeginTagOrder(const FsVolume* volume, const ProblemSink& report, const VolumeDevice* direct) {
  EndTagOrder();
  tagRun.volume = volume;
  tagRun.direct = direct;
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
  tagRun.direct = nullptr;
  tagRun.report = nullptr;
  tagRun.chains = FsChainCache{};
  tagRun.read.clear();
}

void ReadTagsInPlaceOrder(const FsPlace* start, bool dotFolders) {
  if (tagRun.volume == nullptr) return;
  const FsVolume& volume = *tagRun.volume;
  // The files' places alone, a few bytes each: the heads are read in their order.
  std::vector<FsFileAt> files;
  const std::vector<uint32_t> system = FsSystemUnits(volume);
  WalkFsTree(
      volume, u"/", start != nullptr ? *start : FsRootPlace(volume),
      std::unordered_set<uint32_t>(system.begin(), system.end()),
      [&](const FsWalkedDirectory& directory) {
        for (const FsEntry& entry : directory.entries)
          if (!entry.folder && entry.file.size != 0 && entry.file.firstCluster != 0)
            files.push_back(entry.file);
      },
      [dotFolders](const FsEntry& folder) { return dotFolders || !PassedOverByName(folder.name); },
      false);
  std::sort(files.begin(), files.end(),
            [](const FsFileAt& a, const FsFileAt& b) { return PlaceOf(a) < PlaceOf(b); });
  std::vector<AheadFile> merged;
  uint64_t mergedEnd = 0;
  for (const FsFileAt& file : files) {
    // A signal noted ends the reading ahead; the run stops before its first directory.
    if (InterruptionPending()) break;
    if (tagRun.read.count(PlaceOf(file)) != 0) continue;
    AheadFile ahead;
    ahead.place = PlaceOf(file);
    KnownTags known;
    if (!OpenForTags(file, &ahead.opened, &known)) {
      tagRun.read.emplace(PlaceOf(file), known);
      continue;
    }
    ahead.headBytes = static_cast<uint32_t>(std::min<uint64_t>(kTagReadChunk, file.size));
    ahead.bytes =
        static_cast<uint32_t>(std::min<uint64_t>(ahead.headBytes, ahead.opened.validLength));
    if (ahead.bytes == 0 || !FsFileHeadAt(ahead.opened, ahead.bytes, &ahead.at)) {
      tagRun.read.emplace(PlaceOf(file), ReadKnownTags(&ahead.opened, nullptr, 0));
      continue;
    }
    if (!merged.empty() && (ahead.at < merged.front().at || ahead.at > mergedEnd + kMergeGapBytes ||
                            ahead.at + ahead.bytes - merged.front().at > kMergedReadBytes))
      ReadAhead(&merged);
    if (merged.empty()) mergedEnd = 0;
    mergedEnd = std::max(mergedEnd, ahead.at + ahead.bytes);
    merged.push_back(std::move(ahead));
  }
  ReadAhead(&merged);
}

TrackTags TagsOfFile(const FsFileAt& file, const std::u16string& name) {
  if (tagRun.volume == nullptr || file.size == 0) return TrackTags{};
  auto known = tagRun.read.find(PlaceOf(file));
  if (known == tagRun.read.end()) {
    KnownTags tags;
    FsFileBytes opened;
    if (OpenForTags(file, &opened, &tags)) tags = ReadKnownTags(&opened, nullptr, 0);
    known = tagRun.read.emplace(PlaceOf(file), tags).first;
  }
  // A warning is said once, when the sorter first meets the file.
  if (!known->second.warning.empty() && tagRun.report)
    tagRun.report("warning: " + ShownName(name) + ": " + known->second.warning);
  known->second.warning.clear();
  return known->second.tags;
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
