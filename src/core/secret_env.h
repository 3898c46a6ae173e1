// Secrets this process holds: the names of environment variables that carry model-service keys,
// and the values of the keys and of the browser token themselves.
//
// Programs the agent starts (commands, the search tool's grep, MCP servers, the URL opener) get
// this process's environment without the marked variables and without any variable whose value
// carries a secret value, so "printenv" cannot show a key. Outbound tool inputs (a URL, a search
// query, MCP arguments, a command line) are checked with ContainsSecretValue before they leave.
//
// Thread safety: every function may be called from any thread. The environment itself must not
// change while EnvironWithoutSecrets reads it (start-up sets it before other threads run).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvex {

// Adds name to the process-wide set of secret variables. Empty names are ignored.
void MarkSecretEnv(std::string_view name);

bool IsSecretEnv(std::string_view name);

// Adds a secret value (a model key, the browser token). Values shorter than kMinSecretValue bytes
// are ignored: they would match ordinary text and are no secret worth the name.
inline constexpr size_t kMinSecretValue = 8;
void MarkSecretValue(std::string_view value);

// True when text carries a marked value: as it is, in any letter case (host names are
// lower-cased on the way), percent-decoded (once or twice), in hexadecimal, or in base64 (either
// alphabet, at any alignment). Never logs or returns the value.
bool ContainsSecretValue(std::string_view text);

// text with every marked value, as it is, replaced by "[redacted]".
std::string RedactSecretValues(std::string_view text);

// This process's environment as NAME=value entries, in its order, without the marked variables
// and without entries whose value carries a marked value. Names in keep stay even when marked
// (an MCP server whose configuration names the variable it needs).
std::vector<std::string> EnvironWithoutSecrets(const std::vector<std::string>& keep = {});

}  // namespace orvex
