/*
 * Checks the queue from both of its ends: producers send single items or chains through copies of
 * the sender, and the test's thread takes them with try_recv. Covered are order under threads,
 * chains that arrive whole, refused sends that leave the items with the sender, and the doorbell a
 * consumer sleeps on. The threaded tests drain the queue first and join the producers afterwards.
 */
#include "engine/src/native/queue.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <string>
#include <thread>
#include <vector>

#include "dsp/alloc_count_for_test.h"

namespace marbulon::engine::native {
namespace {

TEST(Queue, KeepsEachProducersOrderAcrossThreads) {
  auto [tx, rx] = make_queue<std::pair<int, int>>();
  constexpr int kEach = 20000;
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; p++) {
    producers.emplace_back([&, p, tx = tx] {
      for (int i = 0; i < kEach; i++) tx.send(std::pair<int, int>{p, i});
    });
  }
  // next[p] is the number due from producer p. Items of different producers may mix freely; a
  // lost, repeated or reordered item of one producer breaks its own count.
  std::vector<int> next(4, 0);
  int got = 0;
  while (got < 4 * kEach) {
    auto v = rx.try_recv();
    if (!v) continue;
    ASSERT_EQ(v->second, next[v->first]) << "producer " << v->first;
    next[v->first]++;
    got++;
  }
  for (auto& t : producers) t.join();
  EXPECT_FALSE(rx.try_recv());
}

TEST(Queue, SendAfterTheReceiverIsGoneHandsTheItemBack) {
  auto [tx, rx] = make_queue<std::string>();
  { auto drop = std::move(rx); }
  // The receiver has been destroyed by now, since it was moved into a local whose block has ended.
  std::string s = "kept";
  EXPECT_FALSE(tx.send(s));
  EXPECT_EQ(s, "kept");
  EXPECT_FALSE(tx.attached());
}

TEST(Queue, DetachedReceiverIsVisibleToProducers) {
  auto [tx, rx] = make_queue<int>(false);
  EXPECT_FALSE(tx.attached());
  rx.set_attached(true);
  EXPECT_TRUE(tx.attached());
}

TEST(Queue, TakingFromAnEmptyQueueAllocatesNothing) {
  auto [tx, rx] = make_queue<std::string>();
  // Counted after make_queue, so that the queue's own set-up stays out of it.
  size_t before = alloc::count();
  for (int i = 0; i < 100; i++) EXPECT_FALSE(rx.try_recv());
  EXPECT_EQ(alloc::count(), before);
}

TEST(Queue, AChainIsSeenWholeOrNotAtAll) {
  auto [tx, rx] = make_queue<std::pair<int, int>>();
  constexpr int kChains = 20000;
  std::thread producer([&, tx = tx] {
    for (int k = 0; k < kChains; k++) {
      Sender<std::pair<int, int>>::Chain c;
      for (int j = 0; j < 3; j++) c.add({k, j});
      ASSERT_TRUE(tx.send(c));
      ASSERT_EQ(c.size(), 0u);
    }
  });
  int next = 0;
  while (next < kChains) {
    auto v = rx.try_recv();
    if (!v) continue;
    ASSERT_EQ(*v, std::make_pair(next, 0));
    // The rest of the chain is there the moment its first item is.
    for (int j = 1; j < 3; j++) {
      auto w = rx.try_recv();
      ASSERT_TRUE(w) << "chain " << next << " seen in part";
      ASSERT_EQ(*w, std::make_pair(next, j));
    }
    next++;
  }
  producer.join();
}

TEST(Queue, AFullQueueRefusesASendWholeAndTheChainKeepsItsItems) {
  auto [tx, rx] = make_queue<std::string>(true, /*limit=*/2);
  EXPECT_TRUE(tx.send(std::string("a")));
  Sender<std::string>::Chain c;
  c.add("b");
  c.add("c");
  // Room is judged before the send, not after it: one item waits, one is below the limit of 2, so
  // both items of the chain go in and three wait. The next sends find three and are refused.
  EXPECT_TRUE(tx.send(c)) << "room while fewer than the limit wait";
  c.add("d");
  std::string e = "e";
  EXPECT_FALSE(tx.send(c));
  EXPECT_FALSE(tx.send(e));
  std::vector<std::string> kept;
  c.each([&](std::string& v) { kept.push_back(v); });
  EXPECT_EQ(kept, std::vector<std::string>{"d"});
  EXPECT_EQ(e, "e");
  for (const char* want : {"a", "b", "c"}) EXPECT_EQ(rx.try_recv(), want);
  EXPECT_TRUE(tx.send(c));
  EXPECT_EQ(rx.try_recv(), "d");
  EXPECT_FALSE(rx.try_recv());
}

bool rung(const Doorbell& b, int ms) {
  pollfd p{b.fd(), POLLIN, 0};
  // poll returns the number of ready descriptors, so a time-out (0) and an error (-1) both read as
  // not rung. With ms 0 it looks without waiting.
  return poll(&p, 1, ms) == 1;
}

// The bell rings for an item queued while the consumer is armed, a single
// item or a chain, and for nothing else: a producer never makes its system
// call while the consumer is awake.
TEST(Queue, TheDoorbellRingsOnlyForAnArmedConsumer) {
  auto [tx, rx] = make_queue<int>(true, 0, /*bell=*/true);
  Doorbell* b = rx.bell();
  ASSERT_NE(b, nullptr);
  ASSERT_GE(b->fd(), 0);
  EXPECT_EQ(make_queue<int>().second.bell(), nullptr);

  tx.send(1);
  EXPECT_FALSE(rung(*b, 0)) << "not armed";
  EXPECT_TRUE(rx.pending());
  EXPECT_EQ(rx.try_recv(), 1);
  EXPECT_FALSE(rx.pending());

  b->arm();
  tx.send(2);
  EXPECT_TRUE(rung(*b, 0));
  tx.send(3);  // rung once per arming
  b->disarm();
  EXPECT_FALSE(rung(*b, 0)) << "disarming clears it";

  b->arm();
  Sender<int>::Chain c;
  c.add(4);
  c.add(5);
  tx.send(c);
  EXPECT_TRUE(rung(*b, 0));
  b->disarm();
  for (int want : {2, 3, 4, 5}) EXPECT_EQ(rx.try_recv(), want);
}

// A consumer that arms, looks, and sleeps only on an empty queue never
// misses an item, however the producers race with it.
TEST(Queue, ASleepingConsumerWakesForEveryItem) {
  auto [tx, rx] = make_queue<int>(true, 0, /*bell=*/true);
  Doorbell& b = *rx.bell();
  constexpr int kEach = 5000;
  std::vector<std::thread> producers;
  for (int p = 0; p < 2; p++) {
    producers.emplace_back([&, tx = tx] {
      for (int i = 0; i < kEach; i++) {
        tx.send(i);
        if (i % 64 == 0) std::this_thread::yield();
      }
    });
  }
  int got = 0, missed = 0;
  while (got < 2 * kEach && missed == 0) {
    // Arming comes before the look. An item queued before the arming is seen by pending, and one
    // queued after it rings the bell; with the look first, an item landing between the two would
    // do neither and the poll would time out.
    b.arm();
    if (!rx.pending() && !rung(b, 5000)) missed++;
    b.disarm();
    while (rx.try_recv()) got++;
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(missed, 0) << "slept 5 s with " << (2 * kEach - got) << " items on their way";
  EXPECT_EQ(got, 2 * kEach);
}

}  // namespace
}  // namespace marbulon::engine::native
