// Parsing of plan lines written by a model. Internal to workmem; exposed for tests and fuzzing.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvex::workmem::detail {

struct ParsedLine {
  std::string ID;
  std::string Description;  // after tool-prefix stripping
};

// One trimmed line in the form "Step <id>: <description>" or "<1-3 digits>. <description>" /
// "<1-3 digits>) <description>"; nullopt when it is neither or the id or description is empty.
std::optional<ParsedLine> parsePlanLine(std::string_view line);

// "read(path=x) — Read the entry point" gives "Read the entry point"; a subagent call alone gives
// its task="..." text; anything else is returned unchanged.
std::string stripToolPrefix(std::string_view description);

}  // namespace orvex::workmem::detail
