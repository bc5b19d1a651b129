// The tests' writers of tagged audio files (tag_files.h).
#include "support/tag_files.h"

namespace tagfiles {

namespace {

// Appends the low bytes of value, highest first: 417 in two bytes gives 01 A1. Bits above the
// width are dropped silently, so the caller picks a width that holds the value.
void Be(Bytes* out, uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out->push_back(static_cast<uint8_t>(value >> (8 * i)));
}
void Le(Bytes* out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out->push_back(static_cast<uint8_t>(value >> (8 * i)));
}
void Append(Bytes* out, const Bytes& more) { out->insert(out->end(), more.begin(), more.end()); }
// Spreads the low 28 bits over four bytes of seven bits each, so that no size byte can look like
// part of an MPEG sync: 200 is 1 * 128 + 72 and gives 00 00 01 48.
void Syncsafe(Bytes* out, uint32_t value) {
  for (int i = 3; i >= 0; --i) out->push_back(static_cast<uint8_t>((value >> (7 * i)) & 0x7F));
}
// Puts a zero behind each 0xFF that would otherwise stand before a zero, before a byte with its
// top three bits set, or at the end. FF E0 becomes FF 00 E0, FF 00 becomes FF 00 00, and FF 41
// stays as it is.
Bytes Unsynchronised(const Bytes& in) {
  Bytes out;
  for (size_t i = 0; i < in.size(); ++i) {
    out.push_back(in[i]);
    if (in[i] == 0xFF && (i + 1 == in.size() || in[i + 1] == 0 || (in[i + 1] & 0xE0) == 0xE0))
      out.push_back(0);
  }
  return out;
}

// The checksum of Ogg pages: highest bit first, starting from zero, with no final inversion. It
// must run over the whole page while the page's own checksum field is still zero.
uint32_t OggCrc(const Bytes& page) {
  uint32_t crc = 0;
  for (const uint8_t byte : page) {
    crc ^= static_cast<uint32_t>(byte) << 24;
    for (int k = 0; k < 8; ++k) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
  }
  return crc;
}

}  // namespace

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

Bytes Concat(const std::vector<Bytes>& parts) {
  Bytes out;
  for (const Bytes& part : parts) Append(&out, part);
  return out;
}

// UTF-16 is made by pairing each char with a zero byte, which holds for ASCII only. "7" in
// encoding 1 gives 01 FF FE 37 00; encoding 2 has no byte-order mark and ignores bigEndian. No
// terminator is written.
Bytes Id3Text(uint8_t encoding, const std::string& text, bool bigEndian) {
  Bytes out{encoding};
  if (encoding == 1 || encoding == 2) {
    if (encoding == 1) {
      out.push_back(bigEndian ? 0xFE : 0xFF);
      out.push_back(bigEndian ? 0xFF : 0xFE);
    }
    const bool be = encoding == 2 || bigEndian;
    for (const char c : text) {
      out.push_back(be ? 0 : static_cast<uint8_t>(c));
      out.push_back(be ? static_cast<uint8_t>(c) : 0);
    }
  } else {
    Append(&out, Text(text));
  }
  return out;
}

// The 2.2 form has a fixed three-letter format without a terminator, the later one a MIME type
// closed by a zero. The content is therefore 6 or 14 bytes longer than size.
Bytes Id3Picture(uint32_t size, bool v22) {
  Bytes out{0};
  if (v22) {
    Append(&out, Text("JPG"));
  } else {
    Append(&out, Text("image/jpeg"));
    out.push_back(0);
  }
  out.push_back(3);  // front cover
  out.push_back(0);  // empty description
  // JPEG-like data, with 0xFF bytes that unsynchronisation would touch.
  for (uint32_t i = 0; i < size; ++i) out.push_back(i % 7 == 0 ? 0xFF : static_cast<uint8_t>(i));
  return out;
}

// The body is finished first, because the header in front of it states its size.
Bytes Id3v2Tag(int major, const std::vector<Id3Frame>& frames, const Id3Options& options) {
  Bytes body;
  if (options.extendedHeader) {
    if (major == 3) {
      Be(&body, 6, 4);  // its size behind these four bytes
      Be(&body, 0, 2);  // flags
      Be(&body, options.padding, 4);
    } else {
      Syncsafe(&body, 6);  // 2.4: its whole size
      body.push_back(1);   // one flag byte
      body.push_back(0);
    }
  }
  for (const Id3Frame& frame : frames) {
    Bytes content = frame.content;
    uint8_t flags = frame.formatFlags;
    // In 2.4 each frame is treated alone and before its size is written, so the size counts the
    // inserted zeros too.
    if (major == 4 && options.unsynchronise) {
      content = Unsynchronised(content);
      flags |= 0x02;
    }
    Append(&body, Text(frame.id));
    if (major == 2) {
      Be(&body, content.size(), 3);
    } else {
      // The two ways of writing a size differ only from 128 bytes up: 200 is 00 00 01 48 syncsafe
      // and 00 00 00 C8 plain.
      if (major == 4 && !options.plainSizes)
        Syncsafe(&body, static_cast<uint32_t>(content.size()));
      else
        Be(&body, content.size(), 4);
      body.push_back(0);
      body.push_back(flags);
    }
    Append(&body, content);
  }
  // Here the frame sizes are already written and count the bytes before this step, while the tag's
  // size below counts those after it. Padding follows later, so a 0xFF that ends the last frame
  // still gets its zero.
  if (major < 4 && options.unsynchronise) body = Unsynchronised(body);
  // A tag with a footer may have no padding, so options.padding is not appended then.
  if (!options.footer) body.insert(body.end(), options.padding, 0);
  uint8_t flags = 0;
  if (options.unsynchronise) flags |= 0x80;
  if (options.extendedHeader) flags |= 0x40;
  if (options.footer) flags |= 0x10;
  Bytes out = Text("ID3");
  out.push_back(static_cast<uint8_t>(major));
  out.push_back(0);
  out.push_back(flags);
  // The size leaves out the ten bytes of the header and those of the footer, but includes padding
  // and extended header.
  Syncsafe(&out, static_cast<uint32_t>(body.size()));
  Append(&out, body);
  if (options.footer) {
    Append(&out, Text("3DI"));
    out.push_back(static_cast<uint8_t>(major));
    out.push_back(0);
    out.push_back(flags);
    Syncsafe(&out, static_cast<uint32_t>(body.size()));
  }
  return out;
}

Bytes Id3v1Tag(uint8_t track) {
  Bytes out = Text("TAG");
  // Cuts longer text and fills shorter text with zeros, which keeps the tag at its fixed 128
  // bytes.
  auto field = [&](const std::string& text, size_t size) {
    for (size_t i = 0; i < size; ++i)
      out.push_back(i < text.size() ? static_cast<uint8_t>(text[i]) : uint8_t{0});
  };
  field("Title", 30);
  field("Artist", 30);
  field("Album", 30);
  field("2001", 4);
  field("Comment", 28);
  // This zero in front of the track number is what tells ID3v1.1 from a 30-byte comment.
  out.push_back(0);
  out.push_back(track);
  out.push_back(12);  // genre
  return out;
}

Bytes MpegFrames(int count) {
  // MPEG-1 Layer III, 128 kbit/s, 44.1 kHz, no padding: 417 bytes a frame.
  Bytes out;
  for (int f = 0; f < count; ++f) {
    const Bytes header{0xFF, 0xFB, 0x90, 0x64};
    Append(&out, header);
    // 144 * 128000 / 44100 is cut to 417 and includes the four header bytes; with any other length
    // the next header would not be where a reader looks for it.
    out.insert(out.end(), 417 - 4, 0);
  }
  return out;
}

Bytes ApeTag(const std::vector<ApeItem>& items) {
  Bytes body;
  for (const ApeItem& item : items) {
    Le(&body, item.value.size(), 4);
    Le(&body, item.binary ? 2 : 0, 4);
    Append(&body, Text(item.key));
    body.push_back(0);
    Append(&body, item.value);
  }
  auto part = [&](bool header) {
    Bytes out = Text("APETAGEX");
    Le(&out, 2000, 4);
    // Counts the items and the 32-byte footer but not the header: 10 bytes of items give 42.
    Le(&out, body.size() + 32, 4);
    Le(&out, items.size(), 4);
    // Bit 31 says that the tag has a header, bit 29 that this part is it; the two parts differ in
    // nothing else.
    Le(&out, 0x80000000u | (header ? 0x20000000u : 0), 4);
    out.insert(out.end(), 8, 0);
    return out;
  };
  return Concat({part(true), body, part(false)});
}

// Ends without a framing bit, since FLAC and Opus have none; OggFile adds it for Vorbis.
Bytes VorbisComment(const std::vector<std::string>& fields) {
  Bytes out;
  const std::string vendor = "tests' own writer";
  Le(&out, vendor.size(), 4);
  Append(&out, Text(vendor));
  Le(&out, fields.size(), 4);
  for (const std::string& field : fields) {
    Le(&out, field.size(), 4);
    Append(&out, Text(field));
  }
  return out;
}

// size counts the letters behind the "=", not the bytes they would decode to.
std::string PictureField(uint32_t size) {
  std::string field = "METADATA_BLOCK_PICTURE=";
  for (uint32_t i = 0; i < size; ++i) field.push_back("ABCDEFGHabcdefgh0123+/"[i % 22]);
  return field;
}

// The numbers are big-endian, unlike those of a Vorbis comment. The body is 42 bytes longer than
// size.
Bytes FlacPicture(uint32_t size) {
  Bytes out;
  Be(&out, 3, 4);
  const std::string mime = "image/jpeg";
  Be(&out, mime.size(), 4);
  Append(&out, Text(mime));
  Be(&out, 0, 4);  // description
  Be(&out, 500, 4);
  Be(&out, 500, 4);
  Be(&out, 24, 4);
  Be(&out, 0, 4);
  Be(&out, size, 4);
  for (uint32_t i = 0; i < size; ++i) out.push_back(static_cast<uint8_t>(i * 13));
  return out;
}

Bytes FlacFile(const std::vector<FlacBlock>& blocks) {
  Bytes out = Text("fLaC");
  // STREAMINFO: block sizes 4096, frame sizes unknown, 44.1 kHz, 2 channels, 16 bits, 44100
  // samples, no MD5.
  Bytes info;
  Be(&info, 4096, 2);
  Be(&info, 4096, 2);
  Be(&info, 0, 3);
  Be(&info, 0, 3);
  // From the top: 20 bits of sample rate, 3 of channels less one, 5 of bits per sample less one,
  // 36 of sample count.
  const uint64_t packed =
      (uint64_t{44100} << 44) | (uint64_t{1} << 41) | (uint64_t{15} << 36) | 44100;
  Be(&info, packed, 8);
  info.insert(info.end(), 16, 0);
  std::vector<FlacBlock> all{{0, info}};
  all.insert(all.end(), blocks.begin(), blocks.end());
  for (size_t i = 0; i < all.size(); ++i) {
    // The high bit marks the last block; with no blocks given, STREAMINFO itself carries it.
    out.push_back(static_cast<uint8_t>(all[i].type | (i + 1 == all.size() ? 0x80 : 0)));
    Be(&out, all[i].body.size(), 3);
    Append(&out, all[i].body);
  }
  // A frame header's sync code and some bytes of audio.
  const Bytes frame{0xFF, 0xF8, 0x69, 0x08, 0x00, 0x0F, 0xA0};
  Append(&out, frame);
  out.insert(out.end(), 2000, 0);
  return out;
}

// Each packet starts a page of its own. pageBody must be at least 255 if a packet does not fit in
// one page, because a page that does not end its packet holds whole 255-byte segments only.
Bytes OggFile(bool opus, const Bytes& comment, uint32_t pageBody) {
  Bytes identification;
  if (opus) {
    identification = Text("OpusHead");
    identification.push_back(1);
    identification.push_back(2);
    Le(&identification, 312, 2);
    Le(&identification, 48000, 4);
    Le(&identification, 0, 2);
    identification.push_back(0);
  } else {
    identification = Text("\x01vorbis");
    Le(&identification, 0, 4);
    identification.push_back(2);
    Le(&identification, 44100, 4);
    Le(&identification, 0, 4);
    Le(&identification, 128000, 4);
    Le(&identification, 0, 4);
    identification.push_back(0xB8);
    identification.push_back(1);
  }
  Bytes tags = opus ? Text("OpusTags") : Text("\x03vorbis");
  Append(&tags, comment);
  if (!opus) tags.push_back(1);
  const Bytes third(opus ? 40 : 60, 0x55);
  const std::vector<Bytes> packets{identification, tags, third};
  Bytes out;
  uint32_t sequence = 0;
  // Pages: the first holds the identification header alone; the packets after it fill pages of
  // at most pageBody bytes.
  for (size_t p = 0; p < packets.size(); ++p) {
    size_t at = 0;
    bool first = true;
    while (first || at < packets[p].size()) {
      size_t take = std::min<size_t>(packets[p].size() - at, pageBody);
      // A page has at most 255 lacing values: 254 full segments leave room for the one that ends
      // the packet.
      if (take > 255 * 254) take = 255 * 254;
      const bool ends = at + take == packets[p].size();
      Bytes lacing;
      size_t left = take;
      while (left >= 255) {
        lacing.push_back(255);
        left -= 255;
      }
      // A value below 255 ends a packet, so one is needed even when nothing is left: 510 bytes
      // give 255, 255, 0. A page cut at 4000 bytes instead gives back 175 and carries 3825.
      if (ends)
        lacing.push_back(static_cast<uint8_t>(left));
      else if (left > 0) {
        // A page must end on a whole segment when the packet goes on.
        take -= left;
      }
      Bytes page = Text("OggS");
      page.push_back(0);
      uint8_t type = 0;
      if (!first) type |= 0x01;
      if (p == 0) type |= 0x02;
      if (p + 1 == packets.size() && ends) type |= 0x04;
      page.push_back(type);
      // The position is all ones on a page where no packet ends, and zero where a header packet
      // ends.
      Le(&page, ends ? (p + 1 == packets.size() ? 44100 : 0) : UINT64_MAX, 8);
      Le(&page, 0x1234, 4);
      Le(&page, sequence++, 4);
      Le(&page, 0, 4);
      page.push_back(static_cast<uint8_t>(lacing.size()));
      Append(&page, lacing);
      page.insert(page.end(), packets[p].begin() + static_cast<long>(at),
                  packets[p].begin() + static_cast<long>(at + take));
      const uint32_t crc = OggCrc(page);
      // The checksum field lies at byte 22 and is filled last, little-endian.
      for (size_t i = 0; i < 4; ++i) page[22 + i] = static_cast<uint8_t>(crc >> (8 * i));
      Append(&out, page);
      at += take;
      first = false;
    }
  }
  return out;
}

// The size includes the eight bytes of size and type, so an empty body gives 8. type must have
// four characters.
Bytes Atom(const std::string& type, const Bytes& body) {
  Bytes out;
  Be(&out, body.size() + 8, 4);
  Append(&out, Text(type));
  Append(&out, body);
  return out;
}

// A size of 1 announces a 64-bit size behind the type, which makes the header 16 bytes.
Bytes Atom64(const std::string& type, const Bytes& body) {
  Bytes out;
  Be(&out, 1, 4);
  Append(&out, Text(type));
  Be(&out, body.size() + 16, 8);
  Append(&out, body);
  return out;
}

Bytes Mp4Data(uint32_t type, const Bytes& payload) {
  Bytes body;
  Be(&body, type, 4);
  Be(&body, 0, 4);
  Append(&body, payload);
  return Atom("data", body);
}

Bytes Mp4Number(const std::string& item, uint16_t number, uint16_t total) {
  Bytes payload;
  Be(&payload, 0, 2);
  Be(&payload, number, 2);
  Be(&payload, total, 2);
  // "trkn" has two more bytes than the other number items: track 7 of 12 is 00 00 00 07 00 0C 00
  // 00.
  if (item == "trkn") Be(&payload, 0, 2);
  return Atom(item, Mp4Data(0, payload));
}

// Built from the inside out, as each atom's size needs its finished body.
Bytes Mp4Moov(const std::vector<Bytes>& items, bool withVersion) {
  Bytes hdlrBody;
  Be(&hdlrBody, 0, 4);
  Be(&hdlrBody, 0, 4);
  Append(&hdlrBody, Text("mdirappl"));
  hdlrBody.insert(hdlrBody.end(), 9, 0);
  Bytes metaBody;
  if (withVersion) Be(&metaBody, 0, 4);
  Append(&metaBody, Atom("hdlr", hdlrBody));
  Append(&metaBody, Atom("ilst", Concat(items)));
  Bytes mvhd(100, 0);
  mvhd[15] = 0xE8;  // time scale 1000
  return Atom("moov", Concat({Atom("mvhd", mvhd), Atom("udta", Atom("meta", metaBody))}));
}

Bytes Mp4Ftyp() {
  Bytes body = Text("M4A ");
  Be(&body, 0, 4);
  Append(&body, Text("M4A isomiso2"));
  return Atom("ftyp", body);
}

}  // namespace tagfiles
