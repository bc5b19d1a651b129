// ResolveDirectory for one path in a parent of 2,000 subdirectories (with long names, two or
// three entries each) on a FAT32 volume with 4 KiB clusters made by mkfs.fat and mtools: cold (a
// new record, which reads the parent up to the entry), warm (the record holds the whole parent and
// answers without a read) and plain (no record, as every search was before it), for the first, the
// middle and the last subdirectory; and all 2,000 paths of the parent in order through one record,
// as a run resolves them. The counters give the device reads of one resolution.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/faults.h"
#include "platform/posix/posix_layer.h"
#include "sorter.h"

namespace {

constexpr int kSubdirectories = 2000;

std::string folder;
std::vector<std::string> paths;  // of the subdirectories, in the order of the parent
bool ready;

int Shell(const std::string& command) { return system(command.c_str()); }

// Makes the volume, opens the sorter's state on it as a run does, and lists the short paths of
// the subdirectories through the layer's own listing. False when a tool is missing.
bool Prepare() {
  if (ready) return true;
  const char* base = getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base ? base : "/tmp") + "/orvel-bench-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back(0);
  if (mkdtemp(name.data()) == nullptr) return false;
  folder = name.data();
  const std::string image = folder + "/vol.img";
  std::string command = "PATH=$PATH:/usr/sbin:/sbin mkfs.fat -C -F 32 -S 512 -s 8 '" + image +
                        "' 307200 >/dev/null && LC_ALL=C.UTF-8 MTOOLS_SKIP_CHECK=1 mmd -i '" +
                        image + "' ::/Music";
  // Names of two words and a number, made in an order of their own: their short names differ
  // early, so that mmd needs few numeric tails.
  const char* const words[] = {
      "Amber",  "Blue",    "Crimson", "Dawn",     "Echo",     "Falling", "Golden", "Harbor", "Iron",
      "Jade",   "Kings",   "Lonely",  "Midnight", "Northern", "Orange",  "Paper",  "Quiet",  "Red",
      "Silver", "Thunder", "Under",   "Velvet",   "Winter",   "Xenon",   "Yellow", "Zero"};
  for (int i = 0; i < kSubdirectories; ++i) {
    const int n = (i * 7919) % kSubdirectories;
    command += std::string(" '::/Music/") + words[n % 26] + " " + words[(n / 26) % 26] + " " +
               std::to_string(1000 + n) + "'";
  }
  if (Shell(command) != 0) return false;

  RegisterVolume(u'E', image);
  const char16_t device[] = u"\\\\.\\E:";
  for (int i = 0; i < 7; ++i) volumePath[i] = device[i];
  // The layout report goes nowhere.
  fflush(stdout);
  const int saved = dup(1);
  const int null = open("/dev/null", O_WRONLY);
  dup2(null, 1);
  const bool loaded = LoadVolumeLayout();
  ConsoleFlush();
  dup2(saved, 1);
  close(null);
  close(saved);
  if (!loaded) return false;
  clusterBuffer =
      static_cast<uint8_t*>(AllocateZeroed(static_cast<size_t>(volumeLayout.bytesPerCluster)));

  FindRecord record;
  FindHandle find = FindFirstEntry(u"E:\\Music\\*", &record);
  if (find == kInvalidFind) return false;
  do {
    if ((record.attributes & kFindAttributeDirectory) == 0 || record.longName[0] == u'.') continue;
    char shortName[32];
    if (WideToOem(record.shortName, shortName, sizeof shortName) == 0) continue;
    paths.push_back(std::string("E:\\MUSIC\\") + shortName + "\\");
  } while (FindNextEntry(find, &record));
  FindEnd(find);
  ready = paths.size() == static_cast<size_t>(kSubdirectories);
  return ready;
}

enum class Where { First, Middle, Last };

const std::string& PathAt(Where where) {
  if (where == Where::First) return paths.front();
  if (where == Where::Middle) return paths[paths.size() / 2];
  return paths.back();
}

void Resolve(benchmark::State& state, const std::string& path) {
  const int64_t sector = ResolveDirectory(path.c_str());
  if (sector < 0) state.SkipWithError("the path was not found");
  benchmark::DoNotOptimize(sector);
}

void BM_ResolveCold(benchmark::State& state, Where where) {
  if (!Prepare()) return state.SkipWithError("could not make the volume (mkfs.fat, mmd)");
  const std::string& path = PathAt(where);
  uint64_t reads = 0;
  for (auto _ : state) {
    state.PauseTiming();
    OpenDirectoryRecord();
    ResetFaults();
    state.ResumeTiming();
    Resolve(state, path);
    state.PauseTiming();
    reads += CallCount(LayerCall::Read);
    ReleaseDirectoryRecord();
    state.ResumeTiming();
  }
  state.counters["reads"] =
      benchmark::Counter(static_cast<double>(reads), benchmark::Counter::kAvgIterations);
}

void BM_ResolveWarm(benchmark::State& state, Where where) {
  if (!Prepare()) return state.SkipWithError("could not make the volume (mkfs.fat, mmd)");
  OpenDirectoryRecord();
  for (const std::string& each : paths) ResolveDirectory(each.c_str());
  const std::string& path = PathAt(where);
  ResetFaults();
  for (auto _ : state) Resolve(state, path);
  state.counters["reads"] = benchmark::Counter(static_cast<double>(CallCount(LayerCall::Read)),
                                               benchmark::Counter::kAvgIterations);
  ReleaseDirectoryRecord();
}

void BM_ResolvePlain(benchmark::State& state, Where where) {
  if (!Prepare()) return state.SkipWithError("could not make the volume (mkfs.fat, mmd)");
  const std::string& path = PathAt(where);
  uint64_t reads = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ResetFaults();
    state.ResumeTiming();
    Resolve(state, path);
    state.PauseTiming();
    reads += CallCount(LayerCall::Read);
    state.ResumeTiming();
  }
  state.counters["reads"] =
      benchmark::Counter(static_cast<double>(reads), benchmark::Counter::kAvgIterations);
}

// All the subdirectories in the order of the parent through one new record: the parent is read
// once, so the time per path is that of a warm lookup and a share of one pass over the parent.
void BM_ResolveEverySubdirectory(benchmark::State& state) {
  if (!Prepare()) return state.SkipWithError("could not make the volume (mkfs.fat, mmd)");
  uint64_t reads = 0;
  for (auto _ : state) {
    state.PauseTiming();
    OpenDirectoryRecord();
    ResetFaults();
    state.ResumeTiming();
    for (const std::string& path : paths) Resolve(state, path);
    state.PauseTiming();
    reads += CallCount(LayerCall::Read);
    ReleaseDirectoryRecord();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kSubdirectories);
  state.counters["reads"] =
      benchmark::Counter(static_cast<double>(reads), benchmark::Counter::kAvgIterations);
}

BENCHMARK_CAPTURE(BM_ResolveCold, First, Where::First)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ResolveCold, Middle, Where::Middle)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ResolveCold, Last, Where::Last)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ResolveWarm, First, Where::First)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ResolveWarm, Middle, Where::Middle)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ResolveWarm, Last, Where::Last)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ResolvePlain, First, Where::First)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ResolvePlain, Middle, Where::Middle)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ResolvePlain, Last, Where::Last)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ResolveEverySubdirectory)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  ReleaseDirectoryRecord();
  if (clusterBuffer != nullptr) Release(clusterBuffer);
  if (!folder.empty()) Shell("rm -rf '" + folder + "'");
  return 0;
}
