/*
 * Checks the project queries and the span and note clean-up with small hand-built songs and tables
 * of cases. The helpers at the top build records with just the fields a test needs, and some
 * fixtures repeat ids or store items out of order on purpose, to pin down which match wins and
 * which order survives. Values at the int64 limits check that sums saturate or are rejected
 * instead of wrapping. Several tables attach the case's name or input to a failure, so a failing
 * row can be told from the others.
 */
#include "internal/project/lookup.h"

#include <gtest/gtest.h>

#include <limits>

namespace marbulon::project {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

Clip clip(std::string id, int64_t start, int64_t len, std::vector<Note> notes = {}) {
  Clip c;
  c.ID = std::move(id);
  c.Start = start;
  c.Len = len;
  c.Notes = std::move(notes);
  c.Origin = "human";
  return c;
}

// Works for a record type with an ID field; the braces leave the other fields at their defaults.
template <class T>
T withID(std::string id) {
  T x{};
  x.ID = std::move(id);
  return x;
}

Section section(std::string id, std::string name = "") {
  Section s = withID<Section>(std::move(id));
  s.Name = std::move(name);
  return s;
}

// The ids "c1" and "s1" each occur twice, so a search that returned a later match would give a
// different index and fail.
Project song() {
  Project p;
  Track a;
  a.ID = "01HZZTRACKAAAAAAAAAAAAAAAA";
  a.Clips = {clip("c1", 0, 7680), clip("c2", 7680, 3840), clip("c1", 20000, 100)};
  a.Clips[1].Variants.push_back(withID<Variant>("v1"));
  Track b;
  b.ID = "bass";
  b.Clips = {clip("c3", 0, 3840)};
  p.Tracks = {a, b};
  p.Sections = {section("s1", "Verse"), section("s2"), section("s1", "dup")};
  return p;
}

TEST(Find, FirstExactMatch) {
  Project p = song();
  auto [t, ti] = FindTrack(p, "bass");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(ti, 1);
  // Ids are compared byte for byte, so the wrong letter case finds nothing.
  EXPECT_EQ(FindTrack(p, "BASS").first, nullptr);
  EXPECT_EQ(FindTrack(p, "BASS").second, -1);

  ClipRef r = FindClip(p, "c1");
  EXPECT_EQ(r.track, &p.Tracks[0]);
  EXPECT_EQ(r.clip, &p.Tracks[0].Clips[0]);
  EXPECT_EQ(r.index, 0);
  ClipRef c3 = FindClip(p, "c3");
  EXPECT_EQ(c3.track, &p.Tracks[1]);
  EXPECT_EQ(c3.index, 0);
  ClipRef none = FindClip(p, "nope");
  EXPECT_EQ(none.track, nullptr);
  EXPECT_EQ(none.clip, nullptr);
  EXPECT_EQ(none.index, -1);

  auto [s, si] = SectionByID(p, "s1");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Name, "Verse");
  EXPECT_EQ(si, 0);
  EXPECT_EQ(SectionByID(p, "s3").second, -1);

  // Through a const reference the const overload is chosen, which must still point into the same
  // project and not into a copy.
  const Project& cp = p;
  EXPECT_EQ(FindClip(cp, "c2").clip, &p.Tracks[0].Clips[1]);
}

TEST(ClipQueries, ExactAndOverlapping) {
  Track t;
  t.Clips = {clip("a", 0, 7680), clip("b", 7680, 100), clip("c", 3000, 840)};
  // One clip starts at 0 and another ends at 3840, but no single clip has both bounds.
  EXPECT_EQ(ClipAt(t, 0, 3840), nullptr);
  EXPECT_EQ(ClipAt(t, 0, 7680), &t.Clips[0]);
  EXPECT_EQ(ClipAt(t, 3000, 3840), &t.Clips[2]);

  Track u;
  // The ids describe how each clip lies relative to the range [3840, 7680) asked for below. Two
  // only touch it and must be left out, and "across" is stored last though it starts before
  // "inside", so the result shows stored order.
  u.Clips = {clip("ends-at", 0, 3840), clip("inside", 4000, 10), clip("starts-at", 7680, 10),
             clip("across", 3000, 10000)};
  auto hits = ClipsOverlapping(u, 3840, 7680);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0]->ID, "inside");
  EXPECT_EQ(hits[1]->ID, "across");
  EXPECT_TRUE(ClipsOverlapping(u, 100000, 200000).empty());
  // A clip whose end would pass the 64-bit range still counts as overlapping.
  Track w;
  // The end saturates at kMax. A wrapped sum would be negative, and the clip would seem to end
  // before the range starts.
  w.Clips = {clip("huge", kMax - 5, kMax)};
  EXPECT_EQ(ClipsOverlapping(w, 0, kMax).size(), 1u);
}

TEST(SortClips, StableByStart) {
  Track t;
  // "x" and "y" share start 100, so their order in the result shows that the sort is stable.
  t.Clips = {clip("x", 100, 1), clip("a", 0, 1), clip("y", 100, 1), clip("b", 50, 1)};
  SortClips(t);
  std::vector<std::string> ids;
  for (const Clip& c : t.Clips) ids.push_back(c.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "x", "y"}));
}

TEST(KeyAt, InForceOrFirst) {
  Project p;
  EXPECT_FALSE(KeyAt(p, 0).second);
  p.Keys = {KeyEvent{7680, "C", "major", "user"}, KeyEvent{15360, "A", "minor", "user"}};
  struct Case {
    int64_t tick;
    std::string tonic;
  };
  // The tick just before a change, 15359, still has the old key, and the change applies at 15360
  // itself. Ticks 0 and -5 lie before the first event and fall back to it.
  for (const Case& c : {Case{0, "C"}, Case{7680, "C"}, Case{15359, "C"}, Case{15360, "A"}, Case{20000, "A"},
                        Case{-5, "C"}}) {
    auto [k, found] = KeyAt(p, c.tick);
    EXPECT_TRUE(found);
    EXPECT_EQ(k.Tonic, c.tonic) << c.tick;
  }
}

TEST(ChordsIn, CutToRange) {
  Project p;
  p.Chords = {ChordEvent{0, 3840, "C", "user"}, ChordEvent{3840, 3840, "G", "ai"}, ChordEvent{7680, 100, "F", "user"}};
  // The range cuts the first chord at its front and the second at its back. The third starts at
  // 7680, past the end, and is left out.
  auto got = ChordsIn(p, 1920, 5760);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (ChordEvent{1920, 1920, "C", "user"}));
  EXPECT_EQ(got[1], (ChordEvent{3840, 1920, "G", "ai"}));
  EXPECT_TRUE(ChordsIn(p, 7780, 9000).empty());  // F ends exactly at 7780
  // An empty range inside a chord still meets it, with nothing left of it.
  auto empty = ChordsIn(p, 100, 100);
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(empty[0], (ChordEvent{100, 0, "C", "user"}));
}

TEST(NotesIn, SongTicksCutAtEnd) {
  Track t;
  // In song ticks the notes start at 4140, 3940 and 3940. The first is past 4000 and drops out;
  // the pitch 60 note is cut from 500 to 4000 - 3940 = 60 and keeps its bend point. The two left
  // tie on tick, so pitch 55 comes first.
  t.Clips = {clip("a", 3840, 3840, {{300, 10, 64, 100, {}}, {100, 500, 60, 90, {{0, 1}}}, {100, 5, 55, 80, {}}})};
  auto got = NotesIn(t, 3840, 4000);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (Note{3940, 5, 55, 80, {}}));
  EXPECT_EQ(got[1], (Note{3940, 60, 60, 90, {{0, 1}}}));
  // A note that starts before the range is not returned even if it sounds in it.
  EXPECT_TRUE(NotesIn(t, 3941, 4100).empty());
  // Clips outside the range are skipped; an empty range holds nothing.
  EXPECT_TRUE(NotesIn(t, 0, 3840).empty());
  // Extreme ticks do not overflow.
  Track x;
  // The first note lands on kMax - 5 and its huge duration is cut to the 5 ticks left before the
  // end. Adding the second note's tick to the clip start would overflow, so that note is dropped.
  x.Clips = {clip("x", kMax - 10, 10, {{5, kMax, 60, 100, {}}, {kMax, 1, 61, 100, {}}})};
  auto far = NotesIn(x, 0, kMax);
  ASSERT_EQ(far.size(), 1u);
  EXPECT_EQ(far[0].Tick, kMax - 5);
  EXPECT_EQ(far[0].Dur, 5);
}

TEST(SortNotes, StableTickThenPitch) {
  // The two notes at tick 10 and pitch 64 differ only in duration, which shows that equal notes
  // keep their order.
  std::vector<Note> n = {{10, 1, 64, 1, {}}, {0, 1, 60, 1, {}}, {10, 2, 60, 1, {}}, {10, 3, 64, 1, {}}};
  SortNotes(n);
  EXPECT_EQ(n, (std::vector<Note>{{0, 1, 60, 1, {}}, {10, 2, 60, 1, {}}, {10, 1, 64, 1, {}}, {10, 3, 64, 1, {}}}));
}

TEST(ResolveID, Cases) {
  Project p;
  Track t;
  t.ID = "01HZZTRACK00000000000ABCDE";
  Clip c = clip("01HZZCLIP000000000000QWERT", 0, 10);
  // A variant that doesn't match stands between the clip and the variant sharing its id. The two
  // still count as one, since an id is compared with the last match and not with the last id
  // looked at.
  c.Variants = {withID<Variant>("01HZZVAR00000000000000ZZZZ9"), withID<Variant>("01HZZCLIP000000000000QWERT")};
  t.Clips = {c};
  p.Tracks = {t};
  p.Sections = {section("verse-1")};
  // The assets' own IDs differ from their map keys, so the cases below resolve only if the key is
  // what gets matched.
  p.Assets["01HZZASSET000000000X1ABCD"] = withID<Asset>("x");
  p.Assets["01HZZASSET0000000000XXYYZ"] = withID<Asset>("y");

  struct Case {
    std::string text, want, err;
  };
  // An empty err marks a row that must resolve to want; otherwise the message must equal err
  // exactly.
  std::vector<Case> cases = {
      {"01HZZTRACK00000000000ABCDE", "01HZZTRACK00000000000ABCDE", ""},
      {"  0abcde\t", "01HZZTRACK00000000000ABCDE", ""},
      {"0ABCDE", "01HZZTRACK00000000000ABCDE", ""},          // short ids in any case
      {"qwert", "", "unknown id \"qwert\""},                  // five characters are no short id
      {"0QWERT", "01HZZCLIP000000000000QWERT", ""},          // the variant with the clip's id counts once
      {"01hzztrack00000000000abcde", "", "unknown id \"01hzztrack00000000000abcde\""},  // full ids as written
      {"verse-1", "verse-1", ""},
      {"erse-1", "verse-1", ""},
      {"XXYYZ", "", "unknown id \"XXYYZ\""},
      {"0xxyyz", "01HZZASSET0000000000XXYYZ", ""},
      {"", "", "unknown id \"\""},
  };
  for (const Case& c : cases) {
    auto got = ResolveID(p, c.text);
    if (c.err.empty()) {
      // The fatal form ends the test here on failure, before the result is dereferenced below.
      ASSERT_TRUE(got) << c.text << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().message(), c.err) << c.text;
    }
  }
}

TEST(ResolveID, AmbiguousShortIDs) {
  Project p;
  Track a, b;
  a.ID = "01AAAAAAAAAAAAAAAAAAQ12345";
  b.ID = "01BBBBBBBBBBBBBBBBBBQ12345";
  p.Tracks = {a, b};
  auto got = ResolveID(p, "q12345");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "id \"q12345\" is ambiguous (2 matches); use the full id");
  // The full id still resolves.
  EXPECT_EQ(ResolveID(p, "01BBBBBBBBBBBBBBBBBBQ12345").value(), b.ID);
  // One id met twice in a row counts once; met again after another match
  // it counts again.
  Project q;
  q.Tracks = {a};
  // Here the section directly follows the track as a match, so the two equal ids count as one.
  q.Sections = {section(a.ID)};
  EXPECT_EQ(ResolveID(q, a.ID).value(), a.ID);
  // The clip's id now comes between the track and the section with equal ids, so the section is
  // counted again: track, clip, section make 3.
  q.Tracks[0].Clips = {clip("01CCCCCCCCCCCCCCCCCCQ12345", 0, 10)};
  auto thrice = ResolveID(q, "Q12345");
  ASSERT_FALSE(thrice);
  EXPECT_EQ(thrice.error().message(), "id \"Q12345\" is ambiguous (3 matches); use the full id");
  // An empty id matches empty text.
  Project e;
  e.Sections = {section("")};
  EXPECT_EQ(ResolveID(e, " ").value(), "");
}

TEST(TidySpans, Cases) {
  struct Case {
    const char* name;
    std::vector<Span> in;
    int64_t len;
    std::vector<Span> want;
  };
  // In the first row, {-10, 30} starts at 0 and ends at 20, then merges with {15, 10} into [0,
  // 25). The empty span goes, and the last one is cut from 3880 to 3840, which leaves length 10.
  std::vector<Case> cases = {
      {"text example", {{-10, 30}, {15, 10}, {100, 0}, {3830, 50}}, 3840, {{0, 25}, {3830, 10}}},
      {"touching spans stay apart", {{0, 10}, {10, 10}}, 3840, {{0, 10}, {10, 10}}},
      {"overlap merges to the later end", {{50, 10}, {0, 100}, {90, 30}}, 0, {{0, 120}}},
      {"contained span keeps the longer end", {{0, 100}, {10, 5}}, 0, {{0, 100}}},
      {"no clip length cuts nothing", {{3830, 50}}, 0, {{3830, 50}}},
      {"span wholly past the clip dropped", {{4000, 10}}, 3840, {}},
      {"negative length dropped", {{10, -5}}, 3840, {}},
      {"empty", {}, 3840, {}},
      {"huge end saturates", {{kMax - 1, kMax}}, 0, {{kMax - 1, 1}}},
  };
  for (const Case& c : cases) EXPECT_EQ(TidySpans(c.in, c.len), c.want) << c.name;
}

TEST(ShiftSpans, NoClamping) {
  std::vector<Span> in = {{0, 10}, {100, 5}};
  EXPECT_EQ(ShiftSpans(in, -50), (std::vector<Span>{{-50, 10}, {50, 5}}));
  EXPECT_TRUE(ShiftSpans({}, 10).empty());
  // The sum would pass below the int64 range, so the tick stops at kMin.
  EXPECT_EQ(ShiftSpans(std::vector<Span>{{kMin + 1, 1}}, -10)[0].Tick, kMin);
}

TEST(Quantize, Cases) {
  auto n = [](int64_t tick, int64_t dur, int64_t pitch = 60) { return Note{tick, dur, pitch, 100, {}}; };
  struct Case {
    const char* name;
    std::vector<Note> in;
    int64_t grid, len;
    double strength;
    std::vector<Note> want;
  };
  // With grid 240, tick 130 snaps to (130 + 120) / 240 * 240 = 240. At strength 0.5 the move of
  // 110 becomes 55, giving 185. From 119 at 0.99 the move of -117.81 is truncated to -117, giving
  // 2.
  std::vector<Case> cases = {
      {"full strength moves and snaps the duration", {n(130, 100)}, 240, 3840, 1, {n(240, 240)}},
      {"half way goes to the later line", {n(120, 240)}, 240, 3840, 1, {n(240, 240)}},
      {"just below half goes back", {n(119, 250)}, 240, 3840, 1, {n(0, 240)}},
      {"half strength, duration kept", {n(130, 100)}, 240, 3840, 0.5, {n(185, 100)}},
      {"partial strength truncates toward zero (up)", {n(1, 7)}, 240, 3840, 0.3, {n(1, 7)}},
      {"partial strength truncates toward zero (down)", {n(119, 7)}, 240, 3840, 0.99, {n(2, 7)}},
      {"past the clip end: the last line before it", {n(3800, 500)}, 240, 3840, 1, {n(3600, 240)}},
      {"strength above 1 acts as 1", {n(130, 100)}, 240, 3840, 2, {n(240, 240)}},
      {"same tick and pitch: the first stays", {n(250, 10, 60), n(230, 20, 60), n(240, 30, 62)}, 240, 3840, 1,
       {n(240, 240, 60), n(240, 240, 62)}},
      {"duration cut to the clip", {n(0, 1000)}, 240, 500, 1, {n(0, 500)}},
      {"negative tick to 0", {n(-500, 10)}, 240, 3840, 1, {n(0, 240)}},
      {"clip of length 0: duration at least 1", {n(100, 10)}, 240, 0, 1, {n(0, 1)}},
  };
  for (const Case& c : cases) EXPECT_EQ(Quantize(c.in, c.grid, c.len, c.strength), c.want) << c.name;
}

TEST(Quantize, NothingToDoGivesAnUnchangedCopy) {
  // The input is unsorted and holds a duplicate, so equality shows that sorting and duplicate
  // removal are skipped too, not only the snapping.
  std::vector<Note> in = {{130, 100, 64, 100, {}}, {5, 1, 60, 100, {}}, {5, 1, 60, 100, {}}};
  EXPECT_EQ(Quantize(in, 240, 3840, 0), in);
  EXPECT_EQ(Quantize(in, 0, 3840, 1), in);
  EXPECT_EQ(Quantize(in, -240, 3840, 1), in);
  EXPECT_EQ(Quantize(in, 240, 3840, -1), in);
}

TEST(Quantize, ExtremeTicksStayDefined) {
  // The first note ends up just below kMax, with its duration cut to what is left of the clip. The
  // second is still far below zero after its move, so its tick is raised to 0, and its negative
  // duration becomes 1.
  std::vector<Note> in = {{kMax, kMax, 60, 100, {}}, {kMin, kMin, 61, 100, {}}};
  auto out = Quantize(in, 240, kMax, 0.5);
  ASSERT_EQ(out.size(), 2u);
  for (const Note& n : out) {
    EXPECT_GE(n.Tick, 0);
    EXPECT_LT(n.Tick, kMax);
    EXPECT_GE(n.Dur, 1);
  }
}

}  // namespace
}  // namespace marbulon::project
