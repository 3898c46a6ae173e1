/*
 * Drives agent runs against a scripted provider and checks the returned result, the published
 * events, the stored messages and the request parameters. A test that runs the agent fills a
 * Harness first: replies are pushed in the order the loop will consume them, and changes to cfg,
 * spec or wm must come before Run, which builds a new agent from cfg. Run finishes the recorder
 * before it returns, so the checks read a complete event list. The two tables give each row a
 * Harness of its own and pass its outcome to expectOneDone, which holds the rule common to all
 * endings.
 */
#include "agent/agent.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <re2/re2.h>

#include "agent/engine_fixtures.h"
#include "core/log.h"
#include "support/scripted_provider.h"

namespace orvex::agent {
namespace {

using namespace std::chrono_literals;
using orvex::testing::ScriptedProvider;
using orvex::testing::ScriptedReply;
using provider::ChatDelta;
using provider::Message;
using testing::Call;
using testing::FakeTool;
using testing::Recorder;
using testing::Signal;

// Shrinks a history to two messages: a fixed summary and the last message unchanged, so the
// history must not be empty. The call is counted and its limit kept even when err is set, which
// lets a test tell a failed attempt from one never made.
class FakeCondenser final : public condense::Condenser {
 public:
  Result<std::vector<Message>> Condense(const Context&, const std::vector<Message>& messages, const std::string&,
                                        int64_t limit) override {
    ++calls;
    lastLimit = limit;
    if (err) return Fail(err);
    std::vector<Message> out{Message{"user", "summary"}};
    out.push_back(messages.back());
    return out;
  }
  int calls = 0;
  int64_t lastLimit = 0;
  Error err;
};

// The 8000 comes back as the limit handed to the condenser; the "overflow condensed" row checks it
// through lastLimit.
Error overflow() { return Error::Of(provider::ContextOverflowError{8000, 9000}); }
Error retriable() { return Error::Of(provider::RetriableError{429, "slow down"}); }

// Provider, tools, mem and wm live as long as the harness, so a second Run is the next turn of the
// same conversation. The block and the recorder belong to one run and are replaced by the next;
// Messages and the event helpers therefore describe the latest run.
struct Harness {
  std::shared_ptr<ScriptedProvider> provider = std::make_shared<ScriptedProvider>();
  std::shared_ptr<FakeCondenser> condenser = std::make_shared<FakeCondenser>();
  std::shared_ptr<tool::Registry> tools = std::make_shared<tool::Registry>();
  std::shared_ptr<memory::Memory> mem = memory::Memory::New(100000);
  std::optional<memory::Block> block;
  std::shared_ptr<workmem::WorkingMemory> wm;
  std::unique_ptr<Recorder> rec = std::make_unique<Recorder>();  // the current run's, ready before it starts
  bool recUsed = false;
  Config cfg;
  model::Model spec;

  Harness() {
    cfg.Tools = tools;
    cfg.Provider = provider;
    cfg.Condenser = condenser;
    cfg.System = "SYSTEM";
    cfg.DisableRouting = true;
    // A condenser is set but switched off, so a test that wants condensing has to clear this flag
    // before Run.
    cfg.DisableCondense = true;
    cfg.RetryPause = 1ms;
    cfg.EmptyPause = 1ms;
    spec.ID = "m";
    spec.ContextWindow = 100000;
    spec.SupportsEnableThinking = false;
    EXPECT_TRUE(tools->Register(FakeTool::Fixed("read", "file text")));
  }

  Result<std::string> Run(const std::string& request, const Context& ctx = Context::Background()) {
    // The first run keeps the recorder made with the harness, because a stopper thread may already
    // be waiting on it through h.rec. Replacing it here would destroy it under that thread. Later
    // runs get a fresh one, so their events do not mix with the earlier ones.
    if (std::exchange(recUsed, true)) rec = std::make_unique<Recorder>();
    // mem->Prepare() is evaluated before emplace destroys the previous block, so nothing the old
    // block does on destruction can affect the new one. A test that wants the first turn in the
    // second closes the block itself.
    block.emplace(mem->Prepare());
    // wm is null unless the test has set it, so the runs also cover an agent without working
    // memory.
    RunContext rc{&*block, wm, rec->broker, "m", spec};
    Result<std::string> out = NewAgent(cfg)->Run(ctx, rc, request);
    rec->Finish();
    return out;
  }
  // Runs a request that must succeed; its answer.
  std::string Answer(const std::string& request) {
    Result<std::string> out = Run(request);
    if (!out) {
      ADD_FAILURE() << request << ": " << out.error().Text();
      return {};
    }
    return *out;
  }
  // Neighbouring deltas count as one entry here, so expected lists do not depend on how many
  // pieces a reply was streamed in. Dones uses the unfolded list.
  std::vector<std::string> Types() { return rec->FoldedTypes(); }
  int Dones() {
    int n = 0;
    for (auto& t : rec->Types()) n += t == "done";
    return n;
  }
  EventDone Done() {
    auto dones = rec->Of<EventDone>();
    // Records the failure and returns a default event, since back() on an empty vector is
    // undefined.
    if (dones.empty()) {
      ADD_FAILURE() << "no \"done\" event";
      return {};
    }
    return dones.back();
  }
  std::vector<Message> Messages() { return block->Messages(); }
  std::vector<provider::ChatParams> Params() { return provider->StreamCalls(); }
};

// Success becomes a default Error, so one comparison with the "done" event's Err serves both
// outcomes, and a table row can state success as EXPECT_FALSE(err).
Error errorOf(const Result<std::string>& out) { return out ? Error{} : out.error(); }

// Every run ends with exactly one "done", the last event, carrying the returned outcome.
void expectOneDone(Harness& h, const Result<std::string>& out, const std::string& label) {
  auto types = h.rec->Types();
  EXPECT_EQ(h.Dones(), 1) << label;
  // Guards types.back() below. A failed ASSERT leaves only this helper; the calling test goes on.
  ASSERT_FALSE(types.empty()) << label;
  EXPECT_EQ(types.back(), "done") << label;
  EXPECT_TRUE(h.Done().Err == errorOf(out)) << label;
  // A failed run must publish empty content, because value_or turns the error into "".
  EXPECT_EQ(h.Done().Content, out.value_or("")) << label;
}

TEST(AgentRun, AnswersWithToolCallsThenText) {
  Harness h;
  h.spec.Sampling.Temperature = 0.3;
  h.spec.Sampling.TopK = 20;
  // Left unset rather than false as in the harness: the request is then expected to carry
  // EnableThinking true.
  h.spec.SupportsEnableThinking = std::nullopt;
  ScriptedReply first = ScriptedReply::Calls({Call("c1", "read", R"({"path":"a.txt"})")}, "", {30, 25, 5});
  first.Pieces = {{"thinking", true}, {"let me look", false}};
  first.Response->Reasoning = "thinking";
  h.provider->Push(first);
  h.provider->Push(ScriptedReply::Text("It says hi."));

  ASSERT_EQ(h.Answer("what is in a.txt?"), "It says hi.");
  expectOneDone(h, std::string("It says hi."), "run");
  // Three deltas but two entries: the reasoning and text pieces of the first reply fold into one,
  // and the second reply's text is the other.
  EXPECT_EQ(h.Types(), (std::vector<std::string>{"delta", "usage", "tool_call", "tool_result", "delta", "usage", "done"}));
  EXPECT_EQ(h.Done().Content, "It says hi.");
  EXPECT_FALSE(h.Done().WrapUp);
  auto deltas = h.rec->Of<EventDelta>();
  ASSERT_EQ(deltas.size(), 3u);
  EXPECT_TRUE(deltas[0].IsReasoning);
  EXPECT_EQ(h.rec->Of<EventUsage>()[0].Usage, (provider::Usage{30, 25, 5}));
  EXPECT_EQ(h.rec->Of<EventUsage>()[0].Model, "m");

  auto msgs = h.Messages();
  ASSERT_EQ(msgs.size(), 4u);
  EXPECT_EQ(msgs[0], (Message{"user", "what is in a.txt?"}));
  EXPECT_EQ(msgs[1].Role, "assistant");
  EXPECT_EQ(msgs[1].Reasoning, "thinking");
  EXPECT_EQ(msgs[1].ToolCalls.size(), 1u);
  EXPECT_EQ(msgs[2], (Message{"tool", "file text", "", {}, "c1"}));
  EXPECT_EQ(msgs[3], (Message{"assistant", "It says hi."}));

  auto params = h.Params();
  ASSERT_EQ(params.size(), 2u);
  const auto& p = params[0];
  EXPECT_EQ(p.Model, "m");
  EXPECT_EQ(p.Messages.size(), 1u);
  // The second request holds the user message, the assistant's call and the tool result. The final
  // answer is stored after it, which gives the 4 messages above. The system text travels in System
  // and is not counted.
  EXPECT_EQ(params[1].Messages.size(), 3u);
  ASSERT_EQ(p.Tools.size(), 1u);
  EXPECT_EQ(p.Tools[0].Name, "read");
  EXPECT_EQ(p.Temperature, 0.3);
  EXPECT_EQ(p.TopK, 20);
  EXPECT_FALSE(p.TopP.has_value());
  EXPECT_EQ(p.EnableThinking, true);
  EXPECT_EQ(p.MaxTokens, 16384);
  // Without a builder: the fixed text, the first-turn note on a new conversation, the time line.
  EXPECT_TRUE(p.System.starts_with("SYSTEM" + std::string(kFirstTurnNote) + "\nтекущее время: ")) << p.System;
  EXPECT_EQ(params[1].System.find("[FIRST TURN]"), std::string::npos);
}

TEST(AgentRun, FirstTurnNoteOnlyOnTheFirstRequestOfANewConversation) {
  Harness h;
  h.wm = std::make_shared<workmem::WorkingMemory>(100000, 0.85);
  h.cfg.Builder = std::make_shared<prompt::PromptBuilder>(prompt::NewBuilder({}));
  h.cfg.ProjectInstructions = "\n[PROJECT INSTRUCTIONS]\nuse tabs\n";
  h.provider->Push(ScriptedReply::Text("one"));
  ASSERT_EQ(h.Answer("hello"), "one");
  // Closes the first turn before the next Run prepares its block, so that the second request can
  // see the earlier messages.
  h.block->Close();
  h.provider->Push(ScriptedReply::Text("two"));
  ASSERT_EQ(h.Answer("again"), "two");

  auto params = h.Params();
  ASSERT_EQ(params.size(), 2u);
  EXPECT_NE(params[0].System.find(std::string(kFirstTurnNote) + "\nтекущее время: "), std::string::npos);
  EXPECT_EQ(params[1].System.find("[FIRST TURN]"), std::string::npos);
  EXPECT_NE(params[1].System.find("use tabs"), std::string::npos);
  EXPECT_NE(params[1].System.find("[TASK CONTEXT]\nTask: again"), std::string::npos);
  // The second request sees the first block's compacted messages before its own.
  EXPECT_EQ(params[1].Messages.back(), (Message{"user", "again"}));
  EXPECT_GT(params[1].Messages.size(), 1u);
}

TEST(AgentRun, ChatOnlyModel) {
  Harness h;
  h.spec.SupportsTools = false;
  h.cfg.ProjectInstructions = "\n[PROJECT INSTRUCTIONS]\nbe brief\n";
  // The answer looks like a tool call on purpose. For a model without tools it must come back as
  // plain text, and the registered "read" must be neither offered nor run.
  h.provider->Push(ScriptedReply::Text(R"(read({"path":"a.txt"}))"));
  ASSERT_EQ(h.Answer("hi"), R"(read({"path":"a.txt"}))");
  expectOneDone(h, std::string(R"(read({"path":"a.txt"}))"), "chat-only");
  EXPECT_EQ(h.Done().Content, R"(read({"path":"a.txt"}))");
  auto p = h.Params().at(0);
  EXPECT_TRUE(p.Tools.empty());
  EXPECT_TRUE(p.System.starts_with(std::string(ChatOnlyPrompt()) + "\n[PROJECT INSTRUCTIONS]\nbe brief\n" +
                                   std::string(kFirstTurnNote)));
  EXPECT_TRUE(ChatOnlyPrompt().starts_with("You are Orvex, an AI assistant running locally"));
  EXPECT_TRUE(ChatOnlyPrompt().ends_with("- Separate paragraphs with a blank line.\n"));
}

TEST(AgentRun, RecoveredCallsContinueTheLoop) {
  Harness h;
  h.spec.Recovery = "full";
  // The call written in the text becomes a real tool call and is cut out of the content, leaving
  // "Looking." without the newline. The text has no call id, so the test compares the tool
  // message's id with the call's instead of a fixed value.
  h.provider->Push(ScriptedReply::Text("Looking.\nread({\"path\":\"a.txt\"})"));
  h.provider->Push(ScriptedReply::Text("Done."));
  ASSERT_EQ(h.Answer("show a.txt"), "Done.");
  auto msgs = h.Messages();
  ASSERT_EQ(msgs.size(), 4u);
  EXPECT_EQ(msgs[1].Content, "Looking.");
  ASSERT_EQ(msgs[1].ToolCalls.size(), 1u);
  EXPECT_EQ(msgs[1].ToolCalls[0].Name, "read");
  EXPECT_EQ(msgs[1].ToolCalls[0].Arguments, R"({"path":"a.txt"})");
  EXPECT_EQ(msgs[2].ToolCallID, msgs[1].ToolCalls[0].ID);
  EXPECT_EQ(h.Done().Content, "Done.");
}

TEST(AgentRun, OutputLimit) {
  struct Case {
    int64_t window, prompt, want;
  };
  // The rows fit window - prompt - 512, held between 4096 and 16384. 20000 - 6000 - 512 gives
  // 13488; 8192 leaves 1680 and is raised to 4096; 200000 leaves 193488 and is cut to 16384. A
  // window of 0 also ends at the lower bound.
  const Case cases[] = {{8192, 6000, 4096}, {200000, 6000, 16384}, {20000, 6000, 13488}, {0, 0, 4096}};
  for (const auto& c : cases) EXPECT_EQ(OutputLimit(c.window, c.prompt), c.want) << c.window;

  Harness h;
  h.spec.ContextWindow = 10000;
  h.provider->Push(ScriptedReply::Text("ok"));
  std::string request(6000, 'x');
  ASSERT_EQ(h.Answer(request), "ok");
  // 6012 / 3 = 2004, so the limit is 10000 - 2004 - 512 = 7484. It lies between both bounds, so an
  // error in the prompt estimate would show.
  EXPECT_EQ(h.Params()[0].MaxTokens, 10000 - (6000 + 12) / 3 - 512);
}

TEST(AgentRun, TimeLineIsLocalRFC3339) {
  const char* old = std::getenv("TZ");
  // Copied because setenv may invalidate the pointer from getenv. Afterwards old serves only to
  // tell an unset TZ from one that was set, since the time zone is shared by the whole test
  // process and must be restored.
  std::string saved = old ? old : "";
  auto at = std::chrono::system_clock::from_time_t(1772363109);  // 2026-03-01T11:05:09Z
  setenv("TZ", "UTC0", 1);
  tzset();
  EXPECT_EQ(TimeLine(at), "\nтекущее время: 2026-03-01T11:05:09Z");
  // POSIX signs run the other way from RFC 3339: MSK-3 lies east of UTC and prints +03:00, while
  // XYZ+5:30 below lies west, so 11:05:09 becomes 05:35:09-05:30. Each change needs tzset to take
  // effect.
  setenv("TZ", "MSK-3", 1);
  tzset();
  EXPECT_EQ(TimeLine(at), "\nтекущее время: 2026-03-01T14:05:09+03:00");
  setenv("TZ", "XYZ+5:30", 1);
  tzset();
  EXPECT_EQ(TimeLine(at), "\nтекущее время: 2026-03-01T05:35:09-05:30");
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(AgentRun, WrapUpWithPendingPlan) {
  Harness h;
  h.wm = std::make_shared<workmem::WorkingMemory>(1000, 0.85);
  h.wm->UpdatePlan("Goal", {{"1", "step", "pending", ""}}, "");
  // The reply reports 900 tokens against a working memory made with 1000 and 0.85, so it is past
  // 850 and the next request must carry the [BUDGET] note. The step still "pending" in the plan is
  // what makes HasPendingWork true.
  h.provider->Push(ScriptedReply::Calls({Call("c1", "read", R"({"path":"a"})")}, "", {900, 900, 0}));
  h.provider->Push(ScriptedReply::Text("summary so far"));
  ASSERT_EQ(h.Answer("go on"), "summary so far");
  EXPECT_TRUE(h.Done().WrapUp);
  EXPECT_TRUE(h.Done().HasPendingWork);
  EXPECT_NE(h.Params()[1].System.find("[BUDGET]"), std::string::npos);
}

TEST(AgentRun, AuxiliaryRequestsNeverFailTheRun) {
  Harness h;
  h.wm = std::make_shared<workmem::WorkingMemory>(100000, 0.85);
  h.cfg.DisableRouting = false;
  h.cfg.Builder = std::make_shared<prompt::PromptBuilder>(prompt::NewBuilder({}));
  ASSERT_FALSE(h.cfg.Builder->AvailableSkills().empty());
  // Routing's classification fails; the skill selector picks a skill after the first response.
  h.provider->PushChat(ScriptedReply::Failure(Error::New("service down")));
  provider::ChatResponse pick;
  // Takes the name of whichever skill comes first, so the test does not depend on a particular
  // one. The check above that the list is not empty makes the index valid.
  pick.Content = R"({"skills":[")" + h.cfg.Builder->AvailableSkills()[0].Name + R"("]})";
  ScriptedReply pickReply;
  pickReply.Response = pick;
  h.provider->PushChat(pickReply);
  h.provider->Push(ScriptedReply::Calls({Call("c1", "read", R"({"path":"a"})")}));
  h.provider->Push(ScriptedReply::Calls({Call("c2", "read", R"({"path":"b"})")}));
  h.provider->Push(ScriptedReply::Text("done"));
  ASSERT_EQ(h.Answer("Please analyze the whole architecture of this project and explain every module"), "done");
  EXPECT_EQ(h.provider->ChatCalls().size(), 2u);  // no second selection once a skill is active
  EXPECT_TRUE(h.wm->HasActiveSkills());
  EXPECT_NE(h.Params()[1].System.find("[ACTIVE SKILLS]"), std::string::npos);
  EXPECT_EQ(h.Types(), (std::vector<std::string>{"usage", "tool_call", "tool_result", "usage", "tool_call",
                                                 "tool_result", "delta", "usage", "done"}));

  // Both auxiliary requests failing leaves the run as it was.
  Harness g;
  g.cfg.DisableRouting = false;
  g.cfg.Builder = std::make_shared<prompt::PromptBuilder>(prompt::NewBuilder({}));
  g.provider->Push(ScriptedReply::Calls({Call("c1", "read", R"({"path":"a"})")}));
  g.provider->Push(ScriptedReply::Text("done"));
  ASSERT_EQ(g.Answer("Please analyze the whole architecture of this project and explain every module"), "done");
  EXPECT_EQ(g.Done().Content, "done");
}

// Each row ends a run in one way; every one of them publishes exactly one "done".
TEST(AgentRun, FailureTable) {
  struct Row {
    const char* name;
    std::function<void(Harness&)> setup;
    std::function<void(Harness&, const Error&)> check;
  };
  // Compares with Is, so a wrapped error passes too. want is captured by copy because the returned
  // check runs long after this call.
  auto is = [](const Error& want) {
    return [want](Harness&, const Error& err) { EXPECT_TRUE(Is(err, want)) << err.Text(); };
  };
  const std::vector<Row> rows = {
      {"cancelled caller",
       [](Harness& h) {
         ScriptedReply r = ScriptedReply::Hold({{"partial", false}});
         h.provider->Push(r);
       },
       is(ErrStopped)},
      {"deadline passed",
       [](Harness& h) { h.provider->Push(ScriptedReply::Hold()); },
       is(ErrTimeout)},
      {"repetition",
       [](Harness& h) {
         ScriptedReply r = ScriptedReply::Text("x");
         r.Pieces.clear();
         r.Pieces.push_back({"Sure: ", false});
         // Few large pieces: the recorder's queue holds 64 events.
         for (int i = 0; i < 20; ++i) r.Pieces.push_back({"abababababababababab", false});
         r.Pieces.push_back({"ab", true});
         h.provider->Push(r);
       },
       [](Harness& h, const Error& err) {
         EXPECT_TRUE(Is(err, ErrRepetition));
         std::string streamed;
         for (auto& d : h.rec->Of<EventDelta>()) streamed += d.Content;
         // Everything before the firing piece was published; nothing from it on.
         EXPECT_EQ(streamed.size(), 6u + 12 * 20);  // the 13th piece completes the loop
         // The run was cut inside the stream: no usage was published, and the block holds just the
         // user's request, without the partial answer.
         EXPECT_EQ(h.rec->Of<EventUsage>().size(), 0u);
         EXPECT_EQ(h.Messages().size(), 1u);
       }},
      {"tool loop",
       [](Harness& h) { h.provider->SetDefault(ScriptedReply::Calls({Call("c", "read", R"({"path":"a"})")})); },
       [](Harness& h, const Error& err) {
         EXPECT_TRUE(Is(err, ErrToolLoop));
         // The default reply repeats the same call with the same arguments, and the run gives up
         // after the fifth request.
         EXPECT_EQ(h.Params().size(), 5u);
       }},
      {"max iterations",
       [](Harness& h) {
         h.cfg.MaxIter = 1;
         h.provider->Push(ScriptedReply::Calls({Call("c", "read", R"({"path":"a"})")}));
       },
       [](Harness& h, const Error& err) {
         EXPECT_TRUE(Is(err, ErrMaxIterations));
         // The one allowed iteration still runs its tool and publishes the result before the limit
         // ends the run.
         EXPECT_EQ(h.rec->Of<EventToolResult>().size(), 1u);
       }},
      {"two empty responses",
       [](Harness& h) {
         h.provider->Push(ScriptedReply::Empty());
         h.provider->Push(ScriptedReply::Empty());
       },
       [](Harness&, const Error& err) { EXPECT_EQ(err.Text(), "API returned empty response 2 times"); }},
      {"one empty response",
       [](Harness& h) {
         h.provider->Push(ScriptedReply::Empty());
         h.provider->Push(ScriptedReply::Text("fine"));
       },
       [](Harness& h, const Error& err) {
         EXPECT_FALSE(err);
         EXPECT_EQ(h.Done().Content, "fine");
       }},
      {"overflow condensed",
       [](Harness& h) {
         h.cfg.DisableCondense = false;
         h.provider->Push(ScriptedReply::Failure(overflow()));
         h.provider->Push(ScriptedReply::Text("fits now"));
       },
       [](Harness& h, const Error& err) {
         EXPECT_FALSE(err);
         EXPECT_EQ(h.condenser->calls, 1);
         EXPECT_EQ(h.condenser->lastLimit, 8000);
         // The failed request leaves no event of its own; "condensing" is the only trace of it
         // before the repeated request streams its answer.
         EXPECT_EQ(h.Types(), (std::vector<std::string>{"condensing", "delta", "usage", "done"}));
         EXPECT_EQ(h.Params()[1].Messages.front(), (Message{"user", "summary"}));
       }},
      {"overflow after a condensation",
       [](Harness& h) {
         h.cfg.DisableCondense = false;
         h.provider->Push(ScriptedReply::Failure(overflow()));
         h.provider->Push(ScriptedReply::Failure(overflow()));
       },
       [](Harness& h, const Error& err) {
         EXPECT_NE(As<provider::ContextOverflowError>(err), nullptr);
         // One condensation per run here: the second overflow is returned to the caller instead of
         // being condensed again.
         EXPECT_EQ(h.condenser->calls, 1);
       }},
      {"overflow without condensation",
       [](Harness& h) { h.provider->Push(ScriptedReply::Failure(overflow())); },
       [](Harness& h, const Error& err) {
         EXPECT_NE(As<provider::ContextOverflowError>(err), nullptr);
         EXPECT_EQ(h.condenser->calls, 0);
         EXPECT_TRUE(h.rec->Of<EventCondensing>().empty());
       }},
      {"condensation fails",
       [](Harness& h) {
         h.cfg.DisableCondense = false;
         h.condenser->err = Error::New("summary failed");
         h.provider->Push(ScriptedReply::Failure(overflow()));
       },
       [](Harness&, const Error& err) { EXPECT_EQ(err.Text(), "condense: summary failed"); }},
      {"retriable four times",
       [](Harness& h) {
         h.cfg.RetryPause = 10ms;
         // Four failures use up the first attempt and three retries, hence four requests. The next
         // row fails three times and still gets its answer on the fourth.
         for (int i = 0; i < 4; ++i) h.provider->Push(ScriptedReply::Failure(retriable()));
       },
       [](Harness& h, const Error& err) {
         EXPECT_NE(As<provider::RetriableError>(err), nullptr);
         EXPECT_EQ(h.Params().size(), 4u);
       }},
      {"retriable three times, then an answer",
       [](Harness& h) {
         for (int i = 0; i < 3; ++i) h.provider->Push(ScriptedReply::Failure(retriable()));
         h.provider->Push(ScriptedReply::Text("ok"));
       },
       [](Harness&, const Error& err) { EXPECT_FALSE(err); }},
      {"other service error",
       [](Harness& h) { h.provider->Push(ScriptedReply::Failure(Error::Of(provider::APIError{400, "bad", "bad", ""}))); },
       [](Harness& h, const Error& err) {
         EXPECT_NE(As<provider::APIError>(err), nullptr);
         // A plain service error is not retried, so a single request was made.
         EXPECT_EQ(h.Params().size(), 1u);
       }},
  };

  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Harness h;
    row.setup(h);
    Context ctx = Context::Background();
    CancelFunc cancel = [] {};
    // The row is picked by its name, so a renamed row needs the same change here; its held stream
    // would otherwise have nothing to end it. The thread cancels after the provider has seen the
    // request, which puts the stop inside the stream. It joins at the end of this block, while h
    // and cancel still exist.
    if (std::string(row.name) == "cancelled caller") {
      std::tie(ctx, cancel) = WithCancel(Context::Background());
      std::jthread stopper([&] {
        h.provider->WaitForStreamCalls(1, 5s);
        cancel();
      });
      Result<std::string> out = h.Run("task", ctx);
      row.check(h, errorOf(out));
      expectOneDone(h, out, row.name);
      continue;
    }
    // The stream is held open, so the 50 ms deadline is what ends the run.
    if (std::string(row.name) == "deadline passed") std::tie(ctx, cancel) = WithTimeout(Context::Background(), 50ms);
    Result<std::string> out = h.Run("task", ctx);
    cancel();
    row.check(h, errorOf(out));
    expectOneDone(h, out, row.name);
  }
}

TEST(AgentRun, RetryPausesGrow) {
  Harness h;
  h.cfg.RetryPause = 30ms;
  std::vector<Clock::time_point> at;
  for (int i = 0; i < 4; ++i) {
    ScriptedReply r = i < 3 ? ScriptedReply::Failure(retriable()) : ScriptedReply::Text("ok");
    r.OnCall = [&at] { at.push_back(Clock::now()); };
    h.provider->Push(r);
  }
  ASSERT_EQ(h.Answer("task"), "ok");
  ASSERT_EQ(at.size(), 4u);
  // The three gaps must be at least 30, 60 and 90 ms. There is no upper bound, so a slow machine
  // cannot fail the test.
  for (int i = 1; i < 4; ++i) EXPECT_GE(at[i] - at[i - 1], 30ms * i) << i;
}

// A stop at any wait ends the run with ErrStopped, and nothing but the "done" follows it. How soon
// it ends is measured by BM_StopRun in bench/agent_bench.cpp; here a wait that ignored the stop
// would hang the test.
TEST(AgentRun, StopsEndTheRun) {
  struct Row {
    const char* name;
    std::function<void(Harness&, Signal& waiting)> setup;
    std::vector<std::string> types;
    // Returns once the run is in its wait; by default when the setup's fake raised `waiting`.
    std::function<bool(Harness&, Signal& waiting)> reached = [](Harness&, Signal& waiting) { return waiting.Wait(); };
  };
  // One capture serves all rows, and the retry row searches everything logged so far. That works
  // while no earlier row causes a retry; otherwise the search would match too soon and cancel
  // before the pause.
  log::Capture logs;
  auto blockingTool = [](Harness& h, Signal& waiting, bool confirm) {
    ASSERT_TRUE(h.tools->Register(std::make_shared<FakeTool>(
        "exec",
        [&waiting](const Context& ctx, std::string_view) -> orvex::Result<tool::Output> {
          // Raised before the wait, so the stopper cancels once the tool is running. The tool then
          // blocks until the context ends and returns its error wrapped as "exec".
          waiting.Raise();
          ctx.Wait();
          return Fail(Wrap("exec", ctx.Err()));
        },
        confirm)));
  };
  const std::vector<Row> rows = {
      {"during a stream",
       [](Harness& h, Signal&) {
         h.provider->Push(ScriptedReply::Hold({{"partial ", false}, {"answer", false}}));
       },
       {"delta", "done"},
       // The first piece has reached the observers: the stream is under way.
       [](Harness& h, Signal&) { return h.rec->WaitForEvents(1); }},
      {"during a retry pause",
       [](Harness& h, Signal&) {
         // Twice kRunDeadline, so the pause cannot be what ends the run in time; the stop has to
         // interrupt it.
         h.cfg.RetryPause = 2 * kRunDeadline;
         h.provider->Push(ScriptedReply::Failure(retriable()));
       },
       {"done"},
       // The loop logs the retry just before it starts the pause.
       [&logs](Harness&, Signal&) {
         for (auto until = Clock::now() + 10s; Clock::now() < until; std::this_thread::sleep_for(1ms)) {
           if (logs.All().find("agent: retrying model request") != std::string::npos) return true;
         }
         // The caller reports the false and cancels all the same, so a missing log line fails the
         // row instead of leaving the run in its long pause.
         return false;
       }},
      {"during a confirmation",
       [blockingTool](Harness& h, Signal& waiting) {
         blockingTool(h, waiting, true);
         h.cfg.Confirm = [&waiting](const Context& ctx, const std::string&, const tool::Approval&,
                                    const std::string&) -> Result<bool> {
           waiting.Raise();
           ctx.Wait();
           return Fail(ctx.Err());
         };
         h.provider->Push(ScriptedReply::Calls({Call("c1", "exec", R"({"command":"rm -rf build"})")}));
         // Would be streamed if the loop sent another request after the stop, and its delta would
         // break the expected event list.
         h.provider->SetDefault(ScriptedReply::Text("never"));
       },
       {"usage", "tool_call", "done"}},
      {"during a tool call",
       [blockingTool](Harness& h, Signal& waiting) {
         blockingTool(h, waiting, false);
         h.provider->Push(ScriptedReply::Calls({Call("c1", "exec", R"({"command":"sleep 100"})")}));
         h.provider->SetDefault(ScriptedReply::Text("never"));
       },
       {"usage", "tool_call", "done"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Harness h;
    Signal waiting;
    row.setup(h, waiting);
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::jthread stopper([&, cancel = cancel] {
      EXPECT_TRUE(row.reached(h, waiting)) << "the run never reached its wait";
      cancel();
    });
    Result<std::string> out = h.Run("task", ctx);
    // Joined before the checks, so the thread has stopped using h and waiting and has reported its
    // own expectation.
    stopper.join();
    ASSERT_FALSE(out);
    // Compared with == and not Is: the caller gets ErrStopped itself, even where the tool returned
    // it wrapped.
    EXPECT_TRUE(out.error() == ErrStopped) << out.error().Text();
    EXPECT_EQ(h.Types(), row.types);
    expectOneDone(h, out, row.name);
  }
}

}  // namespace
}  // namespace orvex::agent
