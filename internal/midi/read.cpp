/*
 * Turns the bytes of a Standard MIDI File into a Song. The chunk walk checks the header, then a
 * byte-level pass decodes a track chunk into events at absolute file ticks, and a second pass
 * rescales those ticks to 960 per quarter, pairs note-ons with offs and groups notes by channel.
 * Wheel movement is gathered per channel and becomes note bends only at the end of the chunk,
 * because that needs finished notes and the final bend range. Tempos, meters and the key
 * accumulate across chunks, and defaults at tick 0 are filled in last.
 */
#include <algorithm>
#include <array>
#include <cmath>
#include <deque>
#include <iterator>
#include <map>
#include <sstream>

#include <fmt/format.h>

#include "internal/base/format.h"
#include "internal/base/num.h"
#include "internal/base/text.h"
#include "internal/midi/gm.h"
#include "internal/midi/song.h"
#include "internal/project/bend.h"
#include "internal/project/lookup.h"

namespace marbulon::midi {

namespace {

using base::Fail;
using base::Result;
using base::Status;

// Converted ticks stay well inside int64 so later sums (tick + dur, bar
// arithmetic) cannot overflow.
constexpr int64_t kMaxTick = int64_t{1} << 52;

// One decoded event. The meta field views the input buffer instead of copying it, so events must
// not outlive the bytes being parsed.
struct rawEvent {
  int64_t tick = 0;  // absolute, file ticks
  uint8_t status = 0;
  uint8_t d1 = 0, d2 = 0;
  uint8_t metaType = 0;
  std::string_view meta;
};

class cursor {
 public:
  explicit cursor(std::string_view d) : d_(d) {}
  bool done() const { return pos_ >= d_.size(); }
  size_t pos() const { return pos_; }
  size_t left() const { return d_.size() - pos_; }
  // Precondition: not done(), since the index is not checked here.
  uint8_t peek() const { return static_cast<uint8_t>(d_[pos_]); }
  Result<uint8_t> byte() {
    if (done()) return Fail("unexpected EOF");
    return static_cast<uint8_t>(d_[pos_++]);
  }
  // Each byte adds seven bits, and a set high bit means more follow: 0x81 0x48 gives (1 << 7) |
  // 0x48 = 200. Four bytes cap the value at 2^28 - 1; a fourth byte with its high bit still set is
  // an error.
  Result<uint32_t> vlq() {
    uint32_t v = 0;
    for (int i = 0; i < 4; i++) {
      auto b = byte();
      if (!b) return Fail(b.error());
      v = (v << 7) | (*b & 0x7F);
      if (!(*b & 0x80)) return v;
    }
    return Fail("variable-length quantity too long");
  }
  Result<std::string_view> take(uint64_t n) {
    // Comparing n with what is left, rather than adding it to pos_, cannot wrap for a huge n.
    if (n > left()) return Fail("unexpected EOF");
    auto s = d_.substr(pos_, n);
    pos_ += n;
    return s;
  }

 private:
  std::string_view d_;
  size_t pos_ = 0;
};

// Needs at least four bytes. Going through uint8_t first keeps bytes of 0x80 and above from
// sign-extending over the higher ones.
uint32_t be32(std::string_view s) {
  return (uint32_t{static_cast<uint8_t>(s[0])} << 24) | (uint32_t{static_cast<uint8_t>(s[1])} << 16) |
         (uint32_t{static_cast<uint8_t>(s[2])} << 8) | uint32_t{static_cast<uint8_t>(s[3])};
}
uint16_t be16(std::string_view s) {
  return static_cast<uint16_t>((static_cast<uint8_t>(s[0]) << 8) | static_cast<uint8_t>(s[1]));
}

// Decodes one chunk body, resolving running status so that a stored event carries its own status
// byte. Sysex produces no event, but its delta still counts towards later ticks.
Result<std::vector<rawEvent>> parseTrack(std::string_view data) {
  std::vector<rawEvent> out;
  cursor c(data);
  int64_t tick = 0;
  uint8_t running = 0;
  while (!c.done()) {
    auto delta = c.vlq();
    if (!delta) return Fail(delta.error());
    tick += *delta;  // under 2^28 per event of a chunk under 4 GiB: the sum stays below 2^60
    if (c.done()) return Fail("unexpected EOF");
    const size_t at = c.pos();
    const uint8_t b = c.peek();
    if (b == 0xF0 || b == 0xF7) {
      (void)c.byte();
      auto n = c.vlq();
      if (!n) return Fail(n.error());
      if (auto s = c.take(*n); !s) return Fail(s.error());
      // Sysex cancels running status, so a data byte straight after it is an error. The meta
      // branch leaves running status alone.
      running = 0;
      continue;
    }
    if (b == 0xFF) {
      (void)c.byte();
      if (c.left() < 2) return Fail("unexpected EOF");
      rawEvent e;
      e.tick = tick;
      e.status = 0xFF;
      e.metaType = *c.byte();
      auto n = c.vlq();
      if (!n) return Fail(n.error());
      auto s = c.take(*n);
      if (!s) return Fail(s.error());
      e.meta = *s;
      out.push_back(e);
      // End-of-track is stored before stopping, so its tick can extend the chunk's end. Bytes
      // after it are ignored.
      if (e.metaType == 0x2F) break;
      continue;
    }
    uint8_t status;
    if (b < 0x80) {
      if (running == 0)
        return Fail(fmt::format("data byte 0x{:02x} without running status at offset {}", b, at));
      status = running;
    } else {
      status = *c.byte();
    }
    rawEvent e;
    e.tick = tick;
    e.status = status;
    auto d1 = c.byte();
    if (!d1) return Fail(d1.error());
    e.d1 = *d1;
    // Program change and channel pressure carry a single data byte, so d2 stays 0 for them.
    if (!(status >= 0xC0 && status <= 0xDF)) {
      auto d2 = c.byte();
      if (!d2) return Fail(d2.error());
      e.d2 = *d2;
    }
    out.push_back(e);
    running = status;
  }
  return out;
}

// Rounds to three decimals: 461538 µs per quarter is 130.00013 bpm and becomes 130.
double round3(double x) { return std::round(x * 1000) / 1000; }

struct tempoAt {
  int64_t tick;
  int64_t micros;
};

// The state of one track chunk while it is interpreted.
struct chunkState {
  std::string name;
  std::array<int64_t, 16> program;
  std::array<int, 16> trackOf;  // index into tracks, -1 while none
  std::vector<SongTrack> tracks;
  // Wheel positions as fractions of the bend range, in tick order; they are scaled to semitones at
  // the end of the chunk.
  std::array<std::vector<project::WheelPoint>, 16> wheel;
  // Selected registered parameter, as the values of controllers 101 and 100; empty until one of
  // them arrives.
  std::array<std::optional<std::pair<int, int>>, 16> rpn;
  std::array<int64_t, 16> bendRange{};
  std::array<std::optional<int64_t>, 16> pedalDown;
  // Notes still sounding, keyed by channel and pitch, oldest at the front.
  std::map<std::pair<int, int>, std::deque<project::Note>> open;

  chunkState() {
    program.fill(-1);
    trackOf.fill(-1);
  }
  // Creates the channel's track on first use. The reference points into tracks, so a later call
  // that adds a track may invalidate it.
  SongTrack& track(int ch) {
    if (trackOf[ch] < 0) {
      trackOf[ch] = static_cast<int>(tracks.size());
      SongTrack t;
      t.Channel = ch;
      t.Program = program[ch];
      tracks.push_back(std::move(t));
    }
    return tracks[trackOf[ch]];
  }
};

// Gives each note its own bend curve from the channel's wheel points. The points must be non-empty
// and in tick order, and they are scaled in place, so one list may pass through here only once.
void attachBends(SongTrack& t, std::vector<project::WheelPoint>& points, int64_t range) {
  for (auto& p : points) p.V *= static_cast<double>(range);
  for (project::Note& n : t.Notes) {
    const double start = static_cast<double>(n.Tick), end = static_cast<double>(n.Tick + n.Dur);
    // Only the point in force at the start through the first one past the
    // end shape the curve over the note: fit over that slice.
    auto cmp = [](double v, const project::WheelPoint& p) { return v < p.T; };
    // With points at 0, 480 and 960, a note from 500 to 900 gets the slice 480 to 960: lo steps
    // back to the value already in force, hi steps past the first later point.
    auto lo = std::upper_bound(points.begin(), points.end(), start, cmp);
    if (lo != points.begin()) --lo;
    auto hi = std::upper_bound(lo, points.end(), end, cmp);
    if (hi != points.end()) ++hi;
    auto fit = project::FitBend(std::span<const project::WheelPoint>(&*lo, static_cast<size_t>(hi - lo)), start,
                                end, 10, 60, 0.05);
    std::vector<project::BendPoint> bend;
    bend.reserve(fit.size());
    for (const auto& f : fit) bend.push_back({base::RoundToInt64(f.T), round3(f.D)});
    n.Bend = project::TidyBend(bend);
  }
}

Result<int64_t> convertTick(int64_t t, int64_t division) {
  // Adding half the divisor rounds to nearest: 4 ticks at division 7 give (3840 + 3) / 7 = 549,
  // where truncation would give 548. The product can pass 2^63, hence 128 bits.
  const __int128 v = (static_cast<__int128>(t) * 960 + division / 2) / division;
  if (v > kMaxTick) return Fail("tick out of range");
  return static_cast<int64_t>(v);
}

Status interpret(const std::vector<rawEvent>& events, int64_t division, bool first, Song& song,
                 std::vector<tempoAt>& tempos) {
  chunkState st;
  int64_t end = 0;
  for (const rawEvent& e : events) {
    auto tk = convertTick(e.tick, division);
    if (!tk) return Fail(tk.error());
    const int64_t tick = *tk;
    // Metas count too, so after the loop this is the tick of the last stored event, where open
    // notes and pedals are closed.
    end = tick;
    if (e.status == 0xFF) {
      switch (e.metaType) {
        case 0x03:
          // The first non-empty name in the chunk wins.
          if (st.name.empty()) st.name = base::RepairUTF8(e.meta);
          break;
        case 0x51: {
          if (e.meta.size() != 3) break;
          const int64_t us = (static_cast<uint8_t>(e.meta[0]) << 16) | (static_cast<uint8_t>(e.meta[1]) << 8) |
                             static_cast<uint8_t>(e.meta[2]);
          // A zero tempo has no bpm: ignored like a malformed one.
          if (us > 0) tempos.push_back({tick, us});
          break;
        }
        case 0x58: {
          if (e.meta.size() < 2) break;
          const uint8_t p = static_cast<uint8_t>(e.meta[1]);
          // The denominator is stored as a power of two: 3 means 8. A power of 64 or more cannot
          // be shifted into an int64 and becomes 0.
          project::MeterEvent m{tick, static_cast<uint8_t>(e.meta[0]), p >= 64 ? 0 : int64_t{1} << p};
          // The meter map is shared by all chunks, so a later event at the same tick replaces the
          // earlier one and a new one is sorted into place.
          auto same = std::find_if(song.MeterMap.begin(), song.MeterMap.end(),
                                   [&](const project::MeterEvent& x) { return x.Tick == tick; });
          if (same != song.MeterMap.end()) {
            *same = m;
          } else {
            song.MeterMap.push_back(m);
            std::stable_sort(song.MeterMap.begin(), song.MeterMap.end(),
                             [](const auto& a, const auto& b) { return a.Tick < b.Tick; });
          }
          break;
        }
        case 0x59:
          // The first well-formed key signature in the file wins. The signed cast turns 0xFD into
          // -3, three flats.
          if (e.meta.size() == 2 && !song.Key)
            song.Key = KeySig{tick, static_cast<int8_t>(e.meta[0]), static_cast<uint8_t>(e.meta[1]) == 1};
          break;
        default:
          break;
      }
      continue;
    }
    const int ch = e.status & 0x0F;
    switch (e.status & 0xF0) {
      case 0xC0:
        st.program[ch] = e.d1;
        // A program change after the track was created only fills a gap; it does not replace a
        // program already set.
        if (st.trackOf[ch] >= 0 && st.tracks[st.trackOf[ch]].Program == -1) st.tracks[st.trackOf[ch]].Program = e.d1;
        break;
      case 0xE0:
        // The low seven bits come first. The centre, 8192, maps to 0 and 12288 maps to 0.5.
        st.wheel[ch].push_back({static_cast<double>(tick), ((e.d1 | (e.d2 << 7)) - 8192) / 8192.0});
        break;
      case 0xB0:
        if (e.d1 == 101 || e.d1 == 100) {
          auto& pair = st.rpn[ch];
          // Starting both halves at 127 means that one controller alone cannot select parameter
          // (0, 0), the bend range.
          if (!pair) pair = std::pair{127, 127};
          (e.d1 == 101 ? pair->first : pair->second) = e.d2;
        } else if (e.d1 == 6) {
          if (st.rpn[ch] && *st.rpn[ch] == std::pair{0, 0}) st.bendRange[ch] = e.d2;
        } else if (e.d1 == 64) {
          if (e.d2 > 63) {
            if (!st.pedalDown[ch]) st.pedalDown[ch] = tick;
          } else if (st.pedalDown[ch]) {
            const int64_t start = *st.pedalDown[ch];
            st.pedalDown[ch].reset();
            if (start < tick) st.track(ch).Pedal.push_back({start, tick - start});
          }
        }
        break;
      case 0x90:
        if (e.d2 > 0) {
          // Creating the track at note-on orders tracks by when they start rather than by which
          // note ends first, and captures the program in force then.
          st.track(ch);
          project::Note n;
          n.Tick = tick;
          n.Pitch = e.d1;
          n.Vel = e.d2;
          st.open[{ch, e.d1}].push_back(std::move(n));
          break;
        }
        // A note-on with velocity 0 is a note-off.
        [[fallthrough]];
      case 0x80: {
        auto it = st.open.find({ch, e.d1});
        if (it == st.open.end() || it->second.empty()) break;
        // An off closes the oldest open note of its pitch.
        project::Note n = std::move(it->second.front());
        it->second.pop_front();
        n.Dur = std::max<int64_t>(1, tick - n.Tick);
        st.track(ch).Notes.push_back(std::move(n));
        break;
      }
      default:
        break;
    }
  }
  // A pedal never released lasts until the chunk's last event; one pressed at that very tick is
  // dropped as empty.
  for (int ch = 0; ch < 16; ch++)
    if (st.pedalDown[ch] && *st.pedalDown[ch] < end)
      st.track(ch).Pedal.push_back({*st.pedalDown[ch], end - *st.pedalDown[ch]});
  for (auto& [key, q] : st.open)
    for (project::Note& n : q) {
      n.Dur = std::max<int64_t>(1, end - n.Tick);
      st.track(key.first).Notes.push_back(std::move(n));
    }

  // A first chunk that yields no tracks is taken as the conductor, and its name becomes the
  // song's.
  if (first && song.Name.empty() && st.tracks.empty()) song.Name = st.name;
  // A single named track keeps its plain name. Otherwise a suffix tells the channels apart.
  const bool label = st.tracks.size() > 1 || st.name.empty();
  for (SongTrack& t : st.tracks) {
    t.Name = st.name;
    if (label) {
      const std::string base = st.name.empty() ? "Track" : st.name;
      if (t.Channel == 9)
        t.Name = base + " (drums)";
      else if (t.Program >= 0)
        t.Name = fmt::format("{} ({})", base, ProgramName(t.Program));
      else
        t.Name = fmt::format("{} (ch {})", base, t.Channel + 1);
    }
    // Notes were appended in the order they ended, so they need sorting by start.
    project::SortNotes(t.Notes);
    t.Pedal = project::TidySpans(t.Pedal, 0);
    auto& wheel = st.wheel[t.Channel];
    if (!wheel.empty()) {
      // The last range set in the chunk applies to all of the channel's bends; without a positive
      // one it is 2 semitones.
      const int64_t range = st.bendRange[t.Channel] > 0 ? st.bendRange[t.Channel] : 2;
      t.BendRange = range;
      attachBends(t, wheel, range);
    }
    song.Tracks.push_back(std::move(t));
  }
  return {};
}

// Walks the chunks and fills in the maps. Any failure returns an error, never a partly built song.
Result<Song> parse(std::string_view data) {
  cursor c(data);
  auto header = [&](std::string_view& id, std::string_view& body) -> Status {
    if (c.left() < 8) return Fail("unexpected EOF");
    auto h = *c.take(8);
    id = h.substr(0, 4);
    const uint32_t len = be32(h.substr(4));
    if (len > c.left()) return Fail(fmt::format("chunk {} length {} exceeds file", base::Quote(id), len));
    body = *c.take(len);
    return {};
  };
  std::string_view id, body;
  if (!header(id, body) || id != "MThd" || body.size() < 6) return Fail("read midi: missing MThd header");
  const uint16_t format = be16(body.substr(0, 2));
  const uint16_t ntracks = be16(body.substr(2, 2));
  const uint16_t division = be16(body.substr(4, 2));
  if (format > 1) return Fail(fmt::format("read midi: SMF format {} not supported (only 0 and 1)", format));
  if (division == 0 || (division & 0x8000)) return Fail("read midi: SMPTE time division not supported");

  Song song;
  std::vector<tempoAt> tempos;
  int parsed = 0;
  while (parsed < ntracks) {
    auto fail = [&](const base::Error& e) { return Fail(base::Wrap(fmt::format("read midi: track {}", parsed), e)); };
    if (auto s = header(id, body); !s) return fail(s.error());
    // Other chunks are skipped without counting towards ntracks. If too few track chunks follow,
    // header fails at the end of the data.
    if (id != "MTrk") continue;
    auto events = parseTrack(body);
    if (!events) return fail(events.error());
    if (auto s = interpret(*events, division, parsed == 0, song, tempos); !s) return fail(s.error());
    parsed++;
  }

  // The stable sort keeps file order within a tick, so the loop below lets the last tempo read
  // win, even across chunks.
  std::stable_sort(tempos.begin(), tempos.end(), [](const auto& a, const auto& b) { return a.tick < b.tick; });
  for (const tempoAt& t : tempos) {
    project::TempoEvent ev{t.tick, round3(60000000.0 / static_cast<double>(t.micros)), false};
    if (!song.TempoMap.empty() && song.TempoMap.back().Tick == t.tick)
      song.TempoMap.back() = ev;
    else
      song.TempoMap.push_back(ev);
  }
  // The map must start at tick 0; 120 bpm, the format's default, covers the time before the first
  // tempo.
  if (song.TempoMap.empty() || song.TempoMap.front().Tick != 0)
    song.TempoMap.insert(song.TempoMap.begin(), project::TempoEvent{0, 120, false});
  if (song.MeterMap.empty() || song.MeterMap.front().Tick != 0)
    song.MeterMap.insert(song.MeterMap.begin(), project::MeterEvent{0, 4, 4});
  return song;
}

}  // namespace

Result<Song> Read(std::string_view data) { return parse(data); }

Result<Song> Read(std::istream& in) {
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Reaching the end of the stream is normal; only bad() marks a real read error.
  if (in.bad()) return Fail("read midi: read failed");
  return parse(data);
}

}  // namespace marbulon::midi
