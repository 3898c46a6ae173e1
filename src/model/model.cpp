/*
 * Turns one provider document into a Provider with its models, and writes the same values back out
 * as JSON. ParseProvider fills the provider's own fields, then hands each entry of the models list
 * to decodeModel, which reads sampling as a nested object. The field readers look a key up through
 * member, check its type and write through an out parameter, so struct defaults survive an absent
 * key. The first error ends decoding, and no partly filled provider is returned.
 */
#include "model/model.h"

#include <limits>

namespace orvex::model {

namespace {

// Decoding mirrors a lenient reader: unknown keys are ignored, a missing key or a null leaves the
// field as it was, and a value of the wrong type is an error naming the key.
Error wrongType(std::string_view key, std::string_view want) {
  return Error::Format("{}: not {}", key, want);
}

// Folds a missing key and an explicit null into one nullptr answer. The pointer refers into obj
// and must not outlive it.
const json* member(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

Result<void> readString(const json& obj, const char* key, std::string& out) {
  const json* v = member(obj, key);
  if (!v) return Ok();
  if (!v->is_string()) return Fail(wrongType(key, "a string"));
  out = v->get<std::string>();
  return Ok();
}

Result<void> readBool(const json& obj, const char* key, bool& out) {
  const json* v = member(obj, key);
  if (!v) return Ok();
  if (!v->is_boolean()) return Fail(wrongType(key, "a boolean"));
  out = v->get<bool>();
  return Ok();
}

Result<void> readOptBool(const json& obj, const char* key, std::optional<bool>& out) {
  bool b = false;
  // Presence is tested first because readBool also succeeds on an absent key; without this the
  // optional would become false instead of staying empty.
  if (!member(obj, key)) return Ok();
  if (auto r = readBool(obj, key, b); !r) return r;
  out = b;
  return Ok();
}

Result<void> readInt(const json& obj, const char* key, int& out) {
  const json* v = member(obj, key);
  if (!v) return Ok();
  if (!v->is_number_integer()) return Fail(wrongType(key, "an integer"));
  // The range is checked in the stored width and sign, before narrowing: an unsigned 3000000000
  // exceeds 2147483647 and is refused here instead of changing its value.
  if (v->is_number_unsigned() ? v->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int>::max())
                              : (v->get<int64_t>() > std::numeric_limits<int>::max() ||
                                 v->get<int64_t>() < std::numeric_limits<int>::min())) {
    return Fail(wrongType(key, "an integer in range"));
  }
  out = v->get<int>();
  return Ok();
}

Result<void> readOptInt(const json& obj, const char* key, std::optional<int>& out) {
  int i = 0;
  if (!member(obj, key)) return Ok();
  if (auto r = readInt(obj, key, i); !r) return r;
  out = i;
  return Ok();
}

Result<void> readOptDouble(const json& obj, const char* key, std::optional<double>& out) {
  const json* v = member(obj, key);
  if (!v) return Ok();
  if (!v->is_number()) return Fail(wrongType(key, "a number"));
  out = v->get<double>();
  return Ok();
}

Result<void> readOptString(const json& obj, const char* key, std::optional<std::string>& out) {
  std::string s;
  if (!member(obj, key)) return Ok();
  if (auto r = readString(obj, key, s); !r) return r;
  out = std::move(s);
  return Ok();
}

Result<void> readStrings(const json& obj, const char* key, std::vector<std::string>& out) {
  const json* v = member(obj, key);
  if (!v) return Ok();
  if (!v->is_array()) return Fail(wrongType(key, "a list"));
  // A list that is present replaces the old contents, even when it is empty. A null element is an
  // error, unlike a null for the key itself.
  out.clear();
  for (const json& e : *v) {
    if (!e.is_string()) return Fail(wrongType(key, "a list of strings"));
    out.push_back(e.get<std::string>());
  }
  return Ok();
}

Result<void> readSampling(const json& obj, SamplingParams& s) {
  const json* v = member(obj, "sampling");
  if (!v) return Ok();
  if (!v->is_object()) return Fail(wrongType("sampling", "an object"));
  // The braced list runs all the readers, in order, before the loop looks at the first result.
  // With several bad keys, the one listed first is reported.
  for (auto r : {readOptInt(*v, "top_k", s.TopK), readOptDouble(*v, "top_p", s.TopP),
                 readOptDouble(*v, "temperature", s.Temperature),
                 readOptDouble(*v, "presence_penalty", s.PresencePenalty),
                 readOptDouble(*v, "frequency_penalty", s.FrequencyPenalty),
                 readOptString(*v, "reasoning_effort", s.ReasoningEffort)}) {
    if (!r) return Fail(Wrap("sampling", r.error()));
  }
  return Ok();
}

Result<Model> decodeModel(const json& obj) {
  // Looking up a key in a value that is not an object finds nothing, so without this check an
  // entry such as 5 would decode as a model with default fields.
  if (!obj.is_object()) return Fail(Error::New("not an object"));
  Model m;
  for (auto r : {readString(obj, "id", m.ID), readString(obj, "name", m.Name),
                 readInt(obj, "context_window", m.ContextWindow),
                 readInt(obj, "default_max_tokens", m.DefaultMaxOut), readBool(obj, "can_reason", m.CanReason),
                 readBool(obj, "supports_images", m.SupportsImages),
                 readStrings(obj, "reasoning_levels", m.ReasoningLevels), readSampling(obj, m.Sampling),
                 readString(obj, "recovery", m.Recovery), readStrings(obj, "artifacts", m.Artifacts),
                 readOptBool(obj, "supports_tools", m.SupportsTools),
                 readOptBool(obj, "supports_enable_thinking", m.SupportsEnableThinking)}) {
    if (!r) return Fail(r.error());
  }
  return m;
}

}  // namespace

Result<Provider> ParseProvider(std::string_view text) {
  auto doc = ParseJSON(text);
  if (!doc) return Fail(doc.error());
  if (!doc->is_object()) return Fail(Error::New("not an object"));
  Provider p;
  for (auto r : {readString(*doc, "id", p.ID), readString(*doc, "name", p.Name), readString(*doc, "type", p.Type),
                 readString(*doc, "api_key_env", p.APIKeyEnv),
                 readString(*doc, "default_endpoint", p.DefaultEndpoint)}) {
    if (!r) return Fail(r.error());
  }
  if (const json* models = member(*doc, "models")) {
    if (!models->is_array()) return Fail(wrongType("models", "a list"));
    // Document order is kept and repeated ids are not rejected, so FindModel's answer depends on
    // this order. The index counts from zero: a bad third entry is reported under models[2].
    for (size_t i = 0; i < models->size(); ++i) {
      auto m = decodeModel((*models)[i]);
      if (!m) return Fail(Wrap(fmt::format("models[{}]", i), m.error()));
      p.Models.push_back(std::move(*m));
    }
  }
  return p;
}

ordered_json ToJSON(const SamplingParams& s) {
  ordered_json j = ordered_json::object();
  // Each test asks whether a value is held, not whether it is nonzero, so a temperature of 0 is
  // still written.
  if (s.TopK) j["top_k"] = *s.TopK;
  if (s.TopP) j["top_p"] = *s.TopP;
  if (s.Temperature) j["temperature"] = *s.Temperature;
  if (s.PresencePenalty) j["presence_penalty"] = *s.PresencePenalty;
  if (s.FrequencyPenalty) j["frequency_penalty"] = *s.FrequencyPenalty;
  if (s.ReasoningEffort) j["reasoning_effort"] = *s.ReasoningEffort;
  return j;
}

ordered_json ToJSON(const Model& m) {
  ordered_json j = ordered_json::object();
  j["id"] = m.ID;
  j["name"] = m.Name;
  j["context_window"] = m.ContextWindow;
  j["default_max_tokens"] = m.DefaultMaxOut;
  // False is also what an absent key reads as, so leaving it out loses nothing.
  if (m.CanReason) j["can_reason"] = true;
  if (m.SupportsImages) j["supports_images"] = true;
  if (!m.ReasoningLevels.empty()) j["reasoning_levels"] = m.ReasoningLevels;
  j["sampling"] = ToJSON(m.Sampling);
  if (!m.Recovery.empty()) j["recovery"] = m.Recovery;
  if (!m.Artifacts.empty()) j["artifacts"] = m.Artifacts;
  // An explicit false must be written: without the key, CanUseTools would answer true once the
  // text is read back.
  if (m.SupportsTools) j["supports_tools"] = *m.SupportsTools;
  if (m.SupportsEnableThinking) j["supports_enable_thinking"] = *m.SupportsEnableThinking;
  return j;
}

ordered_json ToJSON(const Provider& p) {
  ordered_json j = ordered_json::object();
  j["id"] = p.ID;
  j["name"] = p.Name;
  j["type"] = p.Type;
  if (!p.APIKeyEnv.empty()) j["api_key_env"] = p.APIKeyEnv;
  if (!p.DefaultEndpoint.empty()) j["default_endpoint"] = p.DefaultEndpoint;
  ordered_json models = ordered_json::array();
  for (const Model& m : p.Models) models.push_back(ToJSON(m));
  j["models"] = std::move(models);
  return j;
}

std::optional<Model> Provider::FindModel(std::string_view id) const {
  for (const Model& m : Models) {
    if (m.ID == id) return m;
  }
  return std::nullopt;
}

recovery::Recovered Model::Recover(std::string_view text, const recovery::ToolNames& allowed) const {
  // The comparison is exact and decoding does not check the word, so "Full" also leaves recovery
  // off.
  if (Recovery != kRecoveryFull) return {{}, std::string(text)};
  return recovery::FirstToolCalls(text, allowed);
}

}  // namespace orvex::model
