#include "agent/subagent_run.h"

#include <gtest/gtest.h>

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

// An agent that publishes a fixed script, then returns.
class ScriptAgent final : public Agent {
 public:
  explicit ScriptAgent(std::vector<Event> events) : events_(std::move(events)) {}
  Error Run(const Context& ctx, RunContext rc, const std::string&) override {
    sawWM = rc.WM != nullptr;
    auto publish = NewPublishFunc(ctx, rc.Broker);
    for (auto& e : events_) publish(e);
    return {};
  }
  bool sawWM = false;

 private:
  std::vector<Event> events_;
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
  SubagentResult r = RunWithProgress(Context::Background(), *s.agent, "look", p.Func(), s.RC());
  EXPECT_FALSE(r.Err);
  EXPECT_EQ(r.Content, "the answer");
  EXPECT_EQ(p.types, (std::vector<std::string>{"usage", "tool_call", "tool_result", "delta", "usage"}));

  // Without a progress function the run still completes.
  Sub q;
  q.provider->Push(ScriptedReply::Text("quiet"));
  EXPECT_EQ(RunWithProgress(Context::Background(), *q.agent, "look", nullptr, q.RC()).Content, "quiet");
}

TEST(RunWithProgress, FailureCarriesTheErrorAndNoText) {
  Sub s;
  s.provider->SetDefault(ScriptedReply::Calls({Call("c", "read", R"({"path":"a"})")}, "partial text"));
  Progress p;
  SubagentResult r = RunWithProgress(Context::Background(), *s.agent, "loop", p.Func(), s.RC());
  EXPECT_TRUE(Is(r.Err, ErrToolLoop));
  EXPECT_EQ(r.Content, "");
}

TEST(RunWithProgress, NothingAfterDoneIsRelayedAndAMissingWMIsFilled) {
  ScriptAgent a({EventDelta{"hi", false}, EventDone{"final", {}, false, false}, EventDelta{"late", false},
                 EventUsage{}});
  Progress p;
  RunContext rc;
  SubagentResult r = RunWithProgress(Context::Background(), a, "t", p.Func(), rc);
  EXPECT_EQ(r.Content, "final");
  EXPECT_EQ(p.types, (std::vector<std::string>{"delta"}));
  EXPECT_TRUE(a.sawWM);
}

TEST(RunWithProgress, ParentStopEndsWithoutResult) {
  Sub s;
  s.provider->Push(ScriptedReply::Hold({{"working", false}}));
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread stopper([&, cancel = cancel] {
    s.provider->WaitForStreamCalls(1, 5s);
    std::this_thread::sleep_for(10ms);
    cancel();
  });
  SubagentResult r = RunWithProgress(ctx, *s.agent, "t", nullptr, s.RC());
  // The subscription ended with the context, so the sub-agent's "done" may or may not be seen.
  EXPECT_TRUE(!r.Err || Is(r.Err, ErrStopped)) << r.Err.Text();
  EXPECT_EQ(r.Content, "");
}

}  // namespace
}  // namespace orvex::agent
