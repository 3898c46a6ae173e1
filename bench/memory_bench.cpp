// Preparing one model request of a long conversation: the context from the memory blocks, its
// token estimate, and the working memory's rendering. The conversation has 1,000 closed blocks of
// 50 messages each (50,000 messages); what a request costs should follow the number of blocks
// that fit the context window, not the length of the conversation.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent/memory/memory.h"
#include "agent/workmem/workmem.h"

namespace {

using orvex::memory::Block;
using orvex::memory::EstimateTokens;
using orvex::memory::Memory;
using orvex::provider::Message;

constexpr const char* kTools[] = {"read", "list", "search", "exec", "edit"};

std::string text(size_t bytes, int seed) {
  std::string s;
  s.reserve(bytes + 64);
  while (s.size() < bytes) s += "line " + std::to_string(seed++) + " of some file content, код и текст\n";
  s.resize(bytes);
  return s;
}

// user request, 24 tool calls with results (some with a short assistant text), final answer.
void fill(Block& b, int block, int pairs) {
  b.Append(Message{"user", "Запрос номер " + std::to_string(block) + ": " + text(180, block), "", {}, ""});
  for (int i = 0; i < pairs; ++i) {
    std::string id = "call_" + std::to_string(block) + "_" + std::to_string(i);
    const char* tool = kTools[i % 5];
    std::string args = R"({"path":"src/module)" + std::to_string(i % 7) + R"(/file.cpp","limit":200})";
    b.Append(Message{"assistant", i % 3 == 0 ? text(100, i) : "", "", {{id, tool, args}}, ""});
    b.Append(Message{"tool", text(500 + static_cast<size_t>((i * 613) % 3500), i), "", {}, id});
  }
  b.Append(Message{"assistant", text(1500, block), text(300, block), {}, ""});
}

std::shared_ptr<Memory> conversation(int blocks, int64_t contextSize) {
  auto mem = Memory::New(contextSize);
  for (int i = 0; i < blocks; ++i) {
    Block b = mem->Prepare();
    fill(b, i, 24);
    b.Close();
  }
  return mem;
}

// Built once: a memory with 1,000 closed blocks, imported into memories of each window size.
const std::vector<orvex::memory::StoredBlock>& storedBlocks(int n) {
  static std::map<int, std::vector<orvex::memory::StoredBlock>> cache;
  auto it = cache.find(n);
  if (it == cache.end()) it = cache.emplace(n, conversation(n, 32000)->Export()).first;
  return it->second;
}

std::shared_ptr<Memory> memoryOf(int blocks, int64_t contextSize) {
  auto mem = Memory::New(contextSize);
  mem->Import(storedBlocks(blocks));
  return mem;
}

// A request in the middle of a run: the open block holds the request and ten tool calls.
Block openBlock(const std::shared_ptr<Memory>& mem) {
  Block b = mem->Prepare();
  fill(b, 9999, 10);
  return b;
}

std::unique_ptr<orvex::workmem::WorkingMemory> workingMemory(const std::shared_ptr<Memory>& mem, int64_t contextSize) {
  auto wm = std::make_unique<orvex::workmem::WorkingMemory>(contextSize, 0.85);
  wm->SetTask("Проведи ревью модуля хранения и предложи исправления");
  for (int i = 0; i < 12; ++i) wm->Track(kTools[i % 5], R"({"path":"src/module)" + std::to_string(i) + R"(/file.cpp"})");
  wm->PopulatePlanFromResult(
      "Step 1: list(path=., max_depth=3) — See the layout\n"
      "Step 2: read(path=README.md) — Read the entry point\n"
      "Step 3: subagent(task=\"Review src/storage\", tools=[\"read\"]) — Split the work\n"
      "Step 4: Combine the results");
  wm->SetStepStatus("1", "completed");
  wm->SetStepStatus("2", "in_progress");
  wm->ActivateSkill("code-review", text(1500, 1));
  wm->SetBlockSource([mem](size_t last) { return mem->LastBlockInfos(last); });
  return wm;
}

void BM_BuildContext(benchmark::State& state) {
  auto mem = memoryOf(static_cast<int>(state.range(0)), state.range(1));
  Block b = openBlock(mem);
  size_t messages = 0;
  for (auto _ : state) {
    auto ctx = b.BuildContext();
    messages = ctx.size();
    benchmark::DoNotOptimize(ctx.data());
  }
  state.counters["messages"] = static_cast<double>(messages);
  state.counters["blocks_in"] = static_cast<double>(messages - b.Messages().size()) / 3;
}
BENCHMARK(BM_BuildContext)
    ->ArgNames({"blocks", "window"})
    ->Args({1000, 32000})
    ->Args({1000, 128000})
    ->Args({1000, 200000})
    ->Args({100, 200000})
    ->Args({1000, 1000000})
    ->Args({1000, 100000000})
    ->Unit(benchmark::kMicrosecond);

void BM_EstimateTokens(benchmark::State& state) {
  auto mem = memoryOf(1000, state.range(0));
  auto ctx = openBlock(mem).BuildContext();
  for (auto _ : state) benchmark::DoNotOptimize(EstimateTokens(ctx));
  state.counters["messages"] = static_cast<double>(ctx.size());
}
BENCHMARK(BM_EstimateTokens)->ArgName("window")->Arg(200000)->Arg(100000000)->Unit(benchmark::kMicrosecond);

void BM_Render(benchmark::State& state) {
  auto mem = memoryOf(static_cast<int>(state.range(0)), 200000);
  auto wm = workingMemory(mem, 200000);
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out = wm->Render();
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Render)->ArgName("blocks")->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

// Everything the agent loop does with the memories before one request.
void BM_PrepareRequest(benchmark::State& state) {
  auto mem = memoryOf(1000, state.range(0));
  auto wm = workingMemory(mem, state.range(0));
  Block b = openBlock(mem);
  for (auto _ : state) {
    std::string rendered = wm->Render();
    auto ctx = b.BuildContext();
    benchmark::DoNotOptimize(EstimateTokens(ctx));
    benchmark::DoNotOptimize(rendered.data());
  }
}
BENCHMARK(BM_PrepareRequest)->ArgName("window")->Arg(128000)->Arg(200000)->Arg(1000000)->Unit(benchmark::kMicrosecond);

}  // namespace
