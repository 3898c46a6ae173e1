/*
 * Drives the sub-agent tool with a fake spawn function, so that what a child would be launched
 * with can be read back as plain data. The tests that execute the tool pass it JSON arguments and
 * a context, then check both ends: the output the caller gets, and the configuration, task text
 * and depth that reached the spawn function. Refused calls are also checked to leave the record
 * empty. Model and depth travel through context values, while tools, role, format and skills come
 * from the arguments. The fake has to outlive the tool, because the function it hands out keeps a
 * pointer to it.
 */
#include "agent/tool/subagent/subagent.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "agent/keys.h"
#include "core/text.h"

namespace orvex::tool::subagent {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A spawn function that records what it was given and answers as told.
struct FakeSpawn {
  struct Call {
    SpawnConfig config;
    std::string task;
    // Stays -1 when the context carried no depth, which keeps a missing value apart from a real
    // depth of 0.
    int depth = -1;
  };
  std::vector<Call> calls;
  Result<std::string> answer = std::string("child answer");
  std::chrono::milliseconds delay{0};

  // The lambda captures this, so the fake must stay alive and in place while a tool holds the
  // function. The answer and the delay are read at call time, and the call is recorded before the
  // delay.
  SpawnFunc Func() {
    return [this](const Context& ctx, const SpawnConfig& c, const std::string& task) -> Result<std::string> {
      const int* d = ctx.Value(DepthKey);
      calls.push_back({c, task, d ? *d : -1});
      if (delay.count() > 0) std::this_thread::sleep_for(delay);
      return answer;
    };
  }
};

// Expects the outer result to be a success even for a refused call, since the tool reports its
// failures inside the Output through IsError. After a failed expectation it returns an empty
// Output, so the test goes on without dereferencing an error.
tool::Output run(Tool& t, const json& args, const Context& ctx = Context::Background()) {
  auto r = t.Execute(ctx, args.dump());
  EXPECT_TRUE(r);
  return r ? *r : tool::Output{};
}

std::string withFormat(const std::string& system, const std::string& format) {
  return system + "\n\n## Return Format\n" + format;
}

TEST(SubagentTool, BuildsTheChildConfigurationFromRoleAndArguments) {
  const Role& explorer = *FindRole("explorer");
  const Role& coder = *FindRole("coder");
  struct Case {
    const char* name;
    json args;
    std::vector<std::string> tools;
    std::string system;
    bool canPlan, canSpawn;
  };
  // Expected tools are compared in order: the role's own come first, then extras not yet listed.
  // In the first case "search" is already among the explorer's four and "mcp_jira" is given twice,
  // so just one name is appended and the list has five. An omitted role, as in the last case,
  // behaves as custom.
  const std::vector<Case> cases = {
      {"role tools merged with extra ones, no duplicates",
       {{"task", "t"}, {"role", "explorer"}, {"tools", {"search", "mcp_jira", "mcp_jira"}}},
       {"read", "list", "search", "recall", "mcp_jira"},
       withFormat(explorer.System, explorer.ReturnFormat),
       false,
       false},
      {"a role ignores can_plan and can_spawn",
       {{"task", "t"}, {"role", "coder"}, {"can_spawn", true}, {"can_plan", false}},
       {"read", "list", "search", "edit", "write", "exec"},
       withFormat(coder.System, coder.ReturnFormat),
       true,
       false},
      {"return_format replaces the role's default",
       {{"task", "t"}, {"role", "coder"}, {"return_format", "JSON only"}},
       coder.Tools,
       withFormat(coder.System, "JSON only"),
       true,
       false},
      {"custom without tools gets the defaults and the worker text",
       {{"task", "t"}, {"role", "custom"}},
       {"read", "list", "exec"},
       WorkerSystem(),
       false,
       false},
      {"an unknown role is custom", {{"task", "t"}, {"role", "wizard"}}, {"read", "list", "exec"}, WorkerSystem(),
       false, false},
      {"custom that may plan and spawn gets the thinker text and its own format",
       {{"task", "t"}, {"tools", {"read", "mcp_x"}}, {"can_plan", true}, {"can_spawn", true}, {"return_format", "F"}},
       {"read", "mcp_x"},
       withFormat(ThinkerSystem(), "F"),
       true,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fake for each case, so that calls[0] belongs to this case and a second spawn would
    // show in the size check.
    FakeSpawn spawn;
    Tool t(spawn.Func());
    EXPECT_EQ(run(t, c.args), tool::Output{"child answer"});
    ASSERT_EQ(spawn.calls.size(), 1u);
    const SpawnConfig& got = spawn.calls[0].config;
    EXPECT_EQ(got.Tools, c.tools);
    EXPECT_EQ(got.System, c.system);
    EXPECT_EQ(got.CanPlan, c.canPlan);
    EXPECT_EQ(got.CanSpawn, c.canSpawn);
    // The context holds no parent model here, so the field stays empty and the choice is left to
    // the spawn function.
    EXPECT_EQ(got.Model, "");
  }
}

TEST(SubagentTool, RolesCarryTheirOwnTextsAndFormats) {
  ASSERT_EQ(Roles().size(), 4u);
  for (const Role& r : Roles()) {
    SCOPED_TRACE(r.Name);
    EXPECT_THAT(r.System, StartsWith("You are a"));
    EXPECT_THAT(r.System, HasSubstr("\n## Rules\n"));
    // The role text has a format section of its own with a subheading right below it. This is
    // separate from ReturnFormat, which the tool appends under the same heading when it builds the
    // child's system text.
    EXPECT_THAT(r.System, HasSubstr("\n## Return Format\n###"));
    EXPECT_THAT(r.ReturnFormat, HasSubstr("\n## "));
    EXPECT_NE(r.System.back(), '\n');
    EXPECT_FALSE(r.CanSpawn);
  }
  EXPECT_THAT(FindRole("reviewer")->ReturnFormat, StartsWith("Return review results as structured Markdown:"));
  EXPECT_THAT(WorkerSystem(), StartsWith("You are a focused worker agent."));
  EXPECT_THAT(ThinkerSystem(), StartsWith("You are an analytical agent capable of planning"));
  // The custom role is accepted as an argument but has no table entry, so a lookup of it yields
  // null just as an unknown name does. Callers must check the pointer before using it.
  EXPECT_EQ(FindRole("custom"), nullptr);
  EXPECT_EQ(FindRole(""), nullptr);
}

TEST(SubagentTool, FramesTheTaskAndPassesDepthAndParentModel) {
  FakeSpawn spawn;
  Tool t(spawn.Func());
  // The two calls differ in their context. With depth 1 the child must see 2, and with no depth
  // the parent counts as 0, so the child sees 1. The background context also has no parent model,
  // which leaves the second Model empty.
  Context ctx = WithValue(Context::Background(), agent::ParentModelKey, std::string("openai:gpt-x"));
  ctx = WithValue(ctx, DepthKey, 1);
  run(t, {{"task", "Find X"}, {"context", "Files: a.go"}}, ctx);
  run(t, {{"task", "Find Y"}});
  ASSERT_EQ(spawn.calls.size(), 2u);
  EXPECT_EQ(spawn.calls[0].task, "## Context\nFiles: a.go\n\n## Task\nFind X");
  EXPECT_EQ(spawn.calls[0].depth, 2);
  EXPECT_EQ(spawn.calls[0].config.Model, "openai:gpt-x");
  EXPECT_EQ(spawn.calls[1].task, "## Task\nFind Y");
  EXPECT_EQ(spawn.calls[1].depth, 1);
  EXPECT_EQ(spawn.calls[1].config.Model, "");
}

TEST(SubagentTool, DepthGuard) {
  FakeSpawn spawn;
  Tool t(spawn.Func(), 3);
  // Asks for can_spawn under the custom role because the named roles ignore that flag. A false in
  // the recorded configuration can then come from the depth rule alone.
  json args = {{"task", "t"}, {"role", "custom"}, {"can_spawn", true}};

  // The limit is 3 and the refusal starts at equality. The message reports the actual depth, so 7
  // gives 7/3 and is not clamped.
  EXPECT_EQ(run(t, args, WithValue(Context::Background(), DepthKey, 3)),
            tool::ErrorOutput("subagent depth limit reached (3/3). Solve this directly instead of delegating."));
  EXPECT_EQ(run(t, args, WithValue(Context::Background(), DepthKey, 7)),
            tool::ErrorOutput("subagent depth limit reached (7/3). Solve this directly instead of delegating."));
  EXPECT_TRUE(spawn.calls.empty());

  // One level below the limit a child may not spawn again; further up it may.
  run(t, args, WithValue(Context::Background(), DepthKey, 2));
  run(t, args, WithValue(Context::Background(), DepthKey, 1));
  ASSERT_EQ(spawn.calls.size(), 2u);
  // From depth 2 the child runs at 3, which is the limit, so its permission to spawn is dropped
  // although it was requested. From depth 1 the child runs at 2 and keeps it.
  EXPECT_FALSE(spawn.calls[0].config.CanSpawn);
  EXPECT_EQ(spawn.calls[0].depth, 3);
  EXPECT_TRUE(spawn.calls[1].config.CanSpawn);
}

TEST(SubagentTool, SkillsAreInjectedOnlyThroughAResolver) {
  std::vector<std::string> asked;
  // Looks at the first name only and returns an empty string unless it is "known". Each call
  // overwrites asked, so the variable shows the latest request.
  SkillResolver resolver = [&](const std::vector<std::string>& names) {
    asked = names;
    return names[0] == "known" ? std::string("## Skill: known\nDo it well.") : std::string();
  };
  FakeSpawn spawn;
  Tool withResolver(spawn.Func(), 3, resolver);
  Tool child(spawn.Func(), 3);

  run(withResolver, {{"task", "t"}, {"skills", {"known", "other"}}});
  EXPECT_THAT(asked, ElementsAre("known", "other"));
  run(withResolver, {{"task", "t"}, {"skills", {"missing"}}});
  run(withResolver, {{"task", "t"}});
  run(child, {{"task", "t"}, {"skills", {"known"}}});

  // Call 0 got skill text. The other three must have the plain worker text, each for its own
  // reason: the resolver returned nothing, no skills were named, or the tool has no resolver. An
  // empty resolver answer must not leave a bare heading behind.
  ASSERT_EQ(spawn.calls.size(), 4u);
  EXPECT_EQ(spawn.calls[0].config.System, WorkerSystem() + "\n\n# Injected Skills\n## Skill: known\nDo it well.");
  for (size_t i = 1; i < 4; ++i) EXPECT_EQ(spawn.calls[i].config.System, WorkerSystem()) << i;
  EXPECT_THAT(asked, ElementsAre("missing"));  // not asked again without skills
}

TEST(SubagentTool, SpawnFailureReportsTheElapsedTime) {
  FakeSpawn spawn;
  spawn.answer = Fail(Error::New("model unavailable"));
  spawn.delay = 120ms;
  Tool t(spawn.Func());
  auto start = Clock::now();
  tool::Output r = run(t, {{"task", "t"}});
  // Rounded up, so that the upper bound cannot fall below the time the tool measured inside this
  // call.
  auto whole = std::chrono::ceil<std::chrono::milliseconds>(Clock::now() - start);
  EXPECT_TRUE(r.IsError);
  // The time the spawn took: at least its delay, at most the whole call.
  bool within = false;
  // The exact figure in the message cannot be known beforehand, so every whole millisecond in the
  // range is formatted and compared. If the call took 123ms, the texts for 120, 121, 122 and 123
  // are tried.
  for (auto d = spawn.delay; d <= whole && !within; ++d) {
    within = r.Content == "subagent failed after " + FormatDuration(d) + ": model unavailable";
  }
  EXPECT_TRUE(within) << r.Content << " (the call took " << whole.count() << "ms)";
}

TEST(SubagentTool, BadArgumentsAreErrorResults) {
  FakeSpawn spawn;
  Tool t(spawn.Func());
  // Only the start of each message is compared. A wrong type names its field, and a wrong element
  // inside an array names the array's field, as for skills. A JSON null passes as an object
  // without a task, so it fails on the missing task and not on its type.
  const std::pair<std::string, std::string> cases[] = {
      {"{\"task\":", "invalid parameters: "},
      {R"({"task":"t","tools":"read"})", R"(invalid parameters: cannot unmarshal string into field "tools")"},
      {R"({"task":"t","skills":[1]})", R"(invalid parameters: cannot unmarshal number into field "skills")"},
      {R"({"task":"t","can_plan":"yes"})", R"(invalid parameters: cannot unmarshal string into field "can_plan")"},
      {R"([1])", "invalid parameters: cannot unmarshal array"},
      {R"({"task":""})", "task is required"},
      {R"(null)", "task is required"},
  };
  for (const auto& [args, want] : cases) {
    auto r = t.Execute(Context::Background(), args);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->IsError) << args;
    EXPECT_THAT(r->Content, StartsWith(want)) << args;
  }
  EXPECT_TRUE(spawn.calls.empty());
}

TEST(SubagentTool, FormatCallAndSchema) {
  // A null spawn function will do because this test never executes the tool.
  Tool t(nullptr);
  std::string task(200, 'a');
  // The label is cut to 120 characters in all: 117 of the task plus three dots, with the tool name
  // not counted.
  EXPECT_EQ(t.FormatCall(json{{"task", task}}.dump()), "subagent " + std::string(117, 'a') + "...");
  std::string cyrillic;
  for (int i = 0; i < 120; ++i) cyrillic += "я";
  // The 120 letters take 240 bytes in UTF-8 yet are shown whole, so the limit counts characters
  // and not bytes.
  EXPECT_EQ(t.FormatCall(json{{"task", cyrillic}}.dump()), "subagent " + cyrillic);
  EXPECT_EQ(t.FormatCall(R"({"task":""})"), "subagent");
  EXPECT_EQ(t.FormatCall("not json"), "subagent");

  // Parsed into the ordered JSON type because the default one sorts its keys, which would hide the
  // property order checked below.
  auto schema = ParseOrderedJSON(t.Parameters());
  ASSERT_TRUE(schema);
  std::vector<std::string> keys;
  for (auto& [k, v] : (*schema)["properties"].items()) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("task", "context", "role", "return_format", "tools", "can_plan", "can_spawn",
                                "plan_step", "skills"));
  EXPECT_EQ((*schema)["required"], ordered_json::array({"task"}));
  EXPECT_EQ((*schema)["properties"]["role"]["enum"],
            ordered_json::array({"explorer", "coder", "architect", "reviewer", "custom"}));
  EXPECT_TRUE(t.IsReadOnly());
  EXPECT_FALSE(t.RequiresConfirm());
}

}  // namespace
}  // namespace orvex::tool::subagent
