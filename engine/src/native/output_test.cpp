/*
 * Drives output_callback by hand, with no sound device and no second thread. Rig holds the far
 * ends of both queues: a test queues commands, runs buffers of a chosen size, then reads the
 * events and chunks that came out or looks straight into the core. Queued commands take effect
 * only inside the next callback, so a check on the core needs a run before it. The later tests
 * replace the core by one with a module host and send real WebAssembly modules through the same
 * path.
 */
#include "engine/src/native/output.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dsp/alloc_count_for_test.h"
#include "dsp/effect.h"
#include "engine/src/dspfx/dsp_effects.h"

namespace marbulon::engine::native {
namespace {

// The callback driven as the audio layer would, with chosen buffer sizes.
struct Rig {
  // Declared before s, so it is destroyed after the core, which was given its address.
  DspEffects fx;
  CmdSender tx;
  UiReceiver ui_rx;
  OutputState s;
  std::vector<float> buf;

  // ui_limit: the event queue refuses sends while that many items wait.
  explicit Rig(uint32_t channels = 2, double rate = 48000, bool attached = true, size_t ui_limit = 0) {
    auto [ctx, crx] = make_queue<AudioCmd>();
    auto [utx, urx] = make_queue<UiOut>(attached, ui_limit);
    tx = ctx;
    ui_rx = std::move(urx);
    s.commands = std::move(crx);
    s.ui = utx;
    s.rate = rate;
    s.channels = channels;
    s.fx = &fx;
    s.latency_cell = std::make_shared<std::atomic<double>>(0.0);
    // Comes last because new_core reads the rate and the effects pointer from the state.
    s.core = new_core(s);
  }
  void text(const std::string& t) { tx.send(AudioCmd{cmd::Text{t, {}}}); }
  // The wall time is fixed at 1.5 so that tests can compare the whole event text.
  void midi(uint8_t a, uint8_t b, uint8_t c) { tx.send(AudioCmd{cmd::Midi{1.5, {a, b, c}}}); }
  void run(size_t frames, double cb = 10.0, double play = 10.0) {
    // Filled with 7 so that a sample the callback leaves unwritten cannot pass for silence.
    buf.assign(frames * s.channels, 7.0f);
    output_callback(s, buf.data(), buf.size(), cb, play);
  }
  // Every event line queued so far.
  std::string events() {
    // Capture chunks met on the way are thrown away, so tests that pair or count chunks read ui_rx
    // themselves.
    std::string all;
    while (auto it = ui_rx.try_recv())
      if (auto* t = std::get_if<ui::Text>(&*it)) all += t->text;
    return all;
  }
  void play_note() {
    text(R"({"type":"tracks","tracks":[{"id":"a","program":16,"volume":1}]})");
    text(R"({"type":"load","tracks":[{"id":"a","program":16,"notes":[0,3,69,100]}]})");
    text(R"({"type":"play","fromSec":0})");
  }
  // ring_out shares the ring with the caller, who can still feed it after the reader has moved
  // into the command queue. The latency cell must exist: the callback's once-a-second report reads
  // through it without a check.
  std::unique_ptr<io::InputReader> reader(uint32_t channels, std::shared_ptr<io::InputRing>* ring_out) {
    auto r = std::make_unique<io::InputReader>();
    r->ring = std::make_shared<io::InputRing>(size_t(2 * s.rate));
    r->latency = std::make_shared<io::LatencyCell>();
    r->channels = channels;
    *ring_out = r->ring;
    return r;
  }
};

void fill(io::InputRing& ring, size_t frames, float v = 0.25f) {
  // The right channel is the left negated, so swapped channels would show.
  for (size_t i = 0; i < frames; i++) ring.push_frame(v, -v);
}

TEST(Output, AppliesEveryQueuedCommandInOrderBeforeRendering) {
  Rig r;
  r.text("not json");
  r.midi(0x90, 60, 100);
  r.text(R"({"type":"nope"})");
  r.run(128);
  std::string e = r.events();
  size_t bad1 = e.find("\"type\":\"error\"");
  size_t midi = e.find("{\"type\":\"midi\",\"data\":[144,60,100],\"wall\":1.5,\"played\":false}\n");
  // Starts one past the first match, or the same error would be found twice.
  size_t bad2 = e.find("\"type\":\"error\"", bad1 + 1);
  ASSERT_NE(bad1, std::string::npos) << e;
  ASSERT_NE(midi, std::string::npos) << e;
  ASSERT_NE(bad2, std::string::npos) << e;
  EXPECT_LT(bad1, midi);
  EXPECT_LT(midi, bad2);
  EXPECT_TRUE(r.s.core->events.empty()) << "the text is moved out whole";
}

TEST(Output, RecycledBuffersReturnOnlyWhenLargeEnoughAndThePoolHasRoom) {
  // A buffer with room for 16384 values joins 11 pooled ones to make 12. One of 8192 is too small,
  // and with 12 already there the pool is full, so both of those are freed.
  struct Case {
    size_t pooled, capacity, after;
  } cases[] = {{11, 16384, 12}, {11, 8192, 11}, {12, 16384, 12}, {0, 20000, 1}};
  for (auto& c : cases) {
    Rig r;
    r.s.core->cap_pool.resize(c.pooled);
    std::vector<float> v;
    // Capacity decides, not size: this vector holds one value, yet it is accepted and then
    // stretched to kChunkValues.
    v.reserve(c.capacity);
    v.push_back(1.0f);
    r.tx.send(AudioCmd{cmd::Recycle{std::move(v)}});
    // Zero frames still apply the queued commands, and nothing is rendered.
    r.run(0);
    ASSERT_EQ(r.s.core->cap_pool.size(), c.after) << c.pooled << " " << c.capacity;
    if (c.after > c.pooled) EXPECT_EQ(r.s.core->cap_pool.back().size(), kChunkValues);
  }
}

TEST(Output, ChannelsBeyondTheSecondAreSilentAndAMonoDeviceHearsTheLeft) {
  for (uint32_t ch : {1u, 2u, 4u}) {
    Rig r(ch);
    r.play_note();
    // A 128-frame buffer is one block, so after the last run out_l and out_r still hold just what
    // was copied into buf and can be compared sample by sample.
    for (int i = 0; i < 20; i++) r.run(128);
    float energy = 0;
    for (uint32_t i = 0; i < 128; i++) {
      EXPECT_EQ(r.buf[i * ch], r.s.core->out_l[i]);
      if (ch > 1) EXPECT_EQ(r.buf[i * ch + 1], r.s.core->out_r[i]);
      for (uint32_t k = 2; k < ch; k++) EXPECT_EQ(r.buf[i * ch + k], 0.0f);
      energy += std::fabs(r.buf[i * ch]);
    }
    EXPECT_GT(energy, 0.01f) << "the note must sound on " << ch << " channels";
  }
}

TEST(Output, SilentWritesZerosWhileTheEngineRunsOn) {
  Rig r;
  // The flag acts only where samples are copied to the device buffer. The core goes on rendering,
  // so its own out_l keeps its signal and position events still appear.
  r.s.silent = true;
  r.play_note();
  for (int i = 0; i < 40; i++) r.run(128);
  for (float v : r.buf) ASSERT_EQ(v, 0.0f);
  float peak = 0;
  for (uint32_t i = 0; i < 128; i++) peak = std::max(peak, std::fabs(r.s.core->out_l[i]));
  EXPECT_GT(peak, 0.001f);
  std::string e = r.events();
  EXPECT_NE(e.find("\"type\":\"pos\""), std::string::npos) << e;
}

TEST(Output, LargeBuffersRenderInBlocksOf128) {
  Rig r;
  r.play_note();
  r.run(512);
  // The engine's clock moved by the whole buffer, one 128-frame block at a time.
  EXPECT_EQ(r.s.core->frame_clock, 512u);
}

TEST(Output, DriftIsCutBackBeforeTheBlockIsRead) {
  // At 48000 Hz the limit is 0.08 s, 3840 frames, and the cut goes down to 0.01 s, 480 frames.
  // 4000 waiting frames are cut to 480 and the block then takes 128; 3840 is at the limit, not
  // over it, so nothing is skipped; 300 is enough to start reading at once.
  struct Case {
    size_t waiting, left_after;
  } cases[] = {{4000, 480 - 128}, {3840, 3840 - 128}, {300, 300 - 128}};
  for (auto& c : cases) {
    Rig r;
    std::shared_ptr<io::InputRing> ring;
    r.tx.send(AudioCmd{cmd::Input{r.reader(2, &ring)}});
    // The reader is still in the command queue here; filling the shared ring first lets the first
    // callback find all the frames waiting.
    fill(*ring, c.waiting);
    r.run(128);
    EXPECT_EQ(ring->available() / 2, c.left_after) << c.waiting;
    EXPECT_EQ(r.s.core->input_channels, 2u);
    EXPECT_EQ(r.s.core->in_l[0], 0.25f);
    EXPECT_EQ(r.s.core->in_r[0], -0.25f);
  }
}

TEST(Output, ANewReaderPrimesThenAnUnderrunRaisesTheThreshold) {
  Rig r;
  std::shared_ptr<io::InputRing> ring;
  r.tx.send(AudioCmd{cmd::Input{r.reader(1, &ring)}});
  // A new reader starts at 256 waiting frames, so 200 leave it priming, and while it primes the
  // ring is not read.
  fill(*ring, 200);
  r.run(128);
  EXPECT_EQ(r.s.core->input_channels, 1u);
  EXPECT_EQ(r.s.core->in_l[0], 0.0f) << "priming feeds zeros";
  EXPECT_EQ(ring->available() / 2, 200u);
  fill(*ring, 100);  // 300 waiting: running
  r.run(128);
  EXPECT_EQ(r.s.core->in_l[0], 0.25f);
  r.run(128);  // 172 waiting: enough
  r.run(128);  // 44 waiting: underrun
  EXPECT_EQ(r.s.input->underruns, 1u);
  // The threshold rises by 128 from 256, and the 44 frames stay in the ring, so the reader needs
  // 384 before it sounds again.
  EXPECT_EQ(r.s.input->start_threshold, 384u);
  EXPECT_EQ(r.s.core->in_l[0], 0.0f);
  // The next latency report carries the count.
  r.events();
  r.s.input->latency->seconds = 0.004;
  // 375 blocks of 128 are 48000 frames, one second, so a report must fall within them. Nothing
  // more is fed, and a reader that is priming counts no further underruns.
  for (int i = 0; i < 375; i++) r.run(128);
  std::string e = r.events();
  size_t p = e.find("{\"type\":\"latency\",");
  ASSERT_NE(p, std::string::npos) << e;
  std::string line = e.substr(p, e.find('\n', p) - p);
  // The closing brace is part of the match, so a count such as 10 would not pass.
  EXPECT_NE(line.find("\"underruns\":1}"), std::string::npos) << line;
  EXPECT_NE(line.find("\"output\":0,"), std::string::npos) << line;
}

TEST(Output, LatencyIsPlaybackMinusCallbackNeverNegative) {
  Rig r;
  r.run(128, 5.0, 5.5);
  EXPECT_EQ(r.s.latency_cell->load(), 0.5);
  // A playback instant before the callback's gives 0, not -1.
  r.run(128, 5.0, 4.0);
  EXPECT_EQ(r.s.latency_cell->load(), 0.0);
}

// Bend and pedal change the core even with no track armed, though played stays false. Bend joins
// two 7-bit halves: 00 40 is 64 * 128 - 8192 = 0, 7F 7F is 8191, divided by 8191 to give 1, and 00
// 00 is -8192, divided by 8192 to give -1. The pedal counts as down from 64 upwards. The 0xC0
// message changes nothing but is still reported.
TEST(Output, MidiMessagesAndTheirEvents) {
  struct Case {
    std::vector<uint8_t> msg;
    double bend;
    bool pedal;
    const char* played;
  } cases[] = {
      {{0xE0, 0x00, 0x40}, 0.0, false, "false"},
      {{0xE0, 0x7F, 0x7F}, 1.0, false, "false"},
      {{0xE0, 0x00, 0x00}, -1.0, false, "false"},
      {{0xB0, 64, 64}, 0.0, true, "false"},
      {{0xB0, 64, 63}, 0.0, false, "false"},
      {{0xC0, 5, 0}, 0.0, false, "false"},
  };
  for (auto& c : cases) {
    Rig r;
    r.midi(c.msg[0], c.msg[1], c.msg[2]);
    r.run(128);
    EXPECT_DOUBLE_EQ(r.s.core->bend, c.bend);
    EXPECT_EQ(r.s.core->pedal_down, c.pedal);
    std::string want = "\"played\":" + std::string(c.played) + "}";
    EXPECT_NE(r.events().find(want), std::string::npos);
  }
}

TEST(Output, NotesSoundOnlyOnTheArmedTrackAndNotForLearnedButtons) {
  Rig r;
  r.text(R"({"type":"tracks","tracks":[{"id":"a","program":16,"volume":1}]})");
  r.midi(0x90, 60, 100);
  r.run(128);
  EXPECT_EQ(r.s.core->active_synth_voices(), 0u);
  EXPECT_NE(r.events().find("\"played\":false"), std::string::npos);

  r.text(R"({"type":"arm","trackId":"a"})");
  // 144 is 0x90, so the button is pitch 62 on the first channel; it is matched on status and pitch
  // together.
  r.text(R"({"type":"midiButtons","notes":[[144,62]]})");
  r.midi(0x90, 62, 100);  // a learned transport button
  r.run(128);
  EXPECT_EQ(r.s.core->active_synth_voices(), 0u);
  EXPECT_NE(r.events().find("\"played\":false"), std::string::npos);

  // 0x91 is another channel. Notes go to the armed track whatever their channel, which matters
  // only when matching buttons.
  r.midi(0x91, 60, 100);
  r.run(128);
  EXPECT_GT(r.s.core->active_synth_voices(), 0u);
  EXPECT_NE(r.events().find("\"data\":[145,60,100],\"wall\":1.5,\"played\":true"), std::string::npos);
}

TEST(Output, PedalUpReleasesTheSustainedPitches) {
  Rig r;
  r.text(R"({"type":"tracks","tracks":[{"id":"a","program":0,"volume":1}]})");
  r.text(R"({"type":"arm","trackId":"a"})");
  r.midi(0xB0, 64, 127);
  // Each note is let go while the pedal is down, so its pitch is put on the sustained list instead
  // of being released.
  for (uint8_t p : {60, 64, 67}) {
    r.midi(0x90, p, 90);
    r.midi(0x80, p, 0);
  }
  r.run(128);
  EXPECT_EQ(r.s.core->sustained, (std::vector<uint32_t>{60, 64, 67}));
  // Pedal up empties the list from its back, sending a note off for each pitch.
  r.midi(0xB0, 64, 0);
  r.run(128);
  EXPECT_TRUE(r.s.core->sustained.empty());
}

TEST(Output, BounceSendsEachCapEventBeforeItsChunk) {
  Rig r;
  r.text(R"({"type":"tracks","tracks":[{"id":"a","program":16}]})");
  r.text(R"({"type":"load","tracks":[{"id":"a","program":16,"notes":[0,0.4,69,100]}]})");
  r.text(R"({"type":"bounce","fromSec":0,"toSec":0.5,"tail":0})");
  std::vector<std::string> order;
  // The count is bounded so that a bounce that never ends fails the checks below instead of
  // hanging the test.
  for (int i = 0; i < 400 && order.size() < 100; i++) {
    r.run(128);
    while (auto it = r.ui_rx.try_recv()) {
      if (auto* t = std::get_if<ui::Text>(&*it)) {
        // One text can announce several chunks, so every cap in it is recorded, not just the
        // first.
        size_t p = 0;
        while ((p = t->text.find("\"type\":\"cap\"", p)) != std::string::npos) order.push_back("cap"), p++;
        if (t->text.find("\"type\":\"bounced\"") != std::string::npos) order.push_back("bounced");
      } else {
        auto& c = std::get<ui::Capture>(*it);
        EXPECT_GE(c.samples.size(), c.frames * 2);
        order.push_back("chunk");
      }
    }
    // Once the bounce is over, the last group may still be owed its chunks, so the loop also waits
    // until a chunk was the last thing read.
    if (!order.empty() && order.back() == "chunk" && !r.s.core->bounce) break;
  }
  ASSERT_GE(order.size(), 4u);
  size_t caps = 0, chunks = 0;
  for (auto& o : order) {
    if (o == "cap") caps++;
    if (o == "chunk") {
      chunks++;
      // Checked at every chunk, because equal totals at the end would also hold if a chunk had
      // overtaken its cap.
      EXPECT_LE(chunks, caps) << "a chunk went out before its cap event";
    }
  }
  EXPECT_EQ(caps, chunks);
  EXPECT_FALSE(r.s.core->bounce);
}

// The cap events of one text line by line: i, frames, songTime, dropped.
struct CapLine {
  double i, frames, song_time, dropped;
};
std::vector<CapLine> cap_lines(const std::string& text) {
  std::vector<CapLine> out;
  // Reads the number right after the key; a missing key gives -1.
  auto num = [](const std::string& line, const char* key) {
    size_t p = line.find(key);
    return p == std::string::npos ? -1.0 : std::strtod(line.c_str() + p + std::strlen(key), nullptr);
  };
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    std::string line = text.substr(start, end - start);
    if (line.find("\"type\":\"cap\"") != std::string::npos)
      out.push_back({num(line, "\"i\":"), num(line, "\"frames\":"), num(line, "\"songTime\":"), num(line, "\"dropped\":")});
    // A last line without a newline ends the loop after it has been read.
    start = end == std::string::npos ? text.size() : end + 1;
  }
  return out;
}

TEST(Output, ACapAndItsChunkGoTogetherOrWaitTogetherWhenTheQueueIsFull) {
  // A queue that takes a send only while it is empty, read now and then as
  // a busy page would, with one long stall: the capture pool runs dry.
  Rig r(2, 48000, true, /*ui_limit=*/1);
  std::shared_ptr<io::InputRing> ring;
  r.tx.send(AudioCmd{cmd::Input{r.reader(2, &ring)}});
  // The input counts its frames, so each chunk's audio tells when it was
  // recorded.
  uint64_t frame = 0;
  auto feed = [&] {
    // 2410 blocks make 308480 frames, so values stay below 0.31, where a float still tells steps
    // of a millionth apart and rounding gives the frame number back.
    for (int i = 0; i < 128; i++, frame++) ring->push_frame(float(frame) * 1e-6f, 0.0f);
  };
  // The reader starts in the second round, when 256 frames wait. From then on each callback reads
  // as many frames as were fed and one block stays behind, so the recording begins with live
  // input.
  for (int i = 0; i < 10; i++) feed(), r.run(128);
  r.text(R"({"type":"capture","on":true})");
  r.text(R"({"type":"play","fromSec":0})");

  struct Pair {
    CapLine cap;
    std::vector<float> audio;
    uint64_t frames;
  };
  std::vector<Pair> pairs;
  std::vector<CapLine> waiting;  // caps of the last text whose chunks are owed
  // Each chunk is paired with the oldest cap still owed. Its buffer goes back as a Recycle
  // command, so the capture pool refills only as fast as this reader reads.
  auto read = [&] {
    while (auto it = r.ui_rx.try_recv()) {
      if (auto* t = std::get_if<ui::Text>(&*it)) {
        ASSERT_TRUE(waiting.empty()) << "a text came before the chunks of the caps ahead of it";
        waiting = cap_lines(t->text);
        for (size_t k = 0; k < waiting.size(); k++) ASSERT_EQ(waiting[k].i, double(k)) << "caps are numbered in their text";
      } else {
        auto& c = std::get<ui::Capture>(*it);
        ASSERT_FALSE(waiting.empty()) << "a chunk came without its cap";
        pairs.push_back({waiting.front(), c.samples, c.frames});
        waiting.erase(waiting.begin());
        r.tx.send(AudioCmd{cmd::Recycle{std::move(c.samples)}});
      }
    }
  };
  for (int i = 0; i < 2400; i++) {
    feed();
    r.run(128);
    // The stall lasts 1100 callbacks, 140800 frames. Twelve pool buffers of at most 8192 stereo
    // frames hold 98304, so the capture must run out of buffers and drop frames.
    bool stalled = i >= 300 && i < 1400;
    if (!stalled && i % 3 == 0) read();
    // An ASSERT inside the lambda leaves only the lambda, so the test has to stop itself.
    if (HasFatalFailure()) return;
  }
  read();
  ASSERT_TRUE(waiting.empty());
  ASSERT_GE(pairs.size(), 20u);

  const double R = 48000;
  double offset = 0;
  for (size_t k = 0; k < pairs.size(); k++) {
    const Pair& p = pairs[k];
    ASSERT_EQ(p.cap.frames, double(p.frames)) << k;
    // The recorded frame at the chunk's start lies a fixed distance from its
    // song time: a chunk paired with another cap is off by whole chunks.
    double at = std::round(double(p.audio[0]) * 1e6) - std::round(p.cap.song_time * R);
    // Input ran before the song began, so the distance is not expected to be zero. The first chunk
    // sets it and later ones must keep it, even across dropped frames, since input and song move
    // on together.
    if (k == 0) offset = at;
    ASSERT_EQ(at, offset) << "chunk " << k << " carries another cap's audio";
    if (k == 0) continue;
    // Frames lost between two chunks are the rise in their dropped counts.
    const Pair& q = pairs[k - 1];
    // Song frames between the two starts, less the frames the earlier chunk holds. A chunk of 4096
    // frames followed by one starting 5120 frames later leaves a gap of 1024.
    double gap = std::round((p.cap.song_time - q.cap.song_time) * R) - q.cap.frames;
    EXPECT_EQ(gap, p.cap.dropped - q.cap.dropped) << k;
  }
  EXPECT_GT(pairs.back().cap.dropped, 0) << "the stall was to run the pool dry";
}

TEST(Output, ABounceHeldBackPastThePoolsSizeIsGivenUpWholeAndCancelled) {
  // Nobody reads: the bounce's chunks would pile up without end.
  Rig r(2, 48000, true, /*ui_limit=*/1);
  r.play_note();
  // A minute of song, so that the bounce outlasts the pool by far.
  r.text(R"({"type":"load","tracks":[{"id":"a","program":16,"notes":[0,60,69,100]}]})");
  r.text(R"({"type":"bounce","fromSec":0,"toSec":60,"tail":0})");
  r.run(128);
  ASSERT_TRUE(r.s.core->bounce);
  // While the queue is full, each callback puts its group back into the core, so chunks gather
  // there until they outnumber the pool and send_events gives the bounce up.
  for (int i = 0; i < 1000 && r.s.core->bounce; i++) r.run(128);
  ASSERT_FALSE(r.s.core->bounce);
  EXPECT_LE(r.s.core->captured.size(), kChunkPool);
  std::string text;
  size_t caps = 0, chunks = 0;
  auto read = [&] {
    while (auto it = r.ui_rx.try_recv()) {
      if (auto* t = std::get_if<ui::Text>(&*it)) {
        EXPECT_EQ(caps, chunks) << "every cap ahead of this text got its chunk";
        caps += cap_lines(t->text).size();
        text += t->text;
      } else {
        chunks++;
        EXPECT_LE(chunks, caps);
        r.tx.send(AudioCmd{cmd::Recycle{std::move(std::get<ui::Capture>(*it).samples)}});
      }
    }
  };
  // Reading makes room in the queue. The cancelled event comes after the held group was dropped,
  // so it can leave only with a callback that follows this read.
  read();
  r.run(128);
  read();
  EXPECT_EQ(caps, chunks);
  EXPECT_NE(text.find("{\"type\":\"bounced\",\"cancelled\":true}"), std::string::npos) << text;
  // The cancelled event has no frames key after its type, so this text would mean a completed
  // bounce.
  EXPECT_EQ(text.find("\"type\":\"bounced\",\"frames\""), std::string::npos) << "the bounce did not run to its end";
  // The second read queued its buffers as Recycle commands, and they reach the pool only when a
  // callback applies them.
  r.run(128);
  EXPECT_EQ(r.s.core->cap_pool.size(), kChunkPool) << "the buffers came back";
}

TEST(Output, WithNoPageReadingNothingPilesUp) {
  Rig r(2, 48000, /*attached=*/false);
  r.play_note();
  r.text(R"({"type":"bounce","fromSec":0,"toSec":0.5,"tail":0})");
  for (int i = 0; i < 50; i++) r.run(128);
  // An unattached sender makes send_events clear the text and recycle the chunks in the same
  // callback, so neither the queue nor the core gathers anything.
  EXPECT_FALSE(r.ui_rx.try_recv());
  EXPECT_EQ(r.s.core->cap_pool.size(), kChunkPool) << "chunks went back to the pool";
}

TEST(Output, SteadyCallbacksAllocateNothing) {
  // Detached because each send to a reading page links a queue node, which allocates.
  Rig r(2, 48000, /*attached=*/false);
  std::shared_ptr<io::InputRing> ring;
  r.tx.send(AudioCmd{cmd::Input{r.reader(2, &ring)}});
  r.play_note();
  // These callbacks take in the queued commands, which may allocate, before the count is read.
  for (int i = 0; i < 10; i++) {
    fill(*ring, 128);
    r.run(128);
  }
  std::vector<float> buf(256);
  size_t before = alloc::count();
  for (int i = 0; i < 400; i++) {  // over a second: latency reports included
    fill(*ring, 128);
    // Called directly with a buffer made before the count, so only the callback and the ring are
    // measured.
    output_callback(r.s, buf.data(), buf.size(), 1.0, 1.001);
  }
  EXPECT_EQ(alloc::count(), before);
}

TEST(Output, ResetMakesAFreshCoreAndKeepsTheInput) {
  Rig r;
  std::shared_ptr<io::InputRing> ring;
  r.tx.send(AudioCmd{cmd::Input{r.reader(2, &ring)}});
  r.text(R"({"type":"tracks","tracks":[{"id":"a"}]})");
  r.run(128);
  EXPECT_FALSE(r.s.core->track_index.empty());
  // Reset replaces the core alone. The reader belongs to OutputState, so recording goes on across
  // it, while the tracks are gone.
  r.tx.send(AudioCmd{cmd::Reset{}});
  r.run(128);
  EXPECT_TRUE(r.s.core->track_index.empty());
  EXPECT_TRUE(r.s.input);
  // An Input command without a reader detaches the input.
  r.tx.send(AudioCmd{cmd::Input{}});
  r.run(128);
  EXPECT_FALSE(r.s.input);
  EXPECT_EQ(r.s.core->input_channels, 0u);
}

// Counts living objects through the caller's integer, so a test can see when the core destroys
// one.
struct CountingPlugin : HostedPlugin {
  int* alive;
  explicit CountingPlugin(int* a) : alive(a) { ++*alive; }
  ~CountingPlugin() override { --*alive; }
  void process(float*, float*, uint32_t, const NoteEvent*, uint32_t, bool, double, double, float) override {}
};

TEST(Output, PluginAddReplacesAndRemoveDrops) {
  Rig r;
  int alive = 0;
  r.tx.send(AudioCmd{cmd::PluginAdd{"d1", std::make_unique<CountingPlugin>(&alive)}});
  r.tx.send(AudioCmd{cmd::PluginAdd{"d1", std::make_unique<CountingPlugin>(&alive)}});
  r.run(128);
  // Both adds were applied in one callback; the second took over the id and destroyed the first
  // plug-in.
  EXPECT_EQ(alive, 1);
  EXPECT_EQ(r.s.core->hosted.size(), 1u);
  // Removing an id that is not hosted does nothing.
  r.tx.send(AudioCmd{cmd::PluginRemove{"nothing"}});
  r.tx.send(AudioCmd{cmd::PluginRemove{"d1"}});
  r.run(128);
  EXPECT_EQ(alive, 0);
}

// The left channel's peak over `blocks` blocks of a held note, with the
// gain module on the master chain at `gain` (none when negative).
float peak_through_module(float gain) {
  Rig r;
  r.s.make_host = [] { return std::make_unique<ModuleHost>(48000); };
  // The factory is used only when a core is made, and the constructor has already made one, so a
  // Reset is needed to get the module host.
  r.tx.send(AudioCmd{cmd::Reset{}});
  std::string master;
  if (gain >= 0) {
    auto bytes = wasmrt::ReadFile(std::string(MARBULON_ENGINE_WAT_DIR) + "/gain.wasm");
    // A file that cannot be read is passed on as no bytes, which leaves the check on the loaded
    // module to judge the result.
    auto m = load_module(std::make_shared<wasmrt::Runtime>(kModulePages), bytes ? *bytes : std::vector<uint8_t>{});
    EXPECT_TRUE(m.has_value());
    if (!m) return -1;
    cmd::Modules mods;
    mods.instances.push_back(std::move(*m));
    // The name is what a device's mod refers to, and id 0 is the first instance handed over.
    mods.text = R"({"list":[{"enable":true,"id":0,"meter":true,"name":"g","reset":true}],"meterKinds":[],"type":"modules"})";
    r.tx.send(AudioCmd{std::move(mods)});
    master = R"(,"master":[{"id":"G","kind":0,"mod":"g","enabled":true,"params":[[0,)" + std::to_string(gain) + "]]}]";
  }
  // Queued after the Modules command because the master device names a module that the host must
  // already have.
  r.text(R"({"type":"tracks","tracks":[{"id":"a","program":16,"volume":1}])" + master + "}");
  r.text(R"({"type":"load","tracks":[{"id":"a","program":16,"notes":[0,3,69,100]}]})");
  r.text(R"({"type":"play","fromSec":0})");
  float peak = 0;
  for (int i = 0; i < 40; i++) {
    r.run(128);
    for (size_t k = 0; k < r.buf.size(); k += 2) peak = std::max(peak, std::fabs(r.buf[k]));
  }
  return peak;
}

TEST(Output, AModuleDeviceFromModulesShapesTheOutput) {
  float dry = peak_through_module(-1);
  ASSERT_GT(dry, 0.001f);
  // Measured against the dry peak, so the test does not depend on how loud the synth is: a gain of
  // 0.25 must give a quarter of it.
  EXPECT_NEAR(peak_through_module(1.0f) / dry, 1.0f, 0.01f);
  EXPECT_NEAR(peak_through_module(0.25f) / dry, 0.25f, 0.01f);
}

TEST(Output, AModuleThatNeverReturnsSilencesOnlyItsOwnTrack) {
  Rig r;
  r.s.make_host = [] { return std::make_unique<ModuleHost>(48000); };
  r.tx.send(AudioCmd{cmd::Reset{}});
  auto bytes = wasmrt::ReadFile(std::string(MARBULON_ENGINE_WAT_DIR) + "/gain.wasm");
  auto m = load_module(std::make_shared<wasmrt::Runtime>(kModulePages), bytes ? *bytes : std::vector<uint8_t>{});
  ASSERT_TRUE(m.has_value());
  cmd::Modules mods;
  mods.instances.push_back(std::move(*m));
  mods.text = R"({"list":[{"enable":true,"id":0,"meter":true,"name":"g","reset":true}],"meterKinds":[],"type":"modules"})";
  r.tx.send(AudioCmd{std::move(mods)});
  // Track a's module loops for ever in process (gain -2); track b is dry.
  r.text(R"({"type":"tracks","tracks":[{"id":"a","program":16,"volume":1,)"
         R"("chain":[{"id":"G","kind":0,"mod":"g","enabled":true,"params":[[0,-2]]}]},{"id":"b","program":16,"volume":1}]})");
  r.text(R"({"type":"load","tracks":[{"id":"a","program":16,"notes":[0,3,69,100]},{"id":"b","program":16,"notes":[0,3,57,100]}]})");
  r.text(R"({"type":"play","fromSec":0})");
  float peak = 0;
  for (int i = 0; i < 40; i++) {
    r.run(128);
    for (size_t k = 0; k < r.buf.size(); k += 2) peak = std::max(peak, std::fabs(r.buf[k]));
  }
  auto* host = dynamic_cast<ModuleHost*>(r.s.core->host.get());
  ASSERT_NE(host, nullptr);
  // Shows that the looping module really ran and was stopped; a sounding track b alone would not
  // prove that.
  EXPECT_TRUE(host->stopped(0));
  EXPECT_GT(peak, 0.001f) << "track b still sounds";
}

// Both channels of 40 blocks of a held note through the 22 kinds in series
// on one track, built as the page sends them: all devices of one module
// (`one`), or each of a module of its own. The core creates them one after
// another on the audio thread, each create growing its module's memory.
struct EveryKind {
  std::vector<float> out;
  size_t devices = 0;
  bool stopped = false;
};
EveryKind through_every_kind(const std::vector<uint8_t>& bytes, bool one) {
  Rig r;
  // The creates' own deadline is the wall's 5 ms; this thread is no audio
  // thread and may wait longer than that for a processor on a crowded
  // machine. That the runtime's growth is not charged to a create is
  // ModuleHost's own test.
  r.s.make_host = [] { return std::make_unique<ModuleHost>(48000, 10'000'000'000); };
  r.tx.send(AudioCmd{cmd::Reset{}});
  auto rt = std::make_shared<wasmrt::Runtime>(kModulePages);
  cmd::Modules mods;
  std::string list, chain;
  for (uint32_t k = 0; k < dsp::kNumKinds; k++) {
    std::string name = one ? "fx" : "fx" + std::to_string(k);
    // With one module, only the first round loads it and all later devices share the name fx.
    // Otherwise each round loads a fresh instance as fx0, fx1 and so on.
    if (k == 0 || !one) {
      auto m = load_module(rt, bytes);
      EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().message());
      if (!m) return {};
      // The id is the number of instances so far, so this must come before the instance is added.
      list += std::string(list.empty() ? "" : ",") + R"({"enable":)" + (m->set_enabled >= 0 ? "true" : "false") +
              R"(,"id":)" + std::to_string(mods.instances.size()) + R"(,"meter":)" + (m->meter >= 0 ? "true" : "false") +
              R"(,"name":")" + name + R"(","reset":)" + (m->reset >= 0 ? "true" : "false") + "}";
      mods.instances.push_back(std::move(*m));
    }
    chain += std::string(chain.empty() ? "" : ",") + R"({"id":"d)" + std::to_string(k) + R"(","kind":)" +
             std::to_string(k) + R"(,"mod":")" + name + R"(","enabled":true})";
  }
  mods.text = R"({"list":[)" + list + R"(],"meterKinds":[],"type":"modules"})";
  r.tx.send(AudioCmd{std::move(mods)});
  r.text(R"({"type":"tracks","tracks":[{"id":"a","program":16,"volume":1,"chain":[)" + chain + "]}]}");
  r.text(R"({"type":"load","tracks":[{"id":"a","program":16,"notes":[0,3,69,100]}]})");
  r.text(R"({"type":"play","fromSec":0})");
  EveryKind e;
  for (int i = 0; i < 40; i++) {
    r.run(128);
    e.out.insert(e.out.end(), r.buf.begin(), r.buf.end());
  }
  auto* host = dynamic_cast<ModuleHost*>(r.s.core->host.get());
  EXPECT_NE(host, nullptr);
  // The null test matters because EXPECT_NE reports a missing host but lets the function run on.
  for (uint32_t m = 0; host && m < host->size(); m++) e.stopped = e.stopped || host->stopped(m);
  if (auto* t = r.s.core->track_at(r.s.core->track_index.at("a"))) e.devices = t->chain.size();
  return e;
}

TEST(Output, EveryKindAsDevicesOfOneModuleSoundsAsInModulesOfTheirOwn) {
  auto bytes = wasmrt::ReadFile(std::string(MARBULON_WASM_DIR) + "/dsp_scalar.wasm");
  if (!bytes) GTEST_SKIP() << "this build makes no WebAssembly modules";
  // The interpreter runs these creates far slower than the deadline allows.
  if (!wasmrt::FindToolchain().ok) GTEST_SKIP() << "no compiler tools: " << wasmrt::FindToolchain().why;
  EveryKind apart = through_every_kind(*bytes, false);
  EveryKind one = through_every_kind(*bytes, true);
  // Equal outputs prove nothing if both are silent or a chain is short, so the device count, the
  // stopped flag and the peak are checked first.
  for (const EveryKind* e : {&apart, &one}) {
    EXPECT_EQ(e->devices, dsp::kNumKinds);
    EXPECT_FALSE(e->stopped);
  }
  float peak = 0;
  for (float v : one.out) peak = std::max(peak, std::fabs(v));
  EXPECT_GT(peak, 0.001f);
  // Compared exactly, since devices sharing one memory must not disturb each other at all. A NaN
  // in either output fails too, as it equals nothing.
  EXPECT_TRUE(one.out == apart.out) << "the same chain, the same bits";
}

TEST(Output, WallClockIsSecondsSince1970) {
  double a = wall_clock();
  // The bounds rule out a count in milliseconds, which would be far too large, and a clock
  // counting from boot, which would be far too small.
  EXPECT_GT(a, 1.7e9);
  EXPECT_LT(a, 4e9);
  EXPECT_GE(wall_clock(), a);
}

}  // namespace
}  // namespace marbulon::engine::native
