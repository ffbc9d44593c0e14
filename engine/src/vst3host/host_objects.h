// The host's side of the VST 3 interfaces: small reference-counted objects
// that plug-ins call. The ones the audio thread fills (ParamChanges and
// its queues, EventList) are made with all their room, so a block neither
// allocates nor frees; only the ComponentHandler's edit queue has a lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "engine/src/vst3host/vst3.h"

namespace marbulon::engine::vst3 {

// One allocation: the count, the table pointer (the interface pointer
// plug-ins get) and the data. The creator holds the first reference.
template <class I, const TUID& Id>
class HostObject : public I {
 public:
  tresult queryInterface(const TUID want, void** obj) override {
    if (same_iid(want, iid::FUnknown) || same_iid(want, Id)) {
      addRef();
      *obj = static_cast<I*>(this);
      return kResultOk;
    }
    if (obj) *obj = nullptr;
    return kNoInterface;
  }
  uint32_t addRef() override { return uint32_t(refs_.fetch_add(1, std::memory_order_relaxed) + 1); }
  uint32_t release() override {
    uint64_t n = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (n == 0) delete this;
    return uint32_t(n);
  }

 protected:
  virtual ~HostObject() = default;

 private:
  std::atomic<uint64_t> refs_{1};
};

// A reference that releases itself.
template <class T>
class Ref {
 public:
  Ref() = default;
  explicit Ref(T* p) : p_(p) {}  // takes over one reference
  Ref(Ref&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  Ref& operator=(Ref&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = o.p_;
      o.p_ = nullptr;
    }
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { reset(); }
  void reset() {
    if (p_) p_->release();
    p_ = nullptr;
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

// The interface `id` of obj as a new reference, or none.
template <class T>
Ref<T> query(FUnknown* obj, const TUID& id) {
  void* out = nullptr;
  if (!obj || obj->queryInterface(id, &out) != kResultOk || !out) return {};
  return Ref<T>(static_cast<T*>(out));
}

class MemoryStream final : public HostObject<IBStream, iid::IBStream> {
 public:
  // A stream past this size refuses to grow: no saved state is anywhere
  // near it, and a far seek must not ask for any size at all.
  static constexpr uint64_t kMaxSize = uint64_t(1) << 32;

  MemoryStream() = default;
  explicit MemoryStream(std::vector<uint8_t> bytes) : buf_(std::move(bytes)) {}
  tresult read(void* buffer, int32_t numBytes, int32_t* numBytesRead) override;
  tresult write(void* buffer, int32_t numBytes, int32_t* numBytesWritten) override;
  tresult seek(int64_t pos, int32_t mode, int64_t* result) override;
  tresult tell(int64_t* pos) override;
  const std::vector<uint8_t>& bytes() const { return buf_; }
  uint64_t position() const { return pos_; }

 private:
  std::vector<uint8_t> buf_;
  uint64_t pos_ = 0;
};

class ParamQueue final : public HostObject<IParamValueQueue, iid::IParamValueQueue> {
 public:
  static constexpr int32_t kPoints = 16;
  ParamID getParameterId() override { return id_; }
  int32_t getPointCount() override { return count_; }
  tresult getPoint(int32_t index, int32_t* sampleOffset, ParamValue* value) override;
  tresult addPoint(int32_t sampleOffset, ParamValue value, int32_t* index) override;
  void take(ParamID id) {
    id_ = id;
    count_ = 0;
  }
  void clear() { count_ = 0; }

 private:
  ParamID id_ = 0;
  int32_t count_ = 0;
  struct Point {
    int32_t offset;
    ParamValue value;
  } points_[kPoints] = {};
};

class ParamChanges final : public HostObject<IParameterChanges, iid::IParameterChanges> {
 public:
  static constexpr int32_t kQueues = 64;
  ParamChanges();
  int32_t getParameterCount() override { return used_; }
  IParamValueQueue* getParameterData(int32_t index) override;
  IParamValueQueue* addParameterData(const ParamID* id, int32_t* index) override;
  // Before each block: every queue in use emptied, none in use.
  void reset();

 private:
  ~ParamChanges() override;
  ParamQueue* queues_[kQueues];
  int32_t used_ = 0;
};

class EventList final : public HostObject<IEventList, iid::IEventList> {
 public:
  static constexpr int32_t kEvents = 512;
  int32_t getEventCount() override { return count_; }
  tresult getEvent(int32_t index, Event* e) override;
  tresult addEvent(Event* e) override;
  void reset() { count_ = 0; }

 private:
  int32_t count_ = 0;
  Event events_[kEvents] = {};
};

class AttributeList final : public HostObject<IAttributeList, iid::IAttributeList> {
 public:
  tresult setInt(AttrID id, int64_t value) override;
  tresult getInt(AttrID id, int64_t* value) override;
  tresult setFloat(AttrID id, double value) override;
  tresult getFloat(AttrID id, double* value) override;
  tresult setString(AttrID id, const TChar* string) override;
  tresult getString(AttrID id, TChar* string, uint32_t sizeInBytes) override;
  tresult setBinary(AttrID id, const void* data, uint32_t sizeInBytes) override;
  tresult getBinary(AttrID id, const void** data, uint32_t* sizeInBytes) override;

 private:
  using Value = std::variant<int64_t, double, std::u16string, std::vector<uint8_t>>;
  std::map<std::string, Value> values_;
};

class HostMessage final : public HostObject<IMessage, iid::IMessage> {
 public:
  HostMessage() : attrs_(new AttributeList) {}
  FIDString getMessageID() override { return id_.c_str(); }
  void setMessageID(FIDString id) override { id_ = id ? id : ""; }
  IAttributeList* getAttributes() override { return attrs_.get(); }

 private:
  std::string id_;
  Ref<AttributeList> attrs_;
};

class HostApplication final : public HostObject<IHostApplication, iid::IHostApplication> {
 public:
  tresult getName(TChar* name) override;
  tresult createInstance(const char* cid, const char* iid, void** obj) override;
  // This thread's one host context, made on first use, released when the
  // thread ends.
  static HostApplication* for_this_thread();
};

// Parameter edits from the controller's thread to the next block.
struct EditQueue {
  std::mutex mu;
  std::vector<std::pair<ParamID, ParamValue>> edits;
};

class ComponentHandler final : public HostObject<IComponentHandler, iid::IComponentHandler> {
 public:
  explicit ComponentHandler(std::shared_ptr<EditQueue> q) : queue_(std::move(q)) {}
  tresult beginEdit(ParamID) override { return kResultOk; }
  tresult performEdit(ParamID id, ParamValue valueNormalized) override;
  tresult endEdit(ParamID) override { return kResultOk; }
  tresult restartComponent(int32_t) override { return kResultOk; }

 private:
  std::shared_ptr<EditQueue> queue_;
};

// n stereo arrangements, one per bus.
std::vector<SpeakerArrangement> speaker_arrangements(size_t n);

}  // namespace marbulon::engine::vst3
