/*
 * Translates between the shared chat types and the JSON that GigaChat takes and returns. Outgoing,
 * BuildChatRequest assembles the body from toAPIMessages and toAPIFunctions; incoming,
 * fromAPIResponse reads a whole answer and parseSberAPIError a failed one. Both directions pass
 * call arguments through normalizeArgsObject, so malformed arguments become an empty object
 * instead of an error. syntheticCallID derives a call's id from its name, and toAPIMessages maps
 * ids back to names when the history is sent again. The functions keep no state between calls.
 */
#include "provider/sber/convert.h"

#include <openssl/rand.h>

#include <map>

#include "core/text.h"
#include "provider/httpapi/httpapi.h"

namespace orvex::sber {

namespace {

const char* const kEmptySchema = R"({"type":"object","properties":{}})";

ordered_json toOrdered(std::string_view compactJSON) {
  auto j = ParseOrderedJSON(compactJSON);
  return j ? std::move(*j) : ordered_json::object();
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string stopReason(std::string r) { return r == "function_call" ? "tool_calls" : r; }

}  // namespace

// Looks for parts of the key in any letter case, so "file_path" and "WorkDir" count, and so does
// "direction"; "cwd" has to be the whole key.
bool isPathLikeKey(std::string_view key) {
  std::string k = lower(TrimSpace(key));
  if (k.empty()) return false;
  return k.find("path") != std::string::npos || k.find("dir") != std::string::npos || k == "cwd";
}

std::string trimDanglingClosers(std::string_view text) {
  std::string_view t = TrimSpace(text);
  // Counts over the current t, so each removed closer changes the next comparison. "/tmp/a]}"
  // loses "}" and then "]", while "data[1]" stays whole because its brackets balance.
  auto count = [&](char c) { return std::count(t.begin(), t.end(), c); };
  while (!t.empty()) {
    char last = t.back();
    char open = last == ']' ? '[' : last == '}' ? '{' : 0;
    if (open == 0 || count(last) <= count(open)) break;
    t = TrimSpace(t.substr(0, t.size() - 1));
  }
  return std::string(t);
}

void sanitizePathLikeFields(json& value) {
  if (value.is_object()) {
    for (auto& [key, member] : value.items()) {
      if (member.is_string() && isPathLikeKey(key)) {
        member = trimDanglingClosers(member.get_ref<const std::string&>());
      } else {
        sanitizePathLikeFields(member);
      }
    }
  } else if (value.is_array()) {
    for (auto& element : value) {
      // Strings directly in an array have no key of their own and stay as they are, even under a
      // path-like key such as "paths".
      if (!element.is_string()) sanitizePathLikeFields(element);
    }
  }
}

// Unwraps one layer of quoting at most: the JSON string "{\"path\":\"a]\"}" gives {"path":"a"},
// while [1] and cut-off JSON give {}.
std::string normalizeArgsObject(std::string_view raw) {
  std::string_view t = TrimSpace(raw);
  if (t.empty() || t == "null") return "{}";
  // Declared outside the block below because t becomes a view into it and is still read
  // afterwards.
  std::string unwrapped;
  if (t.front() == '"') {
    if (auto s = ParseJSON(t); s && s->is_string()) {
      unwrapped = std::string(TrimSpace(s->get_ref<const std::string&>()));
      t = unwrapped;
    }
  }
  if (t.empty() || t.front() != '{') return "{}";
  auto obj = ParseJSON(t);
  if (!obj || !obj->is_object()) return "{}";
  sanitizePathLikeFields(*obj);
  return DumpJSON(*obj);
}

std::string normalizeFunctionResultContent(std::string_view text) {
  std::string_view t = TrimSpace(text);
  if (t.empty()) return R"({"result":""})";
  if (auto j = ParseJSON(t)) {
    if (j->is_object()) return DumpJSON(*j);
    return DumpJSON(json{{"result", std::move(*j)}});
  }
  // Plain text goes in untrimmed; only the JSON test used the trimmed view. A result of 42 thus
  // becomes {"result":42}, and done becomes {"result":"done"}.
  return DumpJSON(json{{"result", std::string(text)}});
}

// The content of a string piece is not checked as JSON, because it may be a mere fragment such as
// {"a": that makes sense only once joined to the pieces after it.
std::optional<std::string> decodeArgumentsPart(std::string_view raw) {
  std::string_view t = TrimSpace(raw);
  if (t.empty()) return std::nullopt;
  if (t.front() == '"') {
    auto s = ParseJSON(t);
    if (!s || !s->is_string()) return std::nullopt;
    return s->get<std::string>();
  }
  if (!ValidJSON(t)) return std::nullopt;
  return std::string(t);
}

// Depends on the name alone: "Read File" gives "call_read_file" each time, so two calls to one
// function share an id.
std::string syntheticCallID(std::string_view name) {
  if (name.empty()) return "call_sber";
  std::string id = "call_" + lower(name);
  for (size_t i = 5; i < id.size(); ++i) {
    if (id[i] == ' ' || id[i] == '\t' || id[i] == '\n' || id[i] == '\r' || id[i] == '\v' || id[i] == '\f') id[i] = '_';
  }
  return id;
}

std::string requestID() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) return "orvex-request-id";
  // Keeps the low random bits and sets the version and variant bits of a version-4 UUID: 0xab in
  // byte 6 becomes 0x4b, and 0xff in byte 8 becomes 0xbf.
  b[6] = static_cast<unsigned char>(0x40 | (b[6] & 0x0f));
  b[8] = static_cast<unsigned char>(0x80 | (b[8] & 0x3f));
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(hex[b[i] >> 4]);
    out.push_back(hex[b[i] & 0x0f]);
  }
  return out;
}

ordered_json toAPIFunctions(const std::vector<provider::ToolDefinition>& tools) {
  ordered_json out = ordered_json::array();
  for (const auto& t : tools) {
    ordered_json f{{"name", t.Name}};
    if (!t.Description.empty()) f["description"] = t.Description;
    // Blank and unparsable schemas both end in kEmptySchema; one that parses keeps its key order.
    auto schema = TrimSpace(t.Parameters).empty() ? tl::unexpected<Error>(Error::New("empty"))
                                                  : ParseOrderedJSON(t.Parameters);
    f["parameters"] = schema ? std::move(*schema) : toOrdered(kEmptySchema);
    out.push_back(std::move(f));
  }
  return out;
}

ordered_json toAPIMessages(const std::string& system, const std::vector<provider::Message>& messages) {
  ordered_json out = ordered_json::array();
  if (!system.empty()) out.push_back(ordered_json{{"role", "system"}, {"content", system}});
  std::map<std::string, std::string> callNames;  // tool-call id -> tool name
  // The function_call last sent, while only its results have followed it: a result whose id is
  // unknown (lost, or dropped with its assistant message) most likely answers that call.
  std::string pendingCall;
  for (const auto& m : messages) {
    ordered_json am{{"role", m.Role}, {"content", m.Content}};
    if (m.Role == provider::kRoleTool) {
      am["role"] = "function";
      // The service pairs a result with its call by name, so a result always carries one.
      std::string name = kUnknownFunctionName;
      if (auto it = callNames.find(m.ToolCallID); it != callNames.end() && !it->second.empty()) {
        name = it->second;
      } else if (!pendingCall.empty()) {
        name = pendingCall;
      }
      am["name"] = std::move(name);
      am["content"] = normalizeFunctionResultContent(m.Content);
    } else if (m.Role == provider::kRoleAssistant && !m.ToolCalls.empty()) {
      // The service takes one call per message; the results of the others still name their tool.
      const auto& first = m.ToolCalls.front();
      am["function_call"] = ordered_json{{"name", first.Name}, {"arguments", toOrdered(normalizeArgsObject(first.Arguments))}};
      // Every call's id is recorded, not just that of the call sent. With calls 1 (read) and 2
      // (grep) only read goes out, yet the result for 2 is still named grep.
      for (const auto& tc : m.ToolCalls) {
        if (!tc.ID.empty()) callNames[tc.ID] = tc.Name;
      }
      pendingCall = first.Name;
    } else {
      // Any other message ends the run of results, so a later result with an unknown id gets
      // kUnknownFunctionName rather than the name of an old call.
      pendingCall.clear();
    }
    out.push_back(std::move(am));
  }
  return out;
}

ordered_json BuildChatRequest(const provider::ChatParams& p, bool stream) {
  ordered_json body;
  body["model"] = p.Model;
  body["messages"] = toAPIMessages(p.System, p.Messages);
  if (!p.Tools.empty()) {
    body["functions"] = toAPIFunctions(p.Tools);
    body["function_call"] = "auto";
  }
  if (stream) body["stream"] = true;
  // Zero or a negative limit counts as not set and leaves the field out, as an unset temperature
  // or top_p does. The other sampling and thinking parameters are not read here.
  if (p.MaxTokens > 0) body["max_tokens"] = p.MaxTokens;
  if (p.Temperature) body["temperature"] = *p.Temperature;
  if (p.TopP) body["top_p"] = *p.TopP;
  return body;
}

Result<provider::ChatResponse> fromAPIResponse(const json& response) {
  auto bad = [](const char* what) { return Fail(Wrap("unmarshal response", Error::New(what))); };
  if (!response.is_object()) return bad("expected an object");
  provider::ChatResponse r;
  if (auto u = httpapi::ReadUsage(response)) r.Usage = *u;
  auto choices = response.find("choices");
  if (choices != response.end() && !choices->is_null() && !choices->is_array()) return bad("choices is not an array");
  if (choices == response.end() || !choices->is_array() || choices->empty()) {
    return Fail(Error::New("empty choices in response"));
  }
  const json& choice = (*choices)[0];
  if (!choice.is_object()) return bad("choice is not an object");
  if (!httpapi::ReadString(choice, "finish_reason", r.StopReason)) return bad("finish_reason is not a string");
  r.StopReason = stopReason(std::move(r.StopReason));
  auto msg = choice.find("message");
  if (msg == choice.end() || msg->is_null()) return r;
  if (!msg->is_object()) return bad("message is not an object");
  if (!httpapi::ReadString(*msg, "content", r.Content)) return bad("content is not a string");
  auto fc = msg->find("function_call");
  if (fc == msg->end() || fc->is_null()) return r;
  if (!fc->is_object()) return bad("function_call is not an object");
  std::string name;
  if (!httpapi::ReadString(*fc, "name", name)) return bad("function_call name is not a string");
  if (TrimSpace(name).empty()) return r;
  std::string args;
  // Dumping a string keeps its quotes, which normalizeArgsObject then unwraps, so arguments sent
  // as an object or as a string end up alike; absent ones become {}.
  if (auto a = fc->find("arguments"); a != fc->end()) args = DumpJSON(*a);
  r.ToolCalls.push_back(provider::ToolCall{syntheticCallID(name), name, normalizeArgsObject(args)});
  return r;
}

Error parseSberAPIError(int status, std::string_view body) {
  auto j = ParseJSON(body);
  std::string message;
  bool decoded = j && j->is_object();
  if (decoded) {
    auto st = j->find("status");
    // The status in the body is only checked for its type; the status argument decides the kind of
    // error and the code it carries.
    if (st != j->end() && !st->is_null() && !st->is_number_integer()) decoded = false;
    if (decoded && !httpapi::ReadString(*j, "message", message)) decoded = false;
  }
  if (!decoded || TrimSpace(message).empty()) return httpapi::ParseAPIError(status, body);
  if (status == 429 || status == 503) return Error::Of(provider::RetriableError{status, message});
  return Error::Of(provider::APIError{status, "", message, std::string(body)});
}

}  // namespace orvex::sber
