// A library for LD_PRELOAD that makes a program's volume behave as a slow card: it stands in for
// fsync and fdatasync, and for write, pwrite and pwrite64 on files and block devices, waits the
// microseconds that CARD_FLUSH_DELAY_US (flushes) and CARD_WRITE_DELAY_US (writes) give, then
// calls the C library's own. bench/compare loads it into the peer, whose calls it cannot see
// otherwise; our own program has the same delays from its test build's fault facility, on the
// volume's calls alone. Reads (pread, pread64) of files and block devices of at least
// READ_DELAY_MIN_BYTES (a volume, not a program's own small files) wait READ_DELAY_US a read plus
// the read's bytes at READ_DELAY_BYTES_PER_US, when either is set; at its end each process that
// read a volume adds a line of the reads and bytes it saw to READ_DELAY_COUNT_TO, when that
// names a file. Without those settings reads pass straight through.
#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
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

uint64_t reads = 0;
uint64_t bytesRead = 0;

// A read of size bytes from fd is counted and waits when fd is a volume and reads are modeled.
void ReadDelay(int fd, size_t size) {
  static const uint64_t perRead = Microseconds("READ_DELAY_US");
  static const uint64_t perMicrosecond = Microseconds("READ_DELAY_BYTES_PER_US");
  static const bool counted = getenv("READ_DELAY_COUNT_TO") != nullptr;
  if (perRead == 0 && perMicrosecond == 0 && !counted) return;
  static const char* leastText = getenv("READ_DELAY_MIN_BYTES");
  static const uint64_t least =
      leastText == nullptr ? uint64_t{16} << 20 : strtoull(leastText, nullptr, 10);
  struct stat st {};
  if (fstat(fd, &st) != 0 ||
      !(S_ISBLK(st.st_mode) || (S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) >= least)))
    return;
  ++reads;
  bytesRead += size;
  Wait(perRead + (perMicrosecond != 0 ? size / perMicrosecond : 0));
}

template <typename Call>
Call Real(const char* name) {
  return reinterpret_cast<Call>(dlsym(RTLD_NEXT, name));
}

struct Counts {
  ~Counts() {
    const char* path = getenv("READ_DELAY_COUNT_TO");
    if (path == nullptr || reads == 0) return;
    FILE* file = fopen(path, "a");
    if (file == nullptr) return;
    fprintf(file, "%llu %llu\n", static_cast<unsigned long long>(reads),
            static_cast<unsigned long long>(bytesRead));
    fclose(file);
  }
} counts;

}  // namespace

extern "C" ssize_t pread(int fd, void* buffer, size_t size, off_t offset) {
  static const auto real = Real<ssize_t (*)(int, void*, size_t, off_t)>("pread");
  ReadDelay(fd, size);
  return real(fd, buffer, size, offset);
}

extern "C" ssize_t pread64(int fd, void* buffer, size_t size, off64_t offset) {
  static const auto real = Real<ssize_t (*)(int, void*, size_t, off64_t)>("pread64");
  ReadDelay(fd, size);
  return real(fd, buffer, size, offset);
}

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
