// The MCP server list, ~/.orvex/mcp.json: {"mcpServers": {"name": {...}}}.
//
// Thread safety: plain values.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace orvex::mcp {

struct ServerConfig {
  // "stdio" or "streamable-http"; see TransportType.
  std::string Type;
  std::string Command;
  std::vector<std::string> Args;
  std::map<std::string, std::string> Env;
  std::string URL;
  std::map<std::string, std::string> Headers;

  // "streamable-http" when Type says so or URL is set; otherwise "stdio".
  std::string TransportType() const;
  // "mcp server \"NAME\": stdio requires command" / "mcp server \"NAME\": streamable-http requires url".
  Result<void> Validate(const std::string& name) const;
};

struct Config {
  std::map<std::string, ServerConfig> MCPServers;
};

// Reads home/.orvex/mcp.json; a missing file is an empty configuration. Errors read
// "global mcp config: ...".
Result<Config> LoadConfig(const std::string& home);

// Decodes the file's text; errors name the offending member ("mcpServers.x.args: ...") or the
// line and column of a syntax error, and never quote the file, which holds tokens.
Result<Config> ParseConfig(std::string_view text);

}  // namespace orvex::mcp
