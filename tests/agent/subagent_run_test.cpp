/*
 * Checks RunWithProgress, which runs an agent on one task, passes its events to an optional
 * progress function and returns either the answer or the error. Most tests use Sub, an agent from
 * NewAgent on top of a scripted provider, so the replies must be queued before the run starts.
 * ScriptAgent replaces the agent entirely where the test needs an event sequence of its own
 * choosing, such as events after the final one.
 */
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
  // Events go out through the Broker and Observe of the RunContext it is handed, so they reach the
  // test only by way of what the caller put there.
  Result<std::string> Run(const Context& ctx, RunContext rc, const std::string&) override {
    sawWM = rc.WM != nullptr;
    auto publish = NewPublishFunc(ctx, rc.Broker, rc.Observe);
    for (auto& e : events_) publish(e);
    return answer_;
  }
  bool sawWM = false;

 private:
  std::vector<Event> events_;
  std::string answer_;
};

// Records event types in the order they arrive. The callback may run on another thread, hence the
// lock; it also captures this, so the object must outlive the run. The tests read types without
// the lock, after the run has returned.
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

// Members are initialized in the order declared, so mem must stay above block, which is prepared
// from it.
struct Sub {
  std::shared_ptr<ScriptedProvider> provider = std::make_shared<ScriptedProvider>();
  std::shared_ptr<tool::Registry> tools = std::make_shared<tool::Registry>();
  std::shared_ptr<memory::Memory> mem = memory::Memory::New(100000);
  memory::Block block = mem->Prepare();
  std::shared_ptr<Agent> agent;

  Sub() {
    // The tool gives the same result each time, which the loop test relies on.
    EXPECT_TRUE(tools->Register(FakeTool::Fixed("read", "same")));
    Config cfg;
    cfg.Tools = tools;
    cfg.Provider = provider;
    cfg.DisableRouting = true;
    cfg.DisableCondense = true;
    agent = NewAgent(cfg);
  }
  // The context points at this object's block, so the Sub has to stay alive until the run is over.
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
  // The first reply yields usage, tool_call and tool_result, the second delta and usage. The end
  // of the run shows in the return value, not as a "done" entry.
  EXPECT_EQ(p.types, (std::vector<std::string>{"usage", "tool_call", "tool_result", "delta", "usage"}));

  // Without a progress function the run still completes.
  Sub q;
  q.provider->Push(ScriptedReply::Text("quiet"));
  EXPECT_EQ(RunWithProgress(Context::Background(), *q.agent, "look", nullptr, q.RC()).value_or("<failed>"), "quiet");
}

// The text produced before the failure is not an answer: only the error comes back.
TEST(RunWithProgress, FailureCarriesTheErrorAndNoText) {
  Sub s;
  // A default reply is served on every turn, so the agent repeats one call with equal arguments
  // and gets an equal result until the run ends with ErrToolLoop. Each reply also carries text,
  // which must not come back as the answer.
  s.provider->SetDefault(ScriptedReply::Calls({Call("c", "read", R"({"path":"a"})")}, "partial text"));
  Progress p;
  Result<std::string> r = RunWithProgress(Context::Background(), *s.agent, "loop", p.Func(), s.RC());
  ASSERT_FALSE(r) << *r;
  EXPECT_TRUE(Is(r.error(), ErrToolLoop)) << r.error().Text();
}

TEST(RunWithProgress, NothingAfterDoneIsRelayedAndAMissingWMIsFilled) {
  // Done itself is not relayed, and it closes the relay: of four events only the first delta gets
  // through.
  ScriptAgent a(
      {EventDelta{"hi", false}, EventDone{"final", {}, false, false}, EventDelta{"late", false}, EventUsage{}},
      "final");
  Progress p;
  // WM is left unset on purpose; sawWM then shows that it was filled in before the agent's Run was
  // called.
  RunContext rc;
  Result<std::string> r = RunWithProgress(Context::Background(), a, "t", p.Func(), rc);
  EXPECT_EQ(r.value_or("<failed>"), "final");
  EXPECT_EQ(p.types, (std::vector<std::string>{"delta"}));
  EXPECT_TRUE(a.sawWM);
}

// Progress is relayed as published, on the sub-agent's thread: a flood reaches it whole and in
// order, and the answer is the run's return value.
TEST(RunWithProgress, AFloodOfProgressArrivesWhole) {
  constexpr int kPieces = 1000;
  Sub s;
  ScriptedReply reply = ScriptedReply::Text("");
  reply.Pieces.clear();
  std::string answer;
  for (int i = 0; i < kPieces; ++i) {
    reply.Pieces.push_back({"word " + std::to_string(i) + " ", false});
    answer += reply.Pieces.back().Content;
  }
  // The full content must equal the joined pieces, since the returned answer and the relayed
  // deltas are both compared with the same string.
  reply.Response->Content = answer;
  s.provider->Push(reply);

  std::string relayed;
  // No lock is needed here: relayed is read only after RunWithProgress has returned.
  ProgressFunc collect = [&](const std::string& type, const Event& e) {
    EXPECT_NE(type, "done");
    if (const auto* d = std::get_if<EventDelta>(&e)) relayed += d->Content;
  };
  Result<std::string> r = RunWithProgress(Context::Background(), *s.agent, "write a lot", collect, s.RC());
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, answer);
  EXPECT_EQ(relayed, answer);
}

// The parent's stop ends the sub-agent, which reports the stop as its error.
TEST(RunWithProgress, ParentStopEndsWithTheStop) {
  Sub s;
  s.provider->Push(ScriptedReply::Hold({{"working", false}}));
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Waiting for the first stream call makes the stop hit a run in progress, not one yet to start.
  // The 10 second bound keeps a call that never comes from blocking the test, and the jthread
  // joins at the end of the scope, before s is destroyed.
  std::jthread stopper([&, cancel = cancel] {
    EXPECT_TRUE(s.provider->WaitForStreamCalls(1, 10s));
    cancel();
  });
  Result<std::string> r = RunWithProgress(ctx, *s.agent, "t", nullptr, s.RC());
  ASSERT_FALSE(r) << *r;
  // Compared by equality, so an error that merely wraps ErrStopped would have to compare equal as
  // well.
  EXPECT_TRUE(r.error() == ErrStopped) << r.error().Text();
}

}  // namespace
}  // namespace orvex::agent
