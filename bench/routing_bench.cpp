// What condensation and routing cost on our side, with a model service that answers at once.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "agent/condense/condense.h"
#include "agent/routing.h"

namespace {

using namespace orvex;

// Times the condensing of a synthetic conversation and the routing of one request against a
// provider that returns a fixed answer with no network or model behind it, so the measured time is
// local work. Both benchmarks build their input and provider before the timed loop, then repeat
// the same call on it. The answer comes through Chat alone; a caller that streams gets an error.
class instantProvider final : public provider::Provider {
 public:
  explicit instantProvider(std::string answer) : answer_(std::move(answer)) {}
  Result<provider::ChatResponse> Chat(const Context&, const provider::ChatParams&) override {
    provider::ChatResponse r;
    // Copied, not moved, because the same instance must give the same answer on every iteration.
    r.Content = answer_;
    return r;
  }
  Result<provider::ChatResponse> ChatStream(const Context&, const provider::ChatParams&,
                                            const provider::StreamCallback&) override {
    return Fail(Error::New("unused"));
  }

 private:
  std::string answer_;
};

provider::Message msg(const char* role, std::string content) {
  provider::Message m;
  m.Role = role;
  m.Content = std::move(content);
  return m;
}

// turns x (request, assistant with reasoning and two calls, two 8 KB results, final answer).
std::vector<provider::Message> conversation(int turns) {
  std::string result;
  // Each line is 80 bytes plus the digits of i: 10 lines of 81 and 90 of 82 make 8,190 bytes.
  for (int i = 0; i < 100; ++i) result += "line " + std::to_string(i) + ": " + std::string(72, 'x') + "\n";
  std::vector<provider::Message> out;
  for (int t = 0; t < turns; ++t) {
    std::string id = std::to_string(t);
    out.push_back(msg("user", "Почини тест номер " + id + " в pkg/a/a_test.go"));
    provider::Message a = msg("assistant", "Сначала посмотрю файлы.");
    a.Reasoning = std::string(1500, 'r');
    // The turn number keeps ids unique across the conversation: turn 3 makes r3 and e3, which its
    // two tool results repeat in ToolCallID.
    a.ToolCalls = {{"r" + id, "read", R"({"path":"pkg/a/a.go"})"}, {"e" + id, "exec", R"({"command":"go test ./..."})"}};
    out.push_back(a);
    provider::Message r1 = msg("tool", result), r2 = msg("tool", result);
    r1.ToolCallID = "r" + id;
    r2.ToolCallID = "e" + id;
    out.push_back(r1);
    out.push_back(r2);
    out.push_back(msg("assistant", std::string(2000, 'f')));
  }
  return out;
}

void BM_Condense(benchmark::State& state) {
  auto messages = conversation(static_cast<int>(state.range(0)));
  instantProvider p("## Goal\nsummary");
  auto condenser = condense::NewLLMCondenser(p);
  for (auto _ : state) {
    auto out = condenser->Condense(Context::Background(), messages, "m", 128000);
    benchmark::DoNotOptimize(out);
  }
  // Five messages per turn, so 20 turns report 100 and 200 turns report 1,000.
  state.counters["messages"] = static_cast<double>(messages.size());
}
BENCHMARK(BM_Condense)->ArgName("turns")->Arg(20)->Arg(200)->Unit(benchmark::kMicrosecond);

void BM_RouteTask(benchmark::State& state) {
  instantProvider p(
      "```json\n{\"scope\":\"large\",\"strategy\":\"plan_and_subagent\",\"needs_clarification\":false,"
      "\"extracted_facts\":[\"pkg/a\",\"pkg/b\"],\"workflow\":\"analyze\"}\n```");
  const std::string request = "Проанализируй весь проект и составь отчёт о качестве тестов в каждом пакете";
  for (auto _ : state) {
    auto r = agent::routeTask(Context::Background(), p, "m", request);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_RouteTask)->Unit(benchmark::kMicrosecond);

}  // namespace
