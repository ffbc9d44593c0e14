/*
 * Exercises an EngineCore without audio hardware: tests send it JSON message texts, then read its
 * public fields, its event text and the call logs of a fake effects table and a fake plugin host.
 * Most state is reached through messages, but some tests write voices, clip players, cursors or
 * capture chunks by hand to set up what a running block would have left. Where sound has to
 * progress, a test renders voices or steps a bounce itself. Expected frame counts follow from the
 * fixture's 48000 Hz rate. Taking the event text empties it, so each check sees just what arrived
 * since the last one.
 */
#include "engine/src/lib/core.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "engine/src/lib/fakes_for_test.h"

namespace marbulon::engine {
namespace {

using testing::Call;
using testing::FakeEffects;
using testing::FakeHost;

// Gives each test a fresh core wired to logging fakes. Member order matters: core is declared
// last, so it is destroyed first, while the effects table and the host's log it still writes to
// exist.
class Core : public ::testing::Test {
 protected:
  FakeEffects fx;
  std::vector<Call> hostlog;
  // The core owns the fake host, so the host's calls are recorded in hostlog, outside it; that is
  // what lets a test read the log after the core is gone.
  std::unique_ptr<EngineCore> core = std::make_unique<EngineCore>(48000, std::make_unique<FakeHost>(&hostlog), &fx);

  // Sends one text as a host would between two blocks. The attachments are moved in, so a test
  // that reuses its list has to clear and refill it.
  void msg(const std::string& text, Attachments atts = {}) { core->on_text(text, std::move(atts)); }
  // Takes the event text.
  std::string events() {
    // A moved-from string holds an unspecified value, so the clear below is what guarantees that
    // the next event starts from empty text.
    std::string e = std::move(core->events);
    core->events.clear();
    return e;
  }
  // Throws for an unknown id. The reference dies with the track, so tests look the track up again
  // after a message that may rebuild or remove it.
  EngineTrack& track(const std::string& id) { return *core->track_slots[core->track_index.at(id)]; }
  std::vector<int32_t> handles(const EngineTrack& t) {
    std::vector<int32_t> h;
    for (auto& d : t.chain) h.push_back(d.handle);
    return h;
  }
  // Ids in chain order, which is also processing order; compared with handles, this shows whether
  // an instance moved along with its device.
  std::vector<std::string> ids(const EngineTrack& t) {
    std::vector<std::string> v;
    for (auto& d : t.chain) v.push_back(d.id);
    return v;
  }
};

TEST_F(Core, NewEngine) {
  EXPECT_TRUE(core->track_slots.empty());
  EXPECT_EQ(core->master_track.id, "master");
  EXPECT_TRUE(core->master_track.chain.empty());
  EXPECT_EQ(core->shift_pool.size(), 8u);
  EXPECT_EQ(core->shifters_made, 8u);
  EXPECT_EQ(fx.count("create"), 8u);
  EXPECT_EQ(fx.log[0].a, 11);  // pitch shifters
  EXPECT_EQ(core->cap_pool.size(), 12u);
  for (auto& b : core->cap_pool) EXPECT_EQ(b.size(), 16384u);
  EXPECT_EQ(core->meter_kinds, (std::vector<std::string>{":2", ":9", ":12", ":18", ":20"}));
  EXPECT_EQ(core->synth_voices.size(), 96u);
  // Voices start at 96, but space for 512 is reserved, so adding voices up to that size does not
  // move the whole pool during a block.
  EXPECT_GE(core->synth_voices.capacity(), 512u);
  EXPECT_EQ(core->sample_voices.size(), 160u);
  EXPECT_EQ(core->clip_players.size(), 32u);
  // The cadence is 0.03 s in frames: 48000 * 0.03 = 1440 here, and 44100 * 0.03 = 1323 for the
  // second engine below.
  EXPECT_EQ(core->pos_cadence, 1440u);
  EXPECT_EQ(core->rng_state, 22222u);
  EXPECT_EQ(core->key_entry, -1);
  FakeEffects fx2;
  EngineCore c44(44100, std::make_unique<NoPluginHost>(), &fx2);
  EXPECT_EQ(c44.pos_cadence, 1323u);
  // A rate that is not a number must not reach the integer conversion as it is, where the result
  // would be undefined; the cadence becomes 0.
  EngineCore bad(std::nan(""), std::make_unique<NoPluginHost>(), &fx2);
  EXPECT_EQ(bad.pos_cadence, 0u);
}

TEST_F(Core, TeardownDestroysEveryInstanceOnceAndBeforeTheHost) {
  msg(R"({"type":"modules","list":[{"name":"m","id":3,"reset":true}]})");
  msg(R"({"type":"tracks","tracks":[
      {"id":"a","chain":[{"id":"d1","kind":2},{"id":"d2","kind":5,"mod":"m"},{"id":"h","kind":0,"mod":"hosted"}]},
      {"id":"b","chain":[{"id":"d3","kind":7}]}],
      "master":[{"id":"m1","kind":1}]})");
  // A clip player holding a shifter taken from the pool.
  core->clip_players[0].active = true;
  // Moves one shifter from the pool to a player, as a playing clip does. Teardown has to look in
  // both places: 7 in the pool and 1 here still make 8.
  core->clip_players[0].shifter = int32_t(core->shift_pool.back());
  core->shift_pool.pop_back();
  size_t live = fx.live_count();
  // The devices d2 and h are missing from this count because a module and the hosted path serve
  // them, not the built-in table.
  EXPECT_EQ(live, 11u);  // 8 shifters + d1, d3, m1
  core.reset();
  EXPECT_EQ(fx.live_count(), 0u);
  EXPECT_EQ(fx.count("destroy"), 11u);  // none twice
  auto dropped = std::find_if(hostlog.begin(), hostlog.end(), [](auto& c) { return c.op == "host_dropped"; });
  auto destroyed = std::find_if(hostlog.begin(), hostlog.end(), [](auto& c) { return c.op == "h_destroy"; });
  ASSERT_NE(dropped, hostlog.end());
  ASSERT_NE(destroyed, hostlog.end());
  // Instances are destroyed through the host, so the host has to be alive until the last of them
  // is gone.
  EXPECT_LT(destroyed - hostlog.begin(), dropped - hostlog.begin());
  EXPECT_EQ(destroyed->a, 3);
  EXPECT_EQ(destroyed->b, 100);
}

TEST_F(Core, TracksMakeLayersAndMixSettings) {
  // Track a lists no layers and gets a single one from its program. Track n lists one that is off,
  // which leaves it with none: the fallback applies only when the list is absent.
  msg(R"({"type":"tracks","tracks":[
      {"id":"a","program":30,"volume":1.2,"pan":-0.5,"audible":false,"bendRange":12},
      {"id":"d","role":"drums","program":30,"bendRange":0},
      {"id":"l","layers":[{"off":true,"program":1},{"program":41,"gainDb":-6,"keyLow":60,"transpose":12},
                          {"drums":true,"hosted":"inst:l","keyHigh":50}]},
      {"id":"n","layers":[{"off":true}]}]})");
  EXPECT_EQ(events(), "");
  EngineTrack& a = track("a");
  EXPECT_EQ(a.family, 3);
  ASSERT_EQ(a.layers.size(), 1u);
  EXPECT_EQ(a.layers[0].family, 3);
  EXPECT_EQ(a.layers[0].key_low, 0);
  EXPECT_EQ(a.layers[0].key_high, 127);
  EXPECT_DOUBLE_EQ(a.volume, 1.2);
  EXPECT_DOUBLE_EQ(a.pan, -0.5);
  EXPECT_FALSE(a.audible);
  EXPECT_DOUBLE_EQ(a.bend_range, 12);
  EngineTrack& d = track("d");
  EXPECT_EQ(d.family, 8);
  // A bend range of 0 is not taken over; the default of 2 semitones stays.
  EXPECT_DOUBLE_EQ(d.bend_range, 2);
  EngineTrack& l = track("l");
  ASSERT_EQ(l.layers.size(), 2u);
  // Decibels become a linear factor: 10^(-6/20) = 0.501.
  EXPECT_NEAR(l.layers[0].gain, 0.501, 0.001);
  EXPECT_EQ(l.layers[0].family, 4);
  EXPECT_EQ(l.layers[0].key_low, 60);
  EXPECT_EQ(l.layers[0].transpose, 12);
  EXPECT_EQ(l.layers[1].family, 8);
  EXPECT_EQ(l.layers[1].key_high, 50);
  // The track's hosted id is taken from the layer that names an instance, here the second one
  // kept.
  EXPECT_EQ(l.hosted_id, "inst:l");
  EXPECT_TRUE(track("n").layers.empty());

  // Pairs of program and family, mostly at the edges of a family's range: 8 and 15 share family 7,
  // while 16 begins family 1. Programs outside the listed ranges, such as -5 and 96, give family
  // 0.
  const std::pair<int, int> families[] = {{-5, 0}, {7, 0},  {8, 7},  {15, 7}, {16, 1}, {24, 3}, {32, 2},
                                          {40, 4}, {55, 4}, {56, 6}, {87, 6}, {88, 5}, {95, 5}, {96, 0}};
  for (auto [p, f] : families) EXPECT_EQ(family_of("", p), f) << p;
  // The role is compared with case: "drums" gives family 8 whatever the program, but "Drums" falls
  // through to program 0.
  EXPECT_EQ(family_of("Drums", 0), 0);
}

TEST_F(Core, ChainsReuseInstancesByIdKindAndModule) {
  // 1e39 is a finite double but lies above the largest float, about 3.4e38, so it turns infinite
  // when narrowed.
  msg(R"({"type":"tracks","tracks":[{"id":"a","chain":[
      {"id":"A","kind":2,"enabled":true,"params":[[0,0.5],[1,1e39]]},{"id":"B","kind":3}]}]})");
  EngineTrack* a = &track("a");
  auto first = handles(*a);
  ASSERT_EQ(first.size(), 2u);
  // New built-in devices: parameters, then reset and settle, then the on flag.
  std::vector<std::string> ops;
  // The create entry is left out because its first value is the device kind, not a handle, and
  // might equal the handle by chance.
  for (auto& c : fx.log)
    if (c.a == first[0] && c.op != "create") ops.push_back(c.op);
  EXPECT_EQ(ops, (std::vector<std::string>{"set_param", "reset", "settle", "set_enabled"}));
  EXPECT_EQ(fx.count("set_param"), 1u);  // the infinite value is not passed on
  // The tail is counted in 128-frame blocks: 10 s * 48000 / 128 = 3750.
  EXPECT_EQ(a->tail, int64_t(std::ceil(10.0 * 48000 / 128)));

  fx.log.clear();
  msg(R"({"type":"tracks","tracks":[{"id":"a","chain":[{"id":"B","kind":3},{"id":"A","kind":2}]}]})");
  a = &track("a");
  EXPECT_EQ(ids(*a), (std::vector<std::string>{"B", "A"}));
  // The handles swap places with their ids and nothing is created or reset, so a reordered chain
  // keeps the sound already ringing inside its devices.
  EXPECT_EQ(handles(*a), (std::vector<int32_t>{first[1], first[0]}));
  EXPECT_EQ(fx.count("create"), 0u);
  EXPECT_EQ(fx.count("reset"), 0u);
  // The message gives no on flag for A this time, and a missing flag means off, even for a reused
  // instance.
  EXPECT_FALSE(a->chain[1].enabled);

  fx.log.clear();
  // B keeps its id but changes kind from 3 to 4, so its old instance no longer fits. The new one
  // is made first and the old one is destroyed at the end, while A is left alone.
  msg(R"({"type":"tracks","tracks":[{"id":"a","chain":[{"id":"B","kind":4},{"id":"A","kind":2}]}]})");
  a = &track("a");
  EXPECT_EQ(fx.count("create"), 1u);
  EXPECT_EQ(fx.count("destroy"), 1u);
  EXPECT_EQ(fx.log.back().op, "destroy");
  EXPECT_EQ(fx.log.back().a, first[1]);
  EXPECT_EQ(a->chain[1].handle, first[0]);

  // An unknown built-in kind and a failing module instance are left out.
  msg(R"({"type":"modules","list":[{"name":"bad","id":9}]})");
  msg(R"({"type":"tracks","tracks":[{"id":"a","chain":[{"id":"X","kind":40},{"id":"Y","kind":1,"mod":"bad"},
      {"id":"A","kind":2}]}]})");
  a = &track("a");
  EXPECT_EQ(ids(*a), std::vector<std::string>{"A"});
  // A chain waits only for a module that has not been announced. Retrying a known module that
  // failed, or an unknown kind, would change nothing, so neither keeps the chain pending.
  EXPECT_FALSE(a->pending_chain.has_value());
}

TEST_F(Core, ChainWaitsForAnUnknownModule) {
  msg(R"({"type":"tracks","tracks":[{"id":"a","chain":[{"id":"A","kind":2},{"id":"M","kind":1,"mod":"m",
      "enabled":true,"params":[[3,0.25]]}]}],"master":[{"id":"Q","kind":0,"mod":"m"}]})");
  EngineTrack* a = &track("a");
  EXPECT_EQ(ids(*a), std::vector<std::string>{"A"});
  ASSERT_TRUE(a->pending_chain.has_value());
  // The pending copy holds the full chain, not just the missing device, so that a later replay can
  // put M at its right place after A.
  EXPECT_EQ(a->pending_chain->size(), 2u);
  EXPECT_TRUE(core->master_track.pending_chain.has_value());
  int32_t handle_a = a->chain[0].handle;
  hostlog.clear();
  msg(R"({"type":"modules","list":[{"name":"m","id":4,"enable":true,"reset":true}]})");
  a = &track("a");
  EXPECT_EQ(ids(*a), (std::vector<std::string>{"A", "M"}));
  // The replay runs the normal chain sync, which finds A by id, kind and module and keeps its
  // instance.
  EXPECT_EQ(a->chain[0].handle, handle_a);
  EXPECT_FALSE(a->pending_chain.has_value());
  EXPECT_EQ(ids(core->master_track), std::vector<std::string>{"Q"});
  // Master first, then tracks; each new module device: create, params, reset, on flag.
  std::vector<std::string> ops;
  for (auto& c : hostlog) ops.push_back(c.op);
  // The song's tempo and key reach the host before any device is created. Q has no parameters,
  // hence the shorter first group; A is built in and reused, so it leaves no entry here.
  EXPECT_EQ(ops, (std::vector<std::string>{"h_song", "h_create", "h_reset", "h_set_enabled", "h_create",
                                           "h_set_param", "h_reset", "h_set_enabled"}));
}

TEST_F(Core, RemovedTrackFreesItsSlotAndSilencesIt) {
  msg(R"({"type":"tracks","tracks":[{"id":"a","chain":[{"id":"A","kind":2}]},{"id":"b"}]})");
  uint32_t slot_a = core->track_index.at("a");
  // Filled by hand, since a tracks message loads no schedule. Removal must take the slot out of
  // this list, or playback would visit an empty slot.
  core->scheduled = {slot_a, core->track_index.at("b")};
  core->note_on(slot_a, 60, 100, 1.0, 0, false);
  auto& p = core->clip_players[3];
  p.active = true;
  p.track = slot_a;
  p.shifter = int32_t(core->shift_pool.back());
  core->shift_pool.pop_back();
  int32_t dev = track("a").chain[0].handle;
  // A tracks message states the complete set, so leaving a out removes it along with its voices,
  // clip players and devices.
  msg(R"({"type":"tracks","tracks":[{"id":"b"}]})");
  EXPECT_FALSE(core->track_index.count("a"));
  EXPECT_EQ(core->track_at(slot_a), nullptr);
  EXPECT_EQ(core->active_synth_voices(), 0u);
  EXPECT_FALSE(p.active);
  // The stopped player's shifter is back in the pool; otherwise each removed track with a
  // stretched clip would leave one fewer to use.
  EXPECT_EQ(core->shift_pool.size(), 8u);
  EXPECT_EQ(core->scheduled, std::vector<uint32_t>{core->track_index.at("b")});
  EXPECT_FALSE(fx.live[size_t(dev)]);
  msg(R"({"type":"tracks","tracks":[{"id":"b"},{"id":"c"}]})");
  // A freed slot is filled before the list grows, so a slot number held across messages may come
  // to mean another track.
  EXPECT_EQ(core->track_index.at("c"), slot_a);
}

TEST_F(Core, RoutingSendsSegmentsAndMixOrder) {
  msg(R"({"type":"tracks","tracks":[
      {"id":"t","chain":[{"id":"x","kind":1},{"id":"y","kind":1},{"id":"z","kind":1}],
       "sends":[{"id":"s1","to":"A","tap":"y","gain":0.5},{"id":"s2","to":"A","tap":"fader"},
                {"id":"s3","to":"B"},{"id":"s4","to":"t"},{"id":"s5","to":"nobody"},{"id":"s6","to":"A","tap":"q"}],
       "output":"A"},
      {"id":"B","bus":true},
      {"id":"u","output":"none"},
      {"id":"A","bus":true,"output":"B","sends":[{"to":"A"}]},
      {"id":"v","output":"t"}]})");
  EngineTrack& t = track("t");
  // Six sends give four routes: s4 points at its own track and s5 at no known one, so both are
  // dropped and the rest keep their order.
  ASSERT_EQ(t.routes.size(), 4u);
  // A tap point counts the devices already run: y is the second, so its tap is 2. A send without a
  // tap gets 0, ahead of the chain, and the unknown tap q gets 3, after the whole chain but before
  // the fader.
  EXPECT_EQ(t.routes[0].tap_point, 2u);
  EXPECT_FLOAT_EQ(t.routes[0].gain, 0.5f);
  EXPECT_EQ(t.routes[1].tap_point, kAfterFader);
  EXPECT_EQ(t.routes[2].tap_point, 0u);
  EXPECT_EQ(t.routes[2].target, core->track_index.at("B"));
  EXPECT_EQ(t.routes[3].tap_point, 3u);
  // The chain of three is cut only where a send taps it midway, into devices 0 to 2 and 2 to 3.
  // Taps at 0 and after the fader need no cut.
  ASSERT_EQ(t.segments.size(), 2u);
  EXPECT_EQ(t.segments[0].from, 0u);
  EXPECT_EQ(t.segments[0].to, 2u);
  EXPECT_EQ(t.segments[1].from, 2u);
  EXPECT_EQ(t.segments[1].to, 3u);
  EXPECT_EQ(t.segments[1].tap, 3u);
  EXPECT_EQ(t.output_kind, 2);
  EXPECT_EQ(t.output_bus, core->track_index.at("A"));
  EXPECT_EQ(track("u").output_kind, 0);
  EXPECT_EQ(track("v").output_kind, 1);  // not a bus: the master
  EXPECT_TRUE(track("A").routes.empty());  // a send to itself is dropped
  EXPECT_TRUE(track("B").segments.empty());
  // B sits in an earlier slot but A feeds it.
  std::vector<uint32_t> want = {core->track_index.at("t"), core->track_index.at("u"), core->track_index.at("v"),
                                core->track_index.at("A"), core->track_index.at("B")};
  // Tracks that are not buses come first in slot order; a bus follows once its feeders are mixed,
  // so its input is complete when it runs.
  EXPECT_EQ(core->mix_order, want);

  // The renderer's send gain in force survives a rebuild with the same target and tap.
  t.routes[0].current = 0.125f;
  // The first send keeps its target and tap while its wanted gain goes to 0.9, so the gain in
  // force must stay at 0.125 instead of jumping. The send s3 now targets A, which makes it a new
  // route starting at its own gain of 1.
  msg(R"({"type":"tracks","tracks":[
      {"id":"t","chain":[{"id":"x","kind":1},{"id":"y","kind":1},{"id":"z","kind":1}],
       "sends":[{"id":"s1","to":"A","tap":"y","gain":0.9},{"id":"s3","to":"A"}]},
      {"id":"B","bus":true,"output":"A"},{"id":"u"},{"id":"A","bus":true,"output":"B"},{"id":"v"}]})");
  EngineTrack& t2 = track("t");
  EXPECT_FLOAT_EQ(t2.routes[0].current, 0.125f);
  EXPECT_FLOAT_EQ(t2.routes[1].current, 1.0f);
  // A cycle of buses: the first in slot order goes first.
  EXPECT_EQ(core->mix_order[3], core->track_index.at("B"));
  EXPECT_EQ(core->mix_order[4], core->track_index.at("A"));
}

TEST_F(Core, UnreadableMessagesGiveOneErrorEvent) {
  msg("{}");
  EXPECT_EQ(events(), "{\"type\":\"error\",\"message\":\"bad message: missing field \\\"type\\\"\"}\n");
  msg("[1]");
  EXPECT_EQ(events(),
            "{\"type\":\"error\",\"message\":\"bad message: type error: found an array, expected an object (the "
            "message)\"}\n");
  msg("{\"type\":\"a\\\"b\\\\c\\td\"}");
  std::string e = events();
  EXPECT_NE(e.find("unknown kind \\\"a\\\"b\\\\c\\u0009d\\\""), std::string::npos) << e;
  std::string out;
  // The length of 8 is explicit and counts the bytes. Only the quote, the backslash and bytes
  // below 0x20 are escaped; 0x7f and the two UTF-8 bytes pass through unchanged.
  write_json_string(out, std::string("q\"\\\x01\x7f\xc3\xa9\n", 8));
  EXPECT_EQ(out, "\"q\\\"\\\\\\u0001\x7f\xc3\xa9\\u000a\"");
  // A refused message changes nothing and releases its attachments.
  Attachments atts;
  atts.push_back(Attachment::Of<float>(AttKind::F32, {1, 2}));
  // The tracks part is valid and only the master's numeric id is not. No track may appear, which
  // shows that the message is read in full before any of it is applied.
  msg(R"({"type":"tracks","tracks":[{"id":"a"}],"master":[{"id":1}]})", std::move(atts));
  EXPECT_TRUE(core->track_slots.empty());
  EXPECT_NE(events().find("bad message: "), std::string::npos);
}

TEST_F(Core, ParamAndEnableFindTheFirstDevice) {
  msg(R"({"type":"modules","list":[{"name":"m","id":2,"enable":true}]})");
  msg(R"({"type":"tracks","tracks":[{"id":"a","chain":[{"id":"d","kind":1},{"id":"e","kind":0,"mod":"m"}]},
      {"id":"b","chain":[{"id":"d","kind":1}]}],"master":[{"id":"q","kind":3},{"id":"h","kind":0,"mod":"hosted"}]})");
  int32_t da = track("a").chain[0].handle;
  // Both lanes start with 0 as the last value applied, so a later NaN can only come from the
  // enable message.
  track("a").lanes.push_back(AutoLane{3, "d", 0, true, {}, 0.0});
  track("a").lanes.push_back(AutoLane{2, "d", 0, false, {}, 0.0});
  fx.log.clear();
  hostlog.clear();
  msg(R"({"type":"param","id":"d","idx":2,"value":0.5})");
  msg(R"({"type":"param","id":"q","idx":1,"value":1e39})");
  msg(R"({"type":"param","id":"e","idx":7,"value":3})");
  msg(R"({"type":"param","id":"nothing","idx":7,"value":3})");
  msg(R"({"type":"param","id":"h","idx":7,"value":3})");
  // Of five param messages one reaches the built-in table: the infinite value, the unknown id and
  // the hosted device are dropped without an error, and e goes to its module.
  ASSERT_EQ(fx.count("set_param"), 1u);
  EXPECT_EQ(fx.log[0].a, da);
  EXPECT_EQ(fx.log[0].b, 2);
  ASSERT_EQ(hostlog.size(), 1u);
  EXPECT_EQ(hostlog[0].op, "h_set_param");

  msg(R"({"type":"enable","id":"d","on":true})");
  EXPECT_TRUE(track("a").chain[0].enabled);
  EXPECT_TRUE(track("a").chain[0].user_enabled);
  EXPECT_FALSE(track("b").chain[0].enabled);
  // NaN equals no value, so the on/off lane will apply its setting again after a manual change.
  // The lane of the other kind on the same device is untouched.
  EXPECT_TRUE(std::isnan(track("a").lanes[0].last));
  EXPECT_FALSE(std::isnan(track("a").lanes[1].last));
  EXPECT_EQ(fx.log.back().op, "set_enabled");
  msg(R"({"type":"enable","id":"e","on":true})");
  EXPECT_EQ(hostlog.back().op, "h_set_enabled");
  size_t before = fx.log.size() + hostlog.size();
  // The hosted device accepts the message but has no instance in either fake to switch, so neither
  // log grows.
  msg(R"({"type":"enable","id":"h","on":true})");
  EXPECT_EQ(fx.log.size() + hostlog.size(), before);
  EXPECT_EQ(events(), "");
}

TEST_F(Core, ModulesMeterKindsAndSong) {
  // An empty list leaves the five default meter kinds in place; a list with entries takes the
  // place of the whole set.
  msg(R"({"type":"modules","meterKinds":[]})");
  EXPECT_EQ(core->meter_kinds.size(), 5u);
  msg(R"({"type":"modules","list":[{"name":"m","id":1}],"meterKinds":["m:3"]})");
  EXPECT_EQ(core->meter_kinds, std::vector<std::string>{"m:3"});
  EXPECT_EQ(core->module_map.at("m").source, kModule);
  msg(R"({"type":"modules","replace":true,"list":[{"name":"n","id":2}]})");
  EXPECT_FALSE(core->module_map.count("m"));
  // Replacing drops the announced modules but keeps the two built-in names, the empty one and
  // "hosted", which chains need in order to resolve at all.
  EXPECT_TRUE(core->module_map.count(""));
  EXPECT_TRUE(core->module_map.count("hosted"));
  fx.log.clear();
  hostlog.clear();
  msg(R"({"type":"tracks","tracks":[],"song":{"bpm":2000,"tonic":14,"scale":30}})");
  EXPECT_DOUBLE_EQ(core->song_bpm, 2000);
  ASSERT_EQ(fx.log.size(), 2u);
  EXPECT_EQ(fx.log[0].op, "set_tempo");
  EXPECT_EQ(fx.log[1].op, "set_key");
  ASSERT_EQ(hostlog.size(), 1u);
  EXPECT_EQ(hostlog[0].a, 14);  // unreduced for modules
  EXPECT_EQ(hostlog[0].v, 2000);
}

TEST_F(Core, AssetsAndSamplesTakeTheirAttachments) {
  Attachments atts;
  atts.push_back(Attachment::Of<float>(AttKind::F32, {0.5f, -1.f, 2.f}));
  msg(R"({"type":"sfSample","id":"s","data":{"$bin":0},"rate":22050})", std::move(atts));
  auto s = core->samples.at("s");
  // Floats are scaled by 32767, rounded and clamped: 0.5 gives 16383.5 and so 16384, -1 gives
  // -32767, and 2 stops at 32767.
  EXPECT_EQ(std::vector<int16_t>(s->data.begin(), s->data.end()), (std::vector<int16_t>{16384, -32767, 32767}));
  EXPECT_DOUBLE_EQ(s->rate, 22050);
  msg(R"({"type":"sfSample","id":"s","data":[1.9,-1.9,40000],"rate":1,"scale":2})");
  EXPECT_EQ(core->samples.at("s")->data.size(), 3u);
  EXPECT_EQ(core->samples.at("s")->data[2], 32767);
  EXPECT_EQ(s->data[0], 16384);  // the old data lives on while someone holds it

  atts.clear();
  atts.push_back(Attachment::Of<float>(AttKind::F32, {1, 2, 3}));
  atts.push_back(Attachment::Of<float>(AttKind::F32, {4, 5}));
  atts.push_back(Attachment::Of<float>(AttKind::F32, {6}));
  msg(R"({"type":"asset","id":"a","chans":[{"$bin":0},{"$bin":1},{"$bin":2}]})", std::move(atts));
  auto a = core->assets.at("a");
  // An asset holds at most two channels, so the first two attachments become left and right and
  // the third is not kept.
  EXPECT_EQ(a->left.size(), 3u);
  ASSERT_TRUE(a->right.has_value());
  EXPECT_EQ(a->frames(), 2u);  // never past the shorter channel
  msg(R"({"type":"asset","id":"m","chans":[[0.5]]})");
  EXPECT_FALSE(core->assets.at("m")->right.has_value());
  msg(R"({"type":"asset","id":"e","chans":[]})");
  EXPECT_TRUE(core->assets.at("e")->left.empty());

  msg(R"({"type":"sfPreset","key":"gm:0:0","zones":[{"id":"gm#1"}]})");
  auto zones = core->presets.at("gm:0:0");
  msg(R"({"type":"sfPreset","key":"gm:0:0","zones":[]})");
  // A preset message installs a new zone list instead of editing the old one, so a voice still
  // holding the earlier list can go on reading it.
  EXPECT_EQ(zones->size(), 1u);
  EXPECT_TRUE(core->presets.at("gm:0:0")->empty());
}

TEST_F(Core, PlaySeeksCursorsAndCountsIn) {
  msg(R"({"type":"tracks","tracks":[{"id":"a"}]})");
  uint32_t slot = core->track_index.at("a");
  EngineTrack& t = track("a");
  // Notes at 11.9, 11.9996 and 13 s; the fifth value is an incomplete group.
  t.notes = Array<float>::From({11.9f, 0.1f, 60, 100, 11.9996f, 1, 62, 100, 13, 1, 64, 100, 14});
  core->scheduled = {slot};
  core->clicks = Array<float>::From({9, 1, 10, 0, 11, 0, 12, 0, 13, 0});
  // Playback starts at 10 s but the notes are sought to 12 s, which leaves two seconds of count-in
  // where only clicks sound.
  msg(R"({"type":"play","fromSec":10,"seekSec":12,"metronome":true,"loop":{"start":4,"end":11}})");
  EXPECT_DOUBLE_EQ(core->position, 10);
  EXPECT_TRUE(core->playing);
  EXPECT_TRUE(core->metronome);
  EXPECT_FALSE(core->loop_on);  // the loop ends before the seek point
  // Only the note at 11.9 s is skipped. The one at 11.9996 s lies 0.4 ms before the seek point and
  // still counts as being on it, so a rounded start time does not lose a note.
  EXPECT_EQ(t.note_cursor, 1u);
  EXPECT_EQ(core->click_cursor, 1u);  // the count-in click at 10 s sounds
  msg(R"({"type":"play","fromSec":12.5,"loop":{"start":4,"end":20}})");
  EXPECT_TRUE(core->loop_on);
  EXPECT_FALSE(core->metronome);
  EXPECT_EQ(t.note_cursor, 2u);
  // Clicks are stored as pairs and the cursor counts pairs: 9, 10, 11 and 12 s lie before 12.5 s,
  // so the next is number 4, at 13 s.
  EXPECT_EQ(core->click_cursor, 4u);
  msg(R"({"type":"setLoop"})");
  EXPECT_FALSE(core->loop_on);
  EXPECT_DOUBLE_EQ(core->loop_end, 0);
  msg(R"({"type":"setLoop","loop":{"start":1,"end":13}})");
  EXPECT_TRUE(core->loop_on);
  msg(R"({"type":"metronome","on":true})");
  EXPECT_TRUE(core->metronome);
  msg(R"({"type":"mix","id":"a","volume":1.5,"pan":0.25,"audible":false})");
  msg(R"({"type":"mix","id":"master","volume":0,"pan":0,"audible":false})");
  EXPECT_DOUBLE_EQ(t.volume, 1.5);
  EXPECT_FALSE(t.audible);
  // The id "master" matches no track, so a mix message for it is ignored without an error and the
  // master keeps its 0.8.
  EXPECT_DOUBLE_EQ(core->master_track.volume, 0.8);
  EXPECT_EQ(events(), "");
}

TEST_F(Core, BounceAndItsCancelling) {
  msg(R"({"type":"load","tracks":[{"id":"a","program":16,"notes":[0,3,69,100]}]})");
  ASSERT_EQ(events(), "");
  core->synth_voices[0].active = true;
  core->synth_voices[0].live = true;
  msg(R"({"type":"bounce","fromSec":1,"toSec":3,"tail":0.5})");
  ASSERT_TRUE(core->bounce.has_value());
  // The range is (3 - 1) s * 48000 = 96000 frames, and the tail of 0.5 s adds 24000 to make the
  // total.
  EXPECT_EQ(core->bounce->range, 96000u);
  EXPECT_EQ(core->bounce->total, 120000u);
  EXPECT_EQ(core->bounce->next_mark, 48000u);
  EXPECT_EQ(core->bounce->chunk.size(), 16384u);
  // The bounce borrows its chunk from the capture pool instead of allocating one, which leaves 11
  // of 12.
  EXPECT_EQ(core->cap_pool.size(), 11u);
  EXPECT_FALSE(core->synth_voices[0].active);  // live voices too
  EXPECT_TRUE(core->playing);
  EXPECT_DOUBLE_EQ(core->position, 1);
  EXPECT_EQ(events(), "");
  msg(R"({"type":"play","fromSec":0})");
  EXPECT_EQ(events(), "{\"type\":\"bounced\",\"cancelled\":true}\n");
  EXPECT_FALSE(core->bounce.has_value());
  msg(R"({"type":"bounce","fromSec":5,"toSec":2,"tail":-1})");
  // An end before the start and a negative tail both count as zero, so the unsigned frame counts
  // cannot wrap. The bounce still exists until it is stepped or cancelled.
  EXPECT_EQ(core->bounce->total, 0u);
  msg(R"({"type":"stop"})");
  EXPECT_EQ(events(), "{\"type\":\"bounced\",\"cancelled\":true}\n");
  EXPECT_FALSE(core->playing);
}

TEST_F(Core, ABounceRendersNoRangePastTheSongsEnd) {
  // Each case loads a schedule and asks for a bounce. For example, the clip starting at 1 s for
  // 2.5 s ends the song at 3.5 s, or 168000 frames; clicks 0.5 s apart with the last at 1.5 s end
  // it at 2 s, or 96000 frames.
  struct Case {
    const char* load;  // the schedule's fields after "type"
    const char* bounce;
    uint64_t range, total;
  } cases[] = {
      // A range far past the last note ends with it; the tail still follows.
      {R"("tracks":[{"id":"a","notes":[0,2,69,100]}])", R"("fromSec":0,"toSec":1e12,"tail":0.5)", 96000, 120000},
      {R"("tracks":[{"id":"a","notes":[0,2,69,100]}])", R"("fromSec":0.5,"toSec":1,"tail":0)", 24000, 24000},
      // The latest of notes, pedal and clips, and the last click's beat.
      {R"("tracks":[{"id":"a","notes":[0,1,69,100],"pedal":[0,3]}])", R"("fromSec":0,"toSec":1e300,"tail":0)", 144000, 144000},
      {R"("tracks":[{"id":"a","audio":[{"asset":"x","start":1,"dur":2.5}]}])", R"("fromSec":0,"toSec":10,"tail":0)", 168000, 168000},
      {R"("tracks":[{"id":"a","notes":[0,1,69,100]}],"clicks":[0,1,0.5,0,1,0,1.5,0])", R"("fromSec":0,"toSec":9,"tail":0)", 96000, 96000},
      // Nothing loaded, or a start past the end: only the tail.
      {R"("tracks":[])", R"("fromSec":0,"toSec":1e12,"tail":1)", 0, 48000},
      {R"("tracks":[{"id":"a","notes":[0,2,69,100]}])", R"("fromSec":5,"toSec":1e12,"tail":0)", 0, 0},
  };
  for (const auto& c : cases) {
    msg(std::string(R"({"type":"load",)") + c.load + "}");
    msg(std::string(R"({"type":"bounce",)") + c.bounce + "}");
    ASSERT_TRUE(core->bounce.has_value()) << c.load << " " << c.bounce << ": " << events();
    EXPECT_EQ(core->bounce->range, c.range) << c.load << " " << c.bounce;
    EXPECT_EQ(core->bounce->total, c.total) << c.load << " " << c.bounce;
    // Cancels this bounce so that its chunk is free and the next case starts without one; the
    // events it writes are then discarded.
    msg(R"({"type":"stop"})");
    events();
  }
  // A bounce of the whole song to "the end of time" finishes.
  msg(R"({"type":"load","tracks":[{"id":"a","notes":[0,0.5,69,100]}]})");
  msg(R"({"type":"bounce","fromSec":0,"toSec":1e12,"tail":0})");
  // Each call renders 4 * 128 = 512 frames, so 24000 frames need about 47 calls. The limit of 1000
  // only keeps a bounce that never ends from hanging the test.
  int steps = 0;
  while (core->bounce_step(4) && steps < 1000) steps++;
  EXPECT_FALSE(core->bounce.has_value());
  EXPECT_NE(events().find("{\"type\":\"bounced\",\"frames\":24000,"), std::string::npos);
}

TEST_F(Core, CaptureChunksCloseWithAnEvent) {
  msg(R"({"type":"capture","on":true})");
  EXPECT_TRUE(core->capturing);
  // Stands in for a block that has opened a chunk and written 100 frames into it.
  core->cap_chunk = std::move(core->cap_pool.back());
  core->cap_pool.pop_back();
  core->cap_frames = 100;
  core->cap_song_time = 2.5;
  core->cap_dropped = 7;
  msg(R"({"type":"capture","on":false})");
  EXPECT_EQ(events(), "{\"type\":\"cap\",\"i\":0,\"frames\":100,\"songTime\":2.5,\"dropped\":7}\n");
  ASSERT_EQ(core->captured.size(), 1u);
  // The chunk is handed over at its full size; the frame count beside it tells how much was
  // written.
  EXPECT_EQ(core->captured[0].samples.size(), 16384u);
  EXPECT_EQ(core->captured[0].frames, 100u);
  EXPECT_EQ(core->cap_frames, 0u);
  // The dropped count is a running total, so unlike the frame count it survives closing a chunk.
  EXPECT_EQ(core->cap_dropped, 7u);
  msg(R"({"type":"capture","on":false})");
  EXPECT_EQ(events(), "");
  // A chunk without frames is reported too, here because play closes an open one. The song time is
  // not a number, which JSON cannot express, so 0 is written.
  core->cap_chunk = std::vector<float>(16384);
  core->cap_song_time = std::nan("");
  msg(R"({"type":"play","fromSec":0})");
  EXPECT_EQ(events(), "{\"type\":\"cap\",\"i\":1,\"frames\":0,\"songTime\":0,\"dropped\":7}\n");
}

TEST_F(Core, StopReleasesScheduledNotesButNotLiveOnes) {
  msg(R"({"type":"tracks","tracks":[{"id":"a"},{"id":"h","layers":[{"hosted":"inst:h"}]}]})");
  uint32_t a = core->track_index.at("a"), h = core->track_index.at("h");
  msg(R"({"type":"play","fromSec":0})");
  core->note_on(a, 60, 100, 2.0, 0, false);
  core->note_on(a, 64, 100, INFINITY, 0, true);
  core->note_on(h, 50, 100, 1.0, 0, false);
  core->note_on(h, 52, 100, 1.0, 0, false);
  // Removes the two note-on events, so whatever is in the list after the stop was put there by it.
  track("h").note_events.clear();
  // Voices add into the buffers, so clearing has to come before rendering. One block is rendered
  // so that the notes are sounding when the stop arrives.
  core->clear_voice_buffers(128);
  core->render_synth_voices(128, 0);
  core->track_at(a)->volume_auto = 0.3;
  core->key_entry = 3;
  fx.log.clear();
  msg(R"({"type":"stop"})");
  EXPECT_FALSE(core->playing);
  EXPECT_FALSE(track("a").volume_auto.has_value());
  EXPECT_EQ(core->key_entry, -1);
  EXPECT_EQ(fx.count("set_key"), 1u);  // the song's own key comes back
  auto& ev = track("h").note_events;
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].key, 52);  // last first
  EXPECT_EQ(ev[1].key, 50);
  EXPECT_EQ(ev[0].on, 0);
  // The waiting note-offs are dropped with the stop, since the events above already ended both
  // notes; a leftover one could later cut a new note on the same key.
  EXPECT_TRUE(track("h").note_offs.empty());
  // Render on: the scheduled note dies in its release, the live one keeps sounding.
  for (int b = 0; b < 420; b++) {  // 1.1 s: past the 0.12 s release falling to -66 dB
    core->clear_voice_buffers(128);
    core->render_synth_voices(128, 0);
  }
  ASSERT_EQ(core->active_synth_voices(), 1u);
  // One voice is left, and it has to be the live one: the count alone would also pass if the stop
  // had released the wrong note.
  for (auto& v : core->synth_voices) {
    if (v.active) {
      EXPECT_TRUE(v.live);
    }
  }
}

}  // namespace
}  // namespace marbulon::engine

namespace marbulon::engine {
namespace {

// The value 0.1f is widened to a double first, so its shortest form shows the float's error. 1e-7
// and 1e21 are written out in digits, and negative zero loses its sign.
TEST(JsonNumber, PlainDecimalShortestForm) {
  const std::pair<double, const char*> cases[] = {
      {1.0, "1"},         {-2.5, "-2.5"},  {1e-7, "0.0000001"}, {double(0.1f), "0.10000000149011612"},
      {1e21, "1000000000000000000000"}, {NAN, "0"}, {INFINITY, "0"}, {-0.0, "0"}, {123456.75, "123456.75"},
  };
  for (auto& [x, want] : cases) {
    // The writer appends, so each case needs its own empty string.
    std::string out;
    write_json_number(out, x);
    EXPECT_EQ(out, want) << x;
  }
}

}  // namespace
}  // namespace marbulon::engine
