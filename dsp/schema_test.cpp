/*
 * Pins the JSON text that describes the effect kinds and checks it against the DEVICE_KINDS table.
 * The first tests search the raw text, since number formatting, member order and escaping are lost
 * once it is parsed. A later one parses the text and walks kinds and parameters in step with the
 * table, so a change to either side alone shows up. The last reads only the table.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "dsp/effect.h"
#include "internal/base/json.h"

namespace marbulon::dsp {
namespace {

std::string schema() { return std::string(schema_ptr(), schema_len()); }

// Counts overlapping matches too, because each search resumes one character after the last hit.
size_t count(std::string_view s, std::string_view what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string_view::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

TEST(Schema, HasItsExactLengthAndStart) {
  std::string s = schema();
  EXPECT_EQ(s.size(), 22849u);
  // With no buffer and zero capacity the call still returns the full length.
  EXPECT_EQ(schema_json(nullptr, 0), s.size());
  // Searching backwards from position 0 can only match at the very start.
  EXPECT_EQ(s.rfind("[{\"id\":\"eq\",\"name\":\"EQ\",\"category\":\"Tone\",\"index\":0,\"params\":[{\"name\":\"lowcut\","
                    "\"label\":\"Low cut\",\"min\":20,\"max\":1000,\"default\":20,\"unit\":\"Hz\",\"log\":true,\"step\":0},",
                    0),
            0u);
  EXPECT_EQ(count(s, "\xC3\x97"), 4u);
  EXPECT_EQ(count(s, "\\u"), 0u);
  EXPECT_EQ(s.find('\n'), std::string::npos);
}

TEST(Schema, OptionalFieldsAndNumbersAreWrittenAsSpecified) {
  std::string s = schema();
  // The delay's sync: choices and beats after step, nothing else.
  EXPECT_NE(s.find("{\"name\":\"sync\",\"label\":\"Sync\",\"min\":0,\"max\":7,\"default\":0,\"unit\":\"\",\"log\":false,"
                   "\"step\":1,\"choices\":[\"Free (ms)\",\"1/16\",\"1/8\",\"1/8 dotted\",\"1/4\",\"1/4 dotted\",\"1/2\","
                   "\"1/1 (4 beats)\"],\"beats\":[0,0.25,0.5,0.75,1,1.5,2,4]}"),
            std::string::npos);
  EXPECT_NE(s.find("\"default\":0.3,"), std::string::npos);  // 32-bit 0.3, not 0.30000001192...
  EXPECT_NE(s.find(",0.083333,"), std::string::npos);        // 1/12 to six decimals
  EXPECT_NE(s.find("\"when\":\"!link,!rsync\",\"sync\":\"rsync\",\"mult\":\"rmult\"}"), std::string::npos);
  EXPECT_NE(s.find("\"offAtMin\":true"), std::string::npos);
  EXPECT_EQ(s.find("0.30000001"), std::string::npos);
  // Whole numbers carry no trailing .0, so 20 is written as 20.
  EXPECT_EQ(s.find(".0,"), std::string::npos);
}

TEST(Schema, ParsesIntoTheKindTable) {
  auto doc = base::json::Document::Parse(schema());
  ASSERT_TRUE(doc.has_value()) << doc.error().message();
  auto root = doc->Root();
  ASSERT_TRUE(root.IsArray());
  // Fatal on mismatch, because k indexes DEVICE_KINDS below with no other bound.
  ASSERT_EQ(root.Size(), 22u);
  size_t params = 0, k = 0;
  for (auto kind : root.Items()) {
    // Raw compares the number's spelling, so index 3 must read exactly 3.
    EXPECT_EQ(kind.Get("index").Raw(), std::to_string(k));
    EXPECT_EQ(kind.Get("id").Str(), DEVICE_KINDS[k].id);
    EXPECT_EQ(kind.Get("name").Str(), DEVICE_KINDS[k].label);
    EXPECT_TRUE(kind.Get("meters").IsArray());
    EXPECT_EQ(kind.Get("meters").Size(), DEVICE_KINDS[k].meter_count);
    ASSERT_EQ(kind.Get("params").Size(), DEVICE_KINDS[k].param_count);
    for (auto p : kind.Get("params").Items()) {
      ++params;
      for (auto m : p.Members()) {
        std::string_view key = m.key.Str();
        // The sync entry above shows why these are exempt: its unit is empty, its log false and
        // its default 0.
        if (key == "unit" || key == "log" || m.value.IsNumber()) continue;
        // Optional members appear only with a value.
        EXPECT_FALSE(m.value.IsBool() && !m.value.Bool()) << key;
        EXPECT_FALSE(m.value.IsString() && m.value.Str().empty()) << key;
        EXPECT_FALSE(m.value.IsArray() && m.value.Size() == 0) << key;
      }
    }
    ++k;
  }
  EXPECT_EQ(params, 186u);
}

TEST(Schema, KindsWithMetersAreTheDynamicsAndPitchCorrect) {
  std::vector<uint32_t> with;
  for (uint32_t k = 0; k < kNumKinds; ++k)
    if (DEVICE_KINDS[k].meter_count) with.push_back(k);
  // Kind indices in ascending table order, so reordering the table changes this list.
  EXPECT_EQ(with, (std::vector<uint32_t>{2, 9, 12, 18, 20}));
}

}  // namespace
}  // namespace marbulon::dsp
