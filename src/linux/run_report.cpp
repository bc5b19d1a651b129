// The settings of the Linux program's reporter and its writes to standard output.
#include "linux/run_report.h"

#include <cerrno>
#include <cstdio>

// The functions below read these settings at each call, so they have to be filled in before the
// first line of a run is asked for.
RunReportSettings runReportSettings;
RunReportResult runReportResult;

bool WriteReport(const std::string& text) {
  if (runReportResult.outputFailed) return false;
  errno = 0;
  const bool written = fwrite(text.data(), 1, text.size(), stdout) == text.size();
  if (written && fflush(stdout) == 0) return true;
  runReportResult.outputFailed = true;
  runReportResult.outputError = errno != 0 ? errno : EIO;
  return false;
}
