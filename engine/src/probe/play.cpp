// play: a test melody through chains of built-in effects inside the real
// output callback, then how long the callbacks took against their budget.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <new>
#include <thread>

#include "engine/src/probe/tools.h"
#include "internal/base/format.h"

namespace marbulon::engine::probe {

namespace {

// eq → compressor → saturator → delay → reverb → limiter.
constexpr uint32_t kChainKinds[6] = {0, 2, 6, 4, 3, 9};
// Only printed; it has to be kept in step with the order of kChainKinds by hand.
constexpr const char* kChainNames = "eq → compressor → saturator → delay → reverb → limiter";
// Note numbers in semitones, where 69 sounds at 440 Hz: 57 is an octave lower, at 220 Hz.
constexpr int kPitches[8] = {57, 60, 64, 69, 72, 69, 64, 60};
// A quarter second at 48000 Hz, so the eight pitches repeat every two seconds; at 96000 Hz they go
// by twice as fast.
constexpr uint64_t kNoteSamples = 12000;
// The longest --seconds play sleeps for; past it the sleep's own arithmetic
// overflows long before anyone would listen that long.
constexpr double kMaxSeconds = 86400;

// A failed exchange reloads `cur`, so the loop retries only while `v` is still the larger and
// stops if another thread has stored something at least as high.
void atomic_max(std::atomic<uint64_t>& a, uint64_t v) {
  uint64_t cur = a.load(std::memory_order_relaxed);
  while (v > cur && !a.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
  }
}
// The mirror of atomic_max; the stored value has to start above any real count for the first call
// to register.
void atomic_min(std::atomic<uint64_t>& a, uint64_t v) {
  uint64_t cur = a.load(std::memory_order_relaxed);
  while (v < cur && !a.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
  }
}

void play_error(const std::string& text) { std::fprintf(stderr, "stream error: %s\n", text.c_str()); }

}  // namespace

// Each chain is scaled by one over their number, so four identical chains at 0.25 sum to the level
// of one. `chains` must be at least 1, which run_play sees to. The handles lie flat, six per
// chain, and play_callback finds them by that layout.
PlayState::PlayState(uint64_t chains, float rate, bool silent, std::shared_ptr<PlayStats> stats, Clock clock)
    : rate(rate), gain(1.0f / float(chains)), silent(silent), stats(std::move(stats)), clock(clock) {
  for (uint64_t c = 0; c < chains; c++)
    for (uint32_t k : kChainKinds) handles.push_back(table.create(k, rate));
}

// Synthesises the melody, runs it through each chain, mixes and interleaves the result, then
// records how long that took. The buffer may be of any length, as it is worked through in pieces
// of at most kMaxBlock frames. The channel count must not be zero.
void play_callback(PlayState& s, float* out, size_t samples, const io::OutputTimes& t) {
  double now = s.clock();
  const size_t c = s.channels;
  const size_t frames = samples / c;
  PlayStats& st = *s.stats;
  // Late means more than one and a half buffer lengths since the previous start: for 128 frames at
  // 48000 Hz, over 4 ms instead of about 2.67. The first callback has nothing to compare with.
  if (s.started && now - s.previous_start > 1.5 * double(frames) / double(s.rate))
    st.late.fetch_add(1, std::memory_order_relaxed);
  s.started = true;
  s.previous_start = now;
  // Keeps the first nonzero latency. The order of the two times is checked because a negative
  // difference must not be converted to an unsigned number.
  if (st.latency_us.load(std::memory_order_relaxed) == 0 && t.playback >= t.callback)
    st.latency_us.store(uint64_t((t.playback - t.callback) * 1e6), std::memory_order_relaxed);

  float* io = s.table.io_ptr();
  for (size_t done = 0; done < frames;) {
    size_t k = std::min<size_t>(frames - done, dsp::kMaxBlock);
    for (size_t i = 0; i < k; i++) {
      if (s.counter % kNoteSamples == 0) {
        uint64_t note = s.counter / kNoteSamples;
        // Six voices are reused in turn. A note falls from 0.18 to the 0.0001 cutoff in about
        // 50,000 samples, and its slot comes round again after 72,000, so no sounding note is cut
        // off.
        PlayState::Voice& v = s.voices[s.next_voice];
        v = PlayState::Voice{0.0f, 440.0f * std::pow(2.0f, float(kPitches[note % 8] - 69) / 12.0f), 0.18f};
        s.next_voice = (s.next_voice + 1) % 6;
      }
      float x = 0;
      for (PlayState::Voice& v : s.voices) {
        if (v.amplitude <= 0.0001f) continue;
        x += std::sin(6.2831853f * v.phase) * v.amplitude;
        // The step divides by 48000 whatever the device's rate.
        float p = v.phase + v.frequency / 48000.0f;
        // Keeping only the fraction holds the phase below about one turn, so the float doesn't
        // lose precision as the note goes on.
        v.phase = p - std::floor(p);
        v.amplitude *= 0.99985f;
      }
      s.in_l[i] = x;
      s.in_r[i] = x;
      s.counter++;
    }
    // The chains add into these, so they have to start each piece at zero.
    std::fill_n(s.mix_l.begin(), k, 0.0f);
    std::fill_n(s.mix_r.begin(), k, 0.0f);
    for (size_t chain = 0; chain * 6 < s.handles.size(); chain++) {
      // Effects overwrite the io block in place, so each chain needs a fresh copy of the dry
      // signal; the next loop then feeds each effect's output to the one after it.
      std::copy_n(s.in_l.begin(), k, io);
      std::copy_n(s.in_r.begin(), k, io + dsp::kMaxBlock);
      for (size_t j = 0; j < 6; j++) s.table.process(s.handles[chain * 6 + j], uint32_t(k));
      for (size_t i = 0; i < k; i++) {
        s.mix_l[i] += io[i] * s.gain;
        s.mix_r[i] += io[dsp::kMaxBlock + i] * s.gain;
      }
    }
    float* o = out + done * c;
    // Channel 0 gets left, channel 1 right and further ones silence; a mono device hears only the
    // left. Silent mode zeroes just this last step, so the measured work stays the same.
    for (size_t i = 0; i < k; i++)
      for (size_t ch = 0; ch < c; ch++)
        o[i * c + ch] = s.silent ? 0.0f : ch == 0 ? s.mix_l[i] : ch == 1 ? s.mix_r[i] : 0.0f;
    done += k;
  }

  // Clamped at zero, since a clock that stepped back would give a negative time that can't be
  // converted to unsigned.
  uint64_t ns = uint64_t(std::max(0.0, (s.clock() - now) * 1e9));
  st.callbacks.fetch_add(1, std::memory_order_relaxed);
  st.total_ns.fetch_add(ns, std::memory_order_relaxed);
  atomic_max(st.worst_ns, ns);
  atomic_min(st.fewest, frames);
  atomic_max(st.most, frames);
}

// The budget is the length of the largest buffer seen: 128 frames at 48000 Hz give 2667 µs, so an
// average of 267 µs reads as 10.0%.
std::string play_report(const PlayStats& st, double rate) {
  uint64_t n = std::max<uint64_t>(st.callbacks.load(), 1);
  uint64_t most = st.most.load();
  double budget = double(most) / rate * 1e6;
  double average = double(st.total_ns.load()) / double(n) / 1000.0;
  double worst = double(st.worst_ns.load()) / 1000.0;
  return "callbacks:      " + std::to_string(n) + " (" + std::to_string(st.fewest.load()) + "–" + std::to_string(most) +
         " frames each = " + fixed(double(most) / rate * 1000.0, 2) + " ms)\n" + "output latency: " +
         fixed(double(st.latency_us.load()) / 1000.0, 2) + " ms (callback to speaker, as the device reports it)\n" +
         "time per callback: avg " + fixed(average, 0) + " µs (" + fixed(100.0 * average / budget, 1) + "% of the " +
         fixed(budget, 0) + " µs budget), worst " + fixed(worst, 0) + " µs (" + fixed(100.0 * worst / budget, 1) +
         "%)\n" + "late callbacks (likely dropouts): " + std::to_string(st.late.load()) + "\n";
}

base::Status run_play(io::AudioLayer& layer, const PlayOptions& o, const Print& print,
                      const std::function<void()>& wait) {
  auto dev = layer.default_output();
  if (!dev) return base::Fail("no output device");
  auto cfg = layer.default_output_config(*dev);
  if (!cfg) return base::Fail(cfg.error().message());
  if (cfg->format != io::SampleFormat::F32)
    return base::Fail(std::string("the device wants ") + io::format_name(cfg->format) +
                      " samples; this experiment only does f32");
  const uint64_t chains = std::max<uint64_t>(o.chains, 1);
  const float rate = float(cfg->rate);
  // Shared separately from the state, so the figures can still be read once the stream and its
  // callback are gone.
  auto stats = std::make_shared<PlayStats>();
  std::shared_ptr<PlayState> state;
  try {
    state = std::make_shared<PlayState>(chains, rate, o.silent, stats, o.clock);
  } catch (const std::bad_alloc&) {
    return base::Fail("not enough memory for " + std::to_string(chains) + " chains");
  }
  // Set before the stream is built, because the callback divides by it and could otherwise run
  // first.
  state->channels = std::max<uint32_t>(cfg->channels, 1);
  auto stream = layer.build_output(
      *dev, *cfg, o.buffer,
      [state](float* data, size_t samples, const io::OutputTimes& t) { play_callback(*state, data, samples, t); },
      play_error);
  if (!stream) return base::Fail(stream.error().message());
  print((dev->name ? *dev->name : "?") + " · " + base::FormatG(rate) + " Hz · " + std::to_string(cfg->channels) +
        " ch · asked for " + std::to_string(o.buffer) + "-frame buffers · " + std::to_string(chains) +
        " chain(s) of " + kChainNames + " · " + (o.silent ? "silent" : "playing") + "\n");
  // A start that fails returns here, and the stream is destroyed on the way out without a report.
  if (auto st = (*stream)->start(); !st) return st;
  wait();
  stream->reset();  // no callback runs past this point
  print(play_report(*stats, rate));
  return {};
}

base::Status check_play_seconds(double seconds) {
  // Written as a negated range so that NaN, which fails both comparisons, is refused too.
  if (!(seconds >= 0 && seconds <= kMaxSeconds))
    return base::Fail("--seconds must be a number from 0 to " + base::FormatG(kMaxSeconds) + ", not " +
                      base::FormatG(seconds));
  return {};
}

base::Status play_command(const native::Words& words) {
  double seconds = native::flag_value(words, "--seconds", 4);
  // Checked before the audio layer is opened, so a bad duration never touches a device.
  if (auto st = check_play_seconds(seconds); !st) return st;
  PlayOptions o;
  o.buffer = native::to_u32(native::flag_value(words, "--buffer", 128));
  o.chains = native::to_count(native::flag_value(words, "--chains", 1));
  o.silent = native::has_word(words, "--silent");
  auto layer = io::system_audio();
  return run_play(*layer, o, print_stdout,
                  [seconds] { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); });
}

}  // namespace marbulon::engine::probe
