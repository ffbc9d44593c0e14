/*
 * Drives the device list, render, bench and play tools in two ways: by calling their functions
 * directly, and by running the engine binary as a child process. Direct calls get a FakeLayer,
 * whose devices, errors and callbacks the test controls, so timing and samples can be repeated.
 * Process tests call finish first and then read the exit code and the captured output. Reports are
 * compared word for word, or by regular expression where a measured time varies. In the play tests
 * the wait function stands in for the sound card: it calls the stream callback by hand while
 * run_play believes it is waiting.
 */
#include <gtest/gtest.h>

#include "internal/wasmrt/aot.h"

#include <cmath>
#include <fstream>
#include <regex>
#include <sstream>

#include "dsp/effect.h"
#include "engine/src/native/jack_for_test.h"

#include "engine/src/io/fake_audio_for_test.h"
#include "engine/src/native/proc_for_test.h"
#include "engine/src/probe/tools.h"
#include "internal/wasmrt/aot.h"

namespace marbulon::engine::probe {
namespace {

using io::SampleFormat;
using io::StreamConfig;
using io::testing::FakeDevice;
using io::testing::FakeLayer;

TEST(Devices, DefaultMarkConfigErrorsAndFormats) {
  FakeLayer l;
  FakeDevice a, b, c, d, mic;
  a.name = "Speakers";
  a.out_config = StreamConfig{2, 48000, SampleFormat::F32};
  // The second device has the default's name on purpose. The expected text marks both as default
  // although default_out is index 0, so the mark goes by name and not by position.
  b.name = "Speakers";
  b.out_config = StreamConfig{6, 44100, SampleFormat::I16};
  b.buffers = {{64, 2048}};
  c.out_config = StreamConfig{2, 96000, SampleFormat::F32};
  // With no out_config this device has no format to show. Its line carries the error instead, and
  // the listing as a whole still succeeds.
  d.name = "Gone";
  mic.name = "Mic";
  // An input-only device must leave no trace: the expected text has four device lines for five
  // devices.
  mic.output = false;
  mic.input = true;
  l.devices = {a, b, c, d, mic};
  l.default_out = 0;
  std::string out;
  ASSERT_TRUE(list_devices(l, out));
  EXPECT_EQ(out,
            "FakeAPI:\n"
            "  Speakers (default): 48000 Hz, 2 ch, F32, buffer size unknown\n"
            "  Speakers (default): 44100 Hz, 6 ch, I16, buffer 64–2048 frames\n"
            "  ?: 96000 Hz, 2 ch, F32, buffer size unknown\n"
            "  Gone: The requested device is no longer available.\n");
}

TEST(Devices, OnlyAFailedListingFails) {
  FakeLayer l;
  // Unlike one device's missing format, a failed enumeration leaves nothing to list, so its
  // message comes back unchanged as the error.
  l.list_error = "no enumeration";
  std::string out;
  auto st = list_devices(l, out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "no enumeration");
}

// A temporary file that lasts as long as the object. Declare it before the process that reads it
// and keep it in one named local, because the destructor of a copy would delete the file too
// early.
struct Tmp {
  std::string path;
  explicit Tmp(const std::string& content) {
    // mkstemp overwrites the X characters with the name it picks, so the template must be a
    // writable array and not a string literal.
    char t[] = "/tmp/render-XXXXXX";
    int fd = mkstemp(t);
    path = t;
    // The unnamed stream is destroyed at the end of this statement, which flushes the content to
    // disk before a child process can open the file.
    std::ofstream(path, std::ios::binary) << content;
    close(fd);
  }
  ~Tmp() { unlink(path.c_str()); }
};

// Puts the command word first, so args[0] becomes the word that render takes as its path.
native::testing::Proc render(const std::vector<std::string>& args) {
  std::vector<std::string> a = {"render"};
  a.insert(a.end(), args.begin(), args.end());
  return native::testing::Proc(native::testing::engine_bin(), a);
}

TEST(Render, ReportsTheLeftPeakOfTheRenderedSong) {
  // An organ note at full volume, then an empty line and a CRLF line end.
  Tmp f("{\"type\":\"tracks\",\"tracks\":[{\"id\":\"a\",\"program\":16,\"volume\":1}]}\r\n\n  \n"
        "{\"type\":\"load\",\"tracks\":[{\"id\":\"a\",\"program\":16,\"notes\":[0,0.5,69,100]}]}\n"
        "{\"type\":\"play\",\"fromSec\":0}");
  // One second is 48000 / 128 = 375 whole blocks. The last message has no line end, so this also
  // covers a file that stops in the middle of a line.
  auto p = render({f.path, "--seconds", "1"});
  ASSERT_EQ(p.finish(), 0) << p.err_text;
  std::smatch m;
  // The speed may read +Inf because it is divided by the measured milliseconds, which can be zero.
  // Group 1 is the speed and group 2 the peak.
  ASSERT_TRUE(std::regex_match(p.out_text, m,
                               std::regex(R"(1 s rendered in \d+ ms natively \((\d+|\+Inf)× realtime\), peak (-?\d+\.\d) dBFS\n)")))
      << p.out_text;
  // A range and not an exact figure: above -30 dBFS shows that the note sounded, below 0 that it
  // stayed under full scale.
  double db = std::stod(m[2]);
  EXPECT_LT(db, 0.0);
  EXPECT_GT(db, -30.0);
}

TEST(Render, Failures) {
  Tmp blank("\n   \n\r\n");
  // 0.01 s is 480 frames, or 3.75 blocks, so three blocks of silence are rendered. The peak is
  // then the floor of 1e-9, which is 20 × log10(1e-9) = -180 dBFS.
  auto p = render({blank.path, "--seconds", "0.01"});
  ASSERT_EQ(p.finish(), 0) << p.err_text;
  EXPECT_NE(p.out_text.find("peak -180.0 dBFS\n"), std::string::npos) << p.out_text;
  // rfind with position 0 can match only at the start of the text, so comparing it with 0 means
  // "starts with". The same form is used throughout these tests.
  EXPECT_EQ(p.out_text.rfind("0.01 s rendered in ", 0), 0u) << p.out_text;

  // The first line is valid, so the error must come from the second. Nothing is printed because
  // errors are checked before rendering starts.
  Tmp bad("{\"type\":\"tracks\",\"tracks\":[]}\nnot json\n");
  auto q = render({bad.path});
  EXPECT_EQ(q.finish(), 1);
  EXPECT_EQ(q.err_text.rfind("marbulon-engine: {\"type\":\"error\",\"message\":\"bad message: ", 0), 0u) << q.err_text;
  EXPECT_EQ(q.out_text, "");

  // The bytes FF and FE never occur in UTF-8. The whole file is checked before any line is run, so
  // the valid first message does not help.
  Tmp utf("{\"type\":\"stop\"}\n\xff\xfe\n");
  auto u = render({utf.path});
  EXPECT_EQ(u.finish(), 1);
  EXPECT_EQ(u.err_text, "marbulon-engine: " + utf.path + ": stream did not contain valid UTF-8\n");

  // Without an argument the path is empty, opening it fails, and the message has nothing between
  // its two colons.
  auto none = render({});
  EXPECT_EQ(none.finish(), 1);
  EXPECT_EQ(none.err_text, "marbulon-engine: : No such file or directory\n");

  // The word after render is the path even when it is an option word.
  auto opt = render({"--seconds", "1"});
  EXPECT_EQ(opt.finish(), 1);
  EXPECT_EQ(opt.err_text, "marbulon-engine: --seconds: No such file or directory\n");
}

// ---- bench

TEST(Bench, BlockAndFrameCounts) {
  // The block is clamped to 16..4096 frames: 5 and 0 rise to 16, 10000 drops to 4096, and 128 is
  // kept.
  EXPECT_EQ(bench_block(5), 16u);
  EXPECT_EQ(bench_block(0), 16u);
  EXPECT_EQ(bench_block(10000), 4096u);
  EXPECT_EQ(bench_block(128), 128u);
  struct Case {
    // Frames are cut to whole blocks. One second at block 4096 holds 11.7 blocks, so 11 × 4096 =
    // 45056; 0.001 s is 48 frames, less than one block of 128, so 0. Negative and NaN seconds give
    // 0 as well.
    double seconds;
    uint32_t block;
    uint64_t frames;
  } cases[] = {{20, 128, 960000}, {1, 100, 48000}, {1, 4096, 45056}, {0.001, 128, 0}, {-3, 128, 0}, {NAN, 16, 0}};
  for (auto& c : cases) EXPECT_EQ(bench_frames(c.seconds, c.block), c.frames) << c.seconds << " " << c.block;
}

TEST(Bench, NoiseIsTheXorshiftSequenceAndTheRightChannelLagsBySeven) {
  auto left = bench_noise(16, 0);
  // Nine values after skipping seven are numbers 7 to 15 of the sequence, which is why the left
  // side needs 16.
  auto right = bench_noise(9, 7);
  // Worked out by hand from the seed 0x9E3779B9.
  EXPECT_EQ(left[0], -0.09170323610305786f);
  EXPECT_EQ(right[0], 0.24410957098007202f);
  // Compared with exact equality, since both sides must be the same sequence and not merely close
  // to it.
  for (size_t i = 0; i < right.size(); i++) EXPECT_EQ(right[i], left[i + 7]) << i;
  for (float v : left) {
    EXPECT_GE(v, -0.25f);
    EXPECT_LE(v, 0.25f);
  }
}

// A final line end adds no empty entry, so the size of the result is the number of printed lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// dsp.wasm (with SIMD, which Debian's wasm2c lacks) runs in the
// interpreter; its build without SIMD runs compiled where the tools are.
TEST(Bench, PrintsEveryKindNativeAndInTheModule) {
  std::vector<std::string> checksums;
  for (std::string file : {"dsp.wasm", "dsp_scalar.wasm"}) {
    SCOPED_TRACE(file);
    std::string wasm = std::string(MARBULON_WASM_DIR) + "/" + file;
    // The skip leaves the whole test, including the checksum comparison after the loop, which
    // needs a result from both files.
    if (access(wasm.c_str(), R_OK) != 0) GTEST_SKIP() << "this build makes no WebAssembly modules";
    bool compiled = file == "dsp_scalar.wasm" && wasmrt::FindToolchain().ok;
    std::string runtime = compiled ? "wasm2c and the C compiler at -O2" : "the wabt interpreter";
    auto& jack = native::testing::shared_jack();
    native::testing::Proc p(native::testing::engine_bin(), {"bench", "--seconds", "0.05", "--wasm", wasm}, {jack.env()});
    ASSERT_EQ(p.finish(600000), 0) << p.err_text;
    EXPECT_EQ(p.err_text, "");
    auto lines = lines_of(p.out_text);
    // Three heading lines, one line for each device kind, then the totals and the footnote with
    // the checksum.
    ASSERT_EQ(lines.size(), 3 + dsp::kNumKinds + 2) << p.out_text;
    // The heading is expected to say dsp.wasm for both files; only the runtime's name differs.
    EXPECT_TRUE(std::regex_match(lines[0], std::regex("0\\.05 s of stereo noise at 48000 Hz in 128-frame blocks; "
                                                      "dsp\\.wasm compiled by " + runtime + " in \\d+ ms")))
        << lines[0];
    EXPECT_EQ(lines[1], "device               native         wasm  wasm/nat");
    EXPECT_EQ(lines[2], "                 × realtime   × realtime      cost");
    std::regex figures(" +\\d+× +\\d+× +\\d+\\.\\d\\d×");
    for (uint32_t k = 0; k < dsp::kNumKinds; k++) {
      const std::string& l = lines[3 + k];
      std::string name = dsp::DEVICE_KINDS[k].label;
      ASSERT_EQ(l.rfind(name, 0), 0u) << l;
      // Names shorter than the column are padded to 14 characters.
      if (name.size() < 14) EXPECT_EQ(l[14], ' ') << l;
      // The figures start after the padded name, or straight after a name longer than the column.
      EXPECT_TRUE(std::regex_match(l.substr(std::max<size_t>(name.size(), 14)), figures)) << l;
    }
    EXPECT_TRUE(std::regex_match(lines[3 + dsp::kNumKinds], std::regex("all devices   " " +\\d+× +\\d+× +\\d+\\.\\d\\d×")))
        << lines[3 + dsp::kNumKinds];
    EXPECT_TRUE(std::regex_match(lines.back(), std::regex("\\(× realtime: how many of that device one core could run at "
                                                          "once, at default settings; checksum -?\\d+\\.\\d{3}\\)")))
        << lines.back();
    // The whole footnote is kept. Its wording is fixed, so two equal lines mean equal checksums.
    checksums.push_back(lines.back());
  }
  // Same bits from both runtimes: the same checksum.
  EXPECT_EQ(checksums.front(), checksums.back());
}

TEST(Bench, ModulesItCannotRun) {
  std::string dir = MARBULON_ENGINE_WAT_DIR;
  // Each error is only the start of the expected message; where it ends in a colon, the text after
  // it is left open.
  struct Case {
    std::string path, error;
  } cases[] = {
      {"/nonexistent/dsp.wasm",
       "/nonexistent/dsp.wasm: No such file or directory (run from the repo root, or pass --wasm)"},
      {dir + "/no_memory.wasm", "no memory export"},
      {dir + "/no_process.wasm", "process: "},
      {dir + "/trap_io.wasm", "create: no such export"},
      {dir + "/bad_create.wasm", "create: "},
      // 65520 plus two blocks of 16384 bytes runs past its one page.
      {dir + "/io_outside.wasm",
       "io buffer at 65520 (2 × 16384 bytes) lies outside the module's memory of 65536 bytes"},
  };
  for (auto& c : cases) {
    native::testing::Proc p(native::testing::engine_bin(), {"bench", "--seconds", "0.01", "--wasm", c.path});
    EXPECT_EQ(p.finish(60000), 1) << c.path;
    EXPECT_EQ(p.err_text.rfind("marbulon-engine: " + c.error, 0), 0u) << c.path << ": " << p.err_text;
    // The first line break must be the last character, so the error is exactly one line.
    EXPECT_EQ(p.err_text.find('\n'), p.err_text.size() - 1) << p.err_text;
    EXPECT_EQ(p.out_text, "") << c.path;
  }
  // An unreadable module is named by its path, not compiled.
  Tmp junk("not a module");
  native::testing::Proc p(native::testing::engine_bin(), {"bench", "--wasm", junk.path});
  EXPECT_EQ(p.finish(60000), 1);
  EXPECT_EQ(p.err_text.rfind("marbulon-engine: " + junk.path + ": ", 0), 0u) << p.err_text;
  EXPECT_NE(p.err_text.find(" (run from the repo root, or pass --wasm)\n"), std::string::npos) << p.err_text;
}

// ---- play

double g_now = 0;
double fake_clock() {
  // Each reading moves on by a millisecond, so every callback takes 1 ms.
  double t = g_now;
  g_now += 0.001;
  return t;
}

// Runs play once in the constructor and keeps what came out. Afterwards status, printed and
// buffers can be read in any order; buffers stays empty if play refused before waiting.
struct PlayRun {
  FakeLayer layer;
  std::string printed;
  std::vector<std::vector<float>> buffers;
  base::Status status;

  // A default device of this shape; each callback gets `frames` frames.
  PlayRun(uint32_t channels, PlayOptions o, std::vector<size_t> frames = {4096, 700, 5000},
          SampleFormat format = SampleFormat::F32) {
    FakeDevice d;
    d.name = "Desk";
    d.out_config = StreamConfig{channels, 48000, format};
    layer.devices = {d};
    layer.default_out = 0;
    status = run_play(
        layer, o, [&](const std::string& t) { printed += t; },
        [&] {
          EXPECT_TRUE(layer.started);
          for (size_t f : frames) {
            // Filled with 7 so that a sample the callback fails to write shows up as neither
            // silence nor music.
            buffers.emplace_back(f * channels, 7.0f);
            // The sound is due 4 ms after the callback, which the report must show as 4.00 ms.
            layer.out_fn(buffers.back().data(), buffers.back().size(), io::OutputTimes{1, 1.004});
          }
        });
  }
  // Picks one channel out of the interleaved buffers and joins the callbacks end to end, so runs
  // with different channel counts can be compared sample by sample.
  std::vector<float> channel(size_t ch, uint32_t channels) const {
    std::vector<float> out;
    for (auto& b : buffers)
      for (size_t i = ch; i < b.size(); i += channels) out.push_back(b[i]);
    return out;
  }
};

TEST(Play, TheMixGoesToTheFirstTwoChannelsAndTheChainsAreAveraged) {
  PlayRun stereo(2, {});
  ASSERT_TRUE(stereo.status) << stereo.status.error().message();
  EXPECT_EQ(stereo.layer.live_streams, 0) << "the stream outlived the run";
  EXPECT_EQ(stereo.layer.built_buffer, 128u);
  auto l = stereo.channel(0, 2), r = stereo.channel(1, 2);
  double energy = 0;
  for (float v : l) energy += double(v) * v;
  EXPECT_GT(energy, 1.0) << "no melody came out";
  for (float v : l) ASSERT_TRUE(std::isfinite(v));

  PlayRun mono(1, {});
  ASSERT_TRUE(mono.status);
  // Exact equality works because the runs get the same callback sizes and share no state. A mono
  // device must get precisely the left channel.
  EXPECT_EQ(mono.channel(0, 1), l);

  PlayRun four(4, {});
  ASSERT_TRUE(four.status);
  EXPECT_EQ(four.channel(0, 4), l);
  EXPECT_EQ(four.channel(1, 4), r);
  for (size_t ch : {2, 3})
    for (float v : four.channel(ch, 4)) ASSERT_EQ(v, 0.0f) << "channel " << ch;

  // Two identical chains at half gain each sum to one chain's output.
  PlayOptions two;
  two.chains = 2;
  PlayRun doubled(2, two);
  ASSERT_TRUE(doubled.status);
  // Halving a float and adding two equal halves gives back the same value, so this comparison can
  // be exact too.
  EXPECT_EQ(doubled.channel(0, 2), l);
  EXPECT_NE(doubled.printed.find(" · 2 chain(s) of "), std::string::npos);
}

TEST(Play, BannerChainCountAndSilence) {
  PlayOptions o;
  o.chains = 0;
  o.silent = true;
  o.buffer = 256;
  PlayRun run(2, o);
  ASSERT_TRUE(run.status);
  auto lines = lines_of(run.printed);
  // The banner and four report lines: callbacks, latency, time per callback and late callbacks.
  ASSERT_EQ(lines.size(), 5u) << run.printed;
  EXPECT_EQ(lines[0],
            "Desk · 48000 Hz · 2 ch · asked for 256-frame buffers · 1 chain(s) of eq → compressor → saturator → "
            "delay → reverb → limiter · silent");
  for (auto& b : run.buffers)
    for (float v : b) ASSERT_EQ(v, 0.0f);
  // Silent, yet every callback was measured.
  EXPECT_EQ(lines[1].rfind("callbacks:      3 (700–5000 frames each = 104.17 ms)", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2], "output latency: 4.00 ms (callback to speaker, as the device reports it)");
}

TEST(Play, LateCallbacksLatencyAndTheBudget) {
  FakeLayer layer;
  FakeDevice d;
  d.out_config = StreamConfig{2, 48000, SampleFormat::F32};
  layer.devices = {d};
  layer.default_out = 0;
  PlayOptions o;
  o.clock = fake_clock;
  std::string printed;
  struct Call {
    size_t frames;
    double start, play_offset;
  } calls[] = {
      {480, 0.000, -1},     // first: never late; playback before the callback says nothing
      {480, 0.012, 0},      // 12 ms apart, under 1.5 × 10 ms; a zero latency is no report
      {240, 0.032, 0.0123}, // 20 ms after a 5 ms buffer: late; the first latency
      {480, 0.040, 0.05},   // 8 ms: on time; a later latency is not taken
  };
  // Room for the largest call, 480 stereo frames; the 240-frame call uses only the first half.
  std::vector<float> buf(2 * 480);
  auto st = run_play(
      layer, o, [&](const std::string& t) { printed += t; },
      [&] {
        for (auto& c : calls) {
          // Resetting the clock makes the callback's first reading equal the planned start,
          // whatever the call before it added.
          g_now = c.start;
          layer.out_fn(buf.data(), c.frames * 2, io::OutputTimes{5, 5 + c.play_offset});
        }
      });
  ASSERT_TRUE(st) << st.error().message();
  auto lines = lines_of(printed);
  ASSERT_EQ(lines.size(), 5u) << printed;
  EXPECT_EQ(lines[0].rfind("? · 48000 Hz · 2 ch · asked for 128-frame buffers · 1 chain(s) of ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1], "callbacks:      4 (240–480 frames each = 10.00 ms)");
  EXPECT_EQ(lines[2], "output latency: 12.30 ms (callback to speaker, as the device reports it)");
  // The budget is the largest callback, 480 / 48000 s = 10000 µs, and each callback took 1000 µs
  // of it, so average and worst are both 10.0%.
  EXPECT_EQ(lines[3], "time per callback: avg 1000 µs (10.0% of the 10000 µs budget), worst 1000 µs (10.0%)");
  EXPECT_EQ(lines[4], "late callbacks (likely dropouts): 1");
}

TEST(Play, RefusalsBeforeAnySound) {
  FakeLayer none;
  std::string printed;
  auto st = run_play(none, {}, [&](const std::string& t) { printed += t; }, [] {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "no output device");

  PlayRun i16(2, {}, {256}, SampleFormat::I16);
  ASSERT_FALSE(i16.status);
  EXPECT_EQ(i16.status.error().message(), "the device wants I16 samples; this experiment only does f32");
  EXPECT_EQ(i16.printed, "");
  // An empty list shows that the wait function was never called, so the refusal came before the
  // stream ran.
  EXPECT_TRUE(i16.buffers.empty());

  FakeLayer broken;
  FakeDevice d;
  d.out_config = StreamConfig{2, 48000, SampleFormat::F32};
  d.start_error = "device busy";
  broken.devices = {d};
  broken.default_out = 0;
  bool waited = false;
  st = run_play(broken, {}, [&](const std::string& t) { printed += t; }, [&] { waited = true; });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "device busy");
  EXPECT_FALSE(waited);
  // The banner is printed before the stream starts and may be there; only the report must be
  // missing.
  EXPECT_EQ(printed.find("callbacks:"), std::string::npos) << printed;
}

TEST(Play, SecondsItCannotSleepFor) {
  struct Case {
    // Both ends of the range, 0 and 86400, are allowed.
    double seconds;
    bool ok;
  } cases[] = {{0, true}, {1.5, true}, {86400, true}, {-1, false}, {NAN, false}, {INFINITY, false}, {1e12, false}};
  for (auto& c : cases) EXPECT_EQ(bool(check_play_seconds(c.seconds)), c.ok) << c.seconds;
  native::testing::Proc p(native::testing::engine_bin(), {"play", "--seconds", "-inf"});
  EXPECT_EQ(p.finish(), 1);
  EXPECT_EQ(p.err_text, "marbulon-engine: --seconds must be a number from 0 to 86400, not -Inf\n");
  EXPECT_EQ(p.out_text, "");
}

// ---- the tools against a JACK server

TEST(ToolsUnderJack, DevicesAndPlay) {
  auto& jack = native::testing::shared_jack();
  ASSERT_TRUE(jack.ok());
  native::testing::Proc d(native::testing::engine_bin(), {"devices"}, {jack.env()});
  ASSERT_EQ(d.finish(), 0) << d.err_text;
  EXPECT_EQ(d.err_text, "");
  EXPECT_EQ(d.out_text, "Jack:\n  system (default): 48000 Hz, 2 ch, F32, buffer size unknown\n");

  native::testing::Proc p(native::testing::engine_bin(), {"play", "--seconds", "1"}, {jack.env()});
  ASSERT_EQ(p.finish_under_jack(30000), 0) << p.err_text;
  EXPECT_EQ(p.err_text, "");
  auto lines = lines_of(p.out_text);
  ASSERT_EQ(lines.size(), 5u) << p.out_text;
  EXPECT_EQ(lines[0],
            "system · 48000 Hz · 2 ch · asked for 128-frame buffers · 1 chain(s) of eq → compressor → saturator → "
            "delay → reverb → limiter · playing");
  std::smatch m;
  // The number of callbacks depends on the server's timing and is only checked to be above zero.
  // The period is fixed: 128 / 48000 s = 2.67 ms, the 2667 µs budget below.
  ASSERT_TRUE(std::regex_match(lines[1], m, std::regex("callbacks:      (\\d+) \\(128–128 frames each = 2\\.67 ms\\)")))
      << lines[1];
  EXPECT_GT(std::stoul(m[1]), 0u);
  EXPECT_TRUE(std::regex_match(lines[2], std::regex("output latency: \\d+\\.\\d\\d ms \\(callback to speaker, as the "
                                                    "device reports it\\)")))
      << lines[2];
  EXPECT_TRUE(std::regex_match(lines[3], std::regex("time per callback: avg \\d+ µs \\(\\d+\\.\\d% of the 2667 µs "
                                                    "budget\\), worst \\d+ µs \\(\\d+\\.\\d%\\)")))
      << lines[3];
  EXPECT_TRUE(std::regex_match(lines[4], std::regex("late callbacks \\(likely dropouts\\): \\d+"))) << lines[4];
}

TEST(Fixed, RoundsHalfAwayFromZero) {
  // printf alone would round this tie to the even digit and give 2.
  EXPECT_EQ(fixed(2.5, 0), "3");
  EXPECT_EQ(fixed(-2.5, 0), "-3");
  EXPECT_EQ(fixed(-180.0, 1), "-180.0");
  // -0.04 rounds to negative zero, which must lose its sign.
  EXPECT_EQ(fixed(-0.04, 1), "0.0");
}

}  // namespace
}  // namespace marbulon::engine::probe
