// The kinds that change effect chains, hosted plug-ins' state and
// automation lanes. The master is addressed by an empty track id.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/commands/command.h"
#include "internal/commands/kind_ops.h"
#include "internal/project/model.h"

namespace marbulon::commands {

class AddDevice : public Kind<AddDevice> {
 public:
  std::string TrackID;
  project::Device Device;
  int64_t Index = 0;  // < 0 or past the end: appended
  std::vector<project::Device> More;
  std::string Name;  // a preset's name, for the history
  MARBULON_KIND_OPS(false)
};

class RemoveDevice : public Kind<RemoveDevice> {
 public:
  std::string DeviceID;
  MARBULON_KIND_OPS(false)
};

class MoveDevice : public Kind<MoveDevice> {
 public:
  std::string DeviceID;
  int64_t Index = 0;
  MARBULON_KIND_OPS(false)
};

class SetDevice : public Kind<SetDevice> {
 public:
  std::string DeviceID;
  std::map<std::string, double, std::less<>> Params;  // merged into the device's
  std::optional<bool> Enabled;
  MARBULON_KIND_OPS(true)
  std::string coalesceKey() const override { return "device:" + DeviceID; }
};

class SetPluginState : public Kind<SetPluginState> {
 public:
  std::string TrackID;
  std::string DeviceID;
  std::string State;
  MARBULON_KIND_OPS(true)
  std::string coalesceKey() const override { return "plugin:" + TrackID + ":" + DeviceID; }
};

class SetAutomation : public Kind<SetAutomation> {
 public:
  std::string TrackID;
  project::AutomationLane Lane;  // no points: the lane of its target goes
  MARBULON_KIND_OPS(false)
  std::string coalesceKey() const override { return "auto:" + TrackID + ":" + Lane.Target; }
};

// The plug-in a SetPluginState with these ids changes, and the id of the
// track that holds it ("" for the master chain); a failure names why.
struct PluginHolder {
  const project::PluginRef* ref = nullptr;
  std::string trackId;
};
Result<PluginHolder> pluginOf(const Project& p, std::string_view trackId, std::string_view deviceId);

const json::Record<AddDevice>& JsonRecord(const AddDevice*);
const json::Record<RemoveDevice>& JsonRecord(const RemoveDevice*);
const json::Record<MoveDevice>& JsonRecord(const MoveDevice*);
const json::Record<SetDevice>& JsonRecord(const SetDevice*);
const json::Record<SetPluginState>& JsonRecord(const SetPluginState*);
const json::Record<SetAutomation>& JsonRecord(const SetAutomation*);

}  // namespace marbulon::commands
