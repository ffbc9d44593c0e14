/*
 * Exercises the schedule and clip-copy routes over real HTTP against a server on the loopback
 * interface. Song builds a project, Serving hosts it, and the tests decode the replies and compare
 * them with expected values. Expected times in the table come from Clock, which does its own
 * arithmetic on the tempo list the same server reports, so BuildSchedule is not checked against
 * itself. The later tests cover humanizing, the kept reply, range limits, number parsing and
 * copying.
 */
#include "internal/server/schedule.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "internal/base/json.h"
#include "internal/commands/engine.h"
#include "internal/commands/range_kinds.h"
#include "internal/project/ids.h"
#include "internal/project/ops.h"
#include "internal/server/history.h"
#include "internal/server/listener.h"
#include "internal/server/server.h"
#include "internal/server/testclient.h"

// Designated initializers name only the members a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace marbulon::server {
namespace {

using project::Clip;
using project::Note;
using project::Project;
using project::Track;
using testing::Reply;
using testing::request;

constexpr int64_t kBar = 3840;  // one 4/4 bar

// One running server per project. It listens from construction until the destructor shuts the
// listener down, so requests are valid only while the object lives.
struct Serving {
  std::shared_ptr<Server> srv;
  std::unique_ptr<Listener> l;
  std::string addr;

  explicit Serving(Project p) {
    Options o;
    std::shared_ptr<project::IDSource> ids(project::NewRandomIDGen());
    o.Engine = std::shared_ptr<commands::Engine>(commands::NewEngine(std::move(p), ids, commands::SystemClock()));
    srv = Server::New(std::move(o));
    // Port 0 lets the system pick a free port, so servers do not collide. The real address exists
    // only after binding and is handed to the server before serving starts.
    auto r = Listener::Listen("127.0.0.1:0");
    EXPECT_TRUE(r.has_value());
    l = std::move(*r);
    addr = l->Addr();
    srv->SetListenAddr(addr);
    // The callback captures its own shared pointer, which keeps the server alive as long as the
    // listener holds the callback.
    auto s = srv;
    l->Serve(srv->handler(), [s](std::string_view m, std::string_view p) { return s->bodyLimit(m, p); }, 2);
  }
  ~Serving() { (void)l->Shutdown(std::chrono::seconds(2)); }
  Reply get(const std::string& target) const { return request(addr, "GET", target); }
};

// A small song builder: tracks of clips of notes.
struct Song {
  Project p = project::New("Sched");
  // The reference points into the Tracks vector, and another call may reallocate it. Finish with
  // one track before adding the next.
  Track& track(std::string id) {
    Track t;
    t.ID = std::move(id);
    t.Name = t.ID;
    t.Role = "keys";
    t.Mix.Volume = 0.8;
    p.Tracks.push_back(std::move(t));
    return p.Tracks.back();
  }
  // As with track, the returned reference holds only until the next clip is added to the same
  // track. Note ticks are relative to the clip's start.
  static Clip& clip(Track& t, std::string id, int64_t start, int64_t len, std::vector<Note> notes = {}) {
    Clip c;
    c.ID = std::move(id);
    c.Start = start;
    c.Len = len;
    c.Notes = std::move(notes);
    c.Origin = "human";
    t.Clips.push_back(std::move(c));
    return t.Clips.back();
  }
};

// The tempo list of GET /api/project's timing, and seconds worked out from
// it here: each step's own seconds plus the ticks since at its bpm.
struct Clock {
  struct Step {
    int64_t tick = 0;
    double sec = 0, bpm = 0;
  };
  std::vector<Step> steps;
  // Needs at least one step, in ascending tick order; the last one at or before the tick counts,
  // and ticks before the first extrapolate from it. At 960 ticks per beat, a step at tick 3840, 2
  // s and 90 bpm puts tick 4320 at 2 + 0.5 * 60 / 90 = 2.333333 s.
  double at(int64_t tick) const {
    const Step* s = &steps.front();
    for (const auto& st : steps)
      if (st.tick <= tick) s = &st;
    return s->sec + double(tick - s->tick) / 960.0 * 60.0 / s->bpm;
  }
};
struct timingReply {
  struct tempo {
    int64_t tick = 0;
    double sec = 0, bpm = 0;
  };
  std::vector<tempo> tempo;
};

Clock clockOf(const Serving& s) {
  Reply r = s.get("/api/project");
  EXPECT_EQ(r.status, 200);
  // Only the timing's tempo list matters here.
  size_t at = r.body.find("\"tempo\":[");
  EXPECT_NE(at, std::string::npos);
  // at + 8 is the opening bracket, and the length runs through the first closing one, so the slice
  // is a complete JSON array. This relies on the tempo entries holding no arrays themselves.
  std::string list = r.body.substr(at + 8, r.body.find(']', at) - at - 7);
  struct step {
    int64_t tick = 0;
    double sec = 0, bpm = 0;
  };
  Clock c;
  std::vector<std::map<std::string, double>> raw;
  EXPECT_TRUE(base::json::Unmarshal(list, raw, base::json::Lenient).has_value()) << list;
  // Indexing the map yields 0 for a name the entry lacks, so a missing bpm would show up as a
  // division by zero in at.
  for (auto& m : raw) c.steps.push_back({int64_t(m["tick"]), m["sec"], m["bpm"]});
  EXPECT_FALSE(c.steps.empty());
  return c;
}

// The same rounding as the schedule's own, which lets the tests compare doubles with exact
// equality.
double us(double v) { return std::round(v * 1e6) / 1e6; }

// Takes (tick, accent) pairs and flattens them to the layout of Clicks, with accent 1 on the first
// beat of a bar.
std::vector<double> clicksAt(const Clock& c, std::vector<std::pair<int64_t, int>> beats) {
  std::vector<double> out;
  for (auto [tick, accent] : beats) {
    out.push_back(us(c.at(tick)));
    out.push_back(accent);
  }
  return out;
}

// For a status other than 200, check receives a default Schedule, and only the reply text means
// anything.
struct Case {
  std::string name;
  std::function<Project()> song;
  std::string query;
  int status = 200;
  // Checks on the decoded schedule (and its text) with the song's clock.
  std::function<void(const Schedule&, const std::string&, const Clock&)> check;
};

TEST(Schedule, Table) {
  const std::vector<Case> cases = {
      {"open range runs to the end of the last clip", [] {
         Song s;
         // The clip fills the ninth bar, so the song ends at 9 * 3840 = 34560 although its one
         // note stops much earlier.
         Song::clip(s.track("t1"), "c1", 8 * kBar, kBar, {Note{0, 480, 60, 100}});
         return s.p;
       }, "start=0&end=0", 200,
       [](const Schedule& s, const std::string&, const Clock& c) {
         EXPECT_EQ(s.StartSec, 0);
         EXPECT_DOUBLE_EQ(s.EndSec, c.at(9 * kBar));
         ASSERT_TRUE(s.Clicks);
         // Nine bars of four beats, two numbers each: 72 values. The second to last is the time of
         // the last beat, one beat before the end.
         ASSERT_EQ(s.Clicks->size(), 9u * 4 * 2);
         EXPECT_EQ(s.Clicks->at(s.Clicks->size() - 2), us(c.at(9 * kBar - 960)));
       }},
      {"empty project plays one bar with four clicks", [] { return Song{}.p; }, "", 200,
       [](const Schedule& s, const std::string& text, const Clock& c) {
         EXPECT_DOUBLE_EQ(s.EndSec, c.at(kBar));
         ASSERT_TRUE(s.Clicks);
         EXPECT_EQ(*s.Clicks, clicksAt(c, {{0, 1}, {960, 0}, {1920, 0}, {2880, 0}}));
         // Tracks is written even when empty, while keys is dropped, because only the latter is
         // marked to be omitted when empty.
         EXPECT_NE(text.find("\"tracks\":[]"), std::string::npos);
         EXPECT_EQ(text.find("\"keys\""), std::string::npos);
       }},
      {"inverted range is the whole song, at least one bar", [] { return Song{}.p; }, "start=7680&end=100", 200,
       [](const Schedule& s, const std::string&, const Clock& c) {
         // The given start survives and only the end is replaced: max(0, 7680 + 3840) = 11520, the
         // start of the fourth bar.
         EXPECT_DOUBLE_EQ(s.StartSec, c.at(2 * kBar));
         EXPECT_DOUBLE_EQ(s.EndSec, c.at(3 * kBar));
       }},
      {"note before the range is left out, one past its end is cut", [] {
         Song s;
         // Start 959 misses the range by one tick though the note sounds until 1059; start 960 is
         // just inside. The last note would run to 2760 and is cut to 120 ticks by the end at
         // 1920.
         Song::clip(s.track("t1"), "c1", 0, 2 * kBar,
                    {Note{959, 100, 60, 100}, Note{960, 100, 61, 90}, Note{1800, 960, 62, 80}});
         return s.p;
       }, "start=960&end=1920", 200,
       [](const Schedule& s, const std::string&, const Clock& c) {
         ASSERT_EQ(s.Tracks.size(), 1u);
         const double t0 = c.at(960), t1 = c.at(1800);
         EXPECT_EQ(s.Tracks[0].Notes,
                   (std::vector<double>{us(t0), us(c.at(1060) - t0), 61, 90, us(t1), us(c.at(1920) - t1), 62, 80}));
       }},
      {"solo and mute", [] {
         Song s;
         s.track("plain");
         s.track("soloed").Mix.Solo = true;
         auto& bus = s.track("bus");
         // Marking the track as a bus moves it to the other solo group, so the soloed instruments
         // do not silence it.
         bus.Input = "bus";
         auto& both = s.track("muted-soloed");
         both.Mix.Solo = true;
         both.Mix.Mute = true;
         return s.p;
       }, "", 200,
       [](const Schedule& s, const std::string&, const Clock&) {
         ASSERT_EQ(s.Tracks.size(), 4u);
         EXPECT_FALSE(s.Tracks[0].Audible);
         EXPECT_TRUE(s.Tracks[1].Audible);
         EXPECT_TRUE(s.Tracks[2].Audible);  // no bus is soloed
         EXPECT_FALSE(s.Tracks[3].Audible);
         // The builder sets every role to "keys", so "other" shows that the role is derived from
         // the track and not copied.
         EXPECT_EQ(s.Tracks[2].Role, "other");
       }},
      {"a soloed bus leaves instrument tracks audible", [] {
         Song s;
         s.track("plain");
         auto& bus = s.track("bus");
         bus.Input = "bus";
         bus.Mix.Solo = true;
         s.track("other-bus").Input = "bus";
         return s.p;
       }, "", 200,
       [](const Schedule& s, const std::string&, const Clock&) {
         ASSERT_EQ(s.Tracks.size(), 3u);
         EXPECT_TRUE(s.Tracks[0].Audible);
         EXPECT_TRUE(s.Tracks[1].Audible);
         EXPECT_FALSE(s.Tracks[2].Audible);
       }},
      {"meter change to 6/8 at the third bar", [] {
         Song s;
         s.p.MeterMap = std::vector<project::MeterEvent>{{0, 4, 4}, {2 * kBar, 6, 8}};
         // The end lies 2880 ticks after the change, which is six eighths of 480 ticks: exactly
         // one 6/8 bar.
         return s.p;
       }, "start=0&end=" + std::to_string(2 * kBar + 2880), 200,  // through the first 6/8 bar
       [](const Schedule& s, const std::string&, const Clock& c) {
         std::vector<std::pair<int64_t, int>> beats;
         for (int64_t bar = 0; bar < 2; ++bar)
           for (int i = 0; i < 4; ++i) beats.push_back({bar * kBar + i * 960, i == 0});
         // In 6/8 each eighth clicks and only the first is accented; the fourth gets no accent of
         // its own.
         for (int i = 0; i < 6; ++i) beats.push_back({2 * kBar + i * 480, i == 0});
         ASSERT_TRUE(s.Clicks);
         EXPECT_EQ(*s.Clicks, clicksAt(c, beats));
       }},
      {"tempo change moves every later time", [] {
         Song s;
         s.p.TempoMap = std::vector<project::TempoEvent>{{0, 120, false}, {kBar, 90, false}};
         Song::clip(s.track("t1"), "c1", 0, 2 * kBar, {Note{kBar + 480, 960, 60, 100}});
         return s.p;
       }, "", 200,
       [](const Schedule& s, const std::string&, const Clock& c) {
         ASSERT_EQ(s.Tracks[0].Notes.size(), 4u);
         EXPECT_EQ(s.Tracks[0].Notes[0], us(c.at(kBar + 480)));
         EXPECT_EQ(s.Tracks[0].Notes[0], 2.333333);  // 2 s + 480 ticks at 90 bpm
         // 960 ticks at 90 bpm last 0.666667 s, from 2.333333 to 3. At the first tempo they would
         // last 0.5 s.
         EXPECT_EQ(s.Tracks[0].Notes[1], us(c.at(kBar + 1440) - c.at(kBar + 480)));
       }},
      {"pedal and bends", [] {
         Song s;
         auto& c = Song::clip(s.track("t1"), "c1", 960, kBar, {Note{0, 960, 60, 100, {{240, 1.23456789}}}});
         // With the clip at 960, the first span covers 960 to 1440 and the second 3360 to 5360,
         // beyond the range end at 3840.
         c.Pedal = {{0, 480}, {2400, 2000}};
         return s.p;
       }, "start=0&end=" + std::to_string(kBar), 200,
       [](const Schedule& s, const std::string&, const Clock& c) {
         const auto& t = s.Tracks[0];
         EXPECT_EQ(t.Pedal, (std::vector<double>{us(c.at(960)), us(c.at(1440)), us(c.at(3360)), us(c.at(kBar))}))
             << "the second span is cut at the range end";
         // Note index 0, then 240 ticks after the note's start, then the bend depth rounded to six
         // decimals.
         EXPECT_EQ(t.Bends, (std::vector<double>{0, us(c.at(1200) - c.at(960)), 1.234568}));
       }},
      {"unknown variant", [] {
         Song s;
         Song::clip(s.track("t1"), "c1", 0, kBar, {Note{0, 480, 60, 100}});
         return s.p;
       }, "variant=nope", 404,
       [](const Schedule&, const std::string& text, const Clock&) {
         EXPECT_EQ(text, "{\"error\":\"not found: variant \\\"nope\\\"\",\"kind\":\"not_found\"}\n");
       }},
      {"a known variant replaces only its clip's notes", [] {
         Song s;
         auto& t = s.track("t1");
         auto& c1 = Song::clip(t, "c1", 0, kBar, {Note{0, 480, 60, 100}});
         project::Variant var;
         var.ID = "v1";
         var.Notes = std::vector<Note>{Note{240, 480, 72, 70}};
         c1.Variants.push_back(var);
         Song::clip(t, "c2", kBar, kBar, {Note{0, 480, 64, 100}});
         return s.p;
       }, "variant=v1", 200,
       [](const Schedule& s, const std::string&, const Clock& c) {
         const auto& n = s.Tracks[0].Notes;
         ASSERT_EQ(n.size(), 8u);
         // The first quadruple is the variant's note at 240 with pitch 72. Index 6 is the pitch in
         // the second, which still comes from c2's own notes.
         EXPECT_EQ(n[0], us(c.at(240)));
         EXPECT_EQ(n[2], 72);
         EXPECT_EQ(n[6], 64);
       }},
      {"audio clip gain, pitch and tuned id", [] {
         Song s;
         auto& t = s.track("vox");
         t.Input = "audio";
         auto& plain = Song::clip(t, "a1", 0, kBar);
         plain.AudioRef = "take-1";
         plain.GainDB = -6;
         plain.AudioOffset = 0.1234567;
         auto& tuned = Song::clip(t, "a2", 2 * kBar, kBar);
         tuned.AudioRef = "take-2";
         tuned.Pitch = 1.5;
         project::TuneNote tn;
         tn.Start = 0.1;
         tn.End = 0.4;
         tn.Pitch = 60;
         tn.Shift = 2;
         // One shifted note is enough for the clip to name a tuned render. The check below covers
         // only the id's prefix, leaving its last part open.
         tuned.Tune = project::Tune{.Notes = std::vector<project::TuneNote>{tn}};
         return s.p;
       }, "start=960&end=" + std::to_string(3 * kBar), 200,
       [](const Schedule& s, const std::string& text, const Clock& c) {
         const auto& au = s.Tracks[0].Audio;
         ASSERT_EQ(au.size(), 2u);
         EXPECT_EQ(au[0].Asset, "take-1");
         EXPECT_EQ(au[0].Start, 0);  // not trimmed to the range
         // 0.1234567 is rounded to six decimals, like the other audio figures except pitch, which
         // is passed on unchanged.
         EXPECT_EQ(au[0].Offset, 0.123457);
         EXPECT_EQ(au[0].Gain, 0.501187);
         EXPECT_EQ(au[0].Dur, us(c.at(kBar)));
         EXPECT_EQ(au[1].Asset.rfind("tuned~take-2~", 0), 0u) << au[1].Asset;
         EXPECT_EQ(au[1].Pitch, 1.5);
         // Pitch would follow gain in the object, so the closing brace right after gain proves it
         // is absent.
         EXPECT_NE(text.find("\"gain\":0.501187}"), std::string::npos) << "pitch 0 is left out";
       }},
      {"keys before the range are listed", [] {
         Song s;
         // Both keys precede the range, which starts at the third bar. They encode as tonic and
         // mode numbers: D minor as 2 and 1, Bb dorian as 10 and 2.
         s.p.Keys = {{0, "D", "minor", "user"}, {kBar, "Bb", "dorian", "user"}};
         return s.p;
       }, "start=7680&end=11520", 200,
       [](const Schedule& s, const std::string&, const Clock& c) {
         EXPECT_EQ(s.Keys, (std::vector<double>{0, 2, 1, c.at(kBar), 10, 2}));
       }},
  };
  // Each case gets its own server, and its clock is read from that server before the schedule is
  // requested. A wrong status ends the whole test, so the cases after it do not run.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Serving srv(tc.song());
    const Clock clock = clockOf(srv);
    Reply r = srv.get("/api/schedule?" + tc.query);
    ASSERT_EQ(r.status, tc.status) << r.body;
    Schedule s;
    if (r.status == 200) {
      auto st = base::json::Unmarshal(r.body, s);
      ASSERT_TRUE(st.has_value()) << st.error().message() << "\n" << r.body;
    }
    tc.check(s, r.body, clock);
  }
}

TEST(Schedule, HumanizedNotesRepeat) {
  Song s;
  auto& t = s.track("groove");
  t.Feel = {0.6, 480, 0.8};
  std::vector<Note> notes;
  // Sixteen notes 240 ticks apart fill one bar; pitches cycle through five values.
  for (int64_t i = 0; i < 16; ++i) notes.push_back(Note{i * 240, 200, 60 + i % 5, 100});
  Song::clip(t, "c1", 0, kBar, notes);
  Serving srv(s.p);
  Reply first = srv.get("/api/schedule");
  Reply again = srv.get("/api/schedule");
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.body, again.body);
  // The groove did move something: the plain grid is not what plays.
  Schedule sc;
  ASSERT_TRUE(base::json::Unmarshal(first.body, sc).has_value());
  std::vector<double> grid;
  // At 120 bpm a beat lasts 0.5 s, so the untouched grid has a note every 0.125 s. Starts are
  // every fourth value of Notes, and one that differs is enough to pass.
  for (int64_t i = 0; i < 16; ++i) grid.push_back(us(i * 240 / 960.0 * 0.5));
  std::vector<double> starts;
  for (size_t i = 0; i < sc.Tracks[0].Notes.size(); i += 4) starts.push_back(sc.Tracks[0].Notes[i]);
  EXPECT_NE(starts, grid);
}

// The reply is kept per revision, range and variant: a change or another
// range must never get the old one.
TEST(Schedule, KeptReplyFollowsChanges) {
  Song s;
  Song::clip(s.track("t1"), "c1", 0, 2 * kBar, {Note{0, 480, 60, 100}, Note{kBar, 480, 62, 100}});
  Serving srv(s.p);
  Reply first = srv.get("/api/schedule");
  EXPECT_EQ(srv.get("/api/schedule").body, first.body);
  // The revision is unchanged, so only the range in the key tells this request from the first. Its
  // start, 3840 ticks at 120 bpm, is at 2 s.
  Reply part = srv.get("/api/schedule?start=3840&end=7680");
  EXPECT_NE(part.body, first.body);
  EXPECT_NE(part.body.find("\"startSec\":2,"), std::string::npos) << part.body;
  // The command changes the project and with it the revision. The same request must then be built
  // afresh; a reply left over from before would not begin with revision 1.
  Reply c = request(srv.addr, "POST", "/api/commands",
                    R"({"baseRev":-1,"type":"ApplySnapshot","cmd":{"snapshot":{"name":"x"},"kind":"restore"}})");
  ASSERT_EQ(c.status, 200) << c.body;
  Reply after = srv.get("/api/schedule");
  EXPECT_EQ(after.body.rfind("{\"rev\":1,", 0), 0u) << after.body;
}

// A range far outside the song is refused before the metronome walks it;
// the limit sits 1024 bars out on either side and everything inside plays.
TEST(Schedule, RangeBounds) {
  Song s;
  Song::clip(s.track("t1"), "c1", 0, 2 * kBar);  // the song ends with bar 2
  Serving srv(s.p);
  // The song ends at 7680, which is the start of bar index 2. The upper limit is the start of the
  // bar after that plus the slack: 1027 * 3840 = 3943680.
  const int64_t lo = -1024 * kBar, hi = (2 + 1 + 1024) * kBar;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max(), kMin = std::numeric_limits<int64_t>::min();
  struct Row {
    std::string query;
    int status;
  };
  // Both limits are themselves allowed, and one tick beyond is refused. In the row with hi - 1 and
  // end 0 the range is inverted, so the end is derived as hi + 3839; that passes because the limit
  // is applied only to an end taken from the request.
  const std::vector<Row> rows = {
      {"start=" + std::to_string(lo) + "&end=" + std::to_string(lo + kBar), 200},
      {"start=" + std::to_string(lo - 1) + "&end=0", 400},
      {"start=0&end=" + std::to_string(hi), 200},
      {"start=0&end=" + std::to_string(hi + 1), 400},
      {"start=0&end=" + std::to_string(kMax), 400},
      {"start=0&end=99999999999999999999", 400},  // beyond 64 bits: the limit
      {"start=" + std::to_string(kMin) + "&end=0", 400},
      {"start=" + std::to_string(kMax) + "&end=0", 400},  // inverted: start plus a bar would overflow
      {"start=" + std::to_string(hi - 1) + "&end=0", 200},
      {"start=-960&end=960", 200},
  };
  for (const auto& row : rows) {
    Reply r = srv.get("/api/schedule?" + row.query);
    EXPECT_EQ(r.status, row.status) << row.query << " " << r.body;
    if (row.status == 400) {
      EXPECT_NE(r.body.find("\"kind\":\"invalid\""), std::string::npos) << r.body;
    }
  }
  // Before tick 0 the clicks extrapolate with the first meter.
  Reply r = srv.get("/api/schedule?start=-3840&end=0");
  Schedule sc;
  ASSERT_TRUE(base::json::Unmarshal(r.body, sc).has_value()) << r.body;
  ASSERT_TRUE(sc.Clicks);
  // The bar before tick 0 starts at -3840, which is -2 s at 120 bpm. Its first beat is still the
  // accented one, and the click at 0 is excluded by the half-open range.
  EXPECT_EQ(*sc.Clicks, (std::vector<double>{-2, 1, -1.5, 0, -1, 0, -0.5, 0}));
}

// The schedule's range comes from these; a bad one must not become a huge range.
TEST(Schedule, QueryNumbers) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max(), kMin = std::numeric_limits<int64_t>::min();
  // Text that is not wholly a decimal integer counts as 0, including a leading space or a hex
  // prefix, while a leading plus is accepted. Numbers beyond 64 bits stick at the nearest limit,
  // which BuildSchedule then refuses as out of range.
  const std::vector<std::pair<std::string, int64_t>> rows = {
      {"", 0}, {"12", 12}, {"-12", -12}, {"+7", 7}, {"1.5", 0}, {"12a", 0}, {"-", 0}, {" 1", 0}, {"0x10", 0},
      {"9223372036854775807", kMax}, {"9223372036854775808", kMax}, {"-9223372036854775808", kMin},
      {"-9223372036854775809", kMin}, {"123456789012345678901234567890", kMax},
  };
  // With both numbers at 0 the range is empty, so unreadable input leads to the whole song.
  for (const auto& [in, want] : rows) EXPECT_EQ(queryInt(in), want) << in;
}

TEST(ClipsCopy, RangeClipsAndErrors) {
  Song s;
  auto& t1 = s.track("t1");
  Song::clip(t1, "c1", 0, kBar, {Note{0, 480, 60, 100}, Note{1920, 480, 62, 100}});
  s.track("t2");
  auto& bus = s.track("bus");
  // The name differs from the id so that the bus row below can tell which of them the error
  // message quotes.
  bus.Name = "FX";
  bus.Input = "bus";
  Serving srv(s.p);
  auto post = [&](const std::string& body) { return request(srv.addr, "POST", "/api/clips/copy", body); };

  Reply r = post(R"({"trackIds":["t1"],"start":960,"end":2880})");
  ASSERT_EQ(r.status, 200) << r.body;
  commands::ClipCopy cc;
  ASSERT_TRUE(base::json::Unmarshal(r.body, cc).has_value()) << r.body;
  // 2880 - 960: the copy is as long as the requested range, not as the clip or the note found in
  // it.
  EXPECT_EQ(cc.Len, 1920);
  ASSERT_TRUE(cc.Tracks);
  ASSERT_EQ(cc.Tracks->size(), 1u);
  ASSERT_EQ((*cc.Tracks)[0].Clips.size(), 1u);
  EXPECT_EQ((*cc.Tracks)[0].Clips[0].Notes.size(), 1u);  // only the note at 1920 lies inside

  // Without track ids or a range, the clip ids alone select the copy by clip.
  r = post(R"({"clipIds":["c1"]})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find("\"trackId\":\"t1\""), std::string::npos) << r.body;

  struct Row {
    std::string body;
    int status;
    std::string error;
  };
  // The first rows break the range rules, the next ones the track list, then come unknown ids and
  // malformed bodies. An unknown field is an error here, not ignored. The bus row has escaped
  // quotes because the message is matched inside encoded JSON.
  const std::vector<Row> rows = {
      {R"({"trackIds":["t1"],"start":960,"end":960})", 400, "empty range 960-960"},
      {R"({"trackIds":["t1"],"start":-1,"end":960})", 400, "empty range -1-960"},
      {R"({"trackIds":[],"start":0,"end":960})", 400, "no tracks"},
      {R"({"trackIds":["bus"],"start":0,"end":960})", 400, "\\\"FX\\\" is a bus: it holds no clips"},
      {R"({"trackIds":["t1","t1"],"start":0,"end":960})", 400, "track t1 is listed twice"},
      {R"({"trackIds":["zz"],"start":0,"end":960})", 404, "not found"},
      {R"({"clipIds":["zz"]})", 404, "not found"},
      {R"({"trackIds":["t1"],"start":0,"end":960,"extra":1})", 400, "bad request body: "},
      {"", 400, "bad request body: EOF"},
  };
  for (const auto& row : rows) {
    Reply e = post(row.body);
    EXPECT_EQ(e.status, row.status) << row.body << " " << e.body;
    // Messages are matched as substrings, so a row may give only the part that matters, such as
    // the prefix before the parser's own wording.
    EXPECT_NE(e.body.find(row.error), std::string::npos) << row.body << " " << e.body;
  }
}

}  // namespace
}  // namespace marbulon::server
