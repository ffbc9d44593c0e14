// Declares the operations of a command kind class whose bodies live in the
// kind's own file.
#pragma once

#include "internal/commands/command.h"

// The five operations every kind defines in its own file (Type, apply,
// check, prepare, touches) plus its constant rebase answer.
#define MARBULON_KIND_OPS(safe)                                          \
  std::string_view Type() const override;                               \
  Result<std::vector<Region>> apply(Project& p, const Actor& actor) override; \
  Status check(const Project& p, const Actor& actor) override;         \
  void prepare(IDSource& ids) override;                                 \
  bool rebaseSafe() const override { return safe; }                     \
  TouchSet touches(const Project& p) const override;
