// The JSON entry points fed arbitrary bytes, and the nesting pre-scan checked against the parser:
// for every document nlohmann accepts, CheckJSONDepth passes at exactly the levels the parsed
// value has and fails one below.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"

using namespace orvex;

namespace {

// Arrays and objects inside one another, walked without recursion: the value may be deeper than
// the stack allows.
size_t nesting(const json& root) {
  size_t deepest = 0;
  std::vector<std::pair<const json*, size_t>> todo{{&root, 0}};
  while (!todo.empty()) {
    auto [j, above] = todo.back();
    todo.pop_back();
    if (!j->is_structured()) {
      deepest = std::max(deepest, above);
      continue;
    }
    deepest = std::max(deepest, above + 1);
    for (const auto& child : *j) todo.emplace_back(&child, above + 1);
  }
  return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  std::string_view data(reinterpret_cast<const char*>(bytes), size);

  auto parsed = ParseJSON(data);
  auto ordered = ParseOrderedJSON(data);
  if (bool(parsed) != bool(ordered) || bool(parsed) != ValidJSON(data)) std::abort();
  if (parsed) (void)DumpJSON(*parsed);
  (void)SplitJSONObject(data);
  (void)SplitJSONArray(data);

  // nlohmann parses without recursion, so the reference may be as deep as the input. It takes a
  // NUL byte for the end of the text; the scan reads on, stricter, so such inputs are left out.
  if (data.find('\0') != std::string_view::npos) return 0;
  if (!json::accept(data.begin(), data.end())) return 0;
  json reference = json::parse(data.begin(), data.end());
  size_t depth = nesting(reference);
  if (!CheckJSONDepth(data, depth)) std::abort();
  if (depth > 0 && CheckJSONDepth(data, depth - 1)) std::abort();
  if (bool(parsed) != (depth <= kMaxJSONDepth)) std::abort();
  return 0;
}
