// Provider and settings operations: the first-run setup, provider and model changes, the general
// settings, the model selection, testing a provider, the MCP connections and their bindings.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/app.h"
#include "fixture.h"
#include "provider/provider.h"
#include "shell/bindings.h"
#include "support/mock_llm.h"
#include "support/temp_dir.h"

namespace orvex::desktop {
namespace {

using apptest::AppTest;
using apptest::FakeHost;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
namespace stdfs = std::filesystem;

// This id sorts before the other chat id of the snapshot test, so a list ordered by id would put
// it first.
constexpr const char* kUUID1 = "11111111-2222-4333-8444-555555555555";

// Model services in process: every client the pool builds lists the models set for its endpoint
// (listing fails for an endpoint with none set) and answers every chat; how clients were built and
// what they were asked is recorded.
class FakeServices {
 public:
  // Replaces the whole list of the endpoint. An empty vector still counts as set: listing then
  // succeeds with no models, where an endpoint without an entry fails. Clients look the list up
  // when asked, so a call here also changes what already built clients return.
  void SetModels(const std::string& endpoint, std::vector<std::string> ids) {
    std::lock_guard lk(mu_);
    models_[endpoint] = std::move(ids);
  }
  // Returns a copy made under the lock, so a test can inspect it while clients go on recording.
  // Chats() does the same.
  std::vector<std::string> Built() {
    std::lock_guard lk(mu_);
    return built_;
  }
  std::vector<provider::ChatParams> Chats() {
    std::lock_guard lk(mu_);
    return chats_;
  }
  // The factory captures this, and the clients it makes keep the same pointer, so the FakeServices
  // object has to outlive the app that holds them.
  providers::ClientFactory Factory() {
    return [this](const std::string& type, const std::string& endpoint, const std::string& key, const std::string&) {
      std::lock_guard lk(mu_);
      // One line per built client, in build order: type, endpoint and key separated by spaces. The
      // last entry therefore tells which key the newest client was given.
      built_.push_back(type + " " + endpoint + " " + key);
      return std::make_shared<Client>(this, endpoint);
    };
  }

 private:
  // Implements both interfaces in one object, so a client can be asked for chats and for its model
  // list. Its state lives in the owning FakeServices, which lets a test see the requests of
  // several clients together.
  class Client : public provider::Provider, public provider::ModelLister {
   public:
    Client(FakeServices* s, std::string endpoint) : s_(s), endpoint_(std::move(endpoint)) {}
    // Has no failing path: a test that expects a provider failure has to get it from the listing
    // or from a real mock service.
    Result<provider::ChatResponse> Chat(const Context&, const provider::ChatParams& p) override {
      std::lock_guard lk(s_->mu_);
      s_->chats_.push_back(p);
      provider::ChatResponse r;
      r.Content = "pong";
      return r;
    }
    // The callback is not invoked; the complete reply comes back at once. The lock is left to
    // Chat, because std::mutex is not recursive and taking it here as well would deadlock.
    Result<provider::ChatResponse> ChatStream(const Context& ctx, const provider::ChatParams& p,
                                              const provider::StreamCallback&) override {
      return Chat(ctx, p);
    }
    Result<std::vector<provider::ModelInfo>> ListModels(const Context&) override {
      std::lock_guard lk(s_->mu_);
      auto it = s_->models_.find(endpoint_);
      // A missing entry is the failure case; an entry with an empty list falls through and returns
      // an empty result.
      if (it == s_->models_.end()) return Fail(Error::New("listing unavailable"));
      std::vector<provider::ModelInfo> out;
      for (const auto& id : it->second) out.push_back({id});
      return out;
    }

   private:
    // Not owned; points back to the fixture's object, whose mutex guards what the client reads and
    // records.
    FakeServices* s_;
    std::string endpoint_;
  };

  std::mutex mu_;
  std::map<std::string, std::vector<std::string>> models_;
  std::vector<std::string> built_;
  std::vector<provider::ChatParams> chats_;
};

// The tests write a configuration with seed(), start an app on it, and then compare two views:
// config() for what reached the disk and the app's own getters for what it holds in memory. The
// order matters, since the app has to find the seeded file when it starts.
class SettingsTest : public AppTest {
 protected:
  // Keeps the options of the base fixture and swaps in the in-process clients, so provider calls
  // reach services instead of the network.
  Options fakeOptions() {
    Options o = options();
    o.ClientFactory = services.Factory();
    return o;
  }
  void seed(const json& config) { home.Write(".orvex/config.json", config.dump(2)); }
  std::string configText() { return testing::ReadAll(home / ".orvex/config.json"); }
  // Reads and parses the file again on every call, so a value kept from an earlier call does not
  // follow later changes. Text that is not valid JSON throws and fails the test.
  json config() { return json::parse(configText()); }

  // A fixture member outlives the locals of a test body, so an app started there is gone before
  // the object its clients point to.
  FakeServices services;
};

// A usable openai provider (two enabled models) and a disabled zai one.
json twoProviders() {
  // nlohmann::json turns a braced list of pairs that start with a string into an object, which is
  // what the nested braces rely on. The endpoints double as keys for SetModels: until a test sets
  // models for them, a listing fails. zai has no models entry, so whatever appears there later
  // came from a listing.
  return {{"providers",
           {{"openai",
             {{"endpoint", "http://openai.test/v1"},
              {"api_key", "sk-openai-key-1234"},
              {"enabled", true},
              {"models", {{"gpt-a", {{"enabled", true}}}, {"gpt-b", {{"enabled", true}}}}}}},
            {"zai", {{"endpoint", "http://zai.test/v4"}, {"api_key", "zai-key-5678"}, {"enabled", false}}}}},
          {"default_model", "openai:gpt-a"}};
}

// A provider counts as usable when it is supported, enabled and has a key that resolves to
// something. One such provider is enough, whatever state the others are in.
TEST_F(SettingsTest, BootstrapIsNeededUntilAnEnabledProviderHasAKey) {
  ::unsetenv("ORVEX_SETTINGS_TEST_UNSET");
  // want is the expected NeedsBootstrap() result and also decides which shape of the snapshot is
  // checked below.
  struct Case {
    std::string name;
    json providers;
    bool want;
  } cases[] = {
      {"no providers", json::object(), true},
      {"all disabled", {{"openai", {{"api_key", "k"}, {"enabled", false}}}}, true},
      {"enabled without a key", {{"openai", {{"api_key", ""}, {"enabled", true}}}}, true},
      {"key from an unset variable",
       {{"openai", {{"api_key", "$ORVEX_SETTINGS_TEST_UNSET"}, {"enabled", true}}}},
       true},
      {"only an unsupported provider", {{"deepseek", {{"api_key", "k"}, {"enabled", true}}}}, true},
      {"one usable among others",
       {{"openai", {{"api_key", "k"}, {"enabled", false}}}, {"zai", {{"api_key", "k"}, {"enabled", true}}}},
       false},
  };
  for (const auto& c : cases) {
    // Rewrites config.json before the next app starts; the app of the previous round was local to
    // the loop body and is already destroyed.
    seed({{"providers", c.providers}});
    auto app = start(fakeOptions());
    ASSERT_TRUE(app);
    EXPECT_EQ(app->NeedsBootstrap(), c.want) << c.name;
    json snap = app->GetBootstrapSnapshot();
    EXPECT_EQ(snap["needs_bootstrap"], c.want) << c.name;
    EXPECT_EQ(snap["active_project_id"], "default") << c.name;
    EXPECT_FALSE(snap.contains("active_chat_id")) << c.name;
    // While setup is needed the snapshot gives null for projects and chats and an empty model.
    // Otherwise the default project is present even though the test created none.
    if (c.want) {
      EXPECT_TRUE(snap["projects"].is_null()) << c.name;
      EXPECT_TRUE(snap["chats"].is_null()) << c.name;
      EXPECT_EQ(snap["current_model"], "") << c.name;
    } else {
      ASSERT_EQ(snap["projects"].size(), 1u) << c.name;
      EXPECT_EQ(snap["projects"][0]["id"], "default") << c.name;
    }
  }
}

// The order is checked against two likely mistakes: the chat expected first is added last and also
// has the higher id, so neither insertion order nor id order gives the expected result.
TEST_F(SettingsTest, BootstrapSnapshotListsTheChatsOfEveryProjectInProjectOrder) {
  seed(twoProviders());
  auto app = start(fakeOptions());
  ASSERT_TRUE(app);
  auto other = app->CreateProject("other", "", "");
  ASSERT_TRUE(other);
  const std::string idDefault = "22222222-2222-4333-8444-555555555555";
  // The first element spells out std::pair because the element type is deduced from it; the second
  // can then be a plain braced list.
  for (auto [id, project] : {std::pair{std::string(kUUID1), *other}, {idDefault, std::string("default")}}) {
    storage::ChatInfo c;
    c.ID = id;
    c.ProjectID = project;
    c.Title = "t";
    ASSERT_TRUE(app->AddChat(c));
  }
  // Selecting a chat of the second project shows that the active chat does not affect the order of
  // the list.
  ASSERT_TRUE(app->SwitchConversation(kUUID1));
  json snap = app->GetBootstrapSnapshot();
  ASSERT_EQ(snap["chats"].size(), 2u);
  EXPECT_EQ(snap["chats"][0]["id"], idDefault) << "the default project comes first";
  EXPECT_EQ(snap["chats"][1]["id"], kUUID1);
  EXPECT_EQ(snap["projects"].size(), 2u);
  EXPECT_EQ(snap["active_chat_id"], kUUID1);
  EXPECT_EQ(snap["current_model"], "openai:gpt-a");
}

// Above eight characters the hint is the first four, three dots and the last four; from one to
// eight it is the first character and three asterisks. With nine, "123456789", just the 5 is left
// out. The Cyrillic cases need counting by character: "ключ" is 4 characters but 8 bytes in UTF-8,
// and cutting after one byte would split its first letter.
TEST(KeyHint, ShowsTheEndsOfLongKeysOnly) {
  struct Case {
    std::string key, want;
  } cases[] = {
      {"sk-abcdefghij", "sk-a...ghij"},  // 13 characters: an 11-character hint
      {"123456789", "1234...6789"},
      {"12345678", "1***"},  // exactly 8: the short form
      {"abcde", "a***"},
      {"x", "x***"},
      {"", ""},
      {"ключключ-ключ", "ключ...ключ"},  // characters, not bytes
      {"ключ", "к***"},
  };
  for (const auto& c : cases) EXPECT_EQ(KeyHint(c.key), c.want) << c.key;
}

// The seeded file holds two keys in clear text, and GetConfig() may give away no more than whether
// a key exists and its hint.
TEST_F(SettingsTest, GetConfigShowsHintsAndNeverKeys) {
  json cfg = twoProviders();
  cfg["providers"]["openai"]["name"] = "Мой OpenAI";
  cfg["locale"] = "RU";
  cfg["disable_condense"] = true;
  seed(cfg);
  auto app = start(fakeOptions());
  ASSERT_TRUE(app);
  json got = app->GetConfig();
  // Searches the complete serialized reply, so a key that slipped into an unexpected field would
  // be found too.
  EXPECT_THAT(got.dump(), Not(HasSubstr("sk-openai-key-1234")));
  EXPECT_THAT(got.dump(), Not(HasSubstr("zai-key-5678")));
  EXPECT_EQ(got["locale"], "ru");
  EXPECT_EQ(got["default_model"], "openai:gpt-a");
  EXPECT_EQ(got["disable_condense"], true);
  EXPECT_EQ(got["debug"], false);
  // Compares the whole object, so an additional field fails the test as well as a wrong value. The
  // hint follows the long form: "sk-openai-key-1234" becomes "sk-o...1234".
  EXPECT_EQ(got["providers"]["openai"], (json{{"name", "Мой OpenAI"},
                                              {"endpoint", "http://openai.test/v1"},
                                              {"has_key", true},
                                              {"key_hint", "sk-o...1234"},
                                              {"enabled", true}}));
  EXPECT_EQ(got["providers"]["zai"]["name"], "Z.AI (Zhipu)") << "catalog name when none is configured";
  EXPECT_EQ(got["providers"]["zai"]["enabled"], false);
}

// The patches build on each other: debug, turned on by the second one, has to survive the null of
// the third before the fourth turns it off.
TEST_F(SettingsTest, UpdateConfigChangesOnlyWhatThePatchNames) {
  seed(twoProviders());
  auto app = start(fakeOptions());
  ASSERT_TRUE(app);

  ASSERT_TRUE(app->UpdateConfig(R"({"locale":"EN"})"));
  EXPECT_EQ(config()["locale"], "en");
  // The locale is lower-cased on the way in, and file and memory have to agree on the result.
  EXPECT_EQ(app->GetConfig().Locale, "en");

  ASSERT_TRUE(app->UpdateConfig(R"({"debug":true,"disable_condense":true})"));
  EXPECT_TRUE(app->IsDebugMode());
  EXPECT_EQ(config()["debug"], true);
  EXPECT_EQ(config()["disable_condense"], true);
  EXPECT_EQ(config()["locale"], "en") << "absent keys are left alone";

  ASSERT_TRUE(app->UpdateConfig(R"({"default_model":"openai:gpt-b","debug":null})"));
  // Patching default_model also moves the current selection; no separate SetModel call is needed.
  EXPECT_EQ(app->CurrentModel(), "openai:gpt-b");
  EXPECT_EQ(config()["default_model"], "openai:gpt-b");
  EXPECT_TRUE(app->IsDebugMode()) << "null leaves a setting alone";

  // Turning debug off removes the key from the file instead of writing false, and the locale "de"
  // is stored as "system".
  ASSERT_TRUE(app->UpdateConfig(R"({"debug":false,"locale":"de"})"));
  EXPECT_FALSE(app->IsDebugMode());
  EXPECT_FALSE(config().contains("debug"));
  EXPECT_EQ(config()["locale"], "system");
}

// A bad input is refused as a whole: nothing in memory or in config.json changes.
TEST_F(SettingsTest, MalformedInputsChangeNothing) {
  seed(twoProviders());
  auto app = start(fakeOptions());
  ASSERT_TRUE(app);
  // Taken once before the loop and compared after each case. As a refused call changes nothing,
  // the cases stay independent although they share one app.
  const std::string before = configText();
  const json cfgBefore = app->GetConfig();
  const json providersBefore = app->GetConfiguredProviders();
  const bool debugBefore = app->IsDebugMode();
  const std::string modelBefore = app->CurrentModel();

  // Several inputs put a valid field next to a bad one, such as locale "ru" with debug "yes". An
  // implementation that applied fields while still checking them would leave the valid one behind
  // and fail the comparisons. The same idea covers lists: a good first entry followed by a bad
  // second one.
  struct Case {
    std::string name;
    std::function<Result<void>()> call;
    std::string want;  // part of the error text
  } cases[] = {
      {"config: not json", [&] { return app->UpdateConfig("{debug"); }, "decode config patch"},
      {"config: array", [&] { return app->UpdateConfig("[1]"); }, "expected a JSON object"},
      {"config: string debug", [&] { return app->UpdateConfig(R"({"locale":"ru","debug":"yes"})"); }, "debug"},
      {"config: numeric locale", [&] { return app->UpdateConfig(R"({"debug":true,"locale":5})"); }, "locale"},
      {"config: numeric model", [&] { return app->UpdateConfig(R"({"default_model":5})"); }, "default_model"},
      {"config: condense as text", [&] { return app->UpdateConfig(R"({"disable_condense":"1"})"); },
       "disable_condense"},
      {"provider: array", [&] { return app->UpdateProvider("openai", "[]"); }, "expected a JSON object"},
      {"provider: numeric name", [&] { return app->UpdateProvider("openai", R"({"api_key":"new","name":5})"); },
       "name"},
      {"provider: boolean key", [&] { return app->UpdateProvider("openai", R"({"api_key":true})"); }, "api_key"},
      {"provider: numeric endpoint", [&] { return app->UpdateProvider("openai", R"({"endpoint":1})"); }, "endpoint"},
      {"bootstrap: object", [&] { return app->SaveBootstrapConfig(R"({"id":"openai"})"); }, "expected a JSON list"},
      {"bootstrap: not json", [&] { return app->SaveBootstrapConfig("nope"); }, "decode providers"},
      {"bootstrap: entry not an object", [&] { return app->SaveBootstrapConfig(R"([{"id":"openai"},1])"); }, "entry 2"},
      {"bootstrap: numeric id", [&] { return app->SaveBootstrapConfig(R"([{"id":5,"api_key":"k"}])"); }, "id"},
      {"bootstrap: numeric key",
       [&] { return app->SaveBootstrapConfig(R"([{"id":"openai","api_key":"k"},{"id":"zai","api_key":7}])"); },
       "api_key"},
      {"model meta: text window",
       [&] { return app->UpdateModelConfig("openai", "openai:gpt-a", R"({"context_window":"big"})"); },
       "context_window"},
      {"model meta: not json", [&] { return app->UpdateModelConfig("openai", "gpt-a", "{"); }, "model settings"},
  };
  for (const auto& c : cases) {
    auto r = c.call();
    // Has to stop the test on an unexpected success, because the next line reads the error of the
    // result.
    ASSERT_FALSE(r) << c.name;
    EXPECT_THAT(r.error().Text(), HasSubstr(c.want)) << c.name;
    EXPECT_EQ(configText(), before) << c.name;
    // The values are converted to JSON so that one comparison covers all serialized fields.
    EXPECT_EQ(json(app->GetConfig()), cfgBefore) << c.name;
    EXPECT_EQ(json(app->GetConfiguredProviders()), providersBefore) << c.name;
    EXPECT_EQ(app->IsDebugMode(), debugBefore) << c.name;
    EXPECT_EQ(app->CurrentModel(), modelBefore) << c.name;
  }
}

// The calls report success, yet config.json has to stay identical byte for byte. The last two
// cases use supported ids that are not configured, which update and toggle treat the same way.
TEST_F(SettingsTest, UnsupportedProviderIdsAreIgnored) {
  seed(twoProviders());
  auto app = start(fakeOptions());
  ASSERT_TRUE(app);
  const std::string before = configText();
  struct Case {
    std::string name;
    std::function<Result<void>()> call;
  } cases[] = {
      {"add", [&] { return app->AddProvider("deepseek", "k", ""); }},
      {"update", [&] { return app->UpdateProvider("deepseek", R"({"name":"x"})"); }},
      {"remove", [&] { return app->RemoveProvider("deepseek"); }},
      {"toggle", [&] { return app->ToggleProvider("deepseek", true); }},
      {"model switch", [&] { return app->SetProviderModelEnabled("deepseek", "m", false); }},
      {"model meta", [&] { return app->UpdateModelConfig("deepseek", "m", R"({"display_name":"x"})"); }},
      {"refresh",
       [&]() -> Result<void> {
         // RefreshProviderModels returns a list, not a bare success, so the lambda checks that the
         // list is empty and converts the result to the type the table holds.
         auto r = app->RefreshProviderModels("deepseek");
         if (!r) return Fail(r.error());
         EXPECT_TRUE(r->empty());
         return Ok();
       }},
      // Not configured: update and toggle create nothing.
      {"update unconfigured", [&] { return app->UpdateProvider("yandex", R"({"api_key":"k"})"); }},
      {"toggle unconfigured", [&] { return app->ToggleProvider("sber", true); }},
  };
  for (const auto& c : cases) {
    auto r = c.call();
    // The streamed message is evaluated just when the check fails, so r.error() is not touched on
    // a successful result.
    EXPECT_TRUE(r) << c.name << ": " << r.error().Text();
    EXPECT_EQ(configText(), before) << c.name;
  }
  EXPECT_TRUE(app->GetProviderModels("deepseek").empty());
  // TestProvider tells three refusals apart: an id the desktop does not support, a supported id
  // that is not configured, and a configured provider that is switched off. An empty text means
  // the test passed.
  EXPECT_EQ(app->TestProvider("deepseek").Text(), "провайдер \"deepseek\" не поддерживается в desktop");
  EXPECT_EQ(app->TestProvider("sber").Text(), "провайдер \"sber\" не найден");
  EXPECT_EQ(app->TestProvider("zai").Text(), "провайдер \"zai\" не активен");
}

// zai is already configured at another address and disabled, so adding it again also shows that
// the old entry is overwritten.
TEST_F(SettingsTest, AddProviderTakesCatalogDefaultsAndResetsTheSelection) {
  seed(twoProviders());
  // Set for the catalog's endpoint, since that is where the listing goes when the given endpoint
  // is blank.
  services.SetModels("https://api.z.ai/api/coding/paas/v4", {"GLM-4.6", "GLM-4.5"});
  auto app = start(fakeOptions());
  ASSERT_TRUE(app);
  // SetModel accepts a model that is not configured. That gives a selection which visibly differs
  // from the one expected after AddProvider.
  app->SetModel("openai:gone");
  ASSERT_EQ(app->CurrentModel(), "openai:gone");

  ASSERT_TRUE(app->AddProvider("zai", " zai-new-key ", "  "));
  json zai = config()["providers"]["zai"];
  EXPECT_EQ(zai["endpoint"], "https://api.z.ai/api/coding/paas/v4");
  EXPECT_EQ(zai["name"], "Z.AI (Zhipu)");
  EXPECT_EQ(zai["api_key"], " zai-new-key ") << "keys are taken as given";
  EXPECT_EQ(zai["enabled"], true);
  // Both listed models arrive enabled. The order they were listed in does not matter here, because
  // json objects keep their keys sorted.
  EXPECT_EQ(zai["models"], (json{{"GLM-4.5", {{"enabled", true}}}, {"GLM-4.6", {{"enabled", true}}}}));
  // The selection follows the default-model rule again.
  EXPECT_EQ(config()["default_model"], "openai:gpt-a");
  EXPECT_EQ(app->CurrentModel(), "openai:gpt-a");

  // A given endpoint is trimmed; the listing failing there leaves no models and is not reported.
  ASSERT_TRUE(app->AddProvider("zai", "k2", " http://elsewhere.test/v4 "));
  zai = config()["providers"]["zai"];
  EXPECT_EQ(zai["endpoint"], "http://elsewhere.test/v4");
  // The two models stored by the first call are gone: settings listed at one address are not
  // carried over to another.
  EXPECT_FALSE(zai.contains("models"));
}

// The steps share one app and go from keeping the key, through dropping the models, to replacing
// the key. The environment variable is set before the start so that the reference can be resolved.
TEST_F(SettingsTest, UpdateProviderKeepsKeysAndDropsModelsOfANewEndpoint) {
  ::setenv("ORVEX_SETTINGS_TEST_KEY", "from-the-environment", 1);
  json cfg = twoProviders();
  cfg["providers"]["openai"]["api_key"] = "$ORVEX_SETTINGS_TEST_KEY";
  seed(cfg);
  auto app = start(fakeOptions());
  ASSERT_TRUE(app);

  // An empty key keeps the stored one (a reference stays a reference); the name changes.
  ASSERT_TRUE(app->UpdateProvider("openai", R"({"api_key":"","name":"Work"})"));
  json openai = config()["providers"]["openai"];
  EXPECT_EQ(openai["api_key"], "$ORVEX_SETTINGS_TEST_KEY");
  EXPECT_EQ(openai["name"], "Work");
  EXPECT_EQ(openai["models"].size(), 2u);
  // The hint is made from the resolved value, "from-the-environment", while the file still holds
  // the reference.
  EXPECT_EQ(app->GetConfig().Providers["openai"].KeyHint, "from...ment");

  // An endpoint, even the same one, drops the model settings (its listing fails here).
  ASSERT_TRUE(app->UpdateProvider("openai", R"({"endpoint":"http://openai.test/v1"})"));
  openai = config()["providers"]["openai"];
  EXPECT_FALSE(openai.contains("models"));
  EXPECT_TRUE(app->GetProviderModels("openai").empty());

  // A new key replaces the reference and is listed with.
  services.SetModels("http://openai.test/v1", {"gpt-c"});
  ASSERT_TRUE(app->UpdateProvider("openai", R"({"api_key":"sk-typed"})"));
  openai = config()["providers"]["openai"];
  EXPECT_EQ(openai["api_key"], "sk-typed");
  EXPECT_EQ(openai["models"], (json{{"gpt-c", {{"enabled", true}}}}));
  EXPECT_EQ(services.Built().back(), "openai http://openai.test/v1 sk-typed") << "a new client for the new key";
  ::unsetenv("ORVEX_SETTINGS_TEST_KEY");
}

// Walks the selection through the states a user can cause: from openai to nothing, then to zai,
// and back to nothing once zai is removed while openai is still off.
TEST_F(SettingsTest, ToggleAndRemoveProviders) {
  seed(twoProviders());
  // Only zai can be listed here; openai keeps the two models it was seeded with.
  services.SetModels("http://zai.test/v4", {"GLM-4.6"});
  auto app = start(fakeOptions());
  ASSERT_TRUE(app);

  ASSERT_TRUE(app->ToggleProvider("openai", false));
  EXPECT_EQ(config()["providers"]["openai"]["enabled"], false);
  // zai is disabled from the start, so switching openai off leaves no usable provider.
  EXPECT_TRUE(app->NeedsBootstrap());
  EXPECT_EQ(app->CurrentModel(), "") << "no enabled models left";

  ASSERT_TRUE(app->ToggleProvider("zai", true));
  // zai was seeded without models, so this entry comes from the listing that switching it on
  // started.
  EXPECT_EQ(config()["providers"]["zai"]["models"], (json{{"GLM-4.6", {{"enabled", true}}}})) << "listed when on";
  EXPECT_EQ(app->CurrentModel(), "zai:GLM-4.6");
  EXPECT_FALSE(app->NeedsBootstrap());

  ASSERT_TRUE(app->RemoveProvider("zai"));
  EXPECT_FALSE(config()["providers"].contains("zai"));
  // With zai gone and openai still switched off there is nothing left to select, so the stored
  // default becomes empty.
  EXPECT_EQ(config()["default_model"], "");
  json providers = app->GetConfiguredProviders();
  ASSERT_EQ(providers.size(), 1u);
  // model_count is 2 although the provider is off: switching a provider off keeps its model
  // settings. The name comes from the catalog because none was seeded.
  EXPECT_EQ(providers[0],
            (json{{"id", "openai"}, {"name", "OpenAI"}, {"enabled", false}, {"has_key", true}, {"model_count", 2}}));
}

// Changes racing each other: config.json ends with what memory holds, not an older copy.
TEST_F(SettingsTest, ConcurrentChangesLeaveTheNewestConfigurationOnDisk) {
  // Three workers run 40 rounds of three changes, 360 in total, with a read in between. Which
  // change comes last is not fixed, so the test compares disk with memory instead of expecting
  // certain values.
  seed(twoProviders());
  auto app = start(fakeOptions());
  ASSERT_TRUE(app);
  {
    // The jthreads join when the vector leaves this block, so the comparisons below run after the
    // last change.
    std::vector<std::jthread> workers;
    for (int w = 0; w < 3; ++w) {
      // w is captured by value because the loop changes it while the workers already run; app can
      // be shared by reference as it outlives the block.
      workers.emplace_back([&, w] {
        for (int i = 0; i < 40; ++i) {
          // Adding w shifts the parity, so in the same round worker 1 asks for the opposite of
          // workers 0 and 2. Without that, the workers would often write equal values and a lost
          // update could go unnoticed.
          const bool on = (i + w) % 2 == 0;
          (void)app->UpdateConfig(json{{"locale", on ? "en" : "ru"}, {"disable_condense", on}}.dump());
          (void)app->ToggleProvider("zai", on);
          (void)app->SetProviderModelEnabled("openai", "gpt-b", on);
          (void)app->GetConfig();
        }
      });
    }
  }
  json saved = config();
  config::Config mem = app->ConfigCopy();
  EXPECT_EQ(saved["locale"], mem.Locale);
  // The key may be absent from the file, in which case the setting counts as false.
  EXPECT_EQ(saved.value("disable_condense", false), mem.DisableCondense);
  EXPECT_EQ(saved["providers"]["zai"]["enabled"], mem.Providers["zai"].Enabled);
  EXPECT_EQ(saved["providers"]["openai"]["models"]["gpt-b"]["enabled"],
            mem.Providers["openai"].Models["gpt-b"].Enabled);
  // The default model can move as providers and models are switched, so it has to match as well.
  EXPECT_EQ(saved["default_model"], mem.DefaultModel);
}

// In bytes "B" (0x42) comes before "Z" (0x5A) and "Z" before "b" (0x62). Ignoring case would
// instead put both b names ahead of Z.AI.
TEST_F(SettingsTest, ConfiguredProvidersAreSortedByDisplayName) {
  json cfg = twoProviders();
  cfg["providers"]["openai"]["name"] = "b-openai";
  // Enabled but without a key: the provider is still listed, since the list shows what is
  // configured, not what is usable.
  cfg["providers"]["yandex"] = {{"name", "B-yandex"}, {"api_key", ""}, {"enabled", true}};
  seed(cfg);
  auto app = start(fakeOptions());
  ASSERT_TRUE(app);
  std::vector<std::string> names;
  for (const auto& p : app->GetConfiguredProviders()) names.push_back(p.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"B-yandex", "Z.AI (Zhipu)", "b-openai"})) << "by bytes";
}

// A model can be named by its bare id or as provider:model. A prefix is removed only when it is
// the provider of the call, because a bare id may contain a colon itself.
TEST_F(SettingsTest, ModelSwitchesAcceptSelectionsOfTheirOwnProviderOnly) {
  json cfg = twoProviders();
  cfg["providers"]["yandex"] = {
      {"api_key", "y"}, {"enabled", true}, {"models", {{"gpt://f1/yandexgpt/latest", {{"enabled", true}}}}}};
  seed(cfg);
  auto app = start(fakeOptions());
  ASSERT_TRUE(app);
  // Reads the file anew and copies the flag out before the temporary JSON is destroyed. A model
  // missing from the file gives null, and converting that to bool throws, so a wrong id cannot
  // pass as "disabled".
  auto enabled = [&](const std::string& provider, const std::string& model) {
    return config()["providers"][provider]["models"][model]["enabled"].get<bool>();
  };

  // Another provider's selection changes nothing and succeeds.
  const std::string before = configText();
  ASSERT_TRUE(app->SetProviderModelEnabled("openai", "zai:gpt-a", false));
  ASSERT_TRUE(app->UpdateModelConfig("openai", "zai:gpt-a", R"({"display_name":"x"})"));
  EXPECT_EQ(configText(), before);

  // given is what the caller passes, model the key expected in the file. In the last row the text
  // before the first colon is "gpt", which is not the provider, so the id has to be kept whole.
  struct Case {
    std::string provider, given, model;
  } cases[] = {
      {"openai", "openai:gpt-a", "gpt-a"},
      {"openai", "gpt-b", "gpt-b"},
      {"yandex", "yandex:gpt://f1/yandexgpt/latest", "gpt://f1/yandexgpt/latest"},
      {"yandex", "gpt://f1/yandexgpt/latest", "gpt://f1/yandexgpt/latest"},  // a bare id with a colon
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(app->SetProviderModelEnabled(c.provider, c.given, false)) << c.given;
    EXPECT_FALSE(enabled(c.provider, c.model)) << c.given;
    // Switched back on under the bare id, which shows that both spellings reach the same entry and
    // leaves the model enabled for the next case.
    ASSERT_TRUE(app->SetProviderModelEnabled(c.provider, c.model, true)) << c.given;
    ASSERT_TRUE(app->UpdateModelConfig(c.provider, c.given, R"({"display_name":"Mine","context_window":5000})"))
        << c.given;
    json m = config()["providers"][c.provider]["models"][c.model];
    // Comparing the whole entry shows that the settings were added next to the enabled flag
    // without replacing it.
    EXPECT_EQ(m, (json{{"enabled", true}, {"display_name", "Mine"}, {"context_window", 5000}})) << c.given;
  }
  auto models = app->GetProviderModels("openai");
  ASSERT_EQ(models.size(), 2u);
  EXPECT_EQ(models[0].Name, "Mine");
  EXPECT_EQ(models[0].CustomContextWindow, 5000);

  // Switching the selected model off moves the selection to the next enabled one.
  ASSERT_TRUE(app->SetProviderModelEnabled("openai", "openai:gpt-a", false));
  EXPECT_EQ(app->CurrentModel(), "openai:gpt-b");
  EXPECT_EQ(config()["default_model"], "openai:gpt-b");

  // sber is supported but not configured. Unlike UpdateProvider and ToggleProvider, which quietly
  // do nothing then, this call reports an error.
  auto r = app->SetProviderModelEnabled("sber", "GigaChat-2", true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "провайдер \"sber\" не найден");
}

// Begins without models set for the endpoint, so the first refresh fails and has to leave the
// stored models untouched.
TEST_F(SettingsTest, RefreshProviderModelsReportsFailures) {
  seed(twoProviders());
  auto app = start(fakeOptions());
  ASSERT_TRUE(app);
  auto failed = app->RefreshProviderModels("openai");
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().Text(), HasSubstr("listing unavailable"));
  EXPECT_EQ(config()["providers"]["openai"]["models"].size(), 2u) << "a failed listing keeps the models";

  services.SetModels("http://openai.test/v1", {"gpt-b", "gpt-new"});
  // The name is set before the second refresh, because that refresh has to keep the settings of a
  // model that is listed again.
  ASSERT_TRUE(app->UpdateModelConfig("openai", "gpt-b", R"({"display_name":"Kept"})"));
  auto listed = app->RefreshProviderModels("openai");
  ASSERT_TRUE(listed) << listed.error().Text();
  // The new listing replaces the set: gpt-a is dropped, gpt-b stays with its custom name and
  // gpt-new is added, so the count is again 2.
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].ID, "openai:gpt-b");
  EXPECT_EQ((*listed)[0].Name, "Kept");
  EXPECT_EQ((*listed)[1].ID, "openai:gpt-new");
  EXPECT_EQ(config()["providers"]["openai"]["models"].size(), 2u);
  // The stored default was gpt-a, which the listing no longer has, so the selection moves to a
  // model that remains.
  EXPECT_EQ(config()["default_model"], "openai:gpt-b") << "gpt-a is gone";
}

// Starts without a seeded configuration, as the catalog does not depend on one. The expected order
// is not alphabetical, so sorting the ids would break it.
TEST_F(SettingsTest, CatalogProvidersComeInTheScreensOrder) {
  auto app = start(fakeOptions());
  ASSERT_TRUE(app);
  auto catalog = app->GetCatalogProviders();
  std::vector<std::string> ids;
  for (const auto& p : catalog) ids.push_back(p.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"sber", "yandex", "zai", "openai"}));
  // Converted to JSON to check the field names the page receives, not just the values of the
  // struct.
  json openai = catalog.back();
  EXPECT_EQ(openai["name"], "OpenAI");
  EXPECT_EQ(openai["api_key_env"], "OPENAI_API_KEY");
  EXPECT_EQ(openai["default_endpoint"], "https://api.openai.com/v1");
  ASSERT_FALSE(openai["models"].empty());
  for (const auto& m : openai["models"]) {
    EXPECT_FALSE(m["id"].get<std::string>().empty());
    EXPECT_GT(m["context_window"].get<int64_t>(), 0) << m["id"];
    EXPECT_TRUE(m["can_reason"].is_boolean());
  }
}

// SetModel writes to several places: the current selection, the configured default, the
// conversation and, only if it has a model of its own, the active project.
TEST_F(SettingsTest, SetModelCarriesTheChoiceIntoProjectAndConversation) {
  seed(twoProviders());
  auto app = start(fakeOptions());
  ASSERT_TRUE(app);
  auto withOverride = app->CreateProject("pinned", "", "");
  auto plain = app->CreateProject("plain", "", "");
  ASSERT_TRUE(withOverride && plain);
  // Gives the first project its own model; the plain one has none and must not get one from
  // SetModel.
  ASSERT_TRUE(app->UpdateProject(*withOverride, R"({"model":"openai:gpt-a"})"));

  struct Case {
    std::string project, wantProjectModel;
  } cases[] = {{*withOverride, "openai:gpt-b"}, {*plain, ""}};
  for (const auto& c : cases) {
    ASSERT_TRUE(app->SwitchProject(c.project));
    // SetModel stores the choice in the active conversation, so one has to exist before the call.
    auto chat = app->CreateConversation();
    ASSERT_TRUE(chat) << chat.error().Text();
    app->SetModel("openai:gpt-b");
    EXPECT_EQ(app->CurrentModel(), "openai:gpt-b") << c.project;
    EXPECT_EQ(app->GetActiveProject().Model, c.wantProjectModel) << c.project;
    // Looks at the saved files as well, because the project and the chat have to keep the model
    // after a restart.
    json projects = readJSON(".orvex/projects.json")["projects"];
    for (const auto& p : projects) {
      if (p["id"] == c.project) {
        EXPECT_EQ(p.value("model", ""), c.wantProjectModel) << c.project;
      }
    }
    json chats = readJSON(".orvex/projects/" + c.project + "/chats.json");
    // Stays empty if the chat is not found in the file, which makes the check below fail.
    std::string saved;
    for (const auto& ch : chats) {
      if (ch["id"] == *chat) saved = ch.value("model", "");
    }
    EXPECT_EQ(saved, "openai:gpt-b") << c.project;
    EXPECT_EQ(app->ConfigCopy().DefaultModel, "openai:gpt-b");
    // Puts the selection back to gpt-a, so the SetModel call of the next round is a real change
    // again.
    app->SetModel("openai:gpt-a");
  }
}

TEST_F(SettingsTest, ResetBudgetClearsTheActiveConversationsWrapRequest) {
  seed(twoProviders());
  auto app = start(fakeOptions());
  ASSERT_TRUE(app);
  app->ResetBudget();  // no conversation: nothing to do
  auto chat = app->CreateConversation();
  ASSERT_TRUE(chat);
  auto s = app->SessionFor(*chat);
  ASSERT_TRUE(s);
  (*s)->WM->UpdateBudget({1'000'000, 1'000'000, 0});
  (void)(*s)->WM->Render();
  // Establishes the starting point: without a pending request the checks after the reset would
  // pass for no reason.
  ASSERT_TRUE((*s)->WM->WrapRequested());
  app->ResetBudget();
  EXPECT_FALSE((*s)->WM->WrapRequested());
  (void)(*s)->WM->Render();
  // Rendering again matters: if ResetBudget cleared just the request and kept the recorded size,
  // this render would raise the request once more.
  EXPECT_FALSE((*s)->WM->WrapRequested()) << "the prompt size is forgotten too";
}

// Setup is needed because openai is missing, yandex refers to an unset variable, and sber and zai
// are disabled. The test then follows what becomes of these four and of one unsupported id.
TEST_F(SettingsTest, FirstRunSetupMergesIntoTheConfiguration) {
  ::unsetenv("ORVEX_SETTINGS_TEST_YKEY");
  json cfg = twoProviders();
  cfg["providers"].erase("openai");
  cfg["providers"]["yandex"] = {{"api_key", "$ORVEX_SETTINGS_TEST_YKEY"}, {"enabled", true}};
  cfg["providers"]["sber"] = {{"api_key", "old"},
                              {"enabled", false},
                              {"scope", "GIGACHAT_API_B2B"},
                              {"endpoint", "https://gigachat.devices.sberbank.ru/api/v1"},
                              {"models", {{"GigaChat-2", {{"enabled", true}, {"display_name", "Mine"}}}}}};
  seed(cfg);
  // The address is the catalog default, which the openai entry below falls back to because its
  // endpoint is empty.
  services.SetModels("https://api.openai.com/v1", {"gpt-x"});
  auto app = start(fakeOptions());
  ASSERT_TRUE(app);
  ASSERT_TRUE(app->NeedsBootstrap());
  // Two settings that setup treats differently: the locale has to survive it, while debug is
  // turned off.
  ASSERT_TRUE(app->UpdateConfig(R"({"locale":"ru","debug":true})"));

  ASSERT_TRUE(app->SaveBootstrapConfig(
      R"([{"id":"deepseek","api_key":"d"},{"id":"openai","name":" ","api_key":"sk-first","endpoint":""},
          {"id":"sber","api_key":"new-sber"}])"));
  json saved = config();
  // json objects iterate in key order, so the ids come out sorted and can be compared with a fixed
  // list.
  std::vector<std::string> ids;
  for (const auto& [id, p] : saved["providers"].items()) ids.push_back(id);
  EXPECT_EQ(ids, (std::vector<std::string>{"openai", "sber", "yandex", "zai"})) << "nothing unsupported";
  // The blank name and the empty endpoint were replaced by the catalog's values, and the model
  // comes from the listing.
  EXPECT_EQ(saved["providers"]["openai"], (json{{"name", "OpenAI"},
                                                {"endpoint", "https://api.openai.com/v1"},
                                                {"api_key", "sk-first"},
                                                {"enabled", true},
                                                {"models", {{"gpt-x", {{"enabled", true}}}}}}));
  // Given again: enabled with the new key; scope and model settings of the same address kept.
  EXPECT_EQ(saved["providers"]["sber"]["enabled"], true);
  EXPECT_EQ(saved["providers"]["sber"]["api_key"], "new-sber");
  EXPECT_EQ(saved["providers"]["sber"]["scope"], "GIGACHAT_API_B2B");
  // The sber entry names no endpoint, so its address stays and the models are kept, although no
  // listing is available for that address.
  EXPECT_EQ(saved["providers"]["sber"]["models"]["GigaChat-2"]["display_name"], "Mine");
  // Not given: kept as they were.
  EXPECT_EQ(saved["providers"]["zai"]["enabled"], false);
  EXPECT_EQ(saved["providers"]["zai"]["api_key"], "zai-key-5678");
  // Stored as the reference, not as what it resolves to, which is nothing here.
  EXPECT_EQ(saved["providers"]["yandex"]["api_key"], "$ORVEX_SETTINGS_TEST_YKEY");
  EXPECT_EQ(saved["locale"], "ru");
  EXPECT_FALSE(saved.contains("debug"));
  EXPECT_FALSE(app->IsDebugMode());

  EXPECT_FALSE(app->NeedsBootstrap());
  auto available = app->GetAvailableModels();
  std::vector<std::string> models;
  for (const auto& m : available) models.push_back(m.ID);
  // Checks for one model rather than an exact list, because sber is now enabled as well and brings
  // its own.
  EXPECT_THAT(models, ::testing::Contains("openai:gpt-x"));
  // Does not fix which model is chosen; it has to be the same in memory and on disk, and not
  // empty.
  EXPECT_EQ(app->CurrentModel(), saved["default_model"].get<std::string>());
  EXPECT_NE(app->CurrentModel(), "");
}

TEST_F(SettingsTest, AFailedFirstRunSaveChangesNothing) {
  seed(twoProviders());
  auto app = start(fakeOptions());
  ASSERT_TRUE(app);
  // A successful setup turns debug off, so having it on makes a partly applied save visible.
  ASSERT_TRUE(app->UpdateConfig(R"({"debug":true})"));
  const json before = app->GetConfig();
  const json providersBefore = app->GetConfiguredProviders();
  // config.json replaced by a directory: the file cannot be written.
  stdfs::remove(home / ".orvex/config.json");
  stdfs::create_directories(home / ".orvex/config.json/x");

  auto r = app->SaveBootstrapConfig(R"([{"id":"yandex","api_key":"k"}])");
  ASSERT_FALSE(r);
  EXPECT_EQ(json(app->GetConfig()), before);
  EXPECT_EQ(json(app->GetConfiguredProviders()), providersBefore);
  EXPECT_TRUE(app->IsDebugMode());
  // The save comes before the model listing, so a save that fails must not lead to a client being
  // built.
  EXPECT_TRUE(services.Built().empty()) << "no listing ran";
}

// Against a real OpenAI-compatible service: discovery at the first-run setup, a conversation
// right afterwards, and the provider test.
TEST_F(SettingsTest, FirstRunSetupAndProviderTestAgainstAService) {
  testing::MockLLM llm;
  llm.SetModels({"mock-a", "mock-b"});
  // Uses the plain options instead of fakeOptions(), so the app builds its real clients and talks
  // HTTP to the mock service.
  Options o = options();
  o.RefreshModels = true;
  auto app = start(o);
  ASSERT_TRUE(app);
  FakeHost host;
  app->Startup(host);

  ASSERT_TRUE(app->SaveBootstrapConfig(
      json::array({{{"id", "openai"}, {"api_key", "sk-mock-secret"}, {"endpoint", llm.BaseURL()}}}).dump()));
  // Read straight after the setup call, without waiting: the models have to be discovered by the
  // time SaveBootstrapConfig returns.
  auto available = app->GetAvailableModels();
  ASSERT_EQ(available.size(), 2u);
  EXPECT_EQ(available[0].ID, "openai:mock-a");
  EXPECT_EQ(app->CurrentModel(), "openai:mock-a");

  auto chat = app->CreateConversation();
  ASSERT_TRUE(chat) << chat.error().Text();
  // Every request of the run (auxiliary ones included) gets the same answer.
  llm.SetDefault(testing::TextStream("hello there"));
  // Returns the id of the message, which the wait below uses to pick out the events of this run.
  auto id = app->SendMessage("hi");
  ASSERT_TRUE(id) << id.error().Text();
  std::string final;
  json payload;
  {
    std::unique_lock lk(host.mu);
    // The predicate runs with host.mu held and scans the events from the start, so an event that
    // arrived before the wait began is found too. After 20 seconds without a match final stays
    // empty and the check below fails.
    host.cv.wait_for(lk, std::chrono::seconds(20), [&] {
      for (auto& [n, p] : host.events) {
        if ((n == "chat:done" || n == "chat:error") && p.value("messageId", "") == *id) {
          final = n;
          payload = p;
        }
      }
      return !final.empty();
    });
  }
  EXPECT_EQ(final, "chat:done") << payload.dump();
  bool answered = false;
  // Other requests may be among these, so one matching chat is enough. The path is tested first,
  // and only bodies of chat requests are parsed.
  for (const auto& req : llm.Requests()) {
    if (req.path == "/v1/chat/completions" && json::parse(req.body)["model"] == "mock-a") answered = true;
  }
  EXPECT_TRUE(answered);

  // The provider test sends one tiny request to the first enabled model.
  llm.Push(testing::ChatReply("pong"));
  // Remembered so that the last request can be shown to come from the provider test and not from
  // the conversation before it.
  size_t seen = llm.Requests().size();
  EXPECT_EQ(app->TestProvider("openai").Text(), "");
  auto reqs = llm.Requests();
  ASSERT_GT(reqs.size(), seen);
  json body = json::parse(reqs.back().body);
  EXPECT_EQ(body["model"], "mock-a");
  EXPECT_EQ(body["messages"], (json::array({{{"role", "user"}, {"content", "ping"}}})));
  // The limit may be sent under either name; if neither is present the value is 0 and the check
  // fails.
  EXPECT_EQ(body.value("max_tokens", body.value("max_completion_tokens", 0)), 1);
  EXPECT_FALSE(body.value("stream", false));

  // The service's own message has to reach the user, but the key sent with the request must not
  // appear in the text.
  llm.Push(testing::ErrorReply(401, R"({"error":{"message":"Incorrect API key provided"}})"));
  std::string failed = app->TestProvider("openai").Text();
  EXPECT_THAT(failed, HasSubstr("Incorrect API key provided"));
  EXPECT_THAT(failed, Not(HasSubstr("sk-mock-secret")));
  // Locals are destroyed in reverse order, so host goes before app. Shutdown is called while the
  // host the app reports to still exists.
  app->Shutdown();
}

// With both models off, the provider test has nothing to send a request to until it has a listing.
// The three calls cover a failing, an empty and a filled one.
TEST_F(SettingsTest, ProviderTestWithoutEnabledModelsListsThemFirst) {
  seed(twoProviders());
  auto app = start(fakeOptions());
  ASSERT_TRUE(app);
  ASSERT_TRUE(app->SetProviderModelEnabled("openai", "gpt-a", false));
  ASSERT_TRUE(app->SetProviderModelEnabled("openai", "gpt-b", false));

  EXPECT_EQ(app->TestProvider("openai").Text(), "listing unavailable");
  services.SetModels("http://openai.test/v1", {});
  // The empty list is a successful listing, so the text says the provider was reached but returned
  // no models.
  EXPECT_EQ(app->TestProvider("openai").Text(), "провайдер доступен, но не вернул ни одной модели");
  services.SetModels("http://openai.test/v1", {"listed-1", "listed-2"});
  EXPECT_EQ(app->TestProvider("openai").Text(), "");
  auto chats = services.Chats();
  // One chat for three tests: the first two ended at the listing and sent nothing.
  ASSERT_EQ(chats.size(), 1u);
  EXPECT_EQ(chats[0].Model, "listed-1");
  EXPECT_EQ(chats[0].MaxTokens, 1);
}

std::string mcpConfig(const std::string& name, const std::string& command) {
  return json{{"mcpServers", {{name, {{"command", command}}}}}}.dump();
}

TEST_F(SettingsTest, MCPConnectionsCanBeListedDroppedAndMadeAgain) {
  // Not given to Startup on purpose, to show what the MCP calls answer before there is a manager.
  auto bare = start(fakeOptions());
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->GetMCPConnections().empty()) << "before Startup there is no manager";
  EXPECT_EQ(bare->ConnectMCP("good").error().Text(), "mcp not configured");
  EXPECT_EQ(bare->DisconnectMCP("good").error().Text(), "mcp not configured");
  // Ends the first app before the second one starts on the same home directory.
  bare.reset();

  // Written before the start, so that the server is already configured when Startup makes the
  // connections. The macro supplies the command to run.
  home.Write(".orvex/mcp.json", mcpConfig("good", ORVEX_MCP_FAKE_SERVER));
  auto app = start(fakeOptions());
  ASSERT_TRUE(app);
  FakeHost host;
  app->Startup(host);
  // The connection is made in the background after Startup, so the state can be checked only once
  // the event has arrived.
  ASSERT_TRUE(host.WaitFor("mcp:connected", "good"));
  auto conns = app->GetMCPConnections();
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_TRUE(conns[0].Connected);
  const int64_t tools = conns[0].ToolCount;
  EXPECT_GT(tools, 0);
  // The total with the server's tools included. If it were 12 with 2 from the server,
  // disconnecting would have to leave 10 and reconnecting bring back 12.
  const size_t withServer = app->BaseTools()->Names().size();

  ASSERT_TRUE(app->DisconnectMCP("good"));
  conns = app->GetMCPConnections();
  // A disconnected server stays in the list, marked as not connected and with no tools.
  EXPECT_FALSE(conns[0].Connected);
  EXPECT_EQ(conns[0].ToolCount, 0);
  EXPECT_EQ(app->BaseTools()->Names().size(), withServer - static_cast<size_t>(tools));

  // Returns the number of tools, which has to equal the count from the first connection.
  auto count = app->ConnectMCP("good");
  ASSERT_TRUE(count) << count.error().Text();
  EXPECT_EQ(*count, tools);
  EXPECT_EQ(app->BaseTools()->Names().size(), withServer);
  EXPECT_FALSE(app->ConnectMCP("missing"));
  size_t connectedEvents = 0;
  {
    std::lock_guard lk(host.mu);
    // The comparison adds 1 for a match and 0 otherwise. The one expected event comes from
    // Startup; the later ConnectMCP must not add a second.
    for (auto& [n, p] : host.events) connectedEvents += n == "mcp:connected";
  }
  EXPECT_EQ(connectedEvents, 1u) << "a connection from the settings page announces nothing";
  app->Shutdown();
}

// Goes through the call layer the page uses: arguments arrive as a JSON array, results come back
// as JSON, and refusals carry a text.
TEST_F(SettingsTest, SettingsCallsThroughTheBindings) {
  seed(twoProviders());
  auto app = start(fakeOptions());
  ASSERT_TRUE(app);
  shell::Bindings b;
  Bind(*app, b);

  for (const char* name : {"NeedsBootstrap",
                           "GetBootstrapSnapshot",
                           "SaveBootstrapConfig",
                           "GetCatalogProviders",
                           "GetConfiguredProviders",
                           "AddProvider",
                           "UpdateProvider",
                           "RemoveProvider",
                           "ToggleProvider",
                           "TestProvider",
                           "GetAvailableModels",
                           "GetProviderModels",
                           "RefreshProviderModels",
                           "SetProviderModelEnabled",
                           "UpdateModelConfig",
                           "GetConfig",
                           "UpdateConfig",
                           "GetModel",
                           "SetModel",
                           "ResetBudget",
                           "GetMCPConnections",
                           "ConnectMCP",
                           "DisconnectMCP"}) {
    // Checks the registered names, so renaming or dropping a binding is noticed here even where
    // the test does not call it.
    EXPECT_THAT(b.Names(), ::testing::Contains(name));
  }
  EXPECT_EQ(*b.Call("NeedsBootstrap", json::array()), false);
  EXPECT_EQ(*b.Call("GetModel", json::array()), "openai:gpt-a");
  ASSERT_TRUE(b.Call("SetModel", json::array({"openai:gpt-b"})));
  EXPECT_EQ(*b.Call("GetModel", json::array()), "openai:gpt-b");
  // Patches as JSON text or as the value itself.
  ASSERT_TRUE(b.Call("UpdateConfig", json::array({R"({"locale":"en"})"})));
  // The inner braces form an object, so the patch arrives as a value instead of a string holding
  // JSON.
  ASSERT_TRUE(b.Call("UpdateConfig", json::array({{{"disable_condense", true}}})));
  json cfg = *b.Call("GetConfig", json::array());
  EXPECT_EQ(cfg["locale"], "en");
  EXPECT_EQ(cfg["disable_condense"], true);
  ASSERT_TRUE(b.Call("UpdateModelConfig", json::array({"openai", "gpt-b", {{"display_name", "B"}}})));

  json models = *b.Call("GetProviderModels", json::array({"openai"}));
  ASSERT_EQ(models.size(), 2u);
  EXPECT_EQ(models[1]["id"], "openai:gpt-b");
  EXPECT_EQ(models[1]["custom_display_name"], "B");
  EXPECT_EQ(models[1]["provider_id"], "openai");
  EXPECT_EQ(*b.Call("GetProviderModels", json::array({"sber"})), nullptr) << "empty lists are null";
  EXPECT_EQ(*b.Call("GetMCPConnections", json::array()), nullptr);
  // Both openai models count; zai is disabled and contributes none.
  EXPECT_EQ((*b.Call("GetAvailableModels", json::array())).size(), 2u);
  // A failed test fails the call; the reply carries the code and parameters the page translates.
  EXPECT_EQ(shell::CallReply(b.Call("TestProvider", json::array({"zai"}))),
            json({{"error", "провайдер \"zai\" не активен"},
                  {"code", "provider_inactive"},
                  {"params", {{"provider", "zai"}}}}));
  // Turns off the last usable provider, after which the model list and the snapshot's projects are
  // both null.
  ASSERT_TRUE(b.Call("ToggleProvider", json::array({"openai", false})));
  EXPECT_EQ(*b.Call("GetAvailableModels", json::array()), nullptr);
  json snap = *b.Call("GetBootstrapSnapshot", json::array());
  EXPECT_EQ(snap["needs_bootstrap"], true);
  EXPECT_EQ(snap["projects"], nullptr);

  // Arguments are counted from 1 in the messages. The texts are compared in full here, so changing
  // their wording breaks this table.
  struct Bad {
    const char* method;
    json args;
    const char* want;
  } bad[] = {
      {"ToggleProvider", json::array({"openai", "yes"}), "argument 2: expected true or false"},
      {"AddProvider", json::array({"openai", "k"}), "argument 3: expected a string"},
      {"SetProviderModelEnabled", json::array({"openai", 1, true}), "argument 2: expected a string"},
      {"UpdateConfig", json::array({5}), "argument 1: expected a string"},
      {"UpdateConfig", json::array({R"({"debug":"yes"})"}), "decode config patch: debug must be true or false"},
      {"SaveBootstrapConfig", json::array({{{"id", "openai"}}}), "decode providers: expected a JSON list"},
      {"ConnectMCP", json::array({"x"}), "mcp not configured"},
  };
  for (const auto& c : bad) {
    auto r = b.Call(c.method, c.args);
    ASSERT_FALSE(r) << c.method;
    EXPECT_EQ(r.error().Text(), c.want) << c.method;
  }
  // The bootstrap list may come as the array itself.
  ASSERT_TRUE(b.Call("SaveBootstrapConfig", json::array({json::array({{{"id", "zai"}, {"api_key", "z"}}})})));
  EXPECT_EQ(config()["providers"]["zai"]["enabled"], true);
}

}  // namespace
}  // namespace orvex::desktop
