// The bash completion (completion/orvel-sort) over the built program: the options as its --help
// names them, the values of --order, --codepage and --force's list, files for the journal.
#include <gtest/gtest.h>

#include <string>

#include "support/support.h"

namespace {

// What the completion offers for the words of a command line whose last word is being completed,
// one offer a line; the program is the built one.
std::string Completed(const std::string& words) {
  const std::string script = "source " +
                             ShellQuote(std::string(ORVEL_SOURCE_DIR) + "/completion/orvel-sort") +
                             "\nCOMP_WORDS=(" + ShellQuote(ORVEL_BINARY) + " " + words +
                             ")\nCOMP_CWORD=$((${#COMP_WORDS[@]} - 1))\n_orvel_sort\n"
                             "printf '%s\\n' \"${COMPREPLY[@]}\"";
  std::string output;
  EXPECT_EQ(RunCommand("bash -c " + ShellQuote(script) + " 2>&1", &output), 0) << output;
  return output;
}

TEST(Completion, OffersTheOptionsOfTheHelpAndTheValuesOfEach) {
  const struct {
    const char* words;
    const char* offered;
  } kCases[] = {
      {"--ord", "--order\n"},
      {"--no-j", "--no-journal\n"},
      {"--forc", "--force=\n"},
      {"-o ''", "name\nshort\n"},
      {"--order = s", "short\n"},
      {"--order=n", "--order=name\n"},
      {"--codepage 8", "850\n"},
      {"--force = ''", "dirty\nin-use\nchanged\nunfinished\n"},
      {"--force = dirty,ch", "dirty,changed\n"},
      {"--force=in", "--force=in-use\n"},
      {"--journal /nonexistent/x", "\n"},
  };
  for (const auto& c : kCases) EXPECT_EQ(Completed(c.words), c.offered) << c.words;
  // Every option of the help is offered to a lone dash pair.
  const std::string all = Completed("--");
  for (const char* option : {"--list\n", "--check\n", "--undo\n", "--repair-boot\n", "--version\n"})
    EXPECT_NE(all.find(option), std::string::npos) << option << all;
}

}  // namespace
