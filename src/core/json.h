// JSON helpers over nlohmann/json. Every dump goes through DumpJSON so that text with invalid
// UTF-8 (a cut in the middle of a character, bytes from a tool) becomes U+FFFD instead of an
// exception. Parsing never throws either.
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

// True when text is one complete JSON value (surrounding white space allowed).
bool ValidJSON(std::string_view text);

// The members of a JSON object as (key, raw value text) pairs in document order, the values
// exactly as written, so that fragments can be kept byte for byte. Fails when text is not an
// object.
Result<std::vector<std::pair<std::string, std::string_view>>> SplitJSONObject(std::string_view text);

// The elements of a JSON array as raw value texts. Fails when text is not an array.
Result<std::vector<std::string_view>> SplitJSONArray(std::string_view text);

}  // namespace orvex
