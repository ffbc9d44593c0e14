// Costs of the small shared pieces that sit on hot paths: number and string
// formatting in messages and logs, the seeded generators behind generated
// parts and demo projects, ids, and case-insensitive key matching.
#include <benchmark/benchmark.h>

#include <array>
#include <string>

#include "internal/base/format.h"
#include "internal/base/rand.h"
#include "internal/base/text.h"
#include "internal/base/ulid.h"

namespace {
namespace base = marbulon::base;

// Cycles through the eight values with i++ & 7, so call 9 reads values[0] again. The mask works as
// a wrap only while the array holds exactly eight entries.
void BM_FormatG(benchmark::State& state) {
  const double values[] = {0.1, 120.0, 1.0 / 3, 1e-7, 123456789.0, -2.456, 3840.0, 0.891251};
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(base::FormatG(values[i++ & 7]));
}
BENCHMARK(BM_FormatG);

// The step of 0.37 gives each call a new number (1.2345678, then 1.6045678), so the timing doesn't
// rest on one value's digits.
void BM_FormatGPrec4(benchmark::State& state) {
  double x = 1.2345678;
  for (auto _ : state) {
    benchmark::DoNotOptimize(base::FormatGPrec(x, 4));
    x += 0.37;
  }
}
BENCHMARK(BM_FormatGPrec4);

// The text mixes plain ASCII with double quotes, a multi-byte dash and a newline.
void BM_Quote(benchmark::State& state) {
  const std::string s = "Bass \"Line\" – 01KACPJD00DBK7GFTFQQMHPVNR\n";
  for (auto _ : state) benchmark::DoNotOptimize(base::Quote(s));
  // Counts the bytes of the input, not those of the quoted result.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}
BENCHMARK(BM_Quote);

void BM_FormatDuration(benchmark::State& state) {
  int64_t ns = 1'203'456'789;
  for (auto _ : state) {
    benchmark::DoNotOptimize(base::FormatDuration(ns));
    ns += 1'000'003;
  }
}
BENCHMARK(BM_FormatDuration);

// The clock is read once, before the loop; each pass then adds 1.5 ms, so the time formatted
// changes without a clock call being measured.
void BM_RFC3339Local(benchmark::State& state) {
  auto t = std::chrono::system_clock::now();
  for (auto _ : state) {
    benchmark::DoNotOptimize(base::FormatRFC3339Local(t));
    t += std::chrono::microseconds(1500);
  }
}
BENCHMARK(BM_RFC3339Local);

// Fixed seeds make each run draw the same sequence.
void BM_PCGNext(benchmark::State& state) {
  base::PCG p(2026, 11);
  for (auto _ : state) benchmark::DoNotOptimize(p.Next());
}
BENCHMARK(BM_PCGNext);

void BM_PCGIntBelow(benchmark::State& state) {
  base::PCG p(2026, 11);
  for (auto _ : state) benchmark::DoNotOptimize(p.IntBelow(48));
}
BENCHMARK(BM_PCGIntBelow);

void BM_PCGNormal(benchmark::State& state) {
  base::PCG p(2026, 11);
  for (auto _ : state) benchmark::DoNotOptimize(p.Normal());
}
BENCHMARK(BM_PCGNormal);

void BM_ChaCha8Next(benchmark::State& state) {
  std::array<uint8_t, 32> seed{};
  seed[0] = 1;
  base::ChaCha8 c(seed);
  for (auto _ : state) benchmark::DoNotOptimize(c.Next());
}
BENCHMARK(BM_ChaCha8Next);

void BM_ULIDSeeded(benchmark::State& state) {
  std::array<uint8_t, 32> seed{};
  seed[0] = 1;
  // This clock stands still, so all ids fall in the same millisecond and no system clock read is
  // timed here.
  base::ULIDSource src(std::make_unique<base::ChaCha8>(seed),
                       [] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(1763510400000)); });
  for (auto _ : state) benchmark::DoNotOptimize(src.New());
}
BENCHMARK(BM_ULIDSeeded);

void BM_ULIDSystem(benchmark::State& state) {
  base::ULIDSource src = base::ULIDSource::Random();
  for (auto _ : state) benchmark::DoNotOptimize(src.New());
}
BENCHMARK(BM_ULIDSystem);

// The two keys have the same 15 letters and differ only in case, so no early mismatch can cut the
// comparison short.
void BM_EqualFold(benchmark::State& state) {
  const std::string a = "affectedRegions", b = "AFFECTEDREGIONS";
  for (auto _ : state) benchmark::DoNotOptimize(base::EqualFold(a, b));
}
BENCHMARK(BM_EqualFold);

void BM_ToLowerUnicode(benchmark::State& state) {
  const std::string s = "ÉTÉ ΣΟΦΙΑ МОСКВА Łódź";
  for (auto _ : state) benchmark::DoNotOptimize(base::ToLower(s));
  // Throughput is in UTF-8 bytes, not letters: É alone counts as two.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}
BENCHMARK(BM_ToLowerUnicode);

}  // namespace
BENCHMARK_MAIN();
