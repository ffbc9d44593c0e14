// A loaded VST 3 bundle's audio classes, one running plug-in made from
// one of them (wired, set up and active), its saved state, and its block
// processing on the audio thread.
//
// Threads: audio_classes, instantiate, restore_state and the teardown run
// on the thread that handles the page's plug-in requests; process runs on
// the audio thread, one call at a time, and neither allocates nor waits.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/src/lib/plugins.h"
#include "engine/src/vst3host/host_objects.h"
#include "internal/base/error.h"

namespace marbulon::engine::vst3 {

struct ClassInfo {
  std::string id;  // 32 upper-case hexadecimal digits
  std::string name, vendor, version, category, subcategories;
  bool instrument = false;
};

// 16 bytes as 32 upper-case hexadecimal digits, in their stored order.
std::string tuid_hex(const char* tuid);
// A fixed-size text field up to its first 0, invalid UTF-8 repaired.
std::string c_string(const char* field, size_t size);
// The factory's classes of the category "Audio Module Class", in order.
std::vector<ClassInfo> audio_classes(IPluginFactory* factory);
// The parameter the plug-in maps to the pitch wheel; releases the mapping.
std::pair<bool, ParamID> pitch_bend_param(Ref<IMidiMapping> mapping);
// The saved-state blob: "TVV3", the component state's length (u64 LE),
// the component state, then the controller state.
base::Status restore_state(IComponent* component, IEditController* controller, std::span<const uint8_t> blob);

// One loaded bundle: its factory and whatever keeps its code loaded.
struct BundleModule {
  Ref<IPluginFactory> factory;
  std::shared_ptr<void> code;
};

class Vst3Instance {
 public:
  // The instance complete and active, or the error text with nothing left
  // behind.
  static base::Result<std::unique_ptr<Vst3Instance>> instantiate(std::shared_ptr<BundleModule> bundle,
                                                                   const std::string& class_id, double rate,
                                                                   int32_t max_block);
  ~Vst3Instance();
  Vst3Instance(const Vst3Instance&) = delete;
  Vst3Instance& operator=(const Vst3Instance&) = delete;

  // One block in place: frames past max_block are left as they came; a
  // block the plug-in refuses comes out silent.
  void process(float* left, float* right, uint32_t n, const NoteEvent* events, uint32_t count, bool playing,
               double tempo, double position, float bend);

  const ClassInfo& info() const { return class_; }
  IComponent* component() const { return component_.get(); }
  IEditController* controller() const { return controller_.get(); }
  uint32_t latency() const { return latency_; }
  int32_t input_channels() const { return in_channels_; }
  int32_t output_channels() const { return out_channels_; }
  int64_t samples_processed() const { return samples_; }
  std::shared_ptr<EditQueue> edit_queue() const { return edits_; }
  // Whether the controller makes an "editor" view (released at once).
  bool has_editor() const;

 private:
  Vst3Instance() = default;
  // Undoes the wiring of a failed instantiate or a teardown: connection
  // points, handler, the controller's and component's terminate, then every
  // reference in order.
  void unwire();

  ClassInfo class_;
  std::shared_ptr<BundleModule> bundle_;
  Ref<IComponent> component_;
  Ref<IAudioProcessor> processor_;
  Ref<IEditController> controller_;
  Ref<IConnectionPoint> component_point_, controller_point_;
  bool separate_controller_ = false;
  bool active_ = false;
  bool processing_ = false;
  std::shared_ptr<EditQueue> edits_;
  Ref<ComponentHandler> handler_;
  Ref<EventList> events_;
  Ref<ParamChanges> in_changes_, out_changes_;
  std::vector<std::vector<float>> in_bufs_, out_bufs_;
  std::vector<float*> in_ptrs_, out_ptrs_;
  double rate_ = 48000;
  int32_t max_block_ = 128;
  int32_t in_channels_ = 0, out_channels_ = 0;
  int64_t samples_ = 0;
  uint32_t latency_ = 0;
  bool pitch_bend_ = false;
  ParamID bend_param_ = 0;
  float last_bend_ = 0;
};

}  // namespace marbulon::engine::vst3
