/*
 * Drives a real EngineCore with fake effects and a fake host, and checks what it plays. Each test
 * sends JSON messages that set up tracks or assets, loads a schedule and starts playback; the
 * fixture then renders blocks and gathers samples and event text for measuring. The messages come
 * first because rendering uses whatever state they left behind. Frame numbers count from the last
 * clearing of the collected left channel, which is how a test can measure a second playback from
 * zero.
 */
#include <gtest/gtest.h>

#include <cmath>
// GCC 12 reports a false "may be used uninitialized" inside libstdc++'s
// regex compiler under the sanitizers; the fault is not in this code.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop

#include "engine/src/lib/core.h"
#include "dsp/alloc_count_for_test.h"
#include "engine/src/lib/fakes_for_test.h"

namespace marbulon::engine {
namespace {

using testing::Call;
using testing::FakeEffects;
using testing::FakeHost;

constexpr double kRate = 48000;

class Render : public ::testing::Test {
 protected:
  // Declared before core, as is hostlog: members are destroyed in reverse order, so the core goes
  // away before the objects it points to.
  FakeEffects fx;
  std::vector<Call> hostlog;
  std::unique_ptr<EngineCore> core = std::make_unique<EngineCore>(kRate, std::make_unique<FakeHost>(&hostlog), &fx);
  std::vector<float> left, right;
  std::string evs;

  // A {"$bin":n} in the text stands for entry n of atts, counted from zero within that one
  // message.
  void msg(const std::string& text, Attachments atts = {}) { core->on_text(text, std::move(atts)); }
  // Renders `seconds` in 128-frame blocks, appending output and events.
  void play_for(double seconds, uint32_t block = 128) {
    // Rounds up to whole blocks, so slightly more than asked may be rendered: 0.01 s is 480
    // frames, or 3.75 blocks, and gives 4 blocks of 128, 512 frames.
    size_t blocks = size_t(std::ceil(seconds * kRate / block));
    for (size_t b = 0; b < blocks; b++) {
      core->process(block, 0);
      left.insert(left.end(), core->out_l.begin(), core->out_l.begin() + block);
      right.insert(right.end(), core->out_r.begin(), core->out_r.begin() + block);
      evs += core->events;
      // The core appends to its event string, so it is emptied after each copy; otherwise evs
      // would collect the same events again.
      core->events.clear();
    }
  }
  // Frames where the sound starts after at least `gap` frames of silence.
  std::vector<size_t> onsets(size_t gap = 2000) const {
    std::vector<size_t> out;
    // Starting with a full gap lets a sound at the very first frame count as an onset.
    size_t quiet = gap;
    for (size_t i = 0; i < left.size(); i++) {
      // A wave dips under this level around its zero crossings, but only for a few frames, far
      // fewer than the gap, so one note gives one onset.
      if (std::fabs(left[i]) > 1e-4) {
        if (quiet >= gap) out.push_back(i);
        quiet = 0;
      } else {
        quiet++;
      }
    }
    return out;
  }
  // Pitch from rising zero crossings: n crossings enclose n - 1 periods. Three crossings over 48
  // frames are 2 periods, so 48000 * 2 / 48 = 2000 Hz. With fewer than two there is no period to
  // measure and the result is 0.
  double freq(size_t from, size_t to) const {
    size_t first = 0, last = 0, count = 0;
    for (size_t i = from + 1; i < to; i++)
      if (left[i - 1] <= 0 && left[i] > 0) {
        if (!count) first = i;
        last = i;
        count++;
      }
    return count < 2 ? 0 : kRate * double(count - 1) / double(last - first);
  }
  // The Goertzel recurrence: the squared strength of one frequency in one pass over the window,
  // without a full transform. The result grows with the window's length, so compare only windows
  // of equal size.
  double power(size_t from, size_t to, double f) const {
    double w = 2 * M_PI * f / kRate, c = 2 * std::cos(w), s1 = 0, s2 = 0;
    for (size_t i = from; i < to; i++) {
      double s0 = left[i] + c * s1 - s2;
      s2 = s1;
      s1 = s0;
    }
    return s1 * s1 + s2 * s2 - c * s1 * s2;
  }
  // The note's fundamental is f: strong at f, weak a semitone around it and an octave below.
  void expect_pitch(size_t at, double f) const {
    // The window skips the attack and is 3800 frames long, which separates frequencies about 48000
    // / 3800 = 12.6 Hz apart, roughly the semitone step at 220 Hz. It ends 4300 frames in, before
    // a 0.1 s note of 4800 frames does.
    double p = power(at + 500, at + 4300, f);
    for (double other : {f * std::pow(2.0, 1 / 12.0), f / std::pow(2.0, 1 / 12.0), f / 2})
      EXPECT_GT(p, 20 * power(at + 500, at + 4300, other)) << f << " vs " << other;
  }
  // Needs from < to and both within the rendered frames; an empty window would divide by zero.
  double rms(size_t from, size_t to) const {
    double s = 0;
    for (size_t i = from; i < to; i++) s += double(left[i]) * left[i];
    return std::sqrt(s / double(to - from));
  }
};

TEST_F(Render, NotesStartAtTheirTimeAndPitch) {
  msg(R"({"type":"tracks","tracks":[{"id":"a","program":16}]})");  // organ
  // Notes come in fours: start second, length in seconds, key, velocity. Key 69 is 440 Hz and
  // twelve keys double it, so 81 is 880 Hz and 57 is 220 Hz.
  msg(R"({"type":"load","tracks":[{"id":"a","program":16,"notes":[0.1,0.1,69,100, 1.3,0.1,81,100, 2.5,0.1,57,100]}]})");
  msg(R"({"type":"play","fromSec":0})");
  play_for(2.8);  // notes 1.2 s apart: each release tail has died out
  auto on = onsets();
  // An assertion, not an expectation, because the lines after it index the onsets.
  ASSERT_EQ(on.size(), 3u);
  // Two frames leave room for rounding the start to a frame and for a first sample still under the
  // onset threshold.
  EXPECT_NEAR(double(on[0]), 0.1 * kRate, 2);
  EXPECT_NEAR(double(on[1]), 1.3 * kRate, 2);
  EXPECT_NEAR(double(on[2]), 2.5 * kRate, 2);
  expect_pitch(on[0], 440);
  expect_pitch(on[1], 880);
  expect_pitch(on[2], 220);
}

TEST_F(Render, LoopWrapsAndReplaysItsNotes) {
  msg(R"({"type":"load","tracks":[{"id":"a","program":16,"notes":[0.1,0.1,69,100, 1.7,0.1,69,100]}]})");
  msg(R"({"type":"play","fromSec":0,"loop":{"start":0,"end":1.5}})");
  // Three passes of 1.5 s; rendering stops before the fourth pass could reach its note at 0.1 s.
  play_for(4.5);
  auto on = onsets();
  // 0.1 in each pass; the note at 1.7 lies past the loop end and never plays.
  ASSERT_EQ(on.size(), 3u);
  for (size_t i = 0; i < on.size(); i++) {
    // The wrap lands on a block boundary, at most one block after the loop end.
    double pass_start = double(i) * 1.5 * kRate;
    // The lower bound loosens by one block per wrap, while the upper stays fixed. For the third
    // pass, i = 2, the start is 144000, so the onset must fall between 148542 and 148802.
    EXPECT_GE(double(on[i]), pass_start + 0.1 * kRate - 2 - double(i) * 128);
    EXPECT_LE(double(on[i]), pass_start + 0.1 * kRate + 2);
  }
  EXPECT_LT(core->position, 1.5);
  std::regex sec(R"("sec":([0-9.]+))");
  // Checks each position the core reported during playback, not just the final one, so a position
  // past the loop end would show even if it lasted one report.
  for (auto it = std::sregex_iterator(evs.begin(), evs.end(), sec); it != std::sregex_iterator(); ++it)
    EXPECT_LT(std::stod((*it)[1]), 1.5);
}

TEST_F(Render, VolumeAutomationMovesTheLevel) {
  // A held note; the volume lane ramps from 0 to 1 over the first second,
  // then a step lane on pan is irrelevant to the mono-sum left channel at centre.
  msg(R"({"type":"load","tracks":[{"id":"a","program":16,"notes":[0,3,69,100],
          "auto":[{"k":0,"pts":[0,0, 1,1]}]}]})");
  msg(R"({"type":"play","fromSec":0})");
  play_for(1.5);
  // The windows are centred on 0.1 s and 0.5 s of the ramp, and the last lies after it at full
  // level. The level follows the lane, so early should be about 0.1 of late, and mid about 0.5.
  double early = rms(2400, 7200), mid = rms(21600, 26400), late = rms(60000, 72000);
  EXPECT_LT(early, 0.2 * late);
  EXPECT_NEAR(mid / late, 0.5, 0.08);
}

TEST_F(Render, ClicksFollowTheMetronome) {
  // Clicks are pairs of a time and an accent flag: the accented one is expected at 2000 Hz and the
  // plain one at 1500 Hz.
  msg(R"({"type":"load","tracks":[],"clicks":[0.1,1, 0.4,0]})");
  msg(R"({"type":"play","fromSec":0})");
  play_for(0.6);
  // Loaded clicks stay silent until play asks for the metronome.
  EXPECT_TRUE(onsets().empty());
  left.clear();
  msg(R"({"type":"play","fromSec":0,"metronome":true})");
  play_for(0.6);
  // The clicks start 0.3 s, 14400 frames, apart, so a gap of 4000 still separates them while
  // bridging brief quiet spots inside a click.
  auto on = onsets(4000);
  ASSERT_EQ(on.size(), 2u);
  EXPECT_NEAR(freq(on[0] + 10, on[0] + 1000), 2000, 40);
  EXPECT_NEAR(freq(on[1] + 10, on[1] + 1000), 1500, 40);
}

TEST_F(Render, PartialGroupsAndShortKeyListsAreIgnored) {
  // Five note values: one note, the fifth value ignored. Keys with 5 numbers
  // are one entry plus a partial one: never a key change.
  msg(R"({"type":"load","tracks":[{"id":"a","program":16,"notes":[0.05,0.1,69,100,0.2],
          "pedal":[0,1,5],"bends":[0,0,1,7],"auto":[{"k":0,"pts":[0,1,2]}]}],
          "clicks":[0.1],"keys":[0,2,0,0.01,5]})");
  msg(R"({"type":"play","fromSec":0,"metronome":true})");
  play_for(0.4);
  EXPECT_EQ(onsets().size(), 1u);
  // Key entries reach the effects as set_key calls, so a count of zero shows that the partial list
  // caused no change.
  EXPECT_EQ(fx.count("set_key"), 0u);
  // A start that is not a number must not stall the notes after it.
  Attachments nan;
  // JSON has no way to write NaN, so these notes travel as a binary attachment.
  nan.push_back(Attachment::Of(AttKind::F32, std::vector<float>{NAN, 0.1f, 60, 100, 0.05f, 0.1f, 69, 100}));
  msg(R"({"type":"stop"})");
  play_for(1.2);  // let the earlier notes die away
  left.clear();
  msg(R"({"type":"load","tracks":[{"id":"a","program":16,"notes":{"$bin":0}}]})", std::move(nan));
  msg(R"({"type":"play","fromSec":0})");
  play_for(0.2);
  // One onset, at the second note's time: the NaN start neither sounds at the front nor blocks the
  // queue.
  ASSERT_EQ(onsets().size(), 1u);
  EXPECT_NEAR(double(onsets()[0]), 0.05 * kRate, 2);
  msg(R"({"type":"load","tracks":[],"keys":[0,2,0, 0.1,7,1]})");
  msg(R"({"type":"play","fromSec":0})");
  play_for(0.2);
  // No earlier load here had a usable key entry, so both calls come from this list: one for the
  // entry at 0 and one for 0.1. The last call carries 7, the second number of the later entry.
  ASSERT_EQ(fx.count("set_key"), 2u);
  EXPECT_EQ(fx.log.back().op, "set_key");
  EXPECT_EQ(fx.log.back().a, 7);
}

TEST_F(Render, BendIndexAndCapacityPlanning) {
  msg(R"({"type":"asset","id":"x","chans":[[0.5,0.5,0.5]]})");
  // The first three clips span 0 to 2, 1 to 3 and 1.5 to 3.5 s, so three overlap between 1.5 and
  // 2, and two of those are pitched. The fourth, at 10 s, overlaps none.
  msg(R"({"type":"load","tracks":[{"id":"a","notes":[0,1,60,100, 1,1,62,100],
          "bends":[0,0,1, 0,0.1,2, 1,0,-1],
          "audio":[{"asset":"x","start":0,"dur":2,"pitch":1},{"asset":"x","start":1,"dur":2,"pitch":2},
                   {"asset":"x","start":1.5,"dur":2},{"asset":"x","start":10,"dur":1}]}]})");
  auto& t = *core->track_slots[core->track_index.at("a")];
  // Note i owns the bend triples from entry i up to entry i + 1: triples 0 and 1 belong to note 0,
  // and triple 2 to note 1.
  EXPECT_EQ(t.bend_index, (std::vector<uint32_t>{0, 2, 3}));
  EXPECT_EQ(core->clip_players.size(), 32u);  // 2 × 3 + 4 = 10 < 32
  EXPECT_EQ(core->shifters_made, 8u);         // 2 × 2 = 4 ≤ 8
  std::string many = R"({"type":"load","tracks":[{"id":"a","audio":[)";
  for (int i = 0; i < 20; i++) many += std::string(i ? "," : "") + R"({"asset":"x","start":0,"dur":1,"pitch":1})";
  msg(many + "]}]}");
  // Twenty clips at the same instant need 2 × 20 + 4 players and 2 × 20 shifters, which exceeds
  // the starting pools.
  EXPECT_EQ(core->clip_players.size(), 44u);
  EXPECT_EQ(core->shifters_made, 40u);
}

TEST_F(Render, ClipFadesAndShortRightChannel) {
  // 1000 frames of 1.0 on the left; a right channel of only 10 frames must
  // not be read past its end.
  Attachments atts;
  atts.push_back(Attachment::Of(AttKind::F32, std::vector<float>(1000, 1.0f)));
  atts.push_back(Attachment::Of(AttKind::F32, std::vector<float>(10, 1.0f)));
  msg(R"({"type":"asset","id":"x","chans":[{"$bin":0},{"$bin":1}]})", std::move(atts));
  std::vector<float> mono(1000, 1.0f);
  Attachments a2;
  a2.push_back(Attachment::Of(AttKind::F32, mono));
  msg(R"({"type":"asset","id":"m","chans":[{"$bin":0}]})", std::move(a2));
  msg(R"({"type":"tracks","tracks":[{"id":"a","volume":1}]})");
  msg(R"({"type":"load","tracks":[{"id":"a","volume":1,"audio":[{"asset":"x","start":0,"dur":1,"gain":0.5},
          {"asset":"m","start":0.5,"dur":1,"gain":0.5}]}]})");
  msg(R"({"type":"play","fromSec":0})");
  play_for(0.6);
  // The fade-in counts from zero played frames, so the first frame has gain 0 and the next 1/64 of
  // the clip's gain.
  EXPECT_EQ(left[0], 0.0f);
  EXPECT_NEAR(left[1], 0.5 / 64, 1e-6);
  // Both ramps meet here: 5 frames are played and 5 of the 10 remain, so the gain is 0.5 × 5/64.
  EXPECT_NEAR(left[5], 2.5 / 64, 1e-6);
  EXPECT_GT(left[8], 0.0f);
  EXPECT_EQ(left[10], 0.0f);  // the stereo asset holds only 10 frames
  // This is 0.5 s, halfway through a 128-frame block, so the test also covers a clip that starts
  // inside a block.
  size_t s = 24000;           // the mono clip: full level from frame 64, equal sides
  EXPECT_NEAR(left[s + 100], 0.5, 1e-6);
  EXPECT_EQ(left[s + 100], right[s + 100]);
  // 63 of the 1000 frames remain, so the closing ramp is at 63/64; at frame 999 one remains,
  // giving 1/64.
  EXPECT_NEAR(left[s + 937], 0.5 * 63 / 64, 1e-6);
  EXPECT_NEAR(left[s + 999], 0.5 / 64, 1e-6);
  EXPECT_EQ(left[s + 1000], 0.0f);
}

TEST_F(Render, PitchedClipSetsRatioBeforeSettling) {
  msg(R"({"type":"asset","id":"x","chans":[[0.5,0.5,0.5,0.5]]})");
  msg(R"({"type":"load","tracks":[{"id":"a","audio":[{"asset":"x","start":0,"dur":1,"pitch":-1.5}]}]})");
  // Drops the calls made while loading, so the log begins with those that playback causes.
  fx.log.clear();
  msg(R"({"type":"play","fromSec":0})");
  play_for(0.01);
  std::vector<std::string> ops;
  for (auto& c : fx.log)
    if (c.op != "process" && c.op != "set_key") ops.push_back(c.op);
  ASSERT_GE(ops.size(), 4u);
  EXPECT_EQ(ops[0], "reset");
  EXPECT_EQ(ops[1], "set_param");
  EXPECT_EQ(ops[2], "set_param");
  EXPECT_EQ(ops[3], "settle");
  // A pitch of -1.5 splits into -1 whole semitone for the first parameter and -50 cents for the
  // second.
  EXPECT_EQ(fx.log[1].v, -1.0);
  EXPECT_EQ(fx.log[2].v, -50.0);
}

TEST_F(Render, PosAndMetersEvents) {
  msg(R"({"type":"tracks","tracks":[{"id":"a","chain":[{"id":"c1","kind":2,"enabled":true}]}]})");
  core->busy_ms = 0.5;
  // Three reports in 36 blocks mean one per 12 blocks, which is 1536 frames or 32 ms.
  for (int b = 0; b < 36; b++) {
    core->process(128, 2.5);
    evs += core->events;
    core->events.clear();
  }
  // The raw string continues onto a second line, so the pattern also demands the newline that ends
  // an event.
  std::regex pos(
      R"(\{"type":"pos","sec":0,"ctxTime":2.5,"playing":false,"load":[0-9.]+,"voices":0,"steals":0,"inputPeak":0,"levels":\{"a":0,"master":0\}\}
)");
  size_t n = 0;
  for (auto it = std::sregex_iterator(evs.begin(), evs.end(), pos); it != std::sregex_iterator(); ++it) n++;
  EXPECT_EQ(n, 3u);
  EXPECT_NE(evs.find("\"load\":0.015625,"), std::string::npos);  // 0.5 ms of 32 ms
  EXPECT_NE(evs.find("{\"type\":\"meters\",\"values\":{\"c1\":[0.5,0.5,0.5]}}\n"), std::string::npos);
}

TEST_F(Render, BounceRendersARangeInChunks) {
  // Two beats of 0.6 s: the song lasts as long as the range.
  msg(R"({"type":"load","tracks":[{"id":"a","program":16,"notes":[0,0.4,69,100]}],"clicks":[0,1,0.6,0]})");
  msg(R"({"type":"bounce","fromSec":0,"toSec":1.2,"tail":0})");
  size_t steps = 0;
  while (core->bounce_step(4)) steps++;
  // Nothing clears the events during the bounce, so this copy holds its whole event stream.
  std::string e = core->events;
  EXPECT_NE(e.find("{\"type\":\"cap\",\"bounce\":true,\"i\":0,\"frames\":8192,\"songTime\":0,\"dropped\":0}\n"),
            std::string::npos);
  EXPECT_NE(e.find("{\"type\":\"bouncing\",\"sec\":1}\n"), std::string::npos);
  // 1.2 s is 57600 frames: seven full chunks of 8192 make 57344, and the eighth holds the last
  // 256.
  EXPECT_NE(e.find("{\"type\":\"bounced\",\"frames\":57600,\"chunks\":8,\"rate\":48000}\n"), std::string::npos) << e;
  ASSERT_EQ(core->captured.size(), 8u);
  EXPECT_EQ(core->captured[7].frames, 57600u - 7 * 8192);
  EXPECT_EQ(e.find("\"type\":\"pos\""), std::string::npos);
  EXPECT_FALSE(core->playing);
  // The note's sound is in the first chunk, interleaved.
  float pk = 0;
  for (float x : core->captured[0].samples) pk = std::max(pk, std::fabs(x));
  EXPECT_GT(pk, 0.05f);
  // Samples alternate left and right, so 1000 and 1001 are the two sides of frame 500, equal for a
  // centred track.
  EXPECT_EQ(core->captured[0].samples[1000], core->captured[0].samples[1001]);
}

TEST_F(Render, CaptureTakesInputInChunks) {
  msg(R"({"type":"capture","on":true})");
  msg(R"({"type":"play","fromSec":2})");
  // 70 blocks are 8960 frames: one full chunk of 8192, with 768 frames short of a second.
  for (int b = 0; b < 70; b++) {
    core->input_channels = 1;
    // Each input sample encodes its own frame number, so a shifted, lost or repeated frame would
    // change the values checked below.
    for (int j = 0; j < 128; j++) core->in_l[j] = float(b * 128 + j) / 10000;
    core->process(128, 0);
  }
  ASSERT_EQ(core->captured.size(), 1u);
  EXPECT_NE(core->events.find("{\"type\":\"cap\",\"i\":0,\"frames\":8192,\"songTime\":2,\"dropped\":0}"),
            std::string::npos);
  auto& c = core->captured[0].samples;
  EXPECT_EQ(c[2 * 100], 100 / 10000.0f);
  // With one input channel, the same sample is stored on both sides.
  EXPECT_EQ(c[2 * 100 + 1], c[2 * 100]);
  EXPECT_EQ(c[2 * 8191], 8191 / 10000.0f);
}

TEST_F(Render, SamplerZoneFromPresetPlaysThroughTheCore) {
  Attachments atts;
  std::vector<float> d(48000);
  // One second of 440 Hz, matching the zone's root key 69. Key 81 lies twelve semitones higher, so
  // it plays at double speed and must measure 880 Hz.
  for (size_t i = 0; i < d.size(); i++) d[i] = float(0.5 * std::sin(2 * M_PI * 440 * double(i) / kRate));
  atts.push_back(Attachment::Of(AttKind::F32, d));
  msg(R"({"type":"sfSample","id":"lib#0","data":{"$bin":0},"rate":48000})", std::move(atts));
  msg(R"({"type":"sfPreset","key":"gm:0:0","zones":[{"id":"lib#0","keyLo":0,"keyHi":127,"velLo":0,"velHi":127,
          "root":69,"scaleTune":100}]})");
  msg(R"({"type":"tracks","tracks":[{"id":"a","layers":[{"sf":"gm:0:0"}]}]})");
  msg(R"({"type":"load","tracks":[{"id":"a","notes":[0.1,0.3,81,100]}]})");
  msg(R"({"type":"play","fromSec":0})");
  play_for(0.3);
  EXPECT_EQ(core->active_sample_voices(), 1u);
  // No synth voice: the zone replaces the built-in sound instead of layering on it.
  EXPECT_EQ(core->active_synth_voices(), 0u);
  auto on = onsets();
  ASSERT_EQ(on.size(), 1u);
  EXPECT_NEAR(double(on[0]), 0.1 * kRate, 2);
  EXPECT_NEAR(freq(on[0] + 200, on[0] + 8000), 880, 3);
}

TEST_F(Render, SendsAndBusesReachTheMaster) {
  // Direct: the track's fader alone. Routed: no direct output, a send of
  // half level into a bus whose fader is the same.
  auto level = [&](const std::string& tracks) {
    // A fresh core for each routing, so no tail or fader from the previous case enters the
    // measurement.
    core = std::make_unique<EngineCore>(kRate, std::make_unique<FakeHost>(&hostlog), &fx);
    left.clear();
    msg(tracks);
    msg(R"({"type":"load","tracks":[{"id":"a","program":16,"volume":0.5,"notes":[0,1,69,60]}]})");
    msg(R"({"type":"play","fromSec":0})");
    play_for(0.3);
    return rms(4800, 14400);
  };
  double direct = level(R"({"type":"tracks","tracks":[{"id":"a","program":16,"volume":0.5}]})");
  double routed = level(R"({"type":"tracks","tracks":[{"id":"a","program":16,"volume":0.5,"output":"none",
      "sends":[{"to":"bus","gain":0.5}]},{"id":"bus","bus":true,"volume":0.5}]})");
  double muted = level(R"({"type":"tracks","tracks":[{"id":"a","program":16,"output":"bus"},
      {"id":"bus","bus":true,"volume":0}]})");
  EXPECT_GT(direct, 0.01);
  // Half the direct level means the send is taken ahead of the track's own fader; taken after it,
  // the signal would be halved once more, to 0.25.
  EXPECT_NEAR(routed / direct, 0.5, 0.01);
  // Exactly zero: with the bus closed, no part of the track may reach the master another way.
  EXPECT_EQ(muted, 0.0);
}

TEST_F(Render, LiveNotesPedalAndPreview) {
  msg(R"({"type":"tracks","tracks":[{"id":"a","program":16}]})");
  msg(R"({"type":"live","trackId":"a","pitch":60,"vel":100})");
  msg(R"({"type":"live","trackId":"zz","pitch":60,"vel":100})");  // unknown track: nothing
  EXPECT_EQ(core->active_synth_voices(), 1u);
  msg(R"({"type":"livePedal","down":true})");
  // With the pedal down, this only marks the key; the note ends when the pedal lifts.
  msg(R"({"type":"liveOff","pitch":60})");
  play_for(0.5);
  EXPECT_EQ(core->active_synth_voices(), 1u) << "held by the pedal";
  msg(R"({"type":"livePedal","down":false})");
  play_for(1.5);
  EXPECT_EQ(core->active_synth_voices(), 0u);
  left.clear();
  msg(R"({"type":"preview","program":16,"notes":[[69,0],[81,0.25]]})");
  play_for(0.3);
  auto on = onsets(4000);
  ASSERT_EQ(on.size(), 1u);  // the second note overlaps the first's sound
  EXPECT_EQ(on[0], 1u);
  // Each preview note lasts 0.5 s, so at 0.3 s the first still sounds beside the one started at
  // 0.25 s.
  EXPECT_EQ(core->active_synth_voices(), 2u);
  // The window ends at frame 4300, well before the second note enters at 12000, so only key 69 is
  // measured.
  expect_pitch(0, 440);
}

TEST_F(Render, SteadyPlaybackAllocatesNothing) {
  // A module name too long for a short string: meter reports must not build keys.
  msg(R"({"type":"modules","list":[{"name":"a-module-with-a-long-name","id":3,"meter":true}],
          "meterKinds":[":2","a-module-with-a-long-name:2"]})");
  msg(R"({"type":"tracks","tracks":[{"id":"a","program":16,"chain":[{"id":"d","kind":2,"enabled":true},
          {"id":"m","kind":2,"mod":"a-module-with-a-long-name","enabled":true}]},
          {"id":"b","program":0,"sends":[{"to":"bus","gain":0.5}]},{"id":"bus","bus":true}]})");
  std::string notes;
  // A note every 20 ms, each 0.1 s long, keeps about five held per track, plus their tails.
  for (int i = 0; i < 200; i++) notes += (i ? "," : "") + std::to_string(i * 0.02) + ",0.1," + std::to_string(50 + i % 30) + ",100";
  msg(R"({"type":"load","tracks":[{"id":"a","program":16,"notes":[)" + notes + R"(],"auto":[{"k":0,"pts":[0,0.5,4,1]}]},
          {"id":"b","program":0,"notes":[)" + notes + R"(]}],"clicks":[0,1,0.5,0,1,0,1.5,0]})");
  msg(R"({"type":"play","fromSec":0,"metronome":true,"loop":{"start":0,"end":2}})");
  // Warm up over one whole loop pass: the voice pools grow to the densest moment.
  for (int b = 0; b < 800; b++) core->process(128, 0);
  core->events.clear();
  size_t before = alloc::count();
  bool metered = false;
  // 1500 blocks are 4 s, two more passes of the 2 s loop, so wraps are measured as well as steady
  // notes.
  for (int b = 0; b < 1500; b++) {
    core->process(128, 0);
    metered |= core->events.find(R"("m":[)") != std::string::npos;
    // Clearing a string keeps its capacity, so later events reuse the buffer grown during warm-up.
    core->events.clear();
  }
  EXPECT_EQ(alloc::count() - before, 0u);
  // Proves that a meter report for device m was written in the measured stretch; without one, the
  // zero count would say nothing about that path.
  EXPECT_TRUE(metered);
}

}  // namespace
}  // namespace marbulon::engine
