/*
 * Exercises the base64 codec and the plug-in requests against a scripted fake plug-in. A Rig plays
 * the rest of the program: it collects replies and holds the audio side's handles, so a test
 * decides when a handle is dropped and thus when a release may finish. The Script records what the
 * fake was asked to do, how many of its objects are alive and which thread terminated it. The last
 * test swaps in a real second thread to race the drop against an unload.
 */
#include "engine/src/plugins/plugin_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "engine/src/plugins/base64.h"
#include "engine/src/vst3host/fake_plugin_for_test.h"

namespace marbulon::engine {
namespace {

using vst3::testing::Script;

// The symbol in a message is the character's ASCII code, as 45 for '-'. The "last symbol" cases
// have leftover bits set: in "TR==" R is 17, binary 010001, and only its top two bits belong to
// the single byte, so the trailing 0001 is refused. In "TWF=" F is 5, binary 000101, where the low
// two bits should be zero.
TEST(Base64, DecodesAndNamesEachFault) {
  struct Case {
    const char* text;
    const char* error;  // null: decodes to `bytes`
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"", nullptr, {}},
      {"TWFu", nullptr, {'M', 'a', 'n'}},
      {"TWE=", nullptr, {'M', 'a'}},
      {"TQ==", nullptr, {'M'}},
      {"+/+/", nullptr, {0xfb, 0xff, 0xbf}},
      {"TW-u", "Invalid symbol 45, offset 2.", {}},
      {"TQ=a", "Invalid symbol 61, offset 2.", {}},
      {"T", "Invalid input length: 1", {}},
      {"TWFuT", "Invalid input length: 5", {}},
      {"TWE", "Invalid padding", {}},
      {"TQ=", "Invalid padding", {}},
      {"TWFu=", "Invalid padding", {}},
      {"TR==", "Invalid last symbol 82, offset 1.", {}},
      {"TWF=", "Invalid last symbol 70, offset 2.", {}},
  };
  for (auto& c : cases) {
    auto r = base64_decode(c.text);
    if (c.error) {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error().message(), c.error) << c.text;
    } else {
      ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().message();
      EXPECT_EQ(*r, c.bytes) << c.text;
      // Encoding the result must give back the same text, which holds because only the canonical
      // spelling of each input is accepted.
      EXPECT_EQ(base64_encode(r->data(), r->size()), c.text);
    }
  }
}

const std::string kBundle = "/plugins/Fake.vst3";
const std::string kId = "00112233445566778899AABBCCDDEEFF";

// The program around the table: replies in a list, the audio thread's
// handles in a map, as the output callback keeps them.
struct Rig {
  // Declared first so that it is destroyed last: the bundle in `t` and the handles in `audio` are
  // built on a pointer to this script.
  Script s;
  PluginTable t;
  std::vector<std::string> replies;
  std::map<std::string, std::unique_ptr<HostedPlugin>> audio;
  bool audio_gone = false;
  PluginIo io;
  // The callbacks capture `this`, so a Rig has to stay where it was built; copying or moving it
  // would leave them pointing at the old one.
  Rig() {
    t.bundles[kBundle] = vst3::testing::fake_bundle(&s);
    io.post = [this](std::string r) { replies.push_back(std::move(r)); };
    // Storing under an id already in use destroys the former handle, which clears its flag. When
    // the audio side is gone, `p` dies with this call instead.
    io.add = [this](std::string id, std::unique_ptr<HostedPlugin> p) {
      if (audio_gone) return false;
      audio[id] = std::move(p);
      return true;
    };
    // No settling time and a short wait keep the tests quick, while still leaving a timeout long
    // enough to measure.
    io.settle = std::chrono::milliseconds(0);
    io.wait = std::chrono::milliseconds(200);
  }
  void load(const std::string& id, const std::string& state = "", const std::string& path = kBundle,
            const std::string& cls = kId) {
    load_plugin(t, io, id, path, cls, state, 48000);
  }
};

TEST(PluginRequests, WithoutABundleEveryLoadIsMacOnly) {
  Rig r;
  r.t.bundles.clear();
  // The path is looked up before the class id or the state is examined, so the nonsense in those
  // two must not change the answer.
  r.load("d1", "not base64 at all", "/x.vst3", "nonsense");
  ASSERT_EQ(r.replies.size(), 1u);
  EXPECT_EQ(r.replies[0], "{\"error\":\"VST3 hosting is macOS-only so far\",\"id\":\"d1\",\"type\":\"pluginError\"}\n");
  EXPECT_TRUE(r.audio.empty());
  open_editor(r.t, r.io, "d1", "T");
  EXPECT_EQ(r.replies[1], "{\"error\":\"that plugin isn't loaded\",\"id\":\"d1\",\"type\":\"pluginError\"}\n");
}

TEST(PluginRequests, LoadAnswersPluginLoadedAndHandsTheAudioSideItsHandle) {
  Rig r;
  // The quotes check that the name is escaped in the reply yet stored unescaped as the title.
  r.s.classes[0].name = "Fake \"Synth\"";
  r.s.classes[0].subcategories = "Instrument";
  r.s.latency = 32;
  r.s.view = true;
  // Spelled another way, the same path finds the bundle.
  r.load("inst:t1", "", "/plugins//Fake.vst3");
  ASSERT_EQ(r.replies.size(), 1u);
  EXPECT_EQ(r.replies[0],
            "{\"editor\":true,\"id\":\"inst:t1\",\"instrument\":true,\"latency\":32,\"name\":\"Fake \\\"Synth\\\"\","
            "\"type\":\"pluginLoaded\",\"vendor\":\"Fake Audio\"}\n");
  ASSERT_EQ(r.audio.count("inst:t1"), 1u);
  ASSERT_EQ(r.t.loaded.count("inst:t1"), 1u);
  EXPECT_EQ(r.t.loaded["inst:t1"].title, "Fake \"Synth\"");
  // The audio side's handle passes at most 256 notes on.
  std::vector<NoteEvent> notes(300, NoteEvent{0, 1.0f, 60, 1});
  float l[128] = {}, rr[128] = {};
  r.audio["inst:t1"]->process(l, rr, 128, notes.data(), 300, true, 120, 0, 0);
  EXPECT_EQ(r.s.event_count, 256);

  open_editor(r.t, r.io, "inst:t1", "");
  // The request is refused like the one before it, but its title must still be kept.
  open_editor(r.t, r.io, "inst:t1", "New");
  EXPECT_EQ(r.t.loaded["inst:t1"].title, "New");
  EXPECT_EQ(r.replies.back(),
            "{\"error\":\"plugin windows are macOS-only so far\",\"id\":\"inst:t1\",\"type\":\"pluginError\"}\n");
}

// The cases stop at different steps: the first while instantiating, the other two while decoding
// the state. In "AB$C" the '$' is code 36 at offset 2; "QUJD=" is a complete group followed by a
// stray pad.
TEST(PluginRequests, FailuresAnswerPluginErrorAndChangeNothing) {
  struct Case {
    std::string cls, state, error;
  } cases[] = {
      {"00112233", "", "bad class id"},
      {kId, "AB$C", "its saved state: Invalid symbol 36, offset 2."},
      {kId, "QUJD=", "its saved state: Invalid padding"},
  };
  for (auto& c : cases) {
    Rig r;
    r.load("d", c.state, kBundle, c.cls);
    ASSERT_EQ(r.replies.size(), 1u);
    EXPECT_EQ(r.replies[0], "{\"error\":\"" + c.error + "\",\"id\":\"d\",\"type\":\"pluginError\"}\n");
    EXPECT_TRUE(r.audio.empty());
    EXPECT_TRUE(r.t.loaded.empty());
    // The decoding cases fail after an instance exists, so a count above 1 here would mean the
    // error path kept it.
    EXPECT_EQ(r.s.live.load(), 1) << "only the factory is left";
  }
}

TEST(PluginRequests, SavedStateIsRestoredOrRefusedWithDefaults) {
  Rig r;
  // Of the three bytes at the end, the component must receive the first two and the controller the
  // remaining one.
  std::vector<uint8_t> b = {'T', 'V', 'V', '3', 2, 0, 0, 0, 0, 0, 0, 0, 5, 6, 7};
  r.load("d", base64_encode(b.data(), b.size()));
  EXPECT_EQ(r.s.got_component_state, (std::vector<uint8_t>{5, 6}));
  EXPECT_EQ(r.s.got_controller_state, (std::vector<uint8_t>{7}));
  EXPECT_NE(r.replies.back().find("pluginLoaded"), std::string::npos);
  // A blob the plug-in refuses: the line on standard error, and still loaded.
  r.s.set_state = vst3::kResultFalse;
  ::testing::internal::CaptureStderr();
  r.load("e", base64_encode(b.data(), b.size()));
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "marbulon-engine: plugin Fake: the plugin refused its state (starting from its defaults)\n");
  EXPECT_NE(r.replies.back().find("\"id\":\"e\""), std::string::npos);
  EXPECT_NE(r.replies.back().find("pluginLoaded"), std::string::npos);
}

TEST(PluginRequests, ReplacingAnIdReleasesTheOldOneAfterTheAudioSideLetGo) {
  Rig r;
  r.load("d");
  // Because the first handle dies inside io.add, the old record's flag is already clear when its
  // release begins, and the 200 ms wait isn't used up.
  r.load("d");  // the map replaces (drops) the first handle, as the callback does
  ASSERT_EQ(r.replies.size(), 2u);
  EXPECT_EQ(r.s.live.load(), 1 + 2);  // the factory and one component with its controller
  EXPECT_EQ(std::count(r.s.log.begin(), r.s.log.end(), "component.terminate"), 1);
  // The teardown must run on the thread that called load_plugin, since the record there held the
  // last share.
  EXPECT_EQ(r.s.terminate_thread, std::this_thread::get_id());
  r.audio.erase("d");  // the PluginRemove, then the unload's release
  unload_plugin(r.t, r.io, "d");
  EXPECT_EQ(r.s.live.load(), 1);
  // An unknown id is ignored without a reply, so the count below stays at the two loads.
  unload_plugin(r.t, r.io, "never-loaded");
  EXPECT_EQ(r.replies.size(), 2u);
}

TEST(PluginRequests, AnAudioSideThatNeverLetsGoIsAbandonedAfterTheWait) {
  Rig r;
  r.load("d");
  auto t0 = std::chrono::steady_clock::now();
  // The handle is still in `r.audio`, so its flag stays true and the release has to run into its
  // timeout.
  release_all(r.t, r.io);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, r.io.wait);
  EXPECT_TRUE(r.t.loaded.empty());
  // Cleared so that whatever appears afterwards can only come from dropping the handle.
  r.s.log.clear();
  r.audio.clear();  // the last share was given up: no teardown, ever
  EXPECT_TRUE(r.s.log.empty());
  // A handle that could not be sent is dropped on this thread.
  r.audio_gone = true;
  r.load("e");
  EXPECT_NE(r.replies.back().find("pluginLoaded"), std::string::npos);
  // The record stays although the handle was refused; its flag is already clear, so a later
  // release would not wait.
  EXPECT_EQ(r.t.loaded.count("e"), 1u);
}

TEST(PluginRequests, TeardownHappensOnThePagesThreadUnderStress) {
  // The audio thread takes each handle, processes with it a while and drops
  // it; the page's thread unloads. However the two race, the plug-in is
  // torn down on the page's thread.
  for (int round = 0; round < 40; round++) {
    Rig r;
    // Long enough for the audio thread to finish its few blocks, so that a release ends in a
    // teardown rather than in giving the share up.
    r.io.wait = std::chrono::milliseconds(2000);
    std::mutex mu;
    std::unique_ptr<HostedPlugin> handed;
    r.io.add = [&](std::string, std::unique_ptr<HostedPlugin> p) {
      std::lock_guard<std::mutex> l(mu);
      handed = std::move(p);
      return true;
    };
    r.load("d");
    std::thread audio([&] {
      std::unique_ptr<HostedPlugin> mine;
      {
        std::lock_guard<std::mutex> l(mu);
        mine = std::move(handed);
      }
      float a[64] = {}, b[64] = {};
      // Between 0 and 6 blocks, so the drop lands at different points of the unload: round 13
      // processes 6 blocks, round 14 none.
      for (int i = 0; i < round % 7; i++) mine->process(a, b, 64, nullptr, 0, false, 120, 0, 0);
      mine.reset();
    });
    unload_plugin(r.t, r.io, "d");
    // Joined before the assertions, because a failing ASSERT returns from the test and destroying
    // a joinable thread would end the process.
    audio.join();
    auto end = r.s.log_from("component.terminate");
    ASSERT_FALSE(end.empty()) << round;
    EXPECT_EQ(r.s.terminate_thread, std::this_thread::get_id()) << round;
    EXPECT_EQ(r.s.live.load(), 1) << round;
  }
}

}  // namespace
}  // namespace marbulon::engine
