/*
 * Supports mock server programs from start to stop. The program runner parses the arguments, loads
 * the script, hands both to the caller's start function, then parks the main thread until a stop
 * signal arrives. The connection helper works on the whole process instead: it finds sockets by
 * walking the descriptor table in /proc, so it needs no handle from the server.
 */
#include "support/server_util.h"

#include <dirent.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>

#include <csignal>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iostream>

namespace orvex::testing {

bool IsPseudoHeader(const std::string& name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT";
}

void ShutdownServerConnections(int port) {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return;
  while (dirent* entry = readdir(dir)) {
    char* end = nullptr;
    long fd = std::strtol(entry->d_name, &end, 10);
    // Skips "." and "..", which do not parse as numbers, and the descriptor that this very scan is
    // reading through.
    if (end == entry->d_name || *end != '\0' || fd == dirfd(dir)) continue;
    sockaddr_in local{};
    sockaddr_in peer{};
    socklen_t localLen = sizeof local;
    socklen_t peerLen = sizeof peer;
    if (getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &localLen) != 0) continue;
    // Matching the local port picks the server's ends; a client socket in the same process has the
    // port as its peer and stays untouched.
    if (local.sin_family != AF_INET || ntohs(local.sin_port) != port) continue;
    // A listening socket has no peer, so this call fails for it and only connected sockets are
    // shut down.
    if (getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0) continue;
    // The descriptor stays open, so its owner still has to close it.
    shutdown(static_cast<int>(fd), SHUT_RDWR);
  }
  closedir(dir);
}

int RunMockProgram(int argc, char** argv, std::string_view name,
                   const std::function<StartedMock(const nlohmann::json& script, int port)>& start) {
  auto usage = [&] {
    std::cerr << "usage: " << name << " [--script FILE] [--port N]\n";
    return 2;
  };
  std::string scriptPath;
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if ((arg != "--script" && arg != "--port") || i + 1 >= argc) return usage();
    std::string value = argv[++i];
    if (arg == "--script") {
      scriptPath = value;
      continue;
    }
    char* end = nullptr;
    long n = std::strtol(value.c_str(), &end, 10);
    // The whole value must be a number: "80x" stops at 'x' and is refused, as are "" and 65536,
    // while 0 passes.
    if (end == value.c_str() || *end != '\0' || n < 0 || n > 65535) return usage();
    port = static_cast<int>(n);
  }

  // Blocked before any thread starts, so every server thread inherits the mask and the signals
  // reach sigwait below instead of killing the process mid-answer.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  try {
    nlohmann::json script = nlohmann::json::object();
    if (!scriptPath.empty()) {
      std::ifstream in(scriptPath);
      if (!in) {
        std::cerr << name << ": cannot read " << scriptPath << "\n";
        return 1;
      }
      script = nlohmann::json::parse(in);
    }
    StartedMock started = start(script, port);
    // The flush matters: a parent reading through a pipe would otherwise not see the line while
    // this thread sits in sigwait.
    std::cout << name << ": listening " << started.Addresses << std::endl;
    int sig = 0;
    sigwait(&stopSignals, &sig);
  } catch (const std::exception& e) {
    std::cerr << name << ": " << e.what() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace orvex::testing
