/*
 * Converts between ticks, seconds, bars and beats. NewTimeMap checks both event lists and stores
 * running totals: tempoSec_ holds the time at which each tempo event falls, and meterBar_ the
 * 0-based bar at which each meter event starts. A query then finds the last event at or before its
 * input and adds only the distance from there. segSec and segTicks are inverses within one tempo
 * segment, and both must change together. Tick and bar results are clamped to the int64 range
 * where they could overflow.
 */
#include "internal/project/timemap.h"

#include <cmath>

#include "internal/base/format.h"
#include "internal/base/num.h"

namespace marbulon::project {

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

double ticksToSec(double d, double bpm) { return d * 60 / (TicksPerQuarter * bpm); }

// Floor division (toward minus infinity), b > 0.
// a × b clamped to the int64 range.
int64_t mulSat(int64_t a, int64_t b) {
  int64_t r;
  // An overflowing product has no zero factor, so the operands' signs alone decide which end of
  // the range it is clamped to.
  if (__builtin_mul_overflow(a, b, &r)) return (a < 0) != (b < 0) ? kMin : kMax;
  return r;
}

// C++ division truncates toward zero, which would put tick -1 in bar 0. Here -1 / 3840 gives 0
// with remainder -1, and the step down makes it -1.
int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if (a % b != 0 && a < 0) --q;
  return q;
}

}  // namespace

int64_t BarTicks(const MeterEvent& m) {
  int64_t r;
  // For a meter that passes validMeter this lies between 120 (1/32) and 122880 (32/1), so it can
  // be used as a divisor.
  if (__builtin_mul_overflow(m.Num, BeatTicks(m.Den), &r)) return kMax;
  return r;
}

std::string String(const Position& p) {
  return std::to_string(p.Bar) + "." + std::to_string(p.Beat) + "." + std::to_string(p.Tick);
}

base::Status validMeter(const MeterEvent& m) {
  if (m.Num < 1 || m.Num > 32) return base::Fail("numerator " + std::to_string(m.Num) + " out of range 1-32");
  // Each of these divides 3840 evenly, which keeps a beat a whole number of ticks, down to 120 for
  // 32.
  switch (m.Den) {
    case 1: case 2: case 4: case 8: case 16: case 32:
      return {};
    default:
      return base::Fail("denominator " + std::to_string(m.Den) + " must be a power of two from 1 to 32");
  }
}

base::Result<TimeMap> NewTimeMap(const std::vector<TempoEvent>& tempos, const std::vector<MeterEvent>& meters) {
  if (tempos.empty() || tempos[0].Tick != 0) return base::Fail("tempo map must start at tick 0");
  if (meters.empty() || meters[0].Tick != 0) return base::Fail("meter map must start at tick 0");
  TimeMap m;
  m.tempos_ = tempos;
  m.tempoSec_.assign(tempos.size(), 0);
  for (size_t i = 0; i < tempos.size(); ++i) {
    double bpm = tempos[i].BPM;
    // Written as a negated comparison so that NaN is rejected along with zero and negative values.
    if (!(bpm > 0) || std::isinf(bpm))
      return base::Fail("tempo event " + std::to_string(i) + ": invalid bpm " + base::FormatG(bpm));
    if (i > 0) {
      if (tempos[i - 1].Tick >= tempos[i].Tick)
        return base::Fail("tempo event " + std::to_string(i) + ": tick " + std::to_string(tempos[i].Tick) +
                          " not after previous tick " + std::to_string(tempos[i - 1].Tick));
      // Both ticks are at or above 0 here, so the distance cannot overflow.
      m.tempoSec_[i] = m.tempoSec_[i - 1] + m.segSec(i - 1, static_cast<double>(tempos[i].Tick - tempos[i - 1].Tick));
    }
  }
  m.meters_ = meters;
  m.meterBar_.assign(meters.size(), 0);
  for (size_t j = 0; j < meters.size(); ++j) {
    if (auto st = validMeter(meters[j]); !st)
      return base::Fail(base::Wrap("meter event " + std::to_string(j), st.error()));
    if (j > 0) {
      const MeterEvent& prev = meters[j - 1];
      if (prev.Tick >= meters[j].Tick)
        return base::Fail("meter event " + std::to_string(j) + ": tick " + std::to_string(meters[j].Tick) +
                          " not after previous tick " + std::to_string(prev.Tick));
      int64_t dist = meters[j].Tick - prev.Tick;
      int64_t bar = BarTicks(prev);
      // Whole bars before each change are what let meterBar_ be a plain integer total: 7680 ticks
      // of 4/4 add 2.
      if (dist % bar != 0)
        return base::Fail("meter event " + std::to_string(j) + ": tick " + std::to_string(meters[j].Tick) +
                          " is not on a bar boundary of " + std::to_string(prev.Num) + "/" + std::to_string(prev.Den));
      m.meterBar_[j] = m.meterBar_[j - 1] + dist / bar;
    }
  }
  return m;
}

base::Result<TimeMap> NewTimeMap(const std::optional<std::vector<TempoEvent>>& tempos,
                                 const std::optional<std::vector<MeterEvent>>& meters) {
  // Empty lists to refer to, so that either branch below passes a reference without copying. An
  // absent list then ends in the "must start at tick 0" error.
  static const std::vector<TempoEvent> noTempos;
  static const std::vector<MeterEvent> noMeters;
  return NewTimeMap(tempos ? *tempos : noTempos, meters ? *meters : noMeters);
}

base::Result<TimeMap> TimeMapOf(const Project& p) { return NewTimeMap(p.TempoMap, p.MeterMap); }

size_t TimeMap::tempoIndex(int64_t t) const {
  // The test decrements after comparing, so the unsigned index covers 0 without wrapping. Negative
  // ticks match no event and get 0, the first event.
  for (size_t i = tempos_.size(); i-- > 0;)
    if (tempos_[i].Tick <= t) return i;
  return 0;
}

size_t TimeMap::meterIndex(int64_t t) const {
  for (size_t i = meters_.size(); i-- > 0;)
    if (meters_[i].Tick <= t) return i;
  return 0;
}

// Tempo slope in BPM per tick, for example 60 to 120 over 3840 ticks is 0.015625. Zero for the
// last event, which has nothing to ramp to.
double TimeMap::ramp(size_t i) const {
  if (!tempos_[i].Ramp || i + 1 >= tempos_.size()) return 0;
  return (tempos_[i + 1].BPM - tempos_[i].BPM) / static_cast<double>(tempos_[i + 1].Tick - tempos_[i].Tick);
}

double TimeMap::segSec(size_t i, double d) const {
  double b = ramp(i);
  // A slope near zero would divide by almost nothing in the ramp formula, so it is treated as
  // constant tempo.
  if (std::fabs(b) < 1e-12) return ticksToSec(d, tempos_[i].BPM);
  // Integral of 60 / (960 * bpm) over a linear ramp. From 60 to 120 over 3840 ticks it is ln 2 *
  // 4, about 2.7726 s.
  return std::log1p(b * d / tempos_[i].BPM) * (60 / (TicksPerQuarter * b));
}

double TimeMap::segTicks(size_t i, double s) const {
  double b = ramp(i);
  if (std::fabs(b) < 1e-12) return s * tempos_[i].BPM * TicksPerQuarter / 60;
  return std::expm1(s * TicksPerQuarter * b / 60) * tempos_[i].BPM / b;
}

double TimeMap::Seconds(int64_t t) const {
  size_t i = tempoIndex(t);
  if (t < tempos_[i].Tick)  // before the first event: the first tempo runs backwards
    return static_cast<double>(t - tempos_[0].Tick) * 60 / (tempos_[0].BPM * TicksPerQuarter);
  return tempoSec_[i] + segSec(i, static_cast<double>(t - tempos_[i].Tick));
}

int64_t TimeMap::Tick(double s) const {
  size_t i = 0;
  for (size_t k = tempoSec_.size(); k-- > 0;)
    if (tempoSec_[k] <= s) {
      i = k;
      break;
    }
  // Only times before the first event get here; they use the first tempo without its ramp, as
  // Seconds does.
  if (s < tempoSec_[i])
    return base::SaturatingAdd(tempos_[0].Tick, base::RoundToInt64(tempos_[0].BPM * (s - tempoSec_[0]) * TicksPerQuarter / 60));
  return base::SaturatingAdd(tempos_[i].Tick, base::RoundToInt64(segTicks(i, s - tempoSec_[i])));
}

double TimeMap::BPMAt(int64_t t) const {
  size_t i = tempoIndex(t);
  double d = t > tempos_[i].Tick ? static_cast<double>(t - tempos_[i].Tick) : 0;
  return tempos_[i].BPM + ramp(i) * d;
}

MeterEvent TimeMap::MeterAt(int64_t t) const { return meters_[meterIndex(t)]; }

int64_t TimeMap::BarIndex(int64_t t) const {
  size_t i = meterIndex(t);
  // t is at or after the event's tick, or the first event is at 0.
  return base::SaturatingAdd(floorDiv(base::SaturatingSub(t, meters_[i].Tick), BarTicks(meters_[i])), meterBar_[i]);
}

int64_t TimeMap::BarStart(int64_t k) const {
  size_t j = 0;
  // Stops at 1 because event 0 is the fallback, also for negative bars.
  for (size_t x = meters_.size(); x-- > 1;)
    if (meterBar_[x] <= k) {
      j = x;
      break;
    }
  return base::SaturatingAdd(meters_[j].Tick, mulSat(BarTicks(meters_[j]), base::SaturatingSub(k, meterBar_[j])));
}

std::pair<int64_t, int64_t> TimeMap::BarRange(int64_t a, int64_t b) const {
  // 1-based bar a has index a - 1, and the bar after b has index b, whose start is the exclusive
  // end.
  return {BarStart(base::SaturatingSub(a, 1)), BarStart(b)};
}

project::Position TimeMap::Position(int64_t t) const {
  int64_t k = BarIndex(t);
  int64_t start = BarStart(k);
  int64_t beat = BeatTicks(MeterAt(t).Den);
  // Never negative, as BarIndex rounds down. Tick -1 is in bar -1 starting at -3840, so r is 3839,
  // giving beat 4, tick 959 and the text "0.4.959".
  int64_t r = base::SaturatingSub(t, start);
  return project::Position{base::SaturatingAdd(k, 1), r / beat + 1, r % beat};
}

}  // namespace marbulon::project
