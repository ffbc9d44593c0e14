// Test helpers: one host interface over the native library and over dsp.wasm
// (in wabt's interpreter), signal generators and response measurement.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dsp/effect.h"
#include "internal/wasmrt/wasmrt.h"

namespace marbulon::dsp::testkit {

// Two separate channels of equal length. size() looks at the left one only, so code that indexes
// both relies on r being as long as l.
struct Stereo {
  std::vector<float> l, r;
  Stereo() = default;
  explicit Stereo(size_t n) : l(n, 0.0f), r(n, 0.0f) {}
  size_t size() const { return l.size(); }
};

// The module functions as a host sees them.
class Host {
 public:
  virtual ~Host() = default;
  virtual uint32_t create(uint32_t kind, float rate) = 0;
  virtual void destroy(uint32_t h) = 0;
  virtual void set_param(uint32_t h, uint32_t i, float v) = 0;
  virtual void set_enabled(uint32_t h, uint32_t on) = 0;
  virtual void reset(uint32_t h) = 0;
  virtual float meter(uint32_t h, uint32_t i) = 0;
  virtual void set_tempo(float bpm) = 0;
  virtual void set_key(uint32_t t, uint32_t s) = 0;
  // Processes [from, from+n) of the signal in place through io.
  virtual void process(uint32_t h, Stereo& s, size_t from, size_t n) = 0;
  // A copy of the instance's signal state (Effect::walk_state).
  virtual std::vector<float> state(uint32_t h) = 0;

  // Runs the whole signal in blocks of `block` frames.
  void run(uint32_t h, Stereo& s, size_t block) {
    // One process call copies back at most kMaxBlock frames, so a longer step would skip audio.
    // The block must not be 0, or the loop would never advance.
    block = std::min<size_t>(block, kMaxBlock);
    for (size_t at = 0; at < s.size(); at += block) {
      // The last block takes what is left: 3000 frames in steps of 128 give 23 full blocks and one
      // of 56.
      size_t n = std::min(block, s.size() - at);
      process(h, s, at, n);
    }
  }
};

// Holds no state of its own. Instances, tempo and the io buffer belong to the library, so two
// NativeHost objects in one process share them.
class NativeHost final : public Host {
 public:
  uint32_t create(uint32_t kind, float rate) override { return dsp::create(kind, rate); }
  void destroy(uint32_t h) override { dsp::destroy(h); }
  void set_param(uint32_t h, uint32_t i, float v) override { dsp::set_param(h, i, v); }
  void set_enabled(uint32_t h, uint32_t on) override { dsp::set_enabled(h, on); }
  void reset(uint32_t h) override { dsp::reset(h); }
  float meter(uint32_t h, uint32_t i) override { return dsp::meter(h, i); }
  void set_tempo(float bpm) override { dsp::set_tempo(bpm); }
  void set_key(uint32_t t, uint32_t s) override { dsp::set_key(t, s); }
  void process(uint32_t h, Stereo& s, size_t from, size_t n) override {
    // The right channel starts kMaxBlock floats after the left whatever n is, so short blocks
    // leave a gap between the two.
    float* io = dsp::io_ptr();
    size_t m = std::min<size_t>(n, kMaxBlock);
    if (m) {
      std::memcpy(io, s.l.data() + from, m * 4);
      std::memcpy(io + kMaxBlock, s.r.data() + from, m * 4);
    }
    // n goes through uncapped, unlike the copies around it, so the library sees the count the
    // caller gave, 0 and oversized ones included.
    dsp::process(h, static_cast<uint32_t>(n));
    if (!m) return;
    std::memcpy(s.l.data() + from, io, m * 4);
    std::memcpy(s.r.data() + from, io + kMaxBlock, m * 4);
  }
  std::vector<float> state(uint32_t h) override {
    // Appends the runs in the order walk_state visits them, so the result is one flat list without
    // run boundaries.
    struct Copy final : StateWalk {
      std::vector<float> out;
      void floats(const float* values, size_t count) override { out.insert(out.end(), values, values + count); }
    } copy;
    InstanceSlot* slot = live_slot(h);
    // EXPECT records the failure and carries on, hence the second check. A dead handle gives an
    // empty vector.
    EXPECT_NE(slot, nullptr) << "handle " << h;
    if (slot) slot->effect->walk_state(copy);
    return std::move(copy.out);
  }
};

// An unreadable file gives an empty vector, which Load turns into a null host.
inline std::vector<uint8_t> module_bytes(const char* file = "dsp.wasm") {
  auto bytes = wasmrt::ReadFile(std::string(MARBULON_WASM_DIR) + "/" + file);
  return bytes ? *bytes : std::vector<uint8_t>{};
}

// dsp.wasm by default; dsp_state_probe.wasm is the same module with the
// export that `state` needs.
class WasmHost final : public Host {
 public:
  static std::unique_ptr<WasmHost> Load(const char* file = "dsp.wasm") {
    auto bytes = module_bytes(file);
    if (bytes.empty()) return nullptr;
    auto inst = wasmrt::Instance::Load(bytes);
    if (!inst) return nullptr;
    // The constructor is private, so make_unique could not reach it. A host therefore exists only
    // with a loaded instance in inst_.
    auto h = std::unique_ptr<WasmHost>(new WasmHost());
    h->inst_ = std::move(*inst);
    return h;
  }
  wasmrt::Instance& instance() { return *inst_; }
  uint32_t create(uint32_t kind, float rate) override {
    return static_cast<uint32_t>(i32("create", {V::I32(static_cast<int32_t>(kind)), V::F32(rate)}));
  }
  void destroy(uint32_t h) override { call("destroy", {V::I32(static_cast<int32_t>(h))}); }
  void set_param(uint32_t h, uint32_t i, float v) override {
    call("set_param", {V::I32(static_cast<int32_t>(h)), V::I32(static_cast<int32_t>(i)), V::F32(v)});
  }
  void set_enabled(uint32_t h, uint32_t on) override {
    call("set_enabled", {V::I32(static_cast<int32_t>(h)), V::I32(static_cast<int32_t>(on))});
  }
  void reset(uint32_t h) override { call("reset", {V::I32(static_cast<int32_t>(h))}); }
  float meter(uint32_t h, uint32_t i) override {
    // The result is a float, so this goes through Call instead of the i32 helper. A failed call
    // records a test failure and reads as 0.
    auto r = inst_->Call("meter", {V::I32(static_cast<int32_t>(h)), V::I32(static_cast<int32_t>(i))});
    EXPECT_TRUE(r.has_value());
    return r && !r->empty() ? (*r)[0].f32 : 0.0f;
  }
  void set_tempo(float bpm) override { call("set_tempo", {V::F32(bpm)}); }
  void set_key(uint32_t t, uint32_t s) override {
    call("set_key", {V::I32(static_cast<int32_t>(t)), V::I32(static_cast<int32_t>(s))});
  }
  void process(uint32_t h, Stereo& s, size_t from, size_t n) override {
    uint32_t io = static_cast<uint32_t>(i32("io_ptr", {}));
    auto mem = inst_->Memory();
    size_t m = std::min<size_t>(n, kMaxBlock);
    if (m) {
      std::memcpy(mem.data() + io, s.l.data() + from, m * 4);
      // Offsets into the module's memory are in bytes, hence 4 * kMaxBlock here where NativeHost
      // adds kMaxBlock to a float pointer.
      std::memcpy(mem.data() + io + 4 * kMaxBlock, s.r.data() + from, m * 4);
    }
    call("process", {V::I32(static_cast<int32_t>(h)), V::I32(static_cast<int32_t>(n))});
    if (!m) return;
    // The view is taken again because the call may have grown the module's memory, which can move
    // it in the host.
    mem = inst_->Memory();
    std::memcpy(s.l.data() + from, mem.data() + io, m * 4);
    std::memcpy(s.r.data() + from, mem.data() + io + 4 * kMaxBlock, m * 4);
  }
  // Reads the runs that the probe module's state_runs lists, in place.
  std::vector<float> state(uint32_t h) override {
    std::vector<float> out;
    // Needs the probe module. If the call fails, i32 gives -1, the same value as for a dead
    // handle, and the result is empty.
    int32_t table = i32("state_runs", {V::I32(static_cast<int32_t>(h))});
    EXPECT_GE(table, 0) << "handle " << h;
    if (table < 0) return out;
    auto mem = inst_->Memory();
    // Reads one 32-bit word by byte offset. Outside memory it yields 0, so a bad table address
    // lists no runs.
    auto word = [&](size_t at) {
      uint32_t v = 0;
      if (at + 4 <= mem.size()) std::memcpy(&v, mem.data() + at, 4);
      return v;
    };
    const uint32_t runs = word(size_t(table));
    for (uint32_t i = 0; i < runs; ++i) {
      // The run count takes the first 4 bytes, then each run has 8: address, then number of
      // floats. Run 1 has its address at table + 12 and its count at table + 16.
      const size_t at = word(size_t(table) + 4 + 8 * i), n = word(size_t(table) + 8 + 8 * i);
      EXPECT_LE(at + 4 * n, mem.size()) << "state run " << i << " outside memory";
      if (at + 4 * n > mem.size()) break;
      const size_t first = out.size();
      out.resize(first + n);
      // The probe merges adjoining runs but keeps their order, so the joined floats line up with
      // those of NativeHost::state.
      std::memcpy(out.data() + first, mem.data() + at, 4 * n);
    }
    return out;
  }
  // Calls an export that returns an i32. A failure is recorded under the export's name and gives
  // -1, so callers that go on must expect that value.
  int32_t i32(const char* name, std::vector<wasmrt::Value> args) {
    auto r = inst_->CallI32(name, std::move(args));
    EXPECT_TRUE(r.has_value()) << name << ": " << (r ? "" : r.error().message());
    return r ? *r : -1;
  }

 private:
  using V = wasmrt::Value;
  WasmHost() = default;
  void call(const char* name, std::vector<wasmrt::Value> args) {
    auto r = inst_->Call(name, std::move(args));
    EXPECT_TRUE(r.has_value()) << name << ": " << (r ? "" : r.error().message());
  }
  std::unique_ptr<wasmrt::Instance> inst_;
};

// Deterministic noise in [-a, a].
inline Stereo noise(size_t n, float a = 0.5f, uint32_t seed = 1) {
  Stereo s(n);
  uint32_t x = seed * 2654435761u + 12345u;
  auto next = [&] {
    // Unsigned arithmetic wraps by definition, so a seed gives the same sequence on every
    // platform.
    x = x * 1664525u + 1013904223u;
    // The top 24 bits fit a float exactly. They run from 0 to 16777215, which maps to -1 up to
    // just under 1 before scaling by a.
    return (static_cast<float>(x >> 8) / 8388608.0f - 1.0f) * a;
  };
  for (size_t i = 0; i < n; ++i) {
    // The channels take alternate draws, so they differ, and a shorter signal is a prefix of a
    // longer one with the same seed.
    s.l[i] = next();
    s.r[i] = next();
  }
  return s;
}

inline Stereo sine(size_t n, double f, double fs, float a = 0.5f) {
  Stereo s(n);
  // The phase is computed from i each time instead of being accumulated, so rounding errors do not
  // build up over long signals.
  for (size_t i = 0; i < n; ++i) s.l[i] = s.r[i] = static_cast<float>(a * std::sin(2 * M_PI * f * i / fs));
  return s;
}

inline Stereo impulse(size_t n, float a = 1.0f, size_t at = 0) {
  Stereo s(n);
  // at must be below n, so an empty signal is not allowed.
  s.l[at] = s.r[at] = a;
  return s;
}

// Magnitude in dB at f of the response h (an impulse response).
inline double response_db(const std::vector<float>& h, double f, double fs) {
  std::complex<double> acc = 0;
  // Evaluates the Fourier sum at this single frequency, so f need not fall on a bin. h must be
  // long enough for the response to have died away. A magnitude of 0.5 gives about -6.02 dB, and
  // silence gives minus infinity.
  for (size_t n = 0; n < h.size(); ++n) acc += static_cast<double>(h[n]) * std::polar(1.0, -2 * M_PI * f * n / fs);
  return 20 * std::log10(std::abs(acc));
}

// Covers the frames from `from` up to but not including `to`, cut at the end of v. An empty range
// gives 0.
inline double peak_abs(const std::vector<float>& v, size_t from = 0, size_t to = SIZE_MAX) {
  double m = 0;
  for (size_t i = from; i < std::min(to, v.size()); ++i) m = std::max(m, std::fabs(static_cast<double>(v[i])));
  return m;
}

inline double rms(const std::vector<float>& v, size_t from = 0, size_t to = SIZE_MAX) {
  double s = 0;
  size_t n = 0;
  for (size_t i = from; i < std::min(to, v.size()); ++i, ++n) s += static_cast<double>(v[i]) * v[i];
  // n counts the frames actually summed, after the cut at the end of v. An empty range returns 0
  // instead of dividing by zero.
  return n ? std::sqrt(s / n) : 0;
}

inline uint32_t kind_index(const char* id) {
  for (uint32_t k = 0; k < kNumKinds; ++k)
    if (std::string(DEVICE_KINDS[k].id) == id) return k;
  // The test fails but continues with kind 0, so later failures in it may only follow from the
  // wrong id.
  ADD_FAILURE() << "no kind " << id;
  return 0;
}

// Creates an instance of `id`, then sets the given parameters and settles.
struct Fx {
  // Kept by reference, and the destructor calls it, so the host must outlive this object.
  Host& host;
  uint32_t h;
  Fx(Host& host_, const char* id, float rate, std::initializer_list<std::pair<const char*, float>> params = {})
      : host(host_), h(host_.create(kind_index(id), rate)) {
    host_kind = kind_index(id);
    const DeviceKind& k = DEVICE_KINDS[kind_index(id)];
    // Parameters are set in the order listed, so a name given twice keeps its last value. An
    // unknown name fails the test and sets nothing.
    for (auto& [name, v] : params) {
      bool found = false;
      for (uint32_t i = 0; i < k.param_count; ++i)
        if (std::string(k.params[i].name) == name) {
          host.set_param(h, i, v);
          found = true;
        }
      EXPECT_TRUE(found) << id << " has no parameter " << name;
    }
    // Must come after the parameters: without it they would glide from their defaults during the
    // first frames. With it, an output of -12.04 dB scales the very first frame by 0.25.
    host.reset(h);
  }
  ~Fx() { host.destroy(h); }
  // Takes the signal by value, so the caller's input stays intact for comparison. Instance state
  // carries over from one run to the next.
  Stereo run(Stereo s, size_t block = 512) {
    host.run(h, s, block);
    return s;
  }
  // Gives the index that set_param and meter-style calls on the host take by number, for changes
  // after construction.
  uint32_t param(const char* name) const {
    const DeviceKind& k = DEVICE_KINDS[host_kind];
    for (uint32_t i = 0; i < k.param_count; ++i)
      if (std::string(k.params[i].name) == name) return i;
    ADD_FAILURE() << "no parameter " << name;
    return 0;
  }
  uint32_t host_kind = 0;
};

// The left channel's response of a fresh `id` instance to a unit impulse.
inline std::vector<float> impulse_response(Host& host, const char* id, float fs,
                                           std::initializer_list<std::pair<const char*, float>> params,
                                           size_t n = 32768) {
  // The instance lives only for this call, so no state leaks into the next measurement.
  Fx fx(host, id, fs, params);
  return fx.run(impulse(n)).l;
}

}  // namespace marbulon::dsp::testkit
