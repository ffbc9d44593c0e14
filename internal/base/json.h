// JSON for the whole program: a reader that refuses malformed text of any
// size, a binding layer that maps records to objects through one field table
// per record, and a writer whose bytes are the wire format (record keys in
// field order, map keys sorted by bytes, HTML-safe escapes, shortest floats,
// two-space indented or compact).
//
// Reader and binding follow the rules of the Go encoding/json package that
// the files and peers were written with: an integer field takes only a whole
// literal in range ("1.0", "1e3" and "9223372036854775808" are refused),
// null leaves a field as it was (a list, map or optional becomes absent),
// a key matches its field by exact name first and otherwise ignoring ASCII
// letter case, and the later of two equal keys counts. Error texts keep
// that package's prefixes but name the field path and JSON kind ("json:
// unknown field \"x\"", "json: cannot unmarshal number 1.0 into field
// notes[3].tick of type integer"). Only ASCII letters are folded; Go also
// folds the Kelvin sign and the long s, which no key of ours contains.
//
// Usage (one table per record, found by argument-dependent lookup; it may be
// declared in a header and defined in one .cpp, since the table's type does
// not depend on the fields):
//
//   struct BendPoint { int64_t t = 0; double d = 0; };
//   struct Note {
//     int64_t tick = 0, dur = 0;
//     int32_t pitch = 0, vel = 0;
//     std::optional<std::vector<BendPoint>> bend;  // absent apart from []
//   };
//
//   const json::Record<BendPoint>& JsonRecord(const BendPoint*) {
//     static const json::Record<BendPoint> r("project.BendPoint", {
//         json::F<&BendPoint::t>("t"),
//         json::F<&BendPoint::d>("d"),
//     });
//     return r;
//   }
//   const json::Record<Note>& JsonRecord(const Note*) {
//     static const json::Record<Note> r("project.Note", {
//         json::F<&Note::tick>("tick"),
//         json::F<&Note::dur>("dur"),
//         json::F<&Note::pitch>("pitch"),
//         json::F<&Note::vel>("vel"),
//         json::F<&Note::bend>("bend", json::OmitEmpty),
//     });
//     return r;
//   }
//
//   Result<std::string> text = json::MarshalIndent(note);   // "{\n  \"tick\": 0, ..."
//   Note back;
//   Status st = json::Unmarshal(*text, back, json::Strict);  // unknown keys refused
//
// Omission rules per field: json::Always (default; an absent optional or
// list is written as null), json::OmitEmpty (Go's omitempty: 0, false, "",
// empty or absent list/map, absent optional; a record is never empty),
// json::OmitAbsent (left out only when the optional is absent), or a
// predicate on the member: json::F<&Track::plugin>("plugin",
// +[](const PluginRef& p) { return p.name.empty(); }).
//
// Supported member types: std::string, bool, every signed and unsigned
// integer type, double (written as float64), float (written as float32),
// std::optional<T>, std::vector<T>, std::optional<std::vector<T>> (absent,
// null and [] kept apart), std::map<std::string, T> (optionally inside
// std::optional), std::array<T, N> (extra elements dropped, missing ones
// left as they were), records with a JsonRecord table, json::Raw (the exact
// bytes of a sub-value, decoded later), json::Any (any JSON value, numbers as
// double, objects as sorted maps) and every type with a json::Codec
// specialization (the custom hook, e.g. for enums written as text):
//
//   template <> struct json::Codec<Role> {
//     static std::string TypeName() { return "string"; }
//     static void Encode(json::Writer& w, const Role& v) { w.String(RoleName(v)); }
//     static Status Decode(json::Node n, Role& v, json::Decoder& d) {
//       if (n.IsNull()) return {};
//       if (!n.IsString()) return d.TypeError(n, TypeName());
//       v = RoleFromName(n.Str());
//       return {};
//     }
//     static bool Empty(const Role& v) { return v == Role{}; }  // for OmitEmpty
//   };
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "internal/base/error.h"

namespace marbulon::base::json {

// ---------------------------------------------------------------------------
// Reading

enum class Kind : uint8_t { Null, Bool, Number, String, Array, Object };

struct ParseOptions {
  // Deepest nesting of arrays and objects accepted. Go allows 10000; generic
  // trees (Any) are walked recursively, so we stop well before the stack
  // could run out on a worker thread. No document of ours comes close.
  int max_depth = 1000;
};

class Document;

// A handle to one value inside a parsed Document; cheap to copy, valid while
// the Document lives.
class Node {
 public:
  Node() = default;

  Kind kind() const;
  bool IsNull() const { return kind() == Kind::Null; }
  bool IsBool() const { return kind() == Kind::Bool; }
  bool IsNumber() const { return kind() == Kind::Number; }
  bool IsString() const { return kind() == Kind::String; }
  bool IsArray() const { return kind() == Kind::Array; }
  bool IsObject() const { return kind() == Kind::Object; }

  // The exact bytes of the value in the source text.
  std::string_view Raw() const;
  // Bool: its value.
  bool Bool() const;
  // Number: the literal as written ("1.0", "-3e7").
  std::string_view NumberText() const { return Raw(); }
  // String: the decoded text; invalid UTF-8 and lone surrogates are U+FFFD.
  std::string_view Str() const;
  // Array or object: number of elements or members (0 otherwise).
  size_t Size() const;

  // Iteration over an array's elements.
  class ElementIter {
   public:
    Node operator*() const { return Node(doc_, i_); }
    ElementIter& operator++();
    bool operator!=(const ElementIter& o) const { return i_ != o.i_; }
   private:
    friend class Node;
    ElementIter(const Document* d, uint32_t i) : doc_(d), i_(i) {}
    const Document* doc_;
    uint32_t i_;
  };
  struct Elements {
    ElementIter b, e;
    ElementIter begin() const { return b; }
    ElementIter end() const { return e; }
  };
  Elements Items() const;  // empty unless an array

  // Iteration over an object's members in text order (duplicates included).
  struct Member;  // {key (a String node), value}
  class MemberIter {
   public:
    Member operator*() const;
    MemberIter& operator++();
    bool operator!=(const MemberIter& o) const { return i_ != o.i_; }
   private:
    friend class Node;
    MemberIter(const Document* d, uint32_t i) : doc_(d), i_(i) {}
    const Document* doc_;
    uint32_t i_;
  };
  struct MemberRange {
    MemberIter b, e;
    MemberIter begin() const { return b; }
    MemberIter end() const { return e; }
  };
  MemberRange Members() const;  // empty unless an object

  // The value of the last member whose key is exactly `key` (the later of
  // two equal keys counts), or a default Node (valid() false).
  Node Get(std::string_view key) const;
  bool valid() const { return doc_ != nullptr; }

 private:
  friend class Document;
  Node(const Document* d, uint32_t i) : doc_(d), i_(i) {}
  const Document* doc_ = nullptr;
  uint32_t i_ = 0;
};

struct Node::Member {
  Node key;  // a String node
  Node value;
};

// A parsed text. The text is copied in, so the Document is self-contained.
// Any malformed input (truncated, trailing non-space, bad escapes, control
// characters in strings, nesting deeper than max_depth, 4 GiB or more) is
// refused with Go's syntax error texts, e.g. "unexpected end of JSON input",
// "invalid character '}' looking for beginning of value", "invalid
// character 'x' after top-level value", "exceeded max depth".
class Document {
 public:
  static Result<Document> Parse(std::string_view text, ParseOptions opts = {});
  // Parses another text into this document, keeping its buffers: for a
  // reader of many small texts in a row. Nodes of the previous text become
  // invalid; after a failure nothing of it may be read until it parses again.
  Status Reparse(std::string_view text, ParseOptions opts = {});

  Node Root() const { return Node(this, 0); }
  std::string_view Text() const { return text_; }

  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;
  ~Document();

  struct Tok {
    uint32_t begin;  // source span of the value
    uint32_t end;
    uint32_t next;   // tape index just past this value (and its children)
    uint32_t aux;    // containers: element/member count; strings: arena offset of the decoded text, or ~0 when the source bytes are the text
    uint32_t aux2;   // strings: decoded length
    Kind kind;
  };

 private:
  friend class Node;
  friend class Parser;
  friend class Writer;
  Document() = default;
  std::string text_;
  std::vector<Tok> tape_;
  std::string arena_;
};

// True when `text` is exactly one JSON value with only white space around it.
bool Valid(std::string_view text);

// ---------------------------------------------------------------------------
// Writing

// Appends the JSON string literal of s: \" \\ \n \r \t \b \f escaped, other
// control characters as \u00xx, "<" ">" "&" as \u003c \u003e \u0026, U+2028
// and U+2029 as \u2028 \u2029, invalid UTF-8 bytes as \ufffd.
void AppendQuoted(std::string& out, std::string_view s);

// Appends the shortest decimal form that reads back to v: fixed notation,
// exponent form below 1e-6 and from 1e21 in magnitude ("1e-7", "1e+21"),
// "-0" for negative zero. False (nothing appended) for NaN and infinities.
bool AppendFloat64(std::string& out, double v);
// The same for a 32-bit float: shortest digits that read back as that float.
bool AppendFloat32(std::string& out, float v);

// Streams one JSON value. indent == 0 gives the compact form; indent == 2
// gives Go's MarshalIndent(v, "", "  ") layout: one member or element per
// line, "key": value, empty arrays and objects as [] and {}, no final
// newline. The first failure (a non-finite float, a malformed raw value) is
// kept and reported by status(); writing continues harmlessly.
class Writer {
 public:
  explicit Writer(std::string& out, int indent = 0) : out_(out), indent_(indent) {}

  void BeginObject();
  void Key(std::string_view key);  // inside an object, before each value
  void EndObject();
  void BeginArray();
  void EndArray();

  void Null();
  void Bool(bool v);
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Double(double v);  // float64 form; NaN/Inf fail with "json: unsupported value: NaN"
  void Float(float v);    // float32 form
  void String(std::string_view v);
  // A complete JSON text written in place (compacted, re-indented, with the
  // HTML-safe escapes applied inside strings); empty raw text writes null.
  void RawValue(std::string_view raw);
  // A value this writer's own form already holds (compact JSON that a
  // Writer wrote), appended as it is, without a check.
  void Verbatim(std::string_view json);

  void SetError(Error e);
  bool ok() const { return !err_.has_value(); }
  Status status() const;
  std::string& out() { return out_; }

 private:
  void BeforeValue();
  void Newline(size_t depth);
  std::string& out_;
  int indent_;
  // One entry per open container: true once it holds an element.
  std::vector<bool> stack_;
  bool after_key_ = false;
  std::optional<Error> err_;
};

// ---------------------------------------------------------------------------
// Binding

enum class Mode : uint8_t { Lenient, Strict };
inline constexpr Mode Lenient = Mode::Lenient;  // unknown keys ignored
inline constexpr Mode Strict = Mode::Strict;    // unknown keys at any depth refused

// Decoding state: the mode and the place in the tree for error texts.
class Decoder {
 public:
  explicit Decoder(Mode mode) : mode_(mode) {}
  Mode mode() const { return mode_; }
  bool strict() const { return mode_ == Mode::Strict; }

  // "json: cannot unmarshal <what> into field a.b[2].c of type T" (or
  // "... into a value of type T" at the top). <what> is the JSON kind of the
  // value ("string", "number", "array", "object", "boolean") or, for a number
  // that does not fit, "number <literal>"; T is the JSON kind the field
  // takes ("integer", "number", "string", "boolean", "array", "object"),
  // with its range where that is narrower than the kind's.
  Error TypeErrorValue(std::string_view what, std::string_view type_name) const;
  std::unexpected<Error> TypeError(Node n, std::string_view type_name) const;
  std::unexpected<Error> NumberError(Node n, std::string_view type_name) const;

  // The place in the tree, kept by the record, list and map bindings.
  struct Frame {
    size_t depth;
  };
  Frame Enter(std::string_view field) { return Push({field, 0, Step::Field}); }
  Frame EnterIndex(size_t index) { return Push({{}, index, Step::Index}); }
  Frame EnterKey(std::string_view key) { return Push({key, 0, Step::Key}); }
  void Leave(const Frame& f) { path_.resize(f.depth); }

 private:
  struct Step {
    std::string_view key;
    size_t index;
    enum Kind : uint8_t { Field, Index, Key } kind;
  };
  Frame Push(Step s) {
    Frame f{path_.size()};
    path_.push_back(s);
    return f;
  }
  Mode mode_;
  std::vector<Step> path_;
};

// The custom hook: specialize for a type to give it a JSON form. Members:
//   static std::string TypeName();                         // the JSON kind, for error texts
//   static void Encode(Writer&, const T&);
//   static Status Decode(Node, T&, Decoder&);             // null: leave as is
//   static bool Empty(const T&);                           // optional, for OmitEmpty
template <class T, class = void>
struct Codec;

// The exact bytes of one JSON value, kept for decoding later (the body of a
// command before its type is known). Empty means absent; written as null.
struct Raw {
  std::string bytes;
  bool operator==(const Raw&) const = default;
};

// Any JSON value, as a generic tree: numbers are doubles, objects are maps
// sorted by key bytes (the later of two equal keys counts).
struct Any {
  using Array = std::vector<Any>;
  using Object = std::map<std::string, Any>;
  std::variant<std::nullptr_t, bool, double, std::string, Array, Object> v;

  Any() : v(nullptr) {}
  Any(std::nullptr_t) : v(nullptr) {}
  Any(bool b) : v(b) {}
  Any(double d) : v(d) {}
  Any(int i) : v(double(i)) {}
  Any(const char* s) : v(std::string(s)) {}
  Any(std::string s) : v(std::move(s)) {}
  Any(Array a) : v(std::move(a)) {}
  Any(Object o) : v(std::move(o)) {}
  bool operator==(const Any&) const = default;
};

enum class Omit : uint8_t { Always, Empty, Absent, When };
inline constexpr Omit Always = Omit::Always;
inline constexpr Omit OmitEmpty = Omit::Empty;
inline constexpr Omit OmitAbsent = Omit::Absent;

// One field of a record T: key, omission rule and the member's codec.
template <class T>
struct FieldDef {
  std::string_view key;
  Omit omit = Omit::Always;
  void (*encode)(Writer&, const T&) = nullptr;
  Status (*decode)(Node, T&, Decoder&) = nullptr;
  bool (*omitted)(const T&, const FieldDef&) = nullptr;  // per the rule
  void (*pred)() = nullptr;                               // Omit::When predicate, type-erased
};

namespace detail {
struct FieldIndex {
  // Finds the field for a key: exact first, then ASCII case-insensitive (the
  // first such field in table order); `hint` is tried first. -1 if none.
  std::vector<std::string_view> keys;
  int Find(std::string_view key, int hint) const;
};
}  // namespace detail

// The field table of a record: its type name ("project.Note", for the
// reader of the code; error texts name the JSON kind) and its fields in the
// order they are written.
template <class T>
class Record {
 public:
  Record(std::string_view type_name, std::initializer_list<FieldDef<T>> fields)
      : name_(type_name), fields_(fields) {
    for (const auto& f : fields_) index_.keys.push_back(f.key);
  }
  std::string_view name() const { return name_; }
  const std::vector<FieldDef<T>>& fields() const { return fields_; }
  int Find(std::string_view key, int hint) const { return index_.Find(key, hint); }

 private:
  std::string_view name_;
  std::vector<FieldDef<T>> fields_;
  detail::FieldIndex index_;
};

template <class T>
concept HasRecord = requires(const T* p) {
  { JsonRecord(p) } -> std::convertible_to<const Record<T>&>;
};

namespace detail {
template <class T>
concept HasEmpty = requires(const T& v) {
  { Codec<T>::Empty(v) } -> std::convertible_to<bool>;
};
template <class T>
bool IsEmpty(const T& v) {
  if constexpr (HasEmpty<T>) return Codec<T>::Empty(v);
  else return false;
}
template <class M>
struct MemberTraits;
template <class C, class V>
struct MemberTraits<V C::*> {
  using Class = C;
  using Value = V;
};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
}  // namespace detail

// A field entry for member pointer M: json::F<&Note::tick>("tick").
template <auto M>
FieldDef<typename detail::MemberTraits<decltype(M)>::Class> F(std::string_view key, Omit omit = Omit::Always) {
  using C = typename detail::MemberTraits<decltype(M)>::Class;
  using V = typename detail::MemberTraits<decltype(M)>::Value;
  FieldDef<C> f;
  f.key = key;
  f.omit = omit;
  f.encode = [](Writer& w, const C& c) { Codec<V>::Encode(w, c.*M); };
  f.decode = [](Node n, C& c, Decoder& d) -> Status { return Codec<V>::Decode(n, c.*M, d); };
  f.omitted = [](const C& c, const FieldDef<C>& fd) -> bool {
    switch (fd.omit) {
      case Omit::Always: return false;
      case Omit::Empty: return detail::IsEmpty<V>(c.*M);
      case Omit::Absent:
        if constexpr (detail::IsOptional<V>::value) return !(c.*M).has_value();
        else return false;
      case Omit::When: return reinterpret_cast<bool (*)(const V&)>(fd.pred)(c.*M);
    }
    return false;
  };
  return f;
}

// A field left out whenever omit_if(member) is true.
template <auto M>
FieldDef<typename detail::MemberTraits<decltype(M)>::Class> F(
    std::string_view key, bool (*omit_if)(const typename detail::MemberTraits<decltype(M)>::Value&)) {
  auto f = F<M>(key, Omit::When);
  f.pred = reinterpret_cast<void (*)()>(omit_if);
  return f;
}

// ---------------------------------------------------------------------------
// Entry points

// Compact form ("{"a":1}").
template <class T>
Result<std::string> Marshal(const T& v);
// Two-space indented form, no final newline.
template <class T>
Result<std::string> MarshalIndent(const T& v);
// Appends v to a writer.
template <class T>
void Encode(Writer& w, const T& v) {
  Codec<T>::Encode(w, v);
}

// Parses `text` (one JSON value, white space around it allowed) and binds it
// into `out`. Syntax errors come before type errors, as in Go; on failure
// `out` may hold part of the value, so decode into a fresh value.
template <class T>
Status Unmarshal(std::string_view text, T& out, Mode mode = Mode::Lenient);
// Binds an already parsed node.
template <class T>
Status DecodeNode(Node n, T& out, Mode mode = Mode::Lenient) {
  Decoder d(mode);
  return Codec<T>::Decode(n, out, d);
}
template <class T>
Status DecodeNode(Node n, T& out, Decoder& d) {
  return Codec<T>::Decode(n, out, d);
}

}  // namespace marbulon::base::json

#include "internal/base/json_codec.h"
