/*
 * Serialises a Song as a format-1 file. The conductor and each track are first gathered as loose
 * events at absolute ticks, in any order; encoding sorts them, turns ticks into deltas and appends
 * the end-of-track. Only when every chunk has been encoded do the bytes go out, through a writer
 * that cuts them into blocks and remembers the first failure. Note bends are sampled back into
 * movements of the channel's single wheel.
 */
#include <algorithm>
#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "internal/base/num.h"
#include "internal/midi/song.h"
#include "internal/project/bend.h"

namespace marbulon::midi {

namespace {

using base::Fail;
using base::Result;
using base::Status;

// Ranks events that share a tick: metas, set-up, then offs and controller
// changes, then note-ons, so a note ending where the next begins is off first.
enum order : int { kMeta = 0, kSetup = 1, kChange = 2, kNoteOn = 3 };

// One message with its status byte spelled out; running status is not used. The order field ranks
// events that share a tick.
struct outEvent {
  int64_t tick;
  int order;
  std::string bytes;
};

// A delta that needs more than four bytes cannot be read back by any
// reader (ours included): the writer refuses it instead.
constexpr int64_t kMaxDelta = (int64_t{1} << 28) - 1;

// Groups are collected lowest first and then written in reverse: 200 goes out as 0x81 0x48. Ten
// bytes are enough for any 64-bit value.
void vlq(std::string& out, uint64_t v) {
  char buf[10];
  int n = 0;
  buf[n++] = static_cast<char>(v & 0x7F);
  while (v >>= 7) buf[n++] = static_cast<char>(0x80 | (v & 0x7F));
  while (n > 0) out.push_back(buf[--n]);
}

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s.push_back(static_cast<char>(x));
  return s;
}

// Channel messages carry 7-bit data bytes: a larger value would read as a status.
int d7(int64_t v) { return static_cast<int>(v & 0x7F); }

std::string meta(int type, std::string_view data) {
  std::string s = bytes({0xFF, type});
  vlq(s, data.size());
  s.append(data);
  return s;
}

// Sorts the events in place and returns the chunk body, or an error when a gap is too long. The
// end only matters when it lies beyond the last event.
Result<std::string> encode(std::vector<outEvent>& events, int64_t end) {
  // The stable sort keeps insertion order among equal ranks, which the controller sequence that
  // sets the bend range depends on.
  std::stable_sort(events.begin(), events.end(), [](const outEvent& a, const outEvent& b) {
    return a.tick != b.tick ? a.tick < b.tick : a.order < b.order;
  });
  std::string out;
  int64_t last = 0;
  for (const outEvent& e : events) {
    // A negative tick gives delta 0 rather than wrapping when cast to unsigned.
    const int64_t delta = std::max<int64_t>(0, base::SaturatingSub(e.tick, last));
    if (delta > kMaxDelta) return Fail(fmt::format("delta of {} ticks at tick {} too long", delta, e.tick));
    vlq(out, static_cast<uint64_t>(delta));
    out += e.bytes;
    last = std::max(last, e.tick);
  }
  const int64_t tail = std::max<int64_t>(0, base::SaturatingSub(end, last));
  if (tail > kMaxDelta) return Fail(fmt::format("delta of {} ticks at tick {} too long", tail, end));
  vlq(out, static_cast<uint64_t>(tail));
  out += bytes({0xFF, 0x2F, 0x00});
  return out;
}

// Rounds down to a power of two: 8 gives 3, 6 gives 2, and anything up to 1 gives 0.
int log2den(int64_t den) {
  int d = 0;
  while (den > 1) {
    den >>= 1;
    d++;
  }
  return d;
}

std::vector<outEvent> conductor(const Song& s) {
  std::vector<outEvent> ev;
  if (!s.Name.empty()) ev.push_back({0, kMeta, meta(0x03, s.Name)});
  for (const auto& m : s.MeterMap)
    ev.push_back({m.Tick, kMeta, bytes({0xFF, 0x58, 0x04, static_cast<int>(m.Num & 0xFF), log2den(m.Den), 0x18, 0x08})});
  if (s.Key)
    ev.push_back({s.Key->Tick, kMeta,
                  bytes({0xFF, 0x59, 0x02, static_cast<int>(s.Key->Fifths & 0xFF), s.Key->Minor ? 1 : 0})});
  for (const auto& t : s.TempoMap) {
    // Three bytes hold 1..0xFFFFFF µs per quarter; a bpm outside that (or
    // not a number) is clamped rather than wrapped into another tempo.
    const double us = t.BPM > 0 ? std::round(60000000.0 / t.BPM) : 0xFFFFFF;
    const int64_t v = std::clamp<int64_t>(base::SaturatingCast<int64_t>(us), 1, 0xFFFFFF);
    ev.push_back({t.Tick, kMeta, bytes({0xFF, 0x51, 0x03, static_cast<int>(v >> 16), static_cast<int>((v >> 8) & 0xFF),
                                        static_cast<int>(v & 0xFF)})});
  }
  return ev;
}

// Rebuilds wheel movement from the note bends. Notes must be sorted by tick, since those starting
// together are handled as one group and the next group's start cuts the current curve short.
void bendEvents(const SongTrack& t, int ch, std::vector<outEvent>& ev) {
  double peak = 0;
  for (const auto& n : t.Notes)
    for (const auto& p : n.Bend) peak = std::max(peak, std::fabs(p.D));
  // Without any bend neither the range nor the wheel is sent.
  if (!(peak > 0)) return;
  // The range covers the widest bend, rounded up, between 2 and 48: a peak of 3.2 with BendRange 0
  // gives 4. Wider bends are clamped in valueAt.
  const int64_t range = std::min<int64_t>(48, std::max<int64_t>(std::max<int64_t>(t.BendRange, 2),
                                                                 static_cast<int64_t>(std::ceil(peak))));
  // Selects parameter (0, 0), sets its coarse and fine range, then selects the null parameter
  // (127, 127) so that a later data entry cannot change the range by accident.
  for (auto [c, v] : {std::pair{0x65, 0}, {0x64, 0}, {0x06, static_cast<int>(range)}, {0x26, 0}, {0x65, 0x7F},
                      {0x64, 0x7F}})
    ev.push_back({0, kSetup, bytes({0xB0 | ch, c, v})});

  // Last wheel value sent, 0 being the centre. Comparing with it avoids repeating an unchanged
  // position.
  int64_t sent = 0;
  auto wheel = [&](int64_t tick, int64_t v) {
    // Shifts the signed value to 0..16383 and sends the low seven bits first: 4096 becomes 12288,
    // bytes 0x00 0x60.
    ev.push_back({tick, kChange, bytes({0xE0 | ch, static_cast<int>((v + 8192) & 0x7F), static_cast<int>((v + 8192) >> 7)})});
    sent = v;
  };
  auto valueAt = [&](const project::Note& n, double x) {
    const double v = std::round(project::BendAt(n.Bend, x) / static_cast<double>(range) * 8192);
    // A bend equal to the full range gives 8192, one more than the wheel can hold, so it becomes
    // 8191.
    return std::clamp<int64_t>(base::SaturatingCast<int64_t>(v), -8192, 8191);
  };
  const auto& notes = t.Notes;
  for (size_t i = 0; i < notes.size();) {
    size_t j = i;
    while (j < notes.size() && notes[j].Tick == notes[i].Tick) j++;
    size_t b = i;
    // A channel has one wheel, so the first note in the group with a bend decides for all of them.
    for (size_t k = i; k < j; k++)
      if (!notes[k].Bend.empty()) {
        b = k;
        break;
      }
    const project::Note& n = notes[b];
    const int64_t noteEnd = base::SaturatingAdd(n.Tick, n.Dur);
    const int64_t end = j < notes.size() ? std::min(noteEnd, notes[j].Tick) : noteEnd;
    if (!n.Bend.empty()) {
      // The curve holds its last value after the last point: no change to send past it.
      int64_t lastT = 0;
      for (const auto& p : n.Bend) lastT = std::max(lastT, p.T);
      // Samples every 5 ticks and sends only changes. The saturating step keeps tk from
      // overflowing near the int64 limit.
      for (int64_t tk = n.Tick; tk < end; tk = base::SaturatingAdd(tk, 5)) {
        const int64_t v = valueAt(n, static_cast<double>(tk - n.Tick));
        if (v != sent) wheel(tk, v);
        // Stops after one sample beyond the last point, which has already sent the value the curve
        // then holds.
        if (tk - n.Tick > lastT) break;
      }
      // If no later note cut the curve short, its value at the note's last tick is sent too, as
      // the 5-tick grid may have missed it.
      if (end == noteEnd) {
        const int64_t v = valueAt(n, static_cast<double>(n.Dur - 1));
        if (v != sent) wheel(end - 1, v);
      }
    } else if (sent != 0) {
      // A plain note needs the wheel back at the centre. Changes rank before note-ons, so this
      // takes effect before it sounds.
      wheel(n.Tick, 0);
    }
    i = j;
  }
}

std::vector<outEvent> trackEvents(const SongTrack& t) {
  const int ch = static_cast<int>(t.Channel & 0x0F);
  std::vector<outEvent> ev;
  ev.push_back({0, kMeta, meta(0x03, t.Name)});
  if (t.Mix) {
    ev.push_back({0, kSetup, bytes({0xB0 | ch, 0x07, static_cast<int>(std::clamp<int64_t>(t.Volume, 0, 127))})});
    ev.push_back({0, kSetup, bytes({0xB0 | ch, 0x0A, static_cast<int>(std::clamp<int64_t>(t.Pan, 0, 127))})});
  }
  if (t.Bank > 0 && ch != 9)
    ev.push_back({0, kSetup, bytes({0xB0 | ch, 0x00, static_cast<int>(std::min<int64_t>(t.Bank, 127))})});
  if (t.Program >= 0) ev.push_back({0, kSetup, bytes({0xC0 | ch, d7(t.Program)})});
  for (const auto& p : t.Pedal) {
    ev.push_back({p.Tick, kChange, bytes({0xB0 | ch, 0x40, 0x7F})});
    ev.push_back({base::SaturatingAdd(p.Tick, p.Dur), kChange, bytes({0xB0 | ch, 0x40, 0x00})});
  }
  bendEvents(t, ch, ev);
  for (const auto& n : t.Notes) {
    ev.push_back({n.Tick, kNoteOn, bytes({0x90 | ch, d7(n.Pitch), d7(n.Vel)})});
    // The off ranks before note-ons at the same tick, so a repeated pitch is released before it is
    // struck again.
    ev.push_back({base::SaturatingAdd(n.Tick, n.Dur), kChange, bytes({0x80 | ch, d7(n.Pitch), 0x00})});
  }
  return ev;
}

// Collects output into 4096-byte blocks; keeps the first sink failure and
// stops writing after it.
class blockWriter {
 public:
  // Keeps only a reference to the sink, which must outlive the writer.
  explicit blockWriter(const ByteSink& sink) : sink_(sink) { buf_.reserve(kBlock); }
  void put(std::string_view s) {
    while (!s.empty()) {
      const size_t n = std::min(s.size(), kBlock - buf_.size());
      buf_.append(s.substr(0, n));
      s.remove_prefix(n);
      if (buf_.size() == kBlock) flush();
    }
  }
  Status finish() {
    flush();
    if (err_) return Fail(base::Wrap("write midi", *err_));
    return {};
  }

 private:
  static constexpr size_t kBlock = 4096;
  void flush() {
    // After a failure, blocks are still cleared but no longer sent, so put needs no error path and
    // finish reports the first error.
    if (!buf_.empty() && !err_)
      if (auto s = sink_(buf_); !s) err_ = s.error();
    buf_.clear();
  }
  const ByteSink& sink_;
  std::string buf_;
  std::optional<base::Error> err_;
};

}  // namespace

Status Write(const ByteSink& sink, const Song& song) {
  // The header counts tracks in 16 bits, and the conductor takes one of them.
  if (song.Tracks.size() + 1 > 0xFFFF) return Fail("write midi: too many tracks");
  // Every chunk is encoded before the first byte goes out, so a refused
  // song leaves the sink untouched.
  std::vector<std::string> bodies;
  bodies.reserve(song.Tracks.size() + 1);
  auto add = [&](std::vector<outEvent> ev, int64_t end) -> Status {
    auto body = encode(ev, end);
    if (!body) return Fail(base::Wrap("write midi", body.error()));
    if (body->size() > 0xFFFFFFFFu) return Fail("write midi: track larger than 4 GiB");
    bodies.push_back(std::move(*body));
    return {};
  };
  if (auto s = add(conductor(song), song.EndAt); !s) return s;
  // An end of 0 puts the end-of-track right at the track's last event.
  for (const SongTrack& t : song.Tracks)
    if (auto s = add(trackEvents(t), 0); !s) return s;

  const int n = static_cast<int>(bodies.size());
  blockWriter w(sink);
  w.put("MThd");
  // Header body of 6 bytes: format 1, the track count, and 0x03C0 = 960 ticks per quarter.
  w.put(bytes({0, 0, 0, 6, 0, 1, n >> 8, n & 0xFF, 0x03, 0xC0}));
  for (const std::string& b : bodies) {
    w.put("MTrk");
    const uint32_t len = static_cast<uint32_t>(b.size());
    w.put(bytes({static_cast<int>(len >> 24), static_cast<int>((len >> 16) & 0xFF), static_cast<int>((len >> 8) & 0xFF),
                 static_cast<int>(len & 0xFF)}));
    w.put(b);
  }
  return w.finish();
}

Result<std::string> Bytes(const Song& song) {
  std::string out;
  auto s = Write([&](std::string_view b) -> Status { out.append(b); return {}; }, song);
  if (!s) return Fail(s.error());
  return out;
}

}  // namespace marbulon::midi
