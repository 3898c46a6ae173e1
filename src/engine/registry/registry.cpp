/*
 * Joins the model catalog with the user's provider configuration. The constructor indexes the
 * catalog once; later calls fetch a fresh copy of the configuration from the source, so changed
 * switches and overrides show without rebuilding the registry. Resolve answers for one selection,
 * while the two listing methods share providerModels, which fills a ModelInfo per visible model.
 * In both paths a user's value beats the catalog's, and zero, empty or false means that no
 * override is set.
 */
#include "engine/registry/registry.h"

#include "core/log.h"

namespace orvex::registry {

namespace {

constexpr int kDefaultContextWindow = 32000;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The model id is lowered but the provider id is not, so lookups ignore case in the model part
// alone. Index entries and searches must both go through this function to match.
std::string metaKey(std::string_view providerID, std::string_view modelID) {
  return std::string(providerID) + ":" + lower(modelID);
}

}  // namespace

ordered_json ToJSON(const ModelInfo& m) {
  ordered_json j{{"id", m.ID},
                 {"name", m.Name},
                 {"provider_id", m.ProviderID},
                 {"provider_name", m.ProviderName},
                 {"context_window", m.ContextWindow},
                 {"can_reason", m.CanReason},
                 {"mode", m.Mode},
                 {"enabled", m.Enabled}};
  // Overrides are written only when set, so a missing key tells the reader that the value above
  // comes from the catalog or a default.
  if (!m.CustomDisplayName.empty()) j["custom_display_name"] = m.CustomDisplayName;
  if (m.CustomContextWindow != 0) j["custom_context_window"] = m.CustomContextWindow;
  if (m.CustomCanReason) j["custom_can_reason"] = true;
  return j;
}

Registry::Registry(std::shared_ptr<const ConfigSource> source) : source_(std::move(source)) {
  auto all = model::GetAll();
  if (!all) {
    // The registry stays usable with an empty index: modelMeta still tries model::LookupModel.
    log::Warn("registry: catalog unavailable", {{"error", all.error()}});
    return;
  }
  for (const auto& p : *all) {
    for (const auto& m : p.Models) {
      metaIndex_[metaKey(p.ID, m.ID)] = m;
      metaIndex_[metaKey(p.ID, ShortModelID(m.ID))] = m;
    }
  }
}

// Goes from the most to the least specific match: the full id under this provider, its short form
// under this provider, then a lookup by model id without regard to the provider.
std::optional<model::Model> Registry::modelMeta(std::string_view providerID, std::string_view modelID) const {
  if (auto it = metaIndex_.find(metaKey(providerID, modelID)); it != metaIndex_.end()) return it->second;
  if (auto it = metaIndex_.find(metaKey(providerID, ShortModelID(modelID))); it != metaIndex_.end()) return it->second;
  if (auto match = model::LookupModel(modelID); match.Found) return std::move(match.Model);
  return std::nullopt;
}

model::Model Registry::Resolve(std::string_view selection) const {
  Selection sel = ParseModelSelection(selection);
  if (!sel.OK) return model::Lookup(selection);
  auto meta = modelMeta(sel.ProviderID, sel.ModelID);
  model::Model m = meta ? std::move(*meta) : model::Lookup(sel.ModelID);
  // The copy must stay in a named local, because the iterators below point into it.
  ProviderConfigs configs = source_->Configs();
  auto p = configs.find(sel.ProviderID);
  if (p == configs.end()) return m;
  auto mc = p->second.Models.find(sel.ModelID);
  if (mc == p->second.Models.end()) return m;
  if (mc->second.ContextWindow > 0) m.ContextWindow = mc->second.ContextWindow;
  // The override can switch reasoning on but not off; false leaves the catalog's answer in place.
  if (mc->second.CanReason) m.CanReason = true;
  return m;
}

std::vector<ModelInfo> Registry::providerModels(const std::string& providerID, const config::ProviderConfig& cfg) const {
  std::vector<ModelInfo> out;
  const std::string providerName = ResolveProviderName(providerID, cfg);
  const bool yandexLike = IsYandexLikeProvider(providerID, cfg);
  for (const auto& [id, mc] : cfg.Models) {  // std::map: ascending byte order
    if (ShouldSkipDiscoveredModel(providerID, id, cfg)) continue;
    std::string name = yandexLike ? PrettyYandexModelName(id) : model::DisplayName(id);
    std::string mode = "compatible";
    int window = kDefaultContextWindow;
    bool reason = false;
    // A catalog match makes the model "native" and replaces the derived name and defaults. With a
    // catalog window of 128000, an override of 64000 gives 64000, an override of 0 gives 128000,
    // and with neither the result is 32000.
    if (auto meta = modelMeta(providerID, id)) {
      mode = "native";
      window = meta->ContextWindow > 0 ? meta->ContextWindow : kDefaultContextWindow;
      reason = meta->CanReason;
      if (!meta->Name.empty()) name = meta->Name;
    }
    ModelInfo info;
    info.ID = providerID + ":" + id;
    info.Name = mc.DisplayName.empty() ? name : mc.DisplayName;
    info.ProviderID = providerID;
    info.ProviderName = providerName;
    info.ContextWindow = mc.ContextWindow > 0 ? mc.ContextWindow : window;
    info.CanReason = mc.CanReason || reason;
    info.Mode = mode;
    info.Enabled = mc.Enabled;
    info.CustomDisplayName = mc.DisplayName;
    info.CustomContextWindow = mc.ContextWindow;
    info.CustomCanReason = mc.CanReason;
    out.push_back(std::move(info));
  }
  return out;
}

std::vector<ModelInfo> Registry::ProviderModels(std::string_view providerID) const {
  ProviderConfigs configs = source_->Configs();
  auto it = configs.find(std::string(providerID));
  if (it == configs.end()) return {};
  return providerModels(it->first, it->second);
}

std::vector<ModelInfo> Registry::EnabledModels() const {
  std::vector<ModelInfo> out;
  for (const auto& [id, cfg] : source_->Configs()) {
    if (!cfg.Enabled || cfg.APIKey.empty()) continue;
    for (auto& m : providerModels(id, cfg)) {
      if (m.Enabled) out.push_back(std::move(m));
    }
  }
  return out;
}

}  // namespace orvex::registry
