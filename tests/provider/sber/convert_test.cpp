/*
 * Checks the conversion between the provider-neutral chat types and the JSON of the Sber API, in
 * both directions and without a network. It starts with the text helpers that repair call
 * arguments and wrap function results, then covers the message list, request body, answer, error
 * and stream parsing that deal with the same data. Expected JSON is compared as whole strings, so
 * key order and omitted fields are part of the test.
 */
#include "provider/sber/convert.h"

#include <gtest/gtest.h>

#include "provider/provider.h"
#include "provider/sber/stream.h"

namespace orvex::sber {
namespace {

using provider::Message;
using provider::ToolCall;

TEST(SberConvert, NormalizeArgsObject) {
  // The result is a compact object with sorted keys, and input that holds no object gives {}. A
  // JSON string is decoded first; then path loses its stray closer, while title, which is not a
  // path key, keeps x}. The repair also reaches nested objects and trims blanks there. The large
  // number exceeds the signed 64-bit range but fits an unsigned one, so it must not become a
  // rounded float.
  const std::pair<const char*, const char*> cases[] = {
      {"", "{}"},
      {"  null ", "{}"},
      {"[1,2]", "{}"},
      {"42", "{}"},
      {"{not json", "{}"},
      {R"({"b":1,"a":{"z":2}})", R"({"a":{"z":2},"b":1})"},
      // An object sent as a JSON string, with a stray closer on a path.
      {R"("{\"path\":\"src/main.go}\",\"title\":\"x}\"}")", R"({"path":"src/main.go","title":"x}"})"},
      {R"("not an object")", "{}"},
      {R"({"working_dir":"/a[1]]","list":["p]"],"nested":{"FilePath":" /x} "}})",
       R"({"list":["p]"],"nested":{"FilePath":"/x"},"working_dir":"/a[1]"})"},
      {R"({"big":12345678901234567890,"f":1.5})", R"({"big":12345678901234567890,"f":1.5})"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(normalizeArgsObject(in), want) << in;
}

TEST(SberConvert, TrimDanglingClosersAndPathKeys) {
  // Closers are cut from the end only while they have no opener: a[0] stays, x[1]] loses one
  // bracket. Blanks between closers go too, so "a} ]" ends as a.
  const std::pair<const char*, const char*> trims[] = {
      {"a/b}", "a/b"}, {"a/b]]", "a/b"}, {"a[0]", "a[0]"}, {"x[1]]", "x[1]"},
      {" {a} ", "{a}"}, {"a} ]", "a"}, {"", ""}, {"}", ""},
  };
  for (auto [in, want] : trims) EXPECT_EQ(trimDanglingClosers(in), want) << in;
  // Keys match as whole names, whatever their case and outer blanks: " cwd " counts, cwdx does
  // not.
  for (const char* k : {"path", "file_path", "Dir", "working_dir", " cwd ", "DIRECTORY"}) EXPECT_TRUE(isPathLikeKey(k)) << k;
  for (const char* k : {"", "title", "cwdx", "content"}) EXPECT_FALSE(isPathLikeKey(k)) << k;
}

TEST(SberConvert, NormalizeFunctionResultContent) {
  // The result is JSON object text in each row: an object passes with sorted keys, other input
  // goes under "result". Text that is not JSON keeps its outer blanks, while blank-only input
  // becomes an empty string. The byte 0xff is not valid UTF-8 and turns into U+FFFD, encoded ef bf
  // bd.
  const std::pair<const char*, const char*> cases[] = {
      {"done", R"({"result":"done"})"},
      {"[1,2]", R"({"result":[1,2]})"},
      {R"({"b":1,"a":2})", R"({"a":2,"b":1})"},
      {"", R"({"result":""})"},
      {"  \n", R"({"result":""})"},
      {"null", R"({"result":null})"},
      {" \"s\" ", R"({"result":"s"})"},
      {" line one\nline two ", R"({"result":" line one\nline two "})"},
      {"bad \xff byte", "{\"result\":\"bad \xef\xbf\xbd byte\"}"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(normalizeFunctionResultContent(in), want) << in;
}

TEST(SberConvert, DecodeArgumentsPartAndCallIDs) {
  EXPECT_EQ(decodeArgumentsPart("  "), std::nullopt);
  // A complete JSON string is unwrapped even if its content is only a piece of JSON, so that
  // pieces can be joined later. A bare fragment or an unclosed string gives nullopt.
  EXPECT_EQ(decodeArgumentsPart(R"("{\"a\":")"), R"({"a":)");
  EXPECT_EQ(decodeArgumentsPart(R"({"a":1})"), R"({"a":1})");
  EXPECT_EQ(decodeArgumentsPart(R"({"a":)"), std::nullopt);
  EXPECT_EQ(decodeArgumentsPart(R"("unterminated)"), std::nullopt);
  EXPECT_EQ(syntheticCallID("Read File"), "call_read_file");
  EXPECT_EQ(syntheticCallID(""), "call_sber");
  std::string id = requestID();
  // The size is asserted first because the checks below index the string. A version 4 UUID has 4
  // at index 14 and 8, 9, a or b at index 19.
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
  EXPECT_NE(id, requestID());
}

TEST(SberConvert, MessagesCarryOneFunctionCallAndNamedResults) {
  // The assistant turn makes two calls, but only the first is sent as function_call. Both results
  // are still named through their call ids, hence "list" on the second. The id "unknown" matches
  // nothing and falls back to read, the call that was sent. The reasoning text is left out.
  std::vector<Message> msgs = {
      {"user", "hi", "", {}, ""},
      {"assistant", "", "thinking", {ToolCall{"c1", "read", R"({"path":"a.txt}"})"}, ToolCall{"c2", "list", "null"}}, ""},
      {"tool", "file text", "", {}, "c1"},
      {"tool", "[1,2]", "", {}, "c2"},
      {"tool", "{}", "", {}, "unknown"},
  };
  ordered_json got = toAPIMessages("sys", msgs);
  EXPECT_EQ(DumpJSON(got),
            R"([{"role":"system","content":"sys"},{"role":"user","content":"hi"},)"
            R"({"role":"assistant","content":"","function_call":{"name":"read","arguments":{"path":"a.txt"}}},)"
            R"({"role":"function","content":"{\"result\":\"file text\"}","name":"read"},)"
            R"({"role":"function","content":"{\"result\":[1,2]}","name":"list"},)"
            R"({"role":"function","content":"{}","name":"read"}])");
}

// Every function message names a function, also when its call cannot be found by id.
TEST(SberConvert, FunctionResultNameFallbacks) {
  const Message user{"user", "q", "", {}, ""};
  auto call = [](std::vector<ToolCall> calls) { return Message{"assistant", "", "", std::move(calls), ""}; };
  auto result = [](std::string id) { return Message{"tool", "ok", "", {}, std::move(id)}; };
  struct Case {
    const char* what;
    std::vector<Message> msgs;
    std::vector<std::string> names;  // of the function messages, in order
  };
  // When an id is not found, the name comes from the latest call, but only until a user message
  // ends that exchange. After that, or with no call before the result, kUnknownFunctionName is
  // used.
  const Case cases[] = {
      {"ids lost: the call just sent", {user, call({{"", "grep", "{}"}}), result("")}, {"grep"}},
      {"the latest call, not an earlier one",
       {user, call({{"c1", "read", "{}"}}), result("c1"), call({{"c9", "exec", "{}"}}), result("zz")},
       {"read", "exec"}},
      {"a known id wins over the latest call",
       {user, call({{"c1", "read", "{}"}}), result("c1"), call({{"c2", "exec", "{}"}}), result("c1")},
       {"read", "read"}},
      {"a user message in between: the call is no longer pending",
       {user, call({{"c1", "read", "{}"}}), result("c1"), user, result("gone")},
       {"read", kUnknownFunctionName}},
      {"history cut before the call", {result("c1"), user}, {kUnknownFunctionName}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> names;
    for (const auto& m : toAPIMessages("", c.msgs)) {
      if (m["role"] == "function") names.push_back(m.value("name", "<none>"));
    }
    EXPECT_EQ(names, c.names) << c.what;
  }
}

TEST(SberConvert, RequestBody) {
  provider::ChatParams p;
  p.Model = "GigaChat-2";
  p.Messages = {{"user", "q", "", {}, ""}};
  // The second tool has an empty description, which is omitted, and unreadable parameters, which
  // are replaced by an empty object schema.
  p.Tools = {{"read", "Reads", R"({"type":"object","properties":{"path":{"type":"string"}}})"}, {"x", "", "not json"}};
  p.MaxTokens = 100;
  p.Temperature = 0.5;
  p.TopP = 0.9;
  // TopK, EnableThinking and PresencePenalty are set although the expected body has no field for
  // them: the test fails if one of them starts to be sent.
  p.TopK = 5;
  p.EnableThinking = true;
  p.PresencePenalty = 1;
  EXPECT_EQ(DumpJSON(BuildChatRequest(p, true)),
            R"({"model":"GigaChat-2","messages":[{"role":"user","content":"q"}],)"
            R"("functions":[{"name":"read","description":"Reads","parameters":{"type":"object","properties":{"path":{"type":"string"}}}},)"
            R"({"name":"x","parameters":{"type":"object","properties":{}}}],"function_call":"auto",)"
            R"("stream":true,"max_tokens":100,"temperature":0.5,"top_p":0.9})");
  // Unset options must leave no trace: no functions, no function_call, no limits, and no stream
  // field when streaming is off.
  provider::ChatParams bare;
  bare.Model = "m";
  EXPECT_EQ(DumpJSON(BuildChatRequest(bare, false)), R"({"model":"m","messages":[]})");
}

TEST(SberConvert, FromAPIResponse) {
  // The arguments arrive as a JSON string and get the same path repair, x] to x. The answer has no
  // call id, so one is made from the name.
  auto r = fromAPIResponse(json::parse(R"({"choices":[{"message":{"role":"assistant","content":"",
      "function_call":{"name":"read","arguments":"{\"path\":\"x]\"}"}},"finish_reason":"function_call"}],
      "usage":{"prompt_tokens":3,"completion_tokens":4,"total_tokens":7}})"));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->StopReason, "tool_calls");
  EXPECT_EQ(r->Usage, (provider::Usage{7, 3, 4}));
  ASSERT_EQ(r->ToolCalls.size(), 1u);
  EXPECT_EQ(r->ToolCalls[0], (ToolCall{"call_read", "read", R"({"path":"x"})"}));

  auto blank = fromAPIResponse(json::parse(R"({"choices":[{"message":{"content":"hi","function_call":{"name":"  "}}}]})"));
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->Content, "hi");
  EXPECT_TRUE(blank->ToolCalls.empty());

  EXPECT_EQ(fromAPIResponse(json::parse(R"({"choices":[]})")).error().Text(), "empty choices in response");
  // A malformed usage costs nothing (see ReadUsage); malformed content fails the answer.
  auto oddUsage = fromAPIResponse(json::parse(R"({"choices":[{"message":{}}],"usage":{"prompt_tokens":4E40}})"));
  ASSERT_TRUE(oddUsage) << oddUsage.error().Text();
  EXPECT_EQ(oddUsage->Usage, provider::Usage{});
  auto badContent = fromAPIResponse(json::parse(R"({"choices":[{"message":{"content":5}}]})"));
  ASSERT_FALSE(badContent);
  // rfind with position 0 can match only at the start, so this checks the prefix and leaves the
  // rest open.
  EXPECT_EQ(badContent.error().Text().rfind("unmarshal response", 0), 0u) << badContent.error().Text();
}

TEST(SberConvert, ParseSberAPIError) {
  Error e = parseSberAPIError(401, R"({"status":401,"message":"Token has expired"})");
  const auto* api = As<provider::APIError>(e);
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->StatusCode, 401);
  EXPECT_EQ(api->Message, "Token has expired");
  EXPECT_EQ(api->Code, "");

  // The status picks the type: 429 gives a RetriableError where 401 gave an APIError.
  Error limited = parseSberAPIError(429, R"({"status":429,"message":"Too many"})");
  const auto* retry = As<provider::RetriableError>(limited);
  ASSERT_NE(retry, nullptr);
  EXPECT_EQ(retry->Message, "Too many");

  // Without a usable message the common rules apply.
  for (const char* body : {R"({"status":401})", R"({"status":"x","message":"m"})", "<html>", R"({"status":401,"message":"  "})"}) {
    // Each body lacks a numeric status or a non-blank message, so the text follows from the status
    // argument 401 alone.
    Error fallback = parseSberAPIError(401, body);
    const auto* fb = As<provider::APIError>(fallback);
    ASSERT_NE(fb, nullptr) << body;
    EXPECT_EQ(fb->Message, "Неверный API-ключ") << body;
  }
}

TEST(SberStream, AssemblesTextAndOneCall) {
  // Some data lines follow each other without a blank line, and each still counts. The unreadable
  // line and the comment are passed over, the usage chunk has no choices, and text after [DONE]
  // must not be added.
  std::string body =
      "data: {\"choices\":[{\"delta\":{\"role\":\"assistant\",\"content\":\"Hel\"}}]}\n\n"
      "data: {\"choices\":[{\"delta\":{\"content\":\"lo\"}}]}\n"
      "data: {\"choices\":[{\"delta\":{\"content\":\" \xFF\"}}]}\n"
      "data: not json\n"
      ": comment\n"
      "data: {\"choices\":[{\"delta\":{\"function_call\":{\"name\":\"read\",\"arguments\":{\"path\":\"a}\"}}},"
      "\"finish_reason\":\"function_call\"}]}\n\n"
      "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":2,\"total_tokens\":3}}\n\n"
      "data: [DONE]\n\n"
      "data: {\"choices\":[{\"delta\":{\"content\":\"after done\"}}]}\n\n";
  std::string seen;
  auto r = parseSSEStream(body, [&](const provider::ChatDelta& d) {
    EXPECT_FALSE(d.IsReasoning);
    seen += d.Content;
  });
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(seen, "Hello \uFFFD");
  EXPECT_EQ(r->Content, "Hello \uFFFD");
  EXPECT_EQ(r->Reasoning, "");
  EXPECT_EQ(r->StopReason, "tool_calls");
  EXPECT_EQ(r->Usage, (provider::Usage{3, 1, 2}));
  ASSERT_EQ(r->ToolCalls.size(), 1u);
  EXPECT_EQ(r->ToolCalls[0], (ToolCall{"call_read", "read", R"({"path":"a"})"}));
}

TEST(SberStream, ArgumentFragments) {
  auto call = [](std::string body) {
    auto r = parseSSEStream(body, nullptr);
    EXPECT_TRUE(r);
    return r && r->ToolCalls.size() == 1 ? r->ToolCalls[0].Arguments : std::string("<no call>");
  };
  // String pieces that join into an object.
  EXPECT_EQ(call("data: {\"choices\":[{\"delta\":{\"function_call\":{\"name\":\"w\",\"arguments\":\"{\\\"a\\\":\"}}}]}\n"
                 "data: {\"choices\":[{\"delta\":{\"function_call\":{\"arguments\":\"1}\"}}}]}\n"),
            R"({"a":1})");
  // Pieces that are not complete JSON make their chunks unreadable: the call keeps no arguments.
  EXPECT_EQ(call("data: {\"choices\":[{\"delta\":{\"function_call\":{\"name\":\"w\"}}}]}\n"
                 "data: {\"choices\":[{\"delta\":{\"function_call\":{\"arguments\":{\"a\":}}}]}\n"
                 "data: {\"choices\":[{\"delta\":{\"function_call\":{\"arguments\":1}}}}]}\n"),
            "{}");
  // An over-long line fails the stream.
  auto r = parseSSEStream("data: " + std::string((16u << 20) + 1, 'x') + "\n", nullptr);
  // The payload alone is one byte over 16 MiB, even before the prefix is counted.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text().rfind("read sse stream: ", 0), 0u);
}

}  // namespace
}  // namespace orvex::sber
