/*
 * Parses JSON into a flat tape of tokens, reads it through Node handles, writes JSON text and
 * supports decoding into typed values. Parser appends tokens in text order, a container before its
 * contents and a key directly before its value; a token holds byte offsets into the document's
 * text and the index just past its subtree, which lets iteration skip nested values. Strings that
 * need decoding go to an arena, the others are read in place. Writer tracks open containers to
 * place commas and indentation, and keeps its first error until status() is asked.
 */
#include "internal/base/json.h"

#include "internal/base/format.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <algorithm>

namespace marbulon::base::json {

namespace {

// Marks a string token whose text is read in place. It is also the size limit for text and arena,
// so offsets fit in 32 bits and no arena offset can be mistaken for the mark.
constexpr uint32_t kRawText = ~uint32_t(0);

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Encodes without checking: surrogates must be replaced by the caller, as Unescape does. For
// example U+00E9 gives 0xC0 | 3 and 0x80 | 0x29, the bytes C3 A9.
void AppendRune(std::string& out, uint32_t r) {
  if (r < 0x80) {
    out.push_back(char(r));
  } else if (r < 0x800) {
    out.push_back(char(0xC0 | (r >> 6)));
    out.push_back(char(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(char(0xE0 | (r >> 12)));
    out.push_back(char(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(char(0x80 | (r & 0x3F)));
  } else {
    out.push_back(char(0xF0 | (r >> 18)));
    out.push_back(char(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(char(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(char(0x80 | (r & 0x3F)));
  }
}

// Also a legitimate character, which takes three bytes in UTF-8. Callers therefore test for this
// value together with size 1 to recognise invalid input.
constexpr uint32_t kBadRune = 0xFFFD;

// Decodes one UTF-8 sequence at p (p < e). Invalid input (bad lead byte,
// missing continuation, overlong form, surrogate, above U+10FFFF) gives
// U+FFFD with size 1, as Go's utf8.DecodeRune does.
uint32_t DecodeRune(const unsigned char* p, const unsigned char* e, int& size) {
  unsigned c = p[0];
  // Set first, so that each early return below moves the caller on by exactly one byte.
  size = 1;
  if (c < 0x80) return c;
  // Checks the bound before reading, so a sequence cut off at e is refused without touching memory
  // past it. The tests of p[1] below rely on cont(1) having passed.
  auto cont = [&](int i) { return p + i < e && (p[i] & 0xC0) == 0x80; };
  // Lead bytes C0 and C1 could only begin overlong forms of ASCII, so the range starts at C2.
  if (c >= 0xC2 && c <= 0xDF) {
    if (!cont(1)) return kBadRune;
    size = 2;
    return ((c & 0x1F) << 6) | (p[1] & 0x3F);
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return kBadRune;
    if (c == 0xE0 && p[1] < 0xA0) return kBadRune;  // overlong
    if (c == 0xED && p[1] > 0x9F) return kBadRune;  // surrogate
    size = 3;
    return ((c & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F);
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return kBadRune;
    if (c == 0xF0 && p[1] < 0x90) return kBadRune;  // overlong
    if (c == 0xF4 && p[1] > 0x8F) return kBadRune;  // above U+10FFFF
    size = 4;
    return ((c & 0x07) << 18) | ((p[1] & 0x3F) << 12) | ((p[2] & 0x3F) << 6) | (p[3] & 0x3F);
  }
  return kBadRune;
}

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Go's quoteChar: the byte in single quotes, escaped like a Go literal.
std::string QuoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string s = "'";
  switch (c) {
    case '\a': s += "\\a"; break;
    case '\b': s += "\\b"; break;
    case '\f': s += "\\f"; break;
    case '\n': s += "\\n"; break;
    case '\r': s += "\\r"; break;
    case '\t': s += "\\t"; break;
    case '\v': s += "\\v"; break;
    case '\\': s += "\\\\"; break;
    default: {
      static const char hex[] = "0123456789abcdef";
      if (c < 0x20 || c == 0x7F) {
        s += "\\x";
        s += hex[c >> 4];
        s += hex[c & 15];
      } else if (c >= 0x80 && (c < 0xA0 || c == 0xAD)) {
        s += "\\u00";
        s += hex[c >> 4];
        s += hex[c & 15];
      } else {
        AppendRune(s, c);  // the byte read as a code point, as Go's string(rune) does
      }
    }
  }
  s += "'";
  return s;
}

}  // namespace

// ---------------------------------------------------------------------------
// Parser

class Parser {
 public:
  Parser(Document& doc, int max_depth) : doc_(doc), max_depth_(max_depth) {}

  // Runs a state machine with its own stack of tape indices in place of recursion, so nesting
  // depth costs heap and not call stack. The stack holds indices because the tape may move in
  // memory as it grows. On success exactly one top-level value has been read.
  Status Run() {
    const std::string& t = doc_.text_;
    b_ = t.data();
    p_ = b_;
    e_ = b_ + t.size();
    // A guess from typical documents; long texts of few values must not
    // reserve far more than they use.
    doc_.tape_.reserve(std::min<size_t>(t.size() / 8 + 4, size_t(1) << 16));
    std::vector<uint32_t> stack;
    enum { kValue, kAfter, kKey } state = kValue;
    for (;;) {
      switch (state) {
        case kValue: {
          SkipSpace();
          if (p_ == e_) return Eof();
          char c = *p_;
          // Counts an array element when it starts. An empty array is closed below without coming
          // back to this state, so its count stays 0. Members of objects are counted at their
          // keys.
          if (!stack.empty() && doc_.tape_[stack.back()].kind == Kind::Array) ++doc_.tape_[stack.back()].aux;
          if (c == '{' || c == '[') {
            // Tested before the push, so max_depth is the number of containers that may be open at
            // once: with 1, "[1]" is accepted and "[[1]]" is refused.
            if (int(stack.size()) >= max_depth_) return Fail("exceeded max depth");
            uint32_t i = Push(c == '{' ? Kind::Object : Kind::Array);
            stack.push_back(i);
            ++p_;
            SkipSpace();
            if (p_ == e_) return Eof();
            // The empty container is recognised only here, right after its opening bracket. A
            // comma leads to kValue or kKey, where a closing bracket is an error, and that is how
            // "[1,]" and a trailing comma in an object are refused.
            if (*p_ == (c == '{' ? '}' : ']')) {
              ++p_;
              Close(stack);
              state = kAfter;
            } else {
              state = c == '{' ? kKey : kValue;
            }
            continue;
          }
          if (auto st = Scalar(); !st) return st;
          state = kAfter;
          continue;
        }
        case kAfter: {
          SkipSpace();
          if (stack.empty()) {
            if (p_ != e_) return Bad(*p_, "after top-level value");
            return {};
          }
          if (p_ == e_) return Eof();
          char c = *p_;
          bool obj = doc_.tape_[stack.back()].kind == Kind::Object;
          if (c == ',') {
            ++p_;
            state = obj ? kKey : kValue;
            continue;
          }
          if (c == (obj ? '}' : ']')) {
            ++p_;
            // The state stays kAfter, since the closed container is itself a finished value of its
            // parent.
            Close(stack);
            continue;
          }
          return Bad(c, obj ? "after object key:value pair" : "after array element");
        }
        case kKey: {
          SkipSpace();
          if (p_ == e_) return Eof();
          if (*p_ != '"') return Bad(*p_, "looking for beginning of object key string");
          // Counts members as written, so a repeated key counts again.
          ++doc_.tape_[stack.back()].aux;
          // Pushes the key as a string token. Nothing else is pushed before the value, so the
          // value sits at the key's index plus one, which MemberIter and RawValue depend on.
          if (auto st = String(); !st) return st;
          SkipSpace();
          if (p_ == e_) return Eof();
          if (*p_ != ':') return Bad(*p_, "after object key");
          ++p_;
          state = kValue;
          continue;
        }
      }
    }
  }

 private:
  static std::unexpected<Error> Fail(std::string msg) { return std::unexpected<Error>(Error::New(std::move(msg))); }
  static std::unexpected<Error> Eof() { return Fail("unexpected end of JSON input"); }
  static std::unexpected<Error> Bad(char c, std::string_view context) {
    return Fail("invalid character " + QuoteChar(static_cast<unsigned char>(c)) + " " + std::string(context));
  }

  void SkipSpace() {
    while (p_ < e_ && IsSpace(*p_)) ++p_;
  }

  // The end and next fields are placeholders until Finish. Callers keep the returned index,
  // because a reference into the tape would not survive later pushes.
  uint32_t Push(Kind k) {
    Document::Tok t{};
    t.begin = uint32_t(p_ - b_);
    t.end = t.begin;
    t.next = 0;
    t.aux = 0;
    t.aux2 = 0;
    t.kind = k;
    doc_.tape_.push_back(t);
    return uint32_t(doc_.tape_.size() - 1);
  }

  // Must run after the last token inside this value has been pushed, as the tape's size then is
  // the index just past the subtree. In [1,[2],3] the inner array is token 2, its element is token
  // 3, and its next becomes 4, the token of the 3.
  void Finish(uint32_t i) {
    auto& t = doc_.tape_[i];
    t.end = uint32_t(p_ - b_);
    t.next = uint32_t(doc_.tape_.size());
  }

  void Close(std::vector<uint32_t>& stack) {
    Finish(stack.back());
    stack.pop_back();
  }

  Status Scalar() {
    char c = *p_;
    if (c == '"') return String();
    if (c == 't') return Literal("true", Kind::Bool);
    if (c == 'f') return Literal("false", Kind::Bool);
    if (c == 'n') return Literal("null", Kind::Null);
    if (c == '-' || (c >= '0' && c <= '9')) return Number();
    return Bad(c, "looking for beginning of value");
  }

  Status Literal(std::string_view word, Kind k) {
    uint32_t i = Push(k);
    ++p_;
    // Starts at 1 because Scalar has already matched the first letter.
    for (size_t j = 1; j < word.size(); ++j, ++p_) {
      if (p_ == e_) return Eof();
      if (*p_ != word[j])
        return Bad(*p_, "in literal " + std::string(word) + " (expecting " +
                            QuoteChar(static_cast<unsigned char>(word[j])) + ")");
    }
    Finish(i);
    return {};
  }

  static bool Digit(char c) { return c >= '0' && c <= '9'; }

  // Checks only the grammar and converts nothing; the digits stay in the text, so the precision is
  // left to whoever reads the number.
  Status Number() {
    uint32_t i = Push(Kind::Number);
    if (*p_ == '-') {
      ++p_;
      if (p_ == e_) return Eof();
      if (!Digit(*p_)) return Bad(*p_, "in numeric literal");
    }
    // A leading zero ends the integer part. In "012" the number is just 0, and the kAfter state
    // then refuses the 1.
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ < e_ && Digit(*p_)) ++p_;
    }
    if (p_ < e_ && *p_ == '.') {
      ++p_;
      if (p_ == e_) return Eof();
      if (!Digit(*p_)) return Bad(*p_, "in numeric literal");
      while (p_ < e_ && Digit(*p_)) ++p_;
    }
    if (p_ < e_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ == e_) return Eof();
      if (*p_ == '+' || *p_ == '-') {
        ++p_;
        if (p_ == e_) return Eof();
      }
      if (!Digit(*p_)) return Bad(*p_, "in numeric literal");
      while (p_ < e_ && Digit(*p_)) ++p_;
    }
    Finish(i);
    return {};
  }

  // Scans a string literal at p_ (on the opening quote). Text that needs no
  // change is referenced in place; anything else is decoded into the arena.
  Status String() {
    // Pushed while p_ is on the opening quote, so begin includes it; Node::Str adds one to skip
    // it.
    uint32_t i = Push(Kind::String);
    ++p_;
    const char* start = p_;
    bool plain = true;
    for (;;) {
      // Fast run over ordinary ASCII.
      while (p_ < e_) {
        unsigned char c = static_cast<unsigned char>(*p_);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++p_;
      }
      if (p_ == e_) return Eof();
      unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') break;
      if (c < 0x20) return Bad(char(c), "in string literal");
      if (c == '\\') {
        plain = false;
        // Escapes are only checked in this pass. Unescape reads them later without bounds or digit
        // checks, so whatever is accepted here must be complete.
        ++p_;
        if (p_ == e_) return Eof();
        char x = *p_;
        switch (x) {
          case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
            ++p_;
            break;
          case 'u':
            ++p_;
            for (int k = 0; k < 4; ++k, ++p_) {
              if (p_ == e_) return Eof();
              if (HexVal(*p_) < 0) return Bad(*p_, "in \\u hexadecimal character escape");
            }
            break;
          default:
            return Bad(x, "in string escape code");
        }
        continue;
      }
      // Non-ASCII: valid UTF-8 stays in place, anything else is replaced.
      int size;
      uint32_t r = DecodeRune(reinterpret_cast<const unsigned char*>(p_), reinterpret_cast<const unsigned char*>(e_), size);
      // One invalid byte is enough to send the whole string to the arena, since its replacement is
      // three bytes long and cannot be stored in place.
      if (r == kBadRune && size == 1) plain = false;
      p_ += size;
    }
    const char* stop = p_;
    ++p_;  // closing quote
    Finish(i);
    auto& t = doc_.tape_[i];
    if (plain) {
      t.aux = kRawText;
      t.aux2 = uint32_t(stop - start);
    } else {
      std::string& a = doc_.arena_;
      size_t off = a.size();
      // Appends to the arena shared by all strings of the document. The token keeps offset and
      // length, not a pointer, because the arena may reallocate.
      Unescape(start, stop, a);
      // Replacement characters can make decoded text longer than its source.
      if (a.size() >= kRawText) return Fail("json: text too large");
      t.aux = uint32_t(off);
      t.aux2 = uint32_t(a.size() - off);
    }
    return {};
  }

  static uint32_t Hex4(const char* p) {
    return uint32_t(HexVal(p[0]) << 12 | HexVal(p[1]) << 8 | HexVal(p[2]) << 4 | HexVal(p[3]));
  }

  // Decodes an already checked string body.
  static void Unescape(const char* p, const char* e, std::string& out) {
    while (p < e) {
      unsigned char c = static_cast<unsigned char>(*p);
      if (c == '\\') {
        char x = p[1];
        p += 2;
        switch (x) {
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          case 'u': {
            uint32_t r = Hex4(p);
            p += 4;
            if (r >= 0xD800 && r < 0xE000) {
              // A high surrogate followed by an escaped low one is a pair;
              // anything else is replaced and the next escape read alone.
              if (r < 0xDC00 && e - p >= 6 && p[0] == '\\' && p[1] == 'u') {
                uint32_t lo = Hex4(p + 2);
                if (lo >= 0xDC00 && lo < 0xE000) {
                  AppendRune(out, 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00));
                  p += 6;
                  break;
                }
              }
              r = kBadRune;
            }
            AppendRune(out, r);
            break;
          }
          default: out += x; break;  // " \ /
        }
        continue;
      }
      if (c < 0x80) {
        out += char(c);
        ++p;
        continue;
      }
      int size;
      uint32_t r = DecodeRune(reinterpret_cast<const unsigned char*>(p), reinterpret_cast<const unsigned char*>(e), size);
      if (r == kBadRune && size == 1) AppendRune(out, kBadRune);
      else out.append(p, size_t(size));
      p += size;
    }
  }

  Document& doc_;
  int max_depth_;
  // Start, cursor and end of the scan. They point into the document's own text, which must not
  // change while Run is working.
  const char* b_ = nullptr;
  const char* p_ = nullptr;
  const char* e_ = nullptr;
};

// A Node keeps a pointer to its Document, so nodes taken before a move still refer to the object
// that was moved from.
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

Result<Document> Document::Parse(std::string_view text, ParseOptions opts) {
  if (text.size() >= kRawText) return std::unexpected<Error>(Error::New("json: text too large"));
  Document d;
  // The text is copied first, so the caller's buffer may go away. Tokens hold offsets into this
  // copy, which keeps them valid when the document is moved out, even if a short string changes
  // its address.
  d.text_.assign(text);
  Parser p(d, opts.max_depth);
  if (auto st = p.Run(); !st) return std::unexpected<Error>(st.error());
  return d;
}

// Reuses the document's buffers. Nodes and string views taken earlier become invalid, and text
// must not point into this document, because the old contents are cleared before the new text is
// copied.
Status Document::Reparse(std::string_view text, ParseOptions opts) {
  text_.clear();
  tape_.clear();
  arena_.clear();
  if (text.size() >= kRawText) return std::unexpected<Error>(Error::New("json: text too large"));
  text_.assign(text);
  Parser p(*this, opts.max_depth);
  if (auto st = p.Run(); !st) {
    // Removes the tokens of the part read before the error, so a failed document does not offer
    // half a tree; no token index is valid then.
    tape_.clear();
    return std::unexpected<Error>(st.error());
  }
  return {};
}

namespace {

// Walks the grammar the parser accepts without building a document: the log
// checks every line it appends, and a line can hold a whole song.
class Checker {
 public:
  explicit Checker(std::string_view t) : p_(t.data()), e_(t.data() + t.size()) {}

  // Follows the same states as Parser::Run and uses the default depth limit. A change to the
  // grammar in one must be made in the other, or Valid would disagree with Parse.
  bool Run() {
    const int max_depth = ParseOptions{}.max_depth;
    std::string stack;  // '{' or '[' per open container
    enum { kValue, kAfter, kKey } state = kValue;
    for (;;) {
      // Serves all three states; only the places that look further ahead within a state skip space
      // again.
      SkipSpace();
      switch (state) {
        case kValue: {
          if (p_ == e_) return false;
          char c = *p_;
          if (c == '{' || c == '[') {
            if (int(stack.size()) >= max_depth) return false;
            stack.push_back(c);
            ++p_;
            SkipSpace();
            if (p_ == e_) return false;
            if (*p_ == (c == '{' ? '}' : ']')) {
              ++p_;
              stack.pop_back();
              state = kAfter;
            } else {
              state = c == '{' ? kKey : kValue;
            }
            continue;
          }
          if (!Scalar()) return false;
          state = kAfter;
          continue;
        }
        case kAfter: {
          if (stack.empty()) return p_ == e_;
          if (p_ == e_) return false;
          bool obj = stack.back() == '{';
          if (*p_ == ',') {
            ++p_;
            state = obj ? kKey : kValue;
            continue;
          }
          if (*p_ != (obj ? '}' : ']')) return false;
          ++p_;
          stack.pop_back();
          continue;
        }
        case kKey: {
          if (p_ == e_ || *p_ != '"' || !String()) return false;
          SkipSpace();
          if (p_ == e_ || *p_ != ':') return false;
          ++p_;
          state = kValue;
          continue;
        }
      }
    }
  }

 private:
  void SkipSpace() {
    while (p_ < e_ && IsSpace(*p_)) ++p_;
  }

  static bool Digit(char c) { return c >= '0' && c <= '9'; }

  bool Scalar() {
    switch (*p_) {
      case '"': return String();
      case 't': return Word("true");
      case 'f': return Word("false");
      case 'n': return Word("null");
      // Takes whatever is left: Number refuses a byte that is neither a digit nor a minus followed
      // by one.
      default: return Number();
    }
  }

  // Compares the length first so the view stays inside the text. Trailing letters, as in "nullx",
  // are refused by the next kAfter step.
  bool Word(std::string_view w) {
    if (size_t(e_ - p_) < w.size() || std::string_view(p_, w.size()) != w) return false;
    p_ += w.size();
    return true;
  }

  bool Digits() {
    if (p_ == e_ || !Digit(*p_)) return false;
    while (p_ < e_ && Digit(*p_)) ++p_;
    return true;
  }

  bool Number() {
    // Reading *p_ needs no check here, since the caller has seen that a byte is left; after the
    // minus the end must be tested again, so a lone "-" is refused.
    if (*p_ == '-') ++p_;
    if (p_ == e_ || !Digit(*p_)) return false;
    if (*p_ == '0') ++p_;
    else Digits();
    if (p_ < e_ && *p_ == '.') {
      ++p_;
      if (!Digits()) return false;
    }
    if (p_ < e_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < e_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!Digits()) return false;
    }
    return true;
  }

  // Invalid UTF-8 is no error: the parser replaces it, so only control
  // characters and broken escapes refuse a string.
  bool String() {
    ++p_;
    for (;;) {
      while (p_ < e_) {
        unsigned char c = static_cast<unsigned char>(*p_);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++p_;
      }
      if (p_ == e_) return false;
      unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      ++p_;  // backslash
      if (p_ == e_) return false;
      switch (*p_) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
          ++p_;
          break;
        case 'u':
          ++p_;
          for (int k = 0; k < 4; ++k, ++p_)
            if (p_ == e_ || HexVal(*p_) < 0) return false;
          break;
        default:
          return false;
      }
    }
  }

  const char* p_;
  const char* e_;
};

}  // namespace

bool Valid(std::string_view text) {
  // Replacement characters can make a decoded text up to three times longer
  // than its source; near the parser's size limit only the parser can tell.
  if (text.size() >= kRawText / 3) return Document::Parse(text).has_value();
  return Checker(text).Run();
}

// ---------------------------------------------------------------------------
// Node

Kind Node::kind() const { return doc_ ? doc_->tape_[i_].kind : Kind::Null; }

// Gives the source text unchanged: quotes and escapes for a string, everything up to the closing
// bracket for a container. A Node without a document behaves as null throughout, with empty text
// and size 0.
std::string_view Node::Raw() const {
  if (!doc_) return {};
  const auto& t = doc_->tape_[i_];
  return std::string_view(doc_->text_).substr(t.begin, t.end - t.begin);
}

// The token does not store the value; the first letter of the literal tells true from false.
bool Node::Bool() const { return doc_ && doc_->tape_[i_].kind == Kind::Bool && doc_->text_[doc_->tape_[i_].begin] == 't'; }

// The view points into the document, so it lasts only until that is destroyed or parsed again. A
// node of another kind also gives an empty view, so check kind() where "" matters.
std::string_view Node::Str() const {
  if (!doc_) return {};
  const auto& t = doc_->tape_[i_];
  if (t.kind != Kind::String) return {};
  if (t.aux == kRawText) return std::string_view(doc_->text_).substr(t.begin + 1, t.aux2);
  return std::string_view(doc_->arena_).substr(t.aux, t.aux2);
}

size_t Node::Size() const {
  if (!doc_) return 0;
  const auto& t = doc_->tape_[i_];
  // The kind must be tested, because for strings the same field holds an arena offset or the
  // in-place mark.
  return t.kind == Kind::Array || t.kind == Kind::Object ? t.aux : 0;
}

Node::ElementIter& Node::ElementIter::operator++() {
  // Jumps over the whole subtree of the current element, so nested values are not visited.
  i_ = doc_->tape_[i_].next;
  return *this;
}

Node::Elements Node::Items() const {
  if (!IsArray()) return {ElementIter(doc_, 0), ElementIter(doc_, 0)};
  // The first element follows the array's own token. For an empty array next is i_ + 1, so begin
  // equals end and the loop does not run.
  return {ElementIter(doc_, i_ + 1), ElementIter(doc_, doc_->tape_[i_].next)};
}

Node::Member Node::MemberIter::operator*() const { return Member{Node(doc_, i_), Node(doc_, i_ + 1)}; }

Node::MemberIter& Node::MemberIter::operator++() {
  // Takes next from the value, since the key's own next would lead to the value and not to the
  // following member.
  i_ = doc_->tape_[i_ + 1].next;
  return *this;
}

Node::MemberRange Node::Members() const {
  if (!IsObject()) return {MemberIter(doc_, 0), MemberIter(doc_, 0)};
  return {MemberIter(doc_, i_ + 1), MemberIter(doc_, doc_->tape_[i_].next)};
}

// Scans the members on each call and does not stop at a match, so the last of several equal keys
// wins. A missing key gives a Node without a document, whose kind is Null just like an explicit
// null.
Node Node::Get(std::string_view key) const {
  Node found;
  for (auto m : Members())
    if (m.key.Str() == key) found = m.value;
  return found;
}

// ---------------------------------------------------------------------------
// Writing

namespace {
const char kHexDigits[] = "0123456789abcdef";

// Bytes below 0x80 that are written as they are.
struct SafeTable {
  bool safe[128];
  constexpr SafeTable() : safe() {
    for (int c = 0x20; c < 0x80; ++c) safe[c] = true;
    safe[int('"')] = safe[int('\\')] = safe[int('<')] = safe[int('>')] = safe[int('&')] = false;
  }
};
constexpr SafeTable kSafe;
}  // namespace

void AppendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  auto p = reinterpret_cast<const unsigned char*>(s.data());
  auto e = p + s.size();
  // Marks the first byte not yet copied. Unchanged bytes are appended in one piece when an escape
  // or the end is reached, so run must be moved past each escaped character or that would appear
  // twice.
  auto run = p;
  while (p < e) {
    unsigned char c = *p;
    if (c < 0x80) {
      if (kSafe.safe[c]) {
        ++p;
        continue;
      }
      out.append(reinterpret_cast<const char*>(run), size_t(p - run));
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out += kHexDigits[c >> 4];
          out += kHexDigits[c & 15];
      }
      run = ++p;
      continue;
    }
    int size;
    uint32_t r = DecodeRune(p, e, size);
    // U+2028 and U+2029 are valid in JSON but count as line ends in JavaScript, so they are
    // escaped. A real U+FFFD has size 3 and is copied as it is.
    if ((r == kBadRune && size == 1) || r == 0x2028 || r == 0x2029) {
      out.append(reinterpret_cast<const char*>(run), size_t(p - run));
      out += r == 0x2028 ? "\\u2028" : r == 0x2029 ? "\\u2029" : "\\ufffd";
      p += size;
      run = p;
      continue;
    }
    p += size;
  }
  out.append(reinterpret_cast<const char*>(run), size_t(p - run));
  out.push_back('"');
}

namespace {
template <class F>
bool AppendFloat(std::string& out, F v, bool use_exp) {
  // Large enough because fixed notation is used only for zero and magnitudes from 1e-6 up to 1e21,
  // and to_chars without a precision writes the shortest digits that read back.
  char buf[64];
  std::to_chars_result r = use_exp ? std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific)
                                   : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  size_t n = size_t(r.ptr - buf);
  // "1e-07" becomes "1e-7"; positive exponents keep their sign and digits.
  if (use_exp && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out.append(buf, n);
  return true;
}
}  // namespace

bool AppendFloat64(std::string& out, double v) {
  if (!std::isfinite(v)) return false;
  double a = std::fabs(v);
  // Zero is below 1e-6 too, so without the first test it would be written as 0e+00.
  return AppendFloat(out, v, a != 0 && (a < 1e-6 || a >= 1e21));
}

bool AppendFloat32(std::string& out, float v) {
  if (!std::isfinite(v)) return false;
  float a = std::fabs(v);
  // The limits are floats on purpose: 1e-6f widened to double is slightly below 1e-6 and would
  // switch to exponent form against a double limit.
  return AppendFloat(out, v, a != 0 && (a < 1e-6f || a >= 1e21f));
}

void Writer::Newline(size_t depth) {
  out_.push_back('\n');
  out_.append(depth * size_t(indent_), ' ');
}

// Runs before each value is written. It puts a comma after an earlier sibling and starts a new
// line when indenting; the top of stack_ says whether the innermost container already has an item.
// After a key it does nothing, because Key has already written the separator.
void Writer::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  if (stack_.back()) out_.push_back(',');
  stack_.back() = true;
  if (indent_) Newline(stack_.size());
}

void Writer::Key(std::string_view key) {
  if (!stack_.empty()) {
    if (stack_.back()) out_.push_back(',');
    stack_.back() = true;
    if (indent_) Newline(stack_.size());
  }
  AppendQuoted(out_, key);
  out_.push_back(':');
  if (indent_) out_.push_back(' ');
  // Tells the next BeforeValue that it completes this member, so it must write neither a comma nor
  // a line break.
  after_key_ = true;
}

void Writer::BeginObject() {
  // Comes before the push, so that the comma and indentation belong to the enclosing container and
  // not to the new one.
  BeforeValue();
  out_.push_back('{');
  stack_.push_back(false);
}

void Writer::EndObject() {
  // Read before the pop. An empty object stays "{}", while one with members gets its closing brace
  // on a line of its own at the parent's depth.
  bool had = !stack_.empty() && stack_.back();
  if (!stack_.empty()) stack_.pop_back();
  if (had && indent_) Newline(stack_.size());
  out_.push_back('}');
}

void Writer::BeginArray() {
  BeforeValue();
  out_.push_back('[');
  stack_.push_back(false);
}

void Writer::EndArray() {
  bool had = !stack_.empty() && stack_.back();
  if (!stack_.empty()) stack_.pop_back();
  if (had && indent_) Newline(stack_.size());
  out_.push_back(']');
}

void Writer::Null() {
  BeforeValue();
  out_ += "null";
}

void Writer::Bool(bool v) {
  BeforeValue();
  out_ += v ? "true" : "false";
}

void Writer::Int(int64_t v) {
  BeforeValue();
  // The longest results, the smallest int64 and the largest uint64, both take 20 characters.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::Uint(uint64_t v) {
  BeforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

namespace {
std::string nonFiniteName(double v) { return std::isnan(v) ? "NaN" : v > 0 ? "+Inf" : "-Inf"; }
}  // namespace

void Writer::Double(double v) {
  BeforeValue();
  if (!AppendFloat64(out_, v)) {
    SetError(Error::New("json: unsupported value: " + nonFiniteName(v)));
    // Something must stand in the value's place to keep the output well formed, so null is
    // written; only status() reveals that the number was refused.
    out_ += "null";
  }
}

void Writer::Float(float v) {
  BeforeValue();
  if (!AppendFloat32(out_, v)) {
    SetError(Error::New("json: unsupported value: " + nonFiniteName(v)));
    out_ += "null";
  }
}

void Writer::String(std::string_view v) {
  BeforeValue();
  AppendQuoted(out_, v);
}

// Checks and escapes nothing and does not indent: json must already be one complete value.
// RawValue is the checked way.
void Writer::Verbatim(std::string_view json) {
  BeforeValue();
  out_.append(json);
}

namespace {
// Copies a string literal from valid JSON text, applying the HTML-safe
// escapes and leaving every other byte and escape as written.
void AppendLiteralHTMLSafe(std::string& out, std::string_view lit) {
  // Works byte by byte because the literal comes from valid JSON: a backslash cannot stand before
  // <, > or &, so no existing escape is broken by the replacement.
  size_t run = 0;
  for (size_t i = 0; i < lit.size(); ++i) {
    char c = lit[i];
    const char* rep = nullptr;
    size_t skip = 1;
    if (c == '<') rep = "\\u003c";
    else if (c == '>') rep = "\\u003e";
    else if (c == '&') rep = "\\u0026";
    else if (c == '\xE2' && i + 2 < lit.size() && lit[i + 1] == '\x80' && (lit[i + 2] == '\xA8' || lit[i + 2] == '\xA9')) {
      rep = lit[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      skip = 3;
    }
    if (!rep) continue;
    out.append(lit.substr(run, i - run));
    out += rep;
    // The loop adds one itself, so a three-byte character moves i by two here and by one there.
    i += skip - 1;
    run = i + 1;
  }
  out.append(lit.substr(run));
}
}  // namespace

// Parses the text and writes it again with this writer's layout, so the original spacing is lost
// while literals keep their spelling. Empty input gives null without an error; invalid input gives
// null and records one.
void Writer::RawValue(std::string_view raw) {
  if (raw.empty()) {
    Null();
    return;
  }
  auto doc = Document::Parse(raw);
  if (!doc) {
    SetError(Error::New("json: invalid raw value: " + doc.error().message()));
    Null();
    return;
  }
  // Walk the tape in order; containers close when the walk reaches their end.
  const auto& tape = doc->tape_;
  std::string_view text = doc->Text();
  // A container being copied. Its next is the tape index at which it ends, and expect_key
  // alternates in objects, where keys and values follow each other on the tape.
  struct Open {
    uint32_t next;
    bool object;
    bool expect_key;
  };
  std::vector<Open> open;
  uint32_t n = uint32_t(tape.size());
  for (uint32_t i = 0; i < n; ++i) {
    const auto& t = tape[i];
    if (!open.empty() && open.back().object) {
      if (open.back().expect_key) {
        // Keys are strings; reuse Key() for the layout, then restore the literal's escapes.
        if (!stack_.empty()) {
          if (stack_.back()) out_.push_back(',');
          stack_.back() = true;
          if (indent_) Newline(stack_.size());
        }
        AppendLiteralHTMLSafe(out_, text.substr(t.begin, t.end - t.begin));
        out_.push_back(':');
        if (indent_) out_.push_back(' ');
        after_key_ = true;
        open.back().expect_key = false;
        continue;
      }
      // Set before the value is written, so that the parent is ready for a key once a nested
      // container has closed.
      open.back().expect_key = true;
    }
    switch (t.kind) {
      case Kind::Object:
        BeginObject();
        open.push_back({t.next, true, true});
        break;
      case Kind::Array:
        BeginArray();
        open.push_back({t.next, false, false});
        break;
      case Kind::String:
        BeforeValue();
        AppendLiteralHTMLSafe(out_, text.substr(t.begin, t.end - t.begin));
        break;
      default:
        BeforeValue();
        // Numbers are copied as text, so 1.0 or an integer too long for a double comes out
        // unchanged.
        out_.append(text.substr(t.begin, t.end - t.begin));
        break;
    }
    // A loop, since several containers can end at one token: in [[1]] both have next 3 and close
    // after token 2. An empty container closes right after it was opened.
    while (!open.empty() && open.back().next == i + 1) {
      if (open.back().object) EndObject();
      else EndArray();
      open.pop_back();
    }
  }
}

void Writer::SetError(Error e) {
  // Keeps the first error only; later ones do not replace it.
  if (!err_) err_.emplace(std::move(e));
}

Status Writer::status() const {
  if (err_) return std::unexpected<Error>(*err_);
  return {};
}

// ---------------------------------------------------------------------------
// Binding support

Error Decoder::TypeErrorValue(std::string_view what, std::string_view type_name) const {
  std::string m = "json: cannot unmarshal ";
  m += what;
  if (path_.empty()) {
    m += " into a value of type ";
  } else {
    m += " into field ";
    // Joins the steps into a path: field a, index 2 and field b give a[2].b, and a map key x is
    // written as ["x"]. The test of i avoids a leading dot.
    for (size_t i = 0; i < path_.size(); ++i) {
      const Step& s = path_[i];
      switch (s.kind) {
        case Step::Field:
          if (i) m += '.';
          m += s.key;
          break;
        case Step::Index: m += '[' + std::to_string(s.index) + ']'; break;
        case Step::Key: m += '[' + Quote(s.key) + ']'; break;
      }
    }
    m += " of type ";
  }
  m += type_name;
  return Error::New(std::move(m));
}

std::unexpected<Error> Decoder::TypeError(Node n, std::string_view type_name) const {
  std::string_view what;
  switch (n.kind()) {
    case Kind::Null: what = "null"; break;
    case Kind::Bool: what = "boolean"; break;
    case Kind::Number: what = "number"; break;
    case Kind::String: what = "string"; break;
    case Kind::Array: what = "array"; break;
    case Kind::Object: what = "object"; break;
  }
  return std::unexpected<Error>(TypeErrorValue(what, type_name));
}

std::unexpected<Error> Decoder::NumberError(Node n, std::string_view type_name) const {
  return std::unexpected<Error>(TypeErrorValue("number " + std::string(n.NumberText()), type_name));
}

Error UnknownFieldError(std::string_view key) { return Error::New("json: unknown field " + Quote(key)); }

namespace detail {

namespace {
// Folds ASCII letters only; other bytes must be equal.
bool FoldEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x == y) continue;
    if (x >= 'A' && x <= 'Z') x = x - 'A' + 'a';
    if (y >= 'A' && y <= 'Z') y = y - 'A' + 'a';
    if (x != y) return false;
  }
  return true;
}
}  // namespace

int FieldIndex::Find(std::string_view key, int hint) const {
  int n = int(keys.size());
  // Members often arrive in field order, so a good hint avoids the search. Any int may be passed,
  // as one out of range is ignored.
  if (hint >= 0 && hint < n && keys[size_t(hint)] == key) return hint;
  // The exact pass is finished before the case-insensitive one starts, so a key "ID" finds the
  // field "ID" even when "id" comes earlier in the list.
  for (int i = 0; i < n; ++i)
    if (keys[size_t(i)] == key) return i;
  for (int i = 0; i < n; ++i)
    if (FoldEqual(keys[size_t(i)], key)) return i;
  return -1;
}

namespace {
// On a range error, tells an overflow (refused, as Go does) from an
// underflow (read as zero, as Go does) by the decimal exponent of the
// literal's first significant digit.
bool Underflows(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && s[i] == '-') ++i;
  long exp10 = 0;
  bool seen = false;
  long int_digits = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    if (s[i] != '0') seen = true;
    if (seen) ++int_digits;
  }
  // With this position the value is 0.ddd times 10 to the power lead: 3 for 123, and -3 for
  // 0.00012.
  long lead = int_digits;  // position of the first significant digit
  if (!seen && i < s.size() && s[i] == '.') {
    ++i;
    long zeros = 0;
    for (; i < s.size() && s[i] == '0'; ++i) ++zeros;
    lead = -zeros;
  }
  size_t epos = s.find_first_of("eE");
  if (epos != std::string_view::npos) {
    long e = 0;
    size_t j = epos + 1;
    bool neg = false;
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) neg = s[j++] == '-';
    for (; j < s.size(); ++j) {
      e = e * 10 + (s[j] - '0');
      // Stops before a very long exponent can overflow, even where long has 32 bits.
      if (e > 100000000) break;
    }
    exp10 = neg ? -e : e;
  }
  // 1e-400 gives 1 - 400 = -399 and counts as underflow; 1e400 gives 401 and does not.
  return lead + exp10 <= 0;
}
template <class F>
bool ParseFloatT(std::string_view s, F& out) {
  const char* b = s.data();
  const char* e = b + s.size();
  F v{};
  auto r = std::from_chars(b, e, v);
  // The whole text must be used. On a range error from_chars still points past the number, so this
  // test may come first.
  if (r.ptr != e) return false;
  if (r.ec == std::errc::result_out_of_range) {
    if (!Underflows(s)) return false;
    // The result has to be set here because from_chars leaves v unchanged on a range error; the
    // sign of a tiny negative number is kept as -0.
    out = (!s.empty() && s[0] == '-') ? -F(0) : F(0);
    return true;
  }
  // from_chars also accepts words such as inf and nan, which the finite test refuses.
  if (r.ec != std::errc() || !std::isfinite(v)) return false;
  out = v;
  return true;
}
}  // namespace

bool ParseFloat64(std::string_view s, double& out) { return ParseFloatT(s, out); }
bool ParseFloat32(std::string_view s, float& out) { return ParseFloatT(s, out); }

}  // namespace detail

void Codec<Any>::Encode(Writer& w, const Any& v) {
  // The cases follow the order of the alternatives in the variant, so reordering those would
  // change what is written here.
  switch (v.v.index()) {
    case 0: w.Null(); break;
    case 1: w.Bool(std::get<bool>(v.v)); break;
    case 2: w.Double(std::get<double>(v.v)); break;
    case 3: w.String(std::get<std::string>(v.v)); break;
    case 4:
      w.BeginArray();
      for (const auto& e : std::get<Any::Array>(v.v)) Encode(w, e);
      w.EndArray();
      break;
    case 5:
      w.BeginObject();
      for (const auto& [k, e] : std::get<Any::Object>(v.v)) {
        w.Key(k);
        Encode(w, e);
      }
      w.EndObject();
      break;
  }
}

Status Codec<Any>::Decode(Node n, Any& v, Decoder& d) {
  switch (n.kind()) {
    case Kind::Null: v.v = nullptr; return {};
    case Kind::Bool: v.v = n.Bool(); return {};
    case Kind::Number: {
      double x;
      // Integers become doubles too, so those beyond 2^53 may lose digits; a literal such as 1e999
      // is an error.
      if (!detail::ParseFloat64(n.NumberText(), x)) return d.NumberError(n, "number");
      v.v = x;
      return {};
    }
    case Kind::String: v.v = std::string(n.Str()); return {};
    case Kind::Array: {
      // Built aside and moved into v at the end, so a failing element leaves v as it was.
      Any::Array a;
      a.reserve(n.Size());
      for (Node e : n.Items()) {
        a.emplace_back();
        auto frame = d.EnterIndex(a.size() - 1);
        auto st = Decode(e, a.back(), d);
        // Done before the status is checked, so the path is restored on failure too; the error
        // text was already built with the full path.
        d.Leave(frame);
        if (!st) return st;
      }
      v.v = std::move(a);
      return {};
    }
    case Kind::Object: {
      Any::Object o;
      for (auto m : n.Members()) {
        Any e;
        auto frame = d.EnterKey(m.key.Str());
        auto st = Decode(m.value, e, d);
        d.Leave(frame);
        if (!st) return st;
        // A repeated key replaces the earlier value, the same rule as in Node::Get.
        o.insert_or_assign(std::string(m.key.Str()), std::move(e));
      }
      v.v = std::move(o);
      return {};
    }
  }
  return {};
}

}  // namespace marbulon::base::json
