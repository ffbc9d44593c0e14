// Groups of tracks, track colours, bend ranges and group buses.
#include <set>

#include "internal/base/format.h"
#include "internal/base/text.h"
#include "internal/commands/shared.h"
#include "internal/commands/track_kinds.h"
#include "internal/project/lookup.h"
#include "internal/project/ops.h"

namespace marbulon::commands {

namespace {
// Inclusive upper limit in semitones, used both for the test and for the message in
// SetBendRange::check.
constexpr int64_t kMaxBendRange = 48;
}

// GroupTracks

std::string_view GroupTracks::Type() const { return "GroupTracks"; }
void GroupTracks::prepare(IDSource& ids) {
  // An id is made only when none was given, so a command decoded with its id keeps it and creates
  // the same group again.
  if (ID.empty()) ID = ids.New();
}
// The apply step rebuilds the whole track list, so tracks outside the group count as touched as
// well.
TouchSet GroupTracks::touches(const Project& p) const { return allTracks(p); }
Status GroupTracks::check(const Project& p, const Actor&) {
  if (TrackIDs.empty()) return base::Fail(invalid("no tracks to group"));
  if (auto st = checkGroupName(Name); !st) return st;
  // The colour is normalised in place, for example "  #AABBCC " to "#aabbcc", and apply stores
  // that form; check therefore has to run first. An empty colour passes.
  if (auto st = checkColor(&Color); !st) return st;
  if (project::FindGroup(p, ID).first) return base::Fail(invalid("group id {} already exists", base::QuoteShort(ID)));
  for (const auto& id : TrackIDs)
    if (!project::FindTrack(p, id).first) return base::Fail(notFound("track", id));
  return {};
}
// Splits the tracks into members and the rest, both in project order, and puts the members back as
// one block where the first of them stood. With tracks A B C D and B and D chosen, the rest is A
// C, pos is 1 and the result is A B D C.
Result<std::vector<Region>> GroupTracks::apply(Project& p, const Actor&) {
  // The set drops repeated ids and ignores the order of TrackIDs; the order of the tracks in the
  // project decides.
  const std::set<std::string, std::less<>> chosen(TrackIDs.begin(), TrackIDs.end());
  std::vector<project::Track> members, rest;
  size_t pos = 0;
  bool seen = false;
  for (auto& t : p.Tracks) {
    if (chosen.contains(t.ID)) {
      // This overwrites any earlier group, so a track moves from one group to another and may
      // leave its old group without tracks.
      t.Group = ID;
      members.push_back(std::move(t));
      seen = true;
    } else {
      // Counts the tracks that stay ahead of the first member, which gives the insertion index
      // within rest.
      if (!seen) ++pos;
      rest.push_back(std::move(t));
    }
  }
  // Never drop the block into the middle of another group.
  if (pos > 0 && pos < rest.size()) {
    // Taking X out of a group g that holds A X B leaves A B with pos 1, between two tracks of g.
    // The loop moves pos on to 2, and the block lands after B.
    const std::string g = rest[pos - 1].Group;
    if (!g.empty() && rest[pos].Group == g)
      while (pos < rest.size() && rest[pos].Group == g) ++pos;
  }
  std::vector<project::Track> out;
  out.reserve(rest.size() + members.size());
  for (size_t i = 0; i < pos; ++i) out.push_back(std::move(rest[i]));
  for (auto& m : members) out.push_back(std::move(m));
  for (size_t i = pos; i < rest.size(); ++i) out.push_back(std::move(rest[i]));
  p.Tracks = std::move(out);
  p.Groups.push_back(project::Group{ID, std::string(base::TrimSpace(Name)), Color});
  // This has to wait until the tracks are back in the project and the new group is listed, since
  // the loop above moved every track out of p.Tracks.
  project::DropEmptyGroups(p);
  return std::vector<Region>{};
}

// Ungroup

std::string_view Ungroup::Type() const { return "Ungroup"; }
void Ungroup::prepare(IDSource&) {}
TouchSet Ungroup::touches(const Project& p) const { return allTracks(p); }
Status Ungroup::check(const Project& p, const Actor&) {
  if (!project::FindGroup(p, GroupID).first) return base::Fail(notFound("group", GroupID));
  return {};
}
Result<std::vector<Region>> Ungroup::apply(Project& p, const Actor&) {
  // Only the group mark is cleared: the tracks keep their places and their Output, so tracks that
  // feed a group bus go on feeding it.
  for (auto& t : p.Tracks)
    if (t.Group == GroupID) t.Group.clear();
  std::erase_if(p.Groups, [&](const project::Group& g) { return g.ID == GroupID; });
  return std::vector<Region>{};
}

// SetGroup

std::string_view SetGroup::Type() const { return "SetGroup"; }
void SetGroup::prepare(IDSource&) {}
TouchSet SetGroup::touches(const Project&) const {
  TouchSet s;
  // Name and colour live in the group record, so no track is listed as touched.
  s.groups = true;
  return s;
}
Status SetGroup::check(const Project& p, const Actor&) {
  if (!project::FindGroup(p, GroupID).first) return base::Fail(notFound("group", GroupID));
  if (Name)
    if (auto st = checkGroupName(*Name); !st) return st;
  // A missing colour is passed as null, which checkColor accepts. A given one is normalised inside
  // the optional, where apply picks it up.
  return checkColor(Color ? &*Color : nullptr);
}
Result<std::vector<Region>> SetGroup::apply(Project& p, const Actor&) {
  auto [g, _] = project::FindGroup(p, GroupID);
  if (!g) return base::Fail(notFound("group", GroupID));
  // An absent field leaves the group's value alone, whereas a colour that is given but empty
  // replaces the old one.
  if (Name) g->Name = std::string(base::TrimSpace(*Name));
  if (Color) g->Color = *Color;
  return std::vector<Region>{};
}

// SetTrackColor

std::string_view SetTrackColor::Type() const { return "SetTrackColor"; }
void SetTrackColor::prepare(IDSource&) {}
TouchSet SetTrackColor::touches(const Project&) const {
  TouchSet s;
  s.track(TrackID);
  return s;
}
Status SetTrackColor::check(const Project& p, const Actor&) {
  if (!project::FindTrack(p, TrackID).first) return base::Fail(notFound("track", TrackID));
  // This also rewrites Color to its trimmed lower-case form, which apply then stores as it is.
  return checkColor(&Color);
}
Result<std::vector<Region>> SetTrackColor::apply(Project& p, const Actor&) {
  auto [t, _] = project::FindTrack(p, TrackID);
  if (!t) return base::Fail(notFound("track", TrackID));
  t->Color = Color;
  return std::vector<Region>{};
}

// SetBendRange

std::string_view SetBendRange::Type() const { return "SetBendRange"; }
void SetBendRange::prepare(IDSource&) {}
TouchSet SetBendRange::touches(const Project&) const {
  TouchSet s;
  s.track(TrackID);
  return s;
}
Status SetBendRange::check(const Project& p, const Actor&) {
  if (!project::FindTrack(p, TrackID).first) return base::Fail(notFound("track", TrackID));
  // Both ends are allowed: 0 and 48 pass, -1 and 49 are refused.
  if (Range < 0 || Range > kMaxBendRange)
    return base::Fail(invalid("bend range {}: 0-{} semitones", Range, kMaxBendRange));
  return {};
}
Result<std::vector<Region>> SetBendRange::apply(Project& p, const Actor&) {
  auto [t, _] = project::FindTrack(p, TrackID);
  if (!t) return base::Fail(notFound("track", TrackID));
  t->BendRange = Range;
  // Unlike a colour change, a new bend range reports the track's region as changed.
  return trackRegion(TrackID);
}

// AddGroupBus

std::string_view AddGroupBus::Type() const { return "AddGroupBus"; }
void AddGroupBus::prepare(IDSource& ids) {
  if (ID.empty()) ID = ids.New();
}
// Any member's output may change, and the bus is not in the project yet, so its id is added by
// hand.
TouchSet AddGroupBus::touches(const Project& p) const { return allTracks(p).track(ID); }
Status AddGroupBus::check(const Project& p, const Actor&) {
  if (!project::FindGroup(p, GroupID).first) return base::Fail(notFound("group", GroupID));
  // The bus is itself a track, so its id has to be free among the tracks.
  if (project::FindTrack(p, ID).first) return base::Fail(invalid("track id {} already exists", base::QuoteShort(ID)));
  return {};
}
Result<std::vector<Region>> AddGroupBus::apply(Project& p, const Actor&) {
  auto [g, _] = project::FindGroup(p, GroupID);
  if (!g) return base::Fail(notFound("group", GroupID));
  std::string name(base::TrimSpace(Name));
  // A blank name falls back to the group's: a group "Drums" gets "Drums bus".
  if (name.empty()) name = g->Name + " bus";
  int64_t last = -1;
  for (size_t i = 0; i < p.Tracks.size(); ++i) {
    auto& t = p.Tracks[i];
    if (t.Group != GroupID) continue;
    // A track that already has an output keeps it but still counts for the position. An earlier
    // bus of this group whose output is empty is routed into the new one.
    if (t.Output.empty()) t.Output = ID;
    last = static_cast<int64_t>(i);
  }
  // The bus is inserted only after the loop, so it never gets its own id as output.
  project::Track bus;
  bus.ID = ID;
  bus.Name = std::move(name);
  bus.Input = std::string(project::InputBus);
  bus.Group = GroupID;
  bus.Mix = project::Mix{1, 0, false, false};
  // The bus goes right behind the last member: if that is index 2, it is inserted at 3. A group
  // without tracks gets its bus at the end of the list.
  const int64_t at = last < 0 ? static_cast<int64_t>(p.Tracks.size()) : last + 1;
  p.Tracks.insert(p.Tracks.begin() + at, std::move(bus));
  return trackRegion(ID);
}

// Bodies.

const json::Record<GroupTracks>& JsonRecord(const GroupTracks*) {
  // The record is built once, on first use; the unnamed pointer parameter only selects the
  // overload for the type.
  static const json::Record<GroupTracks> r("commands.GroupTracks", {
      json::F<&GroupTracks::ID>("id"),
      json::F<&GroupTracks::Name>("name"),
      json::F<&GroupTracks::Color>("color", json::OmitEmpty),
      json::F<&GroupTracks::TrackIDs>("trackIds"),
  });
  return r;
}
const json::Record<Ungroup>& JsonRecord(const Ungroup*) {
  static const json::Record<Ungroup> r("commands.Ungroup", {json::F<&Ungroup::GroupID>("groupId")});
  return r;
}
const json::Record<SetGroup>& JsonRecord(const SetGroup*) {
  // Name and Color are optionals here, so a body can leave out what is not to change.
  static const json::Record<SetGroup> r("commands.SetGroup", {
      json::F<&SetGroup::GroupID>("groupId"),
      json::F<&SetGroup::Name>("name", json::OmitAbsent),
      json::F<&SetGroup::Color>("color", json::OmitAbsent),
  });
  return r;
}
const json::Record<SetTrackColor>& JsonRecord(const SetTrackColor*) {
  static const json::Record<SetTrackColor> r("commands.SetTrackColor", {
      json::F<&SetTrackColor::TrackID>("trackId"),
      json::F<&SetTrackColor::Color>("color"),
  });
  return r;
}
const json::Record<SetBendRange>& JsonRecord(const SetBendRange*) {
  static const json::Record<SetBendRange> r("commands.SetBendRange", {
      json::F<&SetBendRange::TrackID>("trackId"),
      json::F<&SetBendRange::Range>("range"),
  });
  return r;
}
const json::Record<AddGroupBus>& JsonRecord(const AddGroupBus*) {
  // The id is part of the body, so a bus made from the same body again keeps the id chosen in
  // prepare.
  static const json::Record<AddGroupBus> r("commands.AddGroupBus", {
      json::F<&AddGroupBus::GroupID>("groupId"),
      json::F<&AddGroupBus::ID>("id"),
      json::F<&AddGroupBus::Name>("name", json::OmitEmpty),
  });
  return r;
}

// These return commands with default fields, to be filled in by the caller or by decoding a body.
std::unique_ptr<Command> NewGroupTracks() { return std::make_unique<GroupTracks>(); }
std::unique_ptr<Command> NewUngroup() { return std::make_unique<Ungroup>(); }
std::unique_ptr<Command> NewSetGroup() { return std::make_unique<SetGroup>(); }
std::unique_ptr<Command> NewSetTrackColor() { return std::make_unique<SetTrackColor>(); }
std::unique_ptr<Command> NewSetBendRange() { return std::make_unique<SetBendRange>(); }
std::unique_ptr<Command> NewAddGroupBus() { return std::make_unique<AddGroupBus>(); }

}  // namespace marbulon::commands
