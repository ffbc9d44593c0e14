/*
 * Turns chord symbols into a root, a quality with its intervals and an optional bass, and answers
 * pitch questions about the result. ParseChord reads the root, splits off a slash bass, maps the
 * remaining spelling through the alias table and looks it up in the quality table. The pitch
 * methods then work from the stored intervals, reducing sums to 0 to 11, so they never consult the
 * tables again.
 */
#include "internal/theory/chord.h"

#include <array>
#include <cstddef>

#include "internal/base/format.h"
#include "internal/base/text.h"

namespace marbulon::theory {
namespace {

// Only the first count entries of tones are real; the rest is padding that must not be read as
// further roots.
struct QualityRow {
  std::string_view name;
  std::array<Interval, 6> tones;
  std::size_t count;
};

// Lets the table below list each row's tones without counting them by hand.
template <std::size_t N>
constexpr QualityRow Row(std::string_view name, const Interval (&tones)[N]) {
  // More than six tones would index past the array, which the compiler rejects because the table
  // is constexpr.
  QualityRow r{name, {}, N};
  for (std::size_t i = 0; i < N; ++i) r.tones[i] = tones[i];
  return r;
}

// The chord qualities the symbols may name, with their tones as
// semitones:degree.
constexpr QualityRow kQualities[] = {
    Row("", {{0, 1}, {4, 3}, {7, 5}}),
    Row("m", {{0, 1}, {3, 3}, {7, 5}}),
    Row("dim", {{0, 1}, {3, 3}, {6, 5}}),
    Row("aug", {{0, 1}, {4, 3}, {8, 5}}),
    Row("sus2", {{0, 1}, {2, 2}, {7, 5}}),
    Row("sus4", {{0, 1}, {5, 4}, {7, 5}}),
    Row("5", {{0, 1}, {7, 5}}),
    Row("6", {{0, 1}, {4, 3}, {7, 5}, {9, 6}}),
    Row("m6", {{0, 1}, {3, 3}, {7, 5}, {9, 6}}),
    Row("6/9", {{0, 1}, {4, 3}, {7, 5}, {9, 6}, {14, 9}}),
    Row("7", {{0, 1}, {4, 3}, {7, 5}, {10, 7}}),
    Row("maj7", {{0, 1}, {4, 3}, {7, 5}, {11, 7}}),
    Row("m7", {{0, 1}, {3, 3}, {7, 5}, {10, 7}}),
    Row("mmaj7", {{0, 1}, {3, 3}, {7, 5}, {11, 7}}),
    Row("dim7", {{0, 1}, {3, 3}, {6, 5}, {9, 7}}),
    Row("m7b5", {{0, 1}, {3, 3}, {6, 5}, {10, 7}}),
    Row("7sus4", {{0, 1}, {5, 4}, {7, 5}, {10, 7}}),
    Row("aug7", {{0, 1}, {4, 3}, {8, 5}, {10, 7}}),
    Row("7b5", {{0, 1}, {4, 3}, {6, 5}, {10, 7}}),
    Row("9", {{0, 1}, {4, 3}, {7, 5}, {10, 7}, {14, 9}}),
    Row("maj9", {{0, 1}, {4, 3}, {7, 5}, {11, 7}, {14, 9}}),
    Row("m9", {{0, 1}, {3, 3}, {7, 5}, {10, 7}, {14, 9}}),
    Row("add9", {{0, 1}, {4, 3}, {7, 5}, {14, 9}}),
    Row("madd9", {{0, 1}, {3, 3}, {7, 5}, {14, 9}}),
    Row("9sus4", {{0, 1}, {5, 4}, {7, 5}, {10, 7}, {14, 9}}),
    Row("7b9", {{0, 1}, {4, 3}, {7, 5}, {10, 7}, {13, 9}}),
    Row("7#9", {{0, 1}, {4, 3}, {7, 5}, {10, 7}, {15, 9}}),
    Row("7#11", {{0, 1}, {4, 3}, {7, 5}, {10, 7}, {18, 11}}),
    Row("11", {{0, 1}, {4, 3}, {7, 5}, {10, 7}, {14, 9}, {17, 11}}),
    Row("m11", {{0, 1}, {3, 3}, {7, 5}, {10, 7}, {14, 9}, {17, 11}}),
    Row("13", {{0, 1}, {4, 3}, {7, 5}, {10, 7}, {14, 9}, {21, 13}}),
    Row("maj13", {{0, 1}, {4, 3}, {7, 5}, {11, 7}, {14, 9}, {21, 13}}),
    Row("m13", {{0, 1}, {3, 3}, {7, 5}, {10, 7}, {14, 9}, {21, 13}}),
};

// The canonical side must be a name in kQualities, or the alias ends up as an unknown quality.
struct Alias {
  std::string_view alias;
  std::string_view canonical;
};

constexpr Alias kAliases[] = {
    {"M", ""},
    {"maj", ""},
    {"major", ""},
    {"-", "m"},
    {"mi", "m"},
    {"min", "m"},
    {"o", "dim"},
    {"\u00B0", "dim"},  // °
    {"+", "aug"},
    {"2", "sus2"},
    {"sus", "sus4"},
    {"69", "6/9"},
    {"-6", "m6"},
    {"min6", "m6"},
    {"M7", "maj7"},
    {"^7", "maj7"},
    {"\u0394", "maj7"},  // Δ
    {"\u03947", "maj7"},
    {"ma7", "maj7"},
    {"Maj7", "maj7"},
    {"-7", "m7"},
    {"mi7", "m7"},
    {"min7", "m7"},
    {"mM7", "mmaj7"},
    {"m^7", "mmaj7"},
    {"-maj7", "mmaj7"},
    {"m(maj7)", "mmaj7"},
    {"minmaj7", "mmaj7"},
    {"o7", "dim7"},
    {"\u00B07", "dim7"},
    {"\u00F8", "m7b5"},  // ø
    {"\u00F87", "m7b5"},
    {"-7b5", "m7b5"},
    {"m7(b5)", "m7b5"},
    {"min7b5", "m7b5"},
    {"7sus", "7sus4"},
    {"sus7", "7sus4"},
    {"+7", "aug7"},
    {"7#5", "aug7"},
    {"7+5", "aug7"},
    {"M9", "maj9"},
    {"\u03949", "maj9"},
    {"Maj9", "maj9"},
    {"-9", "m9"},
    {"min9", "m9"},
    {"add2", "add9"},
    {"-add9", "madd9"},
    {"madd2", "madd9"},
    {"m(add9)", "madd9"},
    {"-11", "m11"},
    {"min11", "m11"},
    {"M13", "maj13"},
    {"Maj13", "maj13"},
    {"-13", "m13"},
    {"min13", "m13"},
};

// The pointer refers to the static table and stays valid; null means no such name.
const QualityRow* FindQuality(std::string_view name) {
  for (const auto& q : kQualities)
    if (q.name == name) return &q;
  return nullptr;
}

}  // namespace

// Makes one lookup without following chains. An unmatched spelling comes back as the caller's own
// view, so it lives only as long as the caller's text.
std::string_view canonicalQuality(std::string_view quality) {
  for (const auto& a : kAliases)
    if (a.alias == quality) return a.canonical;
  return quality;
}

base::Result<Chord> ParseChord(std::string_view symbol) {
  const std::string_view t = base::TrimSpace(symbol);
  if (t == "NC" || t == "N.C" || t == "N.C.") {
    // No intervals are assigned here, so PitchClasses has no tones to list.
    Chord nc;
    nc.Symbol = std::string(t);
    nc.NoChord = true;
    return nc;
  }
  auto root = ParseSpelled(t);
  if (!root) return base::Fail(base::Wrap("chord " + base::Quote(symbol), root.error()));
  const std::string_view rest = t.substr(root->bytes);
  std::string_view quality = rest;
  std::optional<Spelled> bass;
  // The last slash is the candidate, so in "C6/9/E" the bass is E and the quality stays "6/9".
  if (const std::size_t slash = rest.rfind('/'); slash != std::string_view::npos) {
    const std::string_view after = rest.substr(slash + 1);
    // The whole tail must be a note. In "C6/9" the "9" is not one, so the slash remains part of
    // the quality.
    if (auto b = ParseSpelled(after); b && b->bytes == after.size()) {
      bass = b->pitch;
      quality = rest.substr(0, slash);
    }
  }
  const QualityRow* row = FindQuality(canonicalQuality(quality));
  if (row == nullptr)
    return base::Fail("chord " + base::Quote(symbol) + ": unknown quality " + base::Quote(quality));
  Chord c;
  c.Symbol = std::string(t);
  c.Root = root->pitch;
  // Stores the table's spelling, so "min7" becomes "m7" and Name prints one form, while Symbol
  // keeps the trimmed input.
  c.Quality = std::string(row->name);
  c.Intervals.assign(row->tones.begin(), row->tones.begin() + static_cast<std::ptrdiff_t>(row->count));
  c.Bass = bass;
  return c;
}

std::string Chord::Name() const {
  if (NoChord) return "N.C.";
  std::string out = Root.String() + Quality;
  if (Bass) out += "/" + Bass->String();
  return out;
}

// Follows interval order and leaves out the slash bass. With root 9, a ninth of 14 semitones gives
// 9 + 2 = 11.
std::vector<int64_t> Chord::PitchClasses() const {
  const int64_t root = Root.PC();
  std::vector<int64_t> out;
  out.reserve(Intervals.size());
  for (const auto& iv : Intervals) out.push_back(Mod12(root + Mod12(iv.Semis)));
  return out;
}

// Unlike PitchClasses, this counts a slash bass as part of the chord even when it is no chord
// tone.
bool Chord::HasPC(int64_t pitch) const {
  const int64_t p = Mod12(pitch);
  if (Bass && Bass->PC() == p) return true;
  const int64_t root = Root.PC();
  for (const auto& iv : Intervals)
    if (Mod12(root + Mod12(iv.Semis)) == p) return true;
  return false;
}

// Uses the chord's own fifth, so a diminished chord on 11 gives 11 + 6 = 17, reduced to 5. The
// perfect fifth applies only when no interval has degree 5, as with an empty list.
int64_t Chord::FifthPC() const {
  const int64_t root = Root.PC();
  for (const auto& iv : Intervals)
    if (iv.Degree == 5) return Mod12(root + Mod12(iv.Semis));
  return Mod12(root + 7);
}

int64_t Chord::BassPC() const { return Bass ? Bass->PC() : Root.PC(); }

}  // namespace marbulon::theory
