/*
 * Checks the shared generator code from parameter resolution to finished variants, mostly on a
 * small song with one empty bass track. Error messages are compared in full, so rewording one, or
 * changing a drum parameter's name or range, breaks these tests. The later tests cover the slot
 * context, note fitting, seed chaining and repeatability, with expected ticks worked out from the
 * bar length.
 */
#include "internal/generators/generator.h"

#include <gtest/gtest.h>

#include "internal/generators/parts.h"
#include "internal/project/ops.h"

namespace marbulon::generators {
namespace {

using project::Note;
using project::Project;

// Ticks in one bar of a new project, whose meter these tests leave alone.
constexpr int64_t Bar = 3840;

// Has no clips, keys or chords, so a context built from it must use its last fallbacks until a
// test adds some.
Project Song() {
  Project p = project::New("p");
  project::Track t;
  t.ID = "t1";
  t.Name = "Bass";
  t.Role = "bass";
  t.Instrument = project::DefaultInstrument("bass");
  t.Mix.Volume = 1;
  p.Tracks.push_back(t);
  return p;
}

// The clip is given no start of its own, and the tests below treat its note ticks as song ticks.
// Its 16 bars cover the slots used with it.
project::Track Drummer(std::vector<Note> notes) {
  project::Track d;
  d.ID = "drums";
  d.Name = "Drums";
  d.Role = "drums";
  d.Instrument = project::DefaultInstrument("drums");
  project::Clip c;
  c.ID = "dc";
  c.Len = 16 * Bar;
  c.Notes = std::move(notes);
  c.Origin = "human";
  d.Clips.push_back(c);
  return d;
}

TEST(Resolve, CoercesAndRefuses) {
  ParamSchema s = Drums().Schema();
  struct Case {
    RawParams raw;
    std::string want;
  };
  // Each case breaks one rule. 2.5 lies within 0-16 but is refused for not being whole, 17 is
  // whole but too large, and the string "1" shows that text is not converted to a number.
  const Case cases[] = {
      {{{"bogus", 1}}, "unknown parameter \"bogus\" (valid: feel, fill_every, intensity, style, swing)"},
      {{{"fill_every", 2.5}}, "parameter \"fill_every\": want integer, got 2.5"},
      {{{"fill_every", 17}}, "parameter \"fill_every\": 17 out of range 0-16"},
      {{{"intensity", 2}}, "parameter \"intensity\": 2 out of range 0-1"},
      {{{"intensity", "1"}}, "parameter \"intensity\": want number, got string"},
      {{{"style", "jazz"}}, "parameter \"style\": \"jazz\" is not one of rock, pop, lofi, funk, ballad, halftime"},
      {{{"style", nullptr}}, "parameter \"style\": want string, got null"},
      {{{"style", JSONValue::Array{}}}, "parameter \"style\": want string, got array"},
  };
  for (const auto& c : cases) {
    auto r = s.Resolve(c.raw);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().message(), c.want);
  }
  EXPECT_EQ(Bass().Schema().Resolve({{"rhythm_lock", 1}}).error().message(),
            "parameter \"rhythm_lock\": want boolean, got number");
  // A hand-made schema reaches what the drum and bass cases above do not: a missing upper bound
  // and an unknown type.
  ParamSchema open;
  open.Properties["x"] = Param{.Type = "integer", .Minimum = 0, .Default = 1};
  EXPECT_EQ(open.Resolve({{"x", -1}}).error().message(), "parameter \"x\": -1 out of range 0-\u221e");
  open.Properties["y"] = Param{.Type = "list", .Default = 1};
  // Nothing is passed in, so the error comes from the pass over defaults. "x" resolves to 1 first,
  // then "y" fails on its type.
  EXPECT_EQ(open.Resolve({}).error().message(), "default for \"y\": unsupported schema type \"list\"");

  auto ok = s.Resolve({{"fill_every", 3.0}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Int("fill_every"), 3);
  EXPECT_EQ(ok->String("style"), "pop");  // the default
  EXPECT_EQ(ok->Float("intensity"), 0.5);
  // Built directly, because Resolve would refuse 2.5 for an integer; this tests the rounding in
  // Int alone, which goes away from zero on both sides.
  Params half{{{"a", 2.5}, {"b", -2.5}}};
  EXPECT_EQ(half.Int("a"), 3);
  EXPECT_EQ(half.Int("b"), -3);
  EXPECT_EQ(half.Int("missing"), 0);
}

TEST(Registry, NamesAndErrors) {
  auto reg = NewRegistry();
  // The order is alphabetical because the registry is a sorted map, whatever the order of
  // registration.
  EXPECT_EQ(reg->Names(), (std::vector<std::string>{"bass/line", "drums/pattern", "guitar/rhythm", "pad/strings"}));
  auto g = reg->Get("keys/comp");
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().message(), "unknown generator \"keys/comp\" (available: bass/line, drums/pattern, guitar/rhythm, pad/strings)");
  Project p = Song();
  auto bad = reg->Propose({}, p, {"t1", 0, Bar}, "drums/pattern", {{"intensity", 2}}, 1, 3);
  EXPECT_EQ(bad.error().message(), "drums/pattern: parameter \"intensity\": 2 out of range 0-1");
  // 9 and 0 sit just outside the allowed 1-8. The error carries the generator's name, while the
  // context errors further down do not.
  EXPECT_EQ(reg->Propose({}, p, {"t1", 0, Bar}, "drums/pattern", {}, 1, 9).error().message(),
            "drums/pattern: variant count 9 out of range 1-8");
  EXPECT_EQ(reg->Propose({}, p, {"t1", 0, Bar}, "drums/pattern", {}, 1, 0).error().message(),
            "drums/pattern: variant count 0 out of range 1-8");
  EXPECT_EQ(reg->Propose({}, p, {"zz", 0, Bar}, "drums/pattern", {}, 1, 1).error().message(),
            "generator context: unknown track \"zz\"");
  EXPECT_EQ(reg->Propose({}, p, {"t1", Bar, Bar}, "drums/pattern", {}, 1, 1).error().message(),
            "generator context: empty slot 3840-3840");
  // An end this large must be turned down by arithmetic on bar numbers, as walking the bars would
  // take far too long. The 999-bar slot below is the longest one accepted.
  EXPECT_EQ(reg->Propose({}, p, {"t1", 0, 9000000000000000000}, "bass/line", {}, 1, 1).error().message(),
            "generator context: slot 0-9000000000000000000 spans more than 999 bars");
  EXPECT_TRUE(reg->Propose({}, p, {"t1", 0, 999 * Bar}, "drums/pattern", {}, 1, 1));
  std::stop_source stop;
  // Stopped before the call, so the generator has to notice the request by itself. The error
  // arrives wrapped with "bass/line", and Is must still match it.
  stop.request_stop();
  EXPECT_TRUE(reg->Propose(stop.get_token(), p, {"t1", 0, Bar}, "bass/line", {}, 1, 1).error().Is(Cancelled()));

  auto cmd = reg->Propose({}, p, {"t1", 0, 2 * Bar}, "bass/line", {}, 5, 2);
  ASSERT_TRUE(cmd);
  EXPECT_EQ((*cmd)->Slot, (project::Slot{"t1", 0, 2 * Bar}));
  EXPECT_EQ((*cmd)->Variants.size(), 2u);
  EXPECT_TRUE((*cmd)->PendingClipID.empty());
}

TEST(GenContext, FallbacksClippingAndBars) {
  Project p = Song();
  auto c = NewGenContext(p, "t1", 0, Bar);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Key, (project::KeyEvent{0, "C", "major", "detected"}));
  EXPECT_EQ(c->Chords, (std::vector<project::ChordEvent>{{0, Bar, "C", "detected"}}));
  EXPECT_EQ(c->Role, "bass");

  p.Keys = {{0, "A", "minor", "user"}};
  c = NewGenContext(p, "t1", 0, Bar);
  // The key alone decides the fallback chord: A minor gives "Am", and D dorian below gives "Dm"
  // because its third is minor too.
  EXPECT_EQ(c->Chords, (std::vector<project::ChordEvent>{{0, Bar, "Am", "detected"}}));
  p.Keys = {{0, "D", "dorian", "user"}};
  EXPECT_EQ(NewGenContext(p, "t1", 0, Bar)->Chords[0].Symbol, "Dm");

  p.Chords = {{0, 2 * Bar, "F", "user"}, {2 * Bar, Bar, "N.C.", "user"}, {3 * Bar, Bar, "G7", "user"}};
  c = NewGenContext(p, "t1", Bar + 960, 4 * Bar - 100);
  ASSERT_TRUE(c);
  // The F chord runs from 0 to 7680 but is cut to the slot start at 4800, leaving 7680 - 4800 =
  // 2880 ticks.
  EXPECT_EQ(c->Chords[0], (project::ChordEvent{Bar + 960, Bar - 960, "F", "user"}));
  auto sp = c->spans();
  ASSERT_EQ(sp.size(), 2u);  // "no chord" is skipped
  EXPECT_EQ(sp[0].Start, 0);
  // G7 starts at 11520 in the song, so at 6720 in the slot.
  EXPECT_EQ(sp[1].Start, 3 * Bar - Bar - 960);
  auto bars = c->bars();
  ASSERT_EQ(bars.size(), 3u);
  // The slot starts 960 ticks into bar 1, so that bar begins before it. The last bar ends at
  // 10560, which is 100 ticks past the slot's length of 10460, showing that bars are not cut.
  EXPECT_EQ(bars[0].Start, -960);
  EXPECT_EQ(bars[0].Index, 1);
  EXPECT_EQ(bars[2].End, 4 * Bar - Bar - 960);

  // Neighbours are slot-relative and exclude the slot's own track.
  p.Tracks.push_back(Drummer({{Bar + 960, 120, 36, 100, {}}, {2 * Bar, 120, 38, 100, {}}}));
  c = NewGenContext(p, "t1", Bar, 3 * Bar);
  EXPECT_EQ(c->NeighborNotes("drums"), (std::vector<Note>{{960, 120, 36, 100, {}}, {Bar, 120, 38, 100, {}}}));
  EXPECT_FALSE(c->Neighbors.contains("t1"));
}

TEST(Fit, CleansNotes) {
  // The first two notes collide at tick 0; the longer survives, its velocity raised from 0 to 1
  // and its length cut to 480 where pitch 60 sounds again. The note at -10 goes although it would
  // reach into the slot, and the one at 1920 starts exactly at the end, so it goes too.
  std::vector<Note> in = {{0, 960, 60, 0, {}},   {0, 100, 60, 90, {}},  {480, 960, 60, 200, {}},
                          {-10, 20, 62, 80, {}}, {1800, 960, 64, 80, {}}, {1920, 10, 65, 80, {}}};
  EXPECT_EQ(fit(in, 1920), (std::vector<Note>{{0, 480, 60, 1, {}}, {480, 960, 60, 127, {}}, {1800, 120, 64, 80, {}}}));
}

TEST(VariantLoop, SeedsAndRerolls) {
  // A constant rationale makes every later variant a duplicate: eight
  // re-rolls, each seed chained from the one before, then the ninth stays.
  std::vector<int64_t> seen;
  auto vs = variantLoop(3, 77, [&](int64_t, int64_t s) -> base::Result<project::Variant> {
    seen.push_back(s);
    project::Variant v;
    // The notes follow the seed, so the repeated rationale is enough by itself to make a
    // duplicate.
    v.Notes = std::vector<Note>{{s % 100, 10, 60, 100, {}}};
    v.Rationale = "always the same";
    return v;
  });
  ASSERT_TRUE(vs);
  ASSERT_EQ(vs->size(), 3u);
  // The first variant has nothing to repeat and takes one call; the other two take the first try
  // plus eight re-rolls each. So seen[1] to seen[9] belong to the second variant and seen[10]
  // opens the third.
  ASSERT_EQ(seen.size(), 1u + 9 + 9);
  EXPECT_EQ((*vs)[0].Provenance.Seed, 77);
  int64_t s = base::DeriveSeed(77, 1);
  EXPECT_EQ(seen[1], s);
  // Replays the chain by hand: each step derives from the previous seed and the attempt number,
  // not from the base seed.
  for (int64_t j = 1; j <= 8; ++j) s = base::DeriveSeed(s, j);
  EXPECT_EQ((*vs)[1].Provenance.Seed, s);
  EXPECT_EQ(seen[9], s);
  EXPECT_EQ(seen[10], base::DeriveSeed(77, 2));

  // Distinct variants keep the derived seeds.
  vs = variantLoop(2, 5, [](int64_t i, int64_t) -> base::Result<project::Variant> {
    project::Variant v;
    v.Notes = std::vector<Note>{{i, 10, 60, 100, {}}};
    v.Rationale = std::to_string(i);
    return v;
  });
  EXPECT_EQ((*vs)[1].Provenance.Seed, base::DeriveSeed(5, 1));
}

// Runs each registered generator on the bass track with default parameters, as Propose does not
// tie a generator to a track's role.
TEST(Generate, RepeatsFromTheSeed) {
  Project p = Song();
  p.Chords = {{0, Bar, "C", "user"}, {Bar, Bar, "G", "user"}, {2 * Bar, 2 * Bar, "Am", "user"}};
  auto reg = NewRegistry();
  for (const auto& name : reg->Names()) {
    auto a = reg->Propose({}, p, {"t1", 0, 4 * Bar}, name, {}, 99, 4);
    auto b = reg->Propose({}, p, {"t1", 0, 4 * Bar}, name, {}, 99, 4);
    ASSERT_TRUE(a && b) << name;
    EXPECT_EQ((*a)->Variants, (*b)->Variants) << name;
    // Index 0 derives to the base seed itself, and the first variant is not re-rolled, so 99 comes
    // back unchanged.
    EXPECT_EQ((*a)->Variants[0].Provenance.Seed, 99);
    EXPECT_EQ((*a)->Variants[0].Provenance.Generator, name);
    EXPECT_EQ((*a)->Variants[0].Provenance.Version, "1");
    for (const auto& v : (*a)->Variants)
      for (const auto& n : *v.Notes) {
        // Notes must lie wholly inside the slot, the bounds that fit enforces; ending exactly on
        // the slot's end is allowed.
        EXPECT_GE(n.Tick, 0);
        EXPECT_LE(n.Tick + n.Dur, 4 * Bar);
      }
  }
}

}  // namespace
}  // namespace marbulon::generators
