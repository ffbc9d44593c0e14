/*
 * Tests the plug-in loader against real WebAssembly fixtures placed in temporary folders, from a
 * single file's checks to hosts running chains while the list is replaced. TempDir provides the
 * folder and empties the process-wide list when a test ends, so that one test's plug-ins do not
 * leak into the next. Stepping stands in for the clock, which makes deadlines and budgets run out
 * without waiting. WithSchema and KindJSON put other schemas into a working module, so that schema
 * rules can be tried without a fixture for each.
 */
#include "internal/dsp/plugins.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/base/rand.h"
#include "internal/dsp/host.h"

namespace marbulon::dsp::host {
namespace {

namespace fs = std::filesystem;

// A missing fixture is recorded as a failure and yields empty bytes, so the test goes on without
// dereferencing an empty result.
std::vector<uint8_t> Fixture(const std::string& name) {
  auto b = wasmrt::ReadFile(std::string(MARBULON_WAT_DIR) + "/" + name + ".wasm");
  EXPECT_TRUE(b.has_value()) << name;
  return b ? *b : std::vector<uint8_t>{};
}

// Must be declared before the hosts and chains of a test, as locals are destroyed in reverse order
// and its destructor closes the installed modules.
struct TempDir {
  std::string path;
  TempDir() {
    // mkdtemp writes the generated name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/marbulon-plugins-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    installPluginsForTest({}, "");
    // The error_code overload of remove_all reports failure without throwing, which matters inside
    // a destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  // An existing file is overwritten, which the rescan tests use to swap a plug-in. The temporary
  // stream is closed at the end of its statement, so the file is complete before the path is
  // returned.
  std::string Put(const std::string& file, const std::vector<uint8_t>& bytes) const {
    std::string p = path + "/" + file;
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return p;
  }
};

// A clock that moves on by `step` each time it is read, so deadlines and
// budgets pass without waiting.
Clock Stepping(std::chrono::nanoseconds step) {
  // The time is shared, since a Clock is copied as it is passed along; a plain captured value
  // would let each copy run its own time. The update is not atomic, so a clock belongs to one
  // thread.
  auto t = std::make_shared<std::chrono::steady_clock::time_point>();
  return [t, step] { return *t += step; };
}

// The gain fixture with another schema written over its padded one.
std::vector<uint8_t> WithSchema(const std::string& schema) {
  // Overwrites bytes in place and keeps the module's length, so its section sizes stay right. The
  // new schema has to fit into the old one plus its padding.
  auto b = Fixture("gain");
  std::string text(b.begin(), b.end());
  size_t at = text.find("[{\"id\":\"gain\"");
  EXPECT_NE(at, std::string::npos);
  // Skips the three characters of "]}]" and then the blanks after them; the first other byte marks
  // the end of the room available.
  size_t end = text.find_first_not_of(' ', text.find("]}]", at) + 3);
  if (end == std::string::npos) end = text.size();  // the data section is the last one
  EXPECT_LE(schema.size(), end - at);
  // Blanks after the JSON value are valid, so the rest of the room is filled with them.
  std::string pad = schema + std::string(end - at - schema.size(), ' ');
  std::copy(pad.begin(), pad.end(), b.begin() + at);
  return b;
}

// params is pasted in as it is: zero or more JSON objects separated by commas.
std::string KindJSON(const std::string& id, const std::string& params = "") {
  return "{\"id\":\"" + id + "\",\"name\":\"K " + id + "\",\"params\":[" + params + "],\"meters\":[]}";
}

TEST(Plugins, AcceptedPluginJoinsTheCatalogue) {
  TempDir d;
  d.Put("myfx.wasm", Fixture("gain"));
  auto list = LoadPlugins(d.path);
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 1u);
  const Plugin& p = *list->front();
  EXPECT_EQ(p.Error, "");
  ASSERT_EQ(p.Kinds.size(), 1u);
  EXPECT_EQ(p.Kinds[0].ID, "myfx/gain");
  EXPECT_EQ(p.Kinds[0].Plugin, "myfx");
  EXPECT_EQ(p.Kinds[0].Index, 0);  // the schema said 7
  EXPECT_EQ(p.Kinds[0].Category, "Plugins");
  EXPECT_EQ(PluginDir(), d.path);
  // The 22 built-in kinds come first and the plug-in's single kind follows, hence 23.
  auto kinds = Kinds();
  ASSERT_EQ(kinds.size(), 23u);
  EXPECT_EQ(kinds.back().ID, "myfx/gain");
  EXPECT_EQ(BuiltinKinds().size(), 22u);
  ASSERT_TRUE(PluginWasm("myfx"));
  EXPECT_EQ(*PluginWasm("myfx"), Fixture("gain"));
  project::Device dev;
  dev.ID = "g";
  dev.Kind = "myfx/gain";
  // 3 lies outside the 0..2 range from the plug-in's schema, which shows that validation uses the
  // plug-in's own parameters.
  dev.Params["g"] = 3;
  EXPECT_EQ(ValidateDevice(dev).error().message(), "Gain Gain = 3 is outside 0..2");

  // A host runs it: the fixture halves the signal.
  auto host = Host::NewHost(Context());
  ASSERT_TRUE(host.has_value());
  dev.Params["g"] = 1;
  dev.Enabled = true;
  auto [c, err] = (*host)->NewChain({dev}, 48000);
  ASSERT_FALSE(err) << err->message();
  // 300 interleaved stereo frames: even indices are left, odd ones right. So s[0] is halved to
  // 0.25, and s[599], the right sample of the last frame, stays at 0.5.
  std::vector<float> s(2 * 300, 0.5f);
  ASSERT_TRUE(c.Process(s).has_value());
  EXPECT_EQ(s[0], 0.25f);
  EXPECT_EQ(s[599], 0.5f);  // the fixture leaves the right channel alone

  // A rescan that rejects it: the kind is gone, and the running chain fails.
  d.Put("myfx.wasm", Fixture("nan"));
  // The scan succeeds although it rejects the file; the failure is in the record.
  ASSERT_TRUE(LoadPlugins(d.path).has_value());
  EXPECT_FALSE(KindByID("myfx/gain").second);
  // The chain still holds an instance of the replaced module, which Install has closed, so
  // processing returns an error instead of running on.
  auto st = c.Process(s);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "dsp: process: wasm: runtime closed");
  c.Close();
}

TEST(Plugins, RescanWhileAnotherThreadRunsAChain) {
  TempDir d;
  d.Put("myfx.wasm", Fixture("gain"));
  ASSERT_TRUE(LoadPlugins(d.path).has_value());
  auto host = Host::NewHost(Context());
  project::Device dev;
  dev.ID = "g";
  dev.Kind = "myfx/gain";
  dev.Enabled = true;
  auto [c, err] = (*host)->NewChain({dev}, 48000);
  ASSERT_FALSE(err);
  // Set after the first Process call returns, so the rescan cannot start before the chain has run
  // once.
  std::atomic<bool> started{false};
  // A plain string is enough: the thread writes it before it ends, and it is read only after join.
  std::string failure;
  std::thread t([&] {
    // 8192 frames per call make it likely that the rescan closes the module while a call is under
    // way.
    std::vector<float> s(2 * 128 * 64, 0.1f);
    for (;;) {
      auto st = c.Process(s);
      started = true;
      if (!st) {
        failure = st.error().message();
        return;
      }
    }
  });
  while (!started) std::this_thread::yield();
  // A missing folder installs an empty list and so closes myfx. The thread leaves its loop only on
  // an error, so join would hang if the closing never reached the chain.
  ASSERT_TRUE(LoadPlugins(d.path + "/missing").has_value());
  t.join();
  // Only the start of the message is fixed, as the rest may depend on whether the closing lands
  // inside a call or between two.
  EXPECT_EQ(failure.rfind("dsp: process: ", 0), 0u) << failure;
  c.Close();
}

TEST(Plugins, ChecksOfOneFile) {
  // One step per block plus the closing read makes 376 steps. At 1 ms that is 376 ms, within the
  // 400 ms budget; the 2 ms clock gives the 752ms expected in the "slow" case.
  auto fast = Stepping(std::chrono::milliseconds(1));
  // At 400 ms a step the 3 s deadline has passed by the eighth reading, 3.2 s, so a hanging module
  // is cut off almost at once.
  auto leaps = Stepping(std::chrono::milliseconds(400));
  auto slow = Stepping(std::chrono::milliseconds(2));
  auto many = [](int n) {
    std::string s = "[";
    for (int i = 0; i < n; ++i) s += (i ? "," : "") + KindJSON("k" + std::to_string(i));
    return s + "]";
  };
  const std::string okp = "{\"name\":\"g\",\"label\":\"G\",\"min\":0,\"max\":1,\"default\":0.5}";
  // The name also becomes the file name, so it must itself pass the rule for plug-in names or the
  // intended check is never reached.
  struct Case {
    std::string name;
    std::vector<uint8_t> bytes;
    Clock clock;
    std::string want;  // empty: accepted
  } cases[] = {
      {"huge", Fixture("huge"), fast, ""},  // 1e9 is finite: the chain's read-back zeroes it
      {"nan", Fixture("nan"), fast, "device \"Gain\": produced NaN or infinite samples"},
      {"import_log", Fixture("import_log"), fast, "imports 1 host functions/memories (env.log); plugins must be self-contained"},
      {"import_memory", Fixture("import_memory"), fast, "imports 1 host functions/memories (); plugins must be self-contained"},
      {"hang_process", Fixture("hang_process"), leaps, "device \"Gain\": too slow: did not finish one second of audio in 3 s"},
      {"hang_start", Fixture("hang_start"), leaps, "dsp: instantiate: wasm: start: context deadline exceeded"},
      {"hang_io", Fixture("hang_io"), leaps, "wasm: io_ptr: context deadline exceeded"},
      {"hang_schema", Fixture("hang_schema"), leaps, "wasm: schema_len: context deadline exceeded"},
      {"slow", Fixture("gain"), slow, "device \"Gain\": too slow for real time: one second of audio took 752ms (budget 400ms)"},
      {"no_result", Fixture("no_result"), fast, "dsp: io_ptr returned no value"},
      {"bad_create", Fixture("bad_create"), fast, "device \"Gain\": create failed: wasm: create: takes 1 arguments, given 2"},
      {"negative_create", Fixture("negative_create"), fast, "device \"Gain\": create failed: it returned the handle -1"},
      {"trap_create", Fixture("trap_create"), fast, "device \"Gain\": create failed: wasm: create: trap: unreachable executed"},
      {"big_memory", Fixture("big_memory"), fast, "dsp: instantiate: wasm: memory exceeds the page limit"},
      {"not_wasm", {'n', 'o', 'p', 'e'}, fast, "not a valid WebAssembly module: "},
      {"k33", WithSchema(many(33)), fast, "schema lists 33 devices (1-32 allowed)"},
      {"k0", WithSchema("[]"), fast, "schema lists 0 devices (1-32 allowed)"},
      {"k32", WithSchema(many(32)), fast, ""},
      {"notjson", WithSchema("[{"), fast, "schema is not valid JSON: "},
      {"dup", WithSchema("[" + KindJSON("x") + "," + KindJSON("x") + "]"), fast,
       "device 1: id \"x\" must be unique lowercase letters, digits, - or _"},
      {"upper", WithSchema("[" + KindJSON("Reverb") + "]"), fast,
       "device 0: id \"Reverb\" must be unique lowercase letters, digits, - or _"},
      {"upperparam", WithSchema("[" + KindJSON("r", "{\"name\":\"Reverb\",\"label\":\"R\",\"min\":0,\"max\":1,\"default\":0}") + "]"), fast, ""},
      {"twocase", WithSchema("[" + KindJSON("r", "{\"name\":\"Gain\",\"min\":0,\"max\":1},{\"name\":\"gain\",\"min\":0,\"max\":1}") + "]"), fast, ""},
      {"repeat", WithSchema("[" + KindJSON("r", okp + "," + okp) + "]"), fast, "device \"r\": parameter name \"g\" invalid or repeated"},
      {"logzero", WithSchema("[" + KindJSON("r", "{\"name\":\"f\",\"min\":0,\"max\":1,\"default\":0,\"log\":true}") + "]"), fast,
       "device \"r\": log parameter \"f\" needs min > 0"},
      {"default", WithSchema("[" + KindJSON("r", "{\"name\":\"f\",\"min\":0,\"max\":1,\"default\":2}") + "]"), fast,
       "device \"r\": parameter \"f\" needs min < max and a default in range"},
      {"noname", WithSchema("[{\"id\":\"r\",\"name\":\"  \"}]"), fast, "device \"r\": name must be 1-40 characters"},
      {"meters", WithSchema("[{\"id\":\"r\",\"name\":\"R\",\"meters\":[\"1\",\"2\",\"3\",\"4\",\"5\",\"6\",\"7\",\"8\",\"9\"]}]"), fast,
       "device \"r\": at most 8 meters"},
  };
  TempDir d;
  for (const auto& c : cases) {
    Plugin p = loadPlugin(d.Put(c.name + ".wasm", c.bytes), c.clock);
    if (c.want.empty()) {
      EXPECT_EQ(p.Error, "") << c.name;
      EXPECT_TRUE(p.accepted()) << c.name;
    } else if (c.want.back() == ' ' || c.want.rfind("wasm: ", 0) == 0) {
      // A text ending in a blank is followed by details from the decoder or the JSON parser, and
      // one starting with "wasm: " may sit inside a longer message, so both are searched for and
      // not compared whole.
      EXPECT_NE(p.Error.find(c.want), std::string::npos) << c.name << ": " << p.Error;
      EXPECT_FALSE(p.accepted());
    } else {
      EXPECT_EQ(p.Error, c.want) << c.name;
      EXPECT_FALSE(p.accepted());
      EXPECT_FALSE(p.wasm) << c.name;
    }
  }
}

TEST(Plugins, RealHangIsCutOffAfterThreeSeconds) {
  TempDir d;
  // No clock is passed, so the limit counts CPU time. A single thread cannot use more CPU time
  // than passes on the wall, so at least 3 s must elapse; there is no upper bound because a busy
  // machine takes longer.
  auto start = std::chrono::steady_clock::now();
  Plugin p = loadPlugin(d.Put("hang.wasm", Fixture("hang_process")));
  EXPECT_EQ(p.Error, "device \"Gain\": too slow: did not finish one second of audio in 3 s");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

TEST(Plugins, NamesSizesAndOddFiles) {
  TempDir d;
  Plugin upper = loadPlugin(d.Put("Reverb.WASM", Fixture("gain")));
  EXPECT_EQ(upper.Name, "reverb");
  EXPECT_EQ(upper.File, "Reverb.WASM");
  EXPECT_EQ(upper.Error, "");
  // The name is refused before the file is looked at, which is why Size is still 0.
  Plugin blank = loadPlugin(d.Put("my reverb.wasm", Fixture("gain")));
  EXPECT_EQ(blank.Name, "my reverb");
  EXPECT_EQ(blank.Size, 0);
  EXPECT_EQ(blank.Error, "file name must be lowercase letters, digits, - or _ (e.g. my-reverb.wasm)");

  // Padded to the limit with a custom section: exactly 8 MiB passes.
  auto padded = [](size_t total) {
    auto b = Fixture("gain");
    // The total is the module, 1 byte of section id, 4 of size, 2 for the section's name, and this
    // payload.
    size_t payload = total - b.size() - 1 - 4 - 2;  // id, 4-byte size, name length and name "p"
    b.push_back(0);
    // The size field counts what follows it, so the two name bytes are included.
    uint32_t size = static_cast<uint32_t>(payload + 2);
    // LEB128 puts seven bits in each byte, lowest first, and sets the top bit on all but the last.
    // A size near 8388608 needs more than 21 bits and fewer than 28, so four bytes fit.
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>((size >> (7 * i)) & 0x7f) | (i < 3 ? 0x80 : 0));
    b.push_back(1);
    b.push_back('p');
    b.resize(total, 0);
    return b;
  };
  Plugin at = loadPlugin(d.Put("at.wasm", padded(8388608)));
  EXPECT_EQ(at.Size, 8388608);
  EXPECT_EQ(at.Error, "");
  Plugin over = loadPlugin(d.Put("over.wasm", padded(8388609)));
  EXPECT_EQ(over.Size, 8388609);
  EXPECT_EQ(over.Error, "file is 8 MB (max 8 MB)");

  // A sparse giant and a FIFO cost nothing: neither is read.
  std::string sparse = d.path + "/sparse.wasm";
  std::ofstream(sparse).close();
  // 2^40 bytes divided by 1048576 give the 1048576 MB in the message. off_t{1} makes the shift
  // happen in the wider type, as it would overflow an int.
  ASSERT_EQ(::truncate(sparse.c_str(), off_t{1} << 40), 0);
  Plugin big = loadPlugin(sparse);
  EXPECT_EQ(big.Error, "file is 1048576 MB (max 8 MB)");
  std::string fifo = d.path + "/fifo.wasm";
  // Nobody writes to this FIFO, so a plain blocking open would never return.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Plugin f = loadPlugin(fifo);
  EXPECT_EQ(f.Error, "read " + fifo + ": not a regular file");

  // The folder: sorted by name, rejected files listed too, a folder and a
  // non-wasm file skipped.
  fs::create_directory(d.path + "/dir.wasm");
  d.Put("notes.txt", {1, 2, 3});
  auto list = LoadPlugins(d.path);
  ASSERT_TRUE(list.has_value());
  std::vector<std::string> names;
  for (const auto& p : *list) names.push_back(p->Name);
  // The order follows the lower-case names: Reverb.WASM sorts first as a file name but is listed
  // as "reverb", after "over".
  EXPECT_EQ(names, (std::vector<std::string>{"at", "fifo", "my reverb", "over", "reverb", "sparse"}));
  // Lookup by name returns rejected records too, whereas PluginWasm gives bytes only for accepted
  // ones.
  EXPECT_EQ(pluginByName("over")->Error, "file is 8 MB (max 8 MB)");
  EXPECT_FALSE(PluginWasm("over"));
  EXPECT_TRUE(PluginWasm("reverb"));
}

// A plug-in written in C++ and built like dsp.wasm passes the checks, joins
// the catalogue under its file's name and runs in hosts on two threads at
// once, each over a store of its own.
TEST(Plugins, CppPluginRunsInHostsOnTwoThreads) {
  auto bytes = wasmrt::ReadFile(std::string(MARBULON_WASM_DIR) + "/width_plugin.wasm");
  // Skips only if the build made no modules. If it did and the file cannot be read, the next
  // assertion fails.
  if (!bytes && !MARBULON_WASM_BUILT) GTEST_SKIP() << "no WebAssembly modules in this build";
  ASSERT_TRUE(bytes.has_value());
  TempDir d;
  // The file is called wide and its device width, so the id "wide/width" shows that the prefix
  // comes from the file name.
  d.Put("wide.wasm", *bytes);
  auto list = LoadPlugins(d.path);
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->front()->Error, "");
  auto [kind, ok] = KindByID("wide/width");
  ASSERT_TRUE(ok);
  EXPECT_EQ(kind.Name, "Width");
  ASSERT_EQ(kind.Meters.size(), 1u);

  // Each thread narrows its own signal by its own amount; a store shared
  // between instances would mix the settings or the io buffers.
  auto run = [](double width, float l, float r, std::vector<float>* out, double* side) {
    auto host = Host::NewHost(Context());
    if (!host) return;
    project::Device dev;
    dev.ID = "w";
    dev.Kind = "wide/width";
    dev.Enabled = true;
    dev.Params["w"] = width;
    auto [c, err] = (*host)->NewChain({dev}, 48000);
    if (err) return;
    std::vector<float> s;
    // Only the last of 200 blocks is kept, so the compared samples come after 59700 earlier
    // frames, leaving the threads time to disturb each other if anything were shared.
    for (int b = 0; b < 200; ++b) {
      std::vector<float> block(2 * 300);
      for (size_t i = 0; i < block.size(); i += 2) {
        block[i] = l;
        block[i + 1] = r;
      }
      if (!c.Process(block)) return;
      s = block;
    }
    *out = s;
    *side = c.Meter(0, 0);
    c.Close();
  };
  std::vector<float> mono, half;
  double mono_side = -1, half_side = -1;
  std::thread a(run, 0.0, 0.8f, 0.2f, &mono, &mono_side);
  std::thread b(run, 0.5, -0.4f, 0.4f, &half, &half_side);
  a.join();
  b.join();
  ASSERT_EQ(mono.size(), 600u);
  ASSERT_EQ(half.size(), 600u);
  // Width 0 leaves the mean of the channels, (0.8 + 0.2) / 2 = 0.5 on both sides. For -0.4 and 0.4
  // the mean is 0 and half of the difference remains, giving -0.2 and 0.2. The meters read 0 and
  // 0.2 accordingly.
  for (size_t i = 0; i < 600; i += 2) {
    EXPECT_FLOAT_EQ(mono[i], 0.5f);
    EXPECT_FLOAT_EQ(mono[i + 1], 0.5f);
    EXPECT_FLOAT_EQ(half[i], -0.2f);
    EXPECT_FLOAT_EQ(half[i + 1], 0.2f);
  }
  EXPECT_EQ(mono_side, 0.0);
  EXPECT_FLOAT_EQ(static_cast<float>(half_side), 0.2f);
}

// A name that cannot be read is that plug-in's error; the others load.
TEST(Plugins, DanglingLinkIsItsOwnError) {
  TempDir d;
  d.Put("good.wasm", Fixture("gain"));
  // The link's target does not exist, so the scan keeps the name and stat, which follows links,
  // fails for it alone.
  ASSERT_EQ(::symlink((d.path + "/nowhere.wasm").c_str(), (d.path + "/gone.wasm").c_str()), 0);
  auto list = LoadPlugins(d.path);
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ(pluginByName("gone")->Error, "stat " + d.path + "/gone.wasm: No such file or directory");
  EXPECT_TRUE(pluginByName("good")->accepted());
  EXPECT_TRUE(KindByID("good/gain").second);
}

TEST(Plugins, MissingFolderIsEmptyAndLaterFilesAppear) {
  TempDir d;
  std::string folder = d.path + "/later";
  auto first = LoadPlugins(folder);
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->empty());
  // The folder is remembered even though it does not exist yet.
  EXPECT_EQ(PluginDir(), folder);
  fs::create_directory(folder);
  std::ofstream(folder + "/myfx.wasm", std::ios::binary).write(reinterpret_cast<const char*>(Fixture("gain").data()), Fixture("gain").size());
  auto second = LoadPlugins(folder);
  ASSERT_EQ(second->size(), 1u);
  EXPECT_TRUE(second->front()->accepted());
  // An unreadable folder fails and keeps the list.
  auto bad = LoadPlugins(folder + "/myfx.wasm");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message().rfind("plugins: ", 0), 0u);
  EXPECT_EQ(Plugins().size(), 1u);
  EXPECT_EQ(PluginDir(), folder);
}

TEST(Plugins, BrokenModulesAreRefusedWithAMessage) {
  TempDir d;
  const auto good = Fixture("gain");
  // Cut at every section boundary.
  size_t at = 8;
  while (at < good.size()) {
    // p starts just past the section's id byte. The size is LEB128, so 0x85 0x01 reads as 5 + (1
    // << 7) = 133; the loop takes the bytes with the top bit set, and the line after it takes the
    // last one.
    size_t p = at + 1, size = 0, shift = 0;
    while (good[p] & 0x80) size |= size_t{good[p++] & 0x7fu} << (shift += 0, shift), shift += 7;
    size |= size_t{good[p++]} << shift;
    size_t next = p + size;
    // Cuts before the section, after its id, before its contents and one byte short of its end.
    // The first leaves only whole sections, so such a module may be well formed and must still be
    // refused.
    for (size_t cut : {at, at + 1, p, next - 1}) {
      // A cut at the full length would leave the good module intact, and that one is accepted.
      if (cut >= good.size()) continue;
      std::vector<uint8_t> b(good.begin(), good.begin() + cut);
      Plugin r = loadPlugin(d.Put("cut.wasm", b), Stepping(std::chrono::milliseconds(1)));
      EXPECT_FALSE(r.accepted()) << cut;
      EXPECT_NE(r.Error, "") << cut;
    }
    at = next;
  }
  // Seeded byte flips: accepted or refused, but always an answer.
  base::PCG rng(7, 11);
  for (int i = 0; i < 60; ++i) {
    // Starts from the good bytes each round, so damage does not build up.
    auto b = good;
    // Adding 1 keeps the mask from being 0, which would leave the byte unchanged.
    for (int k = 0; k < 3; ++k) b[rng.IntBelow(b.size())] ^= static_cast<uint8_t>(1 + rng.IntBelow(255));
    // If a flip creates an endless loop, the stepping clock ends it without a real wait of three
    // seconds.
    Plugin r = loadPlugin(d.Put("flip.wasm", b), Stepping(std::chrono::milliseconds(1)));
    EXPECT_TRUE(r.accepted() || !r.Error.empty()) << i;
  }
}

}  // namespace
}  // namespace marbulon::dsp::host
