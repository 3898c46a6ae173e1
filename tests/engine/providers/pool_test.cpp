/*
 * Runs the provider pool against mock services and checks which client a model selection reaches,
 * which error a refusal carries, and when a client is kept or replaced. The tests fill a
 * configuration map, build a Pool from it, and act through the pool itself or through a
 * SelectionProvider on top of it. Results are read from two sides: Configs() shows what refreshes
 * and edits left in the pool, and the mock's request log shows what was really sent. Order matters
 * inside many tests, because a successful refresh turns an open model list into a closed one and a
 * configuration update drops the cached client.
 */
#include "engine/providers/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "core/text.h"
#include "provider/factory/factory.h"
#include "provider/sber/client.h"
#include "support/mock_gigachat.h"
#include "support/mock_llm.h"

namespace orvex::providers {
namespace {

using nlohmann::json;

// Sets both things a provider needs to count as active, the flag and a key; the lookup test
// removes one at a time and gets the same error. The endpoint may be empty, in which case the pool
// takes the catalog's. The key is also the one the GigaChat mocks are created with.
config::ProviderConfig active(std::string endpoint, config::ModelMap models = {}) {
  config::ProviderConfig p;
  p.Endpoint = std::move(endpoint);
  p.APIKey = "sk-test";
  p.Enabled = true;
  p.Models = std::move(models);
  return p;
}

config::ModelConfig enabled(bool on = true) {
  config::ModelConfig m;
  m.Enabled = on;
  return m;
}

// An empty model makes SelectionProvider ask its callback for the current selection. Through the
// provider a model is written "zai:GLM-4.6"; a client called directly gets the bare id, such as
// "gpt-4o".
provider::ChatParams params(std::string model = "") {
  provider::ChatParams p;
  p.Model = std::move(model);
  p.Messages = {{"user", "hi", "", {}, ""}};
  return p;
}

// Builds real clients, counting them and sending GigaChat token requests to the mock.
struct CountingFactory {
  // The counters sit behind shared pointers because Func() copies the whole struct into its
  // lambda: the copy and the test's own object must see the same numbers.
  std::shared_ptr<std::atomic<int>> built = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::vector<std::string>> endpoints = std::make_shared<std::vector<std::string>>();
  // Guards endpoints, which threads asking the pool for clients could append to together; built is
  // atomic and needs no lock.
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  // Must be set before Func() is called, since the lambda keeps the value it copied then.
  std::string tokenURL;

  ClientFactory Func() const {
    return [*this](const std::string& type, const std::string& endpoint, const std::string& key,
                   const std::string& scope) {
      ++*built;
      {
        std::lock_guard lock(*mu);
        endpoints->push_back(endpoint);
      }
      // Built by hand so that the token URL can point at the mock; the other types go through the
      // production factory.
      if (type == "sber") {
        return std::shared_ptr<provider::Provider>(std::make_shared<sber::Client>(
            endpoint,
            std::vector<sber::Option>{sber::WithAuthKey(key), sber::WithTokenURL(tokenURL), sber::WithScope(scope)}));
      }
      return factory::New(type, endpoint, key, {}, scope);
    };
  }
};

// Gives a success a text of its own, so that an unexpected one shows up as a plain mismatch and
// error() is not called on a result that has none.
std::string errText(const Result<Resolved>& r) { return r ? "<ok>" : r.error().Text(); }

// Tells apart the reasons for a refusal. "deepseek" is dropped when the pool is built and still
// gets its own message, while "yandex", never configured, is simply not found.
TEST(Pool, LookupErrors) {
  registry::ProviderConfigs cfgs;
  cfgs["deepseek"] = active("http://x");
  cfgs["zai"] = active("http://x");
  cfgs["zai"].Enabled = false;
  cfgs["openai"] = active("http://x");
  cfgs["openai"].APIKey.clear();
  Pool pool(cfgs);
  EXPECT_EQ(pool.Configs().count("deepseek"), 0u);

  struct Case {
    std::string selection, want;
  };
  // The last two selections name no provider. "GLM-4.6" is looked up in the catalog, which leads
  // to zai and so to zai's own error; an id the catalog lacks is reported as an unknown model.
  const Case cases[] = {
      {"deepseek:deepseek-chat", "провайдер \"deepseek\" не поддерживается в desktop"},
      {"yandex:yandexgpt/latest", "провайдер \"yandex\" не найден"},
      {"zai:GLM-4.6", "провайдер \"zai\" не активен"},
      {"openai:gpt-4o", "провайдер \"openai\" не активен"},
      {"GLM-4.6", "провайдер \"zai\" не активен"},
      {"no-such-model", "модель \"no-such-model\" не найдена в каталоге"},
  };
  for (const auto& c : cases) EXPECT_EQ(errText(pool.ResolveSelection(c.selection)), c.want) << c.selection;
  EXPECT_EQ(pool.Get("deepseek").error().Text(), "провайдер \"deepseek\" не поддерживается в desktop");
  EXPECT_EQ(pool.RefreshProvider("zai").error().Text(), "провайдер \"zai\" не активен");
}

TEST(Pool, SelectionRoutesToTheConfiguredService) {
  testing::MockLLM zai;
  zai.SetDefault(testing::ChatReply("ok"));
  zai.SetModels({"GLM-4.6", "GLM-4.5", "text-embedding-x"});
  registry::ProviderConfigs cfgs;
  cfgs["zai"] = active(zai.BaseURL());
  auto pool = std::make_shared<Pool>(cfgs);
  std::string current = "zai:GLM-4.6";
  // The callback reads the variable by reference at call time, so it must outlive the provider.
  SelectionProvider sp(pool, [&] { return current; });

  // No models discovered yet: any model id is accepted.
  ASSERT_TRUE(sp.Chat(Context::Background(), params()));
  ASSERT_TRUE(sp.ChatStream(Context::Background(), params("zai:anything"), nullptr));
  // The provider prefix is cut before sending: "zai:GLM-4.6" arrives as "GLM-4.6".
  auto reqs = zai.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(json::parse(reqs[0].body)["model"], "GLM-4.6");
  EXPECT_EQ(json::parse(reqs[1].body)["model"], "anything");
  EXPECT_EQ(reqs[0].headers["authorization"], "Bearer sk-test");

  // From here the model list is known, so "anything", accepted a moment ago, is refused.
  ASSERT_TRUE(pool->RefreshProvider("zai"));
  auto r = sp.Chat(Context::Background(), params("zai:anything"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "модель \"anything\" не обнаружена у провайдера \"zai\"");
  ASSERT_TRUE(pool->SetModelEnabled("zai", "GLM-4.6", false));
  r = sp.Chat(Context::Background(), params());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "модель \"GLM-4.6\" отключена в настройках провайдера \"zai\"");
  EXPECT_EQ(zai.Requests().size(), 3u) << "refused selections send nothing (the third request is the listing)";
}

// Every chat request a pool client sends and the service answers is recorded once, under the
// provider and the model the service was asked for, with the counts the service gave and the kind
// its context carries; model listings and requests refused before sending are not.
TEST(Pool, ItsClientsRecordEveryRequestTheServiceAnswered) {
  testing::MockLLM zai;
  // Replies are served in the order they were pushed, so the three chats below must keep this
  // order to match the expected rows.
  zai.Push(testing::TextStream("abc"));  // 10 prompt + 3 completion tokens
  zai.Push(json{{"type", "chat"},
                {"content", "x"},
                {"usage", {{"prompt_tokens", 7}, {"completion_tokens", 2}, {"total_tokens", 9}}}});
  zai.Push(testing::ErrorReply(500, R"({"error":{"message":"boom"}})"));
  zai.SetModels({"GLM-4.6"});
  registry::ProviderConfigs cfgs;
  cfgs["zai"] = active(zai.BaseURL());
  std::mutex mu;
  std::vector<metering::Request> got;
  // With an empty factory the pool builds its clients itself; the third argument is called with
  // the record of each metered request.
  auto pool = std::make_shared<Pool>(cfgs, ClientFactory{}, [&](const metering::Request& r) {
    std::lock_guard lk(mu);
    got.push_back(r);
  });
  SelectionProvider sp(pool, [] { return std::string("zai:GLM-4.6"); });
  // The kind travels in the context, not in the chat parameters; a plain background context counts
  // as Main.
  const Context service = metering::WithKind(Context::Background(), metering::Kind::Service);

  ASSERT_TRUE(sp.ChatStream(Context::Background(), params(), nullptr));
  // Passes although the mock lists only GLM-4.6, because nothing has been refreshed yet and any id
  // is accepted.
  ASSERT_TRUE(sp.Chat(service, params("zai:GLM-4.5")));
  // Takes the 500 reply: the chat fails, but the service did answer, so it is still recorded, with
  // empty usage.
  ASSERT_FALSE(sp.Chat(Context::Background(), params()));
  ASSERT_TRUE(pool->RefreshProvider("zai"));
  ASSERT_FALSE(sp.Chat(Context::Background(), params("zai:unknown"))) << "refused before sending";

  size_t chats = 0;
  // The listing sent by the refresh is in the same log, so chats are picked out by path.
  for (const auto& r : zai.Requests()) chats += r.path == "/v1/chat/completions";
  ASSERT_EQ(chats, 3u);
  ASSERT_EQ(got.size(), chats);
  struct Want {
    std::string model;
    provider::Usage usage;
    metering::Kind kind;
  };
  // The usage numbers are total, prompt, completion: the first reply's 10 prompt and 3 completion
  // tokens give {13, 10, 3}.
  const Want want[] = {{"GLM-4.6", {13, 10, 3}, metering::Kind::Main},
                       {"GLM-4.5", {9, 7, 2}, metering::Kind::Service},
                       {"GLM-4.6", {}, metering::Kind::Main}};
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].Provider, "zai");
    EXPECT_EQ(got[i].Model, want[i].model);
    EXPECT_EQ(got[i].Usage, want[i].usage);
    EXPECT_EQ(got[i].Kind, want[i].kind);
  }
}

// A successful refresh replaces the set of models but not the user's settings for those that stay.
// Of the five listed ids the embedding, speech and deprecated ones are filtered out, which leaves
// two.
TEST(Pool, RefreshMergesDiscoveredModels) {
  testing::MockLLM yandex;
  yandex.SetModels({"gpt://f/yandexgpt/latest", "gpt://f/new/latest", "emb://f/text-search-doc/latest",
                    "gpt://f/speech-v1/latest", "gpt://f/old/deprecated"});
  registry::ProviderConfigs cfgs;
  config::ModelConfig custom;
  custom.Enabled = false;
  custom.DisplayName = "Mine";
  custom.ContextWindow = 5000;
  // The second entry is not in the listing and must disappear, even though it carries the user's
  // own settings.
  cfgs["yandex"] = active(yandex.BaseURL(), {{"gpt://f/yandexgpt/latest", custom}, {"gpt://f/gone/latest", custom}});
  Pool pool(cfgs);
  ASSERT_TRUE(pool.RefreshProvider("yandex"));
  auto models = pool.Configs()["yandex"].Models;
  ASSERT_EQ(models.size(), 2u);
  // The listed model keeps its override whole, including being switched off; a newly found one
  // starts enabled with no overrides.
  EXPECT_EQ(models["gpt://f/yandexgpt/latest"], custom);
  EXPECT_EQ(models["gpt://f/new/latest"], enabled());

  // A failed listing keeps the previous list.
  yandex.SetModelsReply(testing::ErrorReply(500, R"({"error":{"message":"down"}})"));
  EXPECT_FALSE(pool.RefreshProvider("yandex"));
  EXPECT_EQ(pool.Configs()["yandex"].Models.size(), 2u);
}

// The scope of the configuration reaches the token request, and a changed scope takes effect
// with the next client.
TEST(Pool, SberScopeComesFromTheConfiguration) {
  testing::MockGigaChat giga("sk-test");
  giga.SetScope(sber::kScopeB2B);
  registry::ProviderConfigs cfgs;
  cfgs["sber"] = active(giga.BaseURL());
  cfgs["sber"].Scope = sber::kScopeB2B;
  // This factory passes the mock's token URL as the last argument and hands the scope on
  // untouched, so the scope seen in the log is the pool's.
  Pool pool(cfgs,
            [&](const std::string& type, const std::string& endpoint, const std::string& key,
                const std::string& scope) { return factory::New(type, endpoint, key, {}, scope, giga.TokenURL()); });
  auto refreshed = pool.RefreshProvider("sber");
  // Reads the log afresh on each call, which lets the same helper check the state before and after
  // the scope change.
  auto tokens = [&] {
    std::vector<std::string> bodies;
    for (const auto& r : giga.Requests()) {
      if (r.path == "/api/v2/oauth") bodies.push_back(r.body);
    }
    return bodies;
  };
  ASSERT_TRUE(refreshed) << refreshed.error().Text();
  EXPECT_EQ(tokens(), std::vector<std::string>{"scope=GIGACHAT_API_B2B"});

  // This is a copy: editing it changes nothing in the pool until UpdateConfig hands it back.
  auto cfg = pool.Configs()["sber"];
  // An empty scope is sent as GIGACHAT_API_PERS, which the mock, set to the B2B scope, rejects.
  cfg.Scope.clear();
  pool.UpdateConfig("sber", cfg);
  auto personal = pool.RefreshProvider("sber");
  ASSERT_FALSE(personal);
  EXPECT_EQ(personal.error().Text(), "obtain oauth token: scope from db not fully includes consumed scope");
  // The second token request shows that the update led to a new client rather than reuse of the
  // token the old one held.
  EXPECT_EQ(tokens(), (std::vector<std::string>{"scope=GIGACHAT_API_B2B", "scope=GIGACHAT_API_PERS"}));
}

TEST(Pool, SberRefreshKeepsTheListedGigaChatModels) {
  testing::MockGigaChat giga("sk-test");
  // Six ids go in and three stay: the bare "GigaChat", the preview and the embeddings model are
  // dropped.
  giga.SetModels(
      {"GigaChat", "GigaChat-2", "GigaChat-2-Max", "GigaChat-2-Max-preview", "GigaChat-2-Pro", "Embeddings"});
  CountingFactory f;
  f.tokenURL = giga.TokenURL();
  registry::ProviderConfigs cfgs;
  cfgs["sber"] = active(giga.BaseURL());
  Pool pool(cfgs, f.Func());
  ASSERT_TRUE(pool.RefreshProvider("sber"));
  auto models = pool.Configs()["sber"].Models;
  std::vector<std::string> ids;
  for (const auto& [id, m] : models) ids.push_back(id);
  EXPECT_EQ(ids, (std::vector<std::string>{"GigaChat-2", "GigaChat-2-Max", "GigaChat-2-Pro"}));
}

TEST(Pool, ClientCacheAndEndpoints) {
  testing::MockLLM svc;
  svc.SetDefault(testing::ChatReply("ok"));
  CountingFactory f;
  registry::ProviderConfigs cfgs;
  cfgs["openai"] = active(svc.BaseURL());
  cfgs["zai"] = active("");
  Pool pool(cfgs, f.Func());

  // One slot per thread, so the writes need no lock. The jthreads join when the inner block ends,
  // before the slots are read.
  std::vector<std::shared_ptr<provider::Provider>> got(8);
  {
    std::vector<std::jthread> ts;
    for (size_t i = 0; i < got.size(); ++i) ts.emplace_back([&, i] { got[i] = *pool.Get("openai"); });
  }
  for (const auto& g : got) EXPECT_EQ(g, got[0]);
  // Eight simultaneous first requests must still build a single client.
  EXPECT_EQ(f.built->load(), 1);

  ASSERT_TRUE(pool.Get("zai"));
  EXPECT_EQ(f.endpoints->back(), "https://api.z.ai/api/coding/paas/v4") << "empty endpoint: the catalog's";

  // Discovery and model switches keep the client; a new configuration replaces it.
  ASSERT_TRUE(pool.SetModelEnabled("openai", "gpt-4o", true));
  EXPECT_EQ(*pool.Get("openai"), got[0]);
  config::ProviderConfig next = active(svc.BaseURL());
  next.APIKey = "sk-new";
  pool.UpdateConfig("openai", next);
  auto fresh = *pool.Get("openai");
  // Comparing addresses is reliable here because got still holds the old client, so its memory
  // cannot have been reused for the new one.
  EXPECT_NE(fresh, got[0]);
  // The old client still works for a request already holding it.
  ASSERT_TRUE(got[0]->Chat(Context::Background(), params("gpt-4o")));
  ASSERT_TRUE(fresh->Chat(Context::Background(), params("gpt-4o")));
  auto reqs = svc.Requests();
  EXPECT_EQ(reqs[0].headers["authorization"], "Bearer sk-test");
  EXPECT_EQ(reqs[1].headers["authorization"], "Bearer sk-new");

  // An update for an unsupported provider is ignored, just as such an entry is dropped at
  // construction.
  pool.UpdateConfig("deepseek", next);
  EXPECT_EQ(pool.Configs().count("deepseek"), 0u);
  pool.Remove("openai");
  EXPECT_EQ(pool.Get("openai").error().Text(), "провайдер \"openai\" не найден");
}

TEST(Pool, UpdateModelMeta) {
  registry::ProviderConfigs cfgs;
  cfgs["zai"] = active("");
  Pool pool(cfgs);
  // Switching on an id the provider does not have yet creates its entry.
  ASSERT_TRUE(pool.SetModelEnabled("zai", "m", true));
  // The patch touches only the keys it names: Enabled stays true from the call above.
  ASSERT_TRUE(pool.UpdateModelMeta("zai", "m", R"({"display_name":"Mine","context_window":8000,"can_reason":true})"));
  config::ModelConfig want;
  want.Enabled = true;
  want.DisplayName = "Mine";
  want.ContextWindow = 8000;
  want.CanReason = true;
  EXPECT_EQ(pool.Configs()["zai"].Models["m"], want);

  // In turn: broken JSON, JSON that is not an object, a string for a number, a fraction for an
  // integer, and a number for a boolean.
  for (const char* bad :
       {"{", "[1]", R"({"context_window":"big"})", R"({"context_window":1.5})", R"({"can_reason":1})"}) {
    EXPECT_FALSE(pool.UpdateModelMeta("zai", "m", bad)) << bad;
  }
  EXPECT_EQ(pool.Configs()["zai"].Models["m"], want) << "a bad patch changes nothing";

  // An empty name and a zero window are valid values that clear the overrides, whereas the absent
  // can_reason keeps its true.
  ASSERT_TRUE(pool.UpdateModelMeta("zai", "m", R"({"display_name":"","context_window":0})"));
  want.DisplayName.clear();
  want.ContextWindow = 0;
  EXPECT_EQ(pool.Configs()["zai"].Models["m"], want);
  ASSERT_TRUE(pool.UpdateModelMeta("zai", "other", R"({"can_reason":true})"));
  // A patch for an unknown model also creates an entry, but leaves it disabled.
  EXPECT_FALSE(pool.Configs()["zai"].Models["other"].Enabled);
  EXPECT_EQ(pool.UpdateModelMeta("yandex", "m", "{}").error().Text(), "провайдер \"yandex\" не найден");
  EXPECT_EQ(pool.SetModelEnabled("yandex", "m", true).error().Text(), "провайдер \"yandex\" не найден");
}

// Ten threads resolve, chat, refresh and reconfigure at once (run under the tsan preset).
TEST(Pool, ConcurrentUseWhileTheConfigurationChanges) {
  testing::MockLLM zai;
  zai.SetDefault(testing::ChatReply("ok"));
  zai.SetModels({"GLM-4.6", "GLM-4.5"});
  testing::MockGigaChat giga("sk-test");
  giga.SetDefault({{"type", "chat"}, {"content", "ok"}});
  CountingFactory f;
  f.tokenURL = giga.TokenURL();
  registry::ProviderConfigs cfgs;
  cfgs["zai"] = active(zai.BaseURL());
  cfgs["sber"] = active(giga.BaseURL());
  auto pool = std::make_shared<Pool>(cfgs, f.Func());
  // The pool is the registry's configuration source too, so registry reads compete with the pool's
  // writers.
  registry::Registry reg(pool);
  SelectionProvider sp(pool, [] { return std::string("zai:GLM-4.6"); });

  std::atomic<int> chats{0};
  {
    std::vector<std::jthread> ts;
    for (int t = 0; t < 10; ++t) {
      ts.emplace_back([&, t] {
        for (int i = 0; i < 15; ++i) {
          // The offset by thread number makes different operations overlap: thread 0 starts with a
          // chat while thread 2 starts with a reconfiguration.
          switch ((t + i) % 6) {
            case 0:
              if (sp.Chat(Context::Background(), params())) ++chats;
              break;
            case 1:
              (void)pool->RefreshProvider(i % 2 ? "zai" : "sber");
              break;
            case 2: {
              // Carries the current models over, since UpdateConfig replaces the whole
              // configuration, and forces a new client while others may be using the old one.
              config::ProviderConfig c = active(zai.BaseURL(), pool->Configs()["zai"].Models);
              pool->UpdateConfig("zai", c);
              break;
            }
            case 3:
              (void)pool->SetModelEnabled("zai", "GLM-4.5", i % 2 == 0);
              (void)pool->UpdateModelMeta("sber", "GigaChat-2", R"({"display_name":"G"})");
              break;
            case 4:
              (void)reg.EnabledModels();
              (void)reg.Resolve("sber:GigaChat-2");
              break;
            case 5:
              (void)pool->ResolveSelection("sber:GigaChat-2-Max");
              pool->StartRefreshAll();
              break;
          }
        }
      });
    }
  }
  EXPECT_GT(chats.load(), 0);
  // Only GLM-4.5 is ever switched off above, so this selection must still resolve.
  EXPECT_TRUE(pool->ResolveSelection("zai:GLM-4.6"));
  // A client should fetch its token once and reuse it. The count of built clients includes the zai
  // ones, so this is an upper bound, not an exact number.
  EXPECT_LE(giga.TokenRequests(), static_cast<size_t>(f.built->load()));
}

TEST(Pool, DestroyingThePoolStopsBackgroundRefreshes) {
  testing::MockLLM slow;
  json reply = testing::ErrorReply(200, R"({"data":[{"id":"m"}]})");
  // Far longer than the test may take, so the listing is still pending when the pool goes away.
  reply["delay_ms"] = 60000;
  slow.SetModelsReply(reply);
  registry::ProviderConfigs cfgs;
  cfgs["openai"] = active(slow.BaseURL());
  auto pool = std::make_unique<Pool>(cfgs);
  pool->StartRefreshAll();
  // Without this wait the pool could be destroyed before the refresh had sent anything, and no
  // cancellation would be exercised.
  ASSERT_TRUE(slow.WaitForRequests(1, std::chrono::seconds(10)));
  pool.reset();  // would wait for the listing's 10-second limit if the refresh were not cancelled
  SUCCEED();
}

}  // namespace
}  // namespace orvex::providers
