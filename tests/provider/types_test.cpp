#include <gtest/gtest.h>

#include "provider/httpapi/httpapi.h"
#include "provider/provider.h"

namespace orvex::provider {
namespace {

TEST(Message, StoredFormOmitsEmptyOptionalKeysAndKeepsArgumentsVerbatim) {
  EXPECT_EQ(MarshalMessage(Message{kRoleAssistant, "", "", {}, ""}), R"({"role":"assistant","content":""})");

  Message m{kRoleAssistant, "x", "why", {{"c1", "read", R"({ "n": 2.50, "p":"a" })"}}, ""};
  std::string text = MarshalMessage(m);
  EXPECT_EQ(text,
            R"({"role":"assistant","content":"x","reasoning":"why","tool_calls":[{"id":"c1","name":"read","arguments":{ "n": 2.50, "p":"a" }}]})");
  auto back = UnmarshalMessage(text);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, m);

  Message tool{kRoleTool, "result", "", {}, "c1"};
  auto list = UnmarshalMessages(MarshalMessages({m, tool}));
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, (std::vector<Message>{m, tool}));
}

TEST(Message, ArgumentsThatAreNotJSONStillGiveAReadableDocument) {
  Message m{kRoleAssistant, "", "", {{"c1", "exec", "{\"cmd\": \"ls"}, {"c2", "list", ""}}, ""};
  std::string text = MarshalMessage(m);
  ASSERT_TRUE(ValidJSON(text)) << text;
  auto back = UnmarshalMessage(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->ToolCalls[0].Arguments, R"("{\"cmd\": \"ls")");
  EXPECT_EQ(back->ToolCalls[1].Arguments, "null");
}

TEST(Message, ReadingToleratesNullsAndRejectsWrongTypes) {
  auto m = UnmarshalMessage(R"({"role":"user","content":null,"tool_calls":null,"extra":1})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Role, "user");
  EXPECT_TRUE(m->ToolCalls.empty());
  EXPECT_FALSE(UnmarshalMessage(R"({"role":5})"));
  EXPECT_FALSE(UnmarshalMessage("[1]"));
  EXPECT_FALSE(UnmarshalMessage("{\"role\":\"user\",\"content\":\"\xFF\"}"));  // bytes that are not UTF-8
}

TEST(ProviderErrors, TextsAndChainLookup) {
  EXPECT_EQ(Error::Of(APIError{418, "", "", ""}).Text(), "Ошибка API (HTTP 418)");
  EXPECT_EQ(Error::Of(APIError{400, "bad", "broken", "{}"}).Text(), "broken");
  EXPECT_EQ(Error::Of(RetriableError{429, ""}).Text(), "Ошибка API 429 (повтор)");
  EXPECT_EQ(Error::Of(ContextOverflowError{1000, 1500}).Text(),
            "context overflow: 1500 input tokens, context limit 1000, available -500");
  Error wrapped = Wrap("llm", Error::Of(ContextOverflowError{8, 4}));
  ASSERT_NE(As<ContextOverflowError>(wrapped), nullptr);
  EXPECT_EQ(As<ContextOverflowError>(wrapped)->MaxContext, 8);
}

}  // namespace
}  // namespace orvex::provider

namespace orvex::httpapi {
namespace {

using provider::APIError;
using provider::ContextOverflowError;
using provider::RetriableError;

TEST(ParseAPIError, ClassifiesStatusesAndBodies) {
  const std::string overflow =
      R"({"error":{"message":"This model's maximum context length is 131072 tokens. However, your messages has 200000 input tokens.","code":"context_length_exceeded"}})";
  Error e = ParseAPIError(400, overflow);
  ASSERT_NE(As<ContextOverflowError>(e), nullptr);
  EXPECT_EQ(As<ContextOverflowError>(e)->MaxContext, 131072);
  EXPECT_EQ(As<ContextOverflowError>(e)->InputTokens, 200000);

  struct Case {
    int status;
    std::string body;
    bool retriable;
    std::string message;
    std::string code;
  } cases[] = {
      {413, overflow, false, "This model's maximum context length is 131072 tokens. However, your messages has 200000 input tokens.", "context_length_exceeded"},
      {400, R"({"error":{"message":"maximum context length is 10"}})", false, "maximum context length is 10", ""},
      {400, "maximum context length is 10", false, "Ошибка API (HTTP 400)", ""},
      {400, "maximum context length is 0, has 5 input tokens", false, "Ошибка API (HTTP 400)", ""},
      {429, "", true, "Превышен лимит запросов", ""},
      {503, R"({"error":{"message":"overloaded, retry"}})", true, "overloaded, retry", ""},
      {500, R"({"error":{"code":"server_error","message":"boom"}})", false, "boom", "server_error"},
      {500, "<html><body>Internal Server Error</body></html>", false, "Внутренняя ошибка сервера провайдера", ""},
      {429, "<html>Too Many Requests</html>", true, "Превышен лимит запросов", ""},
      {502, R"({"error":{"code":42,"message":"numeric code"}})", false, "Провайдер недоступен", ""},
      {401, R"({"error":"just a string"})", false, "Неверный API-ключ", ""},
      {418, "", false, "Ошибка API (HTTP 418)", ""},
  };
  for (const auto& c : cases) {
    Error err = ParseAPIError(c.status, c.body);
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    if (c.retriable) {
      ASSERT_NE(As<RetriableError>(err), nullptr);
      EXPECT_EQ(As<RetriableError>(err)->StatusCode, c.status);
      EXPECT_EQ(As<RetriableError>(err)->Message, c.message);
      // Our own text for the status, which the page shows in its language, is marked as such.
      EXPECT_EQ(As<RetriableError>(err)->Generic, c.message == httpStatusMessage(c.status));
      continue;
    }
    const APIError* api = As<APIError>(err);
    ASSERT_NE(api, nullptr);
    EXPECT_EQ(api->StatusCode, c.status);
    EXPECT_EQ(api->Message, c.message);
    EXPECT_EQ(api->Code, c.code);
    EXPECT_EQ(api->RawBody, c.body);
    EXPECT_EQ(api->Generic, c.message == httpStatusMessage(c.status));
    EXPECT_EQ(err.Text(), c.message);
  }
}

TEST(ParseAPIError, StatusTexts) {
  std::pair<int, const char*> cases[] = {{401, "Неверный API-ключ"},       {403, "Доступ запрещён"},
                                         {404, "Модель не найдена"},       {408, "Таймаут запроса"},
                                         {413, "Запрос слишком большой"},  {422, "Некорректные параметры запроса"},
                                         {429, "Превышен лимит запросов"}, {500, "Внутренняя ошибка сервера провайдера"},
                                         {502, "Провайдер недоступен"},    {503, "Сервис провайдера перегружен"},
                                         {504, "Ошибка API (HTTP 504)"}};
  for (auto [status, text] : cases) EXPECT_EQ(httpStatusMessage(status), text);
}

TEST(ExtractThinkBlocks, SplitsReasoningFromText) {
  struct Case {
    std::string in, reasoning, text;
  } cases[] = {
      {"a<think> x </think>b<think>y</think>c", "x\ny", "abc"},
      {"pre<think>  tail of thought ", "tail of thought", "pre"},
      {"<think></think>ok", "", "ok"},
      {"no tags at all", "", "no tags at all"},
      {"</think>stray<think>t</think>", "t", "</think>stray"},
      {"keep  spaces <think>r</think>  here ", "r", "keep  spaces   here "},
  };
  for (const auto& c : cases) {
    auto s = ExtractThinkBlocks(c.in);
    EXPECT_EQ(s.reasoning, c.reasoning) << c.in;
    EXPECT_EQ(s.text, c.text) << c.in;
  }
}

TEST(UsageFromJSON, OddCountsReadAsZero) {
  struct Case {
    const char* in;
    int64_t prompt;
  } cases[] = {
      {R"({"prompt_tokens":12})", 12},
      {R"({"prompt_tokens":12.7})", 12},
      {R"({"prompt_tokens":4E40})", 0},
      {R"({"prompt_tokens":-4E40})", 0},
      {R"({"prompt_tokens":18446744073709551615})", 0},
      {R"({"prompt_tokens":"12"})", 0},
      {R"([1,2])", 0},
  };
  for (const auto& c : cases) {
    auto j = ParseJSON(c.in);
    ASSERT_TRUE(j) << c.in;
    EXPECT_EQ(provider::UsageFromJSON(*j).PromptTokens, c.prompt) << c.in;
  }
}

}  // namespace
}  // namespace orvex::httpapi
