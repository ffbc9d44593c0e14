// Revert by three-way merge of JSON forms.
#include "internal/commands/revert.h"

#include <algorithm>
#include <cmath>

#include "internal/base/format.h"
#include "internal/commands/engine.h"
#include "internal/commands/engine_lock.h"
#include "internal/project/ops.h"

namespace marbulon::commands {

// A conflict has a single key in JSON, part. The record is built on first use and shared
// afterwards.
const json::Record<Conflict>& JsonRecord(const Conflict*) {
  static const json::Record<Conflict> r("commands.Conflict", {json::F<&Conflict::Part>("part")});
  return r;
}

namespace {

// Lets lookups return a reference even when nothing is found; merge3 reads this null as "absent on
// that side".
const Value kNull;

// Changes the wording of conflict paths and nothing else: merge3 still looks values up by the raw
// key.
std::string keyLabel(const std::string& key) {
  if (key == "mix") return "volume/pan";
  if (key == "chain") return "effects";
  return key;
}

// Null, or an array whose elements are all objects with a text "id".
bool idList(const Value& v) {
  // Null passes because mergeByID reads an absent list as empty. An empty array passes as well,
  // having no element to fail the test.
  if (v.IsNull()) return true;
  if (!v.IsArray()) return false;
  for (const auto& e : v.Arr())
    if (!e.IsObject() || !e["id"].IsString()) return false;
  return true;
}

// The static empty array gives callers something to refer to when the value is null.
const Value::Array& elems(const Value& v) {
  static const Value::Array none;
  return v.IsArray() ? v.Arr() : none;
}

// With duplicate ids the first element wins. A missing id gives null, which merge3 takes as an
// element that side does not have.
const Value& firstWithID(const Value::Array& list, const std::string& id) {
  for (const auto& e : list)
    if (e["id"].Str() == id) return e;
  return kNull;
}

bool hasID(const Value::Array& list, const std::string& id) {
  return std::any_of(list.begin(), list.end(), [&](const Value& e) { return e["id"].Str() == id; });
}

}  // namespace

std::string shortName(const Value& o) {
  const Value& name = o["name"];
  if (name.IsString() && !name.Str().empty()) return base::Quote(name.Str());
  const Value& kind = o["kind"];
  if (kind.IsString()) return kind.Str();
  const Value& start = o["start"];
  if (start.IsNumber()) {
    const auto& n = start.Num();
    // A start that is not an exact integer is cut towards zero, so 3840.7 reads as "at tick 3840".
    return fmt::format("at tick {}", n.exact ? n.i : static_cast<int64_t>(std::trunc(n.d)));
  }
  return {};
}

Value merge3(const Value& base, const Value& ours, const Value& theirs, const std::string& name, bool force,
             std::vector<Conflict>& conflicts) {
  // The change left this value alone, so whatever stands now is kept, even if it was edited later.
  if (base == theirs) return ours;
  // Either nothing has edited the value since the change, or it is already back at its old state.
  // Both give the old value without a conflict.
  if (base == ours || ours == theirs) return theirs;
  // All three must be objects to merge key by key. If one side is null, say a track deleted later,
  // the whole value is a conflict.
  if (base.IsObject() && ours.IsObject() && theirs.IsObject()) {
    std::vector<std::string_view> keys;
    for (const auto* o : {&base, &ours, &theirs})
      for (const auto& [k, v] : o->Obj()) keys.push_back(k);
    // Sorting the union of the keys visits each key once and makes conflicts come out in key
    // order. The views point into the three inputs, which outlive this loop.
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    Value::Object out;
    for (std::string_view k : keys) {
      std::string key(k);
      // A key missing on one side is read as null and merged like any value. With base {a:1,b:2},
      // ours {a:1,b:2,c:3} and theirs {a:1}, b merges to null and is left out, while c is kept
      // because the change never held it.
      Value m = merge3(base[k], ours[k], theirs[k], name + ": " + keyLabel(key), force, conflicts);
      if (!m.IsNull()) out.emplace(std::move(key), std::move(m));
    }
    return Value(std::move(out));
  }
  if (idList(base) && idList(ours) && idList(theirs)) return mergeByID(base, ours, theirs, name, force, conflicts);
  // The conflict is recorded even under force, which decides just the value: base 2, ours 3,
  // theirs 1 gives 3 unforced and 1 forced.
  conflicts.push_back(Conflict{name});
  return force ? theirs : ours;
}

Value mergeByID(const Value& base, const Value& ours, const Value& theirs, const std::string& name, bool force,
                std::vector<Conflict>& conflicts) {
  const Value::Array& b = elems(base);
  const Value::Array& o = elems(ours);
  const Value::Array& t = elems(theirs);
  Value::Array out;
  out.reserve(std::max(o.size(), t.size()));
  for (const auto& e : o) {
    const std::string& id = e["id"].Str();
    // The current list sets the order. An element added later is null in both base and theirs, so
    // it stays; one the change itself added equals base and is null in theirs, so it is dropped.
    Value m = merge3(firstWithID(b, id), e, firstWithID(t, id), name + " " + shortName(e), force, conflicts);
    if (!m.IsNull()) out.push_back(std::move(m));
  }
  // What the reverted change removed comes back where it stood: after the
  // nearest element before it that is still in the list, or first. At the
  // end it would reorder a device chain, and sections out of order are
  // refused by validation.
  for (size_t i = 0; i < t.size(); ++i) {
    const std::string& id = t[i]["id"].Str();
    // Elements still in the current list were settled by the loop above.
    if (hasID(o, id)) continue;
    // If base lacks the element, the change removed it and theirs comes back. If base equals
    // theirs, it was removed later and stays gone. If the change edited it before that later
    // removal, this is a conflict, and it returns only when forced.
    Value m = merge3(firstWithID(b, id), kNull, t[i], name + " " + shortName(t[i]), force, conflicts);
    if (m.IsNull()) continue;
    size_t at = 0;
    for (size_t j = i; j-- > 0;) {
      const std::string& prev = t[j]["id"].Str();
      // The search runs over out, so elements put back in earlier rounds count as neighbours. With
      // out d1, d4 and theirs d1, d2, d3, d4, d2 goes in at index 1 after d1, then d3 at index 2
      // after d2.
      auto it = std::find_if(out.begin(), out.end(), [&](const Value& x) { return x["id"].Str() == prev; });
      if (it != out.end()) {
        at = static_cast<size_t>(it - out.begin()) + 1;
        break;
      }
    }
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), std::move(m));
  }
  // An emptied list becomes null, so the object merge in merge3 drops its key.
  if (out.empty()) return Value();
  return Value(std::move(out));
}

namespace {

// One song-wide part: merged when the entry's before and after both hold it.
template <class T>
Status mergePart(const Present<T>& before, const Present<T>& after, T& dst, const std::string& name, bool force,
                 std::vector<Conflict>& conflicts) {
  if (!before || !after) return {};
  // Mind the roles: the after value is the base and the before value is theirs, because the merge
  // runs backwards over the change.
  Value m = merge3(json::ToValue(*after), json::ToValue(dst), json::ToValue(*before), name, force, conflicts);
  // Null stands for "nothing left", which for a part is its default value.
  if (m.IsNull()) {
    dst = T{};
    return {};
  }
  return json::FromValue(m, dst);
}

// The tempo and meter maps may be absent in the project; absent reads as
// empty and an empty result leaves an absent map absent.
template <class T>
Status mergeMap(const Present<std::vector<T>>& before, const Present<std::vector<T>>& after,
                std::optional<std::vector<T>>& dst, const std::string& name, bool force,
                std::vector<Conflict>& conflicts) {
  std::vector<T> cur = dst.value_or(std::vector<T>{});
  if (auto st = mergePart(before, after, cur, name, force, conflicts); !st) return st;
  // With no map before and nothing to store, the project keeps "absent" rather than gaining an
  // empty map. A map that was present and ends up empty stays present.
  if (cur.empty() && !dst) return {};
  dst = std::move(cur);
  return {};
}

// When a snapshot lists a track more than once, the last state wins.
const TrackState* lastState(const std::vector<TrackState>& list, const std::string& id) {
  const TrackState* found = nullptr;
  for (const auto& s : list)
    if (s.ID == id) found = &s;
  return found;
}

}  // namespace

Result<std::vector<Conflict>> revertOnto(Project& w, const Entry& e, bool force) {
  static const Snapshot kNone;
  // A missing snapshot reads as one that holds no parts, so every mergePart call and the track
  // loop pass over it.
  const Snapshot& B = e.Before ? *e.Before : kNone;
  const Snapshot& A = e.After ? *e.After : kNone;
  std::vector<Conflict> out;
  auto fail = [](const Error& err) { return base::Fail(err); };
  if (auto st = mergePart(B.Name, A.Name, w.Name, "project name", force, out); !st) return fail(st.error());
  if (auto st = mergeMap(B.TempoMap, A.TempoMap, w.TempoMap, "tempo", force, out); !st) return fail(st.error());
  if (auto st = mergeMap(B.MeterMap, A.MeterMap, w.MeterMap, "time signature", force, out); !st)
    return fail(st.error());
  if (auto st = mergePart(B.Keys, A.Keys, w.Keys, "key", force, out); !st) return fail(st.error());
  if (auto st = mergePart(B.Sections, A.Sections, w.Sections, "sections", force, out); !st) return fail(st.error());
  if (auto st = mergePart(B.Chords, A.Chords, w.Chords, "chords", force, out); !st) return fail(st.error());
  if (auto st = mergePart(B.Master, A.Master, w.MasterChain, "master effects", force, out); !st)
    return fail(st.error());
  if (auto st = mergePart(B.MasterAu, A.MasterAu, w.MasterAutomation, "master automation", force, out); !st)
    return fail(st.error());
  if (auto st = mergePart(B.Layout, A.Layout, w.MixLayout, "mix view layout", force, out); !st)
    return fail(st.error());
  if (auto st = mergePart(B.Groups, A.Groups, w.Groups, "groups", force, out); !st) return fail(st.error());

  for (const TrackState& s : B.Tracks) {
    const TrackState* a = lastState(A.Tracks, s.ID);
    if (!a) continue;
    // Looked up afresh for each state, since the erase and insert below invalidate iterators into
    // w.Tracks.
    auto cur = std::find_if(w.Tracks.begin(), w.Tracks.end(), [&](const project::Track& t) { return t.ID == s.ID; });
    const bool has = cur != w.Tracks.end();
    std::string who = s.Track ? s.Track->Name : a->Track ? a->Track->Name : has ? cur->Name : s.ID;
    // A side without the track is passed as null. Reverting the creation of a track therefore
    // merges to null and removes it if it is unchanged since, and is a conflict if it was edited.
    Value m = merge3(a->Track ? json::ToValue(*a->Track) : Value(), has ? json::ToValue(*cur) : Value(),
                     s.Track ? json::ToValue(*s.Track) : Value(), "track " + base::Quote(who), force, out);
    if (m.IsNull()) {
      if (has) w.Tracks.erase(cur);
      continue;
    }
    project::Track t;
    if (auto st = json::FromValue(m, t); !st) return fail(st.error());
    // mergeByID places returning clips by their neighbours in the old list, not by time, so start
    // order is restored here; clips with equal starts keep their order.
    std::stable_sort(t.Clips.begin(), t.Clips.end(),
                     [](const project::Clip& x, const project::Clip& y) { return x.Start < y.Start; });
    if (has) {
      *cur = std::move(t);
    } else {
      // The track returns to its old index, clamped to the present list: index 5 among 3 tracks
      // becomes 3 and appends it.
      int64_t at = std::min<int64_t>(std::max<int64_t>(s.Index, 0), static_cast<int64_t>(w.Tracks.size()));
      w.Tracks.insert(w.Tracks.begin() + at, std::move(t));
    }
  }

  // A revert brings assets back; it never removes one.
  if (B.Assets && A.Assets)
    for (const auto& [id, rec] : *B.Assets)
      if (rec && A.Assets->count(id) && !w.Assets.count(id)) w.Assets.emplace(id, *rec);

  // Merging the groups and the tracks separately can leave a track naming a group that no longer
  // exists. These names are cleared first, so that DropEmptyGroups sees the final memberships.
  for (auto& t : w.Tracks)
    if (!t.Group.empty() && project::FindGroup(w, t.Group).first == nullptr) t.Group.clear();
  project::DropEmptyGroups(w);
  return out;
}

Result<Reverted> Engine::RevertSnapshot(const std::vector<std::string>& ids, bool force) {
  Guard g(*this);
  // All merging happens on this copy. The engine's own project is not changed here; the result is
  // a snapshot for the caller.
  Project w = p_;
  std::vector<const Entry*> found;
  for (const auto& id : ids) {
    const Entry* e = nullptr;
    // Searched from the newest entry back, so the latest one wins if an id occurs twice. One
    // unknown id fails the whole call.
    for (auto it = log_.rbegin(); it != log_.rend() && !e; ++it)
      if ((*it)->Env.ID == id) e = it->get();
    if (!e) return base::Fail(notFound("history entry", id));
    std::string_view type = e->Env.Cmd ? e->Env.Cmd->Type() : std::string_view();
    if (type == "Undo" || type == "Redo")
      return base::Fail(invalid("undo/redo entries can't be reverted; revert the change itself"));
    found.push_back(e);
  }
  // The newest change must come off first. Say volume went 1 to 0.5 and then 0.8: taking back the
  // second gives 0.5, which is what the first left behind, so it returns to 1. In the other order
  // the first would meet 0.8 and report a conflict.
  std::stable_sort(found.begin(), found.end(), [](const Entry* a, const Entry* b) { return a->Rev > b->Rev; });
  Reverted r;
  TouchSet set;
  for (const Entry* e : found) {
    auto c = revertOnto(w, *e, force);
    if (!c) return base::Fail(c.error());
    r.Conflicts.insert(r.Conflicts.end(), c->begin(), c->end());
    // Both sides are added to the touch set, so a part or track held by just one of them is still
    // captured.
    if (e->Before) mergeTouch(*e->Before, set);
    if (e->After) mergeTouch(*e->After, set);
  }
  if (r.Conflicts.empty() || force) r.Snap = capture(w, set);
  return r;
}

}  // namespace marbulon::commands
