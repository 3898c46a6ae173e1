// Decoding a tool call's arguments, shared by every tool: one decoder for typed fields.
//
// Unknown keys are ignored; missing keys and nulls leave a field as it was; a value of the
// wrong type is an error worded as a strict decoder words it ("cannot unmarshal number into
// field \"path\" of type string"). Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace orvex::tool {

using Field = std::variant<std::string*, int64_t*, bool*, std::optional<bool>*, std::vector<std::string>*>;
using Fields = std::initializer_list<std::pair<const char*, Field>>;

// Fills the fields, in the order given, from a decoded JSON object; the first wrong type ends it.
// An empty Error means success.
Error DecodeFields(const json& obj, Fields fields);

// The same from the raw arguments text; null decodes as an empty object. The error's text is
// what follows "invalid parameters: ".
Error DecodeParams(std::string_view arguments, Fields fields);

// The arguments decoded as a JSON object; nullopt when they are not one.
std::optional<json> DecodeArguments(std::string_view arguments);

// The value under key as a non-empty JSON string; nullopt when absent, not a string, or empty.
std::optional<std::string> ExtractStringParam(const json& arguments, const std::string& key);

// "cannot unmarshal <json type> into field \"<key>\" of type <want>".
Error FieldTypeError(const char* key, const json& value, const char* want);

}  // namespace orvex::tool
