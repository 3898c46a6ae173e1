/*
 * Keeps the provider configurations with their model lists, and a cached, metered client for each
 * provider in use. A model selection is checked against the configuration, then Get and
 * getOrCreate supply the client, building it on first use. Refreshing asks a provider for its
 * models and merges the result into the configuration, either on the caller's thread or on
 * background workers. mu_ guards configurations and clients together, while workersMu_ guards only
 * the worker list. Replacing or removing a configuration also drops its client, so the next one is
 * built from current settings.
 */
#include "engine/providers/pool.h"

#include <algorithm>
#include <mutex>
#include <optional>

#include "core/json.h"
#include "core/text.h"
#include "model/model.h"
#include "provider/factory/factory.h"

namespace orvex::providers {

namespace {

// Applies to each provider separately, so RefreshAll over four providers may take up to about 40
// seconds.
constexpr auto kListTimeout = std::chrono::seconds(10);

// The errors a user meets choosing a model, coded for the page's translations.
Error unsupported(std::string_view id) {
  return Coded("provider_unsupported", {{"provider", std::string(id)}},
               fmt::format("провайдер {} не поддерживается в desktop", Quote(id)));
}
Error notFound(std::string_view id) {
  return Coded("provider_not_found", {{"provider", std::string(id)}}, fmt::format("провайдер {} не найден", Quote(id)));
}
Error inactive(std::string_view id) {
  return Coded("provider_inactive", {{"provider", std::string(id)}}, fmt::format("провайдер {} не активен", Quote(id)));
}

// An unset field means "leave as it is", which keeps an explicit false or empty string distinct
// from an absent key.
struct ModelPatch {
  std::optional<std::string> displayName;
  std::optional<int> contextWindow;
  std::optional<bool> canReason;
};

// Absent and null keys are both left unset, and unknown keys are ignored: {"context_window": null,
// "can_reason": true} changes only canReason. One wrong type rejects the whole patch.
Result<ModelPatch> decodePatch(std::string_view text) {
  auto j = ParseJSON(text);
  if (!j) return Fail(Wrap("invalid model settings", j.error()));
  if (!j->is_object()) return Fail(Error::New("invalid model settings: expected a JSON object"));
  ModelPatch p;
  auto bad = [](const char* key) { return Fail(Error::Format("invalid model settings: {} has the wrong type", key)); };
  if (auto it = j->find("display_name"); it != j->end() && !it->is_null()) {
    if (!it->is_string()) return bad("display_name");
    p.displayName = it->get<std::string>();
  }
  if (auto it = j->find("context_window"); it != j->end() && !it->is_null()) {
    // Compared as 64-bit before narrowing, so 3000000000 is refused instead of being cut down to
    // an int. A value written as 128000.0 is refused too, since JSON parses it as a float.
    if (!it->is_number_integer() || it->get<int64_t>() < INT32_MIN || it->get<int64_t>() > INT32_MAX) {
      return bad("context_window");
    }
    p.contextWindow = static_cast<int>(it->get<int64_t>());
  }
  if (auto it = j->find("can_reason"); it != j->end() && !it->is_null()) {
    if (!it->is_boolean()) return bad("can_reason");
    p.canReason = it->get<bool>();
  }
  return p;
}

}  // namespace

// The match is exact and case-sensitive. The constructor and UpdateConfig both check it before
// inserting, so configs_ holds only these ids.
bool IsSupported(std::string_view id) { return id == "openai" || id == "zai" || id == "yandex" || id == "sber"; }

Pool::Pool(const registry::ProviderConfigs& configs, ClientFactory factory, metering::Recorder record)
    : factory_(std::move(factory)), record_(std::move(record)) {
  if (!factory_) {
    factory_ = [](const std::string& type, const std::string& endpoint, const std::string& key,
                  const std::string& scope) { return factory::New(type, endpoint, key, {}, scope); };
  }
  for (const auto& [id, cfg] : configs) {
    if (IsSupported(id)) configs_.emplace(id, cfg);
  }
}

Pool::~Pool() {
  // Cancelled before joining, so that a worker's listing sees its context end and RefreshAll stops
  // before the next provider. The join happens here, while the members the workers use still
  // exist, and holding workersMu_ is no obstacle because workers never take it.
  life_.second();
  std::lock_guard lock(workersMu_);
  for (auto& w : workers_) w.thread.request_stop();
  workers_.clear();  // joins
}

registry::ProviderConfigs Pool::Configs() const {
  std::shared_lock lock(mu_);
  return configs_;  // std::map copies its values, model maps included
}

// A disabled provider and one without a key give the same "inactive" error. The configuration is
// copied so that mu_ is released before getOrCreate locks it again.
Result<std::shared_ptr<provider::Provider>> Pool::Get(std::string_view providerID) {
  if (!IsSupported(providerID)) return Fail(unsupported(providerID));
  config::ProviderConfig cfg;
  {
    std::shared_lock lock(mu_);
    auto it = configs_.find(std::string(providerID));
    if (it == configs_.end()) return Fail(notFound(providerID));
    cfg = it->second;
  }
  if (!cfg.Enabled || cfg.APIKey.empty()) return Fail(inactive(providerID));
  return getOrCreate(std::string(providerID), cfg);
}

std::shared_ptr<provider::Provider> Pool::getOrCreate(const std::string& providerID,
                                                      const config::ProviderConfig& cfg) {
  {
    std::shared_lock lock(mu_);
    if (auto it = instances_.find(providerID); it != instances_.end()) return it->second;
  }
  std::unique_lock lock(mu_);
  // Checked again because a shared lock can't be upgraded: another thread may have built the
  // client between the two locks. Building under the exclusive lock means concurrent callers get
  // the same client, not one each.
  if (auto it = instances_.find(providerID); it != instances_.end()) return it->second;
  // The configuration may have been replaced since the caller read it; build from the current one
  // so a stale client never lands in the cache.
  auto cur = configs_.find(providerID);
  const config::ProviderConfig& use = cur != configs_.end() ? cur->second : cfg;
  std::string endpoint = use.Endpoint;
  if (endpoint.empty()) endpoint = model::LookupProvider(providerID, "").Provider.DefaultEndpoint;
  // Only "sber" has its own client type; the other providers use the "openai" type and differ by
  // endpoint and key.
  auto client = metering::Meter(factory_(providerID == "sber" ? "sber" : "openai", endpoint, use.APIKey, use.Scope),
                                providerID, record_);
  instances_[providerID] = client;
  return client;
}

// Accepts either a selection that names its provider or a bare model id, for which the catalog
// supplies the provider.
Result<Resolved> Pool::ResolveSelection(std::string_view text) {
  registry::Selection sel = registry::ParseModelSelection(text);
  if (sel.OK) {
    if (!IsSupported(sel.ProviderID)) return Fail(unsupported(sel.ProviderID));
    {
      std::shared_lock lock(mu_);
      auto it = configs_.find(sel.ProviderID);
      if (it == configs_.end()) return Fail(notFound(sel.ProviderID));
      const auto& models = it->second.Models;
      // An empty list means no models are known yet, so any id is let through; once there are
      // entries, the model must be listed and enabled.
      if (!models.empty()) {
        auto m = models.find(sel.ModelID);
        if (m == models.end()) {
          return Fail(
              Coded("model_not_discovered", {{"model", sel.ModelID}, {"provider", sel.ProviderID}},
                    fmt::format("модель {} не обнаружена у провайдера {}", Quote(sel.ModelID), Quote(sel.ProviderID))));
        }
        if (!m->second.Enabled) {
          return Fail(Coded("model_disabled", {{"model", sel.ModelID}, {"provider", sel.ProviderID}},
                            fmt::format("модель {} отключена в настройках провайдера {}", Quote(sel.ModelID),
                                        Quote(sel.ProviderID))));
        }
      }
    }
    // Called after the lock's scope has ended, since Get takes mu_ itself and a thread must not
    // lock a shared_mutex it already holds.
    auto client = Get(sel.ProviderID);
    if (!client) return Fail(client.error());
    return Resolved{std::move(*client), sel.ModelID};
  }
  auto match = model::LookupModel(text);
  if (!match.Found) {
    return Fail(Coded("model_not_in_catalog", {{"model", std::string(text)}},
                      fmt::format("модель {} не найдена в каталоге", Quote(text))));
  }
  auto client = Get(match.Provider.ID);
  if (!client) return Fail(client.error());
  return Resolved{std::move(*client), std::string(text)};
}

Result<std::vector<std::string>> Pool::discoverProviderModels(const Context& ctx, const std::string& providerID) {
  config::ProviderConfig cfg;
  {
    std::shared_lock lock(mu_);
    auto it = configs_.find(providerID);
    if (it == configs_.end()) return Fail(notFound(providerID));
    cfg = it->second;
  }
  auto client = Get(providerID);
  if (!client) return Fail(client.error());
  // The cast tests the object metering::Meter returned, so listing works only if that object
  // itself implements ModelLister.
  auto* lister = dynamic_cast<provider::ModelLister*>(client->get());
  if (lister == nullptr) {
    return Fail(Coded("provider_cannot_list", {{"provider", providerID}},
                      fmt::format("провайдер {} не поддерживает list models", Quote(providerID))));
  }
  auto listed = lister->ListModels(ctx);
  if (!listed) return Fail(listed.error());
  std::vector<std::string> ids;
  for (auto& m : *listed) {
    if (m.ID.empty() || registry::ShouldSkipDiscoveredModel(providerID, m.ID, cfg)) continue;
    ids.push_back(std::move(m.ID));
  }
  // unique removes only adjacent duplicates, hence the sort: "b", "a", "b" becomes "a", "b".
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

// The request runs without mu_, so a slow provider doesn't block other callers. The configuration
// is therefore looked up again afterwards, as it may have been removed or replaced meanwhile.
Result<void> Pool::refreshProvider(const std::string& providerID) {
  auto [ctx, cancel] = WithTimeout(life_.first, kListTimeout);
  auto ids = discoverProviderModels(ctx, providerID);
  cancel();
  if (!ids) return Fail(ids.error());
  std::unique_lock lock(mu_);
  auto it = configs_.find(providerID);
  if (it == configs_.end()) return Fail(notFound(providerID));
  // The new list decides which models remain, the old one their settings. With "a" disabled and
  // "b" enabled before, a listing of "a" and "c" leaves "a" disabled, adds "c" enabled and drops
  // "b".
  config::ModelMap next;
  for (const auto& id : *ids) {
    auto old = it->second.Models.find(id);
    if (old != it->second.Models.end()) {
      next.emplace(id, old->second);
    } else {
      config::ModelConfig fresh;
      fresh.Enabled = true;
      next.emplace(id, fresh);
    }
  }
  it->second.Models = std::move(next);
  return Ok();
}

Result<void> Pool::RefreshProvider(std::string_view providerID) {
  if (!IsSupported(providerID)) return Fail(unsupported(providerID));
  return refreshProvider(std::string(providerID));
}

// Ids are collected first because refreshProvider locks mu_ itself. A provider that fails keeps
// its old models and doesn't stop the others.
void Pool::RefreshAll() {
  std::vector<std::string> ids;
  {
    std::shared_lock lock(mu_);
    for (const auto& [id, cfg] : configs_) {
      if (cfg.Enabled && !cfg.APIKey.empty()) ids.push_back(id);
    }
  }
  for (const auto& id : ids) {
    if (life_.first.Done()) return;
    (void)refreshProvider(id);
  }
}

void Pool::StartRefreshAll() {
  std::lock_guard lock(workersMu_);
  workers_.remove_if([](const Worker& w) { return w.done->load(); });  // joins the finished ones
  // Shared by the thread and its list entry. It is set as the last step, so joining a worker
  // marked done waits only for the thread to exit.
  auto done = std::make_shared<std::atomic<bool>>(false);
  workers_.push_back(Worker{done, std::jthread([this, done] {
                              RefreshAll();
                              done->store(true);
                            })});
}

Result<void> Pool::SetModelEnabled(std::string_view providerID, std::string_view modelID, bool enabled) {
  std::unique_lock lock(mu_);
  auto it = configs_.find(std::string(providerID));
  if (it == configs_.end()) return Fail(notFound(providerID));
  // Creates the entry when the model isn't listed yet, with the other settings at their defaults.
  it->second.Models[std::string(modelID)].Enabled = enabled;
  return Ok();
}

Result<void> Pool::UpdateModelMeta(std::string_view providerID, std::string_view modelID, std::string_view patch) {
  // Decoded before locking or touching anything, so an invalid patch leaves the model unchanged
  // and creates no entry.
  auto p = decodePatch(patch);
  if (!p) return Fail(p.error());
  std::unique_lock lock(mu_);
  auto it = configs_.find(std::string(providerID));
  if (it == configs_.end()) return Fail(notFound(providerID));
  config::ModelConfig& m = it->second.Models[std::string(modelID)];
  if (p->displayName) m.DisplayName = *p->displayName;
  if (p->contextWindow) m.ContextWindow = *p->contextWindow;
  if (p->canReason) m.CanReason = *p->canReason;
  return Ok();
}

// Replaces the whole configuration, model list included; an unsupported id is ignored without an
// error. Dropping the client under the same lock keeps one with the old key or endpoint from being
// handed out afterwards, while callers already holding it keep it alive through their shared_ptr.
void Pool::UpdateConfig(std::string_view providerID, config::ProviderConfig cfg) {
  if (!IsSupported(providerID)) return;
  std::unique_lock lock(mu_);
  configs_[std::string(providerID)] = std::move(cfg);
  instances_.erase(std::string(providerID));
}

// Removing a provider that isn't configured does nothing.
void Pool::Remove(std::string_view providerID) {
  if (!IsSupported(providerID)) return;
  std::unique_lock lock(mu_);
  configs_.erase(std::string(providerID));
  instances_.erase(std::string(providerID));
}

}  // namespace orvex::providers
