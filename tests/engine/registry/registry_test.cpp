/*
 * Checks how provider configurations are joined with the model catalog: splitting a selection,
 * building names, filtering discovered models, listing them and resolving one. The naming and
 * filtering functions are called with plain values. The Registry tests share a fixture whose
 * source returns the map the test has written, so the configuration is filled in first and the
 * registry asked afterwards. The recurring rule is that a user's override wins where it is set,
 * while zero, false or empty falls back to the catalog, or to defaults for a model the catalog
 * lacks.
 */
#include "engine/registry/registry.h"

#include <gtest/gtest.h>

namespace orvex::registry {
namespace {

struct FakeSource : ConfigSource {
  ProviderConfigs configs;
  ProviderConfigs Configs() const override { return configs; }
};

// The defaults mean "no override": a window of 0, no reasoning flag and an empty name all leave
// the catalog's values in force.
config::ModelConfig mc(bool enabled, int window = 0, bool reason = false, std::string name = "") {
  config::ModelConfig m;
  m.Enabled = enabled;
  m.ContextWindow = window;
  m.CanReason = reason;
  m.DisplayName = std::move(name);
  return m;
}

config::ProviderConfig provider(std::string endpoint, std::string key, bool enabled, config::ModelMap models) {
  config::ProviderConfig p;
  p.Endpoint = std::move(endpoint);
  p.APIKey = std::move(key);
  p.Enabled = enabled;
  p.Models = std::move(models);
  return p;
}

TEST(RegistryNames, ParseModelSelection) {
  struct Case {
    const char* in;
    const char* provider;
    const char* model;
    bool ok;
  };
  const Case cases[] = {
      {"zai:GLM-4.6", "zai", "GLM-4.6", true},
      {"yandex:gpt://folder1/yandexgpt/latest", "yandex", "gpt://folder1/yandexgpt/latest", true},
      {"gpt://folder1/yandexgpt/latest", "gpt", "//folder1/yandexgpt/latest", true},
      {"GLM-4.6", "", "", false},
      {":GLM-4.6", "", "", false},
      {"zai:", "", "", false},
  };
  for (const auto& c : cases) {
    Selection s = ParseModelSelection(c.in);
    EXPECT_EQ(s.OK, c.ok) << c.in;
    EXPECT_EQ(s.ProviderID, c.provider) << c.in;
    EXPECT_EQ(s.ModelID, c.model) << c.in;
  }
}

TEST(RegistryNames, ShortAndPrettyNames) {
  EXPECT_EQ(ShortModelID("gpt://folder1/yandexgpt-lite/rc"), "yandexgpt-lite/rc");
  EXPECT_EQ(ShortModelID("gpt://folder1/model"), "gpt://folder1/model");
  EXPECT_EQ(ShortModelID("GLM-4.6"), "GLM-4.6");
  // The version "latest", or an empty one after a trailing slash, adds nothing to the name, while
  // any other here is appended in upper case. Known families have fixed names; the rest are split
  // at hyphens and capitalized, with "llm" and "rc" written in full capitals.
  const std::pair<const char*, const char*> pretty[] = {
      {"gpt://folder1/yandexgpt/latest", "YandexGPT Pro"},
      {"gpt://folder1/yandexgpt-lite/rc", "YandexGPT Lite RC"},
      {"gpt://folder1/qwen3-235b-a22b-fp8/latest", "Qwen3 235b A22b Fp8"},
      {"gpt://folder1/gpt-oss-120b/deprecated", "Gpt Oss 120b DEPRECATED"},
      {"gpt://f/aliceai-llm/RC", "Alice AI LLM RC"},
      {"gpt://f/some-llm-rc/v2", "Some LLM RC V2"},
      {"folder/yandexgpt/", "YandexGPT Pro"},
  };
  for (auto [in, want] : pretty) EXPECT_EQ(PrettyYandexModelName(in), want) << in;
  EXPECT_EQ(PrettyYandexModelName("plain"), model::DisplayName("plain"));

  EXPECT_EQ(ResolveDisplayName("zai", "GLM-4.6"), "GLM-4.6");
  EXPECT_EQ(ResolveDisplayName("yandex", "gpt://f/yandexgpt-lite/rc"), "YandexGPT Lite RC");
  EXPECT_EQ(ResolveDisplayName("custom", "gpt://f/x"), model::DisplayName("gpt://f/x"));
  EXPECT_EQ(ResolveDisplayName("openai", "unknown-model"), "unknown-model");

  config::ProviderConfig named;
  named.Name = "Mine";
  // The configured name comes first, then the catalog's, and for an unknown provider the id
  // itself.
  EXPECT_EQ(ResolveProviderName("zai", named), "Mine");
  EXPECT_EQ(ResolveProviderName("sber", {}), "Sber GigaChat");
  EXPECT_EQ(ResolveProviderName("nobody", {}), "nobody");
}

// For sber the match is exact and case-sensitive, so "gigachat-2" is skipped. The Yandex rules
// apply by provider id or by endpoint host and ignore case, as the mixed-case host and
// "Deprecated" show. An embedding model under openai is kept.
TEST(RegistryNames, ShouldSkipDiscoveredModel) {
  config::ProviderConfig plain, yandexEndpoint;
  yandexEndpoint.Endpoint = "https://LLM.api.cloud.YANDEX.net/v1";
  for (const char* m : {"GigaChat-2-Max", "GigaChat-2-Pro", "GigaChat-2"}) EXPECT_FALSE(ShouldSkipDiscoveredModel("sber", m, plain)) << m;
  for (const char* m : {"GigaChat", "GigaChat-2-Max-preview", "gigachat-2"}) EXPECT_TRUE(ShouldSkipDiscoveredModel("sber", m, plain)) << m;
  EXPECT_FALSE(ShouldSkipDiscoveredModel("openai", "text-embedding-3-small", plain));
  for (const char* m : {"emb://f/text-search-doc/latest", "gpt://f/speechkit/latest", "gpt://f/old/Deprecated"}) {
    EXPECT_TRUE(ShouldSkipDiscoveredModel("yandex", m, plain)) << m;
    EXPECT_TRUE(ShouldSkipDiscoveredModel("custom", m, yandexEndpoint)) << m;
  }
  EXPECT_FALSE(ShouldSkipDiscoveredModel("custom", "gpt://f/yandexgpt/latest", yandexEndpoint));
}

class RegistryTest : public ::testing::Test {
 protected:
  // Declared before reg, whose initializer uses it; members are initialized in declaration order.
  // Both hold the same object, so configurations a test writes later are seen by the registry.
  std::shared_ptr<FakeSource> source = std::make_shared<FakeSource>();
  Registry reg{source};
};

TEST_F(RegistryTest, ProviderModelsJoinCatalogAndOverrides) {
  // One model per case: in the catalog with no overrides, in the catalog under another letter case
  // with a custom name, unknown without a window, and unknown with its own window and reasoning
  // flag.
  source->configs["zai"] = provider("", "k", true,
                                    {{"GLM-4.6", mc(true)},
                                     {"glm-4.5", mc(false, 0, false, "Mine")},
                                     {"custom-x", mc(true, 0)},
                                     {"custom-y", mc(true, 64000, true)}});
  auto list = reg.ProviderModels("zai");
  ASSERT_EQ(list.size(), 4u);
  // Byte order: upper case first.
  EXPECT_EQ(list[0].ID, "zai:GLM-4.6");
  EXPECT_EQ(list[0].Name, "GLM-4.6");
  EXPECT_EQ(list[0].Mode, "native");
  EXPECT_EQ(list[0].ContextWindow, 200000);
  EXPECT_TRUE(list[0].CanReason) << "a false override never hides the catalog's reasoning";
  EXPECT_EQ(list[0].ProviderName, "Z.AI (Zhipu)");
  EXPECT_EQ(list[1].ID, "zai:custom-x");
  EXPECT_EQ(list[1].Mode, "compatible");
  // Neither the user nor the catalog gives a window, so the default applies; the next entry's
  // 64000 replaces it.
  EXPECT_EQ(list[1].ContextWindow, 32000);
  EXPECT_FALSE(list[1].CanReason);
  EXPECT_EQ(list[2].ContextWindow, 64000);
  EXPECT_TRUE(list[2].CanReason);
  EXPECT_EQ(list[2].CustomContextWindow, 64000);
  EXPECT_TRUE(list[2].CustomCanReason);
  // Another letter case still finds the catalog entry; the user's name wins.
  EXPECT_EQ(list[3].ID, "zai:glm-4.5");
  EXPECT_EQ(list[3].Mode, "native");
  EXPECT_EQ(list[3].Name, "Mine");
  EXPECT_FALSE(list[3].Enabled);
  // The comparison is by exact text, so key order counts. The custom name has a key because it is
  // set; the zero window and false flag leave none. The "j" delimiter is needed because the text
  // contains a parenthesis followed by a quote, which would end a plain raw string.
  EXPECT_EQ(DumpJSON(ToJSON(list[3])),
            R"j({"id":"zai:glm-4.5","name":"Mine","provider_id":"zai","provider_name":"Z.AI (Zhipu)",)j"
            R"j("context_window":128000,"can_reason":true,"mode":"native","enabled":false,"custom_display_name":"Mine"})j");
  EXPECT_EQ(DumpJSON(ToJSON(list[1])),
            R"j({"id":"zai:custom-x","name":"custom-x","provider_id":"zai","provider_name":"Z.AI (Zhipu)",)j"
            R"j("context_window":32000,"can_reason":false,"mode":"compatible","enabled":true})j");
  EXPECT_TRUE(reg.ProviderModels("nobody").empty());
}

TEST_F(RegistryTest, YandexLikeProvidersHideAndPrettify) {
  // The host alone, in any letter case, turns on the Yandex rules for this provider. Of the four
  // models the embedding and speech ones are hidden.
  source->configs["custom"] = provider("https://llm.api.cloud.Yandex.net/v1", "k", true,
                                       {{"gpt://f/yandexgpt/latest", mc(true)},
                                        {"gpt://f/qwen3-235b-a22b-fp8/latest", mc(true)},
                                        {"emb://f/text-search-doc/latest", mc(true)},
                                        {"gpt://f/speech-x/latest", mc(true)}});
  auto list = reg.ProviderModels("custom");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Name, "Qwen3 235b A22b Fp8");
  EXPECT_EQ(list[0].Mode, "compatible");
  EXPECT_EQ(list[1].ID, "custom:gpt://f/yandexgpt/latest");
  EXPECT_EQ(list[1].Name, "YandexGPT Pro");
  EXPECT_EQ(list[1].Mode, "compatible") << "the index is per provider id; a global lookup needs the exact id";
  source->configs["yandex"] = provider("", "k", true, {{"gpt://f/yandexgpt/latest", mc(true)}});
  auto y = reg.ProviderModels("yandex");
  ASSERT_EQ(y.size(), 1u);
  EXPECT_EQ(y[0].Mode, "native");
  // Under the id "yandex" the same model is found in the catalog, whose own name, with "(latest)",
  // is used in place of the generated one.
  EXPECT_EQ(y[0].Name, "YandexGPT Pro (latest)");
}

// One entry per reason to be left out: GLM-4.5 is switched off, openai has no key and sber is
// disabled. The rest come out ordered by provider id.
TEST_F(RegistryTest, EnabledModelsNeedAnActiveProvider) {
  source->configs["zai"] = provider("", "k", true, {{"GLM-4.6", mc(true)}, {"GLM-4.5", mc(false)}});
  source->configs["openai"] = provider("", "", true, {{"gpt-4o", mc(true)}});
  source->configs["sber"] = provider("", "k", false, {{"GigaChat-2", mc(true)}});
  source->configs["yandex"] = provider("", "k", true, {{"yandexgpt/latest", mc(true)}});
  auto list = reg.EnabledModels();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].ID, "yandex:yandexgpt/latest");
  EXPECT_EQ(list[1].ID, "zai:GLM-4.6");
}

TEST_F(RegistryTest, ResolveAppliesOverrides) {
  source->configs["yandex"] = provider("", "k", true, {{"gpt://f/yandexgpt/latest", mc(true, 12345, true)}});
  source->configs["zai"] = provider("", "k", true, {{"GLM-4.6", mc(true, 0, false)}, {"brand-new", mc(true, 99000)}});

  model::Model y = reg.Resolve("yandex:gpt://f/yandexgpt/latest");
  // The result carries the catalog's id, without the folder, while the window and the reasoning
  // flag come from the user's entry stored under the full id.
  EXPECT_EQ(y.ID, "yandexgpt/latest");
  EXPECT_EQ(y.ContextWindow, 12345);
  EXPECT_TRUE(y.CanReason);

  model::Model z = reg.Resolve("zai:GLM-4.6");
  EXPECT_EQ(z.ContextWindow, 200000) << "0 keeps the catalog's window";
  EXPECT_TRUE(z.CanReason);

  model::Model unknown = reg.Resolve("zai:brand-new");
  // A model the catalog lacks starts from the fallback, and the user's window is then applied on
  // top of it.
  EXPECT_EQ(unknown, [] {
    model::Model m = model::FallbackModel("brand-new");
    m.ContextWindow = 99000;
    return m;
  }());

  // A selection without a provider is looked up in the whole catalog; if nothing matches, the
  // fallback model is returned instead of an error.
  EXPECT_EQ(reg.Resolve("GLM-4.6").ID, "GLM-4.6");
  EXPECT_EQ(reg.Resolve("nothing-like-it"), model::FallbackModel("nothing-like-it"));
  // A known model under another provider still resolves through the whole catalog.
  EXPECT_EQ(reg.Resolve("openai:GLM-4.6").ContextWindow, 200000);
  // The lookup ignores case across the whole id, scheme and folder included.
  ASSERT_TRUE(reg.modelMeta("yandex", "GPT://F/YANDEXGPT/LATEST"));
}

}  // namespace
}  // namespace orvex::registry
