/*
 * Turns a project into JSON text and back. A JsonRecord function per record type ties struct
 * members to their JSON names, and nested records are reached through their own tables. Encode
 * guesses the size, writes the whole text into a string and ends it with a newline. Decode parses
 * once and then reads the same document twice, first for the schema number alone and then in full,
 * before Validate checks the content. The names in the tables are the stored format: renaming one
 * changes what existing project text means.
 */
#include "internal/project/codec.h"

#include <istream>
#include <iterator>
#include <ostream>
#include <span>
#include <sstream>

#include <fmt/format.h>

#include "internal/project/validate.h"

namespace marbulon::base::json {

// Writes whichever alternative the value holds, calling itself for the elements of arrays and the
// members of objects, so the recursion goes as deep as the value is nested.
void Codec<project::JSONValue>::Encode(Writer& w, const project::JSONValue& v) {
  using project::JSONValue;
  std::visit(
      [&](const auto& x) {
        using X = std::decay_t<decltype(x)>;
        // The chain has to be if constexpr: the lambda is compiled once per alternative, and a
        // branch meant for another type would not compile.
        if constexpr (std::is_same_v<X, std::nullptr_t>) {
          w.Null();
        } else if constexpr (std::is_same_v<X, bool>) {
          w.Bool(x);
        } else if constexpr (std::is_same_v<X, double>) {
          w.Double(x);
        } else if constexpr (std::is_same_v<X, std::string>) {
          w.String(x);
        } else if constexpr (std::is_same_v<X, JSONValue::Array>) {
          w.BeginArray();
          for (const auto& e : x) Encode(w, e);
          w.EndArray();
        } else {
          // The object is the one alternative left. Its members are written in the order the
          // container yields them.
          w.BeginObject();
          for (const auto& [k, e] : x) {
            w.Key(k);
            Encode(w, e);
          }
          w.EndObject();
        }
      },
      v.V);
}

// Mirrors Encode by the kind of the node. The first error inside a nested value ends the whole
// decode and is handed up unchanged.
Status Codec<project::JSONValue>::Decode(Node n, project::JSONValue& v, Decoder& d) {
  using project::JSONValue;
  switch (n.kind()) {
    case Kind::Null:
      v.V = nullptr;
      return {};
    case Kind::Bool:
      v.V = n.Bool();
      return {};
    case Kind::Number: {
      double x;
      // Free-form numbers are held as double, so whole numbers beyond 2^53 may lose their last
      // digits. A number that does not parse is an error and leaves v as it was.
      if (!detail::ParseFloat64(n.NumberText(), x)) return d.NumberError(n, "number");
      v.V = x;
      return {};
    }
    case Kind::String:
      v.V = std::string(n.Str());
      return {};
    case Kind::Array: {
      JSONValue::Array a;
      a.reserve(n.Size());
      for (Node e : n.Items()) {
        // The new slot is filled in place. The nested call works on its own array, so the
        // reference to this slot stays valid meanwhile.
        a.emplace_back();
        if (auto st = Decode(e, a.back(), d); !st) return st;
      }
      // Assigned only after the last element succeeded, so a failed array leaves v unchanged.
      // Objects below follow the same rule.
      v.V = std::move(a);
      return {};
    }
    case Kind::Object: {
      JSONValue::Object o;
      for (auto m : n.Members()) {
        JSONValue e;
        if (auto st = Decode(m.value, e, d); !st) return st;
        // The key is copied into a string of its own. Should a key come twice, the later value
        // replaces the earlier one.
        o.insert_or_assign(std::string(m.key.Str()), std::move(e));
      }
      v.V = std::move(o);
      return {};
    }
  }
  return {};
}

}  // namespace marbulon::base::json

namespace marbulon::project {

using json::F;
using json::OmitEmpty;

namespace {
// A plug-in reference is left out only when every member is empty.
bool NoPlugin(const PluginRef& p) { return p == PluginRef{}; }
}  // namespace

// The pointer argument is never read; its type alone selects the overload. The table is built on
// the first call, which C++ makes safe between threads, and then shared for the life of the
// program. The other tables work the same way. Members without OmitEmpty are written even when
// they are zero, so an event at tick 0 still shows its tick.
const json::Record<TempoEvent>& JsonRecord(const TempoEvent*) {
  static const json::Record<TempoEvent> r("project.TempoEvent", {
      F<&TempoEvent::Tick>("tick"),
      F<&TempoEvent::BPM>("bpm"),
      F<&TempoEvent::Ramp>("ramp", OmitEmpty),
  });
  return r;
}

// All three members are always written, so a meter change can be read without knowing any
// defaults.
const json::Record<MeterEvent>& JsonRecord(const MeterEvent*) {
  static const json::Record<MeterEvent> r("project.MeterEvent", {
      F<&MeterEvent::Tick>("tick"),
      F<&MeterEvent::Num>("num"),
      F<&MeterEvent::Den>("den"),
  });
  return r;
}

// The source is written even when it is empty, as it is for chords.
const json::Record<KeyEvent>& JsonRecord(const KeyEvent*) {
  static const json::Record<KeyEvent> r("project.KeyEvent", {
      F<&KeyEvent::Tick>("tick"),
      F<&KeyEvent::Tonic>("tonic"),
      F<&KeyEvent::Mode>("mode"),
      F<&KeyEvent::Source>("source"),
  });
  return r;
}

// Both ends are stored as ticks, not as a start and a length as notes, chords and spans do.
const json::Record<Section>& JsonRecord(const Section*) {
  static const json::Record<Section> r("project.Section", {
      F<&Section::ID>("id"),
      F<&Section::Name>("name"),
      F<&Section::StartTick>("startTick"),
      F<&Section::EndTick>("endTick"),
      F<&Section::Color>("color", OmitEmpty),
  });
  return r;
}

const json::Record<ChordEvent>& JsonRecord(const ChordEvent*) {
  static const json::Record<ChordEvent> r("project.ChordEvent", {
      F<&ChordEvent::Tick>("tick"),
      F<&ChordEvent::Dur>("dur"),
      F<&ChordEvent::Symbol>("symbol"),
      F<&ChordEvent::Source>("source"),
  });
  return r;
}

// Format, path, id and name appear even when empty. That does not clutter tracks and devices
// without a plug-in, because their tables drop the whole reference through NoPlugin.
const json::Record<PluginRef>& JsonRecord(const PluginRef*) {
  static const json::Record<PluginRef> r("project.PluginRef", {
      F<&PluginRef::Format>("format"),
      F<&PluginRef::Path>("path"),
      F<&PluginRef::ID>("id"),
      F<&PluginRef::Name>("name"),
      F<&PluginRef::Vendor>("vendor", OmitEmpty),
      F<&PluginRef::State>("state", OmitEmpty),
  });
  return r;
}

// The program is always written, so program 0 stays visible instead of looking like a missing
// choice. The plug-in uses a test of its own in place of OmitEmpty, so a reference with any member
// set is written.
const json::Record<InstrumentRef>& JsonRecord(const InstrumentRef*) {
  static const json::Record<InstrumentRef> r("project.InstrumentRef", {
      F<&InstrumentRef::ID>("id", OmitEmpty),
      F<&InstrumentRef::Bank>("bank", OmitEmpty),
      F<&InstrumentRef::Program>("program"),
      F<&InstrumentRef::Patch>("patch", OmitEmpty),
      F<&InstrumentRef::Drums>("drums", OmitEmpty),
      F<&InstrumentRef::GainDB>("gainDb", OmitEmpty),
      F<&InstrumentRef::KeyLow>("keyLow", OmitEmpty),
      F<&InstrumentRef::KeyHigh>("keyHigh", OmitEmpty),
      F<&InstrumentRef::Transpose>("transpose", OmitEmpty),
      F<&InstrumentRef::Off>("off", OmitEmpty),
      F<&InstrumentRef::Name>("name", OmitEmpty),
      F<&InstrumentRef::Plugin>("plugin", &NoPlugin),
  });
  return r;
}

// Volume and pan are written at 0 too, where 0 is a setting like any other; mute and solo appear
// only when set.
const json::Record<Mix>& JsonRecord(const Mix*) {
  static const json::Record<Mix> r("project.Mix", {
      F<&Mix::Volume>("volume"),
      F<&Mix::Pan>("pan"),
      F<&Mix::Mute>("mute", OmitEmpty),
      F<&Mix::Solo>("solo", OmitEmpty),
  });
  return r;
}

// All members can be left out, so a feel without settings becomes an empty object where its owner
// writes it regardless, as a track does. A variant leaves such a feel out.
const json::Record<Feel>& JsonRecord(const Feel*) {
  static const json::Record<Feel> r("project.Feel", {
      F<&Feel::Swing>("swing", OmitEmpty),
      F<&Feel::SwingGrid>("swingGrid", OmitEmpty),
      F<&Feel::Humanize>("humanize", OmitEmpty),
  });
  return r;
}

// The enabled flag is always written, so a switched-off device says so in the text. Automation
// lanes, sends and instruments instead carry an "off" member that appears only when set.
const json::Record<Device>& JsonRecord(const Device*) {
  static const json::Record<Device> r("project.Device", {
      F<&Device::ID>("id"),
      F<&Device::Kind>("kind"),
      F<&Device::Enabled>("enabled"),
      F<&Device::Params>("params", OmitEmpty),
      F<&Device::Plugin>("plugin", &NoPlugin),
  });
  return r;
}

const json::Record<AutoPoint>& JsonRecord(const AutoPoint*) {
  static const json::Record<AutoPoint> r("project.AutoPoint", {
      F<&AutoPoint::Tick>("tick"),
      F<&AutoPoint::Value>("value"),
  });
  return r;
}

// The points are written even when there are none, so a lane without points keeps its "points"
// member.
const json::Record<AutomationLane>& JsonRecord(const AutomationLane*) {
  static const json::Record<AutomationLane> r("project.AutomationLane", {
      F<&AutomationLane::ID>("id"),
      F<&AutomationLane::Target>("target"),
      F<&AutomationLane::Points>("points"),
      F<&AutomationLane::Off>("off", OmitEmpty),
  });
  return r;
}

// An empty tap or a gain of 0 is not written, so a plain send needs just its id and its target.
const json::Record<Send>& JsonRecord(const Send*) {
  static const json::Record<Send> r("project.Send", {
      F<&Send::ID>("id"),
      F<&Send::To>("to"),
      F<&Send::Tap>("tap", OmitEmpty),
      F<&Send::GainDB>("gainDb", OmitEmpty),
      F<&Send::Off>("off", OmitEmpty),
  });
  return r;
}

// A deviation of 0 is written as well, because a point that returns to 0 shapes the curve.
const json::Record<BendPoint>& JsonRecord(const BendPoint*) {
  static const json::Record<BendPoint> r("project.BendPoint", {
      F<&BendPoint::T>("t"),
      F<&BendPoint::D>("d"),
  });
  return r;
}

// The bend list is left out when empty, which keeps the text of an unbent note down to four
// members.
const json::Record<Note>& JsonRecord(const Note*) {
  static const json::Record<Note> r("project.Note", {
      F<&Note::Tick>("tick"),
      F<&Note::Dur>("dur"),
      F<&Note::Pitch>("pitch"),
      F<&Note::Vel>("vel"),
      F<&Note::Bend>("bend", OmitEmpty),
  });
  return r;
}

const json::Record<Span>& JsonRecord(const Span*) {
  static const json::Record<Span> r("project.Span", {
      F<&Span::Tick>("tick"),
      F<&Span::Dur>("dur"),
  });
  return r;
}

// The seed is written even when it is 0, since 0 is a seed like any other.
const json::Record<Provenance>& JsonRecord(const Provenance*) {
  static const json::Record<Provenance> r("project.Provenance", {
      F<&Provenance::Generator>("generator"),
      F<&Provenance::Version>("version"),
      F<&Provenance::Params>("params", OmitEmpty),
      F<&Provenance::Seed>("seed"),
      F<&Provenance::Prompt>("prompt", OmitEmpty),
      F<&Provenance::ParentClipID>("parentClipId", OmitEmpty),
  });
  return r;
}

// Notes and provenance are always written here, while a clip leaves both out when they are empty.
const json::Record<Variant>& JsonRecord(const Variant*) {
  static const json::Record<Variant> r("project.Variant", {
      F<&Variant::ID>("id"),
      F<&Variant::Label>("label"),
      F<&Variant::Notes>("notes"),
      F<&Variant::Provenance>("provenance"),
      F<&Variant::Rationale>("rationale", OmitEmpty),
      F<&Variant::Feel>("feel", OmitEmpty),
  });
  return r;
}

const json::Record<TuneBend>& JsonRecord(const TuneBend*) {
  static const json::Record<TuneBend> r("project.TuneBend", {
      F<&TuneBend::T>("t"),
      F<&TuneBend::D>("d"),
  });
  return r;
}

// Start, end and pitch are always present; the edits are written only when they differ from empty,
// so an untouched note stays short.
const json::Record<TuneNote>& JsonRecord(const TuneNote*) {
  static const json::Record<TuneNote> r("project.TuneNote", {
      F<&TuneNote::Start>("start"),
      F<&TuneNote::End>("end"),
      F<&TuneNote::Pitch>("pitch"),
      F<&TuneNote::Shift>("shift", OmitEmpty),
      F<&TuneNote::Flatten>("flatten", OmitEmpty),
      F<&TuneNote::Line>("line", OmitEmpty),
      F<&TuneNote::Mod>("mod", OmitEmpty),
      F<&TuneNote::Drift>("drift", OmitEmpty),
      F<&TuneNote::Bends>("bends", OmitEmpty),
      F<&TuneNote::Gain>("gain", OmitEmpty),
      F<&TuneNote::Mute>("mute", OmitEmpty),
      F<&TuneNote::DStart>("dStart", OmitEmpty),
      F<&TuneNote::DEnd>("dEnd", OmitEmpty),
  });
  return r;
}

// The notes member is always written and the sounds only when there are some. Both lists hold the
// same record type, which is why SizeHint can measure them with one helper.
const json::Record<Tune>& JsonRecord(const Tune*) {
  static const json::Record<Tune> r("project.Tune", {
      F<&Tune::Notes>("notes"),
      F<&Tune::Sounds>("sounds", OmitEmpty),
  });
  return r;
}

// Id, start, length and origin are always written. The rest depends on the clip: one with notes
// and one with audio use the same table and leave out what they do not have.
const json::Record<Clip>& JsonRecord(const Clip*) {
  static const json::Record<Clip> r("project.Clip", {
      F<&Clip::ID>("id"),
      F<&Clip::Start>("start"),
      F<&Clip::Len>("len"),
      F<&Clip::Notes>("notes", OmitEmpty),
      F<&Clip::Pedal>("pedal", OmitEmpty),
      F<&Clip::AudioRef>("audioRef", OmitEmpty),
      F<&Clip::AudioOffset>("audioOffset", OmitEmpty),
      F<&Clip::GainDB>("gainDb", OmitEmpty),
      F<&Clip::Pitch>("pitch", OmitEmpty),
      F<&Clip::Locked>("locked", OmitEmpty),
      F<&Clip::Origin>("origin"),
      F<&Clip::Pending>("pending", OmitEmpty),
      F<&Clip::Provenance>("provenance", OmitEmpty),
      F<&Clip::Variants>("variants", OmitEmpty),
      F<&Clip::Tune>("tune", OmitEmpty),
  });
  return r;
}

// Instrument, mix and feel are written for every track, even with default values; layers, clips,
// sends and the other lists vanish when they are empty.
const json::Record<Track>& JsonRecord(const Track*) {
  static const json::Record<Track> r("project.Track", {
      F<&Track::ID>("id"),
      F<&Track::Name>("name"),
      F<&Track::Role>("role", OmitEmpty),
      F<&Track::Instrument>("instrument"),
      F<&Track::Layers>("layers", OmitEmpty),
      F<&Track::Mix>("mix"),
      F<&Track::Feel>("feel"),
      F<&Track::Input>("input", OmitEmpty),
      F<&Track::Chain>("chain", OmitEmpty),
      F<&Track::Clips>("clips", OmitEmpty),
      F<&Track::Automation>("automation", OmitEmpty),
      F<&Track::Output>("output", OmitEmpty),
      F<&Track::Sends>("sends", OmitEmpty),
      F<&Track::Group>("group", OmitEmpty),
      F<&Track::Color>("color", OmitEmpty),
      F<&Track::BendRange>("bendRange", OmitEmpty),
  });
  return r;
}

const json::Record<Asset>& JsonRecord(const Asset*) {
  static const json::Record<Asset> r("project.Asset", {
      F<&Asset::ID>("id"),
      F<&Asset::Kind>("kind"),
      F<&Asset::Path>("path"),
      F<&Asset::Name>("name", OmitEmpty),
      F<&Asset::SampleRate>("sampleRate", OmitEmpty),
      F<&Asset::Channels>("channels", OmitEmpty),
      F<&Asset::DurationSec>("durationSec", OmitEmpty),
  });
  return r;
}

const json::Record<MixPos>& JsonRecord(const MixPos*) {
  static const json::Record<MixPos> r("project.MixPos", {
      F<&MixPos::X>("x"),
      F<&MixPos::Y>("y"),
  });
  return r;
}

const json::Record<Group>& JsonRecord(const Group*) {
  static const json::Record<Group> r("project.Group", {
      F<&Group::ID>("id"),
      F<&Group::Name>("name"),
      F<&Group::Color>("color", OmitEmpty),
  });
  return r;
}

// The schema must always be written, because Decode refuses text without it. The tempo and meter
// maps are also always written, even when empty, while the other lists are left out.
const json::Record<Project>& JsonRecord(const Project*) {
  static const json::Record<Project> r("project.Project", {
      F<&Project::Schema>("schema"),
      F<&Project::Rev>("rev"),
      F<&Project::Name>("name"),
      F<&Project::TempoMap>("tempoMap"),
      F<&Project::MeterMap>("meterMap"),
      F<&Project::Keys>("keys", OmitEmpty),
      F<&Project::Sections>("sections", OmitEmpty),
      F<&Project::Chords>("chords", OmitEmpty),
      F<&Project::Tracks>("tracks", OmitEmpty),
      F<&Project::Assets>("assets", OmitEmpty),
      F<&Project::MasterChain>("masterChain", OmitEmpty),
      F<&Project::MasterAutomation>("masterAutomation", OmitEmpty),
      F<&Project::MixLayout>("mixLayout", OmitEmpty),
      F<&Project::Groups>("groups", OmitEmpty),
  });
  return r;
}

// The track id may be missing here; in a Slot, which otherwise has the same members, it is always
// written.
const json::Record<Region>& JsonRecord(const Region*) {
  static const json::Record<Region> r("project.Region", {
      F<&Region::TrackID>("trackId", OmitEmpty),
      F<&Region::StartTick>("startTick"),
      F<&Region::EndTick>("endTick"),
  });
  return r;
}

const json::Record<Slot>& JsonRecord(const Slot*) {
  static const json::Record<Slot> r("project.Slot", {
      F<&Slot::TrackID>("trackId"),
      F<&Slot::StartTick>("startTick"),
      F<&Slot::EndTick>("endTick"),
  });
  return r;
}

// Both id lists can be left out, but the tick range is always written.
const json::Record<Selection>& JsonRecord(const Selection*) {
  static const json::Record<Selection> r("project.Selection", {
      F<&Selection::TrackIDs>("trackIds", OmitEmpty),
      F<&Selection::StartTick>("startTick"),
      F<&Selection::EndTick>("endTick"),
      F<&Selection::ClipIDs>("clipIds", OmitEmpty),
  });
  return r;
}

namespace {

// The only member the schema peek reads; other keys are ignored there.
struct SchemaPeek {
  // Optional, so that a missing schema can be told from a schema of 0.
  std::optional<int64_t> Schema;
};

const json::Record<SchemaPeek>& JsonRecord(const SchemaPeek*) {
  static const json::Record<SchemaPeek> r("project.schemaPeek", {
      F<&SchemaPeek::Schema>("schema"),
  });
  return r;
}

}  // namespace

namespace {

// An upper guess at the encoded size, from the project's counts, so that the
// text is written into one buffer instead of one that doubles as it grows.
// The numbers are the bytes of one indented record at its usual depth with
// room to spare; long strings go over them, and the buffer then grows as
// usual.
size_t SizeHint(const Project& p) {
  // Ten notes, one of them with two bend points, count as 150 * 10 + 110 * 2 = 1720 bytes.
  const auto notes = [](std::span<const Note> ns) {
    size_t n = 150 * ns.size();
    for (const auto& x : ns) n += 110 * x.Bend.size();
    return n;
  };
  // A tuned note has up to thirteen members, hence the much larger share per record.
  const auto tune = [](std::span<const TuneNote> ns) {
    size_t n = 0;
    for (const auto& x : ns) n += 520 + 110 * x.Bends.size();
    return n;
  };
  // A device with three parameters counts as 400 + 60 * 3 = 580 bytes.
  const auto devices = [](std::span<const Device> ds) {
    size_t n = 0;
    for (const auto& d : ds) n += 400 + 60 * d.Params.size();
    return n;
  };
  const auto lanes = [](std::span<const AutomationLane> ls) {
    size_t n = 0;
    for (const auto& l : ls) n += 200 + 110 * Items(l.Points).size();
    return n;
  };
  // A project named "Song" with one tempo event, one meter event and nothing else gives 1024 + 4 +
  // 220 = 1248.
  size_t n = 1024 + p.Name.size();
  n += 110 * (Items(p.TempoMap).size() + Items(p.MeterMap).size());
  n += 140 * p.Keys.size() + 180 * p.Sections.size() + 150 * p.Chords.size();
  n += 400 * p.Assets.size() + 100 * p.MixLayout.size() + 150 * p.Groups.size();
  n += devices(p.MasterChain) + lanes(p.MasterAutomation);
  for (const auto& t : p.Tracks) {
    n += 1200 + 300 * t.Layers.size() + 250 * t.Sends.size() + devices(t.Chain) + lanes(t.Automation);
    for (const auto& c : t.Clips) {
      // A clip with ten plain notes and no pedal adds 600 + 1500 = 2100. Variants are counted with
      // their own notes, as each one stores a full list.
      n += 600 + notes(c.Notes) + 90 * c.Pedal.size();
      if (c.Tune) n += 100 + tune(Items(c.Tune->Notes)) + tune(c.Tune->Sounds);
      for (const auto& v : c.Variants) n += 700 + notes(Items(v.Notes));
    }
  }
  return n;
}

}  // namespace

// Returns the complete text or an error, never a part of the text.
base::Result<std::string> Encode(const Project& p) {
  std::string out;
  out.reserve(SizeHint(p));
  {
    // The writer fills out directly and lives only in this block, so it is gone before the newline
    // is added and the string is returned.
    json::Writer w(out, 2);
    json::Encode(w, p);
    // Checked once after the whole project, because the writer keeps its status while the nested
    // records are written.
    if (auto st = w.status(); !st) return base::Fail(base::Wrap("encode project", st.error()));
  }
  out.push_back('\n');
  return out;
}

// Encodes into memory first, so a project that cannot be encoded leaves the stream untouched.
base::Status Encode(std::ostream& out, const Project& p) {
  auto text = Encode(p);
  if (!text) return base::Fail(text.error());
  out.write(text->data(), static_cast<std::streamsize>(text->size()));
  // Flushed before the check, so that an error in writing buffered data shows in the stream's
  // state and is reported here.
  out.flush();
  if (!out) return base::Fail("encode project: write failed");
  return {};
}

// The order of the steps decides which error the caller sees: broken JSON first, then the schema,
// then the members, then the rules of Validate.
base::Result<Project> Decode(std::string_view text) {
  auto doc = json::Document::Parse(text);
  if (!doc) return base::Fail(base::Wrap("parse project", doc.error()));
  SchemaPeek peek;
  // Lenient, because a project of another schema may hold members this build does not know. It
  // should fail with the version message and not with a complaint about such a member.
  if (auto st = json::DecodeNode(doc->Root(), peek, json::Lenient); !st)
    return base::Fail(base::Wrap("parse project", st.error()));
  if (!peek.Schema) return base::Fail("parse project: missing \"schema\" field");
  // Older and newer versions are both refused; nothing is converted.
  if (*peek.Schema != SchemaVersion)
    return base::Fail(fmt::format("parse project: unsupported schema version {} (this build reads {})", *peek.Schema,
                                  SchemaVersion));
  // Filled from a fresh value and returned only after all checks, so a failure never hands out a
  // half-read project.
  Project p;
  if (auto st = json::DecodeNode(doc->Root(), p, json::Strict); !st)
    return base::Fail(base::Wrap("parse project", st.error()));
  if (auto st = Validate(p); !st) return base::Fail(st.error());
  return p;
}

base::Result<Project> Decode(std::istream& in) {
  // Catches a stream that had already failed, such as a file that did not open. It would otherwise
  // look like empty text and be reported as a parse error.
  if (!in) return base::Fail("read project: the source is not readable");
  // The extra parentheses keep this from being read as a function declaration. The buffer
  // iterators take the bytes as they are, white space included.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return base::Fail("read project: read failed");
  return Decode(text);
}

}  // namespace marbulon::project
