// The kinds the engine performs itself: Undo and Redo (only through Submit)
// and ApplySnapshot (restore to a revision, revert).
#include "internal/commands/history_kinds.h"

#include "internal/commands/shared.h"

namespace marbulon::commands {

namespace {

// Supplies each operation but Type, so a derived kind adds only its name. Neither kind has fields,
// and apply fails without writing to the project, so a command that reaches it directly changes
// nothing.
template <class Self>
class HistoryKind : public Kind<Self> {
 public:
  Result<std::vector<Region>> apply(Project&, const Actor&) override { return base::Fail(ErrUndoOutsideEngine()); }
  Status check(const Project&, const Actor&) override { return {}; }
  void prepare(IDSource&) override {}
  bool rebaseSafe() const override { return false; }
  // The command holds nothing that says which parts will change, so the set is empty.
  TouchSet touches(const Project&) const override { return {}; }
};

}  // namespace

class Undo : public HistoryKind<Undo> {
 public:
  std::string_view Type() const override { return "Undo"; }
};
class Redo : public HistoryKind<Redo> {
 public:
  std::string_view Type() const override { return "Redo"; }
};

const json::Record<Undo>& JsonRecord(const Undo*) {
  // Built on the first call and shared afterwards. The empty field list fits a kind whose body is
  // just {}.
  static const json::Record<Undo> r("commands.Undo", {});
  return r;
}
const json::Record<Redo>& JsonRecord(const Redo*) {
  static const json::Record<Redo> r("commands.Redo", {});
  return r;
}

std::unique_ptr<Command> NewUndo() { return std::make_unique<Undo>(); }
std::unique_ptr<Command> NewRedo() { return std::make_unique<Redo>(); }

std::string_view ApplySnapshot::Type() const { return "ApplySnapshot"; }

// Reports one region per track in the snapshot, the first that trackRegion gives. A snapshot that
// holds only a project name therefore returns an empty list although the project changed.
Result<std::vector<Region>> ApplySnapshot::apply(Project& p, const Actor&) {
  restore(p, Snap);
  std::vector<Region> out;
  for (const auto& ts : Snap.Tracks) out.push_back(trackRegion(ts.ID).front());
  return out;
}

Status ApplySnapshot::check(const Project&, const Actor& actor) {
  // Writing a whole snapshot passes over every clip fence, so only the
  // user restores or reverts.
  if (auto st = requireUser(actor, "restoring or reverting"); !st) return st;
  // Tested after the actor, so an actor refused above gets that refusal even when the kind is
  // wrong too.
  if (Kind != "restore" && Kind != "revert") return base::Fail(invalid("kind must be restore or revert"));
  return {};
}

// Reads the snapshot alone, not the project: the parts it holds are the parts apply writes.
TouchSet ApplySnapshot::touches(const Project&) const {
  TouchSet set;
  mergeTouch(Snap, set);
  return set;
}

const json::Record<ApplySnapshot>& JsonRecord(const ApplySnapshot*) {
  static const json::Record<ApplySnapshot> r("commands.ApplySnapshot", {
      json::F<&ApplySnapshot::Snap>("snapshot"),
      json::F<&ApplySnapshot::Kind>("kind"),
      json::F<&ApplySnapshot::Rev>("rev", json::OmitEmpty),
      json::F<&ApplySnapshot::Of>("of", json::OmitEmpty),
      json::F<&ApplySnapshot::What>("what", json::OmitEmpty),
  });
  return r;
}

std::unique_ptr<Command> NewApplySnapshot() { return std::make_unique<ApplySnapshot>(); }

}  // namespace marbulon::commands
