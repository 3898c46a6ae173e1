/*
 * Turns the text of mcp.json into a map of server entries. LoadConfig reads the file and passes
 * its text to ParseConfig, which parses it with parseDocument and decodes each entry with
 * decodeServer. The first error ends the whole load, so a caller gets the full list or none of it.
 * Validate is not called on this path: an entry with neither command nor url still loads, and
 * whoever uses it has to call Validate.
 */
#include "mcp/config.h"

#include <algorithm>
#include <cctype>
#include <cstdint>

#include "core/json.h"
#include "core/text.h"
#include "fs/fs.h"

namespace orvex::mcp {
namespace {

// The file holds keys and tokens, so errors name members and positions, never what is written
// there. The parser's own messages quote the text around a fault, hence this wording of ours.
Result<json> parseDocument(std::string_view text) {
  // Runs before the parser builds anything, so text nested too deep ends here with its own error.
  if (auto deep = CheckJSONDepth(text); !deep) return Fail(deep.error());
  // With exceptions off, a failure gives only a discarded value and no position; the text is
  // parsed again below to find it. Valid files are parsed once.
  json j = json::parse(text.begin(), text.end(), nullptr, false);
  if (!j.is_discarded()) return j;
  size_t offset = 0;  // of the byte where parsing stopped
  try {
    json again = json::parse(text.begin(), text.end());
    (void)again;
    return Fail(Error::New("invalid JSON"));
  } catch (const json::parse_error& e) {
    // The parser counts bytes from 1 and uses 0 for no position, so byte 5 becomes offset 4. The
    // clamp keeps the offset within the text when the fault is its end.
    offset = std::min<size_t>(e.byte == 0 ? 0 : e.byte - 1, text.size());
  } catch (const json::exception&) {
    return Fail(Error::New("invalid JSON"));
  }
  std::string_view before = text.substr(0, offset);
  size_t line = 1 + static_cast<size_t>(std::count(before.begin(), before.end(), '\n'));
  size_t lineStart = before.rfind('\n');
  size_t column = offset - (lineStart == std::string_view::npos ? 0 : lineStart + 1) + 1;
  return Fail(Error::Format("invalid JSON at line {}, column {}", line, column));
}

// Header and variable names are shown in errors; a member name that is not one (a whole
// "Authorization: Bearer ..." line written as a name) may be a value and is not.
bool showableName(std::string_view k) {
  if (k.empty() || k.size() > 128) return false;
  for (unsigned char c : k) {
    // The colon and the space are not in the set, which is what turns a whole header line away.
    if (!std::isalnum(c) && std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// Null gives an empty string, the same as an absent member, so later code cannot tell the two
// apart.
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
    if (!v.is_string()) {
      // Neither message includes the value; this one leaves out the name too.
      if (!showableName(k)) return Fail(Error::New(where + ": a member with an invalid name has a value that is not a string"));
      return Fail(Error::New(where + "." + k + ": expected a string"));
    }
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
  // The list is built before the loop starts, so all five members are decoded in this order and
  // the first failure among them is reported. A half-filled c is dropped with it.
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

// A URL outweighs Type: "stdio" with a URL still gives "streamable-http", and an unknown Type
// without a URL gives "stdio".
std::string ServerConfig::TransportType() const {
  if (Type == "streamable-http" || !URL.empty()) return "streamable-http";
  return "stdio";
}

Result<void> ServerConfig::Validate(const std::string& name) const {
  std::string t = TransportType();
  if (t == "stdio" && Command.empty()) return Fail(Error::New("mcp server " + Quote(name) + ": stdio requires command"));
  // Reached only when Type asks for HTTP, since without a URL nothing else selects it.
  if (t == "streamable-http" && URL.empty()) {
    return Fail(Error::New("mcp server " + Quote(name) + ": streamable-http requires url"));
  }
  return Ok();
}

Result<Config> ParseConfig(std::string_view text) {
  auto parsed = parseDocument(text);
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
  auto text = fs::ReadRegularFile(path, SIZE_MAX);
  if (!text) {
    // Only a missing file counts as empty; other read failures are errors, so an unreadable list
    // is not mistaken for none.
    if (fs::IsNotExist(text.error())) return Config{};
    return fail(text.error());
  }
  auto cfg = ParseConfig(*text);
  if (!cfg) return fail(Wrap("parse " + path, cfg.error()));
  return cfg;
}

}  // namespace orvex::mcp
