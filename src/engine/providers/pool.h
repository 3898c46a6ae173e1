// The program's configured model services: their configurations (only the ids
// "openai", "zai", "yandex" and "sber" are held), one cached client per provider, turning a model
// selection into a client and a model id, model discovery written into the configuration, and
// per-model switches and overrides. The pool is the registry's ConfigSource. Every client it hands
// out reports each request it makes to the pool's recorder (see agent/metering), so usage is
// counted where requests are made, whoever makes them.
//
// Thread safety: every operation may be called from any thread. One reader-writer lock guards
// the configurations and the client cache; no network call is made while it is held. Background
// refreshes run on threads the pool owns; destroying the pool cancels them and joins them.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/metering/metering.h"
#include "config/config.h"
#include "core/context.h"
#include "core/error.h"
#include "engine/registry/registry.h"
#include "provider/provider.h"

namespace orvex::providers {

bool IsSupported(std::string_view providerID);

// Builds a client from a provider type ("sber" or "openai"), an endpoint, a key and the
// GigaChat OAuth scope (empty: the default). The default is factory::New without extra headers;
// tests substitute their own.
using ClientFactory = std::function<std::shared_ptr<provider::Provider>(
    const std::string& type, const std::string& endpoint, const std::string& apiKey, const std::string& scope)>;

struct Resolved {
  std::shared_ptr<provider::Provider> Client;
  std::string ModelID;  // without the provider prefix
};

class Pool final : public registry::ConfigSource {
 public:
  // Keeps the supported providers of configs and drops the others. record receives every request
  // the pool's clients make (none: nothing is metered).
  explicit Pool(const registry::ProviderConfigs& configs, ClientFactory factory = {}, metering::Recorder record = {});
  ~Pool() override;
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // A deep copy, free to read while the pool changes.
  registry::ProviderConfigs Configs() const override;

  Result<std::shared_ptr<provider::Provider>> Get(std::string_view providerID);
  // "provider:model", or a bare model id the catalog knows.
  Result<Resolved> ResolveSelection(std::string_view selection);

  // Lists the models of every enabled provider with a key, one after the other; errors are
  // ignored. Blocks until done.
  void RefreshAll();
  // RefreshAll on a background thread the pool owns.
  void StartRefreshAll();
  // Replaces the provider's model map with what its service lists now (10-second limit);
  // listed models keep their entries, new ones come in enabled, the rest are dropped.
  Result<void> RefreshProvider(std::string_view providerID);

  Result<void> SetModelEnabled(std::string_view providerID, std::string_view modelID, bool enabled);
  // patch: a JSON object with optional "display_name", "context_window" and "can_reason".
  Result<void> UpdateModelMeta(std::string_view providerID, std::string_view modelID, std::string_view patch);
  // Replaces the configuration and drops the cached client; ignored for unsupported ids.
  void UpdateConfig(std::string_view providerID, config::ProviderConfig cfg);
  void Remove(std::string_view providerID);

 private:
  std::shared_ptr<provider::Provider> getOrCreate(const std::string& providerID, const config::ProviderConfig& cfg);
  Result<std::vector<std::string>> discoverProviderModels(const Context& ctx, const std::string& providerID);
  Result<void> refreshProvider(const std::string& providerID);

  ClientFactory factory_;
  metering::Recorder record_;
  // Ends when the pool is destroyed, which stops listings in flight.
  std::pair<Context, CancelFunc> life_ = WithCancel(Context::Background());

  mutable std::shared_mutex mu_;
  registry::ProviderConfigs configs_;
  std::map<std::string, std::shared_ptr<provider::Provider>> instances_;

  std::mutex workersMu_;
  struct Worker {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::list<Worker> workers_;
};

// A Provider whose target is decided per request: params.Model when set, else the current
// selection from selectionFunc, resolved through the pool.
class SelectionProvider final : public provider::Provider {
 public:
  SelectionProvider(std::shared_ptr<Pool> pool, std::function<std::string()> selectionFunc)
      : pool_(std::move(pool)), selectionFunc_(std::move(selectionFunc)) {}

  Result<provider::ChatResponse> Chat(const Context& ctx, const provider::ChatParams& params) override;
  Result<provider::ChatResponse> ChatStream(const Context& ctx, const provider::ChatParams& params,
                                            const provider::StreamCallback& cb) override;

 private:
  Result<std::pair<Resolved, provider::ChatParams>> resolve(const provider::ChatParams& params) const;

  std::shared_ptr<Pool> pool_;
  std::function<std::string()> selectionFunc_;
};

}  // namespace orvex::providers
