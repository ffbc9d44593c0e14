/*
 * Writes bass lines over a slot's chords, one variant per seed. For each chord span it builds a
 * plan of ticks with role letters, taken from walking beats, kick onsets or a fixed grid. It may
 * then add an approach note or raise some roots, and last turns each role into a pitch, which
 * needs the note before and the next chord. One random generator per variant serves all these
 * stages, so moving a draw changes what a given seed yields.
 */
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include "internal/generators/parts.h"
#include "internal/theory/pitch.h"

namespace marbulon::generators {

using project::Note;

namespace {

struct Step {
  int64_t tick;
  char role;  // R root, F fifth, O octave, A approach, T chord tone
};

// One letter per step, '.' for no note: 8 letters of 480 ticks and 16 of 240 both span 3840 ticks.
struct Grid {
  int64_t step;
  std::string_view letters;
};

Grid bassRhythm(std::string_view pattern) {
  if (pattern == "root") return {480, "R...R..."};
  if (pattern == "octave") return {480, "RORORORO"};
  if (pattern == "syncopated") return {240, "R..R..F...R.R..A"};
  return {480, "R...F..."};
}

std::string_view labelName(std::string_view pattern) {
  if (pattern == "root") return "Root notes";
  if (pattern == "octave") return "Octave pump";
  if (pattern == "syncopated") return "Syncopated";
  if (pattern == "walking") return "Walking";
  return "Root-fifth";
}

constexpr int64_t Ceiling = 60;

// Drops a kick less than 120 ticks after the last one kept, so onsets 0, 60 and 130 leave 0 and
// 130. This relies on the notes coming in tick order. An empty result makes Generate use the grid
// instead.
std::vector<int64_t> kickOnsets(const GenContext& ctx) {
  std::vector<int64_t> out;
  for (const Note& n : ctx.NeighborNotes("drums"))
    if ((n.Pitch == 36 || n.Pitch == 35) && (out.empty() || n.Tick >= out.back() + 120)) out.push_back(n.Tick);
  return out;
}

std::vector<Step> gridPlan(std::string_view pattern, const std::vector<barInfo>& bars, const chordSpan& sp) {
  std::vector<Step> plan{{sp.Start, 'R'}};
  const Grid g = bassRhythm(pattern);
  const int64_t n = static_cast<int64_t>(g.letters.size());
  for (const barInfo& b : bars)
    for (int64_t c = 0;; ++c) {
      // Letters count from the bar line, not from the chord, so a chord change in mid-bar joins
      // the pattern where it stands. A longer bar wraps to the first letter, a shorter one cuts
      // the rest.
      int64_t t = b.Start + g.step * c;
      if (t >= b.End) break;
      char l = g.letters[c % n];
      if (l == '.' || !(sp.Start < t && t < sp.End)) continue;
      plan.push_back({t, l});
    }
  return plan;
}

// The last beat inside the span leads into the next chord. With 960-tick beats, a span from 0 to
// 3840 gives R at 0, T at 960 and 1920, A at 2880.
std::vector<Step> walkPlan(const std::vector<barInfo>& bars, const chordSpan& sp) {
  std::vector<Step> plan{{sp.Start, 'R'}};
  for (const barInfo& b : bars) {
    const int64_t beat = project::BeatTicks(b.Meter.Den);
    for (int64_t t = b.Start; t < b.End; t += beat)
      if (sp.Start < t && t < sp.End) plan.push_back({t, t + beat < sp.End ? 'T' : 'A'});
  }
  return plan;
}

std::vector<Step> lockPlan(const chordSpan& sp, const std::vector<int64_t>& onsets, std::string_view pattern) {
  std::vector<Step> plan{{sp.Start, 'R'}};
  for (int64_t o : onsets) {
    if (!(sp.Start < o && o < sp.End)) continue;
    // The size before the push tells whose turn it is: 1 gives the fifth or octave, 2 the root
    // again. Other patterns stay on roots.
    const bool odd = plan.size() % 2 == 1;
    char role = (pattern == "octave" && odd) ? 'O' : (pattern == "rootfifth" && odd) ? 'F' : 'R';
    plan.push_back({o, role});
  }
  return plan;
}

// Leaves prev out so that a walking line keeps moving; prev is repeated only if it is the sole
// tone in range. From 38, with 36 and 40 both two away, a draw decides. With no tone in range, the
// chord's bass goes in the octave from lo.
int64_t nearestChordTone(int64_t prev, int64_t lo, int64_t hi, base::PCG& r, const theory::Chord& chord) {
  const std::vector<int64_t> tones = chord.PitchesInRange(lo, hi);
  if (tones.empty()) return lo + theory::Mod12(chord.BassPC() - lo);
  if (prev < 0) return tones.front();
  std::optional<int64_t> best;
  int64_t bestDist = 1000;
  for (int64_t t : tones) {
    if (t == prev) continue;
    int64_t d = std::abs(t - prev);
    if (d < bestDist) {
      best = t;
      bestDist = d;
    } else if (d == bestDist && intBelow(r, 2) == 0) {
      best = t;
    }
  }
  return best ? *best : tones.front();
}

int64_t bassPitch(char role, const chordSpan* next, const theory::Key& key, int64_t lo, int64_t prev, base::PCG& r,
                  const theory::Chord& chord) {
  const int64_t pc = chord.BassPC();
  // Folds the pitch class into lo to lo + 11: for C and lo 28, Mod12(0 - 28) is 8, giving 36.
  const int64_t root = lo + theory::Mod12(pc - lo);
  auto tone = [&] { return nearestChordTone(prev, lo, std::min(lo + 19, Ceiling), r, chord); };
  switch (role) {
    case 'O': return root + 12 <= Ceiling ? root + 12 : root;
    case 'F': {
      int64_t f = root + theory::Mod12(chord.FifthPC() - pc);
      if (f > Ceiling) f -= 12;
      return std::max(f, lo);
    }
    case 'T': return tone();
    case 'A': {
      if (!next) return tone();
      // The next span opens on this very pitch, since its first step is a root that is never
      // raised. Half steps are allowed in any key, whole steps only in the scale: toward 36 in C
      // major, 35, 37 and 38 remain.
      const int64_t target = lo + theory::Mod12(next->Chord.BassPC() - lo);
      std::vector<int64_t> cands;
      for (int64_t d : {-1, 1, -2, 2}) {
        int64_t c = target + d;
        if (c < lo || c > Ceiling) continue;
        if (std::abs(d) == 2 && !key.InScale(c)) continue;
        cands.push_back(c);
      }
      if (cands.empty()) return tone();
      return cands[intBelow(r, static_cast<int64_t>(cands.size()))];
    }
    default: return root;
  }
}

}  // namespace

ParamSchema Bass::Schema() const {
  ParamSchema s;
  s.Properties = {
      {"pattern", enumParam("line style", {"root", "rootfifth", "octave", "syncopated", "walking"}, "rootfifth")},
      {"octave", numberParam("integer", "register: 1 = low (E1-D#2 roots), 2 = one octave up", 1, 2, 1)},
      {"rhythm_lock", boolParam("place notes on the kick drum's onsets when a drum track exists", true)},
  };
  return s;
}

base::Result<std::vector<project::Variant>> Bass::Generate(std::stop_token cancel, const GenContext& ctx,
                                                           const RawParams& raw, int64_t seed, int64_t count) const {
  auto params = Schema().Resolve(raw);
  if (!params) return base::Fail(params.error());
  const Params& P = *params;
  const std::string pattern = P.String("pattern");
  const bool walking = pattern == "walking";
  const bool lock = P.Bool("rhythm_lock") && !walking;
  const std::vector<int64_t> onsets = kickOnsets(ctx);
  const int64_t lo = 12 * P.Int("octave") + 16;
  const std::vector<chordSpan> spans = ctx.spans();
  if (spans.empty()) return base::Fail("no chords in slot");
  const theory::Key key = ctx.TheoryKey();
  const bool locked = lock && !onsets.empty();
  const std::vector<barInfo> bars = ctx.bars();

  return variantLoop(count, seed, [&](int64_t, int64_t s) -> base::Result<project::Variant> {
    if (cancel.stop_requested()) return base::Fail(Cancelled());
    base::PCG r = newRand(s, base::TagBass);
    const int64_t v = intBelow(r, 3);
    int64_t prev = -1, passing = 0, pops = 0;
    std::vector<Note> notes;
    for (size_t si = 0; si < spans.size(); ++si) {
      const chordSpan& sp = spans[si];
      const chordSpan* next = si + 1 < spans.size() ? &spans[si + 1] : nullptr;
      std::vector<Step> plan = walking ? walkPlan(bars, sp) : locked ? lockPlan(sp, onsets, pattern) : gridPlan(pattern, bars, sp);
      if (next && !walking && next->Chord.BassPC() != sp.Chord.BassPC()) {
        const int64_t t = next->Start - 480;
        if (sp.Start < t) {
          // Drawn before clear is known, so the draw is used up either way. The odds are 0.35, 0.5
          // or 0.65 by v. Requiring nothing at or after t keeps the plan's ticks ascending.
          double u = r.UnitFloat();
          bool clear = std::none_of(plan.begin(), plan.end(), [&](const Step& st) { return st.tick >= t; });
          if (u < 0.35 + 0.15 * static_cast<double>(v) && clear) {
            plan.push_back({t, 'A'});
            ++passing;
          }
        }
      }
      // Starts at 1 so that each chord opens on its low root. A v of 2 gives odds of 0.24 for each
      // later root.
      for (size_t i = 1; i < plan.size(); ++i) {
        if (plan[i].role != 'R') continue;
        if (r.UnitFloat() < 0.12 * static_cast<double>(v)) {
          plan[i].role = 'O';
          ++pops;
        }
      }
      for (size_t i = 0; i < plan.size(); ++i) {
        const int64_t tick = plan[i].tick;
        // A note lasts to the next step less 20 ticks: steps at 0 and 480 give 460.
        const int64_t end = i + 1 < plan.size() ? plan[i + 1].tick : sp.End;
        const int64_t pitch = bassPitch(plan[i].role, next, key, lo, prev, r, sp.Chord);
        int64_t base = 86;
        if (plan[i].role == 'A') {
          base = 80;
        } else {
          project::Position pos = ctx.TimeMap.Position(ctx.Slot.StartTick + tick);
          if (pos.Beat == 1 && pos.Tick == 0) base = 96;
        }
        const int64_t vel = base + jitter(r, 3);
        notes.push_back({tick, std::max<int64_t>(end - tick - 20, 60), pitch, vel, {}});
        prev = pitch;
      }
    }
    const std::string name(labelName(pattern));
    project::Variant out;
    out.Label = name + (locked ? " (kick-locked)" : "");
    std::string head = name + " line on the chord roots" + (locked ? ", rhythm locked to the kick drum" : "");
    std::vector<std::string> details;
    if (passing > 0) details.push_back(fmt::format("{} passing notes into chord changes", passing));
    if (pops > 0) details.push_back(fmt::format("{} octave pops", pops));
    if (walking) details.push_back("chord tones on beats 2-3 and a step into each new chord");
    if (details.empty()) details.push_back("no embellishment (plainest option)");
    std::vector<Note> fitted = fit(std::move(notes), ctx.Len());
    // Counted on the fitted notes, so that the number describes what the variant holds.
    if (walking) {
      int64_t halves = 0;
      for (size_t i = 1; i < fitted.size(); ++i)
        if (std::abs(fitted[i].Pitch - fitted[i - 1].Pitch) == 1) ++halves;
      details.push_back(fmt::format("{} chromatic half-steps", halves));
    }
    std::string opening;
    for (size_t i = 0; i < fitted.size() && i < 4; ++i)
      opening += (i ? " " : "") + theory::NoteName(fitted[i].Pitch, key.PrefersFlats());
    std::string joined;
    for (size_t i = 0; i < details.size(); ++i) joined += (i ? ", " : "") + details[i];
    out.Rationale = head + "; " + joined + "; opens " + opening + ".";
    out.Notes = std::move(fitted);
    out.Provenance = provenance(*this, P);
    return out;
  });
}

}  // namespace marbulon::generators
