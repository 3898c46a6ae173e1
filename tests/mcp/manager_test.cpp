/*
 * Drives a manager against child processes of a fake MCP server and checks what ends up in a tool
 * registry. Connecting a configured server by name registers its tools, which the tests then run
 * through the registry; disconnecting takes them out again, while closing leaves them registered.
 * Each test builds its own registry and manager, so no state passes between tests. Where two
 * threads are involved, a connect that has gone to sleep is the signal that it is pending, which
 * avoids fixed delays.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/log.h"
#include "helpers.h"
#include "mcp/bridge.h"
#include "mcp/manager.h"

namespace orvex::mcp {
namespace {

// Put into the registry before a server connects. Its description "built in" tells it apart from a
// bridge tool of the same name.
class Builtin final : public tool::Tool {
 public:
  explicit Builtin(std::string name) : name_(std::move(name)) {}
  std::string Description() const override { return "built in"; }
  orvex::Result<tool::Output> Execute(const Context&, std::string_view) override { return tool::Output{"builtin"}; }
  std::string FormatCall(std::string_view) const override { return name_; }
  bool IsReadOnly() const override { return true; }
  std::string Name() const override { return name_; }
  std::string Parameters() const override { return "{}"; }
  bool RequiresConfirm() const override { return false; }

 private:
  std::string name_;
};

// Three entries launch the same fake program with different flags. The other two lack what their
// transport requires; they are still listed by the manager and fail only when a connect is tried.
Config fakeConfig() {
  Config cfg;
  // The members are positional: transport, command, arguments, one left empty here, url, and name
  // and value pairs. An empty transport with a command runs as stdio, as the "transport=stdio" log
  // line expected below shows.
  cfg.MCPServers["fake"] = ServerConfig{"", testing::FakeServer(), {}, {}, "", {}};
  cfg.MCPServers["stubborn"] = ServerConfig{"", testing::FakeServer(), {"--ignore-term"}, {}, "", {}};
  cfg.MCPServers["slow"] = ServerConfig{"", testing::FakeServer(), {"--slow-start", "300"}, {}, "", {}};
  cfg.MCPServers["nocommand"] = ServerConfig{};
  cfg.MCPServers["web"] = ServerConfig{"streamable-http", "", {}, {}, "", {}};
  return cfg;
}

TEST(Manager, ConnectRegistersBridgeToolsAndDisconnectRemovesThem) {
  tool::Registry registry;
  // Registered before the connect so that the server's own "read" meets a name already taken.
  ASSERT_TRUE(registry.Register(std::make_shared<Builtin>("read")));
  // Has to exist before the connect, whose log lines are read back from it further down.
  log::Capture capture;
  Manager m(fakeConfig());
  // The names come back sorted, not in the order fakeConfig adds them.
  EXPECT_EQ(m.ServerNames(), (std::vector<std::string>{"fake", "nocommand", "slow", "stubborn", "web"}));

  auto n = m.ConnectServer(Context::Background(), "fake", registry);
  ASSERT_TRUE(n) << n.error().Text();
  // Ten tools: "read" clashes with the built-in and "bad_schema" cannot be normalised.
  EXPECT_EQ(*n, 8);
  EXPECT_EQ(m.ServerToolCount("fake"), 8);
  EXPECT_EQ(m.ConnectedNames(), std::vector<std::string>{"fake"});
  std::string logs = capture.All();
  EXPECT_NE(logs.find("mcp tool name conflict server=fake tool=read"), std::string::npos) << logs;
  EXPECT_NE(logs.find("mcp bridge tool failed server=fake tool=bad_schema"), std::string::npos) << logs;
  EXPECT_NE(logs.find("mcp server connected server=fake transport=stdio tools=8"), std::string::npos) << logs;

  // The refusal leaves the first connection in place: the disconnect below still succeeds.
  auto again = m.ConnectServer(Context::Background(), "fake", registry);
  EXPECT_EQ(again.error().Text(), "server \"fake\" already connected");
  EXPECT_EQ(m.ConnectServer(Context::Background(), "ghost", registry).error().Text(), "server \"ghost\" not found in config");
  EXPECT_EQ(m.ConnectServer(Context::Background(), "nocommand", registry).error().Text(),
            "mcp server \"nocommand\": stdio requires command");
  EXPECT_EQ(m.ConnectServer(Context::Background(), "web", registry).error().Text(),
            "mcp server \"web\": streamable-http requires url");

  ASSERT_TRUE(m.DisconnectServer("fake", registry));
  // Disconnecting must take out just the tools this server registered. Removal by the server's
  // full tool list would also drop the built-in "read", which won the clash.
  EXPECT_EQ(registry.Names(), std::set<std::string>{"read"});
  EXPECT_EQ(registry.Get("read")->Description(), "built in");
  EXPECT_EQ(m.ServerToolCount("fake"), 0);
  EXPECT_TRUE(m.ConnectedNames().empty());
  EXPECT_EQ(m.DisconnectServer("fake", registry).error().Text(), "server \"fake\" not connected");
}

TEST(Manager, BridgeToolsCallTheServer) {
  tool::Registry registry;
  Manager m(fakeConfig());
  ASSERT_TRUE(m.ConnectServer(Context::Background(), "fake", registry));
  auto echo = registry.Get("echo");
  ASSERT_TRUE(echo);
  // Compared as exact text, so key order matters: "properties" before "type", "delay_ms" before
  // "text".
  EXPECT_EQ(echo->Parameters(),
            R"({"properties":{"delay_ms":{"type":"integer"},"text":{"type":"string"}},"type":"object"})");
  EXPECT_EQ(registry.Get("exit")->Parameters(), R"({"properties":{},"type":"object"})");

  // isError is separate from a failed Result. The "fail" tool gives a successful Execute whose
  // output carries the flag and the message, while broken arguments or a lost connection give an
  // error Result.
  struct Case {
    std::string tool, args, content;
    bool isError;
  };
  const Case cases[] = {
      {"echo", R"({"text":"hello"})", "hello", false},
      {"echo", "", "", false},
      {"mixed", "{}", "one\ntwo", false},
      {"fail", "{}", "it broke", true},
  };
  for (const auto& c : cases) {
    auto r = registry.Get(c.tool)->Execute(Context::Background(), c.args);
    ASSERT_TRUE(r) << c.tool << ": " << r.error().Text();
    EXPECT_EQ(r->Content, c.content) << c.tool;
    EXPECT_EQ(r->IsError, c.isError) << c.tool;
  }
  auto bad = echo->Execute(Context::Background(), "[1,");
  ASSERT_FALSE(bad);
  // rfind at position 0 tests for a prefix; the parser's wording after it is left open.
  EXPECT_EQ(bad.error().Text().rfind("unmarshal arguments: ", 0), 0u) << bad.error().Text();

  EXPECT_TRUE(echo->RequiresConfirm());
  EXPECT_FALSE(echo->IsReadOnly());
  // Without annotations get_env runs unasked; AnnotatedToolsAskFirst gets the opposite for the
  // same tool.
  EXPECT_TRUE(registry.Get("get_env")->IsReadOnly());
  EXPECT_FALSE(registry.Get("get_env")->RequiresConfirm());

  // The label shows a non-empty text argument: the number 5 and the empty string are passed over.
  EXPECT_EQ(echo->FormatCall(R"({"delay_ms":5,"empty":"","text":"hi there"})"), "echo hi there");
  // A value of 70 characters is cut to 57 plus "...", 60 in all.
  EXPECT_EQ(echo->FormatCall(R"({"text":")" + std::string(70, 'a') + R"("})"), "echo " + std::string(57, 'a') + "...");
  EXPECT_EQ(echo->FormatCall("not json"), "echo");
  EXPECT_EQ(echo->FormatCall(R"({"n":1})"), "echo");
  // The user approves every argument, not only the one the label shows.
  EXPECT_EQ(echo->ConfirmText(R"({"text":"hi","path":"/etc/passwd"})"), R"(echo {"text":"hi","path":"/etc/passwd"})");

  // The server is gone but stays recorded as connected; calls fail as errors.
  auto gone = registry.Get("exit")->Execute(Context::Background(), "{}");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Text(), "call mcp tool \"exit\": connection closed: server exited (exit status 3)");
  EXPECT_EQ(m.ConnectedNames(), std::vector<std::string>{"fake"});
}

// The annotations of the tools/list answer reach the registered tools: a read-only name the
// server calls destructive asks first.
TEST(Manager, AnnotatedToolsAskFirst) {
  Config cfg;
  cfg.MCPServers["annotated"] = ServerConfig{"", testing::FakeServer(), {"--annotate"}, {}, "", {}};
  tool::Registry registry;
  Manager m(cfg);
  ASSERT_TRUE(m.ConnectServer(Context::Background(), "annotated", registry));
  auto getEnv = std::dynamic_pointer_cast<BridgeTool>(registry.Get("get_env"));
  ASSERT_TRUE(getEnv);
  EXPECT_TRUE(getEnv->RequiresConfirm());
  // The default of false makes a missing hint fail the check too.
  EXPECT_EQ(getEnv->Annotations().value("destructiveHint", false), true);
  EXPECT_TRUE(registry.Get("echo")->RequiresConfirm());
}

TEST(Manager, ConcurrentConnectsOfOneServer) {
  tool::Registry registry;
  Manager m(fakeConfig());
  Result<int> a = 0, b = 0;
  {
    // Declared before the thread so that it outlives it. The jthread joins at the end of this
    // block, so both results are settled before they are read.
    std::promise<pid_t> firstID;
    std::jthread t1([&] {
      firstID.set_value(testing::ThreadID());
      a = m.ConnectServer(Context::Background(), "slow", registry);
    });
    // The first connect waits for the slow server's answer.
    EXPECT_TRUE(testing::WaitUntilAsleep(firstID.get_future().get()));
    // Refused with an error while the first connect is pending, not queued behind it.
    b = m.ConnectServer(Context::Background(), "slow", registry);
  }
  ASSERT_TRUE(a) << a.error().Text();
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Text(), "server \"slow\" is already connecting");
}

// Close meets one connected server, one started with --ignore-term and one still connecting. A
// Close that waited without limit would keep the test from ending.
TEST(Manager, CloseIsBoundedAndFinal) {
  tool::Registry registry;
  Manager m(fakeConfig());
  ASSERT_TRUE(m.ConnectServer(Context::Background(), "fake", registry));
  // Every name of the second server is taken by the first: connected, with no tools.
  auto stubborn = m.ConnectServer(Context::Background(), "stubborn", registry);
  ASSERT_TRUE(stubborn) << stubborn.error().Text();
  EXPECT_EQ(*stubborn, 0);
  std::promise<pid_t> lateID;
  std::jthread late([&] {
    lateID.set_value(testing::ThreadID());
    // A connection still in progress when Close comes ends with an error, its child stopped.
    auto r = m.ConnectServer(Context::Background(), "slow", registry);
    EXPECT_FALSE(r);
  });
  // Holds Close back until the late connect is blocked, so that it really interrupts one in
  // progress.
  EXPECT_TRUE(testing::WaitUntilAsleep(lateID.get_future().get()));
  m.Close();
  late.join();
  EXPECT_TRUE(m.ConnectedNames().empty());
  // Tools stay registered at shutdown.
  EXPECT_TRUE(registry.Get("echo"));
  EXPECT_EQ(m.ConnectServer(Context::Background(), "fake", registry).error().Text(), "mcp manager closed");
}

}  // namespace
}  // namespace orvex::mcp
