/*
 * Implements the calls a plug-in makes back into the host: streams for saved state, per-block
 * parameter changes and events, message attributes, and parameter edits. The block containers work
 * in fixed room and answer with an error or null when full, while the stream and the attributes
 * grow on the heap. Interface pointers returned by ParamChanges are borrowed, but objects from
 * createInstance carry a reference the caller must release. An edit takes a different path from
 * the block lists: it goes through a locked queue shared with its consumer.
 */
#include "engine/src/vst3host/host_objects.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "internal/base/text.h"

namespace marbulon::engine::vst3 {

tresult MemoryStream::read(void* buffer, int32_t numBytes, int32_t* numBytesRead) {
  // A negative count reads as 0, and a position past the end leaves nothing to read. At position 8
  // of 10 bytes, a request for 4 yields 2.
  uint64_t want = numBytes < 0 ? 0 : uint64_t(numBytes);
  uint64_t left = pos_ >= buf_.size() ? 0 : buf_.size() - pos_;
  uint64_t n = std::min(want, left);
  if (n) std::memcpy(buffer, buf_.data() + pos_, size_t(n));
  pos_ += n;
  if (numBytesRead) *numBytesRead = int32_t(n);
  return kResultOk;
}

tresult MemoryStream::write(void* buffer, int32_t numBytes, int32_t* numBytesWritten) {
  uint64_t n = numBytes < 0 ? 0 : uint64_t(numBytes);
  // The end must neither wrap around nor ask for more than a stream holds.
  if (pos_ > std::numeric_limits<uint64_t>::max() - n) return kOutOfMemory;
  uint64_t end = pos_ + n;
  // The size limit applies only when the buffer has to grow. Growing also fills with zeros any gap
  // left by a seek past the end.
  if (end > buf_.size()) {
    if (end > kMaxSize) return kOutOfMemory;
    // A failed allocation becomes a result code here, so that no exception passes into the plug-in
    // that called.
    try {
      buf_.resize(size_t(end), 0);
    } catch (const std::bad_alloc&) {
      return kOutOfMemory;
    } catch (const std::length_error&) {
      return kOutOfMemory;
    }
  }
  if (n) std::memcpy(buf_.data() + pos_, buffer, size_t(n));
  // Reached only on success, so a refused write leaves the position and the bytes unchanged.
  pos_ = end;
  if (numBytesWritten) *numBytesWritten = int32_t(n);
  return kResultOk;
}

tresult MemoryStream::seek(int64_t pos, int32_t mode, int64_t* result) {
  uint64_t base = mode == kIBSeekSet ? 0 : mode == kIBSeekCur ? pos_ : buf_.size();
  // The sum is made in 128 bits because an unsigned 64-bit base plus a signed offset can leave
  // either range; it is then clamped to what pos_ can hold.
  __int128 sum = __int128(base) + pos;
  if (sum < 0) sum = 0;
  if (sum > __int128(std::numeric_limits<uint64_t>::max())) sum = std::numeric_limits<uint64_t>::max();
  pos_ = uint64_t(sum);
  if (result) *result = int64_t(pos_);
  return kResultOk;
}

tresult MemoryStream::tell(int64_t* pos) {
  if (pos) *pos = int64_t(pos_);
  return kResultOk;
}

tresult ParamQueue::getPoint(int32_t index, int32_t* sampleOffset, ParamValue* value) {
  if (index < 0 || index >= count_) return kInvalidArgument;
  if (sampleOffset) *sampleOffset = points_[index].offset;
  if (value) *value = points_[index].value;
  return kResultOk;
}

// Points are kept in the order they are added, with no sorting by offset.
tresult ParamQueue::addPoint(int32_t sampleOffset, ParamValue value, int32_t* index) {
  if (count_ >= kPoints) return kOutOfMemory;
  points_[count_] = {sampleOffset, value};
  if (index) *index = count_;
  count_++;
  return kResultOk;
}

ParamChanges::ParamChanges() {
  for (auto& q : queues_) q = new ParamQueue;
}

ParamChanges::~ParamChanges() {
  // Released rather than deleted, so a queue on which someone still holds a reference survives.
  for (auto* q : queues_) q->release();
}

IParamValueQueue* ParamChanges::getParameterData(int32_t index) {
  return index >= 0 && index < used_ ? queues_[index] : nullptr;
}

IParamValueQueue* ParamChanges::addParameterData(const ParamID* id, int32_t* index) {
  if (!id) return nullptr;
  // Known parameters are looked for before the room is checked, so even with all queues taken a
  // parameter already present still gets its queue.
  for (int32_t i = 0; i < used_; i++) {
    if (queues_[i]->getParameterId() == *id) {
      if (index) *index = i;
      return queues_[i];
    }
  }
  if (used_ >= kQueues) return nullptr;
  queues_[used_]->take(*id);
  if (index) *index = used_;
  return queues_[used_++];
}

void ParamChanges::reset() {
  for (int32_t i = 0; i < used_; i++) queues_[i]->clear();
  used_ = 0;
}

tresult EventList::getEvent(int32_t index, Event* e) {
  if (index < 0 || index >= count_ || !e) return kInvalidArgument;
  *e = events_[index];
  return kResultOk;
}

tresult EventList::addEvent(Event* e) {
  if (count_ >= kEvents) return kOutOfMemory;
  if (!e) return kInvalidArgument;
  events_[count_++] = *e;
  return kResultOk;
}

namespace {
// Setters and getters both pass their key through here, so a malformed key still finds what was
// stored under it.
std::string key_of(const char* id) { return id ? base::RepairUTF8(id) : std::string(); }
}  // namespace

tresult AttributeList::setInt(AttrID id, int64_t value) {
  // There is one value per key whatever its kind, so this also replaces a string or a float.
  values_[key_of(id)] = value;
  return kResultOk;
}

tresult AttributeList::getInt(AttrID id, int64_t* value) {
  auto it = values_.find(key_of(id));
  // A value of another kind counts as absent; nothing is converted.
  if (it == values_.end() || !std::holds_alternative<int64_t>(it->second)) return kResultFalse;
  if (value) *value = std::get<int64_t>(it->second);
  return kResultOk;
}

tresult AttributeList::setFloat(AttrID id, double value) {
  values_[key_of(id)] = value;
  return kResultOk;
}

tresult AttributeList::getFloat(AttrID id, double* value) {
  auto it = values_.find(key_of(id));
  if (it == values_.end() || !std::holds_alternative<double>(it->second)) return kResultFalse;
  if (value) *value = std::get<double>(it->second);
  return kResultOk;
}

tresult AttributeList::setString(AttrID id, const TChar* string) {
  std::u16string s;
  if (string)
    for (const TChar* p = string; *p; p++) s.push_back(*p);
  s.push_back(0);  // the terminator is part of what is stored
  values_[key_of(id)] = std::move(s);
  return kResultOk;
}

tresult AttributeList::getString(AttrID id, TChar* string, uint32_t sizeInBytes) {
  auto it = values_.find(key_of(id));
  if (it == values_.end() || !std::holds_alternative<std::u16string>(it->second)) return kResultFalse;
  const std::u16string& s = std::get<std::u16string>(it->second);
  // The size is in bytes and a unit takes two, so 6 bytes hold 3 units. The last unit copied is
  // overwritten with the terminator, which cuts a longer string short.
  size_t n = std::min<size_t>(s.size(), sizeInBytes / 2);
  if (n > 0 && string) {
    std::copy_n(s.data(), n, string);
    string[n - 1] = 0;
  }
  return kResultOk;
}

tresult AttributeList::setBinary(AttrID id, const void* data, uint32_t sizeInBytes) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  values_[key_of(id)] = p ? std::vector<uint8_t>(p, p + sizeInBytes) : std::vector<uint8_t>();
  return kResultOk;
}

tresult AttributeList::getBinary(AttrID id, const void** data, uint32_t* sizeInBytes) {
  auto it = values_.find(key_of(id));
  if (it == values_.end() || !std::holds_alternative<std::vector<uint8_t>>(it->second)) return kResultFalse;
  const auto& v = std::get<std::vector<uint8_t>>(it->second);
  // The pointer leads into the stored value and is good only until the key is set again or the
  // list is destroyed.
  if (data) *data = v.data();
  if (sizeInBytes) *sizeInBytes = uint32_t(v.size());
  return kResultOk;
}

tresult HostApplication::getName(TChar* name) {
  static const TChar kName[] = u"Marbulon";
  // Eight letters and the terminator; the caller's buffer must have room for 9 units.
  std::copy_n(kName, 9, name);
  return kResultOk;
}

tresult HostApplication::createInstance(const char* cid, const char* iid_, void** obj) {
  // A match on either id is enough, and IMessage is tried first.
  auto is = [&](const TUID& id) { return same_iid(cid, id) || same_iid(iid_, id); };
  if (is(iid::IMessage)) {
    *obj = static_cast<IMessage*>(new HostMessage);
    return kResultOk;
  }
  if (is(iid::IAttributeList)) {
    *obj = static_cast<IAttributeList*>(new AttributeList);
    return kResultOk;
  }
  *obj = nullptr;
  return kResultFalse;
}

HostApplication* HostApplication::for_this_thread() {
  thread_local Ref<HostApplication> app(new HostApplication);
  return app.get();
}

tresult ComponentHandler::performEdit(ParamID id, ParamValue valueNormalized) {
  // Edits arrive on another thread than the one that takes them for the block, so every use of the
  // vector needs this lock.
  std::lock_guard<std::mutex> lock(queue_->mu);
  queue_->edits.emplace_back(id, valueNormalized);
  return kResultOk;
}

std::vector<SpeakerArrangement> speaker_arrangements(size_t n) { return std::vector<SpeakerArrangement>(n, kStereo); }

}  // namespace marbulon::engine::vst3
