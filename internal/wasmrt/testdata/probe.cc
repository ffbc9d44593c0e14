// A tiny module for the runtime tests: fills a buffer of its own memory with
// squares and hands back where it lies.
extern "C" {
static int buffer[64];

__attribute__((export_name("fill"))) int* fill(int n) {
  if (n > 64) n = 64;
  for (int i = 0; i < n; ++i) buffer[i] = i * i;
  return buffer;
}

__attribute__((export_name("add"))) double add(double a, float b) { return a + b; }

__attribute__((export_name("boom"))) int boom(int x) {
  if (x > 0) __builtin_trap();
  return 0;
}
}
