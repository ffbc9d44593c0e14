/*
 * Checks the host objects directly, with no plug-in involved. The tests concentrate on the edges:
 * reads at the end, seeks out of range, full containers, values of the wrong kind and reference
 * counts. Output variables are often preset to an odd value, so that a refused call can be shown
 * to have left them alone. Most objects sit in a Ref that owns the first reference, and the tests
 * that count references depend on that.
 */
#include "engine/src/vst3host/host_objects.h"

#include <gtest/gtest.h>

#include <limits>

namespace marbulon::engine::vst3 {
namespace {

TEST(MemoryStream, ReadsWritesAndSeeks) {
  Ref<MemoryStream> s(new MemoryStream(std::vector<uint8_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  int64_t at = -1;
  s->seek(8, kIBSeekSet, &at);
  EXPECT_EQ(at, 8);
  uint8_t buf[4] = {};
  int32_t got = -1;
  EXPECT_EQ(s->read(buf, 4, &got), kResultOk);
  // Only bytes 8 and 9 remain, so a request for 4 is answered with 2.
  EXPECT_EQ(got, 2);
  EXPECT_EQ(buf[1], 9);
  EXPECT_EQ(s->read(buf, 4, &got), kResultOk);  // at the end: 0 bytes, still ok
  EXPECT_EQ(got, 0);
  // A negative count is treated as 0, not as an error.
  EXPECT_EQ(s->read(buf, -4, &got), kResultOk);
  EXPECT_EQ(got, 0);

  // A write past a seek beyond the end fills the gap with zeros.
  s->seek(5, kIBSeekEnd, &at);
  EXPECT_EQ(at, 15);
  uint8_t one = 0xAB;
  // The write lands at index 15, which makes 16 bytes in all with indexes 10 to 14 as the gap.
  EXPECT_EQ(s->write(&one, 1, &got), kResultOk);
  ASSERT_EQ(s->bytes().size(), 16u);
  for (int i = 10; i < 15; i++) EXPECT_EQ(s->bytes()[size_t(i)], 0) << i;
  EXPECT_EQ(s->bytes()[15], 0xAB);

  // A position before the start is clamped to 0.
  s->seek(-3, kIBSeekSet, &at);
  EXPECT_EQ(at, 0);
  s->seek(4, 77, &at);  // another mode counts from the end
  // 16 bytes plus 4.
  EXPECT_EQ(at, 20);
  s->seek(-1, kIBSeekCur, nullptr);
  s->tell(&at);
  EXPECT_EQ(at, 19);
}

TEST(MemoryStream, FarSeeksAndOverflowingWritesChangeNothing) {
  Ref<MemoryStream> s(new MemoryStream(std::vector<uint8_t>{1, 2, 3}));
  uint8_t b[8] = {};
  // Neither refused write may touch the count, so this value has to survive both rounds.
  int32_t got = -7;
  struct Case {
    int64_t set, cur;
  } cases[] = {
      {int64_t(1) << 40, 0},                                                       // asks for a terabyte
      {std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::max()},  // position + n wraps
  };
  for (auto& c : cases) {
    // Two seeks are needed to get past the signed range: twice the largest int64_t is 2^64 - 2,
    // where adding 8 bytes would wrap. In the first case 2^40 + 8 does not wrap but is over
    // kMaxSize.
    s->seek(c.set, kIBSeekSet, nullptr);
    s->seek(c.cur, kIBSeekCur, nullptr);
    EXPECT_EQ(s->write(b, 8, &got), kOutOfMemory);
    EXPECT_EQ(got, -7);
    EXPECT_EQ(s->bytes().size(), 3u);
  }
  // The position is still where the last seeks put it, since a refused write does not move it.
  EXPECT_EQ(s->position(), uint64_t(std::numeric_limits<int64_t>::max()) * 2);
}

TEST(ParamChanges, RoomIsFixedAndReused) {
  Ref<ParamQueue> q(new ParamQueue);
  for (int i = 0; i < 16; i++) {
    int32_t idx = -1;
    ASSERT_EQ(q->addPoint(i, 0.5, &idx), kResultOk);
    EXPECT_EQ(idx, i);
  }
  int32_t idx = -9;
  EXPECT_EQ(q->addPoint(0, 1.0, &idx), kOutOfMemory);
  EXPECT_EQ(idx, -9);
  EXPECT_EQ(q->getPointCount(), 16);
  int32_t off;
  double v;
  EXPECT_EQ(q->getPoint(-1, &off, &v), kInvalidArgument);
  EXPECT_EQ(q->getPoint(16, &off, &v), kInvalidArgument);

  Ref<ParamChanges> c(new ParamChanges);
  // Ids 100 to 163 take all 64 queues.
  for (ParamID id = 100; id < 164; id++) ASSERT_NE(c->addParameterData(&id, &idx), nullptr);
  ParamID extra = 999, again = 130;
  idx = -5;
  EXPECT_EQ(c->addParameterData(&extra, &idx), nullptr);
  EXPECT_EQ(idx, -5);
  // Still found although no queue is free; 130 was the 31st id added, hence index 30.
  IParamValueQueue* found = c->addParameterData(&again, &idx);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(idx, 30);
  EXPECT_EQ(found->getParameterId(), 130u);
  found->addPoint(3, 0.25, nullptr);
  // The valid indexes end at 63.
  EXPECT_EQ(c->getParameterData(64), nullptr);
  c->reset();
  EXPECT_EQ(c->getParameterCount(), 0);
  ParamID first = 7;
  // After the reset, slots are handed out from 0 again.
  IParamValueQueue* reused = c->addParameterData(&first, &idx);
  EXPECT_EQ(idx, 0);
  EXPECT_EQ(reused->getPointCount(), 0);
}

TEST(EventList, HoldsAtMost512) {
  Ref<EventList> l(new EventList);
  Event e{};
  for (int i = 0; i < 512; i++) {
    // The offset doubles as a serial number, so the last event read back can be recognised.
    e.sampleOffset = i;
    ASSERT_EQ(l->addEvent(&e), kResultOk);
  }
  EXPECT_EQ(l->addEvent(&e), kOutOfMemory);
  EXPECT_EQ(l->getEventCount(), 512);
  Event out{};
  EXPECT_EQ(l->getEvent(511, &out), kResultOk);
  EXPECT_EQ(out.sampleOffset, 511);
  EXPECT_EQ(l->getEvent(512, &out), kInvalidArgument);
  EXPECT_EQ(l->getEvent(-1, &out), kInvalidArgument);
}

TEST(AttributeList, KindsAndStrings) {
  Ref<AttributeList> a(new AttributeList);
  a->setInt("n", 42);
  double d;
  int64_t i = 0;
  // The stored 42 is an integer and is not converted for a float reader.
  EXPECT_EQ(a->getFloat("n", &d), kResultFalse);
  EXPECT_EQ(a->getInt("n", &i), kResultOk);
  EXPECT_EQ(i, 42);
  a->setFloat("n", 1.5);  // replaces the integer
  EXPECT_EQ(a->getInt("n", &i), kResultFalse);
  EXPECT_EQ(a->getFloat("n", &d), kResultOk);
  EXPECT_EQ(d, 1.5);

  a->setString("s", u"Marbul");
  char16_t buf[8];
  std::fill(std::begin(buf), std::end(buf), u'x');
  EXPECT_EQ(a->getString("s", buf, 6), kResultOk);  // three units: two letters and the end
  EXPECT_EQ(std::u16string(buf), u"Ma");
  // 16 bytes are 8 units, enough for the six letters and the terminator.
  EXPECT_EQ(a->getString("s", buf, 16), kResultOk);
  EXPECT_EQ(std::u16string(buf), u"Marbul");
  // A null string is stored as the terminator alone, so it is present and empty rather than
  // absent.
  a->setString("empty", nullptr);
  EXPECT_EQ(a->getString("empty", buf, 16), kResultOk);
  EXPECT_EQ(buf[0], 0);

  uint8_t bytes[] = {9, 8, 7};
  a->setBinary("b", bytes, 3);
  const void* p = nullptr;
  uint32_t size = 0;
  EXPECT_EQ(a->getBinary("b", &p, &size), kResultOk);
  EXPECT_EQ(size, 3u);
  EXPECT_EQ(static_cast<const uint8_t*>(p)[2], 7);
  EXPECT_EQ(a->getBinary("s", &p, &size), kResultFalse);
  EXPECT_EQ(a->getInt("absent", &i), kResultFalse);
  // A bad byte in a key reads as U+FFFD, and a null key is the empty one.
  a->setInt("k\xff", 5);
  EXPECT_EQ(a->getInt("k\xEF\xBF\xBD", &i), kResultOk);
  a->setInt(nullptr, 6);
  EXPECT_EQ(a->getInt("", &i), kResultOk);
  EXPECT_EQ(i, 6);
}

TEST(HostApplication, NameAndTheTwoClassesItMakes) {
  HostApplication* app = HostApplication::for_this_thread();
  // Asking twice on one thread gives the same object; the pointer is borrowed and must not be
  // released.
  EXPECT_EQ(app, HostApplication::for_this_thread());
  char16_t name[128];
  EXPECT_EQ(app->getName(name), kResultOk);
  EXPECT_EQ(std::u16string(name), u"Marbulon");

  void* obj = nullptr;
  // The two ids disagree on purpose: the class id alone is enough to get an attribute list.
  ASSERT_EQ(app->createInstance(iid::IAttributeList, iid::IBStream, &obj), kResultOk);
  Ref<IAttributeList> list(static_cast<IAttributeList*>(obj));
  EXPECT_EQ(list->setInt("x", 1), kResultOk);
  // Here the class id is null and the interface id decides.
  ASSERT_EQ(app->createInstance(nullptr, iid::IMessage, &obj), kResultOk);
  Ref<IMessage> msg(static_cast<IMessage*>(obj));
  EXPECT_STREQ(msg->getMessageID(), "");
  msg->setMessageID("hello");
  EXPECT_STREQ(msg->getMessageID(), "hello");
  ASSERT_NE(msg->getAttributes(), nullptr);
  // Any non-null value will do, so that the null below must have come from createInstance.
  obj = &obj;
  EXPECT_EQ(app->createInstance(iid::IBStream, iid::IEventList, &obj), kResultFalse);
  EXPECT_EQ(obj, nullptr);
}

TEST(HostObjects, QueryAnswersOnlyItsOwnInterfaces) {
  Ref<ParamQueue> q(new ParamQueue);
  void* obj = nullptr;
  EXPECT_EQ(q->queryInterface(iid::IParameterChanges, &obj), kNoInterface);
  EXPECT_EQ(obj, nullptr);
  ASSERT_EQ(q->queryInterface(iid::IParamValueQueue, &obj), kResultOk);
  EXPECT_EQ(obj, static_cast<IParamValueQueue*>(q.get()));
  // The object started with one reference and the query added a second, so one is left.
  EXPECT_EQ(q->release(), 1u);  // the query's reference
  ASSERT_EQ(q->queryInterface(iid::FUnknown, &obj), kResultOk);
  // One reference held by q, one from the FUnknown query and this one. The two releases below
  // leave q's own for its destructor.
  EXPECT_EQ(q->addRef(), 3u);
  q->release();
  q->release();
}

TEST(ComponentHandler, EditsQueueInOrder) {
  auto queue = std::make_shared<EditQueue>();
  Ref<ComponentHandler> h(new ComponentHandler(queue));
  h->beginEdit(3);
  h->performEdit(3, 0.25);
  h->performEdit(1, 1.0);
  h->endEdit(3);
  // beginEdit and endEdit add no entries; only the two performEdit calls do, in the order they
  // were made.
  ASSERT_EQ(queue->edits.size(), 2u);
  EXPECT_EQ(queue->edits[0], (std::pair<ParamID, ParamValue>{3, 0.25}));
  EXPECT_EQ(queue->edits[1].first, 1u);
  // The value of kStereo is 3, repeated once per bus.
  EXPECT_EQ(speaker_arrangements(2), (std::vector<SpeakerArrangement>{3, 3}));
}

}  // namespace
}  // namespace marbulon::engine::vst3
