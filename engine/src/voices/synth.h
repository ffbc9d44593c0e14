// The built-in synthesizer voice: ten small signal models chosen by family.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/src/bend/bend.h"

namespace marbulon::engine {

inline constexpr uint32_t kStringCells = 2048;
inline constexpr size_t kMaxBendPoints = 256;
inline constexpr int64_t kForever = INT64_MAX;

// The core's one xorshift32 generator step.
inline uint32_t xorshift(uint32_t& s) {
  s ^= s << 13;
  s ^= s >> 17;
  s ^= s << 5;
  return s;
}
// The next draw as a float in [-1, 1).
inline float noise(uint32_t& s) { return float(double(int32_t(xorshift(s))) * (1.0 / 2147483648.0)); }

// A function's last argument (its bits) and result, for the factors a voice
// recomputes at every block from inputs that rarely change: e^x of a decay's
// step, and the sine and cosine of a rotor's step. The same bits in give the
// same bits out, so a hit changes no result.
struct Memo {
  uint64_t key = ~uint64_t(0);  // a NaN's bits: never an argument that hits
  double s = 0, c = 1;
};

struct SynthVoice {
  bool has_track = false;
  uint32_t track = 0;
  std::vector<BendPoint> bends;  // room for the most a note may carry
  std::vector<double> string;    // plucked-string delay line
  double freq = 0, amp = 0;
  int64_t counter = 0;
  int64_t length = 0;
  double env = 1, release = 0;
  double phase = 0, phase2 = 0, lfo = 0;
  double lp1 = 0, lp2 = 0, prev = 0, prev_diff = 0;
  uint32_t string_len = 0, string_pos = 0;
  double ratio = 0;
  int32_t key = 0, drum_key = 0, live_key = 0;
  bool active = false, live = false;
  uint8_t family = 0;
  uint64_t id = 0;  // start order, for tests and stealing ties
  Memo decay_a, decay_b, step_a, step_b;  // the block's two decays and two rotors

  SynthVoice() : string(kStringCells, 0.0) { bends.reserve(kMaxBendPoints); }
};

struct SynthStart {
  uint8_t family = 0;
  int32_t key = 0;        // played (transposed) key
  double velocity = 0;    // 0..127
  double duration = 0;    // seconds; infinity = held
  uint32_t offset = 0;    // frame in the block
  bool live = false;
  bool has_track = false;
  uint32_t track = 0;
  double gain = 1;
};

// Starts v; reads `bends` (at most kMaxBendPoints) and draws from rng.
void synth_start(SynthVoice& v, const SynthStart& s, const BendPoint* bends, size_t nbends, double rate,
                 uint32_t& rng);

// Adds n frames of v into l and r. live_st is the live pitch wheel in
// semitones (used only by live voices). Clears v.active when the voice ends.
// n is at most kStringCells.
void synth_render(SynthVoice& v, float* l, float* r, uint32_t n, double rate, double live_st, uint32_t& rng);

}  // namespace marbulon::engine
