// Rendering one block: scheduling, automation, voices, chains, sends, the
// mix, the output stage, the transport, reports, capture and the bounce.
#include <algorithm>
#include <cmath>

#include "dsp/copy.h"
#include "engine/src/lib/core.h"

namespace marbulon::engine {
namespace {

constexpr double kPi = 3.141592653589793;

// Turns a song time in seconds into a frame of the block that begins at P. A time before P, or one
// that is not a number, gives 0, and the top is n - 1, so n must be at least 1. With P = 1, start
// = 1.001953125 and R = 48000 the product is 93.75 and the result 93.
uint32_t block_offset(double start, double P, double R, uint32_t n) {
  double f = std::floor((start - P) * R);
  if (!(f > 0)) return 0;
  if (f > double(n - 1)) return n - 1;
  return uint32_t(f);
}

// Converting a double outside the integer's range is undefined in C++, so the limits are tested
// first. NaN gives 0 and fractions drop toward zero: -3.7 becomes -3.
int32_t sat_i32(double x) {
  if (x != x) return 0;
  if (x >= 2147483647.0) return INT32_MAX;
  if (x <= -2147483648.0) return INT32_MIN;
  return int32_t(x);
}

uint32_t sat_u32(double x) {
  if (!(x > 0)) return 0;
  if (x >= 4294967295.0) return UINT32_MAX;
  return uint32_t(x);
}

// Points lie flat as time, value pairs and must be sorted by time for the binary search. The first
// value holds before the first point and the last one after the end. For (0, 0), (2, 1), (4, 0) at
// P = 3 the search settles on the last two points and gives 1 + 1 * (0 - 1) / 2 = 0.5.
double lane_value(const AutoLane& l, double P) {
  size_t n = l.pts.size() / 2;
  if (n == 0) return 0;
  const double* p = l.pts.data();
  if (P <= p[0]) return p[1];
  if (P >= p[(n - 1) * 2]) return p[(n - 1) * 2 + 1];
  size_t lo = 0, hi = n - 1;  // p[lo] <= P < p[hi]
  while (hi - lo > 1) {
    size_t mid = lo + (hi - lo) / 2;
    if (p[mid * 2] <= P) lo = mid;
    else hi = mid;
  }
  double ta = p[lo * 2], va = p[lo * 2 + 1], tb = p[hi * 2], vb = p[hi * 2 + 1];
  if (ta >= tb || l.step) return va;
  return va + (P - ta) * (vb - va) / (tb - ta);
}

// Whether k is mod, ":" and the kind in decimal; compared in place, since
// building the key would allocate per block for a long module name.
bool is_meter_key(std::string_view k, std::string_view mod, uint32_t kind) {
  // The size test requires at least one digit and also keeps the read of k[mod.size()] inside the
  // view.
  if (k.size() < mod.size() + 2 || k.substr(0, mod.size()) != mod || k[mod.size()] != ':') return false;
  std::string_view digits = k.substr(mod.size() + 1);
  // A leading zero is refused so that each kind has one spelling: "7" matches, "07" does not.
  if (digits.size() > 1 && digits[0] == '0') return false;
  uint64_t v = 0;
  for (char c : digits) {
    // Testing v before it is multiplied keeps the 64-bit sum from wrapping round to a matching
    // kind, however long the digits run.
    if (c < '0' || c > '9' || v > UINT32_MAX) return false;
    v = v * 10 + uint64_t(c - '0');
  }
  return v == kind;
}

// The negated comparison also catches NaN, which fails every ordering test. A bad sample becomes
// silence rather than being clamped to the limit.
void sanitise(float* x, uint32_t n) {
  for (uint32_t j = 0; j < n; j++)
    if (!(std::fabs(x[j]) < 8.0f)) x[j] = 0;
}

// Up to 0.89 the sample is untouched; above that the curve bends toward 1 without passing it. Its
// slope at 0.89 is 1, so there is no corner at the join. An input of 1.0 gives k = 1 and 0.89 +
// 0.11 / 2 = 0.945.
float soft_clip(float in) {
  double x = in;
  double a = std::fabs(x);
  if (!(a > 0.89)) return in;  // NaN passes as NaN
  // Infinity would turn k / (k + 1) into NaN, so it is answered before the division.
  if (std::isinf(x)) return x > 0 ? 1.0f : -1.0f;
  double k = (a - 0.89) / 0.11;
  double y = 0.89 + 0.11 * k / (k + 1);
  return float(x < 0 ? -y : y);
}

}  // namespace

// Starts whatever falls before the end of this block. The cursors only move forward here and each
// loop stops at the first later entry, so notes, clips and clicks must be sorted by start time. It
// has to run before the voices are rendered, or the starts would miss their own block.
void EngineCore::schedule_block(uint32_t n) {
  const double R = sample_rate, P = position;
  const double block_end = P + double(n) / R;
  // Without a usable loop the stop is infinite, so the comparisons below need no separate case.
  const double loop_stop = loop_on && loop_end > loop_start ? loop_end : INFINITY;
  // An entry up to 50 ms behind the block still starts, at offset 0; an older one is passed over
  // in silence.
  const double late = P - 0.05;
  for (uint32_t slot : scheduled) {
    EngineTrack* t = track_at(slot);
    if (!t) continue;
    const size_t nn = t->notes.size() / 4;
    // A start that is not a number is taken and skipped, so it cannot stall
    // the cursor and silence the rest of the track.
    while (t->note_cursor < nn && !(double(t->notes[t->note_cursor * 4]) >= block_end)) {
      size_t i = size_t(t->note_cursor++);
      const float* q = &t->notes[i * 4];
      double start = q[0], dur = q[1];
      // The cursor has already moved past this note, so one skipped because the track is inaudible
      // does not start later when the track becomes audible again.
      if (start != start || start >= loop_stop || start < late || !t->audible) continue;
      uint32_t off = block_offset(start, P, R, n);
      double E = start + dur, held = E;
      bool under = false;
      const size_t np = t->pedal.size() / 2;
      // Pedal spans are down, up pairs. A note whose end falls inside a span is held until that
      // span's up. A note at 1.0 lasting 0.5 ends at 1.5; with the pedal down from 1.2 to 2.0,
      // held becomes 2.0 while under stays false, as the pedal was still up at the start.
      for (size_t s = 0; s < np; s++) {
        double down = t->pedal[s * 2], up = t->pedal[s * 2 + 1];
        if (!(down <= E)) continue;
        if (down <= start && start < up) under = true;
        if (down <= E && E < up && up > held) held = up;
      }
      bool end_under = false;
      // A second pass is needed because held is known only after the first. In the example above
      // held equals the span's up, which does not count as down; another span starting at 2.0
      // would make end_under true.
      for (size_t s = 0; s < np; s++) {
        double down = t->pedal[s * 2], up = t->pedal[s * 2 + 1];
        if (down <= held && held < up) end_under = true;
      }
      // The pedal values and bend points go to note_on through members instead of arguments. They
      // are cleared right after the call so that they apply to this note alone.
      note_pedal = under ? 127 : 0;
      note_end_pedal = end_under ? 127 : 0;
      bend_points.clear();
      // Entries i and i + 1 of bend_index bound this note's triples, so the last note needs a
      // closing entry too. The tests on nb and kRoom keep a wrong index from reading past the
      // bends and limit how many points are taken.
      if (i + 1 < t->bend_index.size()) {
        const size_t nb = t->bends.size() / 3;
        for (size_t b = t->bend_index[i]; b < t->bend_index[i + 1] && b < nb && bend_points.size() < kRoom; b++)
          bend_points.push_back(BendPoint{t->bends[b * 3 + 1], t->bends[b * 3 + 2]});
      }
      // The length is cut at the loop end: with a stop at 4, a start of 3.5 and held at 5, d is
      // 0.5 and not 1.5.
      double d = std::fmin(held - start, loop_stop - start);
      note_on(slot, sat_i32(q[2]), q[3], d, off, false);
      bend_points.clear();
      note_pedal = note_end_pedal = 0;
    }
    while (t->clip_cursor < t->clips.size() && !(t->clips[t->clip_cursor].start >= block_end)) {
      size_t c = size_t(t->clip_cursor++);
      double start = t->clips[c].start;
      if (start != start || start < late || start >= loop_stop) continue;
      start_clip_at(slot, c, 0, block_offset(start, P, R, n));
    }
  }
  const size_t nc = clicks.size() / 2;
  while (click_cursor < nc && double(clicks[click_cursor * 2]) < block_end) {
    size_t i = size_t(click_cursor++);
    double sec = clicks[i * 2];
    float accent = clicks[i * 2 + 1];
    // The cursor also advances while the metronome is off, so switching it on does not release a
    // backlog of clicks.
    if (sec < late || !metronome) continue;
    SynthStart s;
    s.family = kFamilyClick;
    s.key = accent == 0 ? 84 : 96;
    s.velocity = 110;
    s.duration = 0.03;
    s.offset = block_offset(sec, P, R, n);
    start_synth(s);
  }
  // Key changes: whole triples only; a single entry is the song key.
  const size_t nk = keys.size() / 3;
  // Takes the last triple whose time is at or before the block start, or the first triple if none
  // is. A change inside a block therefore takes effect with the next one.
  if (nk > 1) {
    size_t e = 0;
    for (size_t k = 0; k < nk; k++)
      if (keys[k * 3] <= P) e = k;
    if (int64_t(e) != key_entry) {
      key_entry = int64_t(e);
      uint32_t tonic = sat_u32(keys[e * 3 + 1]), scale = sat_u32(keys[e * 3 + 2]);
      // The built-in effects get the tonic folded into 0..11 and the scale capped at 10, while the
      // host gets both as they were written.
      fx->set_key(tonic % 12, std::min<uint32_t>(scale, 10));
      host->song(float(song_bpm), tonic, scale);
    }
  }
}

// Reads each lane once, at the block's start. Volume and pan are stored for mix_track on every
// block; device lanes act only on a change, so a value set by other means stands until the lane
// moves.
void EngineCore::run_automation() {
  const double P = position;
  auto run = [&](EngineTrack& t) {
    for (AutoLane& l : t.lanes) {
      double v = lane_value(l, P);
      // Written as a negation so that a NaN in last counts as a change, which makes the lane's
      // first value go out.
      bool changed = !(v == l.last);
      switch (l.k) {
        case kLaneVolume: t.volume_auto = v; break;
        case kLanePan: t.pan_auto = v; break;
        case kLaneParam:
          if (!changed) break;
          for (ChainDevice& d : t.chain) {
            if (d.id != l.dev) continue;
            if (d.source == kBuiltin) {
              // The test is on the narrowed value, since a finite double such as 1e39 becomes
              // infinite as a float.
              if (std::isfinite(float(v))) fx->set_param(uint32_t(d.handle), l.idx, float(v));
            } else if (d.source == kModule) {
              host->set_param(d.module, d.handle, l.idx, float(v));
            }
            break;
          }
          break;
        case kLaneOnOff:
          if (!changed) break;
          for (ChainDevice& d : t.chain) {
            if (d.id != l.dev) continue;
            d.enabled = v >= 0.5;
            if (d.can_enable) {
              if (d.source == kBuiltin) fx->set_enabled(uint32_t(d.handle), d.enabled != 0);
              else if (d.source == kModule) host->set_enabled(d.module, d.handle, d.enabled != 0);
            }
            break;
          }
          break;
        case kLaneSend:
          for (SendRoute& r : t.routes) {
            if (r.id != l.dev) continue;
            // Lane values for sends are decibels: 0 gives a gain of 1 and -20 gives 0.1.
            r.gain = float(std::pow(10.0, v / 20.0));
            // A NaN in last means that the lane has not run yet. The send then starts at its level
            // instead of ramping from an older gain.
            if (l.last != l.last) r.current = r.gain;
            break;
          }
          break;
        default: break;
      }
      l.last = v;
    }
  };
  // Only the tracks of the current schedule: lanes left from an earlier one
  // must not keep driving tracks it no longer plays.
  std::vector<uint32_t>& order = scheduled;
  for (size_t s = 0; s < track_slots.size(); s++) {
    if (!track_slots[s]) continue;
    if (std::find(order.begin(), order.end(), uint32_t(s)) == order.end()) continue;
    run(*track_slots[s]);
  }
  run(master_track);
}

// Gathers the note-offs due in this block, orders the events, lets the plug-in render into scratch
// buffers and adds the result to the track. It must come before mix_track, which runs the chain on
// that sum.
void EngineCore::render_hosted(uint32_t n, double live_st) {
  for (size_t s = 0; s < track_slots.size(); s++) {
    EngineTrack* t = track_slots[s].get();
    if (!t || t->hosted_id.empty()) continue;
    for (size_t i = 0; i < t->note_offs.size();) {
      // Note-offs carry absolute frames of frame_clock. With the clock at 1000 and n = 128, one at
      // 1040 goes out at offset 40, and an overdue one at 0.
      if (t->note_offs[i].first < frame_clock + n) {
        if (t->note_events.size() < kRoom) {
          int64_t off = int64_t(t->note_offs[i].first) - int64_t(frame_clock);
          t->note_events.push_back(NoteEvent{int32_t(off > 0 ? off : 0), 0.0f, t->note_offs[i].second, 0});
        }
        // The index stays put after the erase because the next entry has moved into this place.
        t->note_offs.erase(t->note_offs.begin() + ptrdiff_t(i));
      } else {
        i++;
      }
    }
    auto it = hosted.find(t->hosted_id);
    if (it != hosted.end() && it->second) {
      // Stable insertion sort (at most 256 events): by offset, note-offs first.
      auto& ev = t->note_events;
      for (size_t i = 1; i < ev.size(); i++) {
        NoteEvent e = ev[i];
        size_t j = i;
        // At equal offsets the note-off goes first, so a key repeated on the same frame is
        // released before it is struck again, not cut off by its own predecessor's end.
        while (j > 0 && (ev[j - 1].offset > e.offset || (ev[j - 1].offset == e.offset && ev[j - 1].on > e.on))) {
          ev[j] = ev[j - 1];
          j--;
        }
        ev[j] = e;
      }
      std::fill_n(scratch_l.begin(), n, 0.0f);
      std::fill_n(scratch_r.begin(), n, 0.0f);
      double since = frame_clock > t->hosted_bend_start ? double(frame_clock - t->hosted_bend_start) : 0.0;
      double b = bend_at(t->hosted_bend.data(), t->hosted_bend.size(), since / sample_rate);
      if (t->id == armed) b += live_st;
      // The plug-in takes bend as a share of the track's range: 1 with a range of 2 is passed as
      // 0.5.
      double nb = std::clamp(b / t->bend_range, -1.0, 1.0);
      // A range of 0 with no bend gives 0 / 0, and clamp lets NaN through.
      if (nb != nb) nb = 0;
      it->second->process(scratch_l.data(), scratch_r.data(), n, t->note_events.data(),
                          uint32_t(t->note_events.size()), playing, song_bpm, position, float(nb));
      for (uint32_t j = 0; j < n; j++) {
        // A bad sample in either channel drops the frame from both.
        if (std::fabs(scratch_l[j]) < 8 && std::fabs(scratch_r[j]) < 8) {
          t->buf_l[j] += scratch_l[j];
          t->buf_r[j] += scratch_r[j];
        }
      }
      t->sounded = true;
    }
    // Cleared even when no plug-in was found, so events cannot pile up and burst out once one
    // appears.
    t->note_events.clear();
  }
}

// Neighbouring built-in devices share one trip through the io buffer. While in_io is true the
// newest audio is in io and the track's buffers are stale, so back() must run before anything else
// reads them. For built-in, built-in, module, built-in the audio goes in once for the first pair,
// out before the module, in again and out at the end.
void EngineCore::run_chain(EngineTrack& t, uint64_t from, uint64_t to, uint32_t n) {
  float* io = fx->io();
  bool in_io = false;
  auto back = [&] {
    if (!in_io) return;
    dsp::copy_floats(t.buf_l.data(), io, n);
    dsp::copy_floats(t.buf_r.data(), io + kFxIoRight, n);
    in_io = false;
  };
  for (uint64_t i = from; i < to && i < t.chain.size(); i++) {
    ChainDevice& d = t.chain[size_t(i)];
    if (!d.runs()) continue;
    if (d.source == kBuiltin) {
      // A device that would leave the block as it is costs neither a call
      // nor the copies into the io buffer and back.
      if (fx->passes(uint32_t(d.handle))) continue;
      // One that only keeps the block reads it where it lies.
      if (!in_io && fx->watch(uint32_t(d.handle), t.buf_l.data(), t.buf_r.data(), n)) continue;
      if (!in_io) {
        dsp::copy_floats(io, t.buf_l.data(), n);
        dsp::copy_floats(io + kFxIoRight, t.buf_r.data(), n);
        in_io = true;
      }
      fx->process(uint32_t(d.handle), n);
    } else if (d.source == kModule) {
      back();
      host->process(d.module, d.handle, t.buf_l.data(), t.buf_r.data(), n);
      sanitise(t.buf_l.data(), n);
      sanitise(t.buf_r.data(), n);
    } else {
      back();
      auto it = hosted.find(d.id);
      if (it != hosted.end() && it->second) {
        it->second->process(t.buf_l.data(), t.buf_r.data(), n, nullptr, 0, playing, song_bpm, position, 0.0f);
        sanitise(t.buf_l.data(), n);
        sanitise(t.buf_r.data(), n);
      }
    }
  }
  back();
}

void EngineCore::mix_routes(EngineTrack& t, uint64_t tap, uint32_t n) {
  for (SendRoute& r : t.routes) {
    if (r.tap_point != tap) continue;
    EngineTrack* d = track_at(uint32_t(r.target));
    if (d && r.target < track_slots.size()) {
      const double c = r.current, g = r.gain;
      for (uint32_t j = 0; j < n; j++) {
        float k = float(c + (g - c) * double(j) / double(n));
        d->buf_l[j] += t.buf_l[j] * k;
        d->buf_r[j] += t.buf_r[j] * k;
      }
      // Wakes the target so that its own mix_track handles the audio. The target must therefore
      // come later in mix_order than this track.
      d->sounded = true;
    }
    // Updated even when the target is gone, so a route that finds its target again does not ramp
    // from an old gain.
    r.current = r.gain;
  }
}

void EngineCore::mix_track(uint32_t slot, uint32_t n) {
  EngineTrack* tp = track_at(slot);
  if (!tp) return;
  EngineTrack& t = *tp;
  if (t.sounded) {
    // A silent track keeps running for about ten seconds so that echoes and reverbs can ring out.
    // At 48000 Hz and 128 frames that is 3750 blocks, after which it costs nothing until it sounds
    // again.
    t.tail = int64_t(std::ceil(10.0 * sample_rate / double(n)));
  } else {
    if (t.tail == 0) return;
    t.tail--;
  }
  // Tap 0 is ahead of the chain. Each segment then runs its part of the chain and feeds the sends
  // that tap there. An inaudible track still runs its devices, so their state keeps moving, but it
  // sends nothing.
  if (t.audible) mix_routes(t, 0, n);
  for (const ChainSegment& s : t.segments) {
    run_chain(t, s.from, s.to, n);
    if (t.audible) mix_routes(t, s.tap, n);
  }
  if (t.segments.empty()) run_chain(t, 0, t.chain.size(), n);
  if (!t.audible) {
    t.peak = 0;
    return;
  }
  double vol = t.volume_auto ? *t.volume_auto : t.volume;
  double pan = t.pan_auto ? *t.pan_auto : t.pan;
  // Equal-power pan scaled so that the centre is unity: pan 0 gives an angle of pi/4 and 1.0 on
  // both sides, while -1 gives about 1.414 left and 0 right. A pan that is not a number falls back
  // to the centre.
  double th = (std::clamp(pan, -1.0, 1.0) + 1) * kPi / 4;
  if (th != th) th = kPi / 4;
  double gl = vol * std::sqrt(2.0) * std::cos(th), gr = vol * std::sqrt(2.0) * std::sin(th);
  // A negative stored gain marks that there is no previous one, so the track starts at its level
  // without a ramp.
  double pl = t.gain_l < 0 ? gl : t.gain_l, pr = t.gain_r < 0 ? gr : t.gain_r;
  EngineTrack* dest = nullptr;
  if (t.output_kind == 1) {
    dest = &master_track;
  } else if (t.output_kind == 2) {
    dest = track_at(uint32_t(t.output_bus));
    // Only a bus needs waking; the master chain runs in every block.
    if (dest) dest->sounded = true;
  }
  float pk = t.peak;
  for (uint32_t j = 0; j < n; j++) {
    double f = double(j) / double(n);
    float l = float(t.buf_l[j] * (pl + (gl - pl) * f));
    float r = float(t.buf_r[j] * (pr + (gr - pr) * f));
    t.buf_l[j] = l;
    t.buf_r[j] = r;
    if (dest) {
      dest->buf_l[j] += l;
      dest->buf_r[j] += r;
    }
    pk = std::max(pk, std::max(std::fabs(l), std::fabs(r)));
  }
  t.peak = pk;
  t.gain_l = gl;
  t.gain_r = gr;
  // Must follow the loop above, which writes the faded audio back into the buffers that these
  // sends read.
  mix_routes(t, kAfterFader, n);
}

// Writes input as interleaved stereo, mono going to both sides, into chunks taken from a pool. A
// chunk's song time is that of its first frame, so it may hold only frames that are continuous in
// the song.
void EngineCore::capture_input(uint32_t n) {
  for (uint32_t j = 0; j < n; j++) {
    if (!cap_chunk) {
      if (cap_pool.empty()) {
        // With no buffer left, the rest of the block is dropped and counted rather than allocating
        // here.
        cap_dropped += n - j;
        return;
      }
      cap_chunk = std::move(cap_pool.back());
      cap_pool.pop_back();
      cap_chunk->resize(kChunkValues);
      cap_frames = 0;
      cap_song_time = position + double(j) / sample_rate;
    }
    (*cap_chunk)[cap_frames * 2] = in_l[j];
    (*cap_chunk)[cap_frames * 2 + 1] = input_channels == 1 ? in_l[j] : in_r[j];
    cap_frames++;
    if (cap_frames >= kChunkValues / 2) flush_capture();
  }
}

// Renders one block in a fixed order: clear, schedule and automate, sound the voices into track
// buffers, mix the tracks, run the master chain, then write the output. The position moves only at
// the end, so every stage sees the same block start.
void EngineCore::process(uint32_t n, double ctx_time) {
  if (n > kMaxFrames) n = kMaxFrames;
  if (n == 0) return;
  const double R = sample_rate;
  std::fill_n(out_l.begin(), n, 0.0f);
  std::fill_n(out_r.begin(), n, 0.0f);
  if (input_channels != 0) {
    float pk = 0;
    for (uint32_t j = 0; j < n; j++) pk = std::max(pk, std::fabs(in_l[j]));
    input_peak = std::max(pk, input_peak * 0.95f);
    if (capturing && playing) capture_input(n);
  } else {
    input_peak *= 0.9f;
  }
  for (auto& t : track_slots) {
    if (t) t->sounded = false;
  }
  master_track.sounded = false;
  clear_voice_buffers(n);
  std::fill_n(master_track.buf_l.begin(), n, 0.0f);
  std::fill_n(master_track.buf_r.begin(), n, 0.0f);
  if (playing) {
    schedule_block(n);
    run_automation();
  }
  double live_st = 0;
  if (!armed.empty()) {
    auto it = track_index.find(armed);
    if (it != track_index.end() && track_at(it->second)) live_st = bend * track_at(it->second)->bend_range;
  }
  render_synth_voices(n, live_st);
  // Sample voices a few at a time, in pool order.
  ZoneVoice* group[kZoneGroup];
  float* group_l[kZoneGroup];
  float* group_r[kZoneGroup];
  uint32_t grouped = 0;
  for (auto& v : sample_voices) {
    if (!v.active) continue;
    float* l = trackless_l.data();
    float* r = trackless_r.data();
    if (v.has_track) {
      EngineTrack* t = track_at(v.track);
      if (!t) continue;
      l = t->buf_l.data();
      r = t->buf_r.data();
      t->sounded = true;
    }
    group[grouped] = &v;
    group_l[grouped] = l;
    group_r[grouped] = r;
    if (++grouped == kZoneGroup) {
      zone_voices_render(group, group_l, group_r, grouped, n, R, live_st);
      grouped = 0;
    }
  }
  // Renders the last group, which may be smaller than kZoneGroup.
  zone_voices_render(group, group_l, group_r, grouped, n, R, live_st);
  render_clips(n);
  render_hosted(n, live_st);
  for (uint32_t slot : mix_order) mix_track(slot, n);
  run_chain(master_track, 0, master_track.chain.size(), n);
  float mp = master_track.peak;
  for (uint32_t j = 0; j < n; j++) {
    float l = master_track.buf_l[j], r = master_track.buf_r[j];
    // The master peak is taken before the soft clip and leaves out the trackless voices, so it can
    // read above 1 although the output cannot.
    mp = std::max(mp, std::max(std::fabs(l), std::fabs(r)));
    out_l[j] = soft_clip(l + trackless_l[j]);
    out_r[j] = soft_clip(r + trackless_r[j]);
  }
  master_track.peak = mp;
  frame_clock += n;
  if (playing) {
    position += double(n) / R;
    if (loop_on && loop_start < loop_end && position >= loop_end) {
      // The overshoot is carried over to keep time: with a loop from 2 to 4, a position of 4.001
      // becomes 2.001.
      position = loop_start + (position - loop_end);
      // Ends the capture chunk at the jump, since its single song time cannot describe frames from
      // both sides.
      flush_capture();
      for (auto& c : clip_players) {
        if (c.active) c.fade_out = 64;
      }
      relocate(position, loop_start, true);
    }
  }
  write_reports(n, ctx_time);
}

void EngineCore::write_reports(uint32_t n, double ctx_time) {
  frames_since_pos += n;
  blocks_since_pos++;
  // A bounce sends no position reports; bounce_step writes its own progress.
  if (frames_since_pos < pos_cadence || bounce) return;
  frames_since_pos = 0;
  // Load is busy time over audio time: 30 blocks of 128 frames at 48000 Hz are 80 ms, so 20 ms of
  // work reads 0.25.
  double rendered = double(n) * double(blocks_since_pos) * 1000.0 / sample_rate;
  load = rendered > 0 ? busy_ms / rendered : 0;
  busy_ms = 0;
  blocks_since_pos = 0;
  events += "{\"type\":\"pos\",\"sec\":";
  write_json_number(events, position);
  events += ",\"ctxTime\":";
  write_json_number(events, ctx_time);
  events += playing ? ",\"playing\":true,\"load\":" : ",\"playing\":false,\"load\":";
  write_json_number(events, load);
  events += ",\"voices\":";
  events += decimal(active_synth_voices() + active_clip_players() + active_sample_voices());
  events += ",\"steals\":";
  events += decimal(steals);
  events += ",\"inputPeak\":";
  write_json_number(events, double(input_peak));
  events += ",\"levels\":{";
  for (auto& t : track_slots) {
    if (!t) continue;
    write_json_string(events, t->id);
    events += ':';
    write_json_number(events, t->audible ? double(t->peak) : 0.0);
    events += ',';
    // Peaks restart with each report, so a level covers the time since the last one.
    t->peak = 0;
  }
  events += "\"master\":";
  write_json_number(events, double(master_track.peak));
  master_track.peak = 0;
  events += "}}\n";
  if (++meter_count < 3) return;
  meter_count = 0;
  // Remembers where the message began, so that it can be cut off again if no device has anything
  // to report.
  const size_t mark = events.size();
  events += "{\"type\":\"meters\",\"values\":{";
  const size_t prefix = events.size();
  auto visit = [&](EngineTrack& t) {
    for (ChainDevice& d : t.chain) {
      if (!d.can_meter) continue;
      if (std::none_of(meter_kinds.begin(), meter_kinds.end(),
                       [&](const std::string& k) { return is_meter_key(k, d.mod, d.kind); }))
        continue;
      if (events.size() > prefix) events += ',';
      write_json_string(events, d.id);
      events += ":[";
      for (uint32_t i = 0; i < 3; i++) {
        float m = d.source == kBuiltin ? fx->meter(uint32_t(d.handle), i) : host->meter(d.module, d.handle, i);
        if (i) events += ',';
        write_json_number(events, double(m));
      }
      events += ']';
    }
  };
  for (auto& t : track_slots)
    if (t) visit(*t);
  visit(master_track);
  if (events.size() == prefix) events.resize(mark);
  else events += "}}\n";
}

// Expects done to include the frames in the chunk, as the song time is counted back from it. With
// from = 10, done = 48000, 4800 frames and a rate of 48000 it is 10.9. The buffer is moved out, so
// the caller must supply another before writing on.
void EngineCore::close_bounce_chunk() {
  BounceState& b = *bounce;
  events += "{\"type\":\"cap\",\"bounce\":true,\"i\":";
  // The index is read before the push, so it is the place that the chunk is about to take in
  // captured.
  events += decimal(captured.size());
  events += ",\"frames\":";
  events += decimal(b.chunk_frames);
  events += ",\"songTime\":";
  write_json_number(events, b.from + double(b.done - b.chunk_frames) / sample_rate);
  events += ",\"dropped\":0}\n";
  captured.push_back(
      CapChunk{std::move(b.chunk), b.chunk_frames, b.from + double(b.done - b.chunk_frames) / sample_rate, 0});
  b.chunks++;
  b.chunk_frames = 0;
}

bool EngineCore::bounce_step(uint32_t steps) {
  for (uint32_t s = 0; s < steps && bounce; s++) {
    input_channels = 0;
    process(128, 0);
    BounceState& b = *bounce;
    // The engine renders a full 128 frames, but only those up to total are kept.
    uint64_t m = std::min<uint64_t>(b.total - b.done, 128);
    float pk = 0;
    // The block goes into the chunk in runs that end where a chunk fills.
    for (uint64_t j = 0; j < m;) {
      if (b.chunk.size() < kChunkValues) b.chunk.resize(kChunkValues);
      const uint64_t run = std::min<uint64_t>(m - j, kChunkValues / 2 - b.chunk_frames);
      float* dst = b.chunk.data() + size_t(b.chunk_frames) * 2;
      const float* l = out_l.data() + j;
      const float* r = out_r.data() + j;
      for (uint64_t k = 0; k < run; k++) {
        dst[2 * k] = l[k];
        dst[2 * k + 1] = r[k];
        pk = std::max(pk, std::max(std::fabs(l[k]), std::fabs(r[k])));
      }
      b.chunk_frames += run;
      j += run;
      if (b.chunk_frames == kChunkValues / 2) {
        b.done += j;  // the chunk's song time counts the frames already in it
        close_bounce_chunk();
        b.done -= j;
        if (!cap_pool.empty()) {
          b.chunk = std::move(cap_pool.back());
          cap_pool.pop_back();
        } else {
          b.chunk.assign(kChunkValues, 0.0f);
        }
      }
    }
    b.done += m;
    // Counts unbroken quiet past the range; one louder block starts the count again.
    if (b.done > b.range) b.quiet = pk < 0.0001f ? b.quiet + m : 0;
    if (b.done >= b.next_mark) {
      b.next_mark += uint64_t(std::round(sample_rate));
      events += "{\"type\":\"bouncing\",\"sec\":";
      write_json_number(events, double(b.done) / sample_rate);
      events += "}\n";
    }
    // Ends at total, or earlier once a quarter of a second past the range has stayed quiet: 12000
    // frames at 48000 Hz.
    if (b.done >= b.total || (b.done >= b.range && double(b.quiet) >= 0.25 * sample_rate)) {
      // A partly filled chunk goes to the host; only an unused buffer goes back.
      if (b.chunk_frames > 0) close_bounce_chunk();
      else if (b.chunk.size() == kChunkValues && cap_pool.size() < kChunkPool) cap_pool.push_back(std::move(b.chunk));
      events += "{\"type\":\"bounced\",\"frames\":";
      events += decimal(b.done);
      events += ",\"chunks\":";
      events += decimal(b.chunks);
      events += ",\"rate\":";
      write_json_number(events, sample_rate);
      events += "}\n";
      stop_playback();
      // b refers to the object destroyed here, so everything taken from it has to be read before
      // this.
      bounce.reset();
      return false;
    }
  }
  return bounce.has_value();
}

}  // namespace marbulon::engine
