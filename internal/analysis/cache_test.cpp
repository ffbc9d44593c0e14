/*
 * Drives the cache through short single-threaded sequences of storing, looking up and
 * invalidating. Each stored profile carries a different note count, so a comparison shows which
 * write an entry came from.
 */
#include "internal/analysis/cache.h"

#include <gtest/gtest.h>

namespace marbulon::analysis {
namespace {

RegionProfile P(int64_t notes) { return RegionProfile{.Notes = notes}; }

TEST(Cache, HitsOnlyAtTheStoredRevision) {
  Cache c;
  c.put(5, "profile:0:3840", P(1));
  ASSERT_TRUE(c.get(5, "profile:0:3840"));
  EXPECT_EQ(std::get<RegionProfile>(*c.get(5, "profile:0:3840")), P(1));
  EXPECT_FALSE(c.get(4, "profile:0:3840"));
  EXPECT_FALSE(c.get(6, "profile:0:3840"));
  EXPECT_FALSE(c.get(5, "profile:0:1920"));
  // After a miss at 6 the entry is still there: get changes nothing.
  EXPECT_TRUE(c.get(5, "profile:0:3840"));
}

TEST(Cache, NewerPutClearsOlderPutIsDropped) {
  Cache c;
  c.put(5, "a", P(1));
  c.put(5, "b", P(2));
  c.put(6, "c", P(3));
  EXPECT_FALSE(c.get(6, "a"));
  EXPECT_FALSE(c.get(6, "b"));
  EXPECT_TRUE(c.get(6, "c"));
  // A late write at 4 must not appear under either revision, nor disturb c, which belongs to 6.
  c.put(4, "d", P(4));
  EXPECT_FALSE(c.get(4, "d"));
  EXPECT_FALSE(c.get(6, "d"));
  EXPECT_TRUE(c.get(6, "c"));
}

TEST(Cache, InvalidateClearsOnlyForANewerRevisionAndShutsOutStaleWriters) {
  Cache c;
  c.put(5, "a", P(1));
  // An equal revision is not newer, so the entry survives, and 3 must not wind the cache back.
  c.Invalidate(5, {});
  c.Invalidate(3, {});
  EXPECT_TRUE(c.get(5, "a"));
  c.Invalidate(6, {});
  EXPECT_FALSE(c.get(5, "a"));
  EXPECT_FALSE(c.get(6, "a"));
  // A summary still working from revision 5 neither finds nor stores.
  c.put(5, "a", P(9));
  EXPECT_FALSE(c.get(5, "a"));
  EXPECT_FALSE(c.get(6, "a"));
}

TEST(Cache, ProfileAndMixOfOneRangeAreSeparateEntries) {
  Cache c;
  c.put(1, "profile:0:10", P(7));
  MixProfile m;
  // A value the default profile would not show, so the check proves that this very mix was
  // returned.
  m.Loudness = -3;
  c.put(1, "mix:0:10", m);
  EXPECT_EQ(std::get<RegionProfile>(*c.get(1, "profile:0:10")), P(7));
  EXPECT_EQ(std::get<MixProfile>(*c.get(1, "mix:0:10")).Loudness, -3);
}

}  // namespace
}  // namespace marbulon::analysis
