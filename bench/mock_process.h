// The standalone mock model service as a child process, for the benchmarks that need it out of
// their own process: started with a script on a free port, stopped with SIGTERM.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace orvex::bench {

struct MockProcess {
  pid_t pid = -1;
  std::string baseURL;  // http://127.0.0.1:PORT/v1
  int port = 0;
  MockProcess() = default;
  MockProcess(const MockProcess&) = delete;
  MockProcess& operator=(const MockProcess&) = delete;
  ~MockProcess() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
};

// Starts `program --script scriptPath --port 0` and reads its listening line
// ("orvex-mock-llm: listening http://127.0.0.1:PORT/v1").
inline bool StartMock(const std::string& program, const std::string& scriptPath, MockProcess& mock) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  std::vector<std::string> args = {program, "--script", scriptPath, "--port", "0"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int rc = posix_spawn(&mock.pid, program.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    mock.pid = -1;
    return false;
  }
  std::string line;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') line += c;
  close(fds[0]);
  constexpr std::string_view kPrefix = "http://127.0.0.1:";
  auto at = line.find(kPrefix);
  if (at == std::string::npos) return false;
  mock.baseURL = line.substr(at);
  mock.port = std::atoi(mock.baseURL.c_str() + kPrefix.size());
  return mock.port > 0;
}

}  // namespace orvex::bench
