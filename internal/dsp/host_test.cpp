/*
 * Tests the host mostly against a fake module that adds 1 to each sample, so the number of devices
 * that ran can be read from the output. FakeSpec sets how the module behaves, and FakeStats, which
 * the test owns, records transfers, block sizes, switches and destroyed handles. Fakes stand in
 * for the built-in module through FakeInstance or for a plug-in through InstallFake. The last test
 * uses the real effects and compares native output with that of the WebAssembly builds.
 */
#include "internal/dsp/host.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "dsp/effect.h"
#include "internal/dsp/plugins.h"

namespace marbulon::dsp::host {
namespace {

// A module that counts its io transfers and misbehaves on request. Process
// adds 1 to every sample of the block (so a skipped device shows) and can
// write given values into the first samples of the left channel.
struct FakeSpec {
  uint64_t max_block = 128;
  uint64_t io = 64;
  uint64_t mem = 0;  // 0: just large enough
  bool set_enabled = false;
  bool memory = true;
  bool missing_process = false;
  // Written after the +1, so the host reads these values exactly as given.
  std::vector<float> poison;
};

struct FakeStats {
  // Counted per channel, so one stereo transfer adds 2.
  int writes = 0, reads = 0;
  std::vector<uint64_t> blocks;  // frames of each process call
  int destroyed = 0;
  std::vector<std::pair<uint64_t, uint64_t>> enabled;  // (handle, on)
};

class FakeRunner final : public Runner {
 public:
  FakeRunner(FakeSpec s, FakeStats* st) : s_(std::move(s)), st_(st) {
    // Capped at 65536 frames so that a max_block of 4294967295 doesn't ask for about 34 GB before
    // NewInstance can refuse it. The defaults give 64 + 8 * 128 = 1088 bytes.
    mem_.resize(s_.mem ? s_.mem : s_.io + 8 * std::min<uint64_t>(s_.max_block, 65536));
  }
  bool Has(Export e) const override {
    if (e == Export::SetEnabled) return s_.set_enabled;
    if (e == Export::Process) return !s_.missing_process;
    return e != Export::SetTempo && e != Export::SetKey;
  }
  Result<wasmrt::Slots> Call(Export e, std::span<const uint64_t> a, const Context&) override {
    wasmrt::Slots out;
    auto give = [&](uint64_t v) { out.v[0] = v; out.n = 1; };
    switch (e) {
      case Export::IoPtr: give(s_.io); break;
      case Export::MaxBlock: give(s_.max_block); break;
      case Export::Create: give(next_++); break;
      case Export::Destroy: ++st_->destroyed; break;
      case Export::SetEnabled: st_->enabled.emplace_back(a[0], a[1]); break;
      case Export::Meter: give(std::bit_cast<uint32_t>(1.5f)); break;
      case Export::Process: {
        uint64_t n = a[1];
        st_->blocks.push_back(n);
        // The right channel lies max_block samples after the left, not n, to match the host's
        // layout. Otherwise short blocks would change the wrong right samples.
        for (uint64_t c = 0; c < 2; ++c)
          for (uint64_t j = 0; j < n; ++j) {
            float* f = reinterpret_cast<float*>(mem_.data() + s_.io + 4 * (c * s_.max_block + j));
            *f += 1.0f;
          }
        for (size_t j = 0; j < s_.poison.size() && j < n; ++j)
          std::memcpy(mem_.data() + s_.io + 4 * j, &s_.poison[j], 4);
        break;
      }
      default: break;
    }
    return out;
  }
  bool HasMemory() const override { return s_.memory; }
  uint64_t MemSize() override { return mem_.size(); }
  bool Read(uint64_t off, std::span<uint8_t> out) override {
    if (off + out.size() > mem_.size()) return false;
    ++st_->reads;
    std::memcpy(out.data(), mem_.data() + off, out.size());
    return true;
  }
  bool Write(uint64_t off, std::span<const uint8_t> in) override {
    if (off + in.size() > mem_.size()) return false;
    ++st_->writes;
    std::memcpy(mem_.data() + off, in.data(), in.size());
    return true;
  }

 private:
  FakeSpec s_;
  FakeStats* st_;
  std::vector<uint8_t> mem_;
  uint64_t next_ = 0;
};

class FakeEngine final : public Engine {
 public:
  FakeEngine(FakeSpec s, FakeStats* st) : s_(std::move(s)), st_(st) {}
  Result<std::unique_ptr<Runner>> Instantiate(const std::string&, const Context&) override {
    return std::unique_ptr<Runner>(new FakeRunner(s_, st_));
  }
  FakeSpec s_;
  FakeStats* st_;
};

std::unique_ptr<Instance> FakeInstance(FakeSpec s, FakeStats* st, std::string name = "") {
  // The module ends with this function, but the instance holds the runner, which has its own copy
  // of the spec. The stats are reached by plain pointer and must outlive the instance.
  Module m(std::make_shared<FakeEngine>(std::move(s), st), std::move(name));
  auto in = m.NewInstance(Context());
  EXPECT_TRUE(in.has_value()) << in.error().message();
  return in ? std::move(*in) : nullptr;
}

project::Device Dev(std::string id, std::string kind, bool enabled = true) {
  project::Device d;
  d.ID = std::move(id);
  d.Kind = std::move(kind);
  d.Enabled = enabled;
  return d;
}

// Installs a plug-in "fake" with one kind "fake/gain" over a fake module.
void InstallFake(FakeSpec s, FakeStats* st) {
  auto p = std::make_shared<Plugin>();
  p->Name = "fake";
  p->File = "fake.wasm";
  Kind k;
  k.ID = "fake/gain";
  k.Name = "Gain";
  k.Category = "Plugins";
  k.Plugin = "fake";
  k.Params.push_back(Param{.Name = "g", .Label = "G", .Min = 0, .Max = 1, .Default = 1});
  p->Kinds = {k};
  p->mod = std::make_shared<Module>(std::make_shared<FakeEngine>(std::move(s), st), "fake");
  // Replaces the plug-in set that hosts look names up in, so tests calling this also declare an
  // Uninstall.
  installPluginsForTest({p}, "");
}

// Declared first in a test so that it is destroyed last, after the hosts, and later tests find no
// plug-ins.
struct Uninstall {
  ~Uninstall() { installPluginsForTest({}, ""); }
};

TEST(Host, TransfersOnlyWhereTheChainChangesInstance) {
  Uninstall u;
  FakeStats b, p;
  InstallFake({}, &p);
  auto in = FakeInstance({}, &b);
  {
    // This host ends with the inner scope while the instance lives on for the next one, because a
    // host doesn't close an instance it was given.
    Host h(in.get(), Context());
    auto [c, err] = h.NewChain({Dev("a", "utility"), Dev("b", "gate")}, 48000);
    ASSERT_FALSE(err) << err->message();
    std::vector<float> s(2 * 128, 0.25f);
    ASSERT_TRUE(c.Process(s).has_value());
    EXPECT_EQ(b.writes, 2);  // left and right: one transfer in
    EXPECT_EQ(b.reads, 2);   // and one out
    // 0.25 plus 1 from each of two devices. With a single transfer each way, the second must have
    // worked on the first one's result in place.
    EXPECT_EQ(s[0], 2.25f);
    EXPECT_EQ(s[255], 2.25f);
    c.Close();
  }
  // The runner still points at b, so clearing it restarts the counts, destroyed included.
  b = {};
  Host h(in.get(), Context());
  auto [c, err] = h.NewChain({Dev("a", "utility"), Dev("p", "fake/gain"), Dev("b", "gate")}, 48000);
  ASSERT_FALSE(err) << err->message();
  std::vector<float> s(2 * 128, 0.0f);
  ASSERT_TRUE(c.Process(s).has_value());
  // Built-in, plug-in, built-in gives three stays in an instance, each with two channel writes and
  // two reads.
  EXPECT_EQ(b.writes + p.writes, 2 * 3);
  EXPECT_EQ(b.reads + p.reads, 2 * 3);
  EXPECT_EQ(s[7], 3.0f);
  c.Close();
  EXPECT_EQ(b.destroyed, 2);
  EXPECT_EQ(p.destroyed, 1);
}

TEST(Host, BlocksOfTheSmallestMaxBlock) {
  FakeStats st;
  auto in = FakeInstance({.max_block = 128}, &st);
  auto [c, err] = in->NewChain({Dev("a", "utility")}, 48000);
  std::vector<float> s(2 * 300 + 1, 0.0f);  // an odd sample count: the last half frame stays
  ASSERT_TRUE(c.Process(s).has_value());
  // 601 samples hold 300 whole frames, cut into 128, 128 and 44. Index 599 is the last right
  // sample and 600 the leftover.
  EXPECT_EQ(st.blocks, (std::vector<uint64_t>{128, 128, 44}));
  EXPECT_EQ(s[599], 1.0f);
  EXPECT_EQ(s[600], 0.0f);
  c.Close();
}

TEST(Host, SamplesTheModuleWritesAreSanitised) {
  FakeStats st;
  const float inf = std::numeric_limits<float>::infinity();
  // Seven values for eight frames: NaN, the infinities, 2e6 and 1000001 become 0, both limits come
  // through, and the eighth sample shows the plain +1.
  auto in = FakeInstance({.poison = {std::nanf(""), inf, -inf, 2e6f, -1e6f, 1e6f, 1000001.0f}}, &st);
  auto [c, err] = in->NewChain({Dev("a", "utility")}, 48000);
  std::vector<float> s(2 * 8, 0.0f);
  ASSERT_TRUE(c.Process(s).has_value());
  std::vector<float> left;
  for (int j = 0; j < 8; ++j) left.push_back(s[2 * j]);
  EXPECT_EQ(left, (std::vector<float>{0, 0, 0, 0, -1e6f, 1e6f, 0, 1}));
  c.Close();
}

TEST(Host, DisabledDevices) {
  FakeStats st;
  auto in = FakeInstance({}, &st);
  // This fake has no set_enabled, so the chain's own flag skips the device and the module sees no
  // block.
  auto [c, err] = in->NewChain({Dev("off", "utility", false)}, 48000);
  std::vector<float> s(2 * 4, 0.0f);
  ASSERT_TRUE(c.Process(s).has_value());
  EXPECT_EQ(s[0], 0.0f);  // skipped
  EXPECT_TRUE(st.blocks.empty());
  EXPECT_TRUE(c.Stepped("anything", "on"));
  EXPECT_EQ(c.Set("off", "on", 1), std::make_pair(true, true));
  ASSERT_TRUE(c.Process(s).has_value());
  EXPECT_EQ(s[0], 1.0f);
  c.Close();

  // A module with set_enabled bypasses the device itself: the chain runs it.
  FakeStats bs;
  auto by = FakeInstance({.set_enabled = true}, &bs);
  auto [c2, err2] = by->NewChain({Dev("off", "utility", false)}, 48000);
  ASSERT_TRUE(c2.Process(s).has_value());
  // The block runs although the device is off, because NewChain gave the switch to the module as
  // handle 0, value 0.
  EXPECT_EQ(bs.blocks.size(), 1u);
  EXPECT_EQ(bs.enabled, (std::vector<std::pair<uint64_t, uint64_t>>{{0, 0}}));
  c2.Set("off", "on", 0.5);
  EXPECT_EQ(bs.enabled.back(), std::make_pair(uint64_t{0}, uint64_t{1}));
  c2.Close();
}

TEST(Host, SetAndStepped) {
  FakeStats st;
  auto in = FakeInstance({}, &st);
  // Two devices share one id to show where Set and Stepped differ: Set goes on to the second when
  // the first lacks a parameter.
  auto [c, err] = in->NewChain({Dev("d", "delay"), Dev("d", "eq")}, 48000);
  struct Case {
    std::string id, name;
    std::pair<bool, bool> want;
  } cases[] = {
      {"d", "sync", {true, true}},
      {"d", "time", {true, false}},
      {"d", "lowcut", {true, false}},  // found on the later device of the same id
      {"x", "time", {false, false}},
      {"d", "nope", {false, false}},
  };
  for (const auto& k : cases) EXPECT_EQ(c.Set(k.id, k.name, 1), k.want) << k.id << " " << k.name;
  EXPECT_TRUE(c.Stepped("d", "sync"));
  EXPECT_FALSE(c.Stepped("d", "time"));
  EXPECT_FALSE(c.Stepped("d", "lowcut"));  // the first matching device decides
  EXPECT_FALSE(c.Stepped("x", "sync"));
  EXPECT_EQ(c.Meter(1, 0), 1.5);
  EXPECT_EQ(c.Meter(5, 0), 0.0);
  c.Close();
}

TEST(Host, NewChainLeavesOutWhatItCannotMake) {
  Uninstall u;
  FakeStats st;
  auto in = FakeInstance({}, &st);
  project::Device vst = Dev("v", "plugin");
  vst.Plugin = {"vst3", "/p/Verb.vst3", "ID", "Verb", "", ""};
  Host h(in.get(), Context());
  // Two of five devices remain, and the messages follow device order. No plug-in is installed
  // here, so myfx/gain fails at the catalog lookup.
  auto [c, err] = h.NewChain({Dev("a", "eq"), vst, Dev("u", "nope"), Dev("b", "gate"), Dev("m", "myfx/gain")}, 48000);
  EXPECT_EQ(c.Len(), 2u);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(),
            "Verb (a VST3 plugin) plays in the desktop app but isn't in exports yet: left out\n"
            "unknown device \"nope\" (is its plugin installed?)\n"
            "unknown device \"myfx/gain\" (is its plugin installed?)");
  c.Close();
  // A kind whose plug-in was rejected.
  auto p = std::make_shared<Plugin>();
  p->Name = "gone";
  Kind k;
  k.ID = "gone/x";
  k.Plugin = "gone";
  EXPECT_EQ(h.instance(k).error().message(), "plugin \"gone\" is not installed");
}

TEST(Host, InstantiationRefusesBadModules) {
  struct Case {
    FakeSpec spec;
    std::string want;
  } cases[] = {
      {{.max_block = 65537}, "dsp: max_block 65537 out of range 128-65536"},
      {{.max_block = 4294967295u}, "dsp: max_block 4294967295 out of range 128-65536"},
      {{.max_block = 127}, "dsp: max_block 127 out of range 128-65536"},
      {{.max_block = 128, .io = 64, .mem = 64 + 8 * 128 - 1}, "dsp: io buffer outside memory"},
      {{.memory = false}, "dsp: module exports no memory"},
      {{.missing_process = true}, "dsp: module is missing the \"process\" export"},
  };
  // The message shows which check refused the module. The oversized blocks also lack memory, so
  // the range must be tested before the size. The io case has 1087 bytes where 1088 are needed.
  for (const auto& c : cases) {
    FakeStats st;
    Module m(std::make_shared<FakeEngine>(c.spec, &st), "");
    auto in = m.NewInstance(Context());
    ASSERT_FALSE(in.has_value()) << c.want;
    EXPECT_EQ(in.error().message(), c.want);
  }
  FakeStats st;
  // The upper limit itself is accepted, with 64 + 8 * 65536 = 524352 bytes of memory.
  Module edge(std::make_shared<FakeEngine>(FakeSpec{.max_block = 65536}, &st), "");
  EXPECT_TRUE(edge.NewInstance(Context()).has_value());
}

// Every built-in kind at non-default values, one disabled, tempo and key set:
// natively, through dsp.wasm in the interpreter and through its build
// without SIMD compiled to native code, the same bits come out.
TEST(Host, AllKindsNativeEqualsModule) {
  struct Way {
    const char* file;
    wasmrt::Backend backend;
  } ways[] = {{"dsp.wasm", wasmrt::Backend::Interpreter}, {"dsp_scalar.wasm", wasmrt::Backend::Compiled}};
  std::vector<project::Device> devs;
  for (const auto& k : BuiltinKinds()) {
    project::Device d = Dev("d" + std::to_string(k.Index), k.ID, k.ID != "reverb");
    for (size_t i = 0; i < k.Params.size(); ++i) {
      const Param& p = k.Params[i];
      // Raises even-numbered parameters without choices by 5% of their range, capped at the
      // maximum: a range of 0 to 10 with default 2 gives 2.5. The rest stay unset and get their
      // defaults in NewChain.
      if (p.Choices.empty() && i % 2 == 0) d.Params[p.Name] = std::min(p.Max, p.Default + (p.Max - p.Min) * 0.05);
    }
    devs.push_back(std::move(d));
  }
  const size_t frames = dsp::kMaxBlock + 300;
  std::vector<float> input(2 * frames);
  // A fixed seed and wrapping unsigned arithmetic repeat the same noise in each run, scaled to
  // between -0.5 and 0.5.
  uint32_t x = 12345;
  for (auto& v : input) {
    x = x * 1664525u + 1013904223u;
    v = static_cast<float>(static_cast<int32_t>(x)) / 2147483648.0f * 0.5f;
  }
  auto run = [&](Host& h, std::vector<float>& s) {
    h.SetSong(97, 7, 1);
    auto [c, err] = h.NewChain(devs, 48000);
    ASSERT_FALSE(err) << err->message();
    ASSERT_EQ(c.Len(), 22u);
    // The signal goes in as two calls, 1000 frames and then the rest, so device state has to carry
    // over between them.
    ASSERT_TRUE(c.Process(std::span<float>(s).first(2 * 1000)).has_value());
    ASSERT_TRUE(c.Process(std::span<float>(s).subspan(2 * 1000)).has_value());
    c.Close();
  };
  auto native = Host::NewHost(Context());
  ASSERT_TRUE(native.has_value());
  std::vector<float> a = input;
  run(**native, a);
  // Guards against an empty success, since silent outputs would also match bit for bit.
  double energy = 0;
  for (float v : a) energy += double(v) * v;
  EXPECT_GT(energy, 1.0);

  for (const Way& w : ways) {
    // Without a toolchain just the compiled build is skipped; the interpreter still runs.
    if (w.backend == wasmrt::Backend::Compiled && !wasmrt::FindToolchain().ok) continue;
    auto bytes = wasmrt::ReadFile(std::string(MARBULON_WASM_DIR) + "/" + w.file);
    ASSERT_TRUE(bytes.has_value());
    auto code = wasmrt::Compiled::Compile(*bytes, w.backend);
    ASSERT_TRUE(code.has_value()) << w.file << ": " << code.error().message();
    auto wmod = WasmModule(*code, 0, "");
    auto win = (*wmod)->NewInstance(Context());
    ASSERT_TRUE(win.has_value()) << win.error().message();
    Host wasm_host(win->get(), Context());
    std::vector<float> b = input;
    run(wasm_host, b);
    size_t differ = 0;
    // Compared as bits, so even 0 and -0 count as different.
    for (size_t i = 0; i < a.size(); ++i)
      if (std::bit_cast<uint32_t>(a[i]) != std::bit_cast<uint32_t>(b[i])) ++differ;
    EXPECT_EQ(differ, 0u) << w.file;
  }
}

}  // namespace
}  // namespace marbulon::dsp::host
