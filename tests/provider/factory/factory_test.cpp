/*
 * Checks which client the factory builds for a type name and whether the key, headers, scope and
 * addresses it is given reach the wire. The concrete class is found with dynamic_cast; the
 * remaining checks send requests to a mock service and read what it recorded. The last test calls
 * one provider of each kind from many threads, since callers share what New returns.
 */
#include "provider/factory/factory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <utility>
#include <vector>

#include "provider/openai/client.h"
#include "provider/sber/client.h"
#include "support/mock_gigachat.h"
#include "support/mock_llm.h"

namespace orvex::factory {
namespace {

// The smallest valid request; these tests look at the connection settings and not at the
// conversation.
provider::ChatParams params() {
  provider::ChatParams p;
  p.Model = "m";
  p.Messages = {{"user", "hi", "", {}, ""}};
  return p;
}

// Only the exact lower-case "sber" selects the sber client. Any other text, including "SBER" and
// the empty string, falls through to the OpenAI-compatible one instead of being refused. Empty
// addresses turn into the sber defaults, while the other client keeps its address unchanged,
// trailing slash included.
TEST(Factory, ChoosesTheClientByExactType) {
  auto sber = New("sber", "", "k");
  auto* s = dynamic_cast<sber::Client*>(sber.get());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->BaseURL(), sber::kDefaultBaseURL);
  EXPECT_EQ(s->TokenURL(), sber::kDefaultTokenURL);
  EXPECT_NE(dynamic_cast<provider::ModelLister*>(sber.get()), nullptr);
  for (const char* type : {"SBER", "openai", "yandex", "deepseek", "whatever", ""}) {
    auto p = New(type, "http://x/v1/", "");
    auto* o = dynamic_cast<openai::Client*>(p.get());
    ASSERT_NE(o, nullptr) << type;
    EXPECT_EQ(o->BaseURL(), "http://x/v1/") << "kept as given";
    EXPECT_NE(dynamic_cast<provider::ModelLister*>(p.get()), nullptr);
  }
}

TEST(Factory, OpenAICompatibleKeyAndHeaders) {
  testing::MockLLM mock;
  // A default reply answers any number of calls, so nothing has to be queued per request.
  mock.SetDefault(testing::ChatReply("ok"));
  ASSERT_TRUE(New("openai", mock.BaseURL(), "")->Chat(Context::Background(), params()));
  ASSERT_TRUE(New("zai", mock.BaseURL() + "/", "sk-1", {{"x-extra", "1"}})->Chat(Context::Background(), params()));
  auto reqs = mock.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].headers.count("authorization"), 0u) << "an empty key sends no Authorization";
  EXPECT_EQ(reqs[1].headers["authorization"], "Bearer sk-1");
  EXPECT_EQ(reqs[1].headers["x-extra"], "1");
  // The added slash is not removed, hence the double one in the path. The sber client differs: it
  // strips trailing slashes.
  EXPECT_EQ(reqs[1].path, "/v1//chat/completions");

  // There is no default address for this client: an empty one is accepted by New and fails at the
  // first request.
  auto noHost = New("openai", "", "k")->Chat(Context::Background(), params());
  ASSERT_FALSE(noHost);
  EXPECT_EQ(noHost.error().Text().rfind("http request: ", 0), 0u) << noHost.error().Text();
}

// An empty key is not caught locally: the token request still goes out, with nothing after
// "Basic". The size may be 5 or 6, depending on whether the trailing blank is still there.
TEST(Factory, SberEmptyKeySendsEmptyBasic) {
  testing::MockGigaChat mock;
  mock.SetDefault({{"type", "chat"}, {"content", "ok"}});
  auto p = New("sber", mock.BaseURL() + "/", "", {{"X-Extra", "2"}}, "", mock.TokenURL());
  ASSERT_TRUE(p->Chat(Context::Background(), params()));
  auto reqs = mock.Requests();
  // One chat call makes two requests, first the token exchange and then the chat itself, which is
  // why the indexes below are fixed.
  ASSERT_EQ(reqs.size(), 2u);
  // The trailing blank does not survive the trip through the header parser.
  EXPECT_EQ(reqs[0].headers["authorization"].substr(0, 5), "Basic");
  EXPECT_LE(reqs[0].headers["authorization"].size(), 6u);
  EXPECT_EQ(reqs[1].path, "/api/v1/chat/completions");
  EXPECT_EQ(reqs[1].headers["x-extra"], "2");
}

TEST(Factory, SberScopeReachesTheTokenRequest) {
  testing::MockGigaChat mock;
  // The mock grants the corporate scope alone, so the same key works for one provider and is
  // turned down for the other.
  mock.SetScope(sber::kScopeCorp);
  mock.SetDefault({{"type", "chat"}, {"content", "ok"}});
  auto corp = New("sber", mock.BaseURL(), "k", {}, "GIGACHAT_API_CORP", mock.TokenURL());
  auto personal = New("sber", mock.BaseURL(), "k", {}, "", mock.TokenURL());
  ASSERT_TRUE(corp->Chat(Context::Background(), params()));
  EXPECT_EQ(mock.Requests().at(0).body, "scope=GIGACHAT_API_CORP");
  auto r = personal->Chat(Context::Background(), params());
  ASSERT_FALSE(r) << "an empty scope is the personal one, which this key does not hold";
  // The last recorded request is still the token exchange: without a token no chat request
  // follows.
  EXPECT_EQ(mock.Requests().back().body, "scope=GIGACHAT_API_PERS");
  // Other types have no scope to send.
  EXPECT_NE(dynamic_cast<openai::Client*>(New("openai", "http://x", "k", {}, "GIGACHAT_API_CORP").get()), nullptr);
}

// Sub-agents and auxiliary requests share one provider: every kind of call may run at once on
// what New returns.
TEST(Factory, ProductsTakeConcurrentCallsOfEveryKind) {
  testing::MockLLM llm;
  llm.SetDefault(testing::ChatReply("ok"));
  llm.SetModels({"m"});
  testing::MockGigaChat giga("k");
  giga.SetDefault({{"type", "chat"}, {"content", "ok"}});
  giga.SetModels({"m"});
  const std::pair<const char*, std::shared_ptr<provider::Provider>> products[] = {
      {"openai", New("openai", llm.BaseURL(), "k")},
      {"sber", New("sber", giga.BaseURL(), "k", {}, "", giga.TokenURL())},
  };
  // Nine threads run on each product, three for each kind of call, chosen by i % 3. A call counts
  // as good only if its content is right, so a mix-up between threads lowers the count just as a
  // failure does.
  for (const auto& [type, p] : products) {
    SCOPED_TRACE(type);
    auto* lister = dynamic_cast<provider::ModelLister*>(p.get());
    ASSERT_NE(lister, nullptr);
    std::atomic<int> ok{0};
    {
      // The inner block matters: a jthread joins in its destructor, so each call has finished by
      // the time the counter is read.
      std::vector<std::jthread> threads;
      for (int i = 0; i < 9; ++i) {
        threads.emplace_back([&, i] {
          const Context ctx = Context::Background();
          bool good = false;
          if (i % 3 == 0) {
            auto r = p->Chat(ctx, params());
            good = r && r->Content == "ok";
          } else if (i % 3 == 1) {
            // Local to the thread, so pieces from another stream would show up as a text other
            // than "ok".
            std::string seen;
            auto r = p->ChatStream(ctx, params(), [&](const provider::ChatDelta& d) { seen += d.Content; });
            good = r && r->Content == "ok" && seen == "ok";
          } else {
            auto r = lister->ListModels(ctx);
            good = r && r->size() == 1 && (*r)[0].ID == "m";
          }
          if (good) ++ok;
        });
      }
    }
    EXPECT_EQ(ok.load(), 9);
  }
  EXPECT_EQ(giga.TokenRequests(), 1u) << "the calls share one token";
}

}  // namespace
}  // namespace orvex::factory
