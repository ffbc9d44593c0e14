// The tool set exactly as the model is offered it: names, descriptions and
// input schemas are part of the producer's contract with the model.
#include "internal/tools/handlers.h"

namespace marbulon::tools {

namespace {

using Any = base::json::Any;
using Obj = Any::Object;
using Arr = Any::Array;

// One named entry of a "properties" object before it is assembled. Keeping name and schema
// together lets a tool's parameters be written as a flat braced list, which props() then folds
// into an object.
struct prop {
  std::string name;
  Any schema;
};

// The base that the helpers below build on, e.g. {"type": "string", "description": "track name or
// id"}. The result always holds an Obj; enumP and arrP depend on that when they reach inside to
// add a key.
Any typed(std::string type, std::string desc) { return Obj{{"type", std::move(type)}, {"description", std::move(desc)}}; }
// strP("track", "track name or id") gives the name "track" and a string schema. Lists such as
// "comma-separated track names or ids" also travel as one string, which the handler has to split.
prop strP(std::string n, std::string d) { return {std::move(n), typed("string", std::move(d))}; }
// Limits such as "1-4" or "0-127" stand in the description text; the schema itself carries no
// minimum or maximum, so a value outside them still fits the schema.
prop intP(std::string n, std::string d) { return {std::move(n), typed("integer", std::move(d))}; }
// For values that may be fractions, such as a stretch factor of 0.5 or a pan of -0.25, which
// "integer" would rule out.
prop numP(std::string n, std::string d) { return {std::move(n), typed("number", std::move(d))}; }
// Leaving a flag out can mean something other than false: setEffect reads "enabled" into an
// optional and tells the two apart.
prop boolP(std::string n, std::string d) { return {std::move(n), typed("boolean", std::move(d))}; }
// The object's keys are left open, because the parameter names depend on the generator or effect
// kind chosen in the same call. The model learns them from list_generators or list_effects.
prop objP(std::string n, std::string d) { return {std::move(n), typed("object", std::move(d))}; }
// A string limited to a closed list. For set_pedal's mode the schema becomes type "string", the
// description, and "enum": ["chords", "bars", "hold", "off"]. The spellings are what the model
// will send back, so the tool's handler has to accept the same ones.
prop enumP(std::string n, std::string d, std::vector<std::string> values) {
  Any s = typed("string", std::move(d));
  // The iterator pair converts each std::string into an Any; the list keeps the order in which the
  // values were written.
  Arr list(values.begin(), values.end());
  // typed() has just built an Obj, so this get finds the alternative it names; on another one
  // std::get would throw.
  std::get<Obj>(s.v)["enum"] = std::move(list);
  return {std::move(n), std::move(s)};
}
// The items argument is the schema of one element, not a list of values. It is taken by value, so
// a caller can pass a named schema, as propose_chords does with chordOption, and keep its own
// copy.
prop arrP(std::string n, std::string d, Any items) {
  Any s = typed("array", std::move(d));
  std::get<Obj>(s.v)["items"] = std::move(items);
  return {std::move(n), std::move(s)};
}

// Turns the flat list into the object that JSON Schema expects under "properties", keyed by
// parameter name. An empty list gives an empty object. Names must be unique within one tool, since
// a second entry with the same name would overwrite the first.
Obj props(std::vector<prop> ps) {
  Obj o;
  // The list was passed by value, so its schemas can be moved out; the name is still needed as the
  // key.
  for (auto& p : ps) o[p.name] = std::move(p.schema);
  return o;
}

// Wraps the parameters in a top-level object schema, giving one complete tool definition. Each
// name in required has to be spelled like one in ps; nothing here compares the two lists.
llm::ToolDef def(std::string name, std::string desc, std::vector<prop> ps, std::vector<std::string> required) {
  // "properties" is written even for a tool without parameters, such as undo, so the schema keeps
  // the same shape.
  llm::Schema s{{"type", "object"}, {"properties", props(std::move(ps))}};
  // With nothing required the key is left out instead of being an empty array. That covers undo,
  // and also set_effect, where a call is valid with either an effect id or a track and kind: a
  // plain required list can't express that choice, so the handler checks it.
  if (!required.empty()) s["required"] = Arr(required.begin(), required.end());
  return {std::move(name), std::move(desc), std::move(s)};
}

// Shared by the effect tools so that they describe the same rule. chainOf in effects.cpp carries
// it out: it trims the text, compares it with "master" ignoring case, and otherwise looks for a
// track.
const char* kTrackOrMaster = "track name or id, or \"master\" for the master chain";

}  // namespace

// Each entry pairs a definition with the function that runs it. The name given to def() is what
// the model calls, and the property names must match the keys the handler decodes: "position"
// under add_effect, for instance, is the key that addIn's record reads. A renamed parameter
// therefore has to change in both places, and in any description that mentions it.
std::vector<Tool> All() {
  // The schema of one element of propose_chords' options. It is nested inside a property, not a
  // tool of its own, so it is put together by hand instead of with def(). The label and chords are
  // required while the rationale may be left out: {"label": "A", "chords": "Gm | Bb | F | A7"} is
  // enough for four bars.
  Any chordOption = Obj{{"type", "object"},
                        {"properties", props({strP("label", "short name"), strP("chords", "bar-separated chords"),
                                              strP("rationale", "one sentence")})},
                        {"required", Arr{"label", "chords"}}};
  // Descriptions here carry working rules as well as help. The tempo recipe under stretch_midi,
  // for example, holds because both changes cancel out: going from 100 to 120 BPM the factor is
  // 120/100 = 1.2, so 16 beats become 19.2, and 19.2 beats at 0.5 s last the same 9.6 s as 16
  // beats at 0.6 s. Inverting the ratio would make the music drift.
  return {
      {def("describe",
           "Get a fresh compact project summary for a bar range and tracks (defaults to the user's selection). "
           "detail=notes adds note lists; full only if the user explicitly asks.",
           {intP("start_bar", "first bar (1-based)"), intP("end_bar", "last bar, inclusive"),
            strP("tracks", "comma-separated track names or ids"),
            enumP("detail", "summary|notes|full", {"summary", "notes", "full"})},
           {}),
       describe},
      {def("analyze",
           "Measure a bar range: stats (per-track density, register, velocity), compare (vs related sections), mix "
           "(estimated band energy), chords (detected), key (detected).",
           {intP("start_bar", "first bar"), intP("end_bar", "last bar"),
            strP("metrics", "comma-separated: stats,compare,mix,chords,key")},
           {"start_bar", "end_bar"}),
       analyze},
      {def("list_generators", "List part generators with their parameters.", {}, {}), listGenerators},
      {def("propose_variants",
           "Run a generator on a track for a bar range and stage the results as variants for the user to audition. "
           "Never changes existing material. The range must be empty on that track or match one existing clip "
           "exactly.",
           {strP("track", "track name or id"), intP("start_bar", "first bar"), intP("end_bar", "last bar"),
            strP("generator", "e.g. drums/pattern, bass/line, guitar/rhythm, pad/strings"),
            objP("params", "generator parameters (see list_generators)"),
            intP("count", "number of variants, 1-4 (default 3)"), intP("seed", "optional seed for reproducibility")},
           {"track", "start_bar", "end_bar", "generator"}),
       proposeVariants},
      {def("propose_chords",
           "Stage 2-4 alternative chord progressions for a bar range (cheap; no project change). Each option's "
           "chords is one entry per bar separated by '|', e.g. \"Gm | Bb | F | A7\"; two chords in a bar: \"Gm C\".",
           {intP("start_bar", "first bar"), intP("end_bar", "last bar"), arrP("options", "options", chordOption)},
           {"start_bar", "end_bar", "options"}),
       proposeChords},
      {def("set_chords",
           "Write chords to the chord lane. Only after the user confirmed in their latest message. Pass option_id "
           "from propose_chords, or start_bar/end_bar/chords.",
           {strP("option_id", "a propose_chords option id"), intP("start_bar", "first bar"), intP("end_bar", "last bar"),
            strP("chords", "bar-separated chords")},
           {}),
       setChords},
      {def("set_tempo", "Set the tempo (BPM) from a bar onward (default bar 1).",
           {numP("bpm", "beats per minute"), intP("at_bar", "bar, default 1")}, {"bpm"}),
       setTempo},
      {def("set_meter", "Set the time signature from a bar onward.",
           {intP("num", "numerator"), intP("den", "denominator: 2, 4, 8, 16"), intP("at_bar", "bar, default 1")},
           {"num", "den"}),
       setMeter},
      {def("set_key", "Set the key from a bar onward.",
           {strP("tonic", "e.g. D, F#, Bb"),
            enumP("mode", "mode", {"major", "minor", "dorian", "phrygian", "lydian", "mixolydian", "locrian"}),
            intP("at_bar", "bar, default 1")},
           {"tonic", "mode"}),
       setKey},
      {def("add_track",
           "Add an empty MIDI track. Its sound is the GM program, or the drum kit for role drums; role otherwise only "
           "picks a default program.",
           {strP("name", "track name"),
            enumP("role", "role", {"drums", "bass", "guitar", "keys", "strings", "pad", "lead", "other"}),
            intP("program", "optional GM program 0-127")},
           {"name"}),
       addTrack},
      {def("adjust_mix", "Small mix change on a track.",
           {strP("track", "track name or id"), numP("volume", "linear gain 0-1.5"), numP("pan", "-1 left .. 1 right")},
           {"track"}),
       adjustMix},
      {def("add_section", "Add a named section over a bar range (must not overlap other sections).",
           {strP("name", "e.g. Bridge"), intP("start_bar", "first bar"), intP("end_bar", "last bar")},
           {"name", "start_bar", "end_bar"}),
       addSection},
      {def("edit_section",
           "Rename a section and/or move its edges to a new bar range (must not overlap others), or remove the "
           "section marker (its music stays). Name it by its current name.",
           {strP("section", "current name, e.g. Verse1"), strP("new_name", "new name (optional)"),
            intP("start_bar", "new first bar (optional, with end_bar)"), intP("end_bar", "new last bar (optional)"),
            boolP("remove", "remove the marker")},
           {"section"}),
       editSection},
      {def("commit_variant",
           "Apply a staged variant to its slot. Only when the user's latest message explicitly asks to apply that "
           "option.",
           {strP("variant_id", "variant id from propose_variants")}, {"variant_id"}),
       commitVariant},
      {def("undo", "Revert your most recent change (only your own changes can be undone this way).", {}, {}), undo},
      {def("stretch_midi",
           "Stretch MIDI clips' timing by a factor around an anchor bar: clip positions (their distance from the "
           "anchor), lengths, and notes all scale. factor 2 = twice as long (half as fast), 0.5 = half as long (twice "
           "as fast). Picks every MIDI clip on the tracks (default all) that starts within start_bar..end_bar "
           "(default the whole song). Audio clips aren't stretched. Human-recorded clips only when the user's latest "
           "message asks for it; locked clips never. To change the tempo but keep the music sounding the same, "
           "set_tempo to the new BPM and stretch every MIDI clip by new/old BPM from bar 1.",
           {numP("factor", "2 = twice as long, 0.5 = half as long (0.125-8)"),
            strP("tracks", "comma-separated track names or ids (default: every MIDI track)"),
            intP("start_bar", "first bar whose clips stretch (default 1)"),
            intP("end_bar", "last bar (default: the song's end)"),
            intP("anchor_bar", "the bar that stays put (default start_bar)")},
           {"factor"}),
       stretchMidi},
      {def("set_pedal",
           "Set the sustain pedal on a track's MIDI clips over a bar range (it holds notes after they're let go, as "
           "on a piano). mode chords: re-pedal at each chord change in the chord lane (bars where there are no "
           "chords), the usual piano pedalling; bars: re-pedal every bar; hold: down through the whole range; off: "
           "take it off. Re-pedalling lifts it at the change and puts it down a 32nd note later, so chords don't "
           "smear into each other. Replaces the pedal inside the range only. The user's own clips only when their "
           "latest message asks for the pedal; locked clips never.",
           {strP("track", "track name or id"), enumP("mode", "how to pedal", {"chords", "bars", "hold", "off"}),
            intP("start_bar", "first bar (default 1)"), intP("end_bar", "last bar (default: the song's end)")},
           {"track", "mode"}),
       setPedal},
      {def("align_vocals",
           "Line an audio track's recordings up in time with another audio track's (e.g. a vocal double with its "
           "lead): each note and breath moves to where the same moment is in the reference, stretching smoothly; "
           "pitch is unchanged. Up to 400 ms per edge. Only when the user's latest message asks for alignment or "
           "tightening; locked clips never.",
           {strP("track", "the track to move (name or id)"), strP("to", "the reference track (name or id)")},
           {"track", "to"}),
       alignVocals},
      {def("list_effects",
           "List the built-in effects: id, name, category. Pass kinds to get their parameters too (name, range, "
           "default, unit; for a choice, its options by index).",
           {strP("kinds", "comma-separated effect ids, e.g. amp,reverb")}, {}),
       listEffects},
      {def("get_effects",
           "A track's effect chain (or the master's) in signal order: each effect's id, kind, on/off, and parameter "
           "values.",
           {strP("track", kTrackOrMaster)}, {"track"}),
       getEffects},
      {def("add_effect",
           "Add a built-in effect to a track's chain (or the master's), at the end or at position (0 = first). "
           "Parameters you don't set take their defaults.",
           {strP("track", kTrackOrMaster), strP("kind", "effect id from list_effects"),
            objP("params", "parameter name -> value"),
            intP("position", "0-based position in the chain (default: the end)")},
           {"track", "kind"}),
       addEffect},
      {def("set_effect",
           "Change an effect's parameters and/or turn it on or off. Name it by effect id, or by track and kind (the "
           "first of that kind).",
           {strP("effect", "effect id (from get_effects or the context)"), strP("track", kTrackOrMaster),
            strP("kind", "effect id from list_effects"), objP("params", "parameter name -> value"),
            boolP("enabled", "on or off")},
           {}),
       setEffect},
      {def("remove_effect",
           "Remove an effect from its chain. Only when the user asked for it. Name it by effect id, or by track and "
           "kind.",
           {strP("effect", "effect id"), strP("track", kTrackOrMaster), strP("kind", "effect id from list_effects")},
           {}),
       removeEffect},
  };
}

}  // namespace marbulon::tools
