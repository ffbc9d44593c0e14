/*
 * Turns submitted commands into numbered, durable and undoable changes of one in-memory project.
 * Submit sends Undo and Redo to history and everything else through Apply, which checks, edits and
 * validates; both paths then go through persist before any list changes, and subscribers are told
 * last. The project and the undo, redo and log lists are shared state, so each public method takes
 * the guard first. Recover rebuilds that state from log lines by restoring their snapshots instead
 * of running the commands again.
 */
#include "internal/commands/engine.h"
#include "internal/commands/engine_lock.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "internal/base/format.h"
#include "internal/project/codec.h"
#include "internal/project/validate.h"

namespace marbulon::commands {

namespace {

// How long after the previous entry a like edit still folds into it.
constexpr std::chrono::nanoseconds kCoalesceWindow{2'500'000'000};

// These two need the engine's stacks, so Submit routes them away and Apply refuses them.
bool isHistoryKind(const Command& c) { return c.Type() == "Undo" || c.Type() == "Redo"; }

// An entry without a command gives an empty name, which lets callers compare types without a null
// test.
std::string_view typeOf(const Entry& e) { return e.Env.Cmd ? e.Env.Cmd->Type() : std::string_view(); }

void stderrWarning(const std::string& text) {
  std::string line = base::FormatLogTime(std::chrono::system_clock::now()) + " " + text + "\n";
  std::fputs(line.c_str(), stderr);
}

}  // namespace

Clock SystemClock() {
  return Clock{[] { return std::chrono::system_clock::now(); }, [] { return std::chrono::steady_clock::now(); }};
}

std::shared_ptr<Sink> FolderSink(std::shared_ptr<store::Dir> dir) {
  // The log line and project.json of a big song are megabytes each: one
  // buffer apiece, kept from change to change, spares a fresh allocation
  // and its page faults every time. The engine calls its sink under its
  // lock; the mutex keeps a sink shared some other way safe too.
  struct Buffers {
    std::mutex mu;
    std::string line;
    std::string text;
  };
  // Both functions hold this pointer, so they share one mutex and the buffers live as long as
  // either function does.
  auto buf = std::make_shared<Buffers>();
  return std::make_shared<LogSink>(
      [dir, buf](const Entry& e) -> Status {
        std::lock_guard lock(buf->mu);
        if (auto st = MarshalEntryTo(buf->line, e); !st) return base::Fail(base::Wrap("append log", st.error()));
        // The history log route reuses the line: keep an exact-size copy
        // with the entry (the buffer itself is reused for the next one).
        if (!e.Line.get()) e.Line.set(std::make_shared<const std::string>(buf->line));
        return dir->AppendWrittenLine(buf->line);
      },
      [dir, buf](const Project& p) -> Status {
        // The engine has validated the project already. project::Encode's
        // form, written into the kept buffer.
        std::lock_guard lock(buf->mu);
        // Clearing drops the text but normally keeps the capacity, which is the point of holding
        // on to the buffer.
        buf->text.clear();
        {
          json::Writer w(buf->text, 2);
          json::Encode(w, p);
          if (auto st = w.status(); !st)
            return base::Fail(base::Wrap("save project", base::Wrap("encode project", st.error())));
        }
        buf->text.push_back('\n');
        if (auto st = dir->SaveBytes(buf->text); !st) return base::Fail(base::Wrap("save project", st.error()));
        return {};
      });
}

// No command means an empty key, and an empty key never folds.
std::string coalesceKey(const Envelope& env) { return env.Cmd ? env.Cmd->coalesceKey() : std::string(); }

Result<Entry> Apply(Project& p, IDSource& ids, Time at, Envelope env) {
  if (!env.Cmd) return base::Fail(invalid("nil command"));
  if (!env.Actor.Valid()) return base::Fail(invalid("unknown actor {}", base::QuoteShort(env.Actor)));
  Command& cmd = *env.Cmd;
  if (isHistoryKind(cmd)) return base::Fail(ErrUndoOutsideEngine());
  // A command built on an older revision is refused unless it says it can be rebased: with BaseRev
  // 7 and the project at 9, only a rebase-safe one goes on.
  if (env.BaseRev != p.Rev && !cmd.rebaseSafe())
    return base::Fail(Error::Typed(StaleRevisionError{env.BaseRev, p.Rev}));
  if (env.ID.empty()) env.ID = ids.New();
  // Missing ids must exist before check looks for clashes.
  cmd.prepare(ids);
  const std::string type(cmd.Type());
  if (auto st = cmd.check(p, env.Actor); !st) return base::Fail(base::Wrap(type, st.error()));
  // Asked before apply, while a device about to be removed can still be found. The one set serves
  // both captures, so undo and redo cover the same parts.
  const TouchSet set = cmd.touches(p);
  auto before = std::make_shared<const Snapshot>(capture(p, set));
  auto regions = cmd.apply(p, env.Actor);
  if (!regions) {
    restore(p, *before);
    return base::Fail(base::Wrap(type, regions.error()));
  }
  // check judges the command, this judges the project it produced. A failure puts the snapshot
  // back, and as the revision is raised only below, a refused command uses up no number.
  if (auto st = project::Validate(p); !st) {
    restore(p, *before);
    return base::Fail(wrapKind(type, ErrInvalidCommand(), st.error()));
  }
  auto after = std::make_shared<const Snapshot>(capture(p, set));
  p.Rev += 1;
  Entry e;
  e.Rev = p.Rev;
  e.From = p.Rev - 1;
  e.At = at;
  e.Env = std::move(env);
  e.Before = std::move(before);
  e.After = std::move(after);
  e.Regions = std::move(*regions);
  return e;
}

Option WithSink(std::shared_ptr<Sink> sink) {
  return [sink](Engine& e) { e.sink_ = sink; };
}

Option WithWarnings(std::function<void(const std::string&)> warn) {
  return [warn](Engine& e) { e.warn_ = warn; };
}

// Without a sink, changes live in memory only and persist succeeds at once.
Engine::Engine(Project p, std::shared_ptr<IDSource> ids, Clock clock)
    : p_(std::move(p)), ids_(std::move(ids)), now_(std::move(clock)), warn_(&stderrWarning) {}

Result<EntryRef> Engine::Submit(std::string id, int64_t baseRev, Actor actor, std::shared_ptr<Command> cmd,
                                std::string group) {
  Guard g(*this);
  if (cmd && isHistoryKind(*cmd)) {
    bool undo = cmd->Type() == "Undo";
    auto r = history(undo, std::move(id), baseRev, actor, std::move(cmd), std::move(group));
    if (r) notify(**r);
    return r;
  }
  const Time at = now_.Wall();
  const SteadyTime mono = now_.Steady();
  auto applied = Apply(p_, *ids_, at, Envelope{std::move(id), baseRev, std::move(actor), std::move(cmd), std::move(group)});
  if (!applied) return base::Fail(applied.error());
  // Apply is given only the wall time, so the steady reading for the repeat window is added here.
  applied->Mono = mono;
  // The fold into the previous entry is only prepared here; the lists change
  // once the folded entry's line is durable, so a failed append leaves the
  // previous entry where it was.
  std::shared_ptr<Entry> merged = coalesced(*applied);
  const Entry& logged = merged ? *merged : *applied;
  // The rollback uses this edit's own before state, not the merged entry's. The latter reaches
  // back to the start of the run and would wipe out earlier edits that are already logged.
  if (auto st = persist(logged, *applied->Before); !st) return base::Fail(st.error());
  EntryRef ref;
  if (merged) {
    // Both tails are the same entry, which coalesced has made sure of, so one pop on each removes
    // exactly the one being replaced.
    undo_.pop_back();
    log_.pop_back();
    ref = std::move(merged);
  } else {
    ref = std::make_shared<const Entry>(std::move(*applied));
  }
  undo_.push_back(ref);
  log_.push_back(ref);
  // A new change makes the undone ones unreachable, since their snapshots belong to a state that
  // has moved on.
  redo_.clear();
  notify(*ref);
  return ref;
}

std::shared_ptr<Entry> Engine::coalesced(const Entry& e) const {
  // Something left to redo means an undo came in between, and a fold would rewrite history across
  // it.
  if (undo_.empty() || !redo_.empty() || log_.empty()) return nullptr;
  const EntryRef& prev = undo_.back();
  // The last undoable entry must also be the last logged one. After an undo the log ends in the
  // Undo entry, so the two differ.
  if (prev != log_.back()) return nullptr;
  if (prev->Env.Actor != e.Env.Actor || prev->Env.Group != e.Env.Group) return nullptr;
  std::string key = coalesceKey(e.Env);
  if (key.empty() || key != coalesceKey(prev->Env)) return nullptr;
  // Steady time is used when both entries have it; otherwise the wall stamps must do.
  std::chrono::nanoseconds gap =
      prev->Mono && e.Mono ? std::chrono::duration_cast<std::chrono::nanoseconds>(*e.Mono - *prev->Mono)
                           : std::chrono::duration_cast<std::chrono::nanoseconds>(e.At - prev->At);
  // The gap runs from the previous edit, not from the start of the run, and exactly 2.5 s still
  // folds. Like edits at 0, 2 and 4 s therefore all end up in one entry.
  if (gap > kCoalesceWindow) return nullptr;
  // The new entry stretched backwards: folding revision 11 into revision 10, which came from 9,
  // gives revision 11 from 9 with the before state of 10. One undo then takes back the whole run.
  auto m = std::make_shared<Entry>(e);
  m->Before = prev->Before;
  m->From = prev->From;
  m->Replaces = prev->Env.ID;
  if (!m->Since) m->Since = prev->Since ? *prev->Since : prev->At;
  return m;
}

Status Engine::persist(const Entry& e, const commands::Snapshot& ownBefore) {
  if (!sink_) return {};
  const std::string type(typeOf(e));
  // Nothing was logged, so the change must vanish. The decrement matches the single increment made
  // by Apply or history just before.
  if (auto st = sink_->AppendEntry(e); !st) {
    restore(p_, ownBefore);
    p_.Rev -= 1;
    return base::Fail(base::Wrap("persist " + type, st.error()));
  }
  // The line is durable, so the change is committed: a project.json that
  // lags behind it is brought up to date by the next save or by replay.
  if (auto st = sink_->SaveProject(p_); !st) {
    saveOwed_ = true;
    if (warn_)
      warn_(fmt::format("persist {}: change logged but project.json not saved: {}", type, st.error().message()));
  } else {
    saveOwed_ = false;
  }
  return {};
}

void Engine::notify(const Entry& e) {
  ProjectChanged c{e.Rev, e.Env.ID, std::string(typeOf(e)), e.Regions};
  // Callbacks run while the caller still holds the guard, so a slow one holds up other users of
  // the engine.
  for (const auto& s : subs_) s(c);
}

Result<EntryRef> Engine::history(bool isUndo, std::string id, int64_t baseRev, const Actor& actor,
                                 std::shared_ptr<Command> cmd, std::string group) {
  if (!actor.Valid()) return base::Fail(invalid("unknown actor {}", base::QuoteShort(actor)));
  // Stricter than Apply: no rebase is allowed, because the top of the stack may not be the change
  // the caller saw.
  if (baseRev != p_.Rev) return base::Fail(Error::Typed(StaleRevisionError{baseRev, p_.Rev}));
  auto& stack = isUndo ? undo_ : redo_;
  auto& other = isUndo ? redo_ : undo_;
  const Error& none = isUndo ? ErrNothingToUndo() : ErrNothingToRedo();
  if (stack.empty()) return base::Fail(none);
  EntryRef target = stack.back();
  // An AI actor may only step over its own changes. The error wraps the usual "nothing to" one, so
  // callers testing for that still match.
  if (actor.IsAI() && target->Env.Actor != actor)
    return base::Fail(Error::Wrap(fmt::format("{}: the most recent change was made by {}, not {}", none.message(),
                                              base::QuoteShort(target->Env.Actor), base::QuoteShort(actor)),
                                  {none}));
  if (id.empty()) id = ids_->New();
  const std::string type(cmd->Type());
  // Undo goes from after to before, redo the other way; the same code serves both.
  const auto& to = isUndo ? target->Before : target->After;
  const auto& from = isUndo ? target->After : target->Before;
  restore(p_, *to);
  if (auto st = project::Validate(p_); !st) {
    restore(p_, *from);
    return base::Fail(base::Wrap(type + ": restored state is invalid", st.error()));
  }
  p_.Rev += 1;
  Entry e;
  e.Rev = p_.Rev;
  e.From = p_.Rev - 1;
  e.At = now_.Wall();
  e.Mono = now_.Steady();
  e.Env = Envelope{std::move(id), baseRev, actor, std::move(cmd), std::move(group)};
  // Recorded in the direction of travel, so for an undo After is the older state. Recover can then
  // restore After for any entry without knowing its type.
  e.Before = from;
  e.After = to;
  e.Regions = target->Regions;
  e.TargetID = target->Env.ID;
  e.TargetActor = target->Env.Actor;
  // Both stacks are still untouched here, so a failed append leaves the same change ready for
  // another try.
  if (auto st = persist(e, *e.Before); !st) return base::Fail(st.error());
  auto ref = std::make_shared<const Entry>(std::move(e));
  log_.push_back(ref);
  stack.pop_back();
  other.push_back(std::move(target));
  return ref;
}

void Engine::Subscribe(std::function<void(const ProjectChanged&)> cb) {
  Guard g(*this);
  subs_.push_back(std::move(cb));
}

void Engine::View(const std::function<void(const Project&)>& cb) {
  Guard g(*this);
  // The reference is good only during the callback; use Snapshot for a copy that outlives the
  // lock.
  cb(p_);
}

int64_t Engine::Rev() {
  Guard g(*this);
  return p_.Rev;
}

Project Engine::Snapshot() {
  Guard g(*this);
  return p_;
}

std::vector<EntryRef> Engine::Log(int64_t r) {
  Guard g(*this);
  std::vector<EntryRef> out;
  for (const auto& e : log_)
    if (e->Rev > r) out.push_back(e);
  return out;
}

std::vector<std::string> Engine::UndoIDs() {
  Guard g(*this);
  std::vector<std::string> out;
  for (const auto& e : undo_) out.push_back(e->Env.ID);
  return out;
}

std::vector<std::string> Engine::RedoIDs() {
  Guard g(*this);
  std::vector<std::string> out;
  for (const auto& e : redo_) out.push_back(e->Env.ID);
  return out;
}

bool Engine::SaveOwed() {
  Guard g(*this);
  return saveOwed_;
}

Result<int64_t> Engine::Recover(const std::vector<std::string>& lines) {
  Guard g(*this);
  undo_.clear();
  redo_.clear();
  log_.clear();
  int64_t replayed = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    auto decoded = UnmarshalEntry(lines[i]);
    if (!decoded) return base::Fail(base::Wrap(fmt::format("recover: log line {}", i + 1), decoded.error()));
    auto ref = std::make_shared<const Entry>(std::move(*decoded));
    if (!ref->Replaces.empty()) {
      // Drops the entries a merged one stands for: one from 9 at revision 12 removes 10 and 11,
      // and keeps 9.
      auto replaced = [&](const EntryRef& x) { return x->Rev > ref->From && x->Rev < ref->Rev; };
      while (!undo_.empty() && replaced(undo_.back())) undo_.pop_back();
      while (!log_.empty() && replaced(log_.back())) log_.pop_back();
    }
    log_.push_back(ref);
    // Entries at or below the loaded revision are already in the project; they only rebuild the
    // lists.
    if (ref->Rev > p_.Rev) {
      // A merged run continues from its start: the lines a client kept
      // from the history log leave out the entries the run replaced.
      if (ref->Rev != p_.Rev + 1 && ref->From != p_.Rev)
        return base::Fail(fmt::format("recover: log jumps from rev {} to {}", p_.Rev, ref->Rev));
      restore(p_, *ref->After);
      p_.Rev = ref->Rev;
      ++replayed;
    }
    std::string_view type = typeOf(*ref);
    if (type == "Undo") {
      // The pair is matched by id. If the undone entry isn't on top, both stacks stay as they are.
      if (!undo_.empty() && undo_.back()->Env.ID == ref->TargetID) {
        redo_.push_back(undo_.back());
        undo_.pop_back();
      }
    } else if (type == "Redo") {
      if (!redo_.empty() && redo_.back()->Env.ID == ref->TargetID) {
        undo_.push_back(redo_.back());
        redo_.pop_back();
      }
    } else {
      undo_.push_back(ref);
      redo_.clear();
    }
  }
  // Validated once, after the last line, and skipped when the project was already up to date.
  if (replayed > 0) {
    if (auto st = project::Validate(p_); !st)
      return base::Fail(base::Wrap("recover: replayed project is invalid", st.error()));
    if (sink_) {
      // The log holds every change, so a project.json that cannot be written
      // only lags behind: the folder still opens, and each later change
      // tries the save again.
      if (auto st = sink_->SaveProject(p_); !st) {
        saveOwed_ = true;
        if (warn_)
          warn_(fmt::format("recover: replayed {} change(s) but project.json not saved: {}", replayed,
                            st.error().message()));
      } else {
        saveOwed_ = false;
      }
    }
  }
  return replayed;
}

}  // namespace marbulon::commands
