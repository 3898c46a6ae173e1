// Input schemas of MCP tools turned into JSON Schema that every model service accepts: unions
// resolved to their first non-null member, one type per node, objects with properties and arrays
// with items.
//
// Thread safety: a pure function.
#pragma once

#include <string>

#include "core/error.h"
#include "core/json.h"

namespace orvex::mcp {

// The normalised schema as compact JSON with object members sorted by key. A null schema gives
// {"properties":{},"type":"object"}; a schema that is not an object, or is nested too deeply to
// be sent, fails.
Result<std::string> NormalizeSchema(const json& schema);

}  // namespace orvex::mcp
