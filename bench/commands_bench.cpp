// Cost of one Submit on the 12-track, 10,000-note song, in memory and in a
// project folder (with the real flushes), and the pieces it is made of.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>

#include "bench/bigsong.h"

#include "internal/commands/engine.h"
#include "internal/commands/shared.h"
#include "internal/project/codec.h"
#include "internal/project/ops.h"
#include "internal/project/validate.h"
#include "internal/store/dir.h"

namespace c = marbulon::commands;
namespace p = marbulon::project;

namespace {

// Builds a new song on each call, so no benchmark sees another's edits.
p::Project Big() { return marbulon::bench::BigSong(); }

// A fader move on one track: touches that whole track, like SetMix.
class Fader : public c::Kind<Fader> {
 public:
  std::string track;
  double volume = 0;
  bool coalesce = true;
  std::string_view Type() const override { return "SetMix"; }
  // Sets the volume on the track whose ID matches and reports that track's region. An unknown ID
  // changes nothing yet still returns the region, so callers here must name a track that BigSong
  // makes.
  c::Result<std::vector<p::Region>> apply(p::Project& pr, const c::Actor&) override {
    for (auto& t : pr.Tracks)
      if (t.ID == track) t.Mix.Volume = volume;
    return c::trackRegion(track);
  }
  c::Status check(const p::Project&, const c::Actor&) override { return {}; }
  void prepare(c::IDSource&) override {}
  bool rebaseSafe() const override { return true; }
  c::TouchSet touches(const p::Project&) const override { return c::TouchSet{}.track(track); }
  // Moves on the same track share one key, such as "mix:track3".
  std::string coalesceKey() const override { return coalesce ? "mix:" + track : ""; }
};
// The record is built once, on the first call, and reused. It lists trackId and volume only, so
// coalesce isn't among the fields encoded.
const marbulon::base::json::Record<Fader>& JsonRecord(const Fader*) {
  static const marbulon::base::json::Record<Fader> r("commands.SetMix", {
      marbulon::base::json::F<&Fader::track>("trackId"),
      marbulon::base::json::F<&Fader::volume>("volume"),
  });
  return r;
}

using Counter = marbulon::bench::CountingIDs;

std::string TempFolder() { return marbulon::bench::TempFolder("commands-bench"); }

// Shared body of the two Submit benchmarks. The song, engine and optional folder are set up before
// the loop, so only making the command and submitting it are timed. With folder set, the engine
// also gets a FolderSink; without it there is no sink, and the gap between the two results is the
// sink's cost.
void Submit(benchmark::State& state, bool folder) {
  std::string dirPath;
  std::vector<c::Option> opts;
  std::unique_ptr<c::Engine> e;
  if (folder) {
    dirPath = TempFolder();
    auto d = marbulon::store::Dir::Prepare(dirPath);
    if (!d) abort();
    auto dir = std::make_shared<marbulon::store::Dir>(std::move(*d));
    e = c::NewEngine(Big(), std::make_shared<Counter>(), c::SystemClock(), c::WithSink(c::FolderSink(dir)));
  } else {
    e = c::NewEngine(Big(), std::make_shared<Counter>(), c::SystemClock());
  }
  int i = 0;
  for (auto _ : state) {
    auto f = std::make_shared<Fader>();
    f->track = "track3";
    // Runs from 0.00 to 0.99 and wraps at pass 100, so consecutive submits differ in volume.
    f->volume = (i++ % 100) / 100.0;
    // Passing the engine's current revision each time keeps every command based on the latest
    // state.
    auto r = e->Submit("", e->Rev(), c::kUser, f);
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
  if (folder) std::filesystem::remove_all(dirPath);
}
void BM_SubmitMemory(benchmark::State& s) { Submit(s, false); }
void BM_SubmitFolder(benchmark::State& s) { Submit(s, true); }
BENCHMARK(BM_SubmitMemory)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SubmitFolder)->Unit(benchmark::kMicrosecond);

// The pieces.
void BM_Validate(benchmark::State& state) {
  // Built outside the loop, so only validation is timed.
  p::Project pr = Big();
  for (auto _ : state) benchmark::DoNotOptimize(p::Validate(pr));
}
BENCHMARK(BM_Validate)->Unit(benchmark::kMicrosecond);

// Times two captures per pass, the pair an entry holds as Before and After. The set names track3,
// which has 8 clips of 104 notes, 832 in all.
void BM_CaptureBeforeAndAfter(benchmark::State& state) {
  p::Project pr = Big();
  c::TouchSet set = c::TouchSet{}.track("track3");
  for (auto _ : state) {
    auto a = c::capture(pr, set);
    auto b = c::capture(pr, set);
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(b);
  }
}
BENCHMARK(BM_CaptureBeforeAndAfter)->Unit(benchmark::kMicrosecond);

// Makes a log entry by hand for the encoding benchmarks. The command is stored but not applied, so
// Before and After are captured from the same unchanged project and differ only in being separate
// snapshots.
c::Entry OneEntry(const p::Project& pr) {
  c::Entry en;
  en.Rev = 1;
  en.At = std::chrono::system_clock::now();
  auto f = std::make_shared<Fader>();
  f->track = "track3";
  f->volume = 0.5;
  en.Env = c::Envelope{"01HZX", 0, c::kUser, f, ""};
  c::TouchSet set = c::TouchSet{}.track("track3");
  en.Before = std::make_shared<const c::Snapshot>(c::capture(pr, set));
  en.After = std::make_shared<const c::Snapshot>(c::capture(pr, set));
  en.Regions = c::trackRegion("track3");
  return en;
}

void BM_EncodeEntry(benchmark::State& state) {
  p::Project pr = Big();
  c::Entry en = OneEntry(pr);
  size_t bytes = 0;
  for (auto _ : state) {
    auto line = c::MarshalEntry(en);
    // Kept from the last pass for the line_bytes counter; the entry doesn't change between passes,
    // so one size stands for them all.
    bytes = line->size();
    benchmark::DoNotOptimize(line);
  }
  state.counters["line_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EncodeEntry)->Unit(benchmark::kMicrosecond);

void BM_AppendLine(benchmark::State& state) {
  p::Project pr = Big();
  // Encoded once, ahead of the loop, so that the result covers the append without the encoding
  // that BM_EncodeEntry measures.
  std::string line = *c::MarshalEntry(OneEntry(pr));
  std::string dirPath = TempFolder();
  marbulon::store::Dir d(dirPath);
  for (auto _ : state)
    if (!d.AppendLine(line)) state.SkipWithError("append failed");
  std::filesystem::remove_all(dirPath);
}
BENCHMARK(BM_AppendLine)->Unit(benchmark::kMicrosecond);

void BM_EncodeProject(benchmark::State& state) {
  p::Project pr = Big();
  size_t bytes = 0;
  for (auto _ : state) {
    auto t = p::Encode(pr);
    bytes = t->size();
    benchmark::DoNotOptimize(t);
  }
  // Reports the encoded size beside the time, so a change in speed can be told from a change in
  // output size.
  state.counters["project_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EncodeProject)->Unit(benchmark::kMicrosecond);

// Encodes inside the loop, so each pass covers encoding plus saving; subtract BM_EncodeProject's
// time to estimate the save alone.
void BM_SaveProject(benchmark::State& state) {
  p::Project pr = Big();
  std::string dirPath = TempFolder();
  marbulon::store::Dir d(dirPath);
  for (auto _ : state) {
    auto t = p::Encode(pr);
    if (!d.SaveBytes(*t)) state.SkipWithError("save failed");
  }
  std::filesystem::remove_all(dirPath);
}
BENCHMARK(BM_SaveProject)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
