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
  json c = {{"id", "x"}, {"object", "chat.completion.chunk"}, {"choices", json::array({{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}})}};
  return "data: " + c.dump() + "\n\n";
}

struct Recorded {
  std::vector<ChatDelta> deltas;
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
  f.Process("<" + std::string(20, 'a'), visible, think);
  EXPECT_EQ(visible, "");  // 20 bytes: still a possible tag
  f.Process("a", visible, think);
  EXPECT_EQ(visible, "<" + std::string(21, 'a'));
}

TEST(StreamAssembler, OpenTagAtEndReachesContentButNotCallback) {
  Recorded rec;
  auto r = ParseSSEBody(chunk({{"content", "a > b"}}) + chunk({{"content", " and c <"}}), rec.cb());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Content, "a > b and c <");
  EXPECT_EQ(rec.joined(false), "a > b and c ");
}

TEST(StreamAssembler, ReasoningFieldsAndThinkBlocksBothFeedReasoningInOrder) {
  Recorded rec;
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
  EXPECT_EQ(r->Usage, (provider::Usage{10, 7, 3}));
}

TEST(StreamAssembler, MalformedAndForeignLinesAreSkipped) {
  Recorded rec;
  std::string body = std::string(": keep-alive comment\n") + "event: message\n" + "data:{\"no\":\"blank\"}\n" +
                     "data: not json at all\n" + "data: {\"choices\":[{\"delta\":{\"content\":5}}]}\n" +
                     "data: {\"choices\":\"nope\"}\n" + "data: [1,2]\n" + "data: {\"choices\":[{\"delta\":{\"content\":\"ok\"}}]}\r\n" +
                     "data:[DONE]\n" +  // no blank: not the end marker
                     chunk({{"content", " more"}}) + "data: [DONE]\n" + chunk({{"content", " after done"}});
  auto r = ParseSSEBody(body, rec.cb());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Content, "ok more");
  EXPECT_EQ(rec.joined(false), "ok more");
}

TEST(StreamAssembler, InvalidUTF8InContentBecomesReplacementCharacters) {
  std::string line = "data: {\"choices\":[{\"delta\":{\"content\":\"a\xFF" "b\"}}]}\n";
  auto r = ParseSSEBody(line, nullptr);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Content, "a\xEF\xBF\xBD" "b");
}

TEST(SSELineReader, LineLimitCountsTheLineEnd) {
  auto run = [](const std::string& body, size_t split) {
    int data = 0;
    httpapi::SSELineReader reader([&](std::string_view) {
      ++data;
      return true;
    });
    auto st = reader.Feed(std::string_view(body).substr(0, split));
    if (st == httpapi::SSELineReader::Status::More) st = reader.Feed(std::string_view(body).substr(split));
    if (st == httpapi::SSELineReader::Status::More) st = reader.Finish();
    return std::pair{st, data};
  };
  std::string fits = "data: " + std::string(httpapi::SSELineReader::kMaxLine - 7, 'x') + "\n";  // 65,536 with "\n"
  std::string over = "data: " + std::string(httpapi::SSELineReader::kMaxLine - 6, 'x') + "\n";
  for (size_t split : {size_t{0}, size_t{3}, size_t{40000}, fits.size()}) {
    EXPECT_EQ(run(fits, split), std::pair(httpapi::SSELineReader::Status::More, 1)) << split;
    EXPECT_EQ(run(over, split).first, httpapi::SSELineReader::Status::Failed) << split;
  }
  auto r = ParseSSEBody(over, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "read sse stream: line too long");
  // A last line without a line end still counts.
  EXPECT_EQ(run("data: a\ndata: b", 3).second, 2);
}

}  // namespace
}  // namespace orvex::openai
