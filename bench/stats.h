// Small helpers the benchmark programs share: how many alternating runs to
// make, the median of their times, and a CPU clock.
#pragma once

#include <algorithm>
#include <ctime>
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

// CPU time of the calling thread, in ns: unlike the wall clock it does not
// count the time another process holds the core, which on a loaded machine
// is most of the noise.
inline double thread_cpu_ns() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) * 1e9 + double(ts.tv_nsec);
}

// The steady-state CPU time of `step(units)`, in ns per unit: warm-up for at
// least `min_warm_ms`, then the median of `chunks` timed calls, which drops
// the chunks disturbed by other processes. With `grow`, the chunk doubles
// during the warm-up until one takes 2 ms. The Node driver
// (bench/wasm_driver.mjs) times the module side the same way.
template <class Step>
double steady_ns(Step&& step, double units, int chunks = 15, double min_warm_ms = 150, bool grow = false) {
  double start = thread_cpu_ns();
  do {
    double t0 = thread_cpu_ns();
    step(units);
    if (grow && thread_cpu_ns() - t0 < 2e6) units *= 2;
  } while (thread_cpu_ns() - start < min_warm_ms * 1e6);
  std::vector<double> t;
  for (int c = 0; c < chunks; c++) {
    double t0 = thread_cpu_ns();
    step(units);
    t.push_back(thread_cpu_ns() - t0);
  }
  return median(t) / units;
}

}  // namespace marbulon::bench
