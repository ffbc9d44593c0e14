/*
 * Turns one logged command entry into a single English sentence. Describe handles Undo and Redo
 * itself, then looks the command's type up in a table of lambdas built once and shared by later
 * calls; a type with no row is spelled out from its own name. Each lambda gets its command already
 * cast to the concrete type, plus a describer that turns ids into names and ticks into bar
 * numbers. Most names come from the entry's snapshots first and the current project second, ending
 * in a generic phrase such as "a track", so a failed lookup still gives a sentence. Bar numbers
 * follow the current project's time map, not the one in force when the change was made.
 */
#include "internal/commands/describe.h"

#include <cmath>
#include <functional>
#include <unordered_map>

#include <fmt/format.h>

#include "internal/base/format.h"
#include "internal/base/num.h"
#include "internal/commands/clip_kinds.h"
#include "internal/commands/device_kinds.h"
#include "internal/commands/history_kinds.h"
#include "internal/commands/import_kinds.h"
#include "internal/commands/range_kinds.h"
#include "internal/commands/section_kinds.h"
#include "internal/commands/stretch_kinds.h"
#include "internal/commands/time_kinds.h"
#include "internal/commands/variant_kinds.h"
#include "internal/commands/song_kinds.h"
#include "internal/commands/track_kinds.h"
#include "internal/project/lookup.h"
#include "internal/project/ops.h"
#include "internal/project/timemap.h"

namespace marbulon::commands {

using base::Quote;

// Only exactly 1 is singular; 0 and negative counts take the "s" too.
std::string plural(int64_t n, std::string_view noun) {
  if (n == 1) return fmt::format("1 {}", noun);
  return fmt::format("{} {}s", n, noun);
}

std::string signedValue(std::string_view unit, double v) {
  // Halves round away from zero. For example -2.456 becomes -245.6, then -246, then -2.46. A small
  // negative such as -0.004 becomes negative zero, which compares equal to 0 and is replaced by
  // the next line.
  double r = std::round(v * 100) / 100;
  if (r == 0) r = 0;  // a value that rounds to zero reads "+0", never "-0"
  return base::FormatSignedG(r) + std::string(unit);
}

// Works on ASCII capitals only and leaves the first character as it is. Every later capital starts
// a new word, so a run of them is split letter by letter: "ImportMIDI" gives "Import m i d i".
// This is the fallback sentence for a type without a row, and for a command whose class does not
// match its row.
std::string humanize(std::string_view type) {
  std::string out;
  for (size_t i = 0; i < type.size(); ++i) {
    char c = type[i];
    if (i > 0 && c >= 'A' && c <= 'Z') {
      out += ' ';
      out += static_cast<char>(c - 'A' + 'a');
    } else {
      out += c;
    }
  }
  return out;
}

// Only the first colon splits, so "a:b:c" gives "b:c" and a target ending in its only colon gives
// an empty label.
std::string autoLabel(std::string_view target) {
  if (target == "volume" || target == "pan") return std::string(target);
  auto colon = target.find(':');
  if (colon == std::string_view::npos) return std::string(target);
  return std::string(target.substr(colon + 1));
}

namespace {

// The entry being described and the current project; the lookups search the
// snapshots first so that what was deleted is named as it was.
class describer {
 public:
  // Keeps a reference and a pointer, not copies, so the entry and the project must outlive the
  // describer. Describe makes one on its stack for each sentence.
  describer(const Entry& e, const Project* p) : e_(e), p_(p) {}

  const Snapshot* before() const { return e_.Before.get(); }
  const Snapshot* after() const { return e_.After.get(); }

  // Searches the after snapshot before the before snapshot, the reverse of the other lookups, so a
  // changed track is named as the change left it. A record without a Track is passed over, which
  // lets the search go on to the before snapshot for a track that was removed. An empty id stands
  // for the master.
  std::string trackName(std::string_view id) const {
    if (id.empty()) return "the master";
    for (const Snapshot* s : {after(), before()}) {
      if (!s) continue;
      for (const auto& ts : s->Tracks)
        if (ts.ID == id && ts.Track) return ts.Track->Name;
    }
    if (p_)
      if (auto [t, _] = project::FindTrack(*p_, id); t) return t->Name;
    return "a track";
  }

  // Finds the track that holds the clip, looking in the before snapshot first. A clip moved
  // between tracks is therefore named after the track it came from, and the MoveClip row adds the
  // destination by itself.
  std::string clipTrack(std::string_view clipId) const {
    for (const Snapshot* s : {before(), after()}) {
      if (!s) continue;
      for (const auto& ts : s->Tracks) {
        if (!ts.Track) continue;
        for (const auto& c : ts.Track->Clips)
          if (c.ID == clipId) return ts.Track->Name;
      }
    }
    if (p_)
      if (auto ref = project::FindClip(*p_, clipId); ref.clip) return ref.track->Name;
    return "a";
  }

  // The device's kind and its owner's name.
  std::pair<std::string, std::string> device(std::string_view id) const {
    // Returns a pointer into the chain it was given, or null. The callers copy the kind out at
    // once, so the pointer does not outlive the lookup.
    auto inChain = [&](const std::vector<project::Device>& chain) -> const project::Device* {
      for (const auto& d : chain)
        if (d.ID == id) return &d;
      return nullptr;
    };
    // The before snapshot goes first because a removed device is no longer in the after one.
    // Within each snapshot the track chains are tried before the master chain, which a snapshot
    // may not hold.
    for (const Snapshot* s : {before(), after()}) {
      if (!s) continue;
      for (const auto& ts : s->Tracks)
        if (ts.Track)
          if (auto* d = inChain(ts.Track->Chain)) return {d->Kind, ts.Track->Name};
      if (s->Master)
        if (auto* d = inChain(*s->Master)) return {d->Kind, "the master"};
    }
    if (p_) {
      for (const auto& t : p_->Tracks)
        if (auto* d = inChain(t.Chain)) return {d->Kind, t.Name};
      if (auto* d = inChain(p_->MasterChain)) return {d->Kind, "the master"};
    }
    return {"an effect", "a track"};
  }

  // The before snapshot wins, so renaming a group yields its old name here and the
  // RenameTrack-style "old to new" sentence in SetGroup works. A snapshot may carry no group list
  // at all, hence the check before the loop.
  std::string groupName(std::string_view id) const {
    for (const Snapshot* s : {before(), after()}) {
      if (!s || !s->Groups) continue;
      for (const auto& g : *s->Groups)
        if (g.ID == id) return g.Name;
    }
    if (p_)
      if (auto [g, _] = project::FindGroup(*p_, id); g) return g->Name;
    return "a group";
  }

  // Unlike the other name lookups this one never consults the current project: an entry whose
  // snapshots lack the section reads "a section".
  std::string sectionName(std::string_view id) const {
    for (const Snapshot* s : {before(), after()}) {
      if (!s || !s->Sections) continue;
      for (const auto& sec : *s->Sections)
        if (sec.ID == id) return sec.Name;
    }
    return "a section";
  }

  // The track record in the before snapshot, when it holds one.
  const project::Track* trackBefore(std::string_view id) const {
    // The pointer returned below points into the entry's snapshot and is valid only while that
    // snapshot lives. Null covers both a missing snapshot and a track it does not hold.
    if (!before()) return nullptr;
    for (const auto& ts : before()->Tracks)
      if (ts.ID == id && ts.Track) return &*ts.Track;
    return nullptr;
  }

  // One or two tracks are named and longer lists are counted, to keep the sentence short. An empty
  // list also falls through to the count and reads "0 tracks".
  std::string tracks(const std::vector<std::string>& ids) const {
    if (ids.size() == 1) return trackName(ids[0]);
    if (ids.size() == 2) return trackName(ids[0]) + " and " + trackName(ids[1]);
    return plural(static_cast<int64_t>(ids.size()), "track");
  }

  // Gives the 1-based bar number as text. The time map is built on the first call and kept for the
  // later ones, since a sentence may need several bars. Without a project, or when the map does
  // not build, every bar is taken as 3840 ticks: tick 7680 gives 7680 / 3840 + 1 = 3.
  std::string bar(int64_t tick) const {
    if (p_ && !tmTried_) {
      // Set before the attempt, so a map that fails to build is not tried again for the next bar
      // of the same sentence.
      tmTried_ = true;
      if (auto tm = project::TimeMapOf(*p_)) tm_ = std::move(*tm);
    }
    if (tm_) return std::to_string(tm_->BarIndex(tick) + 1);
    return std::to_string(tick / 3840 + 1);
  }

  // The end tick is exclusive, so the last bar touched is the one holding end - 1. With 3840-tick
  // bars, 3840 to 7680 gives bar 2 at both ends and reads "bar 2", while 0 to 7680 reads "bars
  // 1-2". The subtraction saturates so that an extreme end tick cannot overflow.
  std::string bars(int64_t start, int64_t end) const {
    std::string a = bar(start), b = bar(base::SaturatingSub(end, 1));
    if (a == b) return "bar " + a;
    return "bars " + a + "-" + b;
  }

  const Project* project() const { return p_; }

 private:
  const Entry& e_;
  const Project* p_;
  // A cache filled by the const method bar(), hence mutable. There is no lock, so a describer must
  // not be shared between threads.
  mutable bool tmTried_ = false;
  mutable std::optional<project::TimeMap> tm_;
};

using Sentence = std::function<std::string(const describer&, const Command&)>;

// A row for kind T: the sentence made from the typed command.
template <class T, class F>
std::pair<std::string_view, Sentence> row(std::string_view type, F f) {
  // The lambda keeps its own copy of f, and std::function hides the concrete type so that rows for
  // different commands fit in one table. The key is only a view of the text passed in, which must
  // live as long as the table; the rows below pass string literals.
  return {type, [f](const describer& d, const Command& c) -> std::string {
            // The pointer form of dynamic_cast gives null on a mismatch, so a row whose T does not
            // fit the command falls back to the humanized type name instead of throwing.
            const T* t = dynamic_cast<const T*>(&c);
            if (!t) return humanize(c.Type());
            return f(d, *t);
          }};
}

// An empty list gives an empty string, so a command that sets nothing reads "Bass: " with nothing
// after the colon.
std::string joinParts(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += ", ";
    out += parts[i];
  }
  return out;
}

// Built on the first call; the language makes that initialization thread-safe, and the table is
// const afterwards. To add a row, the key must equal what the command's Type() returns and T must
// be its class, otherwise the humanized name is shown.
const std::unordered_map<std::string_view, Sentence>& sentences() {
  static const std::unordered_map<std::string_view, Sentence> table = {
      row<AddClip>("AddClip", [](const describer& d, const AddClip& c) {
        return fmt::format("{}: new clip at bar {}", d.trackName(c.TrackID), d.bar(c.Clip.Start));
      }),
      row<MoveClip>("MoveClip", [](const describer& d, const MoveClip& c) {
        // An empty ToTrackID adds no track to the sentence.
        return fmt::format("Moved a {} clip to bar {}{}", d.clipTrack(c.ClipID), d.bar(c.Start),
                           c.ToTrackID.empty() ? "" : " on " + d.trackName(c.ToTrackID));
      }),
      row<ResizeClip>("ResizeClip",
                      [](const describer& d, const ResizeClip& c) { return "Resized a " + d.clipTrack(c.ClipID) + " clip"; }),
      row<DeleteClip>("DeleteClip",
                      [](const describer& d, const DeleteClip& c) { return "Deleted a " + d.clipTrack(c.ClipID) + " clip"; }),
      row<SetClipLock>("SetClipLock", [](const describer& d, const SetClipLock& c) {
        return fmt::format("{} a {} clip", c.Locked ? "Locked" : "Unlocked", d.clipTrack(c.ClipID));
      }),
      row<ReplaceNotes>("ReplaceNotes", [](const describer& d, const ReplaceNotes& c) {
        return "Replaced the notes of a " + d.clipTrack(c.ClipID) + " clip";
      }),
      row<EditNotes>("EditNotes", [](const describer& d, const EditNotes& c) {
        // The number counts the entries of Ops, that is, the edits in the command.
        return fmt::format("Edited notes in {} ({})", d.clipTrack(c.ClipID),
                           plural(static_cast<int64_t>(project::Items(c.Ops).size()), "change"));
      }),
      row<SetPedal>("SetPedal", [](const describer& d, const SetPedal& c) {
        // An empty pedal list is worded as removal instead of "0 holds".
        if (project::Items(c.Pedal).empty()) return "Took the sustain pedal out of a " + d.clipTrack(c.ClipID) + " clip";
        return fmt::format("Set the sustain pedal in a {} clip ({})", d.clipTrack(c.ClipID),
                           plural(static_cast<int64_t>(project::Items(c.Pedal).size()), "hold"));
      }),
      row<SplitClip>("SplitClip", [](const describer& d, const SplitClip& c) {
        return fmt::format("Split a {} clip at bar {}", d.clipTrack(c.ClipID), d.bar(c.Tick));
      }),
      row<RecordClip>("RecordClip", [](const describer& d, const RecordClip& c) {
        // The presence of an asset alone decides between audio and MIDI.
        return fmt::format("Recorded {} on {} at bar {}", c.Asset ? "audio" : "MIDI", d.trackName(c.TrackID),
                           d.bar(c.Start));
      }),
      row<Quantize>("Quantize", [](const describer&, const Quantize& c) {
        return "Quantized " + plural(static_cast<int64_t>(c.ClipIDs.size()), "clip");
      }),
      row<Transpose>("Transpose", [](const describer&, const Transpose& c) {
        return fmt::format("Transposed {} by {}", plural(static_cast<int64_t>(c.ClipIDs.size()), "clip"),
                           signedValue(" st", c.Semitones));
      }),
      row<SetClipProps>("SetClipProps", [](const describer& d, const SetClipProps& c) {
        // Only the fields the command carries are listed, always gain before pitch.
        std::vector<std::string> parts;
        if (c.GainDB) parts.push_back("gain " + signedValue(" dB", *c.GainDB));
        if (c.Pitch) parts.push_back("pitch " + signedValue(" st", *c.Pitch));
        return fmt::format("{} clip: {}", d.clipTrack(c.ClipID), joinParts(parts));
      }),
      row<SetTrackInput>("SetTrackInput", [](const describer& d, const SetTrackInput& c) {
        return fmt::format("{}: switched to {}", d.trackName(c.TrackID), c.Input == "audio" ? "audio" : "MIDI");
      }),
      row<DuplicateClip>("DuplicateClip", [](const describer& d, const DuplicateClip& c) {
        return fmt::format("Duplicated a {} clip to bar {}", d.clipTrack(c.ClipID), d.bar(c.Start));
      }),
      row<SetTune>("SetTune", [](const describer& d, const SetTune& c) {
        return "Tuned the vocal notes of a " + d.clipTrack(c.ClipID) + " clip";
      }),
      row<AddTrack>("AddTrack", [](const describer&, const AddTrack& c) {
        // A missing input, or one that is neither "bus" nor "audio", keeps the plain word "track".
        std::string what = "track";
        if (c.Input && *c.Input == "bus") what = "bus";
        else if (c.Input && *c.Input == "audio") what = "audio track";
        return fmt::format("Added {} {}", what, Quote(c.Name));
      }),
      row<RemoveTrack>("RemoveTrack",
                       [](const describer& d, const RemoveTrack& c) { return "Deleted " + Quote(d.trackName(c.TrackID)); }),
      row<SetInstrument>("SetInstrument", [](const describer& d, const SetInstrument& c) {
        std::string what;
        // An explicit name wins over the drum flag, and the flag over the program number. Programs
        // are stored from 0 and shown from 1, so program 0 reads "GM program 1".
        if (!c.Instrument.Name.empty()) what = c.Instrument.Name;
        else if (c.Instrument.Drums) what = "the drum kit";
        else what = fmt::format("GM program {}", c.Instrument.Program + 1);
        return fmt::format("{}: instrument {}", d.trackName(c.TrackID), what);
      }),
      row<SetMix>("SetMix", [](const describer& d, const SetMix& c) {
        std::vector<std::string> parts;
        if (c.Volume) {
          // Volume is a linear gain, shown in decibels: 1 gives 0.0 and 0.5 gives -6.0. Zero and
          // below have no finite logarithm, so they are written as "-inf" without calling log10.
          std::string level = *c.Volume > 0 ? base::FormatFixed(20 * std::log10(*c.Volume), 1) : "-inf";
          parts.push_back("volume " + level + " dB");
        }
        // Pan is shown as a signed whole percentage: 0.25 reads "+25".
        if (c.Pan) parts.push_back("pan " + base::FormatSignedFixed(*c.Pan * 100, 0));
        // The first test asks whether the command carries the field, the second reads its value. A
        // mute of false is thus reported as "unmuted", while an absent one is left out.
        if (c.Mute) parts.push_back(*c.Mute ? "muted" : "unmuted");
        if (c.Solo) parts.push_back(*c.Solo ? "soloed" : "unsoloed");
        return fmt::format("{}: {}", d.trackName(c.TrackID), joinParts(parts));
      }),
      row<SetFeel>("SetFeel",
                   [](const describer& d, const SetFeel& c) { return d.trackName(c.TrackID) + ": changed the feel"; }),
      row<RenameTrack>("RenameTrack", [](const describer& d, const RenameTrack& c) {
        // Uses trackBefore because trackName looks at the after snapshot first and would give the
        // new name on both sides. Without a before record the sentence leaves the old name out.
        if (const project::Track* t = d.trackBefore(c.TrackID))
          return fmt::format("Renamed {} to {}", Quote(t->Name), Quote(c.Name));
        return "Renamed a track to " + Quote(c.Name);
      }),
      row<MoveTrack>("MoveTrack", [](const describer& d, const MoveTrack& c) {
        return fmt::format("Moved {} in the track list", Quote(d.trackName(c.TrackID)));
      }),
      row<SetRouting>("SetRouting", [](const describer& d, const SetRouting& c) {
        std::vector<std::string> parts;
        if (c.Output) {
          // Three cases share one string: empty means the master, "none" means disconnected, and
          // anything else is looked up as a track id. "none" has to be tested before the lookup,
          // or it would be treated as an id.
          if (c.Output->empty()) parts.push_back("output to the master");
          else if (*c.Output == "none") parts.push_back("output to nowhere (disconnected)");
          else parts.push_back("output to " + d.trackName(*c.Output));
        }
        // A send list that is present but empty still counts as a change and reads "0 sends".
        if (c.Sends) parts.push_back(plural(static_cast<int64_t>(c.Sends->size()), "send"));
        return fmt::format("{}: {}", d.trackName(c.TrackID), joinParts(parts));
      }),
      row<SetMixLayout>("SetMixLayout", [](const describer&, const SetMixLayout& c) -> std::string {
        // Reset takes precedence, so any positions sent along with it are not mentioned.
        if (c.Reset) return "Tidied the mix view";
        int64_t n = c.Positions ? static_cast<int64_t>(c.Positions->size()) : 0;
        return fmt::format("Arranged the mix view ({})", plural(n, "box"));
      }),
      row<GroupTracks>("GroupTracks", [](const describer&, const GroupTracks& c) {
        return fmt::format("Grouped {} as {}", plural(static_cast<int64_t>(c.TrackIDs.size()), "track"), Quote(c.Name));
      }),
      row<Ungroup>("Ungroup", [](const describer& d, const Ungroup& c) { return "Ungrouped " + Quote(d.groupName(c.GroupID)); }),
      row<SetGroup>("SetGroup", [](const describer& d, const SetGroup& c) {
        // A command that carries a name is described as a rename even if it also carries a colour.
        if (c.Name) return fmt::format("Renamed group {} to {}", Quote(d.groupName(c.GroupID)), Quote(*c.Name));
        return "Recoloured group " + Quote(d.groupName(c.GroupID));
      }),
      row<SetTrackColor>("SetTrackColor", [](const describer& d, const SetTrackColor& c) {
        if (c.Color.empty()) return d.trackName(c.TrackID) + ": cleared its colour";
        return fmt::format("{}: colour {}", d.trackName(c.TrackID), c.Color);
      }),
      row<SetBendRange>("SetBendRange", [](const describer& d, const SetBendRange& c) {
        // A range of 0 is shown as 2 semitones.
        return fmt::format("{}: pitch wheel bends \u00b1{} semitones", d.trackName(c.TrackID), c.Range == 0 ? 2 : c.Range);
      }),
      row<AddGroupBus>("AddGroupBus", [](const describer& d, const AddGroupBus& c) {
        return "Added a bus to group " + Quote(d.groupName(c.GroupID));
      }),
      row<ImportMIDI>("ImportMIDI", [](const describer&, const ImportMIDI& c) {
        return fmt::format("Imported MIDI ({})", plural(static_cast<int64_t>(c.Tracks.size()), "track"));
      }),
      row<ImportAudio>("ImportAudio", [](const describer&, const ImportAudio&) { return std::string("Imported audio"); }),
      row<ClearRange>("ClearRange", [](const describer& d, const ClearRange& c) {
        return fmt::format("Cleared {} on {}", d.bars(c.Start, c.End), d.tracks(c.TrackIDs));
      }),
      row<MoveRange>("MoveRange", [](const describer& d, const MoveRange& c) {
        std::string onto;
        // The destination is named only when its first track differs from the first source track,
        // so a move along the same tracks mentions just the bar. The emptiness checks come first
        // because both lists are indexed at 0.
        if (!c.ToTrackIDs.empty() && (c.TrackIDs.empty() || c.ToTrackIDs[0] != c.TrackIDs[0]))
          onto = " onto " + d.tracks(c.ToTrackIDs);
        // The new bar comes from the start plus the signed delta: 0 + 3840 gives bar 2 with
        // 3840-tick bars. The sum saturates so that extreme values cannot overflow.
        return fmt::format("{} {} of {} to bar {}{}", c.Copy ? "Copied" : "Moved", d.bars(c.Start, c.End),
                           d.tracks(c.TrackIDs), d.bar(base::SaturatingAdd(c.Start, c.Delta)), onto);
      }),
      row<PasteClips>("PasteClips", [](const describer& d, const PasteClips& c) {
        // Clips are totalled over all pasted tracks, while the ids are gathered so that tracks()
        // can name one or two of them and count more.
        int64_t n = 0;
        std::vector<std::string> ids;
        for (const auto& t : c.Tracks) {
          n += static_cast<int64_t>(t.Clips.size());
          ids.push_back(t.TrackID);
        }
        return fmt::format("Pasted {} at bar {} on {}", plural(n, "clip"), d.bar(c.At), d.tracks(ids));
      }),
      row<DeleteClips>("DeleteClips", [](const describer&, const DeleteClips& c) {
        return "Deleted " + plural(static_cast<int64_t>(c.ClipIDs.size()), "clip");
      }),
      row<InsertTime>("InsertTime", [](const describer& d, const InsertTime& c) {
        return fmt::format("Inserted {} at bar {}", plural(c.Bars, "bar"), d.bar(c.At));
      }),
      row<DeleteTime>("DeleteTime", [](const describer& d, const DeleteTime& c) {
        // Both ends are always written, unlike in bars(), so a single deleted bar reads "bars
        // 2-2". EndTick is exclusive, hence the step back by one tick.
        return fmt::format("Deleted bars {}-{}", d.bar(c.StartTick), d.bar(base::SaturatingSub(c.EndTick, 1)));
      }),
      row<DuplicateSection>("DuplicateSection", [](const describer& d, const DuplicateSection& c) {
        return "Duplicated section " + Quote(d.sectionName(c.SectionID));
      }),
      row<SetSectionColor>("SetSectionColor", [](const describer& d, const SetSectionColor& c) {
        return "Recoloured section " + Quote(d.sectionName(c.ID));
      }),
      row<SetTempo>("SetTempo", [](const describer& d, const SetTempo& c) {
        // Remove is tested first, so the BPM of a removal is never read. The meter and key rows
        // follow the same order.
        if (c.Remove) return "Removed the tempo change at bar " + d.bar(c.Tick);
        return fmt::format("Tempo {} BPM from bar {}", base::FormatG(c.BPM), d.bar(c.Tick));
      }),
      row<SetMeter>("SetMeter", [](const describer& d, const SetMeter& c) {
        if (c.Remove) return "Removed the time signature change at bar " + d.bar(c.Tick);
        return fmt::format("Time signature {}/{} from bar {}", c.Num, c.Den, d.bar(c.Tick));
      }),
      row<SetKey>("SetKey", [](const describer& d, const SetKey& c) {
        if (c.Remove) return "Removed the key change at bar " + d.bar(c.Tick);
        return fmt::format("Key {} {} from bar {}", c.Tonic, c.Mode, d.bar(c.Tick));
      }),
      row<AddSection>("AddSection", [](const describer&, const AddSection& c) { return "Added section " + Quote(c.Name); }),
      row<ResizeSection>("ResizeSection", [](const describer& d, const ResizeSection& c) {
        return fmt::format("Resized section {} to bars {}-{}", Quote(d.sectionName(c.ID)), d.bar(c.StartTick),
                           d.bar(base::SaturatingSub(c.EndTick, 1)));
      }),
      row<RenameSection>("RenameSection", [](const describer& d, const RenameSection& c) {
        return fmt::format("Renamed section {} to {}", Quote(d.sectionName(c.ID)), Quote(c.Name));
      }),
      row<DeleteSection>("DeleteSection", [](const describer& d, const DeleteSection& c) {
        return "Removed the section marker " + Quote(d.sectionName(c.ID));
      }),
      row<SetChords>("SetChords", [](const describer& d, const SetChords& c) {
        return fmt::format("Set the chords for bars {}-{}", d.bar(c.StartTick), d.bar(base::SaturatingSub(c.EndTick, 1)));
      }),
      row<SetProjectName>("SetProjectName",
                          [](const describer&, const SetProjectName& c) { return "Renamed the project to " + Quote(c.Name); }),
      row<AddDevice>("AddDevice", [](const describer& d, const AddDevice& c) {
        // A preset name wins over the count, and the count over the single kind. Device itself is
        // not part of More, hence the + 1: two entries in More read "added 3 effects".
        if (!c.Name.empty()) return fmt::format("{}: added the {} preset", d.trackName(c.TrackID), c.Name);
        if (!c.More.empty()) return fmt::format("{}: added {} effects", d.trackName(c.TrackID), c.More.size() + 1);
        return fmt::format("{}: added {}", d.trackName(c.TrackID), c.Device.Kind);
      }),
      row<RemoveDevice>("RemoveDevice", [](const describer& d, const RemoveDevice& c) {
        // The owner comes from the same lookup as the kind, because the device may already be gone
        // from the current project.
        auto [kind, owner] = d.device(c.DeviceID);
        return fmt::format("{}: removed {}", owner, kind);
      }),
      row<MoveDevice>("MoveDevice", [](const describer& d, const MoveDevice& c) {
        auto [kind, owner] = d.device(c.DeviceID);
        return fmt::format("{}: moved {} in the chain", owner, kind);
      }),
      row<SetDevice>("SetDevice", [](const describer& d, const SetDevice& c) {
        auto [kind, owner] = d.device(c.DeviceID);
        // Reads as on or off only when the switch is the sole change; with parameters as well, the
        // sentence is "adjusted".
        if (c.Enabled && c.Params.empty()) return fmt::format("{}: {} {}", owner, kind, *c.Enabled ? "on" : "off");
        return fmt::format("{}: adjusted {}", owner, kind);
      }),
      row<SetPluginState>("SetPluginState", [](const describer& d, const SetPluginState& c) -> std::string {
        // The plugin is resolved in the current project alone, not in the snapshots. Without a
        // project, or when it is not found there, the sentence stays generic.
        if (!d.project()) return "plugin settings";
        auto r = pluginOf(*d.project(), c.TrackID, c.DeviceID);
        if (!r) return "plugin settings";
        return fmt::format("{}: {}'s settings", d.trackName(r->trackId), r->ref->Name);
      }),
      row<SetAutomation>("SetAutomation", [](const describer& d, const SetAutomation& c) {
        const auto points = project::Items(c.Lane.Points);
        // An empty point list is worded as clearing the lane instead of "0 points".
        if (points.empty()) return fmt::format("{}: cleared {} automation", d.trackName(c.TrackID), c.Lane.Target);
        return fmt::format("{}: automation of {} ({})", d.trackName(c.TrackID), autoLabel(c.Lane.Target),
                           plural(static_cast<int64_t>(points.size()), "point"));
      }),
      row<StretchClips>("StretchClips", [](const describer&, const StretchClips& c) {
        std::string how;
        // Exact comparison works here because 0.5 and 2 are exact in binary. Other factors are
        // shown to four significant digits, so 0.33333 reads "×0.3333".
        if (c.Factor == 0.5) how = "to half length (twice as fast)";
        else if (c.Factor == 2) how = "to double length (half as fast)";
        else how = "\u00d7" + base::FormatGPrec(c.Factor, 4);
        return fmt::format("Stretched {} {}", plural(static_cast<int64_t>(c.ClipIDs.size()), "clip"), how);
      }),
      row<StageVariants>("StageVariants", [](const describer& d, const StageVariants& c) {
        return fmt::format("Proposed {} for {}", plural(static_cast<int64_t>(c.Variants.size()), "idea"),
                           d.trackName(c.Slot.TrackID));
      }),
      row<CommitVariant>("CommitVariant", [](const describer& d, const CommitVariant& c) {
        return fmt::format("Kept a proposal on {} at bar {}", d.trackName(c.Slot.TrackID), d.bar(c.Slot.StartTick));
      }),
      row<DiscardVariants>("DiscardVariants",
                           [](const describer&, const DiscardVariants&) { return std::string("Discarded proposals"); }),
      row<ApplySnapshot>("ApplySnapshot", [](const describer&, const ApplySnapshot& c) {
        // Every kind other than "restore" is worded as a revert. The text after it comes from the
        // command itself.
        if (c.Kind == "restore") return "Restored the project to " + c.What;
        return "Reverted: " + c.What;
      }),
  };
  return table;
}

}  // namespace

std::string Describe(const Entry& e, const Entry* target, const Project* p) {
  // An entry without a command gives an empty string, and this check must precede the Type() call.
  if (!e.Env.Cmd) return "";
  const std::string_view type = e.Env.Cmd->Type();
  // Handled before the table because these sentences need the target, which the rows never see.
  // The target is described from its own snapshots, and passing null as its target ends the
  // recursion after one step: an undone Undo reads "Undid: Undo".
  if (type == "Undo") return target ? "Undid: " + Describe(*target, nullptr, p) : "Undo";
  if (type == "Redo") return target ? "Redid: " + Describe(*target, nullptr, p) : "Redo";
  const auto& table = sentences();
  auto it = table.find(type);
  if (it == table.end()) return humanize(type);
  // A fresh describer for each call means the time map is read anew from p, so a later change of
  // meter shows up in the next description.
  describer d(e, p);
  return it->second(d, *e.Env.Cmd);
}

}  // namespace marbulon::commands
