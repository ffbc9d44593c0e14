// Chord symbols: a spelled root, a canonical quality with its intervals,
// an optional slash bass, or "no chord".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/theory/pitch.h"

namespace marbulon::theory {

// One chord tone: semitones above the root and the degree it stands for
// (1, 2, 3, 4, 5, 6, 7, 9, 11 or 13).
struct Interval {
  int64_t Semis = 0;
  int64_t Degree = 0;

  friend bool operator==(const Interval&, const Interval&) = default;
};

struct Chord {
  std::string Symbol;   // as read, without surrounding white space
  Spelled Root;         // C natural for no chord
  std::string Quality;  // canonical name; "" is the major triad
  std::vector<Interval> Intervals;
  std::optional<Spelled> Bass;  // the slash bass
  bool NoChord = false;         // "NC", "N.C", "N.C."

  // "N.C.", or root, canonical quality and "/bass": CΔ7 is named Cmaj7.
  std::string Name() const;
  // Mod12(root + semis) of each interval, in table order.
  std::vector<int64_t> PitchClasses() const;
  // Whether the pitch's class is the bass or a chord tone.
  bool HasPC(int64_t pitch) const;
  // The first degree-5 tone, else a perfect fifth above the root.
  int64_t FifthPC() const;
  // The slash bass, else the root.
  int64_t BassPC() const;

  // The pitch classes an n-voice chord sounds, most telling first: the
  // third (or suspension), then sevenths, sixths and altered fifths, the
  // root, the extensions and last the perfect fifth; extra voices double
  // the root, the fifth and the second tone in turn. Empty when n < 1 or
  // the chord has no intervals.
  std::vector<int64_t> VoicingPCs(int64_t n) const;
  // Every pitch in max(lo, 0)..min(hi, 127) that HasPC accepts, ascending.
  std::vector<int64_t> PitchesInRange(int64_t lo, int64_t hi) const;

  friend bool operator==(const Chord&, const Chord&) = default;
};

// The canonical quality of an alias ("-7" is "m7", "Δ" is "maj7"); any other
// text comes back unchanged. Compared byte for byte.
std::string_view canonicalQuality(std::string_view quality);

// Reads a chord symbol. Errors: "chord %q: %w" around the root's error and
// "chord %q: unknown quality %q", both naming the symbol as given.
base::Result<Chord> ParseChord(std::string_view symbol);

}  // namespace marbulon::theory
