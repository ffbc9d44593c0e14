// The playback schedule of the whole 12-track, 10,000-note song beside the
// reply of GET /api/project encoded from scratch: the client fetches the
// schedule after every change while playing, so building and encoding it
// should cost no more than half as much again as the project reply. The
// build alone is what runs under the engine's lock.
//
// The song gets what makes the schedule work hardest: swing and humanize on
// half the tracks, a tempo ramp, a meter change and key changes.
#include <benchmark/benchmark.h>

#include "internal/base/json.h"
#include "internal/fixture/fixture.h"
#include "internal/midi/gm.h"
#include "internal/project/codec.h"
#include "internal/server/schedule.h"
#include "internal/server/server.h"

namespace {

using namespace marbulon;

const project::Project& song() {
  static const project::Project p = [] {
    project::Project s = fixture::Synthetic(12, 10000);
    s.TempoMap = std::vector<project::TempoEvent>{{0, 100, true}, {3840 * 16, 132, false}};
    s.MeterMap = std::vector<project::MeterEvent>{{0, 4, 4}, {3840 * 32, 6, 8}};
    s.Keys = {{0, "D", "minor", "user"}, {3840 * 24, "F", "major", "user"}, {3840 * 40, "A", "dorian", "user"}};
    for (size_t i = 0; i < s.Tracks.size(); i += 2) s.Tracks[i].Feel = {0.5, 480, 0.3};
    return s;
  }();
  return p;
}

void BM_ScheduleBuild(benchmark::State& st) {
  for (auto _ : st) {
    auto s = server::BuildSchedule(song(), 0, 0, "");
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_ScheduleBuild)->Unit(benchmark::kMillisecond);

void BM_ScheduleBuildEncode(benchmark::State& st) {
  size_t bytes = 0;
  for (auto _ : st) {
    auto s = server::BuildSchedule(song(), 0, 0, "");
    auto text = base::json::Marshal(*s);
    bytes = text->size();
    benchmark::DoNotOptimize(text);
  }
  st.counters["bytes"] = double(bytes);
}
BENCHMARK(BM_ScheduleBuildEncode)->Unit(benchmark::kMillisecond);

void BM_ProjectReplyEncode(benchmark::State& st) {
  size_t bytes = 0;
  for (auto _ : st) {
    std::string out;
    base::json::Writer w(out);
    w.BeginObject();
    w.Key("project");
    base::json::Encode(w, song());
    w.Key("timing");
    server::writeTiming(w, song());
    w.Key("chatEnabled");
    w.Bool(false);
    w.Key("gm");
    w.BeginArray();
    for (int i = 0; i < 128; ++i) w.String(midi::ProgramName(i));
    w.EndArray();
    w.EndObject();
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  st.counters["bytes"] = double(bytes);
}
BENCHMARK(BM_ProjectReplyEncode)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
