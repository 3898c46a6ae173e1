// File and command tools: "search" against running ripgrep directly over the same tree, the
// recursive "list", the time from cancelling a run or reaching its time limit to "exec" (and the
// child-process runner under it) returning, "exec" draining a command that prints 100 MB, and the
// diff an edit's confirmation shows for a 1 MB file.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "agent/tool/edit/edit.h"
#include "agent/tool/exec/exec.h"
#include "agent/tool/files.h"
#include "agent/tool/list/list.h"
#include "agent/tool/search/search.h"
#include "core/json.h"
#include "proc/proc.h"

extern char** environ;

namespace orvex::tool {
namespace {

// 50 x 10 directories of 100 files each: 50,000 files of ten short lines. Every file holds
// "common"; one file in a hundred also holds "needle".
class Tree {
 public:
  static const Tree& Get() {
    static Tree t;
    return t;
  }
  ~Tree() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  const std::string& Root() const { return root_; }

 private:
  Tree() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvex-filetools-bench-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
    int n = 0;
    for (int a = 0; a < 50; ++a) {
      for (int b = 0; b < 10; ++b) {
        std::string dir = root_ + "/pkg" + std::to_string(a) + "/mod" + std::to_string(b);
        std::filesystem::create_directories(dir);
        for (int f = 0; f < 100; ++f, ++n) {
          std::ofstream out(dir + "/file" + std::to_string(f) + ".go");
          out << "package mod\n\nimport \"fmt\"\n\n// common helper\nfunc F" << n << "() {\n";
          if (n % 100 == 0) out << "\tneedle := " << n << "\n";
          out << "\tfmt.Println(\"x\")\n}\n\n";
        }
      }
    }
  }
  std::string root_;
};

// rg with the tool's own arguments, its output read into memory and nothing else.
size_t runRgDirectly(const std::string& pattern, const std::string& root) {
  static const std::string rg = *proc::LookPath("rg");
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return 0;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  std::vector<std::string> args = {"rg", "--no-heading", "--line-number", "--color=never", "-e", pattern, "--", root};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  ::posix_spawn(&pid, rg.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(p[1]);
  std::string out;
  char buf[65536];
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(p[0]);
  int st;
  ::waitpid(pid, &st, 0);
  return out.size();
}

void BM_RgDirect(benchmark::State& state, const char* pattern) {
  const auto& tree = Tree::Get();
  for (auto _ : state) benchmark::DoNotOptimize(runRgDirectly(pattern, tree.Root()));
}

void BM_SearchTool(benchmark::State& state, const char* pattern) {
  const auto& tree = Tree::Get();
  search::Tool t;
  std::string args = json{{"pattern", pattern}, {"path", tree.Root()}}.dump();
  for (auto _ : state) {
    auto r = t.Execute(Context::Background(), args);
    if (!r || r->IsError) state.SkipWithError("search failed");
    benchmark::DoNotOptimize(r);
  }
}

BENCHMARK_CAPTURE(BM_RgDirect, needle_500_matches, "needle")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_SearchTool, needle_500_matches, "needle")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_RgDirect, common_50000_matches, "common")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_SearchTool, common_50000_matches, "common")->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ListRecursive(benchmark::State& state) {
  const auto& tree = Tree::Get();
  list::Tool t;
  std::string args = json{{"path", tree.Root()}, {"recursive", true}, {"max_depth", 5}}.dump();
  size_t bytes = 0;
  for (auto _ : state) {
    auto r = t.Execute(Context::Background(), args);
    bytes = r->Content.size();
  }
  state.counters["output_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ListRecursive)->Unit(benchmark::kMillisecond)->UseRealTime();

// From cancelling the run's context to "exec" returning, with "sleep 60" running.
void BM_ExecCancel(benchmark::State& state) {
  exec::Tool t;
  for (auto _ : state) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    Clock::time_point cancelledAt;
    std::jthread stopper([&, cancel = cancel] {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      cancelledAt = Clock::now();
      cancel();
    });
    auto r = t.Execute(ctx, R"({"command":"sleep 60"})");
    auto returnedAt = Clock::now();
    stopper.join();
    state.SetIterationTime(std::chrono::duration<double>(returnedAt - cancelledAt).count());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ExecCancel)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(50);

// From the one-second time limit to "exec" returning, with a background child of the command
// holding its output open ("sleep 60 &"): the whole group is killed at the limit.
void BM_ExecTimeLimitWithBackgroundChild(benchmark::State& state) {
  exec::Tool t;
  for (auto _ : state) {
    auto start = Clock::now();
    auto r = t.Execute(Context::Background(), R"({"command":"sleep 60 & echo bg","timeout_seconds":1})");
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start - std::chrono::seconds(1)).count());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ExecTimeLimitWithBackgroundChild)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// From a 300 ms time limit to proc::Run returning while a child holds the output open: arg 0, a
// child in the program's group (killed with it); arg 1, one that left the group (out of reach: the
// call stops waiting for it after a grace period).
void BM_ProcTimeLimit(benchmark::State& state) {
  proc::Options o;
  o.Program = "sh";
  o.Args = {"-c", state.range(0) == 0 ? "sleep 30 &" : "setsid sleep 30 & echo $!"};
  o.Timeout = std::chrono::milliseconds(300);
  for (auto _ : state) {
    auto start = Clock::now();
    auto st = proc::Run(Context::Background(), o);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start - o.Timeout).count());
    if (st && !st->Stdout.empty()) ::kill(std::stoi(st->Stdout), SIGKILL);
  }
}
BENCHMARK(BM_ProcTimeLimit)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// A command printing 100 MB: what the tool keeps stays at 64 KiB; the peak resident size shows it.
void BM_ExecHundredMegabytes(benchmark::State& state) {
  exec::Tool t;
  for (auto _ : state) {
    auto r = t.Execute(Context::Background(), R"({"command":"head -c 100000000 /dev/zero"})");
    benchmark::DoNotOptimize(r);
  }
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  state.counters["peak_rss_MiB"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 100000000);
}
BENCHMARK(BM_ExecHundredMegabytes)->Unit(benchmark::kMillisecond)->UseRealTime();

// The confirmation of an edit of a 1 MB file (20,000 lines of 52 bytes): the unified diff alone,
// and the whole judgement (read, plan, hash, diff) that runs before the dialog opens.
std::string megabyteText() {
  std::string text;
  for (int i = 0; i < 20000; ++i) text += fmt::format("line {:06d} of a file that is about one megabyte long\n", i);
  return text;
}

void BM_EditDiff1MB(benchmark::State& state) {
  const std::string before = megabyteText();
  std::string after = before;
  after.replace(after.find("line 010000"), 11, "LINE 010000");
  for (auto _ : state) benchmark::DoNotOptimize(UnifiedDiff("big.txt", before, after));
}
BENCHMARK(BM_EditDiff1MB)->Unit(benchmark::kMillisecond);

void BM_EditConfirmation1MB(benchmark::State& state) {
  auto dir = std::filesystem::temp_directory_path() / "orvex-bench-edit";
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "big.txt") << megabyteText();
  edit::Tool tool;
  const std::string args = DumpJSON(json{{"path", (dir / "big.txt").string()},
                                         {"mode", "replace"},
                                         {"old_string", "line 010000"},
                                         {"new_string", "LINE 010000"}});
  for (auto _ : state) benchmark::DoNotOptimize(tool.Check(Context::Background(), args));
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_EditConfirmation1MB)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orvex::tool
