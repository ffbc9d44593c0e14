// The counting global operator new behind alloc_count_for_test.h, and the
// check that it sees an allocation at all, so a zero elsewhere means
// something.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>

#include "dsp/alloc_count_for_test.h"

namespace {
std::atomic<size_t> g_count{0};
std::atomic<size_t> g_bytes{0};

void* counted(size_t n) {
  g_count++;
  g_bytes += n;
  return std::malloc(n ? n : 1);
}
}  // namespace

namespace marbulon::alloc {
size_t count() { return g_count.load(); }
size_t bytes() { return g_bytes.load(); }
}  // namespace marbulon::alloc

void* operator new(size_t n) {
  void* p = counted(n);
  if (!p) throw std::bad_alloc();
  return p;
}
void* operator new[](size_t n) { return operator new(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return counted(n); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return counted(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace {

char* volatile g_sink;  // keeps the compiler from eliding the allocation

TEST(AllocCount, SeesEveryAllocation) {
  size_t before = marbulon::alloc::count(), bytes = marbulon::alloc::bytes();
  auto p = std::make_unique<char[]>(1000);
  g_sink = p.get();
  EXPECT_EQ(marbulon::alloc::count() - before, 1u);
  EXPECT_GE(marbulon::alloc::bytes() - bytes, 1000u);
}

}  // namespace
