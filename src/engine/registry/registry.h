// The models the user can pick: the built-in catalog joined with the user's provider
// configuration (switches and overrides), the text form of a model choice ("provider:model",
// split at the first colon), display names, and which listed models are hidden.
//
// Thread safety: a Registry's catalog index is read-only after construction and the
// configuration is read through the ConfigSource on every call, so any number of threads may
// use one Registry at once. The free functions have no state.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "config/config.h"
#include "core/json.h"
#include "model/model.h"

namespace orvex::registry {

using ProviderConfigs = std::map<std::string, config::ProviderConfig>;

// Where the registry reads the current provider configuration. Configs returns a copy.
class ConfigSource {
 public:
  virtual ~ConfigSource() = default;
  virtual ProviderConfigs Configs() const = 0;
};

// One model as the front end lists it.
struct ModelInfo {
  std::string ID;  // the selection: provider id, ":", model id
  std::string Name;
  std::string ProviderID;
  std::string ProviderName;
  int ContextWindow = 0;
  bool CanReason = false;
  std::string Mode;  // "native" (in the catalog) or "compatible"
  bool Enabled = false;
  std::string CustomDisplayName;
  int CustomContextWindow = 0;
  bool CustomCanReason = false;
  bool operator==(const ModelInfo&) const = default;
};
ordered_json ToJSON(const ModelInfo& m);

struct Selection {
  std::string ProviderID;
  std::string ModelID;
  bool OK = false;
};
// "zai:GLM-4.6" -> zai, GLM-4.6. Both sides must be non-empty; model ids may hold more colons.
Selection ParseModelSelection(std::string_view text);

// "gpt://folder/yandexgpt/latest" -> "yandexgpt/latest"; other ids unchanged.
std::string ShortModelID(std::string_view modelID);
bool IsYandexLikeProvider(std::string_view providerID, const config::ProviderConfig& cfg);
// Listed models that are never offered: for "sber" everything but the three GigaChat models;
// for Yandex-like providers embedding, speech and deprecated models.
bool ShouldSkipDiscoveredModel(std::string_view providerID, std::string_view modelID, const config::ProviderConfig& cfg);
// "gpt://folder/yandexgpt-lite/rc" -> "YandexGPT Lite RC".
std::string PrettyYandexModelName(std::string_view modelID);
std::string ResolveProviderName(std::string_view providerID, const config::ProviderConfig& cfg);
std::string ResolveDisplayName(std::string_view providerID, std::string_view modelID);

class Registry {
 public:
  explicit Registry(std::shared_ptr<const ConfigSource> source);

  // A selection's model with the user's context window and reasoning overrides; a text that is
  // not a selection is looked up as a bare model id. Unknown models give the fallback model.
  model::Model Resolve(std::string_view selection) const;
  // Enabled models of enabled providers that have a key, providers in id order.
  std::vector<ModelInfo> EnabledModels() const;
  // The provider's configured models in id order, hidden ones left out.
  std::vector<ModelInfo> ProviderModels(std::string_view providerID) const;

  std::optional<model::Model> modelMeta(std::string_view providerID, std::string_view modelID) const;

 private:
  std::vector<ModelInfo> providerModels(const std::string& providerID, const config::ProviderConfig& cfg) const;

  std::shared_ptr<const ConfigSource> source_;
  std::unordered_map<std::string, model::Model> metaIndex_;
};

}  // namespace orvex::registry
