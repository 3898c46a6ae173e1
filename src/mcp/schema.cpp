/*
 * Rewrites a copy of a tool's input schema in place and returns it as text. NormalizeSchema checks
 * the depth first, then normalizeNode works from the root down: at each node it merges unions,
 * settles on one type, and descends into properties or items according to that type.
 */
#include "mcp/schema.h"

#include <array>
#include <utility>
#include <vector>

#include "core/text.h"

namespace orvex::mcp {
namespace {

// Deeper schemas are refused rather than walked: the walk and the encoder recurse.
constexpr size_t kMaxDepth = 128;

// Uses its own stack instead of recursion, so a very deep input cannot exhaust the call stack
// here. The root counts as depth 1 and scalars do not count: 128 nested containers pass, a 129th
// is refused.
bool tooDeep(const json& root) {
  std::vector<std::pair<const json*, size_t>> stack{{&root, 1}};
  while (!stack.empty()) {
    auto [node, depth] = stack.back();
    stack.pop_back();
    if (!node->is_structured()) continue;
    if (depth > kMaxDepth) return true;
    for (const auto& child : *node) stack.emplace_back(&child, depth + 1);
  }
  return false;
}

void resolveUnions(json& node) {
  for (const char* kw : {"oneOf", "anyOf", "allOf"}) {
    auto it = node.find(kw);
    if (it == node.end() || !it->is_array() || it->empty()) continue;
    json chosen;
    for (const auto& el : *it) {
      if (!el.is_object()) continue;
      auto t = el.find("type");
      if (t != el.end() && t->is_string() && t->get<std::string>() == "null") continue;
      // A copy, because erasing the keyword below destroys the array that el lives in.
      chosen = el;
      break;
    }
    node.erase(kw);
    if (chosen.is_object()) {
      // Members of the chosen branch overwrite the node's own. If only null branches were found,
      // nothing is merged and a node without a type later becomes a string.
      for (auto& [k, v] : chosen.items()) node[k] = v;
    }
  }
}

// Preference order beats list order: ["null", "integer", "string"] gives "string". With no
// preferred name the first non-null one is used, and an empty list gives "string".
std::string pickType(const json& list) {
  static constexpr std::array<const char*, 6> kPreferred = {"object", "array", "string", "integer", "number", "boolean"};
  std::vector<std::string> names;
  for (const auto& el : list) {
    if (!el.is_string()) continue;
    std::string n(TrimSpace(el.get<std::string>()));
    if (n.empty() || n == "null") continue;
    names.push_back(std::move(n));
  }
  for (const char* p : kPreferred) {
    for (const auto& n : names) {
      if (n == p) return n;
    }
  }
  return names.empty() ? "string" : names.front();
}

void normalizeNode(json& node) {
  // Must come before the type is read, since the merged branch may supply or replace it.
  resolveUnions(node);
  auto t = node.find("type");
  if (t != node.end() && t->is_string() && !TrimSpace(t->get<std::string>()).empty()) {
    // kept as it is
  } else if (t != node.end() && t->is_array()) {
    node["type"] = pickType(*t);
  } else {
    node["type"] = "string";
  }
  const json& type = node["type"];
  if (type == "object") {
    auto props = node.find("properties");
    if (props == node.end() || !props->is_object()) {
      node["properties"] = json::object();
      return;
    }
    for (auto& [name, prop] : props->items()) {
      if (prop.is_object()) {
        normalizeNode(prop);
      } else {
        prop = json{{"type", "string"}};
      }
    }
  } else if (type == "array") {
    auto items = node.find("items");
    if (items != node.end() && items->is_object()) {
      normalizeNode(*items);
    } else {
      node["items"] = json{{"type", "string"}};
    }
  }
}

}  // namespace

Result<std::string> NormalizeSchema(const json& schema) {
  if (schema.is_null()) return std::string(R"({"properties":{},"type":"object"})");
  if (!schema.is_object()) return Fail(Error::New("input schema is not an object"));
  if (tooDeep(schema)) return Fail(Error::New("input schema is nested too deeply"));
  json root = schema;
  // Set before the walk, which would otherwise turn an untyped root into a string. A union at the
  // root can still replace it.
  if (!root.contains("type")) root["type"] = "object";
  normalizeNode(root);
  // Reached when the root's type is not "object", as the walk adds properties only to objects.
  if (!root.contains("properties")) root["properties"] = json::object();
  return DumpJSON(root);
}

}  // namespace orvex::mcp
