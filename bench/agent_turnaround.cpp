// Turnaround of the whole engine: the real OpenAI-compatible client against the standalone mock
// service over loopback. The model asks for "read" of a different small file in each of 30
// requests, then answers; turnaround is the time from the end of one streamed answer (as the mock
// wrote it) to the arrival of the next request at the mock.
//
//   agent_turnaround PATH/TO/orvex-mock-llm
//
// Run it under /usr/bin/time -v for the whole run's peak memory and CPU time.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "mock_process.h"
#include "agent/agent.h"
#include "agent/tool/read/read.h"
#include "core/log.h"
#include "http/client.h"
#include "provider/openai/client.h"

// Times an agent run from outside the loop: main writes small files and a JSON script of model
// replies, starts the mock on that script, points the client at the address StartMock filled in,
// and sends one request through the agent. The mock's recorded arrival and stream-end times are
// fetched once the run is over and paired into turnarounds, while wall time, CPU time and peak
// memory are taken in this process. Files, script and expected count all depend on kCalls and must
// agree.
extern char** environ;

namespace {

using nlohmann::json;
using namespace orvex;
// The request text in main says "thirty" in words and does not follow this constant.
constexpr int kCalls = 30;

json script(const std::filesystem::path& dir) {
  json replies = json::array();
  for (int i = 0; i < kCalls; ++i) {
    // Tool arguments travel as JSON text inside a string, hence the dump. The names must match the
    // files main writes, file0.txt to file29.txt.
    std::string args = json{{"path", (dir / ("file" + std::to_string(i) + ".txt")).string()}}.dump();
    replies.push_back({{"type", "stream"},
                       {"events",
                        {{{"content", "Reading file " + std::to_string(i) + "."}},
                         {{"tool_calls", {{{"index", 0}, {"id", "call_" + std::to_string(i)}, {"name", "read"},
                                           {"arguments", args}}}}},
                         {{"finish_reason", "tool_calls"}},
                         {{"usage", {{"prompt_tokens", 500 + i}, {"completion_tokens", 20}, {"total_tokens", 520 + i}}}}}}});
  }
  // Reply 31 carries no tool call, so the run can end here. No request follows it, which is why 31
  // streams give 30 turnarounds.
  replies.push_back({{"type", "stream"},
                     {"events",
                      {{{"content", "All files read; "}},
                       {{"content", "they hold small test texts."}},
                       {{"finish_reason", "stop"}},
                       {{"usage", {{"prompt_tokens", 900}, {"completion_tokens", 9}, {"total_tokens", 909}}}}}}});
  return {{"replies", replies}};
}

double ms(int64_t ns) { return static_cast<double>(ns) / 1e6; }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: agent_turnaround PATH/TO/orvex-mock-llm\n";
    return 2;
  }
  log::SetLevel(log::Level::Error);
  std::error_code ec;
  // The process id keeps runs going on at the same time out of each other's directory.
  auto dir = std::filesystem::temp_directory_path() / ("orvex-turnaround-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir, ec);
  for (int i = 0; i < kCalls; ++i) {
    std::ofstream(dir / ("file" + std::to_string(i) + ".txt")) << "line one of file " << i << "\nline two\n";
  }
  auto scriptPath = dir / "script.json";
  // The temporary stream closes at the end of this statement, so the script is complete on disk
  // before the mock is given its path.
  std::ofstream(scriptPath) << script(dir).dump();

  int status = 0;
  {
    // Declared first in the block, so it is destroyed after the agent and its client, yet before
    // the directory holding its script is removed.
    orvex::bench::MockProcess mock;
    if (!orvex::bench::StartMock(argv[1], scriptPath.string(), mock)) {
      std::cerr << "agent_turnaround: cannot start the mock service\n";
      return 1;
    }

    auto tools = std::make_shared<tool::Registry>();
    (void)tools->Register(std::make_shared<tool::read::Tool>());
    agent::Config cfg;
    cfg.Tools = tools;
    cfg.Provider = std::make_shared<openai::Client>(mock.baseURL);
    cfg.System = "You are a test agent.";
    // Replies are scripted in order; a routing request to the model would use up one meant for the
    // loop.
    cfg.DisableRouting = true;
    cfg.DisableCondense = true;
    auto a = agent::NewAgent(cfg);

    auto mem = memory::Memory::New(128000);
    memory::Block block = mem->Prepare();
    auto broker = std::make_shared<agent::Broker>();
    model::Model spec;
    spec.ID = "mock-model";
    spec.ContextWindow = 128000;
    agent::RunContext rc{&block, std::make_shared<workmem::WorkingMemory>(128000, 0.85), broker, "mock-model", spec};

    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    auto start = std::chrono::steady_clock::now();
    Result<std::string> out = a->Run(Context::Background(), rc, "Read the thirty files and summarise them.");
    auto wall = std::chrono::steady_clock::now() - start;
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    // A failed run sets the exit status but goes on, so the figures gathered so far are still
    // printed.
    if (!out) {
      std::cerr << "agent_turnaround: run failed: " << out.error().Text() << "\n";
      status = 1;
    }

    http::Client client;
    http::Request req;
    // The timings path sits beside the API root, so a trailing "/v1" is cut off first; without
    // one, rfind gives npos and the whole base URL is kept.
    req.url = mock.baseURL.substr(0, mock.baseURL.rfind("/v1")) + "/_mock/timings";
    auto resp = client.Do(Context::Background(), req);
    if (!resp) {
      std::cerr << "agent_turnaround: timings: " << resp.error().error.Text() << "\n";
      return 1;
    }
    json t = json::parse(resp->body, nullptr, false);
    std::vector<int64_t> arrived = t.value("arrived_ns", std::vector<int64_t>{});
    std::vector<int64_t> ends = t.value("stream_ends_ns", std::vector<int64_t>{});
    std::vector<int64_t> turn;
    // Pairs by position: end k with arrival k + 1. With 31 of each, k runs from 0 to 29. This
    // holds only while each request is a streamed one and both lists are in request order; an
    // unstreamed request would shift the pairs after it.
    for (size_t k = 0; k + 1 < arrived.size() && k < ends.size(); ++k) turn.push_back(arrived[k + 1] - ends[k]);
    if (turn.size() != kCalls) {
      std::cerr << "agent_turnaround: expected " << kCalls << " turnarounds, got " << turn.size() << "\n";
      status = 1;
    }
    std::sort(turn.begin(), turn.end());
    auto cpu = [](const timeval& u, const timeval& s) { return u.tv_sec * 1e3 + u.tv_usec / 1e3 + s.tv_sec * 1e3 + s.tv_usec / 1e3; };
    if (!turn.empty()) {
      std::printf("requests %zu, turnarounds %zu\n", arrived.size(), turn.size());
      // On the sorted list of 30, the median is index 15, the upper of the two middle values, and
      // p90 is index 27.
      std::printf("turnaround ms: median %.3f  p90 %.3f  max %.3f  min %.3f\n", ms(turn[turn.size() / 2]),
                  ms(turn[turn.size() * 9 / 10]), ms(turn.back()), ms(turn.front()));
    }
    std::printf("run wall %.1f ms, run cpu %.1f ms (user+sys, this process)\n",
                std::chrono::duration<double, std::milli>(wall).count(),
                cpu(after.ru_utime, after.ru_stime) - cpu(before.ru_utime, before.ru_stime));
    // The peak covers the process's whole life, not just the run, so it has no "before" value to
    // subtract.
    std::printf("peak rss %ld KiB\n", after.ru_maxrss);
  }
  std::filesystem::remove_all(dir, ec);
  return status;
}
