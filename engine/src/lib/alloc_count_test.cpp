/*
 * Replaces the program's plain and nothrow operator new so that two atomic totals grow before
 * malloc is asked. Nothing lowers them, so the cost of a stretch of code is the difference between
 * two readings.
 */
#include <atomic>
#include <cstdlib>
#include <new>

#include "engine/src/lib/alloc_count_for_test.h"

namespace {
std::atomic<size_t> g_count{0};
std::atomic<size_t> g_bytes{0};
}  // namespace

namespace marbulon::engine::testing {
size_t allocations() { return g_count.load(); }
size_t bytes_allocated() { return g_bytes.load(); }
}  // namespace marbulon::engine::testing

void* operator new(size_t n) {
  g_count++;
  g_bytes += n;
  // malloc(0) may return null, which would throw here; one byte avoids that.
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  return p;
}
void* operator new[](size_t n) { return operator new(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  g_count++;
  g_bytes += n;
  return std::malloc(n ? n : 1);
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return operator new(n, std::nothrow); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
