// The built-in codecs of the JSON binding layer; included by json.h.
#pragma once

#include <charconv>
#include <cmath>

#include "internal/base/json.h"

namespace marbulon::base::json {

namespace detail {
// Parses a number literal into an integer the way Go does: the literal must be
// a whole decimal number without fraction or exponent, within T's range.
template <class T>
bool ParseIntLiteral(std::string_view s, T& out) {
  // Literals such as 1.0 and 1e3 are refused although their values are whole, because only the
  // spelling counts here.
  for (char c : s)
    if (c == '.' || c == 'e' || c == 'E') return false;
  const char* b = s.data();
  const char* e = b + s.size();
  if constexpr (std::is_unsigned_v<T>) {
    // For unsigned types even -0 is refused, while a signed T reads it as 0.
    if (b != e && *b == '-') return false;
  }
  // from_chars reports a value outside T's range through ec, so 256 fails for uint8_t. Comparing
  // ptr with the end refuses literals that were consumed only in part.
  auto r = std::from_chars(b, e, out);
  return r.ec == std::errc() && r.ptr == e;
}
bool ParseFloat64(std::string_view s, double& out);
bool ParseFloat32(std::string_view s, float& out);

// "integer", with the range when it is narrower than 64 signed bits.
template <class T>
std::string IntTypeName() {
  // The bounds end up in error messages: int32_t gives "integer from -2147483648 to 2147483647",
  // uint8_t "integer from 0 to 255". std::to_string takes the 8-bit limits as int, so they print
  // as numbers and not as characters.
  if constexpr (std::is_same_v<T, int64_t>) return "integer";
  else
    return "integer from " + std::to_string(std::numeric_limits<T>::min()) + " to " +
           std::to_string(std::numeric_limits<T>::max());
}

// Tells the optional codec whether to look inside a present value when it decides on emptiness. A
// std::string is no container here, so an optional holding "" does not count as empty.
template <class T>
struct IsContainer : std::false_type {};
template <class T, class A>
struct IsContainer<std::vector<T, A>> : std::true_type {};
template <class K, class V, class C, class A>
struct IsContainer<std::map<K, V, C, A>> : std::true_type {};
}  // namespace detail

template <>
struct Codec<std::string> {
  static std::string TypeName() { return "string"; }
  static void Encode(Writer& w, const std::string& v) { w.String(v); }
  static Status Decode(Node n, std::string& v, Decoder& d) {
    // Null is no error for a plain value: it leaves v as it was. The bool, number, fixed array and
    // record codecs follow the same rule, while optional, vector and map are emptied by null.
    if (n.IsNull()) return {};
    if (!n.IsString()) return d.TypeError(n, "string");
    v.assign(n.Str());
    return {};
  }
  static bool Empty(const std::string& v) { return v.empty(); }
};

template <>
struct Codec<bool> {
  static std::string TypeName() { return "boolean"; }
  static void Encode(Writer& w, bool v) { w.Bool(v); }
  static Status Decode(Node n, bool& v, Decoder& d) {
    if (n.IsNull()) return {};
    if (!n.IsBool()) return d.TypeError(n, TypeName());
    v = n.Bool();
    return {};
  }
  static bool Empty(bool v) { return !v; }
};

// bool is excluded because it has its own codec and would otherwise be written as a number. Plain
// char is excluded too, but int8_t and uint8_t are accepted and treated as numbers.
template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>>> {
  static std::string TypeName() { return detail::IntTypeName<T>(); }
  static void Encode(Writer& w, T v) {
    // Widening by signedness keeps uint64_t values above the int64_t maximum intact.
    if constexpr (std::is_unsigned_v<T>) w.Uint(uint64_t(v));
    else w.Int(int64_t(v));
  }
  static Status Decode(Node n, T& v, Decoder& d) {
    if (n.IsNull()) return {};
    if (!n.IsNumber()) return d.TypeError(n, TypeName());
    T x{};
    // Parsing goes to a local first, so a refused number leaves v untouched.
    if (!detail::ParseIntLiteral(n.NumberText(), x)) return d.NumberError(n, TypeName());
    v = x;
    return {};
  }
  static bool Empty(T v) { return v == 0; }
};

template <>
struct Codec<double> {
  static std::string TypeName() { return "number"; }
  static void Encode(Writer& w, double v) { w.Double(v); }
  static Status Decode(Node n, double& v, Decoder& d) {
    if (n.IsNull()) return {};
    if (!n.IsNumber()) return d.TypeError(n, TypeName());
    double x;
    if (!detail::ParseFloat64(n.NumberText(), x)) return d.NumberError(n, TypeName());
    v = x;
    return {};
  }
  // Negative zero equals 0 and so counts as empty. NaN does not, so an omit rule based on this
  // cannot hide it from the writer.
  static bool Empty(double v) { return v == 0; }
};

template <>
struct Codec<float> {
  static std::string TypeName() { return "number of at most 3.4028235e+38 in magnitude"; }
  static void Encode(Writer& w, float v) { w.Float(v); }
  static Status Decode(Node n, float& v, Decoder& d) {
    if (n.IsNull()) return {};
    if (!n.IsNumber()) return d.TypeError(n, TypeName());
    float x;
    // The literal is checked against float's own range: 1e39 fits a double but is refused here.
    if (!detail::ParseFloat32(n.NumberText(), x)) return d.NumberError(n, TypeName());
    v = x;
    return {};
  }
  static bool Empty(float v) { return v == 0; }
};

// Maps null to an absent value and back. TypeName is that of T, so an error names the type that
// was expected inside.
template <class T>
struct Codec<std::optional<T>> {
  static std::string TypeName() { return Codec<T>::TypeName(); }
  static void Encode(Writer& w, const std::optional<T>& v) {
    if (!v) w.Null();
    else Codec<T>::Encode(w, *v);
  }
  static Status Decode(Node n, std::optional<T>& v, Decoder& d) {
    if (n.IsNull()) {
      v.reset();
      return {};
    }
    // Decoding into a present value merges into it, as Go does through a pointer.
    if (!v) v.emplace();
    return Codec<T>::Decode(n, *v, d);
  }
  static bool Empty(const std::optional<T>& v) {
    if (!v) return true;
    // A present but empty list or map counts as empty; a present 0, false or record does not.
    if constexpr (detail::IsContainer<T>::value) return v->empty();
    else return false;
  }
};

template <class T, class A>
struct Codec<std::vector<T, A>> {
  static std::string TypeName() { return "array"; }
  static void Encode(Writer& w, const std::vector<T, A>& v) {
    w.BeginArray();
    for (const auto& e : v) Codec<T>::Encode(w, e);
    w.EndArray();
  }
  static Status Decode(Node n, std::vector<T, A>& v, Decoder& d) {
    if (n.IsNull()) {
      v.clear();
      return {};
    }
    if (!n.IsArray()) return d.TypeError(n, TypeName());
    // The old elements go first, so a list key given twice in one object ends up with the later
    // list alone.
    v.clear();
    v.reserve(n.Size());
    for (Node e : n.Items()) {
      v.emplace_back();
      // The frame puts the element's index into the path of errors raised while it is decoded, as
      // in tracks[0]. It is left before the status is checked, so that every way out of the loop
      // body keeps Enter and Leave paired.
      auto frame = d.EnterIndex(v.size() - 1);
      auto st = Codec<T>::Decode(e, v.back(), d);
      d.Leave(frame);
      if (!st) return st;
    }
    return {};
  }
  static bool Empty(const std::vector<T, A>& v) { return v.empty(); }
};

template <class T, size_t N>
struct Codec<std::array<T, N>> {
  static std::string TypeName() { return "array"; }
  static void Encode(Writer& w, const std::array<T, N>& v) {
    w.BeginArray();
    for (const auto& e : v) Codec<T>::Encode(w, e);
    w.EndArray();
  }
  // Extra elements are dropped, missing ones set to zero.
  static Status Decode(Node n, std::array<T, N>& v, Decoder& d) {
    // Unlike the vector codec, null does not reset the array. Elements are decoded in place too,
    // so [null,5] read into {9,9} gives {9,5}.
    if (n.IsNull()) return {};
    if (!n.IsArray()) return d.TypeError(n, TypeName());
    size_t i = 0;
    for (Node e : n.Items()) {
      // Elements past N are not decoded at all, so with N = 2 a wrongly typed third element goes
      // unreported.
      if (i >= N) break;
      auto frame = d.EnterIndex(i);
      auto st = Codec<T>::Decode(e, v[i], d);
      d.Leave(frame);
      if (!st) return st;
      ++i;
    }
    for (; i < N; ++i) v[i] = T{};
    return {};
  }
  // An array of zeros is not empty, so it is still written under an omit-empty rule.
  static bool Empty(const std::array<T, N>&) { return N == 0; }
};

template <class T, class C, class A>
struct Codec<std::map<std::string, T, C, A>> {
  using M = std::map<std::string, T, C, A>;
  static std::string TypeName() { return "object"; }
  // std::map orders std::string keys by their bytes, which is the written order.
  static void Encode(Writer& w, const M& v) {
    w.BeginObject();
    for (const auto& [k, e] : v) {
      w.Key(k);
      Codec<T>::Encode(w, e);
    }
    w.EndObject();
  }
  static Status Decode(Node n, M& v, Decoder& d) {
    if (n.IsNull()) {
      v.clear();
      return {};
    }
    if (!n.IsObject()) return d.TypeError(n, TypeName());
    v.clear();
    for (auto m : n.Members()) {
      // Each member is decoded into a fresh value and stored only on success. A repeated key
      // therefore replaces the earlier entry whole instead of merging with it.
      T e{};
      auto frame = d.EnterKey(m.key.Str());
      auto st = Codec<T>::Decode(m.value, e, d);
      d.Leave(frame);
      if (!st) return st;
      v.insert_or_assign(std::string(m.key.Str()), std::move(e));
    }
    return {};
  }
  static bool Empty(const M& v) { return v.empty(); }
};

template <>
struct Codec<Raw> {
  static std::string TypeName() { return "JSON value"; }
  static void Encode(Writer& w, const Raw& v) { w.RawValue(v.bytes); }
  static Status Decode(Node n, Raw& v, Decoder&) {
    // Takes any kind of node, null included, which is stored as the text "null". Empty bytes thus
    // mean that the key was absent.
    v.bytes.assign(n.Raw());
    return {};
  }
  static bool Empty(const Raw& v) { return v.bytes.empty(); }
};

template <>
struct Codec<Any> {
  static std::string TypeName() { return "JSON value"; }
  static void Encode(Writer& w, const Any& v);
  static Status Decode(Node n, Any& v, Decoder& d);
  // False, 0 and "" held in an Any are values, not emptiness.
  static bool Empty(const Any& v) { return std::holds_alternative<std::nullptr_t>(v.v); }
};

template <class T>
  requires HasRecord<T>
struct Codec<T> {
  // The typed null pointer serves to select the overload; argument-dependent lookup finds
  // JsonRecord in the namespace of T.
  static const Record<T>& R() { return JsonRecord(static_cast<const T*>(nullptr)); }
  static std::string TypeName() { return "object"; }
  static void Encode(Writer& w, const T& v) {
    const Record<T>& r = R();
    w.BeginObject();
    // Members are written in the order of the record's table, so reordering a table changes the
    // output.
    for (const auto& f : r.fields()) {
      if (f.omitted(v, f)) continue;
      w.Key(f.key);
      f.encode(w, v);
    }
    w.EndObject();
  }
  static Status Decode(Node n, T& v, Decoder& d) {
    if (n.IsNull()) return {};
    const Record<T>& r = R();
    if (!n.IsObject()) return d.TypeError(n, TypeName());
    const auto& fields = r.fields();
    // The index after the last match, where the next member is expected when keys come in table
    // order. After the last field it equals fields.size(), so Find must accept a hint one past the
    // end.
    int hint = 0;
    for (auto m : n.Members()) {
      int i = r.Find(m.key.Str(), hint);
      if (i < 0) {
        // Members decoded before the unknown key have already been stored in v; nothing is rolled
        // back.
        if (d.strict()) return UnknownField(m.key.Str());
        continue;
      }
      hint = i + 1;
      const auto& f = fields[size_t(i)];
      // The path takes the table's spelling of the key, even if the text wrote it in another case.
      auto frame = d.Enter(f.key);
      auto st = f.decode(m.value, v, d);
      d.Leave(frame);
      if (!st) return st;
    }
    return {};
  }
  static std::unexpected<Error> UnknownField(std::string_view key);
};

Error UnknownFieldError(std::string_view key);

template <class T>
  requires HasRecord<T>
std::unexpected<Error> Codec<T>::UnknownField(std::string_view key) {
  return std::unexpected<Error>(UnknownFieldError(key));
}

template <class T>
Result<std::string> Marshal(const T& v) {
  std::string out;
  Writer w(out, 0);
  // Encoders return nothing, so a failure such as a NaN is kept in the writer and read once at the
  // end. The partial text is then dropped.
  Codec<T>::Encode(w, v);
  if (auto st = w.status(); !st) return std::unexpected<Error>(st.error());
  return out;
}

template <class T>
Result<std::string> MarshalIndent(const T& v) {
  std::string out;
  Writer w(out, 2);
  Codec<T>::Encode(w, v);
  if (auto st = w.status(); !st) return std::unexpected<Error>(st.error());
  return out;
}

template <class T>
Status Unmarshal(std::string_view text, T& out, Mode mode) {
  // The whole text is parsed before anything is bound, so a syntax error wins over an earlier type
  // error and leaves out untouched. A binding error can leave out partly filled. Keys absent from
  // the text keep the values out already had.
  auto doc = Document::Parse(text);
  if (!doc) return std::unexpected<Error>(doc.error());
  Decoder d(mode);
  return Codec<T>::Decode(doc->Root(), out, d);
}

}  // namespace marbulon::base::json
