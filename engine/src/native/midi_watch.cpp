/*
 * Turns raw MIDI input into three-byte commands and keeps one connection open per input name. Each
 * pass compares the system's listing with the open map, closes what vanished before opening what
 * is new, and on a change publishes the sorted names to the shared list and to the page. Every
 * connection has its own callback state, so running status never crosses from one input to
 * another.
 */
#include "engine/src/native/midi_watch.h"

#include <set>
#include <thread>

#include "engine/src/native/output.h"

namespace marbulon::engine::native {

void on_midi(MidiCallbackState& s, const unsigned char* b, size_t n) {
  double wall = wall_clock();  // first, before any filtering
  auto send = [&](uint8_t a, uint8_t x, uint8_t y) { s.commands.send(AudioCmd{cmd::Midi{wall, {a, x, y}}}); };
  if (n == 1 && (b[0] == 0xFA || b[0] == 0xFB || b[0] == 0xFC)) return send(b[0], 0, 0);
  if (n >= 5 && b[0] == 0xF0) {
    // F0 7F 7F 06 02 F7 goes on as F0 06 02; b[2] is not looked at.
    if (b[1] == 0x7F && b[3] == 0x06) send(0xF0, 0x06, b[4]);  // machine control
    return;
  }
  if (n == 0 || b[0] >= 0xF0) return;
  if (b[0] >= 0x80) {
    // Kept even when the message is then dropped, because later data bytes without a status belong
    // to it.
    s.running = b[0];
    if (n < 3) return;  // program change and channel pressure are not used
    return send(b[0], b[1], b[2]);
  }
  if (n < 2) return;
  send(s.running, b[0], b[1]);
}

void MidiWatcher::pass() {
  auto listed = layer_.inputs();
  std::set<std::string> names;
  for (auto& [i, name] : listed) names.insert(name);
  bool changed = false;
  for (auto it = open_.begin(); it != open_.end();) {
    if (!names.count(it->first)) {
      it = open_.erase(it);
      changed = true;
    } else {
      ++it;
    }
  }
  for (auto& [index, name] : listed) {
    // A name listed twice is opened once, at its first index.
    if (open_.count(name)) continue;
    auto state = std::make_shared<MidiCallbackState>();
    state->commands = commands_;
    auto c = layer_.open(index, name, [state](const unsigned char* b, size_t n) { on_midi(*state, b, n); });
    if (!c) continue;  // tried again next pass
    open_[name] = std::move(*c);
    changed = true;
  }
  if (!changed) return;
  std::vector<std::string> sorted;
  for (auto& [name, c] : open_) sorted.push_back(name);  // std::map: byte order
  {
    std::lock_guard<std::mutex> lock(names_->mu);
    names_->names = sorted;
  }
  std::string e = "{\"names\":[";
  for (size_t i = 0; i < sorted.size(); i++) {
    if (i) e += ',';
    e += json_string(sorted[i]);
  }
  e += "],\"type\":\"midiDevices\"}\n";
  if (ui_.attached()) ui_.send(UiOut{ui::Text{std::move(e)}});
}

void MidiWatcher::run() {
  for (;;) {
    pass();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  }
}

}  // namespace marbulon::engine::native
