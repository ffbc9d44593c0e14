// The history list and restore to a revision.
#include "internal/commands/history.h"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>

#include "internal/commands/describe.h"
#include "internal/commands/engine.h"
#include "internal/commands/engine_lock.h"

namespace marbulon::commands {

void EncodeHistoryItem(json::Writer& w, const HistoryItem& it) {
  w.BeginObject();
  w.Key("id");
  w.String(it.ID);
  w.Key("rev");
  w.Int(it.Rev);
  w.Key("at");
  w.String(FormatTime(it.At));
  if (it.Since) {
    w.Key("since");
    w.String(FormatTime(*it.Since));
  }
  w.Key("actor");
  w.String(it.Actor);
  if (!it.Group.empty()) {
    w.Key("group");
    w.String(it.Group);
  }
  w.Key("type");
  w.String(it.Type);
  w.Key("summary");
  w.String(it.Summary);
  if (it.Undone) {
    w.Key("undone");
    w.Bool(true);
  }
  if (!it.Target.empty()) {
    w.Key("target");
    w.String(it.Target);
  }
  w.EndObject();
}

std::vector<HistoryItem> Engine::History(const std::function<bool(const Entry&)>& only) {
  Guard g(*this);
  std::set<std::string, std::less<>> undone;
  for (const auto& e : redo_) undone.insert(e->Env.ID);
  std::unordered_map<std::string_view, const Entry*> byID;
  for (const auto& e : log_) byID[e->Env.ID] = e.get();
  std::vector<HistoryItem> out;
  out.reserve(log_.size());
  for (auto it = log_.rbegin(); it != log_.rend(); ++it) {
    const Entry& e = **it;
    if (only && !only(e)) continue;
    const Entry* target = nullptr;
    if (!e.TargetID.empty())
      if (auto f = byID.find(e.TargetID); f != byID.end()) target = f->second;
    HistoryItem h;
    h.ID = e.Env.ID;
    h.Rev = e.Rev;
    h.At = e.At;
    h.Since = e.Since;
    h.Actor = e.Env.Actor;
    h.Group = e.Env.Group;
    h.Type = e.Env.Cmd ? std::string(e.Env.Cmd->Type()) : std::string();
    h.Summary = Describe(e, target, &p_);
    h.Undone = undone.count(e.Env.ID) > 0;
    h.Target = e.TargetID;
    out.push_back(std::move(h));
  }
  return out;
}

namespace {

// The before-snapshots of the entries newer than the target, written back
// newest first, leave every part as the oldest of them holds it. So the walk
// only notes, per part, which snapshot has the last word, and replays the
// moves of the track list on ids; each part is then copied once instead of
// once per entry (a whole track per note edit).
class WalkBack {
 public:
  explicit WalkBack(const Project& cur) {
    slots_.reserve(cur.Tracks.size());
    for (const auto& t : cur.Tracks) slots_.push_back(Slot{t.ID, &t});
  }

  void add(const commands::Snapshot& s) {
    auto note = [](auto& last, const auto& part) {
      if (part) last = &*part;
    };
    note(name_, s.Name);
    note(tempo_, s.TempoMap);
    note(meter_, s.MeterMap);
    note(keys_, s.Keys);
    note(sections_, s.Sections);
    note(chords_, s.Chords);
    note(master_, s.Master);
    note(masterAu_, s.MasterAu);
    note(layout_, s.Layout);
    note(groups_, s.Groups);
    if (s.TempoMap && !s.TempoMap->empty()) tempoSeen_ = true;
    if (s.MeterMap && !s.MeterMap->empty()) meterSeen_ = true;
    if (s.Assets)
      for (const auto& [id, a] : *s.Assets) assets_[id] = &a;
    restoreTracks(
        slots_, s.Tracks, [](const Slot& x) { return x.id; },
        [](const TrackState& ts) { return Slot{ts.ID, &*ts.Track}; });
  }

  // `p` is a copy of the project the walk started from.
  void apply(Project& p) const {
    commands::Snapshot fin;
    if (name_) fin.Name = *name_;
    if (tempo_) fin.TempoMap = *tempo_;
    if (meter_) fin.MeterMap = *meter_;
    if (keys_) fin.Keys = *keys_;
    if (sections_) fin.Sections = *sections_;
    if (chords_) fin.Chords = *chords_;
    if (master_) fin.Master = *master_;
    if (masterAu_) fin.MasterAu = *masterAu_;
    if (layout_) fin.Layout = *layout_;
    if (groups_) fin.Groups = *groups_;
    if (!assets_.empty()) {
      fin.Assets.emplace();
      for (const auto& [id, a] : assets_) fin.Assets->emplace(std::string(id), *a);
    }
    // An absent tempo or meter map stays absent only while every list
    // written over it was empty.
    const bool hadTempo = p.TempoMap.has_value(), hadMeter = p.MeterMap.has_value();
    restore(p, fin);
    if (tempo_ && !hadTempo && tempoSeen_ && !p.TempoMap) p.TempoMap.emplace();
    if (meter_ && !hadMeter && meterSeen_ && !p.MeterMap) p.MeterMap.emplace();
    std::vector<project::Track> tracks;
    tracks.reserve(slots_.size());
    for (const Slot& s : slots_) tracks.push_back(*s.track);
    p.Tracks = std::move(tracks);
  }

 private:
  struct Slot {
    std::string_view id;
    const project::Track* track;
  };

  std::vector<Slot> slots_;
  const std::string* name_ = nullptr;
  const std::vector<project::TempoEvent>* tempo_ = nullptr;
  const std::vector<project::MeterEvent>* meter_ = nullptr;
  const std::vector<project::KeyEvent>* keys_ = nullptr;
  const std::vector<project::Section>* sections_ = nullptr;
  const std::vector<project::ChordEvent>* chords_ = nullptr;
  const std::vector<project::Device>* master_ = nullptr;
  const std::vector<project::AutomationLane>* masterAu_ = nullptr;
  const std::map<std::string, project::MixPos, std::less<>>* layout_ = nullptr;
  const std::vector<project::Group>* groups_ = nullptr;
  bool tempoSeen_ = false, meterSeen_ = false;
  std::map<std::string_view, const std::optional<project::Asset>*> assets_;
};

}  // namespace

Result<Project> Engine::stateAtLocked(int64_t rev) {
  const int64_t cur = p_.Rev;
  if (rev > cur || rev < 0) return base::Fail(invalid("no revision {} (the project is at {})", rev, cur));
  if (rev != cur && (log_.empty() || rev < log_.front()->From))
    return base::Fail(Error::Wrap(fmt::format("{} (revision {})", ErrHistoryTooShort().message(), rev),
                                  {ErrHistoryTooShort()}));
  WalkBack walk(p_);
  int64_t at = cur;
  for (auto it = log_.rbegin(); it != log_.rend(); ++it) {
    const Entry& e = **it;
    if (e.Rev <= rev) break;
    walk.add(*e.Before);
    at = e.From;
  }
  Project old = p_;
  walk.apply(old);
  old.Rev = at;
  return old;
}

Result<commands::Snapshot> Engine::RestoreSnapshot(int64_t rev) {
  Guard g(*this);
  auto old = stateAtLocked(rev);
  if (!old) return base::Fail(old.error());
  TouchSet set;
  set.name = set.tempo = set.meter = set.keys = set.sections = set.chords = true;
  set.master = set.layout = set.groups = true;
  // Every track and asset that exists now or then: those only now are
  // removed by the restore, those only then come back.
  for (const auto& t : p_.Tracks) set.track(t.ID);
  for (const auto& t : old->Tracks) set.track(t.ID);
  for (const auto& [id, a] : p_.Assets) set.asset(id);
  for (const auto& [id, a] : old->Assets) set.asset(id);
  return capture(*old, set);
}

}  // namespace marbulon::commands
