// Errors as values: a message, an optional identity (for sentinel kinds), an
// optional typed payload, and the errors it wraps. Wrapping keeps the inner
// errors reachable, so a kind test or a payload lookup walks the whole chain
// however many prefixes were added on the way up.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace marbulon::base {

class Error;

namespace detail {
using TypeTag = const void*;
template <class T>
TypeTag TypeTagOf() {
  static const char tag = 0;
  return &tag;
}
struct ErrorNode {
  std::string message;
  std::vector<Error> wrapped;
  TypeTag payload_type = nullptr;
  std::shared_ptr<const void> payload;
  // Lets a payload claim to match a sentinel kind (a stale-revision record
  // matches the stale kind).
  bool (*payload_is)(const void* payload, const Error& target) = nullptr;
};
}  // namespace detail

class Error {
 public:
  // A fresh error with its own identity: Is() matches only itself and the
  // errors that wrap it. Sentinel kinds are made this way once and kept.
  static Error New(std::string message);

  // An error whose text is `message` and that wraps `inner` (any number).
  static Error Wrap(std::string message, std::vector<Error> inner);

  // A typed error record. T must have `std::string Message() const`; it may
  // have `bool Is(const Error&) const` to match sentinel kinds.
  template <class T>
  static Error Typed(T value) {
    auto node = std::make_shared<detail::ErrorNode>();
    node->message = value.Message();
    node->payload_type = detail::TypeTagOf<T>();
    auto held = std::make_shared<const T>(std::move(value));
    node->payload = held;
    if constexpr (requires(const T& t, const Error& e) { { t.Is(e) } -> std::convertible_to<bool>; }) {
      node->payload_is = [](const void* p, const Error& target) { return static_cast<const T*>(p)->Is(target); };
    }
    return Error(std::move(node));
  }

  Error() = delete;

  const std::string& message() const { return node_->message; }
  const std::vector<Error>& wrapped() const { return node_->wrapped; }

  // True when this error or any error it wraps (depth first) is `target`.
  bool Is(const Error& target) const;

  // The first payload of type T in the chain (depth first), or null.
  template <class T>
  const T* As() const {
    if (node_->payload_type == detail::TypeTagOf<T>()) return static_cast<const T*>(node_->payload.get());
    for (const auto& w : node_->wrapped)
      if (const T* p = w.template As<T>()) return p;
    return nullptr;
  }

  bool SameAs(const Error& other) const { return node_ == other.node_; }

 private:
  explicit Error(std::shared_ptr<detail::ErrorNode> node) : node_(std::move(node)) {}
  std::shared_ptr<detail::ErrorNode> node_;
};

// "prefix: inner" that keeps inner matchable: the usual way to add context.
Error Wrap(std::string_view prefix, const Error& inner);
// "prefix: a: b" wrapping both (two %w in one format).
Error Wrap2(std::string_view prefix, const Error& a, const Error& b);
// A plain error with no identity of interest and nothing wrapped.
Error Errorf(std::string message);

// A result that must be looked at: dropping one silently loses an error.
// A caller that means to ignore a failure says so with `(void)` and a reason.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result() = default;
  Result(const std::expected<T, Error>& e) : std::expected<T, Error>(e) {}
  Result(std::expected<T, Error>&& e) : std::expected<T, Error>(std::move(e)) {}
};
using Status = Result<void>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string message) { return std::unexpected<Error>(Errorf(std::move(message))); }

}  // namespace marbulon::base
