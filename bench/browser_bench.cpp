// Browser mode's server under the loads that used to starve it: call latency with hundreds of
// event streams open (idle, or each fed events and read), with idle connections that never send a
// whole request, and the process's peak memory while 100 MB call bodies are refused.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "shell/browser_server.h"

namespace {

using namespace std::chrono_literals;
using orvex::shell::detail::BrowserServer;
using Clock = std::chrono::steady_clock;

constexpr char kToken[] = "bench-token-0123456789";

void raiseFileLimit() {
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur >= 4096) return;
  files.rlim_cur = std::min<rlim_t>(files.rlim_max, 4096);
  setrlimit(RLIMIT_NOFILE, &files);
}

int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool sendAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads until needle has arrived; false on close or error.
bool readUntil(int fd, std::string& buf, std::string_view needle) {
  char chunk[16384];
  while (buf.find(needle) == std::string::npos) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
  }
  return true;
}

// Reads one whole answer (head and Content-Length body).
bool readAnswer(int fd, std::string& buf) {
  if (!readUntil(fd, buf, "\r\n\r\n")) return false;
  size_t headEnd = buf.find("\r\n\r\n") + 4;
  size_t at = buf.find("Content-Length: ");
  if (at == std::string::npos || at > headEnd) return false;
  size_t length = std::stoul(buf.substr(at + 16));
  char chunk[16384];
  while (buf.size() < headEnd + length) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
  }
  return buf.starts_with("HTTP/1.1 200 ");
}

size_t procStatusKiB(std::string_view field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field)) return std::stoul(line.substr(field.size()));
  }
  return 0;
}

struct Server {
  orvex::shell::Bindings bindings;
  std::unique_ptr<BrowserServer> server;
  int port = 0;

  Server() {
    bindings.Add("Echo", [](const nlohmann::json& args) -> orvex::Result<nlohmann::json> { return args; });
    auto bound = BrowserServer::Bind("127.0.0.1:0", kToken, bindings);
    if (!bound) std::abort();
    server = std::move(*bound);
    port = server->Port();
    server->Start();
  }

  std::string request(std::string_view line, std::string_view headers, std::string_view body = "") const {
    return std::string(line) + "\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + std::string(headers) + "\r\n" +
           std::string(body);
  }
};

// One call per fresh connection (connect, request, whole answer), while range(0) event streams are
// open, range(1) connections sit idle (half of them having sent half a head), and range(2) events a
// second go to every stream, whose readers read them.
void BM_Call(benchmark::State& state) {
  raiseFileLimit();
  Server s;
  const auto streams = static_cast<size_t>(state.range(0));
  const auto idle = static_cast<size_t>(state.range(1));
  const auto eventsPerSecond = state.range(2);

  std::vector<int> readers;
  for (size_t i = 0; i < streams; ++i) {
    int fd = connectTo(s.port);
    std::string head;
    if (fd < 0 || !sendAll(fd, s.request("GET /api/events?token=" + std::string(kToken) + " HTTP/1.1", "")) ||
        !readUntil(fd, head, "\r\n\r\n")) {
      state.SkipWithError("cannot open an event stream");
      return;
    }
    readers.push_back(fd);
  }
  std::vector<int> idlers;
  for (size_t i = 0; i < idle; ++i) {
    int fd = connectTo(s.port);
    if (fd < 0) {
      state.SkipWithError("cannot connect");
      return;
    }
    if (i % 2 == 1) sendAll(fd, "POST /api/call HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.port) + "\r\nCont");
    idlers.push_back(fd);
  }

  std::atomic<bool> done{false};
  std::atomic<uint64_t> bytesRead{0};
  std::thread emitter, drainer;
  if (eventsPerSecond > 0) {
    emitter = std::thread([&] {
      const auto every = std::chrono::microseconds(1'000'000 / eventsPerSecond);
      const nlohmann::json payload = {{"conversationId", "c1"}, {"text", std::string(160, 'x')}};
      for (auto next = Clock::now(); !done; next += every) {
        s.server->Emit("chat:token", payload);
        std::this_thread::sleep_until(next);
      }
    });
    drainer = std::thread([&] {
      std::vector<pollfd> fds;
      for (int fd : readers) fds.push_back({fd, POLLIN, 0});
      char buf[65536];
      while (!done) {
        if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
        for (auto& p : fds) {
          if (p.revents & POLLIN) {
            ssize_t n = ::recv(p.fd, buf, sizeof buf, 0);
            if (n > 0) bytesRead += static_cast<uint64_t>(n);
          }
        }
      }
    });
  }

  const std::string body = R"({"method":"Echo","args":["hi"]})";
  const std::string call =
      s.request("POST /api/call HTTP/1.1",
                "Authorization: Bearer " + std::string(kToken) + "\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\nConnection: close\r\n",
                body);
  std::vector<double> latencies;
  for (auto _ : state) {
    auto start = Clock::now();
    int fd = connectTo(s.port);
    std::string answer;
    bool ok = fd >= 0 && sendAll(fd, call) && readAnswer(fd, answer);
    latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (fd >= 0) ::close(fd);
    if (!ok) {
      state.SkipWithError("a call failed");
      break;
    }
  }

  done = true;
  if (emitter.joinable()) emitter.join();
  if (drainer.joinable()) drainer.join();
  std::sort(latencies.begin(), latencies.end());
  if (!latencies.empty()) {
    state.counters["p50_ms"] = latencies[latencies.size() / 2];
    state.counters["p99_ms"] = latencies[latencies.size() * 99 / 100];
    state.counters["max_ms"] = latencies.back();
  }
  state.counters["readers"] = static_cast<double>(s.server->Readers());
  state.counters["dropped"] = static_cast<double>(s.server->DroppedEvents());
  state.counters["events_MiB_read"] = static_cast<double>(bytesRead.load()) / (1024.0 * 1024.0);
  for (int fd : readers) ::close(fd);
  for (int fd : idlers) ::close(fd);
}
BENCHMARK(BM_Call)
    ->ArgNames({"streams", "idle", "events_per_s"})
    ->Args({0, 0, 0})
    ->Args({500, 0, 0})
    ->Args({500, 0, 200})
    ->Args({0, 64, 0})
    ->Args({500, 64, 200})
    ->MinTime(2.0)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// The emitting thread's cost of one Emit of a streamed piece of an answer (the payload a run sends
// for each token), while range(0) readers read everything as it comes and range(1) readers have
// stopped reading; range(2) conversations stream side by side, one piece each in turn (with one,
// every piece may merge into the one queued before it). A stalled reader's queue grows, is cut
// back to a resync and grows again, so its cost shows here too.
void BM_Emit(benchmark::State& state) {
  raiseFileLimit();
  Server s;
  const auto reading = static_cast<size_t>(state.range(0));
  const auto stalled = static_cast<size_t>(state.range(1));
  const auto conversations = static_cast<size_t>(state.range(2));
  std::vector<int> readers;
  for (size_t i = 0; i < reading + stalled; ++i) {
    int fd = connectTo(s.port);
    std::string head;
    if (fd < 0 || !sendAll(fd, s.request("GET /api/events?token=" + std::string(kToken) + " HTTP/1.1", "")) ||
        !readUntil(fd, head, "\r\n\r\n")) {
      state.SkipWithError("cannot open an event stream");
      return;
    }
    readers.push_back(fd);
  }
  std::atomic<bool> done{false};
  std::thread drainer([&] {
    std::vector<pollfd> fds;
    for (size_t i = 0; i < reading; ++i) fds.push_back({readers[i], POLLIN, 0});
    char buf[65536];
    while (!done) {
      if (fds.empty()) {
        std::this_thread::sleep_for(10ms);
        continue;
      }
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      for (auto& p : fds) {
        if (p.revents & POLLIN) ::recv(p.fd, buf, sizeof buf, 0);
      }
    }
  });

  std::vector<nlohmann::json> payloads;
  for (size_t c = 0; c < conversations; ++c) {
    payloads.push_back({{"conversationId", "c-0123456789abcdef-" + std::to_string(c)},
                        {"messageId", "m-0123456789abcdef"},
                        {"seq", 0},
                        {"at", 1767225600000},
                        {"token", "a piece "}});
  }
  size_t n = 0;
  for (auto _ : state) {
    nlohmann::json& payload = payloads[n++ % conversations];
    payload["seq"] = n;
    s.server->Emit("chat:token", payload);
  }
  done = true;
  drainer.join();
  state.counters["dropped_pct"] = 100.0 * static_cast<double>(s.server->DroppedEvents()) / static_cast<double>(n);
  for (int fd : readers) ::close(fd);
}
BENCHMARK(BM_Emit)
    ->ArgNames({"reading", "stalled", "conversations"})
    ->Args({0, 0, 1})
    ->Args({1, 0, 1})
    ->Args({1, 0, 3})
    ->Args({0, 1, 1})
    ->Args({0, 1, 3})
    ->Args({1, 1, 3})
    ->Args({3, 0, 3})
    ->MinTime(1.0);

// From the moment 100 event readers close their connections to the server's count of readers
// reaching zero, with no event written meanwhile (the hang-ups alone tell).
void BM_ReleaseClosedStreams(benchmark::State& state) {
  raiseFileLimit();
  Server s;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<int> readers;
    for (int i = 0; i < 100; ++i) {
      int fd = connectTo(s.port);
      std::string head;
      if (fd < 0 || !sendAll(fd, s.request("GET /api/events?token=" + std::string(kToken) + " HTTP/1.1", "")) ||
          !readUntil(fd, head, "\r\n\r\n")) {
        state.SkipWithError("cannot open an event stream");
        return;
      }
      readers.push_back(fd);
    }
    state.ResumeTiming();
    for (int fd : readers) ::close(fd);
    while (s.server->Readers() > 0) std::this_thread::sleep_for(100us);
  }
}
BENCHMARK(BM_ReleaseClosedStreams)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);

// A call declaring a 100 MB body, its client sending the body as fast as the server takes it until
// the answer (413) arrives. peak_rss_MiB: the process's high-water mark over the benchmark (reset at
// its start), the benchmark's own 1 MiB send buffer included.
void BM_RefuseLargeBody(benchmark::State& state) {
  constexpr size_t kDeclared = 100 * 1000 * 1000;
  Server s;
  const std::string head =
      s.request("POST /api/call HTTP/1.1",
                "Authorization: Bearer " + std::string(kToken) +
                    "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(kDeclared) + "\r\n");
  const std::string chunk(1 << 20, ' ');
  { std::ofstream("/proc/self/clear_refs") << "5"; }  // resets VmHWM
  const size_t before = procStatusKiB("VmRSS:");
  uint64_t sentTotal = 0;
  for (auto _ : state) {
    int fd = connectTo(s.port);
    if (fd < 0 || !sendAll(fd, head)) {
      state.SkipWithError("cannot send the head");
      return;
    }
    std::string answer;
    size_t sent = 0;
    bool sending = true;
    char buf[4096];
    while (answer.find("\r\n\r\n") == std::string::npos) {
      pollfd p{fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
      if (::poll(&p, 1, 10'000) <= 0) break;
      if (p.revents & POLLIN) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        answer.append(buf, static_cast<size_t>(n));
      }
      if (sending && (p.revents & POLLOUT)) {
        ssize_t n = ::send(fd, chunk.data(), std::min(chunk.size(), kDeclared - sent), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) sent += static_cast<size_t>(n);
        if (n < 0 && errno != EAGAIN) sending = false;  // the server closed: read what it said
        if (sent == kDeclared) sending = false;
      }
    }
    ::close(fd);
    sentTotal += sent;
    if (!answer.starts_with("HTTP/1.1 413 ")) {
      state.SkipWithError("no 413");
      return;
    }
  }
  state.counters["rss_before_MiB"] = static_cast<double>(before) / 1024.0;
  state.counters["peak_rss_MiB"] = static_cast<double>(procStatusKiB("VmHWM:")) / 1024.0;
  state.counters["body_sent_MiB"] =
      static_cast<double>(sentTotal) / static_cast<double>(state.iterations()) / (1024.0 * 1024.0);
}
BENCHMARK(BM_RefuseLargeBody)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
