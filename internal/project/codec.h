// project.json: Encode writes a project in the file's exact form and Decode
// reads one strictly and checks it. The field tables of every model record
// are declared here too, so any record can be written or read with the JSON
// binding (json::Marshal(tune), json::Unmarshal(body, clip)) in the same form
// as the file.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/project/model.h"

namespace marbulon::project {

// Writes the project's indented JSON text and one final newline. It does not
// validate; a non-finite float fails with "encode project: ...".
base::Status Encode(std::ostream& out, const Project& p);
base::Result<std::string> Encode(const Project& p);

// Reads project.json: schema 1 only, no unknown keys anywhere, values of the
// right JSON types, then Validate. Errors: "read project: ...", "parse
// project: ...", or the ValidationError itself.
base::Result<Project> Decode(std::istream& in);
base::Result<Project> Decode(std::string_view text);

// Field tables (found by argument-dependent lookup).
namespace json = base::json;
const json::Record<TempoEvent>& JsonRecord(const TempoEvent*);
const json::Record<MeterEvent>& JsonRecord(const MeterEvent*);
const json::Record<KeyEvent>& JsonRecord(const KeyEvent*);
const json::Record<Section>& JsonRecord(const Section*);
const json::Record<ChordEvent>& JsonRecord(const ChordEvent*);
const json::Record<PluginRef>& JsonRecord(const PluginRef*);
const json::Record<InstrumentRef>& JsonRecord(const InstrumentRef*);
const json::Record<Mix>& JsonRecord(const Mix*);
const json::Record<Feel>& JsonRecord(const Feel*);
const json::Record<Device>& JsonRecord(const Device*);
const json::Record<AutoPoint>& JsonRecord(const AutoPoint*);
const json::Record<AutomationLane>& JsonRecord(const AutomationLane*);
const json::Record<Send>& JsonRecord(const Send*);
const json::Record<BendPoint>& JsonRecord(const BendPoint*);
const json::Record<Note>& JsonRecord(const Note*);
const json::Record<Span>& JsonRecord(const Span*);
const json::Record<Provenance>& JsonRecord(const Provenance*);
const json::Record<Variant>& JsonRecord(const Variant*);
const json::Record<TuneBend>& JsonRecord(const TuneBend*);
const json::Record<TuneNote>& JsonRecord(const TuneNote*);
const json::Record<Tune>& JsonRecord(const Tune*);
const json::Record<Clip>& JsonRecord(const Clip*);
const json::Record<Track>& JsonRecord(const Track*);
const json::Record<Asset>& JsonRecord(const Asset*);
const json::Record<MixPos>& JsonRecord(const MixPos*);
const json::Record<Group>& JsonRecord(const Group*);
const json::Record<Project>& JsonRecord(const Project*);
const json::Record<Region>& JsonRecord(const Region*);
const json::Record<Slot>& JsonRecord(const Slot*);
const json::Record<Selection>& JsonRecord(const Selection*);

}  // namespace marbulon::project

namespace marbulon::base::json {

// A provenance parameter: any JSON value, numbers as 64-bit floats.
template <>
struct Codec<project::JSONValue> {
  static std::string TypeName() { return "JSON value"; }
  static void Encode(Writer& w, const project::JSONValue& v);
  static Status Decode(Node n, project::JSONValue& v, Decoder& d);
  static bool Empty(const project::JSONValue& v) { return v.IsNull(); }
};

}  // namespace marbulon::base::json
