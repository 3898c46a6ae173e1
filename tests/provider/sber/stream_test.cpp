// GigaChat streams as servers write them, through the client over loopback.
#include <gtest/gtest.h>

#include "provider/sber/client.h"
#include "support/mock_gigachat.h"

namespace orvex::sber {
namespace {

using nlohmann::json;
using testing::MockGigaChat;

constexpr const char* kKey = "c3RyZWFtLXRlc3Qta2V5";

provider::ChatParams params() {
  provider::ChatParams p;
  p.Model = "GigaChat-2";
  p.Messages = {{"user", "hi", "", {}, ""}};
  return p;
}

// finish_reason is left out altogether while finish is null, so a chunk in the middle of an answer
// carries no such field.
std::string chunk(const json& delta, const json& finish = nullptr) {
  json choice = {{"delta", delta}, {"index", 0}};
  if (!finish.is_null()) choice["finish_reason"] = finish;
  return json{{"choices", json::array({choice})}, {"object", "chat.completion"}}.dump();
}

// Stream events written as they are (the mock adds "\n\n" to each, and "data: [DONE]").
json rawStream(std::vector<std::string> lines) {
  // Because the mock ends each event with two line feeds, one string may hold several lines, and a
  // trailing "\r" becomes part of a CRLF: "\r\n\r" plus "\n\n" reads as two CRLF ends and one more
  // blank line.
  json events = json::array();
  for (auto& l : lines) events.push_back({{"raw", std::move(l)}});
  return {{"type", "stream"}, {"events", std::move(events)}};
}

// Keeps the final answer beside the text given to the callback, so a test can compare the two or
// see what was reported before a failure.
struct Outcome {
  Result<provider::ChatResponse> result;
  std::string reported;
};

class SberStreamTest : public ::testing::Test {
 protected:
  // Members are set up in declaration order and the client's initializer asks the mock for its
  // URLs, so the mock has to come first. It is then also destroyed after the client.
  MockGigaChat mock{kKey};
  Client client{mock.BaseURL(), {WithAuthKey(kKey), WithTokenURL(mock.TokenURL())}};

  Outcome run(const json& reply) {
    // The reply has to be queued before the request that takes it.
    mock.Push(reply);
    Outcome r;
    r.result = client.ChatStream(Context::Background(), params(), [&](const provider::ChatDelta& d) {
      EXPECT_FALSE(d.IsReasoning);
      r.reported += d.Content;
    });
    return r;
  }
};

TEST_F(SberStreamTest, StreamsAsServersWriteThem) {
  const std::string hi = chunk({{"role", "assistant"}, {"content", "Hi"}});
  const std::string there = chunk({{"content", " there"}}, "stop");
  const json bigArgs = {{"path", "big.txt"}, {"content", std::string(70000, 'q')}};
  // The defaults of calls and stop let plain text rows give only their content. The first row
  // repeats a chunk after [DONE], whose text must not show up again. The last row can compare with
  // bigArgs.dump() because both sides write the keys in sorted order.
  struct Row {
    const char* name;
    json reply;
    std::string content;
    std::vector<provider::ToolCall> calls = {};
    std::string stop = "stop";
  } rows[] = {
      {"data without the blank", rawStream({"data:" + hi, "data:" + there, "data:[DONE]", "data:" + hi}), "Hi there"},
      {"byte order mark", rawStream({"\xEF\xBB\xBF" "data: " + hi, "data: " + there}), "Hi there"},
      {"comments and other fields", rawStream({": keep-alive", "event: message\nid: 1\nretry: 500\ndata: " + hi, ": ping", "data: " + there}),
       "Hi there"},
      {"CRLF line ends", rawStream({"data: " + hi + "\r\n\r", "data: " + there + "\r"}), "Hi there"},
      // The mock's error replies send any 200 body, here labelled application/json.
      {"CR line ends", {{"type", "error"}, {"status", 200}, {"body", "data: " + hi + "\r\rdata: " + there + "\r\r"}}, "Hi there"},
      {"multi-line data", rawStream({"data: {\"choices\":[\ndata: {\"delta\":{\"content\":\"Hi\"}}]}", "data: " + there}), "Hi there"},
      {"whole completion as the answer",
       {{"type", "chat"},
        {"content", "Done"},
        {"function_call", {{"name", "read"}, {"arguments", {{"path", "a.txt}"}}}}},
        {"finish_reason", "function_call"}},
       "Done",
       {{"call_read", "read", R"({"path":"a.txt"})"}},
       "tool_calls"},
      {"70 KB function call in one chunk",
       {{"type", "stream"},
        {"events", json::array({{{"function_call", {{"name", "write"}, {"arguments", bigArgs}}}, {"finish_reason", "function_call"}}})}},
       "",
       {{"call_write", "write", bigArgs.dump()}},
       "tool_calls"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Outcome r = run(row.reply);
    ASSERT_TRUE(r.result) << r.result.error().Text();
    EXPECT_EQ(r.result->Content, row.content);
    // The callback must have seen the same text as the final answer, also when the reply was one
    // whole completion.
    EXPECT_EQ(r.reported, row.content);
    EXPECT_EQ(r.result->ToolCalls, row.calls);
    EXPECT_EQ(r.result->StopReason, row.stop);
  }
}

TEST_F(SberStreamTest, StreamsThatFailMidway) {
  // Each stream delivers this text before it breaks: what was reported stays reported, while the
  // call as a whole returns an error.
  const std::string par = chunk({{"role", "assistant"}, {"content", "par"}});
  enum Kind { kAPI, kRetriable, kPlain };
  struct Row {
    const char* name;
    json reply;
    Kind kind;
    // Compared for the kAPI and kRetriable rows; the kPlain row has no status and puts 0.
    int status;
    std::string text;
  } rows[] = {
      {"error object", rawStream({"data: " + par, R"(data: {"error":{"message":"generation failed","code":500}})"}), kAPI, 500,
       "generation failed"},
      {"the service's own error body", rawStream({"data: " + par, R"(data: {"status":500,"message":"Internal Server Error"})"}), kAPI,
       500, "Internal Server Error"},
      {"rate limit mid-stream", rawStream({"data: " + par, R"(data: {"status":429,"message":"Too Many Requests"})"}), kRetriable, 429,
       "Too Many Requests"},
      {"line over 16 MiB", rawStream({"data: " + par, "data: " + std::string((16u << 20) + 1, 'x')}), kPlain, 0,
       "read sse stream: line too long (limit 16 MiB)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Outcome r = run(row.reply);
    ASSERT_FALSE(r.result);
    const Error& e = r.result.error();
    EXPECT_EQ(r.reported, "par");
    EXPECT_EQ(e.Text(), row.text);
    switch (row.kind) {
      case kAPI: {
        const auto* api = As<provider::APIError>(e);
        ASSERT_NE(api, nullptr);
        EXPECT_EQ(api->StatusCode, row.status);
        break;
      }
      case kRetriable: {
        const auto* retry = As<provider::RetriableError>(e);
        ASSERT_NE(retry, nullptr);
        EXPECT_EQ(retry->StatusCode, row.status);
        break;
      }
      // An over-long line is a reading failure and not an answer of the service, so it must not
      // come back as an APIError.
      case kPlain: EXPECT_EQ(As<provider::APIError>(e), nullptr); break;
    }
  }
}

}  // namespace
}  // namespace orvex::sber
