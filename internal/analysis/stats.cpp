/*
 * Measures notes over a half-open tick range, and estimates a mix from notes alone without
 * rendering sound. Beats turns the range into a beat count that respects meter changes; Stats uses
 * it for one track's density, and Profile folds the tracks' figures into one that SectionCompare
 * can set against another. The estimator spreads each note's energy over five frequency bands,
 * sums in linear units and converts to decibels only at the end.
 */
#include "internal/analysis/stats.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "internal/project/lookup.h"
#include "internal/project/ops.h"

namespace marbulon::analysis {

std::string_view String(Band b) {
  switch (b) {
    case Band::Low: return "low";
    case Band::LowMid: return "low-mid";
    case Band::Mid: return "mid";
    case Band::HighMid: return "high-mid";
    case Band::High: return "high";
  }
  return "";  // never: only the five bands exist
}

// Each stretch is divided by the beat of its own meter, so a 4/4 bar followed by a 6/8 bar counts
// 4 + 6 = 10 beats.
double Beats(const project::TimeMap& tm, int64_t start, int64_t end) {
  double sum = 0;
  for (int64_t t = start; t < end;) {
    project::MeterEvent m = tm.MeterAt(t);
    const int64_t beat = project::BeatTicks(m.Den);
    const int64_t b = tm.BarIndex(t);
    int64_t next = tm.BarStart(b + 1);
    if (next <= t) next = end;  // a map that passed validation always advances
    if (next - t == project::BarTicks(m) && end - t > project::BarTicks(m) && tm.MeterAt(next) == m) {
      // Whole bars of one meter add whole beat counts, exactly: take them in
      // one step, so that a range of many bars costs no more than one bar.
      const int64_t bar = project::BarTicks(m);
      int64_t whole = (end - t) / bar;
      // stay inside the meter segment: the bar holding a later meter change
      // is walked on its own
      int64_t lo = 1, hi = whole;
      // Finds the largest number of bars that still fit the meter, starting from 1, which the
      // condition above has established. The midpoint rounds up because lo = mid would otherwise
      // never advance once hi is lo + 1.
      while (lo < hi) {
        int64_t mid = lo + (hi - lo + 1) / 2;
        if (tm.MeterAt(t + (mid - 1) * bar) == m && tm.BarStart(b + mid) == t + mid * bar)
          lo = mid;
        else
          hi = mid - 1;
      }
      sum += static_cast<double>(lo * m.Num);
      t += lo * bar;
      continue;
    }
    const int64_t stop = std::min(end, next);
    sum += static_cast<double>(stop - t) / static_cast<double>(beat);
    t = stop;
  }
  return sum;
}

double regularity(std::span<const int64_t> onsets) {
  // Fewer than three onsets leave at most one gap, which has nothing to differ from.
  if (onsets.size() < 3) return 1;
  double k1 = static_cast<double>(onsets.size() - 1);
  double sum = 0, sq = 0;
  for (size_t i = 1; i < onsets.size(); ++i) {
    double g = static_cast<double>(onsets[i] - onsets[i - 1]);
    sum += g;
    sq += g * g;
  }
  double mean = sum / k1;
  // Rounding can push the variance of equal gaps slightly below zero, and its root would be NaN.
  // Onsets 0, 480, 1440 have gaps 480 and 960: mean 720, deviation 240, result 1 - 1/3, about
  // 0.67.
  double sd = std::sqrt(std::max(sq / k1 - mean * mean, 0.0));
  if (mean == 0) return 0;
  return std::clamp(1 - sd / mean, 0.0, 1.0);
}

TrackStats Stats(std::span<const project::Note> notes, const project::TimeMap& tm, int64_t start, int64_t end) {
  TrackStats s;
  s.RangeBeats = Beats(tm, start, end);
  int64_t n = 0, lo = 128, hi = -1;
  double pitchSum = 0, velSum = 0, velSq = 0;
  std::vector<int64_t> onsets;
  for (const project::Note& note : notes) {
    if (note.Tick < start || note.Tick >= end) continue;
    ++n;
    lo = std::min(lo, note.Pitch);
    hi = std::max(hi, note.Pitch);
    pitchSum += static_cast<double>(note.Pitch);
    velSum += static_cast<double>(note.Vel);
    velSq += static_cast<double>(note.Vel * note.Vel);
    // A chord counts as one onset. Only the last onset is compared, so notes must arrive in tick
    // order.
    if (onsets.empty() || onsets.back() != note.Tick) onsets.push_back(note.Tick);
  }
  // Leaves RangeBeats filled in and keeps the divisions below away from zero.
  if (n == 0) return s;
  const double dn = static_cast<double>(n), k = static_cast<double>(onsets.size());
  s.Notes = n;
  s.Low = lo;
  s.High = hi;
  s.MeanPitch = pitchSum / dn;
  s.VelMean = velSum / dn;
  s.VelSD = std::sqrt(std::max(velSq / dn - s.VelMean * s.VelMean, 0.0));
  // Four chords of three notes over 8 beats give a density of 0.5 onsets per beat and a polyphony
  // of 3.
  s.Density = s.RangeBeats > 0 ? k / s.RangeBeats : 0;
  s.Polyphony = dn / k;
  s.Regularity = regularity(onsets);
  return s;
}

RegionProfile Profile(const project::Project& p, const project::TimeMap& tm, int64_t start, int64_t end) {
  RegionProfile r;
  double velSum = 0, pitchSum = 0;
  int64_t pitched = 0;
  for (const project::Track& t : p.Tracks) {
    std::vector<project::Note> notes = project::NotesIn(t, start, end);
    if (notes.empty()) continue;
    TrackStats s = Stats(notes, tm, start, end);
    r.Instruments++;
    r.Notes += s.Notes;
    r.Density += s.Density;
    // Multiplying the mean by its note count restores the track's sum, so busy tracks weigh more
    // in the final average.
    velSum += s.VelMean * static_cast<double>(s.Notes);
    // Drum pitches select percussion sounds, so they would distort the mean pitch.
    if (!project::IsDrums(t)) {
      pitchSum += s.MeanPitch * static_cast<double>(s.Notes);
      pitched += s.Notes;
    }
  }
  if (r.Notes > 0) r.VelMean = velSum / static_cast<double>(r.Notes);
  if (pitched > 0) r.MeanPitch = pitchSum / static_cast<double>(pitched);
  return r;
}

Comparison SectionCompare(const RegionProfile& cur, const RegionProfile& ref) {
  Comparison c;
  // A percentage needs a nonzero base; otherwise DensityPct keeps its default. Density 3 against a
  // reference of 2 gives 50.
  if (ref.Density > 0) c.DensityPct = (cur.Density - ref.Density) / ref.Density * 100;
  c.Register = cur.MeanPitch - ref.MeanPitch;
  c.Dynamics = cur.VelMean - ref.VelMean;
  c.Instruments = cur.Instruments - ref.Instruments;
  return c;
}

namespace {

// The exponent by which harmonics fade, so a larger value means a darker sound: the second
// harmonic has amplitude 0.25 at 2.0 but about 0.54 at 0.9.
double brightness(std::string_view part) {
  if (part == project::RoleBass) return 2.0;
  if (part == project::RolePad) return 1.6;
  if (part == project::RoleKeys) return 1.4;
  if (part == project::RoleGuitar || part == project::RoleStrings) return 1.1;
  if (part == project::RoleLead) return 0.9;
  return 1.3;
}

using Weights = std::array<double, BandCount>;

// Where the energy of a General MIDI percussion key sits.
Weights drumBands(int64_t pitch) {
  // Every row adds up to 1, so a hit's energy is divided among the bands without loss or gain.
  switch (pitch) {
    case 35: case 36: return {0.8, 0.15, 0, 0.05, 0};
    case 37: case 38: case 39: case 40: return {0, 0.3, 0.35, 0.25, 0.1};
    case 41: case 43: case 45: case 47: case 48: case 50: return {0.4, 0.4, 0.2, 0, 0};
    case 42: case 44: case 46: return {0, 0, 0, 0.3, 0.7};
    case 49: case 51: case 52: case 53: case 55: case 57: case 59: return {0, 0, 0.1, 0.3, 0.6};
    default: return {0, 0, 0.5, 0.5, 0};
  }
}

int bandOf(double hz) {
  if (hz < 250) return 0;
  if (hz < 500) return 1;
  if (hz < 2000) return 2;
  if (hz < 6000) return 3;
  return 4;
}

// The small offset turns silence into -90 dB instead of minus infinity.
double toDB(double x) { return 10 * std::log10(x + 1e-9); }

}  // namespace

MixProfile NoteEstimator::Mix(const project::Project& p, const project::TimeMap& tm, int64_t start,
                              int64_t end) const {
  Weights E{};
  // Each pitch's fundamental, computed once per call as the loop below would.
  std::array<double, 128> fundamental;
  for (int k = 0; k < 128; ++k) fundamental[k] = 440 * std::pow(2.0, static_cast<double>(k - 69) / 12);
  for (const project::Track& t : p.Tracks) {
    if (t.Mix.Mute) continue;
    const double volume = t.Mix.Volume;
    const double bright = brightness(project::Part(t));
    const bool drums = project::IsDrums(t);
    // The harmonics' amplitudes depend only on the track's brightness.
    std::array<double, 13> amp{};
    if (!drums)
      for (int h = 1; h <= 12; ++h) amp[h] = std::pow(static_cast<double>(h), -bright);
    for (const project::Note& n : project::NotesIn(t, start, end)) {
      double v = static_cast<double>(n.Vel) / 127;
      // Taking the difference of two song times accounts for tempo changes while the note sounds.
      double seconds = tm.Seconds(n.Tick + n.Dur) - tm.Seconds(n.Tick);
      // Energy grows with the square of both volume and velocity: full velocity at volume 0.5 for
      // 2 seconds gives 0.5.
      double e = v * (volume * volume * v) * seconds;
      if (drums) {
        Weights w = drumBands(n.Pitch);
        for (int b = 0; b < BandCount; ++b)
          if (w[b] != 0) E[b] += e * w[b];
        continue;
      }
      // Pitches outside the table are computed directly, since indexing with them would read
      // beyond it.
      double f0 = n.Pitch >= 0 && n.Pitch < 128 ? fundamental[static_cast<size_t>(n.Pitch)]
                                                : 440 * std::pow(2.0, static_cast<double>(n.Pitch - 69) / 12);
      for (int h = 1; h <= 12; ++h) {
        const double a = amp[h];
        // Energy is amplitude squared. For a 110 Hz note, harmonics 1 and 2 land in band 0, 3 and
        // 4 in band 1, and the fifth at 550 Hz in band 2.
        E[bandOf(f0 * h)] += a * (e * a);
      }
    }
  }
  // At least one beat, so an empty range does not divide by zero and a tiny one is not inflated.
  const double beats = std::max(Beats(tm, start, end), 1.0);
  MixProfile m;
  double total = 0;
  for (int b = 0; b < BandCount; ++b) {
    m.Bands[b] = toDB(E[b] / beats);
    total += E[b];
  }
  m.Loudness = toDB(total / beats);
  m.Estimated = true;
  return m;
}

}  // namespace marbulon::analysis
