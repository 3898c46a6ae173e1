// Turnaround of the whole application: the real program in browser mode, driven over HTTP as the
// front end drives it, against the standalone mock model service. One message makes the model ask
// for "read" of a different small file in each of 30 streamed answers, then answer; turnaround is
// the time from the end of one streamed answer (as the mock wrote it) to the arrival of the next
// request at the mock. Also reported: the CPU time (user+sys) the program spent on that run, from
// /proc/PID/stat before SendMessage and after the run went idle, and the program's peak resident
// memory (VmHWM) at the end. Then a second message streams text alone for some six seconds, and the
// conversation's saves during it are counted (inotify on the data directory).
//
//   app_turnaround [PATH/TO/orvex [PATH/TO/orvex-mock-llm]]
//
// Not a test and not a Google Benchmark program: run it by hand (bench/README.md).
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "mock_process.h"
#include "support/app_driver.h"

extern char** environ;

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

constexpr int kCalls = 30;
constexpr int kStreamSeconds = 6, kPieceDelayMs = 5;
constexpr char kModel[] = "mock-model";

json toolStream(int i) {
  std::string args = json{{"path", "file" + std::to_string(i) + ".txt"}}.dump();
  return {
      {"type", "stream"},
      {"events",
       {{{"content", "Reading file " + std::to_string(i) + "."}},
        {{"tool_calls", {{{"index", 0}, {"id", "call_" + std::to_string(i)}, {"name", "read"}, {"arguments", args}}}}},
        {{"finish_reason", "tool_calls"}},
        {{"usage", {{"prompt_tokens", 500 + i}, {"completion_tokens", 20}, {"total_tokens", 520 + i}}}}}}};
}

// After the first answer with tool calls the agent asks (not streamed) which skills to load; that
// answer sits in its place in the queue.
json script() {
  json replies = json::array();
  for (int i = 0; i < kCalls; ++i) {
    replies.push_back(toolStream(i));
    if (i == 0) replies.push_back({{"type", "chat"}, {"content", R"({"skills": []})"}});
  }
  replies.push_back({{"type", "stream"},
                     {"events",
                      {{{"content", "All files read; "}},
                       {{"content", "they hold small test texts."}},
                       {{"finish_reason", "stop"}},
                       {{"usage", {{"prompt_tokens", 900}, {"completion_tokens", 9}, {"total_tokens", 909}}}}}}});
  // The second message: text alone, one piece every kPieceDelay for kStreamSeconds.
  // Pieces that differ, so the run's repetition guard has nothing to stop.
  json pieces = json::array();
  for (int i = 0; i < kStreamSeconds * 1000 / kPieceDelayMs; ++i) {
    pieces.push_back({{"content", "word" + std::to_string(i) + " "}});
  }
  pieces.push_back({{"finish_reason", "stop"}});
  replies.push_back({{"type", "stream"}, {"events", pieces}, {"delay_ms", kPieceDelayMs}});
  return {{"replies", replies}, {"models", {kModel}}};
}

// user+sys of a process in milliseconds, from /proc/PID/stat (fields 14 and 15, after the
// command name in parentheses, which may itself hold spaces).
double cpuMillis(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) stime = std::stoll(field);
  }
  return static_cast<double>(utime + stime) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A "VmHWM:   12345 kB" line of /proc/PID/status, in KiB.
long statusKiB(pid_t pid, const std::string& key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
  }
  return -1;
}

std::string loadavg() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

double ms(int64_t ns) { return static_cast<double>(ns) / 1e6; }

int fail(const std::string& what, const orvex::testing::AppDriver* app = nullptr) {
  std::cerr << "app_turnaround: " << what << "\n";
  if (app) std::cerr << "program stderr (tail):\n" << app->StderrTail() << "\n";
  return 1;
}

int run(const std::string& exe, const std::string& mockExe, const stdfs::path& dir) {
  const stdfs::path home = dir / "home", work = dir / "work";
  stdfs::create_directories(home / ".orvex");
  stdfs::create_directories(work);
  for (int i = 0; i < kCalls; ++i) {
    std::ofstream(work / ("file" + std::to_string(i) + ".txt")) << "line one of file " << i << "\nline two\n";
  }
  const stdfs::path scriptPath = dir / "script.json";
  std::ofstream(scriptPath) << script().dump();

  orvex::bench::MockProcess mock;
  if (!orvex::bench::StartMock(mockExe, scriptPath.string(), mock)) return fail("cannot start the mock service " + mockExe);

  json cfg = {{"providers",
               {{"openai",
                 {{"endpoint", mock.baseURL},
                  {"api_key", "sk-bench"},
                  {"enabled", true},
                  {"models", {{kModel, {{"enabled", true}}}}}}}}},
              {"default_model", std::string("openai:") + kModel}};
  std::ofstream(home / ".orvex/config.json") << cfg.dump(2) << "\n";

  orvex::testing::AppOptions o;
  o.Exe = exe;
  o.Home = home.string();
  o.StderrPath = (dir / "orvex-stderr.log").string();
  orvex::testing::AppDriver app(o);
  if (auto started = app.Start(); !started) return fail("the program did not start: " + started.error());

  auto call = [&](const std::string& method, json args = json::array()) -> json {
    auto r = app.Call(method, std::move(args));
    if (!r) throw std::runtime_error(method + ": " + r.error());
    return *r;
  };
  try {
    // File tools need a project directory.
    json project = call("CreateProject", {"bench", work.string(), ""});
    call("SwitchProject", {project});
    const std::string chatID = call("CreateConversation").get<std::string>();
    const long anonBefore = statusKiB(app.Pid(), "RssAnon"), fileBefore = statusKiB(app.Pid(), "RssFile");

    // A short request naming a path counts as simple: no routing request goes to the model.
    const double cpuBefore = cpuMillis(app.Pid());
    const auto start = std::chrono::steady_clock::now();
    std::string messageID = call("SendMessage", {"Read ./file0.txt"}).get<std::string>();
    size_t end = app.WaitFor(
        [&](const orvex::testing::AppEvent& e) {
          return (e.Name == "chat:done" || e.Name == "chat:error") && e.Payload.value("messageId", "") == messageID;
        },
        120s);
    if (end == orvex::testing::AppDriver::npos) return fail("the run did not end within 120 s", &app);
    auto final = app.Events()[end];
    if (final.Name != "chat:done") return fail("the run failed: " + final.Payload.dump(), &app);
    // The run saves the conversation after its final event; that is part of its work.
    while (call("IsRunning") == json(true)) std::this_thread::sleep_for(5ms);
    const auto wall = std::chrono::steady_clock::now() - start;
    const double cpuAfter = cpuMillis(app.Pid());
    const long hwm = statusKiB(app.Pid(), "VmHWM");
    const long anon = statusKiB(app.Pid(), "RssAnon"), file = statusKiB(app.Pid(), "RssFile");

    httplib::Client client("127.0.0.1", mock.port);
    auto resp = client.Get("/_mock/timings");
    if (!resp || resp->status != 200) return fail("GET /_mock/timings failed");
    json t = json::parse(resp->body, nullptr, false);
    std::vector<int64_t> arrived = t.value("arrived_ns", std::vector<int64_t>{});
    std::vector<int64_t> ends = t.value("stream_ends_ns", std::vector<int64_t>{});
    std::sort(arrived.begin(), arrived.end());
    // Each streamed answer but the last, to the first request after it (the skill question after
    // the first answer, the next turn after the others).
    std::vector<int64_t> turn;
    for (size_t k = 0; k + 1 < ends.size(); ++k) {
      auto next = std::upper_bound(arrived.begin(), arrived.end(), ends[k]);
      if (next != arrived.end()) turn.push_back(*next - ends[k]);
    }
    std::sort(turn.begin(), turn.end());
    if (ends.size() != kCalls + 1 || turn.size() != kCalls) {
      return fail("expected " + std::to_string(kCalls + 1) + " streamed answers and " + std::to_string(kCalls) +
                      " turnarounds, got " + std::to_string(ends.size()) + " and " + std::to_string(turn.size()),
                  &app);
    }
    std::printf("load average at the end %s\n", loadavg().c_str());
    std::printf("requests at the mock %zu (streamed answers %zu), turnarounds %zu\n", arrived.size(), ends.size(),
                turn.size());
    std::printf("turnaround ms: median %.3f  p90 %.3f  max %.3f  min %.3f\n", ms(turn[turn.size() / 2]),
                ms(turn[turn.size() * 9 / 10]), ms(turn.back()), ms(turn.front()));
    std::printf("run wall %.1f ms, run cpu %.1f ms (user+sys of the program, SendMessage to idle)\n",
                std::chrono::duration<double, std::milli>(wall).count(), cpuAfter - cpuBefore);
    // Most of the resident memory is pages of the shared libraries the program maps (RssFile);
    // RssAnon is the program's own heap and stacks.
    std::printf(
        "program memory: peak rss (VmHWM) %.1f MiB; before the run anon %.1f + file %.1f MiB, "
        "after it anon %.1f + file %.1f MiB\n",
        hwm / 1024.0, anonBefore / 1024.0, fileBefore / 1024.0, anon / 1024.0, file / 1024.0);

    // Saves while text streams: every file the program puts in place under its data directory
    // (atomic writes end in a rename) whose name holds the conversation's id, counted by inotify
    // from the first piece to the final event.
    int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch < 0) return fail("inotify_init1 failed");
    for (const auto& e : stdfs::recursive_directory_iterator(home / ".orvex")) {
      if (e.is_directory()) inotify_add_watch(watch, e.path().c_str(), IN_MOVED_TO | IN_CLOSE_WRITE);
    }
    inotify_add_watch(watch, (home / ".orvex").c_str(), IN_MOVED_TO | IN_CLOSE_WRITE);
    const size_t eventsBefore = app.EventCount();
    std::string streamID = call("SendMessage", {"Read ./file1.txt once more"}).get<std::string>();
    size_t first = app.WaitFor(
        [&](const orvex::testing::AppEvent& e) {
          return e.Name == "chat:token" && e.Payload.value("messageId", "") == streamID;
        },
        30s, eventsBefore);
    if (first == orvex::testing::AppDriver::npos) return fail("the streamed answer did not begin", &app);
    auto drain = [&] {
      int saves = 0;
      alignas(inotify_event) char buf[64 * 1024];
      for (ssize_t n; (n = ::read(watch, buf, sizeof buf)) > 0;) {
        for (char* p = buf; p < buf + n;) {
          auto* ev = reinterpret_cast<inotify_event*>(p);
          if (ev->len > 0 && std::string_view(ev->name).find(chatID) != std::string_view::npos &&
              (ev->mask & IN_MOVED_TO)) {
            ++saves;
          }
          p += sizeof(inotify_event) + ev->len;
        }
      }
      return saves;
    };
    drain();  // the saves of the send itself
    const auto streamStart = std::chrono::steady_clock::now();
    size_t last = app.WaitFor(
        [&](const orvex::testing::AppEvent& e) {
          return (e.Name == "chat:done" || e.Name == "chat:error") && e.Payload.value("messageId", "") == streamID;
        },
        60s, first);
    const double streamed = std::chrono::duration<double>(std::chrono::steady_clock::now() - streamStart).count();
    if (last == orvex::testing::AppDriver::npos) return fail("the streamed answer did not end", &app);
    if (app.Events()[last].Name != "chat:done")
      return fail("the streamed answer failed: " + app.Events()[last].Payload.dump(), &app);
    const int saves = drain();
    ::close(watch);
    size_t pieces = 0;
    for (const auto& e : app.Events()) pieces += e.Name == "chat:token" && e.Payload.value("messageId", "") == streamID;
    std::printf(
        "streaming: %zu token events over %.2f s, %d saves of the conversation (%.2f per second; the final "
        "save included)\n",
        pieces, streamed, saves, saves / streamed);
  } catch (const std::exception& e) {
    return fail(e.what(), &app);
  }
  // The figures stand whatever the exit status; an unclean stop is shown, not hidden.
  if (int code = app.Stop(); code != 0) std::printf("note: the program ended with status %d on SIGTERM\n", code);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string exe = argc > 1 ? argv[1] : ORVEX_EXE;
  std::string mockExe = argc > 2 ? argv[2] : ORVEX_MOCK_LLM;
  std::printf("load average at start %s\n", loadavg().c_str());
  std::string tmpl = (stdfs::temp_directory_path() / "orvex-app-turnaround-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return fail("mkdtemp failed");
  int status = run(exe, mockExe, tmpl);
  std::error_code ec;
  stdfs::remove_all(tmpl, ec);
  return status;
}
