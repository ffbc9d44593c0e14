// The kinds that create, remove, order, route and set up tracks, and the
// group, colour and bend-range kinds.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/commands/command.h"
#include "internal/commands/kind_ops.h"
#include "internal/project/model.h"

namespace marbulon::commands {

// Each class here passes itself to Kind as a template argument, so the base can work with the
// concrete command type at compile time.
class AddTrack : public Kind<AddTrack> {
 public:
  std::string ID;
  std::string Name;
  project::Role Role;
  std::optional<project::InstrumentRef> Instrument;
  std::optional<project::Mix> Mix;
  std::optional<project::TrackInput> Input;
  // Kept optional because 0 is a valid integer position: an absent Index stays distinct from an
  // explicit 0.
  std::optional<int64_t> Index;
  std::string Group;
  MARBULON_KIND_OPS(false)
};

class RemoveTrack : public Kind<RemoveTrack> {
 public:
  std::string TrackID;
  MARBULON_KIND_OPS(false)
};

class SetInstrument : public Kind<SetInstrument> {
 public:
  std::string TrackID;
  project::InstrumentRef Instrument;
  // Three states are possible: absent, present but empty, and present with entries. Code that
  // reads this must test for presence before it looks at the list.
  std::optional<std::vector<project::InstrumentRef>> Layers;
  MARBULON_KIND_OPS(false)
};

// Every setting is optional, so a command can carry just the ones it changes. Volume 0.0 and Mute
// false are real values and differ from an unset field. The coalesce key holds the track id, so
// edits of tracks a and b give "mix:a" and "mix:b" and stay apart.
class SetMix : public Kind<SetMix> {
 public:
  std::string TrackID;
  std::optional<double> Volume;
  std::optional<double> Pan;
  std::optional<bool> Mute;
  std::optional<bool> Solo;
  MARBULON_KIND_OPS(true)
  std::string coalesceKey() const override { return "mix:" + TrackID; }
};

class SetFeel : public Kind<SetFeel> {
 public:
  std::string TrackID;
  project::Feel Feel;
  MARBULON_KIND_OPS(false)
};

class RenameTrack : public Kind<RenameTrack> {
 public:
  std::string TrackID;
  std::string Name;
  MARBULON_KIND_OPS(true)
};

// Index is a plain number and is part of every move, while Group may be absent. An absent Group
// and an empty one are different requests, so test has_value() before comparing the string.
class MoveTrack : public Kind<MoveTrack> {
 public:
  std::string TrackID;
  int64_t Index = 0;
  std::optional<std::string> Group;  // "" takes the track out of its group
  MARBULON_KIND_OPS(false)
};

// The "routing:" prefix keeps this key different from the "mix:" key of the same track. As with
// the optional list of sends, an empty vector is a value of its own and not the same as no vector.
class SetRouting : public Kind<SetRouting> {
 public:
  std::string TrackID;
  std::optional<std::string> Output;
  std::optional<std::vector<project::Send>> Sends;
  MARBULON_KIND_OPS(false)
  std::string coalesceKey() const override { return "routing:" + TrackID; }
};

// The coalesce key names no track, so all layout edits without Reset share "layout". With Reset
// set the key is the empty string, which sets a reset apart from those edits.
class SetMixLayout : public Kind<SetMixLayout> {
 public:
  // A null position deletes its key.
  std::optional<std::map<std::string, std::optional<project::MixPos>, std::less<>>> Positions;
  bool Reset = false;
  MARBULON_KIND_OPS(true)
  std::string coalesceKey() const override { return Reset ? std::string() : "layout"; }
};

class GroupTracks : public Kind<GroupTracks> {
 public:
  std::string ID;
  std::string Name;
  std::string Color;
  std::vector<std::string> TrackIDs;
  MARBULON_KIND_OPS(false)
};

class Ungroup : public Kind<Ungroup> {
 public:
  std::string GroupID;
  MARBULON_KIND_OPS(false)
};

// Name and Color are optional, so one can be sent without the other, and an empty string is still
// a value that was sent.
class SetGroup : public Kind<SetGroup> {
 public:
  std::string GroupID;
  std::optional<std::string> Name;
  std::optional<std::string> Color;
  MARBULON_KIND_OPS(true)
};

class SetTrackColor : public Kind<SetTrackColor> {
 public:
  std::string TrackID;
  std::string Color;
  MARBULON_KIND_OPS(true)
};

class SetBendRange : public Kind<SetBendRange> {
 public:
  std::string TrackID;
  // The initializer matters: without it a default-constructed command would hold an indeterminate
  // integer.
  int64_t Range = 0;
  MARBULON_KIND_OPS(true)
};

class AddGroupBus : public Kind<AddGroupBus> {
 public:
  std::string GroupID;
  std::string ID;
  std::string Name;
  MARBULON_KIND_OPS(false)
};

// The unnamed pointer parameter carries no data; its type selects the overload. Each class above
// has one declaration here, so a new class needs its own.
const json::Record<AddTrack>& JsonRecord(const AddTrack*);
const json::Record<RemoveTrack>& JsonRecord(const RemoveTrack*);
const json::Record<SetInstrument>& JsonRecord(const SetInstrument*);
const json::Record<SetMix>& JsonRecord(const SetMix*);
const json::Record<SetFeel>& JsonRecord(const SetFeel*);
const json::Record<RenameTrack>& JsonRecord(const RenameTrack*);
const json::Record<MoveTrack>& JsonRecord(const MoveTrack*);
const json::Record<SetRouting>& JsonRecord(const SetRouting*);
const json::Record<SetMixLayout>& JsonRecord(const SetMixLayout*);
const json::Record<GroupTracks>& JsonRecord(const GroupTracks*);
const json::Record<Ungroup>& JsonRecord(const Ungroup*);
const json::Record<SetGroup>& JsonRecord(const SetGroup*);
const json::Record<SetTrackColor>& JsonRecord(const SetTrackColor*);
const json::Record<SetBendRange>& JsonRecord(const SetBendRange*);
const json::Record<AddGroupBus>& JsonRecord(const AddGroupBus*);

}  // namespace marbulon::commands
