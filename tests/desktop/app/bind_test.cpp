// The bound operations as the front end calls them: positional JSON arguments, JSON results.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "desktop/app.h"
#include "support/temp_dir.h"

namespace orvex::desktop {
namespace {

using nlohmann::json;

// Calls the application by method name through the binding table, with arguments in a JSON array,
// and checks the JSON that comes back. The application must be built before Bind can register its
// operations, and later calls reuse the project id returned by the first. Failures of argument
// conversion and of the operation itself arrive in the same way, as an error text.
TEST(Bind, ProjectAndUsageCallsThroughTheTable) {
  testing::TempDir home("orvex-bind");
  auto cwd = std::filesystem::current_path();
  Options o;
  o.DataDir = home / ".orvex";
  o.HomeDir = home.Path();
  o.RefreshModels = false;
  auto app = NewApp(o);
  ASSERT_TRUE(app);
  shell::Bindings b;
  // The first star unwraps the result of NewApp, the second the pointer inside it.
  Bind(**app, b);

  auto id = b.Call("CreateProject", json::array({"p", "", ""}));
  ASSERT_TRUE(id) << id.error().Text();
  ASSERT_TRUE(id->is_string());
  EXPECT_EQ(*b.Call("GetProjectChats", json::array({*id})), nullptr) << "no conversations: null";
  // The patch may be JSON text or an object.
  ASSERT_TRUE(b.Call("UpdateProject", json::array({*id, R"({"name":"a"})"})));
  ASSERT_TRUE(b.Call("UpdateProject", json::array({*id, {{"instructions", "b"}}})));
  json projects = *b.Call("ListProjects", json::array());
  ASSERT_EQ(projects.size(), 2u);
  EXPECT_EQ(projects[1]["name"], "a");
  EXPECT_EQ(projects[1]["instructions"], "b");
  EXPECT_FALSE(projects[1].contains("directory")) << "empty optional fields are omitted";
  EXPECT_EQ((*b.Call("GetActiveProject", json::array()))["id"], "default");
  EXPECT_EQ(*b.Call("GetUsageTop", json::array({"24h", "model", 5})), nullptr);

  // Positions count from 1, and a missing argument reads like one of the wrong type. "5" is not
  // converted to a number.
  struct Bad {
    const char* method;
    json args;
    const char* want;
  } bad[] = {
      {"CreateProject", json::array({"p", 1, ""}), "argument 2: expected a string"},
      {"GetUsageTop", json::array({"24h", "model", "5"}), "argument 3: expected an integer"},
      {"DeleteProject", json::array({"default"}), "cannot delete default project"},
      {"SwitchProject", json::array(), "argument 1: expected a string"},
  };
  for (const auto& c : bad) {
    auto r = b.Call(c.method, c.args);
    ASSERT_FALSE(r) << c.method;
    EXPECT_EQ(r.error().Text(), c.want) << c.method;
  }
  std::filesystem::current_path(cwd);
}

}  // namespace
}  // namespace orvex::desktop
