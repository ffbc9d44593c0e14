// The registry of command kinds. Every wire name is listed from the start;
// a kind this build does not have yet is marked LATER and decodes to a clear
// refusal. Adding a kind: write its file (defining New<Name>()) and change
// its line here from LATER to KIND.
#include <algorithm>

#include "internal/base/format.h"
#include "internal/commands/command.h"

namespace marbulon::commands {

#define MARBULON_COMMAND_KINDS(KIND, LATER) \
  KIND(AddClip)                             \
  KIND(MoveClip)                            \
  KIND(ResizeClip)                          \
  KIND(DeleteClip)                          \
  KIND(SetClipLock)                         \
  KIND(ReplaceNotes)                        \
  KIND(EditNotes)                           \
  KIND(SetPedal)                            \
  KIND(SplitClip)                           \
  KIND(RecordClip)                          \
  KIND(Quantize)                            \
  KIND(Transpose)                           \
  KIND(SetClipProps)                        \
  KIND(SetTrackInput)                       \
  KIND(DuplicateClip)                       \
  KIND(SetTune)                             \
  KIND(AddTrack)                            \
  KIND(RemoveTrack)                         \
  KIND(SetInstrument)                       \
  KIND(SetMix)                              \
  KIND(SetFeel)                             \
  KIND(RenameTrack)                         \
  KIND(MoveTrack)                           \
  KIND(SetRouting)                          \
  KIND(SetMixLayout)                        \
  KIND(GroupTracks)                         \
  KIND(Ungroup)                             \
  KIND(SetGroup)                            \
  KIND(SetTrackColor)                       \
  KIND(SetBendRange)                        \
  KIND(AddGroupBus)                         \
  KIND(ImportMIDI)                          \
  KIND(ImportAudio)                         \
  KIND(ClearRange)                          \
  KIND(MoveRange)                           \
  KIND(PasteClips)                          \
  KIND(DeleteClips)                         \
  KIND(InsertTime)                          \
  KIND(DeleteTime)                          \
  KIND(DuplicateSection)                    \
  KIND(SetSectionColor)                     \
  KIND(SetTempo)                            \
  KIND(SetMeter)                            \
  KIND(SetKey)                              \
  KIND(AddSection)                          \
  KIND(ResizeSection)                       \
  KIND(RenameSection)                       \
  KIND(DeleteSection)                       \
  KIND(SetChords)                           \
  KIND(SetProjectName)                      \
  LATER(AddDevice)                          \
  LATER(RemoveDevice)                       \
  LATER(MoveDevice)                         \
  LATER(SetDevice)                          \
  LATER(SetPluginState)                     \
  LATER(SetAutomation)                      \
  KIND(StretchClips)                        \
  KIND(StageVariants)                       \
  KIND(CommitVariant)                       \
  KIND(DiscardVariants)                     \
  KIND(Undo)                                \
  KIND(Redo)                                \
  KIND(ApplySnapshot)

#define MARBULON_DECLARE_KIND(name) std::unique_ptr<Command> New##name();
#define MARBULON_DECLARE_LATER(name)
MARBULON_COMMAND_KINDS(MARBULON_DECLARE_KIND, MARBULON_DECLARE_LATER)

namespace {

struct KindEntry {
  std::string_view name;
  std::unique_ptr<Command> (*make)();  // null: not in this build yet
};

#define MARBULON_ENTRY_KIND(name) {#name, &New##name},
#define MARBULON_ENTRY_LATER(name) {#name, nullptr},
const KindEntry kKinds[] = {MARBULON_COMMAND_KINDS(MARBULON_ENTRY_KIND, MARBULON_ENTRY_LATER)};

const KindEntry* find(std::string_view name) {
  for (const auto& k : kKinds)
    if (k.name == name) return &k;
  return nullptr;
}

}  // namespace

const std::vector<std::string_view>& KindNames() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> v;
    for (const auto& k : kKinds) v.push_back(k.name);
    return v;
  }();
  return names;
}

std::unique_ptr<Command> newCommand(std::string_view name) {
  const KindEntry* k = find(name);
  if (!k || !k->make) return nullptr;
  return k->make();
}

namespace {
Result<std::unique_ptr<Command>> fresh(std::string_view name) {
  const KindEntry* k = find(name);
  if (!k) return base::Fail(invalid("unknown command type {}", base::Quote(name)));
  if (!k->make) return base::Fail(invalid("command type {} is not available in this build yet", base::Quote(name)));
  return k->make();
}

Error decodeError(std::string_view name, const Error& err) {
  return Error::Wrap(fmt::format("{}: decode {}: {}", ErrInvalidCommand().message(), name, err.message()),
                     {ErrInvalidCommand(), err});
}
}  // namespace

Result<std::unique_ptr<Command>> DecodeCommand(std::string_view name, std::string_view body) {
  auto cmd = fresh(name);
  if (!cmd) return cmd;
  if (body.empty() || body == "null") return cmd;
  auto doc = json::Document::Parse(body);
  if (!doc) return base::Fail(decodeError(name, doc.error()));
  json::Decoder d(json::Lenient);
  if (auto st = (*cmd)->DecodeBody(doc->Root(), d); !st) return base::Fail(decodeError(name, st.error()));
  return cmd;
}

Result<std::unique_ptr<Command>> DecodeCommandNode(std::string_view name, json::Node body) {
  auto cmd = fresh(name);
  if (!cmd) return cmd;
  if (!body.valid() || body.IsNull()) return cmd;
  json::Decoder d(json::Lenient);
  if (auto st = (*cmd)->DecodeBody(body, d); !st) return base::Fail(decodeError(name, st.error()));
  return cmd;
}

}  // namespace marbulon::commands
