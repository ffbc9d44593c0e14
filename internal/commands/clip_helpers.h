// The clip helpers that nearly every clip-changing kind shares: finding a
// clip with the standard not-found error, the no-overlap rule, inserting,
// cutting notes at a length, and the three cutting and merging operations
// (splitting a clip value, clearing a range of a track, merging an overdub).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/commands/command.h"
#include "internal/project/lookup.h"
#include "internal/project/model.h"
#include "internal/project/timemap.h"

namespace marbulon::commands {

// start + len, saturating instead of wrapping for out-of-range bodies.
inline int64_t spanEnd(int64_t start, int64_t len) {
  int64_t e;
  if (__builtin_add_overflow(start, len, &e)) return len > 0 ? INT64_MAX : INT64_MIN;
  return e;
}

// The first clip with the id and the track holding it; not found: clip "id".
Result<project::ConstClipRef> lookupClip(const Project& p, std::string_view id);
Result<project::ClipRef> lookupClip(Project& p, std::string_view id);

// Refuses a span [a, b) that overlaps a clip of the track other than the
// excepted one (empty excepts nothing), naming the first in stored order.
Status checkNoOverlap(const project::Track& t, std::string_view except, int64_t a, int64_t b);

// Sorts the clip's notes, appends it and re-sorts the track's clips by start
// (stably, so a clip at an equal start lands after the ones already there).
void insertClip(project::Track& t, project::Clip c);

// The id of the track holding the first clip with this id, or "".
std::string trackOfClip(const Project& p, std::string_view clipId);

// The notes starting before n, each cut to end at n at the latest.
std::vector<project::Note> truncateNotes(const std::vector<project::Note>& notes, int64_t n);

// The project's time map. Only called on validated projects, whose maps
// always build; a map that does not build falls back to the default one.
project::TimeMap timeMap(const Project& p);

// Cuts a clip value in two at song tick `at` (start < at < end): the left
// part keeps the id, the right part gets `rightId`; variants are dropped.
std::pair<project::Clip, project::Clip> splitClip(const project::Clip& c, int64_t at, std::string_view rightId,
                                                  const project::TimeMap& tm);

// Removes or trims every clip of the track covering [a, b); a clip reaching
// over both ends leaves its tail as a clip with `id`.
void clearRange(project::Track& t, int64_t a, int64_t b, std::string_view id, const project::TimeMap& tm);

// Merges a recorded MIDI clip with the MIDI clips of the track it overlaps.
// Returns the merged clip, or nothing (the track unchanged) when there is
// nothing to merge with or an audio clip stands in the way.
std::optional<project::Clip> overdub(project::Track& t, const project::Clip& rec);

}  // namespace marbulon::commands
