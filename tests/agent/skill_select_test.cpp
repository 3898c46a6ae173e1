/*
 * Checks the path from a user's request to active skills: a text context is built from the request
 * and the agent's turn, a model is asked which skills fit it, and the chosen names are loaded into
 * working memory. Each test calls one of these steps directly. For the selection step a
 * FakeProvider stands in for the model and must be given its reply before the call. Selection and
 * activation report problems through the log, so a log::Capture has to exist before the call whose
 * messages are checked.
 */
#include "agent/skill_select.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "agent/condense/fake_provider.h"
#include "core/log.h"

namespace orvex::agent {
namespace {

using testing::FakeProvider;

// The default body gives a skill content of its own. Passing "" for the instructions makes
// activation depend on FilePath instead.
prompt::Skill skill(std::string name, std::string description, std::string instructions = "body") {
  prompt::Skill s;
  s.Name = std::move(name);
  s.Description = std::move(description);
  s.Instructions = std::move(instructions);
  return s;
}

TEST(SkillSelectTest, SummarizeArgs) {
  // The summary takes its keys in a fixed order, path, task, role, name, query, pattern, whatever
  // order the JSON has, and passes over values that are not strings, such as limit 5. A value of
  // 60 characters stays whole; one of 70 is cut to 60 and gets "...". Input that is not a JSON
  // object gives an empty summary.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"path":"a.md","limit":5,"pattern":"x"})", "a.md, x"},
      {R"({"pattern":"p","query":"q","name":"n","role":"r","task":"t","path":"a"})", "a, t, r, n, q, p"},
      {R"({"path":1,"name":"n","query":null})", "n"},
      {R"({"path":")" + std::string(70, 'x') + R"("})", std::string(60, 'x') + "..."},
      {R"({"path":")" + std::string(60, 'x') + R"("})", std::string(60, 'x')},
      {R"(["a.md"])", ""},
      {"not json", ""},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(summarizeArgs(in), want) << in;
}

TEST(SkillSelectTest, BuildSkillContext) {
  // Empty reasoning, empty content and an empty call list add no line at all, not even a label.
  EXPECT_EQ(buildSkillContext("сделай отчёт", "", "", {}), "User request: сделай отчёт\n");

  // Both lengths lie over their limits: 600 against 500 for the reasoning, and 301 against 300 for
  // the response, which is the smallest excess.
  std::string reasoning(600, 'r'), content(301, 'c');
  std::vector<provider::ToolCall> calls = {
      {"1", "read", R"({"path":"a.md"})"}, {"2", "exec", "not json"}, {"3", "list", "{}"}};
  // A call is followed by parentheses only when its arguments yield a summary, so "not json" and
  // "{}" leave the bare tool name.
  EXPECT_EQ(buildSkillContext("req", reasoning, content, calls),
            "User request: req\n"
            "Agent reasoning: " + std::string(500, 'r') + "...\n"
            "Agent response: " + std::string(300, 'c') + "...\n"
            "Tool calls: read(a.md), exec, list\n");
  // Exactly 500 characters is still within the limit, so no "..." is added.
  EXPECT_EQ(buildSkillContext("req", std::string(500, 'r'), "ok", {}),
            "User request: req\nAgent reasoning: " + std::string(500, 'r') + "\nAgent response: ok\n");
}

TEST(SkillSelectTest, SelectSkillsAsksOnceAndKeepsKnownNamesInOrder) {
  const std::vector<prompt::Skill> skills = {skill("go-testing", "How to write Go tests."),
                                             skill("mermaid", "Diagrams.")};
  FakeProvider p;
  // The reply sits in a Markdown fence that must be stripped before parsing. It also holds a name
  // missing from the catalog, which is dropped, and one name twice.
  p.Text("```json\n{\"skills\": [\"unknown\", \"mermaid\", \"go-testing\", \"mermaid\"]}\n```");
  log::Capture logs;
  auto names = selectSkills(Context::Background(), p, "model-x", "User request: r\n", skills);
  // The order is that of the reply, not of the catalog, and the repeated "mermaid" is kept:
  // selection does not remove duplicates.
  EXPECT_EQ(names, (std::vector<std::string>{"mermaid", "go-testing", "mermaid"}));
  EXPECT_NE(logs.All().find("skill selector: selected"), std::string::npos);

  auto reqs = p.Requests();
  // ASSERT rather than EXPECT, because the lines below index reqs[0].
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Model, "model-x");
  EXPECT_EQ(reqs[0].MaxTokens, 128);
  EXPECT_EQ(reqs[0].Temperature, 0.0);
  EXPECT_EQ(reqs[0].EnableThinking, false);
  EXPECT_TRUE(reqs[0].Tools.empty());
  ASSERT_EQ(reqs[0].Messages.size(), 1u);
  EXPECT_EQ(reqs[0].Messages[0].Role, "user");
  EXPECT_EQ(reqs[0].Messages[0].Content, "User request: r\n");
  // The catalog travels in the system prompt, one "- name: description" line per skill in the
  // order given, while the task context is the sole user message. The literal is compared whole,
  // so any change of wording or blank lines in the prompt must be repeated here.
  EXPECT_EQ(reqs[0].System,
            "You are a skill selector. Given a task context and available skills catalog, select 0-3 skills most "
            "relevant to the task.\n"
            "\n"
            "Rules:\n"
            "- Select skills that match the DOMAIN of the task (language, framework, methodology)\n"
            "- Do NOT select meta-skills or general-purpose skills (e.g. \"using-superpowers\", "
            "\"dispatching-parallel-agents\") unless the task explicitly requires them\n"
            "- Prefer fewer skills — only select what is clearly needed\n"
            "- If no skill matches, return empty array\n"
            "\n"
            "Catalog:\n"
            "- go-testing: How to write Go tests.\n"
            "- mermaid: Diagrams.\n"
            "\n"
            "\n"
            "Output ONLY valid JSON: {\"skills\": [\"name1\", \"name2\"]}\n");
}

// Every failure of the selection request leaves the conversation without skills.
TEST(SkillSelectTest, SelectSkillsReturnsNothingOnEveryFailure) {
  const std::vector<prompt::Skill> skills = {skill("a", "A")};
  // One scripted reply and the state of the context it meets. A zero timeout means that no
  // deadline is set.
  struct Case {
    std::string name;
    std::function<void(FakeProvider&)> script;
    std::string wantLog;  // empty: no warning expected
    std::chrono::milliseconds timeout{0};
    bool cancelled = false;
  };
  // A closing fence without an opening one stays in the text and makes it invalid JSON. A blank
  // reply and an empty list also give no names; their wantLog is empty, so the search for a
  // warning is skipped.
  const Case cases[] = {
      {"error", [](FakeProvider& p) { p.Fail(Error::New("boom")); }, "skill selector: LLM call failed error=boom"},
      {"garbage", [](FakeProvider& p) { p.Text("I pick a"); }, "skill selector: invalid JSON error="},
      {"wrong shape", [](FakeProvider& p) { p.Text(R"({"skills":"a"})"); }, "skill selector: invalid JSON"},
      {"closing fence only", [](FakeProvider& p) { p.Text("{\"skills\":[\"a\"]}```"); },
       "skill selector: invalid JSON"},
      {"empty", [](FakeProvider& p) { p.Text(" ", " "); }, ""},
      {"no skills", [](FakeProvider& p) { p.Text(R"({"skills":[]})"); }, ""},
      {"timeout", [](FakeProvider& p) { p.Hold(); }, "skill selector: LLM call failed",
       std::chrono::milliseconds(20)},
      {"cancelled", [](FakeProvider& p) { p.Hold(); }, "skill selector: LLM call failed", {}, true},
  };
  for (const Case& c : cases) {
    FakeProvider p;
    c.script(p);
    Context ctx = Context::Background();
    // A do-nothing default that std::tie can overwrite together with ctx when a case needs a
    // deadline or a stop.
    CancelFunc cancel = [] {};
    if (c.timeout.count() > 0) std::tie(ctx, cancel) = WithTimeout(ctx, c.timeout);
    if (c.cancelled) {
      std::tie(ctx, cancel) = WithCancel(ctx);
      // Cancelled before selectSkills is called, so the request starts on a context that has
      // already ended.
      cancel();
    }
    log::Capture logs;
    EXPECT_TRUE(selectSkills(ctx, p, "m", "ctx", skills).empty()) << c.name;
    if (!c.wantLog.empty()) {
      EXPECT_NE(logs.All().find(c.wantLog), std::string::npos) << c.name << ": " << logs.All();
    }
    // The word from the success message must be absent, for the empty choices as well as for the
    // failures.
    EXPECT_EQ(logs.All().find("selected"), std::string::npos) << c.name;
  }
}

TEST(SkillSelectTest, ActivateSkillsLoadsKnownNonEmptySkills) {
  // The process id keeps test processes running at the same time out of each other's directory.
  auto dir = std::filesystem::temp_directory_path() / ("orvex-skill-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string emptyFile = (dir / "SKILL.md").string();
  // The temporary stream is closed at the end of this statement, so the text is on disk before
  // activation reads it. The file has front matter but no body.
  std::ofstream(emptyFile) << "---\nname: empty\ndescription: Nothing inside.\n---\n\n";

  prompt::Skill empty = skill("empty", "Nothing inside.", "");
  empty.FilePath = emptyFile;
  prompt::Skill broken = skill("broken", "No content, no file.", "");
  const std::vector<prompt::Skill> skills = {skill("known", "K", "Use table-driven tests."), empty, broken};

  workmem::WorkingMemory wm(100000, 0.85);
  log::Capture logs;
  // The usable skill comes last, which shows that an unknown name, a failed load or an empty body
  // does not stop the names after it.
  activateSkills(wm, skills, {"unknown", "broken", "empty", "known"});
  std::filesystem::remove_all(dir);

  EXPECT_TRUE(wm.HasActiveSkills());
  std::string rendered = wm.Render();
  EXPECT_NE(rendered.find("Use table-driven tests."), std::string::npos) << rendered;
  // Searching for "empty" covers both the name and any heading made from it: a skill without a
  // body leaves no trace in the rendered memory.
  EXPECT_EQ(rendered.find("empty"), std::string::npos) << rendered;
  std::string all = logs.All();
  EXPECT_NE(all.find("skill activation failed name=broken error="), std::string::npos) << all;
  EXPECT_NE(all.find("skill activated name=known"), std::string::npos) << all;
  EXPECT_EQ(all.find("skill activated name=empty"), std::string::npos) << all;

  // A fresh memory, because wm already holds "known". With only the two skills that have no
  // content, nothing may count as active.
  workmem::WorkingMemory none(100000, 0.85);
  activateSkills(none, skills, {"empty", "broken"});
  EXPECT_FALSE(none.HasActiveSkills());
}

}  // namespace
}  // namespace orvex::agent
