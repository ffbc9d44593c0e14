/*
 * Writes drum parts by drawing one pattern per variant from the style's bank and playing it bar by
 * bar through the slot. Render walks the steps of each bar, turns pattern letters into notes whose
 * loudness follows the intensity, and gives the end of some bars to a fill, which brings a crash
 * on the following bar when the intensity is high enough. Generate then fits the notes to the slot
 * and words the label and rationale from the same settings. The parameter helpers at the top serve
 * the bass schema too.
 */
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "internal/generators/parts.h"

namespace marbulon::generators {

using project::Note;

Param enumParam(std::string description, std::vector<std::string> values, std::string def) {
  return Param{.Type = "string", .Description = std::move(description), .Enum = std::move(values), .Default = def};
}
Param numberParam(std::string type, std::string description, double min, double max, double def) {
  return Param{.Type = std::move(type), .Description = std::move(description), .Minimum = min, .Maximum = max, .Default = def};
}
Param boolParam(std::string description, bool def) {
  return Param{.Type = "boolean", .Description = std::move(description), .Default = def};
}

namespace {

// One letter per 240-tick step: x accented, o plain, g ghost, '.' silent. Render takes the length
// from kick and uses the same index for the other strings, so all must be as long as kick; only
// open may be empty, meaning no open hats.
struct Pattern {
  std::string_view name, kick, snare, hat, open;
  bool sixteenthHats = false, ride = false;
};

using Bank = std::vector<Pattern>;

const Bank& drumBank(std::string_view style) {
  static const Bank rock = {
      {"Rock A", "x.......x.x.....", "....x.......x...", "x.o.x.o.x.o.x.o.", ""},
      {"Rock B", "x.....x.x.......", "....x.......x..g", "x.o.x.o.x.o.x.o.", "..............o."},
      {"Rock C", "x.x.....x.x..o..", "....x.......x...", "x.o.x.o.x.o.x.o.", "", false, true},
  };
  static const Bank pop = {
      {"Pop A", "x.......x.......", "....x.......x...", "x.o.x.o.x.o.x.o.", ""},
      {"Pop B", "x..o..x.x.......", "....x.......x...", "xoooxoooxoooxooo", "", true},
      {"Pop C", "x.......x.o.....", "....x.......x...", "x.o.x.o.x.o.x.o.", "......o.......o."},
  };
  static const Bank funk = {
      {"Funk A", "x..o..o...x..o..", "....x..g.g..x..g", "xoxoxoxoxoxoxoxo", "", true},
      {"Funk B", "x.o...o.x..o....", "....x.g..g..x.g.", "xoxoxoxoxoxoxoxo", "......o.........", true},
  };
  static const Bank lofi = {
      {"Lo-fi A", "x......o..x.....", "....x..g....x...", "x.o.x.o.x.o.x.oo", ""},
      {"Lo-fi B", "x.....o...x..o..", "....x.......x.g.", "x.o.x.o.x.o.x.o.", ""},
  };
  static const Bank ballad = {
      {"Ballad A", "x.......o.......", "....x.......x...", "x...o...x...o...", ""},
      {"Ballad B", "x.....o.x.......", "....x.......x...", "x.o.x.o.x.o.x.o.", "", false, true},
  };
  static const Bank halftime = {
      {"Half-time A", "x.........o.....", "........x.......", "x.o.x.o.x.o.x.o.", ""},
      {"Half-time B", "x.....o...x.....", "........x......g", "x...o...x...o...", ""},
  };
  if (style == "rock") return rock;
  if (style == "funk") return funk;
  if (style == "lofi") return lofi;
  if (style == "ballad") return ballad;
  if (style == "halftime") return halftime;
  return pop;
}

// For bars in eighths whose count divides by 3. Twelve steps make 2880 ticks, one bar of 6/8; a
// 9/8 bar has 18 steps and starts the pattern again after 12.
const Bank& compoundBank() {
  static const Bank b = {
      {"Compound A", "x...........", "......x.....", "x.o.o.x.o.o.", ""},
      {"Compound B", "x.......o...", "......x.....", "x.o.o.x.o.o.", "", false, true},
  };
  return b;
}

int64_t accent(char c) { return c == 'x' ? 12 : c == 'g' ? -30 : 0; }

struct Render {
  const GenContext& ctx;
  double intensity;
  int64_t fillEvery;
  bool shuffle;
  base::PCG& r;
  std::vector<Note> notes;
  int64_t fills = 0;

  // The tick of a step of a bar, or nothing when the shuffle skips it.
  // Integer division and remainder truncate toward zero, also for the
  // negative steps of a fill longer than its bar.
  std::optional<int64_t> place(int64_t barStart, int64_t j) const {
    if (!shuffle) return barStart + j * 240;
    if (j % 4 != 0 && j % 4 != 2) return std::nullopt;
    // The off-beat eighth moves from 480 to 640, two thirds into the beat: step 6 lands at 960 +
    // 640 = 1600.
    return barStart + (j / 4) * 960 + (j % 4 == 2 ? 640 : 0);
  }

  // Fills steps a up to z of the bar starting at B, spreading the shape evenly: 8 steps over 4
  // pitches play each twice. Loudness climbs from v - 10; with 4 steps the offsets are -10, -4, 2
  // and 8 before jitter. Steps the shuffle skips still count in k, so the climb keeps its pace.
  void fill(int64_t B, int64_t a, int64_t z, int64_t v) {
    static const std::vector<std::vector<int64_t>> shapes = {{38}, {50, 47, 45, 43}, {38, 50, 38, 45}};
    const auto& shape = shapes[intBelow(r, 3)];
    const int64_t n = z - a;
    const int64_t size = static_cast<int64_t>(shape.size());
    for (int64_t k = 0; k < n; ++k) {
      auto t = place(B, a + k);
      if (!t) continue;
      notes.push_back({*t, 120, shape[(size * k) / n], v + (k * 24) / n - 10 + jitter(r, 3), {}});
    }
    notes.push_back({B + a * 240, 120, 36, v + jitter(r, 3), {}});
  }

  void run(const Pattern& pattern) {
    const int64_t L = ctx.Len(), e = static_cast<int64_t>(intensity * 36);
    // Section bounds are moved to ticks from the slot's start, to match the bars.
    std::set<int64_t> starts, ends;
    for (const auto& s : ctx.Project.Sections) {
      starts.insert(s.StartTick - ctx.Slot.StartTick);
      ends.insert(s.EndTick - ctx.Slot.StartTick);
    }
    const std::vector<barInfo> bars = ctx.bars();
    bool crashDue = true;
    for (size_t bi = 0; bi < bars.size(); ++bi) {
      const barInfo& b = bars[bi];
      const int64_t i = static_cast<int64_t>(bi);
      const Pattern* p = &pattern;
      if (b.Meter.Den == 8 && b.Meter.Num % 3 == 0) p = &compoundBank()[intBelow(r, 2)];
      const int64_t steps = (std::min(L, b.End) - b.Start) / 240;
      // The test for fillEvery >= 1 must come before the remainder, as 0 is a valid setting and
      // would divide by zero. With 4, the fourth and eighth bars get fills.
      const bool isFill = bi + 1 == bars.size() || ends.contains(b.End) || (fillEvery >= 1 && (i + 1) % fillEvery == 0);
      int64_t body = steps;
      if (isFill) {
        ++fills;
        // A 16-step bar keeps 12 steps of groove, or 8 above intensity 0.6.
        body = (intensity > 0.6 && steps >= 12) ? steps - 8 : steps - 4;
      }
      // Goes by the start of the pattern's name, so renaming a ballad or lo-fi pattern changes its
      // quiet snare.
      const int64_t snarePitch =
          (intensity < 0.25 && (p->name.starts_with("Bal") || p->name.starts_with("Lo-"))) ? 37 : 38;
      const int64_t hatPitch = (p->ride || intensity > 0.85) ? 51 : 42;
      // crashDue starts out true, so the first bar gets a crash even when no section starts there.
      if ((crashDue || starts.contains(b.Start)) && intensity >= 0.4)
        notes.push_back({b.Start, 960, 49, 80 + e + jitter(r, 3), {}});
      // Kick and snare rise by 0, 2, 4 and 6 over four bars, then drop back.
      const int64_t barAccent = 2 * (i % 4);
      const int64_t plen = static_cast<int64_t>(p->kick.size());
      for (int64_t j = 0; j < steps && j < body; ++j) {
        auto t = place(b.Start, j);
        if (!t) continue;
        // A bar longer than the pattern wraps: in 5/4, steps 16 to 19 replay 0 to 3.
        const int64_t pos = j % plen;
        const bool onBeat = j % 4 == 0;
        if (char k = p->kick[pos]; k != '.')
          notes.push_back({*t, 120, 36, 64 + e + accent(k) + barAccent + jitter(r, 3), {}});
        if (char s = p->snare[pos]; s == 'g') {
          if (intensity >= 0.3) {
            // A ghost note sounds with odds of 0.65 at intensity 0.3, rising to certain at 1.
            double u = r.UnitFloat();
            if (u < 0.5 * intensity + 0.5)
              notes.push_back({*t, 60, 38, 34 + static_cast<int64_t>(intensity * 10) + jitter(r, 3), {}});
          }
        } else if (s != '.') {
          notes.push_back({*t, 120, snarePitch, 64 + e + (s == 'x' ? 12 : 0) + barAccent + jitter(r, 3), {}});
        }
        char h = p->hat[pos];
        // Below intensity 0.3 only the hats on the beat remain.
        if (h != '.' && !(intensity < 0.3 && !onBeat)) {
          int64_t pitch = hatPitch;
          // An open hat replaces a closed one, so it needs a hit in the hat string at the same
          // step, and it never replaces the ride.
          if (!p->open.empty() && p->open[pos] != '.' && intensity >= 0.5 && hatPitch == 42) pitch = 46;
          notes.push_back({*t, 120, pitch, 50 + e + accent(h) + (onBeat ? 6 : 0) + jitter(r, 3), {}});
        }
      }
      if (isFill) fill(b.Start, body, steps, 64 + e);
      crashDue = isFill && intensity >= 0.4;
    }
  }
};

}  // namespace

ParamSchema Drums::Schema() const {
  ParamSchema s;
  s.Properties = {
      {"style", enumParam("groove style", {"rock", "pop", "lofi", "funk", "ballad", "halftime"}, "pop")},
      {"intensity", numberParam("number", "0 = sparse and soft, 1 = busy and loud", 0, 1, 0.5)},
      {"fill_every", numberParam("integer", "fill every N bars; 0 = only at section and slot ends", 0, 16, 4)},
      {"swing", numberParam("number", "render-time swing 0-1, applied to the track feel on commit (notes stay quantized)", 0, 1, 0)},
      {"feel", enumParam("straight, shuffle (triplet grid), or half-time", {"straight", "shuffle", "half-time"}, "straight")},
  };
  return s;
}

base::Result<std::vector<project::Variant>> Drums::Generate(std::stop_token cancel, const GenContext& ctx,
                                                            const RawParams& raw, int64_t seed, int64_t count) const {
  auto params = Schema().Resolve(raw);
  if (!params) return base::Fail(params.error());
  const Params& P = *params;
  const std::string style = P.String("style"), feel = P.String("feel");
  const double intensity = P.Float("intensity"), swing = P.Float("swing");
  const int64_t fillEvery = P.Int("fill_every");
  return variantLoop(count, seed, [&](int64_t, int64_t s) -> base::Result<project::Variant> {
    if (cancel.stop_requested()) return base::Fail(Cancelled());
    base::PCG r = newRand(s, base::TagDrums);
    // The half-time feel overrides the style's own bank.
    const Bank& bank = (feel == "half-time" && style != "halftime") ? drumBank("halftime") : drumBank(style);
    const Pattern& pattern = bank[intBelow(r, static_cast<int64_t>(bank.size()))];
    Render rd{ctx, intensity, fillEvery, feel == "shuffle", r, {}, 0};
    rd.run(pattern);
    project::Variant v;
    v.Label = std::string(pattern.name) + (feel == "shuffle" ? " (shuffle)" : feel == "half-time" ? " (half-time)" : "");
    // Only the notes are moved out of rd; its fill count is still read below.
    v.Notes = fit(std::move(rd.notes), ctx.Len());
    std::vector<std::string> parts;
    parts.push_back(intensity < 0.3 ? "sparse and soft" : intensity > 0.7 ? "driving" : "steady");
    // The 0.85 limit must match the one that picks hatPitch in run, or the text would name the
    // wrong cymbal.
    parts.push_back((pattern.ride || intensity > 0.85) ? "ride cymbal" : pattern.sixteenthHats ? "16th hats" : "8th hats");
    if (rd.fills > 0)
      parts.push_back(fillEvery == 0 ? fmt::format("{} fills at section ends", rd.fills)
                                     : fmt::format("{} fills (every {} bars and at section ends)", rd.fills, fillEvery));
    std::string joined;
    for (size_t i = 0; i < parts.size(); ++i) joined += (i ? ", " : "") + parts[i];
    v.Rationale = fmt::format("{} (kick {}, snare {}): {}.", pattern.name, pattern.kick, pattern.snare, joined);
    v.Provenance = provenance(*this, P);
    // Swing leaves the note ticks alone and travels in Feel, on a 240-tick grid for patterns with
    // sixteenth hats, otherwise 480. At 0, Feel stays unset.
    if (swing > 0) v.Feel = project::Feel{.Swing = swing, .SwingGrid = pattern.sixteenthHats ? 240 : 480};
    return v;
  });
}

}  // namespace marbulon::generators
