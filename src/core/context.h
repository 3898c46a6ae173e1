// Context: cancellation, deadlines and request-scoped values, shared down a call tree.
//
// A Context is an immutable handle; copies are cheap and refer to the same state. Children made
// with WithCancel/WithTimeout end when their parent ends. Blocking work wakes promptly through
// OnDone callbacks (a curl wake-up, a condition variable) instead of polling a flag.
//
// Thread safety: every operation may be called from any thread at any time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "core/error.h"

namespace orvex {

using Clock = std::chrono::steady_clock;

// The error of a context that was cancelled.
extern const Error ErrCanceled;
// The error of a context whose deadline passed.
extern const Error ErrDeadlineExceeded;

namespace detail {
struct DoneState;
struct ContextNode;
}  // namespace detail

// A typed key for WithValue; keys compare by address, so declare one per value kind:
//   inline const ContextKey<std::string> kChatKey{"chat"};
template <class T>
struct ContextKey {
  const char* name;
};

// Keeps an OnDone callback registered; destroying it unregisters the callback and, when the
// callback is running on another thread at that moment, waits for it to return.
class DoneRegistration {
 public:
  DoneRegistration() = default;
  DoneRegistration(DoneRegistration&& o) noexcept : state_(std::move(o.state_)), id_(std::exchange(o.id_, 0)) {}
  DoneRegistration& operator=(DoneRegistration&& o) noexcept;
  DoneRegistration(const DoneRegistration&) = delete;
  DoneRegistration& operator=(const DoneRegistration&) = delete;
  ~DoneRegistration() { Reset(); }
  void Reset();

 private:
  friend class Context;
  DoneRegistration(std::weak_ptr<detail::DoneState> s, uint64_t id) : state_(std::move(s)), id_(id) {}
  std::weak_ptr<detail::DoneState> state_;
  uint64_t id_ = 0;
};

class Context {
 public:
  // The root context: never cancelled, no deadline, no values.
  static Context Background();

  bool Done() const;
  // No error while the context is live; afterwards ErrCanceled or ErrDeadlineExceeded.
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Sleeps for d or until the context ends; true when the context ended.
  bool WaitFor(Clock::duration d) const;
  // Blocks until the context ends (forever for Background).
  void Wait() const;

  // Calls fn once when the context ends, on the thread that ends it (or at once, on this thread,
  // when it has already ended). fn must be quick and must not block.
  [[nodiscard]] DoneRegistration OnDone(std::function<void()> fn) const;

  template <class T>
  const T* Value(const ContextKey<T>& key) const {
    return static_cast<const T*>(findValue(&key));
  }

 private:
  friend std::pair<Context, std::function<void()>> WithCancel(const Context& parent);
  friend std::pair<Context, std::function<void()>> WithDeadline(const Context& parent, Clock::time_point deadline);
  static std::pair<Context, std::function<void()>> makeChild(const Context& parent,
                                                             std::optional<Clock::time_point> deadline);
  template <class T>
  friend Context WithValue(const Context& parent, const ContextKey<T>& key, T value);

  explicit Context(std::shared_ptr<const detail::ContextNode> n) : node_(std::move(n)) {}
  static Context withValue(const Context& parent, const void* key, std::shared_ptr<const void> value);
  const void* findValue(const void* key) const;

  std::shared_ptr<const detail::ContextNode> node_;
};

using CancelFunc = std::function<void()>;

// A child that ends when cancel is called or the parent ends. Calling cancel again is harmless.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// A child that also ends at the deadline (or the parent's, when that is earlier).
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout);

template <class T>
Context WithValue(const Context& parent, const ContextKey<T>& key, T value) {
  return Context::withValue(parent, &key, std::make_shared<const T>(std::move(value)));
}

}  // namespace orvex
