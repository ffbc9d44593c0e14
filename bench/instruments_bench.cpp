// The instrument library and its routes over the packaged GM fonts: the
// first List of a fresh library (every font opened) and later ones (cache
// hits), with the bytes read from disk and the memory the opened fonts
// hold; the piano and drum-kit preset documents; every piano sample served
// over loopback; and Read of 16 MiB of dense pitch-wheel data.
// bench/instruments_peers.sh times fluidsynth loading the same fonts.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "internal/midi/smftest.h"
#include "internal/midi/song.h"
#include "internal/server/instruments.h"
#include "internal/server/testclient.h"
#include "internal/server/listener.h"
#include "internal/sfont/library.h"

namespace {

using namespace marbulon;

// The captures below pick fonts by index, so reordering this array would put figures under the
// wrong label. BM_PresetDocument opens index 0 whatever its argument.
const char* kFonts[] = {"/usr/share/sounds/sf2/FluidR3_GM.sf2", "/usr/share/sounds/sf2/TimGM6mb.sf2",
                        "/usr/share/sounds/sf3/MuseScore_General_Lite.sf3"};

// Bytes this process has read through read(2) and friends so far.
int64_t bytesRead() {
  std::ifstream io("/proc/self/io");
  std::string key;
  int64_t v = 0;
  // The text is pairs such as "rchar: 5120", so taking two tokens at a time keeps labels and
  // values in step. An unreadable file gives 0. Reads answered from the page cache count too.
  while (io >> key >> v)
    if (key == "rchar:") return v;
  return 0;
}
// Resident memory now, from a line such as "VmRSS:   5120 kB": substr(6) drops the label, stoll
// skips the blanks and stops at the unit. 0 when the line is absent.
int64_t rssKiB() {
  std::ifstream st("/proc/self/status");
  std::string line;
  while (std::getline(st, line))
    if (line.starts_with("VmRSS:")) return std::stoll(line.substr(6));
  return 0;
}

// Cold means a new library object in each pass; the kernel's page cache is left as it is. Both
// counters keep the last pass's difference, not a sum.
void BM_ListCold(benchmark::State& st, const char* path) {
  if (!std::ifstream(path)) return st.SkipWithError("font missing");
  int64_t bytes = 0, rss = 0;
  for (auto _ : st) {
    const int64_t b0 = bytesRead(), r0 = rssKiB();
    auto lib = std::make_shared<sfont::Library>("", path);
    auto list = lib->List();
    benchmark::DoNotOptimize(list);
    bytes = bytesRead() - b0;
    // Taken while lib and list are still alive, so that the difference takes in what they hold.
    // Freeing lib comes afterwards, off the clock.
    rss = rssKiB() - r0;
    st.PauseTiming();
    lib.reset();
    st.ResumeTiming();
  }
  st.counters["bytes_read"] = static_cast<double>(bytes);
  st.counters["font_KiB"] = static_cast<double>(rss);
  st.counters["file_bytes"] = static_cast<double>(std::filesystem::file_size(path));
}
BENCHMARK_CAPTURE(BM_ListCold, FluidR3, kFonts[0])->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ListCold, TimGM6mb, kFonts[1])->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ListCold, MuseScoreLite, kFonts[2])->Unit(benchmark::kMillisecond);

void BM_ListWarm(benchmark::State& st, const char* path) {
  if (!std::ifstream(path)) return st.SkipWithError("font missing");
  sfont::Library lib("", path);
  (void)lib.List();
  for (auto _ : st) benchmark::DoNotOptimize(lib.List());
}
BENCHMARK_CAPTURE(BM_ListWarm, FluidR3, kFonts[0])->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ListWarm, MuseScoreLite, kFonts[2])->Unit(benchmark::kMicrosecond);

// Bank 0 gives the piano and 128 the kit. The font is opened before the loop, so the time is that
// of building the document alone.
void BM_PresetDocument(benchmark::State& st, int64_t bank) {
  auto f = sfont::Open(kFonts[0]);
  if (!f) return st.SkipWithError("font missing");
  const sfont::Preset* p = f->Preset(bank, 0);
  size_t size = 0;
  for (auto _ : st) {
    auto doc = sfont::PresetDocument(*f, *p);
    size = doc->size();
    benchmark::DoNotOptimize(doc);
  }
  st.counters["zones"] = static_cast<double>(p->Zones.size());
  st.counters["json_bytes"] = static_cast<double>(size);
}
BENCHMARK_CAPTURE(BM_PresetDocument, FluidR3Piano, 0)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_PresetDocument, FluidR3Kit, 128)->Unit(benchmark::kMicrosecond);

// Every sample of the piano preset, one request each on a fresh connection.
void BM_ServePianoSamples(benchmark::State& st, const char* path) {
  if (!std::ifstream(path)) return st.SkipWithError("font missing");
  auto lib = std::make_shared<sfont::Library>("", path);
  server::Options o;
  o.Instruments = lib;
  auto srv = server::Server::New(std::move(o));
  // Port 0 lets the kernel choose a free port, so the real address must be read back before the
  // server and the requests can use it.
  auto listened = server::Listener::Listen("127.0.0.1:0");
  if (!listened) return st.SkipWithError("listen failed");
  auto& l = *listened;
  const std::string addr = l->Addr();
  srv->SetListenAddr(addr);
  l->Serve(srv->handler(), [srv](std::string_view m, std::string_view p) { return srv->bodyLimit(m, p); }, 4);
  auto f = lib->Font("gm");
  // Zones may share a sample. The set drops repeats: zones with samples 5, 5 and 6 cost two
  // requests a pass.
  std::set<int64_t> used;
  for (const auto& z : (*f)->Preset(0, 0)->Zones) used.insert(z.Sample);
  int64_t bytes = 0;
  for (auto _ : st)
    for (int64_t i : used) {
      auto r = server::testing::request(addr, "GET", "/api/instruments/gm/samples/" + std::to_string(i));
      if (r.status != 200) return st.SkipWithError("sample request failed");
      bytes += static_cast<int64_t>(r.body.size());
    }
  // bytes is already summed over the passes, so it is not multiplied by the iteration count.
  st.SetBytesProcessed(bytes);
  st.counters["samples"] = static_cast<double>(used.size());
  (void)l->Shutdown(std::chrono::seconds(2));
}
BENCHMARK_CAPTURE(BM_ServePianoSamples, FluidR3, kFonts[0])->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ServePianoSamples, MuseScoreLite, kFonts[2])->Unit(benchmark::kMillisecond);

// 16 MiB of pitch wheel under one long note per channel, made here.
const std::string& DenseWheel() {
  static const std::string f = [] {
    using namespace midi::smftest;
    std::vector<std::string> tracks;
    for (int c = 0; c < 4; c++) {
      std::string body = Ev(0, {0x90 | c, 60, 100});
      // 16 MiB over 4 tracks, at 4 bytes an event (one of delta time, three of message), is
      // 1,048,576 events a track.
      for (int i = 0; i < 16 * 1024 * 1024 / 4 / 4; i++) {
        // Stays between 4192 and 12192 around the centre 8192, inside the wheel's 14 bits. The low
        // 7 bits go out first: 8192 becomes 0 and 64.
        const int v = 8192 + static_cast<int>(4000 * std::sin(i / 50.0));
        body += Ev(1, {0xE0 | c, v & 0x7F, v >> 7});
      }
      body += Ev(1, {0x80 | c, 60, 0}) + Meta(0, 0x2F, "");
      tracks.push_back(Chunk("MTrk", body));
    }
    return Header(1, 4, 960) + tracks[0] + tracks[1] + tracks[2] + tracks[3];
  }();
  return f;
}

void BM_ReadDenseWheel(benchmark::State& st) {
  const std::string& f = DenseWheel();
  for (auto _ : st) benchmark::DoNotOptimize(midi::Read(f));
  st.SetBytesProcessed(st.iterations() * static_cast<int64_t>(f.size()));
}
BENCHMARK(BM_ReadDenseWheel)->Unit(benchmark::kMillisecond);

struct dump {
  // Runs before main, so the file is written whichever benchmarks are selected. With the variable
  // unset, DenseWheel is not built here.
  dump() {
    if (const char* p = std::getenv("MARBULON_BENCH_WHEEL_SMF")) std::ofstream(p, std::ios::binary) << DenseWheel();
  }
} dumpOnce;

}  // namespace

BENCHMARK_MAIN();
