// Freestanding runtime of dsp.wasm: memory allocation over memory.grow, the
// few C runtime symbols the compiler expects, and the exports. The C++
// runtime's stand-ins are those of every module (engine/src/wasm/traps.cc).
// Only the WebAssembly build compiles this file.
#include <cstddef>
#include <cstdint>

#include "dsp/effect.h"

// Backs operator new and delete with a heap that starts at __heap_base, and wraps the dsp
// functions as exports a host can call. An allocation is served from g_free if a block there is
// large enough, and otherwise takes new space at g_top, growing the memory when needed. Freed
// blocks return to g_free and g_top never moves down, so the heap keeps its largest extent.
// Handles, pointers and lengths cross the exports as 32-bit integers.
extern "C" unsigned char __heap_base;

namespace {

// First-fit free list in address order; neighbours merge on free. Only
// create and destroy allocate, so a linear walk is fine.
struct Block {
  size_t size;  // bytes including this header; multiple of 16
  Block* next;  // next free block (free blocks only)
};
// Block starts are multiples of 16, so a 16-byte header keeps the memory handed out 16-byte
// aligned too.
constexpr size_t kHeader = 16;
constexpr size_t kPage = 65536;

Block* g_free = nullptr;
uintptr_t g_top = 0;  // end of the memory handed to the heap so far

// Makes sure `need` bytes above g_top exist but leaves g_top for the caller to advance. With g_top
// 65008, need 1008 and one page present, want is 66016, 480 bytes short, which rounds up to one
// more page.
bool grow_heap(size_t need) {
  if (g_top == 0) g_top = (reinterpret_cast<uintptr_t>(&__heap_base) + 15) & ~uintptr_t{15};
  size_t have = __builtin_wasm_memory_size(0) * kPage;
  uintptr_t want = g_top + need;
  if (want > have) {
    size_t pages = (want - have + kPage - 1) / kPage;
    if (__builtin_wasm_memory_grow(0, pages) == static_cast<size_t>(-1)) return false;
  }
  return true;
}

// `at` holds the address of the link to rewrite, either g_free or some block's next field, so
// inserting at the head needs no special case.
void insert_free(Block* b) {
  Block** at = &g_free;
  while (*at && *at < b) at = &(*at)->next;
  b->next = *at;
  *at = b;
  // Merge with the following block, then with the preceding one.
  if (b->next && reinterpret_cast<char*>(b) + b->size == reinterpret_cast<char*>(b->next)) {
    b->size += b->next->size;
    b->next = b->next->next;
  }
  if (at != &g_free) {
    // Here `at` points at the next field of the preceding block, so subtracting that field's
    // offset gives the block itself.
    Block* prev = reinterpret_cast<Block*>(reinterpret_cast<char*>(at) - offsetof(Block, next));
    if (reinterpret_cast<char*>(prev) + prev->size == reinterpret_cast<char*>(b)) {
      prev->size += b->size;
      prev->next = b->next;
    }
  }
}

// The size covers the header and rounds up to 16: n = 20 gives 48, and n = 0 still gets a block of
// 16.
void* heap_alloc(size_t n) {
  size_t size = (n + kHeader + 15) & ~size_t{15};
  // A huge n wraps round to a small size, which would otherwise hand out too little memory.
  if (size < n) __builtin_trap();
  for (Block** at = &g_free; *at; at = &(*at)->next) {
    Block* b = *at;
    if (b->size >= size) {
      // A remainder under 64 bytes stays with the block, whose size field is left whole so that
      // freeing returns all of it. A 128-byte block serving 80 is given out entire.
      if (b->size - size >= 64) {
        Block* rest = reinterpret_cast<Block*>(reinterpret_cast<char*>(b) + size);
        rest->size = b->size - size;
        // The remainder takes the block's place in the list, which keeps address order.
        rest->next = b->next;
        *at = rest;
        b->size = size;
      } else {
        *at = b->next;
      }
      return reinterpret_cast<char*>(b) + kHeader;
    }
  }
  if (!grow_heap(size)) __builtin_trap();  // out of memory is fatal
  Block* b = reinterpret_cast<Block*>(g_top);
  b->size = size;
  g_top += size;
  return reinterpret_cast<char*>(b) + kHeader;
}

void heap_free(void* p) {
  if (!p) return;
  insert_free(reinterpret_cast<Block*>(static_cast<char*>(p) - kHeader));
}

}  // namespace

extern "C" {

// Without no_builtin the compiler may turn the loop into a call to memset, which would recurse.
__attribute__((no_builtin)) void* memset(void* d, int c, size_t n) {
  auto* p = static_cast<unsigned char*>(d);
  unsigned char v = static_cast<unsigned char>(c);
  while (n && (reinterpret_cast<uintptr_t>(p) & 3)) { *p++ = v; --n; }
  // Repeats the byte in all four positions: 0xAB becomes 0xABABABAB.
  uint32_t w = v * 0x01010101u;
  auto* q = reinterpret_cast<uint32_t*>(p);
  for (; n >= 4; n -= 4) *q++ = w;
  p = reinterpret_cast<unsigned char*>(q);
  while (n--) *p++ = v;
  return d;
}
__attribute__((no_builtin)) void* memcpy(void* d, const void* s, size_t n) {
  auto* p = static_cast<unsigned char*>(d);
  auto* q = static_cast<const unsigned char*>(s);
  // Words are copied only if both pointers are 4-byte aligned; otherwise every byte goes through
  // the last loop.
  if (((reinterpret_cast<uintptr_t>(p) | reinterpret_cast<uintptr_t>(q)) & 3) == 0) {
    auto* pw = reinterpret_cast<uint32_t*>(p);
    auto* qw = reinterpret_cast<const uint32_t*>(q);
    for (; n >= 4; n -= 4) *pw++ = *qw++;
    p = reinterpret_cast<unsigned char*>(pw);
    q = reinterpret_cast<const unsigned char*>(qw);
  }
  while (n--) *p++ = *q++;
  return d;
}
__attribute__((no_builtin)) void* memmove(void* d, const void* s, size_t n) {
  auto* p = static_cast<unsigned char*>(d);
  auto* q = static_cast<const unsigned char*>(s);
  // Copying upwards when the destination is lower, and downwards otherwise, reads each overlapping
  // source byte before it is overwritten.
  if (p < q) {
    for (size_t i = 0; i < n; ++i) p[i] = q[i];
  } else {
    for (size_t i = n; i > 0; --i) p[i - 1] = q[i - 1];
  }
  return d;
}

}  // extern "C"

void* operator new(size_t n) { return heap_alloc(n); }
void* operator new[](size_t n) { return heap_alloc(n); }
void operator delete(void* p) noexcept { heap_free(p); }
void operator delete[](void* p) noexcept { heap_free(p); }
// The size argument is not needed, since the block's header records it.
void operator delete(void* p, size_t) noexcept { heap_free(p); }
void operator delete[](void* p, size_t) noexcept { heap_free(p); }

namespace dsp = marbulon::dsp;

#define EXPORT(name) extern "C" __attribute__((export_name(#name)))

EXPORT(io_ptr) int32_t x_io_ptr() { return static_cast<int32_t>(reinterpret_cast<uintptr_t>(dsp::io_ptr())); }
EXPORT(max_block) int32_t x_max_block() { return static_cast<int32_t>(dsp::max_block()); }
// An all-ones result reaches the host as -1, which the module test expects for kind 22.
EXPORT(create) int32_t x_create(int32_t kind, float rate) {
  return static_cast<int32_t>(dsp::create(static_cast<uint32_t>(kind), rate));
}
EXPORT(destroy) void x_destroy(int32_t h) { dsp::destroy(static_cast<uint32_t>(h)); }
EXPORT(set_param) void x_set_param(int32_t h, int32_t index, float value) {
  dsp::set_param(static_cast<uint32_t>(h), static_cast<uint32_t>(index), value);
}
EXPORT(set_enabled) void x_set_enabled(int32_t h, int32_t on) {
  dsp::set_enabled(static_cast<uint32_t>(h), static_cast<uint32_t>(on));
}
EXPORT(reset) void x_reset(int32_t h) { dsp::reset(static_cast<uint32_t>(h)); }
EXPORT(meter) float x_meter(int32_t h, int32_t index) {
  return dsp::meter(static_cast<uint32_t>(h), static_cast<uint32_t>(index));
}
EXPORT(set_tempo) void x_set_tempo(float bpm) { dsp::set_tempo(bpm); }
EXPORT(set_key) void x_set_key(int32_t tonic, int32_t scale) {
  dsp::set_key(static_cast<uint32_t>(tonic), static_cast<uint32_t>(scale));
}
EXPORT(process) void x_process(int32_t h, int32_t frames) {
  dsp::process(static_cast<uint32_t>(h), static_cast<uint32_t>(frames));
}
EXPORT(schema_ptr) int32_t x_schema_ptr() {
  return static_cast<int32_t>(reinterpret_cast<uintptr_t>(dsp::schema_ptr()));
}
EXPORT(schema_len) int32_t x_schema_len() { return static_cast<int32_t>(dsp::schema_len()); }
