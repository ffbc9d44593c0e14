// The kinds that create, remove, order, route and set up tracks.
#include <cmath>

#include "internal/base/format.h"
#include "internal/base/text.h"
#include "internal/commands/shared.h"
#include "internal/commands/track_kinds.h"
#include "internal/project/lookup.h"
#include "internal/project/ops.h"

namespace marbulon::commands {

namespace {

// Limits the entries of one command, not the size of the stored layout.
constexpr size_t kMaxPositions = 4096;

// The match is exact and an empty role is not in the list, so a caller that allows one has to test
// for it first.
bool knownRole(std::string_view r) {
  return r == "drums" || r == "bass" || r == "guitar" || r == "keys" || r == "strings" || r == "pad" ||
         r == "lead" || r == "vocal" || r == "other";
}

TouchSet one(const std::string& id) {
  TouchSet s;
  s.track(id);
  return s;
}

Status requireTrack(const Project& p, const std::string& id) {
  if (!project::FindTrack(p, id).first) return base::Fail(notFound("track", id));
  return {};
}

// Halves round away from zero: 12.34 becomes 12.3, and -0.25 becomes -0.3.
double tenth(double v) { return std::round(v * 10) / 10; }

}  // namespace

// AddTrack

std::string_view AddTrack::Type() const { return "AddTrack"; }
void AddTrack::prepare(IDSource& ids) {
  // An id the command already carries is kept, so applying it again makes a track with the same
  // id.
  if (ID.empty()) ID = ids.New();
}
TouchSet AddTrack::touches(const Project& p) const {
  // A plain append touches just the new track. A group counts as a position too, because its
  // members may stand in the middle of the list.
  TouchSet s;
  s.track(ID);
  // Inserting in the middle moves every track behind it.
  if (Index || !Group.empty())
    for (const auto& t : p.Tracks) s.track(t.ID);
  return s;
}
Status AddTrack::check(const Project& p, const Actor&) {
  if (project::FindTrack(p, ID).first) return base::Fail(invalid("track id {} already exists", base::QuoteShort(ID)));
  if (!Role.empty() && !knownRole(Role)) return base::Fail(invalid("invalid role {}", base::QuoteShort(Role)));
  // The same rule as RenameTrack's: a name without limit would be carried
  // into every later save and every message that names the track. The
  // body keeps the trimmed name, so the log and the history show it.
  const auto trimmed = base::TrimSpace(Name);
  if (trimmed.empty()) return base::Fail(invalid("track name is empty"));
  if (trimmed.size() > 80) return base::Fail(invalid("track name must be 1-80 characters"));
  // Trimming only shortens, so a differing size means there was space to remove. The copy is built
  // before the assignment because trimmed is a view into Name itself.
  if (trimmed.size() != Name.size()) Name = std::string(trimmed);
  // An absent input leaves the choice to apply, while an empty one is a valid explicit value.
  if (Input && !Input->empty() && *Input != project::InputAudio && *Input != project::InputBus)
    return base::Fail(invalid("invalid track input {}", base::QuoteShort(*Input)));
  if (!Group.empty() && !project::FindGroup(p, Group).first) return base::Fail(notFound("group", Group));
  return {};
}
Result<std::vector<Region>> AddTrack::apply(Project& p, const Actor&) {
  project::Track t;
  t.ID = ID;
  t.Name = Name;
  t.Role = Role;
  // The defaults come from the role, and the optional fields below overwrite them. A vocal track
  // starts with audio input, yet an Input given as empty still wins.
  t.Instrument = project::DefaultInstrument(Role);
  t.Mix = project::Mix{1, 0, false, false};
  t.Input = Role == project::RoleVocal ? std::string(project::InputAudio) : std::string();
  if (Instrument) t.Instrument = *Instrument;
  if (Mix) t.Mix = *Mix;
  if (Input) t.Input = *Input;

  auto& tracks = p.Tracks;
  const auto n = static_cast<int64_t>(tracks.size());
  int64_t at = n;
  if (Group.empty()) {
    // An index that is negative or at least n falls through to the append. Inside the list the
    // track takes the group that groupAt gives for that place, read before the insertion shifts
    // the tracks.
    if (Index && *Index >= 0 && *Index < n) {
      t.Group = groupAt(tracks, *Index);
      at = *Index;
    }
  } else {
    t.Group = Group;
    // Both stay at -1 when the group has no members; the track then goes to the end and Index is
    // ignored. With members at 2 to 4, an index of 3 or 4 is used as it is, and any other, or
    // none, puts the track at 5.
    int64_t first = -1, last = -1;
    for (int64_t i = 0; i < n; ++i) {
      if (tracks[static_cast<size_t>(i)].Group != Group) continue;
      if (first < 0) first = i;
      last = i;
    }
    // The members of a group stay next to each other.
    if (last >= 0) at = (Index && first < *Index && *Index <= last) ? *Index : last + 1;
  }
  tracks.insert(tracks.begin() + at, std::move(t));
  return trackRegion(ID);
}

// RemoveTrack

std::string_view RemoveTrack::Type() const { return "RemoveTrack"; }
void RemoveTrack::prepare(IDSource&) {}
TouchSet RemoveTrack::touches(const Project& p) const {
  TouchSet s;
  // Removal may empty a group, which apply then drops. Tracks that feed this one are listed too,
  // because apply edits their output and sends.
  s.groups = true;
  s.track(TrackID);
  for (const auto& t : p.Tracks)
    if (t.ID != TrackID && feeds(t, TrackID)) s.track(t.ID);
  return s;
}
Status RemoveTrack::check(const Project& p, const Actor& actor) {
  auto [t, _] = project::FindTrack(p, TrackID);
  if (!t) return base::Fail(notFound("track", TrackID));
  // Only AI actors are held back by the clips: one guarded clip refuses the whole removal.
  if (actor.IsAI())
    for (const auto& c : t->Clips)
      if (auto st = guardClip(actor, c); !st) return st;
  return {};
}
Result<std::vector<Region>> RemoveTrack::apply(Project& p, const Actor&) {
  auto [t, i] = project::FindTrack(p, TrackID);
  if (!t) return base::Fail(notFound("track", TrackID));
  // From here on t no longer points at the removed track, so the code below goes by TrackID.
  p.Tracks.erase(p.Tracks.begin() + i);
  // No other track may go on naming the removed one. The sends are erased before
  // DropOrphanSendLanes runs, so it can see which lanes have lost theirs.
  for (auto& other : p.Tracks) {
    if (other.Output == TrackID) other.Output.clear();
    std::erase_if(other.Sends, [&](const project::Send& s) { return s.To == TrackID; });
    project::DropOrphanSendLanes(other);
  }
  project::DropEmptyGroups(p);
  return trackRegion(TrackID);
}

// SetInstrument

std::string_view SetInstrument::Type() const { return "SetInstrument"; }
void SetInstrument::prepare(IDSource& ids) {
  if (!Layers) return;
  // Layers that already have an id keep it; only those without one get a fresh id.
  for (auto& l : *Layers)
    if (l.ID.empty()) l.ID = ids.New();
}
TouchSet SetInstrument::touches(const Project&) const { return one(TrackID); }
Status SetInstrument::check(const Project& p, const Actor&) {
  auto [t, _] = project::FindTrack(p, TrackID);
  if (!t) return base::Fail(notFound("track", TrackID));
  if (t->Input == project::InputAudio)
    return base::Fail(invalid("track {} is an audio track: audio tracks play recordings, not instruments",
                              base::QuoteShort(t->Name)));
  if (t->Input == project::InputBus)
    return base::Fail(
        invalid("track {} is a bus: buses mix other tracks and have no instrument", base::QuoteShort(t->Name)));
  return {};
}
Result<std::vector<Region>> SetInstrument::apply(Project& p, const Actor&) {
  auto [t, _] = project::FindTrack(p, TrackID);
  if (!t) return base::Fail(notFound("track", TrackID));
  // The main instrument plays the whole keyboard and is never switched off.
  project::InstrumentRef in = Instrument;
  // These edits go to a copy, so the command's own Instrument stays as it was given.
  in.ID.clear();
  in.KeyLow = 0;
  in.KeyHigh = 0;
  in.Transpose = 0;
  in.Off = false;
  if (in.Bank.empty()) in.Bank = "gm";
  t->Instrument = std::move(in);
  // A drums role can't outlast its drum instrument. The reverse isn't done: a drum instrument
  // doesn't set the role.
  if (t->Role == project::RoleDrums && !t->Instrument.Drums) t->Role.clear();
  // Absent layers leave the track's as they are, while an empty list removes them.
  if (Layers) t->Layers = *Layers;
  return trackRegion(TrackID);
}

// SetMix

std::string_view SetMix::Type() const { return "SetMix"; }
void SetMix::prepare(IDSource&) {}
TouchSet SetMix::touches(const Project&) const { return one(TrackID); }
Status SetMix::check(const Project& p, const Actor&) { return requireTrack(p, TrackID); }
Result<std::vector<Region>> SetMix::apply(Project& p, const Actor&) {
  auto [t, _] = project::FindTrack(p, TrackID);
  if (!t) return base::Fail(notFound("track", TrackID));
  // Each field is optional, so a command that sets the volume leaves pan, mute and solo alone.
  if (Volume) t->Mix.Volume = *Volume;
  if (Pan) t->Mix.Pan = *Pan;
  if (Mute) t->Mix.Mute = *Mute;
  if (Solo) t->Mix.Solo = *Solo;
  return trackRegion(TrackID);
}

// SetFeel

std::string_view SetFeel::Type() const { return "SetFeel"; }
void SetFeel::prepare(IDSource&) {}
TouchSet SetFeel::touches(const Project&) const { return one(TrackID); }
Status SetFeel::check(const Project& p, const Actor&) { return requireTrack(p, TrackID); }
Result<std::vector<Region>> SetFeel::apply(Project& p, const Actor&) {
  auto [t, _] = project::FindTrack(p, TrackID);
  if (!t) return base::Fail(notFound("track", TrackID));
  t->Feel = Feel;
  return trackRegion(TrackID);
}

// RenameTrack

std::string_view RenameTrack::Type() const { return "RenameTrack"; }
void RenameTrack::prepare(IDSource&) {}
TouchSet RenameTrack::touches(const Project&) const { return one(TrackID); }
Status RenameTrack::check(const Project& p, const Actor&) {
  if (auto st = requireTrack(p, TrackID); !st) return st;
  // Name itself is left untrimmed here, unlike in AddTrack, so apply has to trim again.
  auto n = base::TrimSpace(Name);
  if (n.empty() || n.size() > 80) return base::Fail(invalid("track name must be 1-80 characters"));
  return {};
}
Result<std::vector<Region>> RenameTrack::apply(Project& p, const Actor&) {
  auto [t, _] = project::FindTrack(p, TrackID);
  if (!t) return base::Fail(notFound("track", TrackID));
  t->Name = std::string(base::TrimSpace(Name));
  return std::vector<Region>{};
}

// MoveTrack

std::string_view MoveTrack::Type() const { return "MoveTrack"; }
void MoveTrack::prepare(IDSource&) {}
// Taking a track out and putting it back shifts the ones between, so every track counts as
// touched.
TouchSet MoveTrack::touches(const Project& p) const { return allTracks(p); }
Status MoveTrack::check(const Project& p, const Actor&) {
  if (auto st = requireTrack(p, TrackID); !st) return st;
  if (Group && !Group->empty() && !project::FindGroup(p, *Group).first) return base::Fail(notFound("group", *Group));
  return {};
}
Result<std::vector<Region>> MoveTrack::apply(Project& p, const Actor&) {
  auto [found, pos] = project::FindTrack(p, TrackID);
  if (!found) return base::Fail(notFound("track", TrackID));
  // The track is moved out before its slot is erased, so Index and n below count the list without
  // it.
  project::Track t = std::move(*found);
  auto& tracks = p.Tracks;
  tracks.erase(tracks.begin() + pos);
  const auto n = static_cast<int64_t>(tracks.size());
  // With five tracks n is 4, so an index of 9 puts the track last and -1 puts it first.
  const int64_t at = std::clamp<int64_t>(Index, 0, n);
  // A given group wins, even an empty one, which takes the track out of its group. Otherwise
  // groupAt decides.
  if (Group) {
    t.Group = *Group;
  } else if (auto g = groupAt(tracks, at); !g.empty()) {
    t.Group = g;
  } else {
    // Where groupAt gives none, the track keeps its group only if a neighbour belongs to it. With
    // members left at 1 and 2, a move to 1 or 3 keeps it here and a move to 5 clears it.
    bool besideOwn = false;
    if (!t.Group.empty()) {
      if (at >= 1 && tracks[static_cast<size_t>(at - 1)].Group == t.Group) besideOwn = true;
      if (at < n && tracks[static_cast<size_t>(at)].Group == t.Group) besideOwn = true;
    }
    if (!besideOwn) t.Group.clear();
  }
  tracks.insert(tracks.begin() + at, std::move(t));
  // Must follow the insertion: before it, a group whose only member is this track would look
  // empty.
  project::DropEmptyGroups(p);
  return std::vector<Region>{};
}

// SetRouting

std::string_view SetRouting::Type() const { return "SetRouting"; }
void SetRouting::prepare(IDSource& ids) {
  if (!Sends) return;
  for (auto& s : *Sends)
    if (s.ID.empty()) s.ID = ids.New();
}
TouchSet SetRouting::touches(const Project&) const { return one(TrackID); }
Status SetRouting::check(const Project& p, const Actor&) {
  if (auto st = requireTrack(p, TrackID); !st) return st;
  if (!Output && !Sends) return base::Fail(invalid("nothing to change"));
  return {};
}
Result<std::vector<Region>> SetRouting::apply(Project& p, const Actor&) {
  auto [t, _] = project::FindTrack(p, TrackID);
  if (!t) return base::Fail(notFound("track", TrackID));
  if (Output) t->Output = *Output;
  // The given list replaces all sends, so one left out of it is removed, and lanes that belonged
  // to it must go as well.
  if (Sends) {
    t->Sends = *Sends;
    project::DropOrphanSendLanes(*t);
  }
  return trackRegion(TrackID);
}

// SetMixLayout

std::string_view SetMixLayout::Type() const { return "SetMixLayout"; }
void SetMixLayout::prepare(IDSource&) {}
TouchSet SetMixLayout::touches(const Project&) const {
  TouchSet s;
  s.layout = true;
  return s;
}
Status SetMixLayout::check(const Project&, const Actor&) {
  const size_t n = Positions ? Positions->size() : 0;
  // Having no positions is an error unless Reset is set, since a reset alone is a full command.
  if (n == 0 && !Reset) return base::Fail(invalid("no positions"));
  if (n > kMaxPositions) return base::Fail(invalid("too many positions"));
  return {};
}
Result<std::vector<Region>> SetMixLayout::apply(Project& p, const Actor&) {
  // Clearing first lets one command replace the whole layout with the positions it gives.
  if (Reset) p.MixLayout.clear();
  if (Positions)
    for (const auto& [key, pos] : *Positions) {
      // A key without a position removes that entry, and erasing a key that isn't there does
      // nothing.
      if (!pos) p.MixLayout.erase(key);
      else p.MixLayout[key] = project::MixPos{tenth(pos->X), tenth(pos->Y)};
    }
  return std::vector<Region>{};
}

// Bodies.

const json::Record<AddTrack>& JsonRecord(const AddTrack*) {
  // Built once, on the first call, and shared by later ones. The optional fields are marked
  // OmitAbsent because apply tells a missing value from an empty one; Group is a plain string
  // where empty means no group, so it takes OmitEmpty.
  static const json::Record<AddTrack> r("commands.AddTrack", {
      json::F<&AddTrack::ID>("id"),
      json::F<&AddTrack::Name>("name"),
      json::F<&AddTrack::Role>("role"),
      json::F<&AddTrack::Instrument>("instrument", json::OmitAbsent),
      json::F<&AddTrack::Mix>("mix", json::OmitAbsent),
      json::F<&AddTrack::Input>("input", json::OmitAbsent),
      json::F<&AddTrack::Index>("index", json::OmitAbsent),
      json::F<&AddTrack::Group>("group", json::OmitEmpty),
  });
  return r;
}
const json::Record<RemoveTrack>& JsonRecord(const RemoveTrack*) {
  static const json::Record<RemoveTrack> r("commands.RemoveTrack", {json::F<&RemoveTrack::TrackID>("trackId")});
  return r;
}
const json::Record<SetInstrument>& JsonRecord(const SetInstrument*) {
  static const json::Record<SetInstrument> r("commands.SetInstrument", {
      json::F<&SetInstrument::TrackID>("trackId"),
      json::F<&SetInstrument::Instrument>("instrument"),
      json::F<&SetInstrument::Layers>("layers", json::OmitAbsent),
  });
  return r;
}
const json::Record<SetMix>& JsonRecord(const SetMix*) {
  static const json::Record<SetMix> r("commands.SetMix", {
      json::F<&SetMix::TrackID>("trackId"),
      json::F<&SetMix::Volume>("volume", json::OmitAbsent),
      json::F<&SetMix::Pan>("pan", json::OmitAbsent),
      json::F<&SetMix::Mute>("mute", json::OmitAbsent),
      json::F<&SetMix::Solo>("solo", json::OmitAbsent),
  });
  return r;
}
const json::Record<SetFeel>& JsonRecord(const SetFeel*) {
  static const json::Record<SetFeel> r("commands.SetFeel", {
      json::F<&SetFeel::TrackID>("trackId"),
      json::F<&SetFeel::Feel>("feel"),
  });
  return r;
}
const json::Record<RenameTrack>& JsonRecord(const RenameTrack*) {
  static const json::Record<RenameTrack> r("commands.RenameTrack", {
      json::F<&RenameTrack::TrackID>("trackId"),
      json::F<&RenameTrack::Name>("name"),
  });
  return r;
}
const json::Record<MoveTrack>& JsonRecord(const MoveTrack*) {
  // Group stays optional in the body because apply treats a missing group and an empty one
  // differently.
  static const json::Record<MoveTrack> r("commands.MoveTrack", {
      json::F<&MoveTrack::TrackID>("trackId"),
      json::F<&MoveTrack::Index>("index"),
      json::F<&MoveTrack::Group>("group", json::OmitAbsent),
  });
  return r;
}
const json::Record<SetRouting>& JsonRecord(const SetRouting*) {
  static const json::Record<SetRouting> r("commands.SetRouting", {
      json::F<&SetRouting::TrackID>("trackId"),
      json::F<&SetRouting::Output>("output", json::OmitAbsent),
      json::F<&SetRouting::Sends>("sends", json::OmitAbsent),
  });
  return r;
}
const json::Record<SetMixLayout>& JsonRecord(const SetMixLayout*) {
  static const json::Record<SetMixLayout> r("commands.SetMixLayout", {
      json::F<&SetMixLayout::Positions>("positions"),
      json::F<&SetMixLayout::Reset>("reset", json::OmitEmpty),
  });
  return r;
}

std::unique_ptr<Command> NewAddTrack() { return std::make_unique<AddTrack>(); }
std::unique_ptr<Command> NewRemoveTrack() { return std::make_unique<RemoveTrack>(); }
std::unique_ptr<Command> NewSetInstrument() { return std::make_unique<SetInstrument>(); }
std::unique_ptr<Command> NewSetMix() { return std::make_unique<SetMix>(); }
std::unique_ptr<Command> NewSetFeel() { return std::make_unique<SetFeel>(); }
std::unique_ptr<Command> NewRenameTrack() { return std::make_unique<RenameTrack>(); }
std::unique_ptr<Command> NewMoveTrack() { return std::make_unique<MoveTrack>(); }
std::unique_ptr<Command> NewSetRouting() { return std::make_unique<SetRouting>(); }
std::unique_ptr<Command> NewSetMixLayout() { return std::make_unique<SetMixLayout>(); }

}  // namespace marbulon::commands
