// A JSON value as a tree, for comparing and merging values of any type by
// their JSON form. Unlike Any, a number keeps the integer its literal wrote,
// so seeds and tick counts beyond 2^53 survive a round trip unchanged, while
// numbers still compare by value (1 equals 1.0). Objects are kept sorted by
// key bytes; in comparisons a missing key counts as null.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/base/json.h"

namespace marbulon::base::json {

class Value {
 public:
  using Array = std::vector<Value>;
  using Object = std::map<std::string, Value, std::less<>>;
  // A number: its double, and its integer when the literal was a whole
  // number within int64 (exact is then true and d the nearest double).
  struct Number {
    double d = 0;
    bool exact = false;
    int64_t i = 0;
  };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}
  static Value Int(int64_t i) { return Value(Number{static_cast<double>(i), true, i}); }
  static Value Float(double d) { return Value(Number{d, false, 0}); }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool IsNull() const { return v_.index() == 0; }
  bool IsObject() const { return v_.index() == 5; }
  bool IsArray() const { return v_.index() == 4; }
  bool IsString() const { return v_.index() == 3; }
  bool IsNumber() const { return v_.index() == 2; }

  bool Bool() const { return std::get<bool>(v_); }
  const Number& Num() const { return std::get<Number>(v_); }
  const std::string& Str() const { return std::get<std::string>(v_); }
  const Array& Arr() const { return std::get<Array>(v_); }
  Array& Arr() { return std::get<Array>(v_); }
  const Object& Obj() const { return std::get<Object>(v_); }
  Object& Obj() { return std::get<Object>(v_); }

  // The member under key, or null (also when this is not an object).
  const Value& operator[](std::string_view key) const;

  // Deep equality: numbers by value, arrays in order, objects by their keys
  // regardless of order with a missing key equal to null, null only to null.
  friend bool operator==(const Value& a, const Value& b);

 private:
  explicit Value(Number n) : v_(n) {}
  std::variant<std::nullptr_t, bool, Number, std::string, Array, Object> v_;
};

// The JSON form of any encodable value as a tree; a value that cannot be
// written becomes null.
template <class T>
Value ToValue(const T& v);
// Reads a tree back into a fresh value of T (nothing of `out`'s previous
// content survives); unknown keys are ignored.
template <class T>
Status FromValue(const Value& v, T& out);

template <>
struct Codec<Value> {
  static std::string TypeName() { return "JSON value"; }
  static void Encode(Writer& w, const Value& v);
  static Status Decode(Node n, Value& v, Decoder& d);
  static bool Empty(const Value& v) { return v.IsNull(); }
};

template <class T>
Value ToValue(const T& v) {
  auto text = Marshal(v);
  if (!text) return Value();
  Value out;
  if (!Unmarshal(*text, out)) return Value();
  return out;
}

template <class T>
Status FromValue(const Value& v, T& out) {
  auto text = Marshal(v);
  if (!text) return std::unexpected<Error>(text.error());
  T fresh{};
  if (auto st = Unmarshal(*text, fresh, Lenient); !st) return st;
  out = std::move(fresh);
  return {};
}

}  // namespace marbulon::base::json
