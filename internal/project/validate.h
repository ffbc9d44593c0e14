// The one definition of a well-formed project: Validate collects every rule a
// project breaks, in a fixed order, as short problem texts.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/base/error.h"
#include "internal/project/model.h"

namespace marbulon::project {

// The invalid-project kind ("invalid project"); a ValidationError matches it
// through any amount of wrapping.
const base::Error& ErrInvalidProject();

struct ValidationError {
  std::vector<std::string> Problems;  // never empty
  std::string Message() const;
  bool Is(const base::Error& target) const;
};

// Content (clips, notes and their bends, sections, chords, automation
// points) must end within the first MaxBars bars of the time map.
inline constexpr int64_t MaxBars = 100000;

// Every stored id (of tracks, layers, devices, lanes, sends, clips,
// variants, groups, sections and assets) is 1 to MaxIDBytes bytes with no
// control character; the ids this system makes are 26 or 27.
inline constexpr size_t MaxIDBytes = 64;
// Every stored name (of tracks, sections, groups and assets) is at most
// MaxNameBytes bytes with no NUL. Names longer than that only cost: every
// save, every message and every export file name carries them.
inline constexpr size_t MaxNameBytes = 80;
bool ValidID(std::string_view id);

// Nothing when the project is well formed, else an error carrying a
// ValidationError. A null project gives the single problem "project is nil".
base::Status Validate(const Project* p);
inline base::Status Validate(const Project& p) { return Validate(&p); }

// "A".."G" followed by nothing, "#", "b", "##" or "bb".
bool ValidTonic(std::string_view tonic);

namespace detail {

// The state of one validation run: the problems so far and the register of
// ids shared by tracks, layers, devices, lanes, sends, clips, variants and
// groups (id -> label of its first holder).
class Validator {
 public:
  void Problem(std::string text) { problems_.push_back(std::move(text)); }
  // "%s: empty id" for an empty id, "%s: id %q already used by %s" for a
  // repeated one; otherwise the id is recorded under this label.
  void RegisterID(const std::string& id, const std::string& label);
  std::vector<std::string>& Problems() { return problems_; }

 private:
  std::vector<std::string> problems_;
  std::unordered_map<std::string, std::string> ids_;
};

}  // namespace detail

// The routing problems of one track (output, sends, what a bus may hold),
// appended to the validator; `label` is the track's label.
void routing(detail::Validator& v, const Project& p, const Track& t, const std::string& label);

}  // namespace marbulon::project
