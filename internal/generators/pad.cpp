/*
 * Turns the slot's chords into sustained pad voicings, with an optional moving line above them.
 * Within a variant the spans must be handled in order: each voicing is led from the one before,
 * and the counter-line carries its last pitch from chord to chord. The chord attacks and the line
 * draw from the same random generator and append to the same note list, which goes through fit at
 * the end. The register fixes the pitch window, and density sets the number of voices and the base
 * velocity.
 */
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "internal/generators/parts.h"
#include "internal/theory/pitch.h"
#include "internal/theory/voicing.h"

namespace marbulon::generators {

using project::Note;

namespace {

// MIDI pitches, both ends included.
struct Window {
  int64_t lo, hi;
};

Window padWindow(std::string_view reg) {
  if (reg == "low") return {48, 67};
  if (reg == "high") return {67, 91};
  return {55, 79};
}

std::string_view movementName(std::string_view movement) {
  if (movement == "swell") return "Swelling";
  if (movement == "rhythmic") return "Pulsing";
  return "Held";
}

// A voicing for every span: when the requested voices need more pitches of
// a class than the window holds (a power chord on G#-B in the low window),
// one voice per distinct pitch class always fits, since the window spans
// more than an octave.
std::vector<int64_t> voice(const std::vector<int64_t>& previous, const theory::Chord& chord, int64_t voices,
                           Window w) {
  // Each further attempt runs only if the one before found nothing: first the requested voices
  // within 19 semitones, then three within 24, then one per pitch class.
  std::vector<int64_t> v = theory::VoiceLead(previous, chord, voices, w.lo, w.hi, 19);
  if (v.empty()) v = theory::VoiceLead(previous, chord, 3, w.lo, w.hi, 24);
  if (v.empty()) {
    const std::vector<int64_t> pcs = chord.PitchClasses();
    // The set removes repeated pitch classes; a power chord leaves two.
    const int64_t distinct = static_cast<int64_t>(std::set<int64_t>(pcs.begin(), pcs.end()).size());
    v = theory::VoiceLead(previous, chord, distinct, w.lo, w.hi, 24);
  }
  // Unreachable for a parsed chord; never hand on an empty voicing.
  if (v.empty()) v = {w.lo + theory::Mod12(chord.BassPC() - w.lo)};
  return v;
}

void attack(const std::vector<int64_t>& voicing, int64_t t, int64_t dur, int64_t vel, base::PCG& r,
            std::vector<Note>& notes) {
  for (int64_t p : voicing) notes.push_back({t, dur, p, vel + jitter(r, 3), {}});
}

void padRhythm(const std::vector<int64_t>& voicing, std::string_view movement, int64_t v, base::PCG& r,
               const std::vector<barInfo>& bars, const chordSpan& sp, std::vector<Note>& notes) {
  const int64_t len = sp.End - sp.Start;
  if (movement == "swell") {
    // Rounds up, so a last part shorter than 1920 ticks still gets an attack, cut to what remains:
    // 1000 ticks give one attack of 1000.
    const int64_t count = std::max<int64_t>((len + 1919) / 1920, 1);
    for (int64_t j = 0; j < count; ++j) {
      const int64_t t = sp.Start + 1920 * j;
      // Velocity climbs from 18 below the base in equal shares of 30. Four attacks get -18, -11,
      // -3 and +4, since the division truncates.
      attack(voicing, t, std::min<int64_t>(sp.End - t, 1920), v + (30 * j) / count - 18, r, notes);
    }
    return;
  }
  if (movement != "rhythmic") {
    attack(voicing, sp.Start, len, v, r, notes);
    return;
  }
  // Cells 0 and 1 are the same quarter pulses: two chances in three.
  const int64_t cell = intBelow(r, 3);
  // Cell 2 strikes at 0, 1440 and 2880 in each bar, the others on every quarter. The step below is
  // told from the number of positions, so a new cell needs that line changed too.
  const std::vector<int64_t> positions = cell == 2 ? std::vector<int64_t>{0, 3, 6} : std::vector<int64_t>{0, 1, 2, 3};
  const int64_t step = positions.size() == 3 ? 480 : 960, pulse = step * 7 / 8;
  std::optional<int64_t> first;
  auto from = std::partition_point(bars.begin(), bars.end(), [&](const barInfo& b) { return b.End <= sp.Start; });
  for (auto b = from; b != bars.end() && b->Start < sp.End; ++b)
    for (int64_t p : positions) {
      const int64_t t = b->Start + step * p;
      // Pulses count from the bar line and must lie in both the chord and the bar: a 2880-tick bar
      // drops the fourth quarter pulse.
      if (t < sp.Start || t >= sp.End || t >= b->End) continue;
      if (!first) first = t;
      attack(voicing, t, std::min(sp.End - t, pulse), p == 0 ? v + 4 : v - 6, r, notes);
    }
  // A chord whose start falls on no pulse is still struck there. This attack is appended after the
  // later pulses, so the notes are not in time order, and it can overlap one: from 480 it lasts
  // 960 ticks, past the pulse at 960.
  if (!first || *first != sp.Start) attack(voicing, sp.Start, std::min(len, step), v, r, notes);
}

// Zero, one or two notes on chord tones above the voicing; state is the
// last counter pitch, -1 before the first.
void counterLine(const std::vector<int64_t>& voicing, int64_t& state, int64_t hi, int64_t v, base::PCG& r,
                 const theory::Chord& chord, const chordSpan& sp, std::vector<Note>& notes) {
  const int64_t top = voicing.back();
  // Reaches at most an octave above the top voice and five semitones above the window. With the
  // top at 72 and hi at 79 the range is 73 to 84, which for C holds 76, 79 and 84.
  const std::vector<int64_t> cands = chord.PitchesInRange(top + 1, std::min(top + 12, hi + 5));
  // The state stays as it was, so the line resumes from its last pitch at the next chord that has
  // candidates.
  if (cands.empty()) return;
  const int64_t len = sp.End - sp.Start;
  const int64_t n = len >= 3840 ? 2 : 1;
  const int64_t size = static_cast<int64_t>(cands.size());
  for (int64_t k = 0; k < n; ++k) {
    int64_t pitch;
    if (state < 0) {
      pitch = cands[size / 2];
    } else {
      // Moves to the nearest candidate other than the current pitch; a tie keeps the one found
      // first. If the only candidate is the current pitch, front() repeats it.
      pitch = cands.front();
      int64_t best = -1;
      for (int64_t c : cands) {
        if (c == state) continue;
        const int64_t d = std::abs(c - state);
        if (best < 0 || d < best) best = d, pitch = c;
      }
      // Three times in ten a random candidate replaces the nearest, and it may repeat the current
      // pitch.
      if (r.UnitFloat() < 0.3) pitch = cands[intBelow(r, size)];
    }
    state = pitch;
    notes.push_back({sp.Start + k * len / n, len / n, pitch, v + 6 + jitter(r, 3), {}});
  }
}

}  // namespace

ParamSchema Pad::Schema() const {
  ParamSchema s;
  s.Properties = {
      {"register", enumParam("low (C3-G4), mid (G3-G5), or high (G4-G6) voicing window", {"low", "mid", "high"}, "mid")},
      {"movement", enumParam("static holds, swell re-attacks with rising velocity, rhythmic pulses",
                             {"static", "swell", "rhythmic"}, "static")},
      {"density", numberParam("number", "0 = 3 soft voices, 1 = 5 fuller voices", 0, 1, 0.5)},
      {"counter_line", boolParam("add a moving chord-tone line above the chords", false)},
  };
  return s;
}

base::Result<std::vector<project::Variant>> Pad::Generate(std::stop_token cancel, const GenContext& ctx,
                                                          const RawParams& raw, int64_t seed, int64_t count) const {
  auto params = Schema().Resolve(raw);
  if (!params) return base::Fail(params.error());
  const Params& P = *params;
  const std::string reg = P.String("register"), movement = P.String("movement");
  const double density = P.Float("density");
  const bool counter = P.Bool("counter_line");
  const Window w = padWindow(reg);
  // The added 0.5 rounds to the nearest count: density 0.25 gives 4 voices and 1 gives 5. The
  // velocity below truncates instead, so 0.25 gives 62.
  const int64_t voices = 3 + static_cast<int64_t>(2 * density + 0.5);
  const int64_t base = 56 + static_cast<int64_t>(26 * density);
  const std::vector<chordSpan> spans = ctx.spans();
  if (spans.empty()) return base::Fail("no chords in slot");
  const std::vector<barInfo> bars = ctx.bars();

  return variantLoop(count, seed, [&](int64_t, int64_t s) -> base::Result<project::Variant> {
    if (cancel.stop_requested()) return base::Fail(Cancelled());
    base::PCG r = newRand(s, base::TagPads);
    const int64_t d = w.hi - w.lo;
    const int64_t offsets[] = {d / 4, d / 2, (3 * d) / 4, (3 * d) / 8};
    // A single pitch that is never played, only a point to lead the first chord from, so variants
    // can open at different heights. In the mid window it is 61, 64, 67 or 73.
    std::vector<int64_t> previous{w.lo + offsets[intBelow(r, 4)]};
    int64_t state = -1;
    std::optional<int64_t> firstCounter;
    std::vector<std::string> tops, opening;
    std::vector<Note> notes;
    for (size_t i = 0; i < spans.size(); ++i) {
      const chordSpan& sp = spans[i];
      std::vector<int64_t> voicing = voice(previous, sp.Chord, voices, w);
      if (i == 0)
        for (int64_t p : voicing) opening.push_back(theory::NoteName(p, true));
      if (i < 4) tops.push_back(theory::NoteName(voicing.back(), true));
      padRhythm(voicing, movement, base, r, bars, sp, notes);
      if (counter) {
        // Comparing the size shows whether counterLine added anything; if so, its first note sits
        // at this index.
        const size_t before = notes.size();
        counterLine(voicing, state, w.hi, base, r, sp.Chord, sp, notes);
        if (!firstCounter && notes.size() > before) firstCounter = notes[before].Pitch;
      }
      // Must come last, since the move empties the voicing that the rhythm and the counter-line
      // read.
      previous = std::move(voicing);
    }
    project::Variant v;
    v.Label = fmt::format("{} pad, {} register{}", movementName(movement), reg, counter ? " + counter-line" : "");
    v.Rationale = fmt::format("{}-voice chords voice-led for minimal motion in the {} register ({}-{})", voices, reg,
                              theory::NoteName(w.lo, true), theory::NoteName(w.hi, true));
    v.Rationale += ", opening on " + join(opening, "-") + ", top voice " + join(tops, " \u2192 ");
    // Without a single counter note there is nothing to say it starts on.
    if (firstCounter)
      v.Rationale += ", with a chord-tone counter-line starting on " + theory::NoteName(*firstCounter, true);
    v.Rationale += ".";
    v.Notes = fit(std::move(notes), ctx.Len());
    v.Provenance = provenance(*this, P);
    return v;
  });
}

}  // namespace marbulon::generators
