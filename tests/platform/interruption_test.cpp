// The POSIX layer's stand-in for the console control events: SIGINT, SIGTERM, SIGHUP and SIGQUIT
// are noted while a run is watched for them, the first one counts, one that the program was
// started to ignore stays ignored, and from WaitForKey on each signal does what it did before.
#include <signal.h>

#include <string>

#include "platform/platform.h"
#include "platform/posix/posix_layer.h"
#include "support/support.h"

namespace {

const int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void (*Disposition(int signal))(int) {
  struct sigaction now {};
  sigaction(signal, nullptr, &now);
  return now.sa_handler;
}

class Interruptions : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    ForgetInterruption();
    for (int s : kSignals) signal(s, SIG_DFL);
  }
  void TearDown() override {
    ForgetInterruption();
    for (int s : kSignals) signal(s, SIG_DFL);
  }
};

// The signal is noted instead of ending the process; a second one of any kind leaves the first
// noted; forgetting gives the signals back their default action.
TEST_P(Interruptions, TheFirstSignalIsNotedAndLaterOnesChangeNothing) {
  const int first = GetParam();
  EXPECT_FALSE(InterruptionPending());
  WatchForInterruptions();
  for (int s : kSignals) EXPECT_NE(Disposition(s), SIG_DFL) << s;
  raise(first);
  EXPECT_TRUE(InterruptionPending());
  EXPECT_EQ(InterruptingSignal(), first);
  for (int s : kSignals) raise(s);
  EXPECT_EQ(InterruptingSignal(), first);
  ForgetInterruption();
  EXPECT_FALSE(InterruptionPending());
  for (int s : kSignals) EXPECT_EQ(Disposition(s), SIG_DFL) << s;
}

// A signal that the program was started to ignore (as nohup starts it for SIGHUP) is left
// ignored, and interrupts nothing; the others are watched for as usual.
TEST_P(Interruptions, AnIgnoredSignalStaysIgnored) {
  const int ignored = GetParam();
  signal(ignored, SIG_IGN);
  WatchForInterruptions();
  EXPECT_EQ(Disposition(ignored), SIG_IGN);
  raise(ignored);
  EXPECT_FALSE(InterruptionPending());
  const int other = ignored == SIGINT ? SIGTERM : SIGINT;
  raise(other);
  EXPECT_EQ(InterruptingSignal(), other);
  ForgetInterruption();
  EXPECT_EQ(Disposition(ignored), SIG_IGN);
}

// WaitForKey is the end of the run: with nothing noted, each signal does again what it did
// before the run (here: the default for all but the one ignored), so that Ctrl+C at the closing
// prompt ends the program.
TEST_P(Interruptions, WaitForKeyGivesTheSignalsBack) {
  if (!LetGoOfTheTerminal()) GTEST_SKIP() << "cannot leave the controlling terminal";
  const int ignored = GetParam();
  signal(ignored, SIG_IGN);
  WatchForInterruptions();
  WaitForKey();  // without a terminal it returns at once
  EXPECT_FALSE(InterruptionPending());
  for (int s : kSignals) EXPECT_EQ(Disposition(s), s == ignored ? SIG_IGN : SIG_DFL) << s;
}

INSTANTIATE_TEST_SUITE_P(Signals, Interruptions, ::testing::ValuesIn(kSignals),
                         [](const ::testing::TestParamInfo<int>& caseInfo) {
                           switch (caseInfo.param) {
                             case SIGINT:
                               return std::string("SIGINT");
                             case SIGTERM:
                               return std::string("SIGTERM");
                             case SIGHUP:
                               return std::string("SIGHUP");
                             default:
                               return std::string("SIGQUIT");
                           }
                         });

}  // namespace
