/*
 * Tests how the system prompt is put together from tagged, prioritised sections. NewBuilder()
 * starts with the built-in sections and a skill catalog; Build() picks those whose tags fit the
 * BuildContext, orders them by priority and then appends project instructions, a routing hint and
 * working memory. Expected prompts are made by joined() from the builder's own section texts, so
 * those tests check choice and order and do not repeat the wording. The wording, tags and
 * priorities are checked separately against tables.
 */
#include "agent/prompt/builder.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "agent/prompt/temp_tree.h"
#include "core/text.h"

namespace orvex::prompt {
namespace {

using testing::SkillText;
using testing::TempTree;
using Names = std::vector<std::string>;

// Returns the first section with that name; names need not be unique, as AddSection accepts a
// second core.identity further down. The result refers to the builder's list, so use it while the
// builder is alive and unchanged.
const Section& sectionNamed(const PromptBuilder& b, const std::string& name) {
  for (const Section& s : b.Sections()) {
    if (s.Name == name) return s;
  }
  // An exception ends the test as failed, so a misspelt name in a table cannot pass as an empty
  // section.
  throw std::runtime_error("no section " + name);
}

// The prompt the named sections make, in the order given.
std::string joined(const PromptBuilder& b, const Names& names) {
  std::string out;
  for (const std::string& n : names) {
    // Applies the same rule as Build(): trim the text, then add a blank line, after the last
    // section as well. Without the trim, newlines stored at the ends of a section would make the
    // comparison fail.
    out += TrimSpace(sectionNamed(b, n).Content);
    out += "\n\n";
  }
  return out;
}

// Listed in priority order, from 0 for the identity to 91 for progress updates, which is not the
// order in which the built-in sections are stored.
const Names kFirstTurnFS = {
    "core.identity",       "core.rules_iron",
    "core.rules_howto",    "core.honesty",
    "core.safety",         "capabilities.planning_intro",
    "capabilities.decomposition", "capabilities.context_management",
    "capabilities.planning_budget", "capabilities.fs_basics",
    "capabilities.fs_workflows", "core.formatting",
    "core.formatting_progress"};

Names withWorkflow(const std::string& section) {
  // Expects a project directory, an active plan and an iteration above 0, so the first-turn
  // sections and the planning intro are absent. The workflow priorities 30 to 33 put the section
  // between fs_basics at 20 and formatting at 90.
  return {"core.identity",  "core.rules_iron", "core.honesty", "core.safety", "capabilities.context_management",
          "capabilities.planning_budget", "capabilities.fs_basics", section, "core.formatting",
          "core.formatting_progress"};
}

TEST(PromptBuilder, SectionOrderForRepresentativeStates) {
  PromptBuilder b = NewBuilder({});
  // First-turn sections need both IsFirstTurn and iteration 0: with the flag set at iteration 2,
  // rules_howto, decomposition and fs_workflows are gone, yet planning_intro stays because it
  // depends only on there being no plan. Without a project directory, no_fs_hint takes the place
  // of both fs sections. A workflow with no section of its own, such as "write", is not an error.
  struct Case {
    const char* what;
    BuildContext ctx;
    Names sections;
  } cases[] = {
      {"first turn with a project directory", {.HasFS = true, .IsFirstTurn = true}, kFirstTurnFS},
      {"later iteration, active plan, debug",
       {.HasFS = true, .Workflow = "debug", .IsFirstTurn = true, .HasActivePlan = true, .Iteration = 3},
       withWorkflow("workflow.debug")},
      {"implement", {.HasFS = true, .Workflow = "implement", .HasActivePlan = true, .Iteration = 1},
       withWorkflow("workflow.implement")},
      {"analyze", {.HasFS = true, .Workflow = "analyze", .HasActivePlan = true, .Iteration = 1},
       withWorkflow("workflow.analyze")},
      {"refactor", {.HasFS = true, .Workflow = "refactor", .HasActivePlan = true, .Iteration = 1},
       withWorkflow("workflow.refactor")},
      {"unknown workflow adds nothing", {.HasFS = true, .Workflow = "write", .HasActivePlan = true, .Iteration = 1},
       {"core.identity", "core.rules_iron", "core.honesty", "core.safety", "capabilities.context_management",
        "capabilities.planning_budget", "capabilities.fs_basics", "core.formatting", "core.formatting_progress"}},
      {"first turn without a project directory",
       {.IsFirstTurn = true},
       {"core.identity", "core.rules_iron", "core.rules_howto", "core.honesty", "core.safety",
        "capabilities.planning_intro", "capabilities.decomposition", "capabilities.context_management",
        "capabilities.planning_budget", "capabilities.no_fs_hint", "core.formatting", "core.formatting_progress"}},
      {"first-turn flag after iteration 0", {.HasFS = true, .IsFirstTurn = true, .Iteration = 2},
       {"core.identity", "core.rules_iron", "core.honesty", "core.safety", "capabilities.planning_intro",
        "capabilities.context_management", "capabilities.planning_budget", "capabilities.fs_basics",
        "core.formatting", "core.formatting_progress"}},
      {"active plan drops only the planning intro", {.HasFS = true, .IsFirstTurn = true, .HasActivePlan = true},
       {"core.identity", "core.rules_iron", "core.rules_howto", "core.honesty", "core.safety",
        "capabilities.decomposition", "capabilities.context_management", "capabilities.planning_budget",
        "capabilities.fs_basics", "capabilities.fs_workflows", "core.formatting", "core.formatting_progress"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string got = b.Build(c.ctx);
    EXPECT_EQ(got, joined(b, c.sections));
    // Sections are trimmed and parted by one blank line, so three newlines in a row would mean
    // that an untrimmed or empty section got in.
    EXPECT_EQ(got.find("\n\n\n"), std::string::npos);
  }
}

TEST(PromptBuilder, DefaultSystemPrompt) {
  PromptBuilder b = NewBuilder({});
  // This is the selection for a project directory with no plan and no first turn: planning_intro
  // and fs_basics are in, while rules_howto, decomposition and fs_workflows are out.
  EXPECT_EQ(DefaultSystemPrompt(),
            joined(b, {"core.identity", "core.rules_iron", "core.honesty", "core.safety",
                       "capabilities.planning_intro", "capabilities.context_management",
                       "capabilities.planning_budget", "capabilities.fs_basics", "core.formatting",
                       "core.formatting_progress"}));
  // Equal addresses show that both calls return a reference to the same stored string instead of
  // building it again.
  EXPECT_EQ(&DefaultSystemPrompt(), &DefaultSystemPrompt());
}

TEST(PromptBuilder, InstructionsHintAndWorkingMemoryFollowTheSections) {
  PromptBuilder b = NewBuilder({});
  BuildContext ctx{.HasFS = true, .HasActivePlan = true, .Iteration = 1};
  std::string sections = b.Build(ctx);
  EXPECT_TRUE(sections.ends_with(std::string(TrimSpace(sectionNamed(b, "core.formatting_progress").Content)) + "\n\n"));

  // The spaces and newlines at the ends are deliberate. Unlike sections, these three texts go in
  // untrimmed, so the prompt must contain them byte for byte.
  ctx.ProjectInstructions = "<project_instructions>\n  keep  \n</project_instructions>\n";
  ctx.RoutingHint = "  hint as is ";
  ctx.WorkingMemory = "[TASK CONTEXT]\ntask\n";
  // Instructions and hint are each followed by a blank line, but nothing comes after the working
  // memory.
  EXPECT_EQ(b.Build(ctx), sections + ctx.ProjectInstructions + "\n\n" + ctx.RoutingHint + "\n\n" + ctx.WorkingMemory);

  ctx.ProjectInstructions.clear();
  ctx.RoutingHint.clear();
  // An empty text brings no separator with it, so the working memory directly follows the
  // sections.
  EXPECT_EQ(b.Build(ctx), sections + ctx.WorkingMemory);
}

TEST(PromptBuilder, AddedSections) {
  PromptBuilder b = NewBuilder({});
  // Has the same priority as fs_basics, 20, and must come after it: on a tie, the section added
  // later goes later. fs_workflows at 21 still follows.
  b.AddSection({.Tags = {"has_fs"}, .Name = "extra.fs", .Content = "\n  EXTRA FS  \n", .Priority = 20});
  // Contains only whitespace and is tagged "always" with priority 0, so if it were not skipped,
  // its blank lines would show up near the start of the prompt.
  b.AddSection({.Tags = {"always"}, .Name = "extra.blank", .Content = " \n\t\n", .Priority = 0});
  b.AddSection({.Tags = {"workflow:write"}, .Name = "extra.write", .Content = "WRITE", .Priority = 95});
  // One matching tag is enough: the section appears on a first turn and also in a running
  // iteration, though the two do not occur together here.
  b.AddSection({.Tags = {"running", "first_turn"}, .Name = "extra.either", .Content = "EITHER", .Priority = 99});
  // Its tag repeats a section name, which matches no state, so the text must stay out of the
  // prompt.
  b.AddSection({.Tags = {"core.identity"}, .Name = "core.identity", .Content = "NOT-A-TAG", .Priority = 0});
  // The 18 built-in sections plus 5 added ones. The second core.identity is counted too, so an
  // equal name does not replace the earlier section.
  ASSERT_EQ(b.Sections().size(), 23u);

  std::string first = b.Build({.HasFS = true, .IsFirstTurn = true});
  size_t basics = first.find(TrimSpace(sectionNamed(b, "capabilities.fs_basics").Content));
  size_t extra = first.find("EXTRA FS\n\n");
  size_t workflows = first.find(TrimSpace(sectionNamed(b, "capabilities.fs_workflows").Content));
  // npos is the largest size_t, so a missing text would pass the first comparison below if it were
  // not ruled out here.
  ASSERT_NE(extra, std::string::npos);
  EXPECT_LT(basics, extra);
  EXPECT_LT(extra, workflows);
  EXPECT_TRUE(first.ends_with("EITHER\n\n"));
  EXPECT_EQ(first.find("NOT-A-TAG"), std::string::npos);
  EXPECT_EQ(first.find("WRITE"), std::string::npos);
  EXPECT_EQ(first.find("\n\n\n"), std::string::npos);
  EXPECT_TRUE(StartsWith(first, "You are Orvex"));

  // Iteration 1 makes the state "running" although it is not a first turn. WRITE at 95 comes
  // before EITHER at 99, and both follow the formatting sections at 90 and 91.
  std::string running = b.Build({.HasFS = true, .Workflow = "write", .Iteration = 1});
  EXPECT_TRUE(running.ends_with("WRITE\n\nEITHER\n\n"));
  // Neither tag holds at the start of a later turn: the first-turn flag is off and no iteration
  // has been set.
  EXPECT_EQ(b.Build({.HasFS = true, .IsFirstTurn = false}).find("EITHER"), std::string::npos);
}

TEST(PromptBuilder, BuiltinSectionsTable) {
  struct Row {
    const char* tag;
    int priority;
    bool required;
  };
  // A vector of pairs keeps the order in which BuiltinSections() returns them, and the loop
  // compares by index. That order is not sorted: planning_budget with 13 comes before
  // decomposition with 11. A new built-in section needs a row at the matching position.
  const std::vector<std::pair<std::string, Row>> want = {
      {"core.identity", {"always", 0, true}},
      {"core.rules_iron", {"always", 1, true}},
      {"core.rules_howto", {"first_turn", 2, false}},
      {"core.honesty", {"always", 3, true}},
      {"core.safety", {"always", 4, true}},
      {"capabilities.planning_intro", {"no_plan", 10, false}},
      {"capabilities.planning_budget", {"always", 13, false}},
      {"capabilities.decomposition", {"first_turn", 11, false}},
      {"capabilities.context_management", {"always", 12, true}},
      {"capabilities.fs_basics", {"has_fs", 20, false}},
      {"capabilities.fs_workflows", {"first_turn_fs", 21, false}},
      {"capabilities.no_fs_hint", {"no_fs", 20, false}},
      {"core.formatting", {"always", 90, false}},
      {"core.formatting_progress", {"always", 91, false}},
      {"workflow.debug", {"workflow:debug", 30, false}},
      {"workflow.implement", {"workflow:implement", 31, false}},
      {"workflow.analyze", {"workflow:analyze", 32, false}},
      {"workflow.refactor", {"workflow:refactor", 33, false}},
  };
  std::vector<Section> got = BuiltinSections();
  // The loop indexes want by the size of got, so a difference in length has to stop the test
  // first.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(want[i].first);
    EXPECT_EQ(got[i].Name, want[i].first);
    EXPECT_EQ(got[i].Tags, std::vector<std::string>{want[i].second.tag});
    EXPECT_EQ(got[i].Priority, want[i].second.priority);
    EXPECT_EQ(got[i].Required, want[i].second.required);
    // Guards against an emptied or badly shortened text. The limit is tight: core.identity is
    // exactly 80 bytes once its final newline is trimmed, so making that sentence shorter fails
    // here.
    EXPECT_GE(TrimSpace(got[i].Content).size(), 80u);
  }
}

// Each text must appear exactly as written; lines starting with '#' must be whole lines.
TEST(PromptBuilder, QuotedTextsAreVerbatim) {
  // Maps a section name to phrases it must contain; Names serves here simply as a list of strings.
  // The phrases are samples, so other wording in a section can change without failing the test.
  const std::map<std::string, Names> quoted = {
      {"core.rules_iron",
       {"## Absolute rules", "These rules override everything else. Violating any of them is a critical failure.",
        "**NEVER use emoji.**", "**NEVER write, edit, or execute without permission.**",
        "The system will ask the user for confirmation automatically — do not bypass it.", "**Analysis = read-only.**",
        "## Iron Laws", "These override all other instructions. No exceptions. No rationalizations.",
        "**Verify after every change.**", "Do NOT skip. Do NOT say \"ready\" without showing command output.",
        "**Evidence before assertion.**", "**Reproduce before fix.**", "**Complete the step before moving on.**",
        "**Don't re-read what you know.**"}},
      {"core.rules_howto",
       {"## How to work",
        "**Use tools directly.** All tools (including connected MCP tools) are called as direct tool calls."}},
      {"core.honesty", {"## Honesty", "**When in doubt — ask.**", "a short question saves a wrong action"}},
      {"core.safety", {"## Safety rules", "Never overwrite existing files unless the user explicitly asks."}},
      {"capabilities.planning_intro",
       {"## Working Memory", "**[TASK CONTEXT]**", "**[PLAN]**", "**[BUDGET]**", "**[CONTEXT BLOCKS]**",
        "### Planning"}},
      {"capabilities.planning_budget",
       {"### Budget warnings", "**stop starting new tool calls**", "The system will offer to continue automatically."}},
      {"capabilities.decomposition",
       {"## Task decomposition rules",
        "These rules are MANDATORY. Violating them wastes context and causes failures.", "**The 10-read rule.**",
        "The role auto-configures tools"}},
      {"capabilities.context_management",
       {"## Context management", "Do NOT guess or fabricate details about past interactions"}},
      {"capabilities.fs_basics",
       {"You have direct access to the file system and can execute shell commands.",
        "Your working directory is the project root", "## Reading Files"}},
      {"capabilities.fs_workflows", {"## Tool workflows", "Never answer based on search snippets alone"}},
      {"capabilities.no_fs_hint", {"## Работа с файловой системой", "\"Редактировать проект\""}},
      {"core.formatting",
       {"## Formatting", "Between tool calls, be brief — 1-2 sentences. Save details for the final result."}},
      {"core.formatting_progress", {"## Progress Updates", "Keep it to 1-3 sentences. No headers or formatting."}},
      {"workflow.debug",
       {"## Debug Workflow", "Activate when: fixing bugs, investigating errors, unexpected behavior.",
        "### Phase 1: Reproduce", "### Phase 2: Hypothesize", "### Phase 3: Verify hypothesis",
        "### Phase 4: Fix and verify", "### Red Flags"}},
      {"workflow.implement",
       {"## Implementation Workflow",
        "Activate when: creating new features, adding functionality, writing new code.", "### Step 1: Understand",
        "### Step 2: Plan", "### Step 3: Implement incrementally", "### Step 4: Final verification"}},
      {"workflow.analyze",
       {"## Analysis Workflow", "Activate when: analyzing code, reviewing architecture, producing reports.",
        "### Step 1: Discover scope", "### Step 2: Decompose", "### Step 3: Investigate", "### Step 4: Combine",
        "### Rules", "Every claim must reference a specific file:line"}},
      {"workflow.refactor",
       {"## Refactor Workflow",
        "Activate when: restructuring code, renaming, moving files, improving design without changing behavior.",
        "### Step 1: Understand the current state", "### Step 2: Plan", "### Step 3: Change and verify",
        "### Step 4: Final check", "### Rules"}},
  };
  PromptBuilder b = NewBuilder({});
  // Compared untrimmed: the stored text keeps its final newline, which Build() later removes.
  EXPECT_EQ(sectionNamed(b, "core.identity").Content,
            "You are Orvex, an autonomous AI assistant running locally on the user's machine.\n");
  for (const auto& [name, texts] : quoted) {
    // The added newlines let a heading on the first or last line match the same pattern as one in
    // the middle.
    std::string content = "\n" + std::string(TrimSpace(sectionNamed(b, name).Content)) + "\n";
    for (const std::string& text : texts) {
      // A heading needs a newline on both sides. "## Formatting" therefore does not match inside
      // "### Formatting" or at the start of a longer heading, while other phrases may stand
      // anywhere in a line.
      std::string needle = text[0] == '#' ? "\n" + text + "\n" : text;
      EXPECT_NE(content.find(needle), std::string::npos) << name << ": " << text;
    }
  }
  // The section is stored with a leading newline, which the trimmed copy used above cannot show.
  EXPECT_EQ(sectionNamed(b, "capabilities.no_fs_hint").Content[0], '\n');
}

TEST(PromptBuilder, SkillCatalog) {
  TempTree t;
  // The folder is called mermaid but the skill mermaid-diagrams. The catalog goes by the name in
  // the skill's text, which is what lets this one take the place of the built-in skill.
  t.Write("project/.orvex/skills/mermaid/SKILL.md", SkillText("mermaid-diagrams", "Project diagrams.", "ours"));
  t.Write("project/.claude/skills/go/SKILL.md", SkillText("go", "Go.", "go"));
  t.Write("home/.orvex/skills/go/SKILL.md", SkillText("go", "Home Go.", "home"));
  t.Write("home/.orvex/skills/sql/SKILL.md", SkillText("sql", "SQL.", "sql"));

  // Directories are given in order of precedence. The project's go comes before the one in home
  // and hides it, so the description is "Go." and not "Home Go.". The last directory was not
  // created and simply adds no skills.
  PromptBuilder own = NewBuilder({t.Path("project/.orvex/skills"), t.Path("project/.claude/skills"),
                                  t.Path("home/.orvex/skills"), t.Path("home/.claude/skills")});
  // Three and not four: mermaid-diagrams, go and sql, with no second entry for the hidden built-in
  // skill.
  ASSERT_EQ(own.AvailableSkills().size(), 3u);
  EXPECT_EQ(own.AvailableSkills()[0].Description, "Project diagrams.");
  EXPECT_EQ(own.AvailableSkills()[1].Description, "Go.");
  EXPECT_EQ(own.AvailableSkills()[2].Name, "sql");

  PromptBuilder other = NewBuilder({t.Path("home/.orvex/skills")});
  ASSERT_EQ(other.AvailableSkills().size(), 3u);
  EXPECT_EQ(other.AvailableSkills()[0].Name, "go");
  EXPECT_EQ(other.AvailableSkills()[1].Name, "sql");
  // Nothing in home has the built-in skill's name, so it stays available, listed after the skills
  // found on disk.
  EXPECT_EQ(other.AvailableSkills()[2], BuiltinSkills()[0]);

  PromptBuilder none = NewBuilder({});
  EXPECT_EQ(none.AvailableSkills(), BuiltinSkills());
  // With no directories the catalog is just the built-in skills, and they are not counted among
  // the 18 sections.
  EXPECT_EQ(none.Sections().size(), 18u);
}

}  // namespace
}  // namespace orvex::prompt
