/*
 * Parses a tool call's argument text once and copies the wanted keys into the caller's variables;
 * the type of each target pointer decides which JSON values are accepted. DecodeParams walks the
 * caller's list in order and hands each present, non-null value to Assign through std::visit. It
 * stops at the first error, so fields earlier in the list may already be written when it fails.
 */
#include "agent/tool/read/params.h"

#include "agent/tool/tool.h"
#include "core/json.h"

namespace orvex::tool {
namespace {

struct Assign {
  const char* key;
  const json& v;
  Error operator()(std::string* out) const {
    if (!v.is_string()) return FieldTypeError(key, v, "string");
    *out = v.get<std::string>();
    return {};
  }
  Error operator()(int64_t* out) const {
    if (v.is_number_integer()) {
      // A number above INT64_MAX is refused before the conversion below could turn it negative:
      // 9223372036854775808 gives the overflow error.
      if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
        return Error::Format("number {} overflows field \"{}\"", v.get<uint64_t>(), key);
      }
      *out = v.get<int64_t>();
      return {};
    }
    // Whole floats are refused as well: 3.0 is an error, not 3.
    if (v.is_number_float()) return Error::Format("cannot unmarshal number {} into field \"{}\" of type int", v.dump(), key);
    return FieldTypeError(key, v, "int");
  }
  Error operator()(bool* out) const {
    if (!v.is_boolean()) return FieldTypeError(key, v, "bool");
    *out = v.get<bool>();
    return {};
  }
  Error operator()(std::optional<bool>* out) const {
    if (!v.is_boolean()) return FieldTypeError(key, v, "bool");
    *out = v.get<bool>();
    return {};
  }
};

}  // namespace

Error DecodeParams(std::string_view arguments, std::initializer_list<std::pair<const char*, ParamField>> fields) {
  auto parsed = ParseJSON(arguments);
  if (!parsed) return parsed.error();
  const json& obj = *parsed;
  // A literal null succeeds like an empty object and changes no field.
  if (obj.is_null()) return {};
  if (!obj.is_object()) return Error::Format("cannot unmarshal {} into an object of parameters", obj.type_name());
  for (const auto& [key, field] : fields) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) continue;
    if (Error e = std::visit(Assign{key, *it}, field)) return e;
  }
  return {};
}

}  // namespace orvex::tool
