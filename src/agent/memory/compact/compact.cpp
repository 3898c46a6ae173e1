/*
 * Folds a block's intermediate steps into one message while its user messages and last plain
 * answer are copied unchanged. A first pass maps call ids to results and the answer is located; a
 * second pass then sorts each message into the kept output or the list of entries. The maps hold
 * views into the input, so it must stay unchanged until the function returns.
 */
#include "agent/memory/compact/compact.h"

#include <algorithm>
#include <fmt/format.h>
#include <set>
#include <unordered_map>
#include <utility>

#include "core/text.h"

namespace orvex::compact {

namespace {

using provider::Message;

constexpr std::string_view kSubagentTool = "subagent";

// Index of the last assistant message without tool calls, or -1.
ptrdiff_t finalAnswerIndex(const std::vector<Message>& messages) {
  // The index is signed so that the countdown can pass 0 and end the loop.
  for (ptrdiff_t i = static_cast<ptrdiff_t>(messages.size()) - 1; i >= 0; --i) {
    const Message& m = messages[i];
    if (m.Role == provider::kRoleAssistant && m.ToolCalls.empty()) return i;
  }
  return -1;
}

std::string callEntry(const provider::ToolCall& tc, const std::unordered_map<std::string_view, std::string_view>& results) {
  std::string entry = tc.Name;
  std::string args = CompactArgs(tc.Arguments);
  if (!args.empty()) {
    entry += ' ';
    entry += args;
  }
  std::string_view result;
  if (auto it = results.find(tc.ID); it != results.end()) result = it->second;
  size_t limit = tc.Name == kSubagentTool ? kSubagentResultLimit : kResultLimit;
  std::string cut = TruncateResult(result, limit);
  if (!cut.empty()) {
    entry += " -- ";
    entry += cut;
  }
  return entry;
}

}  // namespace

std::string CompactArgs(std::string_view raw) {
  std::string_view s = TrimSpace(raw);
  if (s.empty() || s == "{}" || s == "null") return {};
  return std::string(CutBytesAtRune(s, kArgsLimit));
}

std::string TruncateResult(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // The count covers the whole text, not the part kept: a result over the limit with 9 line feeds
  // ends in "… (10 lines)".
  size_t lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  return fmt::format("{}… ({} lines)", CutBytesAtRune(text, limit), lines);
}

std::vector<Message> Messages(const std::vector<Message>& messages) {
  std::vector<Message> out;
  if (messages.empty()) return out;

  // A later result for the same call id replaces an earlier one.
  std::unordered_map<std::string_view, std::string_view> results;
  for (const Message& m : messages) {
    if (m.Role == provider::kRoleTool) results[m.ToolCallID] = m.Content;
  }
  const ptrdiff_t answer = finalAnswerIndex(messages);

  std::vector<std::string> entries;
  std::set<std::pair<std::string_view, std::string_view>> listed;
  for (ptrdiff_t i = 0; i < static_cast<ptrdiff_t>(messages.size()); ++i) {
    const Message& m = messages[i];
    if (m.Role == provider::kRoleUser || i == answer) {
      out.push_back(m);
      continue;
    }
    // Tool messages give no entry of their own, since their text enters through the results map;
    // messages of other roles are left out.
    if (m.Role != provider::kRoleAssistant) continue;
    if (!m.Content.empty()) entries.push_back("[assistant] " + m.Content);
    for (const provider::ToolCall& tc : m.ToolCalls) {
      // Calls with the same name and identical raw arguments are listed once, with the result
      // found for the first call's id.
      if (!listed.emplace(tc.Name, tc.Arguments).second) continue;
      entries.push_back(callEntry(tc, results));
    }
  }
  if (entries.empty()) return out;

  Message folded;
  folded.Role = provider::kRoleUser;
  folded.Content = "<prior_tool_use>\n";
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) folded.Content += '\n';
    folded.Content += entries[i];
  }
  folded.Content += "\n</prior_tool_use>";
  // Before the result's last message: the answer, or a user message that came after it.
  auto at = answer >= 0 ? out.end() - 1 : out.end();
  // An answer index of 0 or more means the loop has pushed that message, so out is not empty and
  // end() - 1 is valid.
  out.insert(at, std::move(folded));
  return out;
}

}  // namespace orvex::compact
