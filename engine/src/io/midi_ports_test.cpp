#include <RtMidi.h>
#include <gtest/gtest.h>
#include <jack/jack.h>

#include <algorithm>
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

std::vector<std::string> rtmidi_names() {
  RtMidiIn in(RtMidi::UNIX_JACK, "mbe-test-rtmidi");
  std::vector<std::string> out;
  for (unsigned i = 0; i < in.getPortCount(); i++) out.push_back(in.getPortName(i));
  return out;
}

bool has(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// The watcher opens an input by the index and name this lister gives, with
// RtMidi's own listing: both must name the same ports in the same order.
TEST(JackMidiPorts, ListsTheServersMidiOutputsAsRtMidiDoes) {
  auto& jack = native::testing::shared_jack();
  ASSERT_TRUE(jack.ok());
  JackEnv env(jack.name());
  JackMidiPorts ports("mbe-test-lister");

  jack_client_t* peer = jack_client_open("mbe-test-peer", JackNoStartServer, nullptr);
  ASSERT_NE(peer, nullptr);
  jack_port_t* a = jack_port_register(peer, "keys", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
  jack_port_t* b = jack_port_register(peer, "pads", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
  jack_port_register(peer, "midi in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
  jack_port_register(peer, "audio out", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
  ASSERT_TRUE(a && b);
  std::string self = jack_get_client_name(peer);

  auto listed = ports.outputs();
  EXPECT_TRUE(has(listed, self + ":keys")) << ::testing::PrintToString(listed);
  EXPECT_TRUE(has(listed, self + ":pads"));
  EXPECT_FALSE(has(listed, self + ":midi in"));
  EXPECT_FALSE(has(listed, self + ":audio out"));
  EXPECT_EQ(listed, rtmidi_names());

  // A port that goes is gone from the next listing; one that comes is there.
  jack_port_unregister(peer, a);
  listed = ports.outputs();
  EXPECT_FALSE(has(listed, self + ":keys"));
  EXPECT_TRUE(has(listed, self + ":pads"));
  jack_port_register(peer, "drums", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
  listed = ports.outputs();
  EXPECT_TRUE(has(listed, self + ":drums"));
  EXPECT_EQ(listed, rtmidi_names());
  jack_client_close(peer);
  EXPECT_FALSE(has(ports.outputs(), self + ":pads"));
}

TEST(JackMidiPorts, NoServerListsNothing) {
  JackEnv env("mbe-none-here");
  JackMidiPorts ports("mbe-test-lister");
  EXPECT_TRUE(ports.outputs().empty());
  EXPECT_TRUE(ports.outputs().empty());  // and asks again without harm
}

}  // namespace
}  // namespace marbulon::engine::io
