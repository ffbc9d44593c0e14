// Stretching MIDI clips about an anchor.
#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include "internal/base/format.h"
#include "internal/base/num.h"
#include "internal/commands/clip_helpers.h"
#include "internal/commands/lists.h"
#include "internal/commands/shared.h"
#include "internal/commands/stretch_kinds.h"
#include "internal/project/bend.h"
#include "internal/project/lookup.h"
#include "internal/project/ops.h"

namespace marbulon::commands {

namespace {

// Every song tick the stretch computes goes through this one map. Positions
// are checked to fit before apply runs, so the map never saturates there.
struct stretchMap {
  int64_t anchor;
  double factor;
  // Every position is scaled about the anchor, so what stands on that tick stays where it is.
  int64_t operator()(int64_t t) const { return stretchTick(t, anchor, factor); }
  // The clip's new [start, end): at least one tick long.
  std::pair<int64_t, int64_t> span(const project::Clip& c) const {
    const int64_t s = (*this)(c.Start);
    // The end is mapped on its own rather than as start plus scaled length, so rounding can't part
    // two clips that touched. The floor of one tick covers short clips whose two edges round to
    // the same tick.
    return {s, std::max((*this)(project::End(c)), base::SaturatingAdd(s, 1))};
  }
  // A note or span at clip-relative tick/dur, from old start b to new start s.
  std::pair<int64_t, int64_t> event(int64_t b, int64_t s, int64_t tick, int64_t dur) const {
    const int64_t t = b + tick;
    // Both edges are mapped as song ticks, since rounding a length apart from its start could open
    // gaps between touching notes. The results are then made relative to the new clip start s.
    const int64_t a = (*this)(t);
    return {a - s, std::max((*this)(t + dur) - a, int64_t{1})};
  }
};

// The stretched position would leave the 64-bit range (or come close).
bool outOfRange(int64_t t, const stretchMap& m) {
  // Done in doubles, where a huge product can't overflow as an integer would. Tick 1920 about
  // anchor 960 at factor 2 gives 960 + 1920 = 2880.
  const double x = std::round((static_cast<double>(t) - static_cast<double>(m.anchor)) * m.factor) +
                   static_cast<double>(m.anchor);
  // The limit lies below the 64-bit maximum of about 9.22e18 to leave room for rounding, and the
  // negated comparison counts NaN as out of range too.
  return !(std::abs(x) < 9.0e18);
}

void stretchNotes(std::vector<project::Note>& notes, const stretchMap& m, int64_t b, int64_t s) {
  for (auto& n : notes) {
    // Saved because n.Dur is overwritten before the bend is scaled. The bend follows the ratio of
    // the real lengths, not the factor: a note of 4 ticks at factor 0.125 is held at 1 tick, so
    // its bend scales by 0.25. A zero length would divide by zero and is skipped.
    const int64_t oldDur = n.Dur;
    auto [tick, dur] = m.event(b, s, n.Tick, n.Dur);
    n.Tick = tick;
    n.Dur = dur;
    if (!n.Bend.empty() && oldDur > 0)
      n.Bend = project::ScaleBend(n.Bend, static_cast<double>(dur) / static_cast<double>(oldDur));
  }
}

}  // namespace

std::string_view StretchClips::Type() const { return "StretchClips"; }
void StretchClips::prepare(IDSource&) {}
TouchSet StretchClips::touches(const Project& p) const {
  std::unordered_map<std::string_view, std::string_view> holder;
  for (const auto& t : p.Tracks)
    for (const auto& c : t.Clips) holder.try_emplace(c.ID, t.ID);
  TouchSet s;
  // Ids that no track holds are passed over here; check is what reports them.
  for (const auto& id : ClipIDs)
    if (auto it = holder.find(id); it != holder.end()) s.track(it->second);
  return s;
}
Status StretchClips::check(const Project& p, const Actor& actor) {
  if (!(Factor >= 0.125 && Factor <= 8) || Factor == 1)
    return base::Fail(invalid("the stretch factor must be between 0.125 and 8 (and not 1)"));
  if (ClipIDs.empty()) return base::Fail(invalid("no clips"));
  if (Anchor < 0) return base::Fail(invalid("the anchor can't be before the song"));
  std::unordered_map<std::string_view, const project::Clip*> idx;
  for (const auto& t : p.Tracks)
    for (const auto& c : t.Clips) idx.try_emplace(c.ID, &c);
  const stretchMap m{Anchor, Factor};
  // A clip listed twice would be stretched twice by apply, which walks the list as given.
  std::unordered_set<std::string_view> seen;
  for (const auto& id : ClipIDs) {
    auto it = idx.find(id);
    if (it == idx.end()) return base::Fail(notFound("clip", id));
    const project::Clip& c = *it->second;
    if (!seen.insert(id).second) return base::Fail(invalid("clip {} is listed twice", id));
    if (!c.AudioRef.empty()) return base::Fail(invalid("clip {} is audio: only MIDI clips stretch", id));
    if (c.Pending) return base::Fail(invalid("clip {} only holds proposals; commit or discard them first", id));
    if (actor.IsAI() && c.Locked) return base::Fail(Error::Typed(ProtectedError{c.ID, actor, "clip is locked"}));
    // Has to come before span, which needs positions that fit in 64 bits.
    if (outOfRange(project::End(c), m) || outOfRange(c.Start, m))
      return base::Fail(invalid("stretching clip {} about tick {} gives ticks out of range", id, Anchor));
    // Only the start needs testing, since a positive factor keeps the end after it. With anchor
    // 960 and factor 2, a clip at tick 0 would land on -960.
    if (m.span(c).first < 0)
      return base::Fail(invalid("clip {} would start before the song: pick an anchor at or before it", id));
  }
  for (const auto& t : p.Tracks) {
    std::vector<std::pair<int64_t, int64_t>> spans;
    spans.reserve(t.Clips.size());
    for (const auto& c : t.Clips)
      spans.push_back(seen.contains(c.ID) ? m.span(c) : std::pair{c.Start, project::End(c)});
    std::stable_sort(spans.begin(), spans.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // Once sorted by start, it is enough to compare neighbours. An end equal to the next start
    // passes, as clips may touch.
    for (size_t i = 1; i < spans.size(); ++i)
      if (spans[i].first < spans[i - 1].second)
        return base::Fail(invalid("stretched, clips would overlap on {} (bars around tick {}): stretch the clips after "
                                  "them too, or move them first",
                                  base::QuoteShort(t.Name), spans[i].first));
  }
  return {};
}
Result<std::vector<Region>> StretchClips::apply(Project& p, const Actor&) {
  const stretchMap m{Anchor, Factor};
  std::vector<Region> out;
  for (const auto& id : ClipIDs) {
    auto ref = project::FindClip(p, id);
    if (!ref.clip) return base::Fail(notFound("clip", id));
    project::Clip& c = *ref.clip;
    // Notes and pedal spans are relative to the old start, and the old range is reported as
    // changed too, so both are kept before the clip moves.
    const int64_t b = c.Start, oldEnd = project::End(c);
    auto [s, e] = m.span(c);
    stretchNotes(c.Notes, m, b, s);
    for (auto& sp : c.Pedal) {
      auto [tick, dur] = m.event(b, s, sp.Tick, sp.Dur);
      sp.Tick = tick;
      sp.Dur = dur;
    }
    c.Pedal = project::TidySpans(c.Pedal, e - s);
    for (auto& v : c.Variants)
      if (v.Notes) stretchNotes(*v.Notes, m, b, s);
    c.Start = s;
    c.Len = e - s;
    project::SortNotes(c.Notes);
    out.push_back(Region{ref.track->ID, b, oldEnd});
    out.push_back(Region{ref.track->ID, s, e});
  }
  for (auto& t : p.Tracks) project::SortClips(t);
  return out;
}

const json::Record<StretchClips>& JsonRecord(const StretchClips*) {
  static const json::Record<StretchClips> r("commands.StretchClips", {
      json::F<&StretchClips::ClipIDs>("clipIds"),
      json::F<&StretchClips::Factor>("factor"),
      json::F<&StretchClips::Anchor>("anchor", json::OmitEmpty),
  });
  return r;
}

std::unique_ptr<Command> NewStretchClips() { return std::make_unique<StretchClips>(); }

}  // namespace marbulon::commands
