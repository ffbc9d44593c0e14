// Staging generated variants in a slot, keeping one, and discarding them.
#pragma once

#include <string>
#include <vector>

#include "internal/commands/command.h"
#include "internal/commands/kind_ops.h"
#include "internal/project/model.h"

namespace marbulon::commands {

class StageVariants : public Kind<StageVariants> {
 public:
  project::Slot Slot;
  std::vector<project::Variant> Variants;
  // Used as the clip's id only if the slot is empty when the command is applied.
  std::string PendingClipID;
  MARBULON_KIND_OPS(true)
};

class CommitVariant : public Kind<CommitVariant> {
 public:
  project::Slot Slot;
  // Must match a variant staged on the clip that fills Slot exactly; otherwise check fails.
  std::string VariantID;
  MARBULON_KIND_OPS(false)
};

// One unknown id in the list makes check refuse the whole command, so no partial discard takes
// place.
class DiscardVariants : public Kind<DiscardVariants> {
 public:
  project::Slot Slot;
  std::vector<std::string> VariantIDs;  // empty: all of them
  MARBULON_KIND_OPS(true)
};

const json::Record<StageVariants>& JsonRecord(const StageVariants*);
const json::Record<CommitVariant>& JsonRecord(const CommitVariant*);
const json::Record<DiscardVariants>& JsonRecord(const DiscardVariants*);

}  // namespace marbulon::commands
