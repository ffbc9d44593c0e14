/*
 * Exercises the routing rules on tiny hand-built projects: what counts as a bus, how a send's gain
 * and tap point are read, the order tracks are mixed in, who is heard under mute and solo, and
 * which routing problems are reported. The builders set only a few fields and give each track its
 * ID as its name, so an expected order can be written as a list of ids. The ordering cases compare
 * whole sequences, not just relative positions, so they also pin which bus comes first when
 * nothing forces the choice.
 */
#include "internal/project/routing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <utility>

#include "internal/project/validate.h"

namespace marbulon::project {
namespace {

Track track(std::string id, std::string input = "", std::string output = "", std::vector<Send> sends = {}) {
  Track t;
  t.ID = std::move(id);
  // Taken from t.ID because id has already been moved from at this point.
  t.Name = t.ID;
  t.Input = std::move(input);
  t.Output = std::move(output);
  t.Sends = std::move(sends);
  return t;
}

Send send(std::string id, std::string to, bool off = false) {
  Send s;
  s.ID = std::move(id);
  s.To = std::move(to);
  s.Off = off;
  return s;
}

Device device(std::string id, std::string kind) {
  Device d;
  d.ID = std::move(id);
  d.Kind = std::move(kind);
  d.Enabled = true;
  return d;
}

std::vector<std::string> ids(const std::vector<const Track*>& order) {
  std::vector<std::string> out;
  for (const Track* t : order) out.push_back(t->ID);
  return out;
}

TEST(IsBus, ByInput) {
  EXPECT_TRUE(IsBus(track("b", "bus")));
  EXPECT_FALSE(IsBus(track("a", "audio")));
  EXPECT_FALSE(IsBus(track("m")));
  // The match is case-sensitive, so "Bus" makes an ordinary track.
  EXPECT_FALSE(IsBus(track("x", "Bus")));
}

TEST(Gain, DecibelsToAmplitude) {
  Send s;
  EXPECT_DOUBLE_EQ(Gain(s), 1);
  s.GainDB = -6;
  // 10^(-6/20) is 0.5012 and 10^(6/20) is 1.9953, so the tolerance accepts the rounded figures.
  EXPECT_NEAR(Gain(s), 0.501, 0.0005);
  s.GainDB = 6;
  EXPECT_NEAR(Gain(s), 1.995, 0.0005);
  s.GainDB = -60;
  EXPECT_NEAR(Gain(s), 0.001, 1e-12);
  // Off wins over the level: the gain is still -60 dB here, yet the result must be exactly 0 and
  // not 0.001.
  s.Off = true;
  EXPECT_EQ(Gain(s), 0);
}

TEST(TapIndex, Positions) {
  std::vector<Device> chain = {device("d1", "eq"), device("d2", "reverb")};
  struct Case {
    std::string tap;
    int64_t want;
  };
  // With two devices in the chain, "d1" reads right after index 0 and gives 1. "nope" and "D1"
  // match no device id, the latter because of its case, and fall back to the chain's length, 2.
  for (const Case& c : {Case{"", 0}, Case{"d1", 1}, Case{"d2", 2}, Case{"fader", -1}, Case{"nope", 2},
                        Case{"D1", 2}}) {
    Send s;
    s.Tap = c.tap;
    EXPECT_EQ(TapIndex(s, chain), c.want) << c.tap;
  }
  Send s;
  s.Tap = "d1";
  // With no devices the fallback is a length of 0, which is the same point as before the first
  // device.
  EXPECT_EQ(TapIndex(s, {}), 0);
}

TEST(MixOrder, Cases) {
  struct Case {
    const char* name;
    std::vector<Track> tracks;
    std::vector<std::string> want;  // empty: the loop error
  };
  // Buses that are ready at the same time come out in project order, as B2 before B1 shows when
  // neither feeds the other. In the diamond, A releases B and C, and D has to wait for both of
  // them although it is listed first.
  std::vector<Case> cases = {
      {"no buses: project order", {track("a"), track("b", "audio"), track("c")}, {"a", "b", "c"}},
      {"instrument tracks first, then buses by their feeds",
       {track("A", "audio", "B1"), track("B1", "bus", "B2"), track("B2", "bus")}, {"A", "B1", "B2"}},
      {"a bus listed before its feeder waits for it",
       {track("B2", "bus"), track("B1", "bus", "", {send("s1", "B2")})}, {"B1", "B2"}},
      {"switched-off sends still order", {track("B2", "bus"), track("B1", "bus", "", {send("s1", "B2", true)})},
       {"B1", "B2"}},
      {"non-bus feeds are not counted", {track("B", "bus"), track("m", "", "B", {send("s", "B")})}, {"m", "B"}},
      {"output none and master are no edges", {track("B2", "bus", "none"), track("B1", "bus", "")}, {"B2", "B1"}},
      {"a chain of three in reverse order",
       {track("C", "bus"), track("B", "bus", "C"), track("A", "bus", "B")}, {"A", "B", "C"}},
      {"diamond", {track("D", "bus"), track("B", "bus", "D"), track("C", "bus", "D"), track("A", "bus", "B", {send("x", "C")})},
       {"A", "B", "C", "D"}},
      {"two sends to one bus count twice",
       {track("T", "bus"), track("S", "bus", "", {send("a", "T"), send("b", "T")})}, {"S", "T"}},
      {"a bus into itself", {track("B", "bus", "B")}, {}},
      {"two buses feeding each other, and one fed from the loop",
       {track("X", "bus", "Y"), track("Y", "bus", "", {send("s", "X")}), track("Z", "bus"), track("W", "bus", "", {}),
        track("V", "bus")},
       {}},
  };
  // The third bus fed only from the loop is never placed either.
  cases.back().tracks[2].Output = "";
  // X and Y feed each other, so Z, which takes a send from X, can never have all its feeds placed.
  // W and V are free of the loop, yet the call must fail as a whole and not return a partial
  // order.
  cases.back().tracks[0].Sends = {send("z", "Z")};
  for (const Case& c : cases) {
    Project p;
    p.Tracks = c.tracks;
    // as_const selects the const overload, whose vector of const Track* is the type ids() accepts.
    auto order = MixOrder(std::as_const(p));
    if (c.want.empty()) {
      ASSERT_FALSE(order) << c.name;
      EXPECT_EQ(order.error().message(), "the routing has a loop (a bus feeds itself)") << c.name;
    } else {
      ASSERT_TRUE(order) << c.name << ": " << order.error().message();
      EXPECT_EQ(ids(*order), c.want) << c.name;
    }
  }
}

TEST(MixOrder, MutableProjectGivesMutableTracks) {
  Project p;
  p.Tracks = {track("B", "bus"), track("a")};
  auto order = MixOrder(p);
  ASSERT_TRUE(order);
  ASSERT_EQ(order->size(), 2u);
  // Compares addresses, since the result must point into p.Tracks itself for a caller to edit
  // tracks through it. The bus is listed first in the project but comes second in the order.
  EXPECT_EQ((*order)[0], &p.Tracks[1]);
  EXPECT_EQ((*order)[1], &p.Tracks[0]);
}

TEST(Audible, MuteAndSoloPerKind) {
  Project p;
  p.Tracks = {track("a"), track("b", "audio"), track("bus1", "bus"), track("bus2", "bus")};
  // One digit per track in project order, a, b, bus1, bus2, with 1 for heard; "1011" therefore
  // means that only b is silent.
  auto heard = [&] {
    std::string s;
    for (const Track& t : p.Tracks) s += Audible(p, t) ? '1' : '0';
    return s;
  };
  EXPECT_EQ(heard(), "1111");
  p.Tracks[0].Mix.Solo = true;
  EXPECT_EQ(heard(), "1011");  // buses stay audible
  p.Tracks[0].Mix.Mute = true;
  EXPECT_EQ(heard(), "0011");  // mute wins over solo
  p.Tracks[0].Mix = {};
  p.Tracks[3].Mix.Solo = true;
  EXPECT_EQ(heard(), "1101");  // a soloed bus does not silence instrument tracks
  // bus2 is still soloed from the step above. Soloing bus1 as well would bring it back, but its
  // mute holds, so the result does not change.
  p.Tracks[2].Mix.Mute = true;
  p.Tracks[2].Mix.Solo = true;
  EXPECT_EQ(heard(), "1101");
}

std::vector<std::string> problems(const Project& p, size_t i) {
  // A fresh validator for each call keeps the problems of one track out of the next track's list.
  detail::Validator v;
  routing(v, p, p.Tracks[i], "T");
  return v.Problems();
}

TEST(Routing, Problems) {
  Project p;
  Track a = track("a", "", "a");
  a.Chain = {device("eq1", "eq")};
  // The first two sends sit exactly on the gain limits, 6 and -60 dB, and must raise nothing. The
  // later ones step just outside with 6.01 and -60.5, and NaN has to be reported although it
  // compares false with both limits.
  Send ok = send("s1", "bus");
  ok.Tap = "eq1";
  ok.GainDB = 6;
  Send low = send("s2", "bus");
  low.GainDB = -60;
  low.Tap = "fader";
  Send bad = send("", "a");
  bad.Tap = "nope";
  bad.GainDB = 6.01;
  Send nan = send("s1", "m");
  nan.GainDB = std::nan("");
  Send missing = send("s4", "ghost");
  missing.GainDB = -60.5;
  a.Sends = {ok, low, bad, nan, missing};
  p.Tracks = {a, track("bus", "bus"), track("m"), track("bus2", "bus", "m")};
  p.Tracks[3].Clips.emplace_back();
  p.Tracks[3].Clips[0].ID = "c";
  p.Tracks[3].Clips[0].Len = 1;
  p.Tracks[3].Layers = {InstrumentRef{}};

  // The list is compared in full, so the order of the checks within a send matters too. A send
  // into its own track is reported once as that, without the extra complaint that "a" is not a
  // bus.
  EXPECT_EQ(problems(p, 0), (std::vector<std::string>{
                                "T: output into itself",
                                "T sends[2]: empty id",
                                "T sends[2]: sends into its own track",
                                "T sends[2]: tap \"nope\" is not a device in the chain",
                                "T sends[2]: gain 6.01 dB out of range -60..6",
                                "T sends[3]: id \"s1\" already used by T sends[0]",
                                "T sends[3]: target \"m\" is not a bus",
                                "T sends[3]: gain NaN dB out of range -60..6",
                                "T sends[4]: target \"ghost\" is not a bus",
                                "T sends[4]: gain -60.5 dB out of range -60..6",
                            }));
  EXPECT_TRUE(problems(p, 1).empty());
  EXPECT_TRUE(problems(p, 2).empty());
  EXPECT_EQ(problems(p, 3), (std::vector<std::string>{"T: output \"m\" is not a bus", "T: a bus has no clips",
                                                      "T: a bus has no instruments"}));
  // Output "none" and the master need no bus.
  p.Tracks[2].Output = "none";
  EXPECT_TRUE(problems(p, 2).empty());
}

}  // namespace
}  // namespace marbulon::project
