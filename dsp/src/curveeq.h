// The drawn-curve EQ and its zero-latency partitioned convolver. Exposed for
// the tests: the transform, the curve rule and the filter engine.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dsp/effect.h"

namespace marbulon::dsp {

// In-place DFT of n interleaved complex values (n a power of two), unscaled
// in both directions; inverse uses e^(+i...).
void fft_in_place(float* values, uint32_t n, bool inverse);

// In double precision, as the page draws the curve: the drawn gain and the
// designed one agree to far below a thousandth of a dB.
struct CurvePoint {
  double freq;
  double gain;
  bool sharp;
};

inline constexpr uint32_t kCurveNodes = 12;
inline constexpr uint32_t kCurveParams = 3 + 4 * kCurveNodes;

// The gain in dB of the curve through points[0..count) at f Hz.
double curve_gain_db(const CurvePoint* points, uint32_t count, double f);

// The curve's points from the kind's parameters in schema order (low,
// high, output, then frequency, gain, shape and on for each node): the
// 20 Hz anchor, the nodes that are on by frequency (equal ones in node
// order), the 20 kHz anchor. out holds kCurveNodes + 2; returns the count.
uint32_t curve_points(const float* params, CurvePoint* out);

inline constexpr uint32_t kFirTaps = 2048;
inline constexpr uint32_t kPart = 128;         // head length and partition size
inline constexpr uint32_t kParts = 15;         // tail partitions
inline constexpr uint32_t kSpec = 2 * kPart;   // complex values per spectrum

// fft_in_place for one size and direction with its twiddles and bit-reversal
// swaps made once: the twiddles come from the same recurrence, so the
// result has the same bits.
template <uint32_t N>
struct FftPlan {
  // Stage s (4, 8, ... N) from 4 (s/2 − 2): for each pair of butterflies
  // k, k + 1 the twiddles as {wr, wr, wr', wr'} and {−wi, wi, −wi', wi'}.
  float twiddles[4 * (N - 2)];
  uint16_t swaps[N][2];
  uint32_t swap_count = 0;
  explicit FftPlan(bool inverse);
  void run(float* values) const;
};

// A filter in processing form: the head taps and the tail partitions' spectra.
struct FirFilter {
  float head[kPart];
  float parts[kParts][2 * kSpec];
};

inline constexpr uint32_t kRows = kParts + 2;  // input blocks kept while passing through

struct ConvChannel {
  float spectra[kParts][2 * kSpec];  // input spectra, a ring: newest at `newest`
  uint32_t newest = 0;
  // The newest `untransformed` entries of the ring are not made yet: while
  // the unit impulse passes audio through nothing reads them, so their
  // windows are built from `blocks` and transformed only when the sums
  // resume.
  uint32_t untransformed = 0;
  float history[2 * kPart];
  uint32_t position = 0;
  float tail[kPart];
  float prev_tail[kPart];
  // While passing through (`in_blocks`), the input goes only here, a ring
  // of blocks with the one being filled at `head`; `history` is rebuilt
  // from it when the sums resume. `tail_cleared`: a block ended meanwhile,
  // so the tail is the unit impulse's, zero.
  float blocks[kRows][kPart];
  uint32_t head = 0;
  bool in_blocks = false;
  bool tail_cleared = false;
};

// Applies a 2048-tap filter to a stereo stream with no latency, and switches
// filters with a 128-sample linear crossfade. Both filters live in a fixed
// pool, so switching never allocates.
class Convolver {
 public:
  Convolver();
  // The slot a new filter may be built in (neither current nor fading out).
  FirFilter& spare();
  // Fills `f` from 2048 taps.
  void build_filter(const float* taps, FirFilter& f);
  // Makes the spare slot current at once (no crossfade).
  void install();
  // Makes the spare slot current and fades from the old one over 128 samples.
  void swap_in();
  void convolve(float* left, float* right, size_t n);
  // True while blocks pass through: the unit impulse alone, no crossfade,
  // and no sample that is not finite left in the windows.
  bool passing() const { return previous_ < 0 && unit_[current_] && unclean_blocks_ == 0; }
  // convolve of a block that passes through unchanged, reading it only;
  // false, with nothing changed, when one of its samples is -0 or not
  // finite (or the blocks do not pass through).
  bool watch(const float* left, const float* right, size_t n);
  void clear_channels();
  // The input windows, their spectra and the pending block outputs.
  void walk_state(StateWalk& w) const;
  uint32_t countdown() const { return countdown_; }

 private:
  // A run of frames inside one block in and out of both channels, with the
  // full sums and the crossfade's countdown.
  void sums_run(float* left, float* right, size_t run);
  // Takes the finished block's window into the spectra and its tail sums.
  void block_step(ConvChannel& ch);
  // Moves a channel's recent input into `blocks`, and back into the
  // history and the pending windows.
  static void enter_blocks(ConvChannel& ch);
  static void leave_blocks(ConvChannel& ch);
  // Passes a run inside one block through when the filter is the unit
  // impulse; false (nothing done) when the full sums must run.
  bool pass_run(float* left, float* right, size_t run);
  // Keeps a run inside one block of both channels' input in the rows; true
  // when a sample is -0 or not finite. Then passed moves the positions on.
  bool keep_both(const float* left, const float* right, size_t run);
  void passed(size_t run);
  void tail_of(ConvChannel& ch, const FirFilter& f, float* out);
  // Builds and transforms the windows still waiting in both channels' rings.
  void transform_pending();

  FftPlan<kSpec> forward_{false};
  FftPlan<kSpec> inverse_{true};
  FirFilter pool_[2];
  int current_ = 0;
  int previous_ = -1;  // -1: no crossfade
  ConvChannel ch_[2];
  uint32_t countdown_ = 0;
  bool unit_[2] = {false, false};  // pool slot holds the unit impulse
  uint32_t unclean_blocks_ = 0;    // blocks until a non-finite input has left the windows
  float scratch_[2 * kSpec];
  float heads_[2][kPart];
};

}  // namespace marbulon::dsp
