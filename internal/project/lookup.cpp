/*
 * Answers questions about a project by scanning its vectors, and normalizes spans and notes. The
 * templates in the anonymous namespace hold the search loops once, for both the const and the
 * mutable overloads that call them. Tracks, sections and clips come back as pointers into the
 * project's own vectors, good only while those vectors stay unchanged; chords and notes come back
 * as edited copies. Ranges are half-open, and ends are saturating sums so that huge lengths don't
 * wrap. NotesIn and Quantize both finish through SortNotes, and Quantize's removal of duplicates
 * depends on that order.
 */
#include "internal/project/lookup.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "internal/base/format.h"
#include "internal/base/num.h"
#include "internal/base/text.h"
#include "internal/project/ids.h"

namespace marbulon::project {

namespace {

// P deduces to Project or const Project. Only the reference is stripped from the element type, so
// its const survives and the returned pointer is as const as the project passed in.
template <class P>
auto findTrack(P& p, std::string_view id) {
  using T = std::remove_reference_t<decltype(p.Tracks[0])>;
  for (size_t i = 0; i < p.Tracks.size(); ++i)
    if (p.Tracks[i].ID == id) return std::pair<T*, int64_t>{&p.Tracks[i], static_cast<int64_t>(i)};
  return std::pair<T*, int64_t>{nullptr, -1};
}

// R can't be deduced from the arguments, so callers name it. A default R is the "not found"
// answer: null pointers and index -1.
template <class R, class P>
R findClip(P& p, std::string_view id) {
  for (auto& t : p.Tracks)
    for (size_t i = 0; i < t.Clips.size(); ++i)
      if (t.Clips[i].ID == id) return R{&t, &t.Clips[i], static_cast<int64_t>(i)};
  return R{};
}

template <class P>
auto sectionByID(P& p, std::string_view id) {
  using S = std::remove_reference_t<decltype(p.Sections[0])>;
  for (size_t i = 0; i < p.Sections.size(); ++i)
    if (p.Sections[i].ID == id) return std::pair<S*, int64_t>{&p.Sections[i], static_cast<int64_t>(i)};
  return std::pair<S*, int64_t>{nullptr, -1};
}

// Stops at the int64 maximum; a sum that wrapped would put the end before the start, and the
// overlap tests would miss the clip.
int64_t clipEnd(const Clip& c) { return base::SaturatingAdd(c.Start, c.Len); }

template <class T>
auto clipAt(T& t, int64_t start, int64_t end) {
  for (auto& c : t.Clips)
    if (c.Start == start && clipEnd(c) == end) return &c;
  // The cast gives this return the same pointer type as the one in the loop, as a deduced return
  // type requires. decltype doesn't evaluate its operand, so Clips may be empty.
  return static_cast<decltype(&t.Clips[0])>(nullptr);
}

template <class T>
auto clipsOverlapping(T& t, int64_t start, int64_t end) {
  std::vector<decltype(&t.Clips[0])> out;
  // Both comparisons are strict: a clip over [0, 3840) doesn't meet [3840, 7680), since 3840 <
  // 3840 is false.
  for (auto& c : t.Clips)
    if (c.Start < end && start < clipEnd(c)) out.push_back(&c);
  return out;
}

}  // namespace

std::pair<Track*, int64_t> FindTrack(Project& p, std::string_view id) { return findTrack(p, id); }
std::pair<const Track*, int64_t> FindTrack(const Project& p, std::string_view id) { return findTrack(p, id); }

ClipRef FindClip(Project& p, std::string_view id) { return findClip<ClipRef>(p, id); }
ConstClipRef FindClip(const Project& p, std::string_view id) { return findClip<ConstClipRef>(p, id); }

std::pair<Section*, int64_t> SectionByID(Project& p, std::string_view id) { return sectionByID(p, id); }
std::pair<const Section*, int64_t> SectionByID(const Project& p, std::string_view id) { return sectionByID(p, id); }

Clip* ClipAt(Track& t, int64_t start, int64_t end) { return clipAt(t, start, end); }
const Clip* ClipAt(const Track& t, int64_t start, int64_t end) { return clipAt(t, start, end); }

std::vector<Clip*> ClipsOverlapping(Track& t, int64_t start, int64_t end) { return clipsOverlapping(t, start, end); }
std::vector<const Clip*> ClipsOverlapping(const Track& t, int64_t start, int64_t end) {
  return clipsOverlapping(t, start, end);
}

void SortClips(Track& t) {
  // Clips move between slots here, so pointers and indexes obtained earlier may name a different
  // clip afterwards.
  std::stable_sort(t.Clips.begin(), t.Clips.end(), [](const Clip& a, const Clip& b) { return a.Start < b.Start; });
}

std::pair<KeyEvent, bool> KeyAt(const Project& p, int64_t tick) {
  const KeyEvent* found = nullptr;
  for (const KeyEvent& k : p.Keys) {
    // Stopping early relies on Keys being in ascending tick order. Of several events at one tick,
    // the last stored wins.
    if (k.Tick > tick) break;
    found = &k;
  }
  if (found) return {*found, true};
  if (!p.Keys.empty()) return {p.Keys.front(), true};
  return {KeyEvent{}, false};
}

std::vector<ChordEvent> ChordsIn(const Project& p, int64_t start, int64_t end) {
  std::vector<ChordEvent> out;
  for (const ChordEvent& c : p.Chords) {
    int64_t chordEnd = base::SaturatingAdd(c.Tick, c.Dur);
    if (!(c.Tick < end && start < chordEnd)) continue;
    ChordEvent cut = c;
    cut.Tick = std::max(c.Tick, start);
    // Measured from the cut tick, so that must be set first. A chord over [0, 3840) asked for in
    // [1920, 5760) gets tick 1920 and length 3840 - 1920 = 1920.
    cut.Dur = base::SaturatingSub(std::min(end, chordEnd), cut.Tick);
    out.push_back(std::move(cut));
  }
  return out;
}

std::vector<Note> NotesIn(const Track& t, int64_t start, int64_t end) {
  std::vector<Note> out;
  for (const Clip& c : t.Clips) {
    if (!(c.Start < end && start < clipEnd(c))) continue;
    for (const Note& n : c.Notes) {
      // Note ticks count from the clip's start. A sum outside int64 has no song position, so such
      // a note is dropped.
      auto song = base::CheckedAdd(c.Start, n.Tick);
      if (!song || *song < start || *song >= end) continue;
      Note kept = n;
      kept.Tick = *song;
      if (base::EndsAfter(*song, n.Dur, end)) kept.Dur = end - *song;  // start <= song < end
      out.push_back(std::move(kept));
    }
  }
  // Clips may overlap or be stored out of order, so the collected notes need sorting even if each
  // clip's own list is sorted.
  SortNotes(out);
  return out;
}

void SortNotes(std::vector<Note>& notes) {
  auto before = [](const Note& a, const Note& b) {
    if (a.Tick != b.Tick) return a.Tick < b.Tick;
    return a.Pitch < b.Pitch;
  };
  // Clips usually hold their notes in order already; a stable sort would
  // leave such a list as it is, so skip its buffer and merges.
  if (std::is_sorted(notes.begin(), notes.end(), before)) return;
  std::stable_sort(notes.begin(), notes.end(), before);
}

base::Result<std::string> ResolveID(const Project& p, std::string_view text) {
  const std::string_view want = base::TrimSpace(text);
  const std::string lower = base::ToLower(want);
  std::vector<const std::string*> matches;
  auto consider = [&](const std::string& id) {
    // The exact test takes the text as typed and only the short id test uses the lowercased text,
    // so a full id in the wrong case matches neither.
    if (id != want && ShortID(id) != lower) return;
    // The same id met twice in a row (a clip and its own variant, say)
    // names one object.
    if (!matches.empty() && *matches.back() == id) return;
    matches.push_back(&id);
  };
  for (const Track& t : p.Tracks) {
    consider(t.ID);
    for (const Clip& c : t.Clips) {
      consider(c.ID);
      for (const Variant& v : c.Variants) consider(v.ID);
    }
  }
  for (const Section& s : p.Sections) consider(s.ID);
  // The map key is matched, not the asset's own ID field. The binding refers to the key inside the
  // map, so the address kept in matches outlives the loop.
  for (const auto& [id, asset] : p.Assets) consider(id);  // a map: ascending byte order
  if (matches.size() == 1) return *matches.front();
  if (matches.empty()) return base::Fail("unknown id " + base::Quote(want));
  return base::Fail("id " + base::Quote(want) + " is ambiguous (" + std::to_string(matches.size()) +
                    " matches); use the full id");
}

std::vector<Span> TidySpans(std::span<const Span> spans, int64_t clipLen) {
  std::vector<Span> sorted(spans.begin(), spans.end());
  // An unstable sort is enough: non-empty spans with equal ticks overlap and merge to the same
  // result in either order.
  std::sort(sorted.begin(), sorted.end(), [](const Span& a, const Span& b) { return a.Tick < b.Tick; });
  // Kept spans as [start, end) pairs; converted back at the end.
  std::vector<std::pair<int64_t, int64_t>> kept;
  for (const Span& s : sorted) {
    int64_t a = std::max<int64_t>(s.Tick, 0);
    int64_t b = base::SaturatingAdd(s.Tick, s.Dur);
    if (clipLen > 0 && b > clipLen) b = clipLen;
    if (b <= a) continue;
    // Starts arrive in ascending order, so only the last kept span can overlap this one. The
    // strict comparison keeps touching spans apart.
    if (!kept.empty() && a < kept.back().second) {
      kept.back().second = std::max(kept.back().second, b);
      continue;
    }
    kept.emplace_back(a, b);
  }
  std::vector<Span> out;
  out.reserve(kept.size());
  for (auto [a, b] : kept) out.push_back(Span{a, b - a});  // 0 <= a < b: fits
  return out;
}

std::vector<Span> ShiftSpans(std::span<const Span> spans, int64_t offset) {
  std::vector<Span> out(spans.begin(), spans.end());
  for (Span& s : out) s.Tick = base::SaturatingAdd(s.Tick, offset);
  return out;
}

std::vector<Note> Quantize(std::span<const Note> notes, int64_t grid, int64_t clipLen, double strength) {
  std::vector<Note> out(notes.begin(), notes.end());
  // Written as a negation so that a NaN strength also returns the plain copy.
  if (grid <= 0 || !(strength > 0)) return out;
  const double s = std::min(strength, 1.0);
  const int64_t half = grid / 2;
  // The grid line nearest to x; halves go to the later line. Integer
  // division truncates toward zero, as the lines of negative ticks do too.
  auto snap = [&](int64_t x) { return base::SaturatingAdd(x, half) / grid * grid; };
  for (Note& n : out) {
    int64_t g = snap(n.Tick);
    // The move is taken as a float and truncated toward zero, so a partial
    // strength never moves a note past the line.
    double move = static_cast<double>(base::SaturatingSub(g, n.Tick)) * s;
    n.Tick = base::SaturatingAdd(n.Tick, base::SaturatingCast<int64_t>(move));
    // A duration that snaps to 0 is raised to one grid step: with grid 240, 100 gives (100 + 120)
    // / 240 * 240 = 0, then 240.
    if (s >= 1) n.Dur = std::max(snap(n.Dur), grid);
    // Falls back to the last line inside the clip: length 3840 and grid 240 give 3839 / 240 * 240
    // = 3600. The duration limit below needs this final tick.
    if (n.Tick >= clipLen) n.Tick = base::SaturatingSub(clipLen, 1) / grid * grid;
    if (n.Tick < 0) n.Tick = 0;
    n.Dur = std::min(n.Dur, base::SaturatingSub(clipLen, n.Tick));
    if (n.Dur <= 0) n.Dur = 1;
  }
  SortNotes(out);
  std::vector<Note> thinned;
  thinned.reserve(out.size());
  for (Note& n : out) {
    // Comparing with the last kept note suffices because sorting made equal tick and pitch
    // adjacent. The sort is stable, so the survivor is the one that came first in the input.
    if (!thinned.empty() && thinned.back().Tick == n.Tick && thinned.back().Pitch == n.Pitch) continue;
    thinned.push_back(std::move(n));
  }
  return thinned;
}

}  // namespace marbulon::project
