/*
 * Reads a tool call's JSON arguments into typed variables. DecodeParams parses the text and passes
 * the object to DecodeFields, which visits each listed key with Assign, where the type of the
 * target pointer selects the check and conversion. DecodeArguments and ExtractStringParam serve
 * callers that want the raw object or a single string, and report failure as an empty optional
 * instead of an error.
 */
#include "agent/tool/args.h"

namespace orvex::tool {
namespace {

// Each overload checks the value before it writes, so a rejected value leaves its target
// untouched.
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
      // 9223372036854775808 is one above INT64_MAX and would turn negative in the conversion, so
      // it is refused.
      if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
        return Error::Format("number {} overflows field \"{}\"", v.get<uint64_t>(), key);
      }
      *out = v.get<int64_t>();
      return {};
    }
    // Even 3.0 is refused, as the parser stores it as a float.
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
  Error operator()(std::vector<std::string>* out) const {
    if (!v.is_array()) return FieldTypeError(key, v, "[]string");
    // Collected aside, so a wrong item in the middle does not leave a half-filled list.
    std::vector<std::string> items;
    for (const json& item : v) {
      if (!item.is_string()) return FieldTypeError(key, item, "string");
      items.push_back(item.get<std::string>());
    }
    *out = std::move(items);
    return {};
  }
};

}  // namespace

// Stops at the first error; fields handled before it stay written. Missing and null keys keep the
// value the caller set beforehand.
Error DecodeFields(const json& obj, Fields fields) {
  for (const auto& [key, field] : fields) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) continue;
    if (Error e = std::visit(Assign{key, *it}, field)) return e;
  }
  return {};
}

Error DecodeParams(std::string_view arguments, Fields fields) {
  auto parsed = ParseJSON(arguments);
  if (!parsed) return parsed.error();
  const json& obj = *parsed;
  if (obj.is_null()) return {};
  if (!obj.is_object()) return Error::Format("cannot unmarshal {} into an object of parameters", obj.type_name());
  return DecodeFields(obj, fields);
}

std::optional<json> DecodeArguments(std::string_view arguments) {
  auto j = ParseJSON(arguments);
  if (!j || !j->is_object()) return std::nullopt;
  return std::move(*j);
}

std::optional<std::string> ExtractStringParam(const json& arguments, const std::string& key) {
  if (!arguments.is_object()) return std::nullopt;
  auto it = arguments.find(key);
  if (it == arguments.end() || !it->is_string()) return std::nullopt;
  std::string v = it->get<std::string>();
  // An empty string counts as absent.
  if (v.empty()) return std::nullopt;
  return v;
}

Error FieldTypeError(const char* key, const json& value, const char* want) {
  return Error::Format("cannot unmarshal {} into field \"{}\" of type {}", value.type_name(), key, want);
}

}  // namespace orvex::tool
