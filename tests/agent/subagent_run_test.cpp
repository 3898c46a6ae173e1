#include "agent/subagent_run.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/engine_fixtures.h"
#include "support/scripted_provider.h"

namespace orvex::agent {
namespace {

using namespace std::chrono_literals;
using orvex::testing::ScriptedProvider;
using orvex::testing::ScriptedReply;
using testing::Call;
using testing::FakeTool;

// An agent that publishes a fixed script, then returns `answer`.
class ScriptAgent final : public Agent {
 public:
  ScriptAgent(std::vector<Event> events, std::string answer) : events_(std::move(events)), answer_(std::move(answer)) {}
  Result<std::string> Run(const Context& ctx, RunContext rc, const std::string&) override {
    sawWM = rc.WM != nullptr;
    auto publish = NewPublishFunc(ctx, rc.Broker);
    for (auto& e : events_) publish(e);
    return answer_;
  }
  bool sawWM = false;

 private:
  std::vector<Event> events_;
  std::string answer_;
};

// Runs another agent, then raises `returned`: by then every event of the run has been published.
class Returns final : public Agent {
 public:
  explicit Returns(Agent& inner) : inner_(inner) {}
  Result<std::string> Run(const Context& ctx, RunContext rc, const std::string& request) override {
    Result<std::string> out = inner_.Run(ctx, std::move(rc), request);
    returned.Raise();
    return out;
  }
  testing::Signal returned;

 private:
  Agent& inner_;
};

struct Progress {
  std::mutex mu;
  std::vector<std::string> types;
  ProgressFunc Func() {
    return [this](const std::string& type, const Event&) {
      std::lock_guard lk(mu);
      types.push_back(type);
    };
  }
};

struct Sub {
  std::shared_ptr<ScriptedProvider> provider = std::make_shared<ScriptedProvider>();
  std::shared_ptr<tool::Registry> tools = std::make_shared<tool::Registry>();
  std::shared_ptr<memory::Memory> mem = memory::Memory::New(100000);
  memory::Block block = mem->Prepare();
  std::shared_ptr<Agent> agent;

  Sub() {
    EXPECT_TRUE(tools->Register(FakeTool::Fixed("read", "same")));
    Config cfg;
    cfg.Tools = tools;
    cfg.Provider = provider;
    cfg.DisableRouting = true;
    cfg.DisableCondense = true;
    agent = NewAgent(cfg);
  }
  RunContext RC() {
    RunContext rc;
    rc.Mem = &block;
    rc.Model = "sub-model";
    rc.Spec.ContextWindow = 100000;
    return rc;
  }
};

TEST(RunWithProgress, AnswerAndProgress) {
  Sub s;
  s.provider->Push(ScriptedReply::Calls({Call("c1", "read", R"({"path":"a"})")}));
  s.provider->Push(ScriptedReply::Text("the answer"));
  Progress p;
  Result<std::string> r = RunWithProgress(Context::Background(), *s.agent, "look", p.Func(), s.RC());
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, "the answer");
  EXPECT_EQ(p.types, (std::vector<std::string>{"usage", "tool_call", "tool_result", "delta", "usage"}));

  // Without a progress function the run still completes.
  Sub q;
  q.provider->Push(ScriptedReply::Text("quiet"));
  EXPECT_EQ(RunWithProgress(Context::Background(), *q.agent, "look", nullptr, q.RC()).value_or("<failed>"), "quiet");
}

// The text produced before the failure is not an answer: only the error comes back.
TEST(RunWithProgress, FailureCarriesTheErrorAndNoText) {
  Sub s;
  s.provider->SetDefault(ScriptedReply::Calls({Call("c", "read", R"({"path":"a"})")}, "partial text"));
  Progress p;
  Result<std::string> r = RunWithProgress(Context::Background(), *s.agent, "loop", p.Func(), s.RC());
  ASSERT_FALSE(r) << *r;
  EXPECT_TRUE(Is(r.error(), ErrToolLoop)) << r.error().Text();
}

TEST(RunWithProgress, NothingAfterDoneIsRelayedAndAMissingWMIsFilled) {
  ScriptAgent a(
      {EventDelta{"hi", false}, EventDone{"final", {}, false, false}, EventDelta{"late", false}, EventUsage{}},
      "final");
  Progress p;
  RunContext rc;
  Result<std::string> r = RunWithProgress(Context::Background(), a, "t", p.Func(), rc);
  EXPECT_EQ(r.value_or("<failed>"), "final");
  EXPECT_EQ(p.types, (std::vector<std::string>{"delta"}));
  EXPECT_TRUE(a.sawWM);
}

// The answer is the run's return value: a relay that falls behind loses progress (and the "done")
// to its full queue, never the answer.
TEST(RunWithProgress, AnswerSurvivesAFloodOfProgress) {
  constexpr int kPieces = 1000;
  Sub s;
  ScriptedReply reply = ScriptedReply::Text("");
  reply.Pieces.clear();
  std::string answer;
  for (int i = 0; i < kPieces; ++i) {
    reply.Pieces.push_back({"word " + std::to_string(i) + " ", false});
    answer += reply.Pieces.back().Content;
  }
  reply.Response->Content = answer;
  s.provider->Push(reply);

  Returns child(*s.agent);
  std::atomic<int> relayed{0};
  ProgressFunc blocked = [&](const std::string& type, const Event&) {
    EXPECT_NE(type, "done");
    // The first event holds the relay until the child has published everything and returned.
    if (relayed++ == 0) {
      EXPECT_TRUE(child.returned.Wait()) << "the child never returned";
    }
  };
  Result<std::string> r = RunWithProgress(Context::Background(), child, "write a lot", blocked, s.RC());
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, answer);
  // The flood did overflow the relay's queue: the events it lost are the point of this test.
  EXPECT_GT(relayed, 0);
  EXPECT_LE(relayed, static_cast<int>(Broker::kQueueSize) + 1);
}

// The parent's stop ends the sub-agent, which reports the stop as its error.
TEST(RunWithProgress, ParentStopEndsWithTheStop) {
  Sub s;
  s.provider->Push(ScriptedReply::Hold({{"working", false}}));
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread stopper([&, cancel = cancel] {
    EXPECT_TRUE(s.provider->WaitForStreamCalls(1, 10s));
    cancel();
  });
  Result<std::string> r = RunWithProgress(ctx, *s.agent, "t", nullptr, s.RC());
  ASSERT_FALSE(r) << *r;
  EXPECT_TRUE(r.error() == ErrStopped) << r.error().Text();
}

}  // namespace
}  // namespace orvex::agent
