// The whole-song and selection kinds on the 12-track, 10,000-note song:
// Submit in a project folder with the real flushes, and its pieces (apply,
// capture, validate, entry encoding, append, save), beside one project.json
// rewrite with its flush, the yardstick. Each timed Submit is undone
// outside the timing so every iteration edits the same song.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>

#include "bench/bigsong.h"
#include "internal/commands/engine.h"
#include "internal/commands/range_kinds.h"
#include "internal/project/codec.h"
#include "internal/project/validate.h"
#include "internal/store/dir.h"

namespace c = marbulon::commands;
namespace p = marbulon::project;
namespace json = marbulon::base::json;

namespace {

using Counter = marbulon::bench::CountingIDs;

// The benchmarks that write to disk take their folder from here and each removes it again after
// its loop.
std::string TempFolder() { return marbulon::bench::TempFolder("commands-kinds-bench"); }

// The body is a function rather than fixed text because some commands must name track or clip ids,
// which are known only once a song is at hand.
struct Case {
  const char* type;
  std::function<std::string(const p::Project&)> body;
};

// Ticks in one bar. The bodies multiply it, so 16 * kBar is tick 61440.
constexpr int64_t kBar = 3840;

// Builds a JSON array of strings: a and b give ["a","b"], and no ids give []. The ids go in
// unescaped, so they must hold no quotes, backslashes or control characters.
std::string list(const std::vector<std::string>& ids) {
  std::string out = "[";
  for (size_t i = 0; i < ids.size(); ++i) out += (i ? ",\"" : "\"") + ids[i] + "\"";
  return out + "]";
}
std::vector<std::string> allTracks(const p::Project& pr) {
  std::vector<std::string> ids;
  for (const auto& t : pr.Tracks) ids.push_back(t.ID);
  return ids;
}

// The static table is built on the first call and lives until the program ends, so references to
// its cases stay valid.
const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      {"InsertTime", [](const p::Project&) { return "{\"at\":" + std::to_string(16 * kBar) + ",\"bars\":1}"; }},
      {"DeleteTime",
       [](const p::Project&) {
         // One bar, from tick 61440 to tick 65280.
         return "{\"startTick\":" + std::to_string(16 * kBar) + ",\"endTick\":" + std::to_string(17 * kBar) + "}";
       }},
      {"DuplicateSection", [](const p::Project&) { return std::string(R"({"sectionId":"sec1"})"); }},
      {"StretchClips",
       [](const p::Project& pr) {
         // Takes every clip of the sixth track, so the song must have at least six tracks.
         std::vector<std::string> ids;
         for (const auto& cl : pr.Tracks[5].Clips) ids.push_back(cl.ID);
         return "{\"clipIds\":" + list(ids) + ",\"factor\":0.5}";
       }},
      {"MoveRange",
       [](const p::Project& pr) {
         // Moves bars 0 to 4 of every track, ticks 0 to 15360, later by 200 bars, which is 768000
         // ticks.
         return "{\"trackIds\":" + list(allTracks(pr)) + ",\"start\":0,\"end\":" + std::to_string(4 * kBar) +
                ",\"delta\":" + std::to_string(200 * kBar) + "}";
       }},
      {"PasteClips",
       [](const p::Project& pr) {
         // The paste carries the copied material in its own body, so the body is built from a real
         // copy of the song instead of being written out by hand.
         auto copy = c::CopyRange(pr, allTracks(pr), kBar, 3 * kBar);
         if (!copy) abort();
         c::PasteClips paste;
         paste.At = 200 * kBar;
         paste.Len = copy->Len;
         paste.Tracks = *copy->Tracks;
         return *c::BodyJSON(paste);
       }},
  };
  return cases;
}

// Every call makes a new command, so no two iterations share one. A body that does not decode ends
// the program, since no figure for that case would mean anything.
std::shared_ptr<c::Command> Decode(const Case& k, const std::string& body) {
  auto cmd = c::DecodeCommand(k.type, body);
  if (!cmd) abort();
  return std::shared_ptr<c::Command>(std::move(*cmd));
}

// The entry and the changed song of one application, made outside timing.
struct Applied {
  c::Entry entry;
  p::Project after;
};
// Apply edits pr in place, which is why the same variable is returned as the changed song. The
// body and the revision are both read from pr before that edit.
Applied ApplyOnce(const Case& k) {
  p::Project pr = marbulon::bench::BigSong();
  Counter ids;
  c::Envelope env{"", pr.Rev, c::kUser, Decode(k, k.body(pr)), ""};
  auto e = c::Apply(pr, ids, std::chrono::system_clock::now(), std::move(env));
  if (!e) abort();
  return {std::move(*e), std::move(pr)};
}

void Submit(benchmark::State& state, const Case& k) {
  std::string dirPath = TempFolder();
  auto d = marbulon::store::Dir::Prepare(dirPath);
  if (!d) abort();
  auto dir = std::make_shared<marbulon::store::Dir>(std::move(*d));
  auto e = c::NewEngine(marbulon::bench::BigSong(), std::make_shared<Counter>(), c::SystemClock(),
                        c::WithSink(c::FolderSink(dir)));
  // Built once from the untouched song. It stays usable in every iteration because the Undo below
  // takes each edit back before the next one.
  const std::string body = k.body(e->Snapshot());
  for (auto _ : state) {
    state.PauseTiming();
    auto cmd = Decode(k, body);
    state.ResumeTiming();
    // The revision is read from the engine for each command, since the previous edit and its undo
    // may have moved it on.
    auto r = e->Submit("", e->Rev(), c::kUser, cmd);
    state.PauseTiming();
    if (!r) state.SkipWithError(r.error().message().c_str());
    if (!e->Submit("", e->Rev(), c::kUser, c::newCommand("Undo"))) state.SkipWithError("undo failed");
    state.ResumeTiming();
  }
  std::filesystem::remove_all(dirPath);
}

// Times apply alone. Each iteration gets its own copy of the song, because apply changes it, and a
// new id source, so ids are handed out from the same starting point every time.
void ApplyPiece(benchmark::State& state, const Case& k) {
  const p::Project base = marbulon::bench::BigSong();
  const std::string body = k.body(base);
  for (auto _ : state) {
    state.PauseTiming();
    p::Project pr = base;
    auto cmd = Decode(k, body);
    Counter ids;
    // Runs prepare, then check, then apply; the first two stay outside the timing.
    cmd->prepare(ids);
    if (!cmd->check(pr, c::kUser)) state.SkipWithError("check failed");
    state.ResumeTiming();
    auto r = cmd->apply(pr, c::kUser);
    benchmark::DoNotOptimize(r);
  }
}

// The touch set is worked out once, on the song before any edit. Capture takes that song as const,
// so the loop needs no copy and no pauses.
void CapturePiece(benchmark::State& state, const Case& k) {
  const p::Project pr = marbulon::bench::BigSong();
  const c::TouchSet set = Decode(k, k.body(pr))->touches(pr);
  for (auto _ : state) {
    auto s = c::capture(pr, set);
    benchmark::DoNotOptimize(s);
  }
}

// Validates the song as the command left it, not the one it started from.
void ValidatePiece(benchmark::State& state, const Case& k) {
  const Applied a = ApplyOnce(k);
  for (auto _ : state) benchmark::DoNotOptimize(p::Validate(a.after));
}

void EncodePiece(benchmark::State& state, const Case& k) {
  const Applied a = ApplyOnce(k);
  size_t bytes = 0;
  for (auto _ : state) {
    auto line = c::MarshalEntry(a.entry);
    bytes = line->size();
    benchmark::DoNotOptimize(line);
  }
  // The two sizes side by side show how much an appended entry writes compared with a whole
  // project file.
  state.counters["line_bytes"] = static_cast<double>(bytes);
  state.counters["project_bytes"] = static_cast<double>(p::Encode(a.after)->size());
}

void AppendPiece(benchmark::State& state, const Case& k) {
  // Encoded once before the loop, so only the append is timed. The same line is added again in
  // each iteration, so the file keeps growing during the run.
  const std::string line = *c::MarshalEntry(ApplyOnce(k).entry);
  std::string dirPath = TempFolder();
  marbulon::store::Dir d(dirPath);
  // As the folder's writer appends it: the line is the writer's own.
  for (auto _ : state)
    if (!d.AppendWrittenLine(line)) state.SkipWithError("append failed");
  std::filesystem::remove_all(dirPath);
}

// Encoding is inside the loop, so the figure covers both encoding and saving, as in the yardstick.
// The two differ only in the song: edited here, untouched there.
void SavePiece(benchmark::State& state, const Case& k) {
  const Applied a = ApplyOnce(k);
  std::string dirPath = TempFolder();
  marbulon::store::Dir d(dirPath);
  for (auto _ : state) {
    auto t = p::Encode(a.after);
    if (!d.SaveBytes(*t)) state.SkipWithError("save failed");
  }
  std::filesystem::remove_all(dirPath);
}

// The yardstick: one rewrite of project.json with its flush.
void BM_ProjectRewrite(benchmark::State& state) {
  const p::Project pr = marbulon::bench::BigSong();
  std::string dirPath = TempFolder();
  marbulon::store::Dir d(dirPath);
  size_t bytes = 0;
  for (auto _ : state) {
    auto t = p::Encode(pr);
    bytes = t->size();
    if (!d.SaveBytes(*t)) state.SkipWithError("save failed");
  }
  state.counters["project_bytes"] = static_cast<double>(bytes);
  std::filesystem::remove_all(dirPath);
}

}  // namespace

// Registers seven benchmarks for each of the six cases, plus the two yardstick runs, 44 in all.
// Names take the form InsertTime/Submit, so a filter can pick out one command or one piece.
int main(int argc, char** argv) {
  // The yardstick runs first and last: large buffers cost page faults until
  // the allocator has seen some, so the two readings bracket it.
  benchmark::RegisterBenchmark("ProjectRewrite/first", BM_ProjectRewrite)->Unit(benchmark::kMicrosecond);
  for (const Case& k : Cases()) {
    const std::string n = k.type;
    benchmark::RegisterBenchmark((n + "/Submit").c_str(), Submit, k)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark((n + "/apply").c_str(), ApplyPiece, k)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark((n + "/capture").c_str(), CapturePiece, k)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark((n + "/validate").c_str(), ValidatePiece, k)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark((n + "/encode").c_str(), EncodePiece, k)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark((n + "/append").c_str(), AppendPiece, k)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark((n + "/save").c_str(), SavePiece, k)->Unit(benchmark::kMicrosecond);
  }
  benchmark::RegisterBenchmark("ProjectRewrite/last", BM_ProjectRewrite)->Unit(benchmark::kMicrosecond);
  // Reads the library's flags, such as the filter, so it must come before the run.
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
