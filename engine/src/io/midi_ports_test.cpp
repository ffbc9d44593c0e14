#include <RtMidi.h>
#include <gtest/gtest.h>
#include <jack/jack.h>

#include <unistd.h>

#include <jack/midiport.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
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


// The test program again, on one test of its own, against the shared
// JACK server: 0 when that test passed.
int in_a_process_of_its_own(const std::string& test) {
  auto& jack = native::testing::shared_jack();
  if (!jack.ok()) return -1;
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return -1;
  exe[n] = 0;
  native::testing::Proc child(exe, {"--gtest_filter=" + test, "--gtest_also_run_disabled_tests"}, {"MBE_TEST_JACK=" + jack.name()});
  int st = child.finish(120000);
  if (st != 0) ADD_FAILURE() << child.out_text << child.err_text;
  return st;
}

// A peer that plays a note on its MIDI output in every cycle.
struct Player {
  jack_client_t* client = nullptr;
  jack_port_t* out = nullptr;
  static int process(jack_nframes_t n, void* self) {
    void* buf = jack_port_get_buffer(static_cast<Player*>(self)->out, n);
    jack_midi_clear_buffer(buf);
    const unsigned char on[3] = {0x90, 60, 100};
    jack_midi_event_write(buf, 0, on, 3);
    return 0;
  }
};

// Waits up to 10 s for the count to pass `from`.
bool heard_after(const std::atomic<int>& count, int from) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (count.load() <= from && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return count.load() > from;
}

// Closing a JACK client can leave libjack's lock held (above), so an input
// that goes keeps its client for the next one: the same client, which
// hears the next input it opens. Ends its process the same way.
TEST(JackMidiPorts, DISABLED_KeepsAClosedInputsClientInAProcessOfItsOwn) {
  auto end = [] {
    std::fflush(stdout);
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  };
  const char* server = std::getenv("MBE_TEST_JACK");
  if (!server) GTEST_SKIP();
  JackEnv env(server);
  Player player;
  player.client = jack_client_open("mbe-test-player", JackNoStartServer, nullptr);
  EXPECT_NE(player.client, nullptr);
  if (!player.client) end();
  player.out = jack_port_register(player.client, "keys", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
  jack_set_process_callback(player.client, &Player::process, &player);
  EXPECT_EQ(jack_activate(player.client), 0);
  const std::string keys = std::string(jack_get_client_name(player.client)) + ":keys";

  auto layer = jack_midi();
  auto find = [&]() -> int {
    for (auto& [i, name] : layer->inputs())
      if (name == keys) return int(i);
    return -1;
  };
  std::atomic<int> heard{0};
  auto hear = [&heard](const unsigned char* m, size_t n) {
    if (n == 3 && m[0] == 0x90 && m[1] == 60) heard++;
  };
  // The clients of the engine's inputs, by their ports: an open input has
  // one port connected to the player's.
  auto inputs_ports = [&] {
    std::vector<std::string> out;
    const char** ports = jack_get_ports(player.client, "marbulon-engine-midi", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput);
    for (size_t i = 0; ports && ports[i]; i++) out.emplace_back(ports[i]);
    if (ports) jack_free(ports);
    return out;
  };

  int at = find();
  EXPECT_GE(at, 0);
  auto first = layer->open(uint32_t(at), keys, hear);
  EXPECT_TRUE(first.has_value()) << (first.has_value() ? "" : first.error().message());
  if (!first.has_value()) end();
  auto ports = inputs_ports();
  EXPECT_EQ(ports.size(), 1u) << ::testing::PrintToString(ports);
  EXPECT_TRUE(heard_after(heard, 0));
  const std::string client = ports.empty() ? "" : ports[0].substr(0, ports[0].find(':'));

  // Dropped: its port goes, its client stays.
  first.value().reset();
  EXPECT_TRUE(inputs_ports().empty());
  char* uuid = jack_get_uuid_for_client_name(player.client, client.c_str());
  EXPECT_NE(uuid, nullptr) << client << " was closed";
  if (uuid) jack_free(uuid);

  // Opened again: the same client, and it hears the player.
  auto again = layer->open(uint32_t(find()), keys, hear);
  EXPECT_TRUE(again.has_value());
  ports = inputs_ports();
  EXPECT_EQ(ports.size(), 1u) << ::testing::PrintToString(ports);
  if (!ports.empty()) EXPECT_EQ(ports[0].substr(0, ports[0].find(':')), client);
  int before = heard.load();
  EXPECT_TRUE(heard_after(heard, before));

  // Two at once: a second client, both kept when they go.
  auto other = layer->open(uint32_t(find()), keys, hear);
  EXPECT_TRUE(other.has_value());
  EXPECT_EQ(inputs_ports().size(), 2u);
  again.value().reset();
  other.value().reset();
  EXPECT_TRUE(inputs_ports().empty());
  // A name no longer listed opens nothing and costs no client.
  EXPECT_FALSE(layer->open(0, "mbe-test-player:no such port", hear).has_value());
  auto last = layer->open(uint32_t(find()), keys, hear);
  EXPECT_TRUE(last.has_value());
  ports = inputs_ports();
  EXPECT_EQ(ports.size(), 1u);
  end();
}

TEST(JackMidiPorts, ListsTheServersMidiOutputsAsRtMidiDoes) {
  EXPECT_EQ(in_a_process_of_its_own("JackMidiPorts.DISABLED_ListsInAProcessOfItsOwn"), 0);
}

TEST(JackMidiPorts, AClosedInputKeepsItsClientForTheNext) {
  EXPECT_EQ(in_a_process_of_its_own("JackMidiPorts.DISABLED_KeepsAClosedInputsClientInAProcessOfItsOwn"), 0);
}

TEST(JackMidiPorts, NoServerListsNothing) {
  JackEnv env("mbe-none-here");
  JackMidiPorts ports("mbe-test-lister");
  EXPECT_TRUE(ports.outputs().empty());
  EXPECT_TRUE(ports.outputs().empty());  // and asks again without harm
}

}  // namespace
}  // namespace marbulon::engine::io
