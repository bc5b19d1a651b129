// The manual page: groff renders it without a warning, it describes the same options and forms of
// the command line as --help and every exit status, it shows the README's example of a journal,
// and cmake --install puts it beside the program.
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/program_run.h"
#include "support/support.h"

namespace {

// Each test checks the page as it stands in the source tree, either by handing this path to groff
// and cmp or through RenderedPage, and compares it with what the program or the README says at
// that moment. The sections are cut out of the rendered text by their headings and read by their
// indentation, so a renamed or moved heading, or a changed indent, fails a test even when the
// wording is right.
const std::string kPage = std::string(ORVEL_SOURCE_DIR) + "/orvel-sort.1";

// The page as plain text, as man shows it on a terminal without emphasis.
std::string RenderedPage() {
  std::string text;
  // The -P options go to grotty and turn off escape sequences, overstriking and underlining; with
  // them left on, a search for a heading such as "\nOPTIONS\n" would miss. EXPECT rather than
  // ASSERT, since ASSERT cannot be used in a function that returns a value.
  EXPECT_EQ(RunCommand("groff -man -Tascii -P-cbou " + ShellQuote(kPage) + " 2>/dev/null", &text),
            0);
  return text;
}

// The options that a text lists: "-l", "--list" and the like at the head of the lines that
// begin with a dash after minIndent to maxIndent blanks.
std::set<std::string> ListedOptions(const std::string& text, size_t minIndent, size_t maxIndent) {
  // An option counts only at the start of the text or after a blank or comma, so the "-journal"
  // inside "--no-journal" is not taken for one. Group 2 leaves that separator out.
  static const std::regex kOption("(^|[ ,])(--?[a-z][a-z-]*)");
  std::set<std::string> options;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const size_t indent = line.find_first_not_of(' ');
    if (indent == std::string::npos || indent < minIndent || indent > maxIndent ||
        line[indent] != '-')
      continue;
    // Only the part before the first double blank is scanned, so options mentioned in the
    // description to the right do not count: "  -l, --list  as --check" gives -l and --list. The
    // search starts at indent, as from 0 it would stop at the indentation itself. With no double
    // blank the whole line is the head.
    const std::string head = line.substr(0, line.find("  ", indent));
    for (std::sregex_iterator it(head.begin(), head.end(), kOption), end; it != end; ++it)
      options.insert((*it)[2]);
  }
  return options;
}

TEST(ManualPage, RendersWithoutWarnings) {
  std::string output;
  // With -z groff prints no formatted page, so anything in output is a message; -ww turns on every
  // warning.
  EXPECT_EQ(RunCommand("groff -man -ww -z " + ShellQuote(kPage), &output), 0) << output;
  EXPECT_EQ(output, "");
  // Once more for a terminal device, because some warnings, such as one for a missing glyph,
  // depend on the device.
  EXPECT_EQ(RunCommand("groff -man -ww -z -Tutf8 " + ShellQuote(kPage), &output), 0) << output;
  EXPECT_EQ(output, "");
}

TEST(ManualPage, DescribesTheOptionsOfTheHelpAndEveryExitStatus) {
  const ProgramResult help = RunOrvelSort({"--help"});
  ASSERT_EQ(help.status, 0);
  // In the help, option lines begin after two to six blanks; in the page's OPTIONS section,
  // after seven.
  const std::set<std::string> inHelp = ListedOptions(help.out, 2, 6);
  // The list is spelled out so that an option dropped from both the help and the page is still
  // noticed. A new option has to be added here, in the help and in the page.
  EXPECT_EQ(inHelp, (std::set<std::string>{"-l",
                                           "--list",
                                           "-c",
                                           "--check",
                                           "--show",
                                           "-o",
                                           "--order",
                                           "-p",
                                           "--partition",
                                           "-j",
                                           "--journal",
                                           "--no-journal",
                                           "--undo",
                                           "--repair-boot",
                                           "--undo-last",
                                           "--journals",
                                           "--unmount",
                                           "--codepage",
                                           "--only",
                                           "--exclude",
                                           "--exclude-only",
                                           "--match",
                                           "--exclude-match",
                                           "--force",
                                           "-h",
                                           "--help",
                                           "--version",
                                           "-v",
                                           "--verbose",
                                           "-q",
                                           "--quiet",
                                           "--seed",
                                           "--reverse",
                                           "--folders",
                                           "--ignore-prefix",
                                           "--locale",
                                           "--case",
                                           "--junk-in-place"}));
  const std::string page = RenderedPage();
  const size_t options = page.find("\nOPTIONS\n");
  const size_t after = page.find("\nWHAT IT DOES TO A VOLUME\n");
  ASSERT_NE(options, std::string::npos) << page;
  ASSERT_NE(after, std::string::npos) << page;
  // Exactly seven blanks: a deeper line of a description that happens to begin with a dash is not
  // an option.
  EXPECT_EQ(ListedOptions(page.substr(options, after - options), 7, 7), inHelp);

  const size_t statuses = page.find("\nEXIT STATUS\n");
  ASSERT_NE(statuses, std::string::npos);
  std::set<std::string> listed;
  std::istringstream lines(page.substr(statuses, page.find("\nEXAMPLES\n") - statuses));
  // A status stands at column 7 with its text behind it; wrapped text is indented further and has
  // a blank there. From "       128+N  text" the word up to the next blank, "128+N", is kept.
  for (std::string line; std::getline(lines, line);)
    if (line.size() > 8 && line.compare(0, 7, "       ") == 0 && line[7] >= '0' && line[7] <= '9')
      listed.insert(line.substr(7, line.find(' ', 7) - 7));
  EXPECT_EQ(listed, (std::set<std::string>{"0", "1", "2", "3", "4", "5", "128+N"}));
}

// The three forms of the command line stand in the synopsis of the page as in the help.
TEST(ManualPage, SynopsisHasTheFormsOfTheHelp) {
  const ProgramResult help = RunOrvelSort({"--help"});
  ASSERT_EQ(help.status, 0);
  const std::string page = RenderedPage();
  const size_t synopsis = page.find("\nSYNOPSIS\n");
  const size_t description = page.find("\nDESCRIPTION\n");
  ASSERT_NE(synopsis, std::string::npos) << page;
  ASSERT_NE(description, std::string::npos) << page;
  std::vector<std::string> inPage;
  std::istringstream pageLines(page.substr(synopsis, description - synopsis));
  // Each rendered line becomes one form, so a form that groff wraps would show up as two and fail
  // the comparison.
  for (std::string line; std::getline(pageLines, line);)
    if (line.compare(0, 7, "       ") == 0) inPage.push_back(line.substr(7));
  // "Usage: orvel-sort ..." and the "  or:  orvel-sort ..." lines below it.
  std::vector<std::string> inHelp;
  std::istringstream helpLines(help.out);
  for (std::string line; std::getline(helpLines, line);) {
    const size_t at = line.find("orvel-sort ");
    // The usage lines stand together at the top; stopping at the first line without the name keeps
    // later mentions of the program out.
    if (at == std::string::npos) break;
    inHelp.push_back(line.substr(at));
  }
  // Vectors, not sets: the order and number of the forms count too.
  EXPECT_EQ(inPage, inHelp);
}

// The page's section on the journal shows the README's worked example, word for word.
TEST(ManualPage, JournalSectionShowsTheExampleOfTheReadme) {
  std::ifstream readme(std::string(ORVEL_SOURCE_DIR) + "/README.md");
  std::vector<std::string> example;
  bool inSection = false;
  for (std::string line; std::getline(readme, line);) {
    // Each second-level heading switches the section on or off; a "### " heading does not match
    // and leaves it as it is.
    if (line.compare(0, 3, "## ") == 0) inSection = line == "## Safety";
    if (inSection && line.compare(0, 4, "    ") == 0) example.push_back(line.substr(4));
  }
  // Without this, an unreadable README or a renamed section could leave two empty lists that
  // compare equal.
  ASSERT_FALSE(example.empty()) << "the README's safety section shows no example";

  const std::string page = RenderedPage();
  const size_t section = page.find("\nTHE JOURNAL\n");
  const size_t next = page.find("\nEXIT STATUS\n");
  ASSERT_NE(section, std::string::npos) << page;
  ASSERT_NE(next, std::string::npos) << page;
  std::vector<std::string> shown;
  std::istringstream lines(page.substr(section, next - section));
  // The example is set seven blanks deeper than the section's text, so exactly fourteen blanks
  // mark its lines; text at seven and anything deeper are passed over.
  for (std::string line; std::getline(lines, line);)
    if (line.compare(0, 14, std::string(14, ' ')) == 0 && line[14] != ' ')
      shown.push_back(line.substr(14));
  EXPECT_EQ(shown, example);
}

TEST(ManualPage, InstallPutsTheProgramAndThePageInTheirPlaces) {
  const std::string binary = ORVEL_BINARY;
  // The build tree is the folder that holds the program under test: "/b/orvel-sort" gives "/b".
  const std::string buildDir = binary.substr(0, binary.rfind('/'));
  const std::string prefix = MakeTempDir();
  std::string output;
  ASSERT_EQ(
      RunCommand("cmake --install " + ShellQuote(buildDir) + " --prefix " + ShellQuote(prefix),
                 &output),
      0)
      << output;
  // From here on EXPECT is used, so that a failed check still reaches RemoveTree.
  EXPECT_EQ(RunCommand("test -x " + ShellQuote(prefix + "/bin/orvel-sort")), 0) << output;
  EXPECT_NE(RunCommand("test -e " + ShellQuote(prefix + "/bin/orvel-sort-test")), 0)
      << "the test build of the program was installed";
  // The page must arrive byte for byte, neither compressed nor rewritten.
  EXPECT_EQ(RunCommand("cmp " + ShellQuote(kPage) + " " +
                       ShellQuote(prefix + "/share/man/man1/orvel-sort.1")),
            0)
      << output;
  EXPECT_EQ(RunCommand(ShellQuote(prefix + "/bin/orvel-sort") + " --version", &output), 0);
  // The version is written out here and has to change together with the program's.
  EXPECT_EQ(output, "orvel-sort 1.1\n");
  RemoveTree(prefix);
}

}  // namespace
