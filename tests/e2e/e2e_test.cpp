// The real program in browser mode, driven only through POST /api/call and GET /api/events as the
// front end drives it, against the scripted model service (and the real MCP peer). Each test has
// its own HOME, model service and program; waits are bounded and end on events, and every failure
// message carries the program's stderr tail and the events seen.
//
// The agent sends auxiliary requests beside its streamed turns: after a first answer with tool
// calls it asks which skills to load (a non-streamed request). The scripts below answer it in its
// place in the queue with kNoSkills.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/wire.h"
#include "support/app_driver.h"
#include "support/mock_llm.h"
#include "support/temp_dir.h"

namespace orvex::e2e {
namespace {

using namespace std::chrono_literals;
using testing::AppDriver;
using testing::AppEvent;
using testing::AppOptions;
using testing::MockLLM;
using testing::ReadAll;
using testing::TempDir;
using testing::TextStream;
namespace stdfs = std::filesystem;

// One wait for one event; ASan builds start and run several times slower.
constexpr auto kWait = std::chrono::milliseconds(90s);
const std::string kKey = "sk-e2e-Zq7Xw3Vn9Lp2Rt5Y";
const std::string kModel = "gpt-4o";
const std::string kSelection = "openai:gpt-4o";
const json kNoSkills = testing::ChatReply(R"({"skills": []})");

// A streamed answer that asks for tools: [{"name", "arguments"}], ids c1, c2, ...
json toolStream(const std::vector<std::pair<std::string, json>>& calls, const std::string& reasoning = "") {
  json events = json::array();
  if (!reasoning.empty()) events.push_back({{"reasoning_content", reasoning}});
  json list = json::array();
  for (size_t i = 0; i < calls.size(); ++i) {
    list.push_back({{"index", i},
                    {"id", "c" + std::to_string(i + 1)},
                    {"name", calls[i].first},
                    {"arguments", calls[i].second.dump()}});
  }
  events.push_back({{"tool_calls", list}});
  events.push_back({{"finish_reason", "tool_calls"}});
  events.push_back({{"usage", {{"prompt_tokens", 20}, {"completion_tokens", 4}, {"total_tokens", 24}}}});
  return {{"type", "stream"}, {"events", events}};
}

// A payload without what the back end stamps on every event of a conversation (checked apart).
json unstamped(json payload) {
  for (const char* key : {"conversationId", "seq", "at", "callId"}) payload.erase(key);
  return payload;
}

// Neighbouring text (or reasoning) pieces of one message joined into one event.
std::vector<testing::AppEvent> joinedPieces(const std::vector<testing::AppEvent>& events) {
  std::vector<testing::AppEvent> out;
  for (const auto& e : events) {
    const bool piece = e.Name == "chat:token" || e.Name == "chat:reasoning";
    if (piece && !out.empty() && out.back().Name == e.Name) {
      out.back().Payload["token"] = out.back().Payload.value("token", "") + e.Payload.value("token", "");
      continue;
    }
    out.push_back(e);
  }
  return out;
}

// "role: text" of each record of a transcript, for comparing what is shown.
std::vector<std::string> shown(const json& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) out.push_back(m.value("role", "") + ": " + m.value("text", ""));
  return out;
}

class E2E : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_FALSE(home_.Path().empty());
    llm_ = std::make_unique<MockLLM>(json{{"models", {kModel}}});
  }

  // Every event any run of the program sent must have the documented form, each run must end once,
  // the key must never have reached the log, and the program must end cleanly.
  void TearDown() override {
    // A clean shutdown exits 0 (a sanitizer's report at exit would change that).
    if (!drivers_.empty() && app().Running()) {
      int code = app().Stop();
      EXPECT_EQ(code, 0) << "exit status at the end of the test (128 + N: ended by signal N, -1: did not end); "
                            "stderr:\n"
                         << app().StderrTail();
    }
    for (const auto& d : drivers_) {
      // A run ends once: nothing of it but the debug statistics follows its "chat:done" or
      // "chat:error".
      std::set<std::string> ended;
      for (const auto& e : d->Events()) {
        for (const auto& problem : WireProblems(e))
          ADD_FAILURE() << e.Name << " " << e.Payload.dump() << ": " << problem;
        if (!e.Payload.is_object() || !e.Payload.contains("messageId")) continue;
        const std::string id = e.Payload.value("messageId", "");
        if (ended.count(id) && e.Name != "chat:debug")
          ADD_FAILURE() << e.Name << " " << e.Payload.dump() << " after the end of its run";
        if (e.Name == "chat:done" || e.Name == "chat:error") ended.insert(id);
      }
    }
    if (!drivers_.empty()) {
      EXPECT_EQ(ReadAll(drivers_.back()->StderrPath()).find(kKey), std::string::npos) << "the API key was logged";
    }
  }

  // The provider "openai" at the mock, as the user's settings (the first-run setup is tested alone).
  void writeConfig() {
    json cfg = {{"providers",
                 {{"openai",
                   {{"endpoint", llm_->BaseURL()},
                    {"api_key", kKey},
                    {"enabled", true},
                    {"models", {{kModel, {{"enabled", true}}}}}}}}},
                {"default_model", kSelection}};
    home_.Write(".orvex/config.json", cfg.dump(2) + "\n");
  }

  AppDriver& start() {
    AppOptions o;
    o.Exe = ORVEX_EXE;
    o.Home = home_.Path();
    drivers_.push_back(std::make_unique<AppDriver>(o));
    auto started = drivers_.back()->Start();
    if (!started) throw std::runtime_error("the program did not start: " + started.error());
    return *drivers_.back();
  }
  AppDriver& app() { return *drivers_.back(); }

  // SIGTERM, exit status 0 expected, then a new program over the same HOME.
  AppDriver& restart() {
    int code = app().Stop();
    if (code != 0) fail("the program ended with " + std::to_string(code) + " on SIGTERM (128 + N: signal N)");
    return start();
  }

  [[noreturn]] void fail(const std::string& what) {
    std::string events;
    if (!drivers_.empty()) {
      auto all = app().Events();
      size_t from = all.size() > 40 ? all.size() - 40 : 0;
      for (size_t i = from; i < all.size(); ++i) events += "  " + all[i].Name + " " + all[i].Payload.dump() + "\n";
    }
    std::string requests;
    if (llm_) {
      for (const auto& r : llm_->Requests()) requests += "  " + r.method + " " + r.path + "\n";
    }
    throw std::runtime_error(what + "\nevents (last 40):\n" + events + "model service requests:\n" + requests +
                             "program stderr (tail):\n" + (drivers_.empty() ? "" : app().StderrTail()));
  }

  json call(const std::string& method, json args = json::array()) {
    auto r = app().Call(method, std::move(args));
    if (!r) fail(method + " failed: " + r.error());
    return *r;
  }
  // A call that must fail; its error text.
  std::string callError(const std::string& method, json args = json::array()) {
    auto r = app().Call(method, std::move(args));
    if (r) fail(method + " succeeded with " + r->dump() + " where an error was expected");
    return r.error();
  }

  size_t await(const std::function<bool(const AppEvent&)>& pred, const std::string& what, size_t from = 0) {
    size_t at = app().WaitFor(pred, kWait, from);
    if (at == AppDriver::npos) fail("no " + what + " within " + std::to_string(kWait.count()) + " ms");
    return at;
  }
  size_t await(const std::string& name, size_t from = 0) {
    return await([&](const AppEvent& e) { return e.Name == name; }, name, from);
  }
  // An event of one run.
  size_t awaitRun(const std::string& name, const std::string& messageID, size_t from = 0) {
    return await([&](const AppEvent& e) { return e.Name == name && e.Payload.value("messageId", "") == messageID; },
                 name + " of run " + messageID, from);
  }
  // The run's final event ("chat:done" or "chat:error"), after which nothing of it may follow.
  AppEvent awaitEnd(const std::string& messageID) {
    size_t at = await(
        [&](const AppEvent& e) {
          return (e.Name == "chat:done" || e.Name == "chat:error") && e.Payload.value("messageId", "") == messageID;
        },
        "end of run " + messageID);
    return app().Events()[at];
  }

  // The events that carry this run's message id, in order, without the records the run added
  // (its user message and answer, "chat:message") and with the stamps of the conversation's
  // events checked and taken off: each names the conversation and takes the next number.
  std::vector<AppEvent> runEvents(const std::string& messageID) {
    std::vector<AppEvent> out;
    int64_t last = -1;
    for (auto& e : app().Events()) {
      if (!e.Payload.is_object() || e.Payload.value("messageId", "") != messageID) continue;
      // A piece merged for a reader that fell behind covers the numbers from its firstSeq on.
      const int64_t seq = e.Payload.value("seq", int64_t(-1));
      const int64_t first = e.Payload.value("firstSeq", seq);
      EXPECT_TRUE(last < 0 || first == last + 1) << e.Name << " seq " << first << " after " << last;
      EXPECT_FALSE(e.Payload.value("conversationId", "").empty()) << e.Name;
      last = seq;
      if (e.Name == "chat:message") continue;
      json p = unstamped(e.Payload);
      p.erase("firstSeq");
      out.push_back({e.Name, std::move(p)});
    }
    return out;
  }

  // The run task saves the conversation after the final event and then clears the running flag;
  // there is no event for that moment, so the flag is watched.
  void waitIdle() {
    const auto until = std::chrono::steady_clock::now() + kWait;
    while (call("IsRunning") == json(true)) {
      if (std::chrono::steady_clock::now() >= until) fail("the run never stopped counting as running");
      std::this_thread::sleep_for(20ms);
    }
  }

  std::string send(const std::string& text) {
    json id = call("SendMessage", {text});
    if (!id.is_string() || !IsUUID4(id.get<std::string>())) fail("SendMessage returned " + id.dump());
    return id.get<std::string>();
  }

  // Sends, waits for the end and for the save; the final event.
  AppEvent runToEnd(const std::string& text) {
    std::string id = send(text);
    AppEvent end = awaitEnd(id);
    waitIdle();
    return end;
  }

  std::vector<json> chatRequests() {
    std::vector<json> out;
    for (const auto& r : llm_->Requests()) {
      if (r.path.ends_with("/chat/completions")) out.push_back(json::parse(r.body, nullptr, false));
    }
    return out;
  }
  // The body of the last streamed model request.
  json lastTurn() {
    auto all = chatRequests();
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
      if (it->value("stream", false)) return *it;
    }
    fail("no streamed model request was made");
  }

  static std::string systemText(const json& turn) {
    for (const auto& m : turn.value("messages", json::array())) {
      if (m.value("role", "") == "system")
        return m["content"].is_string() ? m["content"].get<std::string>() : m["content"].dump();
    }
    return "";
  }
  // The messages of a model request after its last user message: this request's own exchange.
  static std::string currentExchange(const json& turn) {
    const json messages = turn.value("messages", json::array());
    size_t last = 0;
    for (size_t i = 0; i < messages.size(); ++i) {
      if (messages[i].value("role", "") == "user") last = i;
    }
    json tail = json::array();
    for (size_t i = last; i < messages.size(); ++i) tail.push_back(messages[i]);
    return tail.dump();
  }

  std::string snapshotPath(const std::string& project, const std::string& chat) {
    return home_ / (".orvex/projects/" + project + "/conversations/" + chat + ".json");
  }
  json snapshot(const std::string& project, const std::string& chat) {
    std::string text = ReadAll(snapshotPath(project, chat));
    json s = json::parse(text, nullptr, false);
    if (!s.is_object()) fail("the snapshot is not a JSON object: " + text);
    for (const auto& [key, value] : s.items()) {
      if (key != "messages" && key != "memory_blocks" && key != "plan" && key != "task_context") {
        ADD_FAILURE() << "unexpected snapshot key " << key;
      }
    }
    return s;
  }
  static std::vector<std::string> queries(const json& snap) {
    std::vector<std::string> out;
    for (const auto& b : snap.value("memory_blocks", json::array())) out.push_back(b.value("Query", ""));
    return out;
  }

  // A project whose directory holds notes/todo.md; made active.
  std::string notesProject() {
    home_.Write("work/notes/todo.md", "купить хлеб\n");
    json id = call("CreateProject", {"Заметки", home_ / "work", ""});
    call("SwitchProject", {id});
    return id.get<std::string>();
  }

  TempDir home_{"orvex-e2e"};
  std::unique_ptr<MockLLM> llm_;
  std::vector<std::unique_ptr<AppDriver>> drivers_;
};

// The checks themselves: a malformed event must be reported.
TEST(Wire, FlagsMalformedEvents) {
  const std::string id = "0b8f5f0e-3c1a-4d2b-9e7f-1a2b3c4d5e6f";
  struct Case {
    std::string name;
    json payload;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"chat:token", {{"messageId", id}, {"token", "x"}}, true},
      {"chat:token", {{"messageId", "run-1"}, {"token", "x"}}, false},
      {"chat:token", {{"messageId", id}}, false},
      {"chat:token", {{"messageId", id}, {"token", "x"}, {"extra", 1}}, false},
      {"chat:error", {{"messageId", id}, {"error", "boom"}}, true},
      {"chat:error", {{"messageId", id}, {"error", "boom"}, {"code", ""}}, false},
      {"chat:error", {{"messageId", id}, {"error", "boom"}, {"code", "tool_loop"}}, true},
      {"chat:done", {{"messageId", id}, {"content", ""}, {"wrapUp", false}, {"hasPendingWork", false}}, true},
      {"chat:done", {{"messageId", id}, {"content", ""}, {"wrapUp", "no"}, {"hasPendingWork", false}}, false},
      {"chat:subagent", {{"messageId", id}, {"toolCallId", "tc-1"}, {"kind", "delta"}, {"content", "a"}}, true},
      {"chat:subagent", {{"messageId", id}, {"toolCallId", "tc-1"}, {"kind", "delta"}, {"toolName", ""}}, false},
      {"chat:subagent", {{"messageId", id}, {"toolCallId", "tc-1"}, {"kind", "delta"}, {"isError", false}}, false},
      {"chat:subagent", {{"messageId", id}, {"toolCallId", "tc-1"}, {"kind", "chat"}}, false},
      {"chat:ask", {{"questions", {{{"text", "q"}}}}}, true},
      {"chat:ask", {{"questions", {{{"text", "q"}, {"options", json::array()}}}}}, false},
      {"chat:ask", {{"questions", {{{"text", "q"}, {"multiple", false}}}}}, false},
      {"chat:plan",
       {{"messageId", id}, {"goal", ""}, {"steps", {{{"id", "1"}, {"description", "d"}}}}, {"notes", ""}},
       false},
      {"chat:tool-call",
       {{"messageId", id}, {"id", "c1"}, {"name", "read"}, {"formatted", "read a"}, {"status", "running"}},
       false},
      {"chat:usage",
       {{"messageId", id},
        {"providerId", ""},
        {"model", "m"},
        {"totalTokens", 3},
        {"promptTokens", 2},
        {"completionTokens", 1}},
       true},
      {"mcp:connected", "everything", true},
      {"mcp:connected", {{"name", "everything"}}, false},
      {"chat:unknown", json::object(), false},
  };
  // Every event of a conversation carries its stamps; the cases above leave them, and the ids of
  // questions and calls, to this.
  auto stamped = [](const std::string& name, json p) {
    if (name.rfind("chat:", 0) != 0 || !p.is_object()) return p;
    p["conversationId"] = "c";
    p["seq"] = 7;
    p["at"] = 1700000000000;
    if (name == "chat:ask")
      p.update({{"messageId", "0b8f5f0e-3c1a-4d2b-9e7f-1a2b3c4d5e6f"}, {"id", "q"}, {"callId", ""}});
    if (name == "chat:tool-call" && !p.contains("callId")) p["callId"] = "call_1";
    return p;
  };
  for (const auto& c : cases) {
    auto problems = WireProblems({c.name, stamped(c.name, c.payload)});
    EXPECT_EQ(problems.empty(), c.ok) << c.name << " " << c.payload.dump();
  }
  json token = stamped("chat:token", {{"messageId", id}, {"token", "x"}});
  token["firstSeq"] = 5;
  EXPECT_TRUE(WireProblems({"chat:token", token}).empty()) << "a merged piece names its first number";
  token.erase("seq");
  EXPECT_FALSE(WireProblems({"chat:token", token}).empty()) << "an event of a conversation without its number";
  EXPECT_TRUE(WireProblems({"chat:resync", {{"conversationIds", json::array()}}}).empty());
}

// First run: no provider, the setup names one at the mock (and one the program does not support),
// and a conversation created right afterwards runs against it with the key.
TEST_F(E2E, FirstRunSetupThenAConversation) {
  start();
  EXPECT_EQ(call("NeedsBootstrap"), json(true));
  EXPECT_EQ(call("GetBootstrapSnapshot").value("needs_bootstrap", false), true);

  json entries = json::array({{{"id", "openai"}, {"name", ""}, {"api_key", kKey}, {"endpoint", llm_->BaseURL()}},
                              {{"id", "acme"}, {"api_key", "acme-key"}}});
  EXPECT_EQ(call("SaveBootstrapConfig", {entries.dump()}), json(nullptr));
  EXPECT_EQ(call("NeedsBootstrap"), json(false));

  json snap = call("GetBootstrapSnapshot");
  EXPECT_EQ(snap.value("needs_bootstrap", true), false) << snap.dump();
  EXPECT_EQ(snap.value("active_project_id", ""), "default") << snap.dump();
  EXPECT_EQ(snap.value("current_model", ""), kSelection) << snap.dump();
  EXPECT_FALSE(snap.contains("active_chat_id")) << "an empty active chat id is left out: " << snap.dump();
  ASSERT_TRUE(snap.contains("projects") && snap["projects"].is_array()) << snap.dump();
  EXPECT_EQ(snap["projects"][0].value("id", ""), "default");
  ASSERT_TRUE(snap.contains("chats")) << snap.dump();
  EXPECT_TRUE(snap["chats"].is_null() || snap["chats"].empty()) << snap.dump();

  // Only the supported provider is kept, with the catalog's name; the file is the owner's alone.
  std::string cfgPath = home_ / ".orvex/config.json";
  json cfg = json::parse(ReadAll(cfgPath), nullptr, false);
  ASSERT_TRUE(cfg.is_object()) << ReadAll(cfgPath);
  ASSERT_EQ(cfg["providers"].size(), 1u) << cfg.dump();
  const json& openai = cfg["providers"]["openai"];
  EXPECT_EQ(openai.value("endpoint", ""), llm_->BaseURL());
  EXPECT_EQ(openai.value("api_key", ""), kKey);
  EXPECT_EQ(openai.value("enabled", false), true);
  EXPECT_FALSE(openai.value("name", "").empty());
  struct stat st {};
  ASSERT_EQ(::stat(cfgPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::string chat = call("CreateConversation").get<std::string>();
  llm_->Push(TextStream("Здравствуйте."));
  AppEvent end = runToEnd("Открой notes/todo.md");
  ASSERT_EQ(end.Name, "chat:done") << end.Payload.dump();
  EXPECT_EQ(end.Payload["content"], "Здравствуйте.");
  bool authorized = false;
  for (const auto& r : llm_->Requests()) {
    if (r.path.ends_with("/chat/completions"))
      authorized = r.headers.count("authorization") && r.headers.at("authorization") == "Bearer " + kKey;
  }
  EXPECT_TRUE(authorized) << "the chat request did not carry the configured key";

  snap = call("GetBootstrapSnapshot");
  EXPECT_EQ(snap.value("active_chat_id", ""), chat) << snap.dump();
  ASSERT_TRUE(snap["chats"].is_array()) << snap.dump();
  EXPECT_EQ(snap["chats"][0].value("id", ""), chat);
}

// Reasoning streams before the answer, each piece as its own event, then usage and the end; the
// usage is counted under the provider and model and shows in both statistics queries. With debug
// mode on, a successful run ends with "chat:debug" after "chat:done".
TEST_F(E2E, StreamsReasoningThenTextAndCountsUsage) {
  writeConfig();
  start();
  EXPECT_EQ(callError("SendMessage", {"Открой notes/todo.md"}), "no active conversation");
  call("CreateConversation");
  llm_->Push({{"type", "stream"},
              {"events",
               {{{"reasoning_content", "Думаю "}},
                {{"reasoning_content", "дальше"}},
                {{"content", "Ответ "}},
                {{"content", "готов."}},
                {{"finish_reason", "stop"}},
                {{"usage", {{"prompt_tokens", 12}, {"completion_tokens", 5}, {"total_tokens", 17}}}}}}});
  std::string id = send("Открой notes/todo.md");
  awaitEnd(id);

  std::vector<AppEvent> want = {
      {"chat:reasoning", {{"messageId", id}, {"token", "Думаю "}}},
      {"chat:reasoning", {{"messageId", id}, {"token", "дальше"}}},
      {"chat:token", {{"messageId", id}, {"token", "Ответ "}}},
      {"chat:token", {{"messageId", id}, {"token", "готов."}}},
      {"chat:usage",
       {{"messageId", id},
        {"providerId", "openai"},
        {"model", kSelection},
        {"totalTokens", 17},
        {"promptTokens", 12},
        {"completionTokens", 5}}},
      {"chat:done", {{"messageId", id}, {"content", "Ответ готов."}, {"wrapUp", false}, {"hasPendingWork", false}}},
  };
  // A reader that falls behind may get neighbouring pieces merged: compare with pieces joined.
  auto got = joinedPieces(runEvents(id));
  want = joinedPieces(want);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].Name, want[i].Name) << i;
    EXPECT_EQ(got[i].Payload, want[i].Payload) << i;
  }
  // The service is asked for its own model id, streamed.
  json turn = lastTurn();
  EXPECT_EQ(turn.value("model", ""), kModel);
  waitIdle();

  json top = call("GetUsageTop", {"24h", "provider_model", 0});
  ASSERT_TRUE(top.is_array() && top.size() == 1) << top.dump();
  EXPECT_EQ(top[0].value("group", ""), kSelection);
  EXPECT_FALSE(top[0].value("displayGroup", "").empty());
  EXPECT_EQ(top[0].value("total", 0), 17);
  EXPECT_EQ(top[0].value("prompt", 0), 12);
  EXPECT_EQ(top[0].value("completion", 0), 5);
  EXPECT_EQ(top[0].value("requests", 0), 1);
  json byProvider = call("GetUsageTop", {"24h", "provider", 0});
  ASSERT_TRUE(byProvider.is_array() && byProvider.size() == 1) << byProvider.dump();
  EXPECT_EQ(byProvider[0].value("group", ""), "openai");
  for (const std::string granularity : {"instant", "periodic"}) {
    json series = call("GetUsageSeries", {"24h", granularity, "provider_model"});
    ASSERT_TRUE(series.is_array() && !series.empty()) << granularity << " " << series.dump();
    int64_t total = 0, requests = 0;
    for (const auto& p : series) {
      EXPECT_EQ(p.value("group", ""), kSelection);
      total += p.value("total", 0);
      requests += p.value("requests", 0);
    }
    EXPECT_EQ(total, 17) << granularity;
    EXPECT_EQ(requests, 1) << granularity;
  }

  // Debug off: nothing follows the end; on: the statistics follow it.
  EXPECT_TRUE(runEvents(id).back().Name == "chat:done");
  call("SetDebugMode", {true});
  llm_->Push(TextStream("Ещё раз."));
  std::string second = send("Открой notes/todo.md снова");
  size_t done = awaitRun("chat:done", second);
  size_t debug = awaitRun("chat:debug", second);
  EXPECT_GT(debug, done);
  EXPECT_EQ(app().Events()[debug].Payload.value("blocks", -1), 1) << "the first request's block is stored";
}

// The model names the conversation: the title reaches the front end with the conversation's id and
// is kept in its list.
TEST_F(E2E, ModelSetsTheTitle) {
  writeConfig();
  start();
  std::string chat = call("CreateConversation").get<std::string>();
  llm_->Push(toolStream({{"set_title", {{"title", "Список покупок"}}}}));
  llm_->Push(kNoSkills);
  llm_->Push(TextStream("Назвал."));
  std::string id = send("Открой notes/todo.md");
  ASSERT_EQ(awaitEnd(id).Name, "chat:done");

  size_t call1 = awaitRun("chat:tool-call", id);
  EXPECT_EQ(app().Events()[call1].Payload.value("callId", ""), "c1");
  EXPECT_EQ(app().Events()[call1].Payload.value("conversationId", ""), chat);
  EXPECT_EQ(unstamped(app().Events()[call1].Payload), (json{{"messageId", id},
                                                            {"id", "tc-1"},
                                                            {"name", "set_title"},
                                                            {"formatted", "set_title \"Список покупок\""},
                                                            {"status", "running"}}));
  // The title is sent straight from the run, so it may overtake the bridged tool call.
  size_t title = await("chat:title");
  EXPECT_EQ(unstamped(app().Events()[title].Payload),
            (json{{"chatId", chat}, {"messageId", id}, {"title", "Список покупок"}}));
  size_t result = awaitRun("chat:tool-result", id);
  EXPECT_GT(result, title);
  EXPECT_EQ(unstamped(app().Events()[result].Payload),
            (json{{"messageId", id}, {"id", "tc-1"}, {"name", "set_title"}, {"content", "ok"}, {"isError", false}}));

  waitIdle();
  json chats = call("GetProjectChats", {"default"});
  ASSERT_TRUE(chats.is_array() && chats.size() == 1) << chats.dump();
  EXPECT_EQ(chats[0].value("title", ""), "Список покупок");
  json stored = json::parse(ReadAll(home_ / ".orvex/projects/default/chats.json"), nullptr, false);
  ASSERT_TRUE(stored.is_array() && stored.size() == 1) << stored.dump();
  EXPECT_EQ(stored[0].value("title", ""), "Список покупок");
}

// Tools that change things wait for the user; read-only commands do not. Each run numbers its tool
// calls from tc-1 again.
TEST_F(E2E, ConfirmationApprovedRefusedOrNotAsked) {
  writeConfig();
  start();
  notesProject();
  call("CreateConversation");
  const std::string dir = home_ / "work";

  struct Case {
    std::string tool;
    json args;
    std::optional<bool> approve;         // none: runs without asking
    std::string file;                    // below the project directory; empty: none to look at
    std::optional<std::string> content;  // none: the file must not exist afterwards
  };
  const std::vector<Case> cases = {
      {"write", {{"path", "out.txt"}, {"content", "привет"}}, true, "out.txt", "привет"},
      {"write", {{"path", "refused.txt"}, {"content", "нет"}}, false, "refused.txt", std::nullopt},
      {"exec", {{"command", "touch made.txt"}}, true, "made.txt", ""},
      {"exec", {{"command", "touch never.txt"}}, false, "never.txt", std::nullopt},
      {"exec", {{"command", "ls -la"}}, std::nullopt, "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.args.dump());
    llm_->Push(toolStream({{c.tool, c.args}}));
    llm_->Push(kNoSkills);
    llm_->Push(TextStream("Сделано."));
    size_t before = app().EventCount();
    std::string id = send("Выполни notes/todo.md");
    size_t toolCall = awaitRun("chat:tool-call", id, before);
    EXPECT_EQ(app().Events()[toolCall].Payload.value("id", ""), "tc-1");
    EXPECT_EQ(app().Events()[toolCall].Payload.value("name", ""), c.tool);

    if (c.approve) {
      // The question is asked straight from the run, so it may overtake the bridged tool call.
      size_t confirm = await("chat:confirm", before);
      const json p = app().Events()[confirm].Payload;
      EXPECT_EQ(p.value("name", ""), c.tool);
      // The dialog shows the whole call the short label starts.
      EXPECT_EQ(p.value("formatted", "").rfind(app().Events()[toolCall].Payload.value("formatted", "-"), 0), 0u);
      call("ConfirmResponse", {*c.approve, "", p.value("id", "")});
    }
    size_t result = awaitRun("chat:tool-result", id, toolCall);
    const json r = app().Events()[result].Payload;
    const bool refused = c.approve == std::optional<bool>(false);
    EXPECT_EQ(r.value("isError", !refused), refused) << r.dump();
    if (refused) {
      EXPECT_EQ(r.value("content", ""), "rejected by user");
    }
    AppEvent end = awaitEnd(id);
    EXPECT_EQ(end.Name, "chat:done") << end.Payload.dump();
    waitIdle();

    for (size_t i = before; i < app().EventCount(); ++i) {
      if (!c.approve) {
        EXPECT_NE(app().Events()[i].Name, "chat:confirm") << "a read-only command was confirmed";
      }
    }
    if (!c.file.empty()) {
      std::string path = dir + "/" + c.file;
      EXPECT_EQ(stdfs::exists(path), c.content.has_value()) << path;
      if (c.content) {
        EXPECT_EQ(ReadAll(path), *c.content);
      }
    }
    // The model learns of a refusal in the tool message of its next request.
    std::string exchange = currentExchange(lastTurn());
    EXPECT_EQ(exchange.find("Action rejected by user") != std::string::npos, refused) << exchange;
  }
}

// A question reaches the front end as "chat:ask" and its answer comes back to the model as the
// tool result; an answer that is not JSON counts as skipped.
TEST_F(E2E, QuestionAnsweredThroughAskResponse) {
  writeConfig();
  start();
  call("CreateConversation");
  const json questions = {{{"text", "Какой формат?"}, {"options", {"md", "txt"}}, {"multiple", true}},
                          {{"text", "Как назвать файл?"}}};
  struct Case {
    std::string answer;
    std::string result;
  };
  const std::vector<Case> cases = {
      {R"({"answers":[{"selected":["md","txt"],"text":"оба"},{"text":"заметки"}]})", "Q1: md, txt + оба\nQ2: заметки"},
      {R"({"answers":[{"selected":["md"]},{"skipped":true}]})", "Q1: md\nQ2: (skipped)"},
      {R"({"skipped":true})", R"({"skipped": true})"},
      {"не json", R"({"skipped": true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    llm_->Push(toolStream({{"ask", {{"questions", questions}}}}));
    llm_->Push(kNoSkills);
    llm_->Push(TextStream("Понял."));
    size_t before = app().EventCount();
    std::string id = send("Создай notes/todo.md");
    size_t ask = await("chat:ask", before);
    // No options or multiple flag for the free-text question: they are left out, not empty.
    EXPECT_EQ(app().Events()[ask].Payload["questions"], questions);
    call("AskResponse", {c.answer});
    size_t result = awaitRun("chat:tool-result", id, ask);
    EXPECT_EQ(unstamped(app().Events()[result].Payload),
              (json{{"messageId", id}, {"id", "tc-1"}, {"name", "ask"}, {"content", c.result}, {"isError", false}}));
    EXPECT_EQ(awaitEnd(id).Name, "chat:done");
    waitIdle();
  }
}

// A sub-agent's reasoning, tool use and text reach the front end as progress of the call that
// started it, with only the fields each kind has; the next sub-agent's progress belongs to its own
// call.
TEST_F(E2E, SubAgentProgressIsRelayed) {
  writeConfig();
  start();
  notesProject();
  call("CreateConversation");
  llm_->Push(toolStream({{"subagent", {{"task", "Прочитай notes/todo.md"}, {"role", "explorer"}}},
                         {"subagent", {{"task", "Подведи итог по notes/todo.md"}}}}));
  llm_->Push(toolStream({{"read", {{"path", "notes/todo.md"}}}}, "Смотрю файл"));
  llm_->Push(TextStream("Итог: хлеб"));
  llm_->Push(TextStream("Второй итог"));
  llm_->Push(kNoSkills);
  llm_->Push(TextStream("Готово."));
  std::string id = send("Разберись с notes/todo.md");
  AppEvent end = awaitEnd(id);
  ASSERT_EQ(end.Name, "chat:done") << end.Payload.dump();

  auto events = runEvents(id);
  std::map<std::string, std::vector<json>> progress;  // by tool-call id
  std::vector<json> calls, results;
  int usages = 0;
  for (const auto& e : events) {
    if (e.Name == "chat:tool-call") calls.push_back(e.Payload);
    if (e.Name == "chat:tool-result") results.push_back(e.Payload);
    if (e.Name == "chat:usage") ++usages;
    if (e.Name == "chat:subagent") {
      json p = unstamped(e.Payload);
      p.erase("messageId");
      std::string callID = p.value("toolCallId", "");
      p.erase("toolCallId");
      progress[callID].push_back(p);
    }
  }
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].value("id", ""), "tc-1");
  EXPECT_EQ(calls[1].value("id", ""), "tc-2") << "the sub-agent's own tool call must not count";
  EXPECT_EQ(progress.size(), 2u);

  const auto& first = progress["tc-1"];
  ASSERT_GE(first.size(), 4u);
  EXPECT_EQ(first[0], (json{{"kind", "reasoning"}, {"content", "Смотрю файл"}}));
  EXPECT_EQ(first[1].value("kind", ""), "tool_call");
  EXPECT_EQ(first[1].value("toolName", ""), "read");
  EXPECT_FALSE(first[1].value("formatted", "").empty());
  EXPECT_FALSE(first[1].contains("content")) << first[1].dump();
  EXPECT_FALSE(first[1].contains("isError")) << first[1].dump();
  // The read tool numbers lines, so the file's text is looked for inside the result.
  json readResult = first[2];
  EXPECT_NE(readResult.value("content", "").find("купить хлеб"), std::string::npos) << readResult.dump();
  readResult.erase("content");
  EXPECT_EQ(readResult, (json{{"kind", "tool_result"}, {"toolName", "read"}}));
  auto text = [](const std::vector<json>& list, size_t from) {
    std::string out;
    for (size_t i = from; i < list.size(); ++i) {
      EXPECT_EQ(list[i].value("kind", ""), "delta") << list[i].dump();
      out += list[i].value("content", "");
    }
    return out;
  };
  EXPECT_EQ(text(first, 3), "Итог: хлеб");
  EXPECT_EQ(text(progress["tc-2"], 0), "Второй итог");

  // Usage of the parent's two requests and the sub-agents' three.
  EXPECT_EQ(usages, 5);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(
      results[0],
      (json{{"messageId", id}, {"id", "tc-1"}, {"name", "subagent"}, {"content", "Итог: хлеб"}, {"isError", false}}));
  EXPECT_EQ(results[1].value("content", ""), "Второй итог");
}

// A tool of a real MCP server, connected at start-up from mcp.json, offered to the model and run
// after the user's confirmation (its name has no read-only prefix).
TEST_F(E2E, ModelCallsAnMCPTool) {
  const std::string peer =
      std::string(ORVEX_MCP_PEER_DIR) + "/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
  ASSERT_TRUE(stdfs::exists(peer)) << "MCP test peer missing: run scripts/setup (npm ci in tests/mcp/peer)";
  home_.Write(".orvex/mcp.json",
              json{{"mcpServers", {{"everything", {{"command", "node"}, {"args", {peer, "stdio"}}}}}}}.dump(2));
  writeConfig();
  start();

  // Connected before the stream was open (no event seen then) or announced afterwards.
  auto connected = [&] {
    json list = call("GetMCPConnections");
    for (const auto& c : list.is_array() ? list : json::array()) {
      if (c.value("name", "") == "everything" && c.value("connected", false)) return c;
    }
    return json();
  };
  json conn = connected();
  if (conn.is_null()) {
    await([](const AppEvent& e) { return e.Name == "mcp:connected" && e.Payload == "everything"; }, "mcp:connected");
    conn = connected();
  }
  ASSERT_FALSE(conn.is_null());
  EXPECT_GE(conn.value("toolCount", 0), 5) << conn.dump();

  call("CreateConversation");
  llm_->Push(toolStream({{"echo", {{"message", "привет"}}}}));
  llm_->Push(kNoSkills);
  llm_->Push(TextStream("Сервер ответил."));
  std::string id = send("Проверь notes/todo.md");
  size_t confirm = await("chat:confirm");
  EXPECT_EQ(app().Events()[confirm].Payload.value("name", ""), "echo");
  call("ConfirmResponse", {true});
  size_t result = awaitRun("chat:tool-result", id, confirm);
  EXPECT_EQ(
      unstamped(app().Events()[result].Payload),
      (json{{"messageId", id}, {"id", "tc-1"}, {"name", "echo"}, {"content", "Echo: привет"}, {"isError", false}}));
  EXPECT_EQ(awaitEnd(id).Name, "chat:done");

  auto requests = chatRequests();
  ASSERT_FALSE(requests.empty());
  bool offered = false;
  for (const auto& t : requests.front().value("tools", json::array())) {
    offered = offered || t.value("function", json::object()).value("name", "") == "echo";
  }
  EXPECT_TRUE(offered) << "the MCP tool was not among the tools sent to the model";
  EXPECT_NE(lastTurn().dump().find("Echo: привет"), std::string::npos);
}

// A conversation continues after a restart with what its snapshot kept: the memory block of the
// first request, the plan and the task context, all back in the model's context.
TEST_F(E2E, ConversationContinuesAfterRestart) {
  writeConfig();
  start();
  std::string project = notesProject();
  std::string chat = call("CreateConversation").get<std::string>();
  const json steps = {{{"id", "1"}, {"description", "Прочитать заметки"}, {"status", "in_progress"}},
                      {{"id", "2"}, {"description", "Ответить"}, {"status", "pending"}}};
  llm_->Push(toolStream({{"plan", {{"goal", "Разобрать заметки"}, {"steps", steps}, {"notes", "только чтение"}}},
                         {"read", {{"path", "notes/todo.md"}}}}));
  llm_->Push(kNoSkills);
  llm_->Push(TextStream("Прочитал."));
  const std::string request = "Открой notes/todo.md";
  std::string id = send(request);
  size_t plan = awaitRun("chat:plan", id);
  EXPECT_EQ(unstamped(app().Events()[plan].Payload),
            (json{{"messageId", id}, {"goal", "Разобрать заметки"}, {"steps", steps}, {"notes", "только чтение"}}));
  size_t second = awaitRun("chat:tool-call", id, awaitRun("chat:tool-call", id) + 1);
  EXPECT_EQ(app().Events()[second].Payload.value("id", ""), "tc-2");
  ASSERT_EQ(awaitEnd(id).Name, "chat:done");
  waitIdle();
  EXPECT_NE(systemText(chatRequests().front()).find("[FIRST TURN]"), std::string::npos)
      << "a new conversation's first request is its first turn";
  // The transcript is the back end's: the run saved it, with no page connected.
  json snap = snapshot(project, chat);
  const json messages = snap["messages"];
  EXPECT_EQ(shown(messages), (std::vector<std::string>{"user: " + request, "assistant: Прочитал."}));
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1]["toolCalls"].size(), 2u) << messages.dump();
  EXPECT_EQ(messages[1]["toolCalls"][1].value("status", ""), "done");
  EXPECT_EQ(call("GetConversationState", {chat})["messages"], messages);
  EXPECT_EQ(queries(snap), std::vector<std::string>{request});
  EXPECT_EQ(snap["plan"].value("goal", ""), "Разобрать заметки") << snap["plan"].dump();
  EXPECT_EQ(snap["plan"].value("notes", ""), "только чтение");
  ASSERT_EQ(snap["plan"]["steps"].size(), 2u) << snap["plan"].dump();
  EXPECT_EQ(snap["plan"]["steps"][1].value("description", ""), "Ответить");
  EXPECT_EQ(snap["task_context"].value("task", ""), request);
  EXPECT_EQ(snap["task_context"]["files_read"], json({"notes/todo.md"}));
  EXPECT_EQ(snap["task_context"]["last_actions"], json({"plan", "read notes/todo.md"}));

  const std::string blocks = call("DumpBlocks").get<std::string>();
  const std::string workMem = call("DumpWorkingMemory").get<std::string>();
  for (const char* part : {"Разобрать заметки", "Ответить", "только чтение", "notes/todo.md"}) {
    EXPECT_NE(workMem.find(part), std::string::npos) << part << " missing before the restart:\n" << workMem;
  }

  restart();
  EXPECT_EQ(call("GetConversationState", {chat})["messages"], messages);
  EXPECT_EQ(call("GetActiveProject").value("id", ""), project);
  call("SwitchConversation", {chat});
  EXPECT_EQ(call("DumpBlocks").get<std::string>(), blocks);
  const std::string restored = call("DumpWorkingMemory").get<std::string>();
  for (const char* part : {"Разобрать заметки", "Ответить", "только чтение", "notes/todo.md"}) {
    EXPECT_NE(restored.find(part), std::string::npos) << part << " lost in the restart:\n" << restored;
  }

  // The next request carries the earlier exchange and the plan, and is no first turn.
  llm_->Push(TextStream("Дальше шаг 2."));
  std::string next = send("Что дальше в notes/todo.md");
  ASSERT_EQ(awaitEnd(next).Name, "chat:done");
  json turn = lastTurn();
  const std::string body = turn.dump();
  EXPECT_NE(body.find(json(request).dump()), std::string::npos) << "the first request is not in the context";
  EXPECT_NE(body.find("Разобрать заметки"), std::string::npos) << "the plan is not in the system prompt";
  EXPECT_EQ(systemText(turn).find("[FIRST TURN]"), std::string::npos) << "a continued conversation is no first turn";
  waitIdle();
  EXPECT_EQ(queries(snapshot(project, chat)), (std::vector<std::string>{request, "Что дальше в notes/todo.md"}));
  EXPECT_EQ(shown(call("GetConversationState", {chat})["messages"]),
            (std::vector<std::string>{"user: " + request, "assistant: Прочитал.", "user: Что дальше в notes/todo.md",
                                      "assistant: Дальше шаг 2."}));
}

// How a request can end badly, and what the front end then sees.
struct Interruption {
  std::string Name;
  json Reply;
  // Done once the first piece of the answer has arrived; none: nothing to do.
  void (*Act)(E2E& t);
  std::string End;        // "chat:done" or "chat:error"
  std::string ErrorPart;  // in the error text
};

void PrintTo(const Interruption& c, std::ostream* os) { *os << c.Name; }

const json kHanging = {{"type", "stream"}, {"events", {{{"content", "Начало "}}}}, {"hang_after", 1}};

class Interrupted : public E2E, public ::testing::WithParamInterface<Interruption> {};

// A request that ends badly leaves the conversation as the last completed saves left it: both
// exchanges as far as they went, the earlier block and the block of the failed request, after a
// restart too.
TEST_P(Interrupted, LosesNothingSaved) {
  const Interruption& c = GetParam();
  writeConfig();
  start();
  std::string chat = call("CreateConversation").get<std::string>();
  llm_->Push(TextStream("Первый ответ."));
  ASSERT_EQ(runToEnd("Открой notes/todo.md").Name, "chat:done");

  llm_->Push(c.Reply);
  std::string id = send("Дополни notes/todo.md");
  if (c.Act) {
    awaitRun("chat:token", id);
    c.Act(*this);
  }
  AppEvent end = awaitEnd(id);
  ASSERT_EQ(end.Name, c.End) << end.Payload.dump();
  if (end.Name == "chat:done") {
    EXPECT_EQ(unstamped(end.Payload),
              (json{{"messageId", id}, {"content", ""}, {"wrapUp", false}, {"hasPendingWork", false}}));
  } else {
    EXPECT_FALSE(end.Payload.contains("code")) << end.Payload.dump();
    EXPECT_NE(end.Payload.value("error", "").find(c.ErrorPart), std::string::npos) << end.Payload.dump();
  }
  waitIdle();
  json snap = snapshot("default", chat);
  const json messages = snap["messages"];
  auto texts = shown(messages);
  ASSERT_EQ(texts.size(), 4u) << messages.dump();
  EXPECT_EQ(texts[2], "user: Дополни notes/todo.md");
  // What arrived of the answer stays; an answer with nothing in it shows the error.
  const std::string answer = messages[3].value("text", "");
  EXPECT_TRUE(answer == "Начало " || answer.rfind("Ошибка: ", 0) == 0) << answer;
  EXPECT_EQ(messages[3].value("streaming", true), false);
  EXPECT_EQ(call("GetConversationState", {chat})["messages"], messages);

  const std::vector<std::string> both = {"Открой notes/todo.md", "Дополни notes/todo.md"};
  EXPECT_EQ(queries(snap), both);
  restart();
  EXPECT_EQ(call("GetConversationState", {chat})["messages"], messages);
  call("SwitchConversation", {chat});
  json blocks = json::parse(call("DumpBlocks").get<std::string>(), nullptr, false);
  EXPECT_TRUE(blocks.is_array() && blocks.size() == 2) << blocks.dump();
}

INSTANTIATE_TEST_SUITE_P(
    E2E, Interrupted,
    ::testing::Values(Interruption{"Stopped", kHanging, [](E2E& t) { t.call("StopAgent"); }, "chat:done", ""},
                      Interruption{
                          "ServiceAnswers500",
                          testing::ErrorReply(500, R"({"error":{"message":"mock exploded","type":"server_error"}})"),
                          nullptr, "chat:error", "mock exploded"},
                      Interruption{"StreamCut",
                                   {{"type", "stream"}, {"events", {{{"content", "Начало "}}}}, {"cut_after", 1}},
                                   nullptr,
                                   "chat:error",
                                   ""},
                      Interruption{"ServiceCrashed", kHanging, [](E2E& t) { t.llm_.reset(); }, "chat:error", ""}),
    [](const ::testing::TestParamInfo<Interruption>& info) { return info.param.Name; });

// What a run is doing when the program is told to stop.
struct BusyRun {
  std::string Name;
  json Reply;
  std::string Sign;  // the event that shows it is there
};

void PrintTo(const BusyRun& c, std::ostream* os) { *os << c.Name; }

class Sigterm : public E2E, public ::testing::WithParamInterface<BusyRun> {};

// SIGTERM in the middle of a run: the program stops the run, saves it and the usage, and exits 0.
TEST_P(Sigterm, DuringARunSavesAndExitsCleanly) {
  const BusyRun& c = GetParam();
  writeConfig();
  start();
  std::string project = notesProject();
  std::string chat = call("CreateConversation").get<std::string>();
  llm_->Push(TextStream("Первый ответ."));
  ASSERT_EQ(runToEnd("Открой notes/todo.md").Name, "chat:done");

  llm_->Push(c.Reply);
  size_t before = app().EventCount();
  send("Дополни notes/todo.md");
  await(c.Sign, before);
  EXPECT_EQ(callError("SendMessage", {"Ещё notes/todo.md"}), "agent is already running");
  EXPECT_EQ(app().Stop(), 0) << app().StderrTail();

  json snap = snapshot(project, chat);
  auto texts = shown(snap["messages"]);
  ASSERT_EQ(texts.size(), 4u) << snap["messages"].dump();
  EXPECT_EQ(texts[1], "assistant: Первый ответ.");
  EXPECT_EQ(texts[2], "user: Дополни notes/todo.md");
  EXPECT_EQ(snap["messages"][3].value("streaming", true), false) << "the stopped answer was saved unfinished";
  EXPECT_EQ(queries(snap), (std::vector<std::string>{"Открой notes/todo.md", "Дополни notes/todo.md"}))
      << "the stopped run was not saved before the exit";
  json usage = json::parse(ReadAll(home_ / ".orvex/usage.json"), nullptr, false);
  EXPECT_TRUE(usage.is_object() && !usage.value("minute_buckets", json::array()).empty()) << usage.dump();

  start();
  // The call the run was waiting on is shown as interrupted now; the texts are those stored.
  EXPECT_EQ(shown(call("GetConversationState", {chat})["messages"]), texts);
  json top = call("GetUsageTop", {"24h", "provider_model", 0});
  ASSERT_TRUE(top.is_array() && !top.empty()) << top.dump();
  EXPECT_GE(top[0].value("total", 0), 13) << "the first run's usage was not kept";
}

INSTANTIATE_TEST_SUITE_P(
    E2E, Sigterm,
    ::testing::Values(
        BusyRun{"Streaming", kHanging, "chat:token"},
        BusyRun{"AwaitingConfirmation", toolStream({{"write", {{"path", "x.txt"}, {"content", "x"}}}}), "chat:confirm"},
        BusyRun{"AwaitingAnswer", toolStream({{"ask", {{"questions", {{{"text", "Имя?"}}}}}}}), "chat:ask"}),
    [](const ::testing::TestParamInfo<BusyRun>& info) { return info.param.Name; });

// Where SIGKILL finds a run, and what must be on disk then.
struct KillPoint {
  std::string Name;
  std::vector<json> Replies;  // what the service answers the second request with
  std::string Sign;           // the event after which the program is killed
  int WaitMs;                 // and how long after it
  bool AllKept;               // the whole exchange is stored (else: at least the user's message)
};

void PrintTo(const KillPoint& c, std::ostream* os) { *os << c.Name; }

class Sigkill : public E2E, public ::testing::WithParamInterface<KillPoint> {};

// A stream of 40 pieces, 75 ms apart: three seconds of text.
json slowStream() {
  json events = json::array();
  for (int i = 0; i < 40; ++i) events.push_back({{"content", "слово" + std::to_string(i) + " "}});
  return {{"type", "stream"}, {"events", events}, {"delay_ms", 75}};
}

// SIGKILL wherever the run is: the user's message is always on disk, the file is whole, an answer
// cut mid-stream lost at most about its last second, and after "chat:done" everything is kept.
TEST_P(Sigkill, KeepsWhatWasSaid) {
  const KillPoint& c = GetParam();
  writeConfig();
  start();
  std::string chat = call("CreateConversation").get<std::string>();
  llm_->Push(TextStream("Первый ответ."));
  ASSERT_EQ(runToEnd("Открой notes/todo.md").Name, "chat:done");

  for (const auto& r : c.Replies) llm_->Push(r);
  std::string id = send("Дополни notes/todo.md");
  awaitRun(c.Sign, id);
  std::this_thread::sleep_for(std::chrono::milliseconds(c.WaitMs));
  std::string streamed;
  for (const auto& e : app().Events()) {
    if (e.Name == "chat:token" && e.Payload.value("messageId", "") == id) streamed += e.Payload.value("token", "");
  }
  app().Kill();

  json snap = snapshot("default", chat);
  auto texts = shown(snap["messages"]);
  ASSERT_GE(texts.size(), 3u) << snap["messages"].dump();
  EXPECT_EQ(texts[0], "user: Открой notes/todo.md");
  EXPECT_EQ(texts[1], "assistant: Первый ответ.");
  EXPECT_EQ(texts[2], "user: Дополни notes/todo.md");
  if (c.AllKept) {
    ASSERT_EQ(texts.size(), 4u);
    EXPECT_EQ(texts[3], "assistant: Второй ответ.");
    EXPECT_EQ(queries(snap), (std::vector<std::string>{"Открой notes/todo.md", "Дополни notes/todo.md"}));
  }
  if (c.Sign == "chat:token" && texts.size() == 4) {
    // Saved at most once a second while text streams: what is stored is a start of what was
    // shown, short of it by no more than about a second of pieces (13 at 75 ms, and some slack).
    const std::string kept = snap["messages"][3].value("text", "");
    std::string whole;
    for (const auto& e : c.Replies[0]["events"]) whole += e.value("content", "");
    EXPECT_EQ(whole.rfind(kept, 0), 0u) << kept;
    const auto pieces = [](const std::string& t) { return std::count(t.begin(), t.end(), ' '); };
    EXPECT_LE(pieces(streamed) - pieces(kept), 20) << kept << " | " << streamed;
  }

  start();
  call("SwitchConversation", {chat});
  json state = call("GetConversationState", {chat});
  EXPECT_EQ(shown(state["messages"]), texts);
  EXPECT_FALSE(state.value("running", true));
  for (const auto& m : state["messages"]) EXPECT_FALSE(m.value("streaming", false)) << m.dump();
  // And it goes on.
  llm_->Push(TextStream("Третий ответ."));
  EXPECT_EQ(runToEnd("Продолжи notes/todo.md").Name, "chat:done");
}

// A plan call: a tool every conversation has, with or without a project.
json planCall() {
  const json step = {{"id", "1"}, {"description", "Дописать"}, {"status", "in_progress"}};
  return toolStream({{"plan", {{"goal", "Дописать"}, {"steps", json::array({step})}}}});
}

INSTANTIATE_TEST_SUITE_P(E2E, Sigkill,
                         ::testing::Values(KillPoint{"MidStream", {slowStream()}, "chat:token", 1500, false},
                                           KillPoint{"AfterToolResult",
                                                     {planCall(), kNoSkills, TextStream("Второй ответ.")},
                                                     "chat:tool-result",
                                                     0,
                                                     false},
                                           KillPoint{"AfterDone", {TextStream("Второй ответ.")}, "chat:done", 0, true}),
                         [](const ::testing::TestParamInfo<KillPoint>& info) { return info.param.Name; });

}  // namespace
}  // namespace orvex::e2e
