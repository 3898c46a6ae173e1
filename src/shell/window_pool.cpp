#include "shell/window_pool.h"

namespace orvex::shell::detail {

WorkerPool::WorkerPool(size_t maxThreads) : maxThreads_(maxThreads == 0 ? 1 : maxThreads) {}

WorkerPool::~WorkerPool() { Close(); }

bool WorkerPool::Submit(std::function<void()> task) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  tasks_.push_back(std::move(task));
  ++pending_;
  // A waiting thread takes it; otherwise grow, so one blocked call never holds up the next.
  if (waiting_ >= tasks_.size()) {
    wake_.notify_one();
  } else if (threads_.size() < maxThreads_) {
    threads_.emplace_back([this] { work(); });
  }
  return true;
}

bool WorkerPool::WaitIdle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return idle_.wait_for(lock, timeout, [this] { return pending_ == 0; });
}

void WorkerPool::Close() {
  std::vector<std::jthread> threads;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    threads.swap(threads_);
  }
  wake_.notify_all();
  threads.clear();  // joins; queued tasks run first
}

void WorkerPool::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++waiting_;
    wake_.wait(lock, [this] { return !tasks_.empty() || closed_; });
    --waiting_;
    if (tasks_.empty()) return;  // closed and drained
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // whatever the task captured goes before the call counts as finished
    lock.lock();
    if (--pending_ == 0) idle_.notify_all();
  }
}

}  // namespace orvex::shell::detail
