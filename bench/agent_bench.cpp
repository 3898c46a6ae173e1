// The agent loop's own cost per iteration: an instant in-process provider that always asks for one
// call of a tool that does nothing, over conversations of 10, 200 and 2,000 messages.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <string>

#include "agent/agent.h"
#include "core/log.h"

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
    Error err = agent->Run(Context::Background(), rc, "do the task");
    benchmark::DoNotOptimize(err);
  }
  state.SetItemsProcessed(state.iterations() * kIterations);
  state.counters["per_iteration_us"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kIterations),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert, benchmark::Counter::kIs1000);
}
BENCHMARK(BM_LoopIteration)->Arg(10)->Arg(200)->Arg(2000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace orvex::agent
