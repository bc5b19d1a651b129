// The disc and track numbers that an audio file's tags carry: ID3v2.2/2.3/2.4 and ID3v1.1, APEv2,
// FLAC's and Ogg Vorbis/Opus's Vorbis comments, and MP4's trkn and disk. The readers are bounded
// and never trust a size they have not checked: they ask a source for byte ranges of the file,
// skip pictures by their sizes without reading them, and stop at a budget of bytes read or at
// the first size that does not fit. No system call.
#pragma once

#include <cstdint>

// A file's bytes as the readers ask for them: read fills buffer with the bytes bytes at offset at
// of the file (at + bytes within size), false when they cannot be had.
struct TagSource {
  uint64_t size = 0;
  bool (*read)(void* context, uint64_t at, uint8_t* buffer, uint32_t bytes) = nullptr;
  void* context = nullptr;
};

// The most bytes of one file that the readers ask for: the head, the tail, and what a frame or
// atom that lies behind a skipped picture needs.
constexpr uint32_t kTagReadBudget = 160 * 1024;
// The smallest first read of a file that the readers make (less only at the file's end), so that
// the frames that follow a tag's header come with it in the common case; and the smallest of the
// reads after it (behind a skipped picture, at the tail), which need only a frame or two.
constexpr uint32_t kTagReadChunk = 4096;
constexpr uint32_t kTagFollowingChunk = 1024;

// The tag that gave a number.
enum class TagKind : uint8_t { None, Id3v2, Id3v1, Ape, Flac, Ogg, Mp4 };

struct TrackTags {
  uint32_t track = 0;  // 0: none (a tag without a number, or "0")
  uint32_t disc = 0;   // 0: none
  TagKind from = TagKind::None;
  uint64_t bytesRead = 0;   // what the source was asked for
  uint32_t reads = 0;       // how many times
  bool readFailed = false;  // the source could not give a range it was asked for
};

// Reads the track and disc numbers of the file that source gives. The first tag that carries a
// track number gives both (the disc from the same tag, else from any other read): FLAC's
// comments before an ID3v2 tag in front of them; ID3v2 at the head before APEv2 and ID3v1 at the
// tail, which are read only when the head gives no track. A file that holds no tag, or whose
// tags are damaged, gives zeros.
TrackTags ReadTrackTags(const TagSource& source);

// The number at the start of a tag's text, "3", "03", " 3/12" alike: the digits after blanks,
// 0 when there are none or the number is larger than a track can be.
uint32_t LeadingNumber(const char* text, uint32_t length);

// The name of a kind ("ID3v2", "APEv2", ...), for the listing.
const char* TagKindName(TagKind kind);
