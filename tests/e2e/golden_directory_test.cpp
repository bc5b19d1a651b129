// Golden directories, compared byte for byte: a subdirectory as mtools wrote it, kept as xxd
// text in tests/e2e/golden/, is written into a directory of a fresh volume, sorted by the built
// program, and must then hold exactly the bytes of the fixture of the sorted directory. The
// cases are the edges that matter most: a long-name run across a cluster boundary, names stored
// with a first byte of 0x05, and stale entries behind the end marker.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/e2e_support.h"
#include "support/fat_reader.h"
#include "support/support.h"

namespace {

// The bytes of a dump as `xxd -a` writes it: lines "OFFSET: HEX GROUPS  TEXT", and a line "*"
// for lines equal to the one above it up to the offset of the next line. Lines that begin with
// '#' are comments. False with *error at the first line that does not read.
bool ParseHexDump(const std::string& text, std::vector<uint8_t>* bytes, std::string* error) {
  bytes->clear();
  std::istringstream lines(text);
  std::string line;
  std::vector<uint8_t> previous;
  bool repeat = false;
  for (int number = 1; std::getline(lines, line); ++number) {
    const std::string where = "line " + std::to_string(number) + ": ";
    if (line.empty() || line[0] == '#') continue;
    if (line == "*") {
      repeat = true;
      continue;
    }
    const size_t colon = line.find(':');
    if (colon == std::string::npos) {
      *error = where + "no offset";
      return false;
    }
    const size_t offset = std::strtoul(line.substr(0, colon).c_str(), nullptr, 16);
    while (repeat && !previous.empty() && bytes->size() < offset)
      bytes->insert(bytes->end(), previous.begin(), previous.end());
    repeat = false;
    if (bytes->size() != offset) {
      *error = where + "offset " + line.substr(0, colon) + " where byte " +
               std::to_string(bytes->size()) + " was due";
      return false;
    }
    // The hex groups end where the text column begins, behind two blanks.
    const size_t textColumn = line.find("  ", colon + 1);
    const std::string hex = line.substr(colon + 1, textColumn - colon - 1);
    std::string digits;
    for (char c : hex)
      if (c != ' ') digits += c;
    if (digits.size() % 2 != 0 || digits.empty()) {
      *error = where + "an odd number of hex digits";
      return false;
    }
    previous.clear();
    for (size_t i = 0; i < digits.size(); i += 2) {
      if (!std::isxdigit(static_cast<unsigned char>(digits[i])) ||
          !std::isxdigit(static_cast<unsigned char>(digits[i + 1]))) {
        *error = where + "not a hex digit";
        return false;
      }
      previous.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    }
    bytes->insert(bytes->end(), previous.begin(), previous.end());
  }
  return true;
}

std::vector<uint8_t> Fixture(const std::string& name) {
  const std::string path = std::string(ORVEL_SOURCE_DIR) + "/tests/e2e/golden/" + name;
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  std::vector<uint8_t> bytes;
  std::string error;
  if (!in || !ParseHexDump(text.str(), &bytes, &error))
    ADD_FAILURE() << path << ": " << (in ? error : "cannot be read");
  return bytes;
}

TEST(HexDump, ReadsWhatXxdWrites) {
  std::vector<uint8_t> bytes;
  std::string error;
  ASSERT_TRUE(
      ParseHexDump("# a comment\n"
                   "00000000: 2e20 4142  . AB\n"
                   "00000004: 0000 0000  ....\n"
                   "*\n"
                   "0000000c: ff01  ..\n",
                   &bytes, &error))
      << error;
  EXPECT_EQ(bytes, (std::vector<uint8_t>{0x2E, 0x20, 0x41, 0x42, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 1}));
  // The text column may hold anything, hex digits and blanks included.
  ASSERT_TRUE(ParseHexDump("00000000: 4142 2020  AB  \n", &bytes, &error)) << error;
  EXPECT_EQ(bytes, (std::vector<uint8_t>{0x41, 0x42, 0x20, 0x20}));
  for (const char* bad :
       {"00000000 4142  AB\n", "00000001: 41  A\n", "00000000: 4g  ?\n", "00000000: 414  A\n"})
    EXPECT_FALSE(ParseHexDump(bad, &bytes, &error)) << bad;
}

// The first entry at which two directory images differ, for failure messages.
std::string FirstDifference(const std::vector<uint8_t>& actual,
                            const std::vector<uint8_t>& expected) {
  if (actual.size() != expected.size())
    return std::to_string(actual.size()) + " bytes where " + std::to_string(expected.size()) +
           " were due";
  for (size_t at = 0; at < actual.size(); at += ondisk::kEntryBytes)
    for (size_t i = at; i < at + ondisk::kEntryBytes; ++i)
      if (actual[i] != expected[i])
        return "entry " + std::to_string(at / ondisk::kEntryBytes) + ", byte " +
               std::to_string(i - at) + ": " + DescribeEntry(&actual[at]) + " where " +
               DescribeEntry(&expected[at]) + " was due";
  return "none";
}

// The "." entry names the directory's own first cluster.
void SetDotCluster(std::vector<uint8_t>* image, uint32_t cluster) {
  ondisk::Put16(&(*image)[ondisk::kClusterHighOffset], cluster >> 16);
  ondisk::Put16(&(*image)[ondisk::kClusterLowOffset], cluster & 0xFFFF);
}

struct GoldenCase {
  const char* name;  // the fixtures NAME.before.xxd and NAME.after.xxd
};

void PrintTo(const GoldenCase& c, std::ostream* os) { *os << c.name; }

class GoldenDirectory : public VolumeTest, public ::testing::WithParamInterface<GoldenCase> {};

TEST_P(GoldenDirectory, SortsToTheGoldenBytes) {
  const std::string name = GetParam().name;
  std::vector<uint8_t> before = Fixture(name + ".before.xxd");
  std::vector<uint8_t> after = Fixture(name + ".after.xxd");
  ASSERT_FALSE(before.empty());
  ASSERT_EQ(before.size() % 512, 0u);
  ASSERT_EQ(after.size(), before.size());
  EXPECT_EQ(ExpectedOrder(before), after)
      << "the tests' model of the ordering: " << FirstDifference(ExpectedOrder(before), after);

  // A subdirectory of as many 512-byte clusters as the fixture (16 entries to a cluster): the
  // dot entries and empty files, which take no cluster, up to the first entry of its last
  // cluster.
  const std::string image = dir + "/vol.img";
  MakeVolume(image, kFat32Cluster512);
  ASSERT_EQ(Mtools(image, "mmd", "::/D"), 0);
  const size_t clusters = before.size() / 512;
  std::vector<std::string> fill;
  for (size_t i = 0; i + 2 < 16 * (clusters - 1) + 1; ++i)
    fill.push_back("F" + std::to_string(i) + ".TXT");
  if (!fill.empty()) PutEmptyFiles(image, "D", fill);
  const FatImage v = MustOpenFatImage(image);
  RawDirectory d;
  std::string error;
  ASSERT_TRUE(FindDirectory(v, "D", &d, &error)) << error;
  ASSERT_EQ(d.bytes.size(), before.size());
  SetDotCluster(&before, d.firstCluster);
  SetDotCluster(&after, d.firstCluster);
  ASSERT_TRUE(WriteDirectoryBytes(v, d, 0, before));
  std::string fsck;
  ASSERT_EQ(CheckVolume(image, &fsck), 0) << "the fixture makes an unsound volume:\n" << fsck;

  const RawDirectory fixture = RereadDirectory(v, d);
  std::string console, errors;
  EXPECT_EQ(RunSorterProgram(image, "D", &console, &errors), 0) << errors;
  EXPECT_EQ(console, ExpectedReport(image, v, MustOpenFatImage(image), {fixture}) +
                         JournalLine(NewestJournal(), image));
  const std::vector<uint8_t> sorted = MustReadDirectory(v, d.firstCluster).bytes;
  EXPECT_TRUE(sorted == after) << FirstDifference(sorted, after);
  EXPECT_EQ(CheckVolume(image, &fsck), 0) << fsck;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, GoldenDirectory,
                         ::testing::Values(GoldenCase{"run_across_clusters"},
                                           GoldenCase{"stored_e5_names"},
                                           GoldenCase{"stale_behind_end_marker"}),
                         [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

}  // namespace
