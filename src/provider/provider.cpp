/*
 * Gives the provider errors their texts and converts messages and token counts to and from JSON.
 * Messages are written by hand as text and read back by splitting objects and arrays into raw
 * pieces, so that tool arguments can stay raw JSON in both directions. Message reading is strict
 * about types but ignores unknown members, and the first error ends it; reading usage never fails
 * and puts 0 for a count it cannot use.
 */
#include "provider/provider.h"

#include <cmath>
#include <cstdint>

#include <fmt/format.h>

#include "core/text.h"

namespace orvex::provider {

std::string APIError::Text() const {
  if (!Message.empty()) return Message;
  return fmt::format("Ошибка API (HTTP {})", StatusCode);
}

std::string RetriableError::Text() const {
  if (!Message.empty()) return Message;
  return fmt::format("Ошибка API {} (повтор)", StatusCode);
}

std::string ContextOverflowError::Text() const {
  return fmt::format("context overflow: {} input tokens, context limit {}, available {}", InputTokens, MaxContext,
                     MaxContext - InputTokens);
}

namespace {

// Uses the JSON encoder so that quotes, backslashes and control characters are escaped; every
// string written by hand below has to go through it.
std::string quote(std::string_view s) { return DumpJSON(json(std::string(s))); }

// Arguments are raw JSON and go in as written. Text that is not JSON would make the whole
// document unreadable, so it is kept as a JSON string instead; nothing becomes null.
std::string rawArguments(std::string_view args) {
  // Blank text has to become some value, or the member would read "arguments":} and break the
  // document. It comes back from readToolCall as the text "null", not as an empty string.
  if (TrimSpace(args).empty()) return "null";
  if (ValidJSON(args)) return std::string(args);
  return quote(args);
}

// Role and content are written even when empty, the other members only when they hold something.
// Members keep this fixed order, so equal messages give equal text.
void appendMessage(std::string& out, const Message& m) {
  out += "{\"role\":";
  out += quote(m.Role);
  out += ",\"content\":";
  out += quote(m.Content);
  if (!m.Reasoning.empty()) {
    out += ",\"reasoning\":";
    out += quote(m.Reasoning);
  }
  if (!m.ToolCalls.empty()) {
    out += ",\"tool_calls\":[";
    for (size_t i = 0; i < m.ToolCalls.size(); ++i) {
      const ToolCall& tc = m.ToolCalls[i];
      if (i > 0) out += ',';
      out += "{\"id\":";
      out += quote(tc.ID);
      out += ",\"name\":";
      out += quote(tc.Name);
      out += ",\"arguments\":";
      out += rawArguments(tc.Arguments);
      out += '}';
    }
    out += ']';
  }
  if (!m.ToolCallID.empty()) {
    out += ",\"tool_call_id\":";
    out += quote(m.ToolCallID);
  }
  out += '}';
}

// A string member; null reads as empty, any other type is an error.
Result<std::string> readString(std::string_view key, std::string_view raw) {
  auto v = ParseJSON(raw);
  if (!v) return Fail(v.error());
  if (v->is_null()) return std::string();
  if (!v->is_string()) return Fail(Error::Format("field {}: expected a string", Quote(key)));
  return v->get<std::string>();
}

Result<ToolCall> readToolCall(std::string_view raw) {
  auto members = SplitJSONObject(raw);
  if (!members) return Fail(Wrap("tool call", members.error()));
  ToolCall tc;
  for (const auto& [k, v] : *members) {
    if (k == "arguments") {
      // Kept as raw JSON and not decoded, to match rawArguments. Text that was not JSON, such as
      // abc, was written as "abc" and so comes back with its quotes.
      tc.Arguments = std::string(v);
      continue;
    }
    std::string* dst = k == "id" ? &tc.ID : k == "name" ? &tc.Name : nullptr;
    // Unknown members are skipped before their value is looked at, so an extra member of any type
    // does no harm.
    if (!dst) continue;
    auto s = readString(k, v);
    if (!s) return Fail(s.error());
    *dst = std::move(*s);
  }
  return tc;
}

}  // namespace

std::string MarshalMessage(const Message& m) {
  std::string out;
  appendMessage(out, m);
  return out;
}

std::string MarshalMessages(const std::vector<Message>& ms) {
  std::string out = "[";
  for (size_t i = 0; i < ms.size(); ++i) {
    if (i > 0) out += ',';
    appendMessage(out, ms[i]);
  }
  out += ']';
  return out;
}

Result<Message> UnmarshalMessage(std::string_view text) {
  auto members = SplitJSONObject(text);
  if (!members) return Fail(Wrap("message", members.error()));
  Message m;
  for (const auto& [k, v] : *members) {
    if (k == "tool_calls") {
      // Null means the same as an absent list; without this test it would go to the array
      // splitter, though it is not an array.
      if (TrimSpace(v) == "null") continue;
      auto items = SplitJSONArray(v);
      if (!items) return Fail(Wrap("tool_calls", items.error()));
      for (std::string_view item : *items) {
        auto tc = readToolCall(item);
        if (!tc) return Fail(tc.error());
        m.ToolCalls.push_back(std::move(*tc));
      }
      continue;
    }
    std::string* dst = k == "role"           ? &m.Role
                       : k == "content"      ? &m.Content
                       : k == "reasoning"    ? &m.Reasoning
                       : k == "tool_call_id" ? &m.ToolCallID
                                             : nullptr;
    // As in readToolCall, only known members are checked for type, so text with added members can
    // still be read.
    if (!dst) continue;
    auto s = readString(k, v);
    if (!s) return Fail(s.error());
    *dst = std::move(*s);
  }
  return m;
}

Result<std::vector<Message>> UnmarshalMessages(std::string_view text) {
  std::vector<Message> out;
  // Null reads as an empty conversation, not as an error.
  if (TrimSpace(text) == "null") return out;
  auto items = SplitJSONArray(text);
  if (!items) return Fail(Wrap("messages", items.error()));
  for (std::string_view item : *items) {
    auto m = UnmarshalMessage(item);
    // One bad message fails the whole list; the messages read before it are not returned.
    if (!m) return Fail(m.error());
    out.push_back(std::move(*m));
  }
  return out;
}

json UsageToJSON(const Usage& u) {
  return json{{"total_tokens", u.TotalTokens}, {"prompt_tokens", u.PromptTokens}, {"completion_tokens", u.CompletionTokens}};
}

// Anything but an object gives zero counts, and each count is read on its own, so one bad member
// does not affect the others.
Usage UsageFromJSON(const json& j) {
  Usage u;
  if (!j.is_object()) return u;
  auto num = [&](const char* key) -> int64_t {
    auto it = j.find(key);
    if (it == j.end() || !it->is_number()) return 0;
    if (it->is_number_float()) {
      // Converting a double outside the int64 range is undefined; such a count is nonsense anyway.
      double d = it->get<double>();
      // The bound 9.0e18 lies just under the int64 limit of about 9.22e18, so the cast is defined.
      // The fraction is cut off: 12.7 becomes 12.
      return std::isfinite(d) && std::fabs(d) < 9.0e18 ? static_cast<int64_t>(d) : 0;
    }
    // An unsigned value above INT64_MAX would turn negative when read as int64_t, so it counts as
    // 0.
    if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return 0;
    return it->get<int64_t>();
  };
  u.TotalTokens = num("total_tokens");
  u.PromptTokens = num("prompt_tokens");
  u.CompletionTokens = num("completion_tokens");
  return u;
}

}  // namespace orvex::provider
