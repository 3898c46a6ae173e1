// Provider and settings operations. Every change is checked in full before anything moves; the
// configuration and the selection change under mu_, the pool under its own lock, and config.json
// is written from a copy after mu_ is released, with cfgSaveMu_ held from the copy to the end of
// the write so the file always ends with the newest copy. Listing models, testing a provider and
// MCP connections never run with mu_ held.
#include <algorithm>
#include <chrono>
#include <optional>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "agent/metering/metering.h"
#include "core/json.h"
#include "core/log.h"
#include "core/secret_env.h"
#include "core/text.h"
#include "desktop/app.h"
#include "desktop/bind_parts.h"
#include "model/model.h"
#include "provider/provider.h"

namespace orvex::desktop {
namespace {

using nlohmann::json;

constexpr auto kTestTimeout = std::chrono::seconds(10);
// Russian for "the provider is reachable but returned no models". It travels as the message of the
// "no_models_listed" error, so an empty listing can be told from a failed request by its code.
constexpr std::string_view kNoModelsListed = "провайдер доступен, но не вернул ни одной модели";

// The catalog's name and default endpoint of a provider; the id and no endpoint for one the
// catalog lacks.
struct CatalogDefaults {
  std::string Name, Endpoint;
};

// Looks the provider up with an empty model, so only the id decides. The result always has a name:
// an id "foo" that the catalog lacks gives Name "foo" and an empty Endpoint.
CatalogDefaults catalogDefaults(const std::string& id) {
  auto match = model::LookupProvider(id, "");
  CatalogDefaults d{match.Provider.Name, match.Provider.DefaultEndpoint};
  // A match with a different ID is dropped whole. Otherwise one provider would be saved with the
  // name and address of another.
  if (match.Provider.ID != id) d = {};
  if (d.Name.empty()) d.Name = id;
  return d;
}

// Reads the optional members of a JSON object; absent and null members leave the value unset.
// The first member of the wrong type is remembered and every later read is skipped.
class MemberReader {
 public:
  // The object is kept by reference, so the parsed JSON must outlive the reader; the decoders
  // below hold both as locals of one scope. The text in what_ opens the error message and says
  // which input was wrong.
  MemberReader(const json& obj, std::string what) : obj_(obj), what_(std::move(what)) {}

  void String(const char* key, std::optional<std::string>& out) { read(key, out, &json::is_string, "a string"); }
  void Bool(const char* key, std::optional<bool>& out) { read(key, out, &json::is_boolean, "true or false"); }
  Error Err() const { return err_; }

 private:
  // Shared by String and Bool: the type is tested through a pointer to one of json's own is_...
  // predicates before get<T>(), which would throw on a member of another type. Because errors
  // stick, a decoder can make all its reads in a row and look at Err() once at the end.
  template <class T>
  void read(const char* key, std::optional<T>& out, bool (json::*is)() const noexcept, const char* want) {
    if (err_) return;
    auto it = obj_.find(key);
    // Null counts as absent, so a patch can't clear a text with null; an empty string is what
    // reaches the caller as a value.
    if (it == obj_.end() || it->is_null()) return;
    if (!((*it).*is)()) {
      err_ = Error::Format("{}: {} must be {}", what_, key, want);
      return;
    }
    out = it->get<T>();
  }

  const json& obj_;
  std::string what_;
  Error err_;
};

// Text that doesn't parse and JSON that is not an object both fail with the caller's prefix. On
// success the value is moved out of the local result instead of being copied.
Result<json> parseObject(const std::string& text, const std::string& what) {
  auto j = ParseJSON(text);
  if (!j) return Fail(Wrap(what, j.error()));
  if (!j->is_object()) return Fail(Error::Format("{}: expected a JSON object", what));
  return std::move(*j);
}

// An unset member means "leave the field alone". UpdateProvider reads an empty APIKey the same
// way, while an empty Name or Endpoint is stored as given.
struct ProviderPatch {
  std::optional<std::string> Name, Endpoint, APIKey;
};

// Members other than these three are ignored. One member of the wrong type rejects the whole
// patch, so a caller never applies half of it.
Result<ProviderPatch> decodeProviderPatch(const std::string& text) {
  const std::string what = "decode provider patch";
  auto j = parseObject(text, what);
  if (!j) return Fail(j.error());
  ProviderPatch p;
  MemberReader r(*j, what);
  r.String("name", p.Name);
  r.String("endpoint", p.Endpoint);
  r.String("api_key", p.APIKey);
  if (r.Err()) return Fail(r.Err());
  return p;
}

// An unset member leaves the setting alone, which is why the flags are optional: a plain bool
// could not tell "false" from "not given".
struct ConfigPatch {
  std::optional<bool> Debug, DisableCondense;
  std::optional<std::string> DefaultModel, Locale;
};

Result<ConfigPatch> decodeConfigPatch(const std::string& text) {
  const std::string what = "decode config patch";
  auto j = parseObject(text, what);
  if (!j) return Fail(j.error());
  ConfigPatch p;
  MemberReader r(*j, what);
  r.Bool("debug", p.Debug);
  r.String("default_model", p.DefaultModel);
  r.Bool("disable_condense", p.DisableCondense);
  r.String("locale", p.Locale);
  if (r.Err()) return Fail(r.Err());
  return p;
}

// Plain strings rather than optionals, because SaveBootstrapConfig treats absent and empty alike:
// the name and endpoint fall back to the catalog's, and the key already configured stays.
struct BootstrapProvider {
  std::string ID, Name, APIKey, Endpoint;
};

// All or nothing: the first bad entry fails the list. Entries are counted from 1 in messages, so a
// numeric key in the second element reads "decode providers: entry 2: api_key must be a string".
// An unsupported or empty id is not an error here; SaveBootstrapConfig passes over it.
Result<std::vector<BootstrapProvider>> decodeBootstrap(const std::string& text) {
  const std::string what = "decode providers";
  auto j = ParseJSON(text);
  if (!j) return Fail(Wrap(what, j.error()));
  if (!j->is_array()) return Fail(Error::Format("{}: expected a JSON list", what));
  std::vector<BootstrapProvider> out;
  for (size_t i = 0; i < j->size(); ++i) {
    const json& e = (*j)[i];
    const std::string entry = fmt::format("{}: entry {}", what, i + 1);
    if (!e.is_object()) return Fail(Error::Format("{}: expected a JSON object", entry));
    std::optional<std::string> id, name, key, endpoint;
    MemberReader r(e, entry);
    r.String("id", id);
    r.String("name", name);
    r.String("api_key", key);
    r.String("endpoint", endpoint);
    if (r.Err()) return Fail(r.Err());
    out.push_back({id.value_or(""), name.value_or(""), key.value_or(""), endpoint.value_or("")});
  }
  return out;
}

// A model given as a selection or as a bare id, for one provider: its model id, or none when the
// text selects another provider's model. A bare id that itself contains a colon (a Yandex URI)
// is recognised among the provider's models before it is read as a selection.
std::optional<std::string> modelOfProvider(const std::string& id, const std::string& text,
                                           const config::ModelMap& known) {
  if (known.count(text)) return text;
  auto sel = registry::ParseModelSelection(text);
  // Text that is not a selection is taken as a bare id even if the provider has no such model;
  // accepting or refusing it is left to the pool.
  if (!sel.OK) return text;
  if (sel.ProviderID != id) return std::nullopt;
  return sel.ModelID;
}

// An empty list becomes null, not []. The elements are converted by the to_json overload for their
// type.
template <class T>
json listOrNullJSON(const std::vector<T>& v) {
  if (v.empty()) return nullptr;
  return v;
}

// Same null rule as listOrNullJSON, but each model goes through registry::ToJSON, so the generic
// helper isn't used for these.
json modelList(const std::vector<registry::ModelInfo>& models) {
  if (models.empty()) return nullptr;
  json out = json::array();
  for (const auto& m : models) out.push_back(json(registry::ToJSON(m)));
  return out;
}

// The test of TestProvider: one minimal request to the first enabled model of the provider, or to
// the first one its service lists.
Error testProvider(const Context& ctx, const registry::Registry& reg, const std::string& id,
                   provider::Provider& client) {
  std::string testModel;
  for (const auto& m : reg.ProviderModels(id)) {
    // The registry names models by selection, while the request needs the provider's own model id.
    // An entry that doesn't parse as a selection is passed over like a disabled one.
    auto sel = registry::ParseModelSelection(m.ID);
    if (m.Enabled && sel.OK) {
      testModel = sel.ModelID;
      break;
    }
  }
  if (testModel.empty()) {
    // Listing is an optional ability of a client, found by the cast. A client that has it must
    // list at least one model; one without it is sent the placeholder name "test", and whatever
    // its service answers to that is the outcome.
    if (auto* lister = dynamic_cast<provider::ModelLister*>(&client)) {
      auto listed = lister->ListModels(ctx);
      if (!listed) return listed.error();
      if (listed->empty()) return Coded("no_models_listed", {}, std::string(kNoModelsListed));
      testModel = listed->front().ID;
    } else {
      testModel = "test";
    }
  }
  provider::ChatParams params;
  params.Model = testModel;
  params.Messages.push_back(provider::UserMessage("ping"));
  // One token is enough, since only the success or failure of the call counts and the reply itself
  // is discarded.
  params.MaxTokens = 1;
  auto reply = client.Chat(ctx, params);
  if (!reply) return reply.error();
  return {};
}

}  // namespace

// This and the to_json overloads below are found by nlohmann's argument-dependent lookup, so they
// must stay in the namespace of their types. The key strings are what the page reads: renaming one
// changes the interface, while renaming a C++ field does not.
void to_json(nlohmann::json& j, const CatalogModelInfo& m) {
  j = {{"id", m.ID}, {"name", m.Name}, {"context_window", m.ContextWindow}, {"can_reason", m.CanReason}};
}

void to_json(nlohmann::json& j, const CatalogProviderInfo& p) {
  j = {{"id", p.ID},
       {"name", p.Name},
       {"api_key_env", p.APIKeyEnv},
       {"default_endpoint", p.DefaultEndpoint},
       {"models", listOrNullJSON(p.Models)}};
}

void to_json(nlohmann::json& j, const ProviderStatus& p) {
  j = {{"id", p.ID}, {"name", p.Name}, {"enabled", p.Enabled}, {"has_key", p.HasKey}, {"model_count", p.ModelCount}};
}

// Carries whether a key exists and its hint, never the key.
void to_json(nlohmann::json& j, const ProviderStatusDTO& p) {
  j = {{"name", p.Name},
       {"endpoint", p.Endpoint},
       {"has_key", p.HasKey},
       {"key_hint", p.KeyHint},
       {"enabled", p.Enabled}};
}

// The providers start as an empty object, so a configuration without any is sent as {} and not as
// null, unlike the lists above.
void to_json(nlohmann::json& j, const ConfigDTO& c) {
  json providers = json::object();
  for (const auto& [id, p] : c.Providers) providers[id] = p;
  j = {{"default_model", c.DefaultModel},
       {"providers", std::move(providers)},
       {"debug", c.Debug},
       {"disable_condense", c.DisableCondense},
       {"locale", c.Locale}};
}

void to_json(nlohmann::json& j, const BootstrapSnapshot& b) {
  j = {{"needs_bootstrap", b.NeedsBootstrap},
       {"projects", listOrNullJSON(b.Projects)},
       {"active_project_id", b.ActiveProjectID},
       {"chats", listOrNullJSON(b.Chats)},
       {"current_model", b.CurrentModel}};
  // With no open conversation the member is left out altogether instead of being sent empty.
  if (!b.ActiveChatID.empty()) j["active_chat_id"] = b.ActiveChatID;
}

// Note "toolCount": unlike the keys of the other overloads here, it is not in snake case.
void to_json(nlohmann::json& j, const ConnectionInfo& c) {
  j = {{"name", c.Name}, {"connected", c.Connected}, {"toolCount", c.ToolCount}};
}

// A configured "en" or "ru" settles it. Otherwise the first non-empty variable decides alone, in
// the order given: lcAll "ru_RU.UTF-8" with lang "en_US.UTF-8" gives false, because lang is never
// reached. With nothing set the interface is Russian. The values come in as arguments, so the rule
// doesn't depend on the process environment.
bool EnglishInterface(std::string_view configured, const char* lcAll, const char* lcMessages, const char* lang) {
  const std::string locale = config::normalizeLocale(configured);
  if (locale == "en" || locale == "ru") return locale == "en";
  for (const char* v : {lcAll, lcMessages, lang}) {
    if (v != nullptr && *v != '\0') return std::string_view(v).starts_with("en");
  }
  return false;
}

// Shortens a key for display, counting characters rather than bytes so that the cut never splits
// one. Up to eight characters show only the first: "abcdefgh" gives "a***". Longer keys show four
// at each end: "abcdefghijkl" has 12 characters, the tail starts at starts[8], and the result is
// "abcd...ijkl". An empty key gives an empty hint.
std::string KeyHint(std::string_view key) {
  // Character boundaries; a byte that does not start a well-formed sequence counts as one.
  std::vector<size_t> starts;
  for (size_t i = 0; i < key.size();) {
    starts.push_back(i);
    size_t n = UTF8SequenceLength(key, i);
    i += n == 0 ? 1 : n;
  }
  const size_t count = starts.size();
  if (count == 0) return "";
  // The byte offset just past the first `chars` characters. For a key of exactly that many there
  // is no next start, so the end of the key is used; a one-character key takes this path.
  auto upTo = [&](size_t chars) { return chars < count ? starts[chars] : key.size(); };
  if (count <= 8) return std::string(key.substr(0, upTo(1))) + "***";
  return std::string(key.substr(0, upTo(4))) + "..." + std::string(key.substr(starts[count - 4]));
}

// Brings cfg_ in line with the pool and writes it; callers change the pool first and then call
// this. It takes cfgSaveMu_ before mu_, the order used throughout, so it must not be called with
// mu_ held. If the write fails, the change stays in effect in memory and the error goes to the
// caller.
Result<void> App::persistProviders() {
  std::lock_guard save(cfgSaveMu_);
  config::Config copy;
  {
    std::lock_guard lk(mu_);
    cfg_.Providers = pool_->Configs();
    ensureDefaultModel();
    // Set after ensureDefaultModel has run, so that model_ and cfg_.DefaultModel name the same
    // model.
    model_.Set(cfg_.DefaultModel);
    copy = cfg_;
  }
  return config::Save(copy, opts_.DataDir);
}

bool App::NeedsBootstrap() const {
  std::lock_guard lk(mu_);
  return needsBootstrapLocked();
}

// Needs mu_ held. One provider that is supported, enabled and has a key is enough to end the first
// run; with no providers at all the answer is true.
bool App::needsBootstrapLocked() const {
  for (const auto& [id, p] : cfg_.Providers) {
    if (providers::IsSupported(id) && p.Enabled && !p.APIKey.empty()) return false;
  }
  return true;
}

// Everything is read under a single hold of mu_, so the projects, chats and active ids belong to
// the same moment. For that reason it calls needsBootstrapLocked and not NeedsBootstrap, which
// takes mu_ itself.
BootstrapSnapshot App::GetBootstrapSnapshot() const {
  std::lock_guard lk(mu_);
  BootstrapSnapshot b;
  b.NeedsBootstrap = needsBootstrapLocked();
  b.ActiveProjectID = activeProjectID_;
  b.ActiveChatID = activeID_;
  // During the first run only the flag and the active ids are filled; the lists and the current
  // model stay empty.
  if (b.NeedsBootstrap) return b;
  b.Projects = projects_;
  b.CurrentModel = currentModelLocked();
  // The chats of all projects form one flat list in the order of projects_. A project without an
  // entry in projectChats_ adds nothing.
  for (const auto& p : projects_) {
    auto it = projectChats_.find(p.ID);
    if (it != projectChats_.end()) b.Chats.insert(b.Chats.end(), it->second.begin(), it->second.end());
  }
  return b;
}

// Works in three steps: merge the entries into a copy and save it, build a new pool and registry
// from that copy with no lock held, then swap them in under mu_ and save again. A failed first
// save returns before the running pool is touched, so the program carries on as it was.
Result<void> App::SaveBootstrapConfig(const std::string& providersJSON) {
  auto entries = decodeBootstrap(providersJSON);
  if (!entries) return Fail(entries.error());

  // The given providers are merged into what is configured: providers the list does not name,
  // "$NAME" references, model settings and the locale chosen on the first-run screen stay.
  config::Config next;
  {
    std::lock_guard save(cfgSaveMu_);
    {
      std::lock_guard lk(mu_);
      next = cfg_;
      // The pool's copy carries the models found since the last save.
      next.Providers = pool_->Configs();
    }
    for (const auto& e : *entries) {
      if (!providers::IsSupported(e.ID)) continue;
      CatalogDefaults def = catalogDefaults(e.ID);
      // operator[] creates the entry of a provider not configured before. Its fields start empty,
      // while an existing entry keeps whatever the lines below don't set.
      config::ProviderConfig& p = next.Providers[e.ID];
      std::string name(TrimSpace(e.Name));
      std::string endpoint(TrimSpace(e.Endpoint));
      p.Name = name.empty() ? def.Name : name;
      if (endpoint.empty()) endpoint = def.Endpoint;
      // Models found at another address are not this service's.
      if (endpoint != p.Endpoint) p.Models.clear();
      // Assigned only after the comparison above, which needs the old address to tell whether the
      // models still apply.
      p.Endpoint = endpoint;
      // An empty key means "keep the present one", so going through the first-run screen again
      // doesn't erase a stored key.
      if (!e.APIKey.empty()) {
        p.SetAPIKey(e.APIKey);
        MarkSecretValue(e.APIKey);
      }
      p.Enabled = true;
    }
    next.Debug = false;
    if (auto r = config::Save(next, opts_.DataDir); !r) return r;
  }

  auto newPool = std::make_shared<providers::Pool>(next.Providers, opts_.ClientFactory, usage::RecorderFor(*usage_));
  auto newRegistry = std::make_shared<registry::Registry>(newPool);
  // The refresh is started on the new pool before the swap, while the rest of the program still
  // uses the old one.
  newPool->RefreshAll();

  // The replaced pool may be the last owner of its refresh threads: it is let go after mu_.
  std::shared_ptr<providers::Pool> oldPool;
  std::shared_ptr<registry::Registry> oldRegistry;
  // Taken after oldPool and oldRegistry are declared. Locals are destroyed in reverse order, so
  // this lock is released before the old pool goes; moving the declarations below it would make
  // savers wait for the pool's teardown.
  std::lock_guard save(cfgSaveMu_);
  config::Config copy;
  {
    std::lock_guard lk(mu_);
    oldPool = std::exchange(pool_, newPool);
    oldRegistry = std::exchange(registry_, newRegistry);
    // The factory holds its own pointers to the pool and registry. They are replaced under the
    // same hold of mu_ as pool_ and registry_, or new sessions would be built on the replaced
    // pool.
    auto deps = factory_->GetDeps();
    deps.Pool = newPool;
    deps.Registry = newRegistry;
    factory_->SetDeps(std::move(deps));
    // Read back from the new pool, not from `next`, so that cfg_ has what the pool holds by now.
    cfg_.Providers = pool_->Configs();
    cfg_.Debug = false;
    debugMode_ = false;
    ensureDefaultModel();
    model_.Set(cfg_.DefaultModel);
    copy = cfg_;
  }
  return config::Save(copy, opts_.DataDir);
}

// Lists the supported providers of the catalog with their models. A catalog that can't be read is
// logged and gives an empty list, so the caller sees no error.
std::vector<CatalogProviderInfo> App::GetCatalogProviders() const {
  auto all = model::GetAll();
  if (!all) {
    log::Error("catalog providers", {{"error", all.error()}});
    return {};
  }
  static constexpr std::string_view kFirst[] = {"sber", "yandex", "zai", "openai"};
  // The position in kFirst, or its length for an id not found there: "yandex" is 1, "openai" is 3,
  // any other id is 4. The ones at 4 therefore follow the pinned four and are sorted among
  // themselves by name.
  auto rank = [](const std::string& id) {
    auto it = std::find(std::begin(kFirst), std::end(kFirst), id);
    return static_cast<size_t>(it - std::begin(kFirst));
  };
  std::vector<CatalogProviderInfo> out;
  for (const auto& p : *all) {
    if (!providers::IsSupported(p.ID)) continue;
    CatalogProviderInfo info{p.ID, p.Name, p.APIKeyEnv, p.DefaultEndpoint, {}};
    for (const auto& m : p.Models) info.Models.push_back({m.ID, m.Name, m.ContextWindow, m.CanReason});
    out.push_back(std::move(info));
  }
  std::stable_sort(out.begin(), out.end(), [&](const auto& a, const auto& b) {
    size_t ra = rank(a.ID), rb = rank(b.ID);
    if (ra != rb) return ra < rb;
    return a.Name < b.Name;
  });
  return out;
}

// Reads the pool rather than cfg_, so it doesn't need mu_ for the data. The model count is the
// size of the stored map, whether or not the models are enabled.
std::vector<ProviderStatus> App::GetConfiguredProviders() const {
  std::vector<ProviderStatus> out;
  for (const auto& [id, p] : pool()->Configs()) {
    if (!providers::IsSupported(id)) continue;
    out.push_back({id, registry::ResolveProviderName(id, p), p.Enabled, !p.APIKey.empty(),
                   static_cast<int64_t>(p.Models.size())});
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.Name < b.Name; });
  return out;
}

// Adds a provider or replaces one with the same id. The configuration is built anew, so an earlier
// name, address, key and model list are not carried over; only the members copied below are. An
// unsupported id is success without any effect, as in the other provider operations here.
Result<void> App::AddProvider(const std::string& id, const std::string& apiKey, const std::string& endpoint) {
  if (!providers::IsSupported(id)) return Ok();
  auto pool = this->pool();
  CatalogDefaults def = catalogDefaults(id);
  config::ProviderConfig p;
  p.Name = def.Name;
  p.Endpoint = std::string(TrimSpace(endpoint));
  if (p.Endpoint.empty()) p.Endpoint = def.Endpoint;
  p.APIKey = apiKey;
  MarkSecretValue(apiKey);
  p.Enabled = true;
  // The GigaChat scope is set in the file only; replacing the provider keeps it.
  auto old = pool->Configs();
  if (auto it = old.find(id); it != old.end()) {
    p.Scope = it->second.Scope;
    p.Unknown = it->second.Unknown;  // members a newer version wrote stay
  }
  // The order matters: the refresh works with the configuration just given to the pool, and
  // persistProviders then saves what the pool holds. The refresh result is dropped so that a
  // service that can't be reached doesn't keep the provider from being saved.
  pool->UpdateConfig(id, std::move(p));
  (void)pool->RefreshProvider(id);
  return persistProviders();
}

// Edits a copy of the configuration and hands it back to the pool whole. A provider that isn't
// configured is left alone and reported as success, but a malformed patch fails even then, because
// it is decoded first.
Result<void> App::UpdateProvider(const std::string& id, const std::string& patchText) {
  if (!providers::IsSupported(id)) return Ok();
  auto patch = decodeProviderPatch(patchText);
  if (!patch) return Fail(patch.error());
  auto pool = this->pool();
  auto configs = pool->Configs();
  auto it = configs.find(id);
  if (it == configs.end()) return Ok();
  config::ProviderConfig p = it->second;
  if (patch->Name) p.Name = *patch->Name;
  // An empty key counts as "not changed", so a form may send the field blank without losing the
  // stored key.
  bool newKey = patch->APIKey && !patch->APIKey->empty();
  if (newKey) {
    p.SetAPIKey(*patch->APIKey);
    MarkSecretValue(*patch->APIKey);
  }
  // Any endpoint in the patch clears the models, even one equal to the present address; the
  // refresh below looks for them again.
  if (patch->Endpoint) {
    p.Endpoint = *patch->Endpoint;
    p.Models.clear();
  }
  pool->UpdateConfig(id, std::move(p));
  // Changing only the name makes no request to the service.
  if (patch->Endpoint || newKey) (void)pool->RefreshProvider(id);
  return persistProviders();
}

Result<void> App::RemoveProvider(const std::string& id) {
  if (!providers::IsSupported(id)) return Ok();
  pool()->Remove(id);
  return persistProviders();
}

// Turning a provider off keeps its key and models for later. Turning it on refreshes the models,
// and a failed refresh doesn't undo the switch.
Result<void> App::ToggleProvider(const std::string& id, bool enabled) {
  if (!providers::IsSupported(id)) return Ok();
  auto pool = this->pool();
  auto configs = pool->Configs();
  auto it = configs.find(id);
  if (it == configs.end()) return Ok();
  config::ProviderConfig p = it->second;
  p.Enabled = enabled;
  pool->UpdateConfig(id, std::move(p));
  if (enabled) (void)pool->RefreshProvider(id);
  return persistProviders();
}

// An empty Error means the test passed. The context derives from the application's own, so
// shutting down ends a running test too. Nothing is saved, and the pool's configuration is not
// changed.
Error App::TestProvider(const std::string& id) {
  auto client = pool()->Get(id);
  if (!client) return client.error();
  // One limit for the listing and the request together. The test is the program's own request.
  auto [ctx, cancel] = WithTimeout(life_.first, kTestTimeout);
  Error outcome = testProvider(metering::WithKind(ctx, metering::Kind::Service), *modelRegistry(), id, **client);
  cancel();
  return outcome;
}

std::vector<registry::ModelInfo> App::GetAvailableModels() const { return modelRegistry()->EnabledModels(); }

std::vector<registry::ModelInfo> App::GetProviderModels(const std::string& id) const {
  return modelRegistry()->ProviderModels(id);
}

// The refresh is what was asked for here, so its failure is returned, unlike in AddProvider and
// UpdateProvider. The list is read last, after the pool has the new models and they are saved.
Result<std::vector<registry::ModelInfo>> App::RefreshProviderModels(const std::string& id) {
  if (!providers::IsSupported(id)) return std::vector<registry::ModelInfo>{};
  if (auto r = pool()->RefreshProvider(id); !r) return Fail(r.error());
  if (auto r = persistProviders(); !r) return Fail(r.error());
  return modelRegistry()->ProviderModels(id);
}

// The model may be given as a selection or a bare id. One that selects another provider's model
// changes nothing and is still success. For a provider that isn't configured the known models are
// an empty map, and the pool gets to judge the request.
Result<void> App::SetProviderModelEnabled(const std::string& id, const std::string& model, bool enabled) {
  if (!providers::IsSupported(id)) return Ok();
  auto pool = this->pool();
  auto configs = pool->Configs();
  auto it = configs.find(id);
  auto modelID = modelOfProvider(id, model, it == configs.end() ? config::ModelMap{} : it->second.Models);
  if (!modelID) return Ok();
  if (auto r = pool->SetModelEnabled(id, *modelID, enabled); !r) return r;
  return persistProviders();
}

// Resolves the model as SetProviderModelEnabled does. The patch is passed to the pool as text:
// this method doesn't decode it, so errors in it come from UpdateModelMeta.
Result<void> App::UpdateModelConfig(const std::string& id, const std::string& model, const std::string& patch) {
  if (!providers::IsSupported(id)) return Ok();
  auto pool = this->pool();
  auto configs = pool->Configs();
  auto it = configs.find(id);
  auto modelID = modelOfProvider(id, model, it == configs.end() ? config::ModelMap{} : it->second.Models);
  if (!modelID) return Ok();
  if (auto r = pool->UpdateModelMeta(id, *modelID, patch); !r) return r;
  return persistProviders();
}

// Builds the page's view from a copy, so no lock is held while it is put together. Each key is
// reduced to a flag and a hint. Providers that aren't supported are left out of the view but
// remain in the configuration.
ConfigDTO App::GetConfig() const {
  config::Config c = ConfigCopy();
  ConfigDTO d;
  d.DefaultModel = c.DefaultModel;
  d.Debug = c.Debug;
  d.DisableCondense = c.DisableCondense;
  d.Locale = config::normalizeLocale(c.Locale);
  for (const auto& [id, p] : c.Providers) {
    if (!providers::IsSupported(id)) continue;
    d.Providers[id] = {registry::ResolveProviderName(id, p), p.Endpoint, !p.APIKey.empty(), KeyHint(p.APIKey),
                       p.Enabled};
  }
  return d;
}

// The patch is decoded before any lock is taken, so a bad one changes nothing. Two settings live
// in two places and are changed together: the default model in cfg_ and model_, the debug flag in
// cfg_ and debugMode_. A failed write returns its error while the new values stay in use.
Result<void> App::UpdateConfig(const std::string& patchText) {
  auto patch = decodeConfigPatch(patchText);
  if (!patch) return Fail(patch.error());
  std::lock_guard save(cfgSaveMu_);
  config::Config copy;
  {
    std::lock_guard lk(mu_);
    if (patch->DefaultModel) {
      cfg_.DefaultModel = *patch->DefaultModel;
      model_.Set(*patch->DefaultModel);
    }
    if (patch->Debug) {
      cfg_.Debug = *patch->Debug;
      debugMode_ = *patch->Debug;
    }
    if (patch->DisableCondense) cfg_.DisableCondense = *patch->DisableCondense;
    if (patch->Locale) cfg_.Locale = config::normalizeLocale(*patch->Locale);
    copy = cfg_;
  }
  return config::Save(copy, opts_.DataDir);
}

// Makes the selection current and also records it in the active project and conversation. The
// lists are changed and copied under mu_ and written after it is released, so the disk doesn't
// hold up other callers.
void App::SetModel(const std::string& selection) {
  std::optional<std::pair<std::vector<storage::Project>, std::string>> projects;
  std::optional<std::pair<std::string, std::vector<storage::ChatInfo>>> chats;
  // Each stamp is drawn under mu_ along with its copy, so stamps follow the order of the changes
  // even when the writes themselves overtake one another.
  storage::Stamp projectsStamp = 0, chatsStamp = 0;
  {
    std::lock_guard lk(mu_);
    model_.Set(selection);
    cfg_.DefaultModel = selection;
    const int64_t now = storage::NowMillis();
    for (auto& p : projects_) {
      // A project with no model of its own stays that way: the selection replaces a project's
      // model but doesn't give it one.
      if (p.ID != activeProjectID_ || p.Model.empty() || p.Model == selection) continue;
      p.Model = selection;
      p.UpdatedAt = now;
      // The store takes the whole list, so the whole list is copied, and only after the project
      // has been changed. If no project changed, the optional stays empty and projects.json isn't
      // written.
      projects.emplace(projects_, activeProjectID_);
      projectsStamp = storage::NextStamp();
    }
    // No conversation is active after SwitchProject, for example; then only the project and the
    // default follow the selection.
    if (!activeID_.empty()) {
      std::string pid = findProjectForChat(activeID_);
      auto it = projectChats_.find(pid);
      if (it != projectChats_.end()) {
        for (auto& c : it->second) {
          if (c.ID != activeID_) continue;
          c.Model = selection;
          c.UpdatedAt = now;
          chats.emplace(pid, it->second);
          chatsStamp = storage::NextStamp();
        }
      }
    }
  }
  // A failed write is only logged: the method has no result, and the selection already applies in
  // memory.
  if (projects) {
    if (auto r = store_->SaveProjects(projects->first, projects->second, projectsStamp); !r) {
      log::Error("save projects failed", {{"error", r.error()}});
    }
  }
  if (chats) {
    if (auto r = store_->SaveChats(chats->first, chats->second, chatsStamp); !r) {
      log::Error("save project chats failed", {{"project", chats->first}, {"error", r.error()}});
    }
  }
}

// Does nothing when there is no active session.
void App::ResetBudget() {
  if (auto s = activeSession()) s->WM->ResetBudget();
}

// The manager is copied under mu_ and queried after its release; the shared pointer keeps it alive
// even if mcp_ is replaced meanwhile. Servers that are known but not connected are listed too,
// with connected false. Without a manager the list is empty, not an error.
std::vector<ConnectionInfo> App::GetMCPConnections() const {
  std::shared_ptr<mcp::Manager> mgr;
  {
    std::lock_guard lk(mu_);
    mgr = mcp_;
  }
  if (!mgr) return {};
  auto connected = mgr->ConnectedNames();
  std::set<std::string> on(connected.begin(), connected.end());
  std::vector<ConnectionInfo> out;
  for (const auto& name : mgr->ServerNames()) {
    out.push_back({name, on.count(name) > 0, static_cast<int64_t>(mgr->ServerToolCount(name))});
  }
  return out;
}

namespace {
Error mcpNotConfigured() { return Error::New("mcp not configured"); }
}  // namespace

// Uses the application's context, so closing the program ends a connection attempt; no other time
// limit is set here. Connecting can be slow, so mu_ is held only to copy the pointer. Unlike in
// GetMCPConnections, a missing manager is an error.
Result<int> App::ConnectMCP(const std::string& name) {
  std::shared_ptr<mcp::Manager> mgr;
  {
    std::lock_guard lk(mu_);
    mgr = mcp_;
  }
  if (!mgr) return Fail(mcpNotConfigured());
  return mgr->ConnectServer(life_.first, name, *baseTools_);
}

// Passes the same baseTools_ that ConnectMCP gave the manager, so both calls work on one set of
// tools.
Result<void> App::DisconnectMCP(const std::string& name) {
  std::shared_ptr<mcp::Manager> mgr;
  {
    std::lock_guard lk(mu_);
    mgr = mcp_;
  }
  if (!mgr) return Fail(mcpNotConfigured());
  return mgr->DisconnectServer(name, *baseTools_);
}

namespace bindparts {

// Registers the operations the page can call by name. The template arguments give the types of the
// call's arguments in order, and must match the lambda's parameters; JSONText marks one that the
// method receives as JSON text and decodes itself. The lambdas hold the App by reference, so it
// must outlive the bindings.
void bindSettings(App& app, shell::Bindings& b) {
  using S = const std::string&;
  bind(b, "NeedsBootstrap", [&app] { return app.NeedsBootstrap(); });
  bind(b, "GetBootstrapSnapshot", [&app] { return app.GetBootstrapSnapshot(); });
  bind<JSONText>(b, "SaveBootstrapConfig", [&app](S payload) { return app.SaveBootstrapConfig(payload); });
  bind(b, "GetCatalogProviders", [&app] { return listOrNull(app.GetCatalogProviders()); });
  bind(b, "GetConfiguredProviders", [&app] { return listOrNull(app.GetConfiguredProviders()); });
  bind<std::string, std::string, std::string>(
      b, "AddProvider", [&app](S id, S key, S endpoint) { return app.AddProvider(id, key, endpoint); });
  bind<std::string, JSONText>(b, "UpdateProvider", [&app](S id, S patch) { return app.UpdateProvider(id, patch); });
  bind<std::string>(b, "RemoveProvider", [&app](S id) { return app.RemoveProvider(id); });
  bind<std::string, bool>(b, "ToggleProvider", [&app](S id, bool on) { return app.ToggleProvider(id, on); });
  // A provider that failed its test fails the call, so its error reaches the page with its code.
  bind<std::string>(b, "TestProvider", [&app](S id) -> Result<json> {
    if (Error e = app.TestProvider(id)) return Fail(e);
    return json("");
  });
  // Model lists go through modelList, which gives them the registry's JSON form; the other lists
  // here use listOrNull.
  bind(b, "GetAvailableModels", [&app] { return modelList(app.GetAvailableModels()); });
  bind<std::string>(b, "GetProviderModels", [&app](S id) { return modelList(app.GetProviderModels(id)); });
  bind<std::string>(b, "RefreshProviderModels", [&app](S id) -> Result<json> {
    auto models = app.RefreshProviderModels(id);
    if (!models) return Fail(models.error());
    return modelList(*models);
  });
  bind<std::string, std::string, bool>(b, "SetProviderModelEnabled", [&app](S id, S model, bool on) {
    return app.SetProviderModelEnabled(id, model, on);
  });
  bind<std::string, std::string, JSONText>(
      b, "UpdateModelConfig", [&app](S id, S model, S patch) { return app.UpdateModelConfig(id, model, patch); });
  bind(b, "GetConfig", [&app] { return app.GetConfig(); });
  bind<JSONText>(b, "UpdateConfig", [&app](S patch) { return app.UpdateConfig(patch); });
  bind(b, "GetModel", [&app] { return app.GetModel(); });
  bind<std::string>(b, "SetModel", [&app](S selection) { app.SetModel(selection); });
  bind(b, "ResetBudget", [&app] { app.ResetBudget(); });
  bind(b, "GetMCPConnections", [&app] { return listOrNull(app.GetMCPConnections()); });
  bind<std::string>(b, "ConnectMCP", [&app](S name) { return app.ConnectMCP(name); });
  bind<std::string>(b, "DisconnectMCP", [&app](S name) { return app.DisconnectMCP(name); });
}

}  // namespace bindparts

}  // namespace orvex::desktop
