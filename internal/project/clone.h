// Deep copies. The records are values, so a copy shares nothing with its
// source; these name the copies the engine takes and keep absent and empty
// lists apart (a copy encodes to the same JSON as its source).
#pragma once

#include <optional>
#include <vector>

#include "internal/project/model.h"

namespace marbulon::project {

// An absent project copies to an absent project.
inline std::optional<Project> Clone(const Project* p) {
  if (!p) return std::nullopt;
  return Project(*p);
}
inline Project Clone(const Project& p) { return p; }
inline Track Clone(const Track& t) { return t; }
inline Clip Clone(const Clip& c) { return c; }
inline Variant Clone(const Variant& v) { return v; }
inline Provenance Clone(const Provenance& p) { return p; }
inline std::vector<Device> CloneChain(const std::vector<Device>& chain) { return chain; }
inline std::vector<AutomationLane> CloneAutomation(const std::vector<AutomationLane>& lanes) { return lanes; }
inline std::vector<Note> CloneNotes(const std::vector<Note>& notes) { return notes; }
inline std::optional<std::vector<Note>> CloneNotes(const std::optional<std::vector<Note>>& notes) { return notes; }

}  // namespace marbulon::project
