// A scripted plug-in on our VST 3 header for the tests: a factory (either
// version), a component that is also its processor, and a controller that
// is built in or separate, with connection points, a MIDI mapping and a
// view. Every call is logged; answers come from the script. What the
// processor was handed in its last block is kept for the tests to read.
#pragma once

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "engine/src/vst3host/instance.h"

namespace marbulon::engine::vst3::testing {

// Every fake keeps a raw pointer to one Script, reading its answers from it and writing back what
// it saw. The Script must therefore outlive the last reference to any fake, as even their
// destructors touch it by lowering live.
struct Script {
  // The factory
  bool factory2 = true;
  struct Class {
    // hex_bytes reads 32 digits without looking at the length, so a shorter string is not allowed
    // here.
    std::string cid_hex;  // 32 digits
    std::string category = "Audio Module Class";
    std::string name = "Fake", vendor = "", subcategories = "Fx";
  };
  std::vector<Class> classes = {{"00112233445566778899AABBCCDDEEFF"}};
  std::string factory_vendor = "Fake Audio";
  // Instantiation answers
  bool create_component = true;
  tresult initialize = kResultOk;
  // Read once, in FakeComponent's constructor, so it must be set before the factory makes the
  // component.
  bool builtin_controller = false;
  // Decides only whether getControllerClassId gives an id. The factory makes a controller for that
  // id whatever this says.
  bool separate_controller = true;
  tresult controller_initialize = kResultOk;
  bool component_point = true, controller_point = true;
  bool processor = true;
  int32_t audio_in = 1, audio_out = 1, event_in = 1;
  SpeakerArrangement in_arrangement = kStereo, out_arrangement = kStereo;
  // Only the returned code: getBusArrangement fills in the arrangement even when this is a
  // failure.
  tresult get_arrangement = kResultOk;
  tresult setup = kResultOk;
  // The answer to switching on; switching off always succeeds.
  tresult activate = kResultOk;
  uint32_t latency = 0;
  bool midi_mapping = false;
  ParamID bend_param = 0;
  bool view = false;
  // Saved state
  tresult set_state = kResultOk;
  std::vector<uint8_t> component_state = {1, 2, 3};
  // Processing
  tresult process = kResultOk;

  // What happened
  std::vector<std::string> log;
  // Raised and lowered by Counted, so a test can drop all its references and expect 0 here to show
  // that nothing leaked.
  std::atomic<int> live{0};  // fake objects not yet destroyed
  std::vector<uint8_t> got_component_state, got_controller_component_state, got_controller_state;
  // The last block's events and input parameter changes, kept in room made
  // here so that the fake's process allocates nothing.
  Event event_buf[512];
  int32_t event_count = 0;
  struct Change {
    ParamID id;
    // How many of the points are filled; entries past it may be left over from an earlier block.
    int32_t n;
    std::pair<int32_t, double> points[16];
  } change_buf[64];
  int32_t change_count = 0;
  // Copies the filled part of the buffer. This allocates, so it is for the test to call after the
  // block, not for process.
  std::vector<Event> events() const { return std::vector<Event>(event_buf, event_buf + event_count); }
  std::vector<std::pair<ParamID, std::vector<std::pair<int32_t, double>>>> changes() const {
    std::vector<std::pair<ParamID, std::vector<std::pair<int32_t, double>>>> out;
    for (int32_t i = 0; i < change_count; i++)
      out.push_back({change_buf[i].id, {change_buf[i].points, change_buf[i].points + change_buf[i].n}});
    return out;
  }
  ProcessContext context{};
  // num_inputs starts at -1 so that a processor that was never run can be told from one that was
  // handed 0 input buses.
  int32_t num_samples = 0, num_inputs = -1;
  bool inputs_null = false;
  bool processing = false;
  // Kept as a plain pointer with no reference taken, so it is usable only while the host keeps its
  // handler alive. Null again after setComponentHandler(null).
  IComponentHandler* handler = nullptr;
  std::thread::id terminate_thread;

  // There is no lock around the log, so calls that log must not overlap on different threads.
  // FakeComponent::process does not log, which also keeps it free of allocation.
  void call(const std::string& what) { log.push_back(what); }
  // The log from the first entry that starts with `from`.
  std::vector<std::string> log_from(const std::string& from) const {
    // rfind with position 0 can match only at the start of the entry, which makes it a prefix
    // test. With no match the result is empty.
    for (size_t i = 0; i < log.size(); i++)
      if (log[i].rfind(from, 0) == 0) return std::vector<std::string>(log.begin() + ptrdiff_t(i), log.end());
    return {};
  }
};

// Turns 32 hex digits into 16 raw bytes, two digits to a byte with the high one first. Setting bit
// 0x20 makes a letter lower case, so "AA" and "aa" both give 10 << 4 | 10 = 170. Digits are not
// checked.
inline void hex_bytes(const std::string& hex, char* out) {
  auto d = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (int i = 0; i < 16; i++) out[i] = char(d(hex[2 * i]) << 4 | d(hex[2 * i + 1]));
}

// Reads from the stream's current position, 64 bytes at a time, until a read gives nothing. The
// got > 0 test is what ends the loop, since MemoryStream::read still answers kResultOk at the end:
// 130 bytes arrive as 64, 64, 2 and then 0.
inline std::vector<uint8_t> drain(IBStream* s) {
  std::vector<uint8_t> out;
  uint8_t buf[64];
  int32_t got = 0;
  while (s->read(buf, sizeof buf, &got) == kResultOk && got > 0) out.insert(out.end(), buf, buf + got);
  return out;
}

// The count and the live bookkeeping shared by the fakes. An object starts with one reference,
// which belongs to whoever called new. The destructor is not virtual, so each final class does its
// own delete this in release.
template <class Self>
struct Counted {
  Script* s;
  std::atomic<uint32_t> refs{1};
  explicit Counted(Script* sc) : s(sc) { s->live++; }
  ~Counted() { s->live--; }
};

class FakeView final : public IPlugView, Counted<FakeView> {
 public:
  using Counted::Counted;
  // Refuses every interface, FUnknown included; the view is reached only through the pointer
  // createView returned.
  tresult queryInterface(const TUID, void** obj) override {
    *obj = nullptr;
    return kNoInterface;
  }
  uint32_t addRef() override { return ++refs; }
  uint32_t release() override {
    // The new count is kept in a local because refs is gone once the object has deleted itself.
    uint32_t n = --refs;
    if (!n) delete this;
    return n;
  }
};

class FakeController final : public IEditController, public IConnectionPoint, public IMidiMapping,
                             Counted<FakeController> {
 public:
  explicit FakeController(Script* sc) : Counted(sc) {}
  // Each interface is a separate base with its own address, so the pointer is cast to the matching
  // base before it becomes a void*. The optional interfaces are looked up in the script at each
  // query, and all of them share one count.
  tresult queryInterface(const TUID id, void** obj) override {
    *obj = nullptr;
    if (same_iid(id, iid::FUnknown) || same_iid(id, iid::IEditController) || same_iid(id, iid::IPluginBase))
      *obj = static_cast<IEditController*>(this);
    else if (same_iid(id, iid::IConnectionPoint) && s->controller_point)
      *obj = static_cast<IConnectionPoint*>(this);
    else if (same_iid(id, iid::IMidiMapping) && s->midi_mapping)
      *obj = static_cast<IMidiMapping*>(this);
    // A reference is added only for an answer that is handed out; a refusal leaves the count alone
    // and the result null.
    if (!*obj) return kNoInterface;
    addRef();
    return kResultOk;
  }
  uint32_t addRef() override { return ++refs; }
  uint32_t release() override {
    uint32_t n = --refs;
    if (!n) delete this;
    return n;
  }
  tresult initialize(FUnknown*) override {
    s->call("controller.initialize");
    return s->controller_initialize;
  }
  tresult terminate() override {
    s->call("controller.terminate");
    return kResultOk;
  }
  tresult setComponentState(IBStream* st) override {
    s->call("controller.setComponentState");
    // Replaces what an earlier call stored, so the script shows the latest state only.
    s->got_controller_component_state = drain(st);
    return kResultOk;
  }
  tresult setState(IBStream* st) override {
    s->call("controller.setState");
    s->got_controller_state = drain(st);
    return kResultOk;
  }
  tresult getState(IBStream*) override { return kResultOk; }
  int32_t getParameterCount() override { return 0; }
  tresult getParameterInfo(int32_t, ParameterInfo*) override { return kResultFalse; }
  tresult getParamStringByValue(ParamID, ParamValue, TChar*) override { return kResultFalse; }
  tresult getParamValueByString(ParamID, TChar*, ParamValue*) override { return kResultFalse; }
  ParamValue normalizedParamToPlain(ParamID, ParamValue v) override { return v; }
  ParamValue plainParamToNormalized(ParamID, ParamValue v) override { return v; }
  ParamValue getParamNormalized(ParamID) override { return 0; }
  tresult setParamNormalized(ParamID, ParamValue) override { return kResultOk; }
  tresult setComponentHandler(IComponentHandler* h) override {
    s->call(h ? "controller.setComponentHandler" : "controller.setComponentHandler(null)");
    s->handler = h;
    return kResultOk;
  }
  // The view comes with its first reference, which the caller must release. The requested name is
  // logged but does not affect the answer.
  IPlugView* createView(FIDString name) override {
    s->call(std::string("controller.createView ") + name);
    return s->view ? new FakeView(s) : nullptr;
  }
  tresult connect(IConnectionPoint*) override {
    s->call("controller.connect");
    return kResultOk;
  }
  tresult disconnect(IConnectionPoint*) override {
    s->call("controller.disconnect");
    return kResultOk;
  }
  tresult notify(IMessage*) override { return kResultOk; }
  // Each query is logged before it is answered, so a test can see which buses, channels and
  // controllers were asked about. Only pitch bend is mapped, to the same parameter on every bus
  // and channel; for other numbers *id is left as it was.
  tresult getMidiControllerAssignment(int32_t bus, int16_t channel, int16_t number, ParamID* id) override {
    s->call("controller.getMidiControllerAssignment " + std::to_string(bus) + " " + std::to_string(channel) + " " +
            std::to_string(number));
    if (number != kPitchBend) return kResultFalse;
    *id = s->bend_param;
    return kResultOk;
  }
};

class FakeComponent final : public IComponent, public IAudioProcessor, public IConnectionPoint,
                            Counted<FakeComponent> {
 public:
  // The built-in controller is made together with the component, which holds its first reference
  // until it is destroyed.
  explicit FakeComponent(Script* sc) : Counted(sc) {
    if (s->builtin_controller) controller_ = new FakeController(s);
  }
  // Gives up the component's own reference only. A host that still holds one from queryInterface
  // keeps the controller alive.
  ~FakeComponent() {
    if (controller_) controller_->release();
  }
  tresult queryInterface(const TUID id, void** obj) override {
    *obj = nullptr;
    // A request for the edit controller is passed on to the built-in one, which takes the
    // reference on itself; the early return keeps the component's count from rising too. Without a
    // built-in controller the request is refused.
    if (same_iid(id, iid::FUnknown) || same_iid(id, iid::IComponent) || same_iid(id, iid::IPluginBase))
      *obj = static_cast<IComponent*>(this);
    else if (same_iid(id, iid::IAudioProcessor) && s->processor)
      *obj = static_cast<IAudioProcessor*>(this);
    else if (same_iid(id, iid::IConnectionPoint) && s->component_point)
      *obj = static_cast<IConnectionPoint*>(this);
    else if (same_iid(id, iid::IEditController) && controller_)
      return controller_->queryInterface(id, obj);
    if (!*obj) return kNoInterface;
    addRef();
    return kResultOk;
  }
  uint32_t addRef() override { return ++refs; }
  uint32_t release() override {
    uint32_t n = --refs;
    if (!n) delete this;
    return n;
  }
  // A missing host context is only logged and does not change the answer. The reference gained by
  // the query is released when app goes out of scope.
  tresult initialize(FUnknown* ctx) override {
    s->call("component.initialize");
    // The host context answers for itself.
    Ref<IHostApplication> app = query<IHostApplication>(ctx, iid::IHostApplication);
    if (!app) s->call("component.no-host-context");
    return s->initialize;
  }
  tresult terminate() override {
    s->call("component.terminate");
    // Kept so that a test can check which thread the component was taken down on.
    s->terminate_thread = std::this_thread::get_id();
    return kResultOk;
  }
  tresult getControllerClassId(char* id) override {
    s->call("component.getControllerClassId");
    if (!s->separate_controller) return kResultFalse;
    // The same 16 bytes that FakeFactory::createInstance compares with; changing one without the
    // other would leave the separate controller impossible to create.
    std::memset(id, 0x77, 16);
    return kResultOk;
  }
  tresult setIoMode(int32_t) override { return kResultOk; }
  // Event outputs are always 0 and are not scripted. A media type other than kEvent is counted as
  // audio.
  int32_t getBusCount(MediaType t, BusDirection d) override {
    if (t == kEvent) return d == kInput ? s->event_in : 0;
    return d == kInput ? s->audio_in : s->audio_out;
  }
  tresult getBusInfo(MediaType, BusDirection, int32_t, BusInfo*) override { return kResultFalse; }
  tresult getRoutingInfo(RoutingInfo*, RoutingInfo*) override { return kResultFalse; }
  tresult activateBus(MediaType t, BusDirection d, int32_t index, TBool state) override {
    s->call(std::string("component.activateBus ") + (t == kAudio ? "audio " : "event ") + (d == kInput ? "in " : "out ") +
            std::to_string(index) + (state ? " on" : " off"));
    return kResultOk;
  }
  tresult setActive(TBool state) override {
    s->call(state ? "component.setActive(true)" : "component.setActive(false)");
    return state ? s->activate : kResultOk;
  }
  tresult setState(IBStream* st) override {
    s->call("component.setState");
    // The stream is read before the scripted answer is given, so the bytes are there for a test
    // even when set_state is a failure.
    s->got_component_state = drain(st);
    return s->set_state;
  }
  tresult getState(IBStream* st) override {
    s->call("component.getState");
    // Writes at the stream's current position and leaves a MemoryStream standing after the last
    // byte, so it must be moved back before the state can be read from it.
    st->write(s->component_state.data(), int32_t(s->component_state.size()), nullptr);
    return kResultOk;
  }
  // Accepts any arrangement and logs just the two bus counts; getBusArrangement goes on answering
  // from the script.
  tresult setBusArrangements(SpeakerArrangement*, int32_t ins, SpeakerArrangement*, int32_t outs) override {
    s->call("processor.setBusArrangements " + std::to_string(ins) + " " + std::to_string(outs));
    return kResultOk;
  }
  tresult getBusArrangement(BusDirection d, int32_t, SpeakerArrangement* arr) override {
    *arr = d == kInput ? s->in_arrangement : s->out_arrangement;
    return s->get_arrangement;
  }
  tresult canProcessSampleSize(int32_t) override { return kResultOk; }
  uint32_t getLatencySamples() override { return s->latency; }
  tresult setupProcessing(ProcessSetup* setup) override {
    // The rate is cut to a whole number for the log, so 512 samples at 44100.0 reads
    // "processor.setupProcessing 512 44100".
    s->call("processor.setupProcessing " + std::to_string(setup->maxSamplesPerBlock) + " " +
            std::to_string(int(setup->sampleRate)));
    return s->setup;
  }
  tresult setProcessing(TBool state) override {
    s->call(state ? "processor.setProcessing(true)" : "processor.setProcessing(false)");
    s->processing = state;
    return kResultOk;
  }
  // Doubles input channel 0 into output 0 and triples the last input
  // channel into output 1; with no input, a constant 0.5.
  tresult process(ProcessData* d) override {
    // All that was handed in is recorded before the scripted result is looked at, so a failing
    // block can be examined too. The context, the event list and the parameter changes are used
    // without a null test, so the host has to pass all three.
    s->num_samples = d->numSamples;
    s->num_inputs = d->numInputs;
    s->inputs_null = d->inputs == nullptr;
    s->context = *d->processContext;
    s->event_count = 0;
    // The limits here and below, 512 events, 64 parameters and 16 points, equal the room in
    // EventList, ParamChanges and ParamQueue, so nothing those can hold is cut off.
    for (int32_t i = 0; i < d->inputEvents->getEventCount() && i < 512; i++)
      d->inputEvents->getEvent(i, &s->event_buf[s->event_count++]);
    s->change_count = 0;
    for (int32_t i = 0; i < d->inputParameterChanges->getParameterCount() && i < 64; i++) {
      IParamValueQueue* q = d->inputParameterChanges->getParameterData(i);
      Script::Change& c = s->change_buf[s->change_count++];
      c.id = q->getParameterId();
      c.n = 0;
      // c.n advances together with k and so ends as the number of points copied.
      for (int32_t k = 0; k < q->getPointCount() && k < 16; k++, c.n++)
        q->getPoint(k, &c.points[k].first, &c.points[k].second);
    }
    // On a scripted failure the output buffers are left exactly as the host passed them.
    if (s->process != kResultOk) return s->process;
    AudioBusBuffers& out = d->outputs[0];
    for (int32_t c = 0; c < out.numChannels; c++) {
      for (int32_t i = 0; i < d->numSamples; i++) {
        float x = 0.5f;
        if (d->numInputs > 0) {
          AudioBusBuffers& in = d->inputs[0];
          // The two factors show which input reached which output: stereo samples 0.1 and 0.2 come
          // out as 0.2 and 0.6. With a mono input the last channel is channel 0 as well, so 0.25
          // gives 0.5 and 0.75.
          x = c == 0 ? 2.0f * in.channelBuffers32[0][i] : 3.0f * in.channelBuffers32[in.numChannels - 1][i];
        }
        out.channelBuffers32[c][i] = x;
      }
    }
    return kResultOk;
  }
  uint32_t getTailSamples() override { return 0; }
  tresult connect(IConnectionPoint*) override {
    s->call("component.connect");
    return kResultOk;
  }
  tresult disconnect(IConnectionPoint*) override {
    s->call("component.disconnect");
    return kResultOk;
  }
  tresult notify(IMessage*) override { return kResultOk; }

 private:
  // Null unless builtin_controller was set; otherwise this holds one reference.
  FakeController* controller_ = nullptr;
};

class FakeFactory final : public IPluginFactory2, Counted<FakeFactory> {
 public:
  explicit FakeFactory(Script* sc) : Counted(sc) {}
  tresult queryInterface(const TUID id, void** obj) override {
    *obj = nullptr;
    // One pointer serves both versions, as the second interface extends the first. With factory2
    // off only the request for the newer one is refused.
    if (same_iid(id, iid::FUnknown) || same_iid(id, iid::IPluginFactory) ||
        (same_iid(id, iid::IPluginFactory2) && s->factory2))
      *obj = static_cast<IPluginFactory2*>(this);
    if (!*obj) return kNoInterface;
    addRef();
    return kResultOk;
  }
  uint32_t addRef() override { return ++refs; }
  uint32_t release() override {
    uint32_t n = --refs;
    if (!n) delete this;
    return n;
  }
  tresult getFactoryInfo(PFactoryInfo* info) override {
    // strncpy adds no terminator when the text fills the field, so scripted strings, here and in
    // the class infos, must be shorter than their fields.
    std::strncpy(info->vendor, s->factory_vendor.c_str(), sizeof info->vendor);
    return kResultOk;
  }
  int32_t countClasses() override { return int32_t(s->classes.size()); }
  tresult getClassInfo(int32_t i, PClassInfo* info) override {
    if (i < 0 || size_t(i) >= s->classes.size()) return kInvalidArgument;
    const auto& c = s->classes[size_t(i)];
    hex_bytes(c.cid_hex, info->cid);
    std::strncpy(info->category, c.category.c_str(), sizeof info->category);
    std::strncpy(info->name, c.name.c_str(), sizeof info->name);
    return kResultOk;
  }
  tresult getClassInfo2(int32_t i, PClassInfo2* info) override {
    if (i < 0 || size_t(i) >= s->classes.size()) return kInvalidArgument;
    const auto& c = s->classes[size_t(i)];
    hex_bytes(c.cid_hex, info->cid);
    std::strncpy(info->category, c.category.c_str(), sizeof info->category);
    std::strncpy(info->name, c.name.c_str(), sizeof info->name);
    std::strncpy(info->vendor, c.vendor.c_str(), sizeof info->vendor);
    std::strncpy(info->subCategories, c.subcategories.c_str(), sizeof info->subCategories);
    std::strncpy(info->version, "1.0.0", sizeof info->version);
    return kResultOk;
  }
  // cid is 16 raw bytes despite its string type, hence memcmp. The controller is recognised by the
  // fixed id; any other id is taken as a component without being looked up in classes. The new
  // object's first reference goes to the caller.
  tresult createInstance(FIDString cid, FIDString iid_, void** obj) override {
    *obj = nullptr;
    char ctl[16];
    std::memset(ctl, 0x77, 16);
    if (same_iid(iid_, iid::IEditController) && std::memcmp(cid, ctl, 16) == 0) {
      s->call("factory.createInstance controller");
      *obj = static_cast<IEditController*>(new FakeController(s));
      return kResultOk;
    }
    s->call("factory.createInstance component");
    if (!s->create_component || !same_iid(iid_, iid::IComponent)) return kResultFalse;
    *obj = static_cast<IComponent*>(new FakeComponent(s));
    return kResultOk;
  }
};

// A bundle over a fresh fake factory.
inline std::shared_ptr<BundleModule> fake_bundle(Script* s) {
  // The Ref takes over the factory's first reference, so the factory lives as long as the bundle
  // unless someone else holds it. The Script is only borrowed.
  auto b = std::make_shared<BundleModule>();
  b->factory = Ref<IPluginFactory>(new FakeFactory(s));
  return b;
}

}  // namespace marbulon::engine::vst3::testing
