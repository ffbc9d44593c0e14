// Keys: a spelled tonic and a mode, with the scale, the key signature and
// the spelling of any pitch class in the key.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/theory/pitch.h"

namespace marbulon::theory {

// The step of the major scale on which a mode starts: 1 for "major" and
// "ionian" up to 7 for "locrian"; 0 for any other text (lower case only).
int64_t modeDegree(std::string_view mode);

// The seven scale steps of a mode in semitones above the tonic; a mode
// outside the table gives the major steps.
std::array<int64_t, 7> modeSteps(std::string_view mode);

struct Key {
  Spelled Tonic;
  std::string Mode;  // stored as given; an unknown name acts as major

  // "D minor", "F# mixolydian".
  std::string String() const;
  std::array<int64_t, 7> Steps() const;
  // The scale's pitch classes from the tonic up.
  std::array<int64_t, 7> ScalePCs() const;
  // The scale's notes, one per letter from the tonic up (G# major ends on F##).
  std::array<Spelled, 7> ScaleNotes() const;
  bool InScale(int64_t pitch) const;
  // The key signature: sharps positive, flats negative (Gb major is -6).
  int64_t Fifths() const;
  bool PrefersFlats() const;
  // The pitch class as the scale writes it, else its sharp or flat name by
  // the key's signature.
  Spelled Spell(int64_t pitch) const;

  friend bool operator==(const Key&, const Key&) = default;
};

// Reads a key from a tonic that must be a whole pitch name and a mode name
// known to modeDegree.
base::Result<Key> ParseKey(std::string_view tonic, std::string_view mode);

}  // namespace marbulon::theory
