// Stands in for the Windows memory, time, console and console-event calls: the console is
// standard output for text and /dev/tty for the closing wait, which reads one key from it without
// echo and without Enter, and the console events are SIGINT, SIGTERM, SIGHUP and SIGQUIT.
#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>

#include "platform/platform.h"
#include "platform/posix/faults.h"
#include "platform/posix/posix_layer.h"

namespace {

std::function<void()> runEndHook;  // called once at the start of the closing key wait

// The signals that ask the program to stop, the first of them that arrived (0: none yet), and
// what each did before the run began to watch for it.
constexpr int kInterruptions[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr size_t kInterruptionCount = sizeof kInterruptions / sizeof kInterruptions[0];
volatile sig_atomic_t interruptingSignal;
bool watching;
struct sigaction before[kInterruptionCount];

extern "C" void NoteInterruption(int signal) {
  // The first one counts; later ones find it noted and change nothing.
  if (interruptingSignal == 0) interruptingSignal = signal;
}

// Gives each signal back what it did before the run.
void StopWatching() {
  if (!watching) return;
  for (size_t i = 0; i < kInterruptionCount; ++i) sigaction(kInterruptions[i], &before[i], nullptr);
  watching = false;
}

// Fails an allocation of size bytes with code.
void* FailAllocation(size_t size, uint32_t code) {
  SetLastErrorCode(code);
  TraceCall(LayerCall::Allocate, 0, static_cast<uint32_t>(size), true);
  return nullptr;
}

}  // namespace

void* AllocateZeroed(size_t size) {
  uint32_t code = 0;
  if (FaultHit(LayerCall::Allocate, &code)) return FailAllocation(size, code);
  void* memory = calloc(size == 0 ? 1 : size, 1);
  if (memory == nullptr) return FailAllocation(size, kErrorNotEnoughMemory);
  TraceCall(LayerCall::Allocate, 0, static_cast<uint32_t>(size), false);
  return memory;
}

void Release(void* memory) { free(memory); }

void SleepMilliseconds(uint32_t milliseconds) {
  ConsoleFlush();
  if (SleepCounted(milliseconds)) return;
  timespec wait{static_cast<time_t>(milliseconds / 1000),
                static_cast<long>(milliseconds % 1000) * 1000000L};
  while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
  }
}

void ConsoleWrite(const char* text, size_t length) {
  std::string utf8 = OemToUtf8(text, length);
  fwrite(utf8.data(), 1, utf8.size(), stdout);
}

void ConsoleWriteWide(const char16_t* text) {
  std::string utf8 = WideToUtf8(text);
  fwrite(utf8.data(), 1, utf8.size(), stdout);
}

void ConsoleFlush() { fflush(stdout); }

void SetRunEndHook(std::function<void()> hook) { runEndHook = std::move(hook); }

void EndRun() {
  ConsoleFlush();
  if (runEndHook != nullptr) {
    const std::function<void()> hook = std::move(runEndHook);
    runEndHook = nullptr;
    hook();
  }
  if (InterruptionPending()) return;
  // The run is over and the volume whole: from here on a signal ends the program as it would
  // have without the run. One that came in between is still seen.
  StopWatching();
}

void WaitForKey() {
  EndRun();
  if (InterruptionPending()) return;
  int tty = open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC);
  if (tty < 0) return;  // no terminal: nothing to wait for
  // A job in the background cannot take a key: reading the terminal, or even setting its
  // modes, would stop it until it is brought to the foreground.
  if (tcgetpgrp(tty) != getpgrp()) {
    close(tty);
    return;
  }
  termios saved{};
  if (tcgetattr(tty, &saved) != 0) {
    close(tty);
    return;
  }
  termios raw = saved;
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  tcsetattr(tty, TCSANOW, &raw);
  unsigned char key = 0;
  ssize_t n;
  do {
    n = read(tty, &key, 1);
  } while (n < 0 && errno == EINTR);
  if (n == 1 && key == 0x1B) {
    // A function or cursor key sends an escape sequence: take the rest of it as well, so that
    // it does not reach the shell after the program ends.
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 1;
    tcsetattr(tty, TCSANOW, &raw);
    unsigned char rest[16];
    while (read(tty, rest, sizeof rest) > 0) {
    }
  }
  tcsetattr(tty, TCSANOW, &saved);
  close(tty);
}

void WatchForInterruptions() {
  if (watching) return;
  struct sigaction action {};
  action.sa_handler = NoteInterruption;
  sigemptyset(&action.sa_mask);
  for (int signal : kInterruptions) sigaddset(&action.sa_mask, signal);
  // Calls that a signal breaks into are taken up again where they were, so that no transfer and
  // no line of console text is cut short.
  action.sa_flags = SA_RESTART;
  for (size_t i = 0; i < kInterruptionCount; ++i) {
    sigaction(kInterruptions[i], nullptr, &before[i]);
    // A signal that the program was started to ignore (nohup) stays ignored.
    if (before[i].sa_handler == SIG_IGN) continue;
    sigaction(kInterruptions[i], &action, nullptr);
  }
  watching = true;
}

int InterruptingSignal() { return interruptingSignal; }

bool InterruptionPending() { return interruptingSignal != 0; }

void ForgetInterruption() {
  StopWatching();
  interruptingSignal = 0;
}
