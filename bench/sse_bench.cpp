// The stream parser alone: SSE lines -> chunks -> think filter -> assembled answer.
#include <benchmark/benchmark.h>

#include <string>

#include "provider/openai/stream.h"

namespace {

// With thinkTags, every tenth chunk is a tag, opening and closing in turn: 0 opens, 10 closes, 20
// opens. For 10000 chunks the last tag, at 9990, closes, so the blocks balance.
std::string makeBody(int chunks, bool thinkTags) {
  std::string body;
  for (int i = 0; i < chunks; ++i) {
    std::string content = thinkTags && i % 10 == 0 ? (i % 20 == 0 ? "<think>" : "</think>") : "token ";
    // The content is spliced in without JSON escaping, which works because none of the three
    // possible texts holds a quote, backslash or control character.
    body += R"(data: {"id":"chatcmpl-1","object":"chat.completion.chunk","created":1700000000,"model":"m","choices":[{"index":0,"delta":{"content":")" +
            content + R"("},"finish_reason":null}]})" + "\n\n";
  }
  body += "data: [DONE]\n\n";
  return body;
}

void BM_ParseSSE(benchmark::State& state) {
  std::string body = makeBody(static_cast<int>(state.range(0)), state.range(1) != 0);
  size_t pieces = 0;
  // Made once, so building the std::function isn't part of the timed loop.
  orvex::provider::StreamCallback cb = [&](const orvex::provider::ChatDelta&) { ++pieces; };
  for (auto _ : state) {
    auto r = orvex::openai::ParseSSEBody(body, cb);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ParseSSE)->Args({10000, 0})->Args({10000, 1})->ArgNames({"chunks", "think"});

}  // namespace
