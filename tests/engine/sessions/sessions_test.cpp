#include "engine/sessions/sessions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <variant>

#include "agent/keys.h"
#include "agent/prompt/builder.h"
#include "agent/tool/recall/recall.h"
#include "agent/tool/subagent/subagent.h"
#include "core/log.h"
#include "core/text.h"
#include "support/scripted_provider.h"
#include "support/temp_dir.h"

namespace orvex::sessions {
namespace {

using orvex::testing::ScriptedProvider;
using orvex::testing::ScriptedReply;
using orvex::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kChat = "6f1c2a3b-0000-4000-8000-000000000001";
constexpr const char* kProject = "6f1c2a3b-0000-4000-8000-0000000000aa";

// A tool that only has a name, standing in for the built-in and MCP tools of the base registry.
class NamedTool final : public tool::Tool {
 public:
  explicit NamedTool(std::string name) : name_(std::move(name)) {}
  std::string Description() const override { return "stand-in " + name_; }
  Result<tool::Output> Execute(const Context&, std::string_view) override { return tool::Output{"ran " + name_}; }
  std::string FormatCall(std::string_view) const override { return name_; }
  bool IsReadOnly() const override { return true; }
  std::string Name() const override { return name_; }
  std::string Parameters() const override { return R"({"type":"object"})"; }
  bool RequiresConfirm() const override { return false; }

 private:
  std::string name_;
};

// Snapshots held in memory; only LoadSnapshot is used by the factory.
class MemoryStore final : public storage::Store {
 public:
  std::map<std::pair<std::string, std::string>, Result<storage::ConversationSnapshot>> Snapshots;
  std::atomic<int> Loads{0};

  Result<storage::ConversationSnapshot> LoadSnapshot(const std::string& projectID, const std::string& chatID) override {
    ++Loads;
    auto it = Snapshots.find({projectID, chatID});
    if (it == Snapshots.end()) return storage::ConversationSnapshot{};
    return it->second;
  }
  void DeleteSnapshot(const std::string&, const std::string&) override {}
  std::vector<storage::ChatInfo> LoadChats(const std::string&) override { return {}; }
  Result<storage::LoadedProjects> LoadProjects() override { return storage::LoadedProjects{}; }
  Result<std::string> ProjectDir(const std::string& id) const override { return "/unused/" + id; }
  Result<void> SaveChats(const std::string&, const std::vector<storage::ChatInfo>&, storage::Stamp) override {
    return Ok();
  }
  Result<void> SaveProjects(const std::vector<storage::Project>&, const std::string&, storage::Stamp) override {
    return Ok();
  }
  Result<void> SaveSnapshot(const std::string&, const std::string&, const storage::ConversationSnapshot&,
                            storage::Stamp) override {
    return Ok();
  }
  Result<void> RemoveProjectDir(const std::string&) override { return Ok(); }
};

const std::vector<std::string> kBaseNames = {"list", "read", "edit", "write", "fetch", "search", "web_search", "exec"};

// One model service (a scripted provider behind the "openai" entry of a pool) and the
// dependencies around it. gpt-test has a configured window of `window`; gpt-nowin has none.
struct Backend {
  std::shared_ptr<ScriptedProvider> LLM = std::make_shared<ScriptedProvider>();
  std::shared_ptr<providers::Pool> Pool;
  std::shared_ptr<registry::Registry> Models;

  explicit Backend(int window = 50000) {
    config::ProviderConfig p;
    p.Endpoint = "http://127.0.0.1:9";
    p.APIKey = "sk-test";
    p.Enabled = true;
    p.Models["gpt-test"].Enabled = true;
    p.Models["gpt-test"].ContextWindow = window;
    p.Models["gpt-nowin"].Enabled = true;
    registry::ProviderConfigs cfgs{{"openai", p}};
    auto llm = LLM;
    Pool = std::make_shared<providers::Pool>(
        cfgs, [llm](const std::string&, const std::string&, const std::string&, const std::string&) {
          return std::shared_ptr<provider::Provider>(llm);
        });
    Models = std::make_shared<registry::Registry>(Pool);
  }
};

struct Rig {
  Backend Main;
  std::shared_ptr<MemoryStore> Store = std::make_shared<MemoryStore>();
  std::shared_ptr<tool::Registry> Base = std::make_shared<tool::Registry>();
  TempDir Home{"orvex-sessions-home"};
  std::string Selection = "openai:gpt-test";
  std::map<std::string, std::string> ChatProjects;
  Factory F{Deps{}};

  Rig() {
    for (const auto& n : kBaseNames) EXPECT_TRUE(Base->Register(std::make_shared<NamedTool>(n)));
    F.SetDeps(DepsOf(Main));
  }

  Deps DepsOf(const Backend& b) const { return Deps{b.Models, b.Pool, Store, Base}; }

  // Home points at an empty directory so that the developer's own skills never leak in.
  BuildParams Params(std::optional<storage::Project> project = std::nullopt) {
    BuildParams p;
    p.CurrentModelFn = [this] { return Selection; };
    p.Project = std::move(project);
    p.ProjectForChat = [this](const std::string& chat) {
      auto it = ChatProjects.find(chat);
      return it == ChatProjects.end() ? std::string() : it->second;
    };
    p.HomeDir = Home.Path();
    return p;
  }

  std::shared_ptr<Session> Build(const BuildParams& p) {
    auto s = F.Build(kChat, p);
    EXPECT_TRUE(s) << (s ? "" : s.error().Text());
    return s ? *s : nullptr;
  }

  // One run of the session's agent against a scripted answer; the request it sent.
  provider::ChatParams RunOnce(Session& s) {
    Main.LLM->Push(ScriptedReply::Text("done here"));
    memory::Block block = s.Mem->Prepare();
    agent::RunContext rc;
    rc.Mem = &block;
    rc.WM = s.WM;
    rc.Broker = s.Broker;
    rc.Model = Selection;
    rc.Spec = Main.Models->Resolve(Selection);
    auto out = s.Ag->Run(Context::Background(), std::move(rc), "hello");
    EXPECT_TRUE(out) << (out ? "" : out.error().Text());
    auto calls = Main.LLM->StreamCalls();
    return calls.empty() ? provider::ChatParams{} : calls.back();
  }
};

storage::Project project(std::string dir, std::string instructions = "") {
  storage::Project p;
  p.ID = kProject;
  p.Name = "p";
  p.Directory = std::move(dir);
  p.Instructions = std::move(instructions);
  return p;
}

std::set<std::string> names(const std::vector<provider::ToolDefinition>& defs) {
  std::set<std::string> out;
  for (const auto& d : defs) out.insert(d.Name);
  return out;
}

std::string sectionText(const std::string& name) {
  for (const auto& s : prompt::BuiltinSections()) {
    if (s.Name == name) return std::string(TrimUnicodeSpace(s.Content));
  }
  ADD_FAILURE() << "no section " << name;
  return "\x01";
}

Result<tool::Output> callTool(Session& s, const std::string& name, const std::string& args,
                              const Context& ctx = Context::Background()) {
  auto t = s.Tools->Get(name);
  if (!t) return Fail(Error::New("no tool " + name));
  return t->Execute(ctx, args);
}

const std::set<std::string> kOwn = {"ask", "set_title", "recall", "plan", "subagent"};

std::set<std::string> with(std::set<std::string> a, const std::vector<std::string>& b) {
  a.insert(b.begin(), b.end());
  return a;
}

TEST(Sessions, ToolsAndFileAccessFollowTheDirectory) {
  TempDir dir;
  const std::set<std::string> all = with(kOwn, kBaseNames);
  const std::set<std::string> noFiles = with(kOwn, {"fetch", "web_search"});
  struct Case {
    std::string name;
    std::optional<storage::Project> project;
    bool unusable;
    bool wantFS;
    std::set<std::string> want;
  };
  const Case cases[] = {
      {"no project", std::nullopt, false, false, noFiles},
      {"project without directory", project(""), false, false, noFiles},
      {"project with directory", project(dir.Path()), false, true, all},
      {"directory that could not be entered", project(dir.Path()), true, false, noFiles},
  };
  const std::string noFSHint = sectionText("capabilities.no_fs_hint");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    BuildParams p = rig.Params(c.project);
    p.DirectoryUnusable = c.unusable;
    auto s = rig.Build(p);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->HasFS, c.wantFS);
    EXPECT_EQ(s->Tools->Names(), c.want);

    provider::ChatParams sent = rig.RunOnce(*s);
    EXPECT_EQ(names(sent.Tools), c.want);
    if (c.wantFS) {
      EXPECT_THAT(sent.System, Not(HasSubstr(noFSHint)));
    } else {
      EXPECT_THAT(sent.System, HasSubstr(noFSHint));
    }
    EXPECT_EQ(sent.Model, "gpt-test");
  }
}

TEST(Sessions, BaseToolsChangingAfterBuildShowThroughTheSession) {
  Rig rig;
  auto s = rig.Build(rig.Params());
  ASSERT_TRUE(s);
  ASSERT_TRUE(rig.Base->Register(std::make_shared<NamedTool>("search_docs")));
  EXPECT_NE(s->Tools->Get("search_docs"), nullptr);
  auto out = callTool(*s, "search_docs", "{}");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->Content, "ran search_docs");

  rig.Base->Unregister("search_docs");
  EXPECT_EQ(s->Tools->Get("search_docs"), nullptr);
  // A file tool added later is still hidden from a conversation without a directory.
  rig.Base->Unregister("read");
  ASSERT_TRUE(rig.Base->Register(std::make_shared<NamedTool>("read")));
  EXPECT_EQ(s->Tools->Get("read"), nullptr);
}

TEST(Sessions, ContextSizeComesFromTheModelOrDefaults) {
  struct Case {
    std::string selection;
    int64_t want;
  };
  const Case cases[] = {
      {"openai:gpt-test", 50000},
      {"openai:gpt-nowin", kDefaultContextSize},  // neither the catalog nor the user gives a window
      {"no-such-model", kDefaultContextSize},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.selection);
    Rig rig;
    rig.Selection = c.selection;
    auto s = rig.Build(rig.Params());
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Mem->ContextSize(), c.want);
    // The budget asks for a wrap-up at 85% of the same window.
    s->WM->UpdateBudget(provider::Usage{0, c.want * 85 / 100 - 1, 0});
    s->WM->Render();
    EXPECT_FALSE(s->WM->WrapRequested());
    s->WM->UpdateBudget(provider::Usage{0, c.want * 85 / 100, 0});
    s->WM->Render();
    EXPECT_TRUE(s->WM->WrapRequested());
  }
}

memory::StoredBlock storedBlock(const std::string& query, std::vector<provider::Message> compact = {}) {
  memory::StoredBlock b;
  b.Query = query;
  b.Summary = "summary of " + query;
  b.Messages = {provider::UserMessage(query), provider::Message{"assistant", "answer to " + query, "", {}, ""}};
  b.Compact = compact.empty() ? b.Messages : std::move(compact);
  b.Tokens = memory::EstimateTokens(b.Messages);
  return b;
}

workmem::PlanState plan(std::vector<std::string> statuses) {
  workmem::PlanState p;
  p.Goal = "Ship it";
  p.Notes = "keep the API";
  for (size_t i = 0; i < statuses.size(); ++i) {
    p.Steps.push_back({std::to_string(i + 1), "step " + std::to_string(i + 1), statuses[i], ""});
  }
  return p;
}

TEST(Sessions, SnapshotPartsAreRestoredIndependently) {
  const std::string blocks = memory::MarshalStoredBlocks({storedBlock("first"), storedBlock("second")});
  workmem::TaskSnapshot task{"fix the parser", {"a.cpp"}, {"b.cpp"}, {"read a.cpp"}};
  const std::string taskText = workmem::MarshalTaskSnapshot(task);
  const workmem::PlanState pending = plan({"completed", "pending", "completed"});

  struct Case {
    std::string name;
    storage::ConversationSnapshot snap;
    std::vector<std::string> wantQueries;
    workmem::PlanState wantPlan;
    workmem::TaskSnapshot wantTask;
    std::vector<std::string> wantLogs;
  };
  const Case cases[] = {
      {"blocks in order",
       {"[]", blocks, "", ""},
       {"first", "second"},
       {},
       {},
       {log::FormatLine("restored memory blocks", {{"chat", kChat}, {"blocks", 2}})}},
      {"finished plan is dropped",
       {"[]", "", workmem::MarshalPlan(plan({"completed", "completed", "completed"})), ""},
       {},
       {},
       {},
       {log::FormatLine("restored plan", {{"chat", kChat}, {"goal", "Ship it"}})}},
      {"completed and cancelled is finished too",
       {"[]", "", workmem::MarshalPlan(plan({"completed", "cancelled"})), ""},
       {},
       {},
       {},
       {}},
      {"plan with a pending step is kept whole",
       {"[]", "", workmem::MarshalPlan(pending), ""},
       {},
       pending,
       {},
       {log::FormatLine("restored plan", {{"chat", kChat}, {"goal", "Ship it"}})}},
      {"broken blocks beside a valid task context",
       {"[]", "[{\"ID\":", "", taskText},
       {},
       {},
       task,
       {log::FormatLine("restored task context", {{"chat", kChat}, {"task", "fix the parser"}})}},
      {"every part broken", {"[]", "{}", "[1]", "\"x\""}, {}, {}, {}, {}},
      {"all three parts",
       {"[]", blocks, workmem::MarshalPlan(pending), taskText},
       {"first", "second"},
       pending,
       task,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.ChatProjects[kChat] = kProject;
    rig.Store->Snapshots[{kProject, kChat}] = c.snap;
    log::Capture logs;
    auto s = rig.Build(rig.Params());
    ASSERT_TRUE(s);
    std::vector<std::string> queries;
    for (const auto& b : s->Mem->Export()) queries.push_back(b.Query);
    EXPECT_EQ(queries, c.wantQueries);
    EXPECT_EQ(s->WM->PlanSnapshot(), c.wantPlan);
    EXPECT_EQ(s->WM->ExportTask(), c.wantTask);
    for (const auto& line : c.wantLogs) EXPECT_THAT(logs.All(), HasSubstr(line));
  }
}

TEST(Sessions, SnapshotIsReadOnlyForAConversationInAProject) {
  Rig rig;
  // No project for the conversation: the store is not asked.
  auto s = rig.Build(rig.Params());
  ASSERT_TRUE(s);
  EXPECT_EQ(rig.Store->Loads, 0);

  // A store that fails gives empty memories, not a failed build.
  rig.ChatProjects[kChat] = kProject;
  rig.Store->Snapshots[{kProject, kChat}] = Fail(Error::New("read snapshot: permission denied"));
  s = rig.Build(rig.Params());
  ASSERT_TRUE(s);
  EXPECT_EQ(rig.Store->Loads, 1);
  EXPECT_EQ(s->Mem->BlockCount(), 0u);
  EXPECT_TRUE(s->WM->IsPlanEmpty());
  EXPECT_EQ(s->WM->ExportTask(), workmem::TaskSnapshot{});
}

TEST(Sessions, ProjectInstructionsAreFramedAsGiven) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", ""},
      {"Use tabs.", "\n[PROJECT INSTRUCTIONS]\nUse tabs.\n"},
      {"  Use tabs.\n\n", "\n[PROJECT INSTRUCTIONS]\n  Use tabs.\n\n\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::FrameInstructions(c.in), c.want) << Quote(c.in);
}

TEST(Sessions, AgentGetsTheProjectInstructions) {
  struct Case {
    std::string name;
    std::optional<storage::Project> project;
    std::string instructions;  // empty: no instructions section at all
  };
  const Case cases[] = {
      {"no project", std::nullopt, ""},
      {"empty instructions", project("", ""), ""},
      {"given", project("", "  Use tabs."), "  Use tabs."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    auto s = rig.Build(rig.Params(c.project));
    ASSERT_TRUE(s);
    provider::ChatParams sent = rig.RunOnce(*s);
    if (!c.instructions.empty()) {
      EXPECT_THAT(sent.System, HasSubstr(detail::FrameInstructions(c.instructions)));
    } else {
      EXPECT_THAT(sent.System, Not(HasSubstr("PROJECT INSTRUCTIONS")));
    }
  }
}

TEST(Sessions, SkillDirectoriesProjectFirst) {
  struct Case {
    std::string project, home;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"/p",
       "/h",
       {"/p/.orvex/skills", "/p/.cursor/skills", "/p/.claude/skills", "/h/.orvex/skills", "/h/.cursor/skills",
        "/h/.claude/skills"}},
      {"", "/h", {"/h/.orvex/skills", "/h/.cursor/skills", "/h/.claude/skills"}},
      {"/p", "", {"/p/.orvex/skills", "/p/.cursor/skills", "/p/.claude/skills"}},
      {"", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.project + "|" + c.home);
    EXPECT_EQ(detail::SkillDirectories(c.project, c.home), c.want);
  }
}

std::string skill(const std::string& name, const std::string& body) {
  return "---\nname: " + name + "\ndescription: " + name + " things\n---\n" + body + "\n";
}

// The system text of the last sub-agent started through the session's tool with these skills.
std::string childSystemWithSkills(Rig& rig, Session& s, const std::string& skills) {
  rig.Main.LLM->Push(ScriptedReply::Text("child done"));
  auto out = callTool(s, "subagent", R"({"task":"t","tools":["fetch"],"skills":)" + skills + "}");
  EXPECT_TRUE(out && !out->IsError) << (out ? out->Content : out.error().Text());
  auto calls = rig.Main.LLM->StreamCalls();
  return calls.empty() ? "" : calls.back().System;
}

TEST(Sessions, ProjectSkillsWinOverHomeSkills) {
  Rig rig;
  TempDir dir;
  // The project's last directory still comes before the home's first.
  dir.Write(".claude/skills/probe/SKILL.md", skill("probe", "PROJECT PROBE BODY"));
  rig.Home.Write(".orvex/skills/probe/SKILL.md", skill("probe", "HOME PROBE BODY"));
  rig.Home.Write(".claude/skills/homeonly/SKILL.md", skill("homeonly", "HOME ONLY BODY"));
  auto s = rig.Build(rig.Params(project(dir.Path())));
  ASSERT_TRUE(s);
  std::string system = childSystemWithSkills(rig, *s, R"(["probe","homeonly"])");
  EXPECT_THAT(system, HasSubstr("PROJECT PROBE BODY"));
  EXPECT_THAT(system, HasSubstr("HOME ONLY BODY"));
  EXPECT_THAT(system, Not(HasSubstr("HOME PROBE BODY")));
}

TEST(Sessions, HomeSkillsComeFromHomeVariableWhenNotGiven) {
  Rig rig;
  rig.Home.Write(".cursor/skills/homeonly/SKILL.md", skill("homeonly", "FROM $HOME"));
  const char* prev = std::getenv("HOME");
  std::optional<std::string> saved = prev ? std::optional<std::string>(prev) : std::nullopt;

  ::setenv("HOME", rig.Home.Path().c_str(), 1);
  BuildParams p = rig.Params();
  p.HomeDir.clear();
  auto s = rig.Build(p);
  ::unsetenv("HOME");
  auto none = rig.Build(p);
  if (saved) ::setenv("HOME", saved->c_str(), 1);

  ASSERT_TRUE(s && none);
  EXPECT_THAT(childSystemWithSkills(rig, *s, R"(["homeonly"])"), HasSubstr("FROM $HOME"));
  EXPECT_THAT(childSystemWithSkills(rig, *none, R"(["homeonly"])"), Not(HasSubstr("FROM $HOME")));
}

TEST(Sessions, SubagentGetsOnlyToolsTheParentOffers) {
  struct Case {
    std::string name;
    std::string args;
    std::set<std::string> wantTools;
    std::vector<std::string> missing;  // warned about
  };
  const Case cases[] = {
      {"read without a directory", R"({"task":"look","tools":["read","fetch"]})", {"fetch"}, {"read"}},
      {"unknown tool", R"({"task":"look","tools":["fetch","teleport"]})", {"fetch"}, {"teleport"}},
      {"own tools of the parent and planning",
       R"({"task":"look","tools":["recall","web_search"],"can_plan":true,"can_spawn":true})",
       {"recall", "web_search", "plan", "subagent"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    auto s = rig.Build(rig.Params());
    ASSERT_TRUE(s);
    rig.Main.LLM->Push(ScriptedReply::Text("the child's answer"));
    log::Capture logs;
    auto out = callTool(*s, "subagent", c.args);
    ASSERT_TRUE(out);
    EXPECT_FALSE(out->IsError) << out->Content;
    EXPECT_EQ(out->Content, "the child's answer");

    auto calls = rig.Main.LLM->StreamCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(names(calls[0].Tools), c.wantTools);
    EXPECT_EQ(calls[0].Model, "gpt-test");
    EXPECT_TRUE(rig.Main.LLM->ChatCalls().empty()) << "sub-agents do not route";
    for (const auto& m : c.missing) {
      EXPECT_THAT(logs.All(), HasSubstr(log::FormatLine("субагент: запрошенный инструмент не найден в реестре родителя",
                                                        {{"tool", m}})));
    }
    if (c.missing.empty()) {
      EXPECT_THAT(logs.All(), Not(HasSubstr("субагент:")));
    }
  }
}

TEST(Sessions, SubagentSelectionThatCannotResolveFails) {
  struct Case {
    std::string name;
    std::string current;
    std::optional<std::string> parentModel;
    std::string bad;
  };
  const Case cases[] = {
      {"model of the calling run", "openai:gpt-test", "openai:missing", "openai:missing"},
      {"current selection", "nope:model", std::nullopt, "nope:model"},
      {"no selection at all", "", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.Selection = c.current;
    auto s = rig.Build(rig.Params());
    ASSERT_TRUE(s);
    Context ctx = Context::Background();
    if (c.parentModel) ctx = WithValue(ctx, agent::ParentModelKey, *c.parentModel);
    auto out = callTool(*s, "subagent", R"({"task":"look","tools":["fetch"]})", ctx);
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->IsError);
    auto cause = rig.Main.Pool->ResolveSelection(c.bad);
    ASSERT_FALSE(cause);
    EXPECT_THAT(out->Content, HasSubstr("spawn sub-agent: " + cause.error().Text()));
    EXPECT_TRUE(rig.Main.LLM->StreamCalls().empty());
  }
}

TEST(Sessions, SubagentProgressReachesTheCaller) {
  Rig rig;
  auto s = rig.Build(rig.Params());
  ASSERT_TRUE(s);
  rig.Main.LLM->Push(ScriptedReply::Calls({provider::ToolCall{"c1", "fetch", R"({"url":"http://x"})"}}));
  rig.Main.LLM->Push(ScriptedReply::Text("fetched"));
  std::mutex mu;
  std::vector<std::string> types;
  agent::ProgressFunc progress = [&](const std::string& type, const agent::Event&) {
    std::lock_guard lock(mu);
    types.push_back(type);
  };
  Context ctx = WithValue(Context::Background(), agent::SubagentProgressKey, progress);
  auto out = callTool(*s, "subagent", R"({"task":"get it","tools":["fetch"]})", ctx);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->Content, "fetched");
  std::lock_guard lock(mu);
  EXPECT_THAT(types, ::testing::IsSupersetOf({"tool_call", "tool_result", "delta"}));
}

TEST(Sessions, SubagentUsesTheDependenciesOfItsBuild) {
  Rig rig;
  auto before = rig.Build(rig.Params());
  ASSERT_TRUE(before);
  Backend replaced(70000);
  rig.F.SetDeps(rig.DepsOf(replaced));
  auto after = rig.Build(rig.Params());
  ASSERT_TRUE(after);
  EXPECT_EQ(before->Mem->ContextSize(), 50000);
  EXPECT_EQ(after->Mem->ContextSize(), 70000);

  rig.Main.LLM->Push(ScriptedReply::Text("old pool"));
  replaced.LLM->Push(ScriptedReply::Text("new pool"));
  auto a = callTool(*before, "subagent", R"({"task":"t","tools":["fetch"]})");
  auto b = callTool(*after, "subagent", R"({"task":"t","tools":["fetch"]})");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->Content, "old pool");
  EXPECT_EQ(b->Content, "new pool");
}

TEST(Sessions, OwnToolsWorkOnTheSession) {
  Rig rig;
  rig.ChatProjects[kChat] = kProject;
  rig.Store->Snapshots[{kProject, kChat}] =
      storage::ConversationSnapshot{"[]", memory::MarshalStoredBlocks({storedBlock("first")}), "", ""};
  std::vector<std::string> titles;
  BuildParams p = rig.Params();
  p.TitleHandler = [&](const std::string& t) { titles.push_back(t); };
  auto s = rig.Build(p);
  ASSERT_TRUE(s);

  auto recalled = callTool(*s, "recall", R"({"block_id":0})");
  ASSERT_TRUE(recalled);
  EXPECT_EQ(recalled->Content, tool::recall::detail::Transcript(0, storedBlock("first").Messages));

  ASSERT_TRUE(callTool(*s, "set_title", R"({"title":"Parser fix"})"));
  EXPECT_EQ(titles, std::vector<std::string>{"Parser fix"});

  // A plan update lands in the working memory and goes out on the session's broker.
  auto sub = s->Broker->Subscribe(Context::Background());
  auto planned =
      callTool(*s, "plan", R"({"goal":"G","steps":[{"id":"1","description":"do","status":"pending","result":"r"}]})");
  ASSERT_TRUE(planned);
  EXPECT_FALSE(planned->IsError) << planned->Content;
  EXPECT_EQ(s->WM->PlanSnapshot().Goal, "G");
  auto env = sub->TryRecv();
  ASSERT_TRUE(env);
  EXPECT_EQ((*env)->Type, "plan_update");
  const auto* update = std::get_if<agent::EventPlanUpdate>(&(*env)->Payload);
  ASSERT_NE(update, nullptr);
  EXPECT_EQ(update->Goal, "G");
  EXPECT_EQ(update->Steps, (std::vector<agent::PlanStepInfo>{{"1", "do", "pending"}}));

  // The working memory lists the stored blocks.
  EXPECT_THAT(s->WM->Render(), HasSubstr("#0: summary of first"));
}

TEST(Sessions, ContextStatsCountTheNextRequest) {
  auto msg = [](std::string content) { return provider::Message{"user", std::move(content), "", {}, ""}; };
  struct Case {
    std::string name;
    std::vector<memory::StoredBlock> blocks;
    std::map<std::string, int64_t> want;
  };
  const Case cases[] = {
      {"empty conversation", {}, {{"messages", 0}, {"tokens", 0}, {"blocks", 0}}},
      {"one 30-byte message",
       {storedBlock("q", {msg(std::string(30, 'x'))})},
       {{"messages", 1}, {"tokens", 14}, {"blocks", 1}}},
      // (2 + 12) / 3 per message is 4: rounding per message gives 8 where the sum would give 9.
      {"rounded per message",
       {storedBlock("q", {msg("ab"), msg("cd")})},
       {{"messages", 2}, {"tokens", 8}, {"blocks", 1}}},
      {"tool calls count",
       {storedBlock("q", {provider::Message{"assistant", "0123456789", "", {{"c1", "read", "{}"}}, ""}})},
       {{"messages", 1}, {"tokens", 10}, {"blocks", 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    auto s = rig.Build(rig.Params());
    ASSERT_TRUE(s);
    s->Mem->Import(c.blocks);
    EXPECT_EQ(s->ContextStats(), c.want);
    EXPECT_EQ(s->Mem->BlockCount(), c.blocks.size()) << "statistics change nothing";
  }
}

TEST(Sessions, BuildWithoutADependencyFails) {
  struct Case {
    std::string name;
    std::function<void(Deps&)> drop;
    std::string want;
  };
  const Case cases[] = {
      {"registry", [](Deps& d) { d.Registry.reset(); }, "no model registry"},
      {"pool", [](Deps& d) { d.Pool.reset(); }, "no provider pool"},
      {"store", [](Deps& d) { d.Store.reset(); }, "no conversation store"},
      {"base tools", [](Deps& d) { d.BaseTools.reset(); }, "no base tool registry"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    Deps d = rig.F.GetDeps();
    c.drop(d);
    rig.F.SetDeps(d);
    auto s = rig.F.Build(kChat, rig.Params());
    ASSERT_FALSE(s);
    EXPECT_THAT(s.error().Text(), HasSubstr(c.want));
  }
}

// Meant for the thread sanitizer: a build that races SetDeps uses one whole set throughout.
TEST(Sessions, BuildRacingSetDepsUsesOneSet) {
  Rig rig;
  Backend other(70000);
  rig.Main.LLM->SetDefault(ScriptedReply::Text("main"));
  other.LLM->SetDefault(ScriptedReply::Text("other"));
  const Deps sets[] = {rig.DepsOf(rig.Main), rig.DepsOf(other)};

  // Stopped and joined by its destructor, also when an assertion leaves the test early.
  std::jthread swapper([&](std::stop_token stop) {
    for (size_t i = 0; !stop.stop_requested(); ++i) {
      rig.F.SetDeps(sets[i % 2]);
      (void)rig.F.GetDeps();
      std::this_thread::yield();
    }
  });
  BuildParams p = rig.Params();
  for (int i = 0; i < 30; ++i) {
    auto s = rig.F.Build(kChat, p);
    ASSERT_TRUE(s);
    int64_t size = (*s)->Mem->ContextSize();
    ASSERT_TRUE(size == 50000 || size == 70000) << size;
    auto out = callTool(**s, "subagent", R"({"task":"t","tools":["fetch"]})");
    ASSERT_TRUE(out);
    EXPECT_EQ(out->Content, size == 50000 ? "main" : "other");
  }
}

}  // namespace
}  // namespace orvex::sessions
