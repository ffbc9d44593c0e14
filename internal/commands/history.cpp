// The history list and restore to a revision.
#include "internal/commands/history.h"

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

std::vector<HistoryItem> Engine::History() {
  Guard g(*this);
  std::set<std::string, std::less<>> undone;
  for (const auto& e : redo_) undone.insert(e->Env.ID);
  std::unordered_map<std::string_view, const Entry*> byID;
  for (const auto& e : log_) byID[e->Env.ID] = e.get();
  std::vector<HistoryItem> out;
  out.reserve(log_.size());
  for (auto it = log_.rbegin(); it != log_.rend(); ++it) {
    const Entry& e = **it;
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

Result<Project> Engine::stateAtLocked(int64_t rev) {
  const int64_t cur = p_.Rev;
  if (rev > cur || rev < 0) return base::Fail(invalid("no revision {} (the project is at {})", rev, cur));
  if (rev != cur && (log_.empty() || rev < log_.front()->From))
    return base::Fail(Error::Wrap(fmt::format("{} (revision {})", ErrHistoryTooShort().message(), rev),
                                  {ErrHistoryTooShort()}));
  Project old = p_;
  int64_t at = cur;
  for (auto it = log_.rbegin(); it != log_.rend(); ++it) {
    const Entry& e = **it;
    if (e.Rev <= rev) break;
    restore(old, *e.Before);
    at = e.From;
  }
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
