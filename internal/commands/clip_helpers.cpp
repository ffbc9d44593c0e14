/*
 * Finds clips by id and rewrites a track's clip list for commands that cut, clear or merge.
 * splitClip is the basic cut: it works on copies, and clearRange trims by keeping one or both of
 * its halves. clearRange and overdub build a new list and swap it in at the end, so pointers into
 * the old one are dead after that. Clips sit at song ticks, while notes and pedal spans count from
 * their clip's start and must shift when it moves.
 */
#include "internal/commands/clip_helpers.h"

#include <algorithm>

#include "internal/base/format.h"
#include "internal/project/clone.h"
#include "internal/project/ops.h"

namespace marbulon::commands {

Result<project::ConstClipRef> lookupClip(const Project& p, std::string_view id) {
  auto ref = project::FindClip(p, id);
  if (!ref.clip) return base::Fail(notFound("clip", id));
  return ref;
}

Result<project::ClipRef> lookupClip(Project& p, std::string_view id) {
  auto ref = project::FindClip(p, id);
  if (!ref.clip) return base::Fail(notFound("clip", id));
  return ref;
}

Status checkNoOverlap(const project::Track& t, std::string_view except, int64_t a, int64_t b) {
  for (const project::Clip* c : project::ClipsOverlapping(t, a, b)) {
    if (!except.empty() && c->ID == except) continue;
    return base::Fail(invalid("range {}-{} overlaps clip {} on track {}", a, b, c->ID, base::QuoteShort(t.Name)));
  }
  return {};
}

void insertClip(project::Track& t, project::Clip c) {
  project::SortNotes(c.Notes);
  t.Clips.push_back(std::move(c));
  project::SortClips(t);
}

std::string trackOfClip(const Project& p, std::string_view clipId) {
  auto ref = project::FindClip(p, clipId);
  return ref.track ? ref.track->ID : std::string();
}

std::vector<project::Note> truncateNotes(const std::vector<project::Note>& notes, int64_t n) {
  std::vector<project::Note> out;
  for (const auto& note : notes) {
    if (note.Tick >= n) continue;
    project::Note c = note;
    // With n = 960, a note at tick 720 lasting 480 is cut to 240.
    c.Dur = std::min(c.Dur, n - c.Tick);
    out.push_back(std::move(c));
  }
  return out;
}

project::TimeMap timeMap(const Project& p) {
  if (auto tm = project::TimeMapOf(p)) return *tm;
  return *project::NewTimeMap(std::vector<project::TempoEvent>{{0, 120, false}},
                              std::vector<project::MeterEvent>{{0, 4, 4}});
}

std::pair<project::Clip, project::Clip> splitClip(const project::Clip& c, int64_t at, std::string_view rightId,
                                                  const project::TimeMap& tm) {
  const int64_t n = at - c.Start;
  project::Clip left = project::Clone(c);
  left.Len = n;
  left.Notes = truncateNotes(c.Notes, n);
  left.Pedal = project::TidySpans(c.Pedal, n);
  left.Variants.clear();

  project::Clip right = project::Clone(c);
  right.ID = std::string(rightId);
  right.Start = at;
  right.Len = project::End(c) - at;
  right.Notes.clear();
  // A note held across the cut stays in the left part, shortened, and is not struck again on the
  // right. With start 1920 and at = 2880, n is 960, so a note at 960 becomes tick 0 here.
  for (const auto& note : c.Notes) {
    if (note.Tick < n) continue;
    project::Note m = note;
    m.Tick -= n;
    right.Notes.push_back(std::move(m));
  }
  right.Pedal = project::TidySpans(project::ShiftSpans(c.Pedal, -n), right.Len);
  right.Variants.clear();
  // The right part plays on from the same point of its recording.
  if (!c.AudioRef.empty()) right.AudioOffset = tm.Seconds(at) + c.AudioOffset - tm.Seconds(c.Start);
  return {std::move(left), std::move(right)};
}

void clearRange(project::Track& t, int64_t a, int64_t b, std::string_view id, const project::TimeMap& tm) {
  std::vector<project::Clip> out;
  out.reserve(t.Clips.size() + 1);
  for (auto& c : t.Clips) {
    const int64_t end = project::End(c);
    if (!(a < end && c.Start < b)) {
      out.push_back(std::move(c));
      continue;
    }
    // A pending clip is dropped whole even on a partial overlap; others only when the range covers
    // them.
    if (c.Pending || (c.Start >= a && end <= b)) continue;
    if (c.Start < a && end > b) {
      // Clearing 960-1920 from a clip at 0-3840 cuts twice: l is 0-960 with the old id, r1 is
      // 960-3840, r2 is 1920-3840 with the new id, and l2 is the discarded middle.
      auto [l, r1] = splitClip(c, a, id, tm);
      auto [l2, r2] = splitClip(r1, b, id, tm);
      out.push_back(std::move(l));
      out.push_back(std::move(r2));
    } else if (c.Start < a) {
      out.push_back(splitClip(c, a, "", tm).first);
    } else {
      // Only the tail survives here, so it can keep the clip's own id.
      out.push_back(splitClip(c, b, c.ID, tm).second);
    }
  }
  t.Clips = std::move(out);
  project::SortClips(t);
}

std::optional<project::Clip> overdub(project::Track& t, const project::Clip& rec) {
  const int64_t recEnd = project::End(rec);
  std::vector<project::Clip> hits, others;
  for (const auto& c : t.Clips) {
    bool overlaps = c.Start < recEnd && rec.Start < project::End(c);
    if (overlaps && !c.Pending && c.AudioRef.empty()) hits.push_back(c);
    else others.push_back(c);
  }
  if (hits.empty()) return std::nullopt;
  int64_t s = rec.Start, e = recEnd;
  for (const auto& h : hits) {
    s = std::min(s, h.Start);
    e = std::max(e, project::End(h));
  }
  // The merged span can be wider than the take, so proposals are removed across all of s to e.
  std::erase_if(others, [&](const project::Clip& c) { return c.Pending && c.Start < e && s < project::End(c); });
  // Only copies have changed so far, so giving up here leaves the track intact.
  for (const auto& c : others)
    if (c.Start < e && s < project::End(c)) return std::nullopt;

  // The first hit lends the result its id and its remaining properties.
  project::Clip merged = project::Clone(hits.front());
  merged.Start = s;
  merged.Len = e - s;
  merged.Variants.clear();
  merged.Notes.clear();
  merged.Pedal.clear();
  std::vector<project::Span> spans;
  auto collect = [&](const project::Clip& c) {
    // With s = 960, a clip starting at 1920 has off = 960: its note at tick 0 moves to 960 and
    // keeps its place in the song.
    const int64_t off = c.Start - s;
    for (const auto& n : c.Notes) {
      project::Note m = n;
      m.Tick += off;
      merged.Notes.push_back(std::move(m));
    }
    for (const auto& sp : project::ShiftSpans(c.Pedal, off)) spans.push_back(sp);
  };
  for (const auto& h : hits) collect(h);
  collect(rec);
  merged.Pedal = project::TidySpans(spans, e - s);
  project::SortNotes(merged.Notes);

  others.push_back(merged);
  t.Clips = std::move(others);
  project::SortClips(t);
  return merged;
}

}  // namespace marbulon::commands
