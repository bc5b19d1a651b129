// The manual page: groff renders it without a warning, it describes the same options as --help
// and every exit status, and cmake --install puts it beside the program.
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "e2e/program_run.h"
#include "support/support.h"

namespace {

const std::string kPage = std::string(ORVEL_SOURCE_DIR) + "/orvel-sort.1";

// The page as plain text, as man shows it on a terminal without emphasis.
std::string RenderedPage() {
  std::string text;
  EXPECT_EQ(RunCommand("groff -man -Tascii -P-cbou " + ShellQuote(kPage) + " 2>/dev/null", &text),
            0);
  return text;
}

// The options that a text lists: "-l", "--list" and the like at the head of the lines that
// begin with a dash after minIndent to maxIndent blanks.
std::set<std::string> ListedOptions(const std::string& text, size_t minIndent, size_t maxIndent) {
  static const std::regex kOption("(^|[ ,])(--?[a-z][a-z-]*)");
  std::set<std::string> options;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const size_t indent = line.find_first_not_of(' ');
    if (indent == std::string::npos || indent < minIndent || indent > maxIndent ||
        line[indent] != '-')
      continue;
    const std::string head = line.substr(0, line.find("  ", indent));
    for (std::sregex_iterator it(head.begin(), head.end(), kOption), end; it != end; ++it)
      options.insert((*it)[2]);
  }
  return options;
}

TEST(ManualPage, RendersWithoutWarnings) {
  std::string output;
  EXPECT_EQ(RunCommand("groff -man -ww -z " + ShellQuote(kPage), &output), 0) << output;
  EXPECT_EQ(output, "");
  EXPECT_EQ(RunCommand("groff -man -ww -z -Tutf8 " + ShellQuote(kPage), &output), 0) << output;
  EXPECT_EQ(output, "");
}

TEST(ManualPage, DescribesTheOptionsOfTheHelpAndEveryExitStatus) {
  const ProgramResult help = RunOrvelSort({"--help"});
  ASSERT_EQ(help.status, 0);
  // In the help, option lines begin after two to six blanks; in the page's OPTIONS section,
  // after seven.
  const std::set<std::string> inHelp = ListedOptions(help.out, 2, 6);
  EXPECT_EQ(inHelp, (std::set<std::string>{"-l", "--list", "-c", "--check", "-p", "--partition",
                                           "--codepage", "-h", "--help", "--version"}));
  const std::string page = RenderedPage();
  const size_t options = page.find("\nOPTIONS\n");
  const size_t after = page.find("\nWHAT IT DOES TO A VOLUME\n");
  ASSERT_NE(options, std::string::npos) << page;
  ASSERT_NE(after, std::string::npos) << page;
  EXPECT_EQ(ListedOptions(page.substr(options, after - options), 7, 7), inHelp);

  const size_t statuses = page.find("\nEXIT STATUS\n");
  ASSERT_NE(statuses, std::string::npos);
  std::set<std::string> listed;
  std::istringstream lines(page.substr(statuses, page.find("\nEXAMPLES\n") - statuses));
  for (std::string line; std::getline(lines, line);)
    if (line.size() > 8 && line.compare(0, 7, "       ") == 0 && line[7] >= '0' && line[7] <= '9')
      listed.insert(line.substr(7, line.find(' ', 7) - 7));
  EXPECT_EQ(listed, (std::set<std::string>{"0", "1", "2", "3", "4", "128+N"}));
}

TEST(ManualPage, InstallPutsTheProgramAndThePageInTheirPlaces) {
  const std::string binary = ORVEL_BINARY;
  const std::string buildDir = binary.substr(0, binary.rfind('/'));
  const std::string prefix = MakeTempDir();
  std::string output;
  ASSERT_EQ(
      RunCommand("cmake --install " + ShellQuote(buildDir) + " --prefix " + ShellQuote(prefix),
                 &output),
      0)
      << output;
  EXPECT_EQ(RunCommand("test -x " + ShellQuote(prefix + "/bin/orvel-sort")), 0) << output;
  EXPECT_NE(RunCommand("test -e " + ShellQuote(prefix + "/bin/orvel-sort-test")), 0)
      << "the test build of the program was installed";
  EXPECT_EQ(RunCommand("cmp " + ShellQuote(kPage) + " " +
                       ShellQuote(prefix + "/share/man/man1/orvel-sort.1")),
            0)
      << output;
  EXPECT_EQ(RunCommand(ShellQuote(prefix + "/bin/orvel-sort") + " --version", &output), 0);
  EXPECT_EQ(output, "orvel-sort 1.0\n");
  RemoveTree(prefix);
}

}  // namespace
