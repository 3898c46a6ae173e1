/*
 * Covers the working memory an agent run carries: the task, files touched, recent actions, plan,
 * active skills, earlier context blocks and the context budget. The tests feed it through Track,
 * the plan calls and a block source, then compare the text from Render or the snapshot from
 * ExportTask. Rendering is more than a read: when the text is too long, it permanently shortens
 * the stored lists. Task and plan also travel through JSON into a fresh WorkingMemory, and one
 * test renders on a second thread while the first keeps updating.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "agent/workmem/workmem.h"
#include "core/text.h"

namespace orvex::workmem {
namespace {

using memory::BlockInfo;

// Makes a source that returns the newest blocks, at most the number asked for. The comparison
// comes before the subtraction because size_t would wrap: 25 blocks with 20 asked for start at
// index 5, while 3 blocks start at 0.
BlockSource sourceOf(std::vector<BlockInfo> blocks) {
  return [blocks = std::move(blocks)](size_t last) {
    size_t from = blocks.size() > last ? blocks.size() - last : 0;
    return std::vector<BlockInfo>(blocks.begin() + static_cast<ptrdiff_t>(from), blocks.end());
  };
}

// Block i has the summary "s" followed by i and 1000 tokens, so a rendered "#5: s5 (~1K tokens)"
// can be traced to its source.
std::vector<BlockInfo> manyBlocks(int n) {
  std::vector<BlockInfo> out;
  for (int i = 0; i < n; ++i) out.push_back({i, "s" + std::to_string(i), 1000});
  return out;
}

TEST(Ring, KeepsDistinctRecentItems) {
  Ring r(3);
  // Pushing "a" again moves it to the end instead of storing it twice: a, b becomes b, a. Then c
  // fills the three places and d pushes out b, which leaves a, c, d.
  for (const char* s : {"a", "b", "a", "c", "d"}) r.Push(s);
  EXPECT_EQ(r.Items(), (std::vector<std::string>{"a", "c", "d"}));
  // Loading more than fits keeps the newest three. Unlike Push, Load does not remove duplicates,
  // as the next load shows.
  r.Load({"1", "1", "2", "3", "4"});
  EXPECT_EQ(r.Items(), (std::vector<std::string>{"2", "3", "4"}));
  r.Load({"x", "x"});
  EXPECT_EQ(r.Items(), (std::vector<std::string>{"x", "x"}));  // loaded as they are
  // Trimming to more than is stored changes nothing.
  r.Trim(5);
  EXPECT_EQ(r.Len(), 2u);
  r.Trim(1);
  EXPECT_EQ(r.Items(), std::vector<std::string>{"x"});
}

TEST(WorkingMemory, RendersTheDocumentedExample) {
  WorkingMemory wm(32000, 0.85);
  // RestoreTask takes the task, files read, files modified and recent actions, in that order.
  wm.RestoreTask({"Обнови инструкцию по установке", {"README.md", "docs/setup.md"}, {"docs/setup.md"},
                  {"read README.md", "edit docs/setup.md", "exec make docs"}});
  wm.UpdatePlan("Update the setup guide",
                {{"1", "Read the current guide", "completed", ""}, {"2", "Rewrite the install section", "in_progress", ""}}, "");
  wm.SetBlockSource(sourceOf({{0, "Привет — set_title x1 → Привет! Чем помочь?", 812},
                              {1, "Где описана установка? — list x1, read x2 → Установка описана в docs/setup.md.", 3400}}));
  // Token counts are given in whole thousands, rounded down: 812 shows as ~0K and 3400 as ~3K. The
  // completed step has no result and so no arrow.
  EXPECT_EQ(wm.Render(),
            "\n[TASK CONTEXT]\n"
            "Task: Обнови инструкцию по установке\n"
            "Files read: README.md, docs/setup.md\n"
            "Files modified: docs/setup.md\n"
            "Recent: read README.md, edit docs/setup.md, exec make docs\n"
            "\n[PLAN]\n"
            "Goal: Update the setup guide\n"
            "1. [completed] Read the current guide\n"
            "2. [in_progress] Rewrite the install section\n"
            "\n[CONTEXT BLOCKS]\n"
            "Blocks from prior interactions (use recall tool to get full details):\n"
            "#0: Привет — set_title x1 → Привет! Чем помочь? (~0K tokens)\n"
            "#1: Где описана установка? — list x1, read x2 → Установка описана в docs/setup.md. (~3K tokens)\n");
}

TEST(WorkingMemory, SectionsAppearOnlyWhenTheyHaveContent) {
  WorkingMemory wm(32000, 0.85);
  // The task heading is printed even when there is nothing under it.
  EXPECT_EQ(wm.Render(), "\n[TASK CONTEXT]\n");
  wm.SetBlockSource(sourceOf({}));
  wm.UpdatePlan("Only a goal", {}, "");
  EXPECT_EQ(wm.Render(), "\n[TASK CONTEXT]\n");  // a plan without open steps is not shown
  // Skills are listed by name, not in the order of activation, and activating one again replaces
  // its text.
  wm.ActivateSkill("b-skill", "B body");
  wm.ActivateSkill("a-skill", "old");
  wm.ActivateSkill("a-skill", "A body");
  EXPECT_TRUE(wm.HasActiveSkills());
  EXPECT_EQ(wm.Render(), "\n[TASK CONTEXT]\n\n[ACTIVE SKILLS]\n## a-skill\nA body\n\n## b-skill\nB body\n\n");
}

TEST(WorkingMemory, SetTaskKeepsAtMostFiftyWords) {
  // The words are separated by a no-break space after even numbers and by two spaces and a tab
  // after odd ones; both must count as gaps between words.
  std::string fifty, fiftyOne;
  for (int i = 0; i < 50; ++i) fifty += "w" + std::to_string(i) + (i % 2 ? "  \t" : "\u00a0");
  fiftyOne = fifty + "last";
  std::string wantCut;
  for (int i = 0; i < 50; ++i) wantCut += (i ? " w" : "w") + std::to_string(i);
  wantCut += "...";

  WorkingMemory wm(32000, 0.85);
  wm.SetTask(fifty);
  // Exactly fifty words are kept byte for byte, odd spacing and trailing blanks included.
  EXPECT_EQ(wm.ExportTask().Task, fifty);
  wm.SetTask(fiftyOne);
  // With one word more the first fifty are joined by single spaces and "..." is added.
  EXPECT_EQ(wm.ExportTask().Task, wantCut);
}

TEST(WorkingMemory, TrackRecordsPathsAndActions) {
  WorkingMemory wm(32000, 0.85);
  std::string cmd60(60, 'c');
  // Arguments are raw text, as some rows are deliberately not JSON or not an object; Track must
  // still record the tool's name for them.
  struct Call {
    const char* tool;
    std::string args;
  } calls[] = {
      {"read", R"({"path":"a.md"})"},
      {"read", R"({"path":"b.md"})"},
      {"read", R"({"path":"a.md"})"},
      {"list", R"({"path":"","directory":"src"})"},
      {"search", R"({"pattern":"x","file":7,"directory":"lib"})"},
      {"edit", R"({"file":"e.txt"})"},
      {"fetch", R"({"url":"http://x"})"},
      {"exec", R"({"command":")" + cmd60 + R"("})"},
      {"exec", R"({"command":""})"},
      {"write", "not json"},
      {"mcp_tool", R"(["path"])"},
  };
  for (const auto& c : calls) wm.Track(c.tool, c.args);
  TaskSnapshot t = wm.ExportTask();
  // Reading a.md again moves it behind b.md. An empty path and a numeric file are both passed over
  // in favour of directory, which gives "src" and "lib".
  EXPECT_EQ(t.FilesRead, (std::vector<std::string>{"b.md", "a.md", "src", "lib"}));
  EXPECT_EQ(t.FilesModified, std::vector<std::string>{"e.txt"});
  // Only the latest five of the eleven actions remain. A command is cut to 40 bytes plus "...",
  // and the fetched address is not recorded.
  EXPECT_EQ(t.LastActions, (std::vector<std::string>{"fetch", "exec " + std::string(40, 'c') + "...", "exec", "write", "mcp_tool"}));

  WorkingMemory small(32000, 0.85);
  for (const char* p : {"a.md", "b.md", "a.md"}) small.Track("read", std::string(R"({"path":")") + p + "\"}");
  EXPECT_EQ(small.Render(), "\n[TASK CONTEXT]\nFiles read: b.md, a.md\nRecent: read b.md, read a.md\n");
}

TEST(WorkingMemory, BudgetAsksForWrapUpFromTheThreshold) {
  const std::string budget =
      "\n[BUDGET]\nContext window is nearly full. Do NOT start new tool calls.\nWrite intermediate conclusions for the user:\n"
      "- What has been accomplished\n- What remains to be done\n- Key decisions or findings\nThen ask the user whether to continue.\n";
  // The threshold is the window times the factor: 200 * 0.85 = 170, so 169 prompt tokens stay
  // quiet and 170 already ask.
  struct Case {
    int64_t prompt;
    bool wrap;
  } cases[] = {{0, false}, {169, false}, {170, true}, {200, true}};
  for (const auto& c : cases) {
    WorkingMemory wm(200, 0.85);
    wm.UpdateBudget({0, c.prompt, 0});
    // Render comes before WrapRequested here and below; keep that order, since the flag is checked
    // as it stands after a rendering.
    std::string out = wm.Render();
    EXPECT_EQ(out.find(budget) != std::string::npos, c.wrap) << c.prompt;
    EXPECT_EQ(wm.WrapRequested(), c.wrap) << c.prompt;
  }

  WorkingMemory wm(200, 0.85);
  wm.UpdateBudget({0, 190, 0});
  wm.UpdateBudget({0, 0, 0});  // no report keeps the last one
  wm.Render();
  EXPECT_TRUE(wm.WrapRequested());
  // Resetting clears the request and also the last report, otherwise the next rendering would ask
  // again.
  wm.ResetBudget();
  EXPECT_FALSE(wm.WrapRequested());
  EXPECT_EQ(wm.Render().find("[BUDGET]"), std::string::npos);

  // The no-op memory renders nothing and does not ask for a wrap-up even at 1000 tokens, yet it
  // still records files, so ExportTask works on it.
  auto nop = WorkingMemory::Nop();
  nop->UpdateBudget({0, 1000, 0});
  nop->Track("read", R"({"path":"x"})");
  EXPECT_EQ(nop->Render(), "");
  EXPECT_FALSE(nop->WrapRequested());
  EXPECT_EQ(nop->ExportTask().FilesRead, std::vector<std::string>{"x"});
}

TEST(WorkingMemory, BlockListShowsTheLatestBlocks) {
  WorkingMemory wm(32000, 0.85);
  std::vector<BlockInfo> blocks = manyBlocks(25);
  // The two-byte letter takes bytes 120 and 121 of the summary. A cut at 120 bytes would split it,
  // so the whole letter goes and "…" follows the 119 letters.
  blocks[24].Summary = std::string(119, 's') + "ж and more";  // cut inside "ж"
  blocks[24].Tokens = 12999;
  wm.SetBlockSource(sourceOf(blocks));
  std::string out = wm.Render();
  // Of blocks 0 to 24 the latest 20 are shown, so #5 is the first.
  EXPECT_EQ(out.find("#4: "), std::string::npos);
  EXPECT_NE(out.find("\n#5: s5 (~1K tokens)\n"), std::string::npos);
  // 12999 tokens show as ~12K, rounded down rather than to the nearest thousand.
  EXPECT_NE(out.find("\n#24: " + std::string(119, 's') + "… (~12K tokens)\n"), std::string::npos);
  EXPECT_TRUE(ValidUTF8(out));

  // A source that ignores the limit still gives only the latest 20.
  wm.SetBlockSource([all = manyBlocks(25)](size_t) { return all; });
  out = wm.Render();
  EXPECT_EQ(out.find("#4: "), std::string::npos);
  EXPECT_NE(out.find("#5: "), std::string::npos);
}

TEST(WorkingMemory, LongRenderingIsTrimmedForGood) {
  WorkingMemory wm(32000, 0.85);
  // Ten files and then five commands: before rendering, the five recent actions are the commands
  // "make 0" to "make 4".
  for (int i = 0; i < 10; ++i) wm.Track("read", R"({"path":"file)" + std::to_string(i) + R"(.md"})");
  for (int i = 0; i < 5; ++i) wm.Track("exec", R"({"command":"make )" + std::to_string(i) + R"("})");
  wm.UpdatePlan("G", {{"1", "first", "completed", "r"}, {"2", "second", "pending", ""}}, "");
  wm.SetBlockSource(sourceOf(manyBlocks(25)));
  std::string skill;
  // Each repetition is seven two-byte letters and a space, 15 bytes, so 400 of them make the 6000.
  for (int i = 0; i < 400; ++i) skill += "правило ";  // 6000 bytes of Cyrillic
  wm.ActivateSkill("big", skill);

  std::string out = wm.Render();
  // The final cut falls between characters. A UTF-8 character has at most four bytes, so at most
  // three bytes of the limit can stay unused.
  EXPECT_LE(out.size(), kRenderLimit);
  EXPECT_GT(out.size(), kRenderLimit - 4);
  EXPECT_TRUE(ValidUTF8(out));
  // The rendering has changed the stored state itself: five files and three actions are left, the
  // newest of each.
  TaskSnapshot t = wm.ExportTask();
  EXPECT_EQ(t.FilesRead, (std::vector<std::string>{"file5.md", "file6.md", "file7.md", "file8.md", "file9.md"}));
  EXPECT_EQ(t.LastActions, (std::vector<std::string>{"exec make 2", "exec make 3", "exec make 4"}));

  // Without the skill the trimmed lists stay trimmed and the full form is back.
  WorkingMemory again(32000, 0.85);
  // Starting from the trimmed snapshot shows that the shorter lists are what gets stored and
  // carried over.
  again.RestoreTask(t);
  again.UpdatePlan("G", {{"1", "first", "completed", "r"}, {"2", "second", "pending", ""}}, "");
  again.SetBlockSource(sourceOf(manyBlocks(25)));
  out = again.Render();
  EXPECT_NE(out.find("1. [completed] first -> r\n"), std::string::npos);
  EXPECT_NE(out.find("#5: "), std::string::npos);

  // A text just over the limit is redone with the compact plan and ten blocks.
  WorkingMemory edge(32000, 0.85);
  edge.UpdatePlan("G", {{"1", "first", "completed", "r"}, {"2", "second", "pending", ""}}, "");
  edge.SetBlockSource(sourceOf(manyBlocks(25)));
  // These 5400 bytes push the full form over the limit but leave room for the shorter one, so no
  // final cut is needed.
  edge.ActivateSkill("s", std::string(5400, 'x'));
  out = edge.Render();
  EXPECT_LT(out.size(), kRenderLimit);
  EXPECT_NE(out.find("1. [completed] done\n"), std::string::npos);
  // Ten blocks out of 0 to 24 are #15 to #24.
  EXPECT_EQ(out.find("#14: "), std::string::npos);
  EXPECT_NE(out.find("#15: "), std::string::npos);
}

TEST(TaskSnapshot, ExportRestoreAndJSON) {
  TaskSnapshot t{"task", {"r1", "r2"}, {}, {"a1", "a2", "a3", "a4", "a5", "a6", "a7"}};
  std::string text = MarshalTaskSnapshot(t);
  // The empty list of modified files is left out, and an entirely empty snapshot is written as
  // "{}".
  EXPECT_EQ(text, R"({"task":"task","files_read":["r1","r2"],"last_actions":["a1","a2","a3","a4","a5","a6","a7"]})");
  EXPECT_EQ(MarshalTaskSnapshot({}), "{}");
  EXPECT_EQ(UnmarshalTaskSnapshot(text), t);
  // null members read as empty, just like missing ones.
  EXPECT_EQ(UnmarshalTaskSnapshot(R"({"task":null,"files_read":null})"), TaskSnapshot{});

  WorkingMemory wm(32000, 0.85);
  wm.RestoreTask(t);
  TaskSnapshot back = wm.ExportTask();
  EXPECT_EQ(back.Task, "task");
  EXPECT_EQ(back.FilesRead, t.FilesRead);
  // The snapshot itself holds all seven actions; restoring puts them into a list of five, so a1
  // and a2 drop out.
  EXPECT_EQ(back.LastActions, (std::vector<std::string>{"a3", "a4", "a5", "a6", "a7"}));

  // Each must give an error instead of a partly filled snapshot: no text, no object, or a member
  // of the wrong type.
  for (const char* bad : {"", "[]", R"({"task":1})", R"({"files_read":"a"})", R"({"last_actions":[1]})"}) {
    EXPECT_FALSE(UnmarshalTaskSnapshot(bad).has_value()) << bad;
  }
}

TEST(WorkingMemory, RoundTripsThroughItsStoredForms) {
  WorkingMemory wm(32000, 0.85);
  wm.SetTask("Сделай ревью");
  wm.Track("read", R"({"path":"a.go"})");
  wm.Track("edit", R"({"path":"b.go"})");
  wm.Track("exec", R"({"command":"go test ./..."})");
  // Both tool calls are stripped, which leaves the steps "Read" and "Fix" as pending.
  wm.PopulatePlanFromResult("Step 1: read(path=a.go) — Read\nStep 2: edit(path=b.go) — Fix");
  wm.SetStepStatus("1", "in_progress");
  // Empty goal and steps keep what is there, so this adds only the note.
  wm.UpdatePlan("", {}, "заметка");

  WorkingMemory restored(32000, 0.85);
  // Task and plan are stored separately, so both are read back and both must parse before they are
  // used.
  auto task = UnmarshalTaskSnapshot(MarshalTaskSnapshot(wm.ExportTask()));
  auto plan = UnmarshalPlan(MarshalPlan(wm.PlanSnapshot()));
  ASSERT_TRUE(task && plan);
  restored.RestoreTask(*task);
  restored.UpdatePlan(plan->Goal, plan->Steps, plan->Notes);
  // Equal renderings show that nothing visible is lost; the comparisons after it cover the plan's
  // fields and its full form as well.
  EXPECT_EQ(restored.Render(), wm.Render());
  EXPECT_EQ(restored.PlanSnapshot(), wm.PlanSnapshot());
  EXPECT_TRUE(restored.HasPendingWork());
  EXPECT_EQ(restored.Plan().RenderFull(), wm.Plan().RenderFull());

  // A stored plan whose steps are all finished is not carried over.
  WorkingMemory finished(32000, 0.85);
  // The update clears the plan when no open step is left, goal and notes included.
  finished.UpdatePlan("g", {{"1", "a", "completed", ""}, {"2", "b", "cancelled", ""}}, "n");
  EXPECT_TRUE(finished.IsPlanEmpty());
  wm.ResetPlan();
  EXPECT_TRUE(wm.IsPlanEmpty());
}

TEST(WorkingMemory, DebugRenderingRunsBesideARun) {
  WorkingMemory wm(1000, 0.85);
  wm.SetBlockSource(sourceOf(manyBlocks(30)));
  std::atomic<bool> done{false};
  // The results are thrown away: the point is that reading overlaps with the updates below, which
  // lets a thread checker notice unguarded access.
  std::jthread reader([&] {
    while (!done) {
      wm.Render();
      wm.ExportTask();
      wm.PlanSnapshot();
    }
  });
  for (int i = 0; i < 300; ++i) {
    wm.Track("read", R"({"path":"f)" + std::to_string(i) + R"("})");
    // The window is 1000 with a threshold of 850, so the budget notice starts at i = 284 (852
    // tokens) and both kinds of rendering run beside the updates.
    wm.UpdateBudget({0, i * 3, 0});
    wm.UpdatePlan("g", {{"1", "s" + std::to_string(i), "pending", ""}}, "");
    wm.SetStepStatus("1", "in_progress");
  }
  // The flag must be set before the join, as the reader loops until it sees it.
  done = true;
  reader.join();
  // Trimming during the concurrent renderings may drop old files but keeps the newest.
  EXPECT_EQ(wm.ExportTask().FilesRead.back(), "f299");
}

}  // namespace
}  // namespace orvex::workmem
