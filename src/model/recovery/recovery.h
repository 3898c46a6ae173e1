// Tool calls that a model wrote into its answer text instead of the protocol's tool-call fields.
//
// Each recogniser looks for one textual shape of a call, turns every well-formed occurrence into
// a ToolCall and cuts it out of the text:
//
//   ChannelToolCalls       <|channel|>commentary to=NAME ... <|message|>{...}
//   FunctionCallToolCalls  NAME({...})
//   NameLineToolCalls      a line holding only an allowed tool name, then a line starting {...}
//   FlexibleToolCalls      JSON objects, or arrays of them, with a "name", "func_name", "tool" or
//                          "function" key, anywhere in the text
//
// Calls are numbered from 0 in the order found; a call's ID is "recovered_<name>_<number>" and
// its Arguments the JSON text exactly as written. With at least one call the remaining text is
// the input without the calls' spans, trimmed of white space; with none it is the input as given.
// Text that only looks like a call (unbalanced braces, broken JSON, invalid UTF-8) stays in the
// remaining text. Every recogniser runs in time linear in the text.
//
// Thread safety: pure functions, callable from any thread at once.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "provider/provider.h"

namespace orvex::recovery {

// The names of the tools a model may call.
using ToolNames = std::set<std::string, std::less<>>;

struct Recovered {
  std::vector<provider::ToolCall> Calls;
  std::string Text;  // the remaining text
  bool operator==(const Recovered&) const = default;
};

Recovered ChannelToolCalls(std::string_view text);
Recovered FunctionCallToolCalls(std::string_view text);
// Only this recogniser checks names: a name line counts only when it is one of allowed.
Recovered NameLineToolCalls(std::string_view text, const ToolNames& allowed);
Recovered FlexibleToolCalls(std::string_view text);

// The result of the first recogniser above that finds a call, tried in the order listed; when
// none does, no calls and the text unchanged. Results are never combined.
Recovered FirstToolCalls(std::string_view text, const ToolNames& allowed);

// text[start] is "{" (or "["): the position just behind its matching "}" (or "]"), counting only
// braces outside JSON strings; nothing when the text ends first.
std::optional<size_t> findMatchingBrace(std::string_view text, size_t start);
std::optional<size_t> findMatchingBracket(std::string_view text, size_t start);

}  // namespace orvex::recovery
