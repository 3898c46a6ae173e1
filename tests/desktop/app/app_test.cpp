// The application object: start-up from the data directory (missing and broken files included),
// the project operations and the working directory, the MCP connection loop and shutdown.
#include "desktop/app.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "fixture.h"
#include "support/temp_dir.h"

namespace orvex::desktop {
namespace {

using apptest::AppTest;
using apptest::CwdGuard;
using apptest::FakeHost;

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
namespace stdfs = std::filesystem;

// Runs the application object against a data directory in the fixture's home: a test writes files
// under .orvex, builds the application with start(), calls its operations, then compares the
// answers with the JSON left on disk and with captured log lines. Building already loads and saves
// state; Startup(host) comes after it and brings in the MCP loop and the dialogs, and Shutdown()
// ends the background work. Projects own chats, and a chat's session takes its file tools from its
// project's directory, so several tests create a project, add a chat to it and only then ask for
// the session. The last test checks the choice of interface language as a plain function.
constexpr const char* kUUID1 = "11111111-2222-4333-8444-555555555555";
// The project id is the field that matters to these tests: it ties the chat's session to that
// project's directory. Both timestamps are fixed at 1 so nothing depends on the clock.
storage::ChatInfo chat(const std::string& id, const std::string& project) {
  storage::ChatInfo c;
  c.ID = id;
  c.Title = "Новый чат";
  c.ProjectID = project;
  c.CreatedAt = c.UpdatedAt = 1;
  return c;
}

// Serves as a well-formed id that no project has, so a lookup fails because the project is unknown
// and not because of the id's form. One test also uses it for a second chat.
constexpr const char* kUUID2 = "66666666-7777-4888-9999-aaaaaaaaaaaa";

// Nothing is written beforehand and Startup is not called, so both the default project and its
// entry in projects.json must come from building the application.
TEST_F(AppTest, FirstStartCreatesTheDefaultProject) {
  auto app = start();
  ASSERT_TRUE(app);
  auto active = app->GetActiveProject();
  EXPECT_EQ(active.ID, "default");
  EXPECT_EQ(active.Name, "Общее");
  json file = readJSON(".orvex/projects.json");
  ASSERT_EQ(file["projects"].size(), 1u);
  EXPECT_EQ(file["projects"][0]["id"], "default");
  EXPECT_EQ(file["projects"][0]["name"], "Общее");
  EXPECT_TRUE(app->GetProjectChats("default").empty());
}

TEST_F(AppTest, LastActiveProjectIsRestoredOrFallsBackToDefault) {
  // The saved id is honoured only if the file lists such a project: kUUID1 is listed and comes
  // back, kUUID2 is well formed but absent, and an empty id names nothing, so both of those give
  // "default".
  struct Case {
    std::string lastActive;
    std::string want;
  } cases[] = {{kUUID1, kUUID1}, {kUUID2, "default"}, {"", "default"}};
  for (const auto& c : cases) {
    json file = {{"projects", json::array({{{"id", "default"}, {"name", "Общее"}, {"created_at", 1}, {"updated_at", 1}},
                                           {{"id", kUUID1}, {"name", "p"}, {"created_at", 2}, {"updated_at", 2}}})},
                 {"last_active_id", c.lastActive}};
    // Each pass replaces the whole file before building. The previous application was destroyed at
    // the end of its loop body, so two of them never share the directory.
    home.Write(".orvex/projects.json", file.dump(2));
    auto app = start();
    ASSERT_TRUE(app);
    EXPECT_EQ(app->GetActiveProject().ID, c.want) << c.lastActive;
  }
}

// A broken file of any kind is logged, kept on disk, and does not stop the start.
TEST_F(AppTest, BrokenFilesAtStartAreKeptAndLogged) {
  const std::string garbage = "{ not json";
  home.Write(".orvex/config.json", garbage);
  home.Write(".orvex/projects.json", garbage);
  home.Write(".orvex/usage.json", garbage);
  home.Write(".orvex/mcp.json", garbage);
  // The default project's chats are read even though projects.json is broken too, because the
  // default project exists regardless of that file.
  home.Write(".orvex/projects/default/chats.json", garbage);
  // The capture opens before start() because files are already read while the application is
  // built, and it stays open through Startup and Shutdown so that a message from any phase is
  // found.
  log::Capture logs;
  auto app = start();
  ASSERT_TRUE(app);
  FakeHost host;
  app->Startup(host);
  app->Shutdown();

  EXPECT_THAT(logs.All(), HasSubstr("load projects failed"));
  EXPECT_THAT(logs.All(), HasSubstr("usage store load failed"));
  EXPECT_THAT(logs.All(), HasSubstr("mcp config load failed"));
  EXPECT_THAT(logs.All(), HasSubstr("parse project chats failed"));
  EXPECT_EQ(app->GetActiveProject().ID, "default");
  // mcp.json is never written by the application; the others were moved or copied aside.
  EXPECT_EQ(testing::ReadAll(home / ".orvex/mcp.json"), garbage);
  for (auto [dir, name] : {std::pair{".orvex", "config.json"},
                           {".orvex", "projects.json"},
                           {".orvex", "usage.json"},
                           {".orvex/projects/default", "chats.json"}}) {
    // Exactly one copy per file: the later phases of the same run must not set the file aside
    // again, and the copy must hold the original bytes.
    auto copies = asideCopies(dir, name);
    ASSERT_EQ(copies.size(), 1u) << name;
    EXPECT_EQ(testing::ReadAll(home / (std::string(dir) + "/" + copies[0])), garbage) << name;
  }
}

// An id becomes a folder name under .orvex/projects, so an entry whose id is a path has to go
// before any operation can use it.
TEST_F(AppTest, ProjectsWithIdsThatAreNotIdsAreDropped) {
  json file = {
      {"projects", json::array({{{"id", "default"}, {"name", "Общее"}, {"created_at", 1}, {"updated_at", 1}},
                                {{"id", "../../victim"}, {"name", "evil"}, {"created_at", 2}, {"updated_at", 2}}})},
      {"last_active_id", "../../victim"}};
  home.Write(".orvex/projects.json", file.dump(2));
  // This is where the id would lead: .orvex/projects/../../victim resolves to victim in the home
  // directory. The folder must still exist after the delete attempt below.
  stdfs::create_directories(home / "victim");
  auto app = start();
  ASSERT_TRUE(app);
  // Two entries were in the file and one is left. The last active id named the dropped one, so the
  // default project takes over.
  ASSERT_EQ(app->ListProjects().size(), 1u);
  EXPECT_EQ(app->GetActiveProject().ID, "default");
  EXPECT_THAT(app->DeleteProject("../../victim").error().Text(), HasSubstr("not found"));
  EXPECT_THAT(app->UpdateProject("../../victim", R"({"name":"x"})").error().Text(), HasSubstr("not found"));
  EXPECT_TRUE(stdfs::exists(home / "victim"));
}

TEST_F(AppTest, HomeIsRequiredAndTheDataDirectoryMustBeAbsolute) {
  Options o = options();
  o.DataDir = "relative/.orvex";
  auto app = NewApp(o);
  ASSERT_FALSE(app);
  EXPECT_THAT(app.error().Text(), HasSubstr("absolute"));

  const char* saved = std::getenv("HOME");
  // The value is copied because the pointer from getenv may not stay valid once the variable is
  // removed.
  std::string keep = saved ? saved : "";
  ::unsetenv("HOME");
  auto def = DefaultOptions();
  // HOME is put back before the expectation, so a failure here cannot leave later tests in this
  // process without it.
  if (saved) ::setenv("HOME", keep.c_str(), 1);
  EXPECT_FALSE(def);
}

// One sequence in which later steps build on earlier ones: the project is created, made active,
// patched and finally deleted while it is active.
TEST_F(AppTest, ProjectOperations) {
  auto app = start();
  ASSERT_TRUE(app);
  stdfs::create_directories(home / "work");
  auto id = app->CreateProject("Работа", home / "work", "Be brief.");
  ASSERT_TRUE(id) << id.error().Text();
  EXPECT_EQ(app->GetActiveProject().ID, "default") << "a new project does not become active";
  EXPECT_TRUE(stdfs::is_directory(home / (".orvex/projects/" + *id)));
  EXPECT_TRUE(app->GetProjectChats(*id).empty());

  const stdfs::path before = stdfs::current_path();
  ASSERT_TRUE(app->SwitchProject(*id));
  EXPECT_EQ(app->GetActiveProject().ID, *id);
  // Runs carry the project's directory in their context: the process stays where it is.
  EXPECT_EQ(stdfs::current_path(), before);
  // The file is read while the application is still running, so a switch has to be saved at once
  // and not only at shutdown.
  EXPECT_EQ(readJSON(".orvex/projects.json")["last_active_id"], *id);

  // Patches: null leaves a field alone, "" clears it, a malformed patch changes nothing.
  ASSERT_TRUE(app->UpdateProject(*id, R"({"model":"openai:gpt","provider":"openai"})"));
  ASSERT_TRUE(app->UpdateProject(*id, R"({"model":null})"));
  EXPECT_EQ(app->GetActiveProject().Model, "openai:gpt");
  ASSERT_TRUE(app->UpdateProject(*id, R"({"model":""})"));
  EXPECT_EQ(app->GetActiveProject().Model, "");
  // Three ways to be malformed: text that is not JSON, JSON that is not an object, and an object
  // whose field has the wrong type. The name check after the loop shows that the last one left the
  // name alone.
  for (const char* bad : {"not json", "[1]", R"({"name": 5})"}) {
    auto r = app->UpdateProject(*id, bad);
    EXPECT_FALSE(r) << bad;
  }
  EXPECT_EQ(app->GetActiveProject().Name, "Работа");

  // Both operations take an id and have the same signature, so a list of member pointers can check
  // that they report an unknown project in the same words.
  for (auto op : {&App::DeleteProject, &App::SwitchProject}) {
    auto r = (app.get()->*op)(kUUID2);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), std::string("project ") + kUUID2 + " not found");
  }
  // The default project cannot go, because it is what becomes active when another project is
  // deleted or cannot be restored.
  EXPECT_EQ(app->DeleteProject("default").error().Text(), "cannot delete default project");

  // Deleting the active project: default becomes active and the project's folder goes.
  ASSERT_TRUE(app->DeleteProject(*id));
  EXPECT_EQ(app->GetActiveProject().ID, "default");
  EXPECT_FALSE(stdfs::exists(home / (".orvex/projects/" + *id)));
  EXPECT_EQ(readJSON(".orvex/projects.json")["projects"].size(), 1u);
  // The saved id must move together with the active project, otherwise the file would go on naming
  // a project that is no longer in it.
  EXPECT_EQ(readJSON(".orvex/projects.json")["last_active_id"], "default");
}

TEST_F(AppTest, SessionsFollowProjectChanges) {
  auto app = start();
  ASSERT_TRUE(app);
  // An empty directory means the project has none, which is why the first session comes without
  // file tools.
  auto id = app->CreateProject("p", "", "");
  ASSERT_TRUE(id);
  ASSERT_TRUE(app->AddChat(chat(kUUID1, *id)));
  auto s1 = app->SessionFor(kUUID1);
  ASSERT_TRUE(s1);
  EXPECT_FALSE((*s1)->HasFS);
  EXPECT_EQ((*s1)->Tools->Get("read"), nullptr);

  // A rename keeps the session; a new directory drops it, and the rebuilt one has file tools.
  ASSERT_TRUE(app->UpdateProject(*id, R"({"name":"renamed"})"));
  // HasSession only reports whether a session exists and does not build one. That lets the test
  // tell a kept session from one that SessionFor would quietly build again.
  EXPECT_TRUE(app->HasSession(kUUID1));
  stdfs::create_directories(home / "src");
  // The patch is built as JSON and dumped, so the path is quoted correctly whatever characters it
  // contains.
  ASSERT_TRUE(app->UpdateProject(*id, json{{"directory", home / "src"}}.dump()));
  EXPECT_FALSE(app->HasSession(kUUID1));
  auto s2 = app->SessionFor(kUUID1);
  ASSERT_TRUE(s2);
  EXPECT_TRUE((*s2)->HasFS);
  EXPECT_NE((*s2)->Tools->Get("read"), nullptr);
}

TEST_F(AppTest, AProjectDirectoryThatCannotBeEnteredGivesNoFileTools) {
  auto app = start();
  ASSERT_TRUE(app);
  stdfs::create_directories(home / "before");
  // Moves the process to a known place first, so the later check would notice a switch that
  // changed the working directory.
  stdfs::current_path(home / "before");
  // The directory is never created. Creating the project succeeds all the same; the problem only
  // shows when the project is used.
  auto id = app->CreateProject("gone", home / "removed", "");
  ASSERT_TRUE(id);
  ASSERT_TRUE(app->AddChat(chat(kUUID1, *id)));
  // Opened right before the switch, so the warning has to come from the switch and not from
  // creating the project. The switch itself still succeeds.
  log::Capture logs;
  ASSERT_TRUE(app->SwitchProject(*id));
  EXPECT_THAT(logs.All(), HasSubstr("project directory unusable"));
  EXPECT_EQ(stdfs::current_path(), stdfs::path(home / "before"));
  auto s = app->SessionFor(kUUID1);
  ASSERT_TRUE(s);
  EXPECT_FALSE((*s)->HasFS);
  EXPECT_EQ((*s)->Tools->Get("exec"), nullptr);
}

// Whether a conversation gets file tools is decided when its session is built, from its own
// project's directory, whichever project is active: a directory that is missing or is a file gives
// none; one that appears later serves the sessions built after that.
TEST_F(AppTest, FileToolsFollowTheDirectoryAsTheSessionIsBuilt) {
  auto app = start();
  ASSERT_TRUE(app);
  const stdfs::path before = stdfs::current_path();
  testing::TempDir files{"orvex-app-dirs"};
  // A path that exists but is a regular file, as opposed to "later", which does not exist yet.
  files.Write("plain.txt", "not a directory");
  auto later = app->CreateProject("later", files / "later", "");
  auto plain = app->CreateProject("plain", files / "plain.txt", "");
  ASSERT_TRUE(later);
  ASSERT_TRUE(plain);
  ASSERT_TRUE(app->AddChat(chat(kUUID1, *later)));
  ASSERT_TRUE(app->AddChat(chat(kUUID2, *plain)));
  // Both sessions are built while neither path is a directory, so neither gets file tools.
  auto missing = app->SessionFor(kUUID1);
  auto file = app->SessionFor(kUUID2);
  ASSERT_TRUE(missing);
  ASSERT_TRUE(file);
  EXPECT_FALSE((*missing)->HasFS);
  EXPECT_FALSE((*file)->HasFS);

  stdfs::create_directories(files / "later");
  // A new chat in the same project as the first one. Its session is built after the directory
  // appears, so the same project now gives file tools.
  const std::string third = "33333333-2222-4333-8444-555555555555";
  ASSERT_TRUE(app->AddChat(chat(third, *later)));
  auto present = app->SessionFor(third);
  ASSERT_TRUE(present);
  EXPECT_TRUE((*present)->HasFS);
  EXPECT_NE((*present)->Tools->Get("exec"), nullptr);
  // No switch happened in this test, so the tools above can only have come from each chat's own
  // project.
  EXPECT_EQ(app->GetActiveProject().ID, "default");

  // Directories are kept absolute, so no run depends on where the process is.
  auto rel = app->CreateProject("rel", "some/../rel-dir", "");
  ASSERT_TRUE(rel);
  ASSERT_TRUE(app->UpdateProject(*later, json{{"directory", "x/./y"}}.dump()));
  // Keyed by id because the list also holds the default project and "plain".
  std::map<std::string, std::string> dirs;
  for (const auto& p : app->ListProjects()) dirs[p.ID] = p.Directory;
  // The path is joined to the working directory and tidied as text: "some/../rel-dir" becomes
  // rel-dir although the test creates no "some", and "x/./y" becomes x/y. Creating and updating a
  // project both do this.
  EXPECT_EQ(dirs[*rel], (before / "rel-dir").string());
  EXPECT_EQ(dirs[*later], (before / "x/y").string());
  EXPECT_EQ(stdfs::current_path(), before);
}

TEST_F(AppTest, DefaultModelFollowsTheEnabledModels) {
  // With m1 and m2 enabled and "openai:gone" configured, the default must change to something
  // else, and the test leaves open which. With no providers there is nothing to choose, so the
  // default becomes empty.
  struct Case {
    std::string name;
    json providers;
    std::string defaultModel;
    bool wantEmpty;
  } cases[] = {
      {"configured default not enabled",
       {{"openai",
         {{"api_key", "k"},
          {"enabled", true},
          {"models", {{"m1", {{"enabled", true}}}, {"m2", {{"enabled", true}}}}}}}},
       "openai:gone",
       false},
      {"no enabled models", json::object(), "openai:gone", true},
  };
  for (const auto& c : cases) {
    home.Write(".orvex/config.json", json{{"providers", c.providers}, {"default_model", c.defaultModel}}.dump());
    auto app = start();
    ASSERT_TRUE(app);
    // A missing key reads as an empty string, so the test accepts either form of "no default".
    std::string saved = readJSON(".orvex/config.json").value("default_model", "");
    // The model in use and the one in the file must agree: the replacement is written back during
    // start, not just held in memory.
    EXPECT_EQ(app->CurrentModel(), saved) << c.name;
    if (c.wantEmpty) {
      EXPECT_EQ(saved, "") << c.name;
    } else {
      EXPECT_NE(saved, "") << c.name;
      EXPECT_NE(saved, c.defaultModel) << c.name;
    }
  }
}

// Here "leave" means that they disappear: start rewrites config.json without the unsupported
// entry, while openai stays even though its entry has no "enabled" field.
TEST_F(AppTest, UnsupportedProvidersLeaveTheSavedConfiguration) {
  home.Write(".orvex/config.json",
             json{{"providers", {{"anthropic", {{"api_key", "k"}, {"enabled", true}}}, {"openai", {{"api_key", "k"}}}}}}
                 .dump());
  auto app = start();
  ASSERT_TRUE(app);
  json saved = readJSON(".orvex/config.json");
  EXPECT_FALSE(saved["providers"].contains("anthropic"));
  EXPECT_TRUE(saved["providers"].contains("openai"));
}

// The first element of each vector is the program and the rest are its arguments, so a vector must
// not be empty. For example {"server", "--a", "--b"} gives command "server" and args ["--a",
// "--b"].
std::string mcpConfig(const std::map<std::string, std::vector<std::string>>& servers) {
  // Starts as an object so that an empty map still gives {} and not null.
  json s = json::object();
  for (const auto& [name, cmd] : servers) {
    s[name] = {{"command", cmd[0]}, {"args", std::vector<std::string>(cmd.begin() + 1, cmd.end())}};
  }
  return json{{"mcpServers", s}}.dump();
}

TEST_F(AppTest, MCPServersConnectWithRetriesAndAnnounceThemselves) {
  home.Write(".orvex/mcp.json", mcpConfig({{"good", {ORVEX_MCP_FAKE_SERVER}}, {"never", {"/nonexistent/server"}}}));
  Options o = options();
  // A small fixed number makes the failing server run out of attempts quickly and lets the test
  // check the exact count.
  o.MCPAttempts = 3;
  auto app = start(o);
  ASSERT_TRUE(app);
  log::Capture logs;
  FakeHost host;
  app->Startup(host);
  EXPECT_TRUE(host.WaitFor("mcp:connected", "good"));
  // The end of the retries is visible only in the log here, so the test polls for it. After 20
  // seconds it stops waiting and the expectations below fail instead of the test hanging.
  auto wait = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (logs.All().find("mcp servers failed to connect after retries") == std::string::npos &&
         std::chrono::steady_clock::now() < wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Stopped before the log is copied, so the loop has ended and cannot add an attempt after the
  // checks.
  app->Shutdown();
  std::string all = logs.All();
  for (int attempt = 1; attempt <= 3; ++attempt) {
    EXPECT_THAT(all, HasSubstr("mcp connect failed server=never attempt=" + std::to_string(attempt)));
  }
  EXPECT_THAT(all, Not(HasSubstr("attempt=4")));
  EXPECT_THAT(all, HasSubstr("mcp servers failed to connect after retries servers=never"));
  // A server that connected must not be tried again along with the one that keeps failing.
  EXPECT_THAT(all, Not(HasSubstr("mcp connect failed server=good")));
}

TEST_F(AppTest, ShutdownWithAHungServerKeepsItsBound) {
  home.Write(".orvex/mcp.json", mcpConfig({{"hung", {ORVEX_MCP_FAKE_SERVER, "--no-init", "--ignore-term"}}}));
  auto app = start();
  ASSERT_TRUE(app);
  FakeHost host;
  app->Startup(host);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let the connection begin
  auto began = std::chrono::steady_clock::now();
  app->Shutdown();
  // Runs (3 s) and the MCP close (2 s) are the only waits.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(6));
}

TEST_F(AppTest, UsageIsSavedWhenTheApplicationStops) {
  auto app = start();
  ASSERT_TRUE(app);
  FakeHost host;
  app->Startup(host);
  // Nothing asks for a save after this, so the record can reach the file only through the
  // application's own saving, which must be done by the time Shutdown returns.
  app->Usage().Record("openai", "gpt-4o", 10, 5, 15);
  app->Shutdown();
  json saved = readJSON(".orvex/usage.json");
  ASSERT_EQ(saved["minute_buckets"].size(), 1u);
  EXPECT_EQ(saved["minute_buckets"][0]["total"], 15);
  // Usage can still be queried after Shutdown. The group is the provider and the model joined by a
  // colon, and a last argument of 0 still returns the row.
  auto top = app->GetUsageTop("24h", "provider_model", 0);
  ASSERT_EQ(top.size(), 1u);
  EXPECT_EQ(top[0].Group, "openai:gpt-4o");
  EXPECT_FALSE(top[0].DisplayGroup.empty());
}

// Start-up, project switches, the MCP loop and shutdown racing each other (run under tsan).
TEST_F(AppTest, ProjectSwitchesRaceTheMCPLoopAndShutdown) {
  home.Write(".orvex/mcp.json", mcpConfig({{"good", {ORVEX_MCP_FAKE_SERVER}}, {"never", {"/nonexistent/server"}}}));
  auto app = start();
  ASSERT_TRUE(app);
  // Filled completely before any thread starts and only read afterwards, so the threads can share
  // it without a lock.
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    stdfs::create_directories(home / ("d" + std::to_string(i)));
    ids.push_back(*app->CreateProject("p", home / ("d" + std::to_string(i)), ""));
  }
  FakeHost host;
  // Startup runs on its own thread, so the workers may call the application before, during or
  // after it.
  std::jthread starter([&] { app->Startup(host); });
  std::vector<std::jthread> workers;
  for (int w = 0; w < 2; ++w) {
    // The worker number is captured by value because the loop variable changes and goes away while
    // the thread is still running.
    workers.emplace_back([&, w] {
      // At the same i the workers switch to different projects, for example i=0 gives ids[0] for
      // worker 0 and ids[1] for worker 1, while both patch the same project ids[i % 3]. The patch
      // text is assembled from pieces: i=7 gives {"instructions":"x7"}.
      for (int i = 0; i < 30; ++i) {
        (void)app->SwitchProject(ids[(i + w) % ids.size()]);
        (void)app->UpdateProject(ids[i % ids.size()], R"({"instructions":"x)" + std::to_string(i) + R"("})");
        (void)app->ListProjects();
        (void)app->GetUsageSeries("24h", "instant", "model");
      }
    });
  }
  // Destroying a jthread joins it, so clearing the vector waits for both workers. Startup is
  // joined next, and Shutdown begins only after both, possibly while the MCP loop is still trying
  // the server that cannot start.
  workers.clear();
  starter.join();
  app->Shutdown();
  // The three created projects and the default one.
  EXPECT_EQ(app->ListProjects().size(), 4u);
}

TEST_F(AppTest, SelectDirectoryAsksTheHost) {
  auto app = start();
  ASSERT_TRUE(app);
  // The dialog belongs to the host, which the application only gets in Startup.
  EXPECT_FALSE(app->SelectDirectory()) << "no window yet";
  FakeHost host;
  app->Startup(host);
  // The dialog speaks the interface's language.
  ASSERT_TRUE(app->UpdateConfig(R"({"locale":"ru"})"));
  EXPECT_EQ(*app->SelectDirectory(), "/chosen");
  EXPECT_EQ(host.lastTitle, "Выберите директорию проекта");
  EXPECT_EQ(host.lastTexts.Accept, "Выбрать");
  EXPECT_EQ(host.lastTexts.Cancel, "Отмена");
  // The new language must apply to the very next dialog, without a restart.
  ASSERT_TRUE(app->UpdateConfig(R"({"locale":"en"})"));
  ASSERT_TRUE(app->SelectDirectory());
  EXPECT_EQ(host.lastTitle, "Choose the project folder");
  EXPECT_EQ(host.lastTexts.Accept, "Choose");
  EXPECT_EQ(host.lastTexts.Cancel, "Cancel");
  app->Shutdown();
}

TEST(InterfaceLanguage, ConfiguredElseTheProcessLocale) {
  // "en" or "ru" in the configuration decides alone; otherwise the first non-empty of LC_ALL,
  // LC_MESSAGES and LANG does. In the fourth row LC_ALL is empty, so LC_MESSAGES with ru_RU gives
  // false and the English LANG is not reached. In the fifth, C.UTF-8 in LC_ALL wins over LANG and
  // is not English. With nothing set the answer is not English either.
  struct Case {
    const char *configured, *lcAll, *lcMessages, *lang;
    bool english;
  } cases[] = {
      {"en", nullptr, nullptr, "ru_RU.UTF-8", true},
      {"ru", "en_US.UTF-8", nullptr, nullptr, false},
      {"system", nullptr, nullptr, "en_GB.UTF-8", true},
      {"", "", "ru_RU.UTF-8", "en_US.UTF-8", false},  // an empty variable does not count
      {"system", "C.UTF-8", nullptr, "en_US.UTF-8", false},
      {"", nullptr, nullptr, nullptr, false},
  };
  for (const auto& c : cases) {
    // Null pointers are replaced by "-" because streaming a null const char* is undefined
    // behaviour.
    EXPECT_EQ(EnglishInterface(c.configured, c.lcAll, c.lcMessages, c.lang), c.english)
        << c.configured << " " << (c.lcAll ? c.lcAll : "-") << " " << (c.lang ? c.lang : "-");
  }
}

}  // namespace
}  // namespace orvex::desktop
