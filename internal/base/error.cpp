/*
 * Builds error nodes and searches them. Each New or Wrap makes a fresh shared node, and copies of
 * an Error point to the same one, so identity is the node's address and never its text. The Wrap
 * helpers join the texts and keep the inner errors reachable for Is.
 */
#include "internal/base/error.h"

namespace marbulon::base {

Error Error::New(std::string message) {
  auto node = std::make_shared<detail::ErrorNode>();
  node->message = std::move(message);
  return Error(std::move(node));
}

Error Error::Wrap(std::string message, std::vector<Error> inner) {
  auto node = std::make_shared<detail::ErrorNode>();
  node->message = std::move(message);
  node->wrapped = std::move(inner);
  return Error(std::move(node));
}

bool Error::Is(const Error& target) const {
  if (node_ == target.node_) return true;
  // A payload may claim a kind that has a different node; without this step typed records would
  // match only themselves.
  if (node_->payload_is && node_->payload_is(node_->payload.get(), target)) return true;
  for (const auto& w : node_->wrapped)
    if (w.Is(target)) return true;
  return false;
}

Error Wrap(std::string_view prefix, const Error& inner) {
  std::string msg(prefix);
  msg += ": ";
  msg += inner.message();
  return Error::Wrap(std::move(msg), {inner});
}

Error Wrap2(std::string_view prefix, const Error& a, const Error& b) {
  std::string msg(prefix);
  msg += ": ";
  msg += a.message();
  msg += ": ";
  msg += b.message();
  return Error::Wrap(std::move(msg), {a, b});
}

Error Errorf(std::string message) { return Error::New(std::move(message)); }

}  // namespace marbulon::base
