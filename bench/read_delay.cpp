// A library for LD_PRELOAD that makes a program's reads of a volume as slow as a card's: it
// stands in for pread and pread64 on files and block devices of at least READ_DELAY_MIN_BYTES
// (a volume, not the program's own small files), waits READ_DELAY_US microseconds a read plus
// the read's bytes at READ_DELAY_BYTES_PER_US, then calls the C library's own. At its end each
// process that read a volume adds a line of the reads and bytes it saw to READ_DELAY_COUNT_TO,
// when that names a file.
#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

uint64_t Setting(const char* name, uint64_t otherwise) {
  const char* text = getenv(name);
  return text == nullptr ? otherwise : strtoull(text, nullptr, 10);
}

uint64_t reads = 0;
uint64_t bytes = 0;

void Wait(uint64_t microseconds) {
  if (microseconds == 0) return;
  timespec wait{static_cast<time_t>(microseconds / 1000000u),
                static_cast<long>(microseconds % 1000000u) * 1000L};
  const int saved = errno;
  while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
  }
  errno = saved;
}

// A read of size bytes from fd waits when fd is a volume.
void ReadDelay(int fd, size_t size) {
  static const uint64_t perRead = Setting("READ_DELAY_US", 500);
  static const uint64_t perMicrosecond = Setting("READ_DELAY_BYTES_PER_US", 20);
  static const uint64_t least = Setting("READ_DELAY_MIN_BYTES", uint64_t{16} << 20);
  struct stat st {};
  if (fstat(fd, &st) != 0 ||
      !(S_ISBLK(st.st_mode) || (S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) >= least)))
    return;
  ++reads;
  bytes += size;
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
            static_cast<unsigned long long>(bytes));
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
