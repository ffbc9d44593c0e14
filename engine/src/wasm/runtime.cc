// The little C++ runtime the engine's modules need and nothing more:
// allocation over malloc that traps when memory runs out, and traps in place
// of the runtime's reporters, which would pull stdio and its WASI imports in.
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

namespace std {
inline namespace __2 {
void __libcpp_verbose_abort(const char*, ...) { __builtin_trap(); }
}  // namespace __2
}  // namespace std

extern "C" void abort_message(const char*, ...) { __builtin_trap(); }
extern "C" void __cxa_pure_virtual() { __builtin_trap(); }
// Nothing to flush at exit: the modules never open a stream.
extern "C" void __stdio_exit(void) {}
extern "C" void __stdio_exit_needed(void) {}
