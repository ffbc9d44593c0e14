/*
 * Checks how single messages are reduced to three bytes and how the watcher keeps its set of open
 * inputs, with no MIDI hardware and both queues read on the test's own thread. Each message case
 * starts from a fresh state, so running status carries over only inside one case. FakeMidi plays
 * the system: a test sets which inputs are listed or refused, calls pass by hand, then reads the
 * events, the shared names and the callbacks still registered.
 */
#include "engine/src/native/midi_watch.h"

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <set>

namespace marbulon::engine::native {
namespace {

TEST(MidiIn, MessagesBecomeThreeBytes) {
  struct Case {
    std::vector<std::vector<uint8_t>> msgs;  // in order, one connection
    std::vector<std::array<uint8_t, 3>> sent;
  } cases[] = {
      {{{0x90, 0x3C, 0x64}}, {{0x90, 0x3C, 0x64}}},
      {{{0xC0, 0x05}}, {}},
      {{{0x90, 0x3C, 0x64}, {0x3C, 0x00}}, {{0x90, 0x3C, 0x64}, {0x90, 0x3C, 0x00}}},
      {{{0xC0, 0x05}, {0x07, 0x08}}, {{0xC0, 0x07, 0x08}}},  // running status set by a dropped message
      {{{0xFA}}, {{0xFA, 0, 0}}},
      {{{0xF8}, {0xFE}}, {}},
      {{{0xF0, 0x7F, 0x7F, 0x06, 0x02, 0xF7}}, {{0xF0, 0x06, 0x02}}},
      {{{0xF0, 0x7F, 0x7F, 0x07, 0x02, 0xF7}, {0xF0, 0x7F, 0x06, 0xF7}}, {}},
      {{{0xB0, 0x40, 0x7F, 0x55}}, {{0xB0, 0x40, 0x7F}}},
      {{{0x3C}}, {}},
  };
  for (auto& c : cases) {
    auto [tx, rx] = make_queue<AudioCmd>();
    MidiCallbackState s{tx};
    for (auto& m : c.msgs) on_midi(s, m.data(), m.size());
    std::vector<std::array<uint8_t, 3>> got;
    while (auto it = rx.try_recv()) {
      auto& m = std::get<cmd::Midi>(*it);
      // Only a lower bound is possible, since on_midi stamps each message from the real clock.
      EXPECT_GT(m.wall, 1.7e9);
      got.push_back({m.bytes[0], m.bytes[1], m.bytes[2]});
    }
    EXPECT_EQ(got, c.sent) << "first byte " << int(c.msgs[0][0]);
  }
}

struct FakeMidi : io::MidiLayer {
  std::vector<std::pair<uint32_t, std::string>> listed;
  std::set<std::string> refuse;
  std::map<std::string, io::MidiFn> fns;
  int open_count = 0;
  struct Conn : io::MidiConnection {
    FakeMidi* m;
    std::string name;
    // A closed connection shows as a missing entry in fns. The pointer back means the layer must
    // outlive the watcher that owns the connections.
    ~Conn() override { m->fns.erase(name); }
  };
  std::vector<std::pair<uint32_t, std::string>> inputs() override { return listed; }
  base::Result<std::unique_ptr<io::MidiConnection>> open(uint32_t, const std::string& name, io::MidiFn fn) override {
    // A refusal comes before the count, so open_count holds successful opens only.
    if (refuse.count(name)) return base::Fail("busy");
    open_count++;
    fns[name] = std::move(fn);
    auto c = std::make_unique<Conn>();
    c->m = this;
    c->name = name;
    return std::unique_ptr<io::MidiConnection>(std::move(c));
  }
};

TEST(MidiIn, WatcherFollowsInputsAndTellsThePage) {
  FakeMidi layer;
  auto [ctx, crx] = make_queue<AudioCmd>();
  auto [utx, urx] = make_queue<UiOut>();
  auto names = std::make_shared<MidiNames>();
  MidiWatcher w(layer, utx, ctx, names);
  auto event = [&, &urx = urx]() -> std::string {
    auto it = urx.try_recv();
    return it ? std::get<ui::Text>(*it).text : "";
  };
  w.pass();
  EXPECT_EQ(event(), "") << "nothing opened, nothing said";

  // The names are sorted by byte, which puts K (0x4B) before d (0x64), whatever the order of the
  // listing.
  layer.listed = {{0, "drum pads"}, {1, "Keyboard"}, {2, "Keyboard"}};
  w.pass();
  EXPECT_EQ(event(), "{\"names\":[\"Keyboard\",\"drum pads\"],\"type\":\"midiDevices\"}\n");
  EXPECT_EQ(names->copy(), (std::vector<std::string>{"Keyboard", "drum pads"}));
  EXPECT_EQ(layer.open_count, 2) << "a repeated name opens once";
  w.pass();
  EXPECT_EQ(event(), "");

  const unsigned char note[] = {0x90, 60, 100};
  layer.fns["Keyboard"](note, 3);
  auto m = crx.try_recv();
  ASSERT_TRUE(m);
  EXPECT_EQ(std::get<cmd::Midi>(*m).bytes[1], 60);

  // Keyboard vanishes and Synth is refused in the same pass. The closing alone counts as a change,
  // so an event goes out, and it leaves Synth off because only open inputs are named.
  layer.listed = {{0, "drum pads"}, {1, "Synth"}};
  layer.refuse = {"Synth"};
  w.pass();
  EXPECT_EQ(event(), "{\"names\":[\"drum pads\"],\"type\":\"midiDevices\"}\n");
  EXPECT_FALSE(layer.fns.count("Keyboard")) << "a vanished input is closed";
  layer.refuse.clear();
  w.pass();  // a failed open is retried
  EXPECT_EQ(event(), "{\"names\":[\"Synth\",\"drum pads\"],\"type\":\"midiDevices\"}\n");
  layer.listed.clear();
  w.pass();
  EXPECT_EQ(event(), "{\"names\":[],\"type\":\"midiDevices\"}\n");
}

}  // namespace
}  // namespace marbulon::engine::native
