// Edits of clips in place and copies: quantize, transpose, gain and pitch,
// the track input, duplication and vocal tuning.
#include <algorithm>
#include <cmath>

#include "internal/base/format.h"
#include "internal/commands/clip_helpers.h"
#include "internal/commands/clip_kinds.h"
#include "internal/commands/shared.h"
#include "internal/project/clone.h"
#include "internal/project/lookup.h"
#include "internal/project/ops.h"

namespace marbulon::commands {

namespace {

// The largest grid in ticks that check accepts. Its lower bound of 1 matters as well: apply takes
// a remainder by Grid, which must not be 0.
constexpr int64_t kMaxGrid = 3840;

// Collects the track of every listed clip; commands on a single clip pass a list of one.
TouchSet holdersOf(const Project& p, const std::vector<std::string>& clipIds) {
  TouchSet s;
  for (const auto& id : clipIds) s.track(trackOfClip(p, id));
  return s;
}

// None of the edits that use this change a clip's start or length, so the span is the same before
// and after the edit.
Region clipRegion(const project::Track& t, const project::Clip& c) { return Region{t.ID, c.Start, project::End(c)}; }

}  // namespace

// Quantize

std::string_view Quantize::Type() const { return "Quantize"; }
void Quantize::prepare(IDSource&) {}
TouchSet Quantize::touches(const Project& p) const { return holdersOf(p, ClipIDs); }
Status Quantize::check(const Project& p, const Actor& actor) {
  if (ClipIDs.empty()) return base::Fail(invalid("no clips to quantize"));
  if (Grid < 1 || Grid > kMaxGrid) return base::Fail(invalid("grid {} ticks out of range (1-{})", Grid, kMaxGrid));
  // Written as a negated range so that NaN, which fails every comparison, is refused too.
  if (!(Strength >= 0 && Strength <= 1))
    return base::Fail(invalid("strength {} out of range 0-1", base::FormatG(Strength)));
  int midi = 0;
  for (const auto& id : ClipIDs) {
    auto ref = lookupClip(p, id);
    if (!ref) return base::Fail(ref.error());
    if (auto st = guardClip(actor, *ref->clip); !st) return st;
    // Audio and pending clips may be in the list and are passed over by apply, but at least one
    // clip must be left to work on. guardClip has already been asked for the skipped ones as well,
    // so a protected audio clip still stops the command.
    if (ref->clip->AudioRef.empty() && !ref->clip->Pending) ++midi;
  }
  if (midi == 0) return base::Fail(invalid("none of the clips contain MIDI notes to quantize"));
  return {};
}
Result<std::vector<Region>> Quantize::apply(Project& p, const Actor&) {
  // A strength of 0 stands for full strength, which fits the JSON record, where 0 is left out.
  const double strength = Strength == 0 ? 1 : Strength;
  std::vector<Region> out;
  for (const auto& id : ClipIDs) {
    auto ref = lookupClip(p, id);
    if (!ref) return base::Fail(ref.error());
    project::Clip& c = *ref->clip;
    if (!c.AudioRef.empty() || c.Pending) continue;
    // An empty or reversed range, such as both ticks at 0, selects every note.
    const bool all = StartTick >= EndTick;
    std::vector<project::Note> keep, sel;
    for (const auto& n : c.Notes) {
      // The range is in song ticks and excludes its end: in a clip starting at 1920, a note at
      // tick 240 lies at 2160 and is not part of the range 1920-2160.
      const int64_t song = c.Start + n.Tick;
      if (all || (song >= StartTick && song < EndTick)) sel.push_back(n);
      else keep.push_back(n);
    }
    // The grid counts from song tick 0, not from the clip start.
    const int64_t o = c.Start % Grid;
    for (auto& n : sel) n.Tick += o;
    std::vector<project::Note> q = project::Quantize(sel, Grid, o + c.Len, strength);
    for (auto& n : q) {
      // The nearest grid line can lie before the clip: with a start of 580 and a grid of 480, a
      // note at tick 0 is handed over as 100, snaps to 0 and would come back as -100, so it is
      // held at 0.
      n.Tick = std::max<int64_t>(0, n.Tick - o);
      // Cuts the note at the end of the clip but leaves it at least one tick long.
      n.Dur = std::min(n.Dur, c.Len - n.Tick);
      if (n.Dur <= 0) n.Dur = 1;
      keep.push_back(std::move(n));
    }
    // The untouched notes come first in keep and the quantized ones after them, so the list has to
    // be sorted again.
    project::SortNotes(keep);
    c.Notes = std::move(keep);
    out.push_back(clipRegion(*ref->track, c));
  }
  return out;
}

// Transpose

std::string_view Transpose::Type() const { return "Transpose"; }
void Transpose::prepare(IDSource&) {}
TouchSet Transpose::touches(const Project& p) const { return holdersOf(p, ClipIDs); }
Status Transpose::check(const Project& p, const Actor& actor) {
  // The negated comparison also refuses NaN, which would otherwise get past a plain test for more
  // than 24.
  if (ClipIDs.empty() || Semitones == 0 || !(std::fabs(Semitones) <= 24))
    return base::Fail(invalid("transpose by {} semitones on {} clips is not valid", base::FormatG(Semitones),
                              ClipIDs.size()));
  for (const auto& id : ClipIDs) {
    auto ref = lookupClip(p, id);
    if (!ref) return base::Fail(ref.error());
    const project::Clip& c = *ref->clip;
    if (auto st = guardClip(actor, c); !st) return st;
    if (!c.AudioRef.empty()) continue;
    // Audio clips were passed over above and may shift by fractions. Here a fraction would be lost
    // in the cast to a whole number, so it is refused instead.
    if (std::trunc(Semitones) != Semitones) return base::Fail(invalid("MIDI clips transpose in whole semitones"));
    const auto by = static_cast<int64_t>(Semitones);
    // All clips are tested before apply changes any of them, so one note out of range stops the
    // whole command: pitch 120 raised by 12 gives 132 and is refused.
    for (const auto& n : c.Notes)
      if (n.Pitch + by < 0 || n.Pitch + by > 127)
        return base::Fail(invalid("transposing clip {} would push a note out of the MIDI range", c.ID));
  }
  return {};
}
Result<std::vector<Region>> Transpose::apply(Project& p, const Actor&) {
  std::vector<Region> out;
  for (const auto& id : ClipIDs) {
    auto ref = lookupClip(p, id);
    if (!ref) return base::Fail(ref.error());
    project::Clip& c = *ref->clip;
    if (!c.AudioRef.empty()) {
      // Adds to the pitch already set and rounds to hundredths of a semitone, so repeated
      // transposing does not pile up floating-point residue: 0.1 + 0.2 is stored as 0.3.
      c.Pitch = std::round((c.Pitch + Semitones) * 100) / 100;
    } else {
      const auto by = static_cast<int64_t>(Semitones);
      for (auto& n : c.Notes) n.Pitch += by;
    }
    out.push_back(clipRegion(*ref->track, c));
  }
  return out;
}

// SetClipProps

std::string_view SetClipProps::Type() const { return "SetClipProps"; }
void SetClipProps::prepare(IDSource&) {}
TouchSet SetClipProps::touches(const Project& p) const { return holdersOf(p, {ClipID}); }
Status SetClipProps::check(const Project& p, const Actor& actor) {
  auto ref = lookupClip(p, ClipID);
  if (!ref) return base::Fail(ref.error());
  if (ref->clip->AudioRef.empty())
    return base::Fail(invalid("gain and pitch apply to audio clips; use velocity or Transpose for MIDI"));
  return guardClip(actor, *ref->clip);
}
Result<std::vector<Region>> SetClipProps::apply(Project& p, const Actor&) {
  auto ref = lookupClip(p, ClipID);
  if (!ref) return base::Fail(ref.error());
  // The two values are independent. An absent one leaves the clip's value alone, while a given 0
  // is written. Pitch is set outright here, whereas Transpose adds to it.
  if (GainDB) ref->clip->GainDB = *GainDB;
  if (Pitch) ref->clip->Pitch = *Pitch;
  return std::vector<Region>{clipRegion(*ref->track, *ref->clip)};
}

// SetTrackInput

std::string_view SetTrackInput::Type() const { return "SetTrackInput"; }
void SetTrackInput::prepare(IDSource&) {}
TouchSet SetTrackInput::touches(const Project&) const {
  TouchSet s;
  s.track(TrackID);
  return s;
}
Status SetTrackInput::check(const Project& p, const Actor&) {
  auto [t, _] = project::FindTrack(p, TrackID);
  if (!t) return base::Fail(notFound("track", TrackID));
  // A bus keeps its kind: it cannot be given another input here, and the next test keeps an
  // ordinary track from being turned into a bus.
  if (t->Input == project::InputBus) return base::Fail(invalid("track {} is a bus", base::QuoteShort(t->Name)));
  if (Input != project::InputMIDI && Input != project::InputAudio)
    return base::Fail(invalid("input must be \"\" (MIDI) or \"audio\""));
  return {};
}
Result<std::vector<Region>> SetTrackInput::apply(Project& p, const Actor&) {
  auto [t, _] = project::FindTrack(p, TrackID);
  if (!t) return base::Fail(notFound("track", TrackID));
  t->Input = Input;
  return trackRegion(TrackID);
}

// DuplicateClip

std::string_view DuplicateClip::Type() const { return "DuplicateClip"; }
void DuplicateClip::prepare(IDSource& ids) {
  // An id that is already there is kept, so a command prepared once creates the copy under the
  // same id whenever it is applied.
  if (NewClipID.empty()) NewClipID = ids.New();
}
TouchSet DuplicateClip::touches(const Project& p) const {
  TouchSet s;
  // Only the receiving track is listed, because the source clip is read and not changed.
  s.track(ToTrackID.empty() ? trackOfClip(p, ClipID) : ToTrackID);
  return s;
}
Status DuplicateClip::check(const Project& p, const Actor& actor) {
  auto ref = lookupClip(p, ClipID);
  if (!ref) return base::Fail(ref.error());
  if (actor.IsAI())
    return base::Fail(Error::Typed(ProtectedError{ClipID, actor, "duplicating clips is reserved for the user"}));
  const project::Track* dest = ref->track;
  if (!ToTrackID.empty()) {
    dest = project::FindTrack(p, ToTrackID).first;
    if (!dest) return base::Fail(notFound("track", ToTrackID));
  }
  if (Start < 0) return base::Fail(invalid("start {} is negative", Start));
  // No clip is exempt, unlike in MoveClip, because the original stays: a clip at 0-1920 cannot be
  // copied to 960 on its own track.
  return checkNoOverlap(*dest, "", Start, spanEnd(Start, ref->clip->Len));
}
Result<std::vector<Region>> DuplicateClip::apply(Project& p, const Actor&) {
  auto ref = lookupClip(p, ClipID);
  if (!ref) return base::Fail(ref.error());
  project::Track* dest = ToTrackID.empty() ? ref->track : project::FindTrack(p, ToTrackID).first;
  if (!dest) return base::Fail(notFound("track", ToTrackID));
  project::Clip copy = project::Clone(*ref->clip);
  copy.ID = NewClipID;
  copy.Start = Start;
  // The copy starts as an ordinary clip of its own, without the original's staged variants or
  // pending state.
  copy.Variants.clear();
  copy.Pending = false;
  // Built before insertClip takes the copy. ref->clip is not used after that call either, since
  // inserting into the same track can move its clips in memory.
  std::vector<Region> out{Region{dest->ID, Start, project::End(copy)}};
  insertClip(*dest, std::move(copy));
  return out;
}

// SetTune

std::string_view SetTune::Type() const { return "SetTune"; }
void SetTune::prepare(IDSource&) {}
TouchSet SetTune::touches(const Project& p) const { return holdersOf(p, {ClipID}); }
Status SetTune::check(const Project& p, const Actor& actor) {
  auto ref = lookupClip(p, ClipID);
  if (!ref) return base::Fail(ref.error());
  const project::Clip& c = *ref->clip;
  if (c.AudioRef.empty()) return base::Fail(invalid("pitch editing works on audio clips"));
  // Tuning edits sit on top of the recording, so only the lock keeps the AI off.
  if (actor.IsAI() && c.Locked) return base::Fail(Error::Typed(ProtectedError{c.ID, actor, "clip is locked"}));
  return {};
}
Result<std::vector<Region>> SetTune::apply(Project& p, const Actor&) {
  auto ref = lookupClip(p, ClipID);
  if (!ref) return base::Fail(ref.error());
  project::Clip& c = *ref->clip;
  // Absent and empty notes count the same here; if there are no sounds either, the tuning is
  // removed altogether.
  const bool anyNotes = Notes && !Notes->empty();
  if (!anyNotes && Sounds.empty()) {
    c.Tune.reset();
  } else {
    auto byStart = [](const project::TuneNote& a, const project::TuneNote& b) { return a.Start < b.Start; };
    // A new Tune replaces the old one whole, so sounds missing from the command are dropped and
    // not merged. Notes are stored as given, which keeps absent and empty apart.
    project::Tune t;
    t.Notes = Notes;
    // Both lists are stored in order of start, and the stable sort keeps entries with equal starts
    // in the order of the body.
    if (t.Notes) std::stable_sort(t.Notes->begin(), t.Notes->end(), byStart);
    t.Sounds = Sounds;
    std::stable_sort(t.Sounds.begin(), t.Sounds.end(), byStart);
    c.Tune = std::move(t);
  }
  return std::vector<Region>{clipRegion(*ref->track, c)};
}

// Bodies.

const json::Record<Quantize>& JsonRecord(const Quantize*) {
  // The optional fields are left out when 0, and apply reads those zeros as full strength and the
  // whole clip.
  static const json::Record<Quantize> r("commands.Quantize", {
      json::F<&Quantize::ClipIDs>("clipIds"),
      json::F<&Quantize::Grid>("grid"),
      json::F<&Quantize::Strength>("strength", json::OmitEmpty),
      json::F<&Quantize::StartTick>("startTick", json::OmitEmpty),
      json::F<&Quantize::EndTick>("endTick", json::OmitEmpty),
  });
  return r;
}
const json::Record<Transpose>& JsonRecord(const Transpose*) {
  static const json::Record<Transpose> r("commands.Transpose", {
      json::F<&Transpose::ClipIDs>("clipIds"),
      json::F<&Transpose::Semitones>("semitones"),
  });
  return r;
}
const json::Record<SetClipProps>& JsonRecord(const SetClipProps*) {
  // gainDb and pitch are left out only when absent, so a 0 survives writing and reading and still
  // resets the value.
  static const json::Record<SetClipProps> r("commands.SetClipProps", {
      json::F<&SetClipProps::ClipID>("clipId"),
      json::F<&SetClipProps::GainDB>("gainDb", json::OmitAbsent),
      json::F<&SetClipProps::Pitch>("pitch", json::OmitAbsent),
  });
  return r;
}
const json::Record<SetTrackInput>& JsonRecord(const SetTrackInput*) {
  static const json::Record<SetTrackInput> r("commands.SetTrackInput", {
      json::F<&SetTrackInput::TrackID>("trackId"),
      json::F<&SetTrackInput::Input>("input"),
  });
  return r;
}
const json::Record<DuplicateClip>& JsonRecord(const DuplicateClip*) {
  // newClipId is left out until it is set; after prepare it is written with the command, so a body
  // read back names the same copy.
  static const json::Record<DuplicateClip> r("commands.DuplicateClip", {
      json::F<&DuplicateClip::ClipID>("clipId"),
      json::F<&DuplicateClip::Start>("start"),
      json::F<&DuplicateClip::ToTrackID>("toTrackId", json::OmitEmpty),
      json::F<&DuplicateClip::NewClipID>("newClipId", json::OmitEmpty),
  });
  return r;
}
const json::Record<SetTune>& JsonRecord(const SetTune*) {
  // notes has no omit option, unlike sounds, so its key is not dropped for being empty.
  static const json::Record<SetTune> r("commands.SetTune", {
      json::F<&SetTune::ClipID>("clipId"),
      json::F<&SetTune::Notes>("notes"),
      json::F<&SetTune::Sounds>("sounds", json::OmitEmpty),
  });
  return r;
}

// As with the other commands, these come with default fields, and check refuses several of them as
// they are, such as a Quantize without clips.
std::unique_ptr<Command> NewQuantize() { return std::make_unique<Quantize>(); }
std::unique_ptr<Command> NewTranspose() { return std::make_unique<Transpose>(); }
std::unique_ptr<Command> NewSetClipProps() { return std::make_unique<SetClipProps>(); }
std::unique_ptr<Command> NewSetTrackInput() { return std::make_unique<SetTrackInput>(); }
std::unique_ptr<Command> NewDuplicateClip() { return std::make_unique<DuplicateClip>(); }
std::unique_ptr<Command> NewSetTune() { return std::make_unique<SetTune>(); }

}  // namespace marbulon::commands
