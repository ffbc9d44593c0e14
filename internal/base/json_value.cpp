/*
 * Compares JSON trees, looks up object members, and moves trees to and from JSON through Writer
 * and Decoder. Equality recurses through arrays and objects and hands numbers to sameNumber, which
 * prefers the stored integer over the double. Decode fills that integer first and Encode writes it
 * back, so the two must agree on what exact means. Both recurse once per nesting level.
 */
#include "internal/base/json_value.h"

#include <cmath>

namespace marbulon::base::json {

namespace {

// One shared null with static lifetime, so operator[] can return a reference on a miss and chained
// lookups such as v["a"]["b"] work when "a" is absent.
const Value& nullValue() {
  static const Value v;
  return v;
}

bool sameNumber(const Value::Number& a, const Value::Number& b) {
  // Two exact numbers compare by integer because their doubles can coincide: 2^53 and 2^53 + 1
  // both have d = 2^53.
  if (a.exact && b.exact) return a.i == b.i;
  if (!a.exact && !b.exact) return a.d == b.d;
  const Value::Number& x = a.exact ? a : b;  // the integer
  const Value::Number& y = a.exact ? b : a;  // the double
  // Compared exactly: a double equals an integer only when it is that
  // whole number, so 2^53 as a double is not 2^53 + 1.
  if (!std::isfinite(y.d) || std::trunc(y.d) != y.d) return false;
  // Must precede the cast, which is undefined outside int64. The upper bound is excluded because
  // 2^63 is one past the maximum.
  if (y.d < -9223372036854775808.0 || y.d >= 9223372036854775808.0) return false;
  return static_cast<int64_t>(y.d) == x.i;
}

}  // namespace

const Value& Value::operator[](std::string_view key) const {
  if (!IsObject()) return nullValue();
  const Object& o = Obj();
  auto it = o.find(key);
  return it == o.end() ? nullValue() : it->second;
}

bool operator==(const Value& a, const Value& b) {
  if (a.v_.index() != b.v_.index()) return false;
  switch (a.v_.index()) {
    case 0: return true;
    case 1: return a.Bool() == b.Bool();
    case 2: return sameNumber(a.Num(), b.Num());
    case 3: return a.Str() == b.Str();
    case 4: return a.Arr() == b.Arr();
    case 5: {
      // Both maps are sorted: walk them together, a key on one side only
      // must hold null.
      auto i = a.Obj().begin(), ie = a.Obj().end();
      auto j = b.Obj().begin(), je = b.Obj().end();
      while (i != ie || j != je) {
        // For {"a":1,"b":null} against {"a":1}, the "a" entries match, j reaches its end, and the
        // leftover "b" passes because it is null.
        if (j == je || (i != ie && i->first < j->first)) {
          if (!i->second.IsNull()) return false;
          ++i;
        } else if (i == ie || j->first < i->first) {
          if (!j->second.IsNull()) return false;
          ++j;
        } else {
          if (!(i->second == j->second)) return false;
          ++i;
          ++j;
        }
      }
      return true;
    }
  }
  return false;
}

void Codec<Value>::Encode(Writer& w, const Value& v) {
  switch (v.kind()) {
    case Kind::Null: w.Null(); break;
    case Kind::Bool: w.Bool(v.Bool()); break;
    case Kind::Number:
      if (v.Num().exact) w.Int(v.Num().i);
      else w.Double(v.Num().d);
      break;
    case Kind::String: w.String(v.Str()); break;
    case Kind::Array:
      w.BeginArray();
      for (const auto& e : v.Arr()) Encode(w, e);
      w.EndArray();
      break;
    case Kind::Object:
      w.BeginObject();
      for (const auto& [k, e] : v.Obj()) {
        w.Key(k);
        Encode(w, e);
      }
      w.EndObject();
      break;
  }
}

Status Codec<Value>::Decode(Node n, Value& v, Decoder& d) {
  switch (n.kind()) {
    case Kind::Null: v = Value(); return {};
    case Kind::Bool: v = Value(n.Bool()); return {};
    case Kind::Number: {
      int64_t i;
      // Integer first: going through a double would turn 9007199254740993 into 9007199254740992.
      if (detail::ParseIntLiteral(n.NumberText(), i)) {
        v = Value::Int(i);
        return {};
      }
      double x;
      if (!detail::ParseFloat64(n.NumberText(), x)) return d.NumberError(n, "number");
      v = Value::Float(x);
      return {};
    }
    case Kind::String: v = Value(std::string(n.Str())); return {};
    case Kind::Array: {
      Value::Array a;
      a.reserve(n.Size());
      for (Node e : n.Items()) {
        // The slot is added before decoding, so size() - 1 is this element's index for the error
        // path.
        a.emplace_back();
        auto frame = d.EnterIndex(a.size() - 1);
        auto st = Decode(e, a.back(), d);
        // Leave comes before the status check, so frames stay balanced when an element fails.
        d.Leave(frame);
        if (!st) return st;
      }
      v = Value(std::move(a));
      return {};
    }
    case Kind::Object: {
      Value::Object o;
      for (auto m : n.Members()) {
        Value e;
        auto frame = d.EnterKey(m.key.Str());
        auto st = Decode(m.value, e, d);
        d.Leave(frame);
        if (!st) return st;
        // If a key comes twice, the later value replaces the earlier one.
        o.insert_or_assign(std::string(m.key.Str()), std::move(e));
      }
      v = Value(std::move(o));
      return {};
    }
  }
  return {};
}

}  // namespace marbulon::base::json
