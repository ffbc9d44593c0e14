// What the effect host costs over calling the effects directly.
//
// 1. Ten seconds of stereo noise at 48 kHz in 128-frame blocks through a
//    chain of all 22 built-in kinds (non-default values, tempo and key set),
//    once through Host and Chain, once through the effects' own functions,
//    alternating, median of the runs. Both outputs are checked bit-identical
//    first. Also: the chain's share of one core in real time.
// 2. dsp.wasm loaded as a user plug-in would be (a runtime of its own,
//    1024 pages) in wabt's interpreter: per kind, one second of audio through
//    a one-device chain beside the same kind native (the ratio), and beside
//    the same instance driven by hand (io writes, process, io reads), which
//    is the host's own overhead. The kinds whose second fits the plug-in
//    smoke test's 400 ms are listed.
// Times are thread CPU time, so other programs on the machine do not count.
#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "bench/stats.h"
#include "dsp/effect.h"
#include "internal/dsp/catalog.h"
#include "internal/dsp/host.h"
#include "internal/dsp/plugins.h"
#include "internal/wasmrt/wasmrt.h"

namespace {

namespace dsp = marbulon::dsp;
namespace host = marbulon::dsp::host;
namespace project = marbulon::project;

constexpr int kRate = 48000;
constexpr size_t kBlock = 128;

double cpu_s() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

using marbulon::bench::median;

std::vector<float> noise(size_t frames) {
  std::vector<float> v(2 * frames);
  uint32_t x = 12345;
  for (auto& s : v) {
    x = x * 1664525u + 1013904223u;
    s = static_cast<float>(static_cast<int32_t>(x)) / 2147483648.0f * 0.5f;
  }
  return v;
}

// One device of a kind, every other continuous parameter moved off its default.
project::Device device(const host::Kind& k) {
  project::Device d;
  d.ID = "d" + std::to_string(k.Index);
  d.Kind = k.ID;
  d.Enabled = true;
  for (size_t i = 0; i < k.Params.size(); ++i) {
    const host::Param& p = k.Params[i];
    if (p.Choices.empty() && i % 2 == 0) d.Params[p.Name] = std::min(p.Max, p.Default + (p.Max - p.Min) * 0.05);
  }
  return d;
}

// The same devices made directly in the effects' default table.
struct Direct {
  std::vector<uint32_t> handles;
  explicit Direct(const std::vector<project::Device>& devs) {
    dsp::set_tempo(120);
    dsp::set_key(0, 0);
    for (const auto& d : devs) {
      auto [k, ok] = host::KindByID(d.Kind);
      uint32_t h = dsp::create(static_cast<uint32_t>(k.Index), kRate);
      // As the host makes a device: every value set, defaults included, then a reset.
      for (size_t i = 0; i < k.Params.size(); ++i) {
        auto it = d.Params.find(k.Params[i].Name);
        const double v = it != d.Params.end() ? it->second : k.Params[i].Default;
        dsp::set_param(h, static_cast<uint32_t>(i), static_cast<float>(v));
      }
      dsp::reset(h);
      handles.push_back(h);
    }
  }
  ~Direct() {
    for (uint32_t h : handles) dsp::destroy(h);
  }
  void Process(std::span<float> s) {
    float* io = dsp::io_ptr();
    const size_t frames = s.size() / 2;
    for (size_t o = 0; o < frames; o += dsp::kMaxBlock) {
      const size_t n = std::min<size_t>(dsp::kMaxBlock, frames - o);
      for (size_t j = 0; j < n; ++j) {
        io[j] = s[2 * (o + j)];
        io[dsp::kMaxBlock + j] = s[2 * (o + j) + 1];
      }
      for (uint32_t h : handles) dsp::process(h, static_cast<uint32_t>(n));
      for (size_t j = 0; j < n; ++j) {
        s[2 * (o + j)] = io[j];
        s[2 * (o + j) + 1] = io[dsp::kMaxBlock + j];
      }
    }
  }
};

template <class F>
double run_blocks(std::vector<float>& sig, F&& process) {
  const double t0 = cpu_s();
  for (size_t o = 0; o < sig.size(); o += 2 * kBlock)
    process(std::span<float>(sig).subspan(o, std::min(2 * kBlock, sig.size() - o)));
  return cpu_s() - t0;
}

int chain_of_all(const std::vector<float>& input) {
  std::vector<project::Device> devs;
  for (const auto& k : host::BuiltinKinds()) devs.push_back(device(k));
  auto h = host::Host::NewHost(host::Context());
  if (!h) {
    std::fprintf(stderr, "host: %s\n", h.error().message().c_str());
    return 1;
  }
  (*h)->SetSong(120, 0, 0);
  auto [chain, err] = (*h)->NewChain(devs, kRate);
  if (err) {
    std::fprintf(stderr, "chain: %s\n", err->message().c_str());
    return 1;
  }
  Direct direct(devs);

  bool failed = false;
  auto via_host = [&](std::span<float> s) {
    if (!chain.Process(s)) failed = true;
  };
  auto via_direct = [&](std::span<float> s) { direct.Process(s); };

  // Fresh state on both sides: the first pass must agree to the bit.
  std::vector<float> a = input, b = input;
  run_blocks(a, via_host);
  run_blocks(b, via_direct);
  size_t differ = 0;
  for (size_t i = 0; i < a.size(); ++i) differ += std::bit_cast<uint32_t>(a[i]) != std::bit_cast<uint32_t>(b[i]);
  if (failed || differ) {
    std::fprintf(stderr, "host and direct outputs differ in %zu samples%s\n", differ, failed ? " (process failed)" : "");
    return 1;
  }

  std::vector<double> th, td;
  for (int r = 0; r < 7; ++r) {
    a = input;
    th.push_back(run_blocks(a, via_host));
    b = input;
    td.push_back(run_blocks(b, via_direct));
  }
  const double seconds = static_cast<double>(input.size() / 2) / kRate;
  const double mh = median(th), md = median(td);
  std::printf("22-kind chain, %.0f s of stereo noise in %zu-frame blocks (median of 7, CPU time)\n", seconds, kBlock);
  std::printf("  host   %8.1f ms  (%.2f %% of one core in real time)\n", mh * 1e3, 100 * mh / seconds);
  std::printf("  direct %8.1f ms\n", md * 1e3);
  std::printf("  host/direct %.3f  (goal <= 1.05)\n", mh / md);
  chain.Close();
  return 0;
}

int plugin_kinds(const std::vector<float>& input) {
  auto bytes = marbulon::wasmrt::ReadFile(std::string(MARBULON_WASM_DIR) + "/dsp.wasm");
  if (!bytes) {
    std::printf("dsp.wasm not built: the plug-in half is skipped\n");
    return MARBULON_WASM_BUILT ? 1 : 0;
  }
  auto code = marbulon::wasmrt::Compiled::Compile(*bytes);
  if (!code) {
    std::fprintf(stderr, "compile: %s\n", code.error().message().c_str());
    return 1;
  }
  auto mod = host::WasmModule(*code, host::kPluginPages, "dsp");
  auto native = host::Host::NewHost(host::Context());
  if (!mod || !native) return 1;
  std::printf("\ndsp.wasm as a user plug-in, 1 s of audio per kind (CPU time)\n");
  std::printf("  %-14s %10s %10s %10s %9s %9s\n", "kind", "native ms", "chain ms", "by hand ms", "wasm/nat", "host ovh");
  std::vector<std::string> fits;
  std::vector<double> overheads;
  for (const auto& k : host::BuiltinKinds()) {
    auto in = (*mod)->NewInstance(host::Context());
    if (!in) {
      std::fprintf(stderr, "instantiate: %s\n", in.error().message().c_str());
      return 1;
    }
    host::Host wh(in->get(), host::Context());
    wh.SetSong(120, 0, 0);
    (*native)->SetSong(120, 0, 0);
    const std::vector<project::Device> devs{device(k)};
    auto [wc, werr] = wh.NewChain(devs, kRate);
    auto [nc, nerr] = (*native)->NewChain(devs, kRate);
    // The same module driven by hand: a second instance, the device made
    // with the same calls the host makes, io copied in and out around each
    // process call.
    auto hand_in = (*mod)->NewInstance(host::Context());
    if (werr || nerr || !hand_in) return 1;
    host::Instance* hi = hand_in->get();
    auto f32 = [](double v) { return uint64_t{std::bit_cast<uint32_t>(static_cast<float>(v))}; };
    (void)hi->call(host::Export::SetTempo, {f32(120)});
    (void)hi->call(host::Export::SetKey, {0, 0});
    auto made = hi->call(host::Export::Create, {static_cast<uint64_t>(k.Index), f32(kRate)});
    if (!made || made->n == 0) return 1;
    const uint64_t handle = static_cast<uint32_t>(made->v[0]);
    for (size_t i = 0; i < k.Params.size(); ++i) {
      auto it = devs[0].Params.find(k.Params[i].Name);
      (void)hi->call(host::Export::SetParam, {handle, i, f32(it != devs[0].Params.end() ? it->second : k.Params[i].Default)});
    }
    (void)hi->call(host::Export::Reset, {handle});
    std::vector<uint8_t> io(4 * kBlock);
    bool failed = false;
    auto by_hand = [&](std::span<float> s) {
      const size_t n = s.size() / 2;
      host::Runner* r = hi->runner();
      for (int c = 0; c < 2; ++c) {
        for (size_t j = 0; j < n; ++j) std::memcpy(&io[4 * j], &s[2 * j + c], 4);
        failed |= !r->Write(hi->io() + (c ? 4 * hi->max() : 0), std::span<const uint8_t>(io.data(), 4 * n));
      }
      failed |= !hi->call(host::Export::Process, {handle, n}).has_value();
      for (int c = 0; c < 2; ++c) {
        failed |= !r->Read(hi->io() + (c ? 4 * hi->max() : 0), std::span<uint8_t>(io.data(), 4 * n));
        for (size_t j = 0; j < n; ++j) std::memcpy(&s[2 * j + c], &io[4 * j], 4);
      }
    };
    std::vector<float> x(input.begin(), input.begin() + 2 * kRate);
    std::vector<float> y = x, z = x;
    const double tn = run_blocks(x, [&](std::span<float> s) { failed |= !nc.Process(s).has_value(); });
    const double tw = run_blocks(y, [&](std::span<float> s) { failed |= !wc.Process(s).has_value(); });
    const double tb = run_blocks(z, by_hand);
    size_t differ = 0;
    for (size_t i = 0; i < x.size(); ++i)
      differ += std::bit_cast<uint32_t>(x[i]) != std::bit_cast<uint32_t>(y[i]) ||
                std::bit_cast<uint32_t>(y[i]) != std::bit_cast<uint32_t>(z[i]);
    if (failed || differ) {
      std::fprintf(stderr, "%s: outputs differ in %zu samples%s\n", k.ID.c_str(), differ, failed ? " (a call failed)" : "");
      return 1;
    }
    std::printf("  %-14s %10.2f %10.1f %10.1f %8.0fx %8.3f\n", k.ID.c_str(), tn * 1e3, tw * 1e3, tb * 1e3, tw / tn, tw / tb);
    overheads.push_back(tw / tb);
    if (tw < 0.4) fits.push_back(k.ID);
    (void)hi->call(host::Export::Destroy, {handle});
    wc.Close();
    nc.Close();
  }
  std::printf("  host overhead over driving the module by hand: median %.3f, worst %.3f (goal <= 1.05)\n",
              median(overheads), *std::max_element(overheads.begin(), overheads.end()));
  std::printf("  kinds whose second of audio fits 400 ms:");
  for (const auto& f : fits) std::printf(" %s", f.c_str());
  std::printf("%s\n", fits.empty() ? " none" : "");
  return 0;
}

}  // namespace

int main() {
  const std::vector<float> input = noise(10 * kRate);
  if (int rc = chain_of_all(input)) return rc;
  return plugin_kinds(input);
}
