// The tag readers. Every read goes through one bounded reader (Fetch), which keeps the range it
// read last and charges each read to the file's budget; a tag's structure is walked by its sizes,
// each checked against what holds it before anything behind it is asked for.
#include "tags/track_tags.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

// The ID3v1 tag: the last 128 bytes of the file; ID3v1.1 keeps the track in its comment's last
// byte behind a zero.
constexpr uint32_t kId3v1Bytes = 128;
constexpr uint32_t kId3v1ZeroOffset = 125;
constexpr uint32_t kId3v1TrackOffset = 126;
// ID3v2: a 10-byte header (and a 10-byte footer in 2.4); frames of 6 (2.2) or 10 bytes of header.
constexpr uint32_t kId3v2HeaderBytes = 10;
constexpr uint8_t kId3v2Unsynchronised = 0x80;
constexpr uint8_t kId3v2Extended = 0x40;  // in 2.2: compressed, which no reader knows
constexpr uint8_t kId3v2Footer = 0x10;
// Frame format flags (the second flag byte): 2.3 and 2.4.
constexpr uint8_t kId3v23Compressed = 0x80;
constexpr uint8_t kId3v23Encrypted = 0x40;
constexpr uint8_t kId3v23Grouped = 0x20;
constexpr uint8_t kId3v24Grouped = 0x40;
constexpr uint8_t kId3v24Compressed = 0x08;
constexpr uint8_t kId3v24Encrypted = 0x04;
constexpr uint8_t kId3v24Unsynchronised = 0x02;
constexpr uint8_t kId3v24LengthIndicator = 0x01;
// The bytes of a text frame or value that a number can need.
constexpr uint32_t kTextBytes = 256;
// An ID3v2.3 tag that is unsynchronised whole is read into memory up to this size.
constexpr uint32_t kUnsynchronisedTagBytes = 64 * 1024;
// APEv2: a 32-byte footer at the end of the file or in front of an ID3v1 tag.
constexpr uint32_t kApeFooterBytes = 32;
constexpr uint32_t kApeSizeOffset = 12;   // 32-bit: items and footer
constexpr uint32_t kApeCountOffset = 16;  // 32-bit
constexpr uint32_t kApeItemTypeMask = 0x06;
constexpr uint32_t kApeKeyLimit = 255;
// Vorbis comments: the most fields looked at (a file holds a few dozen).
constexpr uint32_t kVorbisFieldLimit = 10000;
// FLAC: metadata blocks behind "fLaC", each behind a 4-byte header.
constexpr uint8_t kFlacLastBlock = 0x80;
constexpr uint8_t kFlacVorbisComment = 4;
// Ogg: a page header of 27 bytes and its segment table; the pages walked to find one packet.
constexpr uint32_t kOggHeaderBytes = 27;
constexpr uint32_t kOggSegmentsOffset = 26;
constexpr uint32_t kOggSerialOffset = 14;
constexpr uint32_t kOggPageLimit = 1024;

struct Reader {
  const TagSource* source = nullptr;
  std::vector<uint8_t> window;
  uint64_t windowAt = 0;
  uint64_t spent = 0;
  uint32_t reads = 0;
  bool failed = false;
};

// Copies the n bytes at offset at of the file into out: from the range read last when they lie
// in it, else by one read of at least kTagReadChunk bytes (the first) or kTagFollowingChunk. False
// past the file's end, past the budget, or when the source fails.
bool Fetch(Reader& r, uint64_t at, uint32_t n, uint8_t* out) {
  const uint64_t size = r.source->size;
  if (at > size || n > size - at) return false;
  if (n == 0) return true;
  if (at >= r.windowAt && at - r.windowAt <= r.window.size() &&
      n <= r.window.size() - (at - r.windowAt)) {
    memcpy(out, r.window.data() + (at - r.windowAt), n);
    return true;
  }
  const uint32_t least = r.reads == 0 ? kTagReadChunk : kTagFollowingChunk;
  uint64_t chunk = n < least ? least : n;
  if (chunk > size - at) chunk = size - at;
  if (r.spent + chunk > kTagReadBudget) chunk = n;
  if (r.spent + chunk > kTagReadBudget || r.failed) return false;
  r.window.resize(chunk);
  r.windowAt = at;
  ++r.reads;
  r.spent += chunk;
  if (!r.source->read(r.source->context, at, r.window.data(), static_cast<uint32_t>(chunk))) {
    r.failed = true;
    r.window.clear();
    return false;
  }
  memcpy(out, r.window.data(), n);
  return true;
}

// A stretch of bytes that a tag lies in, as the parsers see it: pieces of the file one after the
// other (an Ogg packet over pages), or bytes in memory (an unsynchronised tag as decoded).
struct Span {
  uint64_t file = 0;
  uint64_t length = 0;
};
struct Space {
  Reader* reader = nullptr;
  std::vector<Span> spans;
  std::vector<uint8_t> memory;
  bool inMemory = false;
  uint64_t size = 0;
};

Space FileSpace(Reader& r, uint64_t at, uint64_t length) {
  Space s;
  s.reader = &r;
  s.spans.push_back({at, length});
  s.size = length;
  return s;
}

// The n bytes at offset at of the space into out; false when they lie outside it or cannot be
// read.
bool Get(Space& s, uint64_t at, uint32_t n, uint8_t* out) {
  if (at > s.size || n > s.size - at) return false;
  if (s.inMemory) {
    if (n > 0) memcpy(out, s.memory.data() + at, n);
    return true;
  }
  uint64_t base = 0;
  for (const Span& span : s.spans) {
    if (n == 0) return true;
    if (at < base + span.length) {
      const uint64_t into = at - base;
      const uint64_t take = span.length - into < n ? span.length - into : n;
      if (!Fetch(*s.reader, span.file + into, static_cast<uint32_t>(take), out)) return false;
      out += take;
      n -= static_cast<uint32_t>(take);
      at += take;
    }
    base += span.length;
  }
  return n == 0;
}

uint32_t Be32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}
uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
// A syncsafe integer (seven bits a byte); false when a byte has its top bit set.
bool Syncsafe(const uint8_t* p, uint32_t* value) {
  if (((p[0] | p[1] | p[2] | p[3]) & 0x80) != 0) return false;
  *value = (static_cast<uint32_t>(p[0]) << 21) | (static_cast<uint32_t>(p[1]) << 14) |
           (static_cast<uint32_t>(p[2]) << 7) | p[3];
  return true;
}

bool SameLetters(const char* text, uint32_t length, const char* name) {
  if (strlen(name) != length) return false;
  for (uint32_t i = 0; i < length; ++i) {
    char c = text[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != name[i]) return false;
  }
  return true;
}

// What one tag gave.
struct Found {
  TagKind kind = TagKind::None;
  uint32_t track = 0;
  uint32_t disc = 0;
};

// Undoes ID3v2's unsynchronisation: each 0xFF 0x00 becomes 0xFF.
void Resynchronise(std::vector<uint8_t>* bytes) {
  size_t out = 0;
  for (size_t i = 0; i < bytes->size(); ++i) {
    (*bytes)[out++] = (*bytes)[i];
    if ((*bytes)[i] == 0xFF && i + 1 < bytes->size() && (*bytes)[i + 1] == 0x00) ++i;
  }
  bytes->resize(out);
}

// The number of an ID3v2 text frame's content: its encoding byte, then ISO-8859-1 or UTF-8
// (digits are single bytes in both), UTF-16 with a byte-order mark, or UTF-16BE.
uint32_t Id3TextNumber(const std::vector<uint8_t>& content) {
  if (content.empty()) return 0;
  const uint8_t encoding = content[0];
  std::string text;
  if (encoding == 0 || encoding == 3) {
    for (size_t i = 1; i < content.size() && content[i] != 0; ++i)
      text.push_back(static_cast<char>(content[i]));
  } else if (encoding == 1 || encoding == 2) {
    size_t i = 1;
    bool bigEndian = encoding == 2;
    if (encoding == 1 && i + 1 < content.size()) {
      if (content[i] == 0xFE && content[i + 1] == 0xFF) {
        bigEndian = true;
        i += 2;
      } else if (content[i] == 0xFF && content[i + 1] == 0xFE) {
        i += 2;
      }
    }
    for (; i + 1 < content.size(); i += 2) {
      const uint16_t unit = bigEndian ? static_cast<uint16_t>((content[i] << 8) | content[i + 1])
                                      : static_cast<uint16_t>(content[i] | (content[i + 1] << 8));
      if (unit == 0) break;
      text.push_back(unit < 0x80 ? static_cast<char>(unit) : '?');
    }
  } else {
    return 0;
  }
  return LeadingNumber(text.data(), static_cast<uint32_t>(text.size()));
}

bool FrameIdValid(const uint8_t* id, uint32_t length) {
  for (uint32_t i = 0; i < length; ++i) {
    const bool ok = (id[i] >= 'A' && id[i] <= 'Z') || (id[i] >= '0' && id[i] <= '9');
    if (!ok) return false;
  }
  return true;
}

// Whether a frame may begin at offset at of the tag's frames (end: where they end): the end
// itself, or a valid frame ID.
bool FrameMayBeginAt(Space& s, uint64_t at, uint64_t end) {
  if (at == end) return true;
  uint8_t id[4];
  if (at > end || end - at < 4 || !Get(s, at, 4, id)) return false;
  return FrameIdValid(id, 4);
}

// Walks the frames of an ID3v2 tag of version major in [at, end) of s for its track and disc.
void ReadId3Frames(Space& s, uint64_t at, uint64_t end, uint8_t major, bool unsynchronised,
                   Found* found) {
  const uint32_t headerBytes = major == 2 ? 6 : 10;
  const uint32_t idBytes = major == 2 ? 3 : 4;
  while (at < end && end - at >= headerBytes) {
    uint8_t header[10];
    if (!Get(s, at, headerBytes, header)) return;
    if (header[0] == 0 || !FrameIdValid(header, idBytes)) return;  // padding, or damage
    uint32_t size = 0;
    uint8_t flags = 0;
    if (major == 2) {
      size = (static_cast<uint32_t>(header[3]) << 16) | (static_cast<uint32_t>(header[4]) << 8) |
             header[5];
    } else if (major == 3) {
      size = Be32(header + 4);
      flags = header[9];
    } else {
      flags = header[9];
      const uint32_t plain = Be32(header + 4);
      // Some writers put plain sizes into 2.4 frames: a syncsafe size that lands on no frame,
      // where the plain one does, is taken as plain.
      if (!Syncsafe(header + 4, &size)) {
        size = plain;
      } else if (size > 127 && !FrameMayBeginAt(s, at + headerBytes + size, end) &&
                 FrameMayBeginAt(s, at + headerBytes + plain, end)) {
        size = plain;
      }
    }
    if (size > end - at - headerBytes) return;
    const uint64_t content = at + headerBytes;
    at = content + size;
    const bool track = memcmp(header, major == 2 ? "TRK" : "TRCK", idBytes) == 0;
    const bool disc = memcmp(header, major == 2 ? "TPA" : "TPOS", idBytes) == 0;
    if (!track && !disc) continue;
    if ((track && found->track != 0) || (disc && found->disc != 0)) continue;
    uint32_t skip = 0;
    bool frameUnsynchronised = false;
    if (major == 3) {
      if ((flags & (kId3v23Compressed | kId3v23Encrypted)) != 0) continue;
      if ((flags & kId3v23Grouped) != 0) skip += 1;
    } else if (major == 4) {
      if ((flags & (kId3v24Compressed | kId3v24Encrypted)) != 0) continue;
      if ((flags & kId3v24Grouped) != 0) skip += 1;
      if ((flags & kId3v24LengthIndicator) != 0) skip += 4;
      frameUnsynchronised = (flags & kId3v24Unsynchronised) != 0 || unsynchronised;
    }
    if (skip > size) continue;
    const uint32_t length = size - skip < kTextBytes ? size - skip : kTextBytes;
    std::vector<uint8_t> text(length);
    if (!Get(s, content + skip, length, text.data())) return;
    if (frameUnsynchronised) Resynchronise(&text);
    const uint32_t number = Id3TextNumber(text);
    if (track) found->track = number;
    if (disc) found->disc = number;
  }
}

// Reads the ID3v2 tag at offset 0 of the file, when there is one; *end: the offset behind it
// (0 when there is none).
void ReadId3v2(Reader& r, Found* found, uint64_t* end) {
  *end = 0;
  uint8_t header[kId3v2HeaderBytes];
  if (!Fetch(r, 0, kId3v2HeaderBytes, header) || memcmp(header, "ID3", 3) != 0) return;
  uint32_t size = 0;
  if (!Syncsafe(header + 6, &size)) return;
  const uint8_t major = header[3];
  const uint8_t flags = header[5];
  const uint64_t fileSize = r.source->size;
  const uint64_t footer = major == 4 && (flags & kId3v2Footer) != 0 ? kId3v2HeaderBytes : 0;
  if (size > fileSize - kId3v2HeaderBytes) return;
  *end =
      kId3v2HeaderBytes + size + footer > fileSize ? fileSize : kId3v2HeaderBytes + size + footer;
  if (major < 2 || major > 4) return;
  if (major == 2 && (flags & kId3v2Extended) != 0) return;
  found->kind = TagKind::Id3v2;
  Space s;
  const bool unsynchronised = (flags & kId3v2Unsynchronised) != 0;
  if (unsynchronised && major < 4) {
    // The whole tag is unsynchronised: the frames' sizes count its bytes as decoded.
    const uint32_t take = size < kUnsynchronisedTagBytes ? size : kUnsynchronisedTagBytes;
    s.reader = &r;
    s.inMemory = true;
    s.memory.resize(take);
    if (!Fetch(r, kId3v2HeaderBytes, take, s.memory.data())) return;
    Resynchronise(&s.memory);
    s.size = s.memory.size();
  } else {
    s = FileSpace(r, kId3v2HeaderBytes, size);
  }
  uint64_t at = 0;
  if ((flags & kId3v2Extended) != 0) {
    uint8_t extended[4];
    if (!Get(s, 0, 4, extended)) return;
    uint32_t length = 0;
    if (major == 3) {
      length = Be32(extended) + 4;
    } else if (!Syncsafe(extended, &length)) {
      return;
    }
    at = length;
  }
  ReadId3Frames(s, at, s.size, major, unsynchronised, found);
}

// Reads the ID3v1.1 track byte in the last 128 bytes of the file.
void ReadId3v1(Reader& r, Found* found) {
  const uint64_t size = r.source->size;
  uint8_t tag[kId3v1Bytes];
  if (size < kId3v1Bytes || !Fetch(r, size - kId3v1Bytes, kId3v1Bytes, tag)) return;
  if (memcmp(tag, "TAG", 3) != 0) return;
  found->kind = TagKind::Id3v1;
  if (tag[kId3v1ZeroOffset] == 0) found->track = tag[kId3v1TrackOffset];
}

// Whether the file ends in an ID3v1 tag.
bool EndsInId3v1(Reader& r) {
  const uint64_t size = r.source->size;
  uint8_t magic[3];
  return size >= kId3v1Bytes && Fetch(r, size - kId3v1Bytes, 3, magic) &&
         memcmp(magic, "TAG", 3) == 0;
}

// Reads an APEv2 tag at the file's end, or in front of its ID3v1 tag: the items "Track" and
// "Disc" (any case) as text; other items, a cover among them, are passed by their sizes.
void ReadApe(Reader& r, Found* found) {
  const uint64_t size = r.source->size;
  const uint64_t tail = EndsInId3v1(r) ? kId3v1Bytes : 0;
  if (size < tail + kApeFooterBytes) return;
  const uint64_t footerAt = size - tail - kApeFooterBytes;
  uint8_t footer[kApeFooterBytes];
  if (!Fetch(r, footerAt, kApeFooterBytes, footer) || memcmp(footer, "APETAGEX", 8) != 0) return;
  const uint32_t tagSize = Le32(footer + kApeSizeOffset);
  const uint32_t count = Le32(footer + kApeCountOffset);
  if (tagSize < kApeFooterBytes || tagSize > footerAt + kApeFooterBytes) return;
  found->kind = TagKind::Ape;
  uint64_t at = footerAt + kApeFooterBytes - tagSize;
  for (uint32_t i = 0; i < count && at < footerAt; ++i) {
    uint8_t head[8 + kApeKeyLimit + 1];
    const uint64_t room = footerAt - at;
    if (room < 9) return;
    const uint32_t take = room < sizeof head ? static_cast<uint32_t>(room) : sizeof head;
    if (!Fetch(r, at, take, head)) return;
    const uint32_t valueSize = Le32(head);
    const uint32_t itemFlags = Le32(head + 4);
    uint32_t keyLength = 0;
    while (8 + keyLength < take && head[8 + keyLength] != 0) ++keyLength;
    if (8 + keyLength == take) return;  // no end to the key
    const uint64_t value = at + 8 + keyLength + 1;
    if (valueSize > footerAt - value) return;
    at = value + valueSize;
    const char* key = reinterpret_cast<const char*>(head + 8);
    const bool track = SameLetters(key, keyLength, "TRACK");
    const bool disc = SameLetters(key, keyLength, "DISC");
    if ((!track && !disc) || (itemFlags & kApeItemTypeMask) != 0) continue;
    char text[kTextBytes];
    const uint32_t length = valueSize < kTextBytes ? valueSize : kTextBytes;
    if (!Fetch(r, value, length, reinterpret_cast<uint8_t*>(text))) return;
    const uint32_t number = LeadingNumber(text, length);
    if (track && found->track == 0) found->track = number;
    if (disc && found->disc == 0) found->disc = number;
  }
}

// Reads a Vorbis comment header at offset at of s: the vendor string, then the fields, each
// "NAME=value"; TRACKNUMBER (or TRACKNUM) and DISCNUMBER give the numbers, any case. A field is
// passed by its length without being read unless its name can be one of those.
void ReadVorbisComment(Space& s, uint64_t at, Found* found) {
  uint8_t word[4];
  if (!Get(s, at, 4, word)) return;
  const uint64_t vendor = Le32(word);
  if (vendor > s.size - at - 4) return;
  at += 4 + vendor;
  if (!Get(s, at, 4, word)) return;
  const uint32_t count = Le32(word);
  at += 4;
  uint32_t trackNum = 0;
  for (uint32_t i = 0; i < count && i < kVorbisFieldLimit; ++i) {
    if (!Get(s, at, 4, word)) return;
    const uint64_t length = Le32(word);
    at += 4;
    if (length > s.size - at) return;
    char field[kTextBytes];
    const uint32_t take = length < kTextBytes ? static_cast<uint32_t>(length) : kTextBytes;
    // Pictures (METADATA_BLOCK_PICTURE, COVERART) are long: only their names are read.
    const uint32_t look = take < 16 ? take : 16;
    if (!Get(s, at, look, reinterpret_cast<uint8_t*>(field))) return;
    uint32_t equals = 0;
    while (equals < look && field[equals] != '=') ++equals;
    const bool isTrack = SameLetters(field, equals, "TRACKNUMBER");
    const bool isTrackNum = SameLetters(field, equals, "TRACKNUM");
    const bool isDisc = SameLetters(field, equals, "DISCNUMBER");
    if (equals < look && (isTrack || isTrackNum || isDisc)) {
      if (!Get(s, at, take, reinterpret_cast<uint8_t*>(field))) return;
      const uint32_t number = LeadingNumber(field + equals + 1, take - equals - 1);
      if (isTrack && found->track == 0) found->track = number;
      if (isTrackNum && trackNum == 0) trackNum = number;
      if (isDisc && found->disc == 0) found->disc = number;
    }
    at += length;
  }
  if (found->track == 0) found->track = trackNum;
}

// Reads FLAC's metadata blocks behind "fLaC" at offset at: its Vorbis comment block, wherever it
// stands among them; pictures and the rest are passed by their sizes.
void ReadFlac(Reader& r, uint64_t at, Found* found) {
  const uint64_t size = r.source->size;
  at += 4;
  for (;;) {
    uint8_t header[4];
    if (!Fetch(r, at, 4, header)) return;
    const uint32_t length = (static_cast<uint32_t>(header[1]) << 16) |
                            (static_cast<uint32_t>(header[2]) << 8) | header[3];
    at += 4;
    if (length > size - at) return;
    if ((header[0] & 0x7F) == kFlacVorbisComment) {
      Space s = FileSpace(r, at, length);
      found->kind = TagKind::Flac;
      ReadVorbisComment(s, 0, found);
      return;
    }
    if ((header[0] & kFlacLastBlock) != 0) return;
    at += length;
  }
}

// Reads the second packet of an Ogg file's first logical stream, its comment header (Vorbis:
// "\x03vorbis", Opus: "OpusTags"), over as many pages as it spans.
void ReadOgg(Reader& r, Found* found) {
  const uint64_t size = r.source->size;
  Space packet;
  packet.reader = &r;
  uint64_t at = 0;
  uint32_t serial = 0;
  uint32_t index = 0;  // the packet that the next segment belongs to
  bool complete = false;
  for (uint32_t page = 0; page < kOggPageLimit && !complete; ++page) {
    uint8_t header[kOggHeaderBytes + 255];
    if (size - at < kOggHeaderBytes || !Fetch(r, at, kOggHeaderBytes, header)) return;
    if (memcmp(header, "OggS", 4) != 0 || header[4] != 0) return;
    const uint32_t segments = header[kOggSegmentsOffset];
    if (!Fetch(r, at, kOggHeaderBytes + segments, header)) return;
    const uint32_t pageSerial = Le32(header + kOggSerialOffset);
    if (page == 0) serial = pageSerial;
    uint64_t body = at + kOggHeaderBytes + segments;
    uint64_t bodyLength = 0;
    for (uint32_t k = 0; k < segments; ++k) bodyLength += header[kOggHeaderBytes + k];
    if (bodyLength > size - body) return;
    if (pageSerial == serial) {
      for (uint32_t k = 0; k < segments && !complete; ++k) {
        const uint32_t lace = header[kOggHeaderBytes + k];
        if (index == 1 && lace > 0) {
          if (!packet.spans.empty() &&
              packet.spans.back().file + packet.spans.back().length == body)
            packet.spans.back().length += lace;
          else
            packet.spans.push_back({body, lace});
          packet.size += lace;
        }
        body += lace;
        if (lace < 255) {
          if (index == 1) complete = true;
          ++index;
        }
      }
    }
    at += kOggHeaderBytes + segments + bodyLength;
  }
  if (!complete) return;
  uint8_t magic[8];
  if (!Get(packet, 0, 8, magic)) return;
  if (memcmp(magic, "\x03vorbis", 7) == 0) {
    found->kind = TagKind::Ogg;
    ReadVorbisComment(packet, 7, found);
  } else if (memcmp(magic, "OpusTags", 8) == 0) {
    found->kind = TagKind::Ogg;
    ReadVorbisComment(packet, 8, found);
  }
}

// One MP4 atom: where its contents begin and end, and its type.
struct Atom {
  uint64_t contents = 0;
  uint64_t end = 0;
  char type[5] = {};
};

// The atom at offset at of [at, end): a 32-bit size, a 64-bit one (size 1), or one that reaches
// to the end of what holds it (size 0). False when its size does not fit.
bool ReadAtom(Reader& r, uint64_t at, uint64_t end, Atom* atom) {
  uint8_t header[16];
  if (end - at < 8 || !Fetch(r, at, 8, header)) return false;
  uint64_t size = Be32(header);
  uint64_t headerBytes = 8;
  if (size == 1) {
    if (end - at < 16 || !Fetch(r, at, 16, header)) return false;
    size = (static_cast<uint64_t>(Be32(header + 8)) << 32) | Be32(header + 12);
    headerBytes = 16;
  } else if (size == 0) {
    size = end - at;
  }
  if (size < headerBytes || size > end - at) return false;
  memcpy(atom->type, header + 4, 4);
  atom->contents = at + headerBytes;
  atom->end = at + size;
  return true;
}

// Finds the child atom of type in [at, end); false when there is none.
bool FindAtom(Reader& r, uint64_t at, uint64_t end, const char* type, Atom* found) {
  while (at < end) {
    Atom atom;
    if (!ReadAtom(r, at, end, &atom)) return false;
    if (memcmp(atom.type, type, 4) == 0) {
      *found = atom;
      return true;
    }
    at = atom.end;
  }
  return false;
}

// The number of an ilst item (trkn, disk): its data atom's payload, behind 8 bytes of type and
// locale, holds two reserved bytes and then the number, 16-bit big-endian.
uint32_t Mp4ItemNumber(Reader& r, const Atom& item) {
  Atom data;
  if (!FindAtom(r, item.contents, item.end, "data", &data)) return 0;
  uint8_t payload[12];
  if (data.end - data.contents < 12 || !Fetch(r, data.contents, 12, payload)) return 0;
  return (static_cast<uint32_t>(payload[10]) << 8) | payload[11];
}

// Reads an MP4 file's moov/udta/meta/ilst wherever moov stands among the top atoms; meta with
// or without its 4 bytes of version and flags.
void ReadMp4(Reader& r, Found* found) {
  const uint64_t size = r.source->size;
  Atom moov, udta, meta, ilst;
  if (!FindAtom(r, 0, size, "moov", &moov)) return;
  if (!FindAtom(r, moov.contents, moov.end, "udta", &udta)) return;
  if (!FindAtom(r, udta.contents, udta.end, "meta", &meta)) return;
  found->kind = TagKind::Mp4;
  uint64_t children = meta.contents;
  uint8_t peek[8];
  // With its version bytes, meta's first child begins 4 bytes in; without them, at once (a
  // child's type, hdlr, stands at bytes 4 to 8).
  if (meta.end - meta.contents >= 8 && Fetch(r, meta.contents, 8, peek) &&
      memcmp(peek + 4, "hdlr", 4) != 0)
    children += 4;
  if (children > meta.end || !FindAtom(r, children, meta.end, "ilst", &ilst)) return;
  uint64_t at = ilst.contents;
  for (int n = 0; at < ilst.end && n < 4096; ++n) {
    Atom item;
    if (!ReadAtom(r, at, ilst.end, &item)) return;
    if (memcmp(item.type, "trkn", 4) == 0 && found->track == 0)
      found->track = Mp4ItemNumber(r, item);
    if (memcmp(item.type, "disk", 4) == 0 && found->disc == 0) found->disc = Mp4ItemNumber(r, item);
    at = item.end;
  }
}

}  // namespace

uint32_t LeadingNumber(const char* text, uint32_t length) {
  uint32_t i = 0;
  while (i < length && (text[i] == ' ' || text[i] == '\t')) ++i;
  if (i < length && text[i] == '+') ++i;
  uint32_t value = 0;
  bool digits = false;
  for (; i < length && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + static_cast<uint32_t>(text[i] - '0');
    digits = true;
    if (value > 999999) return 0;
  }
  return digits ? value : 0;
}

const char* TagKindName(TagKind kind) {
  switch (kind) {
    case TagKind::Id3v2:
      return "ID3v2";
    case TagKind::Id3v1:
      return "ID3v1";
    case TagKind::Ape:
      return "APEv2";
    case TagKind::Flac:
      return "FLAC";
    case TagKind::Ogg:
      return "Ogg";
    case TagKind::Mp4:
      return "MP4";
    case TagKind::None:
      break;
  }
  return "none";
}

TrackTags ReadTrackTags(const TagSource& source) {
  TrackTags tags;
  if (source.read == nullptr || source.size < 8) return tags;
  Reader r;
  r.source = &source;
  // The tags in the order they are believed.
  Found found[3];
  int count = 0;
  uint8_t head[8];
  if (Fetch(r, 0, 8, head)) {
    uint64_t behind = 0;
    Found id3;
    ReadId3v2(r, &id3, &behind);
    uint8_t magic[4];
    const bool flac = Fetch(r, behind, 4, magic) && memcmp(magic, "fLaC", 4) == 0;
    if (flac) {
      ReadFlac(r, behind, &found[count++]);
      found[count++] = id3;
    } else if (memcmp(head, "OggS", 4) == 0) {
      ReadOgg(r, &found[count++]);
    } else if (memcmp(head + 4, "ftyp", 4) == 0) {
      ReadMp4(r, &found[count++]);
    } else {
      // The tail is read only when the head gave no track: a tag with one is believed whole.
      found[count++] = id3;
      if (id3.track == 0) {
        ReadApe(r, &found[count++]);
        ReadId3v1(r, &found[count++]);
      }
    }
  }
  for (int i = 0; i < count && tags.track == 0; ++i) {
    if (found[i].track == 0) continue;
    tags.track = found[i].track;
    tags.disc = found[i].disc;
    tags.from = found[i].kind;
  }
  for (int i = 0; i < count && tags.disc == 0; ++i) tags.disc = found[i].disc;
  tags.bytesRead = r.spent;
  tags.reads = r.reads;
  tags.readFailed = r.failed;
  return tags;
}
