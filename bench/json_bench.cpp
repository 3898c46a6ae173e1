// The cost of the nesting check every JSON text passes before it is parsed, next to the parse
// itself: a conversation snapshot of ordinary messages, text full of escapes, and the worst cases
// the scan must stay linear on (a string of backslashes, brackets to the limit).
#include <benchmark/benchmark.h>

#include <string>

#include "core/json.h"

namespace {

using orvex::json;

// A snapshot-like document of about n bytes: messages with quoted text, escapes, code and brackets.
std::string snapshot(size_t n) {
  json messages = json::array();
  std::string text = "Here is the fix: `if (a[i] == \"}\") { return {}; }`\n\tline with \\ backslash and \"quotes\".\n";
  while (orvex::DumpJSON(messages).size() < n) {
    messages.push_back({{"role", "assistant"},
                        {"content", text + text},
                        {"tool_calls", json::array({{{"name", "read"}, {"arguments", R"({"path":"src/a.cpp"})"}}})}});
  }
  return orvex::DumpJSON(json{{"messages", messages}, {"plan", {{"steps", json::array({"one", "two"})}}}});
}

const std::string& document(int which, size_t n) {
  static std::string docs[3];
  std::string& d = docs[which];
  if (!d.empty()) return d;
  switch (which) {
    case 0:
      d = snapshot(n);
      break;
    case 1:
      d = "[\"" + std::string(n, '\\') + "\"]";
      break;  // an even run: one long string
    default:  // groups 511 deep inside one array: the whole text at the limit
      d = "[";
      while (d.size() < n) d += std::string(511, '[') + std::string(511, ']') + ",";
      d += "0]";
  }
  return d;
}

void BM_CheckJSONDepth(benchmark::State& state) {
  const std::string& doc = document(static_cast<int>(state.range(0)), size_t{4} << 20);
  for (auto _ : state) benchmark::DoNotOptimize(orvex::CheckJSONDepth(doc));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_CheckJSONDepth)->Arg(0)->Arg(1)->Arg(2)->ArgName("doc")->Unit(benchmark::kMicrosecond);

void BM_ParseJSON(benchmark::State& state) {
  const std::string& doc = document(0, size_t{4} << 20);
  for (auto _ : state) benchmark::DoNotOptimize(orvex::ParseJSON(doc));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_ParseJSON)->Unit(benchmark::kMillisecond);

}  // namespace
