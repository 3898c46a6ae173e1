/*
 * Exercises the OpenAI-compatible chat client over loopback HTTP against a scripted mock service.
 * A typical test queues replies on the mock, builds a client on the mock's base URL, makes a call
 * and then checks two sides: the result or error that came back, and the requests the mock
 * recorded. Queued replies are consumed in order, so the pushes have to match the sequence of
 * calls. basicParams supplies the shared conversation, Deltas collects streamed pieces, and the
 * wire helpers build raw event streams in which the split between pieces matters.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "agent/metering/metering.h"
#include "core/log.h"
#include "provider/openai/client.h"
#include "support/mock_llm.h"

namespace orvex::openai {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using provider::APIError;
using provider::ChatDelta;
using provider::ChatParams;
using provider::ContextOverflowError;
using provider::RetriableError;
using testing::MockLLM;

// Tests search error texts and captured logs for this value, so it has to be a string that could
// not turn up there by chance.
const std::string kKey = "sk-secret-test-key-1234";

// One request that touches each part of the encoder: a system prompt, a user turn, an assistant
// turn with reasoning and two tool calls, a tool result and a tool schema. The blanks around the
// two argument strings are deliberate: "  null " must go out as {} and the other one must lose its
// trailing blank. TopK is set so that a test can show it is left out of the body. Changing a value
// here breaks the exact body checks in the streaming test.
ChatParams basicParams() {
  ChatParams p;
  p.Model = "gpt-test";
  p.System = "You are terse.";
  p.Messages = {{"user", "list files", "", {}, ""},
                {"assistant", "", "thinking it over", {{"c0", "list", "  null "}, {"c9", "read", "{\"path\": \"a\"} "}}, ""},
                {"tool", "a.txt", "", {}, "c0"}};
  p.Tools = {{"list", "List files", R"({"type":"object","properties":{"path":{"type":"string"}}})"}};
  p.MaxTokens = 512;
  p.Temperature = 0.5;
  p.TopK = 40;
  p.EnableThinking = true;
  return p;
}

// Records the pieces a stream reports, in arrival order. The callback holds a pointer to this
// object, so the object must stay in place and outlive the call that uses the callback.
struct Deltas {
  std::vector<ChatDelta> got;
  provider::StreamCallback cb() {
    return [this](const ChatDelta& d) { got.push_back(d); };
  }
};

// One streamed request against a mock that sends reply; the pieces the callback saw go to d.
Result<provider::ChatResponse> streamReply(const json& reply, Deltas& d) {
  // The mock lives just for this call, which is enough because the response is returned by value.
  // It is declared before the client so that it is destroyed after it.
  MockLLM mock;
  mock.Push(reply);
  Client client(mock.BaseURL(), {WithAPIKey(kKey)});
  return client.ChatStream(Context::Background(), basicParams(), d.cb());
}

// Follows one streamed answer from the events to the assembled response, then checks the request
// that caused it. The first tool call arrives in two fragments with the same index; the second
// fragment has no id or name, so the index alone ties them together, and "{\"pa" plus
// "th\":\".\"}" gives {"path":"."}.
TEST(OpenAIClient, StreamsTextReasoningToolCallsAndUsage) {
  MockLLM mock;
  mock.Push({{"type", "stream"},
             {"events",
              {{{"reasoning_content", "Need files. "}},
               {{"content", "Let me look"}},
               {{"tool_calls", {{{"index", 0}, {"id", "call_1"}, {"name", "list"}, {"arguments", "{\"pa"}}}}},
               {{"tool_calls", {{{"index", 0}, {"arguments", "th\":\".\"}"}}}}},
               {{"tool_calls", {{{"index", 1}, {"id", "call_2"}, {"name", "read"}, {"arguments", "{}"}}}}},
               {{"finish_reason", "tool_calls"}},
               {{"usage", {{"prompt_tokens", 30}, {"completion_tokens", 12}, {"total_tokens", 42}}}}}}});
  // The content-type given here competes with the one the client sets itself, which is how the
  // test sees which of the two is sent.
  Client client(mock.BaseURL(), {WithAPIKey(kKey), WithExtraHeaders({{"x-team", "core"}, {"content-type", "application/json; charset=utf-8"}})});
  Deltas d;
  auto r = client.ChatStream(Context::Background(), basicParams(), d.cb());
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Content, "Let me look");
  EXPECT_EQ(r->Reasoning, "Need files. ");
  EXPECT_EQ(r->StopReason, "tool_calls");
  // The fields of Usage run total, prompt, completion, so 42 comes first although the event names
  // it last.
  EXPECT_EQ(r->Usage, (provider::Usage{42, 30, 12}));
  ASSERT_EQ(r->ToolCalls.size(), 2u);
  EXPECT_EQ(r->ToolCalls[0], (provider::ToolCall{"call_1", "list", "{\"path\":\".\"}"}));
  EXPECT_EQ(r->ToolCalls[1], (provider::ToolCall{"call_2", "read", "{}"}));
  // Seven events give two callback pieces: the reasoning and the text. Tool call fragments, the
  // finish reason and the usage show up in the returned response but are not reported as pieces.
  ASSERT_EQ(d.got.size(), 2u);
  EXPECT_TRUE(d.got[0].IsReasoning);
  EXPECT_EQ(d.got[1].Content, "Let me look");

  auto reqs = mock.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/v1/chat/completions");
  // Compared without printing: the key stays out of test output even when this fails.
  EXPECT_TRUE(reqs[0].headers["authorization"] == "Bearer " + kKey) << "Authorization is not the bearer key";
  EXPECT_EQ(reqs[0].headers["x-team"], "core");
  EXPECT_EQ(reqs[0].headers["content-type"], "application/json; charset=utf-8");  // extra headers win

  // The body: compact, keys in wire order, optional fields only when set, TopK never sent.
  const std::string& body = reqs[0].body;
  EXPECT_EQ(body.find('\n'), std::string::npos);
  // ordered_json keeps the keys as they stand in the text. Plain json would sort them, and the
  // order check below would then say nothing about the wire.
  auto j = ordered_json::parse(body);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"model", "tools", "stream", "messages", "max_tokens", "temperature",
                                            "enable_thinking", "stream_options"}));
  EXPECT_EQ(j["stream_options"], ordered_json({{"include_usage", true}}));
  EXPECT_EQ(j["tools"][0]["function"]["parameters"]["type"], "object");
  const auto& msgs = j["messages"];
  // The system prompt becomes a message of its own in front of the three given ones, so index 2 is
  // the assistant turn and index 3 the tool result.
  ASSERT_EQ(msgs.size(), 4u);
  EXPECT_EQ(msgs[0], ordered_json({{"role", "system"}, {"content", "You are terse."}}));
  EXPECT_EQ(msgs[2]["reasoning_content"], "thinking it over");
  EXPECT_FALSE(msgs[2].contains("reasoning"));
  EXPECT_EQ(msgs[2]["tool_calls"][0]["function"]["arguments"], "{}");  // null arguments
  // The outer blank is gone but the one after the colon is still there: valid arguments are
  // trimmed, not parsed and written out again.
  EXPECT_EQ(msgs[2]["tool_calls"][1]["function"]["arguments"], "{\"path\": \"a\"}");
  EXPECT_EQ(msgs[2]["tool_calls"][1]["type"], "function");
  EXPECT_EQ(msgs[3]["tool_call_id"], "c0");
}

// Calls the request builder directly, without a server. Empty text, a literal null, JSON cut off
// in the middle and plain words all have to become {}, so that the arguments sent are a JSON
// object even when the model's own output was not.
TEST(OpenAIClient, ArgumentsThatAreNotJSONAreSentAsEmptyObject) {
  for (std::string args : {"", "null", "{\"cmd\": \"ls", "not json"}) {
    ChatParams p;
    p.Messages = {{"assistant", "", "", {{"c", "exec", args}}, ""}};
    auto j = BuildChatRequest(p, false);
    EXPECT_EQ(j["messages"][0]["tool_calls"][0]["function"]["arguments"], "{}") << args;
  }
}

// Three queued replies answer three calls in turn. In the first there is no reasoning field, so
// the think block is taken out of the content and becomes the reasoning. In the second the service
// filled the field itself, so the content keeps its tags untouched. The third carries a tool call
// and no content.
TEST(OpenAIClient, PlainChatSplitsThinkBlocksOnlyWithoutReasoningField) {
  MockLLM mock;
  mock.Push({{"type", "chat"}, {"content", "<think>plan</think>Answer"}, {"usage", {{"prompt_tokens", 5}, {"completion_tokens", 2}}}});
  mock.Push({{"type", "chat"}, {"content", "<think>kept</think>Answer"}, {"reasoning_content", "field"}});
  mock.Push({{"type", "chat"}, {"tool_calls", {{{"id", "c1"}, {"name", "read"}, {"arguments", "{\"path\":\"x\"}"}}}}, {"finish_reason", "tool_calls"}});
  Client client(mock.BaseURL(), {WithAPIKey(kKey)});
  auto a = client.Chat(Context::Background(), basicParams());
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(a->Content, "Answer");
  EXPECT_EQ(a->Reasoning, "plan");
  EXPECT_EQ(a->Usage.PromptTokens, 5);
  auto b = client.Chat(Context::Background(), basicParams());
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Content, "<think>kept</think>Answer");
  EXPECT_EQ(b->Reasoning, "field");
  auto c = client.Chat(Context::Background(), basicParams());
  ASSERT_TRUE(c);
  ASSERT_EQ(c->ToolCalls.size(), 1u);
  EXPECT_EQ(c->ToolCalls[0].Arguments, "{\"path\":\"x\"}");
  EXPECT_EQ(c->StopReason, "tool_calls");

  // The plain request is compact like the streamed one and has no stream fields.
  auto body = mock.Requests()[0].body;
  EXPECT_EQ(body.find_first_of("\n\t"), std::string::npos);
  // rfind with position 0 can match at the start alone, which makes it a prefix test; the same
  // idiom is used for error texts further down.
  EXPECT_EQ(body.rfind("{\"model\":\"gpt-test\",", 0), 0u) << body;
  // One search covers both "stream" and "stream_options". It works because nothing in basicParams
  // contains that word.
  EXPECT_EQ(body.find("stream"), std::string::npos);
}

// Runs each failing reply through a fresh mock and client and checks which error type comes out
// and with what text. HTML bodies and an empty 401 give a fixed message by status, while a JSON
// error gives the service's own message. The overflow row has its numbers read out of the message:
// 8192 - 9000 leaves -808 available. Failures in a 200 answer, such as an empty body, no choices
// or a cut stream, are plain errors and not APIError.
TEST(OpenAIClient, FailedAnswersBecomeClassifiedErrors) {
  enum Kind { kAPI, kRetriable, kOverflow, kPlain };
  struct Case {
    const char* name;
    json reply;
    bool stream;
    Kind kind;
    std::string text;  // error text, or its prefix for plain errors
  } cases[] = {
      {"html 500", testing::ErrorReply(500, "<html><h1>Internal Server Error</h1></html>", "text/html"), true, kAPI,
       "Внутренняя ошибка сервера провайдера"},
      {"html 429", testing::ErrorReply(429, "<html>slow down</html>", "text/html"), true, kRetriable,
       "Превышен лимит запросов"},
      {"json 503", testing::ErrorReply(503, R"({"error":{"message":"overloaded"}})"), false, kRetriable, "overloaded"},
      {"overflow", testing::ErrorReply(400, R"({"error":{"message":"maximum context length is 8192 tokens, request has 9000 input tokens"}})"),
       true, kOverflow, "context overflow: 9000 input tokens, context limit 8192, available -808"},
      {"401 empty", testing::ErrorReply(401, ""), false, kAPI, "Неверный API-ключ"},
      {"empty 200 body", json{{"type", "raw"}, {"status", 200}, {"body", ""}}, false, kPlain, "unmarshal response: "},
      {"html 200 body", json{{"type", "raw"}, {"status", 200}, {"content_type", "text/html"}, {"body", "<html></html>"}}, false,
       kPlain, "unmarshal response: "},
      {"no choices", json{{"type", "raw"}, {"status", 200}, {"body", R"({"choices":[]})"}}, false, kPlain,
       "empty choices in response"},
      {"cut stream", json{{"type", "stream"}, {"events", {{{"content", "par"}}, {{"content", "tial"}}}}, {"cut_after", 1}}, true,
       kPlain, "read sse stream: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MockLLM mock;
    mock.Push(c.reply);
    Client client(mock.BaseURL(), {WithAPIKey(kKey)});
    // The flag picks the entry point, since the streaming and the plain call read the same kind of
    // failure along different paths. A null callback is allowed for a stream.
    auto r = c.stream ? client.ChatStream(Context::Background(), basicParams(), nullptr)
                      : client.Chat(Context::Background(), basicParams());
    ASSERT_FALSE(r);
    const Error& e = r.error();
    // Checked for each row before the kinds part ways, so that no error form may carry the key.
    EXPECT_EQ(e.Text().find(kKey), std::string::npos);
    switch (c.kind) {
      case kAPI: EXPECT_NE(As<APIError>(e), nullptr); break;
      case kRetriable: EXPECT_NE(As<RetriableError>(e), nullptr); break;
      case kOverflow: EXPECT_NE(As<ContextOverflowError>(e), nullptr); break;
      case kPlain:
        EXPECT_EQ(As<APIError>(e), nullptr);
        EXPECT_EQ(e.Text().rfind(c.text, 0), 0u) << e.Text();
        // Plain errors end in a parser's or transport's own words, so a prefix has been compared
        // already; continue skips the exact comparison that follows the switch.
        continue;
    }
    EXPECT_EQ(e.Text(), c.text);
  }
}

// A stream cut after the service reported its counts still cost them: the metered client records
// the failed request with them; one cut before any counts records nothing to bill.
TEST(OpenAIClient, AStreamCutAfterItsCountsIsMeteredWithThem) {
  // Sent as the middle one of three events, so the cut position decides whether the client has
  // seen it. With cut_after 2 the text and the counts arrive and {10, 7, 3} must be metered; with
  // cut_after 1 just the text arrives.
  const json usage = {{"usage", {{"prompt_tokens", 7}, {"completion_tokens", 3}, {"total_tokens", 10}}}};
  struct Case {
    const char* name;
    size_t cutAfter;
    provider::Usage want;
  } cases[] = {
      {"after the counts", 2, provider::Usage{10, 7, 3}},
      {"before them", 1, provider::Usage{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MockLLM mock;
    mock.Push({{"type", "stream"},
               {"events", {{{"content", "par"}}, usage, {{"content", "tial"}}}},
               {"cut_after", c.cutAfter}});
    std::vector<metering::Request> seen;
    // The meter wraps the client and reports through this callback. The call fails in both rows,
    // so what is tested is whether the counts survive the error on their way to the meter.
    auto client = metering::Meter(std::make_shared<Client>(mock.BaseURL()), "openai",
                                  [&](const metering::Request& r) { seen.push_back(r); });
    auto r = client->ChatStream(Context::Background(), basicParams(), nullptr);
    EXPECT_FALSE(r);
    // An assertion, so that the element access below is reached with the expected number of
    // records.
    ASSERT_EQ(seen.size(), c.want == provider::Usage{} ? 0u : 1u);
    if (!seen.empty()) {
      EXPECT_EQ(seen[0].Usage, c.want);
    }
  }
}

// A stream without the closing [DONE] marker still yields its text, and an event stream with an
// empty body is a success with empty content. Contrast the cut stream among the failed answers,
// which has to be an error.
TEST(OpenAIClient, StreamsThatEndEarlyOrEmptyAreTolerated) {
  MockLLM mock;
  mock.Push({{"type", "stream"}, {"events", {{{"content", "no done marker"}}}}, {"done", false}});
  mock.Push({{"type", "raw"}, {"status", 200}, {"content_type", "text/event-stream"}, {"body", ""}});
  Client client(mock.BaseURL());
  auto a = client.ChatStream(Context::Background(), basicParams(), nullptr);
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(a->Content, "no done marker");
  auto b = client.ChatStream(Context::Background(), basicParams(), nullptr);
  ASSERT_TRUE(b) << b.error().Text();
  EXPECT_EQ(b->Content, "");
  EXPECT_EQ(mock.Requests()[0].headers.count("authorization"), 0u);  // no key, no header
}

// Streams as real servers write them, through the client over loopback.
namespace wire {

// A chunk carrying the given delta, as the JSON text after "data:".
std::string Chunk(const json& delta, const json& finish = nullptr) {
  return json{{"object", "chat.completion.chunk"}, {"choices", json::array({{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}})}}
      .dump();
}

// A 200 event stream sent in the given pieces, exactly as written.
json Body(std::vector<std::string> pieces) {
  return {{"type", "raw"}, {"status", 200}, {"content_type", "text/event-stream"}, {"pieces", std::move(pieces)}};
}

}  // namespace wire

// Each row is a legal way to write an event stream, and most of them must come out as the same "Hi
// there". In the first row a further chunk follows [DONE] and must be ignored, or the text would
// end in a second "Hi". In the multi-line row the data lines are joined before parsing: three
// fragments make one JSON object. The byte order mark is written as two adjacent literals because
// "\xBFda" would be read as one long hex escape.
TEST(OpenAIClient, StreamsAsServersWriteThem) {
  const std::string hi = wire::Chunk({{"role", "assistant"}, {"content", "Hi"}});
  const std::string there = wire::Chunk({{"content", " there"}}, "stop");
  // More than 64 KiB of arguments in a single event, so the line has to be collected over many
  // reads and still come back unchanged.
  const std::string bigArgs = json{{"path", "big.txt"}, {"content", std::string(70000, 'q')}}.dump();
  json call = {{"index", 0}, {"id", "w1"}, {"name", "write"}, {"arguments", bigArgs}};
  // json::array is spelled out because a brace list with a single json element may be taken as a
  // copy of that element instead of an array.
  json bigCall = {{"type", "stream"}, {"events", json::array({{{"tool_calls", json::array({call})}, {"finish_reason", "tool_calls"}}})}};
  // The defaults describe the common row: no reasoning, no calls, stop reason "stop" and zero
  // usage. The row with a whole completion overrides them. There the reasoning is "rt", the
  // field's "r" followed by the think block's "t", so this path splits the block even though the
  // field is present. Its total of 13 is 9 + 4.
  struct Row {
    const char* name;
    json reply;
    std::string content;  // returned, and reported through the callback
    std::string reasoning = "";
    std::vector<provider::ToolCall> calls = {};
    std::string stop = "stop";
    provider::Usage usage = {};
  } rows[] = {
      {"data without the blank", wire::Body({"data:" + hi + "\n\n", "data:" + there + "\n\ndata:[DONE]\n\ndata:" + hi + "\n\n"}),
       "Hi there"},
      {"byte order mark, split", wire::Body({"\xEF\xBB", "\xBF" "data: " + hi + "\n\ndata: " + there + "\n\n"}), "Hi there"},
      {"comments and other fields", wire::Body({": keep-alive\n\n", "event: message\nid: 1\nretry: 500\ndata: " + hi + "\n\n",
                                                ": ping\n\nevent: message\nid: 2\ndata: " + there + "\n\n"}),
       "Hi there"},
      {"CRLF split between pieces", wire::Body({"data: " + hi + "\r", "\n\r", "\ndata: " + there + "\r\n\r\n"}), "Hi there"},
      {"CR line ends", wire::Body({"data: " + hi + "\r\r", "data: " + there + "\r\r"}), "Hi there"},
      {"multi-line data", wire::Body({"data: {\"choices\":[\ndata: {\"delta\":", "{\"content\":\"Hi\"}}\ndata: ]}\n\ndata: " + there + "\n\n"}),
       "Hi there"},
      {"whole completion as the answer",
       {{"type", "chat"},
        {"content", "<think>t</think>Done"},
        {"reasoning_content", "r"},
        {"tool_calls", {{{"id", "c1"}, {"name", "read"}, {"arguments", "{\"path\":\"a\"}"}}, {{"id", "c2"}, {"name", "list"}, {"arguments", "{}"}}}},
        {"finish_reason", "tool_calls"},
        {"usage", {{"prompt_tokens", 9}, {"completion_tokens", 4}}}},
       "Done",
       "rt",
       {{"c1", "read", "{\"path\":\"a\"}"}, {"c2", "list", "{}"}},
       "tool_calls",
       {13, 9, 4}},
      {"70 KB tool call in one chunk", bigCall,
       "",
       "",
       {{"w1", "write", bigArgs}},
       "tool_calls"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Deltas d;
    auto r = streamReply(row.reply, d);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->Content, row.content);
    EXPECT_EQ(r->Reasoning, row.reasoning);
    EXPECT_EQ(r->ToolCalls, row.calls);
    EXPECT_EQ(r->StopReason, row.stop);
    EXPECT_EQ(r->Usage, row.usage);
    std::string visible, reasoning;
    // The conditional selects the string to append to. The pieces must add up to the same text as
    // the returned response, however the client cut them.
    for (const auto& piece : d.got) (piece.IsReasoning ? reasoning : visible) += piece.Content;
    EXPECT_EQ(visible, row.content);
    EXPECT_EQ(reasoning, row.reasoning);
  }
}

// The status is 200 in these rows, so the failure can be found only by reading the answer. An
// error object inside the stream is classified by its code: 503 is retriable, while 500 and the
// text code insufficient_quota are API errors. The raw literal in the overload row is followed by
// an ordinary "\n\n" because raw strings do not process escapes. In the last row the content alone
// is 16 * 1048576 + 1 bytes, one over the limit before any JSON around it is counted.
TEST(OpenAIClient, StreamsThatFailMidway) {
  enum Kind { kAPI, kRetriable, kPlain };
  const std::string par = wire::Chunk({{"role", "assistant"}, {"content", "par"}});
  const std::string vllm = R"({"error":{"object":"error","message":"CUDA out of memory","type":"InternalServerError","param":null,"code":500}})";
  struct Row {
    const char* name;
    json reply;
    Kind kind;
    std::string text;      // the error's text (a prefix for plain errors)
    std::string reported;  // what reached the callback before the failure
  } rows[] = {
      {"error object mid-stream", wire::Body({"data: " + par + "\n\n", "data: " + vllm + "\n\ndata: [DONE]\n\n"}), kAPI,
       "CUDA out of memory", "par"},
      {"error object without the blank", wire::Body({"data:" + par + "\n\ndata:" + vllm + "\n\n"}), kAPI, "CUDA out of memory", "par"},
      {"overload mid-stream", wire::Body({"data: " + par + "\n\n", R"(data: {"error":{"message":"busy","code":503}})" "\n\n"}),
       kRetriable, "busy", "par"},
      {"error as the whole answer",
       {{"type", "raw"}, {"status", 200}, {"body", R"({"error":{"message":"quota exceeded","code":"insufficient_quota"}})"}}, kAPI,
       "quota exceeded", ""},
      {"JSON answer that is no completion", {{"type", "raw"}, {"status", 200}, {"body", R"({"detail":"nothing here"})"}}, kPlain,
       "read sse stream: the answer is neither an event stream nor a readable chat completion", ""},
      {"line over 16 MiB", {{"type", "stream"}, {"events", json::array({{{"content", "par"}}, {{"content", std::string((16u << 20) + 1, 'x')}}})}},
       kPlain, "read sse stream: line too long (limit 16 MiB)", "par"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Deltas d;
    auto r = streamReply(row.reply, d);
    ASSERT_FALSE(r);
    const Error& e = r.error();
    std::string reported;
    for (const auto& piece : d.got) reported += piece.Content;
    // Text that arrived before the failure has already gone to the callback and is not taken back,
    // so callers must expect partial output followed by an error.
    EXPECT_EQ(reported, row.reported);
    switch (row.kind) {
      case kAPI: {
        const auto* api = As<APIError>(e);
        ASSERT_NE(api, nullptr) << e.Text();
        EXPECT_EQ(api->Message, row.text);
        break;
      }
      case kRetriable: {
        const auto* retry = As<RetriableError>(e);
        ASSERT_NE(retry, nullptr) << e.Text();
        EXPECT_EQ(retry->StatusCode, 503);
        EXPECT_EQ(retry->Message, row.text);
        break;
      }
      case kPlain:
        EXPECT_EQ(As<APIError>(e), nullptr);
        // Compared in full here, since these messages are the client's own wording and have no
        // variable tail.
        EXPECT_EQ(e.Text(), row.text);
        break;
    }
  }
}

// How promptly the cancellation wakes the transfer is measured by BM_CancelStalledStream.
TEST(OpenAIClient, CancellingAStalledStreamEndsItWithTheContextError) {
  MockLLM mock;
  mock.Push({{"type", "stream"}, {"events", {{{"content", "first"}}, {{"content", "never"}}}}, {"hang_after", 1}});
  Client client(mock.BaseURL(), {WithAPIKey(kKey)});
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelled from another thread once the first piece has arrived and the server has stopped
  // sending in the middle of the answer.
  std::string reported;
  // Carries the signal that the first piece has arrived to the cancelling thread.
  std::promise<void> flowing;
  provider::StreamCallback cb = [&](const ChatDelta& d) {
    // A promise can be set once and throws on a second attempt. The text is still empty just for
    // the first piece, so the guard lets one call through.
    if (reported.empty()) flowing.set_value();
    reported += d.Content;
  };
  bool stalled = false;
  // Each wait is limited to ten seconds and the cancellation follows whatever they return. A
  // stream that never starts therefore ends in a failed check on stalled and not in a test that
  // hangs.
  std::thread canceller([&, c = cancel, arrived = flowing.get_future()] {
    stalled = arrived.wait_for(10s) == std::future_status::ready && mock.WaitForHangingStreams(1, 10s);
    c();
  });
  auto r = client.ChatStream(ctx, basicParams(), cb);
  // Joining before stalled is read makes the other thread's write visible; reading it earlier
  // would be a data race.
  canceller.join();
  EXPECT_TRUE(stalled);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrCanceled));
  EXPECT_EQ(r.error().Text(), "read sse stream: context canceled");
  EXPECT_EQ(reported, "first");
}

// The mock accepts the request and hangs before the first event, so the 50 ms deadline is what
// ends the call. The error must be the deadline one, which lets a caller tell a timeout from a
// cancellation.
TEST(OpenAIClient, DeadlineEndsARequestThatNeverAnswers) {
  MockLLM mock;
  mock.Push({{"type", "stream"}, {"events", json::array()}, {"hang_after", 0}});
  Client client(mock.BaseURL());
  auto [ctx, cancel] = WithTimeout(Context::Background(), 50ms);
  auto r = client.ChatStream(ctx, basicParams(), nullptr);
  cancel();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded)) << r.error().Text();
}

// The capture is opened first so that it covers both failing clients. Errors and logs are searched
// separately for the key, because either could repeat the request.
TEST(OpenAIClient, UnreachableServiceIsAnHTTPRequestErrorWithoutTheKey) {
  log::Capture logs;
  int port;
  {
    // Borrows a port that was just in use and lets the mock go at the end of the block, which
    // leaves an address where nothing listens.
    MockLLM gone;
    port = gone.Port();
  }
  Client client("http://127.0.0.1:" + std::to_string(port) + "/v1", {WithAPIKey(kKey)});
  auto r = client.ChatStream(Context::Background(), basicParams(), nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text().rfind("http request: ", 0), 0u) << r.error().Text();
  EXPECT_EQ(r.error().Text().find(kKey), std::string::npos);
  // A malformed address does not fail on construction; it shows up as an error from the first
  // call.
  auto bad = Client("not a url").Chat(Context::Background(), basicParams());
  ASSERT_FALSE(bad);
  EXPECT_EQ(logs.All().find(kKey), std::string::npos);
}

// Tool parameters are held as text and must parse when the body is built. The "marshal request"
// prefix shows that the call stopped there: had it tried the address, the error would start with
// "http request".
TEST(OpenAIClient, SchemaThatIsNotJSONCannotBeEncoded) {
  ChatParams p = basicParams();
  p.Tools[0].Parameters = "{broken";
  auto r = Client("http://127.0.0.1:1").Chat(Context::Background(), p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text().rfind("marshal request: ", 0), 0u) << r.error().Text();
}

// Goes through the model list's outcomes on one client: two models, an empty list, a refused key
// and a body that is not JSON. An empty list is a success, not an error.
TEST(OpenAIClient, ListsModels) {
  MockLLM mock;
  mock.SetModels({"gpt-a", "gpt-b"});
  Client client(mock.BaseURL(), {WithAPIKey(kKey), WithExtraHeaders({{"X-Org", "o1"}})});
  auto models = client.ListModels(Context::Background());
  ASSERT_TRUE(models) << models.error().Text();
  ASSERT_EQ(models->size(), 2u);
  EXPECT_EQ((*models)[1].ID, "gpt-b");
  auto req = mock.Requests().back();
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.path, "/v1/models");
  EXPECT_EQ(req.headers["x-org"], "o1");
  // A GET has no body, so no content type is sent, while the extra headers still are.
  EXPECT_EQ(req.headers.count("content-type"), 0u);

  mock.SetModels({});
  EXPECT_TRUE(client.ListModels(Context::Background())->empty());

  mock.SetModelsReply(testing::ErrorReply(401, R"({"error":"bad key"})"));
  auto denied = client.ListModels(Context::Background());
  ASSERT_FALSE(denied);
  // Listing reports the status and the raw body, unlike a chat call, which reduces an error to its
  // message.
  EXPECT_EQ(denied.error().Text(), R"(list models: api error 401: {"error":"bad key"})");

  mock.SetModelsReply({{"type", "raw"}, {"status", 200}, {"body", "<html>"}});
  auto garbage = client.ListModels(Context::Background());
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().Text().rfind("unmarshal response: ", 0), 0u);
}

// Six streams share one client, so state kept per client instead of per call would mix their
// texts.
TEST(OpenAIClient, ConcurrentStreamsOnOneClientKeepTheirOwnState) {
  MockLLM mock;
  for (int i = 0; i < 6; ++i) mock.Push(testing::TextStream("answer number " + std::to_string(i)));
  Client client(mock.BaseURL());
  // Sized up front: each thread writes to its own element and the vector never grows meanwhile, so
  // no lock is needed.
  std::vector<std::string> results(6);
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&, i] {
      auto r = client.ChatStream(Context::Background(), basicParams(), nullptr);
      if (r) results[i] = r->Content;
    });
  }
  for (auto& t : threads) t.join();
  // Which thread receives which reply depends on arrival, so the results are compared as a sorted
  // set. A failed stream leaves an empty string, which sorts first and breaks the comparison. Text
  // order equals number order here because the numbers have one digit.
  std::sort(results.begin(), results.end());
  for (int i = 0; i < 6; ++i) EXPECT_EQ(results[i], "answer number " + std::to_string(i));
}

}  // namespace
}  // namespace orvex::openai
