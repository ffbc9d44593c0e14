/*
 * Drives the host side against a scripted fake plug-in, whose Script both sets what the plug-in
 * answers and records what it was asked. The tests cover class listing, the errors and call order
 * of instantiation and teardown, state restore, and then single blocks: notes, parameter changes,
 * time and allocation. Most of them compare the recorded log or captured data with exact values,
 * so a change in the order of calls shows up here. The count of live objects shows whether
 * anything was left unreleased.
 */
#include "engine/src/vst3host/instance.h"

#include <gtest/gtest.h>

#include <cmath>

#include "dsp/alloc_count_for_test.h"
#include "engine/src/vst3host/fake_plugin_for_test.h"

namespace marbulon::engine::vst3 {
namespace {

using testing::Script;

// Upper case on purpose: instantiate compares this text with what tuid_hex produces.
const std::string kId = "00112233445566778899AABBCCDDEEFF";

// On failure this records the error text and returns null, so callers assert the pointer before
// using it. The Script must outlive the returned instance, whose teardown still writes to it.
std::unique_ptr<Vst3Instance> make(Script& s, double rate = 48000, int32_t max_block = 128) {
  auto r = Vst3Instance::instantiate(testing::fake_bundle(&s), kId, rate, max_block);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return r ? std::move(*r) : nullptr;
}

TEST(Vst3Classes, ListsAudioModulesWithTheirTexts) {
  Script s;
  // The empty vendor makes audio_classes ask the factory for one, which gives "Fake Audio" below.
  s.classes = {{kId, "Audio Module Class", "Synth", "", "Instrument|Synth"},
               {"FF000000000000000000000000000001", "Component Controller Class", "Ctl"},
               {"0A000000000000000000000000000002", "Audio Module Class", "Keys", "Own", "Fx|Instrument Rack"},
               {"0B000000000000000000000000000003", "Audio Module Class", "Third", "V", "Fx|Instrument"}};
  Script::Class longest{"0C000000000000000000000000000004"};
  // 70 characters overfill the 64-byte name field, so c_string has to stop at the size it was
  // given.
  longest.name = std::string(70, 'n');  // no 0 in the field
  s.classes.push_back(longest);
  auto bundle = testing::fake_bundle(&s);
  auto classes = audio_classes(bundle->factory.get());
  // Five classes go in and four come out: the controller class is filtered, so "Keys" moves up to
  // index 1.
  ASSERT_EQ(classes.size(), 4u);
  EXPECT_EQ(classes[0].id, kId);
  EXPECT_EQ(classes[0].vendor, "Fake Audio");  // from the factory
  EXPECT_TRUE(classes[0].instrument);
  EXPECT_EQ(classes[0].version, "1.0.0");
  EXPECT_EQ(classes[1].vendor, "Own");
  EXPECT_FALSE(classes[1].instrument);  // "Instrument Rack" is another part
  EXPECT_TRUE(classes[2].instrument);
  EXPECT_EQ(classes[3].name, std::string(64, 'n'));

  // A first-version factory: name and category only, the vendor from the factory.
  s.factory2 = false;
  // Without the second interface there are no subcategories either, so the instrument flag turns
  // false for a class that had it above.
  classes = audio_classes(bundle->factory.get());
  ASSERT_EQ(classes.size(), 4u);
  EXPECT_EQ(classes[1].vendor, "Fake Audio");
  EXPECT_EQ(classes[0].subcategories, "");
  EXPECT_FALSE(classes[0].instrument);
  // Bytes from 0x80 up are negative where char is signed; AB and FF check that both digits still
  // come out right.
  const char raw[16] = {1, char(0xab), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, char(0xff)};
  EXPECT_EQ(tuid_hex(raw), "01AB00000000000000000000000000FF");
}

TEST(Vst3Instantiate, ErrorsInTheirOrder) {
  // The cases follow the order of the checks in instantiate, and each script breaks one step, so
  // the message shows which check stopped it. The lower-case id is valid hexadecimal but fails the
  // text comparison.
  struct Case {
    const char* what;
    void (*script)(Script&);
    std::string id;
    const char* error;
  } cases[] = {
      {"short id", [](Script&) {}, kId.substr(1), "bad class id"},
      {"long id", [](Script&) {}, kId + "0", "bad class id"},
      {"not hex", [](Script&) {}, "G" + kId.substr(1), "bad class id"},
      {"lower case", [](Script&) {}, "00112233445566778899aabbccddeeff", "no such plugin in this bundle"},
      {"a controller's class", [](Script& s) { s.classes[0].category = "Component Controller Class"; }, kId,
       "no such plugin in this bundle"},
      {"no component", [](Script& s) { s.create_component = false; }, kId, "the plugin didn't create its component"},
      {"init", [](Script& s) { s.initialize = kResultFalse; }, kId, "the plugin didn't initialize"},
      {"processor", [](Script& s) { s.processor = false; }, kId, "the plugin has no audio processor"},
      {"outputs", [](Script& s) { s.audio_out = 0; }, kId, "the plugin has no audio output"},
      {"setup", [](Script& s) { s.setup = kResultFalse; }, kId, "the plugin refused the processing setup"},
      {"activate", [](Script& s) { s.activate = kInvalidArgument; }, kId, "the plugin didn't activate"},
  };
  for (auto& c : cases) {
    Script s;
    c.script(s);
    {
      // The result and the bundle die at the end of this inner scope, before the live count is
      // read.
      auto r = Vst3Instance::instantiate(testing::fake_bundle(&s), c.id, 48000, 128);
      ASSERT_FALSE(r.has_value()) << c.what;
      EXPECT_EQ(r.error().message(), c.error) << c.what;
    }
    EXPECT_EQ(s.live.load(), 0) << c.what << ": nothing is left behind";
  }
}

TEST(Vst3Instantiate, AFailureAfterWiringUndoesItInTeardownOrder) {
  Script s;
  // Setup is refused after the controller has been wired but before activation. The log therefore
  // holds the full unwiring and no setActive(false), and each call stands there once although the
  // destructor runs unwire again.
  s.setup = kResultFalse;
  auto r = Vst3Instance::instantiate(testing::fake_bundle(&s), kId, 48000, 128);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(s.log_from("processor.setupProcessing"),
            (std::vector<std::string>{"processor.setupProcessing 128 48000", "component.disconnect",
                                      "controller.disconnect", "controller.setComponentHandler(null)",
                                      "controller.terminate", "component.terminate"}));
  EXPECT_EQ(s.live.load(), 0);
}

TEST(Vst3Instantiate, WiresASeparateControllerAndTearsDownInOrder) {
  Script s;
  s.latency = 64;
  // Two buses of each kind, so that the log shows bus 0 switched on and bus 1 off.
  s.audio_in = 2;
  s.event_in = 2;
  {
    auto in = make(s);
    ASSERT_TRUE(in);
    // The full order matters: the handler is set before the halves are connected, the controller
    // receives the component's state after that, and buses are arranged and activated before
    // setup.
    EXPECT_EQ(s.log, (std::vector<std::string>{
                         "factory.createInstance component", "component.initialize",
                         "component.getControllerClassId", "factory.createInstance controller",
                         "controller.initialize", "controller.setComponentHandler", "component.connect",
                         "controller.connect", "component.getState", "controller.setComponentState",
                         "processor.setBusArrangements 2 1", "component.activateBus audio in 0 on",
                         "component.activateBus audio in 1 off", "component.activateBus audio out 0 on",
                         "component.activateBus event in 0 on", "component.activateBus event in 1 off",
                         "processor.setupProcessing 128 48000", "component.setActive(true)"}));
    EXPECT_EQ(s.got_controller_component_state, s.component_state);
    EXPECT_EQ(in->latency(), 64u);
    EXPECT_EQ(in->input_channels(), 2);
    // Clearing the log leaves just the first block and the teardown for the comparison after the
    // scope, where the instance is destroyed.
    s.log.clear();
    float l[4] = {}, r[4] = {};
    in->process(l, r, 4, nullptr, 0, false, 120, 0, 0);
  }
  EXPECT_EQ(s.log, (std::vector<std::string>{"processor.setProcessing(true)", "processor.setProcessing(false)",
                                             "component.setActive(false)", "component.disconnect",
                                             "controller.disconnect", "controller.setComponentHandler(null)",
                                             "controller.terminate", "component.terminate"}));
  EXPECT_EQ(s.live.load(), 0);
}

TEST(Vst3Instantiate, BuiltInOrMissingControllersAndChannelCounts) {
  {
    Script s;
    s.builtin_controller = true;
    // An empty speaker mask has no bits to count, and the count is raised to 1.
    s.out_arrangement = 0;  // no speakers: one channel
    auto in = make(s);
    ASSERT_TRUE(in);
    EXPECT_TRUE(in->controller());
    EXPECT_EQ(in->output_channels(), 1);
    // Built in: no connection, and no terminate of its own at the end.
    for (auto& e : s.log) EXPECT_NE(e, "component.connect");
    // Destroyed by hand here, so that the teardown's calls are in the log before it is searched.
    in.reset();
    for (auto& e : s.log) EXPECT_NE(e, "controller.terminate");
    EXPECT_EQ(s.live.load(), 0);
  }
  {
    Script s;
    s.separate_controller = false;
    // When the arrangement can't be read, the output count falls back to 2. The input stays at 0
    // because with no bus the plug-in isn't asked.
    s.get_arrangement = kResultFalse;  // two channels then
    s.audio_in = 0;
    auto in = make(s);
    ASSERT_TRUE(in);
    EXPECT_FALSE(in->controller());
    EXPECT_FALSE(in->has_editor());
    EXPECT_EQ(in->input_channels(), 0);
    EXPECT_EQ(in->output_channels(), 2);
  }
  {
    Script s;
    s.controller_initialize = kResultFalse;  // released; the plug-in runs without one
    s.controller_point = false;
    auto in = make(s);
    ASSERT_TRUE(in);
    EXPECT_FALSE(in->controller());
  }
  {
    Script s;
    s.view = true;
    auto in = make(s);
    EXPECT_TRUE(in->has_editor());
    // The view is created once and dropped again, with no logged call after its creation.
    EXPECT_EQ(s.log.back(), "controller.createView editor");
  }
}

// The length is passed apart from the bytes so that a test can make it disagree with them. It is
// written low byte first: 3 becomes 3 followed by seven zeros.
std::vector<uint8_t> blob(std::vector<uint8_t> comp, std::vector<uint8_t> rest, uint64_t len) {
  std::vector<uint8_t> b = {'T', 'V', 'V', '3'};
  for (int i = 0; i < 8; i++) b.push_back(uint8_t(len >> (8 * i)));
  b.insert(b.end(), comp.begin(), comp.end());
  b.insert(b.end(), rest.begin(), rest.end());
  return b;
}

TEST(Vst3State, RestoreTheBlob) {
  Script s;
  auto in = make(s);
  ASSERT_TRUE(in);
  struct Case {
    std::vector<uint8_t> b;
    const char* error;  // null: restored
  } cases[] = {
      {std::vector<uint8_t>(11, 'T'), "not a Marbulon plugin state"},
      {{'T', 'V', 'V', '2', 0, 0, 0, 0, 0, 0, 0, 0}, "not a Marbulon plugin state"},
      {blob({1, 2}, {}, 3), "state cut short"},
      {blob({1, 2}, {}, ~uint64_t(0) - 5), "state cut short"},
      {blob({4, 5}, {}, 2), nullptr},
      {blob({6}, {7, 8}, 1), nullptr},
  };
  for (auto& c : cases) {
    s.log.clear();
    s.got_controller_state.clear();
    auto st = restore_state(in->component(), in->controller(), c.b);
    if (c.error) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.error);
      // Both kinds of bad blob are refused before the plug-in is called, so its present state
      // stays as it was.
      EXPECT_TRUE(s.log.empty());
    } else {
      EXPECT_TRUE(st);
    }
  }
  // The last two: L equal to what is there calls no controller setState.
  EXPECT_EQ(s.got_component_state, (std::vector<uint8_t>{6}));
  EXPECT_EQ(s.got_controller_component_state, (std::vector<uint8_t>{6}));
  EXPECT_EQ(s.got_controller_state, (std::vector<uint8_t>{7, 8}));
  s.log.clear();
  EXPECT_TRUE(restore_state(in->component(), in->controller(), blob({4, 5}, {}, 2)));
  EXPECT_EQ(s.log, (std::vector<std::string>{"component.setState", "controller.setComponentState"}));
  // Once the component refuses, the controller must see neither the component state nor its own
  // part, here the byte 9.
  s.set_state = kResultFalse;
  s.log.clear();
  auto refused = restore_state(in->component(), in->controller(), blob({4, 5}, {9}, 2));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "the plugin refused its state");
  EXPECT_EQ(s.log, std::vector<std::string>{"component.setState"});
}

// Members are destroyed in reverse order, so in goes before s, and the teardown can still write to
// the script.
struct Blocks : ::testing::Test {
  Script s;
  std::unique_ptr<Vst3Instance> in;
  std::vector<float> l, r;
  void SetUp() override {
    s.midi_mapping = true;
    s.bend_param = 77;
    in = make(s);
    ASSERT_TRUE(in);
  }
  void block(uint32_t n, std::vector<NoteEvent> ev = {}, float bend = 0, double tempo = 120, double pos = 0,
             bool playing = true) {
    l.assign(n, 0);
    r.assign(n, 0);
    // Each frame has its own value, with opposite signs left and right, so scaled, untouched and
    // swapped frames can be told apart.
    for (uint32_t i = 0; i < n; i++) l[i] = float(i), r[i] = -float(i);
    in->process(l.data(), r.data(), n, ev.data(), uint32_t(ev.size()), playing, tempo, pos, bend);
  }
};

TEST_F(Blocks, FramesPastTheMaximumAreLeftAlone) {
  block(200);
  EXPECT_EQ(s.num_samples, 128);
  // The fake doubles the left side and triples the right, so the last processed frame gives 254
  // and -381. Frame 128 still holds its own index.
  EXPECT_EQ(l[127], 2.0f * 127);
  EXPECT_EQ(r[127], 3.0f * -127);
  EXPECT_EQ(l[128], 128.0f);
  EXPECT_EQ(r[199], -199.0f);
  EXPECT_EQ(in->samples_processed(), 128);
}

TEST_F(Blocks, NotesAreClampedIntoTheBlockAndNoteOffsCarryNoVelocity) {
  // The fields are offset, velocity, key and on. The note-off's 0.9 must not reach the plug-in,
  // which is sent 0.
  block(128, {{-5, 0.5f, 60, 1}, {64, 0.9f, 61, 0}, {500, 0.25f, 62, 1}});
  ASSERT_EQ(s.events().size(), 3u);
  EXPECT_EQ(s.events()[0].sampleOffset, 0);
  EXPECT_EQ(s.events()[0].type, kNoteOnEvent);
  EXPECT_EQ(s.events()[0].noteOn.pitch, 60);
  EXPECT_EQ(s.events()[0].noteOn.velocity, 0.5f);
  EXPECT_EQ(s.events()[0].noteOn.noteId, -1);
  EXPECT_EQ(s.events()[1].type, kNoteOffEvent);
  EXPECT_EQ(s.events()[1].noteOff.velocity, 0.0f);
  EXPECT_EQ(s.events()[1].noteOff.noteId, -1);
  EXPECT_EQ(s.events()[2].sampleOffset, 127);
  std::vector<NoteEvent> many(600, NoteEvent{1, 1.0f, 40, 1});
  block(128, many);
  // 600 notes are offered and the event list takes 512; process stops adding at the first refusal.
  EXPECT_EQ(s.events().size(), 512u);
  // With no frames there is no valid offset to clamp to, so no notes are sent.
  block(0, many);
  EXPECT_EQ(s.events().size(), 0u);
}

TEST_F(Blocks, EditsAndBendBecomeParameterChanges) {
  IComponentHandler* h = s.handler;
  ASSERT_NE(h, nullptr);
  // 70 different ids compete for 64 queues. The later point for id 3 still gets in, because that
  // id already has a queue.
  for (ParamID id = 0; id < 70; id++) h->performEdit(id, 0.5);
  h->performEdit(3, 0.75);  // a second point on a queue in use
  block(128, {}, 1.0f);
  ASSERT_EQ(s.changes().size(), 64u);  // the bend found no queue left
  EXPECT_EQ(s.changes()[3].second, (std::vector<std::pair<int32_t, double>>{{0, 0.5}, {0, 0.75}}));
  // process stores the bend as sent before it asks for a queue, so the same 1.0 causes nothing
  // here.
  block(128, {}, 1.0f);  // the edits were taken, and the bend counts as sent
  EXPECT_TRUE(s.changes().empty());

  struct Case {
    float bend;
    double sent;  // < 0: nothing sent
  } cases[] = {{-1.0f, 0.0}, {0.25f, 0.625}, {0.25f, -1}, {0.0f, 0.5}, {NAN, 0.5}};
  for (auto& c : cases) {
    block(16, {}, c.bend);
    if (c.sent < 0) {
      EXPECT_TRUE(s.changes().empty()) << c.bend;
      continue;
    }
    ASSERT_EQ(s.changes().size(), 1u) << c.bend;
    EXPECT_EQ(s.changes()[0].first, 77u);
    EXPECT_EQ(s.changes()[0].second[0].second, c.sent) << c.bend;
  }
  // While the controller's side holds the queue's lock, its edits wait.
  std::shared_ptr<EditQueue> q = in->edit_queue();
  {
    std::lock_guard<std::mutex> held(q->mu);
    q->edits.push_back({5, 0.1});
    // NaN is sent in each block, so the single change proves that the bend went through while the
    // edit stayed behind.
    block(16, {}, NAN);
    ASSERT_EQ(s.changes().size(), 1u);
    EXPECT_EQ(s.changes()[0].first, 77u);
  }
  // The stored bend is NaN, and 0 differs from that, so the centre is sent again. Edits are added
  // before the bend, which fixes their places in the list.
  block(16, {}, 0.0f);  // the edit, then the bend that moved from NaN
  ASSERT_EQ(s.changes().size(), 2u);
  EXPECT_EQ(s.changes()[0].first, 5u);
  EXPECT_EQ(s.changes()[1].first, 77u);
}

TEST_F(Blocks, TheProcessContext) {
  block(128, {}, 0, 90, 2.0, true);
  // 140800 is the four validity flags together, set in each block; 2 is the playing flag.
  EXPECT_EQ(s.context.state, 140800u | 2u);
  // 2 seconds at 48000 are 96000 samples, and at tempo 90 they are 90 * 2 / 60 = 3 quarter notes.
  EXPECT_EQ(s.context.projectTimeSamples, 96000);
  EXPECT_EQ(s.context.projectTimeMusic, 3.0);
  EXPECT_EQ(s.context.tempo, 90.0);
  EXPECT_EQ(s.context.sampleRate, 48000.0);
  EXPECT_EQ(s.context.timeSigNumerator, 4);
  EXPECT_EQ(s.context.timeSigDenominator, 4);
  EXPECT_EQ(s.context.continousTimeSamples, 0);
  // A NaN position gives sample 0 and a tempo of 0 gives 120. The continuous time is 128 from the
  // block before, whatever the position says.
  block(64, {}, 0, 0, NAN, false);
  EXPECT_EQ(s.context.state, 140800u);
  EXPECT_EQ(s.context.tempo, 120.0);
  EXPECT_EQ(s.context.projectTimeSamples, 0);
  EXPECT_EQ(s.context.continousTimeSamples, 128);
  block(64, {}, 0, -3, 1e300);
  EXPECT_EQ(s.context.tempo, 120.0);
  // 48000 * 1e300 is far outside the integer range and is held at its maximum.
  EXPECT_EQ(s.context.projectTimeSamples, std::numeric_limits<int64_t>::max());
}

TEST_F(Blocks, ARefusedBlockIsSilentAndDoesNotAdvanceTime) {
  block(128);
  s.process = kResultFalse;
  block(128);
  for (uint32_t i = 0; i < 128; i++) ASSERT_TRUE(l[i] == 0 && r[i] == 0);
  s.process = kResultOk;
  block(128);
  // Of the two blocks before this one only the first was accepted, so the time is 128 and not 256.
  EXPECT_EQ(s.context.continousTimeSamples, 128);
  EXPECT_EQ(l[5], 10.0f);
}

TEST(Vst3Blocks, MonoOutputAndNoInputBus) {
  Script s;
  s.audio_in = 0;
  s.out_arrangement = 1;  // one speaker
  auto in = make(s);
  ASSERT_TRUE(in);
  float l[8], r[8];
  // Both sides start at 9, so the 0.5 the fake writes without an input shows that its one channel
  // was copied to left and right.
  std::fill_n(l, 8, 9.0f);
  std::fill_n(r, 8, 9.0f);
  in->process(l, r, 8, nullptr, 0, false, 120, 0, 0);
  EXPECT_TRUE(s.inputs_null);
  EXPECT_EQ(s.num_inputs, 0);
  EXPECT_EQ(l[7], 0.5f);
  EXPECT_EQ(r[7], 0.5f);
}

TEST_F(Blocks, ABlockAllocatesNothing) {
  std::vector<NoteEvent> ev(300, NoteEvent{3, 0.5f, 60, 1});
  // One block runs before counting, so that what is done only once, such as setProcessing, stays
  // out of the count.
  block(128, ev, 0.5f);
  l.assign(128, 0.25f);
  r.assign(128, 0.25f);
  size_t before = alloc::count();
  for (int i = 0; i < 100; i++) {
    s.handler->performEdit(ParamID(i % 8), 0.5);  // the queue keeps its room
    // Calls process directly, because the block helper takes its notes by value and that copy
    // would allocate. The bend cycles through -1, 0 and 1, so it changes and is sent in each
    // counted block.
    in->process(l.data(), r.data(), 128, ev.data(), uint32_t(ev.size()), true, 120, i * 0.01, float(i % 3) - 1);
  }
  EXPECT_EQ(alloc::count(), before);
}

}  // namespace
}  // namespace marbulon::engine::vst3
