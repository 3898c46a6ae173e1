/*
 * Builds errors as linked immutable nodes, outermost step first, and walks the cause pointers to
 * print the chain or to find a sentinel by node address.
 */
#include "core/error.h"

namespace orvex {

namespace {

// A wrapping node: its own text is the step; the chain continues at the cause.
struct WrapNode final : detail::ErrorNode {
  explicit WrapNode(std::string s) : step(std::move(s)) {}
  std::string OwnText() const override { return step; }
  std::string step;
};

}  // namespace

Error Error::New(std::string message) { return Error(std::make_shared<detail::PlainNode>(std::move(message))); }

std::string Error::Text() const {
  std::string out;
  for (const detail::ErrorNode* n = node_.get(); n != nullptr; n = n->cause.get()) {
    // Tests what is written so far, so an empty first step leaves no leading separator.
    if (!out.empty()) out += ": ";
    out += n->OwnText();
  }
  return out;
}

Error Error::Cause() const {
  if (!node_) return {};
  return Error(node_->cause);
}

Error Wrap(std::string step, const Error& cause) {
  if (!cause) return Error::New(std::move(step));
  auto n = std::make_shared<WrapNode>(std::move(step));
  n->cause = cause.node_;
  return Error(std::move(n));
}

bool Is(const Error& err, const Error& target) {
  // The loop cannot match a null target, so "no error" is handled here: it matches only "no
  // error".
  if (!target) return !err;
  for (const detail::ErrorNode* n = err.node_.get(); n != nullptr; n = n->cause.get()) {
    if (n == target.node_.get()) return true;
  }
  return false;
}

}  // namespace orvex
