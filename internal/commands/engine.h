// The engine of one open project: the only writer of the project. It applies
// each command under one lock, validates the whole project and rolls back on
// failure, numbers revisions, records entries with before and after
// snapshots, persists them through its sink, keeps the undo, redo and log
// lists, merges quick repeats, replays the change log at open and tells its
// subscribers.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/commands/command.h"
#include "internal/commands/entry.h"
#include "internal/commands/history.h"
#include "internal/commands/revert.h"
#include "internal/commands/snapshot.h"
#include "internal/store/dir.h"

namespace marbulon::commands {

// The engine's time: the wall clock stamps entries, the steady clock times
// the quick-repeat window (it never runs backwards).
struct Clock {
  std::function<Time()> Wall;
  std::function<SteadyTime()> Steady;
};
Clock SystemClock();

class Sink {
 public:
  virtual ~Sink() = default;
  virtual Status AppendEntry(const Entry& e) = 0;
  virtual Status SaveProject(const Project& p) = 0;
};

// A sink made of two functions.
class LogSink : public Sink {
 public:
  std::function<Status(const Entry&)> Append;
  std::function<Status(const Project&)> Save;
  LogSink(std::function<Status(const Entry&)> append, std::function<Status(const Project&)> save)
      : Append(std::move(append)), Save(std::move(save)) {}
  Status AppendEntry(const Entry& e) override { return Append(e); }
  Status SaveProject(const Project& p) override { return Save(p); }
};

// The sink of a project folder: each entry as one flushed line of
// commands.jsonl, the project as an atomic rewrite of project.json.
std::shared_ptr<Sink> FolderSink(std::shared_ptr<store::Dir> dir);

struct ProjectChanged {
  int64_t Rev = 0;
  std::string CommandID;
  std::string Type;
  std::vector<Region> AffectedRegions;
};

using EntryRef = std::shared_ptr<const Entry>;

// Applies one envelope to a project in memory: no lock, no persistence.
Result<Entry> Apply(Project& p, IDSource& ids, Time at, Envelope env);

// The key under which a command folds into the change before it.
std::string coalesceKey(const Envelope& env);

class Engine;
using Option = std::function<void(Engine&)>;
Option WithSink(std::shared_ptr<Sink> sink);
// Where warnings go (a project.json save that failed after its change was
// logged). The default writes a log line to standard error.
Option WithWarnings(std::function<void(const std::string&)> warn);

class Engine {
 public:
  Engine(Project p, std::shared_ptr<IDSource> ids, Clock clock);
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  Result<EntryRef> Submit(std::string id, int64_t baseRev, Actor actor, std::shared_ptr<Command> cmd,
                          std::string group = {});
  void Subscribe(std::function<void(const ProjectChanged&)> cb);
  void View(const std::function<void(const Project&)>& cb);
  int64_t Rev();
  Project Snapshot();
  // The entries with a revision above r, oldest first (-1: all).
  std::vector<EntryRef> Log(int64_t r);
  // One row per logged change, newest first; with `only`, the rows of the
  // entries it accepts (a caller that needs a few sentences does not pay for
  // every one).
  std::vector<HistoryItem> History(const std::function<bool(const Entry&)>& only = {});
  // The whole project as it was at revision rev, as a snapshot that makes
  // the current project equal to it; changes nothing.
  Result<commands::Snapshot> RestoreSnapshot(int64_t rev);
  // The named log entries undone on a copy of the project, newest first;
  // changes nothing.
  Result<Reverted> RevertSnapshot(const std::vector<std::string>& ids, bool force);
  // Replays change-log lines (one JSON value each) and rebuilds the lists.
  Result<int64_t> Recover(const std::vector<std::string>& lines);

  // The envelope ids on the undo and redo stacks, bottom first.
  std::vector<std::string> UndoIDs();
  std::vector<std::string> RedoIDs();
  // project.json lags the log since a failed save.
  bool SaveOwed();

 private:
  friend Option WithSink(std::shared_ptr<Sink>);
  friend Option WithWarnings(std::function<void(const std::string&)>);

  Result<EntryRef> history(bool undo, std::string id, int64_t baseRev, const Actor& actor,
                           std::shared_ptr<Command> cmd, std::string group);
  // The entry as it is logged when it folds into the previous one, or null.
  std::shared_ptr<Entry> coalesced(const Entry& e) const;
  Status persist(const Entry& e, const commands::Snapshot& ownBefore);
  void notify(const Entry& e);
  // The project at revision rev rebuilt from the log; the lock is held.
  Result<Project> stateAtLocked(int64_t rev);
  void lock();

  std::mutex mu_;
  std::atomic<std::thread::id> owner_{};
  Project p_;
  std::shared_ptr<IDSource> ids_;
  std::shared_ptr<Sink> sink_;
  Clock now_;
  std::vector<EntryRef> undo_, redo_, log_;
  std::vector<std::function<void(const ProjectChanged&)>> subs_;
  std::function<void(const std::string&)> warn_;
  bool saveOwed_ = false;

  class Guard;
};

template <class... O>
std::unique_ptr<Engine> NewEngine(Project p, std::shared_ptr<IDSource> ids, Clock clock, O... opts) {
  auto e = std::make_unique<Engine>(std::move(p), std::move(ids), std::move(clock));
  (opts(*e), ...);
  return e;
}

}  // namespace marbulon::commands
