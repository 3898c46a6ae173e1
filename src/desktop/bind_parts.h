// Inside the application library: the argument readers the bound operations share, and the
// functions that bind each group of operations (called by Bind).
#pragma once
#include <cstddef>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "desktop/app.h"
#include "shell/bindings.h"

namespace orvex::desktop::bindparts {

using nlohmann::json;

inline Result<std::string> stringArg(const json& args, size_t i) {
  if (i >= args.size() || !args[i].is_string())
    return tl::unexpected(Error::Format("argument {}: expected a string", i + 1));
  return args[i].get<std::string>();
}

// An argument that may be left out (or null): "" then.
inline Result<std::string> optionalStringArg(const json& args, size_t i) {
  if (i >= args.size() || args[i].is_null()) return std::string();
  return stringArg(args, i);
}

inline Result<int64_t> intArg(const json& args, size_t i) {
  if (i >= args.size() || !args[i].is_number_integer()) {
    return tl::unexpected(Error::Format("argument {}: expected an integer", i + 1));
  }
  return args[i].get<int64_t>();
}

inline Result<bool> boolArg(const json& args, size_t i) {
  if (i >= args.size() || !args[i].is_boolean())
    return tl::unexpected(Error::Format("argument {}: expected true or false", i + 1));
  return args[i].get<bool>();
}

// A patch or other JSON input may come as JSON text (the documented form) or as the value itself.
inline Result<std::string> jsonTextArg(const json& args, size_t i) {
  if (i < args.size() && (args[i].is_object() || args[i].is_array())) return args[i].dump();
  return stringArg(args, i);
}

template <class T>
json listOrNull(const std::vector<T>& v) {
  if (v.empty()) return nullptr;
  return v;
}

inline Result<json> done(const Result<void>& r) {
  if (!r) return tl::unexpected(r.error());
  return json(nullptr);
}

void bindMessages(App& app, shell::Bindings& b);       // messages and the run
void bindConversations(App& app, shell::Bindings& b);  // conversation operations
void bindSettings(App& app, shell::Bindings& b);  // providers, models, settings, MCP
void bindDebug(App& app, shell::Bindings& b);     // debug views and export

}  // namespace orvex::desktop::bindparts
