// The MCP client: a tool call's round trip over stdio, many calls in flight on one session,
// cancelling a call the server never answers (over stdio and HTTP, and against the real peer),
// the time limits and closes that end waiting, and the line framing alone.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "mcp/client.h"
#include "mcp/jsonrpc.h"
#include "mcp/manager.h"
#include "proc/proc.h"
#include "support/ports.h"

extern char** environ;

using namespace orvex;
using namespace orvex::mcp;

namespace {

using namespace std::chrono_literals;

// Starts a fake server process with the given flags and completes the handshake. Failure of either
// step comes back as null, so callers have one check and no error text to report.
std::shared_ptr<Session> connectFake(std::vector<std::string> args = {}) {
  auto t = NewStdioTransport(StdioOptions{"bench", ORVEX_MCP_FAKE_SERVER, std::move(args), {}});
  if (!t) return nullptr;
  auto s = Session::Connect(Context::Background(), std::move(*t));
  return s ? *s : nullptr;
}

// SetIterationTime takes seconds as a double, whatever the clock's own tick is.
double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// From cancelling ctx (after `after`, on another thread) to call(ctx) returning.
template <class Call>
Clock::duration cancelLatency(Clock::duration after, Call call) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Written by the canceller and read only after join(), which orders the two accesses, so it need
  // not be atomic.
  Clock::time_point cancelledAt;
  std::jthread canceller([&, c = cancel] {
    std::this_thread::sleep_for(after);
    cancelledAt = Clock::now();
    c();
  });
  // The call has to block for longer than `after`. One that returns sooner, say at 1 ms with
  // `after` at 20 ms, would give a latency of about -19 ms, since its result is not looked at
  // here.
  call(ctx);
  auto returned = Clock::now();
  canceller.join();
  return returned - cancelledAt;
}

// One session serves all iterations, so starting the process and the handshake stay out of the
// time.
void BM_StdioCall(benchmark::State& state) {
  auto s = connectFake();
  if (!s) return state.SkipWithError("connect failed");
  json args = {{"text", "hello"}};
  for (auto _ : state) {
    auto r = s->CallTool(Context::Background(), "echo", args);
    if (!r) return state.SkipWithError(r.error().Text().c_str());
  }
}
// The caller mostly waits for another process, which CPU time would not show.
BENCHMARK(BM_StdioCall)->UseRealTime();

// state.range(0) threads each making 10 calls at once on one session.
void BM_StdioConcurrentCalls(benchmark::State& state) {
  auto s = connectFake();
  if (!s) return state.SkipWithError("connect failed");
  json args = {{"text", "hello"}};
  for (auto _ : state) {
    // The vector's destructor joins the threads at the end of the iteration, so the time runs
    // until the last answer and includes creating the threads. A thread makes its calls one after
    // another: with the argument 10, at most 10 are in flight and 100 are made per iteration.
    std::vector<std::jthread> threads;
    for (int t = 0; t < state.range(0); ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 10; ++i) (void)s->CallTool(Context::Background(), "echo", args);
      });
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0) * 10);
}
BENCHMARK(BM_StdioConcurrentCalls)->Arg(10)->UseRealTime();

// From cancelling the context to CallTool returning.
void BM_CancelCall(benchmark::State& state) {
  // The same session takes all 50 cancellations, so it has to remain usable after a call is
  // abandoned.
  auto s = connectFake();
  if (!s) return state.SkipWithError("connect failed");
  for (auto _ : state) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    Clock::time_point cancelledAt;
    std::jthread canceller([c = cancel, &cancelledAt] {
      // Lets the call get under way first; manual timing keeps this pause out of the result.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      cancelledAt = Clock::now();
      c();
    });
    (void)s->CallTool(ctx, "hang", json::object());
    auto returned = Clock::now();
    canceller.join();
    state.SetIterationTime(std::chrono::duration<double>(returned - cancelledAt).count());
  }
}
BENCHMARK(BM_CancelCall)->UseManualTime()->Iterations(50);

// An MCP endpoint over streamable HTTP that answers initialize and holds every tool call open.
class HangingEndpoint {
 public:
  HangingEndpoint() {
    srv_.Post("/mcp", [this](const httplib::Request& req, httplib::Response& res) {
      // With exceptions turned off, malformed text parses to a discarded value, which is not an
      // object and so takes the 202 branch below.
      json msg = json::parse(req.body, nullptr, false);
      // Messages without an id are notifications and expect no answer, so an empty 202 is enough.
      if (!msg.is_object() || !msg.contains("id")) {
        res.status = 202;
        return;
      }
      if (msg.value("method", "") == "initialize") {
        json answer = {{"jsonrpc", "2.0"},
                       {"id", msg["id"]},
                       {"result", {{"protocolVersion", "2025-06-18"}, {"capabilities", json::object()}}}};
        res.set_content(answer.dump(), "application/json");
        return;
      }
      // Any other request gets an event stream on which nothing is written. The provider keeps its
      // worker thread until the client disconnects or stopping_ is set, looking every 5 ms.
      res.set_chunked_content_provider("text/event-stream", [this](size_t, httplib::DataSink& sink) {
        while (sink.is_writable() && !stopping_) std::this_thread::sleep_for(5ms);
        return false;
      });
    });
    // Binding happens before the thread starts, so the port is known by the time the constructor
    // returns.
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    // Waits for the listening thread to run, for 5,000 naps of 1 ms at most; a failed bind leaves
    // no positive port and skips the wait.
    for (int i = 0; i < 5000 && port_ > 0 && !srv_.is_running(); ++i) std::this_thread::sleep_for(1ms);
  }
  ~HangingEndpoint() {
    // The flag must be set before the join: a provider still holding a stream would otherwise keep
    // the server's threads busy and the listening thread from ending.
    stopping_ = true;
    srv_.stop();
    thread_.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/mcp"; }

 private:
  httplib::Server srv_;
  std::atomic<bool> stopping_{false};
  int port_ = 0;
  std::thread thread_;
};

// From cancelling the context of a call the HTTP server holds open to CallTool returning.
void BM_HTTPCancelCall(benchmark::State& state) {
  // Declared before the session so that it is destroyed after it.
  HangingEndpoint ep;
  auto t = NewHTTPTransport(HTTPOptions{"bench", ep.URL(), {}});
  if (!t) return state.SkipWithError(t.error().Text().c_str());
  auto s = Session::Connect(Context::Background(), std::move(*t));
  if (!s) return state.SkipWithError(s.error().Text().c_str());
  for (auto _ : state) {
    auto took = cancelLatency(20ms, [&](const Context& ctx) { (void)(*s)->CallTool(ctx, "hang", json::object()); });
    state.SetIterationTime(seconds(took));
  }
  (*s)->Close();
}
BENCHMARK(BM_HTTPCancelCall)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(20);

// From the handshake's time limit (300 ms) to Connect returning, the server never answering.
void BM_ConnectTimeLimit(benchmark::State& state) {
  ClientOptions opts;
  opts.ConnectTimeout = 300ms;
  for (auto _ : state) {
    // Connect takes the transport over, so each attempt needs a new one. It is created before the
    // clock starts.
    auto t = NewStdioTransport(StdioOptions{"bench", ORVEX_MCP_FAKE_SERVER, {"--no-init"}, {}});
    if (!t) return state.SkipWithError(t.error().Text().c_str());
    auto start = Clock::now();
    auto s = Session::Connect(Context::Background(), std::move(*t), opts);
    // Only the overrun is recorded: a return after 312 ms counts as 12 ms.
    state.SetIterationTime(seconds(Clock::now() - start - opts.ConnectTimeout));
    if (s) return state.SkipWithError("the server answered");
  }
}
BENCHMARK(BM_ConnectTimeLimit)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// Close of a session: arg 0, the server exited during a call; arg 1, the server ignores SIGTERM
// and a call is waiting for it.
void BM_Close(benchmark::State& state) {
  const bool stubborn = state.range(0) == 1;
  for (auto _ : state) {
    state.PauseTiming();
    auto s = connectFake(stubborn ? std::vector<std::string>{"--ignore-term"} : std::vector<std::string>{});
    if (!s) return state.SkipWithError("connect failed");
    // Joined by its destructor at the end of the iteration, while timing is running again, so the
    // return of the waiting call counts along with Close. It holds its own reference to the
    // session.
    std::jthread caller;
    if (stubborn) {
      caller = std::jthread([s] { (void)s->CallTool(Context::Background(), "hang", json::object()); });
      std::this_thread::sleep_for(20ms);
    } else {
      (void)s->CallTool(Context::Background(), "exit", json::object());
    }
    state.ResumeTiming();
    (void)s->Close();
  }
}
BENCHMARK(BM_Close)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// Manager::Close with a connected server that ignores SIGTERM and a connection in progress to a
// server that is slow to start.
void BM_ManagerClose(benchmark::State& state) {
  Config cfg;
  cfg.MCPServers["stubborn"] = ServerConfig{"", ORVEX_MCP_FAKE_SERVER, {"--ignore-term"}, {}, "", {}};
  cfg.MCPServers["slow"] = ServerConfig{"", ORVEX_MCP_FAKE_SERVER, {"--slow-start", "5000"}, {}, "", {}};
  for (auto _ : state) {
    state.PauseTiming();
    // A closed manager is not reused. Declaring `late` after the registry and the manager means
    // that an early exit joins it before either is destroyed.
    tool::Registry registry;
    Manager m(cfg);
    if (!m.ConnectServer(Context::Background(), "stubborn", registry)) return state.SkipWithError("connect failed");
    std::jthread late([&] { (void)m.ConnectServer(Context::Background(), "slow", registry); });
    std::this_thread::sleep_for(50ms);
    state.ResumeTiming();
    m.Close();
    // Only Close is of interest here, so the wait for the connecting thread is left out; timing
    // resumes because the loop expects a running timer.
    state.PauseTiming();
    late.join();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ManagerClose)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The real peer of the MCP tests (tests/mcp/peer, installed by scripts/setup): from cancelling
// its long-running operation to CallTool returning; arg 0 over stdio, arg 1 over streamable HTTP.
void BM_PeerCancelCall(benchmark::State& state) {
  const std::filesystem::path script =
      std::filesystem::path(ORVEX_MCP_PEER_DIR) / "node_modules/@modelcontextprotocol/server-everything/dist/index.js";
  auto node = proc::LookPath("node");
  if (!std::filesystem::exists(script) || !node) return state.SkipWithError("the MCP test peer is not installed");
  // Stays -1 for stdio, where the transport starts the process, so the cleanup at the end applies
  // to the HTTP case alone.
  pid_t server = -1;
  Result<std::unique_ptr<Transport>> t = Fail(Error::New("no transport"));
  if (state.range(0) == 0) {
    t = NewStdioTransport(StdioOptions{"peer", *node, {script.string(), "stdio"}, {}});
  } else {
    const int port = orvex::testing::FreePort();
    proc::SpawnSpec spec;
    spec.Path = *node;
    spec.Argv = {"node", script.string(), "streamableHttp"};
    std::vector<std::string> env;
    // The peer gets a copy of this process's environment with PORT added, which tells it where to
    // listen.
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.push_back("PORT=" + std::to_string(port));
    spec.Env = std::move(env);
    int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    spec.Stdout = spec.Stderr = devNull;
    auto pid = proc::Spawn(std::move(spec));
    ::close(devNull);
    if (!pid) return state.SkipWithError(pid.error().Text().c_str());
    server = *pid;
    httplib::Client probe("127.0.0.1", port);
    // Any HTTP answer, even an error status, ends the wait; after 200 failed tries the code goes
    // on and leaves it to Connect to report the failure.
    for (int i = 0; i < 200 && !probe.Get("/"); ++i) std::this_thread::sleep_for(100ms);
    t = NewHTTPTransport(HTTPOptions{"peer", "http://127.0.0.1:" + std::to_string(port) + "/mcp", {}});
  }
  Result<std::shared_ptr<Session>> s = Fail(Error::New("no session"));
  if (t) {
    s = Session::Connect(Context::Background(), std::move(*t));
  } else {
    s = Fail(t.error());
  }
  // Failures from here on do not return early, because the spawned server still has to be killed
  // and reaped below.
  if (s) {
    for (auto _ : state) {
      auto took = cancelLatency(300ms, [&](const Context& ctx) {
        (void)(*s)->CallTool(ctx, "trigger-long-running-operation", {{"duration", 30}, {"steps", 30}});
      });
      state.SetIterationTime(seconds(took));
    }
    (*s)->Close();
  } else {
    state.SkipWithError(s.error().Text().c_str());
  }
  // A negative pid signals the whole process group, including anything node started, which relies
  // on the child leading its own group. waitpid then collects the child so no zombie remains.
  if (server > 0) {
    ::kill(-server, SIGKILL);
    ::waitpid(server, nullptr, 0);
  }
}
BENCHMARK(BM_PeerCancelCall)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(5);

void BM_SplitAndDecode(benchmark::State& state) {
  // The envelope and newline add 75 bytes to the text. With 100 the whole stream is 17,500 bytes
  // and fits one Feed; with 100,000 a line is 100,075 bytes, longer than a 65,536-byte piece, so
  // the splitter must join lines across feeds.
  std::string line = R"({"jsonrpc":"2.0","id":12,"result":{"content":[{"type":"text","text":")" +
                     std::string(static_cast<size_t>(state.range(0)), 'x') + R"("}]}})" + "\n";
  std::string stream;
  for (int i = 0; i < 100; ++i) stream += line;
  size_t messages = 0;
  LineSplitter sp(
      kDefaultMaxMessageBytes,
      [&](std::string_view l) { (void)DecodeMessages(l, [&](Message&&) { ++messages; }); }, nullptr);
  for (auto _ : state) {
    // The stream ends with a newline, so no partial line carries over into the next iteration;
    // substr shortens the last piece.
    for (size_t i = 0; i < stream.size(); i += 65536) sp.Feed(std::string_view(stream).substr(i, 65536));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
  benchmark::DoNotOptimize(messages);
}
BENCHMARK(BM_SplitAndDecode)->Arg(100)->Arg(100000);

}  // namespace
