/*
 * Checks the built-in model catalog and the functions that work on it. The catalog decodes into
 * providers, each holding its models; lookups search these by exact id, and an id that is not
 * found gets a fallback model. A model's recovery setting then decides whether tool calls are dug
 * out of its text. Many figures are compared exactly, so a change to the catalog data has to be
 * repeated here. The last tests cover decoding errors and the way back to JSON.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/model.h"

namespace orvex::model {
namespace {

// Returns a reference into the given list, so the list must outlive the result. On a miss the test
// is marked as failed but goes on with an empty model, which is static so that the reference stays
// valid.
const Model& find(const std::vector<Provider>& all, std::string_view provider, std::string_view id) {
  for (const Provider& p : all) {
    if (p.ID != provider) continue;
    for (const Model& m : p.Models) {
      if (m.ID == id) return m;
    }
  }
  static const Model none;
  ADD_FAILURE() << "missing " << provider << "/" << id;
  return none;
}

TEST(Catalog, EveryFileDecodesWithTheTablesFigures) {
  auto all = GetAll();
  ASSERT_TRUE(all) << all.error().Text();
  std::vector<std::string> ids;
  size_t models = 0;
  for (const Provider& p : *all) {
    ids.push_back(p.ID);
    models += p.Models.size();
    EXPECT_FALSE(p.Name.empty());
    EXPECT_FALSE(p.APIKeyEnv.empty());
    EXPECT_TRUE(p.DefaultEndpoint.starts_with("https://")) << p.ID;
    for (const Model& m : p.Models) {
      // Any other recovery value in the data fails here, with the id of the model that has it.
      EXPECT_TRUE(m.Recovery == kRecoveryNone || m.Recovery == kRecoveryFull) << m.ID;
      EXPECT_TRUE(m.Artifacts.empty()) << m.ID;
      EXPECT_GT(m.ContextWindow, 0) << m.ID;
      EXPECT_GT(m.DefaultMaxOut, 0) << m.ID;
    }
  }
  // The order counts: the indices below and in Lookups rest on it, with 3 for openai, 4 for qwen,
  // 5 for sber and 7 for zai.
  EXPECT_EQ(ids, (std::vector<std::string>{"anthropic", "deepseek", "google", "openai", "qwen", "sber", "yandex", "zai"}));
  EXPECT_EQ(models, 46u);

  const auto& a = *all;
  EXPECT_EQ(a[4].Name, "Qwen (Alibaba)");
  EXPECT_EQ(a[4].Type, "openai");
  EXPECT_TRUE(a[4].DefaultEndpoint.ends_with("/compatible-mode/v1"));
  EXPECT_EQ(a[5].APIKeyEnv, "GIGACHAT_AUTHORIZATION_KEY");
  EXPECT_TRUE(a[5].DefaultEndpoint.ends_with("/api/v1"));
  EXPECT_TRUE(a[7].DefaultEndpoint.ends_with("/api/coding/paas/v4"));
  EXPECT_EQ(a[7].Models.back().ID, "GLM-4.5-Flash");

  const Model& gpt41 = find(a, "openai", "gpt-4.1");
  EXPECT_EQ(gpt41.ContextWindow, 1047576);
  EXPECT_EQ(gpt41.DefaultMaxOut, 32768);
  EXPECT_TRUE(gpt41.SupportsImages);
  EXPECT_FALSE(gpt41.CanReason);
  EXPECT_EQ(find(a, "openai", "o3").ReasoningLevels, (std::vector<std::string>{"low", "medium", "high"}));
  EXPECT_EQ(find(a, "anthropic", "claude-haiku-4-5-20251001").DefaultMaxOut, 32000);
  EXPECT_EQ(find(a, "yandex", "yandexgpt/latest").ContextWindow, 32000);
  EXPECT_EQ(find(a, "yandex", "qwen3-235b-a22b-fp8/latest").ContextWindow, 262144);
  EXPECT_EQ(find(a, "zai", "GLM-4.7").ContextWindow, 202752);
  EXPECT_FALSE(find(a, "zai", "GLM-4.7-Flash").SupportsImages);

  // Designated initialisers have to follow the order of the members; those left out keep their
  // defaults.
  SamplingParams qwen{.TopK = 20, .TopP = 0.95, .Temperature = 0.6, .PresencePenalty = 0.5};
  EXPECT_EQ(find(a, "qwen", "qwen3-coder-plus").Sampling, qwen);
  SamplingParams glm{.TopP = 0.9, .Temperature = 0.6, .PresencePenalty = 0.1};
  EXPECT_EQ(find(a, "zai", "GLM-4-32B-0414-128K").Sampling, glm);
  EXPECT_EQ(find(a, "deepseek", "deepseek-reasoner").Sampling, (SamplingParams{.TopP = 0.95, .Temperature = 0.6}));
  EXPECT_EQ(find(a, "sber", "GigaChat-2-Max").Sampling, SamplingParams{});

  const Model& alice = find(a, "yandex", "aliceai-llm/latest");
  EXPECT_EQ(alice.SupportsTools, false);
  EXPECT_EQ(alice.SupportsEnableThinking, false);
  EXPECT_EQ(alice.Recovery, kRecoveryFull);
  const Model& v32 = find(a, "yandex", "deepseek-v32/latest");
  // The flag has three states. The model above says false outright, while this one leaves tools
  // unstated and denies only the thinking switch.
  EXPECT_EQ(v32.SupportsTools, std::nullopt);
  EXPECT_EQ(v32.SupportsEnableThinking, false);
  EXPECT_EQ(v32.Recovery, kRecoveryNone);
}

TEST(Catalog, Lookups) {
  ModelMatch pro = LookupModel("GigaChat-2-Pro");
  EXPECT_TRUE(pro.Found);
  EXPECT_EQ(pro.Provider.ID, "sber");
  EXPECT_EQ(pro.Model.Name, "GigaChat 2 Pro");
  // Ids are matched with their case.
  EXPECT_FALSE(LookupModel("gigachat-2-pro").Found);

  ModelMatch both = LookupProvider("sber", "GigaChat-2");
  EXPECT_TRUE(both.Found);
  EXPECT_EQ(both.Model.Name, "GigaChat 2 Lite");
  // The provider exists but has no such model: Found is false, yet the provider is filled in and
  // the model stays empty. Callers can thus tell this from an unknown provider, where both are
  // empty.
  ModelMatch onlyProvider = LookupProvider("sber", "gpt-4o");
  EXPECT_FALSE(onlyProvider.Found);
  EXPECT_EQ(onlyProvider.Provider.ID, "sber");
  EXPECT_EQ(onlyProvider.Model, Model{});
  ModelMatch none = LookupProvider("nope", "gpt-4o");
  EXPECT_FALSE(none.Found);
  EXPECT_EQ(none.Provider, Provider{});

  EXPECT_EQ(Lookup("gpt-4o").Name, "GPT-4o");
  auto all = GetAll();
  ASSERT_TRUE(all);
  EXPECT_EQ((*all)[3].FindModel("o4-mini")->Name, "o4 Mini");
  // A miss tests as false, so the result has to be checked before it is dereferenced.
  EXPECT_FALSE((*all)[3].FindModel("O4-mini"));
}

TEST(Catalog, UnknownModelsGetTheFallback) {
  Model m = Lookup("my-local-model");
  EXPECT_EQ(m.ID, "my-local-model");
  EXPECT_EQ(m.Name, "my-local-model");
  // Zero cannot be mistaken for a catalog figure, since all catalog models are checked to have
  // sizes above zero.
  EXPECT_EQ(m.ContextWindow, 0);
  EXPECT_EQ(m.DefaultMaxOut, 0);
  EXPECT_EQ(m.Recovery, kRecoveryFull);
  EXPECT_EQ(m.Sampling, (SamplingParams{.Temperature = 0.0, .PresencePenalty = 0.1, .FrequencyPenalty = 0.3}));
  // A model the catalog does not know is taken to be able to use tools; only a stated "false", as
  // for aliceai-llm, turns them off.
  EXPECT_TRUE(m.CanUseTools());
  EXPECT_TRUE(m.CanUseEnableThinking());
  EXPECT_EQ(m, FallbackModel("my-local-model"));
}

TEST(Catalog, RecoverFollowsTheModelAndTheOrder) {
  recovery::ToolNames tools = {"search", "read"};
  // Holds a channel call and a function call at once, to show which recogniser goes first.
  std::string both = "Checking. <|channel|>commentary to=read <|message|>{\"p\":1} then search({\"q\":2})";

  Model alice = Lookup("aliceai-llm/latest");
  EXPECT_FALSE(alice.CanUseTools());
  EXPECT_FALSE(alice.CanUseEnableThinking());
  auto got = alice.Recover(both, tools);
  ASSERT_EQ(got.Calls.size(), 1u);
  // The id is built from the name and the position among the recovered calls, counted from 0.
  EXPECT_EQ(got.Calls[0].ID, "recovered_read_0");
  // The channel call is cut out with its markup, and the spaces on both sides stay, hence two
  // before "then". The function call is left as text.
  EXPECT_EQ(got.Text, "Checking.  then search({\"q\":2})");

  // Each recogniser wins only when the ones before it found nothing.
  struct Case {
    std::string text;
    std::string name;
  } cases[] = {
      {"search({\"q\":2})\nread\n{\"p\":1}\n{\"name\":\"list\"}", "search"},
      {"read\n{\"p\":1}\n{\"name\":\"list\"}", "read"},
      {"unknown\n{\"p\":1}\n{\"name\":\"list\"}", "list"},
  };
  // Each row drops the form that won the row before. In the last one "unknown" is not among the
  // tools, so the name line fails and the JSON object wins, even though "list" is not among them
  // either.
  for (const auto& c : cases) {
    auto r = alice.Recover(c.text, tools);
    ASSERT_EQ(r.Calls.size(), 1u) << c.text;
    EXPECT_EQ(r.Calls[0].Name, c.name);
  }

  Model gpt = Lookup("gpt-4o");
  // Recovery is off for this model, so even text with two recognisable calls comes back untouched.
  EXPECT_EQ(gpt.Recover(both, tools), (recovery::Recovered{{}, both}));
  EXPECT_TRUE(Lookup("my-local-model").Recover("read({\"p\":1})", tools).Text.empty());
}

TEST(Catalog, DisplayNames) {
  struct Case {
    std::string id;
    std::string want;
  } cases[] = {
      {"gpt://b1gabcdef/yandexgpt-lite/rc", "yandexgpt-lite rc (Яндекс Облако b1ga…)"},
      {"gpt://b1gabcdef/yandexgpt-lite", "yandexgpt-lite (Яндекс Облако b1ga…)"},
      {"emb://abcd/text-search-doc/latest/x", "text-search-doc latest/x (Яндекс Облако abcd)"},
      {"gpt://folder", "gpt://folder"},
      {"yandexgpt/latest", "yandexgpt/latest"},
      {"", ""},
  };
  // The folder after the scheme is cut to four characters plus an ellipsis: "b1gabcdef" gives
  // "b1ga…", while "abcd" fits and stays whole. What follows the model name is kept together, as
  // in "latest/x". Without a model part, or without a scheme, the id is returned as it is.
  for (const auto& c : cases) EXPECT_EQ(DisplayName(c.id), c.want) << c.id;
}

TEST(Catalog, EmbeddingModels) {
  for (const char* id : {"text-embedding-3-small", "emb://folder/text-search-query/latest", "Nomic-EMBEDDING",
                         "TEXT-SEARCH-ada"}) {
    EXPECT_TRUE(IsEmbedding(id)) << id;
  }
  // Case is ignored in the names above, but "embed" alone is not enough.
  for (const char* id : {"yandexgpt/latest", "gpt-4o", "embed"}) EXPECT_FALSE(IsEmbedding(id)) << id;
}

TEST(Catalog, DecodingFailuresNameTheFile) {
  std::vector<CatalogFile> files = {
      {"configs/b.json", R"({"id": "b", "models": [{"id": "m", "context_window": 10}]})"},
      {"configs/a.json", R"({"id": "a", "name": null, "extra": [1]})"},
      {"configs/notes.txt", "not json"},
      {"configs/sub/c.json", "not json"},
      {"other/d.json", "not json"},
  };
  // Just the .json files directly under configs are read; the other three hold text that would
  // fail to parse. The result is sorted, so "a" comes first although it was given second. A null
  // name and an unknown member are accepted.
  auto ok = DecodeCatalog(files);
  ASSERT_TRUE(ok) << ok.error().Text();
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[0].ID, "a");
  EXPECT_EQ((*ok)[1].Models.at(0).ContextWindow, 10);

  struct Case {
    std::string data;
    std::string want;
  } cases[] = {
      {"{\"id\": ", "model: parse z.json: "},
      {R"({"models": [{"context_window": "big"}]})", "model: parse z.json: models[0]: context_window: not an integer"},
      {R"({"models": [{"context_window": 1.5}]})", "model: parse z.json: models[0]: context_window: not an integer"},
      {R"({"models": [{"sampling": {"top_k": 0.5}}]})", "model: parse z.json: models[0]: sampling: top_k: not an integer"},
      {R"({"models": [{"supports_tools": "no"}]})", "model: parse z.json: models[0]: supports_tools: not a boolean"},
      {R"({"models": {}})", "model: parse z.json: models: not a list"},
      {R"([1])", "model: parse z.json: not an object"},
  };
  for (const auto& c : cases) {
    // One broken file among good ones fails the whole catalog. It is taken out again before the
    // next case, so the errors do not mix.
    files.push_back({"configs/z.json", c.data});
    auto bad = DecodeCatalog(files);
    files.pop_back();
    ASSERT_FALSE(bad) << c.data;
    // Only the start is compared, because the parser's own message follows in the first case.
    EXPECT_TRUE(bad.error().Text().starts_with(c.want)) << bad.error().Text();
  }
}

TEST(Catalog, JSONFormLeavesOutWhatIsEmpty) {
  // Zero and unset differ: the temperature of 0.0 is written, while top_k and top_p, which the
  // fallback does not set, are left out.
  EXPECT_EQ(DumpJSON(ToJSON(FallbackModel("m"))),
            R"({"id":"m","name":"m","context_window":0,"default_max_tokens":0,)"
            R"("sampling":{"temperature":0.0,"presence_penalty":0.1,"frequency_penalty":0.3},"recovery":"full"})");
  auto all = GetAll();
  ASSERT_TRUE(all);
  for (const Provider& p : *all) {
    // Reading the dump back has to give an equal provider, which shows that leaving out empty
    // members loses nothing.
    auto back = ParseProvider(DumpJSON(ToJSON(p)));
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(*back, p);
  }
}

}  // namespace
}  // namespace orvex::model
