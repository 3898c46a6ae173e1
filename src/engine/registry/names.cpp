#include <algorithm>

#include "core/text.h"
#include "engine/registry/registry.h"

namespace orvex::registry {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Keeps empty pieces, so positions stay meaningful: "a//b" gives "a", "", "b", and an empty text
// gives one empty piece. The views point into the caller's text, which must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t i = s.find(sep);
    out.push_back(s.substr(0, i));
    if (i == std::string_view::npos) return out;
    s.remove_prefix(i + 1);
  }
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

}  // namespace

Selection ParseModelSelection(std::string_view text) {
  size_t colon = text.find(':');
  // A colon at either end leaves one side empty, so ":m" and "zai:" both come back with OK false.
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size()) return {};
  return {std::string(text.substr(0, colon)), std::string(text.substr(colon + 1)), true};
}

std::string ShortModelID(std::string_view modelID) {
  size_t scheme = modelID.find("://");
  if (scheme == std::string_view::npos) return std::string(modelID);
  auto parts = split(modelID.substr(scheme + 3), '/');
  // The first part is the folder; without both a family and a version after it there is nothing to
  // shorten to.
  if (parts.size() <= 2) return std::string(modelID);
  return std::string(parts[1]) + "/" + std::string(parts[2]);
}

bool IsYandexLikeProvider(std::string_view providerID, const config::ProviderConfig& cfg) {
  return providerID == "yandex" || contains(lower(cfg.Endpoint), "yandex");
}

bool ShouldSkipDiscoveredModel(std::string_view providerID, std::string_view modelID, const config::ProviderConfig& cfg) {
  if (providerID == "sber") {
    return modelID != "GigaChat-2-Max" && modelID != "GigaChat-2-Pro" && modelID != "GigaChat-2";
  }
  if (!IsYandexLikeProvider(providerID, cfg)) return false;
  std::string l = lower(modelID);
  return model::IsEmbedding(modelID) || contains(l, "deprecated") || contains(l, "speech");
}

std::string PrettyYandexModelName(std::string_view modelID) {
  std::string_view rest = modelID;
  if (StartsWith(rest, "gpt://")) rest.remove_prefix(6);
  auto parts = split(rest, '/');
  // Folder, family and version are all needed; with fewer parts the catalog's display name is
  // used.
  if (parts.size() < 3) return model::DisplayName(modelID);
  std::string family = lower(parts[1]);
  std::string version = lower(parts[2]);

  std::string name;
  if (family == "yandexgpt") {
    name = "YandexGPT Pro";
  } else if (family == "yandexgpt-lite") {
    name = "YandexGPT Lite";
  } else if (family == "aliceai-llm") {
    name = "Alice AI LLM";
  } else {
    for (std::string_view piece : split(family, '-')) {
      if (piece.empty()) continue;
      std::string p(piece);
      if (p == "rc" || p == "llm") {
        p = upper(p);
      } else {
        p[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(p[0])));
      }
      if (!name.empty()) name += ' ';
      name += p;
    }
  }
  if (version.empty() || version == "latest") return name;
  if (version == "rc") return name + " RC";
  return name + " " + upper(version);
}

std::string ResolveProviderName(std::string_view providerID, const config::ProviderConfig& cfg) {
  if (!cfg.Name.empty()) return cfg.Name;
  auto match = model::LookupProvider(providerID, "");
  // The lookup may answer with a different provider, so its name counts only when the id matches
  // exactly.
  if (!match.Provider.Name.empty() && match.Provider.ID == providerID) return match.Provider.Name;
  return std::string(providerID);
}

std::string ResolveDisplayName(std::string_view providerID, std::string_view modelID) {
  auto match = model::LookupModel(modelID);
  if (match.Found && !match.Model.Name.empty()) return match.Model.Name;
  if (providerID == "yandex" || StartsWith(modelID, "gpt://") || contains(lower(modelID), "yandex")) {
    std::string pretty = PrettyYandexModelName(modelID);
    // An unchanged id means no readable name was found, so the short form is tried instead.
    if (pretty != modelID) return pretty;
  }
  return ShortModelID(modelID);
}

}  // namespace orvex::registry
