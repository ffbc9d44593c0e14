// The little C++ runtime the engine's modules need and nothing more:
// allocation over malloc that traps when memory runs out. The reporters'
// stand-ins are in traps.cc.
#include <cstdlib>
#include <new>

void* operator new(size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) __builtin_trap();
  return p;
}
void* operator new[](size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
