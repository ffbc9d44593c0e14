#include "engine/src/plugins/module_host.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "dsp/alloc_count_for_test.h"

namespace marbulon::engine {
namespace {

std::vector<uint8_t> fixture(const std::string& name) {
  auto b = wasmrt::ReadFile(std::string(MARBULON_ENGINE_WAT_DIR) + "/" + name + ".wasm");
  EXPECT_TRUE(b.has_value()) << name;
  return b ? *b : std::vector<uint8_t>{};
}

std::shared_ptr<wasmrt::Runtime> runtime() { return std::make_shared<wasmrt::Runtime>(kModulePages); }

ModuleInstance load(const std::string& name) {
  auto m = load_module(runtime(), fixture(name));
  EXPECT_TRUE(m.has_value()) << name << ": " << (m ? "" : m.error().message());
  return m ? std::move(*m) : ModuleInstance{};
}

void add(ModuleHost& h, std::vector<std::string> names) {
  ModuleBatch b;
  for (auto& n : names) b.instances.push_back(load(n));
  h.add_modules(&b);
}

// The gain fixture's read-backs.
enum Meter { Gain, LastN, MaxN, Tempo, Tonic, Scale, Destroyed, Enabled, Resets };

struct Block {
  std::vector<float> l, r;
  explicit Block(uint32_t n) : l(n), r(n) {
    for (uint32_t i = 0; i < n; i++) {
      l[i] = 0.25f + float(i);
      r[i] = -0.5f - float(i);
    }
  }
  uint32_t n() const { return uint32_t(l.size()); }
};

TEST(ModuleHost, SlotsOnMissingModulesAbsentExportsAndTraps) {
  ModuleHost h(48000);
  add(h, {"gain", "minimal"});
  ASSERT_EQ(h.size(), 2u);

  // A module number past the list: -1, 0.0, and the dry block.
  EXPECT_EQ(h.create(2, 0, 48000), -1);
  EXPECT_EQ(h.meter(2, 0, 0), 0.0f);
  Block dry(128);
  Block before = dry;
  h.process(2, 0, dry.l.data(), dry.r.data(), dry.n());
  EXPECT_EQ(dry.l, before.l);
  EXPECT_EQ(dry.r, before.r);

  // create answers the module's own value, a trap gives -1.
  EXPECT_EQ(h.create(0, 5, 48000), 5);
  EXPECT_EQ(h.create(0, 99, 48000), -1);
  EXPECT_EQ(h.create(1, 0, 48000), 7);

  // Optional exports reach the module when present...
  h.set_enabled(0, 5, true);
  EXPECT_EQ(h.meter(0, 5, Enabled), 1.0f);
  h.set_enabled(0, 5, false);
  EXPECT_EQ(h.meter(0, 5, Enabled), 0.0f);
  h.reset(0, 5);
  h.reset(0, 5);
  EXPECT_EQ(h.meter(0, 5, Resets), 2.0f);
  h.destroy(0, 5);
  EXPECT_EQ(h.meter(0, 5, Destroyed), 5.0f);
  // ...and a meter or reset of another signature counts as absent.
  EXPECT_EQ(h.meter(1, 7, 0), 0.0f);
  h.reset(1, 7);
  h.set_enabled(1, 7, true);
}

TEST(ModuleHost, TrapSilencesOneBlockOnly) {
  ModuleHost h(48000);
  add(h, {"gain"});
  int32_t fx = h.create(0, 1, 48000);
  h.set_param(0, fx, 0, 0.5f);
  Block a(128);
  h.process(0, fx, a.l.data(), a.r.data(), a.n());
  EXPECT_FLOAT_EQ(a.l[100], 0.5f * (0.25f + 100));
  EXPECT_FLOAT_EQ(a.r[3], 0.5f * (-0.5f - 3));

  h.set_param(0, fx, 0, -1.0f);  // traps in process
  Block b(128);
  h.process(0, fx, b.l.data(), b.r.data(), b.n());
  for (uint32_t i = 0; i < b.n(); i++) ASSERT_TRUE(b.l[i] == 0.0f && b.r[i] == 0.0f) << i;

  h.set_param(0, fx, 0, 2.0f);
  Block c(128);
  h.process(0, fx, c.l.data(), c.r.data(), c.n());
  EXPECT_FLOAT_EQ(c.l[127], 2.0f * (0.25f + 127));
  EXPECT_FALSE(h.stopped(0));
}

TEST(ModuleHost, LongBlockGoesThroughInPiecesOfMaxBlock) {
  // The gain's max_block is 64: every frame of a 200-frame block is
  // processed, no call sees more than 64.
  ModuleHost h(48000);
  add(h, {"gain"});
  int32_t fx = h.create(0, 0, 48000);
  h.set_param(0, fx, 0, 0.5f);
  Block b(200);
  h.process(0, fx, b.l.data(), b.r.data(), b.n());
  for (uint32_t i = 0; i < b.n(); i++) {
    ASSERT_FLOAT_EQ(b.l[i], 0.5f * (0.25f + float(i))) << i;
    ASSERT_FLOAT_EQ(b.r[i], 0.5f * (-0.5f - float(i))) << i;
  }
  EXPECT_EQ(h.meter(0, fx, MaxN), 64.0f);
  EXPECT_EQ(h.meter(0, fx, LastN), 8.0f);  // 64 + 64 + 64 + 8
}

TEST(ModuleHost, MemoryGrownDuringProcessIsReadAfresh) {
  ModuleHost h(48000);
  add(h, {"gain"});
  int32_t fx = h.create(0, 0, 48000);
  h.set_param(0, fx, 0, -3.0f);  // grows a page, then doubles
  for (int round = 0; round < 3; round++) {
    Block b(128);
    h.process(0, fx, b.l.data(), b.r.data(), b.n());
    EXPECT_FLOAT_EQ(b.l[127], 2.0f * (0.25f + 127)) << round;
    EXPECT_FLOAT_EQ(b.r[0], 2.0f * -0.5f) << round;
  }
}

TEST(ModuleHost, IoAreaOutsideMemoryOrNoFramesIsSilence) {
  ModuleHost h(48000);
  add(h, {"io_outside", "zero_block"});
  for (uint32_t m : {0u, 1u}) {
    int32_t fx = h.create(m, 0, 48000);
    EXPECT_EQ(fx, 0);
    Block b(128);
    h.process(m, fx, b.l.data(), b.r.data(), b.n());
    for (uint32_t i = 0; i < b.n(); i++) ASSERT_TRUE(b.l[i] == 0.0f && b.r[i] == 0.0f) << m << " " << i;
  }
}

TEST(ModuleHost, SongReachesModulesBeforeAndAfterTheyAreAdded) {
  ModuleHost h(48000);
  add(h, {"gain"});
  // A host that has had no song gives 0, 0, 0 (not 120 bpm).
  EXPECT_EQ(h.meter(0, 0, Tempo), 0.0f);
  EXPECT_EQ(h.meter(0, 0, Tonic), 0.0f);
  EXPECT_EQ(h.meter(0, 0, Scale), 0.0f);
  h.song(96.0f, 2, 1);
  EXPECT_EQ(h.meter(0, 0, Tempo), 96.0f);
  EXPECT_EQ(h.meter(0, 0, Tonic), 2.0f);
  EXPECT_EQ(h.meter(0, 0, Scale), 1.0f);
  add(h, {"gain"});
  EXPECT_EQ(h.meter(1, 0, Tempo), 96.0f);
  EXPECT_EQ(h.meter(1, 0, Scale), 1.0f);
  // Values pass unclamped.
  h.song(-5.0f, 40, 9);
  EXPECT_EQ(h.meter(1, 0, Tempo), -5.0f);
  EXPECT_EQ(h.meter(0, 0, Tonic), 40.0f);
}

TEST(ModuleHost, ForeignPayloadLeavesTheHostAlone) {
  ModuleHost h(48000);
  uint64_t other = 42;
  h.add_modules(&other);
  h.add_modules(nullptr);
  EXPECT_EQ(h.size(), 0u);
  EXPECT_EQ(h.create(0, 0, 48000), -1);
}

TEST(ModuleHost, EndlessLoopIsStoppedAndTheModuleLeftAlone) {
  ModuleHost h(48000);
  add(h, {"gain", "gain"});
  int32_t a = h.create(0, 0, 48000), b = h.create(1, 0, 48000);
  h.set_param(0, a, 0, -2.0f);  // process never returns
  h.set_param(1, b, 0, 0.5f);
  Block x(128);
  h.process(0, a, x.l.data(), x.r.data(), x.n());
  EXPECT_TRUE(h.stopped(0));
  for (uint32_t i = 0; i < x.n(); i++) ASSERT_TRUE(x.l[i] == 0.0f && x.r[i] == 0.0f);
  // Not called again: silence, -1 and 0.0 without entering the module.
  Block y(128);
  h.process(0, a, y.l.data(), y.r.data(), y.n());
  EXPECT_EQ(y.l[5], 0.0f);
  EXPECT_EQ(h.create(0, 0, 48000), -1);
  EXPECT_EQ(h.meter(0, a, Gain), 0.0f);
  // The other module goes on.
  Block z(128);
  h.process(1, b, z.l.data(), z.r.data(), z.n());
  EXPECT_FLOAT_EQ(z.l[10], 0.5f * 10.25f);
  EXPECT_FALSE(h.stopped(1));
  // A create that loops is cut off the same way.
  EXPECT_EQ(h.create(1, 98, 48000), -1);
  EXPECT_TRUE(h.stopped(1));
}

TEST(ModuleHost, MemoryACreateGrowsIsNotChargedToItsDeadline) {
  // Devices created one after another, each growing the memory as a delay
  // line does and then writing for long enough that the runtime looks at the
  // clock (past a refill of fuel compiled, a few slices interpreted). The
  // module's own code is short; handing it the pages (once a copy of all the
  // memory so far, and a first touch of every page, slow on some machines)
  // is the runtime's work, and charging it stopped the whole module: every
  // device of it fell silent.
  const float loops = wasmrt::FindToolchain().ok ? 2.5f * wasmrt::kFuelRefill : 2000;
  ModuleHost h(48000);
  add(h, {"grow_create", "grow_create"});
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(h.create(0, 255, loops), 1 + 255 * i);
    ASSERT_FALSE(h.stopped(0)) << "create " << i;
  }
  // Past the page limit the grow fails: the module's own refusal, not a stop.
  EXPECT_EQ(h.create(0, 255, loops), -1);
  EXPECT_EQ(h.create(0, 3, loops), 1021);
  EXPECT_FALSE(h.stopped(0));
  // A create that grows and then runs on is still cut off.
  EXPECT_EQ(h.create(1, uint32_t(-1), loops), -1);
  EXPECT_TRUE(h.stopped(1));
  EXPECT_FALSE(h.stopped(0));
}

TEST(ModuleHost, AudioThreadSlotsAllocateNothing) {
  ModuleHost h(48000);
  add(h, {"gain"});
  h.song(120, 0, 0);
  int32_t fx = h.create(0, 0, 48000);
  Block b(128);
  h.process(0, fx, b.l.data(), b.r.data(), b.n());  // warm: first call of each
  h.meter(0, fx, 0);
  h.set_param(0, fx, 0, 0.9f);
  size_t before = alloc::count();
  for (int i = 0; i < 50; i++) {
    h.process(0, fx, b.l.data(), b.r.data(), b.n());
    h.set_param(0, fx, 0, 0.9f);
    h.set_enabled(0, fx, true);
    h.reset(0, fx);
    (void)h.meter(0, fx, 1);
    h.song(100, 1, 2);
  }
  EXPECT_EQ(alloc::count(), before);
}

TEST(BoundCalls, TheInterpreterThreadServesAgainAfterAStopOrATrap) {
  // The host leaves a stopped module alone, but the sandbox's one thread
  // must be clean for the next call whatever ended the last one.
  ModuleInstance m = load("gain");
  auto& sb = *m.sandbox;
  auto set_gain = [&](float g) {
    uint32_t bits;
    std::memcpy(&bits, &g, 4);
    uint64_t args[3] = {0, 0, bits}, out[1];
    return sb.Invoke(m.set_param, args, out, 0);
  };
  uint64_t args[2] = {0, 16}, out[1];
  ASSERT_EQ(set_gain(-2.0f), wasmrt::Invoked::Ok);
  EXPECT_EQ(sb.Invoke(m.process, args, out, wasmrt::MonotonicNs() + 2'000'000), wasmrt::Invoked::Stopped);
  ASSERT_EQ(set_gain(-1.0f), wasmrt::Invoked::Ok);
  EXPECT_EQ(sb.Invoke(m.process, args, out, 0), wasmrt::Invoked::Trap);
  ASSERT_EQ(set_gain(0.5f), wasmrt::Invoked::Ok);
  float* io = reinterpret_cast<float*>(sb.Memory().data() + m.io_ptr);
  io[3] = 8.0f;
  EXPECT_EQ(sb.Invoke(m.process, args, out, 0), wasmrt::Invoked::Ok);
  io = reinterpret_cast<float*>(sb.Memory().data() + m.io_ptr);
  EXPECT_EQ(io[3], 4.0f);
  uint64_t meter_args[2] = {0, LastN};
  ASSERT_EQ(sb.Invoke(m.meter, meter_args, out, 0), wasmrt::Invoked::Ok);
  float last;
  uint32_t bits = uint32_t(out[0]);
  std::memcpy(&last, &bits, 4);
  EXPECT_EQ(last, 16.0f);
}

TEST(LoadModule, RefusalsNameTheirReason) {
  struct Case {
    const char* fixture;
    const char* reason;  // exact, or the beginning when it ends in "*"
  };
  const Case cases[] = {
      {"imports", "plugins can't import anything"},
      {"no_memory", "no memory export"},
      {"bad_create", "create: type (i32) -> (i32), expected (i32, f32) -> (i32)"},
      {"no_process", "process: no such export"},
      {"trap_io", "wasm: io_ptr: trap: *"},
      {"big_memory", "wasm: memory exceeds the page limit"},
      {"hang_start", "wasm: start: context deadline exceeded"},
  };
  for (const auto& c : cases) {
    auto m = load_module(runtime(), fixture(c.fixture));
    ASSERT_FALSE(m.has_value()) << c.fixture;
    std::string want = c.reason, got = m.error().message();
    if (want.back() == '*') EXPECT_EQ(got.substr(0, want.size() - 1), want.substr(0, want.size() - 1)) << got;
    else EXPECT_EQ(got, want) << c.fixture;
  }
  auto empty = load_module(runtime(), {});
  ASSERT_FALSE(empty.has_value());
  EXPECT_FALSE(empty.error().message().empty());
}

TEST(LoadModule, OptionalEntryPointsOfAnotherSignatureAreAbsent) {
  ModuleInstance m = load("minimal");
  EXPECT_GE(m.create, 0);
  EXPECT_EQ(m.meter, -1);
  EXPECT_EQ(m.reset, -1);
  EXPECT_EQ(m.set_enabled, -1);
  EXPECT_EQ(m.max_block, 2048);
  ModuleInstance g = load("gain");
  EXPECT_GE(g.meter, 0);
  EXPECT_GE(g.set_key, 0);
  EXPECT_EQ(g.io_ptr, 1024);
  EXPECT_EQ(g.max_block, 64);
}

}  // namespace
}  // namespace marbulon::engine
