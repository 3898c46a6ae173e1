// The two judgements exec makes of a command line before it runs: whether it matches a dangerous
// pattern (then the call must say confirmed: true), and whether it certainly only reads (then it
// runs without asking). Internal to the exec tool; its tests and fuzz target reach them here.
// Stateless, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvex::tool::exec::detail {

// The reason of the first dangerous pattern the command line matches; "" when none does.
std::string CheckDangerous(std::string_view command);

// True when the line certainly only reads: plain words (quotes and escapes allowed) forming
// commands joined by ";", "&&", "||" or "|", each a read-only program used only with options
// that neither write, run programs nor reach the network (git only in its reading and listing
// forms); redirections only to /dev/null or between descriptors; no expansion, substitution,
// subshell, group, line break or glob that could turn into an option; and no dangerous pattern.
// Anything it cannot read with confidence is not safe. Never throws.
bool IsSafeCommand(std::string_view command);

struct LineWord {
  std::string Text;   // after quote removal
  bool Glob = false;  // holds an unquoted *, ? or [
};

// The words of each simple command of a line, as IsSafeCommand reads them; nullopt when the line
// holds anything its lexer does not accept (such a line is never safe).
std::optional<std::vector<std::vector<LineWord>>> SplitCommands(std::string_view command);

}  // namespace orvex::tool::exec::detail
