// Staging, keeping and discarding generated variants.
#include <algorithm>

#include "internal/base/format.h"
#include "internal/commands/clip_helpers.h"
#include "internal/commands/lists.h"
#include "internal/commands/shared.h"
#include "internal/commands/variant_kinds.h"
#include "internal/project/clone.h"
#include "internal/project/codec.h"
#include "internal/project/lookup.h"
#include "internal/project/ops.h"

namespace marbulon::commands {

namespace {

// Both pointers refer to objects inside the project and own nothing. The types are template
// parameters so that the same lookup yields const pointers in check and mutable ones in apply.
template <class TrackT, class ClipT>
struct SlotTarget {
  TrackT* track = nullptr;
  ClipT* clip = nullptr;
};

// The slot's track and the clip filling it exactly, or no clip for a range
// no clip overlaps.
template <class P, class TrackT = std::remove_reference_t<decltype(std::declval<P&>().Tracks[0])>,
          class ClipT = std::remove_reference_t<decltype(std::declval<TrackT&>().Clips[0])>>
Result<SlotTarget<TrackT, ClipT>> slotTarget(P& p, const project::Slot& s) {
  // The second half of the pair is not needed; a null track pointer alone means the id was not
  // found.
  auto [t, _] = project::FindTrack(p, s.TrackID);
  if (!t) return base::Fail(notFound("track", s.TrackID));
  // Ranges are half-open, so 960-960 holds no tick and is refused, as is a start of -1.
  if (s.StartTick < 0 || s.StartTick >= s.EndTick)
    return base::Fail(invalid("slot range {}-{} is empty or negative", s.StartTick, s.EndTick));
  // Exact matches are sought over the whole track first. If both loops were merged, a clip that
  // merely overlaps and comes earlier in the list would raise the error before the exact one was
  // reached.
  for (auto& c : t->Clips)
    if (c.Start == s.StartTick && project::End(c) == s.EndTick) return SlotTarget<TrackT, ClipT>{t, &c};
  // Touching edges do not count as overlap. For slot 960-1920, a clip at 0-960 fails the second
  // test (960 < 960) and is let through, while a clip at 480-1440 passes both and makes the slot
  // invalid.
  for (auto& c : t->Clips)
    if (c.Start < s.EndTick && s.StartTick < project::End(c))
      return base::Fail(invalid(
          "slot {}-{} on track {} partially overlaps clip {} ({}-{}); target the whole clip or an empty range",
          s.StartTick, s.EndTick, base::QuoteShort(t->Name), c.ID, c.Start, project::End(c)));
  // Success with a null clip means the range is free. Callers must test clip before using it.
  return SlotTarget<TrackT, ClipT>{t, nullptr};
}

std::vector<Region> slotRegion(const project::Slot& s) { return {Region{s.TrackID, s.StartTick, s.EndTick}}; }

TouchSet slotTouch(const project::Slot& s) {
  TouchSet t;
  t.track(s.TrackID);
  return t;
}

// Returns a Status, so the apply methods, which return a Result of regions, take its error() and
// wrap it again.
Status noStaged(const project::Slot& s) {
  return base::Fail(invalid("slot {}-{} has no staged variants", s.StartTick, s.EndTick));
}

}  // namespace

// StageVariants

std::string_view StageVariants::Type() const { return "StageVariants"; }
// Fills in only ids that are still empty, so ids already present in the command are kept.
// PendingClipID is set even when the slot turns out to hold a clip, because the project is not
// visible here.
void StageVariants::prepare(IDSource& ids) {
  for (auto& v : Variants)
    if (v.ID.empty()) v.ID = ids.New();
  if (PendingClipID.empty()) PendingClipID = ids.New();
}
TouchSet StageVariants::touches(const Project&) const { return slotTouch(Slot); }
// Runs the same slot lookup as apply and drops the result; only its error matters. An empty slot
// is acceptable here, unlike in the other two commands.
Status StageVariants::check(const Project& p, const Actor&) {
  if (Variants.empty()) return base::Fail(invalid("no variants to stage"));
  auto r = slotTarget(p, Slot);
  if (!r) return base::Fail(r.error());
  return {};
}
// Appends to the variants of the clip in the slot and leaves that clip's notes alone. In an empty
// slot it first creates a pending clip to hold them.
Result<std::vector<Region>> StageVariants::apply(Project& p, const Actor&) {
  auto r = slotTarget(p, Slot);
  if (!r) return base::Fail(r.error());
  project::Clip* target = r->clip;
  if (!target) {
    project::Clip pc;
    pc.ID = PendingClipID;
    pc.Start = Slot.StartTick;
    // The clip stores a length and not an end: slot 960-1920 gives Start 960 and Len 960, which a
    // later slotTarget call matches exactly.
    pc.Len = Slot.EndTick - Slot.StartTick;
    pc.Origin = project::OriginGenerated;
    pc.Pending = true;
    insertClip(*r->track, std::move(pc));
    // The local clip has been moved away, so the placed one must be looked up in the track before
    // variants can be added to it.
    target = project::ClipAt(*r->track, Slot.StartTick, Slot.EndTick);
    if (!target) return base::Fail(invalid("pending clip {} was not placed", PendingClipID));
  }
  for (const auto& v : Variants) {
    // Works on a clone so that sorting the notes changes the project's copy and leaves the
    // command's own data as it was.
    project::Variant copy = project::Clone(v);
    if (copy.Notes) project::SortNotes(*copy.Notes);
    target->Variants.push_back(std::move(copy));
  }
  return slotRegion(Slot);
}

// CommitVariant

std::string_view CommitVariant::Type() const { return "CommitVariant"; }
void CommitVariant::prepare(IDSource&) {}
TouchSet CommitVariant::touches(const Project&) const { return slotTouch(Slot); }
// The order sets which error is reported: bad slot, then nothing staged, then unknown variant. The
// guard for the actor comes last, as it needs the clip.
Status CommitVariant::check(const Project& p, const Actor& actor) {
  auto r = slotTarget(p, Slot);
  if (!r) return base::Fail(r.error());
  if (!r->clip) return noStaged(Slot);
  const auto& vs = r->clip->Variants;
  if (std::none_of(vs.begin(), vs.end(), [&](const project::Variant& v) { return v.ID == VariantID; }))
    return base::Fail(notFound("variant", VariantID));
  return guardClip(actor, *r->clip);
}
Result<std::vector<Region>> CommitVariant::apply(Project& p, const Actor&) {
  auto r = slotTarget(p, Slot);
  if (!r) return base::Fail(r.error());
  if (!r->clip) return base::Fail(noStaged(Slot).error());
  project::Clip& c = *r->clip;
  auto it = std::find_if(c.Variants.begin(), c.Variants.end(), [&](const auto& v) { return v.ID == VariantID; });
  if (it == c.Variants.end()) return base::Fail(notFound("variant", VariantID));
  // The clone must outlive the list: Variants.clear() below destroys the element the iterator
  // points to, yet the feel is read after that.
  const project::Variant v = project::Clone(*it);
  project::Provenance prov = project::Clone(v.Provenance);
  // Must run before the notes are replaced, since it asks whether the clip had any. A clip that
  // already had notes records its own id as parent, unless the variant brought a parent along; a
  // clip without notes adds none.
  if (prov.ParentClipID.empty() && !c.Notes.empty()) prov.ParentClipID = c.ID;
  // A variant without notes leaves the clip with an empty list, not with its former notes.
  c.Notes = v.Notes.value_or(std::vector<project::Note>{});
  c.Origin = project::OriginGenerated;
  c.Provenance = std::move(prov);
  // From here on the clip is an ordinary one, so a later DiscardVariants will not remove it when
  // its variants run out.
  c.Pending = false;
  c.Variants.clear();
  // Feel belongs to the track, so keeping a variant that has one affects more than this clip.
  if (v.Feel) r->track->Feel = *v.Feel;
  return slotRegion(Slot);
}

// DiscardVariants

std::string_view DiscardVariants::Type() const { return "DiscardVariants"; }
void DiscardVariants::prepare(IDSource&) {}
TouchSet DiscardVariants::touches(const Project&) const { return slotTouch(Slot); }
// A free slot and a clip without variants give the same error. With an empty VariantIDs the loop
// has nothing to verify and the command passes.
Status DiscardVariants::check(const Project& p, const Actor&) {
  auto r = slotTarget(p, Slot);
  if (!r) return base::Fail(r.error());
  if (!r->clip || r->clip->Variants.empty()) return noStaged(Slot);
  const auto& vs = r->clip->Variants;
  for (const auto& id : VariantIDs)
    if (std::none_of(vs.begin(), vs.end(), [&](const project::Variant& v) { return v.ID == id; }))
      return base::Fail(notFound("variant", id));
  return {};
}
Result<std::vector<Region>> DiscardVariants::apply(Project& p, const Actor&) {
  auto r = slotTarget(p, Slot);
  if (!r) return base::Fail(r.error());
  if (!r->clip) return base::Fail(noStaged(Slot).error());
  dropVariants(*r->clip, VariantIDs);
  // Only a clip that was created as a placeholder goes away with its last variant. A clip that is
  // not pending stays, even with no variants left.
  if (r->clip->Pending && r->clip->Variants.empty()) {
    // The id is copied because erasing moves elements within the container, which could change the
    // clip that r->clip refers to in the middle of the comparison.
    const std::string id = r->clip->ID;
    std::erase_if(r->track->Clips, [&](const project::Clip& c) { return c.ID == id; });
  }
  return slotRegion(Slot);
}

// The record is a function-local static: it is built on the first call, and the returned reference
// stays valid afterwards. The strings are the JSON keys, so renaming one changes the stored
// format.
const json::Record<StageVariants>& JsonRecord(const StageVariants*) {
  static const json::Record<StageVariants> r("commands.StageVariants", {
      json::F<&StageVariants::Slot>("slot"),
      json::F<&StageVariants::Variants>("variants"),
      json::F<&StageVariants::PendingClipID>("pendingClipId", json::OmitEmpty),
  });
  return r;
}
const json::Record<CommitVariant>& JsonRecord(const CommitVariant*) {
  static const json::Record<CommitVariant> r("commands.CommitVariant", {
      json::F<&CommitVariant::Slot>("slot"),
      json::F<&CommitVariant::VariantID>("variantId"),
  });
  return r;
}
const json::Record<DiscardVariants>& JsonRecord(const DiscardVariants*) {
  static const json::Record<DiscardVariants> r("commands.DiscardVariants", {
      json::F<&DiscardVariants::Slot>("slot"),
      json::F<&DiscardVariants::VariantIDs>("variantIds", json::OmitEmpty),
  });
  return r;
}

// Returns an empty command behind the base type; its fields are still to be filled.
std::unique_ptr<Command> NewStageVariants() { return std::make_unique<StageVariants>(); }
std::unique_ptr<Command> NewCommitVariant() { return std::make_unique<CommitVariant>(); }
std::unique_ptr<Command> NewDiscardVariants() { return std::make_unique<DiscardVariants>(); }

}  // namespace marbulon::commands
