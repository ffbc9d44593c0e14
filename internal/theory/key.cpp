/*
 * Derives a key's scale, signature and spellings from one table of major-scale steps, treating a
 * mode as that scale begun on another degree. The steps feed both the pitch classes and the
 * spelled notes, and Spell searches those notes before falling back on a plain name chosen by the
 * signature. ParseKey refuses unknown modes, but a Key built directly may hold one and then
 * behaves as major.
 */
#include "internal/theory/key.h"

#include <utility>

#include "internal/base/format.h"

namespace marbulon::theory {
namespace {

constexpr std::array<int64_t, 7> kMajor = {0, 2, 4, 5, 7, 9, 11};
// Key signature of the major key on each natural letter, C D E F G A B.
constexpr std::array<int64_t, 7> kLetterFifths = {0, 2, 4, -1, 1, 3, 5};

struct ModeName {
  std::string_view name;
  int64_t degree;
};
constexpr std::array<ModeName, 9> kModes = {{
    {"major", 1},
    {"ionian", 1},
    {"dorian", 2},
    {"phrygian", 3},
    {"lydian", 4},
    {"mixolydian", 5},
    {"minor", 6},
    {"aeolian", 6},
    {"locrian", 7},
}};

}  // namespace

int64_t modeDegree(std::string_view mode) {
  for (const auto& m : kModes)
    if (m.name == mode) return m.degree;
  return 0;
}

std::array<int64_t, 7> modeSteps(std::string_view mode) {
  const int64_t d = modeDegree(mode);
  // Degree 0, an unknown mode, shares index 0 with major.
  const std::size_t b = d == 0 ? 0 : static_cast<std::size_t>(d - 1);
  std::array<int64_t, 7> out{};
  // Dorian has b = 1: its third step is 5 - 2 = 3, and its last wraps to 0 - 2 = -2, which Mod12
  // makes 10.
  for (std::size_t i = 0; i < 7; ++i) out[i] = Mod12(kMajor[(b + i) % 7] - kMajor[b]);
  return out;
}

std::string Key::String() const { return Tonic.String() + " " + Mode; }

std::array<int64_t, 7> Key::Steps() const { return modeSteps(Mode); }

std::array<int64_t, 7> Key::ScalePCs() const {
  const auto steps = Steps();
  const int64_t tonic = Tonic.PC();
  std::array<int64_t, 7> out{};
  for (std::size_t i = 0; i < 7; ++i) out[i] = Mod12(tonic + steps[i]);
  return out;
}

std::array<Spelled, 7> Key::ScaleNotes() const {
  const auto steps = Steps();
  std::array<Spelled, 7> out{};
  // Moving i letters gives every note its own letter, whatever accidental that takes.
  for (std::size_t i = 0; i < 7; ++i) out[i] = Tonic.transpose(static_cast<int64_t>(i), steps[i]);
  return out;
}

bool Key::InScale(int64_t pitch) const {
  const int64_t pc = Mod12(pitch);
  for (int64_t s : ScalePCs())
    if (s == pc) return true;
  return false;
}

int64_t Key::Fifths() const {
  int64_t d = modeDegree(Mode);
  if (d == 0) d = 1;
  // Steps back to the major key sharing this scale: A minor has d = 6, so it goes down 5 letters
  // and 9 semitones to C.
  const Spelled major = Tonic.transpose(-(d - 1), -kMajor[static_cast<std::size_t>(d - 1)]);
  // An accidental shifts the signature by 7: F is -1, so F# is 6.
  return kLetterFifths[static_cast<std::size_t>(major.Letter)] + 7 * major.Acc;  // transpose gives 0..6
}

bool Key::PrefersFlats() const { return Fifths() < 0; }

Spelled Key::Spell(int64_t pitch) const {
  const int64_t pc = Mod12(pitch);
  for (const Spelled& s : ScaleNotes())
    if (s.PC() == pc) return s;
  // Every pitch-class name parses, so this never falls through.
  if (auto r = ParseSpelled(PCName(pc, PrefersFlats()))) return r->pitch;
  return Spelled{};
}

base::Result<Key> ParseKey(std::string_view tonic, std::string_view mode) {
  auto read = ParseSpelled(tonic);
  if (!read) return std::unexpected(std::move(read.error()));
  // Text left after the pitch is refused: "C#m" reads only 2 of 3 bytes.
  if (read->bytes < tonic.size()) return base::Fail("invalid tonic " + base::Quote(tonic));
  if (modeDegree(mode) == 0) return base::Fail("unknown mode " + base::Quote(mode));
  return Key{read->pitch, std::string(mode)};
}

}  // namespace marbulon::theory
