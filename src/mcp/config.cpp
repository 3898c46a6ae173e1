#include "mcp/config.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core/json.h"
#include "core/text.h"

namespace orvex::mcp {
namespace {

Result<std::string> decodeString(const json& j, const std::string& where) {
  if (j.is_null()) return std::string();
  if (!j.is_string()) return Fail(Error::New(where + ": expected a string"));
  return j.get<std::string>();
}

Result<std::map<std::string, std::string>> decodeMap(const json& j, const std::string& where) {
  std::map<std::string, std::string> out;
  if (j.is_null()) return out;
  if (!j.is_object()) return Fail(Error::New(where + ": expected an object of strings"));
  for (const auto& [k, v] : j.items()) {
    if (!v.is_string()) return Fail(Error::New(where + "." + k + ": expected a string"));
    out[k] = v.get<std::string>();
  }
  return out;
}

Result<ServerConfig> decodeServer(const json& j, const std::string& where) {
  if (!j.is_object()) return Fail(Error::New(where + ": expected an object"));
  ServerConfig c;
  auto str = [&](const char* key, std::string& into) -> Result<void> {
    auto it = j.find(key);
    if (it == j.end()) return Ok();
    auto v = decodeString(*it, where + "." + key);
    if (!v) return Fail(v.error());
    into = std::move(*v);
    return Ok();
  };
  auto map = [&](const char* key, std::map<std::string, std::string>& into) -> Result<void> {
    auto it = j.find(key);
    if (it == j.end()) return Ok();
    auto v = decodeMap(*it, where + "." + key);
    if (!v) return Fail(v.error());
    into = std::move(*v);
    return Ok();
  };
  for (auto r : {str("type", c.Type), str("command", c.Command), str("url", c.URL), map("env", c.Env),
                 map("headers", c.Headers)}) {
    if (!r) return Fail(r.error());
  }
  if (auto it = j.find("args"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return Fail(Error::New(where + ".args: expected an array of strings"));
    for (const auto& a : *it) {
      if (!a.is_string()) return Fail(Error::New(where + ".args: expected an array of strings"));
      c.Args.push_back(a.get<std::string>());
    }
  }
  return c;
}

}  // namespace

std::string ServerConfig::TransportType() const {
  if (Type == "streamable-http" || !URL.empty()) return "streamable-http";
  return "stdio";
}

Result<void> ServerConfig::Validate(const std::string& name) const {
  std::string t = TransportType();
  if (t == "stdio" && Command.empty()) return Fail(Error::New("mcp server " + Quote(name) + ": stdio requires command"));
  if (t == "streamable-http" && URL.empty()) {
    return Fail(Error::New("mcp server " + Quote(name) + ": streamable-http requires url"));
  }
  return Ok();
}

Result<Config> ParseConfig(std::string_view text) {
  auto parsed = ParseJSON(text);
  if (!parsed) return Fail(parsed.error());
  if (!parsed->is_object()) return Fail(Error::New("expected a JSON object"));
  Config cfg;
  auto servers = parsed->find("mcpServers");
  if (servers == parsed->end() || servers->is_null()) return cfg;
  if (!servers->is_object()) return Fail(Error::New("mcpServers: expected an object"));
  for (const auto& [name, entry] : servers->items()) {
    auto sc = decodeServer(entry, "mcpServers." + name);
    if (!sc) return Fail(sc.error());
    cfg.MCPServers[name] = std::move(*sc);
  }
  return cfg;
}

Result<Config> LoadConfig(const std::string& home) {
  std::string path = home + "/.orvex/mcp.json";
  auto fail = [](Error e) { return Fail(Wrap("global mcp config", e)); };
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (errno == ENOENT) return Config{};
    return fail(Error::New("open " + path + ": " + std::strerror(errno ? errno : EIO)));
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return fail(Error::New("read " + path + ": " + std::strerror(errno ? errno : EIO)));
  auto cfg = ParseConfig(ss.str());
  if (!cfg) return fail(Wrap("parse " + path, cfg.error()));
  return cfg;
}

}  // namespace orvex::mcp
