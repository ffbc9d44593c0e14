#include <RtMidi.h>
#include <gtest/gtest.h>
#include <jack/jack.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/src/io/midi.h"
#include "engine/src/native/jack_for_test.h"

namespace marbulon::engine::io {
namespace {

// Points this process's JACK clients at a server while it lives.
struct JackEnv {
  std::string old;
  bool had;
  explicit JackEnv(const std::string& server) {
    const char* v = std::getenv("JACK_DEFAULT_SERVER");
    had = v != nullptr;
    if (v) old = v;
    setenv("JACK_DEFAULT_SERVER", server.c_str(), 1);
    jack_set_error_function([](const char*) {});
    jack_set_info_function([](const char*) {});
  }
  ~JackEnv() {
    if (had) setenv("JACK_DEFAULT_SERVER", old.c_str(), 1);
    else unsetenv("JACK_DEFAULT_SERVER");
  }
};

std::vector<std::string> rtmidi_names(RtMidiIn& in) {
  std::vector<std::string> out;
  for (unsigned i = 0; i < in.getPortCount(); i++) out.push_back(in.getPortName(i));
  return out;
}

bool has(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// The watcher opens an input by the index and name this lister gives, with
// RtMidi's own listing: both must name the same ports in the same order.
//
// It runs in a process of its own that ends without closing a client.
// libjack cancels a client's notification thread at once when the client
// closes; cancelled while it handles the news of another client coming or
// going (the clients of one process hear of each other), it leaves a lock
// of the library held for ever, and the process's next open or close waits
// on it: this program hung there once. A process that ends closes nothing,
// and the server drops its clients with it.
TEST(JackMidiPorts, DISABLED_ListsInAProcessOfItsOwn) {
  // Ends the process with the test's result, its clients still open.
  auto end = [] {
    std::fflush(stdout);
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  };
  const char* server = std::getenv("MBE_TEST_JACK");  // set by the test below
  if (!server) GTEST_SKIP();
  JackEnv env(server);
  JackMidiPorts ports("mbe-test-lister");
  auto* rtmidi = new RtMidiIn(RtMidi::UNIX_JACK, "mbe-test-rtmidi");
  jack_client_t* peer = jack_client_open("mbe-test-peer", JackNoStartServer, nullptr);
  EXPECT_NE(peer, nullptr);
  if (!peer) end();
  jack_port_t* a = jack_port_register(peer, "keys", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
  jack_port_t* b = jack_port_register(peer, "pads", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
  jack_port_register(peer, "midi in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
  jack_port_register(peer, "audio out", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
  EXPECT_TRUE(a && b);
  std::string self = jack_get_client_name(peer);

  auto listed = ports.outputs();
  EXPECT_TRUE(has(listed, self + ":keys")) << ::testing::PrintToString(listed);
  EXPECT_TRUE(has(listed, self + ":pads"));
  EXPECT_FALSE(has(listed, self + ":midi in"));
  EXPECT_FALSE(has(listed, self + ":audio out"));
  EXPECT_EQ(listed, rtmidi_names(*rtmidi));

  // A port that goes is gone from the next listing; one that comes is there.
  jack_port_unregister(peer, a);
  listed = ports.outputs();
  EXPECT_FALSE(has(listed, self + ":keys"));
  EXPECT_TRUE(has(listed, self + ":pads"));
  jack_port_t* c = jack_port_register(peer, "drums", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
  listed = ports.outputs();
  EXPECT_TRUE(has(listed, self + ":drums"));
  EXPECT_EQ(listed, rtmidi_names(*rtmidi));
  jack_port_unregister(peer, b);
  jack_port_unregister(peer, c);
  listed = ports.outputs();
  EXPECT_FALSE(has(listed, self + ":pads"));
  EXPECT_FALSE(has(listed, self + ":drums"));
  EXPECT_EQ(listed, rtmidi_names(*rtmidi));
  end();
}

TEST(JackMidiPorts, ListsTheServersMidiOutputsAsRtMidiDoes) {
  auto& jack = native::testing::shared_jack();
  ASSERT_TRUE(jack.ok());
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  exe[n] = 0;
  native::testing::Proc child(exe, {"--gtest_filter=JackMidiPorts.DISABLED_ListsInAProcessOfItsOwn", "--gtest_also_run_disabled_tests"},
                              {"MBE_TEST_JACK=" + jack.name()});
  EXPECT_EQ(child.finish(120000), 0) << child.out_text << child.err_text;
}

TEST(JackMidiPorts, NoServerListsNothing) {
  JackEnv env("mbe-none-here");
  JackMidiPorts ports("mbe-test-lister");
  EXPECT_TRUE(ports.outputs().empty());
  EXPECT_TRUE(ports.outputs().empty());  // and asks again without harm
}

}  // namespace
}  // namespace marbulon::engine::io
