// The song-level kinds.
#include <algorithm>
#include <cmath>

#include "internal/base/format.h"
#include "internal/base/text.h"
#include "internal/commands/lists.h"
#include "internal/commands/shared.h"
#include "internal/commands/song_kinds.h"
#include "internal/project/lookup.h"
#include "internal/project/ops.h"
#include "internal/project/validate.h"
#include "internal/theory/chord.h"

namespace marbulon::commands {

namespace {

// Matches the exact tick; an event that merely is in force there does not count.
template <class T>
bool hasTick(const std::vector<T>& events, int64_t tick) {
  return std::any_of(events.begin(), events.end(), [&](const T& e) { return e.Tick == tick; });
}
// An absent map counts as having no events.
template <class T>
bool hasTick(const std::optional<std::vector<T>>& events, int64_t tick) {
  return events && hasTick(*events, tick);
}

TouchSet sectionsOnly() {
  TouchSet s;
  s.sections = true;
  return s;
}

std::vector<Region> span(int64_t a, int64_t b) { return {Region{"", a, b}}; }

}  // namespace

// Ranges may touch but not overlap. Next to a section 0-3840, the range 3840-7680 passes because
// 3840 < 3840 is false, while 3000-5000 is refused.
Status checkSectionRange(const Project& p, std::string_view except, int64_t start, int64_t end) {
  if (start < 0 || start >= end) return base::Fail(invalid("section range {}-{} is empty or negative", start, end));
  for (const auto& s : p.Sections) {
    // The section being resized must not collide with its own old range. An empty id excuses
    // nothing, so a new section is compared with the whole list.
    if (s.ID == except && !except.empty()) continue;
    if (s.StartTick < end && start < s.EndTick)
      return base::Fail(invalid("section range {}-{} overlaps section {}", start, end, base::QuoteShort(s.Name)));
  }
  return {};
}

// SetTempo

std::string_view SetTempo::Type() const { return "SetTempo"; }
void SetTempo::prepare(IDSource&) {}
// The set has to name each part that apply writes, since capture copies just the named parts and a
// change outside them could not be undone.
TouchSet SetTempo::touches(const Project&) const {
  TouchSet s;
  s.tempo = true;
  return s;
}
Status SetTempo::check(const Project& p, const Actor&) {
  if (Tick < 0) return base::Fail(invalid("tempo tick {} is negative", Tick));
  if (Remove) {
    // The event at tick 0 gives the tempo of the start of the song, so it can be changed but not
    // taken away.
    if (Tick == 0) return base::Fail(invalid("cannot remove the initial tempo"));
    if (!hasTick(p.TempoMap, Tick)) return base::Fail(notFound("tempo event at tick", itoa(Tick)));
    return {};
  }
  // Written as a negated range so that NaN, which fails both comparisons, is refused too.
  if (!(BPM >= 20 && BPM <= 999)) return base::Fail(invalid("bpm {} out of range 20-999", base::FormatG(BPM)));
  if (From) {
    // Neither may the first event move away nor another one move onto tick 0. Changing the tempo
    // at 0 is done without From.
    if (*From == 0 || Tick == 0) return base::Fail(invalid("the initial tempo stays at the start"));
    if (!hasTick(p.TempoMap, *From)) return base::Fail(notFound("tempo event at tick", itoa(*From)));
  }
  return {};
}
Result<std::vector<Region>> SetTempo::apply(Project& p, const Actor&) {
  // An absent map is edited as an empty list and is present once the result is stored.
  auto list = p.TempoMap.value_or(std::vector<project::TempoEvent>{});
  // A move is a removal at the old tick followed by a write at the new one. From 960 with Tick
  // 1920 drops the event at 960, then sets 1920. The event passed here serves to carry the tick to
  // remove. When both ticks are equal, this step is skipped and the event is edited in place.
  if (From && *From != Tick) list = upsert(std::move(list), project::TempoEvent{*From, 0, false}, true, tickOfTempo);
  p.TempoMap = upsert(std::move(list), project::TempoEvent{Tick, BPM, Ramp}, Remove, tickOfTempo);
  return global(Tick);
}

// SetMeter

std::string_view SetMeter::Type() const { return "SetMeter"; }
void SetMeter::prepare(IDSource&) {}
TouchSet SetMeter::touches(const Project&) const {
  TouchSet s;
  s.meter = true;
  return s;
}
Status SetMeter::check(const Project& p, const Actor&) {
  if (Tick < 0) return base::Fail(invalid("meter tick {} is negative", Tick));
  if (Remove) {
    // Bars are counted from the start, so a meter has to remain at tick 0.
    if (Tick == 0) return base::Fail(invalid("cannot remove the initial meter"));
    if (!hasTick(p.MeterMap, Tick)) return base::Fail(notFound("meter event at tick", itoa(Tick)));
  }
  // The numerator, denominator and bar-line rules are the validation's.
  return {};
}
// One call covers setting and removing, chosen by the Remove flag. A meter change shifts the bar
// lines after it, so the region reported runs to the end of the song.
Result<std::vector<Region>> SetMeter::apply(Project& p, const Actor&) {
  p.MeterMap = upsert(p.MeterMap.value_or(std::vector<project::MeterEvent>{}), project::MeterEvent{Tick, Num, Den},
                      Remove, tickOfMeter);
  return global(Tick);
}

// SetKey

std::string_view SetKey::Type() const { return "SetKey"; }
void SetKey::prepare(IDSource&) {}
TouchSet SetKey::touches(const Project&) const {
  TouchSet s;
  s.keys = true;
  return s;
}
Status SetKey::check(const Project& p, const Actor&) {
  // A removal is settled by the tick alone, so tonic and mode may be left empty.
  if (Remove) {
    if (!hasTick(p.Keys, Tick)) return base::Fail(notFound("key event at tick", itoa(Tick)));
    return {};
  }
  if (From) {
    // From 0 with Tick 0 passes, as that edits the first key without moving it.
    if (*From == 0 && Tick != 0) return base::Fail(invalid("the song's first key stays at the start"));
    if (!hasTick(p.Keys, *From)) return base::Fail(notFound("key event at tick", itoa(*From)));
  }
  if (!project::ValidTonic(Tonic)) return base::Fail(invalid("invalid tonic {}", base::QuoteShort(Tonic)));
  if (!project::ValidMode(Mode)) return base::Fail(invalid("invalid mode {}", base::QuoteShort(Mode)));
  return {};
}
Result<std::vector<Region>> SetKey::apply(Project& p, const Actor&) {
  // A key someone typed in is the user's, whoever submitted it.
  const std::string source = Source.empty() ? std::string(project::SourceUser) : Source;
  int64_t from = Tick;
  auto list = p.Keys;
  if (From && *From != Tick) {
    list = upsert(std::move(list), project::KeyEvent{*From, "", "", ""}, true, tickOfKey);
    // The stretch between the old and the new tick changes key as well, so the region starts at
    // the earlier one. Moving a key from 3840 to 7680 reports from 3840 on.
    from = std::min(*From, Tick);
  }
  p.Keys = upsert(std::move(list), project::KeyEvent{Tick, Tonic, Mode, source}, Remove, tickOfKey);
  return global(from);
}

// AddSection

std::string_view AddSection::Type() const { return "AddSection"; }
// Must run before check, which looks the id up. An id that is already set is kept, so a command
// prepared earlier creates the same section when it is applied again.
void AddSection::prepare(IDSource& ids) {
  if (ID.empty()) ID = ids.New();
}
TouchSet AddSection::touches(const Project&) const { return sectionsOnly(); }
Status AddSection::check(const Project& p, const Actor&) {
  if (base::TrimSpace(Name).empty()) return base::Fail(invalid("section name is empty"));
  // The colour is tidied in the command itself, so apply stores the trimmed lower-case form. That
  // makes check a required step before apply.
  if (auto st = checkColor(&Color); !st) return st;
  if (project::SectionByID(p, ID).first) return base::Fail(invalid("section id {} already exists", base::QuoteShort(ID)));
  return checkSectionRange(p, "", StartTick, EndTick);
}
Result<std::vector<Region>> AddSection::apply(Project& p, const Actor&) {
  p.Sections.push_back(project::Section{ID, Name, StartTick, EndTick, Color});
  // The new section is appended wherever it starts, and the sort puts it in its place.
  sortSections(p.Sections);
  return span(StartTick, EndTick);
}

// ResizeSection

std::string_view ResizeSection::Type() const { return "ResizeSection"; }
void ResizeSection::prepare(IDSource&) {}
TouchSet ResizeSection::touches(const Project&) const { return sectionsOnly(); }
Status ResizeSection::check(const Project& p, const Actor&) {
  if (!project::SectionByID(p, ID).first) return base::Fail(notFound("section", ID));
  // Passing the section's own id lets the new range overlap the old one.
  return checkSectionRange(p, ID, StartTick, EndTick);
}
Result<std::vector<Region>> ResizeSection::apply(Project& p, const Actor&) {
  auto [s, _] = project::SectionByID(p, ID);
  if (!s) return base::Fail(notFound("section", ID));
  // Taken before the ticks are overwritten, so the region covers the old and the new place. Moving
  // 0-3840 to 1920-5760 reports 0-5760.
  const int64_t a = std::min(s->StartTick, StartTick), b = std::max(s->EndTick, EndTick);
  s->StartTick = StartTick;
  s->EndTick = EndTick;
  // Sorting comes last: s points into the list and may refer to another section once the elements
  // have moved.
  sortSections(p.Sections);
  return span(a, b);
}

// RenameSection

std::string_view RenameSection::Type() const { return "RenameSection"; }
void RenameSection::prepare(IDSource&) {}
TouchSet RenameSection::touches(const Project&) const { return sectionsOnly(); }
Status RenameSection::check(const Project& p, const Actor&) {
  if (!project::SectionByID(p, ID).first) return base::Fail(notFound("section", ID));
  if (base::TrimSpace(Name).empty()) return base::Fail(invalid("section name is empty"));
  return {};
}
Result<std::vector<Region>> RenameSection::apply(Project& p, const Actor&) {
  auto [s, _] = project::SectionByID(p, ID);
  if (!s) return base::Fail(notFound("section", ID));
  s->Name = Name;
  // The name is drawn over the whole section, so its full range is reported although no tick
  // changed.
  return span(s->StartTick, s->EndTick);
}

// DeleteSection

std::string_view DeleteSection::Type() const { return "DeleteSection"; }
void DeleteSection::prepare(IDSource&) {}
TouchSet DeleteSection::touches(const Project&) const { return sectionsOnly(); }
Status DeleteSection::check(const Project& p, const Actor&) {
  if (!project::SectionByID(p, ID).first) return base::Fail(notFound("section", ID));
  return {};
}
Result<std::vector<Region>> DeleteSection::apply(Project& p, const Actor&) {
  auto [s, i] = project::SectionByID(p, ID);
  if (!s) return base::Fail(notFound("section", ID));
  // The range is copied out first, because the erase below leaves s pointing at a different
  // element or past the end.
  auto out = span(s->StartTick, s->EndTick);
  p.Sections.erase(p.Sections.begin() + i);
  return out;
}

// SetChords

std::string_view SetChords::Type() const { return "SetChords"; }
void SetChords::prepare(IDSource&) {}
TouchSet SetChords::touches(const Project&) const {
  TouchSet s;
  s.chords = true;
  return s;
}
// Walks the chords with the end of the previous one in hand, so they must come sorted and without
// overlap; gaps are allowed. In the range 0-3840, a chord at 0 lasting 1920 lets the next start at
// 1920 but not at 1900. An empty list passes and makes apply clear the range.
Status SetChords::check(const Project&, const Actor&) {
  if (StartTick < 0 || StartTick >= EndTick)
    return base::Fail(invalid("chord range {}-{} is empty or negative", StartTick, EndTick));
  int64_t running = StartTick;
  for (size_t i = 0; i < Chords.size(); ++i) {
    const auto& c = Chords[i];
    // Compare the distance to the range end so a huge dur cannot wrap.
    if (c.Tick < running || c.Dur <= 0 || c.Tick > EndTick || c.Dur > EndTick - c.Tick)
      return base::Fail(invalid("chord {} ({}) at {}+{} is out of order, overlapping, or outside the range", i,
                                c.Symbol, c.Tick, c.Dur));
    if (auto ch = theory::ParseChord(c.Symbol); !ch) return base::Fail(invalid("chord {}: {}", i, ch.error().message()));
    // Cannot overflow, since the test above has shown that the chord ends by EndTick.
    running = c.Tick + c.Dur;
  }
  return {};
}
// Cuts the range out of the old chords, then fills it with the new ones. An old chord reaching
// over both edges is split in two: at 0 lasting 3840 with the range 960-1920, it leaves a head at
// 0 lasting 960 and a tail at 1920 lasting 1920.
Result<std::vector<Region>> SetChords::apply(Project& p, const Actor& actor) {
  std::vector<project::ChordEvent> out;
  for (const auto& c : p.Chords) {
    const int64_t end = c.Tick + c.Dur;
    // A chord that just touches an edge of the range does not overlap it and is kept whole.
    if (!(StartTick < end && c.Tick < EndTick)) {
      out.push_back(c);
      continue;
    }
    if (c.Tick < StartTick) {
      project::ChordEvent head = c;
      head.Dur = StartTick - c.Tick;
      out.push_back(std::move(head));
    }
    // Not an else branch, because one chord can leave both a head and a tail.
    if (end > EndTick) {
      project::ChordEvent tail = c;
      tail.Tick = EndTick;
      tail.Dur = end - EndTick;
      out.push_back(std::move(tail));
    }
  }
  // Works on a copy, so the source filled in here goes to the project and the command keeps what
  // it was given.
  for (auto c : Chords) {
    // An AI actor cannot pass a chord off as the user's: its source is overwritten even when set.
    // For other actors just an empty source is filled in.
    if (actor.IsAI()) c.Source = std::string(project::SourceAI);
    else if (c.Source.empty()) c.Source = std::string(project::SourceUser);
    out.push_back(std::move(c));
  }
  // Tails and new chords were added in two passes, so a tail starting at EndTick stands before the
  // new chords until this sort.
  sortChords(out);
  p.Chords = std::move(out);
  return span(StartTick, EndTick);
}

// SetProjectName

std::string_view SetProjectName::Type() const { return "SetProjectName"; }
void SetProjectName::prepare(IDSource&) {}
TouchSet SetProjectName::touches(const Project&) const {
  TouchSet s;
  s.name = true;
  return s;
}
Status SetProjectName::check(const Project&, const Actor&) {
  auto n = base::TrimSpace(Name);
  // The limit counts bytes of the trimmed name, so letters of several bytes use it up faster.
  // apply trims again and stores that same text.
  if (n.empty() || n.size() > 120) return base::Fail(invalid("project name must be 1-120 characters"));
  return {};
}
Result<std::vector<Region>> SetProjectName::apply(Project& p, const Actor&) {
  p.Name = std::string(base::TrimSpace(Name));
  // The name has no place on the timeline, so no region is reported.
  return std::vector<Region>{};
}

// Bodies.

const json::Record<SetTempo>& JsonRecord(const SetTempo*) {
  // Built on the first call and shared afterwards. A removal leaves bpm at zero and so drops it
  // from the text. From is tested for absence instead, which keeps a From of 0 apart from no From.
  static const json::Record<SetTempo> r("commands.SetTempo", {
      json::F<&SetTempo::Tick>("tick"),
      json::F<&SetTempo::BPM>("bpm", json::OmitEmpty),
      json::F<&SetTempo::Ramp>("ramp", json::OmitEmpty),
      json::F<&SetTempo::Remove>("remove", json::OmitEmpty),
      json::F<&SetTempo::From>("from", json::OmitAbsent),
  });
  return r;
}
const json::Record<SetMeter>& JsonRecord(const SetMeter*) {
  static const json::Record<SetMeter> r("commands.SetMeter", {
      json::F<&SetMeter::Tick>("tick"),
      json::F<&SetMeter::Num>("num", json::OmitEmpty),
      json::F<&SetMeter::Den>("den", json::OmitEmpty),
      json::F<&SetMeter::Remove>("remove", json::OmitEmpty),
  });
  return r;
}
const json::Record<SetKey>& JsonRecord(const SetKey*) {
  // A source left out reads back as empty, which apply turns into the user's.
  static const json::Record<SetKey> r("commands.SetKey", {
      json::F<&SetKey::Tick>("tick"),
      json::F<&SetKey::Tonic>("tonic", json::OmitEmpty),
      json::F<&SetKey::Mode>("mode", json::OmitEmpty),
      json::F<&SetKey::Source>("source", json::OmitEmpty),
      json::F<&SetKey::Remove>("remove", json::OmitEmpty),
      json::F<&SetKey::From>("from", json::OmitAbsent),
  });
  return r;
}
const json::Record<AddSection>& JsonRecord(const AddSection*) {
  // The id is written out, so a command read back keeps the one prepare gave it and later commands
  // can still refer to that section.
  static const json::Record<AddSection> r("commands.AddSection", {
      json::F<&AddSection::ID>("id"),
      json::F<&AddSection::Name>("name"),
      json::F<&AddSection::StartTick>("startTick"),
      json::F<&AddSection::EndTick>("endTick"),
      json::F<&AddSection::Color>("color", json::OmitEmpty),
  });
  return r;
}
const json::Record<ResizeSection>& JsonRecord(const ResizeSection*) {
  static const json::Record<ResizeSection> r("commands.ResizeSection", {
      json::F<&ResizeSection::ID>("id"),
      json::F<&ResizeSection::StartTick>("startTick"),
      json::F<&ResizeSection::EndTick>("endTick"),
  });
  return r;
}
const json::Record<RenameSection>& JsonRecord(const RenameSection*) {
  static const json::Record<RenameSection> r("commands.RenameSection", {
      json::F<&RenameSection::ID>("id"),
      json::F<&RenameSection::Name>("name"),
  });
  return r;
}
const json::Record<DeleteSection>& JsonRecord(const DeleteSection*) {
  static const json::Record<DeleteSection> r("commands.DeleteSection", {json::F<&DeleteSection::ID>("id")});
  return r;
}
const json::Record<SetChords>& JsonRecord(const SetChords*) {
  // An empty chord list has no omit option here, as it is a meaningful request to clear the range.
  static const json::Record<SetChords> r("commands.SetChords", {
      json::F<&SetChords::StartTick>("startTick"),
      json::F<&SetChords::EndTick>("endTick"),
      json::F<&SetChords::Chords>("chords"),
  });
  return r;
}
const json::Record<SetProjectName>& JsonRecord(const SetProjectName*) {
  static const json::Record<SetProjectName> r("commands.SetProjectName", {json::F<&SetProjectName::Name>("name")});
  return r;
}

// These makers return a command with default fields behind the base pointer; its fields have to be
// filled in before prepare and check run.
std::unique_ptr<Command> NewSetTempo() { return std::make_unique<SetTempo>(); }
std::unique_ptr<Command> NewSetMeter() { return std::make_unique<SetMeter>(); }
std::unique_ptr<Command> NewSetKey() { return std::make_unique<SetKey>(); }
std::unique_ptr<Command> NewAddSection() { return std::make_unique<AddSection>(); }
std::unique_ptr<Command> NewResizeSection() { return std::make_unique<ResizeSection>(); }
std::unique_ptr<Command> NewRenameSection() { return std::make_unique<RenameSection>(); }
std::unique_ptr<Command> NewDeleteSection() { return std::make_unique<DeleteSection>(); }
std::unique_ptr<Command> NewSetChords() { return std::make_unique<SetChords>(); }
std::unique_ptr<Command> NewSetProjectName() { return std::make_unique<SetProjectName>(); }

}  // namespace marbulon::commands
