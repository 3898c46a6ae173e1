/*
 * Decodes the provider files built into the program and answers model lookups from them. The
 * lookups go through providers(), which reads the list that catalog() decodes once, on first use.
 * Lookup falls back to a made-up entry for an unknown model, while DisplayName and IsEmbedding
 * work on the id text alone and do not consult the catalogue.
 */
#include <algorithm>

#include "core/text.h"
#include "model/model.h"
#include "orvex_model_embedded.h"

namespace orvex::model {

namespace {

constexpr std::string_view kConfigsDir = "configs/";

// The first call decodes, and C++ makes other threads wait for it. A failure is kept as well, so
// it is not retried.
const Result<std::vector<Provider>>& catalog() {
  // The files are part of the program, so decoding them once gives every later call the same
  // answer.
  static const Result<std::vector<Provider>> decoded = [] {
    std::vector<CatalogFile> files;
    for (const auto& f : embedded::EmbeddedFiles()) files.push_back({f.Name, f.Data});
    return DecodeCatalog(files);
  }();
  return decoded;
}

// A catalogue that failed to decode looks empty here, so lookups report not found; GetAll is where
// the error shows. The span points into static storage and avoids a copy.
std::span<const Provider> providers() {
  const auto& all = catalog();
  if (!all) return {};
  return *all;
}

}  // namespace

Result<std::vector<Provider>> DecodeCatalog(std::span<const CatalogFile> files) {
  std::vector<CatalogFile> listed;
  for (const CatalogFile& f : files) {
    if (!StartsWith(f.Name, kConfigsDir)) continue;
    std::string_view base = f.Name.substr(kConfigsDir.size());
    // Only files directly in the folder count: "configs/a.json" is kept, "configs/sub/a.json" is
    // not.
    if (base.find('/') != std::string_view::npos || !base.ends_with(".json")) continue;
    listed.push_back(f);
  }
  // File name order becomes provider order, which decides the winner when two providers list the
  // same model.
  std::sort(listed.begin(), listed.end(), [](const CatalogFile& a, const CatalogFile& b) { return a.Name < b.Name; });
  std::vector<Provider> out;
  for (const CatalogFile& f : listed) {
    auto p = ParseProvider(f.Data);
    // One bad file fails the whole catalogue.
    if (!p) return Fail(Wrap(fmt::format("model: parse {}", f.Name.substr(kConfigsDir.size())), p.error()));
    out.push_back(std::move(*p));
  }
  return out;
}

Result<std::vector<Provider>> GetAll() { return catalog(); }

// A known provider without the model is still returned, with an empty Model and Found false. The
// search ends at the first provider with that ID.
ModelMatch LookupProvider(std::string_view providerID, std::string_view modelID) {
  for (const Provider& p : providers()) {
    if (p.ID != providerID) continue;
    std::optional<Model> m = p.FindModel(modelID);
    return {p, m.value_or(Model{}), m.has_value()};
  }
  return {};
}

ModelMatch LookupModel(std::string_view modelID) {
  for (const Provider& p : providers()) {
    if (std::optional<Model> m = p.FindModel(modelID)) return {p, std::move(*m), true};
  }
  return {};
}

Model Lookup(std::string_view modelID) {
  ModelMatch found = LookupModel(modelID);
  return found.Found ? std::move(found.Model) : FallbackModel(modelID);
}

Model FallbackModel(std::string_view modelID) {
  Model m;
  m.ID = std::string(modelID);
  m.Name = std::string(modelID);
  m.Sampling.Temperature = 0.0;
  m.Sampling.PresencePenalty = 0.1;
  m.Sampling.FrequencyPenalty = 0.3;
  m.Recovery = std::string(kRecoveryFull);
  return m;
}

std::string DisplayName(std::string_view modelID) {
  std::string_view rest;
  if (StartsWith(modelID, "gpt://")) {
    rest = modelID.substr(6);
  } else if (StartsWith(modelID, "emb://")) {
    rest = modelID.substr(6);
  } else {
    return std::string(modelID);
  }
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::string(modelID);
  std::string_view folder = rest.substr(0, slash);
  std::string_view name = rest.substr(slash + 1);
  std::string version;
  // Only the first slash splits, so "name/v1/x" has the version "v1/x".
  if (size_t second = name.find('/'); second != std::string_view::npos) {
    version = " " + std::string(name.substr(second + 1));
    name = name.substr(0, second);
  }
  // Folder ids are long and alike; four characters tell them apart on screen.
  std::string shortFolder = folder.size() > 4 ? Truncate(folder, 4, "…") : std::string(folder);
  return fmt::format("{}{} (Яндекс Облако {})", name, version, shortFolder);
}

// The prefix must match exactly, but the words are sought anywhere in the id in either case:
// "My-Embedding-v1" counts.
bool IsEmbedding(std::string_view modelID) {
  if (StartsWith(modelID, "emb://")) return true;
  std::string lower(modelID);
  for (char& c : lower) {
    // Changes ASCII letters only, so the result does not depend on the locale and UTF-8 bytes stay
    // intact.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (std::string_view word : {"text-embedding", "text-search", "embedding"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

}  // namespace orvex::model
