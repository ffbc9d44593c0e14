// The spend meter: one per server process, shared by the producers of all
// workspaces. It refuses model calls past twice the soft token budget or
// once the ledger total reaches the spend cap, prices each call and appends
// one line per call to the spend ledger (read once, the base of the cap) and
// to the open project's usage log.
//
// Threads: one lock guards everything; each operation holds it from start
// to end, file work included, so two records never interleave their lines.
// Only what depends on a record's arguments alone (its cost, its line
// after the time) is made before Record takes the lock.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>

#include "internal/llm/llm.h"

namespace marbulon::llm {

// "llm budget exceeded": every refusal of Check wraps it.
const Error& ErrBudgetExceeded();

struct UsageRecord {
  std::chrono::system_clock::time_point At;
  std::string Provider;
  std::string Model;
  std::string Role;  // "planner" or "fast"
  llm::Usage Usage;
  double CostUSD = 0;
};
// {"at", "provider", "model", "role", "usage", "costUsd"}
const base::json::Record<UsageRecord>& JsonRecord(const UsageRecord*);

class Meter {
 public:
  int64_t SessionBudget = 0;  // <= 0: no token limits
  double MaxUSD = 0;          // <= 0: no cap
  std::string LedgerPath;     // empty: no ledger file
  std::string UsageLogPath;   // empty: none
  std::function<std::chrono::system_clock::time_point()> Now;  // absent: the system clock

  Status Check();
  Result<UsageRecord> Record(std::string_view provider, std::string_view model, std::string_view role,
                             const Usage& u);
  // A record is made and counted even when writing it fails; the pair
  // gives both back.
  std::pair<UsageRecord, std::optional<Error>> RecordEx(std::string_view provider, std::string_view model,
                                                        std::string_view role, const Usage& u);
  std::string Warning();
  std::pair<Usage, double> Session();
  // The total even when reading the ledger failed.
  std::pair<double, std::optional<Error>> LedgerUSD();

 private:
  Status loadLedger();
  std::mutex mu_;
  Usage session_;
  double sessionCost_ = 0;
  bool ledgerLoaded_ = false;
  double ledgerUSD_ = 0;
};

// Appends v as one compact JSON line (one write) to path, making the folder
// (0700) and the file (0600) as needed.
Status appendJSONL(const std::string& path, const UsageRecord& v);

}  // namespace marbulon::llm
