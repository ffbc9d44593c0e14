// Small helpers the benchmark programs share: how many alternating runs to
// make, and the median of their times.
#pragma once

#include <algorithm>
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

}  // namespace marbulon::bench
