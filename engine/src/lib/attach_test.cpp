/*
 * Checks how number fields become arrays and who frees the memory behind them. Test blocks come
 * from malloc with a release function that logs each pointer, so the length of the log shows
 * whether a block was freed too early, twice or not at all. The small helpers build fields by
 * reference or inline and copy results into vectors for comparison.
 */
#include "engine/src/lib/attach.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace marbulon::engine {
namespace {

// Blocks handed over by a "host": every release is counted per block.
struct HostBlocks {
  std::vector<void*> freed;
  static void release(void* p, size_t, void* ctx) {
    static_cast<HostBlocks*>(ctx)->freed.push_back(p);
    std::free(p);
  }
  template <class T>
  Attachment make(AttKind k, std::vector<T> v) {
    // The extra byte keeps the request above zero when v is empty.
    void* p = std::malloc(v.size() * sizeof(T) + 1);
    std::memcpy(p, v.data(), v.size() * sizeof(T));
    // The block keeps this object's address as its context, so the HostBlocks must outlive it; the
    // tests declare it before the attachments, which are therefore destroyed first.
    return Attachment(k, p, v.size() * sizeof(T), &release, this);
  }
};

Nums ref(uint64_t i) {
  Nums n;
  n.is_ref = true;
  n.ref = i;
  return n;
}
Nums inl(std::vector<double> v) {
  Nums n;
  n.vals = std::move(v);
  return n;
}
template <class T>
std::vector<T> vec(const Array<T>& a) {
  return std::vector<T>(a.begin(), a.end());
}

TEST(Attachments, MatchingKindMovesWithoutCopyAndOnlyOnce) {
  HostBlocks host;
  Attachments atts;
  atts.push_back(host.make<float>(AttKind::F32, {1.5f, -2.f, 3.f}));
  const void* block = atts[0].data();
  // Two fields name the same attachment; whichever is taken first gets the block.
  Nums a = ref(0), b = ref(0);
  Array<float> got = take_f32(a, atts);
  EXPECT_EQ(got.data(), block);  // the same memory, no copy
  EXPECT_EQ(vec(got), (std::vector<float>{1.5f, -2.f, 3.f}));
  EXPECT_TRUE(take_f32(b, atts).empty());  // a second reference gets nothing
  // The failed second take must not free memory that got still owns.
  EXPECT_TRUE(host.freed.empty());
  got.release();
  EXPECT_EQ(host.freed.size(), 1u);
  atts.clear();
  EXPECT_EQ(host.freed.size(), 1u);  // never twice
}

TEST(Attachments, ConversionTable) {
  HostBlocks host;
  Attachments atts;
  atts.push_back(host.make<float>(AttKind::F32, {0.5f, -1.f, 1.5f, 0.25f}));  // 0
  atts.push_back(host.make<double>(AttKind::F64, {0.1, 2.0}));                // 1
  atts.push_back(host.make<int16_t>(AttKind::I16, {1000, -32768}));           // 2
  atts.push_back(host.make<uint8_t>(AttKind::Bytes, {1, 2, 3}));              // 3
  atts.push_back(host.make<double>(AttKind::F64, {7.0}));                     // 4
  atts.push_back(host.make<int16_t>(AttKind::I16, {5}));                      // 5
  atts.push_back(host.make<float>(AttKind::F32, {0.75f}));                    // 6

  Nums n0 = ref(0), n1 = ref(1), n2 = ref(2), n3 = ref(3), n4 = ref(4), n5 = ref(5), n6 = ref(6), far = ref(50);
  // Scaled by 32767: 0.5 gives 16383.5 and rounds to 16384, 1.5 gives 49150.5 and is held at
  // 32767, and 0.25 gives 8191.75 and rounds to 8192.
  EXPECT_EQ(vec(take_i16(n0, atts)), (std::vector<int16_t>{16384, -32767, 32767, 8192}));
  EXPECT_EQ(vec(take_f32(n1, atts)), (std::vector<float>{0.1f, 2.0f}));
  EXPECT_EQ(vec(take_f32(n2, atts)), (std::vector<float>{1000.f, -32768.f}));
  EXPECT_TRUE(take_f64(n3, atts).empty());
  EXPECT_TRUE(take_i16(n4, atts).empty());   // f64 as samples: no frames
  EXPECT_TRUE(take_f64(n5, atts).empty());   // i16 as automation points: nothing
  EXPECT_EQ(vec(take_f64(n6, atts)), (std::vector<double>{0.75}));
  // Index 50 is past the seven attachments, so nothing is looked up or released.
  EXPECT_TRUE(take_f32(far, atts).empty());
  // Converted and refused blocks are released at once; all seven exactly once.
  EXPECT_EQ(host.freed.size(), 7u);
  for (auto& a : atts) EXPECT_EQ(a.kind(), AttKind::Taken);
}

TEST(Attachments, InlineLists) {
  Attachments none;
  Nums a = inl({1.9, -1.9, 40000, -40000, std::nan("")});
  // Fractions are cut, not rounded, values out of range stop at the limits, and NaN becomes 0.
  EXPECT_EQ(vec(take_i16(a, none)), (std::vector<int16_t>{1, -1, 32767, -32768, 0}));
  Nums b = inl({1, 2.5, -3, 0.1});
  EXPECT_EQ(vec(take_f32(b, none)), (std::vector<float>{1, 2.5f, -3, 0.1f}));
  Nums c = inl({0.1});
  EXPECT_EQ(vec(take_f64(c, none)), std::vector<double>{0.1});
  Nums d = inl({});
  EXPECT_TRUE(take_f32(d, none).empty());
}

TEST(Attachments, BlockShorterThanAnElementIsEmptyAndReleased) {
  HostBlocks host;
  Attachments atts;
  void* p = std::malloc(3);
  atts.emplace_back(AttKind::F32, p, 3, &HostBlocks::release, &host);
  // Three bytes hold no whole four-byte float, so the constructor has already released the block.
  EXPECT_EQ(host.freed.size(), 1u);
  Nums n = ref(0);
  // The kind is still F32, so this take goes through move_out with a null block and no elements,
  // which leaves nothing for clear() to free again.
  EXPECT_TRUE(take_f32(n, atts).empty());
  atts.clear();
  EXPECT_EQ(host.freed.size(), 1u);
}

}  // namespace
}  // namespace marbulon::engine
