#pragma once

#include "internal/commands/command.h"
#include "internal/commands/snapshot.h"

namespace marbulon::commands {

// Writes a snapshot into the project as one ordinary, undoable change.
class ApplySnapshot : public commands::Kind<ApplySnapshot> {
 public:
  commands::Snapshot Snap;
  std::string Kind;  // "restore" or "revert"
  int64_t Rev = 0;
  std::vector<std::string> Of;
  std::string What;

  std::string_view Type() const override;
  Result<std::vector<Region>> apply(Project& p, const Actor& actor) override;
  Status check(const Project& p, const Actor& actor) override;
  void prepare(IDSource&) override {}
  bool rebaseSafe() const override { return false; }
  TouchSet touches(const Project& p) const override;
};

const json::Record<ApplySnapshot>& JsonRecord(const ApplySnapshot*);

}  // namespace marbulon::commands
