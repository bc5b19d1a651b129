// A card filled as Linux users fill one: albums copied with mtools in shuffled order (a file
// manager or cp -r copies files in the order the source folder lists them, which is no useful
// order), with tracks named as people name them, the pictures and settings files that players
// and systems leave beside them, accents, an album whose name begins with digits and one that
// begins with a lower-case letter. And the tests' own model of the order of names, written for
// such names (letters, digits, blanks, accents, " - ", "(" and ")"): accents removed, letter case
// folded, runs of digits compared by their value.
#pragma once

#include <string>
#include <vector>

#include "support/e2e_support.h"

struct CardAlbum {
  std::string name;                 // UTF-8
  std::vector<std::string> tracks;  // file names in track order
  std::vector<std::string> others;  // cover.jpg and the like
};

// The albums of the card, in the order of their names.
std::vector<CardAlbum> CardAlbums();

// The steps that fill the card: the album folders made in shuffled order, then each album's
// files copied in a shuffled order of their own (one mcopy call each), the same every time.
std::vector<TreeStep> CardSteps(const std::vector<CardAlbum>& albums);

// Compares two UTF-8 names in the model of the order of names: negative, zero or positive.
// "07" and "7" are equal; so are "Émile" and "emile".
int CompareByModel(const std::string& a, const std::string& b);
