// Chan<T>: a bounded queue between threads.
//
// TrySend never blocks (false when full or closed). Recv blocks until a value arrives, the
// channel is closed and drained, or the context ends. After Close, receivers still get what was
// queued, then std::nullopt.
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "core/context.h"

namespace orvex {

template <class T>
class Chan {
 public:
  explicit Chan(size_t capacity) : capacity_(capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  bool TrySend(T value) {
    {
      std::lock_guard lk(mu_);
      if (closed_ || queue_.size() >= capacity_) return false;
      queue_.push_back(std::move(value));
    }
    cv_.notify_one();
    return true;
  }

  // Blocks while full; false when the channel is closed or the context ends first.
  bool Send(const Context& ctx, T value) {
    auto reg = ctx.OnDone([this] { wake(); });
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_ || queue_.size() < capacity_ || ctx.Done(); });
    if (closed_ || queue_.size() >= capacity_) return false;
    queue_.push_back(std::move(value));
    lk.unlock();
    cv_.notify_all();
    return true;
  }

  std::optional<T> TryRecv() {
    std::optional<T> out;
    {
      std::lock_guard lk(mu_);
      if (queue_.empty()) return std::nullopt;
      out.emplace(std::move(queue_.front()));
      queue_.pop_front();
    }
    cv_.notify_all();
    return out;
  }

  // The next value; std::nullopt once the channel is closed and empty, or the context ended.
  std::optional<T> Recv(const Context& ctx) {
    auto reg = ctx.OnDone([this] { wake(); });
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !queue_.empty() || closed_ || ctx.Done(); });
    if (queue_.empty()) return std::nullopt;
    std::optional<T> out(std::move(queue_.front()));
    queue_.pop_front();
    lk.unlock();
    cv_.notify_all();
    return out;
  }

  void Close() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }

  size_t Size() const {
    std::lock_guard lk(mu_);
    return queue_.size();
  }

 private:
  // Taking the lock orders the wake-up after a waiter's predicate check, so it cannot be lost.
  void wake() {
    { std::lock_guard lk(mu_); }
    cv_.notify_all();
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> queue_;
  bool closed_ = false;
};

}  // namespace orvex
