// The device catalogue: every effect kind the server knows (the 22 built-in
// kinds, then the kinds of the accepted plug-ins) with its parameters, and
// the check of a project device against its kind.
//
// Thread safety: everything here may be called from any thread. The
// built-in list is parsed once and shared; the plug-in part is read under
// the plug-in list's read lock, so one call sees one consistent list.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/project/model.h"

namespace marbulon::dsp::host {

using base::Error;
using base::Fail;
using base::Result;
using base::Status;

struct Param {
  std::string Name;
  std::string Label;
  double Min = 0;
  double Max = 0;
  double Default = 0;
  std::string Unit;
  bool Log = false;
  double Step = 0;
  std::vector<std::string> Choices;  // omitted when empty
  bool OffAtMin = false;             // omitted when false
  std::string When;                  // omitted when empty
  std::string Sync;                  // omitted when empty
  std::string Mult;                  // omitted when empty
  std::vector<double> Beats;         // omitted when empty
  friend bool operator==(const Param&, const Param&) = default;
};

struct Kind {
  std::string ID;
  std::string Name;
  std::string Category;
  int64_t Index = 0;
  std::vector<Param> Params;
  std::vector<std::string> Meters;
  std::string Plugin;  // omitted when empty
  friend bool operator==(const Kind&, const Kind&) = default;

  // The parameter of that name and its number, or null.
  const Param* FindParam(std::string_view name, size_t* index = nullptr) const;
};

const base::json::Record<Param>& JsonRecord(const Param*);
const base::json::Record<Kind>& JsonRecord(const Kind*);

// The server's own copy of the built-in device schema: the module's compact
// text laid out with two-space indentation and a final line break.
const std::string& BuiltinSchema();

// The shared built-in list, in index order (empty only if the schema could
// not be parsed, which a test rules out).
const std::vector<Kind>& BuiltinKinds();

// The built-in kinds followed by every accepted plug-in's kinds. Without
// plug-in kinds this is the shared built-in list itself; otherwise a fresh
// list, so the shared one never grows.
std::vector<Kind> Kinds();

// The first kind of Kinds() with exactly this id (case counts).
std::pair<Kind, bool> KindByID(std::string_view id);

// Checks a project device against its kind: only the first problem found,
// as a plain error (the device commands wrap it as an invalid command).
Status ValidateDevice(const project::Device& d);

// The song key for set_key at a tick: (tonic pitch class, mode number). The
// last key event in list order at or before the tick holds (the first one
// when none is); (0, 0) without key events. A tonic that does not spell a
// pitch counts as C, an unknown mode as major.
std::pair<int64_t, int64_t> SongKeyAt(const project::Project& p, int64_t tick);
inline std::pair<int64_t, int64_t> SongKey(const project::Project& p) { return SongKeyAt(p, 0); }

}  // namespace marbulon::dsp::host
