/*
 * Copies the touched parts out of a project and writes them back, which is what undo and redo rest
 * on. A touch set picks what capture takes; the resulting snapshot alone tells restore what to
 * overwrite. mergeTouch goes the other way, from a snapshot to the touch set that would capture
 * the same parts again.
 */
#include "internal/commands/snapshot.h"

#include <algorithm>

#include "internal/project/clone.h"

namespace marbulon::commands {

using json::F;
using json::OmitEmpty;

const json::Record<TrackState>& JsonRecord(const TrackState*) {
  static const json::Record<TrackState> r("commands.TrackState", {
      F<&TrackState::ID>("id"),
      F<&TrackState::Index>("index"),
      F<&TrackState::Track>("track", json::OmitAbsent),
  });
  return r;
}

const json::Record<Snapshot>& JsonRecord(const Snapshot*) {
  // OmitEmpty asks the codec of Present, which tests for presence and not for content, so a
  // touched empty list still gets its key. Tracks is a plain vector and is left out when empty.
  static const json::Record<Snapshot> r("commands.Snapshot", {
      F<&Snapshot::Name>("name", OmitEmpty),
      F<&Snapshot::TempoMap>("tempoMap", OmitEmpty),
      F<&Snapshot::MeterMap>("meterMap", OmitEmpty),
      F<&Snapshot::Keys>("keys", OmitEmpty),
      F<&Snapshot::Sections>("sections", OmitEmpty),
      F<&Snapshot::Chords>("chords", OmitEmpty),
      F<&Snapshot::Master>("masterChain", OmitEmpty),
      F<&Snapshot::MasterAu>("masterAutomation", OmitEmpty),
      F<&Snapshot::Layout>("mixLayout", OmitEmpty),
      F<&Snapshot::Groups>("groups", OmitEmpty),
      F<&Snapshot::Tracks>("tracks", OmitEmpty),
      F<&Snapshot::Assets>("assets", OmitEmpty),
  });
  return r;
}

Snapshot capture(const Project& p, const TouchSet& set) {
  Snapshot s;
  if (set.name) s.Name = p.Name;
  // Touched parts are present even when the project has none of them, so
  // that writing the snapshot back empties them again.
  if (set.tempo) s.TempoMap = p.TempoMap.value_or(std::vector<project::TempoEvent>{});
  if (set.meter) s.MeterMap = p.MeterMap.value_or(std::vector<project::MeterEvent>{});
  if (set.keys) s.Keys = p.Keys;
  if (set.sections) s.Sections = p.Sections;
  if (set.chords) s.Chords = p.Chords;
  if (set.master) {
    // One flag covers both halves of the master, so they are captured together.
    s.Master = project::CloneChain(p.MasterChain);
    s.MasterAu = project::CloneAutomation(p.MasterAutomation);
  }
  if (set.layout) s.Layout = p.MixLayout;
  if (set.groups) s.Groups = p.Groups;
  s.Tracks.reserve(set.tracks.size());
  for (const auto& id : set.tracks) {
    // Starts out as "did not exist" and stays so when the search below finds no track with this
    // id.
    TrackState ts{id, -1, std::nullopt};
    for (size_t i = 0; i < p.Tracks.size(); ++i) {
      if (p.Tracks[i].ID == id) {
        ts.Index = static_cast<int64_t>(i);
        ts.Track = project::Clone(p.Tracks[i]);
        break;
      }
    }
    s.Tracks.push_back(std::move(ts));
  }
  if (!set.assets.empty()) {
    AssetMap m;
    for (const auto& id : set.assets) {
      auto it = p.Assets.find(id);
      // The null entry is what makes restore erase an asset added since; leaving the id out would
      // keep it.
      if (it == p.Assets.end()) m[id] = std::nullopt;
      else m[id] = it->second;
    }
    s.Assets = std::move(m);
  }
  return s;
}

namespace {
// The tempo and meter maps keep "absent" apart from "empty" in the file; an
// empty snapshot list leaves an absent map absent so the bytes stay the same.
template <class T>
void restoreMap(std::optional<std::vector<T>>& dst, const std::vector<T>& src) {
  // A map that is present is still overwritten by an empty list; just the pair of absent and empty
  // is skipped.
  if (src.empty() && !dst) return;
  dst = src;
}

}  // namespace

void restore(Project& p, const Snapshot& s) {
  if (s.Name) p.Name = *s.Name;
  if (s.TempoMap) restoreMap(p.TempoMap, *s.TempoMap);
  if (s.MeterMap) restoreMap(p.MeterMap, *s.MeterMap);
  if (s.Keys) p.Keys = *s.Keys;
  if (s.Sections) p.Sections = *s.Sections;
  if (s.Chords) p.Chords = *s.Chords;
  if (s.Master) p.MasterChain = project::CloneChain(*s.Master);
  if (s.MasterAu) p.MasterAutomation = project::CloneAutomation(*s.MasterAu);
  if (s.Layout) p.MixLayout = *s.Layout;
  if (s.Groups) p.Groups = *s.Groups;

  // The make function may dereference Track because restoreTracks calls it for present states
  // alone. With t1 and t3 in the list, a state of t2 at index 1 goes between them.
  if (!s.Tracks.empty())
    restoreTracks(
        p.Tracks, s.Tracks, [](const project::Track& t) -> const std::string& { return t.ID; },
        [](const TrackState& ts) { return project::Clone(*ts.Track); });

  if (s.Assets) {
    for (const auto& [id, a] : *s.Assets) {
      // Assets the snapshot does not name stay as they are, unlike the lists above, which are
      // replaced whole.
      if (a) p.Assets.insert_or_assign(id, *a);
      else if (auto it = p.Assets.find(id); it != p.Assets.end()) p.Assets.erase(it);
    }
  }
}

void mergeTouch(const Snapshot& s, TouchSet& set) {
  if (s.Name) set.name = true;
  if (s.TempoMap) set.tempo = true;
  if (s.MeterMap) set.meter = true;
  if (s.Keys) set.keys = true;
  if (s.Sections) set.sections = true;
  if (s.Chords) set.chords = true;
  // A snapshot may hold one half of the master, but the set has a single flag, so the next capture
  // takes both.
  if (s.Master || s.MasterAu) set.master = true;
  if (s.Layout) set.layout = true;
  if (s.Groups) set.groups = true;
  for (const auto& ts : s.Tracks) set.track(ts.ID);
  if (s.Assets)
    for (const auto& [id, a] : *s.Assets) set.asset(id);
}

}  // namespace marbulon::commands
