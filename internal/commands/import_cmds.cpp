// Importing a MIDI file's tracks and an audio file.
#include "internal/base/format.h"
#include "internal/base/num.h"
#include "internal/base/text.h"
#include "internal/commands/clip_helpers.h"
#include "internal/commands/import_kinds.h"
#include "internal/commands/shared.h"
#include "internal/project/codec.h"
#include "internal/project/lookup.h"
#include "internal/project/ops.h"

namespace marbulon::commands {

namespace {
// 0 (the default of 2) for 2 and for anything outside 0-48.
int64_t bendRange(int64_t v) { return v == 2 || v < 0 || v > 48 ? 0 : v; }
}  // namespace

// ImportMIDI

std::string_view ImportMIDI::Type() const { return "ImportMIDI"; }
// Fills only the ids that are absent, so a body that already carries them keeps them. It has to
// run before touches, check and apply, which all use TrackID as it stands.
void ImportMIDI::prepare(IDSource& ids) {
  for (auto& t : Tracks) {
    if (t.TrackID.empty()) t.TrackID = ids.New();
    if (t.ClipID.empty()) t.ClipID = ids.New();
  }
}
TouchSet ImportMIDI::touches(const Project&) const {
  TouchSet s;
  // An empty map counts as untouched, matching apply, which writes a map only when it has events.
  s.tempo = TempoMap && !TempoMap->empty();
  s.meter = MeterMap && !MeterMap->empty();
  for (const auto& t : Tracks) s.track(t.TrackID);
  return s;
}
// Stops at the first fault and names the track by its index from 0. The actor comes first, so an
// AI actor is refused before its material is looked at.
Status ImportMIDI::check(const Project& p, const Actor& actor) {
  if (auto st = requireUser(actor, "importing material"); !st) return st;
  if (!Origin.empty() && !project::ValidOrigin(Origin)) return base::Fail(invalid("invalid origin {}", base::QuoteShort(Origin)));
  if (Origin == project::OriginGenerated)
    return base::Fail(invalid("imported material cannot have origin generated (it has no provenance)"));
  if (Tracks.empty()) return base::Fail(invalid("no tracks to import"));
  for (size_t i = 0; i < Tracks.size(); ++i) {
    const ImportedTrack& t = Tracks[i];
    if (project::FindTrack(p, t.TrackID).first)
      return base::Fail(invalid("track {}: id {} already exists", i, base::QuoteShort(t.TrackID)));
    if (t.Role.empty() || !project::ValidRole(t.Role))
      return base::Fail(invalid("track {}: invalid role {}", i, base::QuoteShort(t.Role)));
    if (base::TrimSpace(t.Name).empty()) return base::Fail(invalid("track {}: empty name", i));
    // The sum is tested as well as its parts: a start near the top of the 64-bit range with a
    // positive length would overflow, and the clip's end is later computed from both.
    if (t.Len <= 0 || t.Start < 0 || !base::CheckedAdd(t.Start, t.Len))
      return base::Fail(invalid("track {}: invalid clip span start={} len={}", i, t.Start, t.Len));
  }
  if (!SourceAssetID.empty() && !p.Assets.contains(SourceAssetID)) return base::Fail(notFound("asset", SourceAssetID));
  return {};
}
Result<std::vector<Region>> ImportMIDI::apply(Project& p, const Actor&) {
  // An import that states no origin counts as human work, which puts its clips behind the fence
  // that AI actors meet.
  const std::string origin = Origin.empty() ? std::string(project::OriginHuman) : Origin;
  // An empty list leaves the project's own map in place instead of clearing it.
  if (TempoMap && !TempoMap->empty()) p.TempoMap = *TempoMap;
  if (MeterMap && !MeterMap->empty()) p.MeterMap = *MeterMap;
  std::vector<Region> out;
  for (const auto& it : Tracks) {
    project::Track t;
    t.ID = it.TrackID;
    t.Name = it.Name;
    t.Role = it.Role;
    t.Instrument = it.Instrument;
    // The drums role sets the flag even when the imported instrument did not. Other roles keep
    // what the instrument says.
    if (it.Role == project::RoleDrums) t.Instrument.Drums = true;
    t.Mix.Volume = 1;
    // A range of 12 is stored as 12, while 2 and 60 are both stored as 0.
    t.BendRange = bendRange(it.BendRange);
    project::Clip c;
    c.ID = it.ClipID;
    c.Start = it.Start;
    c.Len = it.Len;
    c.Notes = it.Notes;
    // The body may list notes in any order; the clip stores them sorted.
    project::SortNotes(c.Notes);
    c.Pedal = project::TidySpans(it.Pedal, it.Len);
    c.Origin = origin;
    // Only derived material with a known source gets provenance, which ties the clip to the asset
    // it was made from. check has already made sure that the asset is in the project.
    if (origin == project::OriginDerived && !SourceAssetID.empty()) {
      c.Provenance.emplace();
      c.Provenance->Generator = "transcription";
      c.Provenance->Version = "1";
      c.Provenance->Params["sourceAsset"] = SourceAssetID;
    }
    t.Clips.push_back(std::move(c));
    // New tracks go to the end of the list in the order of the import. The clip was moved into the
    // track just before, so neither local may be read after this.
    p.Tracks.push_back(std::move(t));
    for (auto& r : trackRegion(it.TrackID)) out.push_back(std::move(r));
  }
  // Tests presence, not content, unlike the two writes at the top. The global region is added once
  // even when both maps are present.
  if (TempoMap || MeterMap)
    for (auto& r : global(0)) out.push_back(std::move(r));
  return out;
}

// ImportAudio

std::string_view ImportAudio::Type() const { return "ImportAudio"; }
// A new track id is made only when the body names no track at all. targetTrack then has an id to
// return in either case, and touches, check and apply agree on the track.
void ImportAudio::prepare(IDSource& ids) {
  if (Asset.ID.empty()) Asset.ID = ids.New();
  if (ClipID.empty()) ClipID = ids.New();
  if (TrackID.empty() && NewTrackID.empty()) NewTrackID = ids.New();
}
TouchSet ImportAudio::touches(const Project&) const {
  TouchSet s;
  s.track(targetTrack());
  // The asset is listed next to the track because apply adds an entry to the project's assets too.
  s.asset(Asset.ID);
  return s;
}
Status ImportAudio::check(const Project& p, const Actor& actor) {
  if (auto st = requireUser(actor, "importing audio"); !st) return st;
  if (p.Assets.contains(Asset.ID)) return base::Fail(invalid("asset {} already exists", base::QuoteShort(Asset.ID)));
  if (Asset.Path.empty()) return base::Fail(invalid("asset path is empty"));
  // Must come before the overlap test below, which adds Start and Len without a guard of its own.
  if (Len <= 0 || Start < 0 || !base::CheckedAdd(Start, Len))
    return base::Fail(invalid("invalid audio clip span start={} len={}", Start, Len));
  // Only an existing track can hold clips in the way. A new one starts empty, so it needs no
  // overlap test.
  if (!TrackID.empty()) {
    auto [t, _] = project::FindTrack(p, TrackID);
    if (!t) return base::Fail(notFound("track", TrackID));
    return checkNoOverlap(*t, "", Start, Start + Len);
  }
  return {};
}
Result<std::vector<Region>> ImportAudio::apply(Project& p, const Actor&) {
  project::Asset a = Asset;
  // Changes the copy that goes into the project; the command keeps the body it was given.
  if (a.Kind.empty()) a.Kind = "audio";
  p.Assets[a.ID] = a;
  if (TrackID.empty()) {
    project::Track t;
    t.ID = NewTrackID;
    t.Name = TrackName.empty() ? "Audio" : TrackName;
    t.Role = project::RoleOther;
    t.Mix.Volume = 1;
    // An audio track, so that its clip can be cut and pasted back onto it.
    t.Input = project::InputAudio;
    p.Tracks.push_back(std::move(t));
  }
  // Looked up only after the push_back above, which can move the tracks in memory and leave an
  // earlier pointer dangling. The same lookup serves the new and the existing track.
  auto [t, _] = project::FindTrack(p, targetTrack());
  if (!t) return base::Fail(notFound("track", targetTrack()));
  project::Clip c;
  c.ID = ClipID;
  c.Start = Start;
  c.Len = Len;
  c.AudioRef = a.ID;
  c.Origin = project::OriginHuman;
  insertClip(*t, std::move(c));
  // The region runs from the start to the end tick: a start of 960 and a length of 1920 give 960
  // to 2880.
  return std::vector<Region>{Region{targetTrack(), Start, Start + Len}};
}

const json::Record<ImportedTrack>& JsonRecord(const ImportedTrack*) {
  static const json::Record<ImportedTrack> r("commands.ImportedTrack", {
      json::F<&ImportedTrack::TrackID>("trackId"),
      json::F<&ImportedTrack::ClipID>("clipId"),
      json::F<&ImportedTrack::Name>("name"),
      json::F<&ImportedTrack::Role>("role"),
      json::F<&ImportedTrack::Instrument>("instrument"),
      json::F<&ImportedTrack::Start>("start"),
      json::F<&ImportedTrack::Len>("len"),
      json::F<&ImportedTrack::Notes>("notes"),
      json::F<&ImportedTrack::Pedal>("pedal", json::OmitEmpty),
      json::F<&ImportedTrack::BendRange>("bendRange", json::OmitEmpty),
  });
  return r;
}
const json::Record<ImportMIDI>& JsonRecord(const ImportMIDI*) {
  // Only tracks is written in any case. The maps, origin and source asset are left out of the body
  // when empty.
  static const json::Record<ImportMIDI> r("commands.ImportMIDI", {
      json::F<&ImportMIDI::Tracks>("tracks"),
      json::F<&ImportMIDI::TempoMap>("tempoMap", json::OmitEmpty),
      json::F<&ImportMIDI::MeterMap>("meterMap", json::OmitEmpty),
      json::F<&ImportMIDI::Origin>("origin", json::OmitEmpty),
      json::F<&ImportMIDI::SourceAssetID>("sourceAssetId", json::OmitEmpty),
  });
  return r;
}
const json::Record<ImportAudio>& JsonRecord(const ImportAudio*) {
  // The clip id and the id of a new track are part of the body, so ids filled in by prepare are
  // kept with the command when it is encoded.
  static const json::Record<ImportAudio> r("commands.ImportAudio", {
      json::F<&ImportAudio::Asset>("asset"),
      json::F<&ImportAudio::TrackID>("trackId", json::OmitEmpty),
      json::F<&ImportAudio::NewTrackID>("newTrackId", json::OmitEmpty),
      json::F<&ImportAudio::TrackName>("trackName", json::OmitEmpty),
      json::F<&ImportAudio::ClipID>("clipId"),
      json::F<&ImportAudio::Start>("start"),
      json::F<&ImportAudio::Len>("len"),
  });
  return r;
}

std::unique_ptr<Command> NewImportMIDI() { return std::make_unique<ImportMIDI>(); }
std::unique_ptr<Command> NewImportAudio() { return std::make_unique<ImportAudio>(); }

}  // namespace marbulon::commands
