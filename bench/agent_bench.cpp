// The agent loop's own cost per iteration: an instant in-process provider that always asks for one
// call of a tool that does nothing, over conversations of 10, 200 and 2,000 messages. And how soon
// a stopped run ends: from cancelling its context while it waits (in a stream, a retry pause, a
// confirmation, a tool call, or a real stream over loopback) to Run returning.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "agent/agent.h"
#include "core/log.h"
#include "provider/openai/client.h"
#include "support/mock_llm.h"

namespace orvex::agent {
namespace {

// Answers at once with one tool call whose arguments change every time, so the loop detector
// never fires; records nothing.
class InstantProvider final : public provider::Provider {
 public:
  Result<provider::ChatResponse> Chat(const Context&, const provider::ChatParams&) override {
    return provider::ChatResponse{};
  }
  Result<provider::ChatResponse> ChatStream(const Context&, const provider::ChatParams& p,
                                            const provider::StreamCallback& cb) override {
    benchmark::DoNotOptimize(p.Messages.data());
    if (cb) cb(provider::ChatDelta{"ok", false});
    provider::ChatResponse r;
    r.Content = "ok";
    uint64_t n = seq_++;
    r.ToolCalls.push_back({"call_" + std::to_string(n), "noop", "{\"n\":" + std::to_string(n) + "}"});
    r.Usage = {120, 100, 20};
    return r;
  }

 private:
  std::atomic<uint64_t> seq_{0};
};

class NoopTool final : public tool::Tool {
 public:
  std::string Description() const override { return "does nothing"; }
  orvex::Result<tool::Output> Execute(const Context&, std::string_view) override { return tool::Output{"done"}; }
  std::string FormatCall(std::string_view) const override { return "noop"; }
  bool IsReadOnly() const override { return true; }
  std::string Name() const override { return "noop"; }
  std::string Parameters() const override { return R"({"type":"object","properties":{}})"; }
  bool RequiresConfirm() const override { return false; }
};

// A conversation of n messages of ordinary size: user, assistant with a call, tool result.
void fill(memory::Block& b, int n) {
  for (int i = 0; i < n; ++i) {
    provider::Message m;
    switch (i % 3) {
      case 0:
        m.Role = provider::kRoleUser;
        m.Content = "Please look at file number " + std::to_string(i) + " and tell me what it does.";
        break;
      case 1:
        m.Role = provider::kRoleAssistant;
        m.Content = "Reading it.";
        m.ToolCalls.push_back({"c" + std::to_string(i), "read", R"({"path":"src/module.cpp"})"});
        break;
      default:
        m.Role = provider::kRoleTool;
        m.ToolCallID = "c" + std::to_string(i - 1);
        m.Content = std::string(400, 'x');
        break;
    }
    b.Append(std::move(m));
  }
}

void BM_LoopIteration(benchmark::State& state) {
  log::SetLevel(log::Level::Error);
  const int messages = static_cast<int>(state.range(0));
  constexpr int kIterations = 10;  // per run; the conversation grows by 20 messages in a run

  auto tools = std::make_shared<tool::Registry>();
  (void)tools->Register(std::make_shared<NoopTool>());
  Config cfg;
  cfg.Tools = tools;
  cfg.Provider = std::make_shared<InstantProvider>();
  cfg.System = "You are a test agent.";
  cfg.MaxIter = kIterations;
  cfg.DisableRouting = true;
  cfg.DisableCondense = true;
  auto agent = NewAgent(cfg);
  auto broker = std::make_shared<Broker>();
  auto sub = broker->Subscribe(Context::Background());  // drained between runs; publishing drops the rest

  auto mem = memory::Memory::New(1000000);
  memory::Block base = mem->Prepare();
  fill(base, messages - 1);  // the run adds the request itself

  auto wm = std::make_shared<workmem::WorkingMemory>(1000000, 0.85);
  model::Model spec;
  spec.ID = "bench";
  spec.ContextWindow = 1000000;

  for (auto _ : state) {
    state.PauseTiming();
    memory::Block block = base;
    while (sub->TryRecv()) {
    }
    state.ResumeTiming();
    RunContext rc{&block, wm, broker, "bench", spec};
    Result<std::string> out = agent->Run(Context::Background(), rc, "do the task");
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * kIterations);
  state.counters["per_iteration_us"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kIterations),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert, benchmark::Counter::kIs1000);
}
BENCHMARK(BM_LoopIteration)->Arg(10)->Arg(200)->Arg(2000)->Unit(benchmark::kMicrosecond);

// Raised by the run's thread when it starts to wait; reset before each iteration.
class Waiting {
 public:
  void Raise() {
    {
      std::lock_guard lk(mu_);
      raised_ = true;
    }
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [this] { return raised_; });
  }
  void Reset() {
    std::lock_guard lk(mu_);
    raised_ = false;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool raised_ = false;
};

// Where a stopped run waits: 0 in a stream, 1 in a retry pause, 2 in a confirmation, 3 in a tool.
enum StopAt { kInStream, kInRetryPause, kInConfirmation, kInTool };

class WaitingProvider final : public provider::Provider {
 public:
  WaitingProvider(StopAt at, Waiting& waiting) : at_(at), waiting_(waiting) {}
  Result<provider::ChatResponse> Chat(const Context&, const provider::ChatParams&) override {
    return provider::ChatResponse{};
  }
  Result<provider::ChatResponse> ChatStream(const Context& ctx, const provider::ChatParams&,
                                            const provider::StreamCallback& cb) override {
    if (ctx.Done()) return Fail(ctx.Err());  // as a real client fails a stopped request
    provider::ChatResponse r;
    r.Usage = {10, 8, 2};
    switch (at_) {
      case kInStream:
        if (cb) cb(provider::ChatDelta{"partial", false});
        waiting_.Raise();
        ctx.Wait();
        return Fail(ctx.Err());
      case kInRetryPause:
        // The pause follows at once; the canceller gives it a moment to begin.
        waiting_.Raise();
        return Fail(Error::Of(provider::RetriableError{429, "slow down"}));
      default:
        r.ToolCalls.push_back({"c1", at_ == kInConfirmation ? "write" : "noop", "{}"});
        return r;
    }
  }

 private:
  StopAt at_;
  Waiting& waiting_;
};

// Runs `run` with a context that another thread cancels shortly after `waiting` is raised; the
// iteration's time is from the cancel to `run` returning.
void timeStops(benchmark::State& state, Waiting& waiting, const std::function<Error(const Context&)>& run) {
  for (auto _ : state) {
    waiting.Reset();
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::atomic<int64_t> cancelledAt{0};
    std::thread canceller([&, c = cancel] {
      waiting.Wait();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      cancelledAt = Clock::now().time_since_epoch().count();
      c();
    });
    Error err = run(ctx);
    auto returnedAt = Clock::now().time_since_epoch().count();
    canceller.join();
    if (!Is(err, ErrStopped)) {
      state.SkipWithError(("the run did not stop: " + err.Text()).c_str());
      break;
    }
    state.SetIterationTime(static_cast<double>(returnedAt - cancelledAt.load()) / 1e9);
  }
}

void BM_StopRun(benchmark::State& state) {
  log::SetLevel(log::Level::Error);
  const auto at = static_cast<StopAt>(state.range(0));
  const char* labels[] = {"stream", "retry pause", "confirmation", "tool call"};
  state.SetLabel(labels[at]);
  Waiting waiting;

  auto tools = std::make_shared<tool::Registry>();
  (void)tools->Register(std::make_shared<NoopTool>());
  Config cfg;
  cfg.Tools = tools;
  cfg.Provider = std::make_shared<WaitingProvider>(at, waiting);
  cfg.System = "You are a test agent.";
  cfg.DisableRouting = true;
  cfg.DisableCondense = true;
  cfg.RetryPause = std::chrono::minutes(10);
  if (at == kInConfirmation) {
    // Every call is confirmed, whatever the tool says.
    cfg.Confirm = [&waiting](const Context& ctx, const std::string&, const tool::Approval&,
                             const std::string&) -> Result<bool> {
      waiting.Raise();
      ctx.Wait();
      return Fail(ctx.Err());
    };
    class Write final : public tool::Tool {
     public:
      std::string Description() const override { return "writes"; }
      orvex::Result<tool::Output> Execute(const Context&, std::string_view) override { return tool::Output{"ok"}; }
      std::string FormatCall(std::string_view) const override { return "write"; }
      bool IsReadOnly() const override { return false; }
      std::string Name() const override { return "write"; }
      std::string Parameters() const override { return R"({"type":"object","properties":{}})"; }
      bool RequiresConfirm() const override { return true; }
    };
    (void)tools->Register(std::make_shared<Write>());
  }
  if (at == kInTool) {
    class Blocking final : public tool::Tool {
     public:
      explicit Blocking(Waiting& w) : waiting_(w) {}
      std::string Description() const override { return "waits"; }
      orvex::Result<tool::Output> Execute(const Context& ctx, std::string_view) override {
        waiting_.Raise();
        ctx.Wait();
        return Fail(ctx.Err());
      }
      std::string FormatCall(std::string_view) const override { return "noop"; }
      bool IsReadOnly() const override { return true; }
      std::string Name() const override { return "noop"; }
      std::string Parameters() const override { return R"({"type":"object","properties":{}})"; }
      bool RequiresConfirm() const override { return false; }

     private:
      Waiting& waiting_;
    };
    tools = std::make_shared<tool::Registry>();
    (void)tools->Register(std::make_shared<Blocking>(waiting));
    cfg.Tools = tools;
  }
  auto agent = NewAgent(cfg);
  auto mem = memory::Memory::New(100000);
  model::Model spec;
  spec.ID = "bench";
  spec.ContextWindow = 100000;

  timeStops(state, waiting, [&](const Context& ctx) {
    memory::Block block = mem->Prepare();
    RunContext rc{&block, nullptr, nullptr, "bench", spec};
    Result<std::string> out = agent->Run(ctx, rc, "do the task");
    return out ? Error{} : out.error();
  });
}
BENCHMARK(BM_StopRun)
    ->ArgName("at")
    ->DenseRange(kInStream, kInTool)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(50);

// The real OpenAI-compatible client against the in-process mock service, which sends two pieces
// and then holds the stream open.
void BM_StopRealStream(benchmark::State& state) {
  log::SetLevel(log::Level::Error);
  orvex::testing::MockLLM mock;
  mock.SetDefault({{"type", "stream"},
                   {"events", nlohmann::json::array({{{"content", "Working "}}, {{"content", "on it"}}})},
                   {"hang_after", 2}});
  auto tools = std::make_shared<tool::Registry>();
  (void)tools->Register(std::make_shared<NoopTool>());
  Config cfg;
  cfg.Tools = tools;
  cfg.Provider = std::make_shared<openai::Client>(mock.BaseURL());
  cfg.System = "You are a test agent.";
  cfg.DisableRouting = true;
  cfg.DisableCondense = true;
  auto agent = NewAgent(cfg);
  auto mem = memory::Memory::New(100000);
  model::Model spec;
  spec.ID = "mock-model";
  spec.ContextWindow = 100000;

  Waiting waiting;
  timeStops(state, waiting, [&](const Context& ctx) {
    memory::Block block = mem->Prepare();
    // The second delta on the run's broker: the stream has arrived and now hangs.
    auto broker = std::make_shared<Broker>();
    auto sub = broker->Subscribe(Context::Background());
    std::thread watcher([&waiting, sub] {
      int deltas = 0;
      while (auto env = sub->Recv(Context::Background())) {
        if ((*env)->Type == "delta" && ++deltas == 2) waiting.Raise();
      }
    });
    RunContext rc{&block, nullptr, broker, "mock-model", spec};
    Result<std::string> out = agent->Run(ctx, rc, "do the task");
    broker->Shutdown();
    watcher.join();
    return out ? Error{} : out.error();
  });
}
BENCHMARK(BM_StopRealStream)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(50);

}  // namespace
}  // namespace orvex::agent
