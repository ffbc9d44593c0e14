// Small functions the command kinds share: the fence that keeps the AI
// actors off protected clips, the user-only gate, colour and group-name
// checks, the touch set of every track, group placement and the standard
// regions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/commands/command.h"
#include "internal/project/model.h"

namespace marbulon::commands {

// AI actors may not change a locked clip, nor one of origin "human"; the
// lock is reported first.
Status guardClip(const Actor& actor, const project::Clip& clip);
// Everyone but "user" is refused with the reason what + " is reserved for the user".
Status requireUser(const Actor& actor, std::string_view what);

// The whole track: {id, 0, end of song}.
std::vector<Region> trackRegion(std::string_view trackId);
// From the tick to the end of the song, every track.
std::vector<Region> global(int64_t tick);
// The groups flag and every track id in list order.
TouchSet allTracks(const Project& p);

// Trims and lower-cases the colour in place; refuses anything but "" and
// "#rrggbb". An absent colour (null) passes untouched.
Status checkColor(std::string* color);
// 1 to 80 bytes after trimming white space.
Status checkGroupName(std::string_view name);
// The group a track inserted at this index falls into: the group the tracks
// on both sides share, else empty.
std::string groupAt(const std::vector<project::Track>& tracks, int64_t index);
// The track's output or one of its sends goes to the id.
bool feeds(const project::Track& t, std::string_view id);
int cmp64(int64_t a, int64_t b);
std::string itoa(int64_t v);

}  // namespace marbulon::commands
