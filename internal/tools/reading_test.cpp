/*
 * Runs the reading tools the way the model does, by name with JSON text, and compares whole
 * replies or their landmarks; bandLine and comparisonRefs are also called directly. ErrOf puts
 * "ok: " before a successful reply and returns an error's bare message, so one table can hold
 * both. Most tests build their environment from ReadSong. Its ticks run at 960 per beat and 3840
 * per 4/4 bar, so bars 5-6 are ticks 15360 to 23040.
 */
#include <gtest/gtest.h>

#include "internal/generators/generator.h"
#include "internal/tools/reading.h"
#include "internal/tools/toolkit_test.h"

namespace marbulon::tools {
namespace {

using testing::Call;
using testing::ErrOf;
using testing::SongEnv;

// The small song with a drum track and a Bridge after the chorus.
project::Project ReadSong() {
  // The drum notes have pitches 36 and 38 and velocities 110 and 100, which stats shows as C2-D2
  // and 105±5. They also prove that key and chords skip drums. The Bridge covers bars 5-6 and
  // holds no pitched notes, so it serves as the empty case.
  auto p = commands::kindkit::Song();
  auto drums = commands::kindkit::MidiTrack("t6", "Drums", "drums");
  drums.Clips.push_back(commands::kindkit::MidiClip("d1", 0, 3840, "human", {{0, 120, 36, 110, {}}, {960, 120, 38, 100, {}}}));
  p.Tracks.push_back(drums);
  p.Sections.push_back({"s3", "Bridge", 15360, 23040, ""});
  return p;
}

TEST(ReadingTools, Describe) {
  Env env = SongEnv(ReadSong());
  auto all = Call(env, "describe", "");
  ASSERT_TRUE(all) << all.error().message();
  // Leaving out end_bar must give the same reply as naming the single bar 5 twice.
  auto one = Call(env, "describe", R"({"start_bar":5})");
  ASSERT_TRUE(one);
  EXPECT_NE(*one, *all);
  EXPECT_EQ(*one, *Call(env, "describe", R"({"start_bar":5,"end_bar":5})"));
  EXPECT_EQ(*Call(env, "describe", R"({"start_bar":0,"end_bar":7})"), *all);  // no start keeps the selection's range
  EXPECT_NE(all->find("\nIDS tracks: Bass=t1 "), std::string::npos) << *all;

  // The space after the comma and the lower-case "keys" must not matter, and names must give the
  // same text as the ids t1 and t3.
  auto two = Call(env, "describe", R"({"tracks":"Bass, keys","detail":"full"})");
  ASSERT_TRUE(two) << two.error().message();
  EXPECT_NE(two->find("Bass"), std::string::npos);
  EXPECT_EQ(*two, *Call(env, "describe", R"({"tracks":"t1,t3","detail":"full"})"));

  struct Case {
    const char* input;
    const char* want;
  } errs[] = {
      {R"({"start_bar":5,"end_bar":3})", "bad bar range 5-3 (bars are 1-based, end inclusive)"},
      {R"({"tracks":"Bass,,Keys"})", "no track \"\" (tracks: Bass, Vox, Keys, Pad, Verb, Drums); use add_track to create one"},
      {R"({"detail":1})", "invalid tool input: json: cannot unmarshal number into field detail of type string"},
  };
  // The errors come from three stages: the bar range check, the track lookup on the empty middle
  // piece, and the strict decoding.
  for (const auto& c : errs) EXPECT_EQ(ErrOf(Call(env, "describe", c.input)), c.want) << c.input;
}

TEST(ReadingTools, DescribeUsesTheSelection) {
  Env env = SongEnv(ReadSong());
  auto bars56 = Call(env, "describe", R"({"start_bar":5,"end_bar":6,"tracks":"Bass"})");
  // The same track and ticks as in the explicit call above. Empty input must then fall back on the
  // selection for both and give an identical reply.
  env.Selection = project::Selection{{"t1"}, 15360, 23040, {"h1"}};
  EXPECT_EQ(*Call(env, "describe", "{}"), *bars56);
}

// Whole replies are compared, so a change in spacing, rounding or line order fails here. In bar 1
// the Bass has 2 notes over 4 beats, hence density 0.50. A difference of +600% means seven times
// the Chorus's density. Over bars 1-8 each section overlaps the range, so compare has nothing to
// report, and the doubled name prints that twice.
TEST(ReadingTools, AnalyzeReplies) {
  Env env = SongEnv(ReadSong());
  struct Case {
    const char* input;
    const char* want;
  } cases[] = {
      {R"({"start_bar":1,"end_bar":1,"metrics":"stats"})",
       "ok: ANALYSIS bars 1-1\n"
       " Bass: notes=2 range=E2-G2 vel=100±0 density=0.50/beat polyphony=1.0 regularity=1.00\n"
       " Vox: empty\n"
       " Keys: notes=2 range=C4-E4 vel=80±0 density=0.50/beat polyphony=1.0 regularity=1.00\n"
       " Pad: empty\n"
       " Verb: empty\n"
       " Drums: notes=2 range=C2-D2 vel=105±5 density=0.50/beat polyphony=1.0 regularity=1.00\n"},
      // Drums feed neither key nor chords; the order is the caller's.
      {R"({"start_bar":1,"end_bar":1,"metrics":"key, chords"})",
       "ok: ANALYSIS bars 1-1\n"
       " detected key: C major (confidence 0.28, runner-up E minor)\n"
       " detected chords (?=low confidence): C@1.1.0\n"},
      {R"({"start_bar":5,"end_bar":6,"metrics":"key,chords"})",
       "ok: ANALYSIS bars 5-6\n detected key: no pitched notes\n detected chords (?=low confidence): \n"},
      // The empty Bridge compares as +0 percent density.
      {R"({"start_bar":1,"end_bar":2,"metrics":"compare"})",
       "ok: ANALYSIS bars 1-2\n"
       " vs Chorus: density +600%, register +3.4 semitones, dynamics +4.3 vel, instruments +2\n"
       " vs Bridge: density +0%, register +50.4 semitones, dynamics +94.3 vel, instruments +3\n"},
      {R"({"start_bar":1,"end_bar":8,"metrics":"compare,,compare"})",
       "ok: ANALYSIS bars 1-8\n compare: no related sections to compare with\n compare: no related sections to compare with\n"},
      {R"({"start_bar":1,"end_bar":1,"metrics":"stats, Stats"})", "unknown metric \" Stats\" (use stats, compare, mix, chords, key)"},
      {R"({"start_bar":1})", "bad bar range 1-0 (bars are 1-based, end inclusive)"},
      {R"({"start_bar":1,"end_bar":1000})", "bad bar range 1-1000 (bars are 1-based, end inclusive)"},
      {R"({"start_bar":1,"end_bar":2,"bars":3})", "invalid tool input: json: unknown field \"bars\""},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrOf(Call(env, "analyze", c.input)), c.want) << c.input;
}

TEST(ReadingTools, AnalyzeDefaultMetricsInOrder) {
  Env env = SongEnv(ReadSong());
  auto r = Call(env, "analyze", R"({"start_bar":5,"end_bar":6})");
  ASSERT_TRUE(r) << r.error().message();
  size_t stats = r->find(" Bass: "), cmp = r->find(" vs Verse: "), mix = r->find(" mix (estimated from notes, dB rel. to loudness): ");
  // These checks must come before the order checks: npos is the largest size_t, so a missing mix
  // line would still count as coming after the compare line.
  ASSERT_NE(stats, std::string::npos) << *r;
  ASSERT_NE(cmp, std::string::npos) << *r;
  ASSERT_NE(mix, std::string::npos) << *r;
  EXPECT_LT(stats, cmp);
  EXPECT_LT(cmp, mix);
  // One band line for the range, then one per reference section.
  EXPECT_NE(r->find("\n   Chorus: low "), std::string::npos) << *r;
  // The Bridge is the analysed range itself, so only Chorus and Verse are left as references.
  EXPECT_NE(r->find("\n   Verse: low "), std::string::npos) << *r;
}

// A stand-in for the rendered estimate: flat bands 2 dB under the loudness.
class FlatMix final : public analysis::MixEstimator {
 public:
  analysis::MixProfile Mix(const project::Project&, const project::TimeMap&, int64_t start, int64_t) const override {
    analysis::MixProfile m;
    m.Loudness = static_cast<double>(start) / 3840;  // the first bar's index tells the calls apart
    // The bands follow the loudness of their own call. For bars 5-6 the loudness is 4 and the
    // bands are 2; taking the loudness from another call would print something other than -2.
    for (auto& b : m.Bands) b = m.Loudness - 2;
    return m;
  }
};

TEST(ReadingTools, AnalyzeMixUsesTheInstalledEstimator) {
  Env env = SongEnv(ReadSong());
  // FlatMix leaves Estimated untouched, and the expected reply says "rendered audio". That shows
  // both that the installed estimator was used and that the flag picks the words.
  env.Mix = std::make_shared<FlatMix>();
  EXPECT_EQ(ErrOf(Call(env, "analyze", R"({"start_bar":5,"end_bar":6,"metrics":"mix"})")),
            "ok: ANALYSIS bars 5-6\n"
            " mix (rendered audio, dB rel. to loudness): low -2, low-mid -2, mid -2, high-mid -2, high -2\n"
            "   Chorus: low -2, low-mid -2, mid -2, high-mid -2, high -2\n"
            "   Verse: low -2, low-mid -2, mid -2, high-mid -2, high -2\n");
}

TEST(ReadingTools, BandLine) {
  analysis::MixProfile m;
  m.Loudness = -12;
  m.Bands = {-12, -12, -12, -12, -12};
  EXPECT_EQ(bandLine(m), "low +0, low-mid +0, mid +0, high-mid +0, high +0");
  // Covers rounding in both directions: -13.4 and -12.6 lie 1.4 and 0.6 below -12, and both print
  // as -1.
  m.Bands = {-9, -13.4, -12.6, -30, 0};
  EXPECT_EQ(bandLine(m), "low +3, low-mid -1, mid -1, high-mid -18, high +12");
}

TEST(ReadingTools, ComparisonRefsNearestThreeOutsideTheRange) {
  project::Project p = project::New("x");
  // The range is bars 5-6: [15360, 23040), midpoint 19200.
  p.Sections = {
      {"a", "A", 0, 3840, ""},        // midpoint 1920: farthest
      {"b", "B", 7680, 15360, ""},    // 11520: 7680 away
      {"c", "C", 23040, 30720, ""},   // 26880: 7680 away, after B
      {"d", "D", 3840, 7680, ""},     // 5760
      {"e", "E", 15360, 19200, ""},   // inside: never a reference
      {"f", "F", 11520, 17280, ""},   // overlaps: never a reference
  };
  std::vector<std::string> names;
  for (const auto& s : comparisonRefs(p, 15360, 23040)) names.push_back(s.Name);
  // B and C tie at 7680 and keep project order, and D follows at 13440. A is 17280 away and is cut
  // as the fourth.
  EXPECT_EQ(names, (std::vector<std::string>{"B", "C", "D"}));
  // A range over the whole song overlaps each section, so there is nothing to compare with.
  EXPECT_TRUE(comparisonRefs(p, 0, 30720).empty());
}

TEST(ReadingTools, ListGenerators) {
  Env env = SongEnv();
  env.Registry = generators::NewRegistry();
  auto r = Call(env, "list_generators", "");
  ASSERT_TRUE(r) << r.error().message();
  std::vector<std::string> heads;
  // Walks the reply line by line. Each line must end in a newline, and its head is the text before
  // the first colon, such as "bass/line v1".
  for (size_t at = 0; at < r->size();) {
    size_t nl = r->find('\n', at);
    ASSERT_NE(nl, std::string::npos);
    std::string line = r->substr(at, nl - at);
    heads.push_back(line.substr(0, line.find(':')));
    // A line ends in a semicolon only if it lists at least one parameter; a generator without
    // parameters would end in the colon.
    EXPECT_EQ(line.back(), ';') << line;
    at = nl + 1;
  }
  EXPECT_EQ(heads, (std::vector<std::string>{"bass/line v1", "drums/pattern v1", "guitar/rhythm v1", "pad/strings v1"}));
  EXPECT_EQ(ErrOf(Call(env, "list_generators", R"({"verbose":true})")), "invalid tool input: json: unknown field \"verbose\"");
}

}  // namespace
}  // namespace marbulon::tools
