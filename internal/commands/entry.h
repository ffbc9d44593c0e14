// One change of the project as the engine records it, and its form as one
// line of the change log.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/commands/command.h"
#include "internal/commands/snapshot.h"

namespace marbulon::commands {

using Time = std::chrono::system_clock::time_point;
using SteadyTime = std::chrono::steady_clock::time_point;

// An entry's log line once it has been made. A copy starts empty, since a
// copy is made to be changed; a move keeps it. Read and filled from any
// thread.
class LineCache {
 public:
  LineCache() = default;
  LineCache(const LineCache&) {}
  LineCache(LineCache&& o) noexcept : line_(o.line_.exchange(nullptr)) {}
  LineCache& operator=(const LineCache&) {
    line_.store(nullptr);
    return *this;
  }
  LineCache& operator=(LineCache&& o) noexcept {
    line_.store(o.line_.exchange(nullptr));
    return *this;
  }
  std::shared_ptr<const std::string> get() const { return line_.load(); }
  void set(std::shared_ptr<const std::string> line) const { line_.store(std::move(line)); }

 private:
  mutable std::atomic<std::shared_ptr<const std::string>> line_;
};

struct Entry {
  int64_t Rev = 0;
  Time At{};
  Envelope Env;
  // Shared by every copy of the entry; never changed once made.
  std::shared_ptr<const Snapshot> Before;
  std::shared_ptr<const Snapshot> After;
  std::vector<Region> Regions;
  std::string TargetID;
  commands::Actor TargetActor;
  int64_t From = 0;
  std::string Replaces;
  std::optional<Time> Since;

  // Not logged: the steady clock's reading when the entry was made, so that
  // the quick-repeat window cannot be fooled by wall-clock jumps. Absent for
  // entries read back from a log.
  std::optional<SteadyTime> Mono;

  // Not logged: the line of MarshalEntry, kept by EntryLine.
  LineCache Line;
};

// The compact JSON line of an entry (no trailing newline).
Result<std::string> MarshalEntry(const Entry& e);
// The same line, made on first use and then kept with the entry: the log
// file's writer makes it and the history log route reuses it. The entry
// must not change once its line is made.
Result<std::shared_ptr<const std::string>> EntryLine(const Entry& e);
// The same line written over `out`, whose capacity is kept: a caller that
// writes many long lines reuses one buffer instead of growing a new one.
Status MarshalEntryTo(std::string& out, const Entry& e);
// Reads one line: members in any order, unknown members ignored, the
// command decoded by its type, a missing "from" filled in.
Result<Entry> UnmarshalEntry(std::string_view line);

// RFC 3339 with the shortest fraction and the local offset ("Z" for UTC).
std::string FormatTime(Time t);
Result<Time> ParseTime(std::string_view text);

}  // namespace marbulon::commands
