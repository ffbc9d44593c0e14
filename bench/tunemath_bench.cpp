// The renderer's pitch curves and time map per step of a note drag, natively,
// on the take that web/bench/vocal.mjs writes and times in Chromium with the
// page's copy of the same maths; that script runs this one beside it.
//
//   bench_tunemath TAKE.json [STEPS]
//
// Each step retunes one note (its shift changes, as a drag does) and works
// out the whole take's per-frame pitch change and its anchors again. Prints
// one JSON line: per-step milliseconds (median, p95) of each, the steady
// contour's once, and `check`, the sum of the last step's change over every
// frame, which the page's run prints too: equal sums say both timed the
// same curve.
//
// glibc hands a freed block of more than 128 KiB straight back to the
// kernel, so by default every step would fault the curves' 3.4 MB in again
// (on a virtual machine that was 95 % of the step). The page's engine keeps
// its heap between steps; so does this program, and each side times the
// maths, not the kernel.
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/project/codec.h"
#include "internal/tune/curves.h"
#include "internal/tune/timing.h"
#include "internal/tune/tune.h"

namespace {

using namespace marbulon;
namespace json = base::json;

struct takeAnalysis {
  int64_t rate = 0;
  double hop = 0, duration = 0;
  std::vector<float> midi;
};
const json::Record<takeAnalysis>& JsonRecord(const takeAnalysis*) {
  static const json::Record<takeAnalysis> r("takeAnalysis", {
      json::F<&takeAnalysis::rate>("rate"),
      json::F<&takeAnalysis::hop>("hop"),
      json::F<&takeAnalysis::duration>("duration"),
      json::F<&takeAnalysis::midi>("midi"),
  });
  return r;
}
struct take {
  takeAnalysis analysis;
  std::vector<project::TuneNote> notes, sounds;
};
const json::Record<take>& JsonRecord(const take*) {
  static const json::Record<take> r("take", {
      json::F<&take::analysis>("analysis"),
      json::F<&take::notes>("notes"),
      json::F<&take::sounds>("sounds"),
  });
  return r;
}

double ms(std::chrono::steady_clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::pair<double, double> medP95(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[static_cast<size_t>(0.95 * static_cast<double>(v.size()))]};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::printf("bench_tunemath: give the take written by web/bench/vocal.mjs (node bench/vocal.mjs runs both)\n");
    return 0;
  }
  std::ifstream in(argv[1]);
  std::stringstream text;
  text << in.rdbuf();
  take t;
  if (auto st = json::Unmarshal(text.str(), t); !st) {
    std::fprintf(stderr, "bench_tunemath: %s\n", st.error().message().c_str());
    return 1;
  }
  const int steps = argc > 2 ? std::atoi(argv[2]) : 200;
  mallopt(M_MMAP_THRESHOLD, 256 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  tune::Analysis a;
  a.Rate = t.analysis.rate;
  a.Hop = t.analysis.hop;
  a.MIDI = t.analysis.midi;
  const auto s0 = std::chrono::steady_clock::now();
  const auto steady = tune::steadyContour(a.MIDI);
  const double steadyMs = ms(std::chrono::steady_clock::now() - s0);
  std::vector<double> delta, anchors;
  project::Tune tn;
  tn.Sounds = t.sounds;
  const size_t grab = t.notes.size() / 2;
  double check = 0;
  size_t kept = 0;
  for (int i = 0; i < steps; ++i) {
    std::vector<project::TuneNote> notes = t.notes;
    notes[grab].Shift = 0.01 * (i % 100);
    const auto a0 = std::chrono::steady_clock::now();
    const auto pc = tune::PitchDelta(steady, notes, a);
    const auto a1 = std::chrono::steady_clock::now();
    tn.Notes = std::move(notes);
    const auto an = tune::Anchors(tn, t.analysis.duration);
    const auto a2 = std::chrono::steady_clock::now();
    if (i == steps - 1)
      for (double d : pc.delta) check += d;
    kept = an.size();
    delta.push_back(ms(a1 - a0));
    anchors.push_back(ms(a2 - a1));
  }
  const auto [dm, d95] = medP95(delta);
  const auto [am, a95] = medP95(anchors);
  std::printf("{\"frames\":%zu,\"notes\":%zu,\"steps\":%d,\"steadyMs\":%.3f,\"pitchDelta\":{\"median\":%.3f,\"p95\":%.3f},"
              "\"anchors\":{\"median\":%.4f,\"p95\":%.4f,\"kept\":%zu},\"check\":%.9f}\n",
              a.MIDI.size(), t.notes.size(), steps, steadyMs, dm, d95, am, a95, kept, check);
  return 0;
}
