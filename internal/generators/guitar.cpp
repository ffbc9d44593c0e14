/*
 * Turns the slot's chords into strummed or arpeggiated guitar notes. Generate checks the
 * parameters and works out one voicing per chord span through voicingFor, before any random draw.
 * Each variant then seeds its own generator, settles on a pattern and walks the spans in order,
 * appending notes to one shared vector. The strum or arpeggio step cuts its own notes at the chord
 * change, and fit sees the whole list last. Ticks are relative to the slot start, with 960 to a
 * quarter note.
 */
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>

#include "internal/base/format.h"
#include "internal/generators/parts.h"
#include "internal/theory/pitch.h"
#include "internal/theory/voicing.h"

namespace marbulon::generators {

using project::Note;

namespace {

// Frets low E string first; -1 leaves the string out.
using Shape = std::array<int64_t, 6>;
// MIDI pitches of the open strings, E2 to E4, in the same order as the entries of a Shape, because
// pitches() pairs the two by index.
constexpr std::array<int64_t, 6> Tuning = {40, 45, 50, 55, 59, 64};

const std::vector<std::string> StrumPatterns = {"folk", "eighths", "quarters", "pop16"};
const std::vector<std::string> ArpPatterns = {"ascending", "updown", "travis"};

// Strings marked -1 are skipped, so the result can be shorter than six. The offset is added to
// open and fretted strings alike, as a capo does: the C shape with offset 2 gives 50, 54, 57, 62,
// 66, a D chord.
std::vector<int64_t> pitches(const Shape& s, int64_t offset) {
  std::vector<int64_t> out;
  for (size_t i = 0; i < s.size(); ++i)
    if (s[i] >= 0) out.push_back(Tuning[i] + s[i] + offset);
  return out;
}

// Here pc is the root as fingered, with the capo already subtracted by the caller. The quality
// must match a row exactly; nullopt sends voicingFor on to the barre shapes.
std::optional<Shape> openShape(int64_t pc, std::string_view q) {
  struct Row {
    int64_t pc;
    std::string_view q;
    Shape frets;
  };
  // Frets count from the nut or capo. The first row reads as 45+3, 50+2, 55+0, 59+1, 64+0, which
  // is 48, 52, 55, 60, 64.
  static const Row rows[] = {
      {0, "", {-1, 3, 2, 0, 1, 0}},       {0, "7", {-1, 3, 2, 3, 1, 0}},     {0, "maj7", {-1, 3, 2, 0, 0, 0}},
      {9, "", {-1, 0, 2, 2, 2, 0}},       {9, "m", {-1, 0, 2, 2, 1, 0}},     {9, "7", {-1, 0, 2, 0, 2, 0}},
      {9, "m7", {-1, 0, 2, 0, 1, 0}},     {9, "maj7", {-1, 0, 2, 1, 2, 0}},  {9, "sus4", {-1, 0, 2, 2, 3, 0}},
      {9, "sus2", {-1, 0, 2, 2, 0, 0}},   {2, "", {-1, -1, 0, 2, 3, 2}},     {2, "m", {-1, -1, 0, 2, 3, 1}},
      {2, "7", {-1, -1, 0, 2, 1, 2}},     {2, "m7", {-1, -1, 0, 2, 1, 1}},   {2, "maj7", {-1, -1, 0, 2, 2, 2}},
      {2, "sus4", {-1, -1, 0, 2, 3, 3}},  {2, "sus2", {-1, -1, 0, 2, 3, 0}}, {4, "", {0, 2, 2, 1, 0, 0}},
      {4, "m", {0, 2, 2, 0, 0, 0}},       {4, "7", {0, 2, 0, 1, 0, 0}},      {4, "m7", {0, 2, 0, 0, 0, 0}},
      {4, "maj7", {0, 2, 1, 1, 0, 0}},    {4, "sus4", {0, 2, 2, 2, 0, 0}},   {7, "", {3, 2, 0, 0, 0, 3}},
      {7, "7", {3, 2, 0, 0, 0, 1}},       {7, "maj7", {3, 2, 0, 0, 0, 2}},   {5, "maj7", {-1, -1, 3, 2, 1, 0}},
      {11, "7", {-1, 2, 1, 2, 0, 2}},
  };
  for (const Row& r : rows)
    if (r.pc == pc && r.q == q) return r.frets;
  return std::nullopt;
}

// Relative to the barre fret; nothing where a family has no such grip.
std::optional<Shape> barreFamily(bool aString, std::string_view q) {
  struct Row {
    std::string_view q;
    std::optional<Shape> e, a;
  };
  // Column e has its root on the low E string and column a on the A string. A -1 stays a muted
  // string at whatever fret the grip is placed.
  static const Row rows[] = {
      {"", Shape{0, 2, 2, 1, 0, 0}, Shape{-1, 0, 2, 2, 2, 0}},
      {"m", Shape{0, 2, 2, 0, 0, 0}, Shape{-1, 0, 2, 2, 1, 0}},
      {"7", Shape{0, 2, 0, 1, 0, 0}, Shape{-1, 0, 2, 0, 2, 0}},
      {"m7", Shape{0, 2, 0, 0, 0, 0}, Shape{-1, 0, 2, 0, 1, 0}},
      {"maj7", Shape{0, -1, 1, 1, 0, -1}, Shape{-1, 0, 2, 1, 2, 0}},
      {"sus4", Shape{0, 2, 2, 2, 0, 0}, Shape{-1, 0, 2, 2, 3, 0}},
      {"sus2", std::nullopt, Shape{-1, 0, 2, 2, 0, 0}},
      {"dim", std::nullopt, Shape{-1, 0, 1, 2, 1, -1}},
      {"m7b5", std::nullopt, Shape{-1, 0, 1, 0, 1, -1}},
      {"5", Shape{0, 2, 2, -1, -1, -1}, Shape{-1, 0, 2, 2, -1, -1}},
  };
  for (const Row& r : rows)
    if (r.q == q) return aString ? r.a : r.e;
  return std::nullopt;
}

// Places the grip whose root lies at the lower fret. For Bb (pc 10) the E string needs fret 6 and
// the A string fret 1, so the A grip wins. The two frets are five semitones apart modulo 12 and so
// never tie. When one family lacks the quality, the other is used however high it lies.
std::optional<Shape> barreShape(int64_t pc, std::string_view q) {
  // A barre is never played at the nut: fret 0 is played at 12.
  auto fretOf = [](int64_t f) { return f == 0 ? 12 : f; };
  const int64_t eFret = fretOf(theory::Mod12(pc - 4)), aFret = fretOf(theory::Mod12(pc - 9));
  const auto e = barreFamily(false, q), a = barreFamily(true, q);
  std::optional<Shape> s;
  int64_t fret = 0;
  if (e && a) {
    if (aFret < eFret) s = a, fret = aFret;
    else s = e, fret = eFret;
  } else if (a) {
    s = a, fret = aFret;
  } else if (e) {
    s = e, fret = eFret;
  }
  if (!s) return std::nullopt;
  // Muted strings must keep their -1: adding the fret to them would turn them into sounding notes.
  for (int64_t& f : *s)
    if (f >= 0) f += fret;
  return s;
}

// Reduces extended chords to the nearest quality the tables hold, so Cm9 is played as Cm7. Other
// qualities pass through unchanged, and one such as aug then matches no table and reaches the
// fallback in voicingFor. The returned view is a literal or the argument itself, so it must not
// outlive the caller's string.
std::string_view shapeQuality(std::string_view q) {
  if (q == "6" || q == "6/9" || q == "add9") return "";
  if (q == "9" || q == "11" || q == "13" || q == "7#9" || q == "7b9" || q == "7#11") return "7";
  if (q == "m6" || q == "madd9") return "m";
  if (q == "m9" || q == "m11" || q == "m13") return "m7";
  if (q == "maj9" || q == "maj13") return "maj7";
  return q;
}

}  // namespace

// Returns at least one pitch, in ascending order and without duplicates. Callers depend on that:
// arpeggiate indexes by step modulo the count, strum takes the last entries as the highest
// strings, and the rationale names front() and back().
std::vector<int64_t> voicingFor(std::string_view choice, int64_t capo, const theory::Chord& chord) {
  const int64_t pc = chord.Root.PC();
  const std::string_view q = shapeQuality(chord.Quality);
  std::vector<int64_t> out;
  if (choice == "open") {
    if (auto s = openShape(theory::Mod12(pc - capo), q)) out = pitches(*s, capo);
  } else if (choice == "power") {
    // The dereference relies on the "5" row having both grips, so barreShape has a value for every
    // root.
    out = pitches(*barreShape(pc, "5"), 0);
  }
  // Also reached when "open" finds no shape. The offset is then 0, so the capo plays no part: E
  // with capo 3 looks for a C# shape, finds none and becomes a barre at fret 7.
  if (out.empty() && choice != "power")
    if (auto s = barreShape(pc, q)) out = pitches(*s, 0);
  if (out.empty()) {
    // No table holds the quality. The root goes into the octave from E2 (40 to 51), and up to four
    // chord tones follow at least five semitones above it, none over 76. If VoiceLead finds
    // nothing, the root alone remains.
    const int64_t bass = 40 + theory::Mod12(pc - 40);
    out.push_back(bass);
    for (int64_t p : theory::VoiceLead({}, chord, 4, bass + 5, 76, 14)) out.push_back(p);
  }
  // The slash bass lands in 40 to 51, and everything at or below it goes, so that it is the lowest
  // note. G/B turns 43, 47, 50, 55, 59, 67 into 47, 50, 55, 59, 67.
  if (chord.Bass && choice != "power") {
    const int64_t b = 40 + theory::Mod12(chord.Bass->PC() - 40);
    std::erase_if(out, [&](int64_t p) { return p <= b; });
    out.insert(out.begin(), b);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

namespace {

// One letter per step ticks: D is a downstroke, U an upstroke and a dot a rest. The patterns in
// strumPattern each fill 3840 ticks, one 4/4 bar.
struct StrumGrid {
  int64_t step;
  std::string_view letters;
};

StrumGrid strumPattern(std::string_view p) {
  if (p == "pop16") return {240, "D..UD.U.D..UD.UD"};
  if (p == "eighths") return {480, "DUDUDUDU"};
  if (p == "quarters") return {480, "D.D.D.D."};
  return {480, "D.DU.UDU"};
}

// Gives the order in which the n voicing notes are played, as indices; the caller loops over it,
// so n must be at least 1.
std::vector<int64_t> arpOrder(std::string_view p, int64_t n) {
  std::vector<int64_t> out;
  if (p == "travis") {
    // Six notes give 0, 4, 1, 5, 0, 4, 1, 3. Small voicings would run below zero, so negative
    // indices become 0: three notes give 0, 1, 1, 2, 0, 1, 1, 0.
    const int64_t one = n < 2 ? n - 1 : 1;
    for (int64_t i : {int64_t{0}, n - 2, one, n - 1, int64_t{0}, n - 2, one, n - 3}) out.push_back(std::max<int64_t>(i, 0));
  } else {
    // The way down in "updown" leaves out both ends, so neither repeats when the order loops: five
    // notes give 0 1 2 3 4 3 2 1.
    for (int64_t i = 0; i < n; ++i) out.push_back(i);
    if (p == "updown")
      for (int64_t i = n - 2; i >= 1; --i) out.push_back(i);
  }
  return out;
}

// Cuts the notes made for one span, from index `from`, at the chord change.
void clampSpan(std::vector<Note>& notes, size_t from, const chordSpan& sp) {
  auto tail = notes.begin() + static_cast<std::ptrdiff_t>(from);
  notes.erase(std::remove_if(tail, notes.end(), [&](const Note& n) { return n.Tick >= sp.End; }), notes.end());
  // Notes at or past sp.End are already gone, so the shortened length stays above zero.
  for (auto it = notes.begin() + static_cast<std::ptrdiff_t>(from); it != notes.end(); ++it)
    it->Dur = std::min(it->Dur, sp.End - it->Tick);
}

// The bars that can hold a grid point of the span.
std::span<const barInfo> barsOver(const std::vector<barInfo>& bars, const chordSpan& sp) {
  // Both searches are binary and need the bars sorted by time.
  auto first = std::partition_point(bars.begin(), bars.end(), [&](const barInfo& b) { return b.End <= sp.Start; });
  auto last = std::partition_point(first, bars.end(), [&](const barInfo& b) { return b.Start < sp.End; });
  return {first, last};
}

// Works in two passes: the strokes are collected first, because a stroke's length depends on where
// the next surviving one falls.
void strum(const std::vector<int64_t>& voicing, std::string_view pattern, base::PCG& r, const GenContext& ctx,
           const std::vector<barInfo>& bars, const chordSpan& sp, std::vector<Note>& notes) {
  const StrumGrid g = strumPattern(pattern);
  const int64_t len = static_cast<int64_t>(g.letters.size());
  struct Stroke {
    int64_t t;
    char letter;
  };
  std::vector<Stroke> strokes;
  for (const barInfo& b : barsOver(bars, sp))
    for (int64_t e = 0;; ++e) {
      // The pattern restarts at every bar line, not at the chord. A 3/4 bar of 2880 ticks uses
      // only the first six eighths, and a longer bar wraps round through the modulo.
      const int64_t t = b.Start + g.step * e;
      if (t >= b.End) break;
      if (t < sp.Start || t >= sp.End) continue;
      char l = g.letters[e % len];
      if (l == '.') {
        // A rest sounds only where it coincides with the chord's start. A chord that begins
        // between grid points waits for the next letter that is not a rest, and may get no stroke
        // at all if it is short.
        if (t != sp.Start) continue;
        l = 'D';  // every chord is struck on its first grid point
      }
      // Drops about 8% of upstrokes, letting the stroke before ring on. The number is drawn for U
      // letters only, so moving this test would change the output of existing seeds.
      if (l == 'U' && r.UnitFloat() < 0.08) continue;
      strokes.push_back({t, l});
    }
  const size_t from = notes.size();
  const int64_t n = static_cast<int64_t>(voicing.size());
  for (size_t k = 0; k < strokes.size(); ++k) {
    const auto [t, letter] = strokes[k];
    const int64_t end = k + 1 < strokes.size() ? strokes[k + 1].t : sp.End;
    std::vector<int64_t> strings;
    if (letter == 'D') {
      strings = voicing;
    } else {
      // An upstroke takes the four highest strings from the top down, or all of them when the
      // voicing has fewer.
      for (int64_t i = n - 1; i >= std::max<int64_t>(0, n - 4); --i) strings.push_back(voicing[i]);
    }
    int64_t base = letter == 'D' ? 84 : 68;
    // The accent needs the position in the song, so the slot start is added back to the
    // slot-relative tick.
    const project::Position pos = ctx.TimeMap.Position(ctx.Slot.StartTick + t);
    if (pos.Tick == 0 && (pos.Beat == 1 || pos.Beat == 3)) base += 8;
    for (int64_t l = 0; l < static_cast<int64_t>(strings.size()); ++l) {
      const int64_t tick = t + 12 * l;
      // Strings follow 12 ticks apart, each 2 softer. The floor of 30 can overshoot a chord
      // change: 20 ticks before it, the first string gets 30 and clampSpan cuts it to 20, while
      // the third, 24 ticks in, is removed.
      notes.push_back({tick, std::max<int64_t>(end - tick - 10, 30), strings[l], base + jitter(r, 3) - 2 * l, {}});
    }
  }
  clampSpan(notes, from, sp);
}

// Eighth notes run from the chord's own start, not the bar's, so even a very short chord gets one
// note. Each lasts two steps and overlaps the next.
void arpeggiate(const std::vector<int64_t>& voicing, std::string_view pattern, base::PCG& r, const chordSpan& sp,
                std::vector<Note>& notes) {
  const std::vector<int64_t> order = arpOrder(pattern, static_cast<int64_t>(voicing.size()));
  const size_t from = notes.size();
  const int64_t len = static_cast<int64_t>(order.size());
  for (int64_t k = 0;; ++k) {
    const int64_t t = sp.Start + 480 * k;
    if (t >= sp.End) break;
    const int64_t i = order[k % len];
    notes.push_back({t, 960, voicing[i], 76 + (i == 0 ? 6 : 0) + jitter(r, 4), {}});
  }
  clampSpan(notes, from, sp);
}

}  // namespace

ParamSchema Guitar::Schema() const {
  ParamSchema s;
  s.Properties = {
      {"mode", enumParam("strum or arpeggio", {"strum", "arpeggio"}, "strum")},
      {"pattern", enumParam("strum: folk|eighths|quarters|pop16; arpeggio: ascending|updown|travis; auto picks per mode",
                            {"auto", "folk", "eighths", "quarters", "pop16", "ascending", "updown", "travis"}, "auto")},
      {"voicing", enumParam("chord shapes", {"open", "barre", "power"}, "open")},
      {"capo", numberParam("integer", "capo fret for open shapes", 0, 7, 0)},
  };
  return s;
}

base::Result<std::vector<project::Variant>> Guitar::Generate(std::stop_token cancel, const GenContext& ctx,
                                                             const RawParams& raw, int64_t seed, int64_t count) const {
  auto params = Schema().Resolve(raw);
  if (!params) return base::Fail(params.error());
  const Params& P = *params;
  const std::string mode = P.String("mode"), pattern = P.String("pattern"), choice = P.String("voicing");
  const int64_t capo = P.Int("capo");
  const bool arp = mode == "arpeggio";
  const std::vector<std::string>& list = arp ? ArpPatterns : StrumPatterns;
  // The schema accepts the patterns of both modes, so a mismatch such as "travis" with strum is
  // caught only here.
  if (pattern != "auto" && std::find(list.begin(), list.end(), pattern) == list.end())
    return base::Fail(fmt::format("pattern {} does not fit mode {} (use one of [{}])", base::Quote(pattern),
                                  base::Quote(mode), join(list, " ")));
  const std::vector<chordSpan> spans = ctx.spans();
  if (spans.empty()) return base::Fail("no chords in slot");
  const std::vector<barInfo> bars = ctx.bars();
  std::vector<std::vector<int64_t>> voicings;  // draw nothing, so the same for every variant
  for (const chordSpan& sp : spans) voicings.push_back(voicingFor(choice, capo, sp.Chord));

  return variantLoop(count, seed, [&](int64_t, int64_t s) -> base::Result<project::Variant> {
    if (cancel.stop_requested()) return base::Fail(Cancelled());
    base::PCG r = newRand(s, base::TagGuitar);
    // Only "auto" uses up a draw here, so naming the pattern it would have picked does not give
    // the same velocities for that seed.
    const std::string pat = pattern == "auto" ? list[intBelow(r, static_cast<int64_t>(list.size()))] : pattern;
    std::vector<Note> notes;
    for (size_t i = 0; i < spans.size(); ++i) {
      if (arp) arpeggiate(voicings[i], pat, r, spans[i], notes);
      else strum(voicings[i], pat, r, ctx, bars, spans[i], notes);
    }
    project::Variant v;
    v.Label = fmt::format("{} {} ({})", arp ? "Arpeggiated" : "Strummed", pat, choice);
    const std::vector<int64_t>& first = voicings.front();
    v.Rationale = fmt::format("{} shapes ({} voiced {}-{}), {} {} pattern following the chart", choice,
                              spans.front().Chord.Name(), theory::NoteName(first.front(), true),
                              theory::NoteName(first.back(), true), pat, mode);
    if (capo > 0 && choice == "open") v.Rationale += fmt::format(", capo {}", capo);
    v.Rationale += ".";
    v.Notes = fit(std::move(notes), ctx.Len());
    v.Provenance = provenance(*this, P);
    return v;
  });
}

}  // namespace marbulon::generators
