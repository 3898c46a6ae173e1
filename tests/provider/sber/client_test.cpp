/*
 * Tests the GigaChat client, which needs two services: a token endpoint that trades the
 * authorization key for a short-lived token, and the API that accepts this token. The fixture
 * gives each test a fresh mock of both and a client pointed at it. Much of the checking is done by
 * counting recorded requests, because whether a token was cached, renewed or shared between
 * threads shows in those counts and not in the answer. The order of calls inside a test therefore
 * matters: each one leaves a token, or none, for the next.
 */
#include "provider/sber/client.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <functional>
#include <thread>

#include "core/log.h"
#include "support/mock_gigachat.h"

namespace orvex::sber {
namespace {

using nlohmann::json;
using testing::MockGigaChat;

constexpr const char* kKey = "c2DwjrY9CPU7eCsqw2P9";  // what the service issues: base64 of id:secret

provider::ChatParams params(std::string model = "GigaChat-2") {
  provider::ChatParams p;
  p.Model = std::move(model);
  p.Messages = {{"user", "hi", "", {}, ""}};
  return p;
}

// The mock is declared before the client because the client's initializer asks it for its
// addresses, and members are built in declaration order and destroyed in reverse. The two slashes
// added to the base URL are there to be stripped.
class SberClientTest : public ::testing::Test {
 protected:
  MockGigaChat mock{kKey};
  Client client{mock.BaseURL() + "//", {WithAuthKey(kKey), WithTokenURL(mock.TokenURL())}};
  Context ctx = Context::Background();

  // Token, chat and model requests are recorded in one list; this picks out one kind by the end of
  // its path, in order.
  std::vector<testing::GigaChatRequest> requestsTo(const std::string& suffix) {
    std::vector<testing::GigaChatRequest> out;
    for (auto& r : mock.Requests()) {
      // The length test has to come first: for a path shorter than the suffix the unsigned
      // subtraction would wrap around and compare would throw.
      if (r.path.size() >= suffix.size() && r.path.compare(r.path.size() - suffix.size(), suffix.size(), suffix) == 0)
        out.push_back(r);
    }
    return out;
  }
};

// One full exchange with both of its requests examined. The service speaks of functions and the
// rest of the program of tool calls, so the finish reason function_call must come back as
// tool_calls, and the tools must go out as functions.
TEST_F(SberClientTest, TokenExchangeAndChatWithFunctionCall) {
  mock.SetDefault({{"type", "chat"}, {"content", ""}, {"function_call", {{"name", "read"}, {"arguments", {{"path", "x.go}"}}}}},
                   {"finish_reason", "function_call"}, {"usage", {{"prompt_tokens", 5}, {"completion_tokens", 2}}}});
  auto p = params();
  p.Tools = {{"read", "Reads a file", R"({"type":"object"})"}};
  p.Messages.push_back({"user", "again", "", {}, ""});
  auto r = client.Chat(ctx, p);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->StopReason, "tool_calls");
  EXPECT_EQ(r->Usage, (provider::Usage{7, 5, 2}));
  ASSERT_EQ(r->ToolCalls.size(), 1u);
  // Two repairs are visible here. The service sends no call id, so one is made from the function
  // name, "read" giving call_read. The argument value "x.go}" has a stray closing brace at its
  // end, which is dropped, and the object is handed on as JSON text.
  EXPECT_EQ(r->ToolCalls[0], (provider::ToolCall{"call_read", "read", R"({"path":"x.go"})"}));
  // The same tool in a later turn gets the same id.
  auto again = client.Chat(ctx, p);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->ToolCalls.at(0).ID, "call_read");

  auto token = requestsTo("/api/v2/oauth");
  ASSERT_EQ(token.size(), 1u) << "the token is cached";
  EXPECT_EQ(token[0].headers["authorization"], std::string("Basic ") + kKey);
  EXPECT_EQ(token[0].headers["content-type"], "application/x-www-form-urlencoded");
  EXPECT_EQ(token[0].headers["accept"], "application/json");
  EXPECT_EQ(token[0].headers["rquid"].size(), 36u);
  EXPECT_EQ(token[0].body, "scope=GIGACHAT_API_PERS");

  auto chats = requestsTo("/chat/completions");
  ASSERT_EQ(chats.size(), 2u);
  EXPECT_EQ(chats[0].path, "/api/v1/chat/completions") << "trailing slashes of the endpoint are removed";
  EXPECT_EQ(chats[0].headers["authorization"], "Bearer tok-1");
  EXPECT_EQ(chats[0].headers["x-request-id"].size(), 36u);
  // Each request has an id of its own, even when the body is the same.
  EXPECT_NE(chats[0].headers["x-request-id"], chats[1].headers["x-request-id"]);
  json body = json::parse(chats[0].body);
  EXPECT_EQ(body["function_call"], "auto");
  EXPECT_EQ(body["functions"][0]["name"], "read");
  EXPECT_FALSE(body.contains("stream"));
}

// Counts token requests over two calls made back to back. An expiry of 0 must not be read as a
// time long past, since the second call would then renew and the count would be 2.
TEST_F(SberClientTest, TokenLifetimeAndMargin) {
  mock.SetDefault({{"type", "chat"}, {"content", "ok"}});
  // expires_at 0: cached for 25 minutes.
  mock.SetTokenLifetime(std::chrono::milliseconds(0));
  ASSERT_TRUE(client.Chat(ctx, params()));
  ASSERT_TRUE(client.Chat(ctx, params()));
  EXPECT_EQ(mock.TokenRequests(), 1u);

  // Expiring 30 s ahead is inside the 60 s margin: every call renews.
  MockGigaChat shortLived(kKey);
  shortLived.SetDefault({{"type", "chat"}, {"content", "ok"}});
  shortLived.SetTokenLifetime(std::chrono::seconds(30));
  Client c(shortLived.BaseURL(), {WithAuthKey(kKey), WithTokenURL(shortLived.TokenURL())});
  ASSERT_TRUE(c.Chat(ctx, params()));
  ASSERT_TRUE(c.Chat(ctx, params()));
  EXPECT_EQ(shortLived.TokenRequests(), 2u);
}

TEST_F(SberClientTest, ConcurrentCallersRenewOnce) {
  mock.SetDefault({{"type", "chat"}, {"content", "ok"}});
  // Holds the first exchange open long enough for the other threads to arrive while it is pending.
  // They must wait for its token and not start exchanges of their own.
  mock.SetTokenDelay(std::chrono::milliseconds(100));
  std::vector<std::jthread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&] {
      if (client.Chat(ctx, params())) ++ok;
    });
  }
  // Destroying the jthreads joins them, so both counts below are final.
  threads.clear();
  EXPECT_EQ(ok.load(), 6);
  EXPECT_EQ(mock.TokenRequests(), 1u);
}

// Each reply spoils the token exchange in another way, and the chat call must fail with the
// "obtain oauth token" prefix. A failed exchange leaves nothing in the cache, so each round asks
// the endpoint again and meets its own queued reply. The expected text is a prefix, because a
// parser may add its own words after it.
TEST_F(SberClientTest, TokenFailures) {
  struct Case {
    json reply;
    std::string want;
  };
  std::vector<Case> cases = {
      {{{"status", 401}, {"body", {{"status", 401}, {"message", "Authorization error"}}}},
       "obtain oauth token: Authorization error"},
      {{{"status", 200}, {"body", R"({"expires_at": 1})"}}, "obtain oauth token: empty access_token in oauth response"},
      {{{"status", 200}, {"body", "not json"}}, "obtain oauth token: unmarshal oauth response: "},
      {{{"status", 503}, {"body", ""}}, "obtain oauth token: Сервис провайдера перегружен"},
  };
  for (const auto& tc : cases) {
    mock.PushTokenReply(tc.reply);
    auto r = client.Chat(ctx, params());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text().substr(0, tc.want.size()), tc.want) << r.error().Text();
  }
  EXPECT_TRUE(requestsTo("/chat/completions").empty()) << "nothing is sent without a token";

  // Nothing listens on this address, so the exchange fails in transport. The nested "oauth
  // request" part tells it apart from an endpoint that answered with a refusal. Listing models
  // needs a token just as a chat does.
  Client unreachable(mock.BaseURL(), {WithAuthKey(kKey), WithTokenURL("http://127.0.0.1:1/api/v2/oauth")});
  auto r = unreachable.ListModels(ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text().rfind("obtain oauth token: oauth request: ", 0), 0u) << r.error().Text();
}

// Two good streams and three failures, in the order of their replies. The first stream gives its
// function arguments as a string, where the plain chat test gives an object; both forms must end
// as the same kind of JSON text, with the stray "]" after the dot removed.
TEST_F(SberClientTest, StreamingAndErrors) {
  mock.Push({{"type", "stream"},
             {"events", json::array({{{"content", "Hel"}}, {{"content", "lo"}},
                                     {{"function_call", {{"name", "list"}, {"arguments", "{\"dir\":\".]\"}"}}}},
                                     {{"finish_reason", "function_call"}},
                                     {{"usage", {{"prompt_tokens", 4}, {"completion_tokens", 3}}}}})}});
  std::string seen;
  auto r = client.ChatStream(ctx, params(), [&](const provider::ChatDelta& d) { seen += d.Content; });
  ASSERT_TRUE(r) << r.error().Text();
  // The callback text is "Hel" + "lo" and nothing more, so the function call is not reported as
  // content.
  EXPECT_EQ(seen, "Hello");
  EXPECT_EQ(r->StopReason, "tool_calls");
  EXPECT_EQ(r->Usage, (provider::Usage{7, 4, 3}));
  ASSERT_EQ(r->ToolCalls.size(), 1u);
  EXPECT_EQ(r->ToolCalls[0], (provider::ToolCall{"call_list", "list", R"({"dir":"."})"}));
  EXPECT_EQ(json::parse(requestsTo("/chat/completions").back().body)["stream"], true);

  // As the service sends it: usage on the chunk that ends the answer.
  mock.Push({{"type", "stream"},
             {"events", json::array({{{"content", "Done"}}, {{"content", "."}, {"finish_reason", "stop"}}})},
             {"usage", {{"prompt_tokens", 9}, {"completion_tokens", 2}, {"precached_prompt_tokens", 4}}}});
  // The final event carries text, the finish reason and the usage together, and none of them may
  // be lost. The total is 9 + 2 = 11; the 4 precached tokens are not added on top.
  auto finished = client.ChatStream(ctx, params(), nullptr);
  ASSERT_TRUE(finished) << finished.error().Text();
  EXPECT_EQ(finished->Content, "Done.");
  EXPECT_EQ(finished->StopReason, "stop");
  EXPECT_EQ(finished->Usage, (provider::Usage{11, 9, 2}));

  mock.Push({{"type", "error"}, {"status", 429}, {"body", {{"status", 429}, {"message", "Too Many Requests"}}}});
  auto limited = client.ChatStream(ctx, params(), nullptr);
  ASSERT_FALSE(limited);
  // Status 429 has its own error type so that callers can tell a request worth repeating from one
  // that is not.
  const auto* retry = As<provider::RetriableError>(limited.error());
  ASSERT_NE(retry, nullptr);
  EXPECT_EQ(retry->Message, "Too Many Requests");

  mock.Push({{"type", "error"}, {"status", 500}, {"body", "<html>oops</html>"}});
  auto failed = client.Chat(ctx, params());
  ASSERT_FALSE(failed);
  const auto* api = As<provider::APIError>(failed.error());
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->StatusCode, 500);

  mock.Push({{"type", "chat"}, {"content", "x"}});
  // The token endpoint works and the API address does not, so the error must have the "http
  // request" prefix and no mention of the token.
  Client bad("http://127.0.0.1:1/api/v1", {WithAuthKey(kKey), WithTokenURL(mock.TokenURL())});
  auto unreachable = bad.Chat(ctx, params());
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().Text().rfind("http request: ", 0), 0u);
}

// Entries with an empty id are dropped, so three names give two models with their order kept. A
// refusal is reported in the service's own words.
TEST_F(SberClientTest, ListModels) {
  mock.SetModels({"GigaChat-2", "", "Embeddings"});
  auto r = client.ListModels(ctx);
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].ID, "GigaChat-2");
  EXPECT_EQ((*r)[1].ID, "Embeddings");
  mock.SetModelsReply({{"status", 403}, {"body", {{"status", 403}, {"message", "forbidden"}}}});
  auto denied = client.ListModels(ctx);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().Text(), "forbidden");
}

TEST_F(SberClientTest, DefaultsAndExtraHeaders) {
  // The key goes to the token address, so the environment never chooses it.
  ::setenv("ORVEX_GIGACHAT_TOKEN_URL", mock.TokenURL().c_str(), 1);
  Client defaults("  ");
  ::unsetenv("ORVEX_GIGACHAT_TOKEN_URL");
  EXPECT_EQ(defaults.BaseURL(), kDefaultBaseURL);
  EXPECT_EQ(defaults.TokenURL(), kDefaultTokenURL);

  mock.SetDefault({{"type", "chat"}, {"content", "ok"}});
  // The accept header is passed in to show that an extra header decides the value that is sent.
  Client withHeaders(mock.BaseURL(), {WithAuthKey(kKey), WithTokenURL(mock.TokenURL()),
                                      WithExtraHeaders({{"x-client-id", "orvex"}, {"accept", "text/plain"}})});
  ASSERT_TRUE(withHeaders.Chat(ctx, params()));
  auto req = requestsTo("/chat/completions").back();
  EXPECT_EQ(req.headers["x-client-id"], "orvex");
  EXPECT_EQ(req.headers["accept"], "text/plain");
}

// A token the service stops accepting before its local expiry (revoked, or our clock runs
// behind) costs one renewal and one repeated request, for each kind of request.
TEST_F(SberClientTest, RefusedCachedTokenIsRenewedAndTheRequestRepeated) {
  mock.SetDefault({{"type", "stream"}, {"events", json::array({{{"content", "ok"}}})}});
  struct Op {
    const char* name;
    std::function<bool()> run;
  };
  std::string streamed;
  const Op ops[] = {
      {"chat", [&] { return client.Chat(ctx, params()).has_value(); }},
      {"stream", [&] { return client.ChatStream(ctx, params(), [&](const provider::ChatDelta& d) { streamed += d.Content; }).has_value(); }},
      {"models", [&] { return client.ListModels(ctx).has_value(); }},
  };
  for (const auto& op : ops) {
    mock.Push({{"type", "chat"}, {"content", "warm"}});
    ASSERT_TRUE(client.Chat(ctx, params())) << op.name;  // caches a token
    // Taken after the warm-up call and compared as differences, because the client and the mock
    // live through all three rounds and their totals keep growing.
    size_t tokensBefore = mock.TokenRequests();
    size_t requestsBefore = mock.Requests().size();
    mock.RevokeTokens();
    if (std::string(op.name) == "chat") mock.Push({{"type", "chat"}, {"content", "again"}});
    streamed.clear();
    EXPECT_TRUE(op.run()) << op.name;
    EXPECT_EQ(mock.TokenRequests(), tokensBefore + 1) << op.name;
    auto reqs = mock.Requests();
    ASSERT_EQ(reqs.size(), requestsBefore + 3) << op.name << ": refused, token, repeated";
    EXPECT_EQ(reqs[requestsBefore + 1].path, "/api/v2/oauth") << op.name;
    // The repeat must match the refused request in path and body but carry the renewed token and a
    // new request id. The offsets are 0 for the refused request, 1 for the token exchange and 2
    // for the repeat.
    EXPECT_NE(reqs[requestsBefore].headers["authorization"], reqs[requestsBefore + 2].headers["authorization"]) << op.name;
    EXPECT_EQ(reqs[requestsBefore].path, reqs[requestsBefore + 2].path) << op.name;
    EXPECT_EQ(reqs[requestsBefore].body, reqs[requestsBefore + 2].body) << op.name;
    EXPECT_NE(reqs[requestsBefore].headers["x-request-id"], reqs[requestsBefore + 2].headers["x-request-id"]);
    if (std::string(op.name) == "stream") {
      EXPECT_EQ(streamed, "ok") << "the refused attempt delivered nothing, the repeated one everything once";
    }
  }
}

// Follows the two counters through four calls. The first fetches token 1 and is refused at chat
// request 1. The second fetches token 2 and succeeds with request 2. The third has cached token 2
// refused at request 3, fetches token 3 and is refused again at request 4. The fourth meets a 403.
TEST_F(SberClientTest, RenewalAfterRefusalIsBounded) {
  const json refused = {{"type", "error"}, {"status", 401}, {"body", {{"status", 401}, {"message", "Unauthorized"}}}};
  mock.SetDefault({{"type", "chat"}, {"content", "ok"}});

  // A token obtained for this very request and refused: no second round (the key or the scope
  // is wrong, not the cache).
  mock.Push(refused);
  auto first = client.Chat(ctx, params());
  ASSERT_FALSE(first);
  const auto* api = As<provider::APIError>(first.error());
  ASSERT_NE(api, nullptr) << first.error().Text();
  EXPECT_EQ(api->StatusCode, 401);
  EXPECT_EQ(mock.TokenRequests(), 1u);
  EXPECT_EQ(requestsTo("/chat/completions").size(), 1u);

  // The refused token is not kept: the next request gets a new one and works.
  ASSERT_TRUE(client.Chat(ctx, params()));
  EXPECT_EQ(mock.TokenRequests(), 2u);

  // A cached token refused, then the renewed one refused too: one repetition only.
  mock.Push(refused);
  mock.Push(refused);
  auto twice = client.ChatStream(ctx, params(), nullptr);
  ASSERT_FALSE(twice);
  EXPECT_EQ(As<provider::APIError>(twice.error())->StatusCode, 401);
  EXPECT_EQ(mock.TokenRequests(), 3u);
  EXPECT_EQ(requestsTo("/chat/completions").size(), 4u);

  // Other refusals are never repeated.
  mock.Push({{"type", "error"}, {"status", 403}, {"body", {{"status", 403}, {"message", "Forbidden"}}}});
  ASSERT_FALSE(client.Chat(ctx, params()));
  // The fourth token belongs to the start of this call, because the token refused before it was
  // dropped. The 403 itself adds neither a renewal nor a second chat request.
  EXPECT_EQ(mock.TokenRequests(), 4u);
  EXPECT_EQ(requestsTo("/chat/completions").size(), 5u);
}

// The threads may all be refused with the same old token. Whoever comes back after the renewal has
// begun must use its result and must not throw the new token away, or the count would pass 2.
TEST_F(SberClientTest, ConcurrentRefusalsRenewOnce) {
  mock.SetDefault({{"type", "chat"}, {"content", "ok"}});
  ASSERT_TRUE(client.Chat(ctx, params()));
  mock.RevokeTokens();
  mock.SetTokenDelay(std::chrono::milliseconds(100));
  std::atomic<int> ok{0};
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 6; ++i) {
      threads.emplace_back([&] {
        if (client.Chat(ctx, params())) ++ok;
      });
    }
  }
  EXPECT_EQ(ok.load(), 6);
  EXPECT_EQ(mock.TokenRequests(), 2u) << "the first token and one renewal";
}

// Blank scopes mean the default one and surrounding white space is trimmed, so "
// GIGACHAT_API_B2B\n" is accepted. Matching is otherwise exact: lower case or two scopes in one
// string is refused.
TEST_F(SberClientTest, Scope) {
  mock.SetDefault({{"type", "chat"}, {"content", "ok"}});
  const std::pair<const char*, const char*> known[] = {
      {"", kScope}, {"  ", kScope}, {" GIGACHAT_API_B2B\n", kScopeB2B}, {"GIGACHAT_API_CORP", kScopeCorp}};
  for (auto [given, want] : known) {
    // A new service per row, set to grant just the wanted scope, so that request 0 is this row's
    // token exchange.
    MockGigaChat service(kKey);
    service.SetScope(want);
    service.SetDefault({{"type", "chat"}, {"content", "ok"}});
    Client c(service.BaseURL(), {WithAuthKey(kKey), WithTokenURL(service.TokenURL()), WithScope(given)});
    EXPECT_EQ(c.Scope(), want);
    auto r = c.Chat(ctx, params());
    ASSERT_TRUE(r) << given << ": " << r.error().Text();
    EXPECT_EQ(service.Requests().at(0).body, std::string("scope=") + want);
  }

  // An unknown scope is refused here, before the key goes anywhere.
  for (const char* bad : {"GIGACHAT_API_BUSINESS", "gigachat_api_pers", "GIGACHAT_API_PERS GIGACHAT_API_B2B"}) {
    Client c(mock.BaseURL(), {WithAuthKey(kKey), WithTokenURL(mock.TokenURL()), WithScope(bad)});
    auto r = c.ListModels(ctx);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Text(), "obtain oauth token: unknown oauth scope \"" + std::string(bad) +
                                    "\" (use GIGACHAT_API_PERS, GIGACHAT_API_B2B or GIGACHAT_API_CORP)");
  }
  // Has to stand before the next client, which does send a request to the same mock.
  EXPECT_TRUE(mock.Requests().empty());

  // A known scope that the key does not hold: the service's own words.
  Client corp(mock.BaseURL(), {WithAuthKey(kKey), WithTokenURL(mock.TokenURL()), WithScope(kScopeCorp)});
  auto r = corp.Chat(ctx, params());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "obtain oauth token: scope from db not fully includes consumed scope");
}

// A whole round trip with logging at its most verbose never shows the key or a token.
TEST_F(SberClientTest, SecretsStayOutOfLogsAndErrors) {
  log::SetLevel(log::Level::Debug);
  log::Capture cap;
  std::vector<std::string> errors;
  mock.Push({{"type", "chat"}, {"content", "ok"}});
  mock.Push({{"type", "stream"}, {"events", json::array({{{"content", "streamed"}}})}});
  // Refused twice: the cached token is dropped, renewed, and the renewed one refused too.
  mock.Push({{"type", "error"}, {"status", 401}, {"body", {{"status", 401}, {"message", "Unauthorized"}}}});
  mock.Push({{"type", "error"}, {"status", 401}, {"body", {{"status", 401}, {"message", "Unauthorized"}}}});
  ASSERT_TRUE(client.Chat(ctx, params()));
  ASSERT_TRUE(client.ChatStream(ctx, params(), [](const provider::ChatDelta&) {}));
  auto r = client.Chat(ctx, params());
  ASSERT_FALSE(r);
  errors.push_back(r.error().Text());
  mock.PushTokenReply({{"status", 401}, {"body", {{"status", 401}, {"message", "bad key"}}}});
  // A second client is needed because a refused exchange has to start from an empty cache that no
  // earlier call has touched.
  Client fresh(mock.BaseURL(), {WithAuthKey(kKey), WithTokenURL(mock.TokenURL())});
  auto t = fresh.ListModels(ctx);
  ASSERT_FALSE(t);
  errors.push_back(t.error().Text());
  log::SetLevel(log::Level::Info);

  // Logs and error texts are joined so that one search covers both.
  std::string all = cap.All();
  for (const auto& e : errors) all += "\n" + e;
  // Without this check an empty list would make the loop over the tokens pass while comparing
  // nothing.
  ASSERT_FALSE(mock.IssuedTokens().empty());
  EXPECT_EQ(all.find(kKey), std::string::npos) << all;
  for (const auto& tok : mock.IssuedTokens()) EXPECT_EQ(all.find(tok), std::string::npos) << all;
}

}  // namespace
}  // namespace orvex::sber
