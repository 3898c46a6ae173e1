/*
 * Checks the plan tool in both of its modes: generating a plan from a task through a model call,
 * and updating goal, steps or notes directly. A scripted provider stands at one end, a real
 * working memory and an update callback at the other. A test can thus follow one call from its
 * JSON arguments through the request to the model and on to the stored plan and the event. Further
 * tests cover missing storage, a registry that is gone, bad arguments, labels and publishing to
 * the broker.
 */
#include "agent/tool/plan/plan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/workmem/workmem.h"

namespace orvex::tool::plan {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using workmem::PlanState;
using workmem::PlanStep;

// Answers every Chat with one scripted outcome and records the requests.
class FakeProvider : public provider::Provider {
 public:
  // Starts as a successful but empty response. A test replaces it before the call, through Answer
  // or directly when it needs an error.
  Result<provider::ChatResponse> answer = provider::ChatResponse{};
  // Holds copies in call order, so a request can be examined after Execute has returned.
  std::vector<provider::ChatParams> calls;

  Result<provider::ChatResponse> Chat(const Context&, const provider::ChatParams& p) override {
    calls.push_back(p);
    return answer;
  }
  // Leaves no trace in calls; a planner that began to stream would get this error and fail the
  // tests that expect a plan.
  Result<provider::ChatResponse> ChatStream(const Context&, const provider::ChatParams&,
                                            const provider::StreamCallback&) override {
    return Fail(Error::New("the planner never streams"));
  }

  // The defaults describe a normal stop without reasoning. Empty content together with reasoning
  // sets up the fallback case.
  void Answer(std::string content, std::string reasoning = "", std::string stop = "stop") {
    provider::ChatResponse r;
    r.Content = std::move(content);
    r.Reasoning = std::move(reasoning);
    r.StopReason = std::move(stop);
    answer = r;
  }
};

// A tool that only has a name and a description, standing in for base and MCP tools.
class NamedTool : public tool::Tool {
 public:
  NamedTool(std::string name, std::string description) : name_(std::move(name)), description_(std::move(description)) {}
  std::string Description() const override { return description_; }
  // Succeeds with an empty output; the tests here look at how the tool is listed, not at a call to
  // it.
  orvex::Result<tool::Output> Execute(const Context&, std::string_view) override { return tool::Output{}; }
  std::string FormatCall(std::string_view) const override { return name_; }
  bool IsReadOnly() const override { return true; }
  std::string Name() const override { return name_; }
  std::string Parameters() const override { return "{}"; }
  bool RequiresConfirm() const override { return false; }

 private:
  std::string name_, description_;
};

// Three lines, but two steps once stored: the closing line has no step number and is not kept as a
// step. The text after the dash becomes the description.
constexpr const char* kPlanText =
    "Step 1: list(path=\".\", recursive=true) — see the layout\n"
    "Step 2: read(path=\"README.md\") — understand the purpose\n"
    "Last step: Analyze collected data and present results — summary";

// A session-like setup: a registry holding the plan tool, a working memory as its storage and a
// callback that records every update.
struct Fixture {
  std::shared_ptr<FakeProvider> provider = std::make_shared<FakeProvider>();
  // The fixture keeps the registry alive. The tool accepts it as a weak_ptr, and once it is gone
  // the planner is shown an empty tool list.
  std::shared_ptr<tool::Registry> registry = std::make_shared<tool::Registry>();
  // Stays reachable here even when the tool is built without it, so a test can show that it was
  // left untouched.
  std::shared_ptr<workmem::WorkingMemory> wm = std::make_shared<workmem::WorkingMemory>(32000, 0.85);
  std::vector<PlanState> events;
  // Numbers the model names handed out, p:model-1 and then p:model-2, which reveals whether the
  // tool asks again for a later generation.
  int modelAsked = 0;
  std::shared_ptr<Tool> tool;

  // Both callbacks capture this, so a fixture must stay where it was built; in a copy they would
  // still write to the first object.
  explicit Fixture(bool withStorage = true) {
    tool = std::make_shared<Tool>(
        provider, [this] { return "p:model-" + std::to_string(++modelAsked); }, registry,
        withStorage ? wm : nullptr,
        [this](const std::string& g, const std::vector<PlanStep>& s, const std::string& n) {
          // The order goal, steps, notes matches PlanState, so an event can be compared directly
          // with a snapshot.
          events.push_back({g, s, n});
        });
    // With the plan tool itself registered, its absence from the planner's tool list is a real
    // check.
    EXPECT_TRUE(registry->Register(tool));
  }

  tool::Output Run(const json& args) {
    // The arguments are handed over as JSON text, so the tool's own parsing takes part in each
    // test.
    auto r = tool->Execute(Context::Background(), args.dump());
    EXPECT_TRUE(r);
    return r ? *r : tool::Output{};
  }
};

// Has a goal, notes and two steps in different states, one with a result text, so a field lost in
// an update shows up in the comparison.
PlanState samplePlan() {
  return {"Ship it", {{"1", "Build", "completed", "ok"}, {"2", "Test", "pending", ""}}, "old notes"};
}

TEST(PlanTool, UpdateChangesOnlyWhatIsGiven) {
  Fixture f;
  PlanState p = samplePlan();
  // Written to the memory directly and not through the tool, so no event is recorded and the
  // counts below start at zero.
  f.wm->UpdatePlan(p.Goal, p.Steps, p.Notes);

  EXPECT_EQ(f.Run({{"notes", "use the staging DB"}}), tool::Output{"Plan updated."});
  p.Notes = "use the staging DB";
  EXPECT_EQ(f.wm->PlanSnapshot(), p);
  ASSERT_EQ(f.events.size(), 1u);
  // The callback receives the complete merged plan, not just the notes that were sent.
  EXPECT_EQ(f.events[0], p);

  EXPECT_EQ(f.Run({{"steps", {{{"id", "1"}, {"description", "Build"}, {"status", "completed"}},
                              {{"id", "2"}, {"description", "Test"}, {"status", "in_progress"}}}}}),
            tool::Output{"Plan updated."});
  EXPECT_EQ(f.wm->PlanSnapshot().Steps[1].Status, "in_progress");
  EXPECT_EQ(f.wm->PlanSnapshot().Goal, "Ship it");
  EXPECT_EQ(f.events.size(), 2u);

  // With no field to act on the call is refused, and the event count stays at 2.
  EXPECT_EQ(f.Run(json::object()),
            tool::ErrorOutput("provide task (to generate plan) or goal/steps/notes (to update)"));
  EXPECT_EQ(f.events.size(), 2u);
  EXPECT_TRUE(f.provider->calls.empty());
}

TEST(PlanTool, GenerationRequestAndStoredPlan) {
  Fixture f;
  // The description of read spans two lines and that of jira_search lacks a final newline, so the
  // tool list below shows both forms.
  ASSERT_TRUE(f.registry->Register(std::make_shared<NamedTool>("read", "Read a file.\nMore lines.\n")));
  ASSERT_TRUE(f.registry->Register(std::make_shared<NamedTool>("set_title", "Set a title.\n")));
  ASSERT_TRUE(f.registry->Register(std::make_shared<NamedTool>("subagent", "Spawn a child.\n")));
  ASSERT_TRUE(f.registry->Register(std::make_shared<NamedTool>("jira_search", "Search issues")));
  f.provider->Answer(kPlanText);

  // The steps of an update call next to a task are ignored.
  tool::Output r = f.Run({{"task", "Review the project"}, {"steps", {{{"id", "9"}, {"description", "x"}}}}});
  // The model's text comes back unchanged between a header and a closing line, including the last
  // line that is not stored as a step.
  EXPECT_EQ(r, tool::Output{std::string("[PLAN — execute each step below as a tool call]\n\n") + kPlanText +
                            "\n\n[NOW: execute Step 1 by calling the tool directly]"});

  ASSERT_EQ(f.provider->calls.size(), 1u);
  const provider::ChatParams& p = f.provider->calls[0];
  EXPECT_EQ(p.Model, "p:model-1");
  EXPECT_EQ(p.System, detail::PlannerPrompt());
  EXPECT_EQ(p.MaxTokens, 1024);
  EXPECT_EQ(p.EnableThinking, std::optional<bool>(false));
  // The tools are described in the message text and not offered as callable ones, so the planner
  // has nothing to call.
  EXPECT_TRUE(p.Tools.empty());
  // One check for all the optional settings: a single one that is set makes the expression true
  // and fails the test.
  EXPECT_FALSE(p.Temperature || p.TopP || p.TopK || p.ReasoningEffort || p.PresencePenalty || p.FrequencyPenalty);
  ASSERT_EQ(p.Messages.size(), 1u);
  EXPECT_EQ(p.Messages[0].Role, "user");
  const std::string& user = p.Messages[0].Content;
  // The date changes from day to day, so it is matched by pattern. "Today: " has 7 characters and
  // the date 10, which makes 17; the 46 characters after that are fixed text and compared exactly.
  EXPECT_THAT(user.substr(0, 17), MatchesRegex(R"(Today: [0-9]{4}-[0-9]{2}-[0-9]{2})"));
  EXPECT_EQ(user.substr(17, 46), "\nTask: Review the project\n\nAvailable tools:\n- ");
  // An entry gets its own newline after the description, so a description that already ends in one
  // is followed by a blank line.
  EXPECT_THAT(user, HasSubstr("- read: Read a file.\nMore lines.\n\n"));
  EXPECT_THAT(user, HasSubstr("- subagent: Spawn a child.\n"));
  EXPECT_THAT(user, HasSubstr("- jira_search: Search issues\n"));
  // Both plan and set_title are registered, yet left out of the list, while subagent stays in.
  EXPECT_THAT(user, Not(HasSubstr("- plan:")));
  EXPECT_THAT(user, Not(HasSubstr("- set_title:")));

  PlanState got = f.wm->PlanSnapshot();
  EXPECT_EQ(got.Goal, "Review the project");
  ASSERT_EQ(got.Steps.size(), 2u);
  // The id is the number from the text; a generated step starts as pending with an empty result.
  EXPECT_EQ(got.Steps[1], (PlanStep{"2", "understand the purpose", "pending", ""}));
  ASSERT_EQ(f.events.size(), 1u);
  EXPECT_EQ(f.events[0], got);

  // A goal already set is kept; the model is asked again for each generation.
  f.Run({{"task", "Another task"}});
  EXPECT_EQ(f.wm->PlanSnapshot().Goal, "Review the project");
  EXPECT_EQ(f.provider->calls[1].Model, "p:model-2");
}

TEST(PlanTool, ReasoningStandsInForAnEmptyAnswer) {
  Fixture f;
  // Content is empty and the plan sits in the reasoning, which must then be both returned and
  // parsed into steps.
  f.provider->Answer("", kPlanText);
  tool::Output r = f.Run({{"task", "t"}});
  EXPECT_FALSE(r.IsError);
  EXPECT_THAT(r.Content, HasSubstr("Step 2: read"));
  EXPECT_EQ(f.wm->PlanSnapshot().Steps.size(), 2u);
}

TEST(PlanTool, FailedGenerationLeavesThePlanAlone) {
  struct Case {
    const char* name;
    Result<provider::ChatResponse> answer;
    std::string want;
  };
  // Here content and reasoning are both empty, while blank has white space in both, so the
  // fallback to the reasoning finds nothing usable either.
  provider::ChatResponse empty;
  empty.StopReason = "length";
  provider::ChatResponse blank;
  blank.Content = " \n\t";
  blank.Reasoning = "\n";
  blank.StopReason = "stop";
  const std::vector<Case> cases = {
      {"provider error", Fail(Wrap("http request", Error::New("connection refused"))),
       "planning failed: http request: connection refused"},
      {"nothing", empty, "planning produced empty result (stop_reason=length)"},
      {"only white space", blank, "planning produced empty result (stop_reason=stop)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture per case keeps the plan and the events of one case out of the next.
    Fixture f;
    PlanState before = samplePlan();
    f.wm->UpdatePlan(before.Goal, before.Steps, before.Notes);
    f.provider->answer = c.answer;
    EXPECT_EQ(f.Run({{"task", "t"}}), tool::ErrorOutput(c.want));
    // Compared as a whole: a failed generation must neither drop the steps nor change the goal or
    // the notes.
    EXPECT_EQ(f.wm->PlanSnapshot(), before);
    EXPECT_TRUE(f.events.empty());
  }
}

TEST(PlanTool, TextWithoutStepsKeepsTheStepsButStillReturnsTheText) {
  Fixture f;
  PlanState before = samplePlan();
  // The goal is left empty so that the task can take its place. A goal set here would be kept, and
  // the goal check below would fail.
  f.wm->UpdatePlan("", before.Steps, "");
  f.provider->Answer("I think you should just look around.");
  tool::Output r = f.Run({{"task", "Explore"}});
  EXPECT_FALSE(r.IsError);
  EXPECT_THAT(r.Content, HasSubstr("I think you should just look around."));
  EXPECT_EQ(f.wm->PlanSnapshot().Steps, before.Steps);
  EXPECT_EQ(f.wm->PlanSnapshot().Goal, "Explore");
  // The new goal is a change in itself, so the callback runs although no steps were found.
  EXPECT_EQ(f.events.size(), 1u);
}

TEST(PlanTool, WithoutStorageOnlyGeneratesText) {
  Fixture f(/*withStorage=*/false);
  f.provider->Answer(kPlanText);
  tool::Output r = f.Run({{"task", "t"}});
  EXPECT_FALSE(r.IsError);
  EXPECT_THAT(r.Content, HasSubstr(kPlanText));
  // A direct update has nowhere to go without storage and is an error, while generation above
  // still returns its text.
  EXPECT_EQ(f.Run({{"goal", "g"}}), tool::ErrorOutput("plan not available"));
  EXPECT_TRUE(f.events.empty());
  EXPECT_TRUE(f.wm->IsPlanEmpty());
}

TEST(PlanTool, OutlivedRegistryListsNoTools) {
  auto provider = std::make_shared<FakeProvider>();
  provider->Answer(kPlanText);
  // An empty weak_ptr locks to null just as an expired one does. Storage and callback are left at
  // their defaults.
  Tool t(provider, [] { return std::string("m"); }, std::weak_ptr<const tool::Registry>());
  auto r = t.Execute(Context::Background(), R"({"task":"t"})");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->IsError);
  EXPECT_THAT(provider->calls[0].Messages[0].Content, ::testing::EndsWith("Available tools:\n"));
}

TEST(PlanTool, BadArgumentsAndLabels) {
  Fixture f;
  // Wrong types for the list, for one of its items and for a string field, then an array in place
  // of the object, and text that breaks off. Execute reports them as invalid parameters, while
  // FormatCall falls back to the bare name.
  for (const char* args : {R"({"steps":"1"})", R"({"steps":[1]})", R"({"goal":5})", "[]", "{"}) {
    tool::Output r = *f.tool->Execute(Context::Background(), args);
    EXPECT_TRUE(r.IsError) << args;
    EXPECT_THAT(r.Content, ::testing::StartsWith("invalid parameters: ")) << args;
    EXPECT_EQ(f.tool->FormatCall(args), "plan") << args;
  }
  EXPECT_TRUE(f.events.empty());

  // Cut text ends in three dots that count towards the length: 41 t's become 37 plus dots, 40 in
  // all, and 31 g's become 27 plus dots, 30 in all. The goal is quoted with inner quotes escaped.
  // Next to a goal the step count is shown even when it is 0.
  const std::pair<json, std::string> labels[] = {
      {{{"task", std::string(40, 't')}}, "plan " + std::string(40, 't')},
      {{{"task", std::string(41, 't')}}, "plan " + std::string(37, 't') + "..."},
      {{{"goal", std::string(31, 'g')}, {"steps", json::array({{{"id", "1"}}, {{"id", "2"}}})}},
       "plan goal=\"" + std::string(27, 'g') + "...\" steps=2"},
      {{{"goal", "say \"hi\""}}, R"(plan goal="say \"hi\"" steps=0)"},
      {{{"steps", json::array({{{"id", "1"}}})}}, "plan steps=1"},
      {{{"notes", "n"}}, "plan"},
  };
  for (const auto& [args, want] : labels) EXPECT_EQ(f.tool->FormatCall(args.dump()), want) << args;
}

TEST(PlanTool, PublishUpdatesPutsPlanEventsOnTheBroker) {
  auto broker = std::make_shared<agent::Broker>();
  // The subscription has to exist before the hook runs, so that the event is queued and Recv can
  // pick it up on the same thread.
  auto queue = broker->Subscribe(Context::Background());
  OnUpdateFunc hook = PublishUpdates(broker);
  hook("Ship it", {{"1", "Build", "completed", "done well"}}, "n");
  auto env = queue->Recv(Context::Background());
  ASSERT_TRUE(env);
  EXPECT_EQ((*env)->Type, "plan_update");
  const auto& e = std::get<agent::EventPlanUpdate>((*env)->Payload);
  EXPECT_EQ(e.Goal, "Ship it");
  // The result text "done well" is not among the expected fields; a published step carries id,
  // description and status.
  EXPECT_EQ(e.Steps, (std::vector<agent::PlanStepInfo>{{"1", "Build", "completed"}}));
  EXPECT_EQ(e.Notes, "n");

  broker.reset();
  hook("after the session is gone", {}, "");  // nothing to publish on, nothing happens
}

TEST(PlanTool, Prompt) {
  // Pins the opening and the language rule, so the text between them can change without breaking
  // this test.
  EXPECT_THAT(std::string(detail::PlannerPrompt()),
              ::testing::StartsWith("You are a task planner. Create a numbered execution plan using ONLY the "
                                    "available tools.\n"));
  EXPECT_THAT(std::string(detail::PlannerPrompt()), HasSubstr("\nWrite the plan in the same language as the task.\n"));
}

}  // namespace
}  // namespace orvex::tool::plan
