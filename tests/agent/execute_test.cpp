/*
 * Checks how one list of tool calls from the model is carried out: confirmation, execution,
 * events, loop detection and plan updates. Fixture holds the state that executeTools works on, and
 * each test registers tools, sets confirm where one is needed, executes a list and then looks at
 * the messages for the model and the events for the interface. Those two differ on purpose in
 * several cases. Events arrive through a thread of the Recorder, so Finish has to come before they
 * are read.
 */
#include "agent/execute.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/engine_fixtures.h"
#include "agent/keys.h"
#include "agent/tool/exec/exec.h"

namespace orvex::agent {
namespace {

using provider::Message;
using testing::Call;
using testing::FakeTool;
using testing::Recorder;

// Memory block, plan and loop history outlive a single Execute, so several calls of it act like
// successive rounds of one run.
struct Fixture {
  Recorder rec;
  std::shared_ptr<memory::Memory> mem = memory::Memory::New(100000);
  // Initialised from mem, so it has to be declared after it.
  memory::Block block = mem->Prepare();
  std::unique_ptr<workmem::WorkingMemory> wm = std::make_unique<workmem::WorkingMemory>(100000, 0.85);
  loopDetector loops;
  tool::Registry tools;
  ConfirmFunc confirm;

  // True means that a loop was detected; refusals, failures and even a confirmation error return
  // false.
  bool Execute(const std::vector<provider::ToolCall>& calls, const Context& ctx = Context::Background()) {
    ToolRun run{ctx, NewPublishFunc(ctx, rec.broker), block, *wm, loops, "model-x"};
    return executeTools(tools, confirm, run, calls);
  }
  // A failed ASSERT here leaves only this helper, not the test that called it.
  void Add(std::shared_ptr<tool::Tool> t) { ASSERT_TRUE(tools.Register(std::move(t))); }
  std::vector<Message> Messages() { return block.Messages(); }
  void Plan(std::vector<std::pair<std::string, std::string>> steps) {
    std::vector<workmem::PlanStep> s;
    for (auto& [id, status] : steps) s.push_back({id, "step " + id, status, ""});
    wm->UpdatePlan("Goal", s, "notes");
  }
  // Empty when there is no plan, which is how the tests recognise a cleared one.
  std::vector<std::string> Statuses() {
    std::vector<std::string> out;
    for (auto& s : wm->PlanSnapshot().Steps) out.push_back(s.Status);
    return out;
  }
};

TEST(ExecuteTools, RefusalUnknownToolAndFailure) {
  Fixture f;
  f.Add(FakeTool::Fixed("write", "written", /*confirm=*/true));
  f.Add(FakeTool::Fixed("read", "contents"));
  f.Add(std::make_shared<FakeTool>("exec", [](const Context&, std::string_view) -> orvex::Result<tool::Output> {
    return Fail(Error::New("spawn failed"));
  }));
  int asked = 0;
  // Returning false is a refusal by the user: it ends this one call, and the calls after it still
  // run.
  f.confirm = [&](const Context&, const std::string& name, const tool::Approval& approval,
                  const std::string& args) -> Result<bool> {
    ++asked;
    EXPECT_EQ(name, "write");
    EXPECT_EQ(approval.Text, "write " + args);
    return false;
  };

  EXPECT_FALSE(f.Execute({Call("c1", "write", R"({"path":"a"})"), Call("c2", "nosuch"), Call("c3", "read", R"({"path":"b"})"),
                          Call("c4", "exec", R"({"command":"x"})")}));
  // Shuts the broker down and joins the reading thread; without it, events could still be on their
  // way when they are compared.
  f.rec.Finish();

  // The other tools need no confirmation, and the unknown one never gets that far.
  EXPECT_EQ(asked, 1);
  auto msgs = f.Messages();
  // The unknown tool gets an answer for the model (services refuse unanswered calls), no event.
  ASSERT_EQ(msgs.size(), 4u);
  EXPECT_EQ(msgs[0], (Message{"tool", kRejectedToolMessage, "", {}, "c1"}));
  EXPECT_EQ(msgs[1], (Message{"tool", "unknown tool: nosuch", "", {}, "c2"}));
  EXPECT_EQ(msgs[2], (Message{"tool", "contents", "", {}, "c3"}));
  EXPECT_EQ(msgs[3], (Message{"tool", "spawn failed", "", {}, "c4"}));
  // Three pairs for four calls, because the unknown tool c2 publishes neither event. In the
  // results below, index 1 is therefore c3 and index 2 is c4.
  EXPECT_EQ(f.rec.Types(), (std::vector<std::string>{"tool_call", "tool_result", "tool_call", "tool_result",
                                                      "tool_call", "tool_result"}));
  auto results = f.rec.Of<EventToolResult>();
  // The interface gets this short text, while the model gets kRejectedToolMessage.
  EXPECT_EQ(results[0].Content, "rejected by user");
  EXPECT_TRUE(results[0].IsError);
  EXPECT_FALSE(results[1].IsError);
  EXPECT_EQ(results[2].Content, "spawn failed");
  EXPECT_TRUE(results[2].IsError);
  // Only the call that ran without a failure of its own is tracked.
  EXPECT_EQ(f.wm->ExportTask().LastActions, (std::vector<std::string>{"read b"}));
}

TEST(ExecuteTools, ConfirmationErrorEndsTheExecution) {
  Fixture f;
  auto write = FakeTool::Fixed("write", "written", true);
  auto read = FakeTool::Fixed("read", "contents");
  f.Add(write);
  f.Add(read);
  // An error is not a refusal: it stops the whole list, so c3 does not run although it needs no
  // confirmation.
  f.confirm = [](const Context&, const std::string&, const tool::Approval&, const std::string&) -> Result<bool> {
    return Fail(ErrCanceled);
  };
  EXPECT_FALSE(f.Execute({Call("c1", "read"), Call("c2", "write"), Call("c3", "read")}));
  // One call and not two: c1 ran before the error, c3 was never reached.
  EXPECT_EQ(read->calls, 1);
  EXPECT_EQ(write->calls, 0);
  // The calls that did not run still get an answer, so the stored conversation stays valid.
  auto msgs = f.Messages();
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[1], (Message{"tool", kNotRunMessage, "", {}, "c2"}));
  EXPECT_EQ(msgs[2], (Message{"tool", kNotRunMessage, "", {}, "c3"}));
}

TEST(ExecuteTools, ErrorResultsCountTowardLoopsButToolFailuresDoNot) {
  Fixture f;
  // An error result is still a returned Output, so the call is recorded and tracked. The tool
  // below returns a failed Result instead, which is neither.
  f.Add(std::make_shared<FakeTool>("read", [](const Context&, std::string_view) -> orvex::Result<tool::Output> {
    return tool::ErrorOutput("no such file");
  }));
  f.Add(std::make_shared<FakeTool>("exec", [](const Context&, std::string_view) -> orvex::Result<tool::Output> {
    return Fail(Error::New("boom"));
  }));
  // Six equal failures are more than the five that make a loop, yet none of them fires.
  for (int i = 0; i < 6; ++i) EXPECT_FALSE(f.Execute({Call("e", "exec", R"({"command":"ls"})")}));
  EXPECT_TRUE(f.wm->ExportTask().LastActions.empty());
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(f.Execute({Call("r", "read", R"({"path":"x"})")}));
  // Four reads of the same path leave one entry, and the path counts as read even though the
  // output was an error.
  EXPECT_EQ(f.wm->ExportTask().FilesRead, (std::vector<std::string>{"x"}));

  // The fifth equal call fires in the middle of a list; the call after it does not run.
  auto list = FakeTool::Fixed("list", "a b");
  f.Add(list);
  size_t before = f.Messages().size();
  // The loop history still holds the four equal reads from above, so the first call of this list
  // is the fifth.
  EXPECT_TRUE(f.Execute({Call("r", "read", R"({"path":"x"})"), Call("l", "list")}));
  EXPECT_EQ(list->calls, 0);
  // The read that fired keeps its own result, and the skipped call gets an answer too, so no call
  // stays open.
  ASSERT_EQ(f.Messages().size(), before + 2);
  EXPECT_EQ(f.Messages().back(), (Message{"tool", kNotRunMessage, "", {}, "l"}));
}

// A tool whose label and confirmation text cannot be made.
class UnlabelledTool final : public tool::Tool {
 public:
  std::string Description() const override { return "test tool"; }
  orvex::Result<tool::Output> Execute(const Context&, std::string_view) override { return tool::Output{"ran"}; }
  std::string FormatCall(std::string_view) const override { throw std::runtime_error("no label"); }
  std::string ConfirmText(std::string_view) const override { throw std::bad_alloc(); }
  bool IsReadOnly() const override { return false; }
  std::string Name() const override { return "odd"; }
  std::string Parameters() const override { return R"({"type":"object"})"; }
  // Has to be true, or ConfirmText would not be needed and its exception would go untested.
  bool RequiresConfirm() const override { return true; }
};

TEST(ExecuteTools, ExceptionsFailOnlyTheirCall) {
  Fixture f;
  // Turns a throwing lambda into a tool body; the return after raise() is not reached.
  auto thrower = [](auto raise) {
    return [raise](const Context&, std::string_view) -> orvex::Result<tool::Output> {
      raise();
      return tool::Output{};
    };
  };
  f.Add(std::make_shared<FakeTool>("alloc", thrower([] { throw std::bad_alloc(); })));
  f.Add(std::make_shared<FakeTool>("json", thrower([] { (void)json(5).get<std::string>(); })));
  f.Add(std::make_shared<FakeTool>("fs", thrower([] { (void)std::filesystem::file_size("/nonexistent/orvex"); })));
  // An int has no what() to quote, so the message can only say "unknown exception".
  f.Add(std::make_shared<FakeTool>("odd_throw", thrower([] { throw 42; })));
  f.Add(std::make_shared<UnlabelledTool>());
  auto read = FakeTool::Fixed("read", "contents");
  f.Add(read);
  std::vector<std::string> asked;
  f.confirm = [&](const Context&, const std::string&, const tool::Approval& a, const std::string&) -> Result<bool> {
    asked.push_back(a.Text);
    return true;
  };

  EXPECT_FALSE(f.Execute({Call("c1", "alloc"), Call("c2", "json"), Call("c3", "fs"), Call("c4", "odd_throw"),
                          Call("c5", "odd", R"({"a":1})"), Call("c6", "read", R"({"path":"x"})")}));
  f.rec.Finish();

  auto msgs = f.Messages();
  ASSERT_EQ(msgs.size(), 6u);
  EXPECT_EQ(msgs[0].Content, "tool \"alloc\" failed: std::bad_alloc");
  // Only the start is compared, as the rest of the wording belongs to the JSON library.
  EXPECT_EQ(msgs[1].Content.rfind("tool \"json\" failed: [json.exception.type_error.302]", 0), 0u) << msgs[1].Content;
  EXPECT_EQ(msgs[2].Content.rfind("tool \"fs\" failed: ", 0), 0u) << msgs[2].Content;
  EXPECT_NE(msgs[2].Content.find("/nonexistent/orvex"), std::string::npos) << msgs[2].Content;
  EXPECT_EQ(msgs[3].Content, "tool \"odd_throw\" failed: unknown exception");
  // A label that throws falls back to the name; a confirmation text to the whole raw call.
  EXPECT_EQ(msgs[4].Content, "ran");
  // Only "odd" asks for confirmation. Its text is the name with the raw arguments, so the user
  // still sees what is about to run.
  EXPECT_EQ(asked, (std::vector<std::string>{R"(odd {"a":1})"}));
  EXPECT_EQ(msgs[5].Content, "contents");
  EXPECT_EQ(read->calls, 1);

  auto results = f.rec.Of<EventToolResult>();
  ASSERT_EQ(results.size(), 6u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(results[i].IsError) << i;
    EXPECT_EQ(results[i].Content, msgs[i].Content);
  }
  EXPECT_EQ(f.rec.Of<EventToolCall>()[4].Formatted, "odd");
  // Failed calls are not tracked, as failures returned as errors are not.
  EXPECT_EQ(f.wm->ExportTask().LastActions.size(), 2u);
}

TEST(ExecuteTools, ConfirmationShowsTheWholeCommand) {
  Fixture f;
  f.Add(std::make_shared<tool::exec::Tool>());
  // The command has 98 bytes, and its second part lies at the very end, where a shortened label
  // would hide it from the person confirming.
  std::string command = "ls -la " + std::string(80, 'x') + "; touch ~/x";
  std::string shown;
  f.confirm = [&](const Context&, const std::string&, const tool::Approval& a, const std::string&) -> Result<bool> {
    shown = a.Text;
    // Refusing keeps the real exec tool from running the command.
    return false;
  };
  f.Execute({Call("c1", "exec", json{{"command", command}}.dump())});
  f.rec.Finish();
  // A prefix check, because the working directory depends on where the tests run.
  EXPECT_EQ(shown.rfind("exec " + command + "\nworking_dir: /", 0), 0u) << shown;
  // The event for the interface keeps the short label.
  auto calls = f.rec.Of<EventToolCall>();
  ASSERT_EQ(calls.size(), 1u);
  // 57 bytes and three dots make a label of 60.
  EXPECT_EQ(calls[0].Formatted, "exec " + command.substr(0, 57) + "...");
  EXPECT_EQ(f.Messages()[0].Content, kRejectedToolMessage);
}

TEST(ExecuteTools, SubagentStepLinking) {
  using P = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* name;
    P plan;
    std::string args;
    bool fails;
    std::vector<std::string> after;  // statuses afterwards; empty: the plan was cleared
    int planEvents;
  };
  // A named step wins. Without a name, the step in progress is taken, or else the only pending
  // one; two pending steps are ambiguous and link nothing. Arguments that aren't JSON count as
  // naming no step, but an unknown id does not fall back, even with a single pending step.
  const Case cases[] = {
      {"named step completes", {{"1", "pending"}, {"2", "pending"}}, R"({"plan_step":"2"})", false,
       {"pending", "completed"}, 2},
      {"fallback to the one in progress", {{"1", "in_progress"}, {"2", "pending"}, {"3", "pending"}}, "{}", false,
       {"completed", "pending", "pending"}, 2},
      {"no step with two pending", {{"1", "pending"}, {"2", "pending"}}, "{}", false, {"pending", "pending"}, 0},
      {"fallback to the only pending", {{"1", "completed"}, {"2", "pending"}}, "not json", false, {}, 2},
      {"unknown step id", {{"1", "pending"}}, R"({"plan_step":"9"})", false, {"pending"}, 0},
      {"failure puts it back", {{"1", "pending"}, {"2", "pending"}}, R"({"plan_step":"1"})", true,
       {"pending", "pending"}, 2},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.Plan(c.plan);
    std::string seenModel;
    bool hadProgress = false;
    f.Add(std::make_shared<FakeTool>("subagent", [&](const Context& ctx, std::string_view) -> orvex::Result<tool::Output> {
      // Value gives a pointer that is null when the key is absent, so a missing model leaves
      // seenModel empty and fails the check below.
      if (auto* m = ctx.Value(ParentModelKey)) seenModel = *m;
      hadProgress = ctx.Value(SubagentProgressKey) != nullptr;
      if (c.fails) return Fail(Error::New("spawn failed"));
      return tool::Output{"done"};
    }));
    f.Execute({Call("s", "subagent", c.args)});
    f.rec.Finish();
    EXPECT_EQ(f.Statuses(), c.after) << c.name;
    EXPECT_EQ(seenModel, "model-x") << c.name;
    EXPECT_TRUE(hadProgress) << c.name;
    auto updates = f.rec.Of<EventPlanUpdate>();
    // A linked step is published twice, when it starts and when it ends, also if the subagent
    // fails; otherwise not at all.
    ASSERT_EQ(static_cast<int>(updates.size()), c.planEvents) << c.name;
    if (c.planEvents == 0) continue;
    EXPECT_EQ(updates[0].Goal, "Goal") << c.name;
    auto types = f.rec.Types();
    // Both plan updates lie between the call and its result, so the plan is already up to date
    // when the result appears.
    EXPECT_EQ(types, (std::vector<std::string>{"tool_call", "plan_update", "plan_update", "tool_result"})) << c.name;
    if (c.after.empty()) {
      // The last open step finished: the plan was cleared and is published empty.
      EXPECT_EQ(updates[1].Goal, "");
      EXPECT_TRUE(updates[1].Steps.empty());
      EXPECT_EQ(updates[1].Notes, "");
    }
  }
}

TEST(ExecuteTools, ProgressRelayTranslatesSubagentEvents) {
  Recorder rec;
  ProgressFunc relay = NewProgressRelay(NewPublishFunc(Context::Background(), rec.broker));
  // Eight events go in and five come out: plan updates, events of a deeper subagent and condensing
  // notices are dropped.
  relay("delta", EventDelta{"hi", false});
  relay("delta", EventDelta{"hmm", true});
  relay("tool_call", EventToolCall{"read", "read a"});
  relay("tool_result", EventToolResult{"read", "text", true});
  relay("usage", EventUsage{{5, 3, 2}, "m"});
  relay("plan_update", EventPlanUpdate{});
  relay("subagent", EventSubagentEvent{"delta", "deeper", "", "", false});
  relay("condensing", EventCondensing{});
  rec.Finish();

  // Usage is passed on under its own type, while text and tool events are wrapped as "subagent".
  EXPECT_EQ(rec.Types(), (std::vector<std::string>{"subagent", "subagent", "subagent", "subagent", "usage"}));
  auto sub = rec.Of<EventSubagentEvent>();
  ASSERT_EQ(sub.size(), 4u);
  EXPECT_EQ(sub[0].Kind, "delta");
  EXPECT_EQ(sub[0].Content, "hi");
  // The second delta was flagged as reasoning; the relay expresses that through Kind.
  EXPECT_EQ(sub[1].Kind, "reasoning");
  EXPECT_EQ(sub[2].Kind, "tool_call");
  EXPECT_EQ(sub[2].ToolName, "read");
  EXPECT_EQ(sub[2].Formatted, "read a");
  EXPECT_EQ(sub[3].Kind, "tool_result");
  EXPECT_EQ(sub[3].Content, "text");
  EXPECT_TRUE(sub[3].IsError);
  EXPECT_EQ(rec.Of<EventUsage>()[0].Usage, (provider::Usage{5, 3, 2}));
}

}  // namespace
}  // namespace orvex::agent
