/*
 * Checks the text form of ULIDs, the rising random parts behind them and the source that joins
 * those to a clock. ScriptedBytes feeds known bytes where a test needs exact steps or a failure,
 * and DemoStream supplies seeded ChaCha8 streams where whole ids are compared with fixed strings.
 * Clocks are lambdas over AtMs, so time stands still or moves as a test says; only the last test
 * uses the real clock. The script in each test must hold its bytes in the exact order in which
 * Next reads them.
 */
#include "internal/base/ulid.h"

#include <gtest/gtest.h>

#include <deque>
#include <set>
#include <vector>

namespace marbulon::base {
namespace {

using std::chrono::milliseconds;
using std::chrono::system_clock;

system_clock::time_point AtMs(int64_t ms) { return system_clock::time_point(milliseconds(ms)); }

// Hands out scripted bytes and counts what was read; fails when empty.
class ScriptedBytes final : public ByteSource {
 public:
  // read_count may be null; when given, the counter belongs to the test and must outlive this
  // object, which writes through it on later reads.
  explicit ScriptedBytes(std::vector<uint8_t> bytes, size_t* read_count = nullptr)
      : bytes_(bytes.begin(), bytes.end()), read_count_(read_count) {}
  Status Read(std::span<uint8_t> out) override {
    // The length is checked before any byte is taken, so a read that fails leaves both the script
    // and the counter as they were.
    if (out.size() > bytes_.size()) return Fail("scripted bytes exhausted");
    for (auto& b : out) {
      b = bytes_.front();
      bytes_.pop_front();
    }
    if (read_count_) *read_count_ += out.size();
    return {};
  }

 private:
  std::deque<uint8_t> bytes_;
  size_t* read_count_;
};

// Joins the parts into one flat script; the grouping only shows the reader which draw each part is
// meant for.
std::vector<uint8_t> Bytes(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(ULID, TextForm) {
  ULIDRandom zero{};
  ULIDRandom ones;
  ones.fill(0xFF);
  EXPECT_EQ(MakeULID(0, zero).String(), "00000000000000000000000000");
  // 26 characters hold 130 bits but an id has 128, so the first character carries just 3 bits and
  // the largest id starts with 7, not Z.
  EXPECT_EQ(MakeULID(kMaxULIDTime, ones).String(), "7ZZZZZZZZZZZZZZZZZZZZZZZZZ");
  EXPECT_EQ(MakeULID(1469918176385, zero).String(), "01ARYZ6S410000000000000000");
  // The bytes all differ, so swapped or reversed bytes would change the text.
  const ULIDRandom r = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0xFE, 0xDC};
  const ULID id = MakeULID(1763510400000, r);
  EXPECT_EQ(id.Millis(), 1763510400000u);
  EXPECT_EQ(id.String(), "01KACPJD0004HMASW9NF6YZZPW");
}

TEST(MonotonicEntropy, SameMillisecondAddsALittleEndianStep) {
  size_t read = 0;
  MonotonicEntropy m(std::make_unique<ScriptedBytes>(
      Bytes({{0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10},     // first random part
             {0x05, 0x00, 0x00, 0x00},              // step 1 + 5
             {0x00, 0x00, 0x00, 0x00},              // 0 is drawn again
             {0xFF, 0xFF, 0xFF, 0xFF},              // so is 2^32 − 1
             {0x00, 0x01, 0x00, 0x00},              // step 1 + 256
             {9, 9, 9, 9, 9, 9, 9, 9, 9, 9}}),      // a new millisecond
      &read));
  // The steps trace as 0x10 + 6 = 0x16, then 0x16 + 257 = 0x117, which shows up as 0x01 in byte 8
  // and 0x17 in byte 9.
  auto a = m.Next(5);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ((*a)[9], 0x10);
  auto b = m.Next(5);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ((*b)[9], 0x16);
  auto c = m.Next(5);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ((*c)[8], 0x01);
  EXPECT_EQ((*c)[9], 0x17);
  // 10 bytes for the first part, 4 for the first step, and 12 for the second because two draws
  // were thrown away before the third was used.
  EXPECT_EQ(read, 10u + 4 + 12);
  auto d = m.Next(6);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(*d, (ULIDRandom{9, 9, 9, 9, 9, 9, 9, 9, 9, 9}));
}

TEST(MonotonicEntropy, CarryAndOverflow) {
  MonotonicEntropy m(std::make_unique<ScriptedBytes>(Bytes({
      {0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},  // carry into the top 16 bits
      {0x00, 0x00, 0x00, 0x00},
      {0x01, 0x00, 0x00, 0x00},
  })));
  ASSERT_TRUE(m.Next(1).has_value());
  // The zero draw is skipped and x = 1 gives a step of 2: the low 64 bits go from all ones to 1
  // and carry 1 into the top 16.
  auto up = m.Next(1);
  ASSERT_TRUE(up.has_value());
  EXPECT_EQ(*up, (ULIDRandom{0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0x01}));

  // The last 4 bytes leave a step for the second failing call, so its error can be the overflow
  // and not an exhausted script.
  MonotonicEntropy full(std::make_unique<ScriptedBytes>(Bytes({
      {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xF0},
      {0x0E, 0x00, 0x00, 0x00},  // 0xF0 + 15 = 0xFF: still fits
      {0x00, 0x00, 0x00, 0x00},
      {0x01, 0x00, 0x00, 0x00},  // + 2 passes 2^80 − 1
      {0x01, 0x00, 0x00, 0x00},
  })));
  ASSERT_TRUE(full.Next(1).has_value());
  auto top = full.Next(1);
  ASSERT_TRUE(top.has_value());
  ULIDRandom ones;
  ones.fill(0xFF);
  EXPECT_EQ(*top, ones);
  auto over = full.Next(1);
  ASSERT_FALSE(over.has_value());
  EXPECT_TRUE(over.error().Is(ErrULIDOverflow()));
  // It does not wrap to a smaller value afterwards.
  auto again = full.Next(1);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().Is(ErrULIDOverflow()));
}

std::unique_ptr<ByteSource> DemoStream(uint8_t seed_byte) {
  std::array<uint8_t, 32> seed{};
  seed[0] = seed_byte;
  return std::make_unique<ChaCha8>(seed);
}

TEST(ULIDSource, DemoSequencesOverChaCha8AndAFrozenClock) {
  // 2025-11-19 00:00:00 UTC.
  const WallClock frozen = [] { return AtMs(1763510400000); };
  struct Case {
    uint8_t seed;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {1,
       {"01KACPJD00DBK7GFTFQQMHPVNR", "01KACPJD00DBK7GFTFQSVVZRJ4", "01KACPJD00DBK7GFTFQXESPAGQ",
        "01KACPJD00DBK7GFTFQZBC0P50"}},
      {7, {"01KACPJD001S1D9JQ8GS4GHR5R", "01KACPJD001S1D9JQ8GSZHECW0"}},
      {42, {"01KACPJD0048R1ZE6R55WDNW07", "01KACPJD0048R1ZE6R587EYHNR"}},
  };
  // Each seed gets its own source, so every list starts at the beginning of its stream. The first
  // 10 characters are the frozen time and stay the same; the other 16 depend on the cipher's bytes
  // and the step rule, so a change to either breaks these strings.
  for (const auto& c : cases) {
    ULIDSource src(DemoStream(c.seed), frozen);
    for (const auto& w : c.want) {
      auto id = src.New();
      ASSERT_TRUE(id.has_value());
      EXPECT_EQ(*id, w) << int(c.seed);
    }
  }
}

TEST(ULIDSource, IdsSortInCreationOrder) {
  int64_t now = 1700000000000;
  ULIDSource src(DemoStream(3), [&] { return AtMs(now); });
  std::vector<std::string> ids;
  for (int i = 0; i < 300; ++i) {
    if (i % 50 == 0) now += 1;
    // By now the clock reads 1700000000003 and drops to 1699999999993. The later additions bring
    // it only to 1699999999996, so all ids from i = 100 on share one millisecond.
    if (i == 120) now -= 10;  // the clock is set back
    auto id = src.New();
    ASSERT_TRUE(id.has_value());
    ASSERT_EQ(id->size(), 26u);
    EXPECT_LT((*id)[0], '8');
    for (char ch : *id) EXPECT_NE(kCrockfordAlphabet.find(ch), std::string_view::npos) << *id;
    if (!ids.empty()) {
      // Plain string comparison is enough: the ids have equal length and the alphabet rises in
      // ASCII order.
      EXPECT_LT(ids.back(), *id);
    }
    ids.push_back(*id);
  }
}

TEST(ULIDSource, OverflowMovesToTheNextMillisecondWithFreshBytes) {
  ULIDSource src(std::make_unique<ScriptedBytes>(Bytes({
                     {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
                     {0x01, 0x00, 0x00, 0x00},
                 })),
                 [] { return AtMs(1000); });
  auto first = src.NewULID();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->Millis(), 1000u);
  // The step of 2 cannot fit on top of all ones, so this id takes system random bytes; only its
  // time and order can be checked, not its text.
  auto second = src.NewULID();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->Millis(), 1001u);
  EXPECT_LT(first->String(), second->String());
  // The clock still says 1000: the next id stays at 1001 and keeps rising.
  auto third = src.NewULID();
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(third->Millis(), 1001u);
  EXPECT_LT(second->String(), third->String());
}

TEST(ULIDSource, ByteSourceFailureIsReported) {
  // Three bytes cannot fill the 10 of a first random part, so the very first id fails.
  ULIDSource src(std::make_unique<ScriptedBytes>(std::vector<uint8_t>{1, 2, 3}), [] { return AtMs(5); });
  auto id = src.New();
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error().message(), "ulid: scripted bytes exhausted");
}

TEST(ULIDSource, RandomSourceGivesDistinctIds) {
  ULIDSource src = ULIDSource::Random();
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    auto id = src.New();
    ASSERT_TRUE(id.has_value());
    EXPECT_TRUE(seen.insert(*id).second);
  }
}

}  // namespace
}  // namespace marbulon::base
