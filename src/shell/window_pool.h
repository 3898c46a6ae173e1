// The threads that run the window's calls, so that nothing slow runs on the GTK main thread and
// the window can wait for the calls still in flight when it closes. Grows a thread when every
// thread is busy (a call may wait minutes on a dialog or a run), up to a cap; tasks beyond the cap
// wait their turn.
//
// Thread safety: every method may be called from any thread except a pool thread (Close and the
// destructor join them).
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace orvex::shell::detail {

class WorkerPool {
 public:
  explicit WorkerPool(size_t maxThreads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // False once Close has begun: the task is not run.
  bool Submit(std::function<void()> task);
  // True when no task is queued or running; false when that did not happen within timeout.
  bool WaitIdle(std::chrono::milliseconds timeout);
  // Refuses new tasks, lets the queued ones finish and joins every thread.
  void Close();

 private:
  void work();

  const size_t maxThreads_;
  std::mutex mu_;
  std::condition_variable wake_;  // a task arrived or the pool is closing
  std::condition_variable idle_;  // pending_ dropped to zero
  std::deque<std::function<void()>> tasks_;
  size_t waiting_ = 0;  // threads waiting for a task
  size_t pending_ = 0;  // queued + running
  bool closed_ = false;
  std::vector<std::jthread> threads_;
};

}  // namespace orvex::shell::detail
