#include "engine/src/native/output.h"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace marbulon::engine::native {

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// A capture buffer back to the pool, or freed when it is too small or the
// pool is full.
void recycle(EngineCore& core, std::vector<float>&& v) {
  if (v.capacity() >= kChunkValues && core.cap_pool.size() < kChunkPool) {
    v.resize(kChunkValues, 0.0f);
    core.cap_pool.push_back(std::move(v));
  }
}

template <class... F>
struct Visit : F... {
  using F::operator()...;
};
template <class... F>
Visit(F...) -> Visit<F...>;

void apply_midi(OutputState& s, const cmd::Midi& m) {
  EngineCore& core = *s.core;
  uint8_t st = m.bytes[0], d1 = m.bytes[1], d2 = m.bytes[2];
  enum { Other, On, Off, Pedal, Bend } kind = Other;
  if (st >= 0x90 && st <= 0x9F) kind = d2 > 0 ? On : Off;
  else if (st >= 0x80 && st <= 0x8F) kind = Off;
  else if (st >= 0xB0 && st <= 0xBF && d1 == 64) kind = Pedal;
  else if (st >= 0xE0 && st <= 0xEF) kind = Bend;

  bool played = false;
  bool button = false;
  if (kind == On || kind == Off) {
    std::pair<uint8_t, uint8_t> pair{uint8_t(0x90 | (st & 0x0F)), d1};
    button = std::find(core.midi_buttons.begin(), core.midi_buttons.end(), pair) != core.midi_buttons.end();
  }
  if (kind != Other && !button) {
    uint32_t armed_track = 0;
    bool armed = false;
    if (!core.track_index.empty() && !core.armed.empty()) {
      auto it = core.track_index.find(core.armed);
      if (it != core.track_index.end()) {
        armed = true;
        armed_track = it->second;
      }
    }
    played = armed;
    switch (kind) {
      case Bend: {
        int v = int(d2 & 0x7F) * 128 + int(d1 & 0x7F) - 8192;
        core.bend = (d2 & 0x7F) >= 64 ? v / 8191.0 : v / 8192.0;
        break;
      }
      case Pedal:
        core.pedal_down = d2 >= 64;
        if (!core.pedal_down) {
          while (!core.sustained.empty()) {
            uint32_t p = core.sustained.back();
            core.sustained.pop_back();
            core.live_note_off(int32_t(p));
          }
        }
        break;
      case Off:
        if (armed) {
          Attachments none;
          core.handle(Msg{msg::LiveOff{int32_t(d1)}}, none);
        }
        break;
      case On:
        if (armed) {
          auto it = std::find(core.sustained.begin(), core.sustained.end(), uint32_t(d1));
          if (it != core.sustained.end()) {
            *it = core.sustained.back();
            core.sustained.pop_back();
            core.live_note_off(int32_t(d1));
          }
          core.note_pedal = core.pedal_down ? 127 : 0;
          core.note_on(armed_track, int32_t(d1), double(d2), INFINITY, 0, true);
          core.note_pedal = 0;
        }
        break;
      default: break;
    }
  }
  std::string& e = core.events;
  e += "{\"type\":\"midi\",\"data\":[";
  e += decimal(st);
  e += ',';
  e += decimal(d1);
  e += ',';
  e += decimal(d2);
  e += "],\"wall\":";
  write_json_number(e, std::isfinite(m.wall) ? m.wall : 0);
  e += ",\"played\":";
  e += played ? "true" : "false";
  e += "}\n";
}

// The callback's event text and its finished chunks, thrown away whole.
void drop_events(EngineCore& core) {
  core.events.clear();
  for (auto& chunk : core.captured) recycle(core, std::move(chunk.samples));
  core.captured.clear();
}

// The event text, then each chunk its cap events announce, as one group:
// the page pairs every cap event with the next chunk, so the group goes
// whole or not at all, and a session that starts reading meanwhile gets
// all of it or none. With no page reading it is dropped, as it is when no
// session can ever read again (the program's queue has no limit, so that
// is the only refusal there). A group a limited queue has no room for
// stays in the core and goes with the next callback's (later caps continue
// its numbering). That is bounded for a capture, whose chunks hold pool
// buffers: with the pool dry, input frames are counted as dropped and the
// next cap event says so. A bounce makes buffers of its own, so one held
// back past the pool's size is given up and cancelled.
void send_events(OutputState& s, EngineCore& core) {
  if (core.events.empty() && core.captured.empty()) return;
  if (!s.ui.attached()) {
    drop_events(core);
    return;
  }
  UiSender::Chain group;
  if (!core.events.empty()) group.add(ui::Text{std::move(core.events)});
  core.events = std::string();
  for (auto& chunk : core.captured) group.add(ui::Capture{std::move(chunk.samples), chunk.frames});
  if (s.ui.send(group)) {
    core.captured.clear();
    return;
  }
  size_t k = 0;
  group.each([&](UiOut& item) {
    std::visit(Visit{
                   [&](ui::Text& t) { core.events = std::move(t.text); },
                   [&](ui::Capture& c) { core.captured[k++].samples = std::move(c.samples); },
               },
               item);
  });
  if (s.ui.gone() || core.captured.size() > kChunkPool) {
    drop_events(core);
    core.cancel_bounce();
  }
}

void read_input(OutputState& s, uint32_t n) {
  EngineCore& core = *s.core;
  if (!s.input) {
    core.input_channels = 0;
    return;
  }
  io::InputReader& r = *s.input;
  io::InputRing& ring = *r.ring;
  uint64_t available = ring.available() / 2;
  uint64_t limit = uint64_t(std::floor(s.rate * 0.08));
  if (available > limit) {
    uint64_t target = uint64_t(std::floor(s.rate * 0.01));
    ring.skip((available - target) * 2);
    available = ring.available() / 2;
  }
  if (r.state == io::InputState::Priming && available >= r.start_threshold) r.state = io::InputState::Running;
  if (r.state == io::InputState::Running && available < n) {
    r.underruns++;
    r.state = io::InputState::Priming;
    r.start_threshold = std::min<uint64_t>(r.start_threshold + 128, 2048);
    std::fill_n(core.in_l.begin(), n, 0.0f);
    std::fill_n(core.in_r.begin(), n, 0.0f);
  } else if (r.state == io::InputState::Priming) {
    std::fill_n(core.in_l.begin(), n, 0.0f);
    std::fill_n(core.in_r.begin(), n, 0.0f);
  } else {
    r.smoothed_fill = r.smoothed_fill * 0.99 + double(available) * 0.01;
    ring.read_frames(core.in_l.data(), core.in_r.data(), n);
  }
  core.input_channels = r.channels;
}

}  // namespace

double wall_clock() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  double t = double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
  return t > 0 ? t : 0;
}

std::unique_ptr<EngineCore> new_core(OutputState& s) {
  std::unique_ptr<PluginHost> host = s.make_host ? s.make_host() : std::make_unique<NoPluginHost>();
  return std::make_unique<EngineCore>(s.rate, std::move(host), s.fx);
}

void apply_command(OutputState& s, AudioCmd& c) {
  std::visit(Visit{
                 [&](cmd::Reset&) {
                   auto fresh = new_core(s);
                   s.core = std::move(fresh);  // the old core is torn down here
                 },
                 [&](cmd::Text& t) {
                   s.core->on_text(t.text, std::move(t.attachments));
                   std::string().swap(t.text);
                 },
                 [&](cmd::Modules& m) {
                   ModuleBatch batch;
                   batch.instances = std::move(m.instances);
                   s.core->host->add_modules(&batch);
                   s.core->on_text(m.text, {});
                 },
                 [&](cmd::Recycle& r) { recycle(*s.core, std::move(r.samples)); },
                 [&](cmd::Input& in) {
                   s.input.reset();
                   s.input = std::move(in.reader);
                 },
                 [&](cmd::Midi& m) { apply_midi(s, m); },
                 [&](cmd::PluginAdd& p) { s.core->hosted[p.id] = std::move(p.plugin); },
                 [&](cmd::PluginRemove& p) { s.core->hosted.erase(p.id); },
             },
             c);
}

void output_callback(OutputState& s, float* buffer, size_t samples, double callback_time, double playback_time) {
  auto t0 = Clock::now();
  // 2. every queued command, in order
  while (auto c = s.commands.try_recv()) apply_command(s, *c);
  EngineCore& core = *s.core;

  // 3-4. latency and the context time
  double out_latency = playback_time >= callback_time ? playback_time - callback_time : 0.0;
  if (s.latency_cell) s.latency_cell->store(out_latency, std::memory_order_relaxed);
  double base = wall_clock() + out_latency;

  uint32_t ch = s.channels ? s.channels : 1;
  size_t frames = samples / ch;

  // 6. bounce
  bool render = true;
  if (core.bounce) {
    bool going;
    if (core.hosted.empty()) {
      going = core.bounce_step(kBounceStep);
      while (going && ms_since(t0) < kRenderAheadMs) going = core.bounce_step(kBounceStep);
    } else {
      going = core.bounce_step(uint32_t((frames + kBlock - 1) / kBlock));
    }
    std::fill_n(buffer, samples, 0.0f);
    render = !going;
  }

  // 7. render
  if (render) {
    for (size_t pos = 0; pos < frames; pos += kBlock) {
      uint32_t n = uint32_t(std::min<size_t>(kBlock, frames - pos));
      read_input(s, n);
      core.process(n, base + double(pos) / s.rate);
      float* out = buffer + pos * ch;
      for (uint32_t i = 0; i < n; i++) {
        float l = s.silent ? 0.0f : core.out_l[i];
        float r = s.silent ? 0.0f : core.out_r[i];
        out[i * ch] = l;
        if (ch > 1) out[i * ch + 1] = r;
        for (uint32_t k = 2; k < ch; k++) out[i * ch + k] = 0.0f;
      }
    }
  }

  // 8. load
  core.busy_ms += ms_since(t0);

  // 9. latency report once a second of output
  s.frames_since_report += frames;
  if (double(s.frames_since_report) >= s.rate) {
    s.frames_since_report = 0;
    double in_latency = 0;
    uint64_t underruns = 0;
    if (s.input) {
      in_latency = s.input->smoothed_fill / s.rate + s.input->latency->seconds.load(std::memory_order_relaxed);
      underruns = s.input->underruns;
    }
    std::string& e = core.events;
    e += "{\"type\":\"latency\",\"output\":";
    write_json_number(e, out_latency);
    e += ",\"input\":";
    write_json_number(e, in_latency);
    e += ",\"underruns\":";
    e += decimal(underruns);
    e += "}\n";
  }

  // 10-11. events, then chunks
  send_events(s, core);
}

}  // namespace marbulon::engine::native
