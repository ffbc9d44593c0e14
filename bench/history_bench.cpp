// History on the 12-track, 10,000-note song with a 10,000-entry log of
// mixed changes: revert of one change under 1,000 later ones, restore to
// the oldest revision, GET /api/history and the log route, each beside one
// project.json rewrite with its flush in the same run. The sink writes to a
// real folder only while a measured submit runs. The peer: the same states
// committed to a git repository (made with git fast-import) and `git revert
// --no-commit` of the same change; skipped with a note when git is missing.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "bench/bigsong.h"
#include "internal/commands/engine.h"
#include "internal/commands/history_kinds.h"
#include "internal/project/codec.h"
#include "internal/server/server.h"
#include "internal/store/dir.h"

namespace c = marbulon::commands;
namespace p = marbulon::project;
namespace s = marbulon::server;

namespace {

constexpr int kEntries = 10000;
constexpr int kChosen = kEntries - 1000;  // the reverted change: 1,000 later ones

long rssKiB() {
  std::ifstream f("/proc/self/statm");
  long pages = 0, rss = 0;
  f >> pages >> rss;
  return rss * (sysconf(_SC_PAGESIZE) / 1024);
}

struct World {
  std::string folder;
  std::shared_ptr<marbulon::store::Dir> dir;
  bool live = false;
  int64_t clock = 1'700'000'000;
  std::shared_ptr<c::Engine> e;
  std::shared_ptr<s::Server> srv;
  std::string chosen;
  long logKiB = 0;
  long linesKiB = 0;
  size_t lineBytes = 0;
  p::Project beforeChosen;  // the state just before the chosen change

  World() {
    folder = marbulon::bench::TempFolder("history-bench");
    auto d = marbulon::store::Dir::Prepare(folder);
    if (!d) abort();
    dir = std::make_shared<marbulon::store::Dir>(std::move(*d));
    auto sink = std::make_shared<c::LogSink>(
        [this](const c::Entry& en) -> c::Status {
          if (!live) return {};
          // As the folder's writer: the line is made once and kept.
          auto line = c::EntryLine(en);
          if (!line) return marbulon::base::Fail(line.error());
          return dir->AppendWrittenLine(**line);
        },
        [this](const p::Project& pr) -> c::Status {
          if (!live) return {};
          return dir->SaveBytes(*p::Encode(pr));
        });
    // Ten seconds between changes, so none fold into the one before.
    c::Clock clk{[this] { return c::Time(std::chrono::seconds(clock += 10)); },
                 [this] { return c::SteadyTime(std::chrono::seconds(clock)); }};
    auto uniq = c::NewEngine(marbulon::bench::BigSong(), std::make_shared<marbulon::bench::CountingIDs>(), clk,
                             c::WithSink(sink), c::WithWarnings([](const std::string&) {}));
    e = std::shared_ptr<c::Engine>(std::move(uniq));
    const long before = rssKiB();
    for (int i = 0; i < kEntries; ++i) {
      const std::string t = "track" + std::to_string(i % 12), n = std::to_string(i);
      std::string type, body;
      if (i == kChosen) {
        beforeChosen = e->Snapshot();
        type = "SetTrackColor", body = R"({"trackId":"track3","color":"#aabbcc"})";
      } else {
        switch (i % 5) {
          case 0: type = "SetMix", body = R"({"trackId":")" + t + R"(","volume":0.)" + std::to_string(i % 9 + 1) + "}"; break;
          case 1: type = "RenameTrack", body = R"({"trackId":")" + t + R"(","name":"T)" + n + "\"}"; break;
          case 2: type = "RenameSection", body = R"({"id":"sec)" + std::to_string(i % 8) + R"(","name":"S)" + n + "\"}"; break;
          case 3: type = "SetTempo", body = R"({"tick":0,"bpm":)" + std::to_string(80 + i % 60) + "}"; break;
          default: type = "SetProjectName", body = R"({"name":"P)" + n + "\"}"; break;
        }
      }
      auto cmd = c::DecodeCommand(type, body);
      if (!cmd) abort();
      auto r = e->Submit("", e->Rev(), c::kUser, std::shared_ptr<c::Command>(std::move(*cmd)));
      if (!r) {
        std::fprintf(stderr, "%s: %s\n", type.c_str(), r.error().message().c_str());
        abort();
      }
      if (i == kChosen) chosen = (*r)->Env.ID;
    }
    logKiB = rssKiB() - before;
    // The folder's writer keeps each entry's line for the log route and
    // save-as; made here after the fact, so their cost is its own figure.
    const long unkept = rssKiB();
    for (const auto& en : e->Log(-1)) {
      auto line = c::EntryLine(*en);
      if (!line) abort();
      lineBytes += (*line)->size();
    }
    linesKiB = rssKiB() - unkept;
    s::Options o;
    o.Engine = e;
    srv = s::Server::New(o);
  }
  ~World() { std::filesystem::remove_all(folder); }
};

World& world() {
  static World w;
  return w;
}

void BM_ProjectRewrite(benchmark::State& state) {
  World& w = world();
  p::Project pr = w.e->Snapshot();
  size_t bytes = 0;
  for (auto _ : state) {
    auto t = p::Encode(pr);
    bytes = t->size();
    if (!w.dir->SaveBytes(*t)) state.SkipWithError("save failed");
  }
  state.counters["project_bytes"] = static_cast<double>(bytes);
  state.counters["log_MiB"] = static_cast<double>(w.logKiB) / 1024.0;
  state.counters["kept_lines_MiB"] = static_cast<double>(w.linesKiB) / 1024.0;
  state.counters["line_bytes_MiB"] = static_cast<double>(w.lineBytes) / (1 << 20);
}
BENCHMARK(BM_ProjectRewrite)->Unit(benchmark::kMillisecond);

void BM_EncodeProject(benchmark::State& state) {
  p::Project pr = world().e->Snapshot();
  size_t bytes = 0;
  for (auto _ : state) {
    auto t = p::Encode(pr);
    bytes = t->size();
    benchmark::DoNotOptimize(t);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
}
BENCHMARK(BM_EncodeProject)->Unit(benchmark::kMillisecond);

// What the revert route does: merge, label from the history, submit.
void BM_Revert(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    auto r = w.e->RevertSnapshot({w.chosen}, false);
    if (!r || !r->Snap || !r->Conflicts.empty()) {
      state.SkipWithError("revert refused");
      break;
    }
    std::string label = "a change";
    for (const auto& it : w.e->History([&](const c::Entry& e) { return e.Env.ID == w.chosen; }))
      if (it.ID == w.chosen) label = it.Summary;
    auto cmd = std::make_shared<c::ApplySnapshot>();
    cmd->Snap = std::move(*r->Snap);
    cmd->Kind = "revert";
    cmd->Of = {w.chosen};
    cmd->What = label;
    w.live = true;
    auto done = w.e->Submit("", w.e->Rev(), c::kUser, cmd);
    w.live = false;
    if (!done) state.SkipWithError(done.error().message().c_str());
  }
}
BENCHMARK(BM_Revert)->Unit(benchmark::kMillisecond);

void BM_RestoreSnapshotOldest(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    auto snap = w.e->RestoreSnapshot(0);
    if (!snap) state.SkipWithError(snap.error().message().c_str());
    benchmark::DoNotOptimize(snap);
  }
}
BENCHMARK(BM_RestoreSnapshotOldest)->Unit(benchmark::kMillisecond);

void BM_RestoreSubmit(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    state.PauseTiming();
    auto snap = w.e->RestoreSnapshot(0);
    auto cmd = std::make_shared<c::ApplySnapshot>();
    cmd->Snap = std::move(*snap);
    cmd->Kind = "restore";
    cmd->What = "revision 0";
    state.ResumeTiming();
    w.live = true;
    auto done = w.e->Submit("", w.e->Rev(), c::kUser, cmd);
    w.live = false;
    if (!done) state.SkipWithError(done.error().message().c_str());
  }
}
BENCHMARK(BM_RestoreSubmit)->Unit(benchmark::kMillisecond);

void serve(benchmark::State& state, const std::string& target) {
  World& w = world();
  auto h = w.srv->handler();
  size_t bytes = 0;
  for (auto _ : state) {
    s::Request q;
    q.method = "GET";
    q.target = target;
    q.path = target.substr(0, target.find('?'));
    if (target.find('?') != std::string::npos) q.rawQuery = target.substr(target.find('?') + 1);
    q.header.Set("Host", "127.0.0.1");
    s::Response res;
    h(q, res);
    if (res.status != 200) state.SkipWithError(res.body.c_str());
    bytes = res.Body().size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}
void BM_GetHistory(benchmark::State& state) { serve(state, "/api/history"); }
BENCHMARK(BM_GetHistory)->Unit(benchmark::kMillisecond);
void BM_GetHistoryLog(benchmark::State& state) { serve(state, "/api/history/log?since=-1"); }
BENCHMARK(BM_GetHistoryLog)->Unit(benchmark::kMillisecond)->Iterations(3);

// The peer: project.json at every state from just before the chosen change
// to the last, one commit each, then `git revert --no-commit` of the
// chosen change's commit.
void BM_GitRevertPeer(benchmark::State& state) {
  if (std::system("git --version >/dev/null 2>&1") != 0) {
    state.SkipWithError("git is missing: no peer figure (install Debian's git)");
    return;
  }
  World& w = world();
  const std::string repo = marbulon::bench::TempFolder("history-git");
  const std::string q = "'" + repo + "'";
  std::system(("git init -q " + q + " && git -C " + q + " config user.email b@x && git -C " + q +
               " config user.name bench")
                  .c_str());
  {
    FILE* imp = popen(("git -C " + q + " fast-import --quiet").c_str(), "w");
    if (!imp) {
      state.SkipWithError("git fast-import did not start");
      return;
    }
    p::Project cur = w.beforeChosen;
    auto log = w.e->Log(cur.Rev);
    int mark = 0;
    // The revision number is left out of the files: it changes in every
    // commit, so git would see each change touch the same line.
    auto commit = [&](p::Project pr) {
      pr.Rev = 0;
      std::string text = *p::Encode(pr);
      ++mark;
      std::fprintf(imp, "commit refs/heads/main\nmark :%d\ncommitter b <b@x> %d +0000\ndata 2\nr\n", mark,
                   1700000000 + mark);
      if (mark > 1) std::fprintf(imp, "from :%d\n", mark - 1);
      std::fprintf(imp, "M 100644 inline project.json\ndata %zu\n", text.size());
      std::fwrite(text.data(), 1, text.size(), imp);
      std::fputs("\n", imp);
    };
    commit(cur);
    // Forward from there: each entry's after-state, up to the last of the
    // 10,000 (the benchmark's own reverts and restores come later).
    for (const auto& en : log) {
      if (en->Rev > kEntries) break;
      c::restore(cur, *en->After);
      cur.Rev = en->Rev;
      commit(cur);
    }
    if (pclose(imp) != 0) {
      state.SkipWithError("git fast-import failed");
      return;
    }
  }
  std::system(("git -C " + q + " checkout -q main").c_str());
  // The chosen change is the second commit.
  std::string target;
  if (FILE* rl = popen(("git -C " + q + " rev-list --reverse main | sed -n 2p").c_str(), "r")) {
    char buf[128] = {};
    if (std::fgets(buf, sizeof buf, rl)) target = buf;
    pclose(rl);
  }
  while (!target.empty() && (target.back() == '\n' || target.back() == ' ')) target.pop_back();
  if (target.empty()) {
    state.SkipWithError("no commit of the chosen change");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    std::system(("git -C " + q + " reset -q --hard main").c_str());
    state.ResumeTiming();
    if (std::system(("git -C " + q + " revert --no-commit " + target + " >/dev/null 2>&1").c_str()) != 0) {
      state.SkipWithError("git revert failed");
      break;
    }
  }
  if (!getenv("HISTORY_BENCH_KEEP_GIT")) std::filesystem::remove_all(repo);
  else std::fprintf(stderr, "git peer kept in %s\n", repo.c_str());
}
BENCHMARK(BM_GitRevertPeer)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
