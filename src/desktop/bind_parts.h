// Inside the application library: the argument readers the bound operations share, and the
// functions that bind each group of operations (called by Bind).
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "desktop/app.h"
#include "desktop/bridge.h"
#include "shell/bindings.h"

namespace orvex::desktop::bindparts {

using nlohmann::json;

// Argument kinds beyond the plain ones, named only in bind's list; the bound function receives a
// std::string for either.
struct Optional {};  // a string that may be left out or null ("" then)
struct JSONText {};  // JSON as text (the documented form) or as the value itself, passed on as text

template <class T>
struct ArgReader;
template <>
struct ArgReader<std::string> {
  static constexpr const char* kind = "a string";
  static std::optional<std::string> read(const json* v) {
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
  }
};
template <>
struct ArgReader<Optional> {
  static constexpr const char* kind = "a string";
  static std::optional<std::string> read(const json* v) {
    if (v == nullptr || v->is_null()) return std::string();
    return ArgReader<std::string>::read(v);
  }
};
template <>
struct ArgReader<JSONText> {
  static constexpr const char* kind = "a string";
  static std::optional<std::string> read(const json* v) {
    if (v != nullptr && (v->is_object() || v->is_array())) return v->dump();
    return ArgReader<std::string>::read(v);
  }
};
template <>
struct ArgReader<int64_t> {
  static constexpr const char* kind = "an integer";
  static std::optional<int64_t> read(const json* v) {
    if (v == nullptr || !v->is_number_integer()) return std::nullopt;
    return v->get<int64_t>();
  }
};
template <>
struct ArgReader<bool> {
  static constexpr const char* kind = "true or false";
  static std::optional<bool> read(const json* v) {
    if (v == nullptr || !v->is_boolean()) return std::nullopt;
    return v->get<bool>();
  }
};

template <class R>
Result<json> replyOf(R&& r) {
  using T = std::decay_t<R>;
  if constexpr (std::is_same_v<T, Result<void>>) {
    if (!r) return Fail(bridge::WithCode(r.error()));
    return json(nullptr);
  } else if constexpr (requires {
                         r.has_value();
                         r.error();
                       }) {
    if (!r) return Fail(bridge::WithCode(r.error()));
    return json(std::move(*r));
  } else {
    return json(std::forward<R>(r));
  }
}

template <class... A, class F, size_t... I>
Result<json> invokeBound(const F& f, const json& args, std::index_sequence<I...>) {
  [[maybe_unused]] auto at = [&args](size_t i) -> const json* { return i < args.size() ? &args[i] : nullptr; };
  std::tuple<decltype(ArgReader<A>::read(nullptr))...> read{ArgReader<A>::read(at(I))...};
  Error bad;
  ((bad = bad || std::get<I>(read) ? bad : Error::Format("argument {}: expected {}", I + 1, ArgReader<A>::kind)), ...);
  if (bad) return Fail(bad);
  using R = std::invoke_result_t<const F&, decltype(*std::get<I>(read))...>;
  if constexpr (std::is_void_v<R>) {
    f(*std::get<I>(read)...);
    return json(nullptr);
  } else {
    return replyOf(f(*std::get<I>(read)...));
  }
}

// Binds name to f, called with the positional arguments read as A... (std::string, Optional,
// JSONText, int64_t, bool; the first that does not fit fails the call, named by its position).
// f may return nothing (null), a value, a Result or a Result<void>; an error carries the code the
// page translates (bridge::WithCode).
template <class... A, class F>
void bind(shell::Bindings& b, std::string name, F f) {
  b.Add(std::move(name), [f = std::move(f)](const json& args) -> Result<json> {
    return invokeBound<A...>(f, args, std::index_sequence_for<A...>{});
  });
}

template <class T>
json listOrNull(const std::vector<T>& v) {
  if (v.empty()) return nullptr;
  return v;
}

void bindMessages(App& app, shell::Bindings& b);       // messages and the run
void bindConversations(App& app, shell::Bindings& b);  // conversation operations
void bindSettings(App& app, shell::Bindings& b);  // providers, models, settings, MCP
void bindDebug(App& app, shell::Bindings& b);     // debug views and export

}  // namespace orvex::desktop::bindparts
