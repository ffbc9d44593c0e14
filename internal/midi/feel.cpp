/*
 * Works on a copy: swing delays exact off-beats, then humanize shifts tick and velocity with a
 * generator seeded by the caller. Each humanized note takes two draws, tick first, so the input
 * order affects the result. Sorting comes last because both steps can change the order of notes.
 */
#include "internal/midi/feel.h"

#include <algorithm>

#include "internal/base/num.h"
#include "internal/base/rand.h"
#include "internal/project/lookup.h"

namespace marbulon::midi {

namespace {
constexpr uint64_t kBakeTag = 0x62616b65;  // "bake": the humanize stream's own low word
}  // namespace

std::vector<project::Note> BakeFeel(const std::vector<project::Note>& notes, int64_t unit,
                                    uint64_t seed, double swing, double humanize) {
  std::vector<project::Note> out = notes;
  if (swing == 0 && humanize == 0) return out;
  if (unit <= 0) unit = 480;
  base::PCG rng(seed, kBakeTag);
  const int64_t shift = base::RoundToInt64(static_cast<double>(unit) * swing / 3);
  // unit <= 2^62 keeps 2 × unit in range; larger grids never match an off-beat.
  const bool gridFits = unit <= (INT64_MAX / 2);
  for (project::Note& n : out) {
    if (swing > 0 && gridFits) {
      int64_t m = n.Tick % (2 * unit);
      // The remainder of a negative tick is negative, so it is folded into 0..2 × unit − 1.
      if (m < 0) m += 2 * unit;
      if (m == unit) {
        const int64_t oldTick = n.Tick;
        n.Tick = base::SaturatingAdd(n.Tick, shift);
        // A note longer than the shift keeps its end: 480 + 120 becomes 560 + 40. A shorter one
        // keeps its length, which would otherwise fall to zero or below.
        if (shift < n.Dur) n.Dur = base::SaturatingSub(base::SaturatingAdd(oldTick, n.Dur), n.Tick);
      }
    }
    if (humanize > 0) {
      const double r1 = rng.UnitFloat();
      const int64_t dt = base::RoundToInt64((2 * r1 - 1) * humanize * 960 / 48);
      n.Tick = std::max<int64_t>(0, base::SaturatingAdd(n.Tick, dt));
      const double r2 = rng.UnitFloat();
      const int64_t dv = base::RoundToInt64((2 * r2 - 1) * humanize * 8);
      n.Vel = std::clamp<int64_t>(base::SaturatingAdd(n.Vel, dv), 1, 127);
    }
  }
  project::SortNotes(out);
  return out;
}

uint64_t seedFor(std::string_view trackID) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : trackID) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

}  // namespace marbulon::midi
