// SortEntries on the largest directory that FAT allows: 65,536 entries (2 MiB). Each iteration
// orders a fresh copy of the unordered image; the copy is made outside the timing, as the
// directory store makes it right before the ordering. The counters give the working storage of
// one call (the bytes it asks of AllocateZeroed, all of them held at once) and the keys.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "platform/posix/faults.h"
#include "sorter.h"

namespace {

constexpr uint32_t kEntries = 65536;

enum class Shape { RandomWithLongNames, RandomShortNamesOnly, AlreadyOrdered };

void PutEntry(std::vector<uint8_t>* image, uint32_t index, const uint8_t* entry) {
  memcpy(image->data() + static_cast<size_t>(index) * kEntrySize, entry, kEntrySize);
}

// A subdirectory that fills all 65,536 entries: "." and "..", then groups in random order, each
// a short entry with a name of random capitals, digits and numeric tails, behind 0 to 3
// long-name entries (none for RandomShortNamesOnly).
std::vector<uint8_t> MakeImage(Shape shape) {
  std::mt19937 random(2024);
  std::vector<std::vector<uint8_t>> groups;
  uint32_t used = 2;
  while (used < kEntries) {
    const uint32_t room = kEntries - used;
    uint32_t longEntries = shape == Shape::RandomShortNamesOnly ? 0 : random() % 4;
    if (longEntries + 1 > room) longEntries = room - 1;
    std::vector<uint8_t> group((longEntries + 1) * kEntrySize, 0);
    for (uint32_t k = 0; k < longEntries; ++k) {
      uint8_t* e = group.data() + k * kEntrySize;
      e[0] = static_cast<uint8_t>((longEntries - k) | (k == 0 ? 0x40 : 0));
      for (unsigned b = 1; b < kEntrySize; ++b) e[b] = static_cast<uint8_t>('a' + random() % 26);
      e[kEntryAttributeOffset] = kAttributeLongName;
      e[12] = 0;
    }
    uint8_t* s = group.data() + longEntries * kEntrySize;
    const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    char name[12];
    if (longEntries > 0)
      snprintf(name, sizeof name, "%c%c%c%c~%03uMP3", alphabet[random() % 26],
               alphabet[random() % 36], alphabet[random() % 36], alphabet[random() % 36],
               static_cast<unsigned>(random() % 1000));
    else
      for (unsigned b = 0; b < 11; ++b) name[b] = alphabet[random() % 36];
    name[0] = alphabet[random() % 26];
    memcpy(s, name, kEntryNameFieldLength);
    s[kEntryAttributeOffset] = 0x20;
    Store32(s + 28, used);  // the file size: marks the entry
    groups.push_back(group);
    used += longEntries + 1;
  }
  if (shape == Shape::AlreadyOrdered) {
    std::stable_sort(groups.begin(), groups.end(), [](const auto& a, const auto& b) {
      const uint8_t* x = a.data() + a.size() - kEntrySize;
      const uint8_t* y = b.data() + b.size() - kEntrySize;
      return memcmp(x, y, kEntryNameLength) < 0;
    });
  }
  std::vector<uint8_t> image(static_cast<size_t>(kEntries) * kEntrySize, 0);
  uint8_t dot[kEntrySize] = {};
  memset(dot, ' ', kEntryNameFieldLength);
  dot[0] = kEntryDot;
  dot[kEntryAttributeOffset] = kAttributeDirectory;
  PutEntry(&image, 0, dot);
  dot[1] = kEntryDot;
  PutEntry(&image, 1, dot);
  uint32_t at = 2;
  for (const auto& group : groups)
    for (size_t i = 0; i < group.size(); i += kEntrySize) PutEntry(&image, at++, &group[i]);
  return image;
}

void BM_SortEntries(benchmark::State& state, Shape shape) {
  const std::vector<uint8_t> unordered = MakeImage(shape);
  const uint32_t length = static_cast<uint32_t>(unordered.size());
  std::vector<uint8_t> work = unordered;

  // One call outside the timing, to count its working storage and its keys.
  ResetFaults();
  SortEntries(work.data(), length);
  uint64_t storage = 0;
  for (const TracedCall& call : CallTrace())
    if (call.kind == LayerCall::Allocate) storage += call.size;
  uint32_t keys = 0;
  for (uint32_t at = 0; at < length; at += kEntrySize) {
    const uint8_t* e = unordered.data() + at;
    if (e[kEntryAttributeOffset] != kAttributeLongName && e[0] != kEntryDot) ++keys;
  }

  for (auto _ : state) {
    state.PauseTiming();
    memcpy(work.data(), unordered.data(), length);
    ResetFaults();
    state.ResumeTiming();
    SortEntries(work.data(), length);
    benchmark::DoNotOptimize(work.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * length);
  state.counters["entries"] = kEntries;
  state.counters["keys"] = keys;
  state.counters["storage_bytes"] = static_cast<double>(storage);
  state.counters["storage_beyond_image"] = static_cast<double>(storage) - length;
}

BENCHMARK_CAPTURE(BM_SortEntries, RandomWithLongNames, Shape::RandomWithLongNames)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SortEntries, RandomShortNamesOnly, Shape::RandomShortNamesOnly)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SortEntries, AlreadyOrdered, Shape::AlreadyOrdered)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
