#include "internal/wasmrt/aot.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/wasmrt/wasmrt.h"

namespace marbulon::wasmrt {
namespace {

namespace fs = std::filesystem;

std::vector<uint8_t> Wat(const std::string& name) {
  auto b = ReadFile(std::string(MARBULON_WASMRT_WAT_DIR) + "/" + name + ".wasm");
  EXPECT_TRUE(b.has_value()) << name;
  return b ? *b : std::vector<uint8_t>{};
}

// Every test program starts with a cache folder of its own, empty, and
// collects the runtime's log lines.
class Aot : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/marbulon-aot-test-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    ::setenv("XDG_CACHE_HOME", (root_ + "/cache").c_str(), 1);
    SetLog([](const std::string& line) {
      std::lock_guard lock(mu_);
      lines_.push_back(line);
    });
  }
  static void TearDownTestSuite() {
    SetLog({});
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  void SetUp() override {
    if (!FindToolchain().ok) GTEST_SKIP() << "no compiler tools: " << FindToolchain().why;
    std::lock_guard lock(mu_);
    lines_.clear();
  }
  static std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  static bool Logged(const std::string& part) {
    for (const auto& l : Lines())
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  static std::shared_ptr<const Compiled> Both(const std::string& name, Backend b) {
    auto c = Compiled::Compile(Wat(name), b);
    EXPECT_TRUE(c.has_value()) << name << ": " << (c ? "" : c.error().message());
    return c ? *c : nullptr;
  }

  static inline std::string root_;
  static inline std::mutex mu_;
  static inline std::vector<std::string> lines_;
};

uint64_t F32(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}
uint64_t F64(double d) {
  uint64_t b;
  std::memcpy(&b, &d, 8);
  return b;
}

// The same calls give the same results and the same error texts in both
// back ends.
TEST_F(Aot, BothBackEndsAnswerAlike) {
  struct Case {
    const char* fn;
    std::vector<uint64_t> args;
    std::string want;  // the error, or "" for a result
  } cases[] = {
      {"div", {7, 2}, ""},
      {"div", {7, 0}, "wasm: div: trap: integer divide by zero"},
      {"div", {0x80000000u, 0xffffffffu}, "wasm: div: trap: integer overflow"},
      {"load", {65532}, ""},
      {"load", {65533}, "wasm: load: trap: out of bounds memory access"},
      {"load_far", {0xffffffffu}, "wasm: load_far: trap: out of bounds memory access"},
      {"load_far", {1}, "wasm: load_far: trap: out of bounds memory access"},
      {"peek", {65532}, ""},
      {"peek", {65533}, "wasm: peek: trap: out of bounds memory access"},
      {"trunc", {F32(3.5f)}, ""},
      {"trunc", {F32(std::nanf(""))}, "wasm: trunc: trap: invalid conversion to integer"},
      {"boom", {}, "wasm: boom: trap: unreachable executed"},
      {"recurse", {0}, "wasm: recurse: trap: call stack exhausted"},
      {"indirect", {0, 21}, ""},
      {"indirect", {1, 21}, "wasm: indirect: trap: "},  // an empty slot
      {"mix", {F32(0.5f), F64(0.25), uint64_t(-3)}, ""},
      {"count", {100000}, ""},
      {"div", {1}, "wasm: div: takes 2 arguments, given 1"},
  };
  auto rt = std::make_shared<Runtime>(4);
  auto interp = Both("traps", Backend::Interpreter);
  auto native = Both("traps", Backend::Compiled);
  ASSERT_TRUE(interp && native);
  EXPECT_FALSE(interp->native());
  EXPECT_TRUE(native->native());
  auto a = Sandbox::New(rt, interp);
  auto b = Sandbox::New(rt, native);
  ASSERT_TRUE(a && b);
  for (const auto& c : cases) {
    auto ra = (*a)->Call((*a)->Func(c.fn), c.args);
    auto rb = (*b)->Call((*b)->Func(c.fn), c.args);
    if (c.want.empty()) {
      ASSERT_TRUE(ra.has_value()) << c.fn << ": " << ra.error().message();
      ASSERT_TRUE(rb.has_value()) << c.fn << ": " << rb.error().message();
      EXPECT_EQ(ra->n, rb->n) << c.fn;
      EXPECT_EQ(ra->v[0], rb->v[0]) << c.fn;
    } else {
      ASSERT_FALSE(ra.has_value()) << c.fn;
      ASSERT_FALSE(rb.has_value()) << c.fn;
      EXPECT_EQ(rb.error().message().rfind(c.want, 0), 0u) << rb.error().message();
      if (c.want.back() != ' ') {
        EXPECT_EQ(ra.error().message().rfind(c.want, 0), 0u) << ra.error().message();
      }
    }
  }
  // Memory grows within the runtime's limit and no further, and what was
  // stored survives the move.
  for (auto* s : {a->get(), b->get()}) {
    ASSERT_TRUE(s->Call(s->Func("store"), std::vector<uint64_t>{16, 0xabcdef}).has_value());
    auto g = s->Call(s->Func("grow"), std::vector<uint64_t>{3});
    ASSERT_TRUE(g.has_value());
    EXPECT_EQ(g->v[0], 1u);
    EXPECT_EQ(s->Memory().size(), 4u * 65536);
    EXPECT_EQ(s->Call(s->Func("grow"), std::vector<uint64_t>{1})->v[0], 0xffffffffu);
    EXPECT_EQ(s->Call(s->Func("load"), std::vector<uint64_t>{16})->v[0], 0xabcdefu);
  }
}

TEST_F(Aot, StopsLoopsAtTheirDeadline) {
  auto code = Both("traps", Backend::Compiled);
  ASSERT_TRUE(code);
  auto rt = std::make_shared<Runtime>();
  auto sb = Sandbox::New(rt, code);
  ASSERT_TRUE(sb);
  for (const char* fn : {"spin", "spin_calls"}) {
    int asked = 0;
    auto r = (*sb)->Call((*sb)->Func(fn), {}, [&]() -> const char* {
      return ++asked > 3 ? "context deadline exceeded" : nullptr;
    });
    ASSERT_FALSE(r.has_value()) << fn;
    EXPECT_EQ(r.error().message(), std::string("wasm: ") + fn + ": context deadline exceeded");
    EXPECT_EQ(asked, 4) << fn;
  }

  // Bound calls: a deadline stops it, a trap ends it, and the instance
  // serves again after both.
  auto spin = (*sb)->Bind("spin", {}, {});
  auto boom = (*sb)->Bind("boom", {}, {});
  auto div = (*sb)->Bind("div", {ValType::I32, ValType::I32}, {ValType::I32});
  ASSERT_TRUE(spin && boom && div);
  uint64_t out[1] = {0};
  int64_t t0 = MonotonicNs();
  EXPECT_EQ((*sb)->Invoke(*spin, nullptr, out, t0 + 2'000'000), Invoked::Stopped);
  EXPECT_GE(MonotonicNs() - t0, 2'000'000);
  EXPECT_EQ((*sb)->Invoke(*boom, nullptr, out, 0), Invoked::Trap);
  uint64_t args[2] = {9, 3};
  EXPECT_EQ((*sb)->Invoke(*div, args, out, 0), Invoked::Ok);
  EXPECT_EQ(out[0], 3u);
  // Closing the runtime stops a running call from another thread.
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    rt->Close();
  });
  EXPECT_EQ((*sb)->Invoke(*spin, nullptr, out, 0), Invoked::Stopped);
  closer.join();

  EXPECT_EQ((*sb)->Bind("div", {ValType::I32}, {}).error().message(), "type (i32, i32) -> (i32), expected (i32) -> ()");
  EXPECT_EQ((*sb)->Bind("memory", {}, {}).error().message(), "not a function");
  EXPECT_EQ((*sb)->Bind("nope", {}, {}).error().message(), "no such export");
}

// A function's loop that calls one that loops: what the callee counted
// reaches the caller, however the callee returns (its end, a branch out of
// its body, return), so the host is asked within every allowance.
TEST_F(Aot, FuelCountsWhatCalleesLoop) {
  auto code = Both("traps", Backend::Compiled);
  ASSERT_TRUE(code);
  auto sb = Sandbox::New(std::make_shared<Runtime>(), code);
  ASSERT_TRUE(sb);
  // 1000 calls of 100 iterations each: over 100,000 units.
  const int want = 1 + 100000 / int(kFuelRefill);
  for (uint64_t how : {0, 1, 2}) {
    int asked = 0;
    auto r = (*sb)->Call((*sb)->Func("calls"), std::vector<uint64_t>{how, 1000, 100}, [&]() -> const char* {
      ++asked;
      return nullptr;
    });
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_GE(asked, want) << "callee leaving by " << how;
  }
}

// Memory grown inside a call (by the function, a callee, through the
// table) is usable at once, and every access past the end still traps,
// also the second of two at constant offsets from one base.
TEST_F(Aot, MemoryGrownInsideACallIsUsedAtOnce) {
  struct Case {
    const char* fn;
    uint64_t arg;
    bool traps;
    uint64_t want;
  } cases[] = {
      {"pair", 65528, true, 0},   {"pair", 65524, false, 0},
      {"grow_here", 65536 + 16, false, 7},
      {"grow_here", 3 * 65536, true, 0},  // grown to 3 pages, the store is one past them
      {"grow_callee", 3 * 65536 + 4, false, 9},
      {"grow_table", 4 * 65536 + 8, false, 11},
      {"pair", 5 * 65536 - 8, true, 0},  {"pair", 5 * 65536 - 12, false, 0},
  };
  auto rt = std::make_shared<Runtime>(8);
  for (Backend b : {Backend::Interpreter, Backend::Compiled}) {
    auto code = Both("grow", b);
    ASSERT_TRUE(code);
    auto sb = Sandbox::New(rt, code);
    ASSERT_TRUE(sb);
    for (const auto& c : cases) {
      auto r = (*sb)->Call((*sb)->Func(c.fn), std::vector<uint64_t>{c.arg});
      if (c.traps) {
        ASSERT_FALSE(r.has_value()) << c.fn << " " << c.arg;
        // The interpreter says where, after the same words.
        EXPECT_EQ(r.error().message().rfind(std::string("wasm: ") + c.fn + ": trap: out of bounds memory access", 0), 0u)
            << r.error().message();
      } else {
        ASSERT_TRUE(r.has_value()) << c.fn << " " << c.arg << ": " << r.error().message();
        EXPECT_EQ(r->v[0], c.want) << c.fn << " " << c.arg;
      }
    }
    EXPECT_EQ((*sb)->Call((*sb)->Func("pages"), {})->v[0], 5u);
  }
}

// Growing keeps what was stored and gives zeroed pages up to the limit,
// the module's or the runtime's, whichever is lower. Compiled, the memory
// never moves (nothing is copied) and the pages a grow adds are in place
// when it returns, so the module's first use of them costs no fault.
TEST_F(Aot, GrowingKeepsTheMemoryWhereItIs) {
  for (Backend b : {Backend::Interpreter, Backend::Compiled}) {
    SCOPED_TRACE(b == Backend::Compiled ? "compiled" : "interpreter");
    auto code = Both("keep", b);
    ASSERT_TRUE(code);
    auto sb = Sandbox::New(std::make_shared<Runtime>(1024), code);
    ASSERT_TRUE(sb);
    Sandbox& s = **sb;
    auto call = [&](const char* fn, std::vector<uint64_t> args) { return s.Call(s.Func(fn), args); };
    const uint64_t P = 65536;
    for (uint64_t at : {uint64_t(0), P + 8, 2 * P - 4}) ASSERT_TRUE(call("store", {at, at + 1}));
    uint8_t* base = s.Memory().data();
    EXPECT_EQ(call("grow", {3})->v[0], 2u);
    ASSERT_EQ(s.Memory().size(), 5 * P);
    if (b == Backend::Compiled) {
      EXPECT_EQ(s.Memory().data(), base);
      std::vector<unsigned char> in(3 * P / 4096);
      ASSERT_EQ(mincore(s.Memory().data() + 2 * P, 3 * P, in.data()), 0);
      for (size_t i = 0; i < in.size(); i++) ASSERT_TRUE(in[i] & 1) << "page " << i << " not yet in place";
    }
    for (uint64_t at : {uint64_t(0), P + 8, 2 * P - 4}) EXPECT_EQ(call("load", {at})->v[0], at + 1);
    auto grown = s.Memory().subspan(2 * P);
    EXPECT_TRUE(std::all_of(grown.begin(), grown.end(), [](uint8_t v) { return v == 0; }));
    ASSERT_TRUE(call("store", {5 * P - 4, 9}));
    EXPECT_FALSE(call("load", {5 * P}).has_value());
    EXPECT_EQ(uint32_t(call("grow", {2})->v[0]), 0xffffffffu);  // 7 > 6
    EXPECT_EQ(call("grow", {1})->v[0], 5u);
    EXPECT_EQ(call("load", {5 * P - 4})->v[0], 9u);
    EXPECT_EQ(uint32_t(call("grow", {1})->v[0]), 0xffffffffu);
    EXPECT_EQ(s.Memory().size(), 6 * P);
    // The runtime's limit below the module's own.
    auto low = Sandbox::New(std::make_shared<Runtime>(4), code);
    ASSERT_TRUE(low);
    EXPECT_EQ(uint32_t((*low)->Call((*low)->Func("grow"), std::vector<uint64_t>{3})->v[0]), 0xffffffffu);
    EXPECT_EQ((*low)->Call((*low)->Func("grow"), std::vector<uint64_t>{2})->v[0], 2u);
    EXPECT_EQ((*low)->Memory().size(), 4 * P);
  }
}

TEST_F(Aot, StartThatLoopsAndMemoryOverTheLimit) {
  auto rt = std::make_shared<Runtime>(256);
  auto hang = Both("hang_start", Backend::Compiled);
  auto big = Both("big", Backend::Compiled);
  ASSERT_TRUE(hang && big);
  int asked = 0;
  auto s = Sandbox::New(rt, hang, [&]() -> const char* { return ++asked > 2 ? "context deadline exceeded" : nullptr; });
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "wasm: start: context deadline exceeded");
  auto b = Sandbox::New(rt, big);
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().message(), "wasm: memory exceeds the page limit");
  EXPECT_TRUE(Sandbox::New(std::make_shared<Runtime>(300), big).has_value());
}

// Instances of one module on threads at once: two trap (one of them by
// faulting out of bounds, as the other computes and loads in bounds), and
// none disturbs another.
TEST_F(Aot, TwoThreadsRunInstancesOfOneModule) {
  auto code = Both("traps", Backend::Compiled);
  ASSERT_TRUE(code);
  auto rt = std::make_shared<Runtime>();
  std::atomic<int> bad{0};
  auto work = [&](int how) {
    auto sb = Sandbox::New(rt, code);
    if (!sb) return bad.fetch_add(1), void();
    for (int i = 0; i < 200; ++i) {
      if (how == 0) {
        auto r = (*sb)->Call((*sb)->Func(i % 2 ? "recurse" : "boom"), std::vector<uint64_t>(i % 2 ? 1 : 0, 0));
        if (r.has_value()) bad.fetch_add(1);
      } else if (how == 1) {
        auto r = (*sb)->Call((*sb)->Func("load"), std::vector<uint64_t>{uint64_t(65536 + 4 * i)});
        if (r.has_value() || r.error().message().find("out of bounds") == std::string::npos) bad.fetch_add(1);
      } else {
        auto r = (*sb)->Call((*sb)->Func("count"), std::vector<uint64_t>{uint64_t(1000 + i)});
        if (!r || r->v[0] != uint64_t(1000 + i)) bad.fetch_add(1);
        auto l = (*sb)->Call((*sb)->Func("load"), std::vector<uint64_t>{uint64_t(4 * i)});
        if (!l) bad.fetch_add(1);
      }
    }
  };
  std::thread t1(work, 0), t2(work, 1), t3(work, 2);
  t1.join();
  t2.join();
  t3.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST_F(Aot, WarmCacheCompilesNothingAndADamagedEntryIsRebuilt) {
  auto bytes = Wat("traps");
  bytes.push_back(0);  // a custom section of its own, so this key is new here
  for (uint8_t c : std::initializer_list<uint8_t>{6, 5, 'w', 'a', 'r', 'm', 'x'}) bytes.push_back(c);
  ASSERT_TRUE(Compiled::Compile(bytes, Backend::Compiled).has_value());
  EXPECT_TRUE(Logged("compiled in"));
  EXPECT_TRUE(Logged("kept in the cache"));

  ForgetLoadedForTest();
  int before = CompiledCount();
  auto again = Compiled::Compile(bytes, Backend::Compiled);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(CompiledCount(), before);
  EXPECT_TRUE(Logged("compiled code from the cache, nothing compiled"));
  auto sb = Sandbox::New(std::make_shared<Runtime>(), *again);
  ASSERT_TRUE(sb);
  EXPECT_EQ((*sb)->Call((*sb)->Func("div"), std::vector<uint64_t>{8, 2})->v[0], 4u);

  // One byte of every entry changed by hand: compiled again, never loaded.
  for (const auto& e : fs::directory_iterator(CacheDir())) {
    if (e.path().extension() != ".so") continue;
    std::fstream f(e.path(), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(200);
    f.put('\x7f');
  }
  ForgetLoadedForTest();
  auto rebuilt = Compiled::Compile(bytes, Backend::Compiled);
  ASSERT_TRUE(rebuilt.has_value());
  EXPECT_EQ(CompiledCount(), before + 1);
  EXPECT_TRUE(Logged("the cache entry is damaged or not ours: compiling it again"));
  sb = Sandbox::New(std::make_shared<Runtime>(), *rebuilt);
  ASSERT_TRUE(sb);
  EXPECT_EQ((*sb)->Call((*sb)->Func("div"), std::vector<uint64_t>{8, 2})->v[0], 4u);
}

TEST_F(Aot, UnwritableCacheFolderCompilesToATemporaryPlaceOnce) {
  std::string file = root_ + "/not-a-folder";
  std::ofstream(file) << "x";
  std::string saved = getenv("XDG_CACHE_HOME");
  ::setenv("XDG_CACHE_HOME", file.c_str(), 1);
  for (int i = 0; i < 2; ++i) {
    auto bytes = Wat("traps");
    bytes.push_back(0);
    for (uint8_t c : std::initializer_list<uint8_t>{6, 5, 'u', 'n', 'w', 'r', uint8_t('0' + i)}) bytes.push_back(c);
    auto c = Compiled::Compile(bytes, Backend::Compiled);
    ASSERT_TRUE(c.has_value()) << c.error().message();
    auto sb = Sandbox::New(std::make_shared<Runtime>(), *c);
    ASSERT_TRUE(sb);
    EXPECT_EQ((*sb)->Call((*sb)->Func("div"), std::vector<uint64_t>{9, 3})->v[0], 3u);
  }
  ::setenv("XDG_CACHE_HOME", saved.c_str(), 1);
  int said = 0;
  for (const auto& l : Lines())
    if (l.find("is not writable") != std::string::npos) ++said;
  EXPECT_EQ(said, 1);
}

// A module wasm2c refuses runs in the interpreter (the log says why); asked
// for compiled, the refusal is the error. The same for C the compiler
// refuses, and for no tools at all.
TEST_F(Aot, RefusedModulesFallBackToTheInterpreter) {
  auto simd = Compiled::Compile(Wat("simd"), Backend::Compiled);
  ASSERT_FALSE(simd.has_value());
  EXPECT_EQ(simd.error().message().rfind("wasm2c refused the module: ", 0), 0u) << simd.error().message();
  auto fallback = Compiled::Compile(Wat("simd"));
  ASSERT_TRUE(fallback.has_value());
  EXPECT_FALSE((*fallback)->native());
  EXPECT_TRUE(Logged("wasm: a module runs in wabt's interpreter: wasm2c refused the module: "));
  auto sb = Sandbox::New(std::make_shared<Runtime>(), *fallback);
  ASSERT_TRUE(sb);
  EXPECT_EQ((*sb)->Call((*sb)->Func("lane"), std::vector<uint64_t>{5})->v[0], 5u);

  Toolchain real = FindToolchain();
  Toolchain broken = real;
  broken.cc = "/bin/false";
  broken.version += " (broken)";  // another key: nothing from the cache
  SetToolchainForTest(broken);
  auto refused = Compiled::Compile(Wat("traps"), Backend::Compiled);
  auto interp = Compiled::Compile(Wat("traps"));
  Toolchain none;
  none.why = "no wasm2c found";
  SetToolchainForTest(none);
  auto plain = Compiled::Compile(Wat("traps"));
  std::string desc = RuntimeDescription();
  SetToolchainForTest(real);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "the C compiler refused the module's code: exit status 1");
  ASSERT_TRUE(interp.has_value());
  EXPECT_FALSE((*interp)->native());
  ASSERT_TRUE(plain.has_value());
  EXPECT_FALSE((*plain)->native());
  EXPECT_EQ(desc, "wabt's interpreter (no wasm2c found)");
  EXPECT_EQ(RuntimeDescription().rfind("compiled to native code (wasm2c ", 0), 0u);
}

}  // namespace
}  // namespace marbulon::wasmrt
