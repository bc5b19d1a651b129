// A library for LD_PRELOAD that times the flushes of a program from the outside: it stands in
// for fsync and fdatasync, calls the C library's own, and when the program ends writes the
// number of calls and the wall time spent in them to the file that FLUSH_TIMER_OUTPUT names
// ("calls seconds"). bench/compare loads it into the shipped program for one run on disk.
#include <dlfcn.h>
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

using FlushCall = int (*)(int);

uint64_t calls;
uint64_t nanoseconds;

uint64_t Now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
}

int Timed(FlushCall call, int fd) {
  const uint64_t start = Now();
  const int result = call(fd);
  nanoseconds += Now() - start;
  ++calls;
  return result;
}

__attribute__((destructor)) void WriteTotals() {
  const char* path = getenv("FLUSH_TIMER_OUTPUT");
  if (path == nullptr) return;
  FILE* out = fopen(path, "w");
  if (out == nullptr) return;
  fprintf(out, "%llu %.6f\n", static_cast<unsigned long long>(calls),
          static_cast<double>(nanoseconds) / 1e9);
  fclose(out);
}

}  // namespace

extern "C" int fsync(int fd) {
  static const auto real = reinterpret_cast<FlushCall>(dlsym(RTLD_NEXT, "fsync"));
  return Timed(real, fd);
}

extern "C" int fdatasync(int fd) {
  static const auto real = reinterpret_cast<FlushCall>(dlsym(RTLD_NEXT, "fdatasync"));
  return Timed(real, fd);
}
