// Recover over long answers: prose alone, prose with calls of each textual shape, and text full
// of openers that never close (the case that would make brace matching quadratic). The cost must
// grow linearly with the text; the Complexity fit reports it.
#include <benchmark/benchmark.h>

#include <string>

#include "model/model.h"

namespace {

constexpr const char* kSentences[] = {
    "The loader reads the configuration (when there is one) and falls back to defaults. ",
    "Each request carries a \"model\" field and an optional list of tools [see below]. ",
    "In the handler, `if (x) { return y; }` keeps the early exit short. ",
    "Paths such as src/main.go or C:\\work\\app stay as written.\n",
    "A map like {a: 1} is not JSON, and neither is print(x) a call.\n\n",
};

enum Shape { kProse, kChannel, kFunctionCall, kNameLine, kFlexible, kUnclosed };

std::string call(Shape shape, int i) {
  std::string args = "{\"path\": \"src/file" + std::to_string(i) + ".go\", \"limit\": 200}";
  switch (shape) {
    case kChannel: return "<|channel|>commentary to=read <|constrain|>json<|message|>" + args + "\n";
    case kFunctionCall: return "read(" + args + ")\n";
    case kNameLine: return "\nread\n" + args + "\n";
    case kFlexible: return "```json\n{\"name\": \"read\", \"arguments\": " + args + "}\n```\n";
    case kUnclosed: return "read({\"name\": [{\"tool\": \"x\", ";
    default: return "";
  }
}

// bytes of text, with a call of the shape every 2 KB.
std::string answer(Shape shape, size_t bytes) {
  std::string out;
  size_t next = 0;
  for (int i = 0; out.size() < bytes; ++i) {
    if (shape != kProse && out.size() >= next) {
      out += call(shape, i);
      next += 2048;
    }
    out += kSentences[i % 5];
  }
  return out;
}

void recover(benchmark::State& state, Shape shape) {
  std::string text = answer(shape, static_cast<size_t>(state.range(0)));
  orvex::model::Model model = orvex::model::FallbackModel("local");
  orvex::recovery::ToolNames tools = {"read", "search", "exec"};
  size_t calls = 0;
  for (auto _ : state) {
    auto r = model.Recover(text, tools);
    calls = r.Calls.size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["calls"] = static_cast<double>(calls);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.SetComplexityN(static_cast<int64_t>(text.size()));
}

// One family per shape, so that each gets its own complexity fit.
const bool registered = [] {
  const std::pair<const char*, Shape> shapes[] = {{"prose", kProse},          {"channel", kChannel},
                                                  {"function_call", kFunctionCall}, {"name_line", kNameLine},
                                                  {"flexible", kFlexible},    {"unclosed", kUnclosed}};
  for (auto [name, shape] : shapes) {
    benchmark::RegisterBenchmark((std::string("BM_Recover/") + name).c_str(), recover, shape)
        ->RangeMultiplier(2)
        ->Range(25 << 10, 200 << 10)
        ->Complexity(benchmark::oN);
  }
  return true;
}();

}  // namespace
