// The C and C++ runtime's reporters as every WebAssembly module of ours
// defines them: traps in their place, which would otherwise pull stdio and
// its WASI imports in. No header and no libc, so the freestanding modules
// (dsp.wasm) link it as well as the ones built over libc.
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
