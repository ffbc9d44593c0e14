/*
 * Represents a pitch as a letter and a count of accidentals, and converts between that form, text
 * and pitch classes. Letters count from C as 0 to B as 6 and index the tables here, while
 * arithmetic on letters wraps at 7 and on semitones at 12, so octaves are dropped. Only NoteName
 * works out an octave, from a plain pitch number.
 */
#include "internal/theory/pitch.h"

#include <array>

#include "internal/base/format.h"

namespace marbulon::theory {
namespace {

// The order must match kNatural, because a position found here is used as an index there.
constexpr std::string_view kLetters = "CDEFGAB";
constexpr std::array<int64_t, 7> kNatural = {0, 2, 4, 5, 7, 9, 11};
constexpr std::array<std::string_view, 12> kSharpNames = {"C",  "C#", "D",  "D#", "E",  "F",
                                                          "F#", "G",  "G#", "A",  "A#", "B"};
constexpr std::array<std::string_view, 12> kFlatNames = {"C",  "Db", "D",  "Eb", "E",  "F",
                                                         "Gb", "G",  "Ab", "A",  "Bb", "B"};
constexpr std::string_view kSharpSign = "\u266F";  // ♯
constexpr std::string_view kFlatSign = "\u266D";   // ♭

// The second step is needed because % keeps the sign in C++: -1 % 7 is -1, which becomes 6.
int64_t Mod7(int64_t n) { return ((n % 7) + 7) % 7; }

// Letters are 0..6 by contract; reducing keeps a stray value from reading
// outside the tables.
std::size_t LetterIndex(int64_t letter) { return static_cast<std::size_t>(Mod7(letter)); }

}  // namespace

// The sum may pass 11: B# is 11 + 1 = 12, which wraps to 0.
int64_t Spelled::PC() const {
  // Reduced first so that no accidental count can overflow the sum.
  return Mod12(kNatural[LetterIndex(Letter)] + Mod12(Acc));
}

std::string Spelled::String() const {
  std::string out(1, kLetters[LetterIndex(Letter)]);
  if (Acc > 0) out.append(static_cast<std::size_t>(Acc), '#');
  if (Acc < 0) out.append(static_cast<std::size_t>(-Acc), 'b');
  return out;
}

Spelled Spelled::transpose(int64_t steps, int64_t semis) const {
  Spelled out;
  // Both parts are reduced before adding, so large step counts cannot overflow.
  out.Letter = Mod7(Mod7(Letter) + Mod7(steps));
  const int64_t target = Mod12(PC() + Mod12(semis));
  // The letter is fixed first and the accidental makes up the difference: D moved by 2 letters and
  // 4 semitones lands on F with target 6, and 6 - 5 = 1 gives F#.
  int64_t acc = Mod12(target - kNatural[LetterIndex(out.Letter)]);
  // Picks the shorter way round: 11 above C becomes -1, so the result is Cb.
  if (acc > 6) acc -= 12;
  out.Acc = acc;
  return out;
}

base::Result<SpelledRead> ParseSpelled(std::string_view text) {
  if (text.empty()) return base::Fail("empty pitch name");
  const std::size_t letter = kLetters.find(text[0]);
  if (letter == std::string_view::npos)
    return base::Fail("pitch name " + base::Quote(text) + " must start with A-G");
  std::size_t i = 1;
  int64_t acc = 0;
  while (i < text.size()) {
    const std::string_view rest = text.substr(i);
    if (rest[0] == '#') {
      ++acc, i += 1;
    } else if (rest[0] == 'b') {
      --acc, i += 1;
    } else if (rest.starts_with(kSharpSign)) {
      // The sign takes several bytes, so the position moves by its full length.
      ++acc, i += kSharpSign.size();
    } else if (rest.starts_with(kFlatSign)) {
      --acc, i += kFlatSign.size();
    } else {
      break;
    }
  }
  // Tests the sum after the whole run, so mixed sharps and flats cancel.
  if (acc < -2 || acc > 2) return base::Fail("pitch name " + base::Quote(text) + " has too many accidentals");
  // The byte count tells the caller where the pitch ended; leftover text is not an error here.
  return SpelledRead{Spelled{static_cast<int64_t>(letter), acc}, i};
}

std::string_view PCName(int64_t pc, bool flats) {
  const auto i = static_cast<std::size_t>(Mod12(pc));
  return flats ? kFlatNames[i] : kSharpNames[i];
}

std::string NoteName(int64_t pitch, bool flats) {
  // Floor division: -1 belongs to octave -2.
  int64_t octave = pitch / 12;
  // Division rounds towards zero, so -1 / 12 is 0 and needs this correction; the name then ends in
  // -2. Pitch 60 gives 5 - 1, hence C4.
  if (pitch % 12 < 0) --octave;
  std::string out(PCName(pitch, flats));
  out += std::to_string(octave - 1);
  return out;
}

}  // namespace marbulon::theory
