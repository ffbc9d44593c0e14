// The MIDI layer over RtMidi. ALSA port names end in " client:port"
// numbers that change when a device is plugged again; that suffix is cut
// so an input keeps its name.
#include <RtMidi.h>
#include <jack/jack.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <mutex>

#include "engine/src/io/midi.h"

namespace marbulon::engine::io {

namespace {

std::string identity(const std::string& name, RtMidi::Api api) {
  if (api != RtMidi::LINUX_ALSA) return name;
  size_t sp = name.rfind(' ');
  if (sp == std::string::npos) return name;
  std::string tail = name.substr(sp + 1);
  size_t colon = tail.find(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == tail.size()) return name;
  for (size_t i = 0; i < tail.size(); i++)
    if (i != colon && !std::isdigit(static_cast<unsigned char>(tail[i]))) return name;
  return name.substr(0, sp);
}

void quiet(RtMidiError::Type, const std::string&, void*) {}

// On JACK each RtMidi input is a client of the server, and closing a JACK
// client is not safe while the process runs: libjack cancels the client's
// notification thread at once, and a thread cancelled while it handles the
// news of another client coming or going leaves a lock of the library held
// for ever, so every later open or close of a client in this process waits.
// An input that goes therefore only closes its port; its client is kept
// here and opens the next input.
struct Spares {
  std::mutex mu;
  std::vector<std::unique_ptr<RtMidiIn>> ins;
};

struct RtConnection final : MidiConnection {
  std::unique_ptr<RtMidiIn> in;
  std::shared_ptr<Spares> spares;  // set on JACK
  MidiFn fn;
  static void callback(double, std::vector<unsigned char>* msg, void* user) {
    auto* c = static_cast<RtConnection*>(user);
    if (msg && !msg->empty()) c->fn(msg->data(), msg->size());
  }
  ~RtConnection() override {
    try {
      in->cancelCallback();
      in->closePort();
    } catch (...) {
      return;  // a client in that state is not used again
    }
    if (!spares) return;
    std::lock_guard<std::mutex> lock(spares->mu);
    spares->ins.push_back(std::move(in));
  }
};

}  // namespace

// RtMidi's JACK input is an active client even before it opens a port: it
// takes part in every cycle of the server, a thread of ours woken each
// period for nothing. So JACK's ports are listed by a client of our own
// that never activates; RtMidi lists them the same way (the server's MIDI
// outputs, in its order), so an index and a name mean the same to both.
JackMidiPorts::~JackMidiPorts() { close(); }

void JackMidiPorts::close() {
  if (client_) jack_client_close(static_cast<jack_client_t*>(client_));
  client_ = nullptr;
  gone_.store(false);
}

std::vector<std::string> JackMidiPorts::outputs() {
  if (gone_.load()) close();  // the server went away: ask the next one
  if (!client_) {
    auto* c = jack_client_open(name_.c_str(), JackNoStartServer, nullptr);
    if (!c) return {};
    jack_on_shutdown(c, [](void* self) { static_cast<JackMidiPorts*>(self)->gone_.store(true); }, this);
    client_ = c;
  }
  std::vector<std::string> out;
  const char** ports = jack_get_ports(static_cast<jack_client_t*>(client_), nullptr, JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput);
  if (!ports) return out;
  for (size_t i = 0; ports[i]; i++) out.emplace_back(ports[i]);
  jack_free(ports);
  return out;
}

namespace {

class RtMidiLayer final : public MidiLayer {
 public:
  explicit RtMidiLayer(RtMidi::Api api) : api_(api) {
    if (api == RtMidi::UNIX_JACK) return;
    lister_ = std::make_unique<RtMidiIn>(api, "marbulon-engine-midi");
    lister_->setErrorCallback(quiet);
  }
  std::vector<std::pair<uint32_t, std::string>> inputs() override {
    std::vector<std::pair<uint32_t, std::string>> out;
    if (!lister_) {
      auto names = jack_.outputs();
      for (uint32_t i = 0; i < names.size(); i++) out.push_back({i, names[i]});
      return out;
    }
    try {
      unsigned n = lister_->getPortCount();
      for (unsigned i = 0; i < n; i++) {
        std::string name = lister_->getPortName(i);
        if (name.empty()) continue;
        out.push_back({i, identity(name, api_)});
      }
    } catch (...) {
    }
    return out;
  }
  base::Result<std::unique_ptr<MidiConnection>> open(uint32_t index, const std::string& name, MidiFn fn) override {
    auto c = std::make_unique<RtConnection>();
    try {
      if (api_ == RtMidi::UNIX_JACK) {
        c->spares = spares_;
        std::lock_guard<std::mutex> lock(spares_->mu);
        if (!spares_->ins.empty()) {
          c->in = std::move(spares_->ins.back());
          spares_->ins.pop_back();
        }
      }
      if (!c->in) c->in = std::make_unique<RtMidiIn>(api_, "marbulon-engine-midi");
      c->in->setErrorCallback(quiet);
      // Find it again: the index may have moved since the listing.
      unsigned n = c->in->getPortCount();
      int found = -1;
      for (unsigned i = 0; i < n && found < 0; i++)
        if (identity(c->in->getPortName(i), api_) == name) found = int(i);
      if (found < 0) return base::Fail("gone");
      c->fn = std::move(fn);
      c->in->ignoreTypes(false, true, true);
      c->in->setCallback(&RtConnection::callback, c.get());
      c->in->openPort(unsigned(found), "in");
      return std::unique_ptr<MidiConnection>(std::move(c));
    } catch (const std::exception& e) {
      // A client that failed to open (its server gone, say) is not kept.
      c->spares.reset();
      return base::Fail(e.what());
    }
  }

 private:
  RtMidi::Api api_;
  std::unique_ptr<RtMidiIn> lister_;  // none on JACK
  std::shared_ptr<Spares> spares_ = std::make_shared<Spares>();
  JackMidiPorts jack_{"marbulon-engine-midi"};
};

class NoMidi final : public MidiLayer {
 public:
  std::vector<std::pair<uint32_t, std::string>> inputs() override { return {}; }
  base::Result<std::unique_ptr<MidiConnection>> open(uint32_t, const std::string&, MidiFn) override {
    return base::Fail("no MIDI layer");
  }
};

}  // namespace

std::unique_ptr<MidiLayer> jack_midi() { return std::make_unique<RtMidiLayer>(RtMidi::UNIX_JACK); }

std::unique_ptr<MidiLayer> system_midi() {
  for (auto api : {RtMidi::LINUX_ALSA, RtMidi::UNIX_JACK}) {
    // RtMidi prints when it cannot open the sequencer; ask only when the
    // machine has one.
    if (api == RtMidi::LINUX_ALSA && access("/dev/snd/seq", R_OK | W_OK) != 0) continue;
    try {
      return std::make_unique<RtMidiLayer>(api);
    } catch (...) {
    }
  }
  return std::make_unique<NoMidi>();
}

}  // namespace marbulon::engine::io
