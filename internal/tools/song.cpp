// The tools that change the song's structure and settings, and the two
// that stage proposals without touching what is there.
#include <fmt/format.h>

#include "internal/analysis/summary.h"
#include "internal/base/format.h"
#include "internal/base/text.h"
#include "internal/commands/errors.h"
#include "internal/commands/song_kinds.h"
#include "internal/commands/track_kinds.h"
#include "internal/commands/variant_kinds.h"
#include "internal/project/codec.h"
#include "internal/project/ids.h"
#include "internal/project/lookup.h"
#include "internal/theory/chord.h"
#include "internal/tools/handlers.h"

namespace marbulon::tools {

namespace json = base::json;
using base::Fail;

namespace {

// Runs of whitespace, and whitespace at either end, give no empty tokens, so a blank string yields
// an empty vector. Both callers rely on that to spot a bar without chords. The cast to unsigned
// char is needed because std::isspace is undefined for negative values, which bytes outside ASCII
// can have where char is signed.
std::vector<std::string> fields(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      if (!cur.empty()) out.push_back(std::move(cur));
      // A moved-from string has an unspecified value, so it is cleared before the next token is
      // gathered in it.
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

}  // namespace

// Each piece between '|' signs must hold at least one token, and each token must be "%", "-" or a
// symbol that ParseChord accepts; the first failure rejects the whole text. Two signs in a row, or
// one at either end, make an empty piece and fail. "Gm C|%" gives the two bars "Gm C" and "%".
Result<std::vector<std::string>> parseBars(std::string_view text) {
  std::vector<std::string> bars;
  size_t start = 0;
  for (;;) {
    size_t bar = text.find('|', start);
    std::string_view piece = text.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start);
    auto toks = fields(piece);
    if (toks.empty()) return Fail("empty bar in " + base::Quote(text));
    for (const auto& t : toks)
      if (t != "%" && t != "-")
        if (auto c = theory::ParseChord(t); !c) return Fail(c.error());
    // Rejoining evens out the spacing, so " Am  Em " is kept as "Am Em". ChordCommand splits the
    // bar again with fields.
    bars.push_back(join(toks, " "));
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  return bars;
}

// Turns bar numbers and bar texts into one SetChords command in ticks, without submitting it. The
// range is checked before the count, so want is positive by the time the two are compared. Symbols
// are not parsed here: chords typed into a tool have already been through parseBars.
Result<std::shared_ptr<commands::Command>> ChordCommand(const project::Project& p, ChordOption opt) {
  auto r = barRange(p, opt.StartBar, opt.EndBar);
  if (!r) return Fail(r.error());
  int64_t want = opt.EndBar - opt.StartBar + 1;
  if (static_cast<int64_t>(opt.Bars.size()) != want)
    return Fail(fmt::format("{} bars of chords for a {}-bar range", opt.Bars.size(), want));
  auto tm = timeMap(p);
  auto cmd = std::make_shared<commands::SetChords>();
  cmd->StartTick = r->first;
  cmd->EndTick = r->second;
  for (int64_t i = 0; i < want; ++i) {
    // Each bar is looked up on its own because its length follows the meter: 3840 ticks in 4/4,
    // 3360 in 7/8.
    auto [bs, be] = tm.BarRange(opt.StartBar + i, opt.StartBar + i);
    auto toks = fields(opt.Bars[static_cast<size_t>(i)]);
    // parseBars lets no empty bar through, but a ChordOption can be built without it, and the
    // division below needs at least one token.
    if (toks.empty()) return Fail(fmt::format("bar {} has no chords", opt.StartBar + i));
    // The bar is shared equally among its tokens, in whole ticks. "Gm C" in a 3840-tick bar gives
    // two slots of 1920; "C - G" in a 3360-tick bar gives three of 1120.
    int64_t slot = (be - bs) / static_cast<int64_t>(toks.size());
    for (size_t k = 0; k < toks.size(); ++k) {
      // A "%" or "-" uses up its slot but writes no event, and the chord before it is not
      // lengthened. In "C - G" over 3360 ticks, C starts at 0 and G at 2240, each 1120 long.
      if (toks[k] == "%" || toks[k] == "-") continue;
      cmd->Chords.push_back(project::ChordEvent{bs + static_cast<int64_t>(k) * slot, slot, toks[k], {}});
    }
  }
  return std::shared_ptr<commands::Command>(cmd);
}

namespace {

// Either option_id or the other three fields are used; a non-empty option_id wins. As in the other
// input structs, the member defaults are what a key left out of the JSON leaves behind.
struct chordsIn {
  std::string option_id;
  int64_t start_bar = 0, end_bar = 0;
  std::string chords;
};
// at_bar 0 stands for "not given" and is reported as bar 1; meterIn and keyIn treat it the same
// way.
struct tempoIn {
  double bpm = 0;
  int64_t at_bar = 0;
};
struct meterIn {
  int64_t num = 0, den = 0, at_bar = 0;
};
struct keyIn {
  std::string tonic, mode;
  int64_t at_bar = 0;
};
// program is optional so that 0 can be told from no program at all.
struct trackIn {
  std::string name, role;
  std::optional<int64_t> program;
};
// Optional for the same reason: a volume or pan of 0 is a real setting, while an absent one is
// handed on as unset.
struct mixIn {
  std::string track;
  std::optional<double> volume, pan;
};
struct sectionIn {
  std::string name;
  int64_t start_bar = 0, end_bar = 0;
};
// section selects by name. Zero bars and a blank new_name mean "leave as is", and remove overrides
// all the other edits.
struct editIn {
  std::string section, new_name;
  int64_t start_bar = 0, end_bar = 0;
  bool remove = false;
};
struct variantIn {
  std::string variant_id;
};
struct noInput {};
struct optionIn {
  std::string label, chords, rationale;
};
struct proposeChordsIn {
  int64_t start_bar = 0, end_bar = 0;
  std::vector<optionIn> options;
};
// count 0 means the default of 3. seed is optional, so an explicit 0 is still used as a seed.
struct proposeVariantsIn {
  std::string track;
  int64_t start_bar = 0, end_bar = 0;
  std::string generator;
  std::optional<generators::RawParams> params;
  int64_t count = 0;
  std::optional<int64_t> seed;
};

// Shortens the field lists below and is undefined after the last of them, since a macro this short
// would replace any other F further down. A macro is not expanded again inside its own result, so
// json::F comes through intact.
#define F json::F
// In this family of overloads the unnamed pointer serves only to select the input type. Each
// record is a function-local static, built once on the first call and returned by reference. The
// strings are the JSON keys callers send, so changing one changes the tool's interface; a new
// struct member also needs an entry here to be filled.
const json::Record<chordsIn>& JsonRecord(const chordsIn*) {
  static const json::Record<chordsIn> r("tools.setChordsInput", {F<&chordsIn::option_id>("option_id"), F<&chordsIn::start_bar>("start_bar"),
                                                                 F<&chordsIn::end_bar>("end_bar"), F<&chordsIn::chords>("chords")});
  return r;
}
const json::Record<tempoIn>& JsonRecord(const tempoIn*) {
  static const json::Record<tempoIn> r("tools.setTempoInput", {F<&tempoIn::bpm>("bpm"), F<&tempoIn::at_bar>("at_bar")});
  return r;
}
const json::Record<meterIn>& JsonRecord(const meterIn*) {
  static const json::Record<meterIn> r("tools.setMeterInput",
                                       {F<&meterIn::num>("num"), F<&meterIn::den>("den"), F<&meterIn::at_bar>("at_bar")});
  return r;
}
const json::Record<keyIn>& JsonRecord(const keyIn*) {
  static const json::Record<keyIn> r("tools.setKeyInput",
                                     {F<&keyIn::tonic>("tonic"), F<&keyIn::mode>("mode"), F<&keyIn::at_bar>("at_bar")});
  return r;
}
const json::Record<trackIn>& JsonRecord(const trackIn*) {
  static const json::Record<trackIn> r("tools.addTrackInput",
                                       {F<&trackIn::name>("name"), F<&trackIn::role>("role"), F<&trackIn::program>("program")});
  return r;
}
const json::Record<mixIn>& JsonRecord(const mixIn*) {
  static const json::Record<mixIn> r("tools.adjustMixInput",
                                     {F<&mixIn::track>("track"), F<&mixIn::volume>("volume"), F<&mixIn::pan>("pan")});
  return r;
}
const json::Record<sectionIn>& JsonRecord(const sectionIn*) {
  static const json::Record<sectionIn> r("tools.addSectionInput", {F<&sectionIn::name>("name"), F<&sectionIn::start_bar>("start_bar"),
                                                                   F<&sectionIn::end_bar>("end_bar")});
  return r;
}
const json::Record<editIn>& JsonRecord(const editIn*) {
  static const json::Record<editIn> r("tools.editSectionInput",
                                      {F<&editIn::section>("section"), F<&editIn::new_name>("new_name"), F<&editIn::start_bar>("start_bar"),
                                       F<&editIn::end_bar>("end_bar"), F<&editIn::remove>("remove")});
  return r;
}
const json::Record<variantIn>& JsonRecord(const variantIn*) {
  static const json::Record<variantIn> r("tools.commitVariantInput", {F<&variantIn::variant_id>("variant_id")});
  return r;
}
// With no fields listed, any key is an unknown field: undo refuses {"x":1}.
const json::Record<noInput>& JsonRecord(const noInput*) {
  static const json::Record<noInput> r("tools.noInput", {});
  return r;
}
const json::Record<optionIn>& JsonRecord(const optionIn*) {
  static const json::Record<optionIn> r("tools.chordOptionInput", {F<&optionIn::label>("label"), F<&optionIn::chords>("chords"),
                                                                   F<&optionIn::rationale>("rationale")});
  return r;
}
const json::Record<proposeChordsIn>& JsonRecord(const proposeChordsIn*) {
  static const json::Record<proposeChordsIn> r("tools.proposeChordsInput",
                                               {F<&proposeChordsIn::start_bar>("start_bar"), F<&proposeChordsIn::end_bar>("end_bar"),
                                                F<&proposeChordsIn::options>("options")});
  return r;
}
const json::Record<proposeVariantsIn>& JsonRecord(const proposeVariantsIn*) {
  static const json::Record<proposeVariantsIn> r(
      "tools.proposeVariantsInput",
      {F<&proposeVariantsIn::track>("track"), F<&proposeVariantsIn::start_bar>("start_bar"), F<&proposeVariantsIn::end_bar>("end_bar"),
       F<&proposeVariantsIn::generator>("generator"), F<&proposeVariantsIn::params>("params"), F<&proposeVariantsIn::count>("count"),
       F<&proposeVariantsIn::seed>("seed")});
  return r;
}
#undef F

// For replies only; atBar is given the raw number, and negative bars have failed there before a
// reply is built.
int64_t shownBar(int64_t b) { return b == 0 ? 1 : b; }

}  // namespace

// Changes the harmony only when the user's latest message agrees. That test comes right after
// decoding, so without consent neither the option store nor the project is consulted. Both ways of
// giving chords end in one ChordOption, and from there share ChordCommand and submit.
Result<std::string> setChords(std::stop_token, Env& env, std::string_view input) {
  chordsIn in;
  if (auto st = decode(input, in); !st) return Fail(st.error());
  if (!confirmed(env.LastUserMessage, {in.option_id}))
    return Fail("set_chords needs the user's explicit go-ahead in their latest message; present the options and ask which to use");
  ChordOption opt;
  if (!in.option_id.empty()) {
    auto found = env.ChordOptions->Find(in.option_id);
    if (!found) return Fail("unknown chord option " + base::Quote(in.option_id));
    // The staged option brings its own range and bars, so start_bar, end_bar and chords sent along
    // with option_id are ignored.
    opt = *found;
  } else {
    auto bars = parseBars(in.chords);
    if (!bars) return Fail(bars.error());
    // Counted before ChordCommand looks at the range, so a wrong count is reported first. One bar
    // of chords with no range given passes, as 0 - 0 + 1 is 1, and then fails in ChordCommand as
    // bad bar range 0-0.
    int64_t want = in.end_bar - in.start_bar + 1;
    if (static_cast<int64_t>(bars->size()) != want)
      return Fail(fmt::format("{} bars of chords for a {}-bar range", bars->size(), want));
    opt.StartBar = in.start_bar;
    opt.EndBar = in.end_bar;
    opt.Bars = std::move(*bars);
  }
  auto cmd = ChordCommand(env.Engine->Snapshot(), opt);
  if (!cmd) return Fail(cmd.error());
  auto e = env.submit(*cmd);
  if (!e) return Fail(e.error());
  return fmt::format("chords set for bars {}-{} (rev {}): {}", opt.StartBar, opt.EndBar, (*e)->Rev, join(opt.Bars, " | "));
}

// Only the bar is resolved here. The BPM goes into the command unchecked, and a value such as 5
// comes back from submit as an error. setMeter and setKey divide the work in the same way.
Result<std::string> setTempo(std::stop_token, Env& env, std::string_view input) {
  tempoIn in;
  if (auto st = decode(input, in); !st) return Fail(st.error());
  auto tick = atBar(env.Engine->Snapshot(), in.at_bar);
  if (!tick) return Fail(tick.error());
  auto cmd = std::make_shared<commands::SetTempo>();
  cmd->Tick = *tick;
  cmd->BPM = in.bpm;
  auto e = env.submit(cmd);
  if (!e) return Fail(e.error());
  return fmt::format("tempo {} from bar {} (rev {})", analysis::fmtBPM(in.bpm), shownBar(in.at_bar), (*e)->Rev);
}

Result<std::string> setMeter(std::stop_token, Env& env, std::string_view input) {
  meterIn in;
  if (auto st = decode(input, in); !st) return Fail(st.error());
  auto tick = atBar(env.Engine->Snapshot(), in.at_bar);
  if (!tick) return Fail(tick.error());
  auto cmd = std::make_shared<commands::SetMeter>();
  cmd->Tick = *tick;
  cmd->Num = in.num;
  cmd->Den = in.den;
  auto e = env.submit(cmd);
  if (!e) return Fail(e.error());
  return fmt::format("meter {}/{} from bar {} (rev {})", in.num, in.den, shownBar(in.at_bar), (*e)->Rev);
}

Result<std::string> setKey(std::stop_token, Env& env, std::string_view input) {
  keyIn in;
  if (auto st = decode(input, in); !st) return Fail(st.error());
  auto tick = atBar(env.Engine->Snapshot(), in.at_bar);
  if (!tick) return Fail(tick.error());
  auto cmd = std::make_shared<commands::SetKey>();
  cmd->Tick = *tick;
  cmd->Tonic = in.tonic;
  cmd->Mode = in.mode;
  auto e = env.submit(cmd);
  if (!e) return Fail(e.error());
  return fmt::format("key {} {} from bar {} (rev {})", in.tonic, in.mode, shownBar(in.at_bar), (*e)->Rev);
}

Result<std::string> addTrack(std::stop_token, Env& env, std::string_view input) {
  trackIn in;
  if (auto st = decode(input, in); !st) return Fail(st.error());
  auto cmd = std::make_shared<commands::AddTrack>();
  cmd->Name = in.name;
  cmd->Role = in.role;
  // Without a program the command's Instrument is left unset.
  if (in.program) {
    project::InstrumentRef ins;
    ins.Bank = "gm";
    ins.Program = *in.program;
    cmd->Instrument = ins;
  }
  auto e = env.submit(cmd);
  if (!e) return Fail(e.error());
  // This function never sets an ID itself, so the new track's id is read from the command held in
  // the returned entry. The local command is only the fallback if that entry holds another type.
  const auto* applied = dynamic_cast<const commands::AddTrack*>((*e)->Env.Cmd.get());
  std::string id = applied ? applied->ID : cmd->ID;
  return fmt::format("added track {} (id {}, rev {})", in.name, project::ShortID(id), (*e)->Rev);
}

Result<std::string> adjustMix(std::stop_token, Env& env, std::string_view input) {
  mixIn in;
  if (auto st = decode(input, in); !st) return Fail(st.error());
  // Checked ahead of the track lookup, so a bad volume is reported even when the track does not
  // exist either.
  if (in.volume && (*in.volume < 0 || *in.volume > 1.5)) return Fail("volume must be 0-1.5");
  // Kept in a local because the track found in it is still read for the reply, after the submit.
  auto p = env.Engine->Snapshot();
  auto t = findTrack(p, in.track);
  if (!t) return Fail(t.error());
  auto cmd = std::make_shared<commands::SetMix>();
  cmd->TrackID = (*t)->ID;
  cmd->Volume = in.volume;
  cmd->Pan = in.pan;
  auto e = env.submit(cmd);
  if (!e) return Fail(e.error());
  return fmt::format("mix updated on {} (rev {})", (*t)->Name, (*e)->Rev);
}

Result<std::string> addSection(std::stop_token, Env& env, std::string_view input) {
  sectionIn in;
  if (auto st = decode(input, in); !st) return Fail(st.error());
  // Unlike at_bar, a start of 0 has no default and is refused, so the reply can print the bars as
  // they were given.
  auto r = barRange(env.Engine->Snapshot(), in.start_bar, in.end_bar);
  if (!r) return Fail(r.error());
  auto cmd = std::make_shared<commands::AddSection>();
  cmd->Name = in.name;
  cmd->StartTick = r->first;
  cmd->EndTick = r->second;
  auto e = env.submit(cmd);
  if (!e) return Fail(e.error());
  return fmt::format("section {} added at bars {}-{} (rev {})", in.name, in.start_bar, in.end_bar, (*e)->Rev);
}

// Resizing and renaming are separate commands, each with its own revision, so one call can advance
// the project by two. If the rename is refused, the call returns that error with the resize
// already submitted.
Result<std::string> editSection(std::stop_token, Env& env, std::string_view input) {
  editIn in;
  if (auto st = decode(input, in); !st) return Fail(st.error());
  auto p = env.Engine->Snapshot();
  std::string_view q = base::TrimSpace(in.section);
  // Points into p, which is a snapshot taken before the edits. s->Name therefore stays the old
  // name, and the reply reads "section Verse: ... renamed Intro".
  const project::Section* s = nullptr;
  for (const auto& x : p.Sections)
    if (base::EqualFold(x.Name, q)) s = &x;  // the last of equal names
  if (!s) {
    std::vector<std::string> names;
    for (const auto& x : p.Sections) names.push_back(x.Name);
    return Fail(fmt::format("no section {} (sections: {})", base::Quote(in.section), join(names, ", ")));
  }
  if (in.remove) {
    auto cmd = std::make_shared<commands::DeleteSection>();
    cmd->ID = s->ID;
    auto e = env.submit(cmd);
    if (!e) return Fail(e.error());
    return fmt::format("section marker {} removed (rev {})", s->Name, (*e)->Rev);
  }
  std::vector<std::string> parts;
  // One bar number is enough to ask for a resize, but barRange then needs both: end_bar 3 alone
  // fails as range 0-3.
  if (in.start_bar > 0 || in.end_bar > 0) {
    auto r = barRange(p, in.start_bar, in.end_bar);
    if (!r) return Fail(r.error());
    auto cmd = std::make_shared<commands::ResizeSection>();
    cmd->ID = s->ID;
    cmd->StartTick = r->first;
    cmd->EndTick = r->second;
    if (auto e = env.submit(cmd); !e) return Fail(e.error());
    parts.push_back(fmt::format("now bars {}-{}", in.start_bar, in.end_bar));
  }
  std::string name(base::TrimSpace(in.new_name));
  // This comparison is exact, while the lookup above ignores case, so changing only the case of a
  // name counts as a rename.
  if (!name.empty() && name != s->Name) {
    auto cmd = std::make_shared<commands::RenameSection>();
    cmd->ID = s->ID;
    cmd->Name = name;
    if (auto e = env.submit(cmd); !e) return Fail(e.error());
    parts.push_back("renamed " + name);
  }
  if (parts.empty()) return std::string("nothing to change");
  // The revision comes from the engine because either one or two commands may have been submitted.
  return fmt::format("section {}: {} (rev {})", s->Name, join(parts, ", "), env.Engine->Rev());
}

Result<std::string> commitVariant(std::stop_token, Env& env, std::string_view input) {
  variantIn in;
  if (auto st = decode(input, in); !st) return Fail(st.error());
  if (!confirmed(env.LastUserMessage, {in.variant_id}))
    return Fail(
        "commit_variant needs the user to explicitly ask for this option in their latest message; ask them which "
        "variant to keep");
  auto p = env.Engine->Snapshot();
  // Accepts the id of anything in the project, not just a variant. One that belongs to something
  // else matches nothing in the loops and reaches the last error.
  auto id = project::ResolveID(p, in.variant_id);
  if (!id) return Fail(id.error());
  for (const auto& t : p.Tracks)
    for (const auto& c : t.Clips)
      for (const auto& v : c.Variants) {
        if (v.ID != *id) continue;
        auto cmd = std::make_shared<commands::CommitVariant>();
        // The slot is exactly the span of the clip that holds the variant, from its start to its
        // start plus its length.
        cmd->Slot = project::Slot{t.ID, c.Start, c.Start + c.Len};
        cmd->VariantID = v.ID;
        auto e = env.submit(cmd);
        if (!e) return Fail(e.error());
        return fmt::format("committed {} on {} {} (rev {})", base::Quote(v.Label), t.Name, barsOf(p, c.Start, c.Start + c.Len),
                           (*e)->Rev);
      }
  return Fail(base::Quote(in.variant_id) + " is not a staged variant");
}

Result<std::string> undo(std::stop_token, Env& env, std::string_view input) {
  noInput in;
  if (auto st = decode(input, in); !st) return Fail(st.error());
  // No check for something to undo is made here; submit reports that, and also refuses when the
  // latest change was made by someone else.
  auto e = env.submit(std::shared_ptr<commands::Command>(commands::newCommand("Undo")));
  if (!e) return Fail(e.error());
  return fmt::format("undid your change {} (rev {})", project::ShortID((*e)->TargetID), (*e)->Rev);
}

Result<std::string> proposeChords(std::stop_token, Env& env, std::string_view input) {
  proposeChordsIn in;
  if (auto st = decode(input, in); !st) return Fail(st.error());
  auto p = env.Engine->Snapshot();
  // Only the check matters here; the ticks are dropped. Options are stored in bar numbers, and
  // set_chords works out the ticks from the project as it stands when the option is applied.
  if (auto r = barRange(p, in.start_bar, in.end_bar); !r) return Fail(r.error());
  if (in.options.empty() || in.options.size() > 4) return Fail("give 1-4 options");
  std::string out = fmt::format("staged chord options for bars {}-{} (not yet in the project):\n", in.start_bar, in.end_bar);
  const int64_t want = in.end_bar - in.start_bar + 1;
  for (const auto& o : in.options) {
    auto bars = parseBars(o.chords);
    if (!bars) return Fail(base::Wrap("option " + base::Quote(o.label), bars.error()));
    if (static_cast<int64_t>(bars->size()) != want)
      return Fail(fmt::format("option {} has {} bars, the range has {}", base::Quote(o.label), bars->size(), want));
    // Each option is staged as soon as it is found sound; a later bad one
    // leaves the earlier ones staged.
    auto staged = env.ChordOptions->Stage({ChordOption{"", o.label, in.start_bar, in.end_bar, *bars, o.rationale}});
    // The option went in with an empty ID. The one Stage returns, such as c1, is what the user
    // names and set_chords looks up later.
    out += fmt::format(" {}  {}: {}", staged[0].ID, o.label, join(*bars, " | "));
    if (!o.rationale.empty()) out += "  (" + o.rationale + ")";
    out += "\n";
  }
  return out;
}

// Generates variants and submits them as one staging command. Arguments are checked before the
// registry, so a bad count, track or range is reported even when there is no registry.
Result<std::string> proposeVariants(std::stop_token ctx, Env& env, std::string_view input) {
  proposeVariantsIn in;
  if (auto st = decode(input, in); !st) return Fail(st.error());
  // An explicit 0 also becomes 3, so the range check below refuses only negative counts and those
  // above 4.
  if (in.count == 0) in.count = 3;
  if (in.count < 1 || in.count > 4) return Fail("count must be 1-4");
  auto p = env.Engine->Snapshot();
  auto t = findTrack(p, in.track);
  if (!t) return Fail(t.error());
  auto r = barRange(p, in.start_bar, in.end_bar);
  if (!r) return Fail(r.error());
  if (!env.Registry) return Fail("propose_variants " + std::string(kNotInBuild));
  // A seed in the input wins, then the environment's seed source if one is set, then 1.
  int64_t seed = in.seed ? *in.seed : env.Seed ? env.Seed() : 1;
  project::Slot slot{(*t)->ID, r->first, r->second};
  std::string trackName = (*t)->Name;
  auto cmd = env.Registry->Propose(ctx, p, slot, in.generator, in.params.value_or(generators::RawParams{}), seed, in.count);
  if (!cmd) return Fail(cmd.error());
  auto e = env.submit(*cmd);
  if (!e) return Fail(e.error());
  const auto* applied = dynamic_cast<const commands::StageVariants*>((*e)->Env.Cmd.get());
  // As in addTrack, the entry's command is preferred for the ids shown. vars refers into e or cmd,
  // so both must live until the reply is built.
  const auto& vars = applied ? applied->Variants : (*cmd)->Variants;
  std::string out = fmt::format("staged {} variants on {} {} (rev {}). Present them; the user auditions and picks:\n", vars.size(),
                                trackName, barsOf(p, r->first, r->second), (*e)->Rev);
  for (const auto& v : vars) out += fmt::format(" {}  {}: {}\n", project::ShortID(v.ID), v.Label, v.Rationale);
  return out;
}

}  // namespace marbulon::tools
