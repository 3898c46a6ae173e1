#include "pubsub/broker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include "xsync/value.h"

namespace orvex::pubsub {
namespace {

using B = Broker<int>;

std::vector<int> drain(B::Queue& q) {
  std::vector<int> out;
  while (auto env = q.Recv(Context::Background())) out.push_back((*env)->Payload);
  return out;
}

TEST(Broker, ShutdownClosesQueuesAfterWhatTheyHeld) {
  B b;
  auto q = b.Subscribe(Context::Background());
  b.Publish("n", 1);
  b.Publish("n", 2);
  b.Shutdown();
  b.Shutdown();     // second time does nothing
  b.Publish("n", 3);  // refused
  EXPECT_EQ(drain(*q), (std::vector<int>{1, 2}));
  EXPECT_EQ(b.SubscriberCount(), 0u);

  auto late = b.Subscribe(Context::Background());
  EXPECT_TRUE(late->Closed());
  EXPECT_EQ(late->TryRecv(), std::nullopt);
}

TEST(Broker, EndingASubscriptionClosesOnlyThatQueue) {
  B b;
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto gone = b.Subscribe(ctx);
  auto stays = b.Subscribe(Context::Background());
  EXPECT_EQ(b.SubscriberCount(), 2u);
  cancel();
  EXPECT_EQ(b.SubscriberCount(), 1u);
  EXPECT_TRUE(gone->Closed());
  b.Publish("n", 7);
  EXPECT_EQ(stays->TryRecv().value()->Payload, 7);

  // A context that has already ended gives a queue that is closed at once.
  auto already = b.Subscribe(ctx);
  EXPECT_TRUE(already->Closed());
  EXPECT_EQ(b.SubscriberCount(), 1u);
}

TEST(Broker, SubscriberThatNeverReadsLosesEventsWithoutBlockingOthers) {
  B b;
  auto idle = b.Subscribe(Context::Background());
  auto reader = b.Subscribe(Context::Background());
  std::vector<int> got;
  for (int i = 0; i < 200; ++i) {
    b.Publish("n", i);
    while (auto env = reader->TryRecv()) got.push_back((*env)->Payload);
  }
  EXPECT_EQ(got.size(), 200u);
  EXPECT_EQ(idle->Size(), B::kQueueSize);  // the 65th and later were dropped
  b.Shutdown();
  auto kept = drain(*idle);
  ASSERT_EQ(kept.size(), 64u);
  EXPECT_EQ(kept.front(), 0);
  EXPECT_EQ(kept.back(), 63);
}

TEST(Broker, ConcurrentPublishersSubscribersAndShutdown) {
  constexpr int kReaders = 3;
  for (int round = 0; round < 20; ++round) {
    B b;
    std::latch subscribed{kReaders};
    std::atomic<int> published{0};
    std::vector<std::thread> threads;
    // Publishers: each publishes an increasing sequence, tagged by publisher.
    for (int p = 0; p < 2; ++p) {
      threads.emplace_back([&, p] {
        subscribed.wait();
        for (int i = 0; i < 500; ++i) {
          b.Publish("n", p * 100000 + i);
          published.fetch_add(1);
          published.notify_one();
        }
      });
    }
    // Readers that keep up check per-publisher order; one cancels midway.
    for (int s = 0; s < kReaders; ++s) {
      threads.emplace_back([&, s] {
        auto [ctx, cancel] = WithCancel(Context::Background());
        auto q = b.Subscribe(ctx);
        subscribed.count_down();
        int last[2] = {-1, -1};
        int n = 0;
        while (auto env = q->Recv(Context::Background())) {
          int v = (*env)->Payload;
          int p = v / 100000, i = v % 100000;
          EXPECT_GT(i, last[p]);
          last[p] = i;
          if (s == 2 && ++n == 50) cancel();
        }
        cancel();
      });
    }
    // The shutdown comes while publishing is under way.
    threads.emplace_back([&] {
      for (int seen = published.load(); seen < 100; seen = published.load()) published.wait(seen);
      b.Shutdown();
    });
    for (auto& t : threads) t.join();
    EXPECT_EQ(b.SubscriberCount(), 0u);
  }
}

TEST(Value, ReadersAndWriterShareOneValue) {
  xsync::Value<std::string> v = xsync::NewValue(std::string("openai:gpt"));
  std::thread w([&] {
    for (int i = 0; i < 1000; ++i) v.Set(i % 2 ? "sber:giga" : "openai:gpt");
  });
  for (int i = 0; i < 1000; ++i) {
    std::string s = v.Get();
    EXPECT_TRUE(s == "sber:giga" || s == "openai:gpt");
  }
  w.join();
}

}  // namespace
}  // namespace orvex::pubsub
