// The kinds that change clips: adding, moving, resizing, deleting, locking,
// re-noting and pedalling one clip; splitting and recording; and the edits in
// place (quantize, transpose, gain and pitch, track input, duplication, tune).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/commands/command.h"
#include "internal/commands/kind_ops.h"
#include "internal/project/model.h"

namespace marbulon::commands {

class AddClip : public Kind<AddClip> {
 public:
  std::string TrackID;
  project::Clip Clip;
  MARBULON_KIND_OPS(false)
};

class MoveClip : public Kind<MoveClip> {
 public:
  std::string ClipID;
  int64_t Start = 0;
  std::string ToTrackID;
  MARBULON_KIND_OPS(false)
};

class ResizeClip : public Kind<ResizeClip> {
 public:
  std::string ClipID;
  int64_t Len = 0;
  std::optional<int64_t> Start;
  MARBULON_KIND_OPS(false)
};

class DeleteClip : public Kind<DeleteClip> {
 public:
  std::string ClipID;
  MARBULON_KIND_OPS(false)
};

class SetClipLock : public Kind<SetClipLock> {
 public:
  std::string ClipID;
  bool Locked = false;
  MARBULON_KIND_OPS(false)
};

class ReplaceNotes : public Kind<ReplaceNotes> {
 public:
  std::string ClipID;
  // Absent and [] are kept apart on the wire (absent is written null); both
  // leave the clip without notes.
  std::optional<std::vector<project::Note>> Notes;
  MARBULON_KIND_OPS(false)
};

// The note of a clip with this start tick and pitch.
struct NoteKey {
  int64_t Tick = 0;
  int64_t Pitch = 0;
  friend bool operator==(const NoteKey&, const NoteKey&) = default;
};

// One edit of EditNotes: "add", "update" or "remove".
struct NoteOp {
  std::string Op;
  std::optional<NoteKey> Match;
  std::optional<project::Note> Note;
  friend bool operator==(const NoteOp&, const NoteOp&) = default;
};

class EditNotes : public Kind<EditNotes> {
 public:
  std::string ClipID;
  std::optional<std::vector<NoteOp>> Ops;  // absent: no edits, written null
  MARBULON_KIND_OPS(false)
  std::string coalesceKey() const override { return "notes:" + ClipID; }
};

class SetPedal : public Kind<SetPedal> {
 public:
  std::string ClipID;
  std::optional<std::vector<project::Span>> Pedal;  // absent: no pedal, written null
  MARBULON_KIND_OPS(false)
  std::string coalesceKey() const override { return "pedal:" + ClipID; }
};

class SplitClip : public Kind<SplitClip> {
 public:
  std::string ClipID;
  int64_t Tick = 0;
  std::string NewClipID;
  MARBULON_KIND_OPS(false)
};

// A take the user recorded: MIDI notes with pedal, or audio.
class RecordClip : public Kind<RecordClip> {
 public:
  std::string TrackID;
  std::string ClipID;
  int64_t Start = 0;
  int64_t Len = 0;
  std::vector<project::Note> Notes;
  std::vector<project::Span> Pedal;
  std::string Mode;  // "", "replace" or "overdub"
  std::string AudioRef;
  double AudioOffset = 0;
  std::optional<project::Asset> Asset;
  std::string SpareID;
  MARBULON_KIND_OPS(false)
};

class Quantize : public Kind<Quantize> {
 public:
  std::vector<std::string> ClipIDs;
  int64_t Grid = 0;
  double Strength = 0;
  int64_t StartTick = 0;
  int64_t EndTick = 0;
  MARBULON_KIND_OPS(false)
};

class Transpose : public Kind<Transpose> {
 public:
  std::vector<std::string> ClipIDs;
  double Semitones = 0;
  MARBULON_KIND_OPS(false)
};

class SetClipProps : public Kind<SetClipProps> {
 public:
  std::string ClipID;
  std::optional<double> GainDB;
  std::optional<double> Pitch;
  MARBULON_KIND_OPS(false)
  std::string coalesceKey() const override { return "clip:" + ClipID; }
};

class SetTrackInput : public Kind<SetTrackInput> {
 public:
  std::string TrackID;
  project::TrackInput Input;
  MARBULON_KIND_OPS(false)
};

class DuplicateClip : public Kind<DuplicateClip> {
 public:
  std::string ClipID;
  int64_t Start = 0;
  std::string ToTrackID;
  std::string NewClipID;
  MARBULON_KIND_OPS(false)
};

class SetTune : public Kind<SetTune> {
 public:
  std::string ClipID;
  std::optional<std::vector<project::TuneNote>> Notes;
  std::vector<project::TuneNote> Sounds;
  MARBULON_KIND_OPS(false)
  std::string coalesceKey() const override { return "tune:" + ClipID; }
};

const json::Record<AddClip>& JsonRecord(const AddClip*);
const json::Record<MoveClip>& JsonRecord(const MoveClip*);
const json::Record<ResizeClip>& JsonRecord(const ResizeClip*);
const json::Record<DeleteClip>& JsonRecord(const DeleteClip*);
const json::Record<SetClipLock>& JsonRecord(const SetClipLock*);
const json::Record<ReplaceNotes>& JsonRecord(const ReplaceNotes*);
const json::Record<NoteKey>& JsonRecord(const NoteKey*);
const json::Record<NoteOp>& JsonRecord(const NoteOp*);
const json::Record<EditNotes>& JsonRecord(const EditNotes*);
const json::Record<SetPedal>& JsonRecord(const SetPedal*);
const json::Record<SplitClip>& JsonRecord(const SplitClip*);
const json::Record<RecordClip>& JsonRecord(const RecordClip*);
const json::Record<Quantize>& JsonRecord(const Quantize*);
const json::Record<Transpose>& JsonRecord(const Transpose*);
const json::Record<SetClipProps>& JsonRecord(const SetClipProps*);
const json::Record<SetTrackInput>& JsonRecord(const SetTrackInput*);
const json::Record<DuplicateClip>& JsonRecord(const DuplicateClip*);
const json::Record<SetTune>& JsonRecord(const SetTune*);

}  // namespace marbulon::commands
