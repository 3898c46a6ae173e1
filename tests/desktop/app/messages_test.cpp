// Sending messages end to end inside the process: the run, the event bridge and its payloads,
// confirmations and questions, stop, the save after a run, and conversations that go away while
// their run goes on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "desktop/app.h"
#include "desktop/bridge.h"
#include "fixture.h"
#include "provider/provider.h"
#include "support/scripted_provider.h"
#include "support/temp_dir.h"

namespace orvex::desktop {
namespace {

using apptest::AppTest;
using apptest::FakeHost;
using nlohmann::json;
using orvex::testing::ScriptedProvider;
using orvex::testing::ScriptedReply;
using ::testing::HasSubstr;
namespace stdfs = std::filesystem;

// ---- The translation of agent events ----

TEST(BridgeTest, ToolCallIdsCountPerRunAndSubagentProgressFollowsTheLatestCall) {
  // The translator keeps state for one run: the message id it puts in each payload checked here, a
  // counter for tool call ids, and the calls still open. The checks below share one translator on
  // purpose, so reordering them changes the expected ids.
  bridge::Translator tr("m1", "openai:gpt");
  auto ev = [&](agent::Event e) { return tr.Translate(e).Event; };

  // Progress before any sub-agent call of the run has nowhere to go.
  EXPECT_FALSE(ev(agent::EventSubagentEvent{"delta", "early", "", "", false}));
  // Calls of different tools share one counter: the read takes tc-1 and the first sub-agent tc-2,
  // not a second number one under its own name.
  EXPECT_EQ(ev(agent::EventToolCall{"read", "read a"})->Payload["id"], "tc-1");
  EXPECT_EQ(ev(agent::EventToolCall{"subagent", "sub 1"})->Payload["id"], "tc-2");
  // This call also carries the model's own id, c3. The payload is compared whole, so an extra or
  // missing member fails the test; "callId" passes the model's id on beside the counted tc-3.
  auto second = ev(agent::EventToolCall{"subagent", "sub 2", "c3"});
  EXPECT_EQ(second->Payload, (json{{"messageId", "m1"},
                                   {"id", "tc-3"},
                                   {"callId", "c3"},
                                   {"name", "subagent"},
                                   {"formatted", "sub 2"},
                                   {"status", "running"}}));
  // Progress carries no call id, so it goes to the sub-agent call started last. tc-2 is still open
  // here, yet tc-3 is expected.
  auto progress = ev(agent::EventSubagentEvent{"tool_call", "", "read", "read b", false});
  ASSERT_TRUE(progress);
  EXPECT_EQ(progress->Name, "chat:subagent");
  // Empty fields are left out, not sent empty.
  EXPECT_EQ(progress->Payload, (json{{"messageId", "m1"},
                                     {"toolCallId", "tc-3"},
                                     {"kind", "tool_call"},
                                     {"toolName", "read"},
                                     {"formatted", "read b"}}));
  // The error flag follows the same rule as the empty texts: it was false above and absent from
  // the payload, and it is true here and sent.
  EXPECT_EQ(ev(agent::EventSubagentEvent{"tool_result", "out", "read", "", true})->Payload,
            (json{{"messageId", "m1"},
                  {"toolCallId", "tc-3"},
                  {"kind", "tool_result"},
                  {"content", "out"},
                  {"toolName", "read"},
                  {"isError", true}}));

  // A result names the call it ends: by the model's id, else the oldest open call of its name.
  EXPECT_EQ(ev(agent::EventToolResult{"subagent", "two", false, "c3"})->Payload["id"], "tc-3");
  // Without a model id the name decides. tc-3 was closed by c3 just above, so the sub-agent call
  // still open is tc-2.
  EXPECT_EQ(ev(agent::EventToolResult{"subagent", "one", false})->Payload["id"], "tc-2");
  EXPECT_EQ(ev(agent::EventToolResult{"read", "a", false})->Payload["id"], "tc-1");
  // The read call is already closed, so nothing is left to match. The result is still sent to the
  // page, without an "id", rather than being dropped or attached to the finished tc-1.
  EXPECT_FALSE(ev(agent::EventToolResult{"read", "again", false})->Payload.contains("id"));

  // Numbering belongs to the translator, so a new run starts at tc-1 again. Tool call ids are
  // therefore unique within one message, and a reader has to pair them with "messageId".
  bridge::Translator next("m2", "openai:gpt");
  EXPECT_EQ(next.Translate(agent::EventToolCall{"read", "x"}).Event->Payload["id"], "tc-1");
}

// The limit counts bytes of the content before the marker. 2001 letters become 2000 plus the
// 16-byte marker, so a cut result may be longer than the limit. In the last case the first "я"
// would fill bytes 2000 and 2001; cutting between them would leave invalid UTF-8, so the text ends
// after 1999.
TEST(BridgeTest, ToolResultsAreCutAtTwoThousandBytesOnACharacterBoundary) {
  const std::string marker = "\n... (truncated)";
  struct Case {
    std::string name, content, want;
  } cases[] = {
      {"exactly the limit", std::string(2000, 'a'), std::string(2000, 'a')},
      {"one byte over", std::string(2001, 'a'), std::string(2000, 'a') + marker},
      // "я" is two bytes: the one that would straddle the limit is dropped whole.
      {"character across the limit", std::string(1999, 'a') + "яя", std::string(1999, 'a') + marker},
  };
  for (const auto& c : cases) {
    // No call was announced to this translator, so the result matches none. The content is still
    // cut and sent, which is why the members are checked one by one instead of the whole payload.
    bridge::Translator tr("m", "");
    auto e = tr.Translate(agent::EventToolResult{"read", c.content, false}).Event;
    ASSERT_TRUE(e) << c.name;
    EXPECT_EQ(e->Name, "chat:tool-result");
    EXPECT_EQ(e->Payload["content"], c.want) << c.name;
    EXPECT_EQ(e->Payload["isError"], false);
  }
}

// The provider is the text before the first colon, while "model" keeps the full text: "zai:glm:4"
// gives "zai" and "zai:glm:4". A name without a colon gives an empty provider; it does not borrow
// the one of the run's selection, as the "bare-model" case shows.
TEST(BridgeTest, UsageNamesItsProviderOrFallsBackToTheWholeText) {
  struct Case {
    std::string eventModel, runSelection, wantProvider, wantModel;
  } cases[] = {
      {"openai:gpt-4o", "zai:glm", "openai", "openai:gpt-4o"},
      {"", "zai:glm:4", "zai", "zai:glm:4"},  // the run's selection when the event has none
      {"bare-model", "zai:glm", "", "bare-model"},
  };
  for (const auto& c : cases) {
    bridge::Translator tr("m", c.runSelection);
    // The three counts are total, prompt and completion in that order, 30 = 20 + 10. Swapping them
    // would compile without complaint, so the expected payload gives each a different value.
    auto step = tr.Translate(agent::EventUsage{{30, 20, 10}, c.eventModel});
    ASSERT_TRUE(step.Event);
    EXPECT_EQ(step.Event->Payload, (json{{"messageId", "m"},
                                         {"providerId", c.wantProvider},
                                         {"model", c.wantModel},
                                         {"totalTokens", 30},
                                         {"promptTokens", 20},
                                         {"completionTokens", 10}}));
  }
}

// The error decides the final event. None, or a stop, gives "chat:done"; the other errors give
// "chat:error", with a code where one can be found. Several cases wrap the error first, so the
// kind must be found through the chain while the text keeps the prefix, as in "run:
// max_iterations".
TEST(BridgeTest, FinalEventsAndErrorCodes) {
  struct Case {
    std::string name;
    Error err;
    std::string content;
    // Both are set to true in the stopped case as well, where the payload must carry false: a
    // stopped run offers neither a wrap-up nor pending work, whatever the agent reported.
    bool wrapUp, pending;
    std::string wantName;
    json wantPayload;
  } cases[] = {
      {"success",
       Error(),
       "answer",
       true,
       true,
       "chat:done",
       {{"messageId", "m"}, {"content", "answer"}, {"wrapUp", true}, {"hasPendingWork", true}}},
      {"stopped",
       Wrap("stream", agent::ErrStopped),
       "partial",
       true,
       true,
       "chat:done",
       {{"messageId", "m"}, {"content", "partial"}, {"wrapUp", false}, {"hasPendingWork", false}}},
      {"tool loop",
       agent::ErrToolLoop,
       "",
       false,
       false,
       "chat:error",
       {{"messageId", "m"}, {"error", "tool_loop"}, {"code", "tool_loop"}}},
      {"iterations",
       Wrap("run", agent::ErrMaxIterations),
       "",
       false,
       false,
       "chat:error",
       {{"messageId", "m"}, {"error", "run: max_iterations"}, {"code", "max_iterations"}}},
      {"deadline",
       agent::ErrTimeout,
       "",
       false,
       false,
       "chat:error",
       {{"messageId", "m"}, {"error", agent::ErrTimeout.Text()}, {"code", "deadline_exceeded"}}},
      {"repetition",
       agent::ErrRepetition,
       "",
       false,
       false,
       "chat:error",
       {{"messageId", "m"}, {"error", agent::ErrRepetition.Text()}, {"code", "repetition"}}},
      // A service's failure without a text of its own is named by its status; a coded error (a
      // model that cannot be chosen) by its code and parameters, found through the chain.
      {"status",
       Wrap("chat", Error::Of(provider::APIError{401, "", "Неверный API-ключ", "", true})),
       "",
       false,
       false,
       "chat:error",
       {{"messageId", "m"},
        {"error", "chat: Неверный API-ключ"},
        {"code", "http_status"},
        {"params", {{"status", "401"}}}}},
      {"service text",
       Error::Of(provider::APIError{401, "", "Incorrect API key provided", ""}),
       "",
       false,
       false,
       "chat:error",
       {{"messageId", "m"}, {"error", "Incorrect API key provided"}}},
      {"coded",
       Wrap("model", Coded("provider_inactive", {{"provider", "zai"}}, "провайдер \"zai\" не активен")),
       "",
       false,
       false,
       "chat:error",
       {{"messageId", "m"},
        {"error", "model: провайдер \"zai\" не активен"},
        {"code", "provider_inactive"},
        {"params", {{"provider", "zai"}}}}},
      // Any other failure has no code, and the key is absent rather than empty.
      {"other", Error::New("boom"), "", false, false, "chat:error", {{"messageId", "m"}, {"error", "boom"}}},
  };
  for (const auto& c : cases) {
    bridge::Translator tr("m", "");
    agent::EventDone done;
    done.Content = c.content;
    done.Err = c.err;
    done.WrapUp = c.wrapUp;
    done.HasPendingWork = c.pending;
    auto step = tr.Translate(done);
    ASSERT_TRUE(step.Event) << c.name;
    EXPECT_TRUE(step.Done) << c.name;
    // A stop reads as "chat:done" to the page but does not count as success here, so code that
    // needs to know whether the run succeeded must use this flag and not the event's name.
    EXPECT_EQ(step.Succeeded, !c.err) << c.name;
    EXPECT_EQ(step.Event->Name, c.wantName) << c.name;
    EXPECT_EQ(step.Event->Payload, c.wantPayload) << c.name;
  }
}

// ---- Runs inside the application ----

// A host whose Emit can be held shut, to fill the bridge's queue.
class GatedHost : public FakeHost {
 public:
  // The gate's lock is released before the event is recorded, so gateMu and mu are never held
  // together and a test may read the events while the gate is shut. A call that has already passed
  // the gate still records its event after Close().
  void Emit(const std::string& name, const json& payload) override {
    {
      std::unique_lock lk(gateMu);
      gateCv.wait(lk, [&] { return open; });
    }
    FakeHost::Emit(name, payload);
  }
  // From here on a thread that emits blocks until Open(). A test that closes the gate must open it
  // again before it waits for a run to end, because the run's final event has to pass through it
  // too.
  void Close() {
    std::lock_guard lk(gateMu);
    open = false;
  }
  void Open() {
    std::lock_guard lk(gateMu);
    open = true;
    gateCv.notify_all();
  }
  std::mutex gateMu;
  std::condition_variable gateCv;
  // Open from the start, so a test that never touches the gate gets the plain recording host.
  bool open = true;
};

// Runs the real application against a scripted model, a recording host and temporary directories.
// Tests keep the App in a local variable, so it is destroyed before the host, the provider and the
// directories declared here and in the base.
class MessagesTest : public AppTest {
 protected:
  // The configuration has to be on disk before the application starts. m1 is the default that new
  // conversations take; m2 is enabled so that a project can be moved to another model.
  void SetUp() override {
    home.Write(".orvex/config.json",
               json{{"providers",
                     {{"openai",
                       {{"api_key", "k"},
                        {"enabled", true},
                        {"models", {{"m1", {{"enabled", true}}}, {"m2", {{"enabled", true}}}}}}}}},
                    {"default_model", "openai:m1"}}
                   .dump());
  }
  // This hides the base's options() and does not override it: the base's start() without arguments
  // would still use the base version, with no scripted model. Start the application through
  // startApp().
  Options options() {
    Options o = AppTest::options();
    // The lambda holds its own shared pointer, and every client the application asks for is the
    // same object whatever the arguments. Replies queued by a test are thus found by any run, and
    // the requests of all runs can be inspected in one place.
    o.ClientFactory = [llm = llm](const std::string&, const std::string&, const std::string&, const std::string&) {
      return llm;
    };
    return o;
  }
  // Returns null when the application could not be created, so callers assert on the result before
  // using it.
  std::unique_ptr<App> startApp() {
    auto app = start(options());
    if (app) app->Startup(host);
    return app;
  }
  // Every event of one run (those with its messageId), in order.
  std::vector<std::pair<std::string, json>> runEvents(const std::string& messageID) {
    // The application's threads append to the list while a test reads it, so the matching events
    // are copied under the host's lock and the caller can walk them without it.
    std::lock_guard lk(host.mu);
    std::vector<std::pair<std::string, json>> out;
    for (auto& [n, p] : host.events) {
      if (p.is_object() && p.value("messageId", "") == messageID) out.emplace_back(n, p);
    }
    return out;
  }
  // Waits for the run's final event and for the run to have saved and gone idle.
  std::pair<std::string, json> finish(App& app, const std::string& messageID) {
    // Stays a pair of empty values if no final event comes within 20 seconds, so a caller's
    // comparison with "chat:done" fails instead of hanging.
    std::pair<std::string, json> final;
    {
      std::unique_lock lk(host.mu);
      host.cv.wait_for(lk, std::chrono::seconds(20), [&] {
        for (auto& [n, p] : host.events) {
          if ((n == "chat:done" || n == "chat:error") && p.value("messageId", "") == messageID) {
            final = {n, p};
            return true;
          }
        }
        return false;
      });
    }
    // Polls for at most 2000 × 5 ms, about 10 seconds, after the host's lock is released, since a
    // run that is winding down may still need it to emit. This asks about the active conversation;
    // for a run the user has switched away from, it can return before that run has saved.
    for (int i = 0; i < 2000 && app.IsRunning(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return final;
  }
  // Matches by name over everything recorded so far, so an event of an earlier run would satisfy
  // it at once. Tests that run several messages clear the list first or use WaitFor with the
  // message id.
  bool waitEvent(const std::string& name) {
    std::unique_lock lk(host.mu);
    return host.cv.wait_for(lk, std::chrono::seconds(20), [&] {
      for (auto& [n, p] : host.events) {
        if (n == name) return true;
      }
      return false;
    });
  }
  // Reads the stored file and not the application's memory, so a test sees what a restart would
  // find. Text that is not complete JSON makes the parse throw and fails the test.
  json snapshot(const std::string& project, const std::string& chat) {
    return json::parse(testing::ReadAll(home / (".orvex/projects/" + project + "/conversations/" + chat + ".json")));
  }
  // Leaves the new project active, so the next CreateConversation() belongs to it. The checks are
  // EXPECT because the fatal ASSERT macros cannot be used in a function that returns a value.
  std::string projectWithDirectory(App& app) {
    auto id = app.CreateProject("work", work.Path(), "Be brief.");
    EXPECT_TRUE(id);
    EXPECT_TRUE(app.SwitchProject(*id));
    return *id;
  }

  // One provider for the whole test. Queued replies answer the streaming requests in order, so a
  // turn that calls tools needs two: one with the calls and one for the request that carries their
  // results.
  std::shared_ptr<ScriptedProvider> llm = std::make_shared<ScriptedProvider>();
  GatedHost host;
  testing::TempDir work{"orvex-work"};
};

// The arguments travel as JSON text, the way a model service delivers them, so the application's
// own parsing is part of what the tests exercise.
provider::ToolCall call(std::string id, std::string name, json args) {
  return {std::move(id), std::move(name), args.dump()};
}

TEST_F(MessagesTest, ARunStreamsSavesAndRefusesASecondRunMeanwhile) {
  auto app = startApp();
  ASSERT_TRUE(app);
  auto none = app->SendMessage("hi");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "no active conversation");

  auto chat = app->CreateConversation();
  ASSERT_TRUE(chat);
  ScriptedReply first;
  first.Pieces = {{"thinking", true}, {"Hel", false}, {"lo", false}};
  first.Response = provider::ChatResponse{{30, 20, 10}, "Hello", "thinking", {}, "stop"};
  // The delay keeps the first run busy long enough for the second SendMessage below to meet it.
  // Without it the run could finish first and the refusal would not be seen.
  first.Delay = std::chrono::milliseconds(200);
  llm->Push(first);
  app->SetDebugMode(true);

  auto mid = app->SendMessage("hi");
  // The returned id is that of the answer and not of the user's message, and it marks the events
  // of the whole run, the user's own message included.
  ASSERT_TRUE(mid);
  EXPECT_EQ(mid->size(), 36u);
  auto again = app->SendMessage("again");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "agent is already running");

  auto final = finish(*app, *mid);
  EXPECT_EQ(final.first, "chat:done");
  EXPECT_EQ(final.second["content"], "Hello");
  // The statistics follow the final event, after the run has let the conversation go.
  ASSERT_TRUE(host.WaitFor("chat:debug", {{"messageId", *mid}}));
  auto events = runEvents(*mid);
  std::vector<std::string> names;
  for (auto& [n, p] : events) names.push_back(n);
  EXPECT_THAT(names, ::testing::ElementsAre("chat:message", "chat:message", "chat:reasoning", "chat:token",
                                            "chat:token", "chat:usage", "chat:done", "chat:debug"));
  // Every event names its conversation and takes the next number of it.
  for (size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].second["conversationId"], *chat) << names[i];
    // Compared with the first event's number and not with a fixed start: the rule is that numbers
    // rise by one without gaps.
    EXPECT_EQ(events[i].second["seq"].get<int64_t>(), events[0].second["seq"].get<int64_t>() + int64_t(i)) << names[i];
  }
  EXPECT_EQ(events[0].second["message"]["role"], "user");
  EXPECT_EQ(events[0].second["message"]["text"], "hi");
  EXPECT_EQ(events[1].second["message"]["id"], *mid);
  EXPECT_EQ(events[3].second["token"], "Hel");
  EXPECT_EQ(events[5].second["providerId"], "openai");
  EXPECT_EQ(events[5].second["model"], "openai:m1");
  for (const char* key : {"messages", "tokens", "blocks", "workMem"})
    EXPECT_TRUE(events.back().second.contains(key)) << key;
  EXPECT_FALSE(app->IsRunning());

  // Recorded under the provider and the model id.
  auto top = app->GetUsageTop("24h", "provider", 5);
  ASSERT_EQ(top.size(), 1u);
  EXPECT_EQ(top[0].Group, "openai");

  // The run's own save: the transcript, the memory block of the answered request, the task context.
  json snap = snapshot("default", *chat);
  ASSERT_EQ(snap["messages"].size(), 2u);
  EXPECT_EQ(snap["messages"][0]["text"], "hi");
  const json& answer = snap["messages"][1];
  EXPECT_EQ(answer["text"], "Hello");
  EXPECT_EQ(answer["streaming"], false);
  EXPECT_EQ(answer["usage"]["totalTokens"], events[5].second["totalTokens"]);
  EXPECT_EQ(answer["blocks"][0]["kind"], "reasoning");
  EXPECT_EQ(answer["blocks"][0]["content"], "thinking");
  // The two streamed pieces "Hel" and "lo" end up in one text block after the reasoning block; a
  // block stands for a stretch of one kind, not for a piece of the stream.
  EXPECT_EQ(answer["blocks"][1], (json{{"kind", "text"}, {"content", "Hello"}}));
  EXPECT_EQ(json::parse(*app->GetConversationState(*chat)), snap["messages"]);
  ASSERT_TRUE(snap["memory_blocks"].is_array());
  EXPECT_EQ(snap["memory_blocks"].size(), 1u);
  EXPECT_TRUE(snap.contains("task_context"));
}

TEST_F(MessagesTest, StopInTheMiddleOfAStreamEndsWithDoneAndSaves) {
  auto app = startApp();
  ASSERT_TRUE(app);
  auto chat = app->CreateConversation();
  ASSERT_TRUE(chat);
  // This saved record uses "content", while the records the run writes use "text". That tells the
  // two writers apart in the snapshot below.
  ASSERT_TRUE(app->SaveConversationState(*chat, R"([{"role":"user","content":"hi"}])"));
  // The reply sends its piece and then stays open, so the run cannot end by itself before the
  // stop.
  llm->Push(ScriptedReply::Hold({{"partial ", false}}));
  auto mid = app->SendMessage("hi");
  ASSERT_TRUE(mid);
  ASSERT_TRUE(llm->WaitForStreamCalls(1, std::chrono::seconds(10)));
  // Waiting for the request alone would allow a stop before any text has arrived. The token must
  // have reached the host for this to be a stop in mid-stream.
  ASSERT_TRUE(waitEvent("chat:token"));
  app->StopAgent();
  auto final = finish(*app, *mid);
  EXPECT_EQ(final.first, "chat:done");
  EXPECT_EQ(final.second["wrapUp"], false);
  EXPECT_EQ(final.second["hasPendingWork"], false);
  EXPECT_FALSE(app->IsRunning());
  // The front end's messages survive the run's save.
  json snap = snapshot("default", *chat);
  EXPECT_EQ(snap["messages"][0]["content"], "hi");
  EXPECT_TRUE(snap.contains("task_context"));

  // The stopped conversation takes the next message.
  llm->Push(ScriptedReply::Text("again"));
  auto next = app->SendMessage("more");
  ASSERT_TRUE(next);
  EXPECT_EQ(finish(*app, *next).second["content"], "again");
}

TEST_F(MessagesTest, SwitchingAwayStopsTheRunAndItsConversationStaysReloadable) {
  struct Case {
    std::string name;
    std::function<Result<void>(App&, const std::string& other)> leave;
  } cases[] = {
      {"another conversation", [](App& app, const std::string& other) { return app.SwitchConversation(other); }},
      {"another project", [](App& app, const std::string&) { return app.SwitchProject("default"); }},
  };
  auto app = startApp();
  ASSERT_TRUE(app);
  std::string project = projectWithDirectory(*app);
  for (const auto& c : cases) {
    // The second case leaves the default project active, and the first may leave any conversation
    // open, so every round starts by going back to the test's project.
    ASSERT_TRUE(app->SwitchProject(project));
    // The order matters: the conversation created last is the active one. "other" is made first to
    // serve as the destination, and the message below goes to "chat".
    auto other = app->CreateConversation();
    auto chat = app->CreateConversation();
    ASSERT_TRUE(other && chat) << c.name;
    ASSERT_TRUE(app->SaveConversationState(*chat, R"([{"role":"user","content":"stay"}])"));
    llm->Push(ScriptedReply::Hold({{"partial", false}}));
    auto mid = app->SendMessage("long");
    ASSERT_TRUE(mid) << c.name;
    // Matched by message id because the first round's events are still in the list; by name alone,
    // the second round would go on before its own stream had started.
    ASSERT_TRUE(host.WaitFor("chat:token", {{"messageId", *mid}})) << c.name;
    ASSERT_TRUE(c.leave(*app, *other)) << c.name;
    auto final = finish(*app, *mid);
    EXPECT_EQ(final.first, "chat:done") << c.name;
    // No longer the active conversation: wait on its own session until the run has saved.
    auto s = app->SessionFor(*chat);
    ASSERT_TRUE(s) << c.name;
    {
      // The flag is checked under the session's own lock, and before sleeping, so a run that ended
      // before this line does not cost the full wait.
      std::unique_lock lk((*s)->Mu);
      EXPECT_TRUE((*s)->Idle.wait_for(lk, std::chrono::seconds(20), [&] { return !(*s)->Running; })) << c.name;
    }
    json snap = snapshot(project, *chat);
    EXPECT_EQ(snap["messages"][0]["content"], "stay") << c.name;
    EXPECT_EQ(snap["memory_blocks"].size(), 1u) << c.name;
    // What the page saved before, the user's message and the partial answer.
    json shown = json::parse(*app->GetConversationState(*chat));
    ASSERT_EQ(shown.size(), 3u) << c.name;
    EXPECT_EQ(shown[0]["content"], "stay") << c.name;
    EXPECT_EQ(shown[1]["text"], "long") << c.name;
    EXPECT_EQ(shown[2]["text"], "partial") << c.name;
    EXPECT_EQ(shown, snap["messages"]) << c.name;
  }
}

TEST_F(MessagesTest, TitleToolRenamesTheRunsOwnConversation) {
  auto app = startApp();
  ASSERT_TRUE(app);
  auto chat = app->CreateConversation();
  ASSERT_TRUE(chat);
  // Three renames in one reply show that the calls take effect in their order: the last title must
  // win, both in the event and in the stored list.
  llm->Push(ScriptedReply::Calls({call("a", "set_title", {{"title", "Первый"}}),
                                  call("b", "set_title", {{"title", "Второй"}}),
                                  call("c", "set_title", {{"title", "Заголовок"}})}));
  llm->Push(ScriptedReply::Text("ok"));
  auto mid = app->SendMessage("name it");
  ASSERT_TRUE(mid);
  EXPECT_EQ(finish(*app, *mid).first, "chat:done");
  std::vector<std::string> ids;
  for (auto& [n, p] : runEvents(*mid)) {
    if (n == "chat:tool-call") ids.push_back(p["id"]);
  }
  EXPECT_THAT(ids, ::testing::ElementsAre("tc-1", "tc-2", "tc-3"));
  EXPECT_TRUE(host.WaitFor("chat:title", {{"chatId", *chat}, {"title", "Заголовок"}}));
  auto chats = app->GetProjectChats("default");
  ASSERT_EQ(chats.size(), 1u);
  EXPECT_EQ(chats[0].Title, "Заголовок");
  json stored = readJSON(".orvex/projects/default/chats.json");
  EXPECT_EQ(stored[0]["title"], "Заголовок");

  // RenameConversation of an unknown id changes nothing.
  app->RenameConversation("11111111-2222-4333-8444-555555555555", "x");
  EXPECT_EQ(app->GetProjectChats("default")[0].Title, "Заголовок");
}

TEST_F(MessagesTest, ConfirmationsAreAwaitedAndAnsweredOnce) {
  auto app = startApp();
  ASSERT_TRUE(app);
  projectWithDirectory(*app);
  auto chat = app->CreateConversation();
  ASSERT_TRUE(chat);

  struct Case {
    std::string name;
    std::function<void()> answer;
    bool wantRan;
  } cases[] = {
      {"approved", [&] { app->ConfirmResponse(true); }, true},
      {"refused", [&] { app->ConfirmResponse(false); }, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case has its own file name. The approved command creates made-1, and reusing that name
    // would make the refused case find a file it did not create.
    std::string file = "made-" + std::to_string(++n);
    llm->Push(ScriptedReply::Calls({call("x", "exec", {{"command", "touch " + file}})}));
    llm->Push(ScriptedReply::Text("done"));
    {
      std::lock_guard lk(host.mu);
      // waitEvent looks at names alone, so the earlier request has to be removed or the answer
      // could be sent before the new one exists.
      host.events.clear();
    }
    auto mid = app->SendMessage("make a file");
    ASSERT_TRUE(mid);
    ASSERT_TRUE(waitEvent("chat:confirm")) << c.name;
    json confirm;
    {
      std::lock_guard lk(host.mu);
      for (auto& [name, p] : host.events) {
        if (name == "chat:confirm") confirm = p;
      }
    }
    EXPECT_EQ(confirm["name"], "exec");
    EXPECT_EQ(confirm["callId"], "x");
    EXPECT_EQ(confirm["conversationId"], *chat);
    EXPECT_EQ(confirm["messageId"], *mid);
    // A page that loads the conversation now sees the same request (read outside the host's lock,
    // which the run takes to emit).
    EXPECT_EQ((*app->ConversationView(*chat))["confirm"], confirm);
    c.answer();
    // A refusal does not fail the run: the model is told the outcome, gives its second queued
    // reply, and the run ends like an approved one.
    EXPECT_EQ(finish(*app, *mid).first, "chat:done") << c.name;
    EXPECT_EQ(stdfs::exists(work / file), c.wantRan) << c.name;
  }

  // A stop with nothing pending leaves no answer behind: the next confirmation waits for the user.
  app->StopAgent();
  llm->Push(ScriptedReply::Calls({call("x", "exec", {{"command", "touch late"}})}));
  llm->Push(ScriptedReply::Text("done"));
  {
    std::lock_guard lk(host.mu);
    host.events.clear();
  }
  auto mid = app->SendMessage("again");
  ASSERT_TRUE(mid);
  ASSERT_TRUE(waitEvent("chat:confirm"));
  // Still running means the earlier StopAgent() was not kept as a refusal for this request.
  EXPECT_TRUE(app->IsRunning());
  // A stop while it waits refuses it and ends the run.
  app->StopAgent();
  EXPECT_EQ(finish(*app, *mid).first, "chat:done");
  EXPECT_FALSE(stdfs::exists(work / "late"));
}

TEST_F(MessagesTest, QuestionsTakeTheAnswerOrAreSkippedOnUnreadableText) {
  auto app = startApp();
  ASSERT_TRUE(app);
  auto chat = app->CreateConversation();
  ASSERT_TRUE(chat);
  struct Case {
    std::string name, answer, wantInRequest, wantShown;  // wantShown: the user's record added, if any
  } cases[] = {
      {"answered", R"({"answers":[{"selected":["blue"]}]})", "blue", ""},
      {"typed", R"({"answers":[{"text":"green"}]})", "green", "green"},
      {"not JSON", "not json", "skipped", ""},
  };
  for (const auto& c : cases) {
    llm->Push(ScriptedReply::Calls(
        {call("q", "ask", {{"questions", json::array({{{"text", "Colour?"}, {"options", {"red", "blue"}}}})}})}));
    llm->Push(ScriptedReply::Text("thanks"));
    {
      std::lock_guard lk(host.mu);
      host.events.clear();
    }
    // The provider's record of requests grows across the cases. Counting from here allows the
    // check for exactly two more: the one answered by the question and the one that carries the
    // user's answer.
    size_t before = llm->StreamCalls().size();
    auto mid = app->SendMessage("ask me");
    ASSERT_TRUE(mid);
    ASSERT_TRUE(
        host.WaitFor("chat:ask", {{"questions", json::array({{{"text", "Colour?"}, {"options", {"red", "blue"}}}})}}))
        << c.name;
    // The answer must name the question it belongs to, so the id is taken from the conversation's
    // view, as a page that has just loaded would do.
    json asked = (*app->ConversationView(*chat))["ask"];
    EXPECT_EQ(asked["callId"], "q") << c.name;
    app->AskResponse(c.answer, asked["id"]);
    EXPECT_EQ(finish(*app, *mid).first, "chat:done") << c.name;
    // A typed answer shows as the user's message after the answer's record, which stays in place.
    json shown = json::parse(*app->GetConversationState(*chat));
    // Finds the run's answer from the end, since the conversation grows with each case. A typed
    // reply adds one user message after it: with five messages shown, the answer is at index 3 and
    // the typed text at 4. Otherwise the answer is the last.
    const size_t answerAt = shown.size() - (c.wantShown.empty() ? 1 : 2);
    EXPECT_EQ(shown[answerAt]["id"], *mid) << c.name;
    if (!c.wantShown.empty()) {
      EXPECT_EQ(shown.back()["role"], "user") << c.name;
      EXPECT_EQ(shown.back()["text"], c.wantShown) << c.name;
    }
    auto calls = llm->StreamCalls();
    ASSERT_EQ(calls.size(), before + 2) << c.name;
    // The user's reply reaches the model as the result of the "ask" call. Text that cannot be
    // parsed still produces a result, one that says the question was skipped, so the model is not
    // left without an answer to its call.
    const auto& last = calls.back().Messages.back();
    EXPECT_EQ(last.Role, "tool");
    EXPECT_THAT(last.Content, HasSubstr(c.wantInRequest)) << c.name;
  }
}

TEST_F(MessagesTest, AConversationRunsWithItsOwnProjectWhateverIsActive) {
  auto app = startApp();
  ASSERT_TRUE(app);
  std::string project = projectWithDirectory(*app);
  auto chat = app->CreateConversation();
  ASSERT_TRUE(chat);
  // The change drops the session; it is rebuilt below while another project is active.
  ASSERT_TRUE(app->UpdateProject(project, R"({"model":"openai:m2"})"));
  // The user goes back to the default project and opens the conversation from there.
  ASSERT_TRUE(app->SwitchProject("default"));
  ASSERT_TRUE(app->SwitchConversation(*chat));
  llm->Push(ScriptedReply::Text("fine"));
  auto mid = app->SendMessage("where am I");
  ASSERT_TRUE(mid);
  EXPECT_EQ(finish(*app, *mid).first, "chat:done");
  auto s = app->SessionFor(*chat);
  ASSERT_TRUE(s);
  EXPECT_TRUE((*s)->HasFS);
  auto calls = llm->StreamCalls();
  ASSERT_FALSE(calls.empty());
  // The project's setting was "openai:m2"; the provider prefix is removed before the request goes
  // out. The default project's m1 here would mean the session was built from the active project.
  EXPECT_EQ(calls.back().Model, "m2");
  EXPECT_THAT(calls.back().System, HasSubstr("Be brief."));
}

TEST_F(MessagesTest, DeletingAConversationStopsItsRunFirstAndLeavesNoSnapshot) {
  auto app = startApp();
  ASSERT_TRUE(app);
  auto chat = app->CreateConversation();
  ASSERT_TRUE(chat);
  // Puts a snapshot on disk before the run, so its absence at the end proves that it was removed
  // and that the stopped run did not write it back.
  ASSERT_TRUE(app->SaveConversationState(*chat, "[]"));
  llm->Push(ScriptedReply::Hold({{"partial", false}}));
  auto mid = app->SendMessage("long");
  ASSERT_TRUE(mid);
  ASSERT_TRUE(llm->WaitForStreamCalls(1, std::chrono::seconds(10)));
  app->DeleteConversation(*chat);
  // Returned only after the run ended: exactly one final event, no snapshot, no list entry.
  int finals = 0;
  for (auto& [n, p] : runEvents(*mid)) finals += (n == "chat:done" || n == "chat:error");
  EXPECT_EQ(finals, 1);
  EXPECT_FALSE(stdfs::exists(home / (".orvex/projects/default/conversations/" + *chat + ".json")));
  EXPECT_TRUE(app->GetProjectChats("default").empty());
  EXPECT_FALSE(app->HasSession(*chat));
  EXPECT_FALSE(app->IsRunning());
  auto after = app->SendMessage("x");
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().Text(), "no active conversation");
}

TEST_F(MessagesTest, UpdatingAProjectRebuildsItsSessionsAfterTheirRunsSaved) {
  auto app = startApp();
  ASSERT_TRUE(app);
  std::string project = projectWithDirectory(*app);
  auto chat = app->CreateConversation();
  ASSERT_TRUE(chat);
  llm->Push(ScriptedReply::Hold({{"partial", false}}));
  auto mid = app->SendMessage("long");
  ASSERT_TRUE(mid);
  ASSERT_TRUE(llm->WaitForStreamCalls(1, std::chrono::seconds(10)));
  // Nothing else stops the held reply, so this call must end the run itself, and the session must
  // be gone as soon as it returns.
  ASSERT_TRUE(app->UpdateProject(project, R"({"instructions":"Answer in verse."})"));
  EXPECT_FALSE(app->HasSession(*chat));
  EXPECT_EQ(finish(*app, *mid).first, "chat:done");
  // The stopped run saved before its session was dropped; the rebuilt one restores it.
  json snap = snapshot(project, *chat);
  EXPECT_EQ(snap["memory_blocks"].size(), 1u);
  llm->Push(ScriptedReply::Text("rhyme"));
  auto next = app->SendMessage("again");
  ASSERT_TRUE(next);
  EXPECT_EQ(finish(*app, *next).second["content"], "rhyme");
  EXPECT_THAT(llm->StreamCalls().back().System, HasSubstr("Answer in verse."));
}

TEST_F(MessagesTest, EveryPieceOfAFastStreamReachesTheHostAndTheTranscript) {
  auto app = startApp();
  ASSERT_TRUE(app);
  auto chat = app->CreateConversation();
  ASSERT_TRUE(chat);
  // 36,000 bytes in 3-byte pieces, Cyrillic and ASCII mixed, as fast as the stream gives them.
  ScriptedReply many;
  std::string whole;
  for (int i = 0; i < 12000; ++i) {
    // Both kinds of piece are 3 bytes: "abc", or the two-byte "я" with a digit, such as "я4" for i
    // = 4. The digits make a lost or misplaced piece visible in the joined text.
    std::string piece = i % 2 ? "abc" : "я" + std::string(1, char('0' + i % 10));
    many.Pieces.push_back({piece, false});
    whole += piece;
  }
  many.Response = provider::ChatResponse{{5, 4, 1}, whole, "", {}, "stop"};
  llm->Push(many);
  auto mid = app->SendMessage("flood");
  ASSERT_TRUE(mid);
  auto final = finish(*app, *mid);
  EXPECT_EQ(final.first, "chat:done");
  std::string streamed;
  int finals = 0, usages = 0;
  for (auto& [n, p] : runEvents(*mid)) {
    // The joined text is compared and not the number of token events, so the bridge may merge
    // pieces but must not lose, repeat or reorder them.
    if (n == "chat:token") streamed += p["token"].get<std::string>();
    finals += (n == "chat:done" || n == "chat:error");
    usages += n == "chat:usage";
  }
  EXPECT_EQ(streamed, whole);
  EXPECT_EQ(finals, 1);
  EXPECT_EQ(usages, 1);
  json shown = json::parse(*app->GetConversationState(*chat));
  EXPECT_EQ(shown.back()["text"], whole);
  EXPECT_EQ(snapshot("default", *chat)["messages"], shown);
}

TEST_F(MessagesTest, AModelServiceFailureEndsWithAnErrorAndTheConversationSaved) {
  auto app = startApp();
  ASSERT_TRUE(app);
  auto chat = app->CreateConversation();
  ASSERT_TRUE(chat);
  // Set as the default and not queued once, so the outcome does not depend on how many requests
  // the run makes before it gives up.
  llm->SetDefault(ScriptedReply::Failure(Error::New("service unavailable")));
  auto mid = app->SendMessage("hi");
  ASSERT_TRUE(mid);
  auto final = finish(*app, *mid);
  EXPECT_EQ(final.first, "chat:error");
  EXPECT_FALSE(final.second.contains("code"));
  EXPECT_TRUE(stdfs::exists(home / (".orvex/projects/default/conversations/" + *chat + ".json")));
}

TEST_F(MessagesTest, ShutdownStopsARunningAgentAndLetsItSave) {
  auto app = startApp();
  ASSERT_TRUE(app);
  auto chat = app->CreateConversation();
  ASSERT_TRUE(chat);
  llm->Push(ScriptedReply::Hold({{"partial", false}}));
  auto mid = app->SendMessage("long");
  ASSERT_TRUE(mid);
  ASSERT_TRUE(llm->WaitForStreamCalls(1, std::chrono::seconds(10)));
  auto t0 = std::chrono::steady_clock::now();
  app->Shutdown();
  // The held reply never ends by itself, so a shutdown that waited for it would not return. The
  // snapshot is then read without any further wait: the save has to be finished when Shutdown()
  // returns.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  json snap = snapshot("default", *chat);
  EXPECT_EQ(snap["memory_blocks"].size(), 1u);
}

TEST_F(MessagesTest, SavesOfTheFrontEndAndOfTheRunKeepEachOthersParts) {
  auto app = startApp();
  ASSERT_TRUE(app);
  auto chat = app->CreateConversation();
  ASSERT_TRUE(chat);
  llm->Push(ScriptedReply::Text("one"));
  auto mid = app->SendMessage("first");
  ASSERT_TRUE(mid);
  // Called for its wait. Saving while the run is still writing would leave open which of the two
  // messages lists is the last.
  finish(*app, *mid);
  ASSERT_TRUE(app->SaveConversationState(*chat, R"([{"id":"a"}])"));
  json snap = snapshot("default", *chat);
  EXPECT_EQ(snap["messages"], json::parse(R"([{"id":"a"}])"));
  EXPECT_EQ(snap["memory_blocks"].size(), 1u);

  // After a restart no session exists until the conversation is opened: a save then keeps the
  // stored memory instead of dropping it.
  app.reset();
  app = startApp();
  ASSERT_TRUE(app);
  // The save replaces the messages as a whole but has no memory to offer, because the conversation
  // has not been opened. The blocks must come from the file already on disk.
  ASSERT_TRUE(app->SaveConversationState(*chat, R"([{"id":"b"}])"));
  snap = snapshot("default", *chat);
  EXPECT_EQ(snap["messages"], json::parse(R"([{"id":"b"}])"));
  EXPECT_EQ(snap["memory_blocks"].size(), 1u);
  EXPECT_EQ(*app->GetConversationState(*chat), R"([{"id":"b"}])");

  auto unknown = app->SaveConversationState("11111111-2222-4333-8444-555555555555", "[]");
  ASSERT_FALSE(unknown);
  EXPECT_THAT(unknown.error().Text(), HasSubstr("11111111-2222-4333-8444-555555555555"));
  // Reading an unknown conversation gives an empty list, while saving to one is an error that
  // names the id.
  EXPECT_EQ(*app->GetConversationState("11111111-2222-4333-8444-555555555555"), "[]");
}

TEST_F(MessagesTest, SwitchingTakesTheConversationsModelOrTheDefault) {
  auto app = startApp();
  ASSERT_TRUE(app);
  auto chat = app->CreateConversation();
  ASSERT_TRUE(chat);
  EXPECT_EQ(app->GetProjectChats("default")[0].Model, "openai:m1");
  // A conversation stored without a model gets the default one, saved to its list.
  storage::ChatInfo bare;
  bare.ID = "66666666-7777-4888-9999-aaaaaaaaaaaa";
  bare.Title = "old";
  bare.ProjectID = "default";
  ASSERT_TRUE(app->AddChat(bare));
  ASSERT_TRUE(app->SwitchConversation(bare.ID));
  EXPECT_EQ(app->CurrentModel(), "openai:m1");
  // The model is in effect at once, but its write to the list may follow later, so the file is
  // polled for up to 400 × 5 ms, about two seconds. The last round, i = 399, fails the assertion
  // if the value is still missing.
  for (int i = 0; i < 400; ++i) {
    json stored = readJSON(".orvex/projects/default/chats.json");
    bool saved = false;
    for (auto& c : stored) saved |= c["id"] == bare.ID && c.value("model", "") == "openai:m1";
    if (saved) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_LT(i, 399) << "model not saved";
  }
}

// Many threads at once: sends, stops, switches, deletes, saves, dumps. Run under ThreadSanitizer
// this shows the locking; anywhere it shows that nothing deadlocks and every run ends once.
TEST_F(MessagesTest, ConcurrentOperationsOnConversations) {
  auto app = startApp();
  ASSERT_TRUE(app);
  ScriptedReply slow = ScriptedReply::Text("ok");
  // A short delay keeps runs alive long enough for the other threads' stops, switches and the
  // deletion to land in the middle of them.
  slow.Delay = std::chrono::milliseconds(2);
  llm->SetDefault(slow);
  std::vector<std::string> chats;
  // Filled before the threads start and not changed afterwards, so the workers can read the list
  // without a lock.
  for (int i = 0; i < 3; ++i) chats.push_back(*app->CreateConversation());

  std::atomic<bool> stop{false};
  std::mutex midsMu;
  std::vector<std::string> mids;
  auto worker = [&](int seed) {
    // Each thread has its own generator with a fixed seed, so its sequence of operations is the
    // same on every run; how the threads interleave is not.
    std::mt19937 rng(seed);
    while (!stop) {
      const std::string& id = chats[rng() % chats.size()];
      switch (rng() % 8) {
        case 0:
          // A send is refused while a run is going or when no conversation is active. Ids are
          // recorded for accepted sends alone, as those are the runs that owe a final event.
          if (auto m = app->SendMessage("hi")) {
            std::lock_guard lk(midsMu);
            mids.push_back(*m);
          }
          break;
        case 1:
          app->StopAgent();
          break;
        case 2:
          (void)app->SwitchConversation(id);
          break;
        case 3:
          (void)app->SaveConversationState(id, "[]");
          break;
        case 4:
          (void)app->DumpContext();
          (void)app->DumpBlocks();
          break;
        case 5:
          (void)app->GetContextStats();
          (void)app->IsRunning();
          break;
        case 6:
          app->RenameConversation(id, "t");
          break;
        case 7:
          (void)app->GetConversationState(id);
          break;
      }
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back(worker, i + 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  // The id stays in the list, so for the remaining half second the workers also switch to, save,
  // rename and read a conversation that no longer exists.
  app->DeleteConversation(chats[0]);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  stop = true;
  for (auto& t : threads) t.join();
  std::lock_guard lk(midsMu);
  for (const auto& m : mids) {
    finish(*app, m);
    int finals = 0;
    for (auto& [n, p] : runEvents(m)) finals += (n == "chat:done" || n == "chat:error");
    // Zero would mean a run that vanished through a stop, a switch or the deletion; two would mean
    // that its end was reported twice.
    EXPECT_EQ(finals, 1) << m;
  }
}

}  // namespace
}  // namespace orvex::desktop
