// The engine core's speed, native beside engine.wasm in Node's V8, each pair
// fed the same messages and checked for the same output (hash):
//  1. offline render of a 12-track, 10,008-note song (eighths on eleven GM
//     programs, sixteenths on drums), beside fluidsynth rendering the same
//     notes from a MIDI file (its font load subtracted by a one-note render);
//  2. the same song played from its start in 128-frame blocks, and again
//     with each track's EQ working (so the chain copies each block into the
//     effects' io buffer and back);
//  3. the most voices one 128-frame block renders in a third of its 2.67 ms
//     budget at 48 kHz (binary search), piano synth and sampler, and the
//     cost of one voice; the sampler's beside fluidsynth's (organ voices
//     held, its polyphony at the sampler's pool).
// Times are CPU time (all three sides), so other processes on a loaded
// machine add little. Each figure is the median of alternating runs
// (BENCH_RUNS, default 3), native then module; each row also gives the
// median and the minimum of both sides and the ratio of each, with the
// load. The module side runs in Chromium's audio worklet instead with
// MARBULON_WASM_DRIVER=$PWD/web/tools/worklet_driver.mjs; there the blocks
// rows and the bounce are also paired, the native side running on the
// worklet's core in turn with it (chunks, or a bounce just before the
// worklet's), which the machine's changing speed affects alike.
// Pin it for figures worth keeping: taskset -c 3 build/bench/bench/bench_engine
// (with MARBULON_CHROMIUM_CPUS=4-5 the worklet thread still renders on core
// 3, between the native runs, and the rest of Chromium runs on 4-5).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/resource.h>

#include "bench/dsp_chain.h"
#include "bench/stats.h"
#include "bench/wasm_node.h"
#include "dsp/effect.h"
#include "engine/src/dspfx/dsp_effects.h"
#include "engine/src/lib/core.h"

using namespace marbulon::engine;
namespace mb = marbulon::bench;
namespace dsp = marbulon::dsp;

namespace {

constexpr double kRate = 48000;
constexpr double kBudgetNs = 128.0 / kRate * 1e9;
const std::string kWasm = std::string(MARBULON_WASM_DIR) + "/engine.wasm";

struct Msg {
  std::string text;
  std::vector<std::vector<float>> f32;
};
using Script = std::vector<Msg>;

using marbulon::bench::median;
using marbulon::bench::runs;

// The machine's load (the one-minute average), to print beside a row.
double load_now() {
  double l = -1;
  if (FILE* f = fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &l) != 1) l = -1;
    fclose(f);
  }
  return l;
}

// The module against native over the alternated runs of a row: the median
// and the minimum of each side, and the module's cost over native's for
// each (a speed is inverted first). The minimum is the run least disturbed
// by the machine; a ratio is only worth keeping when the two agree.
void compare(std::vector<double> nat, std::vector<double> mod, bool speed, double load0) {
  if (nat.empty() || mod.empty()) return;
  auto cost = [&](double v) { return speed ? 1 / v : v; };
  for (double& v : nat) v = cost(v);
  for (double& v : mod) v = cost(v);
  const double nmed = median(nat), mmed = median(mod);
  const double nmin = *std::min_element(nat.begin(), nat.end()), mmin = *std::min_element(mod.begin(), mod.end());
  const char* unit = speed ? "x real time" : " ns";
  std::printf("  module/native over %zu alternated runs: median %.2f (%.4g%s / %.4g%s), minimum %.2f (%.4g%s / %.4g%s); load %.1f-%.1f\n",
              nat.size(), mmed / nmed, cost(mmed), unit, cost(nmed), unit, mmin / nmin, cost(mmin), unit, cost(nmin), unit,
              load0, load_now());
}


std::string job_of(const Script& s, const std::string& tail) {
  std::string j = "{\"module\":\"engine\",\"wasm\":";
  mb::json_string(j, kWasm);
  j += ",\"setup\":[";
  for (size_t i = 0; i < s.size(); i++) {
    if (i) j += ',';
    j += "{\"text\":";
    mb::json_string(j, s[i].text);
    j += ",\"f32\":[";
    for (size_t a = 0; a < s[i].f32.size(); a++) {
      if (a) j += ',';
      j += '[';
      char buf[32];
      for (size_t k = 0; k < s[i].f32[a].size(); k++) {
        // %.9g round-trips a float exactly.
        std::snprintf(buf, sizeof buf, k ? ",%.9g" : "%.9g", double(s[i].f32[a][k]));
        j += buf;
      }
      j += ']';
    }
    j += "]}";
  }
  return j + "]," + tail + "}";
}

std::unique_ptr<EngineCore> native_core(const Script& s) {
  static DspEffects fx;
  auto core = std::make_unique<EngineCore>(kRate, std::make_unique<NoPluginHost>(), &fx);
  for (const Msg& m : s) {
    Attachments a;
    for (const auto& v : m.f32) a.push_back(Attachment::Of(AttKind::F32, v));
    core->on_text(m.text, std::move(a));
    core->events.clear();
  }
  return core;
}

struct Timed {
  double ns = -1;  // per block, or the whole bounce
  uint32_t hash = 0;
  uint64_t frames = 0;
  bool ok = false;
  // Native chunks the Chromium driver ran between its own, on the same core
  // (blocks jobs only; see native_chunks): ns a block and their hash.
  double native_ns = -1;
  uint32_t native_hash = 0;
  double paired = -1;  // the median over chunks of each against the native one before it
};

Timed native_bounce(const Script& s) {
  auto core = native_core(s);
  Timed t;
  t.hash = mb::kFnvBasis;
  double ns = 0;
  for (;;) {
    double t0 = mb::thread_cpu_ns();
    bool more = core->bounce_step(32);
    ns += mb::thread_cpu_ns() - t0;
    for (const CapChunk& c : core->captured) {
      t.hash = mb::hash_floats(t.hash, c.samples.data(), c.frames * 2);
      t.frames += c.frames;
    }
    core->captured.clear();
    core->events.clear();
    if (!more) break;
  }
  t.ns = ns;
  t.ok = true;
  return t;
}

Timed module_run(const Script& s, const std::string& tail) {
  Timed t;
  auto reply = mb::run_node_job(job_of(s, tail));
  if (!reply) return t;
  auto ns = mb::reply_number(*reply, "ns");
  if (!ns) ns = mb::reply_number(*reply, "nsPerBlock");
  auto h = mb::reply_number(*reply, "hash");
  auto f = mb::reply_number(*reply, "frames");
  if (!ns || !h) return t;
  t.ns = *ns;
  t.hash = uint32_t(*h);
  t.frames = f ? uint64_t(*f) : 0;
  t.ok = true;
  auto nn = mb::reply_number(*reply, "nativeNs");
  auto nh = mb::reply_number(*reply, "nativeHash");
  auto pr = mb::reply_number(*reply, "pairedRatio");
  if (nn && nh && pr) {
    t.native_ns = *nn;
    t.native_hash = uint32_t(*nh);
    t.paired = *pr;
  }
  return t;
}

// This program, for the driver to start as a native peer.
std::string self_path() {
  char b[4096];
  ssize_t n = readlink("/proc/self/exe", b, sizeof b - 1);
  return n > 0 ? std::string(b, size_t(n)) : std::string();
}

// A blocks job's tail that asks the Chromium driver to run the native side
// in turn with its own chunks: this program with --native-chunks, `name`
// naming the script (the Node driver ignores it).
std::string blocks_tail(int warm, int blocks, const char* name) {
  std::string t = R"("mode":"blocks","warm":)" + std::to_string(warm) + R"(,"blocks":)" + std::to_string(blocks);
  const std::string self = self_path();
  if (self.empty()) return t;
  t += R"(,"native":[)";
  mb::json_string(t, self);
  t += R"(,"--native-chunks",")" + std::string(name) + R"(",")" + std::to_string(warm) + R"("])";
  return t;
}

// A bounce job's tail that asks the Chromium driver to bounce the song
// natively too, just before the worklet's (this program with
// --native-bounce); the Node driver ignores it.
std::string bounce_tail() {
  std::string t = R"("mode":"bounce","steps":32)";
  const std::string self = self_path();
  if (self.empty()) return t;
  t += R"(,"native":[)";
  mb::json_string(t, self);
  return t + R"(,"--native-bounce"])";
}

// The figures of the Chromium driver's runs that ran native chunks (or a
// bounce) in turn with the worklet's on one core: each run's native and module figure come
// from the same seconds, so the machine's changing speed (other processes,
// or a host sharing the core) falls on both alike. Per run the ratio, and
// over the runs the median and minimum of each side and of the ratio. A
// run's ratio is the median over its chunks of each worklet chunk against
// the native chunk just before it. The native chunks run with caches and
// branch history the worklet left, so they take longer than native_blocks'
// chunks in a row; the worklet's chunks likewise.
struct Paired {
  std::vector<double> nat, mod, ratio;
  bool same = true;
  void add(const Timed& m, uint32_t native_hash) {
    if (m.native_ns <= 0) return;
    nat.push_back(m.native_ns);
    mod.push_back(m.ns);
    ratio.push_back(m.paired);
    same = same && m.native_hash == native_hash;
  }
  void print(double load0, const char* turns = "native chunk, worklet chunk, ...") const {
    if (nat.empty()) return;
    std::printf("  in turn on one core (%s), %zu runs: module/native median %.2f, minimum %.2f,"
                " maximum %.2f; native median %.0f min %.0f, module median %.0f min %.0f ns; native chunks' output %s;"
                " load %.1f-%.1f\n",
                turns, ratio.size(), median(ratio), *std::min_element(ratio.begin(), ratio.end()),
                *std::max_element(ratio.begin(), ratio.end()), median(nat), *std::min_element(nat.begin(), nat.end()),
                median(mod), *std::min_element(mod.begin(), mod.end()), same ? "identical" : "DIFFERS", load0, load_now());
  }
};

Timed native_blocks(const Script& s, int warm, int blocks) {
  auto core = native_core(s);
  auto block = [&] {
    core->process(128, 0);
    core->events.clear();
  };
  for (int b = 0; b < warm; b++) block();
  // Chunked as the driver does it, with no warm-up beyond `warm`: the
  // voices' state moves on with every block.
  const int per = std::max(1, (blocks + 14) / 15);
  Timed t;
  t.ns = mb::steady_ns([&](double) { for (int b = 0; b < per; b++) block(); }, per, 15, 0);
  t.hash = mb::kFnvBasis;
  for (int b = 0; b < 4; b++) {
    block();
    t.hash = mb::hash_floats(t.hash, core->out_l.data(), 128);
    t.hash = mb::hash_floats(t.hash, core->out_r.data(), 128);
  }
  t.ok = true;
  return t;
}

// ---- the song ----

constexpr int kGmPrograms[11] = {0, 4, 11, 16, 25, 33, 40, 48, 56, 73, 89};
constexpr int kNotesPerTrack = 768;      // eighths: 192 s
constexpr int kDrumNotes = 1560;         // sixteenths: 195 s
constexpr int kDrumPattern[8] = {36, 42, 38, 42, 36, 36, 38, 46};
struct SongNote {
  int track;
  double start, dur;
  int key, vel;
};

std::vector<SongNote> song_notes() {
  std::vector<SongNote> n;
  for (int t = 0; t < 11; t++)
    for (int i = 0; i < kNotesPerTrack; i++) n.push_back({t, i * 0.25, 0.25, 36 + (i * 7 + t * 5) % 48, 90});
  for (int i = 0; i < kDrumNotes; i++) n.push_back({11, i * 0.125, 0.125, kDrumPattern[i % 8], 100});
  return n;
}

double song_end(const std::vector<SongNote>& notes) {
  double e = 0;
  for (const SongNote& s : notes) e = std::max(e, s.start + s.dur);
  return e;
}

// With `working_eq`, each track's EQ lifts its mid band by 3 dB, so it
// processes every block and the chain copies the block into the effects'
// io buffer and back; at its defaults the EQ is skipped.
Script song_script(const std::vector<SongNote>& notes, bool working_eq = false) {
  std::string tracks = R"({"type":"tracks","tracks":[)";
  std::string load = R"({"type":"load","tracks":[)";
  Script s(2);
  s[1].f32.resize(12);
  for (int t = 0; t < 12; t++) {
    std::string id = "t" + std::to_string(t);
    std::string who = t < 11 ? R"("program":)" + std::to_string(kGmPrograms[t]) : R"("role":"drums","program":0)";
    tracks += std::string(t ? "," : "") + R"({"id":")" + id + R"(",)" + who + R"(,"chain":[{"id":"eq)" + id +
              R"(","kind":0,"enabled":true)" + (working_eq ? R"(,"params":[[4,3]])" : "") + "}]}";
    load += std::string(t ? "," : "") + R"({"id":")" + id + R"(",)" + who + R"(,"notes":{"$bin":)" +
            std::to_string(t) + "}}";
  }
  for (const SongNote& n : notes)
    s[1].f32[n.track].insert(s[1].f32[n.track].end(), {float(n.start), float(n.dur), float(n.key), float(n.vel)});
  s[0].text = tracks + "]}";
  s[1].text = load + "]}";
  char b[96];
  std::snprintf(b, sizeof b, R"({"type":"bounce","fromSec":0,"toSec":%.3f,"tail":1})", song_end(notes));
  s.push_back({b, {}});
  return s;
}

// A format-1 MIDI file of the notes: 480 ticks a beat at 120 bpm (960 a
// second); drums on GM's channel 10, so the pitched tracks skip it.
std::string midi_of(const std::vector<SongNote>& notes, const int* programs = kGmPrograms) {
  auto be32 = [](std::string& o, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) o += char((v >> s) & 0xff);
  };
  auto vlq = [](std::string& o, uint32_t v) {
    char b[5];
    int n = 0;
    b[n++] = char(v & 0x7f);
    while (v >>= 7) b[n++] = char(0x80 | (v & 0x7f));
    while (n) o += b[--n];
  };
  std::string f = "MThd";
  be32(f, 6);
  f += std::string("\0\1\0\15\1\xe0", 6);  // format 1, 13 tracks, 480 per beat
  std::string tempo;
  vlq(tempo, 0);
  tempo += std::string("\xff\x51\x03\x07\xa1\x20", 6);  // 500,000 µs a beat
  vlq(tempo, 0);
  tempo += std::string("\xff\x2f\x00", 3);
  f += "MTrk";
  be32(f, uint32_t(tempo.size()));
  f += tempo;
  for (int t = 0; t < 12; t++) {
    int ch = t < 9 ? t : (t < 11 ? t + 1 : 9);
    struct Ev {
      uint32_t tick;
      int on;
      int key, vel;
    };
    std::vector<Ev> ev;
    for (const SongNote& n : notes) {
      if (n.track != t) continue;
      uint32_t a = uint32_t(std::lround(n.start * 960)), b = uint32_t(std::lround((n.start + n.dur) * 960));
      ev.push_back({a, 1, n.key, n.vel});
      ev.push_back({b, 0, n.key, 0});
    }
    std::stable_sort(ev.begin(), ev.end(), [](const Ev& x, const Ev& y) {
      return x.tick != y.tick ? x.tick < y.tick : x.on < y.on;  // offs first at a tick
    });
    std::string tr;
    if (t < 11) {
      vlq(tr, 0);
      tr += char(0xc0 | ch);
      tr += char(programs[t]);
    }
    uint32_t last = 0;
    for (const Ev& e : ev) {
      vlq(tr, e.tick - last);
      last = e.tick;
      tr += char((e.on ? 0x90 : 0x80) | ch);
      tr += char(e.key);
      tr += char(e.vel);
    }
    vlq(tr, 0);
    tr += std::string("\xff\x2f\x00", 3);
    f += "MTrk";
    be32(f, uint32_t(tr.size()));
    f += tr;
  }
  return f;
}

std::string find_font() {
  for (const char* p : {"/usr/share/sounds/sf2/TimGM6mb.sf2", "/usr/share/sounds/sf3/MuseScore_General_Lite.sf3",
                        "/usr/share/sounds/sf2/FluidR3_GM.sf2"})
    if (access(p, R_OK) == 0) return p;
  return "";
}

// CPU seconds (user and system, all its threads) fluidsynth takes to write
// the file's render, or -1: CPU time, as for our two sides.
double fluid_seconds(const std::string& font, const std::string& midi_file, const std::string& options = "") {
  std::string out = midi_file + ".wav";
  std::string cmd = "fluidsynth -ni -q -F " + out + " -r 48000 -O float " + options + font + " " + midi_file +
                    " >/dev/null 2>&1";
  auto children = [] {
    rusage u{};
    getrusage(RUSAGE_CHILDREN, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + 1e-6 * double(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
  };
  double t0 = children();
  int rc = system(cmd.c_str());
  double s = children() - t0;
  unlink(out.c_str());
  return rc == 0 ? s : -1;
}

void song() {
  auto notes = song_notes();
  Script s = song_script(notes);
  double length = song_end(notes) + 1;
  std::printf("song: %zu notes, %.1f s with the tail\n", notes.size(), length);
  std::string font = find_font();
  char dir[] = "/tmp/marbulon-bench-XXXXXX";
  bool have_dir = mkdtemp(dir) != nullptr;
  std::string mid = std::string(dir) + "/song.mid", one = std::string(dir) + "/one.mid";
  if (have_dir) {
    std::string m = midi_of(notes);
    FILE* f = fopen(mid.c_str(), "wb");
    if (f) fwrite(m.data(), 1, m.size(), f), fclose(f);
    std::vector<SongNote> single = {{0, 0, 0.25, 60, 90}};
    m = midi_of(single);
    f = fopen(one.c_str(), "wb");
    if (f) fwrite(m.data(), 1, m.size(), f), fclose(f);
  }
  std::vector<double> nat, mod, fl;
  uint32_t nh = 0, mh = 0;
  bool same = true;
  const double load0 = load_now();
  Paired paired;
  for (int r = 0; r < runs(); r++) {
    Timed n = native_bounce(s);
    nat.push_back(length / (n.ns * 1e-9));
    nh = n.hash;
    Timed m = module_run(s, bounce_tail());
    if (m.ok) {
      mod.push_back(length / (m.ns * 1e-9));
      mh = m.hash;
      same = same && m.hash == n.hash && m.frames == n.frames;
      paired.add(m, n.hash);
    }
    if (!font.empty() && have_dir) {
      double a = fluid_seconds(font, mid), b = fluid_seconds(font, one);
      if (a > 0 && b > 0 && a > b) fl.push_back(length / (a - b));
    }
  }
  std::printf("  native        %7.1fx real time\n", median(nat));
  if (!mod.empty()) {
    std::printf("  engine.wasm   %7.1fx real time in V8  (output %s: %08x / %08x)\n", median(mod),
                same ? "identical" : "DIFFERS", nh, mh);
    compare(nat, mod, true, load0);
    paired.print(load0, "native bounce, worklet bounce");
  } else {
    std::printf("  engine.wasm   not run (node or engine.wasm missing)\n");
  }
  if (!fl.empty()) {
    double f = median(fl);
    std::printf("  fluidsynth    %7.1fx real time (%s, font load subtracted)\n", f, font.c_str());
    std::printf("  native/fluidsynth %.2f, module/fluidsynth %.2f\n", median(nat) / f,
                mod.empty() ? 0.0 : median(mod) / f);
  } else {
    std::printf("  fluidsynth    not run (fluidsynth or a GM font missing)\n");
  }
  if (have_dir) {
    unlink(mid.c_str());
    unlink(one.c_str());
    rmdir(dir);
  }
}

// ---- the song played in 128-frame blocks, as a page's worklet plays it ----

void played(bool working_eq) {
  auto notes = song_notes();
  Script s = song_script(notes, working_eq);
  s.back() = {R"({"type":"play","fromSec":0})", {}};
  constexpr int kWarm = 16, kBlocks = 3000;  // 8 s of the song's start
  std::vector<double> nat, mod;
  Paired paired;
  bool same = true, have_module = true;
  const double load0 = load_now();
  for (int r = 0; r < runs(); r++) {
    Timed n = native_blocks(s, kWarm, kBlocks);
    nat.push_back(n.ns);
    Timed m = module_run(s, blocks_tail(kWarm, kBlocks, working_eq ? "played-eq" : "played"));
    if (m.ok) {
      mod.push_back(m.ns);
      same = same && m.hash == n.hash;
      paired.add(m, n.hash);
    } else {
      have_module = false;
    }
  }
  std::printf("song played%s, %zu notes on 12 tracks, %d blocks of 128 frames (budget %.0f ns):\n",
              working_eq ? " with a working EQ on each track" : "", notes.size(), kBlocks, kBudgetNs);
  std::printf("  native        %8.0f ns a block\n", median(nat));
  if (have_module && !mod.empty()) {
    std::printf("  engine.wasm   %8.0f ns a block, %.2fx native  (output %s)\n", median(mod), median(mod) / median(nat),
                same ? "identical" : "DIFFERS");
    compare(nat, mod, false, load0);
    paired.print(load0);
  } else {
    std::printf("  engine.wasm   not run (node or engine.wasm missing)\n");
  }
}

// ---- voices per block ----

const char* kTracksSampler = R"({"type":"tracks","tracks":[{"id":"a","layers":[{"sf":"p"}]}]})";
const char* kPreset =
    R"({"type":"sfPreset","key":"p","zones":[{"id":"s","keyLo":0,"keyHi":127,"velLo":0,"velHi":127,"root":60,
        "scaleTune":100,"loop":1,"loopStart":1000,"loopEnd":40000,"filterHz":3000,"sustainDb":6}]})";

Script voices_script(bool sampler, int voices, int program = 0) {
  Script s;
  if (sampler) {
    std::vector<float> d(48000);
    for (size_t i = 0; i < d.size(); i++) d[i] = float(0.4 * std::sin(double(i) * 0.0576));
    s.push_back({R"({"type":"sfSample","id":"s","data":{"$bin":0},"rate":48000})", {d}});
    s.push_back({kPreset, {}});
  }
  s.push_back({sampler ? std::string(kTracksSampler)
                       : R"({"type":"tracks","tracks":[{"id":"a","program":)" + std::to_string(program) + "}]}",
               {}});
  for (int i = 0; i < voices; i++)
    s.push_back({R"({"type":"live","trackId":"a","pitch":)" + std::to_string(40 + i % 48) + R"(,"vel":100})", {}});
  return s;
}

const char* kBlocksTail = R"("mode":"blocks","warm":16,"blocks":200)";

// The largest count in [0, hi] whose block fits `budget` ns (binary search).
template <class F>
int most_voices(F block_ns, int hi, double budget) {
  if (block_ns(1) > budget) return 0;
  int lo = 1;
  while (lo < hi) {
    int mid = (lo + hi + 1) / 2;
    if (block_ns(mid) <= budget) lo = mid;
    else hi = mid - 1;
  }
  return lo;
}

// fluidsynth's cost of one voice in a 128-frame block: `pool` organ voices
// held for 10 s (its polyphony set to the pool, and more notes than that
// started at once, so exactly the pool sounds however many voices a note
// takes), less the same render of one note; µs a voice, or -1.
double fluid_voice_us(int pool, int run) {
  std::string font = find_font();
  char dir[] = "/tmp/marbulon-bench-XXXXXX";
  if (font.empty() || !mkdtemp(dir)) return -1;
  const double hold = 10;
  const int organ[11] = {16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16};
  std::vector<SongNote> many, one = {{0, 0, hold, 60, 100}};
  for (int t = 0; t < 11 && int(many.size()) <= pool; t++)
    for (int k = 12; k <= 108 && int(many.size()) <= pool; k++) many.push_back({t, 0, hold, k, 100});
  std::string a = std::string(dir) + "/many.mid", b = std::string(dir) + "/one.mid";
  for (auto [path, notes] : {std::pair{a, &many}, {b, &one}}) {
    std::string m = midi_of(*notes, organ);
    if (FILE* f = fopen(path.c_str(), "wb")) fwrite(m.data(), 1, m.size(), f), fclose(f);
  }
  const std::string poly = "-o synth.polyphony=" + std::to_string(pool) + " ";
  double sa = -1, sb = -1;
  if (int(many.size()) > pool) {  // the two in turn, the order changed every run
    if (run % 2) sb = fluid_seconds(font, b, poly);
    sa = fluid_seconds(font, a, poly);
    if (!(run % 2)) sb = fluid_seconds(font, b, poly);
  }
  unlink(a.c_str());
  unlink(b.c_str());
  rmdir(dir);
  if (!(sa > 0 && sb > 0 && sa > sb)) return -1;
  return (sa - sb) * 1e6 / (pool - 1) / (hold * 48000 / 128);
}

void voices(bool sampler) {
  const int pool = sampler ? 1024 : 512;
  const double third = kBudgetNs / 3;
  auto nat = [&](int v) { return native_blocks(voices_script(sampler, v), 16, 200).ns; };
  auto mod = [&](int v) { return module_run(voices_script(sampler, v), kBlocksTail).ns; };
  std::vector<double> np, mp, nfull, mfull, fluid;
  bool same = true, have_module = true;
  const double load0 = load_now();
  Paired paired;
  for (int r = 0; r < runs(); r++) {
    Timed n = native_blocks(voices_script(sampler, pool), 16, 200);
    Timed m = module_run(voices_script(sampler, pool), blocks_tail(16, 200, sampler ? "sampler" : "synth"));
    if (m.ok) paired.add(m, n.hash);
    if (sampler) {
      double f = fluid_voice_us(pool, r);
      if (f > 0) fluid.push_back(f);
    }
    nfull.push_back(n.ns);
    if (m.ok) {
      mfull.push_back(m.ns);
      same = same && m.hash == n.hash;
    } else {
      have_module = false;
    }
  }
  // The search is long, so once per side.
  int most_n = most_voices(nat, pool, third);
  int most_m = have_module ? most_voices(mod, pool, third) : -1;
  const char* what = sampler ? "sampler (looped, filtered)" : "piano synth (family 0)";
  std::printf("%s, %d voices in one 128-frame block (budget %.0f ns, a third %.0f ns):\n", what, pool, kBudgetNs, third);
  std::printf("  native        %8.0f ns a block, %6.3f us a voice; most in a third: %d\n", median(nfull),
              median(nfull) / pool / 1000, most_n);
  if (have_module)
    std::printf("  engine.wasm   %8.0f ns a block, %6.3f us a voice; most in a third: %d  (output %s)\n",
                median(mfull), median(mfull) / pool / 1000, most_m, same ? "identical" : "DIFFERS");
  if (have_module) {
    compare(nfull, mfull, false, load0);
    paired.print(load0);
  }
  if (!fluid.empty()) {
    const double f = median(fluid);
    std::printf("  fluidsynth    %8.0f ns a block, %6.3f us a voice (%d organ voices held, %s; one note subtracted)\n",
                f * pool * 1000, f, pool, find_font().c_str());
    std::printf("  a voice against fluidsynth's: native %.2f", median(nfull) / pool / 1000 / f);
    if (have_module) std::printf(", module %.2f", median(mfull) / pool / 1000 / f);
    std::printf("\n");
  } else if (sampler) {
    std::printf("  fluidsynth    not run (fluidsynth or a GM font missing)\n");
  }
}

// The native side of a blocks job for the Chromium driver, which starts it
// on the worklet thread's core: after `warm` blocks, each line in ("n")
// renders n blocks and answers the thread's CPU ns they took; "hash" renders
// 4 blocks and answers their hash, as native_blocks takes it.
int native_chunks(const std::string& name, int warm) {
  Script s;
  if (name == "played" || name == "played-eq") {
    s = song_script(song_notes(), name == "played-eq");
    s.back() = {R"({"type":"play","fromSec":0})", {}};
  } else if (name == "synth" || name == "sampler") {
    s = voices_script(name == "sampler", name == "sampler" ? 1024 : 512);
  } else if (name.rfind("program", 0) == 0) {  // 512 synth voices of another GM program
    s = voices_script(false, 512, std::atoi(name.c_str() + 7));
  } else {
    return 2;
  }
  auto core = native_core(s);
  auto block = [&] {
    core->process(128, 0);
    core->events.clear();
  };
  for (int b = 0; b < warm; b++) block();
  char line[64];
  while (std::fgets(line, sizeof line, stdin)) {
    if (std::string(line).rfind("hash", 0) == 0) {
      uint32_t h = mb::kFnvBasis;
      for (int b = 0; b < 4; b++) {
        block();
        h = mb::hash_floats(h, core->out_l.data(), 128);
        h = mb::hash_floats(h, core->out_r.data(), 128);
      }
      std::printf("%u\n", h);
    } else {
      const int n = std::atoi(line);
      const double t0 = mb::thread_cpu_ns();
      for (int b = 0; b < n; b++) block();
      std::printf("%.0f\n", mb::thread_cpu_ns() - t0);
    }
    std::fflush(stdout);
  }
  return 0;
}

// The native side of the song's bounce for the Chromium driver, which
// starts it on the worklet thread's core: each line in bounces the song
// and answers the CPU ns its steps took and the output's hash.
int native_bounces() {
  const Script s = song_script(song_notes());
  char line[64];
  while (std::fgets(line, sizeof line, stdin)) {
    const Timed t = native_bounce(s);
    std::printf("%.0f %u\n", t.ns, t.hash);
    std::fflush(stdout);
  }
  return 0;
}

// The same for an effect chain job of bench_dsp (its job file, as the
// Chromium driver got it, with MARBULON_NATIVE_PEER naming this program): the
// chain made and its first hashFrames hashed as bench_dsp does it; then
// each line "n" plays n blocks and answers their CPU ns, and "hash" answers
// the hash and the kinds' names.
int dsp_chunks(const char* job_file) {
  std::string job;
  if (FILE* f = fopen(job_file, "rb")) {
    char b[4096];
    size_t got;
    while ((got = fread(b, 1, sizeof b, f)) > 0) job.append(b, got);
    fclose(f);
  }
  auto number = [&](const char* key) { return mb::reply_number(job, key).value_or(0); };
  const auto n = uint32_t(number("block"));
  const auto hash_frames = uint32_t(number("hashFrames"));
  size_t at = job.find("\"chain\":[");
  if (n == 0 || n > dsp::kMaxBlock || at == std::string::npos) return 2;
  // [{"kind":k,"params":[[i,v],...]},...]
  mb::NativeChain chain(n);
  std::string names;
  const char* p = job.c_str() + at;
  while ((p = std::strstr(p, "\"kind\":"))) {
    char* e;
    const auto kind = uint32_t(std::strtoul(p + 7, &e, 10));
    const uint32_t h = chain.add(kind);
    names += (names.empty() ? "" : "+") + std::string(kind < dsp::kNumKinds ? dsp::DEVICE_KINDS[kind].id : "?");
    p = std::strstr(e, "\"params\":[");
    if (!p) return 2;
    p += 10;
    while (*p == '[' || *p == ',') {
      if (*p == ',') p++;
      if (*p != '[') break;
      const auto i = uint32_t(std::strtoul(p + 1, &e, 10));
      const float v = std::strtof(e + 1, &e);
      dsp::set_param(h, i, v);
      p = e + 1;  // past ']'
    }
  }
  const uint32_t hash = chain.play(hash_frames, true);
  char line[64];
  while (std::fgets(line, sizeof line, stdin)) {
    if (std::string(line).rfind("hash", 0) == 0) {
      std::printf("%u %s\n", hash, names.c_str());
    } else {
      const int blocks = std::atoi(line);
      const double t0 = mb::thread_cpu_ns();
      if (blocks > 0) chain.play(uint32_t(blocks) * n, false);
      std::printf("%.0f\n", mb::thread_cpu_ns() - t0);
    }
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--native-chunks") return native_chunks(argv[2], std::atoi(argv[3]));
  if (argc == 3 && std::string(argv[1]) == "--dsp-chunks") return dsp_chunks(argv[2]);
  if (argc == 2 && std::string(argv[1]) == "--native-bounce") return native_bounces();
  std::string only = argc > 1 ? argv[1] : "";
  if (only.empty() || only == "voices") {
    voices(false);
    voices(true);
  }
  if (only.empty() || only == "song") song();
  if (only.empty() || only == "played") played(false);
  if (only.empty() || only == "played" || only == "played-eq") played(true);
  return 0;
}
