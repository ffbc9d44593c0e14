// Duplicating a section after itself and colouring sections.
#include <algorithm>
#include <unordered_set>

#include "internal/base/format.h"
#include "internal/base/num.h"
#include "internal/base/text.h"
#include "internal/commands/clip_helpers.h"
#include "internal/commands/lists.h"
#include "internal/commands/section_kinds.h"
#include "internal/commands/shared.h"
#include "internal/commands/time_kinds.h"
#include "internal/project/clone.h"
#include "internal/project/lookup.h"
#include "internal/project/ops.h"

namespace marbulon::commands {

namespace {

// The vertical tab is left out on purpose: RE2's \s does not match it, while std::isspace would.
bool reSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// The name split as "^(.*?)\s*(\d+)$" would split it, with RE2's \s and
// \d; a digit run that does not fit in 64 bits is no number.
std::pair<std::string_view, int64_t> splitNumber(std::string_view name) {
  // Walks back over the trailing digits. For "Verse 12" d stops at 6, the digits give 12, and b
  // then steps back over the space to 5, which returns "Verse" and 12.
  size_t d = name.size();
  while (d > 0 && name[d - 1] >= '0' && name[d - 1] <= '9') --d;
  // A name without a number counts as the first of its kind, so nextName goes on with 2.
  if (d == name.size()) return {name, 1};
  int64_t n = 0;
  for (size_t i = d; i < name.size(); ++i) {
    auto m = base::CheckedMul(n, 10);
    // On overflow the digits are treated as part of the name, and the whole name is returned with
    // 1.
    if (!m) return {name, 1};
    auto a = base::CheckedAdd(*m, name[i] - '0');
    if (!a) return {name, 1};
    n = *a;
  }
  size_t b = d;
  while (b > 0 && reSpace(name[b - 1])) --b;
  // The stem is a view into the caller's name and is valid as long as that text is.
  return {name.substr(0, b), n};
}

// Returns null when no lane has the id, which copyPoints takes as nothing to copy.
const project::AutomationLane* laneOf(const std::vector<project::AutomationLane>& lanes, std::string_view id) {
  for (const auto& l : lanes)
    if (l.ID == id) return &l;
  return nullptr;
}

// Copies the automation of [start, end) into [end, end + len). The point the
// copy starts with sits at the join; the tick before it keeps the value it
// had, so the section's own last segment does not bend towards the copy.
void copyPoints(project::AutomationLane& target, const project::AutomationLane* source, int64_t start, int64_t end,
                int64_t len) {
  if (!source || !source->Points || source->Points->empty()) return;
  // Source and target must be different lanes: pts is rewritten below while src is still being
  // read. The callers pass a lane of the old copy as the source.
  const auto& src = *source->Points;
  if (!target.Points) target.Points.emplace();
  auto& pts = *target.Points;
  // Clears the open range between end and end + len. The two border ticks are left to the setPoint
  // calls. Subtracting end first keeps the comparison from overflowing near the top of the range.
  std::erase_if(pts, [&](const project::AutoPoint& p) { return p.Tick > end && p.Tick - end < len; });
  setPoint(pts, end, valueAt(src, start));
  // Points strictly inside the section move by len: with start 0 and end 3840, a point at 960
  // lands on 4800. The one at start is covered by the value set at the join.
  for (const auto& p : src)
    if (p.Tick > start && p.Tick < end) setPoint(pts, p.Tick + len, p.Value);
  // If the lane has points from end onwards, the curve after the copy resumes with the value it
  // had at end before the gap.
  if (src.back().Tick >= end) setPoint(pts, end + len, valueAt(src, end));
  holdBefore(pts, src, end);
}

template <class T>
void sortByTick(std::vector<T>& list) {
  // Stable, so events on the same tick keep the order in which they were added.
  std::stable_sort(list.begin(), list.end(), [](const T& a, const T& b) { return a.Tick < b.Tick; });
}

}  // namespace

// Counts up from the name's own number until a name is free, ignoring case: "Chorus" tries "Chorus
// 2" first, and "Verse 2" tries "Verse 3". The loop ends because the set of taken names is finite.
std::string nextName(const Project& p, std::string_view name) {
  auto [stem, n] = splitNumber(name);
  std::unordered_set<std::string> taken;
  for (const auto& s : p.Sections) taken.insert(base::ToLower(s.Name));
  for (;;) {
    // At the largest number the count starts again at 2 instead of overflowing.
    n = n == INT64_MAX ? 2 : n + 1;
    std::string cand = fmt::format("{} {}", stem, n);
    if (!taken.contains(base::ToLower(cand))) return cand;
  }
}

// DuplicateSection

std::string_view DuplicateSection::Type() const { return "DuplicateSection"; }
void DuplicateSection::prepare(IDSource& ids) {
  // Ids are drawn only for empty fields, so a command that already carries them keeps them, and
  // applying it again uses the same seed.
  if (NewID.empty()) NewID = ids.New();
  if (Seed.empty()) Seed = ids.New();
}
TouchSet DuplicateSection::touches(const Project& p) const { return allSong(p); }
Status DuplicateSection::check(const Project& p, const Actor& actor) {
  if (auto st = requireUser(actor, "duplicating a section"); !st) return st;
  auto [s, _] = project::SectionByID(p, SectionID);
  if (!s) return base::Fail(notFound("section", SectionID));
  if (!onBar(p, s->StartTick) || !onBar(p, s->EndTick))
    return base::Fail(invalid("section {} doesn't start and end on bar lines", base::QuoteShort(s->Name)));
  return {};
}
Result<std::vector<Region>> DuplicateSection::apply(Project& p, const Actor&) {
  auto [sec, _] = project::SectionByID(p, SectionID);
  if (!sec) return base::Fail(notFound("section", SectionID));
  // Copied by value because insertGap and the later push_back change p.Sections, after which sec
  // could no longer be relied on.
  const project::Section orig = *sec;
  const int64_t start = orig.StartTick, end = orig.EndTick, len = end - start;
  // New ids come from this sequence in the order they are drawn, with insertGap served first.
  // Reordering the steps below would give the same command different ids.
  idSeq seq(Seed);

  // Must be taken before insertGap. The copy is read from this untouched project, where the
  // material still has its first positions and clips across the end are whole.
  const Project old = project::Clone(p);
  const songState stStart = stateAt(old, start), stEnd = stateAt(old, end);
  if (auto st = insertGap(p, end, len, seq); !st) return base::Fail(st.error());
  const project::TimeMap tm = timeMap(old);

  for (auto& t : p.Tracks) {
    auto [ot, _i] = project::FindTrack(old, t.ID);
    if (!ot) continue;
    for (const auto& c : ot->Clips) {
      // The overlap test is half-open: a clip that ends exactly at start, or begins exactly at
      // end, is not copied. Pending clips are skipped.
      if (c.Pending || !(c.Start < end && start < project::End(c))) continue;
      project::Clip piece = project::Clone(c);
      // Trims the clip to the section. With a section from 3840 to 7680, a clip from 1920 to 9600
      // is cut to 3840..9600, then to 3840..7680, and lands on 7680..11520. The empty id does not
      // last, since the piece gets its own below.
      if (piece.Start < start) piece = splitClip(piece, start, "", tm).second;
      if (project::End(piece) > end) piece = splitClip(piece, end, "", tm).first;
      piece.ID = seq.next();
      piece.Start += len;
      // The copy starts out without variants and unlocked, whatever the original had.
      piece.Variants.clear();
      piece.Locked = false;
      t.Clips.push_back(std::move(piece));
    }
    project::SortClips(t);
    for (auto& l : t.Automation) copyPoints(l, laneOf(ot->Automation, l.ID), start, end, len);
  }
  for (auto& l : p.MasterAutomation) copyPoints(l, laneOf(old.MasterAutomation, l.ID), start, end, len);

  // A chord that runs on past the section's end keeps that part with the
  // music it belongs to, now after the copy.
  std::vector<project::ChordEvent> added;
  for (auto& c : p.Chords) {
    if (c.Tick < end && end < c.Tick + c.Dur) {
      // len is taken off because the chord's end is measured after the gap went in. With end 7680
      // and len 3840, a chord now running from 5760 to 13440 has a tail of 1920, is cut to 1920
      // itself, and the tail is placed at 11520.
      const int64_t tail = c.Tick + c.Dur - len - end;
      c.Dur = end - c.Tick;
      if (tail > 0) added.push_back(project::ChordEvent{end + len, tail, c.Symbol, c.Source});
    }
  }
  for (const auto& c : old.Chords) {
    // Cuts the chord to the section; lo < hi fails for a chord that does not overlap it. Reading
    // from old keeps the trimming above from affecting the copy.
    const int64_t lo = std::max(c.Tick, start), hi = std::min(c.Tick + c.Dur, end);
    if (lo < hi) added.push_back(project::ChordEvent{lo + len, hi - lo, c.Symbol, c.Source});
  }
  // Gathered in added and appended here, since growing p.Chords inside the loop over it would
  // invalidate the references.
  for (auto& c : added) p.Chords.push_back(std::move(c));
  sortChords(p.Chords);

  // Puts the state in force at the section's start at the join. The events that set it may lie
  // before the section and would not be copied.
  impose(p, end, stStart);
  auto copyInside = [&](const auto& from, auto& to) {
    for (const auto& e : from)
      if (e.Tick > start && e.Tick < end) {
        auto moved = e;
        moved.Tick += len;
        to.push_back(moved);
      }
    sortByTick(to);
  };
  if (old.TempoMap) {
    if (!p.TempoMap) p.TempoMap.emplace();
    copyInside(*old.TempoMap, *p.TempoMap);
  }
  if (old.MeterMap) {
    if (!p.MeterMap) p.MeterMap.emplace();
    copyInside(*old.MeterMap, *p.MeterMap);
  }
  copyInside(old.Keys, p.Keys);
  // Restores what was in force at the old end, so the music after the copy does not inherit the
  // copy's last tempo, meter or key.
  impose(p, end + len, stEnd);
  dedupe(p);

  std::string name(base::TrimSpace(Name));
  // A name of nothing but whitespace counts as not given, and the next free one is derived from
  // the original's.
  if (name.empty()) name = nextName(p, orig.Name);
  p.Sections.push_back(project::Section{NewID, name, end, end + len, orig.Color});
  sortSections(p.Sections);
  return songRegion(start);
}

// SetSectionColor

std::string_view SetSectionColor::Type() const { return "SetSectionColor"; }
void SetSectionColor::prepare(IDSource&) {}
TouchSet SetSectionColor::touches(const Project&) const {
  TouchSet s;
  s.sections = true;
  return s;
}
Status SetSectionColor::check(const Project& p, const Actor&) {
  if (!project::SectionByID(p, ID).first) return base::Fail(notFound("section", ID));
  return checkColor(&Color);
}
Result<std::vector<Region>> SetSectionColor::apply(Project& p, const Actor&) {
  auto [s, _] = project::SectionByID(p, ID);
  if (!s) return base::Fail(notFound("section", ID));
  s->Color = Color;
  // An empty list, since a new colour alters no stretch of the song.
  return std::vector<Region>{};
}

// newId and seed are part of the JSON form so that the ids filled in by prepare travel with the
// command; they are left out while still empty.
const json::Record<DuplicateSection>& JsonRecord(const DuplicateSection*) {
  static const json::Record<DuplicateSection> r("commands.DuplicateSection", {
      json::F<&DuplicateSection::SectionID>("sectionId"),
      json::F<&DuplicateSection::NewID>("newId", json::OmitEmpty),
      json::F<&DuplicateSection::Name>("name", json::OmitEmpty),
      json::F<&DuplicateSection::Seed>("seed", json::OmitEmpty),
  });
  return r;
}
const json::Record<SetSectionColor>& JsonRecord(const SetSectionColor*) {
  static const json::Record<SetSectionColor> r("commands.SetSectionColor", {
      json::F<&SetSectionColor::ID>("id"),
      json::F<&SetSectionColor::Color>("color"),
  });
  return r;
}

// The registry's macro builds these names from the kind, so they must stay New plus the kind's
// exact name.
std::unique_ptr<Command> NewDuplicateSection() { return std::make_unique<DuplicateSection>(); }
std::unique_ptr<Command> NewSetSectionColor() { return std::make_unique<SetSectionColor>(); }

}  // namespace marbulon::commands
