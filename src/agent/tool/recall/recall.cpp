/*
 * Fetches the messages of one conversation block through an injected function and renders them as
 * plain text, long parts cut to a limit that depends on who wrote them. Execute decodes the block
 * number, asks blockMessages_ for the messages and passes them to detail::Transcript. Only when
 * none come back does it ask blockInfos_, to tell the model which numbers exist. Either function
 * may be empty; that is treated as having no blocks to offer.
 */
#include "agent/tool/recall/recall.h"

#include <fmt/format.h>

#include <algorithm>
#include <climits>

#include "core/json.h"
#include "core/text.h"

namespace orvex::tool::recall {
namespace {

constexpr std::string_view kDescription =
    "Retrieve full conversation history from a previous interaction block.\n"
    "\n"
    "Use this tool when the compact context in your message history is insufficient and you need the original "
    "details — full tool call arguments, complete tool results, or the exact reasoning from a prior interaction.\n"
    "\n"
    "The `[CONTEXT BLOCKS]` section in your system prompt lists available blocks with their summaries and "
    "approximate token sizes.\n"
    "\n"
    "Parameters:\n"
    "- `block_id` (required, integer): the block number from the `[CONTEXT BLOCKS]` list.\n"
    "\n"
    "Returns the full original messages from that block, including user queries, assistant responses, tool calls "
    "with arguments, and tool results (truncated to ~500 characters each).\n"
    "\n"
    "Do NOT call this tool if the compact context already contains the information you need. Do NOT guess or "
    "fabricate details about past interactions — verify via recall.\n";

constexpr std::string_view kParameters = R"j({"type":"object","properties":{)j"
    R"j("block_id":{"type":"integer","description":"Block number from [CONTEXT BLOCKS] to retrieve"}},)j"
    R"j("required":["block_id"]})j";

// These limits are compared with byte sizes, so text outside ASCII is cut after fewer characters
// than the number says.
constexpr size_t kTitleLimit = 80;
constexpr size_t kUserLimit = 300;
constexpr size_t kAssistantLimit = 500;
constexpr size_t kToolLimit = 500;
constexpr size_t kArgsLimit = 120;

// Absent and null read as block 0.
Result<int64_t> decodeBlockID(std::string_view arguments) {
  auto parsed = ParseJSON(arguments);
  if (!parsed) return Fail(parsed.error());
  const json& obj = *parsed;
  if (obj.is_null()) return 0;
  if (!obj.is_object()) return Fail(Error::Format("cannot unmarshal {} into an object of parameters", obj.type_name()));
  auto it = obj.find("block_id");
  if (it == obj.end() || it->is_null()) return 0;
  // This test has to come before is_number_integer, which is also true for unsigned values:
  // 9223372036854775808 would otherwise be converted to a negative block number.
  if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
    return Fail(Error::Format("number {} overflows field \"block_id\"", it->get<uint64_t>()));
  }
  // Negative numbers pass; whether such a block exists is left to blockMessages_.
  if (it->is_number_integer()) return it->get<int64_t>();
  // Whole floats such as 2.0 end here too, and the message quotes the number as written out by
  // dump.
  if (it->is_number_float()) {
    return Fail(Error::Format("cannot unmarshal number {} into field \"block_id\" of type int", it->dump()));
  }
  return Fail(Error::Format("cannot unmarshal {} into field \"block_id\" of type int", it->type_name()));
}

// Cut by bytes; the line count tells the model how much it is not seeing.
std::string shorten(std::string_view s, size_t limit) {
  if (s.size() <= limit) return std::string(s);
  // Line feeds plus one: "a\nb" has two lines, and a line feed at the end adds an empty last one.
  // The count covers the whole text, not just the part cut off.
  size_t lines = std::count(s.begin(), s.end(), '\n') + 1;
  return fmt::format("{}… ({} lines total)", CutBytes(s, limit), lines);
}

// Arguments that carry nothing become an empty string, so the transcript line shows just the
// tool's name. The comparison is literal: "{ }" with a space inside is shown as it stands.
std::string argsSummary(std::string_view raw) {
  std::string_view s = TrimSpace(raw);
  if (s.empty() || s == "{}" || s == "null") return "";
  if (s.size() > kArgsLimit) return std::string(CutBytes(s, kArgsLimit)) + "…";
  return std::string(s);
}

}  // namespace

// Goes through the messages twice: first for the title, taken from the first user message, then
// for the body in stored order. Without a user message the title is empty. Messages with a role
// other than user, assistant or tool are left out.
std::string detail::Transcript(int64_t id, const std::vector<provider::Message>& messages) {
  std::string title;
  for (const auto& m : messages) {
    if (m.Role != provider::kRoleUser) continue;
    title = m.Content.size() > kTitleLimit ? std::string(CutBytes(m.Content, kTitleLimit)) + "…" : m.Content;
    break;
  }
  std::string out = fmt::format("=== Block #{}: {} ===\n", id, Quote(title));
  for (const auto& m : messages) {
    if (m.Role == provider::kRoleUser) {
      out += "\n[user] " + shorten(m.Content, kUserLimit) + "\n";
    } else if (m.Role == provider::kRoleAssistant) {
      // A message's calls are printed before its text. When it made several calls, their lines
      // come first and the results follow in message order, since results are separate tool
      // messages; a result line does not name its tool.
      for (const auto& tc : m.ToolCalls) out += fmt::format("\n[tool:{}] {}\n", tc.Name, argsSummary(tc.Arguments));
      if (!m.Content.empty()) out += "\n[assistant] " + shorten(m.Content, kAssistantLimit) + "\n";
    } else if (m.Role == provider::kRoleTool) {
      out += "  result: " + shorten(m.Content, kToolLimit) + "\n";
    }
  }
  return out;
}

std::string Tool::Description() const { return std::string(kDescription); }
std::string Tool::Parameters() const { return std::string(kParameters); }

std::string Tool::FormatCall(std::string_view arguments) const {
  // Uses the same decoding as Execute, so a missing block_id is shown as block #0, the one that
  // will be looked up.
  auto id = decodeBlockID(arguments);
  return id ? fmt::format("recall block #{}", *id) : "recall";
}

orvex::Result<tool::Output> Tool::Execute(const Context&, std::string_view arguments) {
  auto id = decodeBlockID(arguments);
  if (!id) return tool::ErrorOutput("invalid parameters: " + id.error().Text());
  // No function and no such block take the same way on, to the error that lists what is available.
  if (blockMessages_) {
    if (auto messages = blockMessages_(*id)) return tool::Output{detail::Transcript(*id, *messages)};
  }
  std::vector<memory::BlockInfo> infos = blockInfos_ ? blockInfos_() : std::vector<memory::BlockInfo>{};
  if (infos.empty()) return tool::ErrorOutput("no blocks available");
  // The range comes from the count alone: three blocks print as 0..2. The empty list was answered
  // above, so the upper end is at least 0.
  return tool::ErrorOutput(
      fmt::format("block #{} not found (available: 0..{})", *id, static_cast<int64_t>(infos.size()) - 1));
}

}  // namespace orvex::tool::recall
