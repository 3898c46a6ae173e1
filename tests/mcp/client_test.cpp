/*
 * Runs stdio MCP sessions against a fake server that ConnectFake starts, with flags choosing how
 * it misbehaves and tool names choosing what a single call does. The tests follow a session from
 * initialize through listing and calling tools to Close, and check that trouble in one call stays
 * with that call unless the server itself is gone. Where something must happen while a call is
 * pending, one thread waits until the calling thread is asleep and then acts, rather than trusting
 * a fixed delay. Tests that raise the log level set it back to Info.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <map>
#include <thread>

#include "core/log.h"
#include "core/secret_env.h"
#include "helpers.h"

namespace orvex::mcp {
namespace {

using namespace std::chrono_literals;
using testing::ConnectFake;
using testing::ThreadID;
using testing::WaitUntilAsleep;

// Folds a result into one string: an error becomes "error: ..." with its text, an answer without
// content becomes "", and otherwise the first item's text is used. One comparison then covers
// failure and content, and a failed call shows its reason in the test output.
std::string firstText(const Result<CallToolResult>& r) {
  if (!r) return "error: " + r.error().Text();
  return r->Content.empty() ? std::string() : r->Content[0].Text;
}

TEST(StdioSession, ToleratesNoiseSlowStartAndPages) {
  // Each variant alters only how the server starts or lists its tools, so the same expectations
  // must hold for all four.
  const std::vector<std::vector<std::string>> variants = {{}, {"--garbage"}, {"--pages", "3"}, {"--slow-start", "300"}};
  for (const auto& args : variants) {
    auto s = ConnectFake(Context::Background(), args);
    ASSERT_TRUE(s) << s.error().Text();
    EXPECT_EQ((*s)->ProtocolVersion(), "2025-06-18");
    auto tools = (*s)->ListTools(Context::Background());
    ASSERT_TRUE(tools) << tools.error().Text();
    // The total is the same with --pages 3, so ListTools has to gather the pages before it
    // returns.
    EXPECT_EQ(tools->size(), 10u);
    EXPECT_EQ(tools->front().Name, "echo");
    EXPECT_EQ(firstText((*s)->CallTool(Context::Background(), "echo", {{"text", "hi"}})), "hi");
    auto unknown = (*s)->CallTool(Context::Background(), "nope", json::object());
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().Text(), "mcp error -32602: Unknown tool: nope");
    EXPECT_TRUE((*s)->Close());
  }
}

TEST(StdioSession, ConcurrentCallsGetTheirOwnAnswers) {
  auto s = ConnectFake(Context::Background(), {});
  ASSERT_TRUE(s) << s.error().Text();
  std::atomic<int> good{0};
  std::vector<std::jthread> threads;
  for (int t = 0; t < 10; ++t) {
    // t is captured by value because the loop changes it while the threads are running.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 6; ++i) {
        std::string text = "t" + std::to_string(t) + "-" + std::to_string(i);
        // Later calls answered first: answers come back out of order.
        int delay = (7 * t + 13 * i) % 40;
        // With t = 0 and i = 3 the delay is 39 ms, with t = 1 and i = 3 it is 46 % 40 = 6 ms, so
        // one thread's request can overtake another's.
        auto r = (*s)->CallTool(Context::Background(), "echo", {{"text", text}, {"delay_ms", delay}});
        // Each text is unique, so an answer handed to the wrong caller does not match and lowers
        // the count.
        if (firstText(r) == text) ++good;
      }
    });
  }
  // Destroying a jthread joins it, so all 10 * 6 = 60 calls are finished before the count is read.
  threads.clear();
  EXPECT_EQ(good.load(), 60);
}

TEST(StdioSession, CancelReturnsAtOnceAndTheSessionLivesOn) {
  auto s = ConnectFake(Context::Background(), {});
  ASSERT_TRUE(s) << s.error().Text();
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelled once the caller waits for the answer that never comes.
  std::jthread canceller([c = cancel, caller = ThreadID()] {
    // The capture called ThreadID() on the test's thread, so this waits for the thread that makes
    // the call below, not for itself.
    EXPECT_TRUE(WaitUntilAsleep(caller));
    c();
  });
  auto r = (*s)->CallTool(ctx, "hang", json::object());
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrCanceled)) << r.error().Text();
  // The abandoned call must leave nothing behind that blocks the next one or takes its answer.
  EXPECT_EQ(firstText((*s)->CallTool(Context::Background(), "echo", {{"text", "still here"}})), "still here");
}

TEST(StdioSession, TimeLimits) {
  ClientOptions opts;
  opts.ConnectTimeout = 300ms;
  opts.CallTimeout = 200ms;
  auto noInit = ConnectFake(Context::Background(), {"--no-init"}, opts);
  ASSERT_FALSE(noInit);
  EXPECT_EQ(noInit.error().Text(), "no answer to initialize within 300ms");

  // The same limits apply here: connecting has to fit into 300ms, and only the unanswered tool
  // call runs into its 200ms.
  auto s = ConnectFake(Context::Background(), {}, opts);
  ASSERT_TRUE(s) << s.error().Text();
  auto r = (*s)->CallTool(Context::Background(), "hang", json::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "no answer to tools/call within 200ms");

  // A connect that the caller gives up on ends with the caller's error.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 100ms);
  // No options are passed, so the short limits above do not apply. The context ends after 100ms,
  // long before the 5000 given to --slow-start, and its own error must come through instead of the
  // "no answer" text.
  auto slow = ConnectFake(ctx, {"--slow-start", "5000"});
  ASSERT_FALSE(slow);
  EXPECT_TRUE(Is(slow.error(), ErrDeadlineExceeded)) << slow.error().Text();
}

TEST(StdioSession, ServerExitingMidCall) {
  auto s = ConnectFake(Context::Background(), {});
  ASSERT_TRUE(s) << s.error().Text();
  // A second call is left waiting when the server exits. It has to be released with an error, or
  // the join below would not return.
  std::jthread other([&] {
    auto r = (*s)->CallTool(Context::Background(), "hang", json::object());
    EXPECT_FALSE(r);
  });
  auto r = (*s)->CallTool(Context::Background(), "exit", json::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "connection closed: server exited (exit status 3)");
  other.join();
  auto later = (*s)->CallTool(Context::Background(), "echo", {{"text", "x"}});
  ASSERT_FALSE(later);
  // The session remembers why it ended: a call made afterwards reports the same exit status as the
  // one that was cut off.
  EXPECT_EQ(later.error().Text(), r.error().Text());
  EXPECT_TRUE((*s)->Close());
}

TEST(StdioSession, HugeAnswers) {
  StdioOptions so;
  // The limit is 1048576 bytes. A text of 900000 fits with its JSON wrapping, while 3 << 20 =
  // 3145728 does not.
  so.MaxMessageBytes = 1 << 20;
  auto s = ConnectFake(Context::Background(), {}, {}, so);
  ASSERT_TRUE(s) << s.error().Text();
  auto fits = (*s)->CallTool(Context::Background(), "huge", {{"bytes", 900000}});
  EXPECT_EQ(firstText(fits).size(), 900000u);
  auto big = (*s)->CallTool(Context::Background(), "huge", {{"bytes", 3 << 20}});
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().Text().find("exceeds the limit"), std::string::npos) << big.error().Text();
  // The oversized answer fails its own call only; what is left of it must not be taken for the
  // start of the next message.
  EXPECT_EQ(firstText((*s)->CallTool(Context::Background(), "echo", {{"text", "after"}})), "after");
}

TEST(StdioSession, AnswersServerPingsAndDrainsStderr) {
  // A megabyte on stderr before the server reads anything: an undrained pipe would stall it.
  auto s = ConnectFake(Context::Background(), {"--stderr-flood", "1048576"});
  ASSERT_TRUE(s) << s.error().Text();
  // This text comes back only if the client answers a ping while its own call is still open.
  EXPECT_EQ(firstText((*s)->CallTool(Context::Background(), "ping_first", json::object())), "pong received");
}

TEST(StdioSession, EnvironmentReachesTheServerButNotTheLogs) {
  ::setenv("FAKE_SECRET", "inherited-value", 1);
  log::SetLevel(log::Level::Debug);
  log::Capture capture;
  StdioOptions so;
  // Overrides the variable of the same name set above, so the server must see this value and not
  // the inherited one.
  so.Env = {{"FAKE_SECRET", "s3cr3t-token-value"}};
  {
    auto s = ConnectFake(Context::Background(), {}, {}, so);
    ASSERT_TRUE(s) << s.error().Text();
    EXPECT_EQ(firstText((*s)->CallTool(Context::Background(), "get_env", {{"name", "FAKE_SECRET"}})), "s3cr3t-token-value");
    (*s)->Close();
  }
  log::SetLevel(log::Level::Info);
  ::unsetenv("FAKE_SECRET");
  std::string all = capture.All();
  // Proves that the line was logged at all; without it, the absence of the value below would prove
  // nothing.
  EXPECT_NE(all.find("starting with secret [redacted]"), std::string::npos) << all;
  EXPECT_EQ(all.find("s3cr3t-token-value"), std::string::npos);
}

// Sets a variable for one scope and puts back what was there.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    // The text is copied before setenv, which may invalidate the pointer, and had_ keeps an unset
    // variable apart from an empty one.
    const char* old = std::getenv(name);
    had_ = old != nullptr;
    if (old) old_ = old;
    ::setenv(name, value, 1);
  }
  ~EnvVar() { had_ ? ::setenv(name_.c_str(), old_.c_str(), 1) : ::unsetenv(name_.c_str()); }

 private:
  std::string name_, old_;
  bool had_ = false;
};

// A server is someone else's program: model keys, values carrying them and the browser token stay
// out of its environment unless its own configuration names the variable.
TEST(StdioSession, ServersInheritNoSecretsButWhatTheirConfigurationNames) {
  // Two variables are marked by name, whatever they hold. The carrier variable is not marked and
  // is held back only because its value contains the marked string.
  MarkSecretEnv("ORVEX_MCP_T_KEY");
  MarkSecretEnv("ORVEX_MCP_T_NAMED");
  MarkSecretValue("mcp-env-secret-0123456789");
  EnvVar key("ORVEX_MCP_T_KEY", "marked-variable-value"), named("ORVEX_MCP_T_NAMED", "inherited-value"),
      carrier("ORVEX_MCP_T_CARRIER", "Bearer mcp-env-secret-0123456789"),
      token("ORVEX_BROWSER_TOKEN", "browser-token-for-the-test"), plain("ORVEX_MCP_T_PLAIN", "plain-value");
  struct Case {
    std::map<std::string, std::string> configured;
    std::vector<std::pair<const char*, const char*>> seen;  // name, value ("" when absent)
  };
  // The second case configures two of the names: the server gets the configured values, while the
  // marked key that is not named stays hidden. The plain variable shows in both that ordinary ones
  // are still inherited.
  const Case cases[] = {
      {{},
       {{"ORVEX_MCP_T_KEY", ""},
        {"ORVEX_MCP_T_NAMED", ""},
        {"ORVEX_MCP_T_CARRIER", ""},
        {"ORVEX_BROWSER_TOKEN", ""},
        {"ORVEX_MCP_T_PLAIN", "plain-value"}}},
      {{{"ORVEX_MCP_T_NAMED", "configured-value"}, {"ORVEX_BROWSER_TOKEN", "token-it-needs"}},
       {{"ORVEX_MCP_T_KEY", ""},
        {"ORVEX_MCP_T_NAMED", "configured-value"},
        {"ORVEX_BROWSER_TOKEN", "token-it-needs"},
        {"ORVEX_MCP_T_PLAIN", "plain-value"}}},
  };
  for (const auto& c : cases) {
    StdioOptions so;
    so.Env = c.configured;
    auto s = ConnectFake(Context::Background(), {}, {}, so);
    ASSERT_TRUE(s) << s.error().Text();
    for (const auto& [name, want] : c.seen) {
      EXPECT_EQ(firstText((*s)->CallTool(Context::Background(), "get_env", {{"name", name}})), want) << name;
    }
    (*s)->Close();
  }
}

TEST(StdioSession, ToolAnnotationsAreKept) {
  auto s = ConnectFake(Context::Background(), {"--annotate"});
  ASSERT_TRUE(s) << s.error().Text();
  auto tools = (*s)->ListTools(Context::Background());
  ASSERT_TRUE(tools) << tools.error().Text();
  std::map<std::string, json> got;
  for (const auto& t : *tools) got[t.Name] = t.Annotations;
  // The two hints contradict each other and both are kept: the session passes annotations on
  // without weighing them.
  EXPECT_EQ(got["get_env"], json({{"readOnlyHint", true}, {"destructiveHint", true}}));
  EXPECT_EQ(got["mixed"], json({{"title", "Mixed"}, {"readOnlyHint", false}}));
  EXPECT_TRUE(got["hang"].is_null());
}

TEST(StdioSession, CloseStopsAStubbornServer) {
  auto s = ConnectFake(Context::Background(), {"--ignore-term"});
  ASSERT_TRUE(s) << s.error().Text();
  // Carries the calling thread's ID to this thread, which needs it to see when that call has gone
  // to sleep.
  std::promise<pid_t> callerID;
  std::jthread caller([&] {
    callerID.set_value(ThreadID());
    auto r = (*s)->CallTool(Context::Background(), "hang", json::object());
    ASSERT_FALSE(r);
    // The waiting call is told that the session was closed, not how the server ended.
    EXPECT_EQ(r.error().Text(), "session closed");
  });
  // Closed while the call waits for its answer; a server that ignores the polite signal keeps
  // Close waiting unless it is killed.
  EXPECT_TRUE(WaitUntilAsleep(callerID.get_future().get()));
  EXPECT_TRUE((*s)->Close());
}

TEST(StdioSession, RefusesUnknownProtocolVersionsAndMissingPrograms) {
  auto s = ConnectFake(Context::Background(), {"--version", "1999-01-01"});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "initialize: unsupported protocol version \"1999-01-01\"");
  // The program is looked up when the transport is made, so a wrong command fails before there is
  // a session.
  auto t = NewStdioTransport(StdioOptions{"x", "orvex-no-such-program", {}, {}});
  ASSERT_FALSE(t);
  EXPECT_NE(t.error().Text().find("executable file not found"), std::string::npos);
}

}  // namespace
}  // namespace orvex::mcp
