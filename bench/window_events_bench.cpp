// The window's event path without the toolkit: what Window::Emit does on the emitting thread
// (the script written, the event queued) while a thread plays the main thread, taking the queue
// every 200 µs and writing the scripts of merged pieces and resyncs as flushEvents does.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "shell/window_bridge.h"

namespace {

using namespace orvex::shell::detail;

// range(0): the page takes events (1) or never loads (0: the queue overflows into resyncs again
// and again); range(1): conversations streaming side by side, one piece each in turn (1: every
// piece may merge into the one before it).
void BM_WindowEmit(benchmark::State& state) {
  EventQueue q(OutboxLimits{});
  const bool ready = state.range(0) != 0;
  const auto conversations = static_cast<int>(state.range(1));
  q.SetReady(ready);
  std::atomic<bool> done{false};
  std::atomic<size_t> written{0};
  std::thread mainThread([&] {
    while (!done) {
      for (const OutEventPtr& ev : q.TakeForFlush()) {
        written += ev->Encoded.empty() ? EmitScript(ev->Name, ev->Payload).size() : ev->Encoded.size();
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });

  std::vector<nlohmann::json> payloads;
  for (int c = 0; c < conversations; ++c) {
    payloads.push_back({{"conversationId", "c-0123456789abcdef-" + std::to_string(c)},
                        {"messageId", "m-0123456789abcdef"},
                        {"seq", 0},
                        {"at", 1767225600000},
                        {"token", "a piece "}});
  }
  int64_t n = 0;
  size_t dropped = 0, merged = 0;
  for (auto _ : state) {
    nlohmann::json& payload = payloads[static_cast<size_t>(n++ % conversations)];
    payload["seq"] = n;
    auto pushed = q.Add(MakeOutEvent("chat:token", payload, EmitScript("chat:token", payload)), payload);
    dropped += pushed.Outbox.Dropped;
    merged += pushed.Outbox.Merged ? 1 : 0;
  }
  done = true;
  mainThread.join();
  state.counters["merged_pct"] = 100.0 * static_cast<double>(merged) / static_cast<double>(n);
  state.counters["dropped_pct"] = 100.0 * static_cast<double>(dropped) / static_cast<double>(n);
}
BENCHMARK(BM_WindowEmit)->ArgNames({"ready", "conversations"})->ArgsProduct({{1, 0}, {1, 3}})->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
