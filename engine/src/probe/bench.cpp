// bench: every built-in device kind natively and inside dsp.wasm, on the
// same stereo noise, as realtime factors.
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <new>

#include "dsp/effect.h"
#include "engine/src/probe/tools.h"
#include "internal/base/format.h"
#include "internal/base/text.h"
#include "internal/wasmrt/wasmrt.h"

namespace marbulon::engine::probe {

namespace {

// run_bench prints this rate as literal text in its heading, so a change here needs one there too.
constexpr double kRate = 48000.0;
// The right block sits this many bytes after the left one, natively too.
constexpr uint32_t kRightOffset = dsp::kMaxBlock * 4;
// wabt has no code generator, so there is no optimisation level to pick.
constexpr const char* kRuntimeName = "the wabt interpreter";

// Puts the float's bits, not its value, into the low half of a 64-bit argument slot: 1.0f becomes
// 0x3F800000 with the upper half zero. A plain conversion would pass the integer 1.
uint64_t slot_f32(float v) {
  uint32_t b;
  std::memcpy(&b, &v, 4);
  return b;
}

using Steady = std::chrono::steady_clock;
double since(Steady::time_point t0) { return std::chrono::duration<double>(Steady::now() - t0).count(); }

// The widths 14, 12, 12 and 9 match the lines of `factors` in run_bench, where 11 and 8 columns
// are each followed by a one-column "×".
std::string row(const std::string& name, const std::string& a, const std::string& b, const std::string& c) {
  return pad_right(name, 14) + " " + pad_left(a, 12) + " " + pad_left(b, 12) + " " + pad_left(c, 9) + "\n";
}

// The module's side of the benchmark: its memory and its four functions.
struct BenchModule {
  std::unique_ptr<wasmrt::Sandbox> box;
  int io_ptr = -1, create = -1, process = -1, destroy = -1;
  uint32_t io = 0;

  // Gives the low 32 bits of the first result slot. For `process` and `destroy`, which have no
  // result, callers look only at whether the call succeeded. A trap comes back as an error that
  // starts with the function's name.
  base::Result<uint32_t> call(int fn, const char* name, std::initializer_list<uint64_t> args) {
    auto r = box->Call(fn, std::span<const uint64_t>(args.begin(), args.size()));
    if (!r) return base::Fail(std::string(name) + ": " + r.error().message());
    return uint32_t(r->v[0]);
  }
  // Both io blocks inside the memory as it is now (a call may have grown it).
  base::Result<uint8_t*> io_block() {
    auto mem = box->Memory();
    // The sum is done in 64 bits, since an address near the top of the 32-bit range would
    // otherwise wrap and pass the check.
    if (uint64_t(io) + 2 * kRightOffset > mem.size())
      return base::Fail("io buffer at " + std::to_string(io) + " (2 × " + std::to_string(kRightOffset) +
                        " bytes) lies outside the module's memory of " + std::to_string(mem.size()) + " bytes");
    return mem.data() + io;
  }
};

// Refuses a module early: first for a missing memory export, then for a wrong function signature,
// then for an io address outside its memory. What it returns has all four function indices set.
base::Result<BenchModule> open_module(const std::string& path, std::shared_ptr<const wasmrt::Compiled> code) {
  auto rt = std::make_shared<wasmrt::Runtime>();
  auto sb = wasmrt::Sandbox::New(rt, code);
  if (!sb) return base::Fail(sb.error().message());
  BenchModule m;
  m.box = std::move(*sb);
  bool memory = false;
  for (const auto& e : code->Exports())
    if (e.name == "memory" && e.kind == wasmrt::ExportInfo::Memory) memory = true;
  if (!memory || !m.box->HasMemory()) return base::Fail("no memory export");
  using wasmrt::ValType;
  const ValType I = ValType::I32, F = ValType::F32;
  struct Want {
    const char* name;
    std::initializer_list<ValType> params, results;
    // Points at the field of `m` that receives the function's index, which lets one loop bind all
    // four.
    int* slot;
  };
  for (const Want& w : {Want{"io_ptr", {}, {I}, &m.io_ptr}, Want{"create", {I, F}, {I}, &m.create},
                        Want{"process", {I, I}, {}, &m.process}, Want{"destroy", {I}, {}, &m.destroy}}) {
    // Bind checks the exact signature; the calls themselves go through Call
    // for the runtime's own trap messages.
    auto b = m.box->Bind(w.name, w.params, w.results);
    if (!b) return base::Fail(std::string(w.name) + ": " + b.error().message());
    *w.slot = m.box->Func(w.name);
  }
  auto io = m.call(m.io_ptr, "io_ptr", {});
  if (!io) return base::Fail(io.error());
  // The address is asked for once and kept, but the pointer made from it is not: io_block works
  // that out again on each use.
  m.io = *io;
  if (auto b = m.io_block(); !b) return base::Fail(b.error());
  return m;
}

}  // namespace

// Width is counted in characters, not bytes. "× realtime" has 10 characters in 11 bytes of UTF-8,
// so a 12-wide column gets two spaces. Text that is too wide is returned whole, never cut.
std::string pad_right(const std::string& s, size_t width) {
  size_t n = base::RuneCount(s);
  return n >= width ? s : s + std::string(width - n, ' ');
}

std::string pad_left(const std::string& s, size_t width) {
  size_t n = base::RuneCount(s);
  return n >= width ? s : std::string(width - n, ' ') + s;
}

// Clamps while the value is still 64 bits wide, so a huge request becomes the maximum instead of
// wrapping to a small number. Zero becomes 16, which also keeps bench_frames from dividing by
// zero.
uint32_t bench_block(uint64_t block) { return uint32_t(std::clamp<uint64_t>(block, 16, dsp::kMaxBlock)); }

// Rounds down to whole blocks, so the copy loops in run_bench never read past the noise. A quarter
// second is 12000 frames; at 128 per block the remainder of 96 is dropped, leaving 11904.
uint64_t bench_frames(double seconds, uint32_t block) {
  uint64_t f = native::to_count(seconds * kRate);
  return f - f % block;
}

// A fixed seed makes every run hear the same noise. The xorshift state starts nonzero and
// therefore never reaches zero, where it would stick. Values lie between -0.25 and 0.25, and
// `skip` throws away that many leading ones: with 7, the right channel's first sample equals the
// left channel's eighth.
std::vector<float> bench_noise(uint64_t frames, uint64_t skip) {
  std::vector<float> out(frames);
  uint32_t x = 0x9E3779B9u;
  for (uint64_t i = 0; i < frames + skip; i++) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    float v = (float(x) * 0x1p-32f - 0.5f) * 0.5f;
    if (i >= skip) out[i - skip] = v;
  }
  return out;
}

base::Status run_bench(double seconds, uint64_t block_opt, const std::string& path, const Print& print) {
  const uint32_t block = bench_block(block_opt);
  const uint64_t frames = bench_frames(seconds, block);
  std::vector<float> left, right;
  // An absurd duration shows up here, either as a failed allocation or as a size the vector
  // refuses, and becomes an ordinary error.
  try {
    left = bench_noise(frames, 0);
    right = bench_noise(frames, 7);
  } catch (const std::bad_alloc&) {
    return base::Fail("not enough memory for " + base::FormatG(seconds) + " s of noise");
  } catch (const std::length_error&) {
    return base::Fail("not enough memory for " + base::FormatG(seconds) + " s of noise");
  }

  // Started before the file is opened, so the reported compile time includes reading it.
  auto t0 = Steady::now();
  auto fail_compile = [&](const std::string& why) {
    return base::Fail(path + ": " + why + " (run from the repo root, or pass --wasm)");
  };
  std::ifstream f(path, std::ios::binary);
  if (!f) return fail_compile(std::strerror(errno));
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (f.bad()) return fail_compile(std::strerror(errno));
  auto code = wasmrt::Compiled::Compile(bytes);
  if (!code) return fail_compile(code.error().message());
  uint64_t compile_ms = uint64_t(since(t0) * 1000.0);

  auto opened = open_module(path, *code);
  if (!opened) return base::Fail(opened.error());
  // A reference into `opened`, which therefore has to outlive the whole run.
  BenchModule& m = *opened;

  print(base::FormatG(seconds) + " s of stereo noise at 48000 Hz in " + std::to_string(block) +
        "-frame blocks; dsp.wasm compiled by " + kRuntimeName + " in " + std::to_string(compile_ms) + " ms\n");
  print(row("device", "native", "wasm", "wasm/nat"));
  print(row("", "× realtime", "× realtime", "cost"));

  dsp::Table native;
  float* nio = native.io_ptr();
  // Takes the first left sample of each block from both sides, so the processed output feeds
  // something that is printed.
  float checksum = 0;
  double total_native = 0, total_wasm = 0;
  // Twenty seconds of audio processed in 0.1 s natively and 2 s in the module print as 200×, 10×
  // and a cost of 20.00×.
  auto factors = [&](const std::string& name, double tn, double tw, double secs) {
    print(pad_right(name, 14) + " " + pad_left(fixed(secs / tn, 0), 11) + "× " + pad_left(fixed(secs / tw, 0), 11) +
          "× " + pad_left(fixed(tw / tn, 2), 8) + "×\n");
  };
  for (uint32_t k = 0; k < dsp::kNumKinds; k++) {
    uint32_t h = native.create(k, float(kRate));
    // The clock starts after the device is created and is read before it is destroyed, so only
    // copying and processing are measured; the module's side does the same.
    auto tn0 = Steady::now();
    for (uint64_t o = 0; o < frames; o += block) {
      std::memcpy(nio, left.data() + o, block * sizeof(float));
      std::memcpy(nio + dsp::kMaxBlock, right.data() + o, block * sizeof(float));
      native.process(h, block);
      checksum += nio[0];
    }
    double tn = since(tn0);
    native.destroy(h);

    auto wh = m.call(m.create, "create", {uint64_t(k), slot_f32(float(kRate))});
    if (!wh) return base::Fail(wh.error());
    auto tw0 = Steady::now();
    for (uint64_t o = 0; o < frames; o += block) {
      // Looked up again for each block and once more after `process`, because growth of the
      // module's memory can move it and leave an old pointer dangling. These lookups are part of
      // the measured time.
      auto io = m.io_block();
      if (!io) return base::Fail(io.error());
      std::memcpy(*io, left.data() + o, block * sizeof(float));
      std::memcpy(*io + kRightOffset, right.data() + o, block * sizeof(float));
      if (auto r = m.call(m.process, "process", {uint64_t(*wh), uint64_t(block)}); !r) return base::Fail(r.error());
      io = m.io_block();
      if (!io) return base::Fail(io.error());
      float first;  // the module's io address need not be aligned
      std::memcpy(&first, *io, sizeof first);
      checksum += first;
    }
    double tw = since(tw0);
    if (auto r = m.call(m.destroy, "destroy", {uint64_t(*wh)}); !r) return base::Fail(r.error());

    factors(dsp::DEVICE_KINDS[k].label, tn, tw, seconds);
    total_native += tn;
    total_wasm += tw;
  }
  // The summed times cover every kind, so the audio length is multiplied by the number of kinds to
  // match.
  factors("all devices", total_native, total_wasm, seconds * dsp::kNumKinds);
  print("(× realtime: how many of that device one core could run at once, at default settings; checksum " +
        fixed(checksum, 3) + ")\n");
  return {};
}

base::Status bench_command(const native::Words& words) {
  return run_bench(native::flag_value(words, "--seconds", 20), native::to_count(native::flag_value(words, "--block", 128)),
                   native::flag_text(words, "--wasm", "web/audio/dsp.wasm"), print_stdout);
}

}  // namespace marbulon::engine::probe
