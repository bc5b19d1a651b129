// The tag readers over a corpus of files that the tests write themselves, each format and each
// odd case of it, judged against the numbers the file was written with and against TagLib's
// reading of the same file; and their bounds: bytes read, reads, damaged and cut-off files.
#include "tags/track_tags.h"

#include <gtest/gtest.h>
#include <taglib/fileref.h>
#include <taglib/tpropertymap.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/tag_files.h"

using namespace tagfiles;

namespace {

// Stands behind a TagSource as its context. It only points to the bytes, so the file must outlive
// the read, as it does in Ours, where both live until ReadTrackTags returns.
struct Memory {
  const Bytes* bytes;
  // When set, ReadMemory refuses even ranges that lie inside the file.
  bool fail = false;
};

// The callback through which the readers get the file's bytes. A range past the end fails the
// running test and also returns false, so it is reported without memcpy reading beyond the vector.
// The cut-off and damage test relies on this check for its ranges, as its own expectations look
// only at the byte count.
bool ReadMemory(void* context, uint64_t at, uint8_t* buffer, uint32_t size) {
  auto* m = static_cast<Memory*>(context);
  EXPECT_LE(at + size, m->bytes->size());
  if (m->fail || at + size > m->bytes->size()) return false;
  memcpy(buffer, m->bytes->data() + at, size);
  return true;
}

// Runs the readers on bytes in memory. The source's size is the vector's size, so a shortened copy
// looks to them like a file that really ends there.
TrackTags Ours(const Bytes& file, bool fail = false) {
  Memory m{&file, fail};
  TagSource source;
  source.size = file.size();
  source.read = ReadMemory;
  source.context = &m;
  return ReadTrackTags(source);
}

// TagLib's track (its generic tag, first tag with a number) and disc (DISCNUMBER of its
// properties), from the file written under a name with extension.
struct Numbers {
  uint32_t disc = 0;
  uint32_t track = 0;
};
// Gives the second opinion on a file. TagLib's FileRef goes by the name's extension, which
// mkstemp's name lacks, so the bytes go into a second file beside the one mkstemp reserved, and
// both are removed at the end.
Numbers TagLibReads(const Bytes& file, const std::string& extension) {
  // mkstemp writes the chosen letters over the X's, so this must be a writable array.
  char path[] = "/tmp/orvel-tags-XXXXXX";
  const int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  close(fd);
  const std::string named = std::string(path) + extension;
  FILE* out = fopen(named.c_str(), "wb");
  fwrite(file.data(), 1, file.size(), out);
  fclose(out);
  Numbers n;
  {
    // The inner block ends the FileRef, which closes the file, before the names are removed.
    TagLib::FileRef ref(named.c_str());
    // A file that TagLib cannot open or finds no tag in keeps 0 and 0, the same values that stand
    // for no number in a Case.
    if (!ref.isNull() && ref.tag() != nullptr) {
      n.track = ref.tag()->track();
      const TagLib::PropertyMap properties = ref.file()->properties();
      const auto disc = properties.find("DISCNUMBER");
      if (disc != properties.end() && !disc->second.isEmpty()) {
        const std::string text = disc->second.front().to8Bit();
        // TagLib gives the disc as text, such as "2/2", and LeadingNumber makes it 2. This is the
        // tested code's own parser, so the comparison judges which field was found; the parsing
        // has its own test, LeadingNumbers.
        n.disc = LeadingNumber(text.data(), static_cast<uint32_t>(text.size()));
      }
    }
  }
  unlink(named.c_str());
  unlink(path);
  return n;
}

// The disc stands before the track, so a row ending in "1, 3" means disc 1, track 3.
struct Case {
  std::string name;
  std::string extension;
  Bytes file;
  uint32_t disc;
  uint32_t track;
  // Where TagLib 1.13 reads the file otherwise, the reason (see Corpus); else null.
  const char* taglibDiffers = nullptr;
};

Bytes Mp3(const Bytes& head, const Bytes& tail = {}) { return Concat({head, MpegFrames(), tail}); }

// The encoding is ID3's text encoding byte: 0 is Latin-1, 1 UTF-16 with a byte order mark, 2
// big-endian UTF-16 without one, 3 UTF-8.
Id3Frame Frame(const std::string& id, const std::string& text, uint8_t encoding = 0) {
  return {id, Id3Text(encoding, text)};
}

// The names serve as keys too: the read-bounds test finds its cases by them, and the fuzz corpus
// uses them as file names. They must stay unique and fit for a file name.
std::vector<Case> Corpus() {
  std::vector<Case> c;
  const Id3Frame title = Frame("TIT2", "Song");
  // ID3v2.3 and its texts.
  c.push_back({"v23_plain", ".mp3", Mp3(Id3v2Tag(3, {title, Frame("TRCK", "3")})), 0, 3});
  c.push_back({"v23_leading_zero_and_disc", ".mp3",
               Mp3(Id3v2Tag(3, {Frame("TRCK", "03"), Frame("TPOS", "1/2")})), 1, 3});
  c.push_back({"v23_of_total", ".mp3", Mp3(Id3v2Tag(3, {Frame("TRCK", "3/12")})), 0, 3});
  c.push_back({"v23_utf16_bom_le", ".mp3", Mp3(Id3v2Tag(3, {Frame("TRCK", "7", 1)})), 0, 7});
  c.push_back(
      {"v23_utf16_bom_be", ".mp3", Mp3(Id3v2Tag(3, {{"TRCK", Id3Text(1, "8", true)}})), 0, 8});
  c.push_back({"v23_letters", ".mp3", Mp3(Id3v2Tag(3, {Frame("TRCK", "A1")})), 0, 0});
  c.push_back({"v23_empty", ".mp3", Mp3(Id3v2Tag(3, {Frame("TRCK", "")})), 0, 0});
  // A track written as 0 gives the same result as an absent one.
  c.push_back({"v23_zero", ".mp3", Mp3(Id3v2Tag(3, {Frame("TRCK", "0")})), 0, 0});
  c.push_back({"v23_extended_header", ".mp3",
               Mp3(Id3v2Tag(3, {title, Frame("TRCK", "4")}, {.extendedHeader = true})), 0, 4,
               "TagLib takes 2.3's extended header size, which counts the bytes behind it, for "
               "2.4's, which counts them all, and lands four bytes short of the first frame"});
  c.push_back({"v23_unsynchronised", ".mp3",
               Mp3(Id3v2Tag(3, {{"APIC", Id3Picture(3000)}, Frame("TRCK", "5"), Frame("TPOS", "2")},
                            {.unsynchronise = true})),
               2, 5});
  c.push_back(
      {"v23_behind_1MB_picture", ".mp3",
       Mp3(Id3v2Tag(
           3, {title, {"APIC", Id3Picture(1 << 20)}, Frame("TRCK", "9/12"), Frame("TPOS", "2/2")})),
       2, 9});
  // ID3v2.4.
  c.push_back(
      {"v24_syncsafe", ".mp3",
       Mp3(Id3v2Tag(
           4, {{"APIC", Id3Picture(5000)}, Frame("TRCK", "3/12", 3), Frame("TPOS", "2/2", 3)})),
       2, 3});
  // Version 2.4 stores frame sizes with seven bits to a byte, and this case stores plain ones. A
  // size of 5000 is 0x13 0x88 plain but 0x27 0x08 with seven bits, so a wrong choice at the
  // picture misses the track frame behind it.
  c.push_back(
      {"v24_plain_sizes", ".mp3",
       Mp3(Id3v2Tag(4, {{"APIC", Id3Picture(5000)}, Frame("TRCK", "11")}, {.plainSizes = true})), 0,
       11});
  c.push_back({"v24_utf16be", ".mp3", Mp3(Id3v2Tag(4, {Frame("TRCK", "12", 2)})), 0, 12});
  // In 2.4 unsynchronisation is applied frame by frame, in 2.3 to the tag as a whole, so the two
  // versions need a case each.
  c.push_back(
      {"v24_unsynchronised_frames", ".mp3",
       Mp3(Id3v2Tag(4, {{"APIC", Id3Picture(2000)}, Frame("TRCK", "6")}, {.unsynchronise = true})),
       0, 6});
  c.push_back({"v24_extended_header", ".mp3",
               Mp3(Id3v2Tag(4, {title, Frame("TRCK", "13")}, {.extendedHeader = true})), 0, 13});
  c.push_back({"v24_footer", ".mp3",
               Mp3(Id3v2Tag(4, {title, Frame("TRCK", "14")}, {.footer = true})), 0, 14,
               "TagLib takes the footer's 10 bytes off the frames, although the tag's size leaves "
               "the footer out, and so loses the last frame"});
  // With the title last, it is not the track that TagLib loses to the footer, so here both
  // readings can be compared.
  c.push_back({"v24_footer_track_first", ".mp3",
               Mp3(Id3v2Tag(4, {Frame("TRCK", "14"), title}, {.footer = true})), 0, 14});
  c.push_back(
      {"v24_extended_header_and_footer", ".mp3",
       Mp3(Id3v2Tag(4, {title, Frame("TRCK", "10")}, {.extendedHeader = true, .footer = true})), 0,
       10, "as v24_footer"});
  // ID3v2.2.
  c.push_back({"v22", ".mp3",
               Mp3(Id3v2Tag(
                   2, {{"PIC", Id3Picture(4000, true)}, Frame("TRK", "2/9"), Frame("TPA", "1/1")})),
               1, 2});
  // ID3v1.1 and APEv2 at the tail.
  c.push_back({"id3v1_only", ".mp3", Mp3({}, Id3v1Tag(7)), 0, 7});
  // ID3v1.1 keeps the track in a single byte, where 0 means none.
  c.push_back({"id3v1_without_track", ".mp3", Mp3({}, Id3v1Tag(0)), 0, 0});
  c.push_back({"ape_only", ".mp3",
               Mp3({}, ApeTag({{"Title", Text("Song")},
                               {"Cover Art (Front)", Bytes(40000, 0xAB), true},
                               {"Track", Text("5/10")},
                               {"Disc", Text("2")}})),
               2, 5});
  // The two tags disagree on purpose, 4 against 9, to show that the APE tag goes first.
  c.push_back({"ape_then_id3v1", ".mp3",
               Mp3({}, Concat({ApeTag({{"TRACK", Text("4")}}), Id3v1Tag(9)})), 0, 4});
  // An ID3v2 tag without a track does not end the search: the 8 comes from the tail.
  c.push_back(
      {"id3v2_without_track_over_id3v1", ".mp3", Mp3(Id3v2Tag(3, {title}), Id3v1Tag(8)), 0, 8});
  // FLAC.
  c.push_back({"flac_picture_first", ".flac",
               FlacFile({{6, FlacPicture(300000)},
                         {4, VorbisComment({"TITLE=Song", "TRACKNUMBER=4", "DISCNUMBER=1"})}}),
               1, 4});
  // Field names match in any case. Block type 4 is the comment and 1 is padding; "07/10" gives 7.
  c.push_back(
      {"flac_lower_case_names", ".flac",
       FlacFile({{4, VorbisComment({"tracknumber=07/10", "discnumber=2/2"})}, {1, Bytes(100)}}), 2,
       7});
  c.push_back({"flac_without_comment", ".flac", FlacFile({{1, Bytes(100)}}), 0, 0});
  // Ogg.
  c.push_back({"ogg_vorbis", ".ogg", OggFile(false, VorbisComment({"TRACKNUMBER=2"})), 0, 2});
  // The picture field comes first, so the numbers lie many pages into the packet.
  c.push_back(
      {"ogg_comment_over_pages", ".ogg",
       OggFile(false, VorbisComment({PictureField(100000), "TrackNumber=8", "DISCNUMBER=3"})), 3,
       8});
  c.push_back({"opus", ".opus", OggFile(true, VorbisComment({"TRACKNUMBER=15/20"})), 0, 15});
  // MP4.
  const Bytes mdat = Atom("mdat", Bytes(20000, 0x11));
  // The cover stands in front of the numbers, so a reader has to step over its 200,000 bytes to
  // reach them.
  const Bytes items = Concat({Atom("\xA9nam", Mp4Data(1, Text("Song"))),
                              Atom("covr", Mp4Data(13, Bytes(200000, 0xD8))),
                              Mp4Number("trkn", 3, 12), Mp4Number("disk", 1, 2)});
  c.push_back({"m4a_moov_first", ".m4a", Concat({Mp4Ftyp(), Mp4Moov({items}), mdat}), 1, 3});
  c.push_back({"m4a_moov_at_end", ".m4a", Concat({Mp4Ftyp(), mdat, Mp4Moov({items})}), 1, 3});
  // A 64-bit atom has 1 in its 32-bit size field and its real size in the eight bytes behind the
  // type.
  c.push_back({"m4b_64bit_mdat", ".m4b",
               Concat({Mp4Ftyp(), Atom64("mdat", Bytes(30000, 0x22)), Mp4Moov({items})}), 1, 3});
  c.push_back({"m4a_zero_sized_last_atom", ".m4a",
               [&] {
                 Bytes open = Atom("mdat", Bytes(5000, 0x33));
                 // The first four bytes are the atom's size; 0 means that it reaches to the end of
                 // the file.
                 open[0] = open[1] = open[2] = open[3] = 0;
                 return Concat({Mp4Ftyp(), Mp4Moov({Mp4Number("trkn", 6, 0)}), open});
               }(),
               0, 6});
  c.push_back({"m4a_meta_without_version", ".m4a",
               Concat({Mp4Ftyp(), Mp4Moov({Mp4Number("trkn", 2, 0)}, false), mdat}), 0, 2});
  // Files that only look like audio.
  c.push_back({"not_audio", ".mp3", Bytes(5000, 0x41), 0, 0});
  // Four bytes end inside ID3v2's ten-byte header.
  c.push_back({"id3_header_only", ".mp3", Text("ID3\x03"), 0, 0});
  return c;
}

// With ORVEL_TAG_CORPUS set, each file of the corpus is also written into that folder, as the
// tag readers' fuzz target's corpus (cut to its first 64 KiB).
TEST(TrackTags, EachFileOfTheCorpusGivesItsNumbersAsTagLibReadsThem) {
  const char* fuzzCorpus = getenv("ORVEL_TAG_CORPUS");
  for (const Case& c : Corpus()) {
    SCOPED_TRACE(c.name);
    if (fuzzCorpus != nullptr) {
      FILE* out = fopen((std::string(fuzzCorpus) + "/" + c.name).c_str(), "wb");
      // The folder must exist already; fopen does not create it, and the test stops here.
      ASSERT_NE(out, nullptr);
      fwrite(c.file.data(), 1, std::min<size_t>(c.file.size(), 65536), out);
      fclose(out);
    }
    const TrackTags ours = Ours(c.file);
    EXPECT_EQ(ours.track, c.track);
    // A file without a track is expected to give no disc either.
    EXPECT_EQ(ours.disc, c.track == 0 ? 0u : c.disc);
    const Numbers taglib = TagLibReads(c.file, c.extension);
    if (c.taglibDiffers != nullptr) {
      // This fails once TagLib reads the file as we do, the sign that the case's reason can go.
      EXPECT_NE(ours.track, taglib.track) << "TagLib now reads it as we do";
    } else {
      EXPECT_EQ(ours.track, taglib.track);
      if (c.track != 0) {
        EXPECT_EQ(ours.disc, taglib.disc);
      }
    }
    EXPECT_LE(ours.bytesRead, kTagReadBudget);
    EXPECT_FALSE(ours.readFailed);
  }
}

TEST(TrackTags, ReadsLittleOfAFileAndSkipsPicturesUnread) {
  // The byte bounds follow from the read counts: one kTagReadChunk, then one kTagFollowingChunk
  // for each further read. With moov at the end there are 4 reads, one more than with moov first.
  struct Bound {
    const char* name;
    uint64_t bytes;
    uint32_t reads;
  };
  // A tag with its track in the first KiB is one read; one behind a picture is one more. A
  // comment packet over 26 pages of 4,000 bytes (a 100 KB picture among its fields) takes a read
  // for each page's header, and none of the picture.
  const Bound bounds[] = {{"v23_plain", kTagReadChunk, 1},
                          {"v23_behind_1MB_picture", kTagReadChunk + kTagFollowingChunk, 2},
                          {"v24_plain_sizes", kTagReadChunk + 2 * kTagFollowingChunk, 3},
                          {"flac_picture_first", kTagReadChunk + kTagFollowingChunk, 2},
                          {"m4a_moov_first", kTagReadChunk + 2 * kTagFollowingChunk, 3},
                          {"m4a_moov_at_end", kTagReadChunk + 3 * kTagFollowingChunk, 4},
                          {"ogg_comment_over_pages", kTagReadChunk + 28 * kTagFollowingChunk, 29}};
  const std::vector<Case> corpus = Corpus();
  for (const Bound& bound : bounds) {
    SCOPED_TRACE(bound.name);
    for (const Case& c : corpus) {
      if (c.name != bound.name) continue;
      const TrackTags tags = Ours(c.file);
      // Upper bounds alone would also pass for a reader that gave up early, so the track must have
      // been found.
      EXPECT_NE(tags.track, 0u);
      EXPECT_LE(tags.bytesRead, bound.bytes);
      EXPECT_LE(tags.reads, bound.reads);
    }
  }
}

TEST(TrackTags, CutOffAndDamagedFilesStayWithinTheirBounds) {
  // Every corpus file cut off at many lengths, and with bytes changed at many places: whatever
  // the readers find, they ask only for ranges inside the file and within the budget.
  for (const Case& c : Corpus()) {
    SCOPED_TRACE(c.name);
    // Gives at most 97 lengths for any size, and the 1 keeps the step above 0 for tiny files. For
    // 5,000 bytes the step is 52 and the lengths run 0, 52, ... 4992.
    const size_t step = c.file.size() / 97 + 1;
    for (size_t length = 0; length < c.file.size(); length += step) {
      const Bytes cut(c.file.begin(), c.file.begin() + static_cast<long>(length));
      EXPECT_LE(Ours(cut).bytesRead, kTagReadBudget);
    }
    Bytes damaged = c.file;
    for (size_t at = 0; at < std::min<size_t>(damaged.size(), 600); ++at) {
      damaged[at] = static_cast<uint8_t>(damaged[at] ^ 0xFF);
      EXPECT_LE(Ours(damaged).bytesRead, kTagReadBudget);
      // Puts the byte back, so that each pass has exactly one damaged byte.
      damaged[at] = c.file[at];
    }
  }
}

TEST(TrackTags, ASourceThatFailsGivesNoNumbers) {
  const Bytes file = Mp3(Id3v2Tag(3, {Frame("TRCK", "3")}));
  // The file is sound and its track is 3, so the 0 below can only come from the refused read.
  const TrackTags tags = Ours(file, true);
  EXPECT_TRUE(tags.readFailed);
  EXPECT_EQ(tags.track, 0u);
}

TEST(TrackTags, LeadingNumbers) {
  struct Row {
    const char* text;
    uint32_t number;
  };
  // Spaces and a plus sign in front are passed over and the number ends at the first other
  // character; a minus sign or a letter in front gives 0. A number that is too large, such as
  // 9999999, also gives 0 and is not clipped.
  const Row rows[] = {{"3", 3}, {"03", 3}, {"3/12", 3}, {" 4", 4},     {"+5", 5},  {"A1", 0},
                      {"", 0},  {"0", 0},  {"-2", 0},   {"12abc", 12}, {"/12", 0}, {"9999999", 0}};
  for (const Row& row : rows)
    EXPECT_EQ(LeadingNumber(row.text, static_cast<uint32_t>(strlen(row.text))), row.number)
        << row.text;
}

}  // namespace
