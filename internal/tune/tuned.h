// Names for edited versions of a recording. A clip whose tune carries edits
// is played and exported from a render of those edits; the render is named
// by a hash of the edits, so a changed edit gives a new name and a stale
// render is never served under it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/project/model.h"

namespace marbulon::tune {

// The note or sound changes the recording in any way: pitch (shift, flatten,
// drift, mod, line, bends), level (gain, mute) or timing (moved edges).
bool Edited(const project::TuneNote& n);

// Any note or sound of the tune is edited; false for an absent tune.
bool TuneEdited(const project::Tune* t);
inline bool TuneEdited(const std::optional<project::Tune>& t) { return TuneEdited(t ? &*t : nullptr); }

// "tuned~<asset>~<16 hex digits>" from an FNV-1a 64 hash of "r3|" and the
// tune's compact JSON; empty when the tune has no edits or is absent.
std::string TunedID(std::string_view asset_id, const project::Tune* t);
inline std::string TunedID(std::string_view asset_id, const std::optional<project::Tune>& t) {
  return TunedID(asset_id, t ? &*t : nullptr);
}

}  // namespace marbulon::tune
