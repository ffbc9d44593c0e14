// The registry of command kinds: one line per wire name, each kind's file
// defining its New<Name>().
#include <algorithm>

#include "internal/base/format.h"
#include "internal/commands/command.h"

namespace marbulon::commands {

// The list is expanded twice below, first into declarations and then into table rows, so one entry
// here registers a kind in both places. An entry without a matching New function in this namespace
// fails at link time. The order here is also the order KindNames() reports.
#define MARBULON_COMMAND_KINDS(KIND) \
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
  KIND(AddDevice)                           \
  KIND(RemoveDevice)                        \
  KIND(MoveDevice)                          \
  KIND(SetDevice)                           \
  KIND(SetPluginState)                      \
  KIND(SetAutomation)                       \
  KIND(StretchClips)                        \
  KIND(StageVariants)                       \
  KIND(CommitVariant)                       \
  KIND(DiscardVariants)                     \
  KIND(Undo)                                \
  KIND(Redo)                                \
  KIND(ApplySnapshot)

// KIND(AddClip) turns into the declaration of NewAddClip(). The expansion must stay outside the
// unnamed namespace, since a function declared in there could not link to a definition in another
// source file.
#define MARBULON_DECLARE_KIND(name) std::unique_ptr<Command> New##name();
MARBULON_COMMAND_KINDS(MARBULON_DECLARE_KIND)

namespace {

// The name views a string literal, so it stays valid for the whole run, and make is a plain
// function pointer, so a row owns nothing.
struct KindEntry {
  std::string_view name;
  std::unique_ptr<Command> (*make)();
};

// KIND(Undo) becomes {"Undo", &NewUndo}. The wire name is the identifier itself, so renaming an
// entry also changes the name that DecodeCommand accepts.
#define MARBULON_ENTRY_KIND(name) {#name, &New##name},
const KindEntry kKinds[] = {MARBULON_COMMAND_KINDS(MARBULON_ENTRY_KIND)};

// Compares the exact text, case included, in a linear scan. The result points into the static
// table and needs no freeing; null means the name is unknown.
const KindEntry* find(std::string_view name) {
  for (const auto& k : kKinds)
    if (k.name == name) return &k;
  return nullptr;
}

}  // namespace

const std::vector<std::string_view>& KindNames() {
  // Built from the table on the first call and then shared, so callers may keep the reference.
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> v;
    for (const auto& k : kKinds) v.push_back(k.name);
    return v;
  }();
  return names;
}

// An unknown name gives a null pointer here, while the decoders below go through fresh() and get
// an error with the quoted name. The new command carries no decoded fields.
std::unique_ptr<Command> newCommand(std::string_view name) {
  const KindEntry* k = find(name);
  if (!k) return nullptr;
  return k->make();
}

namespace {
Result<std::unique_ptr<Command>> fresh(std::string_view name) {
  const KindEntry* k = find(name);
  if (!k) return base::Fail(invalid("unknown command type {}", base::QuoteShort(name)));
  return k->make();
}

// The message reads as the invalid-command text, then "decode" with the kind's name, then the
// cause. Both errors are handed to Wrap along with it, so the cause is not reduced to its text.
Error decodeError(std::string_view name, const Error& err) {
  return Error::Wrap(fmt::format("{}: decode {}: {}", ErrInvalidCommand().message(), name, err.message()),
                     {ErrInvalidCommand(), err});
}
}  // namespace

// The name is looked up before the body is parsed, so an unknown kind is reported as such even
// when its body is malformed too.
Result<std::unique_ptr<Command>> DecodeCommand(std::string_view name, std::string_view body) {
  auto cmd = fresh(name);
  if (!cmd) return cmd;
  // An empty body, or exactly the text null, means no fields were given, and the command is
  // returned as its factory made it. The comparison is literal: null with spaces round it goes on
  // to the parser.
  if (body.empty() || body == "null") return cmd;
  auto doc = json::Document::Parse(body);
  if (!doc) return base::Fail(decodeError(name, doc.error()));
  json::Decoder d(json::Lenient);
  // DecodeBody fills the command in place. If it fails, the partly filled command is destroyed on
  // return and the caller sees the error alone.
  if (auto st = (*cmd)->DecodeBody(doc->Root(), d); !st) return base::Fail(decodeError(name, st.error()));
  return cmd;
}

// For callers that already hold a parsed node; apart from the parsing it follows the same steps as
// DecodeCommand.
Result<std::unique_ptr<Command>> DecodeCommandNode(std::string_view name, json::Node body) {
  auto cmd = fresh(name);
  if (!cmd) return cmd;
  // An invalid node and a JSON null both count as a command without fields, matching the
  // empty-body case of the text form.
  if (!body.valid() || body.IsNull()) return cmd;
  json::Decoder d(json::Lenient);
  if (auto st = (*cmd)->DecodeBody(body, d); !st) return base::Fail(decodeError(name, st.error()));
  return cmd;
}

}  // namespace marbulon::commands
