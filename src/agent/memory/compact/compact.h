// Compaction of a closed conversation block: the user's requests and the final answer stay as
// they are, and everything in between (intermediate assistant texts, tool calls and their results)
// is folded into one "user" message with one line per item, long results cut.
//
// Thread safety: pure functions over their arguments; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "provider/provider.h"

namespace orvex::compact {

// Byte limits of a tool result inside the folded message.
inline constexpr size_t kResultLimit = 200;
inline constexpr size_t kSubagentResultLimit = 8000;
// Byte limit of a call's arguments inside the folded message.
inline constexpr size_t kArgsLimit = 80;

// The compacted copy of a block's messages. Typically: request, folded message, final answer;
// without a final answer the folded message comes last. An empty input gives an empty result.
std::vector<provider::Message> Messages(const std::vector<provider::Message>& messages);

// Raw JSON arguments as text for one folded entry: trimmed; empty for "", "{}" and "null"; at most
// the first 80 bytes (backed up to a character boundary), no ellipsis.
std::string CompactArgs(std::string_view raw);

// Empty for empty text; text unchanged when it is at most limit bytes; otherwise its first limit
// bytes (backed up to a character boundary), "…" and " (N lines)" with the whole text's line count.
std::string TruncateResult(std::string_view text, size_t limit);

}  // namespace orvex::compact
