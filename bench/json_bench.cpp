// Throughput of the JSON layer on a project-like document of 10,000 notes:
// parse alone, parse + strict binding into records, and writing in the
// indented and compact forms. nlohmann::json's parse of the same text is
// measured beside ours as a reference for the choice of reader.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "internal/base/json.h"

namespace jb {
namespace json = marbulon::base::json;

// t counts from the start of the note: MakeProject puts its points at 0, dur / 2 and dur.
struct BendPoint {
  int64_t t = 0;
  double d = 0;
};
// tick counts from the start of the clip, since MakeProject begins again at 0 in each one. bend
// has no value, rather than an empty list, on a note without a curve.
struct Note {
  int64_t tick = 0, dur = 0;
  int32_t pitch = 0, vel = 0;
  std::optional<std::vector<BendPoint>> bend;
};
struct Clip {
  std::string id;
  int64_t start = 0, len = 0;
  std::optional<std::vector<Note>> notes;
  double gainDb = 0;
  bool locked = false;
};
struct Mix {
  double gainDb = 0, pan = 0;
  bool mute = false, solo = false;
};
struct Track {
  std::string id, name, role;
  Mix mix;
  std::optional<std::vector<Clip>> clips;
  std::string color;
};
struct TempoEvent {
  int64_t tick = 0;
  double bpm = 0;
};
struct Project {
  int64_t schema = 1;
  int64_t rev = 0;
  std::string name;
  std::optional<std::vector<TempoEvent>> tempoMap;
  std::optional<std::vector<Track>> tracks;
};

// The pointer parameter is unnamed and never read: its type alone selects the overload. The record
// is built on the first call and shared by later ones. The overloads below follow the same
// pattern, so a new field needs both a struct member and an entry in its record.
const json::Record<BendPoint>& JsonRecord(const BendPoint*) {
  static const json::Record<BendPoint> r("project.BendPoint", {json::F<&BendPoint::t>("t"), json::F<&BendPoint::d>("d")});
  return r;
}
const json::Record<Note>& JsonRecord(const Note*) {
  static const json::Record<Note> r("project.Note", {
      json::F<&Note::tick>("tick"), json::F<&Note::dur>("dur"), json::F<&Note::pitch>("pitch"),
      json::F<&Note::vel>("vel"), json::F<&Note::bend>("bend", json::OmitEmpty)});
  return r;
}
const json::Record<Clip>& JsonRecord(const Clip*) {
  static const json::Record<Clip> r("project.Clip", {
      json::F<&Clip::id>("id"), json::F<&Clip::start>("start"), json::F<&Clip::len>("len"),
      json::F<&Clip::notes>("notes", json::OmitEmpty), json::F<&Clip::gainDb>("gainDb", json::OmitEmpty),
      json::F<&Clip::locked>("locked", json::OmitEmpty)});
  return r;
}
const json::Record<Mix>& JsonRecord(const Mix*) {
  static const json::Record<Mix> r("project.Mix", {
      json::F<&Mix::gainDb>("gainDb"), json::F<&Mix::pan>("pan"), json::F<&Mix::mute>("mute", json::OmitEmpty),
      json::F<&Mix::solo>("solo", json::OmitEmpty)});
  return r;
}
const json::Record<Track>& JsonRecord(const Track*) {
  static const json::Record<Track> r("project.Track", {
      json::F<&Track::id>("id"), json::F<&Track::name>("name"), json::F<&Track::role>("role"),
      json::F<&Track::mix>("mix"), json::F<&Track::clips>("clips", json::OmitEmpty),
      json::F<&Track::color>("color", json::OmitEmpty)});
  return r;
}
const json::Record<TempoEvent>& JsonRecord(const TempoEvent*) {
  static const json::Record<TempoEvent> r("project.TempoEvent", {json::F<&TempoEvent::tick>("tick"), json::F<&TempoEvent::bpm>("bpm")});
  return r;
}
const json::Record<Project>& JsonRecord(const Project*) {
  static const json::Record<Project> r("project.Project", {
      json::F<&Project::schema>("schema"), json::F<&Project::rev>("rev"), json::F<&Project::name>("name"),
      json::F<&Project::tempoMap>("tempoMap"), json::F<&Project::tracks>("tracks", json::OmitEmpty)});
  return r;
}

// 8 tracks x 10 clips x 125 notes; every fifth note carries three bend points.
Project MakeProject() {
  // A fixed seed with plain remainders gives the same document on every run, since the standard
  // fixes mt19937's output but not that of its distributions. An added or moved rng call changes
  // the values drawn after it.
  std::mt19937 rng(7);
  Project p;
  p.name = "Benchmark <song> & co";
  p.rev = 4242;
  p.tempoMap = std::vector<TempoEvent>{{0, 120}, {7680, 96.5}};
  // The optional must hold a vector before the push_back through -> below; clips and notes get
  // theirs the same way.
  p.tracks.emplace();
  const char* roles[] = {"drums", "bass", "keys", "pad", "lead", "strings", "brass", "fx"};
  for (int t = 0; t < 8; ++t) {
    Track tr;
    tr.id = "01HZX3T" + std::to_string(100000 + t);
    tr.name = std::string("Track ") + roles[t];
    tr.role = roles[t];
    // Gain runs from -3.25 to 0.25 and pan from -0.5 to 0.375, in steps that binary floating point
    // holds exactly. Only the last track is muted.
    tr.mix = Mix{-3.25 + t * 0.5, (t - 4) * 0.125, t == 7, false};
    // One digit completes the six of the colour, which works because t stays below 10.
    tr.color = "#a0b0c" + std::to_string(t);
    tr.clips.emplace();
    for (int c = 0; c < 10; ++c) {
      Clip cl;
      cl.id = tr.id + "c" + std::to_string(c);
      // Clips lie end to end: clip 1 starts at 15360, where clip 0 ends.
      cl.start = int64_t(c) * 15360;
      cl.len = 15360;
      // Clips 0, 3, 6 and 9 get -1.5, the others 0.
      cl.gainDb = c % 3 ? 0 : -1.5;
      cl.notes.emplace();
      for (int n = 0; n < 125; ++n) {
        Note nt;
        nt.tick = int64_t(n) * 120;
        // Lengths run from 60 to 459. The last note starts at 124 * 120 = 14880, so even the
        // longest ends at 15339, inside the clip's 15360.
        nt.dur = 60 + int64_t(rng() % 400);
        nt.pitch = 36 + int32_t(rng() % 60);
        nt.vel = 1 + int32_t(rng() % 127);
        if (n % 5 == 0) {
          // The cast to int comes before the subtraction because rng() is unsigned: a remainder of
          // 30 must give -70 / 40.0 = -1.75, not wrap round. The middle value lies between -2.5
          // and 2.475. As dur is at least 60, the three times always rise.
          nt.bend = std::vector<BendPoint>{{0, 0}, {int64_t(nt.dur / 2), (int(rng() % 200) - 100) / 40.0}, {nt.dur, 0.1}};
        }
        cl.notes->push_back(std::move(nt));
      }
      tr.clips->push_back(std::move(cl));
    }
    p.tracks->push_back(std::move(tr));
  }
  return p;
}

const Project& TheProject() {
  static const Project p = MakeProject();
  return p;
}
// The reading benchmarks share this indented text, so their byte rates compare directly. It is
// made on first use, which each of them does ahead of its loop.
const std::string& TheText() {
  static const std::string s = *json::MarshalIndent(TheProject());
  return s;
}

void BM_ReadBind(benchmark::State& st) {
  const std::string& text = TheText();
  for (auto _ : st) {
    // A new Project in each pass keeps the binding from reusing earlier storage; destroying it is
    // part of the measured time.
    Project p;
    auto r = json::Unmarshal(text, p, json::Strict);
    if (!r) st.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(p);
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_ReadBind);

void BM_ParseOnly(benchmark::State& st) {
  const std::string& text = TheText();
  for (auto _ : st) {
    auto d = json::Document::Parse(text);
    benchmark::DoNotOptimize(d);
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_ParseOnly);

void BM_NlohmannParse(benchmark::State& st) {
  const std::string& text = TheText();
  for (auto _ : st) {
    auto j = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(j);
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_NlohmannParse);

void BM_WriteIndent(benchmark::State& st) {
  const Project& p = TheProject();
  size_t bytes = 0;
  for (auto _ : st) {
    auto s = json::MarshalIndent(p);
    // Each pass writes the same project, so the last size stands for all of them in the byte rate.
    bytes = s->size();
    benchmark::DoNotOptimize(s);
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(bytes));
}
BENCHMARK(BM_WriteIndent);

// The rate counts compact bytes, so compare this with BM_WriteIndent by time per pass rather than
// by bytes per second.
void BM_WriteCompact(benchmark::State& st) {
  const Project& p = TheProject();
  size_t bytes = 0;
  for (auto _ : st) {
    auto s = json::Marshal(p);
    bytes = s->size();
    benchmark::DoNotOptimize(s);
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(bytes));
}
BENCHMARK(BM_WriteCompact);

}  // namespace jb

// Defines main, so it has to stand outside the namespace.
BENCHMARK_MAIN();
