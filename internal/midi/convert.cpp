/*
 * Translates between a project and a Song, the form that stands for a MIDI file. Both exports go
 * through build, which validates the project and passes each chosen track to addTrack; that merges
 * the track's clips and makes one SongTrack per instrument layer. A single channels counter serves
 * the whole export, so layers of different tracks share a channel only once all fifteen are taken.
 * In the other direction ToImport only fills a command and changes no project itself.
 */
#include "internal/midi/convert.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "internal/base/format.h"
#include "internal/base/num.h"
#include "internal/base/text.h"
#include "internal/midi/feel.h"
#include "internal/midi/gm.h"
#include "internal/project/clone.h"
#include "internal/project/lookup.h"
#include "internal/project/ops.h"
#include "internal/project/timemap.h"
#include "internal/project/validate.h"
#include "internal/theory/key.h"

namespace marbulon::midi {

using base::Fail;
using base::Result;

// Channels count from 0, so 9 is the General MIDI drum channel, and it decides the role whatever
// the program says.
project::Role RoleForProgram(int64_t channel, int64_t program) {
  if (channel == 9) return project::Role(project::RoleDrums);
  return project::PartForProgram(program);
}

namespace {

// A MIDI key signature knows only major and minor, so the modes with a minor third count as minor
// and the rest as major, on the same tonic: D Dorian becomes D minor, one flat, -1. Only the first
// key event is used. A key that can't be parsed or needs more than seven sharps or flats is left
// out without failing the export.
std::optional<KeySig> songKey(const project::Project& p) {
  if (p.Keys.empty()) return std::nullopt;
  const project::KeyEvent& k = p.Keys.front();
  const bool minor = k.Mode == project::ModeMinor || k.Mode == project::ModeDorian ||
                     k.Mode == project::ModePhrygian || k.Mode == project::ModeLocrian;
  auto key = theory::ParseKey(k.Tonic, minor ? project::ModeMinor : project::ModeMajor);
  if (!key) return std::nullopt;
  const int64_t f = key->Fifths();
  if (f < -7 || f > 7) return std::nullopt;
  return KeySig{0, f, minor};
}

// Channel indices for melodic instruments: 0-8, 10-15, then round again;
// 9 is kept for drums.
class channels {
 public:
  // The tenth call skips 9 and gives 10; the sixteenth starts again at 0.
  int64_t next() {
    const int64_t c = kOrder[i_ % 15];
    i_++;
    return c;
  }

 private:
  static constexpr int64_t kOrder[15] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 10, 11, 12, 13, 14, 15};
  size_t i_ = 0;
};

void addTrack(const project::Track& t, const ExportOptions& opts, channels& ch, Song& song) {
  std::vector<project::Note> notes;
  std::vector<project::Span> pedal;
  for (const project::Clip& c : t.Clips) {
    if (c.Pending) continue;
    for (project::Note n : c.Notes) {
      // Clip notes count from the clip's start. The saturating sum stops at the integer limit
      // where a plain one would overflow.
      n.Tick = base::SaturatingAdd(n.Tick, c.Start);
      notes.push_back(std::move(n));
    }
    auto shifted = project::ShiftSpans(c.Pedal, c.Start);
    pedal.insert(pedal.end(), shifted.begin(), shifted.end());
  }
  pedal = project::TidySpans(pedal, 0);
  project::SortNotes(notes);
  // Runs on the merged, sorted notes, before they are split into layers, so all layers share the
  // same timing. The seed depends on the track's ID alone and so is the same at each export.
  if (opts.BakeFeel) notes = BakeFeel(notes, t.Feel.SwingGrid, seedFor(t.ID), t.Feel.Swing, t.Feel.Humanize);

  const auto instruments = project::Instruments(t);
  for (size_t k = 0; k < instruments.size(); k++) {
    const project::InstrumentRef& in = instruments[k];
    // A layer skipped here takes no channel, but k still counts it, so the numbers in layer names
    // match positions in the track.
    if (in.Off || (opts.Layer && !opts.Layer(in))) continue;
    SongTrack st;
    st.Name = t.Name;
    st.Program = in.Program;
    st.Pedal = pedal;
    st.BendRange = t.BendRange;
    bool drums = in.Drums;
    const auto patch = project::SoundFont(in);
    // A resolved patch overrides the instrument's own program and its drum flag: only bank 128
    // counts as drums then.
    if (patch.OK) {
      st.Program = patch.Program;
      st.Bank = patch.Bank;
      drums = patch.Bank == 128;
    }
    if (k > 0) st.Name = fmt::format("{} (layer {})", t.Name, k);
    if (opts.DescriptiveNames) {
      std::string label = drums ? "GM Drums" : std::string(ProgramName(st.Program));
      if (!in.Name.empty() && !in.Patch.empty()) label = in.Name;
      st.Name = k > 0 ? fmt::format("{} (layer {}: {})", t.Name, k, label) : fmt::format("{} ({})", t.Name, label);
    }
    // Decibels to a linear factor: 20 dB is 10, -6 dB about 0.5.
    const double g = std::pow(10.0, in.GainDB / 20);
    if (opts.Mix) {
      st.Mix = true;
      // The cap of 1.27 keeps the result within MIDI's 127. A volume of 0.8 at -6 dB gives 40; at
      // +6 dB it would be about 160 and is held at 127. Pan values of -1, 0 and 1 become 1, 64 and
      // 127.
      st.Volume = base::RoundToInt64(100 * std::min(t.Mix.Volume * g, 1.27));
      st.Pan = base::RoundToInt64(64 + t.Mix.Pan * 63);
    } else if (in.GainDB != 0) {
      // Even without the track mix a layer's own gain is written, or the balance between layers
      // would be lost.
      st.Mix = true;
      st.Volume = base::RoundToInt64(100 * std::min(g, 1.27));
      st.Pan = 64;
    }
    if (drums) {
      st.Channel = 9;
      // The drum channel already says what bank 128 did, so the bank returns to 0 while the
      // program still picks the kit. Other drums get -1, which ToImport reads as program 0.
      if (patch.OK && patch.Bank == 128 && !in.Drums) {
        st.Bank = 0;
      } else {
        st.Program = -1;
      }
    } else {
      st.Channel = ch.next();
    }
    for (const project::Note& n : notes) {
      auto [pitch, ok] = project::Plays(in, n.Pitch);
      if (!ok) continue;
      project::Note m = n;
      m.Pitch = pitch;
      st.Notes.push_back(std::move(m));
    }
    // The first layer stays even without notes, so an empty track still appears in the song. Later
    // empty layers are dropped, though a melodic one has used up its channel by then.
    if (k == 0 || !st.Notes.empty()) song.Tracks.push_back(std::move(st));
  }
}

// An empty only means all tracks.
Result<Song> build(const project::Project& p, std::string_view only, const ExportOptions& opts) {
  if (auto s = project::Validate(p); !s) return Fail(base::Wrap("export midi", s.error()));
  Song song;
  song.Name = p.Name;
  if (p.TempoMap) song.TempoMap = *p.TempoMap;
  if (p.MeterMap) song.MeterMap = *p.MeterMap;
  song.EndAt = opts.EndTick;
  song.Key = songKey(p);
  channels ch;
  for (const project::Track& t : p.Tracks) {
    if (!only.empty() && t.ID != only) continue;
    if (t.Mix.Mute && !opts.IncludeMuted) continue;
    addTrack(t, opts, ch, song);
  }
  return song;
}

}  // namespace

Result<Song> FromProject(const project::Project& p, const ExportOptions& opts) { return build(p, {}, opts); }

Result<Song> TrackFromProject(const project::Project& p, std::string_view trackID, ExportOptions opts) {
  // The empty ID has to be refused here, because build would take it as a request for the whole
  // project. A track asked for by name is exported even when muted.
  const bool known = !trackID.empty() && std::any_of(p.Tracks.begin(), p.Tracks.end(),
                                                     [&](const project::Track& t) { return t.ID == trackID; });
  if (!known) return Fail(fmt::format("export track: unknown track {}", base::Quote(trackID)));
  opts.IncludeMuted = true;
  return build(p, trackID, opts);
}

namespace {

// A track name as the project stores it: up to a NUL (files pad names with
// them), trimmed, and cut to the longest name a track may have, at a
// character boundary; a name with nothing left but padding becomes "Track".
std::string importName(std::string_view given) {
  std::string_view name = given.substr(0, given.find('\0'));
  name = base::TrimSpace(name);
  if (name.size() > project::MaxNameBytes) {
    // UTF-8 continuation bytes start with the bits 10, so the cut moves back to the first byte of
    // the character it would split. The second trim removes a space the cut may have left at the
    // end.
    size_t cut = project::MaxNameBytes;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    name = base::TrimSpace(name.substr(0, cut));
  }
  return name.empty() && !base::TrimSpace(given).empty() ? "Track" : std::string(name);
}

}  // namespace

Result<commands::ImportMIDI> ToImport(const Song& song, bool takeTiming) {
  // Needed even when the timing is not taken, since track lengths are rounded to the song's own
  // bars.
  auto tm = project::NewTimeMap(song.TempoMap, song.MeterMap);
  if (!tm) return Fail(base::Wrap("import midi", tm.error()));
  commands::ImportMIDI cmd;
  if (takeTiming) {
    cmd.TempoMap = song.TempoMap;
    cmd.MeterMap = song.MeterMap;
  }
  for (const SongTrack& t : song.Tracks) {
    if (t.Notes.empty()) continue;
    commands::ImportedTrack it;
    it.Name = importName(t.Name);
    const int64_t program = std::max<int64_t>(t.Program, 0);
    it.Role = RoleForProgram(t.Channel, program);
    it.Instrument.Program = program;
    int64_t last = 0;
    for (const project::Note& n : t.Notes) last = std::max(last, base::SaturatingAdd(n.Tick, n.Dur));
    // The last end tick is exclusive, so the bar is looked up one tick earlier. With bars of 1920
    // ticks, notes ending at 1920 give a length of 1920, and notes ending at 1921 give 3840.
    it.Len = tm->BarStart(tm->BarIndex(last - 1) + 1);
    it.Notes = project::CloneNotes(t.Notes);
    it.Pedal = project::TidySpans(t.Pedal, it.Len);
    it.BendRange = t.BendRange;
    cmd.Tracks.push_back(std::move(it));
  }
  if (cmd.Tracks.empty()) return Fail("import midi: file contains no notes");
  return cmd;
}

}  // namespace marbulon::midi
