// Error values: a message, an optional wrapped cause, identity sentinels and typed errors.
//
// An Error is a cheap immutable handle (one shared pointer); copies share the node, which is
// what gives sentinels their identity. A default-constructed Error means "no error".
//
//   static const Error ErrStopped = Error::New("stopped");
//   Error e = Wrap("http request", ErrStopped);   // text: "http request: stopped"
//   Is(e, ErrStopped)                              // true: found through the chain
//   Error t = Error::Of(MyError{...});             // T has `std::string Text() const`
//   if (const MyError* m = As<MyError>(Wrap("x", t))) ...
//
// Thread safety: Error values may be copied and read from any thread.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

namespace orvex {

class Error;

namespace detail {

struct ErrorNode {
  virtual ~ErrorNode() = default;
  // The text of this node alone, without its cause.
  virtual std::string OwnText() const = 0;
  std::shared_ptr<const ErrorNode> cause;
};

struct PlainNode final : ErrorNode {
  explicit PlainNode(std::string m) : message(std::move(m)) {}
  std::string OwnText() const override { return message; }
  std::string message;
};

template <class T>
struct TypedNode final : ErrorNode {
  explicit TypedNode(T v) : value(std::move(v)) {}
  std::string OwnText() const override { return value.Text(); }
  T value;
};

}  // namespace detail

class Error {
 public:
  Error() = default;

  // A plain error with a fixed text.
  static Error New(std::string message);
  // A plain error with a formatted text.
  template <class... Args>
  static Error Format(fmt::format_string<Args...> f, Args&&... args) {
    return New(fmt::format(f, std::forward<Args>(args)...));
  }
  // A typed error; T provides `std::string Text() const`.
  template <class T>
  static Error Of(T value) {
    return Error(std::make_shared<detail::TypedNode<T>>(std::move(value)));
  }

  explicit operator bool() const { return node_ != nullptr; }

  // The full text: "step: cause text" down the chain.
  std::string Text() const;
  // The directly wrapped cause; a "no error" Error when there is none.
  Error Cause() const;

  friend Error Wrap(std::string step, const Error& cause);
  friend bool Is(const Error& err, const Error& target);
  template <class T>
  friend const T* As(const Error& err);
  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  explicit Error(std::shared_ptr<const detail::ErrorNode> n) : node_(std::move(n)) {}
  std::shared_ptr<const detail::ErrorNode> node_;
};

// Prefixes a failed step to a cause: Wrap("read response", e) prints "read response: <e>".
// The cause stays reachable for Is and As. Wrapping "no error" yields a plain error of the step.
Error Wrap(std::string step, const Error& cause);

// True when target (compared by identity) is err itself or anywhere in its chain.
bool Is(const Error& err, const Error& target);

// The first typed error of type T in the chain, or nullptr.
template <class T>
const T* As(const Error& err) {
  for (const detail::ErrorNode* n = err.node_.get(); n != nullptr; n = n->cause.get()) {
    if (auto* t = dynamic_cast<const detail::TypedNode<T>*>(n)) return &t->value;
  }
  return nullptr;
}

// An error shown to the user, named by a code that the page translates with its parameters. Text()
// is the program's own text for it, shown where no translation exists (and in logs).
struct CodedError {
  std::string Code;
  std::vector<std::pair<std::string, std::string>> Params;
  std::string Message;
  std::string Text() const { return Message; }
};

inline Error Coded(std::string code, std::vector<std::pair<std::string, std::string>> params, std::string text) {
  return Error::Of(CodedError{std::move(code), std::move(params), std::move(text)});
}

template <class T>
using Result = tl::expected<T, Error>;

// Return-statement helper: `return Fail(err);` in a function returning Result<T>.
inline tl::unexpected<Error> Fail(Error err) { return tl::unexpected<Error>(std::move(err)); }

// Result<void> success value.
inline Result<void> Ok() { return {}; }

}  // namespace orvex
