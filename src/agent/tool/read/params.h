// Decoding a tool call's arguments into typed fields, shared by the built-in tools.
//
// Unknown keys are ignored; missing keys and nulls leave a field as it was; a value of the
// wrong type is an error. Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "core/error.h"

namespace orvex::tool {

using ParamField = std::variant<std::string*, int64_t*, bool*, std::optional<bool>*>;

// Fills the fields from the JSON object text; a "no error" Error on success. The error's text
// is what follows "invalid parameters: ".
Error DecodeParams(std::string_view arguments, std::initializer_list<std::pair<const char*, ParamField>> fields);

}  // namespace orvex::tool
