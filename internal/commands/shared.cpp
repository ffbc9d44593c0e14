/*
 * Refuses edits and tidies input for the command kinds, and builds the regions and touch sets they
 * report. The checks pass with an empty Status and refuse with an error the caller hands on. They
 * take the clip, colour or name itself and not a project, so looking it up comes first.
 */
#include "internal/commands/shared.h"

#include "internal/base/format.h"
#include "internal/base/text.h"
#include "internal/project/ops.h"

namespace marbulon::commands {

Status guardClip(const Actor& actor, const project::Clip& clip) {
  if (!actor.IsAI()) return {};
  if (clip.Locked) return base::Fail(Error::Typed(ProtectedError{clip.ID, actor, "clip is locked"}));
  if (clip.Origin == project::OriginHuman)
    return base::Fail(Error::Typed(ProtectedError{clip.ID, actor, "clip is human-authored"}));
  return {};
}

Status requireUser(const Actor& actor, std::string_view what) {
  if (actor == "user") return {};
  return base::Fail(Error::Typed(ProtectedError{"", actor, std::string(what) + " is reserved for the user"}));
}

std::vector<Region> trackRegion(std::string_view trackId) {
  return {Region{std::string(trackId), 0, project::EndOfSong}};
}

std::vector<Region> global(int64_t tick) { return {Region{"", tick, project::EndOfSong}}; }

TouchSet allTracks(const Project& p) {
  TouchSet s;
  s.groups = true;
  for (const auto& t : p.Tracks) s.track(t.ID);
  return s;
}

Status checkColor(std::string* color) {
  if (!color) return {};
  // The tidied text is stored before it is judged, so a refused colour has been changed too. "
  // #FFAA00 " becomes "#ffaa00".
  std::string c = base::ToLower(base::TrimSpace(*color));
  *color = c;
  if (!project::ValidColor(c)) return base::Fail(invalid("color {} is not #rrggbb", base::QuoteShort(c)));
  return {};
}

Status checkGroupName(std::string_view name) {
  auto n = base::TrimSpace(name);
  // The trimmed view is dropped afterwards, so the caller still holds the untrimmed name.
  if (n.empty() || n.size() > 80) return base::Fail(invalid("group name must be 1-80 characters"));
  return {};
}

std::string groupAt(const std::vector<project::Track>& tracks, int64_t index) {
  // Both ends of the list have a neighbour on one side alone, hence no group. Index 1 compares
  // tracks 0 and 1.
  if (index < 1 || index >= static_cast<int64_t>(tracks.size())) return {};
  const auto& a = tracks[static_cast<size_t>(index - 1)].Group;
  const auto& b = tracks[static_cast<size_t>(index)].Group;
  if (!a.empty() && a == b) return a;
  return {};
}

bool feeds(const project::Track& t, std::string_view id) {
  if (t.Output == id) return true;
  for (const auto& s : t.Sends)
    if (s.To == id) return true;
  return false;
}

// Comparing instead of subtracting keeps far-apart values from overflowing.
int cmp64(int64_t a, int64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

std::string itoa(int64_t v) { return std::to_string(v); }

}  // namespace marbulon::commands
