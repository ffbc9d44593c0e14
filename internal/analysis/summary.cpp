/*
 * Renders a project and a selected range as compact text in two parts: a header about the whole
 * song and a focus about the range. RenderContext fills in default options, settles the range,
 * then has one Renderer produce each line over the same project, time map and options. The key is
 * worked out first, because it decides the flat or sharp spelling of note names and guides chord
 * detection. The sections chosen for comparison feed both the profile lines and the closing mix
 * line, whose figures can come from a cache tied to the project's revision.
 */
#include "internal/analysis/summary.h"

#include <fmt/compile.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <iterator>
#include <cmath>
#include <optional>
#include <vector>

#include "internal/analysis/detect.h"
#include "internal/base/format.h"
#include "internal/base/num.h"
#include "internal/midi/gm.h"
#include "internal/project/ids.h"
#include "internal/project/lookup.h"
#include "internal/project/ops.h"
#include "internal/project/timemap.h"
#include "internal/theory/key.h"
#include "internal/theory/pitch.h"

namespace marbulon::analysis {

using project::Clip;
using project::Project;
using project::Section;
using project::Track;

// Fixed notation without a precision gives the shortest digits that read back as the same value:
// 120 stays "120" and 120.5 stays "120.5", with no exponent. The buffer has room for the 309
// digits of the largest double.
std::string fmtBPM(double bpm) {
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, bpm, std::chars_format::fixed);
  if (r.ec != std::errc()) return base::FormatG(bpm);
  return std::string(buf, r.ptr);
}

// Strips trailing digits and ASCII whitespace in any mix, so "Verse 2" and "Verse" share the base
// "Verse". A name made of digits alone becomes empty, and two such names therefore count as the
// same kind of section.
std::string baseName(std::string_view name) {
  size_t n = name.size();
  while (n > 0) {
    char c = name[n - 1];
    if ((c >= '0' && c <= '9') || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f')
      --n;
    else
      break;
  }
  return std::string(name.substr(0, n));
}

// Rounds before testing, so a change is reported exactly when its printed number would not be
// zero: a density change of 0.4 reads "same", not "+0%". Dynamics need at least 3 after rounding,
// so 2.6 is shown as 3 and 2.4 reads "same".
std::string formatComparison(int64_t instruments, double density, double reg, double dynamics) {
  const double d = base::RoundHalfAway(density), r = base::RoundHalfAway(reg), v = base::RoundHalfAway(dynamics);
  std::string out = d != 0 ? "density " + base::FormatSignedFixed(d, 0) + "%" : "density same";
  out += r != 0 ? ", register " + base::FormatSignedFixed(r, 0) + " semitones" : ", register same";
  out += std::abs(v) >= 3 ? ", dynamics " + base::FormatSignedFixed(v, 0) + " vel" : ", dynamics same";
  out += instruments != 0 ? fmt::format(", instruments {:+d}", instruments) : ", instruments same";
  return out;
}

namespace {

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

// Changes ASCII letters alone, whatever the locale, and leaves the bytes of multi-byte UTF-8
// characters untouched.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Both intervals are half-open: a clip ending exactly at start, or starting at end, does not
// overlap. The saturating sum keeps a clip with a huge length from wrapping to a negative end and
// dropping out of the range.
bool overlaps(const Clip& c, int64_t start, int64_t end) {
  return c.Start < end && base::SaturatingAdd(c.Start, c.Len) > start;
}

// The recorded origin decides first; provenance is consulted only when the clip is neither human
// nor derived. Audio and lock marks are appended to whichever label results, as in "Human, audio,
// locked".
std::string originLabel(const Clip& c) {
  std::string out;
  if (c.Origin == project::OriginHuman)
    out = "Human";
  else if (c.Origin == project::OriginDerived)
    out = "Derived";
  else if (c.Provenance)
    out = fmt::format("Generated: {} v{} seed={}", c.Provenance->Generator, c.Provenance->Version, c.Provenance->Seed);
  else
    out = "Generated";
  if (!c.AudioRef.empty()) out += ", audio";
  if (c.Locked) out += ", locked";
  return out;
}

// Joins the distinct labels of the clips that have content in the range, in clip order. Since the
// marks are part of the label, a plain and a locked human clip give "Human + Human, locked".
std::string originSummary(const Track& t, int64_t start, int64_t end) {
  std::vector<std::string> labels;
  bool any = false;
  for (const Clip& c : t.Clips) {
    if (!overlaps(c, start, end)) continue;
    // Set before pending and contentless clips are skipped, so that a bare "empty" means no clip
    // reaches into the range at all.
    any = true;
    if (c.Pending || (c.Notes.empty() && c.AudioRef.empty())) continue;
    std::string l = originLabel(c);
    if (std::find(labels.begin(), labels.end(), l) == labels.end()) labels.push_back(std::move(l));
  }
  if (!labels.empty()) return join(labels, " + ");
  return any ? "empty, proposals pending" : "empty";
}

// Audio input outranks everything else. The plain drum kit label needs an empty input; with some
// other input the program name is used even for a drum role. Layers that are switched off are left
// out.
std::string instrumentLabel(const Track& t) {
  if (t.Input == project::InputAudio) return "audio";
  if (t.Input.empty() && (t.Instrument.Drums || t.Role == project::RoleDrums)) return "drum kit";
  std::string out = lower(midi::ProgramName(t.Instrument.Program));
  for (const auto& l : t.Layers) {
    if (l.Off) continue;
    out += l.Drums ? " + drum kit" : " + " + lower(midi::ProgramName(l.Program));
  }
  return out;
}

// Keeps the order of the chain and names a plugin by its own name rather than its kind. Disabled
// devices stay listed, marked "off". An empty chain gives an empty string, which trackLine uses to
// omit the "fx:" part.
std::string effectsLabel(const std::vector<project::Device>& chain, bool ids) {
  std::vector<std::string> parts;
  for (const auto& d : chain) {
    std::string e = d.Kind == "plugin" ? d.Plugin.Name : d.Kind;
    if (ids) e += "(" + project::ShortID(d.ID) + ")";
    if (!d.Enabled) e += " off";
    parts.push_back(std::move(e));
  }
  return join(parts, ", ");
}

// Turns parts of one project into text. It holds references, so the project, the time map and the
// options must outlive it. Apart from the note spelling it has no state of its own, and its
// methods change nothing but the options' cache.
class Renderer {
 public:
  Renderer(const Project& p, const project::TimeMap& tm, const ContextOptions& o) : p_(p), tm_(tm), o_(o) {}

  int64_t bar(int64_t tick) const { return tm_.BarIndex(tick) + 1; }
  // The end b is exclusive, so the last bar is that of tick b − 1. In 4/4 with 3840 ticks to a
  // bar, [0, 7680) gives "1-2"; without the − 1 it would claim bar 3 as well.
  std::string barSpan(int64_t a, int64_t b) const { return fmt::format("{}-{}", bar(a), bar(b - 1)); }

  // Relies on Items giving at least one event. The first is shown without a position, the later
  // ones with the bar they fall in.
  std::string tempo() const {
    auto events = project::Items(p_.TempoMap);
    std::string out = fmtBPM(events[0].BPM);
    if (events.size() == 1) return out + " (no changes)";
    std::vector<std::string> later;
    for (size_t i = 1; i < events.size(); ++i)
      later.push_back(fmt::format("{} @bar {}", fmtBPM(events[i].BPM), bar(events[i].Tick)));
    return out + " (changes: " + join(later, ", ") + ")";
  }

  std::string meter() const {
    auto events = project::Items(p_.MeterMap);
    std::string out = fmt::format("{}/{}", events[0].Num, events[0].Den);
    if (events.size() == 1) return out;
    std::vector<std::string> later;
    for (size_t i = 1; i < events.size(); ++i)
      later.push_back(fmt::format("{}/{} @bar {}", events[i].Num, events[i].Den, bar(events[i].Tick)));
    return out + " (changes: " + join(later, ", ") + ")";
  }

  // The key (or none) and its text.
  std::pair<std::optional<theory::Key>, std::string> key() const {
    // Stored keys take precedence over detection, and a first key that does not parse ends in
    // "unknown" without trying the notes. Later keys appear in the text only; the first one is
    // what callers use for spelling.
    if (!p_.Keys.empty()) {
      const auto& k = p_.Keys[0];
      auto parsed = theory::ParseKey(k.Tonic, k.Mode);
      if (!parsed) return {std::nullopt, "unknown"};
      std::string text = fmt::format("{} {} ({})", k.Tonic, k.Mode, k.Source);
      if (p_.Keys.size() > 1) {
        std::vector<std::string> later;
        for (size_t i = 1; i < p_.Keys.size(); ++i)
          later.push_back(fmt::format("{} {} @bar {}", p_.Keys[i].Tonic, p_.Keys[i].Mode, bar(p_.Keys[i].Tick)));
        text += " (changes: " + join(later, ", ") + ")";
      }
      return {*parsed, text};
    }
    // Detection hears the whole song rather than the selection, so the reported key does not shift
    // with the range. Drum tracks are left out because their note numbers pick sounds, not
    // pitches.
    std::vector<project::Note> notes;
    for (const Track& t : p_.Tracks) {
      if (project::IsDrums(t)) continue;
      auto some = project::NotesIn(t, 0, project::EndOfSong);
      notes.insert(notes.end(), some.begin(), some.end());
    }
    auto [r, ok] = DetectKey(notes);
    if (!ok) return {std::nullopt, "unknown (no notes)"};
    if (r.LowConfidence())
      return {r.Key, fmt::format("{}? (detected, LOW confidence {}; runner-up {})", r.Key.String(),
                                 base::FormatFixed(r.Confidence, 2), r.RunnerUp.String())};
    return {r.Key, fmt::format("{} (detected, confidence {})", r.Key.String(), base::FormatFixed(r.Confidence, 2))};
  }

  // The furthest end among sections, clips and chords. A project with none of them would give 0
  // and thus an empty range, so a bar start from the time map stands in.
  int64_t songEnd() const {
    int64_t end = 0;
    for (const Section& s : p_.Sections) end = std::max(end, s.EndTick);
    for (const Track& t : p_.Tracks)
      for (const Clip& c : t.Clips) end = std::max(end, base::SaturatingAdd(c.Start, c.Len));
    for (const auto& c : p_.Chords) end = std::max(end, base::SaturatingAdd(c.Tick, c.Dur));
    if (end == 0) end = tm_.BarStart(1);
    return end;
  }

  std::string sections() const {
    if (p_.Sections.empty()) return fmt::format("none (song spans bars 1-{})", bar(songEnd() - 1));
    std::vector<std::string> entries;
    int64_t prevEnd = 0;
    for (const Section& s : p_.Sections) {
      // A gap counts only when the next section starts in a later bar than the one where the
      // previous ended. In 4/4, an end at 3840 and a start at 4800 both lie in bar 2 and show
      // nothing; a start at 7680 gives "[GAP 2-2]". This expects the sections in time order.
      if (bar(prevEnd) < bar(s.StartTick) && prevEnd < s.StartTick)
        entries.push_back("[GAP " + barSpan(prevEnd, s.StartTick) + "]");
      entries.push_back(s.Name + " " + barSpan(s.StartTick, s.EndTick));
      prevEnd = s.EndTick;
    }
    return join(entries, " | ");
  }

  std::string idLine() const {
    std::vector<std::string> tracks, secs;
    for (const Track& t : p_.Tracks) tracks.push_back(t.Name + "=" + project::ShortID(t.ID));
    std::string out = "IDS tracks: " + join(tracks, " ");
    if (!p_.Sections.empty()) {
      for (const Section& s : p_.Sections) secs.push_back(s.Name + "=" + project::ShortID(s.ID));
      out += "  sections: " + join(secs, " ");
    }
    return out + "\n";
  }

  // Writes one cell per bar, from the project's own chords when any lie in the range and otherwise
  // from chords detected in the notes. A chord held over several bars is repeated in each of them,
  // and a bar without one shows "-".
  std::string chords(int64_t start, int64_t end, int64_t firstBar, int64_t lastBar,
                     const std::optional<theory::Key>& key) const {
    // At most 32 bars are written out. For bars 1-40 this is 32, and the line ends with "(8 more
    // bars)".
    const int64_t last = std::min(lastBar, firstBar + 31);
    std::string head = fmt::format("CHORDS (bars {}-{})", firstBar, lastBar);
    std::vector<std::string> entries;
    std::string out;
    if (!project::ChordsIn(p_, start, end).empty()) {
      for (int64_t b = firstBar; b <= last; ++b) {
        auto [a, z] = tm_.BarRange(b, b);
        std::vector<std::string> syms;
        for (const auto& c : p_.Chords)
          if (c.Tick < z && base::SaturatingAdd(c.Tick, c.Dur) > a) syms.push_back(c.Symbol);
        entries.push_back(syms.empty() ? "-" : join(syms, " "));
      }
      out = head + ": " + join(entries, " | ");
    } else {
      std::vector<project::Note> notes;
      for (const Track& t : p_.Tracks) {
        if (project::IsDrums(t)) continue;
        auto some = project::NotesIn(t, start, end);
        notes.insert(notes.end(), some.begin(), some.end());
      }
      // The notes were gathered track by track, so they are put in order before detection.
      project::SortNotes(notes);
      if (notes.empty()) return head + ": none\n";
      auto found = DetectChords(notes, tm_, start, end, WindowHalfBar, key);
      size_t from = 0;  // detected chords are in time order
      for (int64_t b = firstBar; b <= last; ++b) {
        auto [a, z] = tm_.BarRange(b, b);
        while (from < found.size() && found[from].Tick + found[from].Dur <= a) ++from;
        std::vector<std::string> syms;
        // Starts at the first chord that has not ended by the bar's start; from stays on a chord
        // that crosses the barline, so the next bar sees it too. Neighbouring windows with the
        // same symbol merge into one entry, but "C" and "C?" stay apart.
        for (size_t i = from; i < found.size() && found[i].Tick < z; ++i) {
          if (!(found[i].Tick + found[i].Dur > a)) continue;
          std::string s = found[i].Symbol + (found[i].Low ? "?" : "");
          if (!syms.empty() && syms.back() == s) continue;
          syms.push_back(std::move(s));
        }
        entries.push_back(syms.empty() ? "-" : join(syms, " "));
      }
      out = fmt::format("CHORDS (bars {}-{}, detected; ? = low confidence): ", firstBar, lastBar) +
            join(entries, " | ");
    }
    if (last < lastBar) out += fmt::format(" | ... ({} more bars)", lastBar - last);
    return out + "\n";
  }

  const Section* sectionExactly(int64_t start, int64_t end) const {
    for (const Section& s : p_.Sections)
      if (s.StartTick == start && s.EndTick == end) return &s;
    return nullptr;
  }
  // Returns the first section in project order that covers the whole range; a range crossing a
  // section boundary usually has none.
  const Section* sectionContaining(int64_t start, int64_t end) const {
    for (const Section& s : p_.Sections)
      if (s.StartTick <= start && s.EndTick >= end) return &s;
    return nullptr;
  }

  // One line per track, plus a note list when the detail asks for more than a summary. Without
  // notes in the range the statistics are left out, since lowest and highest pitch would mean
  // nothing.
  std::string trackLine(const Track& t, int64_t start, int64_t end) const {
    std::string label = t.Name;
    if (o_.IDs) label += " (" + project::ShortID(t.ID) + ")";
    label += " \u2039" + instrumentLabel(t) + "\u203a";
    if (std::string fx = effectsLabel(t.Chain, o_.IDs); !fx.empty()) label += " fx: " + fx;
    const std::string origin = originSummary(t, start, end);
    const std::vector<project::Note> notes = project::NotesIn(t, start, end);
    std::string out;
    if (!notes.empty()) {
      TrackStats s = Stats(notes, tm_, start, end);
      out = fmt::format(" {} [{}]  notes={}  range={}-{}  vel mean={} sd={}  density={}/beat", label, origin, s.Notes,
                        theory::NoteName(s.Low, flats_), theory::NoteName(s.High, flats_),
                        base::FormatFixed(s.VelMean, 0), base::FormatFixed(s.VelSD, 0),
                        base::FormatFixed(s.Density, 1));
    } else {
      out = fmt::format(" {} [{}]", label, origin);
    }
    int64_t variants = 0;
    std::vector<std::string> clips;
    // Pending clips count here too, unlike in originSummary. The bars printed are the clip's full
    // extent, not cut to the range.
    for (const Clip& c : t.Clips) {
      if (!overlaps(c, start, end)) continue;
      variants += static_cast<int64_t>(c.Variants.size());
      clips.push_back(project::ShortID(c.ID) + "@" + barSpan(c.Start, base::SaturatingAdd(c.Start, c.Len)));
    }
    if (variants > 0) out += fmt::format("  variants={} staged", variants);
    if (o_.IDs && !clips.empty()) out += "  clips: " + join(clips, " ");
    out += "\n";
    if (o_.Detail != "summary" && !notes.empty()) out += noteList(notes);
    return out;
  }

  std::string noteList(const std::vector<project::Note>& notes) const {
    // The clamp matters because a negative MaxNotes cast to size_t would become a huge limit.
    // Negative values therefore list no notes, just the count of those left out; 0 has already
    // been replaced by the default in RenderContext.
    const size_t limit = o_.Detail == "full" ? notes.size() : static_cast<size_t>(std::max<int64_t>(o_.MaxNotes, 0));
    // One buffer for the whole list: a full song lists every note.
    std::string out = "   notes (pitch@bar.beat.tick/dur vel): ";
    out.reserve(out.size() + std::min(notes.size(), limit) * 24);
    auto it = std::back_inserter(out);
    for (size_t i = 0; i < notes.size() && i < limit; ++i) {
      const auto& n = notes[i];
      // The position as project::String writes it: bar.beat.tick.
      const project::Position at = tm_.Position(n.Tick);
      it = fmt::format_to(it, FMT_COMPILE("{}{}@{}.{}.{}/{} v{}"), i ? " " : "", theory::NoteName(n.Pitch, flats_), at.Bar,
                          at.Beat, at.Tick, n.Dur, n.Vel);
    }
    if (notes.size() > limit) out += fmt::format(" ... (+{} more)", notes.size() - limit);
    return out + "\n";
  }

  // Picks up to two references: the nearest earlier section with the same base name and the
  // nearest with a different one, which is sought later in the song only if none comes before.
  // With Intro, Verse 1, Chorus, Verse 2, a range in Verse 2 is compared with Verse 1 and Chorus,
  // one in Intro with Verse 1 alone. A range outside any single section gets no comparison.
  std::vector<const Section*> comparisonSections(int64_t start, int64_t end) const {
    const Section* cur = sectionContaining(start, end);
    if (!cur) return {};
    const std::string curBase = baseName(cur->Name);
    int64_t i = project::SectionByID(p_, cur->ID).second;
    const Section *same = nullptr, *other = nullptr;
    for (int64_t j = i - 1; j >= 0; --j) {
      const Section& s = p_.Sections[j];
      bool eq = baseName(s.Name) == curBase;
      if (eq && !same) same = &s;
      if (!eq && !other) other = &s;
    }
    if (!other)
      for (size_t j = static_cast<size_t>(i) + 1; j < p_.Sections.size(); ++j)
        if (baseName(p_.Sections[j].Name) != curBase) {
          other = &p_.Sections[j];
          break;
        }
    std::vector<const Section*> out;
    for (const Section* s : {same, other})
      if (s && s->ID != cur->ID) out.push_back(s);
    return out;
  }

  // A value of the options' cache at the project's revision, or computed
  // (outside the cache's lock) and stored there.
  template <class T, class F>
  T cached(std::string key, F compute) const {
    // An entry holding another type counts as a miss. The prefixes in the keys keep a profile and
    // a mix of the same range from replacing each other.
    if (o_.Cache)
      if (auto v = o_.Cache->get(p_.Rev, key); v && std::holds_alternative<T>(*v)) return std::get<T>(*v);
    T value = compute();
    if (o_.Cache) o_.Cache->put(p_.Rev, std::move(key), value);
    return value;
  }

  RegionProfile profile(int64_t from, int64_t to) const {
    return cached<RegionProfile>(fmt::format("profile:{}:{}", from, to), [&] { return Profile(p_, tm_, from, to); });
  }

  MixProfile mix(int64_t from, int64_t to) const {
    // The key names the range but not the estimator, so one cache belongs with one estimator.
    return cached<MixProfile>(fmt::format("mix:{}:{}", from, to), [&] { return o_.Mix->Mix(p_, tm_, from, to); });
  }

  // Reports the single largest shift in band balance across the reference sections, or that none
  // reaches 3 dB. Empty when there is nothing to compare with.
  std::string mixLine(int64_t start, int64_t end, int64_t firstBar, int64_t lastBar,
                      const std::vector<const Section*>& secs) const {
    if (secs.empty()) return "";
    const MixProfile cur = mix(start, end);
    double best = 0;
    int bestBand = 0;
    const Section* bestSec = nullptr;
    for (const Section* s : secs) {
      const MixProfile ref = mix(s->StartTick, s->EndTick);
      for (int b = 0; b < BandCount; ++b) {
        // Each band is taken relative to its own range's loudness, so a passage that is merely
        // louder shows no shift. With −20 at loudness −15 against −22 at loudness −11, the
        // difference is −5 − (−11) = 6 dB.
        double d = (cur.Bands[b] - cur.Loudness) - (ref.Bands[b] - ref.Loudness);
        // The strict comparison keeps the first find on a tie, and leaves bestSec null when every
        // difference is 0.
        if (std::abs(d) > std::abs(best)) {
          best = d;
          bestBand = b;
          bestSec = s;
        }
      }
    }
    std::string head = fmt::format("MIX (bars {}-{}", firstBar, lastBar);
    if (cur.Estimated) head += ", estimated from notes";
    head += "): ";
    if (std::abs(best) < 3 || !bestSec) {
      std::vector<std::string> names;
      for (const Section* s : secs) names.push_back(s->Name);
      return head + "band balance similar to " + join(names, " and ") + " (within 3 dB)\n";
    }
    return fmt::format("{}{} band energy {} relative to {} ({} dB)\n", head, String(static_cast<Band>(bestBand)),
                       best < 0 ? "low" : "high", bestSec->Name, base::FormatSignedFixed(best, 0));
  }

  void setFlats(bool f) { flats_ = f; }

 private:
  const Project& p_;
  const project::TimeMap& tm_;
  const ContextOptions& o_;
  // Read by trackLine and noteList, so setFlats has to run before either of them.
  bool flats_ = true;
};

}  // namespace

// Fails when the project has no valid time map or the range spans too many bars. Selected track
// ids that match no track are skipped without an error.
base::Result<Context> RenderContext(const Project& p, const project::Selection& sel, const ContextOptions& in) {
  auto tm = project::TimeMapOf(p);
  if (!tm) return base::Fail(base::Wrap("render context", tm.error()));
  // Static, because the options keep a plain pointer to it; it holds no data, so concurrent calls
  // can share it.
  static const NoteEstimator notes;
  ContextOptions o = in;
  if (o.MaxNotes == 0) o.MaxNotes = 48;
  if (!o.Mix) o.Mix = &notes;
  if (o.Detail.empty()) o.Detail = "summary";
  Renderer r(p, *tm, o);

  int64_t start = sel.StartTick, end = sel.EndTick;
  // An empty or reversed selection stands for the whole song.
  if (end <= start) {
    start = 0;
    end = r.songEnd();
  }
  const int64_t firstBar = r.bar(start), lastBar = r.bar(end - 1);
  // The range comes from the client: a walk over its bars must stay short.
  if (lastBar - firstBar + 1 > MaxContextBars)
    return base::Fail(fmt::format("render context: range {}-{} spans more than {} bars", start, end, MaxContextBars));

  auto [key, keyText] = r.key();
  // Without a known key, names are spelled with flats.
  r.setFlats(!key || key->PrefersFlats());

  Context c;
  // The header depends on the project and the options, not on the selection.
  c.Header = fmt::format("PROJECT rev={}  tempo={}  meter={}  key={}\n", p.Rev, r.tempo(), r.meter(), keyText);
  c.Header += "SECTIONS: " + r.sections() + "\n";
  if (o.IDs) c.Header += r.idLine();

  std::string& f = c.Focus;
  f = r.chords(start, end, firstBar, lastBar, key) + "\n";
  std::vector<const Track*> selected;
  for (const auto& id : sel.TrackIDs)
    if (auto [t, i] = project::FindTrack(p, id); t) selected.push_back(t);
  // An exact match reads "Verse (bars 1-8)", a part of a section "bars 3-4 in Verse", and anything
  // else just the bars.
  std::string label = fmt::format("bars {}-{}", firstBar, lastBar);
  if (const Section* s = r.sectionExactly(start, end))
    label = fmt::format("{} (bars {}-{})", s->Name, firstBar, lastBar);
  else if (const Section* s = r.sectionContaining(start, end))
    label += " in " + s->Name;
  std::vector<std::string> names;
  for (const Track* t : selected) names.push_back(t->Name);
  f += fmt::format("SELECTION: {}, tracks: {}\n", label, names.empty() ? "none" : join(names, ", "));
  for (const Track* t : selected) f += r.trackLine(*t, start, end);

  const auto secs = r.comparisonSections(start, end);
  if (!secs.empty()) {
    // Computed once outside the loop, as each reference is measured against the same current
    // range.
    const RegionProfile cur = r.profile(start, end);
    for (const Section* s : secs) {
      Comparison d = SectionCompare(cur, r.profile(s->StartTick, s->EndTick));
      f += fmt::format(" vs {}: {}\n", s->Name, formatComparison(d.Instruments, d.DensityPct, d.Register, d.Dynamics));
    }
  }
  std::vector<std::string> others;
  for (const Track& t : p.Tracks) {
    // Compared by id, so each track of the project appears either in the detailed lines above or
    // in this short list.
    bool isSel = std::any_of(selected.begin(), selected.end(), [&](const Track* s) { return s->ID == t.ID; });
    if (!isSel) others.push_back(fmt::format("{} ({})", t.Name, originSummary(t, start, end)));
  }
  if (!others.empty()) f += "OTHER TRACKS in range: " + join(others, ", ") + "\n";
  f += r.mixLine(start, end, firstBar, lastBar, secs);
  return c;
}

}  // namespace marbulon::analysis
