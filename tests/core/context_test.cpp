/*
 * Runs cancellation contexts, and the channel whose receives wait on them, with real threads and
 * the real clock. The context tests derive children, end them by cancel or deadline, and check
 * which relatives end and for what reason. Where a test must wake a sleeper, it first waits until
 * that thread is asleep, so the wake-up itself gets exercised. The channel tests check what
 * finishes a receive: a value, closing, or the context's end.
 */
#include "core/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>
#include <vector>

#include "core/chan.h"
#include "support/threads.h"

namespace orvex {
namespace {

using namespace std::chrono_literals;
using testing::Asleep;
using testing::ThreadID;
using testing::WaitUntilAsleep;

// How often each thread of this process but the caller has gone to sleep so far.
std::map<pid_t, long> sleepsOfOtherThreads() {
  std::map<pid_t, long> out;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    pid_t tid = std::stoi(task.path().filename().string());
    if (tid == ThreadID()) continue;
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      constexpr std::string_view kKey = "voluntary_ctxt_switches:";
      // Matching from the start of the line keeps nonvoluntary_ctxt_switches out; stol skips the
      // blank after the colon.
      if (line.starts_with(kKey)) out[tid] = std::stol(line.substr(kKey.size()));
    }
  }
  return out;
}

// Polls until some other thread has gone to sleep again since `before` and is asleep now;
// bounded, so a thread that never does fails the test instead of hanging it.
bool waitUntilAnotherThreadSleepsAgain(const std::map<pid_t, long>& before) {
  for (auto until = Clock::now() + 30s; Clock::now() < until; std::this_thread::sleep_for(200us)) {
    for (const auto& [tid, sleeps] : sleepsOfOtherThreads()) {
      auto was = before.find(tid);
      // The count shows a new sleep, Asleep that the thread is sleeping right now. With 7 sleeps
      // before, 7 now is the old sleep and is passed over, while 8 and asleep counts. A thread
      // missing from the snapshot starts from 0.
      if (sleeps > (was == before.end() ? 0 : was->second) && Asleep(tid)) return true;
    }
  }
  return false;
}

TEST(Context, CancelReachesChildrenButNotParents) {
  auto [parent, cancelParent] = WithCancel(Context::Background());
  auto [child, cancelChild] = WithCancel(parent);
  auto [grandchild, cancelGrandchild] = WithCancel(child);

  cancelChild();
  EXPECT_FALSE(parent.Done());
  EXPECT_TRUE(Is(child.Err(), ErrCanceled));
  EXPECT_TRUE(Is(grandchild.Err(), ErrCanceled));

  auto [sibling, cancelSibling] = WithCancel(parent);
  cancelParent();
  EXPECT_TRUE(sibling.Done());
  cancelParent();  // twice is harmless
  cancelSibling();
  cancelGrandchild();
}

TEST(Context, ChildOfEndedContextIsBornEnded) {
  auto [parent, cancel] = WithCancel(Context::Background());
  cancel();
  // The parent has already ended, so no later cancel will arrive; the child has to take over the
  // reason at creation.
  auto [child, cancelChild] = WithCancel(parent);
  EXPECT_TRUE(Is(child.Err(), ErrCanceled));
  cancelChild();
}

TEST(Context, DeadlinePassesAsDeadlineExceededAndChildrenTakeTheEarlierOne) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  auto [later, cancelLater] = WithTimeout(ctx, 1h);
  ASSERT_TRUE(later.Deadline());
  EXPECT_EQ(*later.Deadline(), *ctx.Deadline());

  ctx.Wait();
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded));
  later.Wait();
  EXPECT_TRUE(Is(later.Err(), ErrDeadlineExceeded));
  cancel();
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded));  // the first reason stays
  cancelLater();

  auto [past, cancelPast] = WithDeadline(Context::Background(), Clock::now() - 1s);
  EXPECT_TRUE(Is(past.Err(), ErrDeadlineExceeded));
  cancelPast();
}

TEST(Context, CancellingBeforeTheDeadlineLeavesOtherDeadlinesWorking) {
  // The deadline thread sleeps toward the earliest deadline; cancelling that context removes the
  // entry it sleeps on, and the next deadline must still fire.
  for (int i = 0; i < 20; ++i) {
    // Taken before the context exists: a later snapshot could already include the deadline
    // thread's new sleep, and the wait below would look for one more that may not come.
    auto before = sleepsOfOtherThreads();
    auto [early, cancelEarly] = WithTimeout(Context::Background(), 1h);
    ASSERT_TRUE(waitUntilAnotherThreadSleepsAgain(before)) << "the deadline thread never went to sleep";
    cancelEarly();
    auto [soon, cancelSoon] = WithTimeout(Context::Background(), 2ms);
    soon.Wait();
    EXPECT_TRUE(Is(soon.Err(), ErrDeadlineExceeded));
    cancelSoon();
  }
}

TEST(Context, WaitForReturnsEarlyWhenCancelledFromAnotherThread) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // A waiter that is not woken sleeps the full hour, far past the test's time limit.
  std::thread t([c = cancel, waiter = ThreadID()] {
    // Holds the cancel back until the main thread is asleep, so WaitFor has to be woken. The id
    // was captured on the main thread; ThreadID() called in here would name this one.
    EXPECT_TRUE(WaitUntilAsleep(waiter));
    c();
  });
  EXPECT_TRUE(ctx.WaitFor(1h));
  t.join();
  EXPECT_FALSE(Context::Background().WaitFor(1ms));
}

TEST(Context, OnDoneRunsOnceAndUnregistersWithItsHandle) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  int calls = 0, dropped = 0;
  DoneRegistration keep = ctx.OnDone([&] { ++calls; });
  { DoneRegistration gone = ctx.OnDone([&] { ++dropped; }); }
  cancel();
  cancel();
  // calls is a plain int read right after cancel(), so the callback must have finished by the time
  // cancel() returns.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(dropped, 0);

  int late = 0;
  DoneRegistration r = ctx.OnDone([&] { ++late; });  // already ended: runs at once
  EXPECT_EQ(late, 1);
  { auto never = Context::Background().OnDone([] { ADD_FAILURE() << "background never ends"; }); }
}

TEST(Context, ValuesAreFoundThroughDerivedContexts) {
  static const ContextKey<std::string> kChat{"chat"};
  static const ContextKey<int> kDepth{"depth"};
  Context base = WithValue(Context::Background(), kChat, std::string("c-1"));
  auto [child, cancel] = WithCancel(WithValue(base, kDepth, 2));
  ASSERT_NE(child.Value(kChat), nullptr);
  EXPECT_EQ(*child.Value(kChat), "c-1");
  EXPECT_EQ(*child.Value(kDepth), 2);
  EXPECT_EQ(base.Value(kDepth), nullptr);

  // A value context shares its parent's cancellation.
  cancel();
  auto [p, cancelP] = WithCancel(Context::Background());
  Context v = WithValue(p, kDepth, 1);
  cancelP();
  EXPECT_TRUE(v.Done());
}

TEST(Context, ConcurrentCancelAndRegistrationAreSafe) {
  for (int round = 0; round < 50; ++round) {
    auto [root, cancel] = WithCancel(Context::Background());
    std::atomic<int> fired{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&, r = root] {
        for (int k = 0; k < 20; ++k) {
          auto [c, cc] = WithCancel(r);
          auto reg = c.OnDone([&] { fired.fetch_add(1); });
          if (k % 3 == 0) cc();
        }
      });
    }
    threads.emplace_back([c = cancel] { c(); });
    for (auto& t : threads) t.join();
    // fired goes unchecked because its total depends on the race: children with k = 0, 3, ... 18
    // are cancelled by their worker, the others fire only if the root ends before their handle is
    // dropped.
    EXPECT_TRUE(root.Done());
  }
}

TEST(Chan, BoundedQueueDrainsAfterClose) {
  Chan<int> ch(2);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  EXPECT_FALSE(ch.TrySend(3));  // full: never blocks
  ch.Close();
  EXPECT_FALSE(ch.TrySend(4));
  auto ctx = Context::Background();
  // Close refuses new sends but keeps what is queued: 1 and 2 still come out in order, then
  // nullopt.
  EXPECT_EQ(ch.Recv(ctx), 1);
  EXPECT_EQ(ch.Recv(ctx), 2);
  EXPECT_EQ(ch.Recv(ctx), std::nullopt);
}

TEST(Chan, RecvWakesWhenContextEnds) {
  Chan<int> ch(1);
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t([c = cancel, receiver = ThreadID()] {
    EXPECT_TRUE(WaitUntilAsleep(receiver));
    c();
  });
  EXPECT_EQ(ch.Recv(ctx), std::nullopt);
  t.join();
}

TEST(Chan, ProducerAndConsumerThreadsPassEveryValue) {
  Chan<int> ch(4);
  auto ctx = Context::Background();
  std::thread producer([&] {
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(ch.Send(ctx, i));
    // Ends the consumer's loop: the background context does not end, so without the close the last
    // Recv would keep waiting.
    ch.Close();
  });
  long sum = 0;
  int n = 0;
  // Tests whether a value came, not the value itself, so the 0 sent first does not stop the loop.
  while (auto v = ch.Recv(ctx)) {
    sum += *v;
    ++n;
  }
  producer.join();
  EXPECT_EQ(n, 1000);
  // 0 + 1 + ... + 999 = 499500. Together with the count this catches a lost value made up for by a
  // duplicate.
  EXPECT_EQ(sum, 999L * 1000 / 2);
}

}  // namespace
}  // namespace orvex
