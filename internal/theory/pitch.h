// Pitch classes, spelled pitch classes and note names: the lowest layer of
// the music-theory primitives. Everything here is a pure function over
// constant tables, safe to call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace marbulon::theory {

// n modulo 12 in 0..11, also for negative n (-1 gives 11).
inline int64_t Mod12(int64_t n) { return ((n % 12) + 12) % 12; }

// A pitch class written as a letter and a count of sharps (positive) or
// flats (negative). Letter is 0..6 for C D E F G A B; the operations rely on
// that range.
struct Spelled {
  int64_t Letter = 0;
  int64_t Acc = 0;

  // The pitch class, 0..11 with C = 0.
  int64_t PC() const;
  // The letter followed by one "#" per sharp or one "b" per flat (always the
  // ASCII signs, so it is the canonical form of a parsed name).
  std::string String() const;
  // The spelled pitch `steps` letters and `semis` semitones away; the
  // accidental comes out in -5..+6.
  Spelled transpose(int64_t steps, int64_t semis) const;

  friend bool operator==(const Spelled&, const Spelled&) = default;
};

// What ParseSpelled read: the pitch and the number of bytes it used.
struct SpelledRead {
  Spelled pitch;
  std::size_t bytes = 0;

  friend bool operator==(const SpelledRead&, const SpelledRead&) = default;
};

// Reads a pitch name from the start of `text`: an upper-case letter A-G and
// any run of "#", "b", "♯", "♭" (summed, at most two either way). The rest
// of the text is not examined; callers compare `bytes` with its length when
// the whole text must be a pitch. White space is not skipped.
base::Result<SpelledRead> ParseSpelled(std::string_view text);

// The sharp name ("C#") or, with flats, the flat name ("Db") of Mod12(pc).
std::string_view PCName(int64_t pc, bool flats);

// PCName of the pitch followed by its octave, floor(pitch / 12) - 1:
// 60 is "C4", -1 is "B-2".
std::string NoteName(int64_t pitch, bool flats);

}  // namespace marbulon::theory
