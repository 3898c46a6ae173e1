// A conversation's run against the scripted model service, through the real client, the provider
// pool and the usage store: every request the service receives is counted once with its kind, and
// the run's tools (a sub-agent's included) work in the project's directory, not the process's.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <map>
#include <utility>

#include "agent/tool/exec/exec.h"
#include "agent/tool/read/read.h"
#include "engine/sessions/sessions.h"
#include "engine/usage/usage.h"
#include "proc/proc.h"
#include "safety/place.h"
#include "support/mock_llm.h"
#include "support/temp_dir.h"

namespace orvex::sessions {
namespace {

using nlohmann::json;
using orvex::testing::MockLLM;
using orvex::testing::TempDir;

constexpr const char* kChat = "6f1c2a3b-0000-4000-8000-000000000101";

// Snapshots of nothing; only LoadSnapshot is used by the factory.
class EmptyStore final : public storage::Store {
 public:
  Result<storage::ConversationSnapshot> LoadSnapshot(const std::string&, const std::string&) override {
    return storage::ConversationSnapshot{};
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

json usageOf(int prompt, int completion) {
  return {{"prompt_tokens", prompt}, {"completion_tokens", completion}, {"total_tokens", prompt + completion}};
}

json chatAnswer(const std::string& content, int prompt, int completion) {
  return {{"type", "chat"}, {"content", content}, {"usage", usageOf(prompt, completion)}};
}

json callsAnswer(const json& calls, int prompt, int completion) {
  json events = json::array();
  for (size_t i = 0; i < calls.size(); ++i) {
    events.push_back({{"tool_calls",
                       {{{"index", i},
                         {"id", "c" + std::to_string(i)},
                         {"name", calls[i][0]},
                         {"arguments", calls[i][1].dump()}}}}});
  }
  events.push_back({{"finish_reason", "tool_calls"}});
  events.push_back({{"usage", usageOf(prompt, completion)}});
  return {{"type", "stream"}, {"events", events}};
}

json textAnswer(const std::string& text, int prompt, int completion) {
  return {{"type", "stream"},
          {"events", {{{"content", text}}, {{"finish_reason", "stop"}}, {{"usage", usageOf(prompt, completion)}}}}};
}

std::string cwd() { return std::filesystem::current_path().string(); }

TEST(MeteredRun, EveryRequestTheServiceReceivedIsCountedWithItsKind) {
  TempDir project{"orvex-metered-project"};
  TempDir home{"orvex-metered-home"};
  project.Write("notes.md", "заметка о сборке\n");
  project.Write(".orvex/skills/go/SKILL.md", "---\nname: go\ndescription: Go tests.\n---\nUse tables.\n");
  const std::string projectDir = safety::ResolvePath(project.Path());

  MockLLM llm;
  llm.Push(chatAnswer(R"({"strategy":"direct","scope":"small"})", 40, 8));  // classification
  llm.Push(callsAnswer(
      json::array(
          {json::array({"read", {{"path", "notes.md"}}}),
           json::array({"subagent", {{"task", "show the directory"}, {"role", "custom"}, {"tools", {"exec"}}}})}),
      100, 20));                                                                             // the run's first turn
  llm.Push(callsAnswer(json::array({json::array({"exec", {{"command", "pwd"}}})}), 30, 5));  // sub-agent
  llm.Push(textAnswer("каталог показан", 35, 4));                                            // sub-agent
  llm.Push(chatAnswer(R"({"skills":["go"]})", 50, 3));                                       // skill selection
  llm.Push(textAnswer("Готово.", 150, 6));                                                   // the run's end
  llm.SetDefault(textAnswer("лишний ответ", 1, 1));

  usage::Store store(home / "usage.json");
  config::ProviderConfig cfg;
  cfg.Endpoint = llm.BaseURL();
  cfg.APIKey = "sk-test";
  cfg.Enabled = true;
  cfg.Models["gpt-test"].Enabled = true;
  cfg.Models["gpt-test"].ContextWindow = 50000;
  auto pool = std::make_shared<providers::Pool>(registry::ProviderConfigs{{"openai", cfg}}, providers::ClientFactory{},
                                                usage::RecorderFor(store));
  auto base = std::make_shared<tool::Registry>();
  ASSERT_TRUE(base->Register(std::make_shared<tool::read::Tool>()));
  ASSERT_TRUE(base->Register(std::make_shared<tool::exec::Tool>()));
  auto models = std::make_shared<registry::Registry>(pool);
  Factory factory(Deps{models, pool, std::make_shared<EmptyStore>(), base});

  storage::Project p;
  p.ID = "6f1c2a3b-0000-4000-8000-0000000001aa";
  p.Directory = project.Path();
  BuildParams params;
  params.CurrentModelFn = [] { return std::string("openai:gpt-test"); };
  params.Project = p;
  params.HomeDir = home.Path();
  params.ConfirmFn = [](const Context&, const std::string&, const tool::Approval&, const std::string&) {
    return Result<bool>(true);
  };
  auto built = factory.Build(kChat, params);
  ASSERT_TRUE(built) << built.error().Text();
  Session& s = **built;
  ASSERT_TRUE(s.HasFS);

  const std::string before = cwd();
  ASSERT_NE(before, projectDir);
  safety::Scope scope;
  scope.ProjectDir = projectDir;
  Context ctx = WithValue(Context::Background(), safety::ScopeKey, std::move(scope));
  memory::Block block = s.Mem->Prepare();
  agent::RunContext rc;
  rc.Mem = &block;
  rc.WM = s.WM;
  rc.Broker = s.Broker;
  rc.Model = "openai:gpt-test";
  rc.Spec = models->Resolve(rc.Model);
  auto out = s.Ag->Run(ctx, std::move(rc), "Разберись, почему падает сборка проекта, и предложи исправление");
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(*out, "Готово.");
  EXPECT_EQ(cwd(), before) << "the process never changes its directory";

  std::vector<std::string> bodies;
  for (const auto& r : llm.Requests()) {
    if (r.path == "/v1/chat/completions") bodies.push_back(r.body);
  }
  ASSERT_EQ(bodies.size(), 6u);
  // The read found notes.md in the project; the sub-agent's command ran there.
  EXPECT_NE(bodies[5].find("заметка о сборке"), std::string::npos);
  EXPECT_EQ(bodies[2].find(projectDir), std::string::npos);
  EXPECT_NE(bodies[3].find(projectDir), std::string::npos) << bodies[3];

  std::map<std::string, usage::TopEntry> byKind;
  for (auto& e : store.GetTop("24h", "kind", 0)) byKind[e.Group] = e;
  ASSERT_EQ(byKind.size(), 2u);
  EXPECT_EQ(byKind["main"].Requests, 4);
  EXPECT_EQ(byKind["main"].Prompt, 100 + 30 + 35 + 150);
  EXPECT_EQ(byKind["main"].Completion, 20 + 5 + 4 + 6);
  EXPECT_EQ(byKind["service"].Requests, 2);
  EXPECT_EQ(byKind["service"].Prompt, 40 + 50);
  EXPECT_EQ(byKind["service"].Total, 40 + 8 + 50 + 3);
  int64_t requests = 0;
  for (const auto& e : store.GetTop("24h", "provider_model", 0)) {
    EXPECT_EQ(e.Group, "openai:gpt-test");
    requests += e.Requests;
  }
  EXPECT_EQ(requests, static_cast<int64_t>(bodies.size()));
}

}  // namespace
}  // namespace orvex::sessions
