// The MCP client: a tool call's round trip over stdio, many calls in flight on one session,
// cancelling a call the server never answers, and the line framing alone.
#include <benchmark/benchmark.h>

#include <thread>
#include <vector>

#include "mcp/client.h"
#include "mcp/jsonrpc.h"

using namespace orvex;
using namespace orvex::mcp;

namespace {

std::shared_ptr<Session> connectFake() {
  auto t = NewStdioTransport(StdioOptions{"bench", ORVEX_MCP_FAKE_SERVER, {}, {}});
  if (!t) return nullptr;
  auto s = Session::Connect(Context::Background(), std::move(*t));
  return s ? *s : nullptr;
}

void BM_StdioCall(benchmark::State& state) {
  auto s = connectFake();
  if (!s) return state.SkipWithError("connect failed");
  json args = {{"text", "hello"}};
  for (auto _ : state) {
    auto r = s->CallTool(Context::Background(), "echo", args);
    if (!r) return state.SkipWithError(r.error().Text().c_str());
  }
}
BENCHMARK(BM_StdioCall)->UseRealTime();

// state.range(0) threads each making 10 calls at once on one session.
void BM_StdioConcurrentCalls(benchmark::State& state) {
  auto s = connectFake();
  if (!s) return state.SkipWithError("connect failed");
  json args = {{"text", "hello"}};
  for (auto _ : state) {
    std::vector<std::jthread> threads;
    for (int t = 0; t < state.range(0); ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 10; ++i) (void)s->CallTool(Context::Background(), "echo", args);
      });
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0) * 10);
}
BENCHMARK(BM_StdioConcurrentCalls)->Arg(10)->UseRealTime();

// From cancelling the context to CallTool returning.
void BM_CancelCall(benchmark::State& state) {
  auto s = connectFake();
  if (!s) return state.SkipWithError("connect failed");
  for (auto _ : state) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    Clock::time_point cancelledAt;
    std::jthread canceller([c = cancel, &cancelledAt] {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      cancelledAt = Clock::now();
      c();
    });
    (void)s->CallTool(ctx, "hang", json::object());
    auto returned = Clock::now();
    canceller.join();
    state.SetIterationTime(std::chrono::duration<double>(returned - cancelledAt).count());
  }
}
BENCHMARK(BM_CancelCall)->UseManualTime()->Iterations(50);

void BM_SplitAndDecode(benchmark::State& state) {
  std::string line = R"({"jsonrpc":"2.0","id":12,"result":{"content":[{"type":"text","text":")" +
                     std::string(static_cast<size_t>(state.range(0)), 'x') + R"("}]}})" + "\n";
  std::string stream;
  for (int i = 0; i < 100; ++i) stream += line;
  size_t messages = 0;
  LineSplitter sp(
      kDefaultMaxMessageBytes,
      [&](std::string_view l) { (void)DecodeMessages(l, [&](Message&&) { ++messages; }); }, nullptr);
  for (auto _ : state) {
    for (size_t i = 0; i < stream.size(); i += 65536) sp.Feed(std::string_view(stream).substr(i, 65536));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
  benchmark::DoNotOptimize(messages);
}
BENCHMARK(BM_SplitAndDecode)->Arg(100)->Arg(100000);

}  // namespace
