// The part generators' shared frame: the Generator interface and the
// Registry of the four generators, parameter schemas and their resolution,
// the generation context of a slot, the seeded variant loop with duplicate
// re-rolls, provenance and the final fitting of notes into the slot.
//
// Generated parts reproduce from their seeds: the same project, slot,
// parameters and seed give the same variants, so every random draw comes
// from base::PCG seeded with the variant's seed and the generator's tag, in
// the order each generator fixes. A Registry is filled once and only read,
// so any number of requests may use it at once; generators keep no state.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/rand.h"
#include "internal/commands/variant_kinds.h"
#include "internal/project/model.h"
#include "internal/project/timemap.h"
#include "internal/theory/chord.h"
#include "internal/theory/key.h"

namespace marbulon::generators {

using project::JSONValue;
// Parameters as they arrive (decoded JSON) and as resolved: strings, 64-bit
// floats (integers too) and bools.
using RawParams = std::map<std::string, JSONValue, std::less<>>;

struct Param {
  std::string Type;  // "string", "integer", "number" or "boolean"
  std::string Description;
  std::vector<std::string> Enum;
  std::optional<double> Minimum, Maximum;
  JSONValue Default;
};

struct Params {
  RawParams Values;
  std::string String(std::string_view name) const;
  double Float(std::string_view name) const;
  int64_t Int(std::string_view name) const;  // rounded half away from zero
  bool Bool(std::string_view name) const;
};

struct ParamSchema {
  std::string Type = "object";
  std::map<std::string, Param, std::less<>> Properties;
  base::Result<Params> Resolve(const RawParams& raw) const;
  std::vector<std::string> names() const;
};

// The JSON kind of a value as "%T" prints it: "string", "number", "bool",
// "null", "array" or "object".
std::string_view kindName(const JSONValue& v);

// The slot-relative chord and bar views a generator walks.
struct chordSpan {
  int64_t Start = 0, End = 0;
  theory::Chord Chord;
};
struct barInfo {
  int64_t Start = 0, End = 0;  // relative to the slot start
  project::MeterEvent Meter;
  int64_t Index = 0;  // 0-based bar of the song
};

// The longest slot a generator fills, in bars.
inline constexpr int64_t MaxSlotBars = 999;

struct GenContext {
  project::Project Project;  // a private copy, read only
  project::TimeMap TimeMap;
  project::Slot Slot;
  std::string Role;
  std::vector<project::ChordEvent> Chords;  // song ticks, never empty
  std::vector<project::MeterEvent> Meter;
  project::KeyEvent Key;
  std::map<std::string, std::vector<project::Note>> Neighbors;  // slot-relative
  std::map<std::string, std::string> NeighborRoles;

  int64_t Len() const { return Slot.EndTick - Slot.StartTick; }
  theory::Key TheoryKey() const;
  std::vector<project::Note> NeighborNotes(std::string_view family) const;
  std::vector<chordSpan> spans() const;
  std::vector<barInfo> bars() const;
};

// Refuses an unknown track, an empty slot and a slot over MaxSlotBars bars.
base::Result<GenContext> NewGenContext(project::Project p, std::string_view trackID, int64_t start, int64_t end);

class Generator {
 public:
  virtual ~Generator() = default;
  virtual base::Result<std::vector<project::Variant>> Generate(std::stop_token cancel, const GenContext& ctx,
                                                               const RawParams& raw, int64_t seed,
                                                               int64_t count) const = 0;
  virtual std::string Name() const = 0;
  virtual ParamSchema Schema() const = 0;
  virtual std::string Version() const { return "1"; }
};

class Registry {
 public:
  void Register(std::unique_ptr<Generator> g);
  base::Result<const Generator*> Get(std::string_view name) const;
  std::vector<std::string> Names() const;
  // A StageVariants command for `count` variants in the slot; submits
  // nothing.
  base::Result<std::shared_ptr<commands::StageVariants>> Propose(std::stop_token cancel, project::Project p,
                                                                 const project::Slot& slot, std::string_view name,
                                                                 const RawParams& raw, int64_t seed,
                                                                 int64_t count) const;

 private:
  std::map<std::string, std::unique_ptr<Generator>, std::less<>> gens_;
};

std::unique_ptr<Registry> NewRegistry();

// The error of a request that was cancelled.
base::Error Cancelled();

// Notes kept inside [0, len), velocities 1..127, sorted, one note per tick
// and pitch, earlier notes of a pitch cut where it sounds again.
std::vector<project::Note> fit(std::vector<project::Note> notes, int64_t len);

// count variants from make(i, seed); duplicates (equal notes or rationale)
// re-rolled up to eight times with chained seeds.
using MakeVariant = std::function<base::Result<project::Variant>(int64_t index, int64_t seed)>;
base::Result<std::vector<project::Variant>> variantLoop(int64_t count, int64_t seed, const MakeVariant& make);

project::Provenance provenance(const Generator& g, const Params& p);

// The texts with sep between them.
std::string join(const std::vector<std::string>& v, std::string_view sep);

inline base::PCG newRand(int64_t seed, uint64_t tag) { return base::PCG(static_cast<uint64_t>(seed), tag); }
inline int64_t jitter(base::PCG& r, int64_t n) { return r.Jitter(n); }
inline int64_t intBelow(base::PCG& r, int64_t n) { return static_cast<int64_t>(r.IntBelow(static_cast<uint64_t>(n))); }

}  // namespace marbulon::generators
