/*
 * Pins down how WorkerPool shares out, orders and finishes tasks. Each test parks one task on a
 * shared future, checks what the pool does meanwhile, then releases it and waits for the pool to
 * drain. A promise set inside the parked task tells the test that a worker has really taken it, so
 * the checks do not depend on thread timing.
 */
#include "shell/window_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "support/threads.h"

namespace orvex::shell::detail {
namespace {

using namespace std::chrono_literals;

TEST(WindowPoolTest, ABlockedTaskDoesNotHoldUpTheNext) {
  WorkerPool pool(4);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<std::thread::id> blockedThread;
  // A second owner lives in the task's captures, so the use count shows whether the pool has
  // destroyed the task.
  auto captured = std::make_shared<int>(0);

  ASSERT_TRUE(pool.Submit([&, released, captured] {
    blockedThread.set_value(std::this_thread::get_id());
    released.wait();
  }));
  std::thread::id blocked = blockedThread.get_future().get();
  EXPECT_NE(blocked, std::this_thread::get_id());

  std::promise<std::thread::id> second;
  ASSERT_TRUE(pool.Submit([&] { second.set_value(std::this_thread::get_id()); }));
  std::future<std::thread::id> done = second.get_future();
  // The limit only bounds a failure; a free worker answers long before it.
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready) << "the second task waited for the blocked one";
  EXPECT_NE(done.get(), blocked);

  EXPECT_FALSE(pool.WaitIdle(20ms));
  release.set_value();
  ASSERT_TRUE(pool.WaitIdle(30s));
  // Idle means the tasks and everything they held are gone.
  EXPECT_EQ(captured.use_count(), 1);
}

TEST(WindowPoolTest, BeyondTheCapTasksWaitTheirTurn) {
  WorkerPool pool(1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> started;
  std::mutex mu;
  std::vector<int> order;

  ASSERT_TRUE(pool.Submit([&, released] {
    started.set_value();
    released.wait();
    std::lock_guard lock(mu);
    order.push_back(1);
  }));
  // The only worker is now taken, so tasks 2 to 4 have to queue.
  started.get_future().wait();
  for (int i = 2; i <= 4; ++i) {
    ASSERT_TRUE(pool.Submit([&, i] {
      std::lock_guard lock(mu);
      order.push_back(i);
    }));
  }
  EXPECT_FALSE(pool.WaitIdle(20ms));
  {
    std::lock_guard lock(mu);
    // Even the first task records itself only after the release.
    EXPECT_TRUE(order.empty());
  }
  release.set_value();
  ASSERT_TRUE(pool.WaitIdle(30s));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
}

TEST(WindowPoolTest, CloseFinishesQueuedTasksThenRefuses) {
  WorkerPool pool(1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> started;
  std::atomic<int> ran{0};

  ASSERT_TRUE(pool.Submit([&, released] {
    started.set_value();
    released.wait();
    ++ran;
  }));
  started.get_future().wait();
  ASSERT_TRUE(pool.Submit([&] { ++ran; }));
  ASSERT_TRUE(pool.Submit([&] { ++ran; }));

  // Lets the test wait until the closing thread sleeps inside Close before it tries a new task.
  std::promise<pid_t> closerTid;
  std::thread closer([&] {
    closerTid.set_value(testing::ThreadID());
    pool.Close();
  });
  // Close is waiting on the blocked task: new work is refused, queued work is not lost.
  ASSERT_TRUE(testing::WaitUntilAsleep(closerTid.get_future().get()));
  // Adding 100 would make a refused task that ran anyway stand out from the expected total of 3.
  EXPECT_FALSE(pool.Submit([&] { ran += 100; }));
  release.set_value();
  closer.join();
  EXPECT_EQ(ran.load(), 3);
  EXPECT_TRUE(pool.WaitIdle(0ms));
}

}  // namespace
}  // namespace orvex::shell::detail
