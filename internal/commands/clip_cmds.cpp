// The kinds that change one clip at a time.
#include "internal/base/format.h"
#include "internal/commands/clip_helpers.h"
#include "internal/commands/clip_kinds.h"
#include "internal/commands/shared.h"
#include "internal/project/clone.h"
#include "internal/project/lookup.h"
#include "internal/project/ops.h"

namespace marbulon::commands {

namespace {

// Gives the one span the clip covers now, so call it while the clip is still in place and after
// any change to its start or length.
std::vector<Region> clipRegion(const std::string& track, const project::Clip& c) {
  return {Region{track, c.Start, project::End(c)}};
}

// The command names only a clip, so its track has to be looked up in the project as it stands at
// the time of the call.
TouchSet holderOf(const Project& p, const std::string& clipId) {
  TouchSet s;
  s.track(trackOfClip(p, clipId));
  return s;
}

// Applies to users and AI alike, which is why the note commands ask it before guardClip.
Status refusePending(const project::Clip& c) {
  if (c.Pending) return base::Fail(invalid("clip {} is pending; commit a variant instead", c.ID));
  return {};
}

}  // namespace

// AddClip

std::string_view AddClip::Type() const { return "AddClip"; }
// Fills in an id only when the body has none. The id is kept in the command itself, so check and
// apply see the same one and a second prepare does not change it.
void AddClip::prepare(IDSource& ids) {
  if (Clip.ID.empty()) Clip.ID = ids.New();
}
TouchSet AddClip::touches(const Project&) const {
  TouchSet s;
  s.track(TrackID);
  return s;
}
Status AddClip::check(const Project& p, const Actor& actor) {
  auto [track, _] = project::FindTrack(p, TrackID);
  if (!track) return base::Fail(notFound("track", TrackID));
  // The id is looked up in the whole project, not just in this track, because other commands find
  // a clip by its id alone.
  if (project::FindClip(p, Clip.ID).clip)
    return base::Fail(invalid("clip id {} already exists", base::QuoteShort(Clip.ID)));
  // An AI actor passes only if the clip is both marked as generated and unlocked; failing either
  // one is enough to be refused.
  if (actor.IsAI() && !(Clip.Origin == project::OriginGenerated && !Clip.Locked))
    return base::Fail(
        Error::Typed(ProtectedError{Clip.ID, actor, "AI actors may only add unlocked generated clips"}));
  return checkNoOverlap(*track, "", Clip.Start, spanEnd(Clip.Start, Clip.Len));
}
Result<std::vector<Region>> AddClip::apply(Project& p, const Actor&) {
  auto [track, _] = project::FindTrack(p, TrackID);
  if (!track) return base::Fail(notFound("track", TrackID));
  // A clone goes into the project, so the command keeps its own Clip intact for the region below
  // and for writing its body out.
  insertClip(*track, project::Clone(Clip));
  return clipRegion(TrackID, Clip);
}

// MoveClip

std::string_view MoveClip::Type() const { return "MoveClip"; }
void MoveClip::prepare(IDSource&) {}
// A move changes two tracks, the one that loses the clip and the one that gains it. ToTrackID is
// empty when the clip stays on its track.
TouchSet MoveClip::touches(const Project& p) const {
  TouchSet s;
  s.track(trackOfClip(p, ClipID), ToTrackID);
  return s;
}
Status MoveClip::check(const Project& p, const Actor& actor) {
  auto ref = lookupClip(p, ClipID);
  if (!ref) return base::Fail(ref.error());
  if (auto st = guardClip(actor, *ref->clip); !st) return st;
  // With no ToTrackID the clip stays on its own track, and apply makes the same choice.
  const project::Track* dest = ref->track;
  if (!ToTrackID.empty()) {
    dest = project::FindTrack(p, ToTrackID).first;
    if (!dest) return base::Fail(notFound("track", ToTrackID));
  }
  if (Start < 0) return base::Fail(invalid("clip start {} is negative", Start));
  // The clip's own id is passed so that its old place does not count against it: a clip at 0-1920
  // may move to 480 although the two spans overlap.
  return checkNoOverlap(*dest, ref->clip->ID, Start, spanEnd(Start, ref->clip->Len));
}
Result<std::vector<Region>> MoveClip::apply(Project& p, const Actor&) {
  auto ref = lookupClip(p, ClipID);
  if (!ref) return base::Fail(ref.error());
  project::Track* src = ref->track;
  project::Track* dest = ToTrackID.empty() ? src : project::FindTrack(p, ToTrackID).first;
  if (!dest) return base::Fail(notFound("track", ToTrackID));
  // The clip is copied out before the erase, since ref->clip points into the list that the erase
  // shifts.
  project::Clip moved = project::Clone(*ref->clip);
  const int64_t oldStart = moved.Start, oldEnd = project::End(moved);
  moved.Start = Start;
  src->Clips.erase(src->Clips.begin() + ref->index);
  // The regions are built before insertClip because moved is given away there. A clip of 960 ticks
  // going from 0 to 1920 reports 0-960 and 1920-2880, even when both lie on one track.
  std::vector<Region> out{Region{src->ID, oldStart, oldEnd}, Region{dest->ID, Start, project::End(moved)}};
  insertClip(*dest, std::move(moved));
  return out;
}

// ResizeClip

std::string_view ResizeClip::Type() const { return "ResizeClip"; }
void ResizeClip::prepare(IDSource&) {}
TouchSet ResizeClip::touches(const Project& p) const { return holderOf(p, ClipID); }
Status ResizeClip::check(const Project& p, const Actor& actor) {
  auto ref = lookupClip(p, ClipID);
  if (!ref) return base::Fail(ref.error());
  const project::Clip& c = *ref->clip;
  if (auto st = guardClip(actor, c); !st) return st;
  if (Len < 1) return base::Fail(invalid("clip length {} must be positive", Len));
  if (!c.Variants.empty())
    return base::Fail(invalid("clip {} has staged variants; commit or discard them before resizing", c.ID));
  // An absent Start leaves the left edge where it is, which differs from a Start of 0.
  const int64_t s = Start.value_or(c.Start);
  if (s < 0) return base::Fail(invalid("clip start {} is negative", s));
  if (!c.AudioRef.empty() && s < c.Start) {
    // The clip can reach back only as far as its recording does.
    project::TimeMap tm = timeMap(p);
    double d = tm.Seconds(c.Start) - tm.Seconds(s);
    // AudioOffset is how many seconds into the recording the clip begins. With an offset of 0.5,
    // reaching back 0.4 s leaves 0.1 and passes, while 0.6 s gives -0.1 and is refused. The margin
    // of a microsecond absorbs rounding in the tick and second conversions. The tick in the
    // message is where the offset would be exactly 0.
    if (c.AudioOffset - d < -0.000001)
      return base::Fail(invalid("clip {} can't start earlier: its recording starts at tick {}", c.ID,
                                tm.Tick(tm.Seconds(c.Start) - c.AudioOffset)));
  }
  return checkNoOverlap(*ref->track, c.ID, s, spanEnd(s, Len));
}
Result<std::vector<Region>> ResizeClip::apply(Project& p, const Actor&) {
  auto ref = lookupClip(p, ClipID);
  if (!ref) return base::Fail(ref.error());
  project::Clip& c = *ref->clip;
  const int64_t b = c.Start, oldEnd = project::End(c);
  const int64_t s = Start.value_or(b);
  if (s != b) {
    // Note ticks count from the clip start, so they shift the other way to stay put in the song.
    // Moving the start from 960 to 1440 gives a shift of -480: a note at tick 720 becomes 240 and
    // still sounds at song tick 1680, while one at 240 becomes -240 and is dropped, however long
    // it lasts.
    const int64_t shift = b - s;
    std::vector<project::Note> kept;
    for (auto n : c.Notes) {
      n.Tick += shift;
      if (n.Tick >= 0) kept.push_back(std::move(n));
    }
    c.Notes = std::move(kept);
    c.Pedal = project::ShiftSpans(c.Pedal, shift);
    if (!c.AudioRef.empty()) {
      project::TimeMap tm = timeMap(p);
      // The offset moves with the start, so the audio keeps its place in the song. This is the
      // same sum as in check, and the max turns the tiny negative value tolerated there into 0.
      c.AudioOffset = std::max(0.0, c.AudioOffset + tm.Seconds(s) - tm.Seconds(b));
    }
    c.Start = s;
  }
  // The length is set after the shift and before the trimming, so notes and pedal spans are
  // measured against the new start and the new end.
  c.Len = Len;
  c.Notes = truncateNotes(c.Notes, c.Len);
  c.Pedal = project::TidySpans(c.Pedal, c.Len);
  // Covers the old and the new span together, so that the parts given up are reported too:
  // 960-2880 resized to 1440-2400 reports 960-2880.
  return std::vector<Region>{Region{ref->track->ID, std::min(b, s), std::max(oldEnd, project::End(c))}};
}

// DeleteClip

std::string_view DeleteClip::Type() const { return "DeleteClip"; }
void DeleteClip::prepare(IDSource&) {}
TouchSet DeleteClip::touches(const Project& p) const { return holderOf(p, ClipID); }
Status DeleteClip::check(const Project& p, const Actor& actor) {
  auto ref = lookupClip(p, ClipID);
  if (!ref) return base::Fail(ref.error());
  return guardClip(actor, *ref->clip);
}
Result<std::vector<Region>> DeleteClip::apply(Project& p, const Actor&) {
  auto ref = lookupClip(p, ClipID);
  if (!ref) return base::Fail(ref.error());
  // Must come before the erase, after which ref->clip no longer refers to this clip.
  auto out = clipRegion(ref->track->ID, *ref->clip);
  ref->track->Clips.erase(ref->track->Clips.begin() + ref->index);
  return out;
}

// SetClipLock

std::string_view SetClipLock::Type() const { return "SetClipLock"; }
void SetClipLock::prepare(IDSource&) {}
TouchSet SetClipLock::touches(const Project& p) const { return holderOf(p, ClipID); }
Status SetClipLock::check(const Project& p, const Actor& actor) {
  auto ref = lookupClip(p, ClipID);
  if (!ref) return base::Fail(ref.error());
  // guardClip is not asked here; what counts is who acts, not the state of the clip. A missing
  // clip is reported before the actor is looked at.
  return requireUser(actor, "locking or unlocking clips");
}
Result<std::vector<Region>> SetClipLock::apply(Project& p, const Actor&) {
  auto ref = lookupClip(p, ClipID);
  if (!ref) return base::Fail(ref.error());
  ref->clip->Locked = Locked;
  return clipRegion(ref->track->ID, *ref->clip);
}

// ReplaceNotes

std::string_view ReplaceNotes::Type() const { return "ReplaceNotes"; }
void ReplaceNotes::prepare(IDSource&) {}
TouchSet ReplaceNotes::touches(const Project& p) const { return holderOf(p, ClipID); }
Status ReplaceNotes::check(const Project& p, const Actor& actor) {
  auto ref = lookupClip(p, ClipID);
  if (!ref) return base::Fail(ref.error());
  if (auto st = refusePending(*ref->clip); !st) return st;
  return guardClip(actor, *ref->clip);
}
Result<std::vector<Region>> ReplaceNotes::apply(Project& p, const Actor&) {
  auto ref = lookupClip(p, ClipID);
  if (!ref) return base::Fail(ref.error());
  const auto notes = project::Items(Notes);
  // The new list replaces the old one entirely, so an empty list clears the clip. It is sorted
  // because check puts no demand on the order in the body.
  ref->clip->Notes.assign(notes.begin(), notes.end());
  project::SortNotes(ref->clip->Notes);
  return clipRegion(ref->track->ID, *ref->clip);
}

// EditNotes

std::string_view EditNotes::Type() const { return "EditNotes"; }
void EditNotes::prepare(IDSource&) {}
TouchSet EditNotes::touches(const Project& p) const { return holderOf(p, ClipID); }
Status EditNotes::check(const Project& p, const Actor& actor) {
  auto ref = lookupClip(p, ClipID);
  if (!ref) return base::Fail(ref.error());
  if (auto st = refusePending(*ref->clip); !st) return st;
  if (auto st = guardClip(actor, *ref->clip); !st) return st;
  const auto ops = project::Items(Ops);
  // Only the shape of each op is checked here. Whether a match exists is left to apply, because an
  // earlier op in the same list can add, change or remove the note that a later one names. Ops are
  // numbered from 0 in the messages.
  for (size_t i = 0; i < ops.size(); ++i) {
    const NoteOp& op = ops[i];
    if (op.Op == "add") {
      if (!op.Note) return base::Fail(invalid("op {}: add requires note", i));
    } else if (op.Op == "update") {
      if (!op.Match || !op.Note) return base::Fail(invalid("op {}: update requires match and note", i));
    } else if (op.Op == "remove") {
      if (!op.Match) return base::Fail(invalid("op {}: remove requires match", i));
    } else {
      return base::Fail(invalid("op {}: unknown op {}", i, base::QuoteShort(op.Op)));
    }
  }
  return {};
}
Result<std::vector<Region>> EditNotes::apply(Project& p, const Actor&) {
  auto ref = lookupClip(p, ClipID);
  if (!ref) return base::Fail(ref.error());
  // The ops run on a copy that is stored only after all of them succeed, so a failed match halfway
  // leaves the clip's notes untouched.
  std::vector<project::Note> work = ref->clip->Notes;
  const auto ops = project::Items(Ops);
  for (size_t i = 0; i < ops.size(); ++i) {
    const NoteOp& op = ops[i];
    if (op.Op == "add") {
      // The dereferences here and below rely on check having refused ops without their note or
      // match.
      work.push_back(*op.Note);
      continue;
    }
    // Takes the first note with this tick and pitch, so of two equal notes one op changes just
    // one. Earlier ops count: a note added at tick 480, pitch 60 can be removed by the next op,
    // and an updated note must be matched by its new tick and pitch.
    auto it = std::find_if(work.begin(), work.end(), [&](const project::Note& n) {
      return n.Tick == op.Match->Tick && n.Pitch == op.Match->Pitch;
    });
    if (it == work.end())
      return base::Fail(invalid("op {}: no note at tick {} pitch {}", i, op.Match->Tick, op.Match->Pitch));
    if (op.Op == "remove") work.erase(it);
    else *it = *op.Note;
  }
  project::SortNotes(work);
  ref->clip->Notes = std::move(work);
  return clipRegion(ref->track->ID, *ref->clip);
}

// SetPedal

std::string_view SetPedal::Type() const { return "SetPedal"; }
void SetPedal::prepare(IDSource&) {}
TouchSet SetPedal::touches(const Project& p) const { return holderOf(p, ClipID); }
Status SetPedal::check(const Project& p, const Actor& actor) {
  auto ref = lookupClip(p, ClipID);
  if (!ref) return base::Fail(ref.error());
  const project::Clip& c = *ref->clip;
  if (!c.AudioRef.empty())
    return base::Fail(invalid("clip {} is audio: the sustain pedal is for MIDI clips", c.ID));
  // The pedal is a performance detail: only the lock keeps the AI off it.
  if (actor.IsAI() && c.Locked) return base::Fail(Error::Typed(ProtectedError{c.ID, actor, "clip is locked"}));
  return {};
}
Result<std::vector<Region>> SetPedal::apply(Project& p, const Actor&) {
  auto ref = lookupClip(p, ClipID);
  if (!ref) return base::Fail(ref.error());
  // Replaces all earlier spans. They go through TidySpans with the clip's length, as ResizeClip
  // does after a change of length.
  ref->clip->Pedal = project::TidySpans(project::Items(Pedal), ref->clip->Len);
  return clipRegion(ref->track->ID, *ref->clip);
}

// Bodies.

const json::Record<AddClip>& JsonRecord(const AddClip*) {
  // The pointer parameter only selects the overload by type and is never read. The record is built
  // once, on the first call, and shared afterwards. The quoted names are the keys of the JSON
  // body, so renaming one changes the format; the other records here work the same way.
  static const json::Record<AddClip> r("commands.AddClip", {
      json::F<&AddClip::TrackID>("trackId"),
      json::F<&AddClip::Clip>("clip"),
  });
  return r;
}
const json::Record<MoveClip>& JsonRecord(const MoveClip*) {
  // toTrackId is left out when empty, which is the case of a move within the clip's own track.
  static const json::Record<MoveClip> r("commands.MoveClip", {
      json::F<&MoveClip::ClipID>("clipId"),
      json::F<&MoveClip::Start>("start"),
      json::F<&MoveClip::ToTrackID>("toTrackId", json::OmitEmpty),
  });
  return r;
}
const json::Record<ResizeClip>& JsonRecord(const ResizeClip*) {
  // start is left out only when absent, not when 0, because 0 is a real position while absent
  // means the left edge stays.
  static const json::Record<ResizeClip> r("commands.ResizeClip", {
      json::F<&ResizeClip::ClipID>("clipId"),
      json::F<&ResizeClip::Len>("len"),
      json::F<&ResizeClip::Start>("start", json::OmitAbsent),
  });
  return r;
}
const json::Record<DeleteClip>& JsonRecord(const DeleteClip*) {
  static const json::Record<DeleteClip> r("commands.DeleteClip", {json::F<&DeleteClip::ClipID>("clipId")});
  return r;
}
const json::Record<SetClipLock>& JsonRecord(const SetClipLock*) {
  static const json::Record<SetClipLock> r("commands.SetClipLock", {
      json::F<&SetClipLock::ClipID>("clipId"),
      json::F<&SetClipLock::Locked>("locked"),
  });
  return r;
}
const json::Record<ReplaceNotes>& JsonRecord(const ReplaceNotes*) {
  static const json::Record<ReplaceNotes> r("commands.ReplaceNotes", {
      json::F<&ReplaceNotes::ClipID>("clipId"),
      json::F<&ReplaceNotes::Notes>("notes"),
  });
  return r;
}
const json::Record<NoteKey>& JsonRecord(const NoteKey*) {
  static const json::Record<NoteKey> r("commands.NoteKey", {
      json::F<&NoteKey::Tick>("tick"),
      json::F<&NoteKey::Pitch>("pitch"),
  });
  return r;
}
const json::Record<NoteOp>& JsonRecord(const NoteOp*) {
  // match and note stay absent when not given, and EditNotes::check depends on that to tell which
  // ones an op lacks.
  static const json::Record<NoteOp> r("commands.NoteOp", {
      json::F<&NoteOp::Op>("op"),
      json::F<&NoteOp::Match>("match", json::OmitAbsent),
      json::F<&NoteOp::Note>("note", json::OmitAbsent),
  });
  return r;
}
const json::Record<EditNotes>& JsonRecord(const EditNotes*) {
  static const json::Record<EditNotes> r("commands.EditNotes", {
      json::F<&EditNotes::ClipID>("clipId"),
      json::F<&EditNotes::Ops>("ops"),
  });
  return r;
}
const json::Record<SetPedal>& JsonRecord(const SetPedal*) {
  static const json::Record<SetPedal> r("commands.SetPedal", {
      json::F<&SetPedal::ClipID>("clipId"),
      json::F<&SetPedal::Pedal>("pedal"),
  });
  return r;
}

// These factories return commands with default fields; the body has to be filled in before check
// or apply can do anything useful.
std::unique_ptr<Command> NewAddClip() { return std::make_unique<AddClip>(); }
std::unique_ptr<Command> NewMoveClip() { return std::make_unique<MoveClip>(); }
std::unique_ptr<Command> NewResizeClip() { return std::make_unique<ResizeClip>(); }
std::unique_ptr<Command> NewDeleteClip() { return std::make_unique<DeleteClip>(); }
std::unique_ptr<Command> NewSetClipLock() { return std::make_unique<SetClipLock>(); }
std::unique_ptr<Command> NewReplaceNotes() { return std::make_unique<ReplaceNotes>(); }
std::unique_ptr<Command> NewEditNotes() { return std::make_unique<EditNotes>(); }
std::unique_ptr<Command> NewSetPedal() { return std::make_unique<SetPedal>(); }

}  // namespace marbulon::commands
