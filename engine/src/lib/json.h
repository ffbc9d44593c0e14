// A small strict JSON reader for engine messages. It runs on the audio
// thread in both builds, so it never throws, never recurses (nesting is
// walked with a fixed stack of 127 levels) and allocates only nodes and
// strings in proportion to the text it reads. Numbers keep their lexical
// form so integer kinds can refuse "1.0" and "1e0".
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace marbulon::engine {

enum class JType : uint8_t { Null, False, True, Number, String, Array, Object };

inline constexpr uint32_t kNoNode = 0xFFFFFFFFu;
inline constexpr int kMaxDepth = 127;

struct JNode {
  JType type = JType::Null;
  bool integer = false;  // number written without fraction or exponent
  bool int_ok = false;   // integer that fits in 64 bits
  uint32_t first = kNoNode;  // first child (arrays and objects)
  uint32_t next = kNoNode;   // next sibling
  uint32_t count = 0;        // children
  uint32_t pos = 0, len = 0; // where the value's text is
  int64_t ival = 0;
  double num = 0;
  std::string_view str;  // string value (into the text, or into JsonDoc::owned)
  std::string_view key;  // member name when the parent is an object
};

struct JsonDoc {
  std::string_view text;
  std::vector<JNode> nodes;  // nodes[0] is the root
  // Unescaped copies of strings that held escapes; the views point here.
  std::vector<std::unique_ptr<std::string>> owned;
  const JNode& operator[](uint32_t i) const { return nodes[i]; }
  std::string_view raw(uint32_t i) const { return text.substr(nodes[i].pos, nodes[i].len); }
};

// Parses exactly one JSON value followed only by spaces, tabs, line feeds
// and carriage returns. On failure returns false with a description in err.
bool parse_json(std::string_view text, JsonDoc& doc, std::string& err);

}  // namespace marbulon::engine
