// Token counts as both clients read them, streamed and not.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "core/json.h"
#include "provider/httpapi/httpapi.h"
#include "provider/openai/client.h"
#include "provider/openai/stream.h"
#include "provider/sber/convert.h"
#include "provider/sber/stream.h"

namespace orvex::provider {
namespace {

TEST(ReadUsage, NumbersAreReadAndEverythingElseIsAbsent) {
  struct Case {
    const char* record;
    std::optional<Usage> want;
  } cases[] = {
      {R"({"usage":{"prompt_tokens":7,"completion_tokens":3,"total_tokens":10}})", Usage{10, 7, 3}},
      {R"({"usage":{"completion_tokens":3,"precached_prompt_tokens":4}})", Usage{0, 0, 3}},
      {R"({"usage":{"prompt_tokens":"7","completion_tokens":3,"total_tokens":null}})", Usage{0, 0, 3}},
      {R"({"usage":{"prompt_tokens":7.9,"total_tokens":4E40,"completion_tokens":true}})", Usage{0, 7, 0}},
      {R"({"usage":{}})", Usage{}},
      {R"({"usage":"7 tokens"})", std::nullopt},
      {R"({"usage":[7,3]})", std::nullopt},
      {R"({"usage":null})", std::nullopt},
      {R"({"choices":[]})", std::nullopt},
      {R"([{"usage":{"prompt_tokens":7}}])", std::nullopt},
  };
  for (const auto& c : cases) {
    auto j = ParseJSON(c.record);
    ASSERT_TRUE(j) << c.record;
    EXPECT_EQ(httpapi::ReadUsage(*j), c.want) << c.record;
  }
}

// Whatever shape "usage" has, the answer and the text of the chunk that carries it survive.
TEST(ReadUsage, MalformedUsageNeverCostsTheAnswerOrItsText) {
  struct Case {
    const char* name;
    std::string usage;
    Usage want;
  } cases[] = {
      {"counts", R"({"prompt_tokens":7,"completion_tokens":3,"total_tokens":10})", {10, 7, 3}},
      {"partial", R"({"completion_tokens":3})", {0, 0, 3}},
      {"counts as text", R"({"prompt_tokens":"7","completion_tokens":3})", {0, 0, 3}},
      {"fraction and overflow", R"({"prompt_tokens":7.9,"total_tokens":4E40})", {0, 7, 0}},
      {"text", R"("7 tokens")", {}},
      {"array", "[7,3]", {}},
  };
  auto chunk = [](const std::string& usage) {
    return R"(data: {"choices":[{"delta":{"content":"hi"},"finish_reason":"stop"}],"usage":)" + usage +
           "}\n\ndata: [DONE]\n\n";
  };
  auto answer = [](const std::string& usage) {
    return *ParseJSON(
        R"({"choices":[{"message":{"role":"assistant","content":"hi"},"finish_reason":"stop"}],"usage":)" + usage +
        "}");
  };
  struct Reader {
    const char* name;
    std::function<Result<ChatResponse>(const std::string& usage, std::string& reported)> read;
  } readers[] = {
      {"openai stream",
       [&](const std::string& u, std::string& reported) {
         return openai::ParseSSEBody(chunk(u), [&](const ChatDelta& d) { reported += d.Content; });
       }},
      {"openai answer", [&](const std::string& u, std::string&) { return openai::fromAPIResponse(answer(u)); }},
      {"gigachat stream",
       [&](const std::string& u, std::string& reported) {
         return sber::parseSSEStream(chunk(u), [&](const ChatDelta& d) { reported += d.Content; });
       }},
      {"gigachat answer", [&](const std::string& u, std::string&) { return sber::fromAPIResponse(answer(u)); }},
  };
  for (const auto& reader : readers) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(reader.name) + ": " + c.name);
      std::string reported;
      auto r = reader.read(c.usage, reported);
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(r->Content, "hi");
      EXPECT_EQ(r->StopReason, "stop");
      EXPECT_EQ(r->Usage, c.want);
      if (std::string(reader.name).ends_with("stream")) {
        EXPECT_EQ(reported, "hi");
      }
    }
  }
}

// A usage that is not an object is no report: earlier counts of the stream stay.
TEST(ReadUsage, StreamKeepsCountsOverALaterUsageThatIsNoObject) {
  const std::string body =
      R"(data: {"choices":[{"delta":{"content":"a"}}],"usage":{"prompt_tokens":5,"total_tokens":5}})"
      "\n\n"
      R"(data: {"choices":[],"usage":"n/a"})"
      "\n\n"
      R"(data: {"choices":[{"delta":{"content":"b"}}]})"
      "\n\n";
  const std::function<Result<ChatResponse>()> readers[] = {
      [&] { return openai::ParseSSEBody(body, nullptr); },
      [&] { return sber::parseSSEStream(body, nullptr); },
  };
  for (const auto& read : readers) {
    auto r = read();
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->Content, "ab");
    EXPECT_EQ(r->Usage, (Usage{5, 5, 0}));
  }
}

}  // namespace
}  // namespace orvex::provider
