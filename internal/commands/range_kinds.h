// The kinds that edit a selection across tracks and time (clearing, moving
// or copying, pasting, deleting clips in bulk), the two read-only copies
// that fill the clipboard, and the running ids of the clips such edits make.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/commands/command.h"
#include "internal/commands/kind_ops.h"
#include "internal/project/model.h"

namespace marbulon::commands {

// The ids of the clips one command makes: seed.1, seed.2, ... Logged with
// the command through its seed, so replaying the log makes the same ids.
class idSeq {
 public:
  explicit idSeq(std::string seed) : seed_(std::move(seed)) {}
  std::string next() { return seed_ + "." + std::to_string(++n_); }

 private:
  std::string seed_;
  int64_t n_ = 0;
};

// One track of the clipboard: in a copy the source track, in a paste the
// destination; clip starts are relative to the copied span.
struct SnapTrack {
  std::string TrackID;
  std::vector<project::Clip> Clips;
  friend bool operator==(const SnapTrack&, const SnapTrack&) = default;
};

struct ClipCopy {
  int64_t Len = 0;
  std::optional<std::vector<SnapTrack>> Tracks;  // null when nothing was copied
  friend bool operator==(const ClipCopy&, const ClipCopy&) = default;
};

// a + b for ticks from a body; a sum that does not fit refuses the command.
Result<int64_t> tickSum(int64_t a, int64_t b);

// Both read only; the result shares nothing with the project.
Result<ClipCopy> CopyRange(const Project& p, const std::vector<std::string>& trackIds, int64_t start, int64_t end);
Result<ClipCopy> CopyClips(const Project& p, const std::vector<std::string>& clipIds);

class ClearRange : public Kind<ClearRange> {
 public:
  std::vector<std::string> TrackIDs;
  int64_t Start = 0;
  int64_t End = 0;
  std::string Seed;
  MARBULON_KIND_OPS(false)
};

class MoveRange : public Kind<MoveRange> {
 public:
  std::vector<std::string> TrackIDs;
  std::vector<std::string> ToTrackIDs;  // empty: each track onto itself
  int64_t Start = 0;
  int64_t End = 0;
  int64_t Delta = 0;
  bool Copy = false;
  std::string Seed;
  MARBULON_KIND_OPS(false)
};

class PasteClips : public Kind<PasteClips> {
 public:
  int64_t At = 0;
  int64_t Len = 0;
  std::vector<SnapTrack> Tracks;
  std::string Seed;
  MARBULON_KIND_OPS(false)
};

class DeleteClips : public Kind<DeleteClips> {
 public:
  std::vector<std::string> ClipIDs;
  MARBULON_KIND_OPS(false)
};

const json::Record<SnapTrack>& JsonRecord(const SnapTrack*);
const json::Record<ClipCopy>& JsonRecord(const ClipCopy*);
const json::Record<ClearRange>& JsonRecord(const ClearRange*);
const json::Record<MoveRange>& JsonRecord(const MoveRange*);
const json::Record<PasteClips>& JsonRecord(const PasteClips*);
const json::Record<DeleteClips>& JsonRecord(const DeleteClips*);

}  // namespace marbulon::commands
