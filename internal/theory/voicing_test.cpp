/*
 * Checks voicings from the choice of pitch classes, through the pitches in a range and the score,
 * up to the full search of VoiceLead. Tables fix the results for known chords, including ties,
 * refusals and the ends of the integer range. A last test compares VoiceLead with
 * EveryCombination, a plain exhaustive search, on random requests. Both searches use VoicingPCs
 * and voicingScore, so those two rest on their own tables rather than on the comparison.
 */
#include "internal/theory/voicing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace marbulon::theory {
namespace {

using Pitches = std::vector<int64_t>;
// The distance between these two does not fit in int64_t, so a request over the whole range also
// tests how the range is computed.
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// A symbol that does not parse marks the test as failed but still yields a default Chord, so the
// remaining cases run. ASSERT is not possible here, as it needs a function returning void.
Chord MustChord(const std::string& symbol) {
  auto c = ParseChord(symbol);
  EXPECT_TRUE(c.has_value()) << symbol;
  return c ? *c : Chord{};
}

TEST(VoicingPCs, MostTellingTonesFirstThenDoublings) {
  struct Case {
    std::string symbol;
    int64_t n;
    Pitches want;
  };
  // Tones come in order of rank, so the perfect fifth drops out first: C9 in four voices is third,
  // seventh, root, ninth. Spare voices then cycle through the fillers: C in six is 4, 0, 7
  // followed by root 0, fifth 7, second tone 4. The values are pitch classes, so the third of Bb7
  // is 10 + 4, wrapped to 2.
  const Case cases[] = {
      {"C", 3, {4, 0, 7}},
      {"C", 4, {4, 0, 7, 0}},
      {"C", 6, {4, 0, 7, 0, 7, 4}},
      {"C", 1, {4}},
      {"C7", 3, {4, 10, 0}},
      {"C7", 4, {4, 10, 0, 7}},
      {"C9", 4, {4, 10, 0, 2}},
      {"C13", 4, {4, 10, 0, 2}},
      {"C13", 6, {4, 10, 0, 2, 9, 7}},
      {"Cm7b5", 3, {3, 6, 10}},
      {"Csus4", 3, {5, 0, 7}},
      {"Csus2", 4, {2, 0, 7, 0}},
      {"C5", 3, {0, 7, 0}},
      {"C5", 5, {0, 7, 0, 7, 7}},  // the fillers are root, fifth, second tone
      {"C7b5", 3, {4, 6, 10}},     // equal ranks keep their table order
      {"Caug", 3, {4, 8, 0}},
      {"Cdim7", 4, {3, 6, 9, 0}},
      {"C7#11", 4, {4, 10, 0, 6}},
      {"C6/9", 5, {4, 9, 0, 2, 7}},
      {"Cmaj7", 2, {4, 11}},
      {"Bb7", 4, {2, 8, 10, 5}},
      {"G/B", 3, {11, 7, 2}},  // the slash bass is not a voice
      {"Am", 5, {0, 9, 4, 9, 4}},
      {"C", 0, {}},
      {"C", -3, {}},
      {"N.C.", 3, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(MustChord(c.symbol).VoicingPCs(c.n), c.want) << c.symbol << " " << c.n;
}

TEST(PitchesInRange, ChordTonesAndBassWithinMidi) {
  struct Case {
    std::string symbol;
    int64_t lo, hi;
    Pitches want;
  };
  // The slash bass counts here, unlike in VoicingPCs: C/Bb yields 58. Limits outside 0..127 are
  // cut to it, and a reversed range is empty.
  const Case cases[] = {
      {"C", 60, 72, {60, 64, 67, 72}},
      {"C/Bb", 58, 64, {58, 60, 64}},
      {"C", -10, 5, {0, 4}},
      {"C", 120, 200, {120, 124, 127}},
      {"C", 64, 64, {64}},
      {"C", 65, 66, {}},
      {"C", 70, 60, {}},
      {"N.C.", 0, 127, {}},
      {"F#m", 60, 66, {61, 66}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(MustChord(c.symbol).PitchesInRange(c.lo, c.hi), c.want) << c.symbol << " " << c.lo << ".." << c.hi;

  const Pitches all = MustChord("C").PitchesInRange(kMin, kMax);
  // Ten full octaves from 0 to 119 give 30 pitches, and 120, 124 and 127 make 33. The limits are
  // cut before the loop, so even this range visits just 128 pitches.
  ASSERT_EQ(all.size(), 33u);
  EXPECT_EQ(all.front(), 0);
  EXPECT_EQ(all.back(), 127);
}

TEST(VoicingScore, MovementOrDistanceFromTheCentrePlusSpan) {
  struct Case {
    Pitches previous, candidate;
    double centre, want;
  };
  // The first row moves 0 + 1 + 2 = 3 and spans 9 semitones, 9 * 0.05 = 0.45. When the sizes
  // differ, voice i is measured against previous voice i * m / k: with five before and three now,
  // that is 0, 1 and 3. Without a previous voicing, 60 64 67 has its mean 11/6 below 65.5 and adds
  // 7 * 0.1 for the span.
  const Case cases[] = {
      {{60, 64, 67}, {60, 65, 69}, 0, 3.45},
      {{48, 55, 60, 64, 67}, {57, 60, 65}, 0, 15.4},  // against 48, 55 and 64
      {{60}, {60, 64, 67}, 0, 11.35},
      {{60, 62, 64, 65}, {59, 67}, 0, 4.4},            // against 60 and 64
      {{}, {60, 64, 67}, 65.5, 11.0 / 6 + 0.7},
      {{}, {66}, 66, 0},
      {{}, {55, 79}, 60, 7 + 2.4},
  };
  // 0.05 and 0.1 have no exact binary form, so the sums are compared with a tolerance.
  for (const auto& c : cases) EXPECT_NEAR(voicingScore(c.previous, c.candidate, c.centre), c.want, 1e-12);
}

TEST(VoiceLead, ChoosesTheLeastMovement) {
  struct Case {
    std::string label;
    Pitches previous;
    std::string symbol;
    int64_t voices, lo, hi, span;
    Pitches want;
  };
  // For C to G7 the four new voices are measured against 60, 60, 64 and 67: 1 + 2 + 1 + 0 = 4,
  // plus 0.4 for the span of 8. The tie rows have equal movement and equal span: from 55 62, both
  // 52 57 59 and 57 59 64 move 8 and span 7, so the smaller list wins.
  const Case cases[] = {
      {"C to F", {60, 64, 67}, "F", 3, 55, 79, 12, {60, 65, 69}},
      {"C to G7", {60, 64, 67}, "G7", 4, 55, 79, 12, {59, 62, 65, 67}},
      {"previous in any order", {67, 60, 64}, "F", 3, 55, 79, 12, {60, 65, 69}},
      {"C to Am7", {60, 64, 67}, "Am7", 4, 55, 79, 12, {57, 60, 64, 67}},
      {"no previous: near the centre", {}, "C", 3, 57, 74, 12, {60, 64, 67}},
      {"five previous voices", {48, 55, 60, 64, 67}, "F", 3, 55, 79, 12, {57, 60, 65}},
      {"slash bass is not voiced", {}, "C/E", 3, 48, 72, 12, {55, 60, 64}},
      {"negative pitches", {}, "C", 3, -20, -5, 12, {-17, -12, -8}},
      {"tie: lower of 60 and 72", {66}, "C5", 1, 54, 78, 12, {60}},
      {"tie without previous", {}, "C5", 1, 54, 78, 12, {60}},
      {"tie: 52 57 59 before 57 59 64", {55, 62}, "Esus4", 3, 51, 64, 12, {52, 57, 59}},
      {"tie, previous reversed", {62, 55}, "Esus4", 3, 51, 64, 12, {52, 57, 59}},
      {"tie: 50 53 59 before 53 59 62", {54, 61}, "Bdim", 3, 48, 63, 12, {50, 53, 59}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(VoiceLead(c.previous, MustChord(c.symbol), c.voices, c.lo, c.hi, c.span), c.want) << c.label;
}

TEST(VoiceLead, EmptyWhenNothingFits) {
  struct Case {
    std::string label, symbol;
    int64_t voices, lo, hi, span;
  };
  // Some rows are refused before the search: 14 voices need 13 semitones and the span allows 12.
  // Others pass that check and find nothing: A5 has only 57, 64 and 69 within 57..69, too few for
  // four distinct voices.
  const Case cases[] = {
      {"range under an octave", "C", 3, 60, 71, 12},
      {"range reversed", "C", 3, 72, 60, 12},
      {"no three tones within 4 semitones", "Dm", 3, 55, 79, 4},
      {"negative span", "C", 1, 55, 79, -1},
      {"no voices", "C", 0, 55, 79, 12},
      {"negative voices", "C", -2, 55, 79, 12},
      {"no chord", "N.C.", 3, 55, 79, 12},
      {"more voices than pitches in the span", "C", 14, 0, 127, 12},
      {"power chord, four distinct voices in an octave window", "A5", 4, 57, 69, 12},
      // Refused before any list of voices is made.
      {"a trillion voices", "C", 1000000000000, kMin, kMax, 12},
  };
  for (const auto& c : cases) EXPECT_TRUE(VoiceLead({}, MustChord(c.symbol), c.voices, c.lo, c.hi, c.span).empty()) << c.label;
  // With no chord tones the result is empty, not the previous voicing carried on.
  EXPECT_TRUE(VoiceLead(Pitches{60, 64, 67}, MustChord("N.C."), 3, 55, 79, 12).empty());
}

TEST(VoiceLead, PitchesAtTheEndsOfTheIntegerRange) {
  struct Case {
    int64_t lo, hi;
  };
  // Stepping by 12 from the last fitting pitch leaves int64_t at the upper end, and the previous
  // pitches lie almost 2^64 apart.
  for (const Case& c : {Case{kMax - 30, kMax}, Case{kMin, kMin + 30}}) {
    const Chord chord = MustChord("C");
    const Pitches got = VoiceLead(Pitches{kMin, kMax}, chord, 3, c.lo, c.hi, 12);
    // At this size a double cannot tell neighbouring pitches apart, so the checks cover the rules
    // of a voicing rather than one exact list. The size comes first because front and back need a
    // pitch to read.
    ASSERT_EQ(got.size(), 3u) << c.lo;
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
    EXPECT_LE(got.back() - got.front(), 12);
    Pitches pcs;
    for (int64_t p : got) {
      EXPECT_GE(p, c.lo);
      EXPECT_LE(p, c.hi);
      pcs.push_back(Mod12(p));
    }
    std::sort(pcs.begin(), pcs.end());
    // Three voices of C take each tone once, so the sorted classes must be exactly these.
    EXPECT_EQ(pcs, (Pitches{0, 4, 7}));
  }
}

// Every combination, as the plain definition has it: one candidate per
// voice, sorted, duplicates and wide voicings dropped, lowest score, ties to
// the smallest list.
Pitches EveryCombination(const Pitches& previous, const Chord& chord, int64_t voices, int64_t lo, int64_t hi,
                         int64_t span) {
  const Pitches pcs = chord.VoicingPCs(voices);
  // hi - lo is plain int64_t arithmetic, and the loop below steps past hi, so this helper is for
  // small ranges away from the integer limits.
  if (pcs.empty() || hi - lo < 12) return {};
  Pitches prev = previous;
  std::sort(prev.begin(), prev.end());
  const double centre = (static_cast<double>(lo) + static_cast<double>(hi)) / 2;
  Pitches pick(pcs.size()), best;
  double bestScore = 0;
  // A std::function, so that the lambda can call itself through the captured reference.
  std::function<void(std::size_t)> walk = [&](std::size_t i) {
    if (i == pcs.size()) {
      Pitches s = pick;
      std::sort(s.begin(), s.end());
      // Here a full combination is judged at the end, while VoiceLead leaves out the same ones
      // voice by voice.
      if (std::adjacent_find(s.begin(), s.end()) != s.end() || s.back() - s.front() > span) return;
      const double score = voicingScore(prev, s, centre);
      if (best.empty() || score < bestScore || (score == bestScore && s < best)) best = s, bestScore = score;
      return;
    }
    for (int64_t p = lo; p <= hi; ++p)
      if (Mod12(p) == pcs[i]) pick[i] = p, walk(i + 1);
  };
  walk(0);
  return best;
}

TEST(VoiceLead, SameChoiceAsTryingEveryCombination) {
  const char* symbols[] = {"C", "Dm", "G7", "F#m7b5", "Bbmaj9", "E5", "Asus2", "Cdim7", "D13", "Ab6/9", "G/B"};
  // The fixed seed makes each run test the same 400 requests, so a failure can be repeated.
  std::mt19937 rng(7);
  for (int round = 0; round < 400; ++round) {
    const Chord chord = MustChord(symbols[rng() % std::size(symbols)]);
    const int64_t voices = 1 + static_cast<int64_t>(rng() % 5);
    const int64_t lo = 36 + static_cast<int64_t>(rng() % 30);
    // The range is 10 to 29 semitones wide, so some requests fall below the octave that VoiceLead
    // demands. At most 30 pitches hold a pitch class three times, which keeps five voices to 3^5 =
    // 243 combinations.
    const int64_t hi = lo + 10 + static_cast<int64_t>(rng() % 20);
    // Gives -1 to 24. The cast comes before the subtraction; in unsigned arithmetic 0 - 1 would
    // wrap to a huge span.
    const int64_t span = static_cast<int64_t>(rng() % 26) - 1;
    Pitches prev;
    for (int64_t k = static_cast<int64_t>(rng() % 6); k > 0; --k) prev.push_back(40 + static_cast<int64_t>(rng() % 40));
    SCOPED_TRACE(chord.Name() + " voices " + std::to_string(voices) + " " + std::to_string(lo) + ".." +
                 std::to_string(hi) + " span " + std::to_string(span));
    // Exact equality holds even for ties, because both sides pass the same sorted pitches and the
    // same centre to voicingScore.
    EXPECT_EQ(VoiceLead(prev, chord, voices, lo, hi, span), EveryCombination(prev, chord, voices, lo, hi, span));
  }
}

}  // namespace
}  // namespace marbulon::theory
