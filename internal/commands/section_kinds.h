// Duplicating a section right after itself, and colouring a section.
#pragma once

#include <cstdint>
#include <string>

#include "internal/commands/command.h"
#include "internal/commands/kind_ops.h"
#include "internal/project/model.h"

namespace marbulon::commands {

class DuplicateSection : public Kind<DuplicateSection> {
 public:
  std::string SectionID;
  std::string NewID;
  std::string Name;  // empty: a name made from the old one
  std::string Seed;
  MARBULON_KIND_OPS(false)
};

class SetSectionColor : public Kind<SetSectionColor> {
 public:
  std::string ID;
  std::string Color;
  MARBULON_KIND_OPS(true)
};

// A free name for a copy of the section name: "Verse 2" gives "Verse 3"
// unless a section already has that name (case ignored).
std::string nextName(const Project& p, std::string_view name);

const json::Record<DuplicateSection>& JsonRecord(const DuplicateSection*);
const json::Record<SetSectionColor>& JsonRecord(const SetSectionColor*);

}  // namespace marbulon::commands
