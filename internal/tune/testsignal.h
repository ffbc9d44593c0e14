// Small synthetic recordings for the tune tests: a sung-like take with
// harmonics, vibrato, note steps and noisy breaths between the notes, so
// that what the analysis and the renderers do can be measured from output.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "internal/render/wav.h"

namespace marbulon::tune::testsignal {

struct Sung {
  double start = 0, end = 0;  // seconds
  double midi = 0;            // 0: a breath (noise)
  double level = 0.3;
};

inline double hz(double midi) { return 440.0 * std::pow(2.0, (midi - 69) / 12); }

// Renders the parts into one take: voiced parts get four harmonics and a
// 5.5 Hz, ±15-cent vibrato, with 10 ms fades; breaths are filtered noise.
inline render::PCM Take(const std::vector<Sung>& parts, double seconds, int64_t rate = 44100, int64_t channels = 1,
                        uint32_t seed = 7) {
  render::PCM p;
  p.Rate = rate;
  p.Channels = channels;
  const int64_t frames = static_cast<int64_t>(seconds * static_cast<double>(rate));
  std::vector<double> m(static_cast<size_t>(frames), 0.0);
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0, 1);
  for (const auto& s : parts) {
    const auto a = static_cast<int64_t>(s.start * static_cast<double>(rate));
    const auto b = std::min(frames, static_cast<int64_t>(s.end * static_cast<double>(rate)));
    double phase = 0, lp = 0;
    for (int64_t i = a; i < b; ++i) {
      const double t = static_cast<double>(i - a) / static_cast<double>(rate);
      const double fade = std::min({1.0, t / 0.01, static_cast<double>(b - i) / static_cast<double>(rate) / 0.01});
      double v;
      if (s.midi > 0) {
        const double f = hz(s.midi + 0.15 * std::sin(2 * M_PI * 5.5 * t));
        phase += 2 * M_PI * f / static_cast<double>(rate);
        v = std::sin(phase) + 0.5 * std::sin(2 * phase) + 0.25 * std::sin(3 * phase) + 0.12 * std::sin(4 * phase);
        v /= 1.87;
      } else {
        lp += (noise(rng) - lp) * 0.5;
        v = lp;
      }
      m[static_cast<size_t>(i)] += s.level * fade * v;
    }
  }
  p.Samples.resize(static_cast<size_t>(frames * channels));
  for (int64_t i = 0; i < frames; ++i)
    for (int64_t c = 0; c < channels; ++c)
      p.Samples[static_cast<size_t>(i * channels + c)] = static_cast<float>(m[static_cast<size_t>(i)]);
  return p;
}

inline render::PCM Tone(double freq, double seconds, int64_t rate, double level = 0.5) {
  render::PCM p{rate, 1, {}};
  const auto n = static_cast<int64_t>(seconds * static_cast<double>(rate));
  for (int64_t i = 0; i < n; ++i)
    p.Samples.push_back(static_cast<float>(level * std::sin(2 * M_PI * freq * static_cast<double>(i) / static_cast<double>(rate))));
  return p;
}

// The take most tests share: three notes (the last two a whole tone apart
// with no gap), a breath before and between them.
inline std::vector<Sung> Phrase() {
  return {{0.10, 0.30, 0, 0.08}, {0.40, 1.00, 57}, {1.10, 1.25, 0, 0.08}, {1.35, 1.85, 60}, {1.85, 2.40, 62}};
}

}  // namespace marbulon::tune::testsignal
