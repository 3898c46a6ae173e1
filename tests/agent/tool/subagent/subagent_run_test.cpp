// The whole delegation path with real agents: the parent's "subagent" call, a child agent built
// by a spawn function the way the session builds one, the child's run and its answer coming back
// to the parent as the tool's result.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "agent/agent.h"
#include "agent/subagent_run.h"
#include "agent/tool/plan/plan.h"
#include "agent/tool/subagent/subagent.h"
#include "model/model.h"
#include "support/scripted_provider.h"

namespace orvex::tool::subagent {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using orvex::testing::ScriptedProvider;
using orvex::testing::ScriptedReply;

// A base tool that answers with a fixed text and notes the depth its calls ran at.
class DepthTool : public tool::Tool {
 public:
  explicit DepthTool(std::string name) : name_(std::move(name)) {}
  std::string Description() const override { return name_ + " things\n"; }
  orvex::Result<tool::Output> Execute(const Context& ctx, std::string_view) override {
    const int* d = ctx.Value(DepthKey);
    depths.push_back(d ? *d : 0);
    return tool::Output{"package main"};
  }
  std::string FormatCall(std::string_view) const override { return name_ + " main.go"; }
  bool IsReadOnly() const override { return true; }
  std::string Name() const override { return name_; }
  std::string Parameters() const override { return R"({"type":"object"})"; }
  bool RequiresConfirm() const override { return false; }

  std::vector<int> depths;

 private:
  std::string name_;
};

// Builds and runs children as the session's spawner does: tools looked up in the parent's
// registry, a plan or sub-agent tool when allowed, a fresh memory, the progress function the
// parent's tool execution put into the context.
struct Spawner {
  std::shared_ptr<const tool::Registry> parentTools;
  std::shared_ptr<provider::Provider> provider;
  std::vector<std::string> missing = {};

  SpawnFunc Func() {
    return [this](const Context& ctx, const SpawnConfig& c, const std::string& task) { return spawn(ctx, c, task); };
  }

  Result<std::string> spawn(const Context& ctx, const SpawnConfig& c, const std::string& task) {
    auto registry = std::make_shared<tool::Registry>();
    for (const std::string& name : c.Tools) {
      if (auto t = parentTools->Get(name)) {
        (void)registry->Register(t);
      } else {
        missing.push_back(name);
      }
    }
    std::string selection = c.Model.empty() ? "test:current" : c.Model;
    if (c.CanPlan) {
      (void)registry->Register(std::make_shared<tool::plan::Tool>(provider, [selection] { return selection; }, registry));
    }
    if (c.CanSpawn) (void)registry->Register(std::make_shared<Tool>(Func(), kDefaultMaxDepth));

    auto memory = memory::Memory::New(32000);
    memory::Block block = memory->Prepare();
    agent::Config cfg;
    cfg.Tools = registry;
    cfg.System = c.System;
    cfg.Provider = provider;
    cfg.DisableRouting = true;
    auto child = agent::NewAgent(cfg);

    const agent::ProgressFunc* progress = ctx.Value(agent::SubagentProgressKey);
    agent::RunContext rc;
    rc.Mem = &block;
    rc.Model = selection;
    rc.Spec = model::FallbackModel("current");
    return agent::RunWithProgress(ctx, *child, task, progress ? *progress : nullptr, std::move(rc));
  }
};

// Everything published on the parent's broker.
class Recorder {
 public:
  std::shared_ptr<agent::Broker> broker = std::make_shared<agent::Broker>();

  Recorder() {
    queue_ = broker->Subscribe(Context::Background());
    thread_ = std::jthread([this] {
      while (auto env = queue_->Recv(Context::Background())) {
        std::lock_guard lk(mu_);
        events_.push_back((*env)->Payload);
      }
    });
  }
  std::vector<agent::Event> Finish() {
    broker->Shutdown();
    thread_.join();
    return events_;
  }

 private:
  std::shared_ptr<agent::Broker::Queue> queue_;
  std::mutex mu_;
  std::vector<agent::Event> events_;
  std::jthread thread_;
};

struct Session {
  std::shared_ptr<ScriptedProvider> provider = std::make_shared<ScriptedProvider>();
  std::shared_ptr<tool::Registry> base = std::make_shared<tool::Registry>();
  std::shared_ptr<DepthTool> read = std::make_shared<DepthTool>("read");
  std::shared_ptr<tool::Registry> tools = std::make_shared<tool::Registry>(base);
  Spawner spawner{tools, provider};

  Session() {
    EXPECT_TRUE(base->Register(read));
    EXPECT_TRUE(tools->Register(std::make_shared<Tool>(spawner.Func(), kDefaultMaxDepth)));
  }

  // Runs the parent on request; its answer and every event it published.
  std::pair<std::string, std::vector<agent::Event>> Run(const std::string& request) {
    agent::Config cfg;
    cfg.Tools = tools;
    cfg.System = "You are the parent.";
    cfg.Provider = provider;
    cfg.DisableRouting = true;
    auto parent = agent::NewAgent(cfg);
    auto memory = memory::Memory::New(32000);
    memory::Block block = memory->Prepare();
    Recorder rec;
    agent::RunContext rc;
    rc.Mem = &block;
    rc.Broker = rec.broker;
    rc.Model = "test:parent";
    rc.Spec = model::FallbackModel("parent");
    Result<std::string> answer = parent->Run(Context::Background(), std::move(rc), request);
    EXPECT_TRUE(answer) << answer.error().Text();
    return {answer.value_or(""), rec.Finish()};
  }
};

provider::ToolCall call(std::string id, std::string name, json args) { return {std::move(id), std::move(name), args.dump()}; }

TEST(SubagentRun, ChildAnswerBecomesTheParentsToolResult) {
  Session s;
  s.provider->Push(ScriptedReply::Calls({call("p1", "subagent",
                                              {{"task", "Find the entry point"}, {"role", "explorer"},
                                               {"context", "The repository is in /src."}})}));
  s.provider->Push(ScriptedReply::Calls({call("c1", "read", {{"path", "main.go"}})}));
  s.provider->Push(ScriptedReply::Text("Entry point: main.go"));
  s.provider->Push(ScriptedReply::Text("The entry point is main.go."));

  auto [answer, events] = s.Run("Where does the program start?");
  EXPECT_EQ(answer, "The entry point is main.go.");

  std::vector<provider::ChatParams> calls = s.provider->StreamCalls();
  ASSERT_EQ(calls.size(), 4u);
  // The child: the explorer's system text, the framed task, only the role's tools the parent has.
  const provider::ChatParams& child = calls[1];
  EXPECT_THAT(child.System, StartsWith(FindRole("explorer")->System + "\n\n## Return Format\n" +
                                       FindRole("explorer")->ReturnFormat));
  EXPECT_EQ(child.Model, "test:parent");
  ASSERT_FALSE(child.Messages.empty());
  EXPECT_EQ(child.Messages[0].Content, "## Context\nThe repository is in /src.\n\n## Task\nFind the entry point");
  ASSERT_EQ(child.Tools.size(), 1u);
  EXPECT_EQ(child.Tools[0].Name, "read");
  EXPECT_THAT(s.spawner.missing, ElementsAre("list", "search", "recall"));
  EXPECT_THAT(s.read->depths, ElementsAre(1));

  // The parent reads the child's final answer as the result of its call.
  const provider::Message& result = calls[3].Messages.back();
  EXPECT_EQ(result.Role, "tool");
  EXPECT_EQ(result.ToolCallID, "p1");
  EXPECT_EQ(result.Content, "Entry point: main.go");

  // The child's work was relayed to the parent's observers while it ran.
  std::vector<std::string> relayed;
  for (const auto& e : events) {
    if (auto* se = std::get_if<agent::EventSubagentEvent>(&e)) relayed.push_back(se->Kind + ":" + se->ToolName);
  }
  EXPECT_THAT(relayed, ::testing::IsSupersetOf({std::string("tool_call:read"), std::string("tool_result:read")}));
}

TEST(SubagentRun, ChildFailureIsAnErrorResultAndTheParentGoesOn) {
  Session s;
  s.provider->Push(ScriptedReply::Calls({call("p1", "subagent", {{"task", "Summarise"}, {"role", "custom"}})}));
  s.provider->Push(ScriptedReply::Failure(Error::New("model exploded")));
  s.provider->Push(ScriptedReply::Text("I will do it myself."));

  auto [answer, events] = s.Run("Summarise the project");
  EXPECT_EQ(answer, "I will do it myself.");
  std::vector<provider::ChatParams> calls = s.provider->StreamCalls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1].System.substr(0, WorkerSystem().size()), WorkerSystem());
  const provider::Message& result = calls[2].Messages.back();
  EXPECT_EQ(result.Role, "tool");
  EXPECT_THAT(result.Content, StartsWith("subagent failed after "));
  EXPECT_THAT(result.Content, HasSubstr("model exploded"));
  bool flagged = false;
  for (const auto& e : events) {
    if (auto* r = std::get_if<agent::EventToolResult>(&e); r && r->Name == "subagent") flagged = r->IsError;
  }
  EXPECT_TRUE(flagged);
}

}  // namespace
}  // namespace orvex::tool::subagent
