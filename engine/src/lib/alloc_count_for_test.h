// Counts heap allocations made by the test program (operator new is
// replaced in alloc_count_test.cpp).
#pragma once

#include <cstddef>

namespace marbulon::engine::testing {
size_t allocations();     // operator new calls so far
size_t bytes_allocated(); // bytes requested so far
}  // namespace marbulon::engine::testing
