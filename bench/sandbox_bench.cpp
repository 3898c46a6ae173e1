// The cost the sandbox adds to one command: proc::Run of a program that does nothing, unconfined
// (posix_spawn) against ReadOnly and WritableDir (Landlock ruleset, clone, no_new_privs, capability
// drop, Landlock and seccomp in the child). Time is wall time from the call to the reaped exit;
// child_cpu_us is the CPU time the child used (start, exec, exit), from RUSAGE_CHILDREN.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>

#include "proc/proc.h"

namespace orvex::proc {
namespace {

const std::string& writableDir() {
  static const std::string dir = [] {
    std::string tmpl = "/var/tmp/orvex-sandbox-bench-XXXXXX";
    return ::mkdtemp(tmpl.data()) ? tmpl : std::string("/var/tmp");
  }();
  return dir;
}

double childCpuMicros() {
  rusage ru{};
  ::getrusage(RUSAGE_CHILDREN, &ru);
  auto us = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
  return us(ru.ru_utime) + us(ru.ru_stime);
}

bool skipWithoutSandbox(benchmark::State& state, Sandbox mode) {
  if (mode == Sandbox::None || SandboxAvailable()) return false;
  state.SkipWithError("no sandbox on this system");
  return true;
}

// range(0): 0 runs /bin/true, 1 runs `sh -c true`; range(1): the Sandbox mode.
void BM_Run(benchmark::State& state) {
  Options o;
  if (state.range(0) == 0) {
    o.Program = "/bin/true";
  } else {
    o.Program = "sh";
    o.Args = {"-c", "true"};
  }
  o.Sandbox = static_cast<Sandbox>(state.range(1));
  o.WritableDir = writableDir();
  if (skipWithoutSandbox(state, o.Sandbox)) return;
  double childStart = childCpuMicros();
  for (auto _ : state) {
    auto r = Run(Context::Background(), o);
    if (!r || !r->Success()) {
      state.SkipWithError(r ? r->Text().c_str() : r.error().Text().c_str());
      break;
    }
  }
  state.counters["child_cpu_us"] =
      benchmark::Counter(childCpuMicros() - childStart, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_Run)
    ->ArgNames({"sh", "sandbox"})
    ->ArgsProduct({{0, 1}, {0, 1, 2}})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// The start alone, without Run's pipes and polling: Spawn of /bin/true and waitpid.
void BM_Spawn(benchmark::State& state) {
  SpawnSpec spec;
  spec.Path = "/bin/true";
  spec.Argv = {"true"};
  spec.Stdout = spec.Stderr = STDERR_FILENO;
  spec.Sandbox = static_cast<Sandbox>(state.range(0));
  spec.WritableDir = writableDir();
  if (skipWithoutSandbox(state, spec.Sandbox)) return;
  double childStart = childCpuMicros();
  for (auto _ : state) {
    auto pid = Spawn(spec);
    if (!pid) {
      state.SkipWithError(pid.error().Text().c_str());
      break;
    }
    int ws = 0;
    ::waitpid(*pid, &ws, 0);
  }
  state.counters["child_cpu_us"] =
      benchmark::Counter(childCpuMicros() - childStart, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_Spawn)->ArgName("sandbox")->DenseRange(0, 2)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The three modes in turn within each iteration, so a change in the machine's load falls on all
// of them alike. Counters: mean wall time and child CPU time of each mode, what the sandbox adds to
// them, and the fastest wall time of each mode (the one least disturbed by other work on the
// machine). range(0) as in BM_Run.
void BM_RunInTurn(benchmark::State& state) {
  if (skipWithoutSandbox(state, Sandbox::ReadOnly)) return;
  double wall[3] = {0, 0, 0};
  double cpu[3] = {0, 0, 0};
  double fastest[3] = {1e12, 1e12, 1e12};
  for (auto _ : state) {
    for (int m = 0; m < 3; ++m) {
      Options o;
      if (state.range(0) == 0) {
        o.Program = "/bin/true";
      } else {
        o.Program = "sh";
        o.Args = {"-c", "true"};
      }
      o.Sandbox = static_cast<Sandbox>(m);
      o.WritableDir = writableDir();
      double cpuStart = childCpuMicros();
      auto start = std::chrono::steady_clock::now();
      auto r = Run(Context::Background(), o);
      double took = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
      wall[m] += took;
      fastest[m] = std::min(fastest[m], took);
      cpu[m] += childCpuMicros() - cpuStart;
      if (!r || !r->Success()) {
        state.SkipWithError(r ? r->Text().c_str() : r.error().Text().c_str());
        return;
      }
    }
  }
  auto avg = [](double v) { return benchmark::Counter(v, benchmark::Counter::kAvgIterations); };
  const char* names[3] = {"none", "ro", "wd"};
  for (int m = 0; m < 3; ++m) {
    state.counters[std::string(names[m]) + "_us"] = avg(wall[m]);
    state.counters[std::string(names[m]) + "_cpu_us"] = avg(cpu[m]);
    state.counters[std::string(names[m]) + "_min_us"] = fastest[m];
    if (m > 0) {
      state.counters[std::string(names[m]) + "_added_us"] = avg(wall[m] - wall[0]);
      state.counters[std::string(names[m]) + "_added_cpu_us"] = avg(cpu[m] - cpu[0]);
    }
  }
}
BENCHMARK(BM_RunInTurn)->ArgName("sh")->DenseRange(0, 1)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace orvex::proc

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  const std::string& dir = orvex::proc::writableDir();
  if (dir != "/var/tmp") std::filesystem::remove(dir, ec);
  return 0;
}
