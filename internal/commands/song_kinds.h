// The kinds that change the song-wide parts: tempo, meter and key maps,
// sections, the chord track and the project name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/commands/command.h"
#include "internal/commands/kind_ops.h"
#include "internal/project/model.h"

namespace marbulon::commands {

class SetTempo : public Kind<SetTempo> {
 public:
  int64_t Tick = 0;
  double BPM = 0;
  bool Ramp = false;
  bool Remove = false;
  std::optional<int64_t> From;  // the tick of the event moved to Tick
  MARBULON_KIND_OPS(false)
};

class SetMeter : public Kind<SetMeter> {
 public:
  int64_t Tick = 0;
  int64_t Num = 0;
  int64_t Den = 0;
  bool Remove = false;
  MARBULON_KIND_OPS(false)
};

class SetKey : public Kind<SetKey> {
 public:
  int64_t Tick = 0;
  std::string Tonic;
  project::Mode Mode;
  project::Source Source;
  bool Remove = false;
  std::optional<int64_t> From;
  MARBULON_KIND_OPS(false)
};

class AddSection : public Kind<AddSection> {
 public:
  std::string ID;
  std::string Name;
  int64_t StartTick = 0;
  int64_t EndTick = 0;
  std::string Color;
  MARBULON_KIND_OPS(false)
};

class ResizeSection : public Kind<ResizeSection> {
 public:
  std::string ID;
  int64_t StartTick = 0;
  int64_t EndTick = 0;
  MARBULON_KIND_OPS(false)
};

class RenameSection : public Kind<RenameSection> {
 public:
  std::string ID;
  std::string Name;
  MARBULON_KIND_OPS(false)
};

class DeleteSection : public Kind<DeleteSection> {
 public:
  std::string ID;
  MARBULON_KIND_OPS(false)
};

// Replaces the chord track inside [StartTick, EndTick).
class SetChords : public Kind<SetChords> {
 public:
  int64_t StartTick = 0;
  int64_t EndTick = 0;
  std::vector<project::ChordEvent> Chords;
  MARBULON_KIND_OPS(false)
};

class SetProjectName : public Kind<SetProjectName> {
 public:
  std::string Name;
  MARBULON_KIND_OPS(true)
};

// Refuses an empty or negative range, or one overlapping a section other
// than the excepted one (touching sections do not overlap).
Status checkSectionRange(const Project& p, std::string_view except, int64_t start, int64_t end);

const json::Record<SetTempo>& JsonRecord(const SetTempo*);
const json::Record<SetMeter>& JsonRecord(const SetMeter*);
const json::Record<SetKey>& JsonRecord(const SetKey*);
const json::Record<AddSection>& JsonRecord(const AddSection*);
const json::Record<ResizeSection>& JsonRecord(const ResizeSection*);
const json::Record<RenameSection>& JsonRecord(const RenameSection*);
const json::Record<DeleteSection>& JsonRecord(const DeleteSection*);
const json::Record<SetChords>& JsonRecord(const SetChords*);
const json::Record<SetProjectName>& JsonRecord(const SetProjectName*);

}  // namespace marbulon::commands
