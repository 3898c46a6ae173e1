// The GigaChat stream decoding per chunk, and the per-request cost of resolving a model
// selection through the provider pool (a cached client).
#include <benchmark/benchmark.h>

#include <string>

#include "engine/providers/pool.h"
#include "provider/sber/stream.h"

namespace {

// Raw literals keep a backslash and n as two characters, so the blank line that ends each event is
// appended from an ordinary literal.
std::string streamBody(int chunks) {
  std::string body;
  for (int i = 0; i < chunks; ++i) {
    body += R"(data: {"choices":[{"delta":{"role":"assistant","content":"a piece of the answer, about forty bytes "},"index":0}],"created":1700000000,"model":"GigaChat-2-Max","object":"chat.completion"})";
    body += "\n\n";
  }
  // The closing event carries a function call, a finish reason and the usage totals, so one pass
  // covers more than plain text pieces.
  body += R"(data: {"choices":[{"delta":{"function_call":{"name":"read","arguments":{"path":"src/main.cpp}"}}},"finish_reason":"function_call","index":0}],"usage":{"prompt_tokens":100,"completion_tokens":50,"total_tokens":150}})";
  body += "\n\ndata: [DONE]\n\n";
  return body;
}

void BM_ParseGigaChatStream(benchmark::State& state) {
  const std::string body = streamBody(static_cast<int>(state.range(0)));
  size_t pieces = 0;
  for (auto _ : state) {
    auto r = orvex::sber::parseSSEStream(body, [&](const orvex::provider::ChatDelta&) { ++pieces; });
    benchmark::DoNotOptimize(r);
  }
  // Counts the text chunks alone: 10000 per pass, without the closing function-call event.
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_ParseGigaChatStream)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_ResolveSelection(benchmark::State& state) {
  orvex::registry::ProviderConfigs cfgs;
  // A reference into cfgs, so the entry has to be filled before the pool is built from cfgs below.
  auto& zai = cfgs["zai"];
  zai.Endpoint = "http://127.0.0.1:9/v1";
  zai.APIKey = "k";
  zai.Enabled = true;
  for (int i = 0; i < 50; ++i) zai.Models["model-" + std::to_string(i)].Enabled = true;
  zai.Models["GLM-4.6"].Enabled = true;
  // Built outside the loop, so construction isn't timed and all iterations resolve against the
  // same pool of 51 enabled models.
  orvex::providers::Pool pool(cfgs);
  for (auto _ : state) {
    auto r = pool.ResolveSelection("zai:GLM-4.6");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ResolveSelection);

}  // namespace
