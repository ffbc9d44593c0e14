/* The runtime interface wasm2c's output is compiled against, as this host
 * provides it. Loads and stores carry no bounds check of their own: every
 * memory is a reservation wider than any address a load or store can form
 * (a 32-bit index plus a 32-bit offset), readable only up to its size, and
 * an access beyond the size faults; the host's fault handler turns a fault
 * inside the memory of the instance its thread is running into the
 * out-of-bounds trap of that call, and hands every other fault on. Bulk
 * operations (fill, copy, data segments) still check their range first.
 * The call-depth count is really a stack check, kept per instance rather
 * than in a global, so that different threads may run different
 * instances. The generated functions all take their instance as
 * `instance`, and the first import (the fuel check) gives every instance
 * its host environment. */
#ifndef MARBULON_WASM_RT_H_
#define MARBULON_WASM_RT_H_

#include <stdbool.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#define LIKELY(x) __builtin_expect(!!(x), 1)
#define UNLIKELY(x) __builtin_expect(!!(x), 0)
#define wasm_rt_memcpy __builtin_memcpy
#define wasm_rt_unreachable __builtin_unreachable
#define WASM_RT_NO_RETURN __attribute__((noreturn))

#define WASM_RT_MEMCHECK_SIGNAL_HANDLER 1
#define WASM_RT_SKIP_SIGNAL_RECOVERY 1
#define WASM_RT_USE_STACK_DEPTH_COUNT 1

/* The host environment of an instance (the import module "marbulon"). */
struct Z_marbulon_instance_t {
  uint32_t depth;        /* nesting of calls, kept for the generated code */
  uintptr_t floor;       /* the lowest stack address a call may reach */
  int64_t deadline_ns;   /* CLOCK_MONOTONIC; 0 for none */
  const unsigned char* closed; /* read atomically; may be null */
  const char* (*stop)(void*);  /* asked at each refill; may be null */
  void* stop_user;
  const char* reason;    /* why the last call was stopped */
};

/* What the generated loads hand their value to, so that every load is
 * made: a register of either kind. */
#if defined(__x86_64__)
#define MB_KEEP "rx"
#else
#define MB_KEEP "r"
#endif

/* The fuel import (the refill when a counter runs out) is called once in
 * tens of thousands of loop iterations: the compiler keeps it, and the
 * saving of the registers it clobbers, off the loops' path. */
__attribute__((cold)) uint32_t Z_marbulonZ_fuel(struct Z_marbulon_instance_t*);

/* FUNC_PROLOGUE in the generated code: ++depth > limit traps. The limit is
 * none while the frame is above the floor, and zero below it. */
#define wasm_rt_call_stack_depth (instance->Z_marbulon_instance->depth)
#define WASM_RT_MAX_CALL_STACK_DEPTH                                        \
  (((uintptr_t)__builtin_frame_address(0) < instance->Z_marbulon_instance->floor) \
       ? 0u                                                                 \
       : 0xffffffffu)

typedef enum {
  WASM_RT_TRAP_NONE,
  WASM_RT_TRAP_OOB,
  WASM_RT_TRAP_INT_OVERFLOW,
  WASM_RT_TRAP_DIV_BY_ZERO,
  WASM_RT_TRAP_INVALID_CONVERSION,
  WASM_RT_TRAP_UNREACHABLE,
  WASM_RT_TRAP_CALL_INDIRECT,
  WASM_RT_TRAP_UNCAUGHT_EXCEPTION,
  WASM_RT_TRAP_EXHAUSTION,
} wasm_rt_trap_t;

typedef enum {
  WASM_RT_I32,
  WASM_RT_I64,
  WASM_RT_F32,
  WASM_RT_F64,
  WASM_RT_FUNCREF,
  WASM_RT_EXTERNREF,
} wasm_rt_type_t;

typedef void (*wasm_rt_function_ptr_t)(void);

typedef struct {
  uint32_t func_type;
  wasm_rt_function_ptr_t func;
  void* module_instance;
} wasm_rt_funcref_t;

static const wasm_rt_funcref_t wasm_rt_funcref_null_value = {0, NULL, NULL};

typedef void* wasm_rt_externref_t;
static const wasm_rt_externref_t wasm_rt_externref_null_value = NULL;

typedef struct {
  uint8_t* data;
  uint32_t pages, max_pages;
  uint32_t size;
} wasm_rt_memory_t;

typedef struct {
  wasm_rt_funcref_t* data;
  uint32_t max_size;
  uint32_t size;
} wasm_rt_funcref_table_t;

typedef struct {
  wasm_rt_externref_t* data;
  uint32_t max_size;
  uint32_t size;
} wasm_rt_externref_table_t;

bool wasm_rt_is_initialized(void);
WASM_RT_NO_RETURN void wasm_rt_trap(wasm_rt_trap_t);
uint32_t wasm_rt_register_func_type(uint32_t params, uint32_t results, ...);
void wasm_rt_allocate_memory(wasm_rt_memory_t*, uint32_t initial_pages, uint32_t max_pages);
uint32_t wasm_rt_grow_memory(wasm_rt_memory_t*, uint32_t pages);
void wasm_rt_free_memory(wasm_rt_memory_t*);
void wasm_rt_allocate_funcref_table(wasm_rt_funcref_table_t*, uint32_t elements, uint32_t max_elements);
void wasm_rt_free_funcref_table(wasm_rt_funcref_table_t*);
uint32_t wasm_rt_grow_funcref_table(wasm_rt_funcref_table_t*, uint32_t delta, wasm_rt_funcref_t init);
void wasm_rt_allocate_externref_table(wasm_rt_externref_table_t*, uint32_t elements, uint32_t max_elements);
void wasm_rt_free_externref_table(wasm_rt_externref_table_t*);
uint32_t wasm_rt_grow_externref_table(wasm_rt_externref_table_t*, uint32_t delta, wasm_rt_externref_t init);

#endif
