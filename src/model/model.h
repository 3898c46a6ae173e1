// The built-in catalog of model services ("providers") and their models, compiled into the
// program from configs/*.json: context windows, output limits, reasoning and image support,
// sampling defaults, tool and thinking-switch support, and whether tool calls are recovered from
// plain text. Lookups by id, a fallback description for unknown models, display names of Yandex
// Cloud model URIs and recognition of embedding models.
//
// The catalog is decoded once, on first use, and never changes afterwards; a file that fails to
// decode is a build defect, and at run time makes every lookup answer "not found".
//
// Thread safety: every function may be called from any thread at once. Model and Provider are
// plain values.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "model/recovery/recovery.h"

namespace orvex::model {

// Protocol family of a provider: "openai", "anthropic", "google", "sber", "yandex" or "zai".
using ProviderType = std::string;

// "full" turns tool-call recovery on; "none" or empty leaves it off.
using RecoveryType = std::string;
inline constexpr std::string_view kRecoveryFull = "full";
inline constexpr std::string_view kRecoveryNone = "none";

struct SamplingParams {
  std::optional<int> TopK = std::nullopt;
  std::optional<double> TopP = std::nullopt;
  std::optional<double> Temperature = std::nullopt;
  std::optional<double> PresencePenalty = std::nullopt;
  std::optional<double> FrequencyPenalty = std::nullopt;
  std::optional<std::string> ReasoningEffort = std::nullopt;
  bool operator==(const SamplingParams&) const = default;
};

struct Model {
  std::string ID;
  std::string Name;
  int ContextWindow = 0;
  int DefaultMaxOut = 0;
  bool CanReason = false;
  bool SupportsImages = false;
  std::vector<std::string> ReasoningLevels;
  SamplingParams Sampling;
  RecoveryType Recovery;
  std::vector<std::string> Artifacts;  // texts the model is known to leave in its answers
  std::optional<bool> SupportsTools;           // absent means true
  std::optional<bool> SupportsEnableThinking;  // absent means true

  bool CanUseTools() const { return SupportsTools.value_or(true); }
  bool CanUseEnableThinking() const { return SupportsEnableThinking.value_or(true); }

  // Tool calls written into an answer's text. With recovery other than "full": no calls and the
  // text unchanged. Otherwise the calls of the first recogniser that finds any, in the order
  // channel markup, name(...), name line (allowed names only), free-form JSON; the recognisers'
  // results are never combined.
  recovery::Recovered Recover(std::string_view text, const recovery::ToolNames& allowed) const;

  bool operator==(const Model&) const = default;
};

struct Provider {
  std::string ID;  // also the name of its catalog file without ".json"
  std::string Name;
  ProviderType Type;
  std::string APIKeyEnv;
  std::string DefaultEndpoint;
  std::vector<Model> Models;  // in catalog order

  // The first model whose ID equals id exactly (case-sensitive).
  std::optional<Model> FindModel(std::string_view id) const;

  bool operator==(const Provider&) const = default;
};

// A lookup's answer. Found is true only when the model was found; LookupProvider fills
// Provider even when only the provider was.
struct ModelMatch {
  model::Provider Provider;
  model::Model Model;
  bool Found = false;
};

// All providers in file-name order ("anthropic", "deepseek", ... "zai").
Result<std::vector<Provider>> GetAll();

ModelMatch LookupProvider(std::string_view providerID, std::string_view modelID);
// The first model with that exact id, walking providers and their models in order.
ModelMatch LookupModel(std::string_view modelID);
// The catalog's model, or FallbackModel(modelID).
Model Lookup(std::string_view modelID);

// What a model the catalog doesn't know is taken to be: named by its id, no limits known,
// conservative sampling, and tool calls recovered from text.
Model FallbackModel(std::string_view modelID);

// "gpt://folder/yandexgpt-lite/rc" reads "yandexgpt-lite rc (Яндекс Облако fold…)"; ids that are
// not such URIs come back unchanged.
std::string DisplayName(std::string_view modelID);

// True for "emb://" URIs and ids mentioning text-embedding, text-search or embedding in any case.
bool IsEmbedding(std::string_view modelID);

// One catalog file as the program carries it.
struct CatalogFile {
  std::string_view Name;  // a path such as "configs/openai.json"
  std::string_view Data;
};

// Decodes the ".json" files directly inside "configs", in ascending name order. Errors read
// "model: parse <file name>: <cause>"; on any error no providers are returned.
Result<std::vector<Provider>> DecodeCatalog(std::span<const CatalogFile> files);

// One catalog file's document. Unknown keys are ignored; a key of the wrong type is an error.
Result<Provider> ParseProvider(std::string_view text);

// The JSON forms, keys in catalog order, optional keys left out when empty or absent.
ordered_json ToJSON(const SamplingParams& s);
ordered_json ToJSON(const Model& m);
ordered_json ToJSON(const Provider& p);

}  // namespace orvex::model
