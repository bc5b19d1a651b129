// The Linux-filled card and the model of the order of names (see linux_card.h).
#include "support/linux_card.h"

#include <algorithm>
#include <cstdint>
#include <random>

namespace {

// One element of a name as the model compares it: a run of digits by its value, or one
// character by its rank (blanks, then the punctuation of the fixtures, then letters by their
// folded value).
struct Element {
  int rank;             // 0 blank, 1 '-', 2 '.', 3 '(', 4 ')', 5 digits, 6 a letter
  std::string digits;   // for a run of digits: without its leading zeros
  char32_t letter = 0;  // for a letter: folded, without its accent
};

// Decodes UTF-8 (the fixtures hold only well-formed text).
std::u32string Decode(const std::string& text) {
  std::u32string out;
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The lead byte tells how many continuation bytes follow, and the shifted mask keeps its
    // payload bits. "É" is C3 89: more is 1, C3 & 1F gives 3, and (3 << 6) | 9 gives C9.
    const size_t more = c < 0x80 ? 0 : c < 0xE0 ? 1 : c < 0xF0 ? 2 : 3;
    char32_t value = more == 0 ? c : c & (0x3Fu >> more);
    for (size_t k = 1; k <= more && i + k < text.size(); ++k)
      value = (value << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3Fu);
    out.push_back(value);
    i += more + 1;
  }
  return out;
}

// A Latin letter without its accent and in lower case; the letters of the fixtures only.
char32_t Folded(char32_t c) {
  // The two strings run in parallel, one plain letter for each accented one at the same position,
  // so they must be extended together.
  static const std::u32string kAccented = U"ÀÁÂÃÄÅàáâãäåÇçÈÉÊËèéêëÌÍÎÏìíîïÑñÒÓÔÕÖòóôõöÙÚÛÜùúûü";
  static const std::u32string kPlain = U"aaaaaaaaaaaacceeeeeeeeiiiiiiiinnoooooooooouuuuuuuu";
  const size_t at = kAccented.find(c);
  if (at != std::u32string::npos) return kPlain[at];
  if (c >= U'A' && c <= U'Z') return c - U'A' + U'a';
  return c;
}

// Splits a name into comparable elements: "Track 07.mp3" becomes five letters, a blank, the digits
// "7", a dot, the letters m and p, and the digits "3".
std::vector<Element> Elements(const std::string& name) {
  const std::u32string text = Decode(name);
  std::vector<Element> out;
  for (size_t i = 0; i < text.size();) {
    const char32_t c = text[i];
    if (c >= U'0' && c <= U'9') {
      size_t end = i;
      while (end < text.size() && text[end] >= U'0' && text[end] <= U'9') ++end;
      // Drops leading zeros but keeps the last digit, so "000" becomes "0" and not an empty run.
      size_t start = i;
      while (start + 1 < end && text[start] == U'0') ++start;
      out.push_back({5, std::string(text.begin() + static_cast<long>(start),
                                    text.begin() + static_cast<long>(end))});
      i = end;
      continue;
    }
    // A character without a rank of its own counts as a letter and is compared by its code point.
    const int rank = c == U' '   ? 0
                     : c == U'-' ? 1
                     : c == U'.' ? 2
                     : c == U'(' ? 3
                     : c == U')' ? 4
                                 : 6;
    out.push_back({rank, "", rank == 6 ? Folded(c) : 0});
    ++i;
  }
  return out;
}

int Compare(const Element& x, const Element& y) {
  if (x.rank != y.rank) return x.rank < y.rank ? -1 : 1;
  if (x.rank == 5) {
    // Without leading zeros the longer run is the larger number, and runs of equal length compare
    // as text. So "10" comes after "9", and no run is too long for an integer type.
    if (x.digits.size() != y.digits.size()) return x.digits.size() < y.digits.size() ? -1 : 1;
    return x.digits.compare(y.digits) < 0 ? -1 : x.digits == y.digits ? 0 : 1;
  }
  if (x.letter != y.letter) return x.letter < y.letter ? -1 : 1;
  return 0;
}

// Pads with zeros on the left and leaves longer numbers whole: Number(7, 2) is "07", Number(123,
// 2) is "123".
std::string Number(int n, int width) {
  std::string text = std::to_string(n);
  while (static_cast<int>(text.size()) < width) text = "0" + text;
  return text;
}

// The tracks of an album named in one of the habits people have.
std::vector<std::string> Tracks(int habit, const std::string& artist, int count) {
  static const char* const kTitles[] = {"Intro",  "Rain",   "Harbor Lights", "Élan",
                                        "Winter", "Echoes", "Paper Moon",    "Dawn (Live)",
                                        "Ember",  "Quiet",  "Northern",      "Outro"};
  std::vector<std::string> out;
  for (int n = 1; n <= count; ++n) {
    const std::string title = kTitles[(n - 1) % 12];
    switch (habit) {
      case 0:
        out.push_back(Number(n, 2) + " - " + title + ".mp3");
        break;
      case 1:
        out.push_back(artist + " - " + Number(n, 2) + " - " + title + ".mp3");
        break;
      case 2:
        // The number is not padded, so "Track 10.mp3" follows "Track 2.mp3" only where runs of
        // digits compare by value.
        out.push_back("Track " + std::to_string(n) + ".mp3");
        break;
      default:
        // Numbers run on across the sides, which keeps name order equal to track order: of 10
        // tracks, 1 to 5 are on side A and 6 to 10 on side B.
        out.push_back(std::string("Side ") + (n <= count / 2 ? "A" : "B") + " - " + Number(n, 2) +
                      " " + title + ".mp3");
        break;
    }
  }
  return out;
}

}  // namespace

int CompareByModel(const std::string& a, const std::string& b) {
  const std::vector<Element> x = Elements(a);
  const std::vector<Element> y = Elements(b);
  for (size_t i = 0; i < x.size() && i < y.size(); ++i) {
    const int c = Compare(x[i], y[i]);
    if (c != 0) return c;
  }
  // When one name is the beginning of the other, the shorter comes first.
  return x.size() == y.size() ? 0 : x.size() < y.size() ? -1 : 1;
}

std::vector<CardAlbum> CardAlbums() {
  struct AlbumPlan {
    const char* name;
    const char* artist;
    int habit;
    int tracks;
  };
  // The rows stand in the order that CompareByModel gives, and the loop below keeps it, so a new
  // album has to be put at its place in that order.
  static const AlbumPlan kAlbums[] = {
      {"12 Rivers", "Lowland", 0, 12},
      {"Amber Coast", "Marlow", 2, 12},
      {"blue Hour", "Sonder", 1, 10},
      {"Émile Durand - Été", "Émile Durand", 0, 12},
      {"Harbor Lights (Deluxe)", "Kestrel", 3, 12},
      {"Ñandú Trio - Noche", "Ñandú Trio", 2, 11},
      {"Velvet Underpass", "Corvid", 1, 12},
      {"Zero Hour", "Quartz", 3, 10},
  };
  std::vector<CardAlbum> albums;
  int i = 0;
  for (const AlbumPlan& plan : kAlbums) {
    CardAlbum album;
    album.name = plan.name;
    album.tracks = Tracks(plan.habit, plan.artist, plan.tracks);
    album.others = {"cover.jpg"};
    // Varies the extra files by position: albums 0 and 6 get both, albums 1, 5 and 7 only the
    // cover.
    if (i % 2 == 0) album.others.push_back("Folder.jpg");
    if (i % 3 == 0) album.others.push_back("desktop.ini");
    albums.push_back(album);
    ++i;
  }
  return albums;
}

std::vector<TreeStep> CardSteps(const std::vector<CardAlbum>& albums) {
  // The fixed seed makes the steps repeatable with one standard library. All shuffles draw from
  // this one generator, so another album or file changes the orders drawn after it.
  std::mt19937 random(16);
  std::vector<size_t> order(albums.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), random);
  std::vector<TreeStep> steps;
  for (size_t i : order) steps.push_back({TreeStep::MakeDir, albums[i].name, {}});
  // Shuffled again, so that the folders are filled in an order independent of the one they were
  // made in; by now the steps that make them are all listed.
  std::shuffle(order.begin(), order.end(), random);
  for (size_t i : order) {
    // Shuffles a copy, so the caller's albums stay in track order.
    std::vector<std::string> files = albums[i].tracks;
    files.insert(files.end(), albums[i].others.begin(), albums[i].others.end());
    std::shuffle(files.begin(), files.end(), random);
    steps.push_back({TreeStep::PutFiles, albums[i].name, files});
  }
  return steps;
}
