// Partial copies of a project: the parts one change touched, before or after
// it. A part is absent (not touched) or present (its whole content, which may
// be empty). Present-empty and absent stay apart in memory and in JSON (a
// present empty list is written as null, an absent one is left out), so
// undoing the first section of a song, or the first master effect, removes it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/commands/command.h"
#include "internal/project/model.h"

namespace marbulon::commands {

// A part of a snapshot: absent, or present with a value that may be empty.
template <class T>
struct Present : std::optional<T> {
  using std::optional<T>::optional;
  using std::optional<T>::operator=;
  friend bool operator==(const Present& a, const Present& b) {
    return static_cast<const std::optional<T>&>(a) == static_cast<const std::optional<T>&>(b);
  }
};

struct TrackState {
  std::string ID;
  int64_t Index = -1;                   // -1: the track did not exist
  std::optional<project::Track> Track;  // absent when it did not exist
  friend bool operator==(const TrackState&, const TrackState&) = default;
};

using AssetMap = std::map<std::string, std::optional<project::Asset>, std::less<>>;

struct Snapshot {
  Present<std::string> Name;
  Present<std::vector<project::TempoEvent>> TempoMap;
  Present<std::vector<project::MeterEvent>> MeterMap;
  Present<std::vector<project::KeyEvent>> Keys;
  Present<std::vector<project::Section>> Sections;
  Present<std::vector<project::ChordEvent>> Chords;
  Present<std::vector<project::Device>> Master;
  Present<std::vector<project::AutomationLane>> MasterAu;
  Present<std::map<std::string, project::MixPos, std::less<>>> Layout;
  Present<std::vector<project::Group>> Groups;
  std::vector<TrackState> Tracks;  // empty: no track touched
  Present<AssetMap> Assets;        // null value: no such asset
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

const json::Record<TrackState>& JsonRecord(const TrackState*);
const json::Record<Snapshot>& JsonRecord(const Snapshot*);

// Deep copies of the touched parts. Never fails.
Snapshot capture(const Project& p, const TouchSet& set);
// Writes the present parts back; absent parts are not looked at. Never
// fails: the caller validates the result.
void restore(Project& p, const Snapshot& s);
// Adds every part present in the snapshot to the set.
void mergeTouch(const Snapshot& s, TouchSet& set);

// Writes the snapshot's tracks into a list the way restore does (a
// project's tracks, or stand-ins for them): the missing ones removed, then
// the present ones by position, each taken out and put in at its index.
// idOf(element) gives an element's id, make(state) the element of a state.
template <class T, class IdOf, class Make>
void restoreTracks(std::vector<T>& list, const std::vector<TrackState>& tracks, IdOf idOf, Make make) {
  auto erase = [&](const std::string& id) {
    for (auto it = list.begin(); it != list.end(); ++it)
      if (idOf(*it) == id) {
        list.erase(it);
        return;
      }
  };
  for (const auto& ts : tracks)
    if (!ts.Track) erase(ts.ID);
  std::vector<const TrackState*> present;
  for (const auto& ts : tracks)
    if (ts.Track) present.push_back(&ts);
  std::stable_sort(present.begin(), present.end(),
                   [](const TrackState* a, const TrackState* b) { return a->Index < b->Index; });
  for (const TrackState* ts : present) {
    erase(ts->ID);
    int64_t at = std::min<int64_t>(std::max<int64_t>(ts->Index, 0), static_cast<int64_t>(list.size()));
    list.insert(list.begin() + at, make(*ts));
  }
}

}  // namespace marbulon::commands

namespace marbulon::base::json {

// A present list is written as null when empty; null or [] read back as
// present and empty, a missing key as absent.
template <class T>
struct Codec<commands::Present<T>> {
  static std::string TypeName() { return Codec<T>::TypeName(); }
  static void Encode(Writer& w, const commands::Present<T>& v) {
    if constexpr (requires(const T& t) { t.empty(); typename T::value_type; } &&
                  !std::is_same_v<T, std::string>) {
      if constexpr (requires { typename T::mapped_type; }) {
        // A present map is always an object.
        if (v) Codec<T>::Encode(w, *v);
        else w.Null();
        return;
      } else {
        if (!v || v->empty()) {
          w.Null();
          return;
        }
      }
    }
    if (!v) w.Null();
    else Codec<T>::Encode(w, *v);
  }
  static Status Decode(Node n, commands::Present<T>& v, Decoder& d) {
    v.emplace();
    if (n.IsNull()) return {};
    return Codec<T>::Decode(n, *v, d);
  }
  static bool Empty(const commands::Present<T>& v) { return !v.has_value(); }
};

}  // namespace marbulon::base::json
