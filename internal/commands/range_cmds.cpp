// The selection kinds and the clipboard copies.
#include <unordered_map>
#include <unordered_set>

#include "internal/base/format.h"
#include "internal/base/num.h"
#include "internal/commands/clip_helpers.h"
#include "internal/commands/range_kinds.h"
#include "internal/commands/shared.h"
#include "internal/project/clone.h"
#include "internal/project/codec.h"
#include "internal/project/lookup.h"
#include "internal/project/ops.h"

namespace marbulon::commands {

// MoveRange::check and PasteClips::check pass their sums through here first, which is what lets
// the apply methods repeat the same additions with a plain + and not overflow.
Result<int64_t> tickSum(int64_t a, int64_t b) {
  auto r = base::CheckedAdd(a, b);
  if (!r) return base::Fail(invalid("tick {} + {} is out of range", a, b));
  return *r;
}

namespace {

// Callers that pass this check may dereference FindTrack for each of these ids. A repeated id is
// refused because the apply loops run once per listed id: in PasteClips a second pass over the
// same track would clear what the first had just put there.
Status checkTracks(const Project& p, const std::vector<std::string>& ids) {
  if (ids.empty()) return base::Fail(invalid("no tracks"));
  std::unordered_set<std::string_view> seen;
  for (const auto& id : ids) {
    auto [t, _] = project::FindTrack(p, id);
    if (!t) return base::Fail(notFound("track", id));
    if (t->Input == "bus") return base::Fail(invalid("{} is a bus: it holds no clips", base::QuoteShort(t->Name)));
    if (!seen.insert(id).second) return base::Fail(invalid("track {} is listed twice", id));
  }
  return {};
}

// Ranges are half-open, so 0-480 passes while 480-480 holds no tick and is refused, as is a range
// starting at -1.
Status checkRange(int64_t start, int64_t end) {
  if (start >= end || start < 0) return base::Fail(invalid("empty range {}-{}", start, end));
  return {};
}

// A clip fit for the clipboard: a deep copy without variants, or (second
// false) a pending clip as it is.
std::pair<project::Clip, bool> pasteable(const project::Clip& c) {
  // Both clipboard copies drop the clip when the flag is false, so a selection of nothing but
  // pending clips yields no clips at all.
  if (c.Pending) return {c, false};
  project::Clip copy = project::Clone(c);
  copy.Variants.clear();
  return {std::move(copy), true};
}

// The part of a clip copy inside [start, end); `cut` tells whether an edge
// was crossed. The pieces keep `id` for their cut-off halves.
project::Clip trimTo(project::Clip c, int64_t start, int64_t end, std::string_view id, const project::TimeMap& tm,
                     bool* cut = nullptr) {
  // Each split keeps the half that lies inside. With the range 240-720, a clip at 0-1000 is first
  // cut at 240, keeping 240-1000, and then at 720, keeping 240-720.
  bool was = false;
  if (c.Start < start) {
    c = splitClip(c, start, id, tm).second;
    was = true;
  }
  // The comparison is strict, so a clip that ends exactly at the range's end stays whole and does
  // not count as cut.
  if (project::End(c) > end) {
    c = splitClip(c, end, id, tm).first;
    was = true;
  }
  if (cut) *cut = was;
  return c;
}

// Every clip by id, first occurrence winning, so a long list of ids is
// looked up in one pass over the song.
std::unordered_map<std::string_view, project::ConstClipRef> clipIndex(const Project& p) {
  // Keys and refs point into the project's own clips, so the index must not be used once a clip
  // list has changed.
  std::unordered_map<std::string_view, project::ConstClipRef> idx;
  for (const auto& t : p.Tracks)
    for (size_t i = 0; i < t.Clips.size(); ++i)
      idx.try_emplace(t.Clips[i].ID, project::ConstClipRef{&t, &t.Clips[i], static_cast<int64_t>(i)});
  return idx;
}

project::Track* trackOf(Project& p, std::string_view id) { return project::FindTrack(p, id).first; }

}  // namespace

// The result follows the track order of the song, not the order of trackIds, because the loop
// walks the project and only tests membership.
Result<ClipCopy> CopyRange(const Project& p, const std::vector<std::string>& trackIds, int64_t start, int64_t end) {
  if (auto st = checkRange(start, end); !st) return base::Fail(st.error());
  if (auto st = checkTracks(p, trackIds); !st) return base::Fail(st.error());
  const project::TimeMap tm = timeMap(p);
  std::unordered_set<std::string_view> wanted(trackIds.begin(), trackIds.end());
  ClipCopy out;
  out.Len = end - start;
  // Created up front, so a successful range copy has a track list even when the range is silent.
  // Each selected track gets an entry, with or without clips, and a later paste therefore clears
  // the span on the empty ones too.
  out.Tracks.emplace();
  for (const auto& t : p.Tracks) {
    if (!wanted.contains(t.ID)) continue;
    SnapTrack st{t.ID, {}};
    for (const project::Clip* c : project::ClipsOverlapping(t, start, end)) {
      auto [copy, ok] = pasteable(*c);
      if (!ok) continue;
      // Pieces may carry the ids of their source clips here; PasteClips::apply replaces them on
      // the way back in.
      project::Clip piece = trimTo(std::move(copy), start, end, c->ID, tm);
      // Trimming comes first, so the relative start cannot be negative. Copying 960-1920 from a
      // clip at 480-1440 leaves the piece 960-1440, stored with start 0.
      piece.Start -= start;
      st.Clips.push_back(std::move(piece));
    }
    out.Tracks->push_back(std::move(st));
  }
  return out;
}

// The span runs from the earliest start to the latest end of the named clips. Clips at 480-960 and
// 1920-2400 give Len 1920 and the relative starts 0 and 1440, so the gap between them survives a
// paste.
Result<ClipCopy> CopyClips(const Project& p, const std::vector<std::string>& clipIds) {
  if (clipIds.empty()) return base::Fail(invalid("no clips"));
  auto idx = clipIndex(p);
  // These extremes are replaced by the first clip found. The empty list was refused above, so the
  // subtraction for Len does not see them.
  int64_t begin = INT64_MAX, end = INT64_MIN;
  for (const auto& id : clipIds) {
    auto it = idx.find(id);
    if (it == idx.end()) return base::Fail(notFound("clip", id));
    begin = std::min(begin, it->second.clip->Start);
    end = std::max(end, project::End(*it->second.clip));
  }
  std::unordered_set<std::string_view> wanted(clipIds.begin(), clipIds.end());
  ClipCopy out;
  out.Len = end - begin;
  for (const auto& t : p.Tracks) {
    SnapTrack* st = nullptr;
    for (const auto& c : t.Clips) {
      if (!wanted.contains(c.ID)) continue;
      auto [copy, ok] = pasteable(c);
      if (!ok) continue;
      // The entry is made at the first clip taken, so tracks that give nothing are left out and
      // Tracks stays null if none gives any. The pointer into the vector holds because the next
      // emplace_back happens only for another track, which starts again from null.
      if (!st) {
        if (!out.Tracks) out.Tracks.emplace();
        st = &out.Tracks->emplace_back(SnapTrack{t.ID, {}});
      }
      copy.Start -= begin;
      st->Clips.push_back(std::move(copy));
    }
  }
  return out;
}

// ClearRange

std::string_view ClearRange::Type() const { return "ClearRange"; }
// Only a command without a seed draws one. Drawing a fresh seed for a command read back from the
// log would give its clips other ids than before.
void ClearRange::prepare(IDSource& ids) {
  if (Seed.empty()) Seed = ids.New();
}
TouchSet ClearRange::touches(const Project&) const {
  TouchSet s;
  for (const auto& id : TrackIDs) s.track(id);
  return s;
}
Status ClearRange::check(const Project& p, const Actor& actor) {
  if (auto st = requireUser(actor, "clearing a selection"); !st) return st;
  if (auto st = checkRange(Start, End); !st) return st;
  return checkTracks(p, TrackIDs);
}
Result<std::vector<Region>> ClearRange::apply(Project& p, const Actor&) {
  const project::TimeMap tm = timeMap(p);
  idSeq seq(Seed);
  std::vector<Region> out;
  for (const auto& id : TrackIDs) {
    project::Track* t = trackOf(p, id);
    if (!t) return base::Fail(notFound("track", id));
    // One id is taken per track whether or not the clearing uses it, so ids depend only on the
    // seed and the position in the list: the third track is handed seed.3.
    clearRange(*t, Start, End, seq.next(), tm);
    out.push_back(Region{id, Start, End});
  }
  return out;
}

// MoveRange

std::string_view MoveRange::Type() const { return "MoveRange"; }
void MoveRange::prepare(IDSource& ids) {
  if (Seed.empty()) Seed = ids.New();
}
// Source tracks are reported even when Copy leaves them alone. An empty ToTrackIDs adds nothing,
// as the sources are then the destinations.
TouchSet MoveRange::touches(const Project&) const {
  TouchSet s;
  for (const auto& id : TrackIDs) s.track(id);
  for (const auto& id : ToTrackIDs) s.track(id);
  return s;
}
Status MoveRange::check(const Project& p, const Actor& actor) {
  if (auto st = requireUser(actor, "moving a selection"); !st) return st;
  if (auto st = checkRange(Start, End); !st) return st;
  // Both ends are tested, since Start + Delta can fit while End + Delta does not. A selection
  // starting at 960 moved by -1200 would begin at -240 and is refused.
  auto to = tickSum(Start, Delta);
  if (!to) return base::Fail(to.error());
  if (*to < 0) return base::Fail(invalid("the selection would start before the song"));
  if (auto e = tickSum(End, Delta); !e) return base::Fail(e.error());
  // This has to precede the loops below, which dereference the looked-up tracks without a null
  // test.
  if (auto st = checkTracks(p, TrackIDs); !st) return st;
  if (!ToTrackIDs.empty()) {
    if (ToTrackIDs.size() != TrackIDs.size())
      return base::Fail(invalid("{} destination tracks for {} tracks", ToTrackIDs.size(), TrackIDs.size()));
    if (auto st = checkTracks(p, ToTrackIDs); !st) return st;
    // Tracks pair up by position, so the first source goes to the first destination, and each pair
    // must agree in Input.
    for (size_t i = 0; i < TrackIDs.size(); ++i) {
      const project::Track* a = project::FindTrack(p, TrackIDs[i]).first;
      const project::Track* b = project::FindTrack(p, ToTrackIDs[i]).first;
      if (a->Input != b->Input)
        return base::Fail(
            invalid("{} and {} are different kinds of track", base::QuoteShort(a->Name), base::QuoteShort(b->Name)));
    }
  }
  // A pending clip refuses the whole command, for a copy as well as a move, whereas the clipboard
  // copies just pass over it.
  for (const auto& id : TrackIDs)
    for (const project::Clip* c : project::ClipsOverlapping(*project::FindTrack(p, id).first, Start, End))
      if (c->Pending) return base::Fail(invalid("clip {} only holds proposals; commit or discard them first", c->ID));
  return {};
}
// Works in three passes: take the pieces from the untouched tracks, clear the sources, then clear
// and fill the destinations. The order matters when the two spans overlap. Moving 0-960 by 480 on
// one track clears 480-1440, which would destroy half the material if it had not been taken
// already.
Result<std::vector<Region>> MoveRange::apply(Project& p, const Actor&) {
  const project::TimeMap tm = timeMap(p);
  idSeq seq(Seed);
  std::vector<std::vector<project::Clip>> pieces(TrackIDs.size());
  for (size_t i = 0; i < TrackIDs.size(); ++i) {
    project::Track* t = trackOf(p, TrackIDs[i]);
    if (!t) return base::Fail(notFound("track", TrackIDs[i]));
    for (const project::Clip* c : project::ClipsOverlapping(*t, Start, End)) {
      bool cut = false;
      project::Clip piece = trimTo(project::Clone(*c), Start, End, "", tm, &cut);
      // A clip moved whole keeps its id. A copy leaves the original in place and a cut leaves a
      // remainder behind, so in both cases the piece needs an id of its own.
      if (Copy || cut) piece.ID = seq.next();
      piece.Start += Delta;
      pieces[i].push_back(std::move(piece));
    }
  }
  std::vector<Region> out;
  if (!Copy)
    for (const auto& id : TrackIDs) {
      // No null test is needed, because the first pass has already found each of these tracks.
      clearRange(*trackOf(p, id), Start, End, seq.next(), tm);
      out.push_back(Region{id, Start, End});
    }
  for (size_t i = 0; i < TrackIDs.size(); ++i) {
    const std::string& dest = ToTrackIDs.empty() ? TrackIDs[i] : ToTrackIDs[i];
    project::Track* t = trackOf(p, dest);
    if (!t) return base::Fail(notFound("track", dest));
    // All sources were read and cleared before this loop, and destinations are distinct, so
    // clearing one cannot remove pieces inserted into another.
    clearRange(*t, Start + Delta, End + Delta, seq.next(), tm);
    for (auto& c : pieces[i]) insertClip(*t, std::move(c));
    out.push_back(Region{dest, Start + Delta, End + Delta});
  }
  return out;
}

// PasteClips

std::string_view PasteClips::Type() const { return "PasteClips"; }
void PasteClips::prepare(IDSource& ids) {
  if (Seed.empty()) Seed = ids.New();
}
TouchSet PasteClips::touches(const Project&) const {
  TouchSet s;
  for (const auto& t : Tracks) s.track(t.TrackID);
  return s;
}
Status PasteClips::check(const Project& p, const Actor& actor) {
  if (auto st = requireUser(actor, "pasting"); !st) return st;
  if (At < 0 || Len <= 0) return base::Fail(invalid("nothing to paste at {}", At));
  if (auto e = tickSum(At, Len); !e) return base::Fail(e.error());
  std::vector<std::string> ids;
  ids.reserve(Tracks.size());
  for (const auto& t : Tracks) ids.push_back(t.TrackID);
  if (auto st = checkTracks(p, ids); !st) return st;
  for (const auto& st : Tracks) {
    const project::Track* t = project::FindTrack(p, st.TrackID).first;
    const bool audioTrack = t->Input == "audio";
    for (const auto& c : st.Clips) {
      // Apply clears just the pasted span, so a clip reaching past it would land on material that
      // was not cleared. With Len 1920, a clip 1440+480 fits exactly and 1440+481 is refused.
      if (c.Start < 0 || c.Len <= 0 || base::EndsAfter(c.Start, c.Len, Len))
        return base::Fail(invalid("a pasted clip ({}+{}) is outside the copied span ({})", c.Start, c.Len, Len));
      // A clip counts as audio by having an AudioRef, and its kind must match the track's.
      const bool audio = !c.AudioRef.empty();
      if (audio != audioTrack)
        return base::Fail(invalid("{} clips can't go on {} (a {} track)", audio ? "audio" : "MIDI",
                                  base::QuoteShort(t->Name), audioTrack ? "audio" : "MIDI"));
      // The clips arrive in the command itself, so the audio they name may belong to another
      // project.
      if (audio && !p.Assets.contains(c.AudioRef)) return base::Fail(invalid("the copied audio isn't in this project"));
    }
  }
  return {};
}
Result<std::vector<Region>> PasteClips::apply(Project& p, const Actor&) {
  const project::TimeMap tm = timeMap(p);
  idSeq seq(Seed);
  std::vector<Region> out;
  for (const auto& st : Tracks) {
    project::Track* t = trackOf(p, st.TrackID);
    if (!t) return base::Fail(notFound("track", st.TrackID));
    // The whole span is cleared, including gaps between the pasted clips: Len 1920 at 3840 empties
    // 3840-5760 on each listed track.
    clearRange(*t, At, At + Len, seq.next(), tm);
    for (const auto& c : st.Clips) {
      project::Clip piece = pasteable(c).first;
      // A new id each time lets the same clipboard be pasted repeatedly, or next to its source,
      // without two clips sharing an id.
      piece.ID = seq.next();
      piece.Start += At;
      insertClip(*t, std::move(piece));
    }
    out.push_back(Region{st.TrackID, At, At + Len});
  }
  return out;
}

// DeleteClips

std::string_view DeleteClips::Type() const { return "DeleteClips"; }
// Deleting makes no clips, so there is no seed to draw.
void DeleteClips::prepare(IDSource&) {}
// Unknown ids are passed over here because this method has no way to fail; check is what reports
// them.
TouchSet DeleteClips::touches(const Project& p) const {
  auto idx = clipIndex(p);
  TouchSet s;
  for (const auto& id : ClipIDs)
    if (auto it = idx.find(id); it != idx.end()) s.track(it->second.track->ID);
  return s;
}
Status DeleteClips::check(const Project& p, const Actor& actor) {
  if (ClipIDs.empty()) return base::Fail(invalid("no clips"));
  auto idx = clipIndex(p);
  for (const auto& id : ClipIDs) {
    auto it = idx.find(id);
    if (it == idx.end()) return base::Fail(notFound("clip", id));
    // Permission is decided clip by clip for the actor, and one refusal stops the command before
    // anything is deleted.
    if (auto st = guardClip(actor, *it->second.clip); !st) return st;
  }
  return {};
}
Result<std::vector<Region>> DeleteClips::apply(Project& p, const Actor&) {
  std::vector<Region> out;
  // Regions are collected before the erase, while start and end can still be read. The block then
  // ends the index, whose pointers would dangle once the clips move; gone holds its own copies of
  // the ids.
  std::unordered_set<std::string> gone;
  {
    auto idx = clipIndex(p);
    for (const auto& id : ClipIDs) {
      auto it = idx.find(id);
      // An id listed twice yields one region.
      if (it == idx.end() || gone.contains(id)) continue;
      gone.insert(id);
      out.push_back(Region{it->second.track->ID, it->second.clip->Start, project::End(*it->second.clip)});
    }
  }
  for (auto& t : p.Tracks)
    std::erase_if(t.Clips, [&](const project::Clip& c) { return gone.contains(c.ID); });
  return out;
}

// The pointer argument only selects the overload and is not read. The record is built on the first
// call and shared afterwards.
const json::Record<SnapTrack>& JsonRecord(const SnapTrack*) {
  static const json::Record<SnapTrack> r("commands.SnapTrack", {
      json::F<&SnapTrack::TrackID>("trackId"),
      json::F<&SnapTrack::Clips>("clips"),
  });
  return r;
}
const json::Record<ClipCopy>& JsonRecord(const ClipCopy*) {
  static const json::Record<ClipCopy> r("commands.ClipCopy", {
      json::F<&ClipCopy::Len>("len"),
      json::F<&ClipCopy::Tracks>("tracks"),
  });
  return r;
}
const json::Record<ClearRange>& JsonRecord(const ClearRange*) {
  static const json::Record<ClearRange> r("commands.ClearRange", {
      json::F<&ClearRange::TrackIDs>("trackIds"),
      json::F<&ClearRange::Start>("start"),
      json::F<&ClearRange::End>("end"),
      json::F<&ClearRange::Seed>("seed", json::OmitEmpty),
  });
  return r;
}
// Renaming a key here would leave commands already written to a log unreadable under the new name.
const json::Record<MoveRange>& JsonRecord(const MoveRange*) {
  static const json::Record<MoveRange> r("commands.MoveRange", {
      json::F<&MoveRange::TrackIDs>("trackIds"),
      json::F<&MoveRange::ToTrackIDs>("toTrackIds", json::OmitEmpty),
      json::F<&MoveRange::Start>("start"),
      json::F<&MoveRange::End>("end"),
      json::F<&MoveRange::Delta>("delta"),
      json::F<&MoveRange::Copy>("copy", json::OmitEmpty),
      json::F<&MoveRange::Seed>("seed", json::OmitEmpty),
  });
  return r;
}
const json::Record<PasteClips>& JsonRecord(const PasteClips*) {
  static const json::Record<PasteClips> r("commands.PasteClips", {
      json::F<&PasteClips::At>("at"),
      json::F<&PasteClips::Len>("len"),
      json::F<&PasteClips::Tracks>("tracks"),
      json::F<&PasteClips::Seed>("seed", json::OmitEmpty),
  });
  return r;
}
const json::Record<DeleteClips>& JsonRecord(const DeleteClips*) {
  static const json::Record<DeleteClips> r("commands.DeleteClips", {json::F<&DeleteClips::ClipIDs>("clipIds")});
  return r;
}

std::unique_ptr<Command> NewClearRange() { return std::make_unique<ClearRange>(); }
std::unique_ptr<Command> NewMoveRange() { return std::make_unique<MoveRange>(); }
std::unique_ptr<Command> NewPasteClips() { return std::make_unique<PasteClips>(); }
std::unique_ptr<Command> NewDeleteClips() { return std::make_unique<DeleteClips>(); }

}  // namespace marbulon::commands
