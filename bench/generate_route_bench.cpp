// POST /api/generate (8 bars of drums, three variants) beside a MoveClip
// through POST /api/commands, on a project folder served over loopback
// (a 16-bar sketch, or with GEN_SONG=big the 12-track, 10,000-note song):
// the median request time of each, as the client sees it. Generation should
// cost no more than twice an ordinary edit.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bigsong.h"
#include "internal/commands/engine.h"
#include "internal/project/ops.h"
#include "internal/server/listener.h"
#include "internal/server/server.h"
#include "internal/server/testclient.h"
#include "internal/store/dir.h"

namespace {

using namespace marbulon;
namespace fs = std::filesystem;

project::Project sketch() {
  project::Project p = project::New("Sketch");
  project::Track t;
  t.ID = "track0";
  t.Name = "Keys";
  t.Role = "keys";
  t.Instrument = project::DefaultInstrument("keys");
  project::Clip c;
  c.ID = "track0-clip0";
  c.Len = 16 * 3840;
  c.Origin = "human";
  for (int n = 0; n < 128; ++n) c.Notes.push_back({n * 480, 400, 48 + (n * 5) % 36, 80, {}});
  t.Clips.push_back(c);
  p.Tracks.push_back(t);
  const char* chords[] = {"C", "Am", "F", "G"};
  for (int b = 0; b < 16; ++b) p.Chords.push_back({b * 3840, 3840, chords[b % 4], "user"});
  return p;
}

struct Served {
  fs::path dir;
  std::shared_ptr<server::Server> srv;
  std::unique_ptr<server::Listener> l;
  std::string addr;

  Served() {
    dir = fs::temp_directory_path() / ("generate-route-bench-" + std::to_string(getpid()));
    fs::remove_all(dir);
    // GEN_SONG=big: the 12-track, 10,000-note song; else a 16-bar sketch
    // of one keys part.
    const char* song = getenv("GEN_SONG");
    project::Project p = song && std::string(song) == "big" ? bench::BigSong() : sketch();
    project::Track d;
    d.ID = "drums";
    d.Name = "Drums";
    d.Role = "drums";
    d.Instrument = project::DefaultInstrument("drums");
    p.Tracks.push_back(d);
    auto made = store::Dir::Create(dir.string(), p);
    auto sink = commands::FolderSink(std::make_shared<store::Dir>(std::move(*made)));
    server::Options o;
    o.Engine = std::shared_ptr<commands::Engine>(commands::NewEngine(
        std::move(p), std::make_shared<bench::CountingIDs>(), commands::SystemClock(), commands::WithSink(sink)));
    srv = server::Server::New(std::move(o));
    l = std::move(*server::Listener::Listen("127.0.0.1:0"));
    addr = l->Addr();
    srv->SetListenAddr(addr);
    auto s = srv;
    l->Serve(srv->handler(), [s](std::string_view m, std::string_view q) { return s->bodyLimit(m, q); }, 2);
  }
  ~Served() {
    (void)l->Shutdown(std::chrono::seconds(2));
    fs::remove_all(dir);
  }
};

// after: an untimed request that undoes what the timed one left behind.
void run(benchmark::State& st, const std::function<std::string(int64_t)>& body, const std::string& target,
         const std::function<std::string(int64_t)>& after = nullptr) {
  Served s;
  std::vector<double> ms;
  int64_t i = 0;
  for (auto _ : st) {
    const std::string b = body(i++);
    auto t0 = std::chrono::steady_clock::now();
    auto rep = server::testing::request(s.addr, "POST", target, b);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (rep.status != 200) st.SkipWithError(rep.body.c_str());
    if (after) {
      st.PauseTiming();
      rep = server::testing::request(s.addr, "POST", "/api/commands", after(i - 1));
      if (rep.status != 200) st.SkipWithError(rep.body.c_str());
      st.ResumeTiming();
    }
  }
  std::sort(ms.begin(), ms.end());
  if (!ms.empty()) st.counters["p50_ms"] = ms[ms.size() / 2];
}

// GEN_ITERATIONS: requests per route (200).
int64_t iterations() {
  const char* n = getenv("GEN_ITERATIONS");
  return n ? std::stoll(n) : 200;
}

// GEN_COUNT overrides the three variants, to see what the reply's size costs.
std::string count() {
  const char* c = getenv("GEN_COUNT");
  return c ? c : "3";
}

void BM_PostGenerateDrums8Bars(benchmark::State& st) {
  run(st, [](int64_t i) {
    const int64_t start = (i % 2) * 8 * 3840;
    return R"({"slot":{"trackId":"drums","startTick":)" + std::to_string(start) + R"(,"endTick":)" +
           std::to_string(start + 8 * 3840) + R"(},"generator":"drums/pattern","seed":)" + std::to_string(i + 1) +
           R"(,"count":)" + count() + "}";
  }, "/api/generate", [](int64_t i) {
    // Staged variants pile up in the pending clip otherwise, and every save
    // grows with them; a user keeps or discards them.
    const int64_t start = (i % 2) * 8 * 3840;
    return R"({"baseRev":-1,"type":"DiscardVariants","cmd":{"slot":{"trackId":"drums","startTick":)" +
           std::to_string(start) + R"(,"endTick":)" + std::to_string(start + 8 * 3840) + "}}}";
  });
}
BENCHMARK(BM_PostGenerateDrums8Bars)->Iterations(iterations())->Unit(benchmark::kMillisecond);

void BM_PostMoveClip(benchmark::State& st) {
  run(st, [](int64_t i) {
    return R"({"baseRev":-1,"type":"MoveClip","cmd":{"clipId":"track0-clip0","start":)" +
           std::to_string((i % 2) * 3840 * 128) + "}}";
  }, "/api/commands");
}
BENCHMARK(BM_PostMoveClip)->Iterations(iterations())->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
