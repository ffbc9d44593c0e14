// Small helpers the benchmark programs share: how many alternating runs to
// make, and the median of their times.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <vector>

namespace marbulon::bench {

// BENCH_RUNS from the environment, at least 1 (default 3).
inline int runs() {
  const char* r = std::getenv("BENCH_RUNS");
  int n = r ? std::atoi(r) : 3;
  return n > 0 ? n : 1;
}

// The median; the mean of the middle two for an even count, -1 for none.
inline double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// The steady-state time of `step` (which does `units` units of work), in ns
// per unit: warm-up for at least `min_warm_ms`, then the median of `chunks`
// timed calls, which drops the chunks another process preempted on a loaded
// machine. The Node driver (bench/wasm_driver.mjs) times the module side the
// same way.
template <class Step>
double steady_ns(Step&& step, double units, int chunks = 15, double min_warm_ms = 150) {
  using clock = std::chrono::steady_clock;
  auto start = clock::now();
  do step();
  while (std::chrono::duration<double, std::milli>(clock::now() - start).count() < min_warm_ms);
  std::vector<double> t;
  for (int c = 0; c < chunks; c++) {
    auto t0 = clock::now();
    step();
    t.push_back(std::chrono::duration<double, std::nano>(clock::now() - t0).count());
  }
  return median(t) / units;
}

}  // namespace marbulon::bench
