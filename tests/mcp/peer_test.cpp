/*
 * Runs the manager against real MCP servers started with node, over stdio and over streamable
 * HTTP. A shared sequence connects, calls tools, cancels a long call and disconnects; one test per
 * transport runs it, and a third restarts an HTTP server between two calls. For stdio the manager
 * launches the process itself, while for HTTP the test starts it and must wait for its port before
 * connecting. A missing server script fails the test instead of skipping it.
 */
#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "helpers.h"
#include "mcp/manager.h"
#include "proc/proc.h"

namespace orvex::mcp {
namespace {

using namespace std::chrono_literals;

// Connects the real peer through the manager, calls a few of its tools and disconnects.
void exercise(Manager& m, const std::string& server) {
  tool::Registry registry;
  auto n = m.ConnectServer(Context::Background(), server, registry);
  // A failed ASSERT returns from this helper alone, not from the calling test, so callers should
  // not put steps after it that rely on its success.
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_GE(*n, 5);
  for (const char* name : {"echo", "get-sum", "trigger-long-running-operation"}) ASSERT_TRUE(registry.Get(name)) << name;

  auto echo = registry.Get("echo")->Execute(Context::Background(), R"({"message":"hello"})");
  ASSERT_TRUE(echo) << echo.error().Text();
  EXPECT_EQ(echo->Content, "Echo: hello");
  auto sum = registry.Get("get-sum")->Execute(Context::Background(), R"({"a":2,"b":3})");
  ASSERT_TRUE(sum) << sum.error().Text();
  EXPECT_NE(sum->Content.find("5"), std::string::npos) << sum->Content;
  auto bad = registry.Get("get-sum")->Execute(Context::Background(), R"({"a":"x"})");
  // Text for "a" and no "b" may be refused as a failed call or as output flagged as an error; both
  // are accepted.
  EXPECT_TRUE(!bad || bad->IsError);

  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelled once the caller is blocked in the call.
  std::jthread canceller([c = cancel, caller = testing::ThreadID()] {
    // The capture list is evaluated on the creating thread, so caller is the thread about to block
    // in Execute, not this one.
    EXPECT_TRUE(testing::WaitUntilAsleep(caller));
    c();
  });
  auto longOp = registry.Get("trigger-long-running-operation")->Execute(ctx, R"({"duration":30,"steps":30})");
  canceller.join();
  ASSERT_FALSE(longOp);
  EXPECT_TRUE(Is(longOp.error(), ErrCanceled)) << longOp.error().Text();

  // The session is still good after the cancellation.
  auto again = registry.Get("echo")->Execute(Context::Background(), R"({"message":"again"})");
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->Content, "Echo: again");

  ASSERT_TRUE(m.DisconnectServer(server, registry));
  EXPECT_TRUE(registry.Names().empty());
}

TEST(Peer, Stdio) {
  std::string script = testing::PeerScript();
  ASSERT_FALSE(script.empty()) << testing::kPeerMissing;
  Config cfg;
  // The bare command name is enough here; the HTTP tests look up the path because they launch node
  // themselves.
  cfg.MCPServers["everything"] = ServerConfig{"", "node", {script, "stdio"}, {}, "", {}};
  Manager m(cfg);
  exercise(m, "everything");
}

TEST(Peer, StreamableHTTP) {
  std::string script = testing::PeerScript();
  ASSERT_FALSE(script.empty()) << testing::kPeerMissing;
  auto node = proc::LookPath("node");
  ASSERT_TRUE(node) << node.error().Text();
  // Chosen first because both sides need it: the server through PORT, the manager through the url.
  int port = testing::FreePort();
  testing::Background server(*node, {script, "streamableHttp"}, {"PORT=" + std::to_string(port)});
  ASSERT_TRUE(server.Started());
  // A started process may not be listening yet, and connecting before it does would fail.
  ASSERT_TRUE(testing::WaitForPort(port, 20s)) << "the HTTP peer did not start";
  Config cfg;
  cfg.MCPServers["everything"] =
      ServerConfig{"", "", {}, {}, "http://127.0.0.1:" + std::to_string(port) + "/mcp", {{"x-test", "1"}}};
  Manager m(cfg);
  exercise(m, "everything");
}

// The server process is restarted on the same port between two calls and has forgotten the
// session: the second call starts a new session and succeeds.
TEST(Peer, StreamableHTTPServerRestart) {
  std::string script = testing::SDKExampleServerScript();
  ASSERT_FALSE(script.empty()) << testing::kPeerMissing;
  auto node = proc::LookPath("node");
  ASSERT_TRUE(node) << node.error().Text();
  int port = testing::FreePort();
  std::vector<std::string> env{"MCP_PORT=" + std::to_string(port)};
  // Optional, so that the process can be replaced while the manager and its connection live on.
  std::optional<testing::Background> server;
  server.emplace(*node, std::vector<std::string>{script}, env);
  ASSERT_TRUE(server->Started());
  ASSERT_TRUE(testing::WaitForPort(port, 20s)) << "the HTTP server did not start";

  Config cfg;
  cfg.MCPServers["sdk"] = ServerConfig{"", "", {}, {}, "http://127.0.0.1:" + std::to_string(port) + "/mcp", {}};
  Manager m(cfg);
  tool::Registry registry;
  auto n = m.ConnectServer(Context::Background(), "sdk", registry);
  ASSERT_TRUE(n) << n.error().Text();
  ASSERT_TRUE(registry.Get("greet"));
  auto first = registry.Get("greet")->Execute(Context::Background(), R"({"name":"one"})");
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->Content, "Hello, one!");

  // Ends the old process first, since the new one has to listen on the same port.
  server.reset();
  server.emplace(*node, std::vector<std::string>{script}, env);
  ASSERT_TRUE(server->Started());
  ASSERT_TRUE(testing::WaitForPort(port, 20s)) << "the HTTP server did not come back";

  // There is no new ConnectServer: the tool registered before the restart has to carry the call.
  auto second = registry.Get("greet")->Execute(Context::Background(), R"({"name":"two"})");
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(second->Content, "Hello, two!");
  ASSERT_TRUE(m.DisconnectServer("sdk", registry));
}

}  // namespace
}  // namespace orvex::mcp
