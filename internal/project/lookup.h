// Small queries and tidy-ups over the model: finding tracks, clips and
// sections, clips by position, the key and chords in force, the notes in a
// range, resolving typed ids, canonical pedal spans and quantizing. All are
// linear scans in stored order; the first match wins.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/project/model.h"

namespace marbulon::project {

// The first track with exactly this id and its index; (null, -1) when none.
std::pair<Track*, int64_t> FindTrack(Project& p, std::string_view id);
std::pair<const Track*, int64_t> FindTrack(const Project& p, std::string_view id);

template <class TrackT, class ClipT>
struct ClipRefT {
  TrackT* track = nullptr;
  ClipT* clip = nullptr;
  int64_t index = -1;  // the clip's index within its track
};
using ClipRef = ClipRefT<Track, Clip>;
using ConstClipRef = ClipRefT<const Track, const Clip>;

// The first clip with this id, tracks and their clips in order.
ClipRef FindClip(Project& p, std::string_view id);
ConstClipRef FindClip(const Project& p, std::string_view id);

// The first section with this id and its index; (null, -1) when none.
std::pair<Section*, int64_t> SectionByID(Project& p, std::string_view id);
std::pair<const Section*, int64_t> SectionByID(const Project& p, std::string_view id);

// The first clip spanning exactly [start, end).
Clip* ClipAt(Track& t, int64_t start, int64_t end);
const Clip* ClipAt(const Track& t, int64_t start, int64_t end);

// Every clip overlapping [start, end), in stored order.
std::vector<Clip*> ClipsOverlapping(Track& t, int64_t start, int64_t end);
std::vector<const Clip*> ClipsOverlapping(const Track& t, int64_t start, int64_t end);

// Sorts the clips by start, keeping the order of equal starts.
void SortClips(Track& t);

// The key event in force at the tick (the first one before every event);
// found is false only when the project has no key events.
std::pair<KeyEvent, bool> KeyAt(const Project& p, int64_t tick);

// Copies of the chords overlapping [start, end), cut to it.
std::vector<ChordEvent> ChordsIn(const Project& p, int64_t start, int64_t end);

// The notes that start in [start, end), moved to song ticks and cut at end,
// sorted with SortNotes. Notes that began before start are left out.
std::vector<Note> NotesIn(const Track& t, int64_t start, int64_t end);

// Sorts by tick, then pitch, keeping the order of equal notes.
void SortNotes(std::vector<Note>& notes);

// The full id that typed text names: an exact id, or a short id (the last
// six characters) in any letter case. Tracks with their clips and the
// clips' variants come first, then sections, then assets.
base::Result<std::string> ResolveID(const Project& p, std::string_view text);

// Canonical pedal spans: sorted, starting at 0 or later, cut at the clip
// length (when above 0), empty ones dropped, overlapping ones merged
// (touching ones stay apart).
std::vector<Span> TidySpans(std::span<const Span> spans, int64_t clipLen);

// A copy with every tick moved by the offset; nothing clamped or dropped.
std::vector<Span> ShiftSpans(std::span<const Span> spans, int64_t offset);

// Notes moved toward the nearest grid line by the strength (capped at 1;
// below 1 the move is truncated toward zero), durations snapped only at full
// strength, kept inside the clip, sorted, and one note per tick and pitch.
// A grid or strength of 0 or less gives an unchanged copy.
std::vector<Note> Quantize(std::span<const Note> notes, int64_t grid, int64_t clipLen, double strength);

}  // namespace marbulon::project
