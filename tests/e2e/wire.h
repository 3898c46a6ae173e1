// What the front end may receive on the event stream: every event name with its payload keys and
// their types, keys that must be left out when empty, and the nested records of plans and
// questions. WireProblems says what is wrong with one event (empty: nothing).
#pragma once

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/app_driver.h"

namespace orvex::e2e {

using nlohmann::json;

enum class Kind { Str, Bool, Int, Arr, Obj, ObjOrNull };

inline bool HasKind(const json& v, Kind k) {
  switch (k) {
    case Kind::Str:
      return v.is_string();
    case Kind::Bool:
      return v.is_boolean();
    case Kind::Int:
      return v.is_number_integer();
    case Kind::Arr:
      return v.is_array();
    case Kind::Obj:
      return v.is_object();
    case Kind::ObjOrNull:
      return v.is_object() || v.is_null();
  }
  return false;
}

// An optional key is left out when its value would be empty, false or zero.
inline bool IsEmptyValue(const json& v) {
  return (v.is_string() && v.get_ref<const std::string&>().empty()) || (v.is_boolean() && !v.get<bool>()) ||
         (v.is_array() && v.empty()) || (v.is_number() && v == 0);
}

struct Shape {
  std::vector<std::pair<std::string, Kind>> Required;
  std::vector<std::pair<std::string, Kind>> Optional;
};

inline Kind KindNamed(const std::string& name) {
  if (name == "string") return Kind::Str;
  if (name == "boolean") return Kind::Bool;
  if (name == "integer") return Kind::Int;
  if (name == "array") return Kind::Arr;
  if (name == "object") return Kind::Obj;
  if (name == "object|null") return Kind::ObjOrNull;
  throw std::runtime_error("wire schema: unknown type " + name);
}

// The shapes of the page's own schema (frontend/src/wire/events.json), the one the page's types are
// checked against: the stamps added to the keys of stamped events, "firstSeq" allowed on merged
// pieces.
inline const std::map<std::string, Shape>& Shapes() {
  static const std::map<std::string, Shape> shapes = [] {
    std::ifstream in(ORVEX_WIRE_SCHEMA);
    json schema = json::parse(in);
    std::map<std::string, Shape> out;
    auto add = [](const json& spec, const char* part, std::vector<std::pair<std::string, Kind>>& into) {
      auto it = spec.find(part);
      if (it == spec.end()) return;
      for (auto k = it->begin(); k != it->end(); ++k) into.emplace_back(k.key(), KindNamed(k->get<std::string>()));
    };
    const json& events = schema["events"];
    for (auto e = events.begin(); e != events.end(); ++e) {
      Shape shape;
      add(*e, "required", shape.Required);
      add(*e, "optional", shape.Optional);
      if (e->value("stamped", false)) {
        add(schema, "stamps", shape.Required);
        add(schema, "merged", shape.Optional);
      }
      out.emplace(e.key(), std::move(shape));
    }
    return out;
  }();
  return shapes;
}

// Problems of an object against required and optional keys: missing, mistyped, unexpected, or an
// optional key sent with an empty value.
inline std::vector<std::string> KeyProblems(const json& obj, const Shape& shape, const std::string& where) {
  std::vector<std::string> out;
  if (!obj.is_object()) return {where + ": not an object"};
  std::set<std::string> known;
  for (const auto& [key, kind] : shape.Required) {
    known.insert(key);
    auto it = obj.find(key);
    if (it == obj.end()) {
      out.push_back(where + ": missing \"" + key + "\"");
    } else if (!HasKind(*it, kind)) {
      out.push_back(where + ": \"" + key + "\" has the wrong type");
    }
  }
  for (const auto& [key, kind] : shape.Optional) {
    known.insert(key);
    auto it = obj.find(key);
    if (it == obj.end()) continue;
    if (!HasKind(*it, kind)) out.push_back(where + ": \"" + key + "\" has the wrong type");
    if (IsEmptyValue(*it)) out.push_back(where + ": \"" + key + "\" sent although empty");
  }
  for (const auto& [key, value] : obj.items()) {
    if (!known.count(key)) out.push_back(where + ": unexpected key \"" + key + "\"");
  }
  return out;
}

inline bool IsUUID4(const std::string& s) {
  static const std::regex re("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  return std::regex_match(s, re);
}

inline std::vector<std::string> WireProblems(const testing::AppEvent& e) {
  const json& p = e.Payload;
  if (e.Name == "mcp:connected") {
    if (!p.is_string() || p.get_ref<const std::string&>().empty()) return {"payload is not the server name"};
    return {};
  }
  auto shape = Shapes().find(e.Name);
  if (shape == Shapes().end()) return {"unknown event name"};
  auto out = KeyProblems(p, shape->second, "payload");
  if (!out.empty()) return out;
  // A title may come from a conversation no run of this process touched yet.
  const bool mayBeEmpty = e.Name == "chat:title" && p["messageId"] == "";
  if (p.contains("messageId") && !mayBeEmpty && !IsUUID4(p["messageId"].get<std::string>())) {
    out.push_back("messageId is not a random UUID");
  }
  if (e.Name == "chat:tool-call") {
    if (p["status"] != "running") out.push_back("status is not \"running\"");
    if (!std::regex_match(p["id"].get<std::string>(), std::regex("^tc-[1-9][0-9]*$"))) out.push_back("bad id");
  }
  if (e.Name == "chat:subagent") {
    static const std::set<std::string> kinds = {"delta", "reasoning", "tool_call", "tool_result"};
    if (!kinds.count(p["kind"].get<std::string>())) out.push_back("unknown kind");
  }
  if (e.Name == "chat:plan") {
    static const std::set<std::string> statuses = {"pending", "in_progress", "completed", "cancelled"};
    const Shape step{{{"id", Kind::Str}, {"description", Kind::Str}, {"status", Kind::Str}}, {}};
    for (const auto& s : p["steps"]) {
      auto more = KeyProblems(s, step, "step");
      out.insert(out.end(), more.begin(), more.end());
      if (more.empty() && !statuses.count(s["status"].get<std::string>())) out.push_back("step: unknown status");
    }
  }
  if (e.Name == "chat:ask") {
    const Shape question{{{"text", Kind::Str}}, {{"options", Kind::Arr}, {"multiple", Kind::Bool}}};
    for (const auto& q : p["questions"]) {
      auto more = KeyProblems(q, question, "question");
      out.insert(out.end(), more.begin(), more.end());
      if (more.empty() && q.contains("options")) {
        for (const auto& o : q["options"]) {
          if (!o.is_string()) out.push_back("question: an option is not a string");
        }
      }
    }
  }
  return out;
}

}  // namespace orvex::e2e
