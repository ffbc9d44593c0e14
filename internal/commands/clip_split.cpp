// Splitting a clip and storing a recorded take.
#include "internal/base/format.h"
#include "internal/commands/clip_helpers.h"
#include "internal/commands/clip_kinds.h"
#include "internal/commands/shared.h"
#include "internal/project/codec.h"
#include "internal/project/lookup.h"
#include "internal/project/ops.h"

namespace marbulon::commands {

// SplitClip

std::string_view SplitClip::Type() const { return "SplitClip"; }
void SplitClip::prepare(IDSource& ids) {
  if (NewClipID.empty()) NewClipID = ids.New();
}
TouchSet SplitClip::touches(const Project& p) const {
  TouchSet s;
  // An unknown clip gives an empty track id, which track() skips, leaving check to report the
  // missing clip.
  s.track(trackOfClip(p, ClipID));
  return s;
}
Status SplitClip::check(const Project& p, const Actor& actor) {
  auto ref = lookupClip(p, ClipID);
  if (!ref) return base::Fail(ref.error());
  const project::Clip& c = *ref->clip;
  if (auto st = guardClip(actor, c); !st) return st;
  if (c.Pending) return base::Fail(invalid("clip {} only holds proposals; commit or discard them first", c.ID));
  // Both bounds are strict so that neither half is empty: a clip at 0-3840 can be cut from tick 1
  // to 3839.
  if (!(c.Start < Tick && Tick < project::End(c)))
    return base::Fail(invalid("split point {} is not inside clip {} ({}-{})", Tick, c.ID, c.Start, project::End(c)));
  return {};
}
Result<std::vector<Region>> SplitClip::apply(Project& p, const Actor&) {
  auto ref = lookupClip(p, ClipID);
  if (!ref) return base::Fail(ref.error());
  auto [left, right] = splitClip(*ref->clip, Tick, NewClipID, timeMap(p));
  std::vector<Region> out{Region{ref->track->ID, left.Start, project::End(right)}};
  *ref->clip = std::move(left);
  // The left part has to be stored first: inserting can reallocate and re-sort the track's clips,
  // after which ref->clip may no longer point to the clip that was split.
  insertClip(*ref->track, std::move(right));
  return out;
}

// RecordClip

std::string_view RecordClip::Type() const { return "RecordClip"; }
void RecordClip::prepare(IDSource& ids) {
  if (ClipID.empty()) ClipID = ids.New();
  // Used when clearing cuts through a clip that reaches past both ends of the take; prepare cannot
  // see the project, so it is filled in every mode.
  if (SpareID.empty()) SpareID = ids.New();
  if (Asset && Asset->ID.empty()) Asset->ID = ids.New();
  // This must follow the line that fills Asset->ID, or the take would refer to an empty id and
  // apply would treat it as MIDI.
  if (Asset && AudioRef.empty()) AudioRef = Asset->ID;
}
TouchSet RecordClip::touches(const Project&) const {
  TouchSet s;
  s.track(TrackID);
  // prepare must have run by now, so that this names the record apply will write.
  if (Asset) s.asset(Asset->ID);
  return s;
}
Status RecordClip::check(const Project& p, const Actor& actor) {
  if (auto st = requireUser(actor, "recording"); !st) return st;
  auto [track, _] = project::FindTrack(p, TrackID);
  if (!track) return base::Fail(notFound("track", TrackID));
  // Once this holds, spanEnd can only overflow upwards, where it stops at INT64_MAX; a plain sum
  // could wrap to a negative end.
  if (!(Len > 0 && Start >= 0))
    return base::Fail(invalid("recorded clip span start={} len={} is invalid", Start, Len));
  if (Mode.empty()) {
    // A plain take lands only in free space.
    if (auto st = checkNoOverlap(*track, "", Start, spanEnd(Start, Len)); !st) return st;
  } else if (Mode != "replace" && Mode != "overdub") {
    return base::Fail(invalid("unknown record mode {} (use replace or overdub)", base::QuoteShort(Mode)));
  }
  // In every mode: apply stores the asset under its id, so an existing
  // record of another recording must never be overwritten.
  if (Asset) {
    if (p.Assets.contains(Asset->ID)) return base::Fail(invalid("asset {} already exists", base::QuoteShort(Asset->ID)));
    if (Asset->Path.empty()) return base::Fail(invalid("asset path is empty"));
  } else if (!AudioRef.empty() && !p.Assets.contains(AudioRef)) {
    // A take without its own asset may reuse one already in the project; a MIDI take names neither
    // and does not get here.
    return base::Fail(notFound("asset", AudioRef));
  }
  return {};
}
Result<std::vector<Region>> RecordClip::apply(Project& p, const Actor&) {
  auto [track, _] = project::FindTrack(p, TrackID);
  if (!track) return base::Fail(notFound("track", TrackID));
  if (Asset) {
    // The default kind goes into a copy, so the command's body keeps what was submitted.
    project::Asset a = *Asset;
    if (a.Kind.empty()) a.Kind = "audio";
    p.Assets[a.ID] = std::move(a);
  }
  project::Clip c;
  c.ID = ClipID;
  c.Start = Start;
  c.Len = Len;
  c.Notes = Notes;
  project::SortNotes(c.Notes);
  c.Pedal = project::TidySpans(Pedal, Len);
  c.AudioRef = AudioRef;
  c.AudioOffset = AudioOffset;
  c.Origin = std::string(project::OriginHuman);
  // A merge ends the command here: the result keeps an existing clip's id, ClipID goes unused, and
  // the region may be wider than the take. Audio overdubs, and MIDI ones that overdub declines, go
  // on to clear the range as replace does.
  if (Mode == "overdub" && AudioRef.empty()) {
    if (auto merged = overdub(*track, c))
      return std::vector<Region>{Region{TrackID, merged->Start, project::End(*merged)}};
  }
  // Clearing comes before the insert, or it would remove the take as well. A plain take skips it
  // because check has already required free space.
  if (!Mode.empty()) clearRange(*track, Start, spanEnd(Start, Len), SpareID, timeMap(p));
  std::vector<Region> out{Region{TrackID, c.Start, project::End(c)}};
  insertClip(*track, std::move(c));
  return out;
}

const json::Record<SplitClip>& JsonRecord(const SplitClip*) {
  static const json::Record<SplitClip> r("commands.SplitClip", {
      json::F<&SplitClip::ClipID>("clipId"),
      json::F<&SplitClip::Tick>("tick"),
      json::F<&SplitClip::NewClipID>("newClipId", json::OmitEmpty),
  });
  return r;
}
const json::Record<RecordClip>& JsonRecord(const RecordClip*) {
  static const json::Record<RecordClip> r("commands.RecordClip", {
      json::F<&RecordClip::TrackID>("trackId"),
      json::F<&RecordClip::ClipID>("clipId"),
      json::F<&RecordClip::Start>("start"),
      json::F<&RecordClip::Len>("len"),
      json::F<&RecordClip::Notes>("notes", json::OmitEmpty),
      json::F<&RecordClip::Pedal>("pedal", json::OmitEmpty),
      json::F<&RecordClip::Mode>("mode", json::OmitEmpty),
      json::F<&RecordClip::AudioRef>("audioRef", json::OmitEmpty),
      json::F<&RecordClip::AudioOffset>("audioOffset", json::OmitEmpty),
      json::F<&RecordClip::Asset>("asset", json::OmitAbsent),
      json::F<&RecordClip::SpareID>("spareId", json::OmitEmpty),
  });
  return r;
}

// Both factories return commands with empty ids, so the body is filled first and prepare runs
// after it, keeping the ids already given.
std::unique_ptr<Command> NewSplitClip() { return std::make_unique<SplitClip>(); }
std::unique_ptr<Command> NewRecordClip() { return std::make_unique<RecordClip>(); }

}  // namespace marbulon::commands
