// A small effect plug-in written in C++ and built the way dsp.wasm is: one
// kind, "width", that narrows the stereo image (0 = mono, 1 = unchanged),
// with a meter of the last block's side level. Freestanding: no libc.
extern "C" {

namespace {

constexpr int kMaxBlock = 256;
constexpr int kSlots = 8;

// Planar stereo shared by the slots: the first channel fills the first half and the second starts
// at io[kMaxBlock], however short the block is.
float io[2 * kMaxBlock];

struct Slot {
  bool used;
  bool on;
  float width;
  float side;
};
Slot slots[kSlots];

const char kSchema[] =
    "[{\"id\":\"width\",\"name\":\"Width\",\"category\":\"Utility\",\"index\":0,"
    "\"params\":[{\"name\":\"w\",\"label\":\"Width\",\"min\":0,\"max\":1,\"default\":1,\"unit\":\"\","
    "\"log\":false,\"step\":0}],\"meters\":[\"Side\"]}]";

// A handle out of range or already destroyed gives null, which the exports taking a handle turn
// into a no-op or a zero reading.
Slot* slot(int h) { return h >= 0 && h < kSlots && slots[h].used ? &slots[h] : nullptr; }

}  // namespace

// Returns the lowest free slot as the handle, or -1 for another kind or when the eight slots are
// taken. The float argument is ignored.
__attribute__((export_name("create"))) int create(int kind, float) {
  if (kind != 0) return -1;
  for (int h = 0; h < kSlots; ++h)
    if (!slots[h].used) {
      // Writes every field, so a reused slot keeps nothing from its previous owner.
      slots[h] = {true, true, 1.0f, 0.0f};
      return h;
    }
  return -1;
}

__attribute__((export_name("destroy"))) void destroy(int h) {
  if (Slot* s = slot(h)) s->used = false;
}

__attribute__((export_name("set_param"))) void set_param(int h, int i, float v) {
  if (Slot* s = slot(h); s && i == 0) s->width = v < 0 ? 0 : (v > 1 ? 1 : v);
}

__attribute__((export_name("set_enabled"))) void set_enabled(int h, int on) {
  if (Slot* s = slot(h)) s->on = on != 0;
}

__attribute__((export_name("reset"))) void reset(int h) {
  if (Slot* s = slot(h)) s->side = 0;
}

__attribute__((export_name("meter"))) float meter(int h, int i) {
  Slot* s = slot(h);
  return s && i == 0 ? s->side : 0.0f;
}

__attribute__((export_name("process"))) void process(int h, int n) {
  Slot* s = slot(h);
  // Returning here leaves io untouched, and the meter keeps its last value.
  if (!s || !s->on || n <= 0) return;
  if (n > kMaxBlock) n = kMaxBlock;
  float peak = 0;
  for (int i = 0; i < n; ++i) {
    // With inputs 1 and 0 at width 0.5, mid is 0.5 and side 0.25, giving 0.75 and 0.25.
    float mid = 0.5f * (io[i] + io[kMaxBlock + i]);
    float side = 0.5f * (io[i] - io[kMaxBlock + i]) * s->width;
    io[i] = mid + side;
    io[kMaxBlock + i] = mid - side;
    float a = side < 0 ? -side : side;
    if (a > peak) peak = a;
  }
  s->side = peak;
}

__attribute__((export_name("io_ptr"))) float* io_ptr() { return io; }
__attribute__((export_name("max_block"))) int max_block() { return kMaxBlock; }
__attribute__((export_name("schema_ptr"))) const char* schema_ptr() { return kSchema; }
// The terminating NUL is not counted.
__attribute__((export_name("schema_len"))) int schema_len() { return sizeof kSchema - 1; }
}
