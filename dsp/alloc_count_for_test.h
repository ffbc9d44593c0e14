// Counts the heap allocations of a test program: alloc_count_test.cpp
// replaces the global operator new, so link it into any test that checks
// that a path allocates nothing.
#pragma once

#include <cstddef>

namespace marbulon::alloc {
size_t count();  // operator new calls so far
size_t bytes();  // bytes requested so far
}  // namespace marbulon::alloc
