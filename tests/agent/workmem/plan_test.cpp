/*
 * Checks how plan text from a model becomes steps, how a live plan changes and renders, and how it
 * is stored as JSON. Two table tests pin the line parser and the removal of a leading tool call.
 * The LivePlan tests then feed whole texts and updates through the same rules and compare
 * snapshots or rendered text. The JSON test covers the form in which a PlanState is written and
 * read back.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "agent/workmem/plan.h"
#include "agent/workmem/plan_parse.h"

namespace orvex::workmem {
namespace {

// Order of the fields is id, description, status, result; the result may be left out, as most
// unfinished steps have none.
PlanStep step(std::string id, std::string desc, std::string status, std::string result = "") {
  return PlanStep{std::move(id), std::move(desc), std::move(status), std::move(result)};
}

TEST(PlanLine, ParseTable) {
  // A want of nullopt means the line is no plan step. Two forms are accepted: "Step", an id and a
  // colon, or a short number followed by ")" or "." and text. "12)" with text passes while the
  // four digits of "1234." do not, and "1.2 Thing" splits at its first dot into id 1 and "2
  // Thing".
  struct Case {
    std::string line;
    std::optional<std::pair<std::string, std::string>> want;
  } cases[] = {
      {"Step 1: Read the code", {{"1", "Read the code"}}},
      {"Step : x", std::nullopt},
      {"Step 1:", std::nullopt},
      {"Step 2a : Check  ", {{"2a", "Check"}}},
      {"Step one two: anything goes", {{"one two", "anything goes"}}},
      {"Step 3 no colon", std::nullopt},
      {"step 1: lower case", std::nullopt},
      {"12) Run the tests", {{"12", "Run the tests"}}},
      {"3. Fix", {{"3", "Fix"}}},
      {"1234. Too long", std::nullopt},
      {". No id", std::nullopt},
      {"- item", std::nullopt},
      {"1.2 Thing", {{"1", "2 Thing"}}},
      {"1.", std::nullopt},
      {"12)", std::nullopt},
      {"123", std::nullopt},
      {"7:\tnot a separator", std::nullopt},
      {"Last step: Analyze collected data", std::nullopt},
      {"Step 4: read(path=README.md) — Read the entry point", {{"4", "Read the entry point"}}},
      {"5) \u00a0Проверить\u00a0", {{"5", "Проверить"}}},
  };
  for (const auto& c : cases) {
    auto got = detail::parsePlanLine(c.line);
    // Stops the test on a mismatch, so the lines below only compare when both sides agree that
    // there is a step.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.line;
    if (!got) continue;
    EXPECT_EQ(got->ID, c.want->first) << c.line;
    EXPECT_EQ(got->Description, c.want->second) << c.line;
  }
}

TEST(PlanLine, ToolPrefixStrippingTable) {
  // A leading call name(...) is removed with the dash after it, provided some description remains;
  // otherwise the text stays whole. Parentheses are matched by depth, and one inside quotes does
  // not close the call. The opening parenthesis may stand at byte 30 but not at 31. For subagent
  // with nothing after the call, a non-empty, closed task argument becomes the description, with
  // its backslashes left in.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"read(path=README.md) — Read the entry point", "Read the entry point"},
      {"search(pattern=x) - Find open items", "Find open items"},
      {"list(path=src)", "list(path=src)"},
      {"Check the results (carefully)", "Check the results (carefully)"},
      {"list(path=src) trailing words", "trailing words"},
      {"list(path=src) —", "—"},
      {"(no tool) — x", "(no tool) — x"},
      {"read(path=a", "read(path=a"},
      {"read_the_thirty_byte_tool_name(x) - y", "y"},  // "(" at byte 30
      {"read_the_thirty_byte_tool_names(x) - y", "read_the_thirty_byte_tool_names(x) - y"},
      {"f(g(h)) - nested", "nested"},
      {R"(subagent(role="a", task="Analyze (core) files", tools=["read"]))", "Analyze (core) files"},
      {R"(subagent(task="say \"hi\" twice"))", R"(say \"hi\" twice)"},
      {R"(subagent(task=""))", R"(subagent(task=""))"},
      {R"(subagent(role="x"))", R"(subagent(role="x"))"},
      {R"(subagent(task="never closed))", R"(subagent(task="never closed))"},
      {R"x(read(path=")") - quoted paren)x", "quoted paren"},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::stripToolPrefix(c.in), c.want) << c.in;
}

TEST(LivePlan, PopulateReplacesStepsOnlyWhenSomeLineParses) {
  LivePlan p;
  p.Update("Goal", {step("a", "old", "in_progress")}, "Notes");
  // "- item" is not a step line, so nothing parses and the old step survives.
  p.PopulateFromPlanResult("Here is the plan:\n\nno steps here\n- item\n");
  EXPECT_EQ(p.Snapshot().Steps, (std::vector<PlanStep>{step("a", "old", "in_progress")}));

  // Carriage returns and surrounding spaces are dropped, both step forms may be mixed, and the
  // "Last step:" line is passed over. The parsed steps replace the old one as pending, while goal
  // and notes stay.
  p.PopulateFromPlanResult(
      "Plan:\r\n"
      "  Step 1: list(path=., max_depth=3) — See the layout  \n"
      "Step 2: read(path=README.md) - Read the entry point\n"
      "Last step: Analyze collected data and present results\n"
      "3) Summarise\n");
  PlanState s = p.Snapshot();
  EXPECT_EQ(s.Goal, "Goal");
  EXPECT_EQ(s.Notes, "Notes");
  EXPECT_EQ(s.Steps, (std::vector<PlanStep>{step("1", "See the layout", "pending"), step("2", "Read the entry point", "pending"),
                                            step("3", "Summarise", "pending")}));
}

TEST(LivePlan, UpdateAndStatusesWithFinishedPlanReset) {
  LivePlan p;
  EXPECT_TRUE(p.IsEmpty());
  p.Update("G", {step("1", "a", "pending"), step("2", "b", "pending")}, "N");
  // Empty goal and notes mean "leave as is", whereas a non-empty step list replaces the steps.
  p.Update("", {step("1", "x", "in_progress"), step("2", "y", "pending")}, "");
  EXPECT_EQ(p.Snapshot().Goal, "G");
  EXPECT_EQ(p.Snapshot().Notes, "N");
  EXPECT_EQ(p.Snapshot().Steps[0].Description, "x");
  // An empty step list likewise keeps the two steps and changes only the notes.
  p.Update("", {}, "N2");
  EXPECT_EQ(p.Snapshot().Notes, "N2");
  EXPECT_EQ(p.Snapshot().Steps.size(), 2u);

  // An unknown id changes nothing and is reported as false.
  EXPECT_FALSE(p.SetStepStatus("9", "completed"));
  EXPECT_TRUE(p.SetStepStatus("1", "completed"));
  EXPECT_TRUE(p.HasPending());
  EXPECT_TRUE(p.SetStepStatus("2", "cancelled"));  // the last open step: the plan clears
  EXPECT_TRUE(p.IsEmpty());

  // The same clearing happens when an update arrives with every step already completed or
  // cancelled.
  p.Update("G", {step("1", "a", "cancelled"), step("2", "b", "completed")}, "N");
  EXPECT_TRUE(p.IsEmpty());

  // A status outside the known set counts neither as pending nor as finished, so the plan is kept;
  // it is rendered as pending.
  p.Update("", {step("1", "a", "blocked")}, "");
  EXPECT_FALSE(p.HasPending());
  EXPECT_FALSE(p.IsEmpty());
  EXPECT_EQ(p.RenderFull(), "\n[PLAN]\n1. [pending] a\n");
  p.Reset();
  EXPECT_TRUE(p.IsEmpty());
}

TEST(LivePlan, FullAndCompactRenderings) {
  LivePlan p;
  p.Update("Refactor storage",
           {step("1", "Read the storage package", "completed", "two files"), step("2", "Split the file store", "in_progress"),
            step("3", "Update callers", "pending"), step("4", "Old idea", "cancelled", "dropped")},
           "Keep the format");
  EXPECT_EQ(p.RenderFull(),
            "\n[PLAN]\n"
            "Goal: Refactor storage\n"
            "1. [completed] Read the storage package -> two files\n"
            "2. [in_progress] Split the file store\n"
            "3. [pending] Update callers\n"
            "4. [cancelled] Old idea -> dropped\n"
            "Notes: Keep the format\n");
  // The compact form shortens only completed steps, to "done" without their result; the cancelled
  // step keeps its text and result.
  EXPECT_EQ(p.RenderCompact(),
            "\n[PLAN]\n"
            "Goal: Refactor storage\n"
            "1. [completed] done\n"
            "2. [in_progress] Split the file store\n"
            "3. [pending] Update callers\n"
            "4. [cancelled] Old idea -> dropped\n"
            "Notes: Keep the format\n");
}

TEST(PlanJSON, RoundTripsAndReadsNullSteps) {
  PlanState s{"Цель", {step("1", "a", "completed", "ok"), step("2", "b \"q\"", "pending")}, "n"};
  std::string text = MarshalPlan(s);
  // Members come in a fixed order, letters outside ASCII are written as they are, and the empty
  // result of step 2 is left out.
  EXPECT_EQ(text, R"({"goal":"Цель","steps":[{"id":"1","description":"a","status":"completed","result":"ok"},)"
                  R"({"id":"2","description":"b \"q\"","status":"pending"}],"notes":"n"})");
  EXPECT_EQ(UnmarshalPlan(text), s);

  // null reads as an empty value, and so does a missing member in the next check.
  auto nulls = UnmarshalPlan(R"({"goal":"g","steps":null,"notes":null})");
  ASSERT_TRUE(nulls.has_value());
  EXPECT_EQ(*nulls, (PlanState{"g", {}, ""}));
  EXPECT_EQ(UnmarshalPlan("{}"), PlanState{});

  // Empty text, a value that is not an object, and wrong types at each level: goal, the step list,
  // a step, and a step's id.
  for (const char* bad : {"", "[]", R"({"goal":1})", R"({"steps":{}})", R"({"steps":[1]})", R"({"steps":[{"id":2}]})"}) {
    EXPECT_FALSE(UnmarshalPlan(bad).has_value()) << bad;
  }
  // The member's name is quoted in the error (a format the logging library's copy of the
  // formatter could not print ended the process).
  auto wrong = UnmarshalPlan(R"({"goal":"g","notes":["n"]})");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().Text(), "plan: field \"notes\": expected a string");
}

}  // namespace
}  // namespace orvex::workmem
