// The loop against the real OpenAI-compatible client and the scripted mock service over loopback.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/agent.h"
#include "agent/engine_fixtures.h"
#include "provider/openai/client.h"
#include "support/mock_llm.h"

namespace orvex::agent {
namespace {

using nlohmann::json;
using orvex::testing::MockLLM;
using testing::FakeTool;
using testing::Recorder;

// An agent wired to an HTTP client that talks to the mock at mock.BaseURL(), with one fixed "read"
// tool. Member order matters: block is made from mem, so mem has to be declared first. Routing and
// condensing are off, which leaves the scripted replies to the loop's own requests.
struct E2E {
  MockLLM mock;
  std::shared_ptr<tool::Registry> tools = std::make_shared<tool::Registry>();
  std::shared_ptr<memory::Memory> mem = memory::Memory::New(100000);
  memory::Block block = mem->Prepare();
  Recorder rec;
  std::shared_ptr<Agent> agent;

  E2E() {
    EXPECT_TRUE(tools->Register(FakeTool::Fixed("read", "hello from a.txt")));
    Config cfg;
    cfg.Tools = tools;
    cfg.Provider = std::make_shared<openai::Client>(mock.BaseURL());
    cfg.System = "SYSTEM";
    cfg.DisableRouting = true;
    cfg.DisableCondense = true;
    agent = NewAgent(cfg);
  }
  Result<std::string> Run(const Context& ctx) {
    RunContext rc;
    // The run gets a pointer to the fixture's block, so the fixture must outlive the run.
    rc.Mem = &block;
    rc.Broker = rec.broker;
    rc.Model = "mock-model";
    rc.Spec.ContextWindow = 100000;
    Result<std::string> out = agent->Run(ctx, rc, "what is in a.txt?");
    rec.Finish();
    return out;
  }
};

TEST(AgentEndToEnd, StreamedTextToolCallAndAnswer) {
  E2E e;
  json usage1 = {{"prompt_tokens", 40}, {"completion_tokens", 6}, {"total_tokens", 46}};
  // The arguments come in two fragments under index 0, and only the first has the id and name.
  // They have to be joined into {"path":"a.txt"} before the tool can be called.
  e.mock.Push({{"type", "stream"},
               {"events",
                {{{"content", "Let me "}},
                 {{"content", "look."}},
                 {{"tool_calls", {{{"index", 0}, {"id", "call_1"}, {"name", "read"}, {"arguments", "{\"path\":"}}}}},
                 {{"tool_calls", {{{"index", 0}, {"arguments", "\"a.txt\"}"}}}}},
                 {{"finish_reason", "tool_calls"}},
                 {{"usage", usage1}}}}});
  e.mock.Push({{"type", "stream"},
               {"events",
                {{{"reasoning_content", "It greets."}},
                 {{"content", "It says "}},
                 {{"content", "hello."}},
                 {{"finish_reason", "stop"}},
                 {{"usage", {{"prompt_tokens", 60}, {"completion_tokens", 4}, {"total_tokens", 64}}}}}}});

  Result<std::string> out = e.Run(Context::Background());
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(*out, "It says hello.");

  // Five pieces of text make five deltas, the reasoning one included. The tool call fragments make
  // none and show up as one joined "tool_call" after the usage.
  std::vector<std::string> want = {"delta", "delta", "usage", "tool_call", "tool_result",
                                   "delta", "delta", "delta", "usage",     "done"};
  EXPECT_EQ(e.rec.Types(), want);
  auto deltas = e.rec.Of<EventDelta>();
  ASSERT_EQ(deltas.size(), 5u);
  EXPECT_EQ(deltas[0].Content, "Let me ");
  EXPECT_TRUE(deltas[2].IsReasoning);
  EXPECT_EQ(deltas[4].Content, "hello.");
  auto calls = e.rec.Of<EventToolCall>();
  EXPECT_EQ(calls[0].Formatted, R"(read {"path":"a.txt"})");
  auto usage = e.rec.Of<EventUsage>();
  // The fields run total, prompt, completion: 46 = 40 + 6.
  EXPECT_EQ(usage[0].Usage, (provider::Usage{46, 40, 6}));
  EXPECT_EQ(usage[1].Model, "mock-model");
  EXPECT_EQ(e.rec.Of<EventDone>()[0].Content, "It says hello.");

  // The second request carries the call and its result back to the service.
  auto reqs = e.mock.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  json body = json::parse(reqs[1].body);
  EXPECT_EQ(body["model"], "mock-model");
  EXPECT_EQ(body["stream"], true);
  const json& msgs = body["messages"];
  // System, user, assistant with the call, tool result. The final answer is not among them because
  // it is the reply to this request.
  ASSERT_EQ(msgs.size(), 4u);
  EXPECT_EQ(msgs[0]["role"], "system");
  EXPECT_EQ(msgs[2]["tool_calls"][0]["function"]["arguments"], R"({"path":"a.txt"})");
  EXPECT_EQ(msgs[3]["role"], "tool");
  EXPECT_EQ(msgs[3]["tool_call_id"], "call_1");
  EXPECT_EQ(msgs[3]["content"], "hello from a.txt");

  // The mock's timings, which the turnaround benchmark reads: one stream ends before the next
  // request arrives.
  auto ends = e.mock.StreamEnds();
  ASSERT_EQ(ends.size(), 2u);
  EXPECT_LE(reqs[0].arrived, ends[0]);
  EXPECT_LE(ends[0], reqs[1].arrived);
}

// Cancelled from another thread in the middle of a real stream while the events are consumed
// (how soon the run ends is measured by BM_StopRealStream in bench/agent_bench.cpp).
TEST(AgentEndToEnd, StopDuringARealStream) {
  E2E e;
  // No finish_reason is scripted, so the reply has no regular end; after the two pieces it is the
  // stop that ends the run.
  e.mock.Push({{"type", "stream"}, {"events", {{{"content", "Working "}}, {{"content", "on it"}}}}, {"hang_after", 2}});
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The init capture copies cancel, a structured binding, into the thread's lambda. The jthread is
  // declared after e and so joins before e is destroyed, even when an ASSERT leaves the test
  // early.
  std::jthread stopper([&, cancel = cancel] {
    EXPECT_TRUE(e.rec.WaitForEvents(2)) << "the stream never arrived";
    cancel();
  });
  Result<std::string> out = e.Run(ctx);
  ASSERT_FALSE(out);
  EXPECT_TRUE(Is(out.error(), ErrStopped)) << out.error().Text();
  // No usage was scripted, and the stopped run still closes with "done".
  EXPECT_EQ(e.rec.Types(), (std::vector<std::string>{"delta", "delta", "done"}));
}

}  // namespace
}  // namespace orvex::agent
