/*
 * Checks that generated ids are well formed, rise in order, repeat for equal seeds and stay
 * distinct across threads, and that the short form is cut correctly. Most generator cases freeze
 * the clock and seed the random stream, while the threaded one uses the system's sources.
 */
#include "internal/project/ids.h"

#include <set>
#include <thread>

#include <gtest/gtest.h>

namespace marbulon::project {
namespace {

std::unique_ptr<IDGen> Seeded(uint8_t seed) {
  std::array<uint8_t, 32> key{};
  key[0] = seed;
  auto fixed = std::chrono::system_clock::time_point(std::chrono::milliseconds(1763510400000));  // 2025-11-19
  return NewIDGen(std::make_unique<base::ChaCha8>(key), [fixed] { return fixed; });
}

TEST(IDGen, SameMillisecondIdsRiseInTheRandomPart) {
  auto gen = Seeded(7);
  std::string prev;
  for (int i = 0; i < 50; i++) {
    std::string id = gen->New();
    ASSERT_EQ(id.size(), 26u);
    // 26 characters of 5 bits give 130 bits for a 128-bit value, so the first character cannot
    // exceed 7.
    EXPECT_GE(id[0], '0');
    EXPECT_LE(id[0], '7');
    for (char c : id) EXPECT_NE(std::string_view(base::kCrockfordAlphabet).find(c), std::string_view::npos) << id;
    if (!prev.empty()) {
      EXPECT_LT(prev, id);
      // The first ten characters encode the time, so with a fixed clock the rise must come from
      // the rest.
      EXPECT_EQ(prev.substr(0, 10), id.substr(0, 10));
    }
    prev = id;
  }
}

TEST(IDGen, SeededGeneratorsRepeatTheirSequence) {
  auto a = Seeded(1), b = Seeded(1), c = Seeded(2);
  std::vector<std::string> sa, sb, sc;
  for (int i = 0; i < 5; i++) {
    sa.push_back(a->New());
    sb.push_back(b->New());
    sc.push_back(c->New());
  }
  EXPECT_EQ(sa, sb);
  EXPECT_NE(sa, sc);
}

TEST(IDGen, ConcurrentCallsGiveDistinctIds) {
  auto gen = NewRandomIDGen();
  std::vector<std::vector<std::string>> got(4);
  std::vector<std::thread> threads;
  // Each thread fills its own vector, so only the generator is shared.
  for (auto& out : got)
    threads.emplace_back([&gen, &out] {
      for (int i = 0; i < 500; i++) out.push_back(gen->New());
    });
  for (auto& t : threads) t.join();
  std::set<std::string> all;
  for (const auto& out : got) {
    for (size_t i = 1; i < out.size(); i++) EXPECT_LT(out[i - 1], out[i]);  // each thread sees rising ids
    all.insert(out.begin(), out.end());
  }
  // The set drops duplicates, so 4 × 500 ids must leave 2000.
  EXPECT_EQ(all.size(), 2000u);
}

TEST(ShortID, LastSixLowerCased) {
  EXPECT_EQ(ShortID("01JD3Z8W0000000000X7K2QA"), "x7k2qa");
  EXPECT_EQ(ShortID("AbC"), "abc");
  EXPECT_EQ(ShortID("ABCDEF"), "abcdef");
  EXPECT_EQ(ShortID(""), "");
}

}  // namespace
}  // namespace marbulon::project
