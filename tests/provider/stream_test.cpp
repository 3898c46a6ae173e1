/*
 * Feeds event-stream text to the OpenAI-style parser and checks both the deltas given to the
 * callback and the assembled response. SSELineReader finds lines and events and passes payloads to
 * StreamAssembler, which gathers text, reasoning, tool calls, usage and errors; ThinkFilter parts
 * think blocks from visible text. Many tests give ParseSSEBody a whole body, while others drive
 * the filter or the reader directly to choose where the input is split. The reader is finished
 * before the assembler, since it may still hold a last line.
 */
#include <gtest/gtest.h>

#include "core/json.h"
#include "provider/httpapi/sse.h"
#include "provider/openai/stream.h"
#include "provider/openai/think_filter.h"

namespace orvex::openai {
namespace {

using provider::ChatDelta;

// One streamed chunk line carrying the given delta.
std::string chunk(const json& delta, const json& finish = nullptr) {
  // finish_reason is written as JSON null unless the caller gives one, and the blank line after
  // the data closes the event.
  json c = {{"id", "x"}, {"object", "chat.completion.chunk"}, {"choices", json::array({{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}})}};
  return "data: " + c.dump() + "\n\n";
}

struct Recorded {
  std::vector<ChatDelta> deltas;
  // The callback holds this, so the recorder has to stay in place and outlive the parse that uses
  // it.
  provider::StreamCallback cb() {
    return [this](const ChatDelta& d) { deltas.push_back(d); };
  }
  std::string joined(bool reasoning) const {
    std::string out;
    for (const auto& d : deltas) {
      if (d.IsReasoning == reasoning) out += d.Content;
    }
    return out;
  }
};

TEST(ThinkFilter, TagSplitAcrossThreePieces) {
  Recorded rec;
  // From the first piece "Hello " goes out while "<thi" is held as a possible tag. The second
  // completes <think>, releases plan and holds "</th"; the third closes the block. The blanks on
  // both sides of the block stay, hence two of them in the content.
  std::string body = chunk({{"content", "Hello <thi"}}) + chunk({{"content", "nk>plan</th"}}) +
                     chunk({{"content", "ink> world"}}) + "data: [DONE]\n\n";
  auto r = ParseSSEBody(body, rec.cb());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Content, "Hello  world");
  EXPECT_EQ(r->Reasoning, "plan");
  ASSERT_EQ(rec.deltas.size(), 3u);
  EXPECT_EQ(rec.deltas[0].Content, "Hello ");
  EXPECT_FALSE(rec.deltas[0].IsReasoning);
  EXPECT_EQ(rec.deltas[1].Content, "plan");
  EXPECT_TRUE(rec.deltas[1].IsReasoning);
  EXPECT_EQ(rec.deltas[2].Content, " world");
}

TEST(ThinkFilter, PieceTable) {
  struct Case {
    std::vector<std::string> pieces;
    std::string visible, think;
  } cases[] = {
      // ordinary tags pass through, inside and outside a think block
      {{"a <b>bold</b> <think>x <i>y</i></think>z"}, "a <b>bold</b> z", "x <i>y</i>"},
      // exact matching only
      {{"<THINK>up</THINK><think >sp"}, "<THINK>up</THINK><think >sp", ""},
      // more than 20 bytes after "<" is prose, flushed as soon as the 21st byte arrives
      {{"if a <", "b and this goes on for a while > 3"}, "if a <b and this goes on for a while > 3", ""},
      // "<" inside a tag restarts nothing: it is part of the tag text
      {{"<<think>"}, "<<think>", ""},
      // multi-byte characters inside and around tags
      {{"привет <think>мысль</think>ответ"}, "привет ответ", "мысль"},
      // unclosed think block keeps everything as reasoning
      {{"<think>never", " closed"}, "", "never closed"},
  };
  for (const auto& c : cases) {
    // Each case needs its own filter, since held text and an open think block last from one piece
    // to the next. Process and Flush add to the same two strings, so the comparison covers the
    // joined text and not the cuts.
    ThinkFilter f;
    std::string visible, think;
    for (const auto& p : c.pieces) f.Process(p, visible, think);
    f.Flush(visible, think);
    EXPECT_EQ(visible, c.visible) << c.pieces[0];
    EXPECT_EQ(think, c.think) << c.pieces[0];
  }
}

TEST(ThinkFilter, LongTagIsFlushedOnTheTwentyFirstByte) {
  ThinkFilter f;
  std::string visible, think;
  // Here "<" and 20 letters are held. The next letter makes 21 bytes after "<", and the whole run
  // is released, not just the new byte.
  f.Process("<" + std::string(20, 'a'), visible, think);
  EXPECT_EQ(visible, "");  // 20 bytes: still a possible tag
  f.Process("a", visible, think);
  EXPECT_EQ(visible, "<" + std::string(21, 'a'));
}

TEST(StreamAssembler, OpenTagAtEndReachesContentButNotCallback) {
  Recorded rec;
  // The lone ">" is plain text, but the last "<" could open a tag and is held. At the end of the
  // body it is added to the content without another callback, so the reported text is one
  // character shorter.
  auto r = ParseSSEBody(chunk({{"content", "a > b"}}) + chunk({{"content", " and c <"}}), rec.cb());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Content, "a > b and c <");
  EXPECT_EQ(rec.joined(false), "a > b and c ");
}

TEST(StreamAssembler, ReasoningFieldsAndThinkBlocksBothFeedReasoningInOrder) {
  Recorded rec;
  // The second chunk has both reasoning fields, and only "reasoning" is used. The two sources are
  // joined in arrival order: "r1 " from the field, t1 from the block, then "r2 ".
  std::string body = chunk({{"reasoning_content", "r1 "}, {"content", "<think>t1</think>v1"}}) +
                     chunk({{"reasoning", "r2 "}, {"reasoning_content", "ignored"}}) + chunk({{"content", "v2"}}, "stop");
  auto r = ParseSSEBody(body, rec.cb());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Reasoning, "r1 t1r2 ");
  EXPECT_EQ(r->Content, "v1v2");
  EXPECT_EQ(r->StopReason, "stop");
  // Reasoning field first, then the visible part, then the think part of the same delta.
  ASSERT_GE(rec.deltas.size(), 3u);
  EXPECT_EQ(rec.deltas[0].Content, "r1 ");
  EXPECT_EQ(rec.deltas[1].Content, "v1");
  EXPECT_EQ(rec.deltas[2].Content, "t1");
}

TEST(StreamAssembler, ToolCallsAssembleByIndexInIndexOrder) {
  auto tc = [](json fields) { return json{{"tool_calls", json::array({fields})}}; };
  // The call with index 1 starts first and the pieces are interleaved, yet the result is ordered
  // by index. The arguments of call 0 are joined from three pieces; its id and name come with the
  // first one only.
  std::string body =
      chunk(tc({{"index", 1}, {"id", "c2"}, {"type", "function"}, {"function", {{"name", "list"}, {"arguments", ""}}}})) +
      chunk(tc({{"index", 0}, {"id", "c1"}, {"type", "function"}, {"function", {{"name", "read"}, {"arguments", "{\"pa"}}}})) +
      chunk(tc({{"index", 0}, {"function", {{"arguments", "th\":\"a"}}}})) +
      chunk(tc({{"index", 1}, {"function", {{"arguments", "{}"}}}})) +
      chunk(tc({{"index", 0}, {"function", {{"arguments", ".txt\"}"}}}}), "tool_calls");
  auto r = ParseSSEBody(body, nullptr);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->ToolCalls.size(), 2u);
  EXPECT_EQ(r->ToolCalls[0], (provider::ToolCall{"c1", "read", "{\"path\":\"a.txt\"}"}));
  EXPECT_EQ(r->ToolCalls[1], (provider::ToolCall{"c2", "list", "{}"}));
  EXPECT_EQ(r->StopReason, "tool_calls");

  // Indexes need not start at 0; a fragment without an index is index 0.
  auto gaps = ParseSSEBody(chunk(tc({{"index", 2}, {"id", "b"}, {"function", {{"name", "y"}}}})) +
                               chunk(tc({{"index", 1}, {"id", "a"}, {"function", {{"name", "x"}}}})) +
                               chunk(tc({{"id", "z"}, {"function", {{"name", "w"}, {"arguments", "{}"}}}})),
                           nullptr);
  ASSERT_EQ(gaps->ToolCalls.size(), 3u);
  // The indexes arrived as 2, 1, none; sorted, with none as 0, they give z, a, b.
  EXPECT_EQ(gaps->ToolCalls[0].ID, "z");
  EXPECT_EQ(gaps->ToolCalls[1].ID, "a");
  EXPECT_EQ(gaps->ToolCalls[2].ID, "b");
}

TEST(StreamAssembler, UsageFromFinalChunkWithoutChoices) {
  std::string body = chunk({{"content", "hi"}}, "stop") +
                     "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":7,\"completion_tokens\":3,\"total_tokens\":10}}\n\n" +
                     "data: [DONE]\n\n";
  auto r = ParseSSEBody(body, nullptr);
  ASSERT_TRUE(r);
  // The order is total, prompt, completion. The usage counts although its chunk has no choice.
  EXPECT_EQ(r->Usage, (provider::Usage{10, 7, 3}));
}

TEST(StreamAssembler, MalformedAndForeignLinesAreSkipped) {
  Recorded rec;
  // No blank lines between the events: each readable line still counts on its own, in order.
  std::string body = std::string(": keep-alive comment\n") + "event: message\n" + "data: {\"no\":\"chunk\"}\n" +
                     "data: not json at all\n" + "data: {\"choices\":[{\"delta\":{\"content\":5}}]}\n" +
                     "data: {\"choices\":\"nope\"}\n" + "data: [1,2]\n" + "data: {\"choices\":[{\"delta\":{\"content\":\"ok\"}}]}\r\n" +
                     chunk({{"content", " more"}}) + "data: [DONE]\n" + chunk({{"content", " after done"}});
  auto r = ParseSSEBody(body, rec.cb());
  ASSERT_TRUE(r);
  // Content of the wrong type, such as 5, costs only its own line and does not fail the answer.
  EXPECT_EQ(r->Content, "ok more");
  EXPECT_EQ(rec.joined(false), "ok more");
}

// The event-stream rules, fed whole and one byte at a time (splits inside "\r\n" and the byte
// order mark included).
TEST(SSELineReader, EventStreamRules) {
  const std::string hi = R"({"choices":[{"delta":{"content":"hi"}}]})";
  const std::string more = R"({"choices":[{"delta":{"content":" more"}}]})";
  // Rows that expect only " more" start with lines that must not count: a second byte order mark,
  // a capital or a blank makes the field name something other than data. Multi-line data forms one
  // JSON text only when joined. If the joined text cannot be read, as after {broken, the lines are
  // tried one by one, which gives hi and then " more".
  struct Case {
    const char* name;
    std::string body;
    std::string content;
  } cases[] = {
      {"no blank after the colon", "data:" + hi + "\n\n", "hi"},
      {"two blanks after the colon", "data:  " + hi + "\n\n", "hi"},  // JSON allows the second
      {"[DONE] without the blank ends the answer", "data:" + hi + "\n\ndata:[DONE]\n\ndata:" + more + "\n\n", "hi"},
      {"byte order mark", "\xEF\xBB\xBF" "data: " + hi + "\n\n", "hi"},
      {"byte order mark then comment", "\xEF\xBB\xBF: hello\n\ndata: " + hi + "\n\n", "hi"},
      {"a second mark is not skipped", "\xEF\xBB\xBF\xEF\xBB\xBF" "data: " + hi + "\n\ndata: " + more + "\n\n", " more"},
      {"comments and other fields", ": keep-alive\n\nevent: message\nid: 7\nretry: 3000\ndata: " + hi + "\n\nid\n\n", "hi"},
      {"field names are exact", "Data: " + hi + "\n\n data: " + hi + "\n\ndata : " + hi + "\n\ndata: " + more + "\n\n", " more"},
      {"CRLF line ends", "data: " + hi + "\r\n\r\ndata: " + more + "\r\n\r\n", "hi more"},
      {"CR line ends", "data: " + hi + "\r\rdata: " + more + "\r\r", "hi more"},
      {"mixed line ends", "data: " + hi + "\r\n\rdata: " + more + "\n\r\n", "hi more"},
      {"multi-line data is joined by a line feed",
       "data: {\"choices\":[\ndata: {\"delta\":{\"content\":\"jo\"}}\r\ndata: ]}\n\ndata: " + more + "\n\n", "jo more"},
      {"multi-line data at the end of the body", "data: {\"choices\":[{\"delta\":\ndata: {\"content\":\"end\"}}]}", "end"},
      {"an empty first data line", "data\ndata: " + hi + "\n\n", "hi"},
      {"unreadable first line, payload per line after it", "data: {broken\ndata: " + hi + "\ndata: " + more + "\n\n", "hi more"},
      {"leading blank lines", "\n\r\n  \ndata: " + hi + "\n\n", "hi"},
      {"last line without its end", "data: " + hi, "hi"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto whole = ParseSSEBody(c.body, nullptr);
    ASSERT_TRUE(whole) << whole.error().Text();
    EXPECT_EQ(whole->Content, c.content);

    StreamAssembler assembler(nullptr);
    // The reader acts on the verdict returned here, which is how the assembler can stop the
    // reading at [DONE].
    httpapi::SSELineReader reader([&](std::string_view p) { return assembler.OnData(p); });
    auto st = httpapi::SSELineReader::Status::More;
    for (size_t i = 0; i < c.body.size() && st == httpapi::SSELineReader::Status::More; ++i) {
      st = reader.Feed(std::string_view(c.body).substr(i, 1));
    }
    // Finish is for input that simply ran out: it delivers a last line without an end. After a
    // stop at [DONE] it is not called; such a stop is a good outcome, so only Failed is ruled out
    // below.
    if (st == httpapi::SSELineReader::Status::More) st = reader.Finish();
    ASSERT_NE(st, httpapi::SSELineReader::Status::Failed);
    auto bytewise = assembler.Finish();
    ASSERT_TRUE(bytewise);
    EXPECT_EQ(bytewise->Content, c.content);
  }
}

// A service that ignores "stream": true answers with one completion; it reads as a stream would.
TEST(StreamAssembler, WholeCompletionBody) {
  Recorded rec;
  // The blanks before the brace must not hide that this is a JSON answer. The reasoning field
  // comes before the think block, so r and t give rt. One call has no index and the other has 0;
  // in a stream both would be call 0, but here they stay two calls.
  std::string body = R"(  {"id":"x","object":"chat.completion","choices":[{"index":0,"message":{"role":"assistant",)"
                     R"("content":"<think>t</think>Done","reasoning_content":"r","tool_calls":[)"
                     R"({"id":"b","type":"function","function":{"name":"read","arguments":"{}"}},)"
                     R"({"index":0,"id":"a","type":"function","function":{"name":"list","arguments":"{\"p\":1}"}}]},)"
                     R"("finish_reason":"tool_calls"}],"usage":{"prompt_tokens":3,"completion_tokens":4,"total_tokens":7}})"
                     "\n";
  auto r = ParseSSEBody(body, rec.cb());
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Content, "Done");
  EXPECT_EQ(r->Reasoning, "rt");
  EXPECT_EQ(r->StopReason, "tool_calls");
  EXPECT_EQ(r->Usage, (provider::Usage{7, 3, 4}));
  // Calls keep the order of the message; an "index" in it does not merge them.
  ASSERT_EQ(r->ToolCalls.size(), 2u);
  EXPECT_EQ(r->ToolCalls[0], (provider::ToolCall{"b", "read", "{}"}));
  EXPECT_EQ(r->ToolCalls[1], (provider::ToolCall{"a", "list", "{\"p\":1}"}));
  EXPECT_EQ(rec.joined(true), "rt");
  EXPECT_EQ(rec.joined(false), "Done");

  // Readable JSON is not enough: without a choices array that holds a message object, the body
  // gets the same error as text that is not JSON.
  for (std::string bad : {"{\"detail\":\"Not Found\"}", "{\"choices\":\"x\"}", "{not json", "{\"choices\":[{\"message\":5}]}"}) {
    auto e = ParseSSEBody(bad, nullptr);
    ASSERT_FALSE(e) << bad;
    EXPECT_EQ(e.error().Text(), "read sse stream: the answer is neither an event stream nor a readable chat completion");
  }
}

// An error object in place of a chunk ends the answer with it, classified like a failed answer.
TEST(StreamAssembler, ErrorInsideTheStream) {
  enum Kind { kAPI, kRetriable, kOverflow };
  // A numeric code of 500 becomes the status and, as text, the code; a text code leaves the status
  // at 200. Code 503 changes the type to RetriableError, and the overflow row computes 100 - 120 =
  // -20 available tokens. status and code are compared for kAPI rows only.
  struct Case {
    const char* name;
    std::string line;
    Kind kind;
    int status;
    std::string code, text;
  } cases[] = {
      {"numeric code as status", R"({"error":{"object":"error","message":"CUDA out of memory","type":"InternalServerError","param":null,"code":500}})",
       kAPI, 500, "500", "CUDA out of memory"},
      {"text code", R"({"error":{"message":"bad things","type":"server_error","code":"server_error"}})", kAPI, 200, "server_error",
       "bad things"},
      {"plain text", R"({"error":"upstream closed"})", kAPI, 200, "", "upstream closed"},
      {"no message", R"({"error":{"code":null}})", kAPI, 200, "", "Ошибка API (HTTP 200)"},
      {"beside choices", R"({"choices":[{"delta":{"content":"x"},"finish_reason":"error"}],"error":{"message":"provider died","code":502}})",
       kAPI, 502, "502", "provider died"},
      {"overload", R"({"error":{"message":"try later","code":503}})", kRetriable, 503, "", "try later"},
      {"overflow", R"({"error":{"message":"maximum context length is 100 and the request has 120 input tokens","code":400}})",
       kOverflow, 0, "", "context overflow: 120 input tokens, context limit 100, available -20"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorded rec;
    // The chunk before the error must stay reported and the one after it must not be. In the row
    // with choices beside the error, the x is not reported either.
    auto r = ParseSSEBody(chunk({{"content", "par"}}) + "data: " + c.line + "\n\n" + chunk({{"content", "never"}}), rec.cb());
    ASSERT_FALSE(r);
    EXPECT_EQ(rec.joined(false), "par");
    EXPECT_EQ(r.error().Text(), c.text);
    switch (c.kind) {
      case kAPI: {
        const auto* api = As<provider::APIError>(r.error());
        ASSERT_NE(api, nullptr);
        EXPECT_EQ(api->StatusCode, c.status);
        EXPECT_EQ(api->Code, c.code);
        EXPECT_EQ(api->RawBody, c.line);
        break;
      }
      case kRetriable: EXPECT_NE(As<provider::RetriableError>(r.error()), nullptr); break;
      case kOverflow: EXPECT_NE(As<provider::ContextOverflowError>(r.error()), nullptr); break;
    }
  }
  // Not errors: a null error, and an empty text.
  auto ok = ParseSSEBody("data: {\"error\":null,\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\n"
                         "data: {\"error\":\"\",\"choices\":[{\"delta\":{\"content\":\"b\"}}]}\n\n",
                         nullptr);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Content, "ab");
}

TEST(StreamAssembler, InvalidUTF8InContentBecomesReplacementCharacters) {
  // The literal is split after \xFF because b is a hex digit and would be read as part of the
  // escape.
  std::string line = "data: {\"choices\":[{\"delta\":{\"content\":\"a\xFF" "b\"}}]}\n";
  auto r = ParseSSEBody(line, nullptr);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Content, "a\xEF\xBF\xBD" "b");
}

TEST(SSELineReader, SizeLimits) {
  using Status = httpapi::SSELineReader::Status;
  constexpr size_t kMax = httpapi::SSELineReader::kMaxLine;
  // Feeds the body in two parts and counts the payloads. Status More after Finish means that
  // nothing stopped or failed the reading.
  auto run = [](const std::string& body, size_t split) {
    int data = 0;
    httpapi::SSELineReader reader([&](std::string_view) {
      ++data;
      return httpapi::Verdict::Next;
    });
    auto st = reader.Feed(std::string_view(body).substr(0, split));
    if (st == Status::More) st = reader.Feed(std::string_view(body).substr(split));
    if (st == Status::More) st = reader.Finish();
    return std::pair{st, data};
  };
  // The limit is on the line without its end, whatever the end is.
  std::string fits = "data: " + std::string(kMax - 6, 'x');
  std::string over = fits + "x";
  for (const char* end : {"\n", "\r\n", "\r", ""}) {
    // The splits give an empty first feed, a cut inside the field name, one inside the payload and
    // one after the first kMax bytes, so the line length must carry over between feeds.
    for (size_t split : {size_t{0}, size_t{3}, size_t{40000}, fits.size()}) {
      SCOPED_TRACE(::testing::Message() << split << " " << std::string_view(end).size());
      EXPECT_EQ(run(fits + end, split), std::pair(Status::More, 1));
      EXPECT_EQ(run(over + end, split).first, Status::Failed);
    }
  }
  auto r = ParseSSEBody(over + "\n", nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "read sse stream: line too long (limit 16 MiB)");

  // An event's joined data lines, and a JSON answer, are bounded alike.
  std::string half(kMax / 2, 'x');
  // Each line is within the limit, but the halves together already make kMax bytes; the first line
  // and the joining line feeds push the event over it.
  auto ev = ParseSSEBody("data: {\n" "data: " + half + "\ndata: " + half + "\n\n", nullptr);
  ASSERT_FALSE(ev);
  EXPECT_EQ(ev.error().Text(), "read sse stream: event too long (limit 16 MiB)");
  // The body starts with a brace, so it is read as one JSON answer, and the filler alone is as
  // long as the limit.
  auto doc = ParseSSEBody("{\"choices\":[],\"x\":\"" + std::string(kMax, 'x') + "\"}", nullptr);
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().Text(), "read sse stream: JSON answer too long (limit 16 MiB)");
}

// One chunk far beyond the old 64 KiB line: a tool call that carries a whole file.
TEST(StreamAssembler, LargeToolCallInOneChunk) {
  std::string content(5u << 20, 'a');
  json args = {{"path", "big.txt"}, {"content", content}};
  // args.dump() is put inside another JSON string, so its quotes are escaped in the body; the
  // result must be the unescaped text again, byte for byte.
  std::string body = chunk({{"tool_calls", json::array({{{"index", 0}, {"id", "c"}, {"type", "function"},
                                                          {"function", {{"name", "write"}, {"arguments", args.dump()}}}}})}},
                           "tool_calls");
  auto r = ParseSSEBody(body, nullptr);
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->ToolCalls.size(), 1u);
  EXPECT_EQ(r->ToolCalls[0].Arguments, args.dump());
}

}  // namespace
}  // namespace orvex::openai
