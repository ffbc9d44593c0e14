/*
 * Turns a plug-in factory into one running instance and feeds it audio blocks in place. A class id
 * is looked up among the factory's audio classes; then the component, its controller and its
 * processor are created, wired, set up and activated in a fixed order, which teardown roughly
 * reverses. Controller edits land in a queue guarded by a mutex, and the block call drains it into
 * parameter changes without waiting for the lock. Buffers and event lists are made during
 * instantiation so that each block can reuse them. Saved state is restored separately, to the
 * component first and then to the controller.
 */
#include "engine/src/vst3host/instance.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "internal/base/text.h"

namespace marbulon::engine::vst3 {

std::string tuid_hex(const char* tuid) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string s;
  for (int i = 0; i < 16; i++) {
    // char may be signed: byte AB would be -85, and shifting that gives a negative index into
    // kHex. The cast makes it 171, so the digits are 10 and 11.
    uint8_t b = uint8_t(tuid[i]);
    s += kHex[b >> 4];
    s += kHex[b & 15];
  }
  return s;
}

std::string c_string(const char* field, size_t size) {
  // The size check comes first, because a field filled to its end has no 0 to stop at.
  size_t n = 0;
  while (n < size && field[n]) n++;
  return base::RepairUTF8(std::string_view(field, n));
}

namespace {

// Compares whole parts between bars, so "Fx|Instrument" holds "Instrument" but "Fx|Instrument
// Rack" does not. In the first, the bar at 2 ends "Fx" and the next part starts at 3.
bool has_part(const std::string& list, std::string_view want) {
  size_t start = 0;
  while (start <= list.size()) {
    size_t bar = list.find('|', start);
    size_t end = bar == std::string::npos ? list.size() : bar;
    if (std::string_view(list).substr(start, end - start) == want) return true;
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  return false;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Converting a double outside the int64 range is undefined, so NaN becomes 0 and the rest is
// clamped first. The upper literal rounds to 2^63 as a double, one past the largest int64, hence
// >= and not >.
int64_t saturate_i64(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return int64_t(v);
}

}  // namespace

std::vector<ClassInfo> audio_classes(IPluginFactory* factory) {
  std::vector<ClassInfo> out;
  int32_t n = factory->countClasses();
  Ref<IPluginFactory2> f2 = query<IPluginFactory2>(factory, iid::IPluginFactory2);
  for (int32_t i = 0; i < n; i++) {
    ClassInfo c;
    PClassInfo2 info2;
    std::memset(&info2, 0, sizeof info2);
    // The fallback to the older call is made per class, so a factory that has the second interface
    // but fails for one index can still list that class. The structs are zeroed so that fields
    // left unwritten read as empty text.
    if (f2 && f2->getClassInfo2(i, &info2) == kResultOk) {
      c.id = tuid_hex(info2.cid);
      c.name = c_string(info2.name, 64);
      c.vendor = c_string(info2.vendor, 64);
      c.version = c_string(info2.version, 64);
      c.category = c_string(info2.category, 32);
      c.subcategories = c_string(info2.subCategories, 128);
    } else {
      PClassInfo info;
      std::memset(&info, 0, sizeof info);
      if (factory->getClassInfo(i, &info) != kResultOk) continue;
      c.id = tuid_hex(info.cid);
      c.name = c_string(info.name, 64);
      c.category = c_string(info.category, 32);
    }
    // Reached by classes from the older call, which carries no vendor, and by those whose own
    // vendor field is empty.
    if (c.vendor.empty()) {
      PFactoryInfo fi;
      std::memset(&fi, 0, sizeof fi);
      if (factory->getFactoryInfo(&fi) == kResultOk) c.vendor = c_string(fi.vendor, 64);
    }
    c.instrument = has_part(c.subcategories, "Instrument");
    // The category is tested last, on the cleaned text, and must match exactly; controller classes
    // drop out here.
    if (c.category == "Audio Module Class") out.push_back(std::move(c));
  }
  return out;
}

std::pair<bool, ParamID> pitch_bend_param(Ref<IMidiMapping> mapping) {
  ParamID id = 0;
  // Asks for bus 0, channel 0. A null mapping or a refused query gives {false, 0}, whatever the
  // plug-in wrote to id.
  bool found = mapping && mapping->getMidiControllerAssignment(0, 0, kPitchBend, &id) == kResultOk;
  mapping.reset();
  return {found, found ? id : 0};
}

base::Status restore_state(IComponent* component, IEditController* controller, std::span<const uint8_t> blob) {
  // 12 is the 4-byte tag plus the 8-byte length; the size test runs first so that memcmp has its
  // bytes.
  if (blob.size() < 12 || std::memcmp(blob.data(), "TVV3", 4) != 0) return base::Fail("not a Marbulon plugin state");
  uint64_t len = 0;
  for (int i = 0; i < 8; i++) len |= uint64_t(blob[4 + i]) << (8 * i);
  // Subtracting from the size, which is at least 12 here, can't wrap. Adding 12 to a length near
  // 2^64 would wrap to a small number and pass.
  if (len > blob.size() - 12) return base::Fail("state cut short");
  std::vector<uint8_t> comp(blob.begin() + 12, blob.begin() + 12 + ptrdiff_t(len));
  {
    // The component gets a copy because the same bytes go to the controller below, in a stream of
    // its own that starts at the beginning.
    Ref<MemoryStream> s(new MemoryStream(comp));
    if (component->setState(s.get()) != kResultOk) return base::Fail("the plugin refused its state");
  }
  if (controller) {
    Ref<MemoryStream> s(new MemoryStream(std::move(comp)));
    controller->setComponentState(s.get());
    // With len equal to what is left there is no controller part, and setState isn't called at
    // all. Only the component's refusal fails the restore; the controller's results are not looked
    // at.
    if (12 + len < blob.size()) {
      Ref<MemoryStream> rest(new MemoryStream(std::vector<uint8_t>(blob.begin() + 12 + ptrdiff_t(len), blob.end())));
      controller->setState(rest.get());
    }
  }
  return {};
}

base::Result<std::unique_ptr<Vst3Instance>> Vst3Instance::instantiate(std::shared_ptr<BundleModule> bundle,
                                                                        const std::string& class_id, double rate,
                                                                        int32_t max_block) {
  // 1. the id's 16 bytes
  if (class_id.size() != 32) return base::Fail("bad class id");
  TUID cid;
  for (int i = 0; i < 16; i++) {
    // Both cases are accepted as digits here, but the lookup below compares text with upper-case
    // ids, so a lower-case id ends as "no such plugin". "AB" gives 10 << 4 | 11 = 171.
    int hi = hex_digit(class_id[2 * i]), lo = hex_digit(class_id[2 * i + 1]);
    if (hi < 0 || lo < 0) return base::Fail("bad class id");
    cid[i] = char(hi << 4 | lo);
  }
  IPluginFactory* factory = bundle->factory.get();
  // 2. the class, by its text exactly
  std::unique_ptr<Vst3Instance> in(new Vst3Instance);
  bool found = false;
  for (auto& c : audio_classes(factory)) {
    if (c.id == class_id) {
      in->class_ = std::move(c);
      found = true;
      break;
    }
  }
  if (!found) return base::Fail("no such plugin in this bundle");
  // 3-4. component
  void* obj = nullptr;
  if (factory->createInstance(cid, iid::IComponent, &obj) != kResultOk || !obj)
    return base::Fail("the plugin didn't create its component");
  Ref<IComponent> component(static_cast<IComponent*>(obj));
  HostApplication* host = HostApplication::for_this_thread();
  if (component->initialize(host) != kResultOk) return base::Fail("the plugin didn't initialize");
  // Stored only after initialize succeeded, since unwire calls terminate on whatever component_
  // holds.
  in->component_ = std::move(component);
  IComponent* comp = in->component_.get();
  // 5. controller, built in or separate
  in->controller_ = query<IEditController>(comp, iid::IEditController);
  // A component that is its own controller is already initialized. A separate one needs its own
  // initialize, and if that fails it is released and the instance goes on without a controller.
  if (!in->controller_) {
    TUID ccid;
    std::memset(ccid, 0, sizeof ccid);
    void* c = nullptr;
    if (comp->getControllerClassId(ccid) == kResultOk &&
        factory->createInstance(ccid, iid::IEditController, &c) == kResultOk && c) {
      Ref<IEditController> ctl(static_cast<IEditController*>(c));
      if (ctl->initialize(host) == kResultOk) {
        in->controller_ = std::move(ctl);
        // Decides later whether the two halves are connected and whether the controller gets its
        // own terminate.
        in->separate_controller_ = true;
      }
    }
  }
  // 6. handler and connection points
  in->edits_ = std::make_shared<EditQueue>();
  // The handler and the instance share one queue: the controller's edits go in through the handler
  // and process takes them out.
  in->handler_ = Ref<ComponentHandler>(new ComponentHandler(in->edits_));
  IEditController* ctl = in->controller_.get();
  if (ctl) {
    ctl->setComponentHandler(in->handler_.get());
    if (in->separate_controller_) {
      Ref<IConnectionPoint> a = query<IConnectionPoint>(comp, iid::IConnectionPoint);
      Ref<IConnectionPoint> b = query<IConnectionPoint>(ctl, iid::IConnectionPoint);
      // Connected both ways or not at all, and kept only then, so that unwire disconnects exactly
      // what was connected.
      if (a && b) {
        a->connect(b.get());
        b->connect(a.get());
        in->component_point_ = std::move(a);
        in->controller_point_ = std::move(b);
      }
    }
    // 7. the controller learns the component's current state
    Ref<MemoryStream> s(new MemoryStream);
    if (comp->getState(s.get()) == kResultOk) {
      // getState leaves the position after what it wrote; without the rewind the controller would
      // read from the end.
      s->seek(0, kIBSeekSet, nullptr);
      ctl->setComponentState(s.get());
    }
  }
  // For failures after wiring. The raw pointers comp, ctl and proc must not be used once this has
  // run. Its callers all come before active_ is set, so the destructor sends no setActive(false),
  // and its second unwire finds the references empty.
  auto fail = [&](const char* text) -> base::Result<std::unique_ptr<Vst3Instance>> {
    in->unwire();
    in.reset();
    return base::Fail(text);
  };
  // 8. processor
  in->processor_ = query<IAudioProcessor>(comp, iid::IAudioProcessor);
  if (!in->processor_) return fail("the plugin has no audio processor");
  IAudioProcessor* proc = in->processor_.get();
  // 9. buses, all stereo
  int32_t ins = std::max(0, comp->getBusCount(kAudio, kInput));
  int32_t outs = std::max(0, comp->getBusCount(kAudio, kOutput));
  int32_t evs = std::max(0, comp->getBusCount(kEvent, kInput));
  auto in_arr = speaker_arrangements(size_t(ins)), out_arr = speaker_arrangements(size_t(outs));
  // The plug-in may refuse this layout, so the result is ignored and the channel counts are read
  // back below.
  proc->setBusArrangements(in_arr.data(), ins, out_arr.data(), outs);
  // 10-11. channel counts of bus 0
  auto channels = [&](BusDirection dir) {
    SpeakerArrangement a = 0;
    if (proc->getBusArrangement(dir, 0, &a) != kResultOk) return 2;
    // Each set bit is one speaker: mask 3 gives 2 channels. An empty mask still counts as 1, and a
    // failed query as 2.
    return std::max(1, __builtin_popcountll(a));
  };
  in->in_channels_ = ins == 0 ? 0 : channels(kInput);
  if (outs == 0) return fail("the plugin has no audio output");
  in->out_channels_ = channels(kOutput);
  // 12. bus 0 on, the rest off
  for (int32_t i = 0; i < ins; i++) comp->activateBus(kAudio, kInput, i, i == 0);
  for (int32_t i = 0; i < outs; i++) comp->activateBus(kAudio, kOutput, i, i == 0);
  for (int32_t i = 0; i < evs; i++) comp->activateBus(kEvent, kInput, i, i == 0);
  // 13-14.
  ProcessSetup setup{kRealtime, kSample32, max_block, rate};
  // VST 3 wants the setup while the component is inactive, so it comes before setActive.
  if (proc->setupProcessing(&setup) != kResultOk) return fail("the plugin refused the processing setup");
  if (comp->setActive(true) != kResultOk) return fail("the plugin didn't activate");
  in->active_ = true;
  // 15-16.
  in->latency_ = proc->getLatencySamples();
  if (ctl) {
    auto [ok, id] = pitch_bend_param(query<IMidiMapping>(ctl, iid::IMidiMapping));
    in->pitch_bend_ = ok;
    in->bend_param_ = id;
  }
  // 17. room for every block
  in->rate_ = rate;
  in->max_block_ = std::max(0, max_block);
  in->in_bufs_.assign(size_t(in->in_channels_), std::vector<float>(size_t(in->max_block_), 0.0f));
  in->out_bufs_.assign(size_t(in->out_channels_), std::vector<float>(size_t(in->max_block_), 0.0f));
  // The pointers stay valid because the buffers aren't resized while the instance runs.
  for (auto& b : in->in_bufs_) in->in_ptrs_.push_back(b.data());
  for (auto& b : in->out_bufs_) in->out_ptrs_.push_back(b.data());
  in->events_ = Ref<EventList>(new EventList);
  in->in_changes_ = Ref<ParamChanges>(new ParamChanges);
  in->out_changes_ = Ref<ParamChanges>(new ParamChanges);
  in->edits_->edits.reserve(64);
  // Until here the caller's bundle argument keeps the plug-in's code loaded, also while a failure
  // is being undone.
  in->bundle_ = std::move(bundle);
  return in;
}

void Vst3Instance::unwire() {
  // Disconnecting comes first, while both halves are alive, and the handler is withdrawn before
  // its reference is dropped. A built-in controller is the component itself, so it gets no
  // terminate of its own.
  if (component_point_ && controller_point_) {
    component_point_->disconnect(controller_point_.get());
    controller_point_->disconnect(component_point_.get());
  }
  if (controller_) {
    controller_->setComponentHandler(nullptr);
    if (separate_controller_) controller_->terminate();
  }
  if (component_) component_->terminate();
  component_.reset();
  processor_.reset();
  controller_.reset();
  component_point_.reset();
  controller_point_.reset();
  handler_.reset();
  edits_.reset();
  events_.reset();
  in_changes_.reset();
  out_changes_.reset();
  std::vector<std::vector<float>>().swap(in_bufs_);
  std::vector<std::vector<float>>().swap(out_bufs_);
  // Last, because releasing the references above runs code that lives in the bundle.
  bundle_.reset();
}

Vst3Instance::~Vst3Instance() {
  // Processing stops before deactivation, and a step that was never started isn't undone.
  if (processing_ && processor_) processor_->setProcessing(false);
  if (active_ && component_) component_->setActive(false);
  unwire();
}

bool Vst3Instance::has_editor() const {
  if (!controller_) return false;
  IPlugView* view = controller_->createView("editor");
  if (!view) return false;
  view->release();
  return true;
}

void Vst3Instance::process(float* left, float* right, uint32_t n, const NoteEvent* notes, uint32_t count,
                           bool playing, double tempo, double position, float bend) {
  // 1.
  if (!processing_) {
    // Started by the first block and not by instantiate, so an instance that never plays sees no
    // setProcessing call.
    processor_->setProcessing(true);
    processing_ = true;
  }
  // 2-3.
  int32_t f = int32_t(std::min<uint64_t>(n, uint64_t(max_block_)));
  if (in_channels_ > 0) {
    // The input is copied out first, as left and right are also the output. Channel 0 gets left
    // and all further ones right; a mono input hears left alone.
    std::copy_n(left, f, in_ptrs_[0]);
    for (int32_t c = 1; c < in_channels_; c++) std::copy_n(right, f, in_ptrs_[size_t(c)]);
  }
  // 4. notes
  events_->reset();
  // An empty block takes no notes: clamping to 0..f - 1 needs f of at least 1. With f = 128,
  // offset -5 becomes 0 and 500 becomes 127.
  if (f >= 1) {
    for (uint32_t i = 0; i < count; i++) {
      const NoteEvent& ne = notes[i];
      Event e;
      std::memset(&e, 0, sizeof e);
      e.busIndex = 0;
      e.sampleOffset = std::clamp(ne.offset, 0, f - 1);
      if (ne.on) {
        e.type = kNoteOnEvent;
        e.noteOn = NoteOnEvent{0, ne.key, 0.0f, ne.velocity, 0, -1};
      } else {
        e.type = kNoteOffEvent;
        e.noteOff = NoteOffEvent{0, ne.key, 0.0f, -1, 0.0f};
      }
      if (events_->addEvent(&e) != kResultOk) break;
    }
  }
  // 5.
  in_changes_->reset();
  out_changes_->reset();
  // 6. the controller's edits, when its lock is free
  {
    // The audio thread must not wait here. If the controller's side holds the lock, the edits stay
    // queued for a later block.
    std::unique_lock<std::mutex> lock(edits_->mu, std::try_to_lock);
    if (lock.owns_lock()) {
      for (auto& [id, value] : edits_->edits) {
        int32_t idx;
        if (IParamValueQueue* q = in_changes_->addParameterData(&id, &idx)) q->addPoint(0, value, &idx);
      }
      // clear keeps the vector's capacity, so later edits can reuse that room.
      edits_->edits.clear();
    }
  }
  // 7. the bend, when it moved
  if (pitch_bend_ && (bend != last_bend_ || std::isnan(bend))) {
    last_bend_ = bend;
    int32_t idx;
    if (IParamValueQueue* q = in_changes_->addParameterData(&bend_param_, &idx))
      // A bend that is not a number is sent as the centre, never as NaN.
      q->addPoint(0, std::isnan(bend) ? 0.5 : std::clamp(double(bend) * 0.5 + 0.5, 0.0, 1.0), &idx);
  }
  // 8.
  ProcessContext ctx;
  std::memset(&ctx, 0, sizeof ctx);
  ctx.state = ProcessContext::kContTimeValid | ProcessContext::kTimeSigValid | ProcessContext::kTempoValid |
              ProcessContext::kProjectTimeMusicValid | (playing ? ProcessContext::kPlaying : 0);
  ctx.sampleRate = rate_;
  ctx.projectTimeSamples = saturate_i64(rate_ * position);
  // Counts samples the plug-in has accepted, so it runs on steadily when position jumps.
  ctx.continousTimeSamples = samples_;
  ctx.projectTimeMusic = tempo * position / 60.0;
  // The comparison is false for NaN too, so zero, negative and NaN tempos all become 120.
  ctx.tempo = tempo > 0 ? tempo : 120.0;
  ctx.timeSigNumerator = 4;
  ctx.timeSigDenominator = 4;
  AudioBusBuffers in_bus{in_channels_, 0, {}}, out_bus{out_channels_, 0, {}};
  in_bus.channelBuffers32 = in_ptrs_.data();
  out_bus.channelBuffers32 = out_ptrs_.data();
  ProcessData data{};
  data.processMode = kRealtime;
  data.symbolicSampleSize = kSample32;
  data.numSamples = f;
  data.numInputs = in_channels_ > 0 ? 1 : 0;
  data.numOutputs = 1;
  data.inputs = in_channels_ > 0 ? &in_bus : nullptr;
  data.outputs = &out_bus;
  data.inputParameterChanges = in_changes_.get();
  data.outputParameterChanges = out_changes_.get();
  data.inputEvents = events_.get();
  data.outputEvents = nullptr;
  data.processContext = &ctx;
  // 9-10.
  if (processor_->process(&data) != kResultOk) {
    // A refused block leaves samples_ where it was, so the next one carries the same continuous
    // time.
    std::fill_n(left, f, 0.0f);
    std::fill_n(right, f, 0.0f);
    return;
  }
  samples_ += f;
  std::copy_n(out_ptrs_[0], f, left);
  // A mono output goes to both sides; channels past the second are dropped.
  std::copy_n(out_ptrs_[out_channels_ > 1 ? 1 : 0], f, right);
}

}  // namespace marbulon::engine::vst3
