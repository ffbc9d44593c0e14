// Offline audio timings, one operation per run, on files the peers script
// (bench/audio_peers.sh) also hands to sox, aubio and rubberband; it also
// measures the outputs (residuals, pitch disagreement) for the comparison.
//
//   bench_audio take OUT SECONDS [MAP]         a sung-like take; with MAP, its parts
//                                              moved by that time map
//   bench_audio wav IN OUT                     ReadWAV + WriteWAV
//   bench_audio resample IN OUT RATE           Resample (timed alone)
//   bench_audio residual A B                   residual of B against A, dB
//   bench_audio analyze IN CONTOUR             Analyze; "seconds hz" per frame
//   bench_audio pitchcmp OURS AUBIO [SHIFT]    cents between two contours, AUBIO's
//                                              frames read SHIFT s before their stamps
//   bench_audio steptime CONTOUR [SHIFT]       where a 220 -> 330 Hz step at 1 s shows
//   bench_audio shift IN OUT CENTS             RenderTune, every note shifted
//   bench_audio warp IN OUT MAP                RenderTune with time edits; MAP gets
//                                              the anchors as a rubberband time map
//   bench_audio onsetcmp MAP IN_ONSETS OUT_ONSETS  onset error against the map, ms
//   bench_audio align A B MAP                  Analyze both, then Align A to B (A moved
//                                              by the time map MAP); edge errors, ms,
//                                              against MAP and where B's audio shows them
//   bench_audio mix                            mix estimate against bare fluidsynth
#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "internal/midi/convert.h"
#include "internal/midi/song.h"
#include "internal/project/ops.h"
#include "internal/project/timemap.h"
#include "internal/render/mix.h"
#include "internal/render/render.h"
#include "internal/render/wav.h"
#include "internal/tune/align.h"
#include "internal/tune/pitch.h"
#include "internal/tune/testsignal.h"
#include "internal/tune/timing.h"
#include "internal/tune/tune.h"

namespace {

using namespace marbulon;
using Clock = std::chrono::steady_clock;

double ms(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); }

// Best of n runs of f, in ms.
template <class F>
double best(int n, F&& f) {
  double b = 1e300;
  for (int i = 0; i < n; i++) {
    const auto t0 = Clock::now();
    f();
    b = std::min(b, ms(t0, Clock::now()));
  }
  return b;
}

render::PCM read(const std::string& path) {
  auto p = render::ReadWAV(path);
  if (!p) {
    std::fprintf(stderr, "%s\n", p.error().message().c_str());
    std::exit(1);
  }
  return std::move(*p);
}

void write(const std::string& path, const render::PCM& p) {
  if (auto st = render::WriteWAV(path, p); !st) {
    std::fprintf(stderr, "%s\n", st.error().message().c_str());
    std::exit(1);
  }
}

// A long take: the shared phrase repeated, each repeat a little higher.
std::vector<tune::testsignal::Sung> longPhrase(double seconds) {
  std::vector<tune::testsignal::Sung> out;
  const double period = 2.5;
  for (int k = 0; k * period + 2.4 < seconds; k++)
    for (auto s : tune::testsignal::Phrase()) {
      s.start += k * period;
      s.end += k * period;
      if (s.midi > 0) s.midi += k % 5;
      out.push_back(s);
    }
  return out;
}

std::vector<std::pair<double, double>> timeMap(const std::string& path, double rate);
double through(const std::vector<std::pair<double, double>>& an, double x);

// With a time map, every part starts and ends where the map moves it: the
// take sung again on new timing, the truth of each edge known exactly.
int take(const std::string& out, double seconds, const std::string& map) {
  auto parts = longPhrase(seconds);
  if (!map.empty()) {
    const auto an = timeMap(map, 44100);
    for (auto& s : parts) {
      s.start = through(an, s.start);
      s.end = through(an, s.end);
    }
  }
  write(out, tune::testsignal::Take(parts, seconds, 44100));
  return 0;
}

int wav(const std::string& in, const std::string& out) {
  const double t = best(3, [&] { write(out, read(in)); });
  render::PCM p;
  const double dec = best(3, [&] { p = read(in); });
  const double enc = best(3, [&] { write(out, p); });
  std::printf("ours wav decode+write: %.1f ms (decode %.1f, write %.1f)\n", t, dec, enc);
  return 0;
}

int resample(const std::string& in, const std::string& out, int64_t rate) {
  const render::PCM p = read(in);
  render::PCM r;
  const double t = best(3, [&] { r = render::Resample(p, rate); });
  std::printf("ours resample %lld -> %lld: %.1f ms\n", static_cast<long long>(p.Rate), static_cast<long long>(rate), t);
  write(out, r);
  return 0;
}

int residual(const std::string& a, const std::string& b) {
  const render::PCM x = read(a), y = read(b);
  const int64_t ch = std::max<int64_t>(1, x.Channels);
  const int64_t n = std::min(x.Frames(), y.Frames());
  // The first and last 50 ms hold the filters' edges, which differ by design.
  const int64_t edge = x.Rate / 20;
  double sig = 0, err = 0;
  for (int64_t i = edge; i < n - edge; i++)
    for (int64_t c = 0; c < ch; c++) {
      const double u = x.Samples[i * ch + c], v = y.Samples[i * ch + c];
      sig += u * u;
      err += (u - v) * (u - v);
    }
  std::printf("residual: %.1f dB\n", 10 * std::log10(err / std::max(sig, 1e-30) + 1e-30));
  return 0;
}

int analyze(const std::string& in, const std::string& contour) {
  const render::PCM p = read(in);
  tune::Analysis a;
  const double t = best(3, [&] { a = tune::Analyze(p); });
  std::printf("ours analyze %.0f s: %.1f ms (%zu notes)\n", p.Seconds(), t, a.Notes.size());
  std::ofstream o(contour);
  for (size_t i = 0; i < a.MIDI.size(); i++)
    o << static_cast<double>(i) * a.Hop << " " << (a.MIDI[i] > 0 ? tune::testsignal::hz(a.MIDI[i]) : 0.0) << "\n";
  return 0;
}

std::vector<std::pair<double, double>> contour(const std::string& path) {
  std::vector<std::pair<double, double>> out;
  std::ifstream in(path);
  double t, f;
  while (in >> t >> f) out.push_back({t, f});
  return out;
}

// |cents| between two contours on the frames both call voiced, with the
// second read `lag` seconds later (the peers stamp their frames at other
// points of the analysis window).
std::vector<double> centsApart(const std::vector<std::pair<double, double>>& a,
                               const std::vector<std::pair<double, double>>& b, double lag) {
  std::vector<double> cents;
  size_t j = 0;
  for (const auto& [t0, f] : a) {
    const double t = t0 + lag;
    while (j + 1 < b.size() && std::fabs(b[j + 1].first - t) <= std::fabs(b[j].first - t)) j++;
    if (j >= b.size() || std::fabs(b[j].first - t) > 0.003) continue;
    if (f <= 0 || b[j].second <= 0) continue;
    cents.push_back(std::fabs(1200 * std::log2(f / b[j].second)));
  }
  std::sort(cents.begin(), cents.end());
  return cents;
}

// THEIRS's frames are read `shift` seconds earlier than stamped: aubio's
// buffer ends a hop after its stamp, and the period its YIN finds is that of
// the buffer's first half (see audio_peers.sh).
int pitchcmp(const std::string& ours, const std::string& theirs, double shift) {
  const auto a = contour(ours);
  auto b = contour(theirs);
  for (auto& [t, f] : b) t -= shift;
  auto report = [](const char* what, double lag, const std::vector<double>& c) {
    if (c.empty()) return (void)std::printf("%s: no frames both voiced\n", what);
    std::printf("%s (lag %+.0f ms) on %zu frames both voiced: median %.1f cents, 95th percentile %.1f cents\n", what,
                lag * 1000, c.size(), c[c.size() / 2], c[c.size() * 95 / 100]);
  };
  report("pitch apart", 0, centsApart(a, b, 0));
  double bestLag = 0, bestMedian = 1e300;
  for (int k = -12; k <= 12; k++) {
    const auto c = centsApart(a, b, k * 0.005);
    if (!c.empty() && c[c.size() / 2] < bestMedian) bestMedian = c[c.size() / 2], bestLag = k * 0.005;
  }
  report("pitch apart, best lag", bestLag, centsApart(a, b, bestLag));
  return 0;
}

// Where a contour of a 220 -> 330 Hz step at 1 s first passes their
// geometric mean, its frames read `shift` seconds earlier than stamped.
int steptime(const std::string& path, double shift) {
  for (const auto& [t, f] : contour(path))
    if (t - shift >= 0.5 && f > std::sqrt(220.0 * 330.0))
      return (void)std::printf("step found at %.1f ms\n", (t - shift) * 1000), 0;
  std::printf("step not found\n");
  return 0;
}

int shift(const std::string& in, const std::string& out, double cents) {
  const render::PCM p = read(in);
  const tune::Analysis a = tune::Analyze(p);
  project::Tune t;
  t.Notes = a.Notes;
  for (auto& n : *t.Notes) n.Shift = cents / 100;
  render::PCM r;
  const double ms1 = best(3, [&] { r = tune::RenderTune(p, t, a); });
  std::printf("ours render tune (%zu notes shifted %+.0f cents): %.1f ms\n", t.Notes->size(), cents, ms1);
  write(out, r);
  return 0;
}

int warp(const std::string& in, const std::string& out, const std::string& map) {
  const render::PCM p = read(in);
  const tune::Analysis a = tune::Analyze(p);
  project::Tune t;
  t.Notes = a.Notes;
  // Every other note 40 ms later; the others end 30 ms sooner.
  for (size_t i = 0; i < t.Notes->size(); i++) {
    auto& n = (*t.Notes)[i];
    if (i % 2 == 0) {
      n.DStart = 0.04;
      n.DEnd = 0.04;
    } else {
      n.DEnd = -0.03;
    }
  }
  render::PCM r;
  const double t1 = best(3, [&] { r = tune::RenderTune(p, t, a); });
  std::printf("ours render tune (%zu notes with time edits): %.1f ms\n", t.Notes->size(), t1);
  write(out, r);
  std::ofstream m(map);
  for (const auto& an : tune::Anchors(t, p.Seconds()))
    m << std::llround(an.At * static_cast<double>(p.Rate)) << " " << std::llround(an.To * static_cast<double>(p.Rate))
      << "\n";
  return 0;
}

std::vector<double> numbers(const std::string& path) {
  std::vector<double> v;
  std::ifstream in(path);
  for (double x; in >> x;) v.push_back(x);
  return v;
}

// A time map's points (frames, "source target" per line) as seconds.
std::vector<std::pair<double, double>> timeMap(const std::string& path, double rate) {
  const auto m = numbers(path);
  std::vector<std::pair<double, double>> an;  // recording s, output s
  for (size_t i = 0; i + 1 < m.size(); i += 2) an.push_back({m[i] / rate, m[i + 1] / rate});
  return an;
}

// Where the map puts recording time x: linear between its points, the end
// segments extended.
double through(const std::vector<std::pair<double, double>>& an, double x) {
  if (an.size() < 2) return x;
  size_t k = 1;
  while (k + 1 < an.size() && an[k].first < x) k++;
  const auto [a0, b0] = an[k - 1];
  const auto [a1, b1] = an[k];
  return a1 > a0 ? b0 + (x - a0) * (b1 - b0) / (a1 - a0) : b0;
}

void spread(const char* what, std::vector<double> err) {
  std::sort(err.begin(), err.end());
  if (err.empty()) return (void)std::printf("%s: none\n", what);
  std::printf("%s: %zu, median %.1f ms, 95th percentile %.1f ms, max %.1f ms\n", what, err.size(),
              err[err.size() / 2], err[err.size() * 95 / 100], err.back());
}

int onsetcmp(const std::string& map, const std::string& inOnsets, const std::string& outOnsets) {
  const auto an = timeMap(map, 44100);
  const auto src = numbers(inOnsets), got = numbers(outOnsets);
  // Within a window (24 ms) of an anchor next to a stretch of more than 2x
  // or less than 0.5x: there the overlap-add repeats or drops the attack.
  auto steep = [&](double o) {
    for (size_t k = 0; k < an.size(); k++) {
      if (std::fabs(an[k].first - o) >= 0.024) continue;
      for (size_t j = k > 0 ? k - 1 : 0; j <= k && j + 1 < an.size(); j++) {
        const double da = an[j + 1].first - an[j].first, db = an[j + 1].second - an[j].second;
        if (da > 0 && (db / da > 2 || db / da < 0.5)) return true;
      }
    }
    return false;
  };
  std::vector<double> err, calm, steeps;
  for (double o : src) {
    const double want = through(an, o);
    double nearest = 1e300;
    for (double g : got) nearest = std::min(nearest, std::fabs(g - want));
    err.push_back(nearest * 1000);
    (steep(o) ? steeps : calm).push_back(nearest * 1000);
  }
  spread("onsets against the map", err);
  spread("  of them near a stretch over 2x (or under 0.5x)", steeps);
  spread("  the others", calm);
  return 0;
}

// Log spectra (dB, 1024-point Hann frames up to 10 kHz) of `count` frames
// of a mono signal, the first centred at sample `from`, `step` samples apart.
std::vector<std::vector<float>> spectra(const std::vector<float>& m, int64_t from, int64_t step, int64_t count) {
  constexpr int64_t kN = 1024, kBins = 232;
  std::vector<std::vector<float>> out;
  std::vector<std::complex<double>> buf(kN);
  for (int64_t f = 0; f < count; f++) {
    const int64_t c = from + f * step;
    for (int64_t i = 0; i < kN; i++) {
      const int64_t at = c - kN / 2 + i;
      const double w = 0.5 - 0.5 * std::cos(2 * M_PI * static_cast<double>(i) / kN);
      const bool inside = at >= 0 && at < static_cast<int64_t>(m.size());
      buf[static_cast<size_t>(i)] = inside ? w * m[static_cast<size_t>(at)] : 0.0;
    }
    render::fft(buf);
    std::vector<float> db(kBins);
    for (int64_t b = 0; b < kBins; b++)
      db[static_cast<size_t>(b)] =
          static_cast<float>(10 * std::log10(std::norm(buf[static_cast<size_t>(b + 1)]) + 1e-9));
    out.push_back(std::move(db));
  }
  return out;
}

// Where the audio around time x of A lies in B, measured rather than taken
// from a map: the lag, within ±30 ms of `guess`, at which the log spectra
// of B over ±40 ms best match those of A (steps of about 1 ms, refined by a
// parabola through the best three).
double placedAt(const std::vector<float>& a, const std::vector<float>& b, double rate, double x, double guess) {
  const auto ms = static_cast<int64_t>(std::llround(rate / 1000));
  constexpr int64_t kWin = 40, kSearch = 30;
  const int64_t xa = std::llround(x * rate), xb = std::llround(guess * rate);
  const auto sa = spectra(a, xa - kWin * ms, ms, 2 * kWin + 1);
  const auto sb = spectra(b, xb - (kWin + kSearch) * ms, ms, 2 * (kWin + kSearch) + 1);
  std::vector<double> cost;
  for (int64_t lag = -kSearch; lag <= kSearch; lag++) {
    double c = 0;
    for (int64_t f = 0; f <= 2 * kWin; f++) {
      const auto& u = sa[static_cast<size_t>(f)];
      const auto& v = sb[static_cast<size_t>(f + lag + kSearch)];
      for (size_t k = 0; k < u.size(); k++) c += std::fabs(std::max(u[k], -60.f) - std::max(v[k], -60.f));
    }
    cost.push_back(c);
  }
  const auto k = static_cast<size_t>(std::min_element(cost.begin(), cost.end()) - cost.begin());
  double frac = 0;
  if (k > 0 && k + 1 < cost.size()) {
    const double e = cost[k - 1] - 2 * cost[k] + cost[k + 1];
    if (e > 0) frac = std::clamp(0.5 * (cost[k - 1] - cost[k + 1]) / e, -1.0, 1.0);
  }
  return (static_cast<double>(xb) + (static_cast<double>(k) - kSearch + frac) * static_cast<double>(ms)) / rate;
}

// Aligns take A to B, which is A moved in time by MAP, and measures where
// the aligned edges land against where the map put them, and against where
// the audio at each edge is measured to lie in B.
int align(const std::string& takePath, const std::string& refPath, const std::string& map) {
  const render::PCM x = read(takePath), y = read(refPath);
  tune::Analysis a, b;
  const double analyze = best(1, [&] {
    a = tune::Analyze(x);
    b = tune::Analyze(y);
  });
  const auto sounds = tune::Sounds(a);
  std::pair<std::vector<project::TuneNote>, std::vector<project::TuneNote>> got;
  const double t = best(3, [&] { got = tune::Align(a.Notes, sounds, {}, {a, 0}, {b, 0}); });
  std::printf("ours align (%zu notes, %zu sounds): %.1f ms; analyze of both: %.1f ms; ratio %.3f\n",
              got.first.size(), got.second.size(), t, analyze, t / (analyze / 2));
  const auto an = timeMap(map, static_cast<double>(x.Rate));
  std::vector<double> err;
  size_t within = 0;
  for (const auto* list : {&got.first, &got.second})
    for (const auto& n : *list)
      for (auto [at, d] : {std::pair{n.Start, n.DStart}, std::pair{n.End, n.DEnd}}) {
        err.push_back(std::fabs(at + d - through(an, at)) * 1000);
        within += err.back() <= 12;
      }
  spread("aligned edges against the map", err);
  std::printf("within 12 ms: %zu of %zu\n", within, err.size());
  // The peer's own placement: where each edge's audio is measured in B.
  const std::vector<float> ma = tune::mono(x), mb = tune::mono(y);
  const auto rate = static_cast<double>(x.Rate);
  std::vector<double> off, ours;
  size_t oursWithin = 0;
  for (const auto* list : {&got.first, &got.second})
    for (const auto& n : *list)
      for (auto [at, d] : {std::pair{n.Start, n.DStart}, std::pair{n.End, n.DEnd}}) {
        const double want = through(an, at), truth = placedAt(ma, mb, rate, at, want);
        off.push_back(std::fabs(truth - want) * 1000);
        ours.push_back(std::fabs(at + d - truth) * 1000);
        oursWithin += ours.back() <= 12;
      }
  spread("measured placement against the map", off);
  spread("aligned edges against the measured placement", ours);
  std::printf("within 12 ms of the measured placement: %zu of %zu\n", oursWithin, ours.size());
  return 0;
}

// Eight bars of a four-part arrangement at 120 BPM.
project::Project arrangement() {
  project::Project p = project::New("bench");
  p.Rev = 1;
  p.TempoMap = std::vector<project::TempoEvent>{{0, 120, false}};
  p.MeterMap = std::vector<project::MeterEvent>{{0, 4, 4}};
  struct Part {
    const char* role;
    int64_t program, low, step;
  } parts[] = {{"keys", 0, 60, 480}, {"bass", 33, 36, 960}, {"pad", 89, 55, 1920}, {"lead", 73, 72, 240}};
  for (const auto& pt : parts) {
    project::Track t;
    t.ID = pt.role;
    t.Name = pt.role;
    t.Role = pt.role;
    t.Instrument = project::DefaultInstrument(pt.role);
    t.Instrument.Program = pt.program;
    t.Mix.Volume = 0.8;
    project::Clip c;
    c.ID = std::string(pt.role) + "-c";
    c.Len = 8 * 3840;
    c.Origin = "human";
    for (int64_t at = 0; at < c.Len; at += pt.step)
      c.Notes.push_back({at, pt.step - 20, pt.low + (at / pt.step) % 7, 90, {}});
    t.Clips.push_back(c);
    p.Tracks.push_back(t);
  }
  return p;
}

int mix() {
  auto synth = render::NewFluidSynth("");
  if (!synth) {
    std::fprintf(stderr, "%s\n", synth.error().message().c_str());
    return 1;
  }
  auto r = std::make_shared<render::FluidSynth>(*synth);
  const project::Project p = arrangement();
  const auto tm = *project::NewTimeMap(p.TempoMap, p.MeterMap);
  // The bare run: the same eight bars written once, rendered at the same rate.
  midi::ExportOptions o;
  o.BakeFeel = true;
  o.Mix = true;
  auto song = midi::FromProject(p, o);
  std::string bytes;
  (void)midi::Write([&](std::string_view b) -> base::Status { bytes.append(b); return {}; }, *song);
  const auto dir = std::filesystem::temp_directory_path() / "bench-audio-mix";
  std::filesystem::create_directories(dir);
  std::ofstream((dir / "region.mid").string(), std::ios::binary) << bytes;
  const double bare = best(3, [&] {
    (void)r->Render({}, (dir / "region.mid").string(), (dir / "region.wav").string(), {.SampleRate = 22050});
  });
  std::filesystem::remove_all(dir);
  double cold = 1e300;
  for (int i = 0; i < 3; i++) {
    render::MixEstimator est(r);
    cold = std::min(cold, best(1, [&] { (void)est.Mix(p, tm, 0, 8 * 3840); }));
  }
  render::MixEstimator warm(r);
  (void)warm.Mix(p, tm, 0, 8 * 3840);
  const double cached = best(5, [&] { (void)warm.Mix(p, tm, 0, 8 * 3840); });
  std::printf("mix estimate cold: %.1f ms; bare fluidsynth: %.1f ms; ratio %.2f; cached: %.3f ms\n", cold, bare,
              cold / bare, cached);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  const std::string cmd = a.empty() ? "" : a[0];
  if (cmd == "take" && (a.size() == 3 || a.size() == 4)) return take(a[1], std::stod(a[2]), a.size() == 4 ? a[3] : "");
  if (cmd == "wav" && a.size() == 3) return wav(a[1], a[2]);
  if (cmd == "resample" && a.size() == 4) return resample(a[1], a[2], std::stoll(a[3]));
  if (cmd == "residual" && a.size() == 3) return residual(a[1], a[2]);
  if (cmd == "analyze" && a.size() == 3) return analyze(a[1], a[2]);
  if (cmd == "pitchcmp" && (a.size() == 3 || a.size() == 4))
    return pitchcmp(a[1], a[2], a.size() == 4 ? std::stod(a[3]) : 0);
  if (cmd == "steptime" && (a.size() == 2 || a.size() == 3)) return steptime(a[1], a.size() == 3 ? std::stod(a[2]) : 0);
  if (cmd == "shift" && a.size() == 4) return shift(a[1], a[2], std::stod(a[3]));
  if (cmd == "align" && a.size() == 4) return align(a[1], a[2], a[3]);
  if (cmd == "warp" && a.size() == 4) return warp(a[1], a[2], a[3]);
  if (cmd == "onsetcmp" && a.size() == 4) return onsetcmp(a[1], a[2], a[3]);
  if (cmd == "mix" && a.size() == 1) return mix();
  if (cmd.empty()) {
    // `make bench` runs every program bare: the comparison needs the peers.
    std::printf("bench_audio: run bench/audio_peers.sh for the timings against sox, aubio and rubberband\n");
    return 0;
  }
  std::fprintf(stderr, "usage: see the top of bench/audio_bench.cpp\n");
  return 2;
}
