// Revert: takes back chosen older changes while keeping what happened after
// them, by a three-way merge of JSON forms. For each part a change touched,
// base is the change's after value, ours the current value and theirs its
// before value; a later change that edited the same thing is a conflict.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/base/json_value.h"
#include "internal/commands/entry.h"
#include "internal/commands/snapshot.h"

namespace marbulon::commands {

struct Conflict {
  std::string Part;  // `track "Bass": volume/pan: volume`
  friend bool operator==(const Conflict&, const Conflict&) = default;
};
const json::Record<Conflict>& JsonRecord(const Conflict*);

struct Reverted {
  std::vector<Conflict> Conflicts;
  // Absent when there were conflicts and the caller did not force.
  std::optional<commands::Snapshot> Snap;
};

using json::Value;

// The merged value; conflicts are appended to `conflicts`. A conflicting
// value is theirs when forced, else ours.
Value merge3(const Value& base, const Value& ours, const Value& theirs, const std::string& name, bool force,
             std::vector<Conflict>& conflicts);
// The same for lists of objects keyed by "id" (null counts as empty); null
// when the merged list is empty. An element only theirs holds comes back
// after the nearest earlier element of theirs that the merge kept.
Value mergeByID(const Value& base, const Value& ours, const Value& theirs, const std::string& name, bool force,
                std::vector<Conflict>& conflicts);
// How a list element is named in a conflict: its quoted name, its kind, or
// "at tick N" of its start; else empty.
std::string shortName(const Value& o);
// Undoes one entry on a working copy of the project.
Result<std::vector<Conflict>> revertOnto(Project& w, const Entry& e, bool force);

}  // namespace marbulon::commands
