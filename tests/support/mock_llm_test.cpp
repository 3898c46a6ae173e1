/*
 * Runs the mock model service against a real HTTP client and checks the bytes and headers that
 * arrive. Each test starts its own MockLLM on a free port, scripts it with Push, SetDefault or a
 * JSON script, then sends requests through PostChat. PostChat packs what the client saw into an
 * Exchange, and Records cuts a streamed body into its payloads for comparison. Replies are
 * consumed in order, so the sequence of pushes and posts decides which answer a request gets. The
 * hang and shutdown tests run clients on threads and use the mock's Wait methods to know when a
 * request has reached the state under test.
 */
#include "support/mock_llm.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <optional>
#include <thread>
#include <tuple>

namespace orvex::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// What the client saw of one answer. When the transfer fails, status stays 0 and headers stay
// empty, but body may still hold what arrived, so check error before trusting status.
struct Exchange {
  httplib::Error error = httplib::Error::Success;
  int status = 0;
  httplib::Headers headers;
  std::string body;
};

// Posts to the chat path and reads the body as it streams, so a broken body still leaves what
// arrived before the break.
Exchange PostChat(httplib::Client& cli, const json& body = {{"model", "asked-model"}},
                  const httplib::Headers& headers = {}) {
  Exchange out;
  httplib::Request req;
  req.method = "POST";
  req.path = "/v1/chat/completions";
  req.headers = headers;
  req.body = body.dump();
  req.set_header("Content-Type", "application/json");
  // With a receiver set, the body goes here piece by piece instead of into the result, which is
  // why only status and headers are copied below. Returning true keeps the transfer going.
  req.content_receiver = [&](const char* data, size_t n, uint64_t, uint64_t) {
    out.body.append(data, n);
    return true;
  };
  httplib::Result res = cli.send(req);
  out.error = res.error();
  // The result holds a response only when the transfer succeeded; reading it after a broken stream
  // would be invalid.
  if (res) {
    out.status = res->status;
    out.headers = res->headers;
  }
  return out;
}

// Uses a fresh client, and so a new connection, for each call. Tests that must stop the client or
// reuse it call the overload above.
Exchange PostChat(const MockLLM& mock, const json& body = {{"model", "asked-model"}},
                  const httplib::Headers& headers = {}) {
  httplib::Client cli("127.0.0.1", mock.Port());
  cli.set_read_timeout(60, 0);
  return PostChat(cli, body, headers);
}

// A missing header reads as an empty string, so comparing with "" checks that the header was not
// sent.
std::string Header(const Exchange& ex, const char* name) {
  auto it = ex.headers.find(name);
  return it == ex.headers.end() ? std::string() : it->second;
}

// The "data: " payloads of an event stream, in order.
std::vector<std::string> Records(const std::string& body) {
  std::vector<std::string> out;
  size_t start = 0;
  // Each record ends with a blank line, and the search resumes two characters past it. For "data:
  // a\n\ndata: b\n\n" the ends are 7 and 16, and start finishes at 18, the length of the body.
  for (size_t end; (end = body.find("\n\n", start)) != std::string::npos; start = end + 2) {
    std::string record = body.substr(start, end - start);
    // A search with rfind at position 0 is a prefix test. The substr below then drops the six
    // characters of "data: ".
    EXPECT_EQ(record.rfind("data: ", 0), 0u) << record;
    out.push_back(record.substr(6));
  }
  // An empty body passes with no records, since both sides are 0. Text after the last blank line
  // fails here, so a record cut in the middle does not go unnoticed.
  EXPECT_EQ(start, body.size()) << "trailing partial record";
  return out;
}

// Six scripted events give six JSON chunks plus the end marker, hence seven records. Comparing
// whole deltas, not single keys, also proves that nothing extra was sent.
TEST(mock_llm_stream, SpeaksTheChunkWireFormat) {
  MockLLM mock;
  mock.Push(json::parse(R"({"type": "stream", "events": [
      {"reasoning_content": "think"},
      {"content": "Hi"},
      {"tool_calls": [{"index": 0, "id": "c1", "name": "read", "arguments": "{\"pa"}]},
      {"tool_calls": [{"index": 0, "arguments": "th\":1}"}]},
      {"finish_reason": "tool_calls"},
      {"usage": {"prompt_tokens": 3, "completion_tokens": 4}}]})"));

  Exchange ex = PostChat(mock);
  ASSERT_EQ(ex.error, httplib::Error::Success);
  EXPECT_EQ(ex.status, 200);
  EXPECT_EQ(Header(ex, "Content-Type"), "text/event-stream");
  EXPECT_EQ(Header(ex, "Transfer-Encoding"), "chunked");

  std::vector<std::string> records = Records(ex.body);
  // Must stop the test on a mismatch, because the checks below index chunks 0 to 5 directly.
  ASSERT_EQ(records.size(), 7u);
  EXPECT_EQ(records.back(), "[DONE]");
  std::vector<json> chunks;
  // Leaves out the last record, since [DONE] is not JSON.
  for (size_t i = 0; i + 1 < records.size(); ++i) chunks.push_back(json::parse(records[i]));

  for (const json& c : chunks) {
    EXPECT_EQ(c["object"], "chat.completion.chunk");
    EXPECT_EQ(c["id"], chunks[0]["id"]);
    EXPECT_EQ(c["model"], "asked-model");
    EXPECT_TRUE(c["created"].is_number_integer());
  }
  auto delta = [&](size_t i) { return chunks[i]["choices"][0]["delta"]; };
  // The role rides on the first delta only; the exact comparison of the second one shows that it
  // is not repeated.
  EXPECT_EQ(delta(0), json({{"role", "assistant"}, {"reasoning_content", "think"}}));
  EXPECT_EQ(delta(1), json({{"content", "Hi"}}));
  EXPECT_EQ(delta(2)["tool_calls"][0],
            json({{"index", 0}, {"id", "c1"}, {"type", "function"}, {"function", {{"name", "read"}, {"arguments", "{\"pa"}}}}));
  // Continuation fragments carry only the index and the next piece of the arguments.
  EXPECT_EQ(delta(3)["tool_calls"][0], json({{"index", 0}, {"function", {{"arguments", "th\":1}"}}}}));
  for (size_t i = 0; i < 4; ++i) EXPECT_TRUE(chunks[i]["choices"][0]["finish_reason"].is_null()) << i;
  EXPECT_EQ(chunks[4]["choices"][0], json({{"index", 0}, {"delta", json::object()}, {"finish_reason", "tool_calls"}}));
  EXPECT_EQ(chunks[5]["choices"], json::array());
  // The script gave no total, so the mock adds it: 3 + 4 = 7.
  EXPECT_EQ(chunks[5]["usage"], json({{"prompt_tokens", 3}, {"completion_tokens", 4}, {"total_tokens", 7}}));
}

TEST(mock_llm_stream, RepeatAndCutAfterCountEveryEvent) {
  struct Case {
    const char* name;
    json reply;
    // Leaves out [DONE], which the loop removes before counting. In "cut inside repeat" the 70 are
    // two events and 68 of the 130 repeated chunks.
    size_t records;  // data records before the end or the break
    bool broken;
  };
  const json two = json::parse(R"([{"content": "a"}, {"content": "b"}])");
  const Case cases[] = {
      // 130 is not a multiple of the write batch, so a batching slip shows in the count.
      {"repeat only", {{"type", "stream"}, {"repeat", {{"count", 130}, {"content", "x"}}}}, 130, false},
      {"cut in events", {{"type", "stream"}, {"events", two}, {"cut_after", 1}}, 1, true},
      {"cut inside repeat", {{"type", "stream"}, {"events", two}, {"repeat", {{"count", 130}}}, {"cut_after", 70}}, 70, true},
      {"cut after everything", {{"type", "stream"}, {"events", two}, {"cut_after", 2}}, 2, true},
      {"no done", {{"type", "stream"}, {"events", two}, {"done", false}}, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MockLLM mock;
    mock.Push(c.reply);
    Exchange ex = PostChat(mock);
    EXPECT_EQ(ex.error != httplib::Error::Success, c.broken) << httplib::to_string(ex.error);
    std::vector<std::string> records = Records(ex.body);
    const bool done = !records.empty() && records.back() == "[DONE]";
    // The end marker must be missing both when the connection breaks and when the script turns it
    // off. "cut after everything" delivers both events and still must not send it.
    EXPECT_EQ(done, !c.broken && c.reply.value("done", true));
    if (done) records.pop_back();
    ASSERT_EQ(records.size(), c.records);
    for (size_t i = 0; i < records.size(); ++i) {
      json delta = json::parse(records[i])["choices"][0]["delta"];
      // Holds for "repeat only" too, where the first delta is a repeated chunk and not a scripted
      // event.
      EXPECT_EQ(delta.contains("role"), i == 0) << i;
    }
  }
}

TEST(mock_llm_stream, HangHoldsTheStreamUntilTheClientLeaves) {
  MockLLM mock;
  mock.Push(json::parse(R"({"type": "stream", "events": [{"content": "a"}, {"content": "b"}], "hang_after": 1})"));
  // Made here and passed by reference, so that this thread can stop it while the other one is
  // blocked in the request.
  httplib::Client cli("127.0.0.1", mock.Port());
  cli.set_read_timeout(60, 0);
  Exchange ex;
  std::thread client([&] { ex = PostChat(cli); });
  // Without this wait, stop() could run before the request is under way and there would be no open
  // stream to break.
  ASSERT_TRUE(mock.WaitForHangingStreams(1, 10s));
  cli.stop();
  // The client thread writes ex, so it must be joined before ex is read.
  client.join();
  EXPECT_NE(ex.error, httplib::Error::Success);
  EXPECT_EQ(Records(ex.body).size(), 1u);
  // The wait is for an exact count, so 0 means that the mock noticed the client leaving and
  // released the stream.
  EXPECT_TRUE(mock.WaitForHangingStreams(0, 10s));
}

TEST(mock_llm_stream, DestructionEndsHangingAndSleepingStreams) {
  // Sized before the threads start and never resized, so each thread can write to its own element
  // without a lock.
  std::vector<Exchange> results(3);
  std::vector<std::thread> clients;
  {
    // The inner scope destroys the mock while three requests are open: one held before its first
    // event, and two sleeping for 3600000 ms, one hour.
    MockLLM mock;
    mock.Push(json::parse(R"({"type": "stream", "events": [{"content": "a"}], "hang_after": 0})"));
    mock.Push(json::parse(R"({"type": "stream", "events": [{"content": "a"}], "delay_ms": 3600000})"));
    mock.Push({{"type", "chat"}, {"content", "late"}, {"delay_ms", 3600000}});
    // Copied out so that the client threads do not touch the mock, which may be destroyed while
    // they run.
    const int port = mock.Port();
    for (size_t i = 0; i < results.size(); ++i) {
      clients.emplace_back([&results, i, port] {
        httplib::Client cli("127.0.0.1", port);
        cli.set_read_timeout(60, 0);
        results[i] = PostChat(cli);
      });
      // Waiting for each request before starting the next client keeps the pairing fixed: client 0
      // gets the hanging stream, client 1 the delayed stream, client 2 the delayed chat.
      EXPECT_TRUE(mock.WaitForRequests(i + 1, 10s));
    }
    EXPECT_TRUE(mock.WaitForHangingStreams(1, 10s));
  }
  for (auto& t : clients) t.join();
  // Either end is accepted: a broken connection or a 503 answer. A normal 200 would mean that a
  // reply was completed in spite of the shutdown.
  for (const Exchange& ex : results) EXPECT_TRUE(ex.error != httplib::Error::Success || ex.status == 503);
}

TEST(mock_llm, RepliesComeInOrderThenTheDefaultAndRequestsAreRecorded) {
  MockLLM mock;
  mock.Push(ChatReply("one"));
  mock.Push(ErrorReply(429, R"({"error":{"message":"slow down"}})"));

  // Without a default, an empty queue is a server error in the service's own shape.
  std::vector<Exchange> got;
  // Three requests meet two replies, so the third finds the queue empty. This must come before
  // SetDefault, or the fallback would answer it.
  for (int i = 0; i < 3; ++i) got.push_back(PostChat(mock, {{"model", "m"}, {"n", i}}, {{"X-Custom-Header", "v"}}));
  mock.SetDefault(ChatReply("fallback"));
  // Asks twice to show that the default is not used up by the first request.
  for (int i = 0; i < 2; ++i) got.push_back(PostChat(mock));

  auto content = [](const Exchange& ex) { return json::parse(ex.body)["choices"][0]["message"]["content"]; };
  EXPECT_EQ(content(got[0]), "one");
  EXPECT_EQ(got[1].status, 429);
  EXPECT_EQ(json::parse(got[1].body)["error"]["message"], "slow down");
  EXPECT_EQ(got[2].status, 500);
  EXPECT_EQ(json::parse(got[2].body),
            json::parse(R"({"error":{"message":"mock: no scripted reply","type":"mock","code":"no_reply"}})"));
  EXPECT_EQ(content(got[3]), "fallback");
  EXPECT_EQ(content(got[4]), "fallback");

  // A zero time-out is enough, since all five answers are already back. The next line shows that
  // asking for one more times out instead of succeeding.
  ASSERT_TRUE(mock.WaitForRequests(5, 0ms));
  EXPECT_FALSE(mock.WaitForRequests(6, 10ms));
  std::vector<RecordedRequest> reqs = mock.Requests();
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(reqs[1].method, "POST");
  EXPECT_EQ(reqs[1].path, "/v1/chat/completions");
  EXPECT_EQ(json::parse(reqs[1].body), json({{"model", "m"}, {"n", 1}}));
  EXPECT_EQ(reqs[1].headers.at("x-custom-header"), "v");
  EXPECT_EQ(reqs[1].headers.at("content-type"), "application/json");
  // The HTTP library's server may add entries about the connection to a request's headers; the
  // record must hold only what the client sent.
  EXPECT_FALSE(reqs[1].headers.count("remote_addr"));
}

// The script leaves out content, finish_reason and the token total, and gives the arguments as an
// object. The checks cover what the mock fills in: null content, "tool_calls" as the reason, 5 + 2
// = 7 tokens, and the arguments as JSON text.
TEST(mock_llm, ChatReplyIsARealCompletionObject) {
  MockLLM mock;
  mock.Push(json::parse(R"({"type": "chat", "reasoning_content": "hmm",
      "tool_calls": [{"id": "c1", "name": "read", "arguments": {"path": "a"}}],
      "usage": {"prompt_tokens": 5, "completion_tokens": 2}})"));
  // The body goes out as scripted even to a client that accepts compression.
  Exchange ex = PostChat(mock, {{"model", "asked-model"}}, {{"Accept-Encoding", "gzip, br"}});
  ASSERT_EQ(ex.status, 200);
  EXPECT_EQ(Header(ex, "Content-Encoding"), "");
  json body = json::parse(ex.body);
  EXPECT_EQ(body["object"], "chat.completion");
  EXPECT_EQ(body["model"], "asked-model");
  EXPECT_EQ(body["usage"]["total_tokens"], 7);
  const json& choice = body["choices"][0];
  EXPECT_EQ(choice["finish_reason"], "tool_calls");
  EXPECT_EQ(choice["message"]["role"], "assistant");
  EXPECT_TRUE(choice["message"]["content"].is_null());
  EXPECT_EQ(choice["message"]["reasoning_content"], "hmm");
  EXPECT_EQ(choice["message"]["tool_calls"],
            json::parse(R"([{"id":"c1","type":"function","function":{"name":"read","arguments":"{\"path\":\"a\"}"}}])"));
}

TEST(mock_llm, RawReplyIsSentAsScripted) {
  MockLLM mock;
  // Empty pieces must not end the body early.
  mock.Push(json::parse(R"({"type": "raw", "status": 502, "content_type": "text/plain",
      "headers": {"Retry-After": "3"}, "pieces": ["bad ", "", "gate", "way"], "delay_ms": 1})"));
  mock.Push(ErrorReply(503, "<html>down</html>", "text/html"));
  // Lists the expected answers in the order they were pushed. The last member also selects the
  // Retry-After check, because the reply sent in pieces is the one scripted with that header.
  for (const auto& [status, type, body, chunked] :
       {std::tuple{502, "text/plain", "bad gateway", true}, std::tuple{503, "text/html", "<html>down</html>", false}}) {
    SCOPED_TRACE(status);
    Exchange ex = PostChat(mock, {{"model", "m"}}, {{"Accept-Encoding", "gzip, br"}});
    EXPECT_EQ(ex.error, httplib::Error::Success);
    EXPECT_EQ(ex.status, status);
    EXPECT_EQ(ex.body, body);
    EXPECT_EQ(Header(ex, "Content-Type"), type);
    EXPECT_EQ(Header(ex, "Transfer-Encoding"), chunked ? "chunked" : "");
    EXPECT_EQ(Header(ex, "Content-Encoding"), "");
    EXPECT_EQ(Header(ex, "Retry-After"), chunked ? "3" : "");
  }
}

TEST(mock_llm, ScriptModelsAndControlEndpoints) {
  EXPECT_THROW(MockLLM(json::parse(R"({"replies": [{"type": "bogus"}]})")), std::invalid_argument);
  // Push takes exactly one reply, so an array is refused here, while the control path below
  // accepts one.
  EXPECT_THROW(MockLLM().Push(json::array()), std::invalid_argument);

  MockLLM mock(json{{"replies", {ChatReply("scripted")}}, {"models", {"m1", "m2"}}});
  httplib::Client cli("127.0.0.1", mock.Port());

  auto models = cli.Get("/v1/models");
  ASSERT_TRUE(models);
  EXPECT_EQ(json::parse(models->body),
            json::parse(R"({"object":"list","data":[{"id":"m1","object":"model","created":0,"owned_by":"mock"},
                                                    {"id":"m2","object":"model","created":0,"owned_by":"mock"}]})"));
  // Takes effect on the running server, so the same path that just listed the models now answers
  // 401.
  mock.SetModelsReply(ErrorReply(401, R"({"error":{"message":"bad key"}})"));
  EXPECT_EQ(cli.Get("/v1/models")->status, 401);

  auto queued = cli.Post("/_mock/replies", json::array({ChatReply("q1"), ChatReply("q2")}).dump(), "application/json");
  ASSERT_TRUE(queued);
  EXPECT_EQ(queued->status, 200);
  // A refused reply must leave the queue as it was; the order of contents checked below would show
  // a stray entry.
  EXPECT_EQ(cli.Post("/_mock/replies", R"({"type":"nope"})", "application/json")->status, 400);
  EXPECT_EQ(cli.Post("/_mock/replies", ChatReply("q3").dump(), "application/json")->status, 200);

  std::vector<std::string> contents;
  for (int i = 0; i < 4; ++i) {
    contents.push_back(json::parse(PostChat(cli).body)["choices"][0]["message"]["content"].get<std::string>());
  }
  // Replies queued over HTTP line up behind the one from the script, in a single queue.
  EXPECT_EQ(contents, (std::vector<std::string>{"scripted", "q1", "q2", "q3"}));

  EXPECT_EQ(cli.Delete("/v1/elsewhere")->status, 404);
  auto listed = cli.Get("/_mock/requests");
  ASSERT_TRUE(listed);
  json reqs = json::parse(listed->body);
  std::vector<std::string> paths;
  for (const auto& r : reqs) paths.push_back(r["method"].get<std::string>() + " " + r["path"].get<std::string>());
  // The three posts to the control path and the listing request itself are absent, while the
  // unknown path that answered 404 is present.
  EXPECT_EQ(paths, (std::vector<std::string>{"GET /v1/models", "GET /v1/models", "POST /v1/chat/completions",
                                             "POST /v1/chat/completions", "POST /v1/chat/completions",
                                             "POST /v1/chat/completions", "DELETE /v1/elsewhere"}));
  // Index 2 is the first chat request, after the two model listings.
  EXPECT_EQ(reqs[2]["headers"]["content-type"], "application/json");
}

TEST(mock_llm, TextStreamSplitsOnCodePointBoundaries) {
  // Twelve bytes in three-byte characters: an even byte split would cut inside one.
  const std::string text = "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC";
  json reply = TextStream(text, "length");
  std::string joined;
  size_t pieces = 0;
  for (const json& e : reply["events"]) {
    // The finish reason and usage events carry no text.
    if (!e.contains("content")) continue;
    // Serializing throws on invalid UTF-8, so this catches a split character. Three equal pieces
    // of the 12 bytes would end at bytes 4 and 8, and neither is a multiple of 3.
    EXPECT_NO_THROW(e.dump());
    joined += e["content"].get<std::string>();
    ++pieces;
  }
  EXPECT_EQ(joined, text);
  EXPECT_GT(pieces, 1u);

  MockLLM mock;
  mock.Push(reply);
  std::vector<std::string> records = Records(PostChat(mock).body);
  // Guards the subtractions below, which would wrap around on a shorter list. Counted from the
  // end, the records are [DONE], usage, then the finish reason.
  ASSERT_GE(records.size(), 3u);
  EXPECT_EQ(json::parse(records[records.size() - 3])["choices"][0]["finish_reason"], "length");
  EXPECT_TRUE(json::parse(records[records.size() - 2]).contains("usage"));
}

}  // namespace
}  // namespace orvex::testing
