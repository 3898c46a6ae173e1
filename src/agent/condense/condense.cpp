/*
 * Shortens a conversation by having the model summarise its older part. Condense splits the
 * messages at the second-to-last user message, renders what comes before as a plain-text dialog,
 * and sends it with a prompt that sets the summary's length. The result is the summary as one user
 * message followed by the newer messages unchanged. Size limits apply at two levels: per message
 * while rendering, then to the whole dialog, whose oldest text is dropped first.
 */
#include "agent/condense/condense.h"

#include <algorithm>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "agent/memory/compact/compact.h"
#include "agent/metering/metering.h"
#include "core/text.h"
#include "orvex_condense_embedded.h"

namespace orvex::condense {
namespace {

using provider::Message;

struct cutLimits {
  size_t reasoning;
  size_t text;
  size_t result;
};

// The longer the part to summarise, the less of each message fits the request.
cutLimits limitsFor(size_t d) {
  // d is the number of messages to summarise: 10 still get the widest limits, 11 the middle ones.
  if (d <= 10) return {800, 1000, 500};
  if (d <= 30) return {400, 500, 300};
  return {200, 300, 150};
}

bool isAssistant(const Message& m) { return m.Role == provider::kRoleAssistant; }
bool hasCalls(const Message& m) { return isAssistant(m) && !m.ToolCalls.empty(); }

void appendLine(std::string& out, std::string_view tag, std::string_view text) {
  out += tag;
  out += text;
  out += '\n';
}

// A first pass indexes tool results by call ID, so each call can be printed beside its result; if
// an ID repeats, the last result wins. The views point into ms, which must stay unchanged
// meanwhile.
std::string renderDialog(std::span<const Message> ms, const cutLimits& lim) {
  std::unordered_map<std::string, std::string_view> results;
  size_t lastWithCalls = ms.size();  // none
  for (size_t i = 0; i < ms.size(); ++i) {
    if (ms[i].Role == provider::kRoleTool) results[ms[i].ToolCallID] = ms[i].Content;
    if (hasCalls(ms[i])) lastWithCalls = i;
  }

  std::string out;
  size_t i = 0;
  while (i < ms.size()) {
    const Message& m = ms[i];
    if (m.Role == provider::kRoleUser) {
      appendLine(out, "[user] ", m.Content);
      ++i;
      continue;
    }
    // Skips other roles, including tool results that do not follow a message with calls.
    if (!isAssistant(m)) {
      ++i;
      continue;
    }
    if (!m.Reasoning.empty()) appendLine(out, "[assistant thinking] ", Truncate(m.Reasoning, lim.reasoning, "…"));
    if (m.ToolCalls.empty()) {
      // A final answer is kept whole; only texts followed by more work are cut.
      bool intermediate = lastWithCalls < ms.size() && lastWithCalls > i;
      if (!m.Content.empty()) {
        appendLine(out, "[assistant] ", intermediate ? Truncate(m.Content, lim.text, "…") : m.Content);
      }
      ++i;
      continue;
    }
    if (!m.Content.empty()) appendLine(out, "[assistant] ", Truncate(m.Content, lim.text, "…"));
    out += "[actions]\n";
    // Consecutive call messages and their results share one actions block. Only the first
    // message's reasoning and text are printed; later ones add just their calls.
    for (; i < ms.size() && (hasCalls(ms[i]) || ms[i].Role == provider::kRoleTool); ++i) {
      for (const provider::ToolCall& c : ms[i].ToolCalls) {
        auto it = results.find(c.ID);
        // A call without a recorded result is rendered with an empty one.
        std::string_view result = it == results.end() ? std::string_view{} : it->second;
        out += "- ";
        out += c.Name;
        out += ' ';
        out += compact::CompactArgs(c.Arguments);
        out += " → ";
        out += compact::TruncateResult(result, lim.result);
        out += '\n';
      }
    }
    out += "[/actions]\n";
  }
  return out;
}

// The last n bytes of s, moved forward to a character boundary so the cut never leaves half a
// character at the start.
std::string keepTail(std::string s, int64_t n) {
  // A negative n means no limit. For 10 bytes and n = 4 the cut starts at 6, or later if that byte
  // is inside a character, so the result never exceeds n.
  if (n < 0 || s.size() <= static_cast<uint64_t>(n)) return s;
  size_t start = s.size() - static_cast<size_t>(n);
  while (start < s.size() && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) ++start;
  return s.substr(start);
}

struct sizes {
  int64_t words;
  int64_t output;
};

// A limit of 10240 gives a base of 2048, hence 1200 words (1536 capped) and 1024 output tokens.
// Small or non-positive limits use the base 1024: 768 words and 1024 tokens.
sizes sizesFor(int64_t contextLimit) {
  int64_t base = std::max<int64_t>(contextLimit - 8192, 1024);
  return {std::clamp<int64_t>(base * 3 / 4, 200, 1200), std::clamp<int64_t>(base / 2, 1024, 4096)};
}

std::string summaryPrompt(int64_t words) {
  std::string prompt(embedded::FindEmbedded("prompts/summary.md"));
  // Only the first placeholder is filled in; a prompt without one is used as it stands.
  if (size_t at = prompt.find("%d"); at != std::string::npos) prompt.replace(at, 2, std::to_string(words));
  return prompt;
}

class llmCondenser final : public Condenser {
 public:
  explicit llmCondenser(provider::Provider& p) : provider_(p) {}

  Result<std::vector<Message>> Condense(const Context& ctx, const std::vector<Message>& messages,
                                        const std::string& model, int64_t contextLimit) override {
    std::vector<size_t> users;
    for (size_t i = 0; i < messages.size(); ++i) {
      if (messages[i].Role == provider::kRoleUser) users.push_back(i);
    }
    // With fewer than three user messages nothing is condensed and no model request is made. With
    // users at 0, 4 and 9, d is 4: messages 0 to 3 are summarised and the rest kept.
    if (users.size() < 3) return messages;
    size_t d = users[users.size() - 2];

    std::string dialog =
        keepTail(renderDialog(std::span(messages).first(d), limitsFor(d)), contextLimit > 0 ? contextLimit * 3 : -1);
    sizes sz = sizesFor(contextLimit);

    provider::ChatParams params;
    params.Model = model;
    params.System = summaryPrompt(sz.words);
    params.Messages.push_back(provider::UserMessage(std::move(dialog)));
    params.MaxTokens = static_cast<int>(sz.output);
    params.EnableThinking = false;

    // The context is tagged so that this request is metered as service use.
    auto resp = provider_.Chat(metering::WithKind(ctx, metering::Kind::Service), params);
    if (!resp) return Fail(Wrap("condense LLM call", resp.error()));

    std::vector<Message> out;
    out.reserve(messages.size() - d + 1);
    out.push_back(provider::UserMessage(std::move(resp->Content)));
    out.insert(out.end(), messages.begin() + static_cast<std::ptrdiff_t>(d), messages.end());
    return out;
  }

 private:
  // Not owned: the provider must outlive the condenser.
  provider::Provider& provider_;
};

}  // namespace

std::unique_ptr<Condenser> NewLLMCondenser(provider::Provider& p) { return std::make_unique<llmCondenser>(p); }

}  // namespace orvex::condense
