// JSON helpers over nlohmann/json. Every dump goes through DumpJSON so that text with invalid
// UTF-8 (a cut in the middle of a character, bytes from a tool) becomes U+FFFD instead of an
// exception. Parsing never throws either.
//
// Every text that becomes JSON goes through ParseJSON, ParseOrderedJSON, ValidJSON or the
// Split functions, and each refuses a document nested deeper than kMaxJSONDepth before the
// parser sees it: nlohmann parses without recursion, but copying, comparing, dumping and our
// own walks over a value recurse once per level, so a value 100,000 levels deep from a model,
// a server or a file would overflow the stack.
//
// Thread safety: plain functions, callable from any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace orvex {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// Compact when indent < 0; otherwise one line per element, indent copies of indentChar a level.
std::string DumpJSON(const json& j, int indent = -1, char indentChar = ' ');
std::string DumpJSON(const ordered_json& j, int indent = -1, char indentChar = ' ');

// As DumpJSON, with <, > and & written as \u003c, \u003e and \u0026, for JSON that ends up
// inside HTML or script text.
std::string DumpJSONHTMLSafe(const json& j, int indent = -1);
std::string DumpJSONHTMLSafe(const ordered_json& j, int indent = -1);

// Arrays and objects inside one another; 512 is far beyond anything real (a tool schema or a
// conversation snapshot stays under 20) and far below what the stack allows.
inline constexpr size_t kMaxJSONDepth = 512;

// The error of a document nested deeper than the limit: "JSON nested deeper than 512 levels".
struct JSONTooDeep {
  size_t MaxDepth = kMaxJSONDepth;
  std::string Text() const;
};

// Fails with JSONTooDeep when brackets outside strings nest deeper than maxDepth ("[]" is one
// level). One pass over the bytes, no allocation; it judges nesting only, so text that passes
// may still be invalid JSON.
Result<void> CheckJSONDepth(std::string_view text, size_t maxDepth = kMaxJSONDepth);

Result<json> ParseJSON(std::string_view text);

// Reads j[key] into out when the key is present and not null, leaving out alone otherwise. A value
// of the wrong type throws nlohmann's type_error, as get_to does: for decoders that turn the
// exception into their own error.
template <class T>
void GetOptionalMember(const json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  it->get_to(out);
}
Result<ordered_json> ParseOrderedJSON(std::string_view text);

// True when text is one complete JSON value (surrounding white space allowed) within the depth
// limit.
bool ValidJSON(std::string_view text);

// The members of a JSON object as (key, raw value text) pairs in document order, the values
// exactly as written, so that fragments can be kept byte for byte. Fails when text is not an
// object (or is nested too deep).
Result<std::vector<std::pair<std::string, std::string_view>>> SplitJSONObject(std::string_view text);

// The elements of a JSON array as raw value texts. Fails when text is not an array.
Result<std::vector<std::string_view>> SplitJSONArray(std::string_view text);

}  // namespace orvex
