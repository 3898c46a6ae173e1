// The OpenAI-compatible client streaming 100,000 chunks from the loopback mock service. The
// mock runs on its own threads; the time measured is the CPU time of the calling thread, which
// is the client's own cost: curl, line splitting, decoding, filtering, callbacks.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "provider/openai/client.h"
#include "support/mock_llm.h"

namespace {

// Parameters, mock and client are built before the timing loop, so the time covers ChatStream
// alone, with the same params passed in each iteration.
void BM_ChatStream(benchmark::State& state) {
  const int chunks = static_cast<int>(state.range(0));
  orvex::testing::MockLLM mock;
  // One opening event followed by `count` repeated ones gives chunks + 1 content events per
  // stream, 100,001 for the registered argument; the item counts below use the same sum.
  nlohmann::json reply = {{"type", "stream"},
                          {"events", nlohmann::json::array({{{"content", "start "}}})},
                          {"repeat", {{"count", chunks}, {"content", "tok "}}}};
  mock.SetDefault(reply);
  orvex::openai::Client client(mock.BaseURL(), {orvex::openai::WithAPIKey("bench-key")});
  orvex::provider::ChatParams params;
  params.Model = "bench";
  params.Messages.push_back({"user", "go", "", {}, ""});
  size_t pieces = 0;
  orvex::provider::StreamCallback cb = [&](const orvex::provider::ChatDelta&) { ++pieces; };
  for (auto _ : state) {
    auto r = client.ChatStream(orvex::Context::Background(), params, cb);
    if (!r) {
      state.SkipWithError(r.error().Text().c_str());
      break;
    }
    benchmark::DoNotOptimize(r->Content.size());
  }
  state.SetItemsProcessed(state.iterations() * (chunks + 1));
  // kIsRate divides the chunk total by the elapsed CPU time and kInvert turns that into seconds
  // per chunk. Five iterations make 500,005 chunks; if they took 0.05 s, the value is about 1e-7,
  // which the console prints as 100n.
  state.counters["ns_per_chunk"] =
      benchmark::Counter(static_cast<double>(state.iterations() * (chunks + 1)),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ChatStream)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

namespace {

// From the moment another thread cancels the context of a stalled stream to ChatStream's return.
void BM_CancelStalledStream(benchmark::State& state) {
  orvex::testing::MockLLM mock;
  // Two events with hang_after 1 leave the stream unfinished after its first piece, so ChatStream
  // has delivered something and is still waiting when the cancel comes.
  nlohmann::json reply = {{"type", "stream"},
                          {"events", nlohmann::json::array({{{"content", "first"}}, {{"content", "never"}}})},
                          {"hang_after", 1}};
  mock.SetDefault(reply);
  orvex::openai::Client client(mock.BaseURL());
  orvex::provider::ChatParams params;
  params.Model = "bench";
  params.Messages.push_back({"user", "go", "", {}, ""});
  for (auto _ : state) {
    // A cancelled context stays cancelled, so each iteration needs its own.
    auto [ctx, cancel] = orvex::WithCancel(orvex::Context::Background());
    std::atomic<bool> flowing{false};
    orvex::provider::StreamCallback cb = [&](const orvex::provider::ChatDelta&) { flowing = true; };
    std::atomic<int64_t> cancelledAt{0};
    // The callback's flag holds the canceller back until the stream has started; cancelling
    // earlier would time the connection setup instead. `cancel` is copied into the lambda because
    // it is a structured binding.
    std::thread canceller([&, c = cancel] {
      while (!flowing) std::this_thread::sleep_for(std::chrono::microseconds(200));
      // Gives the client time to finish with the first piece and go back to waiting.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      cancelledAt = orvex::Clock::now().time_since_epoch().count();
      c();
    });
    auto r = client.ChatStream(ctx, params, cb);
    auto returnedAt = orvex::Clock::now().time_since_epoch().count();
    // The join comes before cancelledAt is used and before the locals the thread refers to go
    // away.
    canceller.join();
    if (r) {
      state.SkipWithError("stream was not cancelled");
      break;
    }
    // Ticks are taken as nanoseconds: a difference of 250,000 becomes 0.00025 s and is reported as
    // 250 us.
    state.SetIterationTime(static_cast<double>(returnedAt - cancelledAt.load()) / 1e9);
  }
}
BENCHMARK(BM_CancelStalledStream)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(50);

}  // namespace
