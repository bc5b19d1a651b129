// The tests' own writers of tagged audio files, byte for byte as each format lays them out
// (ID3v2.2/2.3/2.4 with their options, ID3v1.1, APEv2, FLAC, Ogg Vorbis and Opus, MP4), with just
// enough audio framing around them that a general tag library takes them for what they are.
// They share nothing with the program's readers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tagfiles {

using Bytes = std::vector<uint8_t>;

Bytes Text(const std::string& text);
Bytes Concat(const std::vector<Bytes>& parts);

// ID3v2 text frame contents: the encoding byte (0 ISO-8859-1, 1 UTF-16 with a byte-order mark,
// little-endian unless bigEndian, 2 UTF-16BE, 3 UTF-8) and the text, ASCII here.
Bytes Id3Text(uint8_t encoding, const std::string& text, bool bigEndian = false);
// An attached picture (APIC; PIC in 2.2) of size bytes of image data.
Bytes Id3Picture(uint32_t size, bool v22 = false);

struct Id3Frame {
  std::string id;  // "TRCK", or a 3-letter 2.2 ID
  Bytes content;
  uint8_t formatFlags = 0;  // the second flag byte (2.3, 2.4)
};

struct Id3Options {
  bool unsynchronise = false;  // the tag's flag: 2.2/2.3 over the whole tag, 2.4 in each frame
  bool extendedHeader = false;
  bool footer = false;      // 2.4
  bool plainSizes = false;  // 2.4 frames with 2.3's plain sizes
  uint32_t padding = 64;
};

Bytes Id3v2Tag(int major, const std::vector<Id3Frame>& frames, const Id3Options& options = {});
// An ID3v1.1 tag with the track (0: none, as ID3v1.0 keeps it).
Bytes Id3v1Tag(uint8_t track);
// A few MPEG-1 Layer III frames of silence.
Bytes MpegFrames(int count = 6);

struct ApeItem {
  std::string key;
  Bytes value;
  bool binary = false;
};
// An APEv2 tag with its header and footer.
Bytes ApeTag(const std::vector<ApeItem>& items);

// A Vorbis comment header's body: vendor, then the fields "NAME=value".
Bytes VorbisComment(const std::vector<std::string>& fields);
// A Vorbis comment field of a picture of size bytes (METADATA_BLOCK_PICTURE, base64 letters).
std::string PictureField(uint32_t size);

struct FlacBlock {
  uint8_t type;  // 4 Vorbis comment, 6 picture, 1 padding
  Bytes body;
};
// "fLaC", STREAMINFO, the blocks in order (the last one marked), a frame's worth of bytes.
Bytes FlacFile(const std::vector<FlacBlock>& blocks);
Bytes FlacPicture(uint32_t size);

// An Ogg Vorbis (or Opus) stream: its identification header, the comment header of comment's
// fields, a setup or audio packet; pages carry at most pageBody bytes each.
Bytes OggFile(bool opus, const Bytes& comment, uint32_t pageBody = 4000);

// MP4 atoms.
Bytes Atom(const std::string& type, const Bytes& body);
Bytes Atom64(const std::string& type, const Bytes& body);
Bytes Mp4Data(uint32_t type, const Bytes& payload);
Bytes Mp4Number(const std::string& item, uint16_t number, uint16_t total);
// moov/udta/meta/ilst around items; withVersion: meta with its four bytes of version and flags.
Bytes Mp4Moov(const std::vector<Bytes>& items, bool withVersion = true);
Bytes Mp4Ftyp();

}  // namespace tagfiles
