/*
 * Picks skills for a task by asking the model, then loads the chosen ones into working memory.
 * buildSkillContext condenses the request, the agent's first output and its tool calls into one
 * message; selectSkills sends it with the catalog in the system prompt and returns only names that
 * exist there. activateSkills takes such names, loads each skill's text and stores it. No error
 * reaches the caller: a failed selection gives an empty list, and a skill that fails to load is
 * skipped.
 */
#include "agent/skill_select.h"

#include <array>
#include <chrono>
#include <utility>

#include "agent/metering/metering.h"
#include "agent/routing.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "orvex_agent_routing_embedded.h"

namespace orvex::agent {
namespace {

constexpr size_t kReasoningLimit = 500;
constexpr size_t kContentLimit = 300;
constexpr size_t kArgLimit = 60;
constexpr size_t kRawLimit = 200;
constexpr int kSelectorMaxTokens = 128;

// The order here is the order in the summary, whatever the order in the arguments.
constexpr std::array<const char*, 6> kSummaryKeys = {"path", "task", "role", "name", "query", "pattern"};

// The "skills" list of the selector's answer; unknown keys and a null list are ignored, anything
// else of the wrong shape is an error.
Result<std::vector<std::string>> parseSelection(std::string_view text) {
  auto parsed = ParseJSON(text);
  if (!parsed) return Fail(parsed.error());
  const json& j = *parsed;
  std::vector<std::string> names;
  if (j.is_null()) return names;
  if (!j.is_object()) return Fail(Error::Format("expected a JSON object, got {}", j.type_name()));
  auto it = j.find("skills");
  if (it == j.end() || it->is_null()) return names;
  if (!it->is_array())
    return Fail(Error::Format("field \"skills\": expected an array of strings, got {}", it->type_name()));
  for (const json& n : *it) {
    if (!n.is_string()) return Fail(Error::Format("field \"skills\": expected strings, got {}", n.type_name()));
    names.push_back(n.get<std::string>());
  }
  return names;
}

// The name must match exactly. The pointer refers into the given vector and holds only while that
// vector is unchanged; null means not found.
const prompt::Skill* findSkill(const std::vector<prompt::Skill>& skills, std::string_view name) {
  for (const prompt::Skill& s : skills) {
    if (s.Name == name) return &s;
  }
  return nullptr;
}

}  // namespace

std::string summarizeArgs(std::string_view arguments) {
  auto parsed = ParseJSON(arguments);
  if (!parsed || !parsed->is_object()) return {};
  std::string out;
  for (const char* key : kSummaryKeys) {
    auto it = parsed->find(key);
    if (it == parsed->end() || !it->is_string()) continue;
    if (!out.empty()) out += ", ";
    out += Truncate(it->get_ref<const std::string&>(), kArgLimit, "...");
  }
  return out;
}

std::string buildSkillContext(std::string_view request, std::string_view reasoning, std::string_view content,
                              const std::vector<provider::ToolCall>& calls) {
  // The request goes in uncut, while reasoning and response are shortened. Empty parts get no
  // line, so the model sees no label without text.
  std::string out = "User request: ";
  out += request;
  out += '\n';
  if (!reasoning.empty()) out += "Agent reasoning: " + Truncate(reasoning, kReasoningLimit, "...") + "\n";
  if (!content.empty()) out += "Agent response: " + Truncate(content, kContentLimit, "...") + "\n";
  if (!calls.empty()) {
    out += "Tool calls: ";
    for (size_t i = 0; i < calls.size(); ++i) {
      if (i > 0) out += ", ";
      out += calls[i].Name;
      // A call named read with the path "src/a.go" becomes "read(src/a.go)"; without a summary the
      // brackets are dropped too.
      if (std::string summary = summarizeArgs(calls[i].Arguments); !summary.empty()) out += "(" + summary + ")";
    }
    out += '\n';
  }
  return out;
}

std::string buildCompactCatalog(const std::vector<prompt::Skill>& skills) {
  std::string out;
  for (const prompt::Skill& s : skills) out += fmt::format("- {}: {}\n", s.Name, s.Description);
  return out;
}

std::vector<std::string> selectSkills(const Context& ctx, provider::Provider& p, const std::string& model,
                                      const std::string& skillContext, const std::vector<prompt::Skill>& skills) {
  std::string system(routing_embedded::FindEmbedded("prompts/skill_selector.md"));
  if (size_t at = system.find("{catalog}"); at != std::string::npos) {
    // 9 is the length of "{catalog}" and must change with it. Only the first occurrence is
    // replaced; without the placeholder the prompt is sent as it is.
    system.replace(at, 9, buildCompactCatalog(skills));
  }

  provider::ChatParams params;
  params.Model = model;
  params.System = std::move(system);
  params.Messages.push_back(provider::UserMessage(skillContext));
  params.MaxTokens = kSelectorMaxTokens;
  params.Temperature = 0.0;
  params.EnableThinking = false;

  auto start = Clock::now();
  auto resp = p.Chat(metering::WithKind(ctx, metering::Kind::Service), params);
  auto elapsed = Clock::now() - start;
  if (!resp) {
    log::Warn("skill selector: LLM call failed", {{"error", resp.error()}, {"elapsed", elapsed}});
    return {};
  }
  log::Debug("skill selector: response", {{"elapsed", elapsed},
                                          {"prompt_tokens", resp->Usage.PromptTokens},
                                          {"completion_tokens", resp->Usage.CompletionTokens}});

  std::string_view text = TrimSpace(resp->Content);
  // As in classifyTask, the reasoning stands in for blank content. If both are blank, nothing is
  // selected.
  if (text.empty()) text = TrimSpace(resp->Reasoning);
  if (text.empty()) return {};

  std::string body = stripJSONFence(text);
  auto answer = parseSelection(body);
  if (!answer) {
    log::Warn("skill selector: invalid JSON", {{"error", answer.error()}, {"raw", Truncate(body, kRawLimit, "...")}});
    return {};
  }
  std::vector<std::string> kept;
  for (std::string& name : *answer) {
    // The model may name skills that are not in the catalog; those are dropped. The rest keep the
    // order of the answer.
    if (findSkill(skills, name) != nullptr) kept.push_back(std::move(name));
  }
  if (!kept.empty()) log::Info("skill selector: selected", {{"skills", Join(kept, ",")}});
  return kept;
}

// Names are handled one by one, so a skill that is unknown, unreadable or empty does not stop the
// ones after it.
void activateSkills(workmem::WorkingMemory& wm, const std::vector<prompt::Skill>& skills,
                    const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    const prompt::Skill* skill = findSkill(skills, name);
    if (skill == nullptr) continue;
    auto content = skill->LoadContent();
    if (!content) {
      log::Warn("skill activation failed", {{"name", name}, {"error", content.error()}});
      continue;
    }
    // Without this check a skill with no text would be stored as active.
    if (content->empty()) continue;
    wm.ActivateSkill(name, std::move(*content));
    log::Info("skill activated", {{"name", name}});
  }
}

}  // namespace orvex::agent
