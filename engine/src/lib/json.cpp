/*
 * Turns message text into a flat vector of nodes linked by index, in a single pass without
 * recursion. Parser::run is a state machine that switches between expecting a value, a key or
 * whatever follows a value, and keeps the open containers on a fixed stack. The string, number and
 * literal readers share its cursor i and leave it just past what they read, or near the offending
 * byte so that the error can give its position. Numbers are checked against the grammar first and
 * converted by to_double afterwards.
 */
#include "engine/src/lib/json.h"

#include "engine/src/lib/attach.h"

#include <cmath>

namespace marbulon::engine {
namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Decimal text (already checked against the JSON grammar) to double. Exact
// for up to 19 significant digits with a mantissa below 2^53 and a power of
// ten up to 22, which covers what the writers send; other values go through
// long double and may differ from correct rounding in the last bit. Own
// code because the module build has neither strtod without stdio nor a
// floating-point from_chars.
double to_double(std::string_view s) {
  size_t k = 0;
  bool neg = false;
  if (k < s.size() && s[k] == '-') {
    neg = true;
    k++;
  }
  uint64_t mant = 0;
  int digits = 0;
  int64_t exp10 = 0;
  for (; k < s.size() && s[k] >= '0' && s[k] <= '9'; k++) {
    // Nineteen digits always fit in 64 bits. Leading zeros do not count, as digits grows only once
    // mant is nonzero. Further integer digits are dropped, each raising the exponent instead.
    if (digits < 19) {
      mant = mant * 10 + uint64_t(s[k] - '0');
      if (mant) digits++;
    } else {
      exp10++;
    }
  }
  if (k < s.size() && s[k] == '.') {
    for (k++; k < s.size() && s[k] >= '0' && s[k] <= '9'; k++) {
      // Each digit kept lowers the exponent: 0.0025 gives mant 25 and exp10 -4. Fraction digits
      // past the nineteenth change nothing.
      if (digits < 19) {
        mant = mant * 10 + uint64_t(s[k] - '0');
        if (mant) digits++;
        exp10--;
      }
    }
  }
  if (k < s.size() && (s[k] == 'e' || s[k] == 'E')) {
    k++;
    bool eneg = false;
    if (k < s.size() && (s[k] == '+' || s[k] == '-')) eneg = s[k++] == '-';
    int64_t e = 0;
    for (; k < s.size() && s[k] >= '0' && s[k] <= '9'; k++) {
      // Stops growing after six digits, so an absurdly long exponent cannot overflow and still
      // lands beyond the limits below.
      if (e < 100000) e = e * 10 + (s[k] - '0');
    }
    exp10 += eneg ? -e : e;
  }
  double v;
  static const double pow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                 1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  // Tested first so that 0e999 is zero and not infinity.
  if (mant == 0) {
    v = 0;
  } else if (mant < (uint64_t(1) << 53) && exp10 >= -22 && exp10 <= 22) {
    // Both operands are exact doubles, so the single operation rounds only once: 2.5 is 25 / 10.
    v = exp10 < 0 ? double(mant) / pow10[-exp10] : double(mant) * pow10[exp10];
  } else if (exp10 > 400) {
    // With mant at least 1 this is beyond the range of a double. Below -400 even a 19-digit mant
    // is under the smallest double, hence zero.
    v = HUGE_VAL;
  } else if (exp10 < -400) {
    v = 0;
  } else {
    long double r = (long double)mant, p = 10.0L, acc = 1.0L;
    int64_t e = exp10 < 0 ? -exp10 : exp10;
    // Power by squaring: for e = 25, acc collects 10^1, 10^8 and 10^16.
    while (e) {
      if (e & 1) acc *= p;
      p *= p;
      e >>= 1;
    }
    v = double(exp10 < 0 ? r / acc : r * acc);
  }
  // Applied last, so "-0" keeps its sign.
  return neg ? -v : v;
}

struct Parser {
  std::string_view t;
  size_t i = 0;
  JsonDoc& doc;
  std::string& err;

  void ws() {
    while (i < t.size() && is_ws(t[i])) i++;
  }
  // Returns false so that callers can report and leave in one statement.
  bool fail(const char* what, size_t at) {
    err = std::string(what) + " at byte " + decimal(at);
    return false;
  }
  bool malformed() { return fail("malformed JSON", i); }

  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  bool hex4(uint32_t& v) {
    // On failure i stays on the first of the four digits, which is where the error then points.
    if (t.size() - i < 4) return false;
    v = 0;
    for (int k = 0; k < 4; k++) {
      int h = hex(t[i + k]);
      if (h < 0) return false;
      v = v * 16 + uint32_t(h);
    }
    i += 4;
    return true;
  }
  static void put_utf8(std::string& s, uint32_t cp) {
    if (cp < 0x80) {
      s += char(cp);
    } else if (cp < 0x800) {
      // The lead byte tells the length and later bytes carry six bits each: U+00E9 becomes C3 A9.
      s += char(0xC0 | (cp >> 6));
      s += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      s += char(0xE0 | (cp >> 12));
      s += char(0x80 | ((cp >> 6) & 0x3F));
      s += char(0x80 | (cp & 0x3F));
    } else {
      s += char(0xF0 | (cp >> 18));
      s += char(0x80 | ((cp >> 12) & 0x3F));
      s += char(0x80 | ((cp >> 6) & 0x3F));
      s += char(0x80 | (cp & 0x3F));
    }
  }

  // t[i] is the opening quote. A string without escapes stays a view of
  // the text; one with escapes is unescaped into the document's store.
  bool string(std::string_view& view) {
    i++;
    size_t begin = i;
    for (;;) {
      if (i >= t.size()) return malformed();
      // Unsigned, since bytes of 0x80 and up would be negative in a signed char and look like
      // control characters.
      unsigned char c = (unsigned char)t[i];
      if (c == '"') {
        view = t.substr(begin, i - begin);
        i++;
        return true;
      }
      if (c < 0x20) return malformed();
      if (c == '\\') break;
      i++;
    }
    auto owned = std::make_unique<std::string>(t.data() + begin, i - begin);
    std::string& out = *owned;
    // Start of the plain stretch not yet copied; it is appended in one go at the next escape or at
    // the closing quote.
    size_t run = i;
    for (;;) {
      if (i >= t.size()) return malformed();
      unsigned char c = (unsigned char)t[i];
      if (c == '"') {
        out.append(t.data() + run, i - run);
        i++;
        // The string lives on the heap behind its unique_ptr, so the view survives the move and
        // later growth of the vector. Strings held directly in the vector could move their short
        // contents.
        view = out;
        doc.owned.push_back(std::move(owned));
        return true;
      }
      if (c < 0x20) return malformed();
      if (c != '\\') {
        i++;
        continue;
      }
      out.append(t.data() + run, i - run);
      i++;
      if (i >= t.size()) return malformed();
      char e = t[i++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          uint32_t cp;
          if (!hex4(cp)) return malformed();
          if (cp >= 0xD800 && cp < 0xDC00) {
            uint32_t lo;
            if (t.size() - i < 2 || t[i] != '\\' || t[i + 1] != 'u') return malformed();
            i += 2;
            if (!hex4(lo) || lo < 0xDC00 || lo >= 0xE000) return malformed();
            // Joins a surrogate pair: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
            // Either half on its own is refused.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          } else if (cp >= 0xDC00 && cp < 0xE000) {
            return malformed();
          }
          put_utf8(out, cp);
          break;
        }
        default:
          // Steps back so the error points at the unknown escape letter.
          i--;
          return malformed();
      }
      run = i;
    }
  }

  // The caller has already seen a minus sign or digit at t[i], so the first read needs no bounds
  // check.
  bool number(JNode& n) {
    size_t start = i;
    bool neg = false;
    if (t[i] == '-') {
      neg = true;
      i++;
    }
    if (i >= t.size()) return malformed();
    bool integer = true;
    bool ok = true;
    uint64_t mag = 0;
    if (t[i] == '0') {
      // Only one digit is taken after a leading zero; in "012" the number ends here and run
      // refuses the 1.
      i++;
    } else if (t[i] >= '1' && t[i] <= '9') {
      while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
        uint64_t d = uint64_t(t[i] - '0');
        // Tested before multiplying, since unsigned overflow would wrap unnoticed. The scan goes
        // on because num is still wanted for large integers.
        if (mag > (UINT64_MAX - d) / 10) ok = false;
        else mag = mag * 10 + d;
        i++;
      }
    } else {
      return malformed();
    }
    if (i < t.size() && t[i] == '.') {
      integer = false;
      i++;
      if (i >= t.size() || t[i] < '0' || t[i] > '9') return malformed();
      while (i < t.size() && t[i] >= '0' && t[i] <= '9') i++;
    }
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
      integer = false;
      i++;
      if (i < t.size() && (t[i] == '+' || t[i] == '-')) i++;
      if (i >= t.size() || t[i] < '0' || t[i] > '9') return malformed();
      while (i < t.size() && t[i] >= '0' && t[i] <= '9') i++;
    }
    n.type = JType::Number;
    n.integer = integer;
    if (integer) {
      if (!neg && mag > uint64_t(INT64_MAX)) ok = false;
      // The negative side reaches one further, to 2^63; subtracting from 0 in unsigned arithmetic
      // gives the right bits for that value too.
      if (neg && mag > uint64_t(INT64_MAX) + 1) ok = false;
      n.int_ok = ok;
      if (ok) n.ival = neg ? int64_t(0 - mag) : int64_t(mag);
    }
    n.num = to_double(t.substr(start, i - start));
    return true;
  }

  bool literal(const char* word, JType type, JNode& n) {
    size_t l = 0;
    while (word[l]) l++;
    // What follows the word is not looked at here; run refuses the x in "truex".
    if (t.size() - i < l || t.substr(i, l) != std::string_view(word, l)) return malformed();
    i += l;
    n.type = type;
    return true;
  }

  // An open container and its latest child, so that a new sibling is linked without walking the
  // list.
  struct Frame {
    uint32_t node;
    uint32_t last;
  };

  bool run() {
    Frame stack[kMaxDepth];
    int depth = 0;
    std::string_view key;
    bool have_key = false;
    // Appends a node and links it to the open container. Must be called with i on the first byte
    // of the value, as pos is taken from it. Links are indices because the vector may reallocate.
    auto add = [&](JType type) -> uint32_t {
      uint32_t idx = uint32_t(doc.nodes.size());
      doc.nodes.emplace_back();
      JNode& n = doc.nodes.back();
      n.type = type;
      n.pos = uint32_t(i);
      if (have_key) {
        n.key = key;
        have_key = false;
      }
      if (depth > 0) {
        Frame& f = stack[depth - 1];
        if (f.last == kNoNode) doc.nodes[f.node].first = idx;
        else doc.nodes[f.last].next = idx;
        f.last = idx;
        doc.nodes[f.node].count++;
      }
      return idx;
    };
    enum { Value, After, Key } state = Value;
    ws();
    for (;;) {
      if (state == Value) {
        if (i >= t.size()) return malformed();
        char c = t[i];
        if (c == '{' || c == '[') {
          if (depth == kMaxDepth) return fail("nesting deeper than 127 levels", i);
          uint32_t n = add(c == '{' ? JType::Object : JType::Array);
          stack[depth++] = {n, kNoNode};
          i++;
          ws();
          char close = c == '{' ? '}' : ']';
          // An empty container is closed here, as the Key and Value states do not accept a closing
          // bracket. That is also why "[1,]" is refused.
          if (i < t.size() && t[i] == close) {
            i++;
            doc.nodes[n].len = uint32_t(i - doc.nodes[n].pos);
            depth--;
            state = After;
          } else {
            state = c == '{' ? Key : Value;
          }
          continue;
        }
        // The node is added before its type is known, to fix position and key. The readers may
        // hold references into it because they add no nodes.
        uint32_t n = add(JType::Null);
        bool ok;
        if (c == '"') ok = string(doc.nodes[n].str), doc.nodes[n].type = JType::String;
        else if (c == '-' || (c >= '0' && c <= '9')) ok = number(doc.nodes[n]);
        else if (c == 't') ok = literal("true", JType::True, doc.nodes[n]);
        else if (c == 'f') ok = literal("false", JType::False, doc.nodes[n]);
        else if (c == 'n') ok = literal("null", JType::Null, doc.nodes[n]);
        else ok = malformed();
        if (!ok) return false;
        doc.nodes[n].len = uint32_t(i - doc.nodes[n].pos);
        state = After;
      } else if (state == Key) {
        if (i >= t.size() || t[i] != '"') return malformed();
        if (!string(key)) return false;
        have_key = true;
        ws();
        if (i >= t.size() || t[i] != ':') return malformed();
        i++;
        ws();
        state = Value;
      } else {
        if (depth == 0) break;
        ws();
        Frame& f = stack[depth - 1];
        bool obj = doc.nodes[f.node].type == JType::Object;
        if (i >= t.size()) return malformed();
        if (t[i] == ',') {
          i++;
          ws();
          state = obj ? Key : Value;
        } else if (t[i] == (obj ? '}' : ']')) {
          i++;
          doc.nodes[f.node].len = uint32_t(i - doc.nodes[f.node].pos);
          // The state stays After, so the parent container carries on, or the loop ends at depth
          // 0.
          depth--;
        } else {
          return malformed();
        }
      }
    }
    ws();
    if (i < t.size()) return fail("trailing text", i);
    return true;
  }
};

}  // namespace

// Clears the document first, so one can be reused. Its views point into text, which must stay
// alive as long as they are used.
bool parse_json(std::string_view text, JsonDoc& doc, std::string& err) {
  doc.text = text;
  doc.nodes.clear();
  doc.owned.clear();
  Parser p{text, 0, doc, err};
  return p.run();
}

}  // namespace marbulon::engine
