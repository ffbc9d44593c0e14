/* The runtime half of a compiled module's shared object, compiled in the
 * same unit as the module's C (which the glue includes first) and the
 * export callers (which follow). One copy per module: its type registry and
 * its trap target are its own. */
#include <pthread.h>
#include <setjmp.h>
#include <stdarg.h>
#include <sys/mman.h>
#include <time.h>

#define MB_API __attribute__((visibility("default")))
#define MB_PAGE 65536u
/* Codes beyond wasm2c's traps. */
#define MB_STOPPED 100
#define MB_PAGES 101
#define MB_NOMEM 102
/* What a call may use of its thread's stack below its own frame. */
#define MB_STACK (256u * 1024u)

typedef void (*mb_caller)(void*, const uint64_t*, uint64_t*);
static mb_caller mb_caller_at(int i); /* the glue's, after the callers */

static __thread jmp_buf* mb_target;
static __thread uint32_t mb_page_cap = 65535;

WASM_RT_NO_RETURN void wasm_rt_trap(wasm_rt_trap_t code) {
  if (mb_target) longjmp(*mb_target, (int)code);
  abort(); /* a trap outside every call: nothing can catch it */
}

bool wasm_rt_is_initialized(void) { return true; }

/* Function types, numbered from 1 by their first registration. */
typedef struct {
  uint32_t np, nr;
  wasm_rt_type_t t[16];
  wasm_rt_type_t* big;
} mb_type;
static pthread_mutex_t mb_types_mu = PTHREAD_MUTEX_INITIALIZER;
static mb_type* mb_types;
static uint32_t mb_ntypes;

uint32_t wasm_rt_register_func_type(uint32_t np, uint32_t nr, ...) {
  uint32_t n = np + nr;
  wasm_rt_type_t small[16];
  wasm_rt_type_t* ts = n <= 16 ? small : (wasm_rt_type_t*)malloc(n * sizeof *ts);
  if (!ts) abort();
  va_list ap;
  va_start(ap, nr);
  for (uint32_t i = 0; i < n; ++i) ts[i] = (wasm_rt_type_t)va_arg(ap, int);
  va_end(ap);
  pthread_mutex_lock(&mb_types_mu);
  uint32_t found = 0;
  for (uint32_t i = 0; i < mb_ntypes && !found; ++i) {
    mb_type* m = &mb_types[i];
    const wasm_rt_type_t* mt = m->big ? m->big : m->t;
    if (m->np == np && m->nr == nr && memcmp(mt, ts, n * sizeof *ts) == 0) found = i + 1;
  }
  if (!found) {
    mb_type* grown = (mb_type*)realloc(mb_types, (mb_ntypes + 1) * sizeof *grown);
    if (!grown) abort();
    mb_types = grown;
    mb_type* m = &mb_types[mb_ntypes];
    memset(m, 0, sizeof *m);
    m->np = np;
    m->nr = nr;
    if (n <= 16) {
      memcpy(m->t, ts, n * sizeof *ts);
    } else {
      m->big = ts;
      ts = small; /* kept */
    }
    found = ++mb_ntypes;
  }
  pthread_mutex_unlock(&mb_types_mu);
  if (ts != small) free(ts);
  return found;
}

/* The registry goes with the object when it is unloaded. */
__attribute__((destructor)) static void mb_fini(void) {
  for (uint32_t i = 0; i < mb_ntypes; ++i) free(mb_types[i].big);
  free(mb_types);
  mb_types = NULL;
  mb_ntypes = 0;
}

/* A memory is reserved when it is made, as address space only, wider than
 * any address a load or store can form (index and offset both 32 bits, plus
 * the access's own width), and growing makes the next pages readable and
 * writable in place: it copies nothing, however large the memory already
 * is, and its base never moves. Everything past the size stays unreadable,
 * so an access out of bounds faults, and the host's handler makes that the
 * call's trap (the generated loads and stores check nothing themselves).
 * A memory never shrinks, so every page past the old size is still as the
 * kernel made it, zero. Address space that cannot be read is not counted
 * against the machine's memory.
 *
 * Handing out pages is the host's work, not the module's: the pages a grow
 * adds are touched there and then (on some machines, virtual ones above
 * all, the first touch of a page costs tens of microseconds), and the time
 * the grow took is added to the running call's deadline. So a device whose
 * create allocates megabytes on the audio thread is charged for its own
 * code only; what a module can take this way is bounded by its page
 * limit. The initial pages are touched when the instance is made. */
static __thread struct Z_marbulon_instance_t* mb_env; /* the call running on this thread */

static int64_t mb_now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

/* The reservation: 2^32 - 1 of index, 2^32 - 1 of offset and the widest
 * access fit in it (the host's handler knows the same size). */
#define MB_RESERVED (((size_t)1 << 33) + MB_PAGE)

static void mb_touch(uint8_t* p, size_t n) {
  for (size_t at = 0; at < n; at += 4096) ((volatile uint8_t*)p)[at] = 0;
}

void wasm_rt_allocate_memory(wasm_rt_memory_t* m, uint32_t initial, uint32_t max) {
  if (max > mb_page_cap) max = mb_page_cap;
  if (initial > max) wasm_rt_trap((wasm_rt_trap_t)MB_PAGES);
  m->max_pages = max;
  void* p = mmap(NULL, MB_RESERVED, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) wasm_rt_trap((wasm_rt_trap_t)MB_NOMEM);
  if (initial && mprotect(p, (size_t)initial * MB_PAGE, PROT_READ | PROT_WRITE) != 0) {
    munmap(p, MB_RESERVED);
    wasm_rt_trap((wasm_rt_trap_t)MB_NOMEM);
  }
  m->data = (uint8_t*)p;
  m->pages = initial;
  m->size = initial * MB_PAGE;
  mb_touch(m->data, m->size);
}

uint32_t wasm_rt_grow_memory(wasm_rt_memory_t* m, uint32_t delta) {
  uint32_t old = m->pages;
  uint64_t want = (uint64_t)old + delta;
  if (want > m->max_pages) return 0xffffffffu;
  if (delta == 0) return old;
  int64_t begun = mb_now();
  uint8_t* added = m->data + (size_t)old * MB_PAGE;
  if (mprotect(added, (size_t)delta * MB_PAGE, PROT_READ | PROT_WRITE) != 0) return 0xffffffffu;
  mb_touch(added, (size_t)delta * MB_PAGE);
  m->pages = (uint32_t)want;
  m->size = (uint32_t)(want * MB_PAGE);
  if (mb_env && mb_env->deadline_ns) mb_env->deadline_ns += mb_now() - begun;
  return old;
}

/* Also for a memory that was never made: a failed instantiation frees
 * whatever it got to. */
void wasm_rt_free_memory(wasm_rt_memory_t* m) {
  if (m->data) munmap(m->data, MB_RESERVED);
  m->data = NULL;
}

#define MB_TABLE(kind, elem, null)                                                                  \
  void wasm_rt_allocate_##kind##_table(wasm_rt_##kind##_table_t* t, uint32_t n, uint32_t max) {   \
    t->data = n ? (elem*)calloc(n, sizeof(elem)) : NULL;                                            \
    if (n && !t->data) wasm_rt_trap((wasm_rt_trap_t)MB_NOMEM);                                      \
    for (uint32_t i = 0; i < n; ++i) t->data[i] = null;                                             \
    t->size = n;                                                                                     \
    t->max_size = max;                                                                               \
  }                                                                                                  \
  void wasm_rt_free_##kind##_table(wasm_rt_##kind##_table_t* t) {                                  \
    free(t->data);                                                                                   \
    t->data = NULL;                                                                                  \
  }                                                                                                  \
  uint32_t wasm_rt_grow_##kind##_table(wasm_rt_##kind##_table_t* t, uint32_t delta, elem init) {   \
    uint32_t old = t->size;                                                                          \
    uint64_t want = (uint64_t)old + delta;                                                           \
    if (want > t->max_size || want > 10000000u) return 0xffffffffu;                                  \
    if (delta == 0) return old;                                                                      \
    elem* p = (elem*)realloc(t->data, (size_t)want * sizeof(elem));                                  \
    if (!p) return 0xffffffffu;                                                                      \
    for (uint64_t i = old; i < want; ++i) p[i] = init;                                               \
    t->data = p;                                                                                     \
    t->size = (uint32_t)want;                                                                        \
    return old;                                                                                      \
  }
MB_TABLE(funcref, wasm_rt_funcref_t, wasm_rt_funcref_null_value)
MB_TABLE(externref, wasm_rt_externref_t, wasm_rt_externref_null_value)

static WASM_RT_NO_RETURN void mb_stop(struct Z_marbulon_instance_t* e, const char* why) {
  e->reason = why;
  wasm_rt_trap((wasm_rt_trap_t)MB_STOPPED);
}

/* The fuel import: the module's counter ran out. */
u32 Z_marbulonZ_fuel(struct Z_marbulon_instance_t* e) {
  if (e->closed && __atomic_load_n(e->closed, __ATOMIC_ACQUIRE)) mb_stop(e, "runtime closed");
  if (e->deadline_ns && mb_now() >= e->deadline_ns) mb_stop(e, "context deadline exceeded");
  if (e->stop) {
    const char* why = e->stop(e->stop_user);
    if (why) mb_stop(e, why);
  }
  return MB_FUEL;
}

static pthread_once_t mb_once = PTHREAD_ONCE_INIT;
static void mb_init(void) { MB_INIT(); }

MB_API uint32_t marbulon_abi(void) { return 2; }
MB_API const char* marbulon_key(void) { return MB_KEY; }
MB_API size_t marbulon_instance_size(void) { return sizeof(MB_INSTANCE); }

/* Runs f(inst, a, r) with traps caught; 0 when it returned, else the code. */
static int mb_run(void (*f)(void*, const uint64_t*, uint64_t*), void* inst, struct Z_marbulon_instance_t* env,
                  const uint64_t* a, uint64_t* r) {
  jmp_buf here;
  jmp_buf* outer = mb_target;
  struct Z_marbulon_instance_t* outer_env = mb_env;
  uint32_t depth = env->depth;
  env->floor = (uintptr_t)__builtin_frame_address(0) - MB_STACK;
  mb_target = &here;
  mb_env = env;
  int code = setjmp(here);
  if (code == 0) f(inst, a, r);
  else env->depth = depth;
  mb_target = outer;
  mb_env = outer_env;
  return code;
}

static void mb_instantiate(void* inst, const uint64_t* a, uint64_t* r) {
  (void)a;
  (void)r;
  MB_INSTANTIATE((MB_INSTANCE*)inst, ((MB_INSTANCE*)inst)->Z_marbulon_instance);
}

/* inst: zeroed room of marbulon_instance_size() bytes. On failure what was
 * made is freed again. */
MB_API int marbulon_new(void* inst, struct Z_marbulon_instance_t* env, uint32_t page_cap) {
  pthread_once(&mb_once, mb_init);
  ((MB_INSTANCE*)inst)->Z_marbulon_instance = env;
  uint32_t cap = mb_page_cap;
  mb_page_cap = page_cap && page_cap < 65535 ? page_cap : 65535;
  int code = mb_run(mb_instantiate, inst, env, NULL, NULL);
  mb_page_cap = cap;
  if (code) MB_FREE((MB_INSTANCE*)inst);
  return code;
}

MB_API void marbulon_delete(void* inst) { MB_FREE((MB_INSTANCE*)inst); }

/* The host's fault handler, for a fault in the memory of an instance of this
 * module that a call on this thread is running: that call's trap. */
MB_API WASM_RT_NO_RETURN void marbulon_fault(void) { wasm_rt_trap(WASM_RT_TRAP_OOB); }

MB_API wasm_rt_memory_t* marbulon_memory(void* inst) { return MB_MEMORY((MB_INSTANCE*)inst); }

MB_API int marbulon_call(int index, void* inst, const uint64_t* a, uint64_t* r) {
  MB_INSTANCE* in = (MB_INSTANCE*)inst;
  /* A full allowance per call, so that a call asks the host only when it
   * runs long, however much earlier calls used. */
  in->MB_FUEL_FIELD = MB_FUEL;
  return mb_run(mb_caller_at(index), inst, in->Z_marbulon_instance, a, r);
}

static inline float mb_f32(uint64_t s) { uint32_t b = (uint32_t)s; float f; memcpy(&f, &b, 4); return f; }
static inline double mb_f64(uint64_t s) { double d; memcpy(&d, &s, 8); return d; }
static inline uint64_t mb_of_f32(float f) { uint32_t b; memcpy(&b, &f, 4); return b; }
static inline uint64_t mb_of_f64(double d) { uint64_t s; memcpy(&s, &d, 8); return s; }
