/*
 * Turns a user request into a hint text and a workflow name. routeTask first tries
 * isSimpleRequest, which needs no model; otherwise classifyTask asks the model for a JSON
 * decision, read through stripJSONFence and parseDecision, and buildRoutingHint turns it into
 * text. If classification fails, keywordFallback picks a fixed hint or none from two keyword
 * lists. The same lists also keep a broad or analytical request from counting as simple.
 */
#include "agent/routing.h"

#include <re2/re2.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <utility>

#include "agent/metering/metering.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "orvex_agent_routing_embedded.h"

namespace orvex::agent {
namespace {

// Entries are searched as substrings of lower-cased text, so they must be lower case themselves,
// and a stem covers its endings: "репозитори" is found in "репозиторий".
constexpr std::array<std::string_view, 20> kBroadScopeKeywords = {
    "проект", "весь",   "всё",   "все файлы", "целиком",  "каждый", "полный", "полностью", "глубок", "подробн",
    "all",    "entire", "whole", "deep",      "complete", "every",  "full",   "codebase",  "кодов",  "репозитори",
};

// Lower-casing does not turn ё into е, which is why both "отчет" and "отчёт" are listed. The stem
// "analy" covers "analyze" and "analysis".
constexpr std::array<std::string_view, 24> kAnalyticalKeywords = {
    "анализ", "проанализ", "ревью", "review", "аудит",  "audit",    "отчет",    "отчёт",
    "report", "оцен",      "сравн", "плюс",   "минус",  "преимущ",  "недостат", "обзор",
    "разбор", "исследу",   "изуч",  "analy",  "assess", "evaluate", "examine",  "inspect",
};

constexpr size_t kSimpleMaxChars = 150;
constexpr size_t kSimpleMaxWords = 15;
constexpr int kClassifierMaxTokens = 256;
constexpr size_t kRawLimit = 200;

constexpr std::string_view kHeader = "\n\n[TASK ROUTING]";

constexpr std::string_view kMediumScopeText =
    "This is a medium-scope task. Call `plan` tool FIRST to structure your approach.\n";

constexpr std::string_view kLargeScopeText =
    "This is a large-scope task. Follow these rules strictly:\n"
    "1. Call `plan` tool FIRST to decompose the work.\n"
    "2. The plan MUST use `subagent` to split work by area/package.\n"
    "3. Do NOT read more than 5-6 files in the main conversation.\n"
    "4. Each subagent returns structured findings (sections are enforced by role defaults). Do NOT override "
    "return_format unless you need a specific schema.\n"
    "5. After all subagents complete, combine results into a final report.\n"
    "6. VERIFY before submitting: re-read each subagent result above and confirm your report matches the original "
    "data. Do not paraphrase from memory — cite subagent outputs directly.\n";

constexpr std::string_view kFallbackHint =
    "\n\n"
    "[TASK ROUTING] This is a broad analytical task. Follow these rules strictly:\n"
    "1. Call `plan` tool FIRST to decompose the work.\n"
    "2. The plan MUST use `subagent` to split analysis by area/package.\n"
    "3. Do NOT read more than 5-6 files in the main conversation.\n"
    "4. Each subagent should analyze one area and return structured findings. Specify tools=[\"read\", \"list\", "
    "\"search\"].\n"
    "5. After all subagents complete, combine results into a final report.\n";

// Compiled once, on the first call. The pattern wants a slash with at least one path character on
// each side: "src/main.go" matches, "main.go" does not.
const RE2& pathPattern() {
  static const RE2 re("[a-zA-Z0-9_./-]+/[a-zA-Z0-9_./-]+");
  return re;
}

// The code point at s[i] and its length; an ill-formed byte reads as itself with length 1.
std::pair<char32_t, size_t> decodeAt(std::string_view s, size_t i) {
  size_t n = UTF8SequenceLength(s, i);
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  switch (n) {
    case 1:
      return {b(0), 1};
    case 2:
      return {char32_t(b(0) & 0x1F) << 6 | (b(1) & 0x3F), 2};
    case 3:
      return {char32_t(b(0) & 0x0F) << 12 | char32_t(b(1) & 0x3F) << 6 | (b(2) & 0x3F), 3};
    case 4:
      return {char32_t(b(0) & 0x07) << 18 | char32_t(b(1) & 0x3F) << 12 | char32_t(b(2) & 0x3F) << 6 | (b(3) & 0x3F),
              4};
    // The length of 1 here keeps loops that advance by the returned length moving over bad bytes.
    default:
      return {0xFFFD, 1};
  }
}

// Counts code points, not bytes, so that Cyrillic text gets the same limit as Latin: "весь" is 4
// characters but 8 bytes.
size_t countChars(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); i += decodeAt(s, i).second) ++n;
  return n;
}

// Lower-cases ASCII and Cyrillic letters, the only scripts the keyword lists use; every other byte
// is copied as it is.
std::string lowerKeywordScripts(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto [c, len] = decodeAt(s, i);
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c + ('a' - 'A'));
    } else if (len == 2 && c >= 0x400 && c <= 0x42F) {
      char32_t lower = c >= 0x410 ? c + 0x20 : c + 0x50;  // А-Я -> а-я, Ѐ-Џ (Ё among them) -> ѐ-џ
      // The lowered letter stays below U+0800, so two bytes are enough and the text keeps its
      // length. П, U+041F, becomes U+043F and is written as D0 BF; Ё, U+0401, becomes U+0451.
      out += static_cast<char>(0xC0 | (lower >> 6));
      out += static_cast<char>(0x80 | (lower & 0x3F));
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

template <size_t N>
bool containsAny(std::string_view lowered, const std::array<std::string_view, N>& keywords) {
  for (std::string_view k : keywords) {
    if (lowered.find(k) != std::string_view::npos) return true;
  }
  return false;
}

Error fieldTypeError(std::string_view key, const char* want, const json& v) {
  return Error::Format("field {}: expected {}, got {}", Quote(key), want, v.type_name());
}

// Reads a decision the way a lenient struct decoder would: unknown keys and nulls are ignored,
// a present value of the wrong type is an error.
Result<RoutingDecision> parseDecision(std::string_view text) {
  auto parsed = ParseJSON(text);
  if (!parsed) return Fail(parsed.error());
  const json& j = *parsed;
  RoutingDecision d;
  // A bare null gives an empty decision, not an error; classifyTask then fills in its defaults.
  if (j.is_null()) return d;
  if (!j.is_object()) return Fail(Error::Format("expected a JSON object, got {}", j.type_name()));

  // A missing or null key leaves the target as it was, so the field stays empty.
  auto readString = [&](const char* key, std::string& into) -> Result<void> {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return Ok();
    if (!it->is_string()) return Fail(fieldTypeError(key, "a string", *it));
    into = it->get<std::string>();
    return Ok();
  };
  for (auto [key, into] : {std::pair{"strategy", &d.Strategy}, std::pair{"scope", &d.Scope},
                           std::pair{"clarification_question", &d.Clarification}, std::pair{"workflow", &d.Workflow}}) {
    if (auto r = readString(key, *into); !r) return Fail(r.error());
  }
  if (auto it = j.find("needs_clarification"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return Fail(fieldTypeError("needs_clarification", "a boolean", *it));
    d.NeedsClarify = it->get<bool>();
  }
  if (auto it = j.find("extracted_facts"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return Fail(fieldTypeError("extracted_facts", "an array of strings", *it));
    for (const json& f : *it) {
      if (!f.is_string()) return Fail(fieldTypeError("extracted_facts", "an array of strings", *it));
      d.Facts.push_back(f.get<std::string>());
    }
  }
  return d;
}

}  // namespace

bool isBroadScope(std::string_view text) { return containsAny(lowerKeywordScripts(text), kBroadScopeKeywords); }

bool isAnalytical(std::string_view text) { return containsAny(lowerKeywordScripts(text), kAnalyticalKeywords); }

// A request must pass every test to skip the classifier. "fix typo in src/main.go" does, with 23
// characters, 4 words, a path and no keyword; "review src/main.go" does not, because of "review".
bool isSimpleRequest(std::string_view request) {
  if (countChars(TrimSpace(request)) > kSimpleMaxChars) return false;
  if (UnicodeFields(request).size() > kSimpleMaxWords) return false;
  if (!RE2::PartialMatch(re2::StringPiece(request.data(), request.size()), pathPattern())) return false;
  std::string lowered = lowerKeywordScripts(request);
  return !containsAny(lowered, kBroadScopeKeywords) && !containsAny(lowered, kAnalyticalKeywords);
}

std::string stripJSONFence(std::string_view text) {
  std::string_view t = TrimSpace(text);
  // The longer marker is tested first: "```" would match it as well and leave "json" in front of
  // the object.
  if (StartsWith(t, "```json")) {
    t.remove_prefix(7);
  } else if (StartsWith(t, "```")) {
    t.remove_prefix(3);
  } else {
    return std::string(t);
  }
  // The closing fence is optional, so an answer without one is still passed on to the parser.
  if (t.size() >= 3 && t.substr(t.size() - 3) == "```") t.remove_suffix(3);
  return std::string(TrimSpace(t));
}

// Fails when the call fails, when the answer is empty and when it is not a usable JSON decision.
// routeTask treats these alike and falls back to keywords.
Result<RoutingDecision> classifyTask(const Context& ctx, provider::Provider& p, const std::string& model,
                                     const std::string& request) {
  provider::ChatParams params;
  params.Model = model;
  params.System = std::string(routing_embedded::FindEmbedded("prompts/classifier.md"));
  params.Messages.push_back(provider::UserMessage(request));
  params.MaxTokens = kClassifierMaxTokens;
  params.Temperature = 0.0;
  params.EnableThinking = false;

  auto start = Clock::now();
  auto resp = p.Chat(metering::WithKind(ctx, metering::Kind::Service), params);
  auto elapsed = Clock::now() - start;
  if (!resp)
    return Fail(Wrap("LLM call failed after " + FormatDuration(std::chrono::round<std::chrono::milliseconds>(elapsed)),
                     resp.error()));
  log::Debug("router: LLM response", {{"elapsed", elapsed},
                                      {"prompt_tokens", resp->Usage.PromptTokens},
                                      {"completion_tokens", resp->Usage.CompletionTokens}});

  std::string_view text = TrimSpace(resp->Content);
  // Some models put their whole answer into the reasoning part, so that is read when the content
  // is blank.
  if (text.empty()) text = TrimSpace(resp->Reasoning);
  if (text.empty()) return Fail(Error::Format("empty response (stop_reason={})", resp->StopReason));

  std::string body = stripJSONFence(text);
  auto decision = parseDecision(body);
  // The error carries the start of the answer, cut by kRawLimit, so that the log shows what the
  // model sent without filling up.
  if (!decision) {
    return Fail(Error::Format("invalid JSON from router: {} (raw: {})", decision.error().Text(),
                              Truncate(body, kRawLimit, "...")));
  }
  // Defaults cover absent, null and empty values alike. With "direct" and no question to ask,
  // buildRoutingHint returns an empty hint.
  if (decision->Strategy.empty()) decision->Strategy = "direct";
  if (decision->Scope.empty()) decision->Scope = "small";
  return decision;
}

std::string buildRoutingHint(const RoutingDecision& d) {
  // A clarification need without a question to ask cannot be acted on: the hint is then the one
  // for the strategy alone.
  bool clarify = d.NeedsClarify && !d.Clarification.empty();
  // An empty result means that the prompt needs no addition. A question to ask still produces a
  // hint when the strategy is "direct".
  if (d.Strategy == "direct" && !clarify) return {};
  std::string hint(kHeader);
  if (clarify) {
    hint += " The user's request needs clarification before you start.\n";
    hint += "Ask the user to clarify (in text, as a formatted question): ";
    hint += d.Clarification;
    hint += "\nAfter getting the answer, proceed with the task.\n";
    // The question takes precedence: facts and strategy rules are left out, since the answer may
    // change the task.
    return hint;
  }
  // The facts "a" and "b" give " Key facts from the request: a; b." and a line break before the
  // strategy text.
  if (!d.Facts.empty()) hint += " Key facts from the request: " + Join(d.Facts, "; ") + ".\n";
  if (d.Strategy == "plan") hint += kMediumScopeText;
  if (d.Strategy == "plan_and_subagent") hint += kLargeScopeText;
  return hint;
}

// Both lists must match. "review the whole codebase" gets the hint through "review" and "whole";
// "review this function" is analytical but not broad and gets nothing.
std::string keywordFallback(std::string_view request) {
  std::string lowered = lowerKeywordScripts(request);
  if (containsAny(lowered, kBroadScopeKeywords) && containsAny(lowered, kAnalyticalKeywords)) {
    return std::string(kFallbackHint);
  }
  return {};
}

// A simple request returns at once with both fields empty and sends nothing to the model.
Routing routeTask(const Context& ctx, provider::Provider& p, const std::string& model, const std::string& request) {
  if (isSimpleRequest(request)) return {};
  auto decision = classifyTask(ctx, p, model, request);
  if (!decision) {
    log::Warn("router: LLM classification failed, falling back to keywords", {{"error", decision.error()}});
    // The keyword test can only suggest a hint, so the workflow stays empty.
    return {keywordFallback(request), ""};
  }
  log::Debug("router: classified", {{"strategy", decision->Strategy},
                                    {"scope", decision->Scope},
                                    {"needs_clarification", decision->NeedsClarify},
                                    {"facts_count", decision->Facts.size()},
                                    {"workflow", decision->Workflow}});
  // The workflow is passed on even when the hint is empty, as the two are independent.
  return {buildRoutingHint(*decision), decision->Workflow};
}

}  // namespace orvex::agent
