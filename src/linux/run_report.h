// What the Linux program tells its reporter of a run before it starts the sorter, and what the
// reporter tells the program afterwards. The reporter itself (linux_report.cpp) is linked into
// the Linux program only, in place of the Windows program's console text.
#pragma once

#include <cstdint>
#include <string>

enum class Verbosity : uint8_t {
  Quiet,    // -q: only warnings, errors and the summary
  Normal,   // a heading, one line per directory, the summary
  Verbose,  // -v: also the layout report and each directory's short path
};

struct RunReportSettings {
  Verbosity verbosity = Verbosity::Normal;
  std::string volume;  // the heading's name of the volume: "card.img" or "card.img, partition 1"
};
extern RunReportSettings runReportSettings;

// What became of the report: the first failed write to standard output (its errno), after
// which the run ended with the directory in hand.
struct RunReportResult {
  bool outputFailed = false;
  int outputError = 0;
};
extern RunReportResult runReportResult;

// Writes text to standard output and flushes it; false, with runReportResult noted, when the
// write fails.
bool WriteReport(const std::string& text);
