// The POSIX entry: hands the command line to the Linux program. Built with the faults facility
// (the test build, never installed), it also arms faults from ORVEL_TEST_FAULTS and writes the
// trace of its device calls to ORVEL_TEST_TRACE, and that of the reads of its own looks at the
// volume (the listing's, the tags') to ORVEL_TEST_LISTING_TRACE.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "linux/program.h"
#include "platform/posix/faults.h"

int main(int argc, char** argv) {
#if defined(ORVEL_FAULTS)
  std::string problem;
  const char* faults = getenv("ORVEL_TEST_FAULTS");
  if (faults != nullptr && !ArmFaultsFromText(faults, &problem)) {
    fprintf(stderr, "orvel-sort: ORVEL_TEST_FAULTS: '%s' is not understood\n", problem.c_str());
    return 2;  // a wrong command line
  }
  const int status = RunLinuxProgram(argc, argv);
  const char* trace = getenv("ORVEL_TEST_TRACE");
  if (trace != nullptr && !WriteTraceFile(trace))
    fprintf(stderr, "orvel-sort: cannot write the trace to %s\n", trace);
  const char* looks = getenv("ORVEL_TEST_LISTING_TRACE");
  if (looks != nullptr && !WriteListingTraceFile(looks))
    fprintf(stderr, "orvel-sort: cannot write the trace to %s\n", looks);
  return status;
#else
  return RunLinuxProgram(argc, argv);
#endif
}
