// Shared pieces of the MCP integration tests: where the fake and the real peer servers are, and
// a background child process for the HTTP peer.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "mcp/client.h"
#include "mcp/transport.h"
#include "proc/proc.h"
#include "support/ports.h"
#include "support/threads.h"

extern char** environ;

namespace orvex::mcp::testing {

using orvex::testing::ThreadID;
using orvex::testing::WaitUntilAsleep;

inline std::string FakeServer() { return ORVEX_MCP_FAKE_SERVER; }

// The real peer's entry point; empty when `npm ci` has not been run in tests/mcp/peer.
inline std::string PeerScript() {
  std::filesystem::path p =
      std::filesystem::path(ORVEX_MCP_PEER_DIR) / "node_modules/@modelcontextprotocol/server-everything/dist/index.js";
  return std::filesystem::exists(p) ? p.string() : std::string();
}
// A second real server from the same install: the MCP SDK's own streamable HTTP example, which
// keeps sessions in memory and answers 404 to a session id it does not know.
inline std::string SDKExampleServerScript() {
  std::filesystem::path p = std::filesystem::path(ORVEX_MCP_PEER_DIR) /
                            "node_modules/@modelcontextprotocol/sdk/dist/esm/examples/server/simpleStreamableHttp.js";
  return std::filesystem::exists(p) ? p.string() : std::string();
}
inline constexpr const char* kPeerMissing =
    "MCP test peer missing: run scripts/setup (npm ci in tests/mcp/peer) before the tests";

inline Result<std::shared_ptr<Session>> ConnectFake(const Context& ctx, std::vector<std::string> args,
                                                    ClientOptions opts = {}, StdioOptions so = {}) {
  so.Server = "fake";
  so.Command = FakeServer();
  so.Args = std::move(args);
  auto t = NewStdioTransport(std::move(so));
  if (!t) return Fail(t.error());
  return Session::Connect(ctx, std::move(*t), std::move(opts));
}

using orvex::testing::FreePort;

inline bool WaitForPort(int port, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// A program running in its own process group for the length of a test, output discarded.
class Background {
 public:
  Background(const std::string& program, std::vector<std::string> args, std::vector<std::string> extraEnv) {
    auto path = proc::LookPath(program);
    if (!path) return;
    proc::SpawnSpec spec;
    spec.Path = *path;
    spec.Argv.push_back(program);
    spec.Argv.insert(spec.Argv.end(), args.begin(), args.end());
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    spec.Env = std::move(env);
    int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (devNull < 0) return;
    spec.Stdout = devNull;
    spec.Stderr = devNull;
    auto pid = proc::Spawn(std::move(spec));
    ::close(devNull);
    if (pid) pid_ = *pid;
  }
  ~Background() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    int ws;
    ::waitpid(pid_, &ws, 0);
  }
  bool Started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

}  // namespace orvex::mcp::testing
