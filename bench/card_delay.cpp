// A library for LD_PRELOAD that makes a program's volume behave as a slow card: it stands in for
// fsync and fdatasync, and for write, pwrite and pwrite64 on files and block devices, waits the
// microseconds that CARD_FLUSH_DELAY_US (flushes) and CARD_WRITE_DELAY_US (writes) give, then
// calls the C library's own. bench/compare loads it into the peer, whose calls it cannot see
// otherwise; our own program has the same delays from its test build's fault facility, on the
// volume's calls alone.
#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace {

uint64_t Microseconds(const char* name) {
  const char* text = getenv(name);
  return text == nullptr ? 0 : strtoull(text, nullptr, 10);
}

void Wait(uint64_t microseconds) {
  if (microseconds == 0) return;
  timespec wait{static_cast<time_t>(microseconds / 1000000u),
                static_cast<long>(microseconds % 1000000u) * 1000L};
  const int saved = errno;
  while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
  }
  errno = saved;
}

void FlushDelay() {
  static const uint64_t delay = Microseconds("CARD_FLUSH_DELAY_US");
  Wait(delay);
}

// Writes to a file or a block device wait; those to a terminal, a pipe or a socket do not.
void WriteDelay(int fd) {
  static const uint64_t delay = Microseconds("CARD_WRITE_DELAY_US");
  if (delay == 0) return;
  struct stat st {};
  if (fstat(fd, &st) == 0 && (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))) Wait(delay);
}

template <typename Call>
Call Real(const char* name) {
  return reinterpret_cast<Call>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int fsync(int fd) {
  static const auto real = Real<int (*)(int)>("fsync");
  FlushDelay();
  return real(fd);
}

extern "C" int fdatasync(int fd) {
  static const auto real = Real<int (*)(int)>("fdatasync");
  FlushDelay();
  return real(fd);
}

extern "C" ssize_t write(int fd, const void* buffer, size_t size) {
  static const auto real = Real<ssize_t (*)(int, const void*, size_t)>("write");
  WriteDelay(fd);
  return real(fd, buffer, size);
}

extern "C" ssize_t pwrite(int fd, const void* buffer, size_t size, off_t offset) {
  static const auto real = Real<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
  WriteDelay(fd);
  return real(fd, buffer, size, offset);
}

extern "C" ssize_t pwrite64(int fd, const void* buffer, size_t size, off64_t offset) {
  static const auto real = Real<ssize_t (*)(int, const void*, size_t, off64_t)>("pwrite64");
  WriteDelay(fd);
  return real(fd, buffer, size, offset);
}
