#include "engine/src/native/queue.h"

#include <gtest/gtest.h>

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
  size_t before = alloc::count();
  for (int i = 0; i < 100; i++) EXPECT_FALSE(rx.try_recv());
  EXPECT_EQ(alloc::count(), before);
}

}  // namespace
}  // namespace marbulon::engine::native
