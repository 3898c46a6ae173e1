// Drives the real program in browser mode, as the front end would: it starts the executable with
// its own HOME on a loopback port the kernel picks, calls bound operations through POST /api/call
// and reads every event of GET /api/events in order on a thread of its own.
//
// Standard error and output of the program go to a file, so failure messages can quote its tail.
//
// Thread safety: Call, Events, EventCount, WaitFor and StderrTail may be used from any thread;
// Start, Stop, Kill, Running and the destructor from the owning thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

namespace orvex::testing {

struct AppEvent {
  std::string Name;
  nlohmann::json Payload;
};

struct AppOptions {
  std::string Exe;   // the program
  std::string Home;  // HOME for the program (its data directory is Home/.orvex)
  // The program's working directory (its .env is read there); empty: Home.
  std::string WorkDir;
  std::string Token = "e2e-token";
  // Where standard error and output go, appended to across restarts; empty: Home/orvex-stderr.log
  // (the program's own files are under Home/.orvex).
  std::string StderrPath;
  // Extra environment entries, "NAME=VALUE"; they replace inherited ones of the same name.
  std::vector<std::string> Env;
  // Bounds start-up (serving line and event stream connected) and each call.
  std::chrono::milliseconds StartTimeout{60000};
  std::chrono::milliseconds CallTimeout{60000};
};

class AppDriver {
 public:
  explicit AppDriver(AppOptions opts);
  // Stops the program if it still runs: SIGTERM, and SIGKILL when it has not ended within 10 s.
  ~AppDriver();
  AppDriver(const AppDriver&) = delete;
  AppDriver& operator=(const AppDriver&) = delete;

  // Starts the program, waits for "orvex: serving http://127.0.0.1:PORT/?token=TOKEN" and connects
  // the event reader. An error text (with the stderr tail) when it does not come up.
  tl::expected<void, std::string> Start();

  // One bound operation: its "result" (null for operations without one), or the "error" text; a
  // transport failure or malformed reply is an error starting with "transport: ".
  tl::expected<nlohmann::json, std::string> Call(const std::string& method,
                                                 nlohmann::json args = nlohmann::json::array());

  // Every event received so far, in order, and how many there are.
  std::vector<AppEvent> Events() const;
  size_t EventCount() const;
  // The index of the first event at or after from that satisfies pred, waiting up to timeout;
  // npos when none came (or the event stream ended first).
  static constexpr size_t npos = static_cast<size_t>(-1);
  size_t WaitFor(const std::function<bool(const AppEvent&)>& pred, std::chrono::milliseconds timeout,
                 size_t from = 0) const;
  // The first event named name (at or after from), waiting up to timeout.
  size_t WaitFor(const std::string& name, std::chrono::milliseconds timeout, size_t from = 0) const;

  // SIGTERM, then waits up to timeout for the exit. The exit code, 128 + signal number when a
  // signal ended it, or -1 when it did not end in time (it is then killed).
  int Stop(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // SIGKILL to the program alone, reaped.
  void Kill();

  pid_t Pid() const { return pid_; }
  bool Running() const { return pid_ > 0 && !exited_; }
  int Port() const { return port_; }
  const std::string& Token() const { return opts_.Token; }
  const std::string& StderrPath() const { return stderrPath_; }
  // The last bytes of what the program wrote to standard error, for failure messages.
  std::string StderrTail(size_t bytes = 4000) const;

 private:
  void readEvents();
  void stopReader();
  int reap(std::chrono::milliseconds timeout);

  AppOptions opts_;
  std::string stderrPath_;
  pid_t pid_ = -1;
  int port_ = 0;
  bool exited_ = false;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<AppEvent> events_;
  bool readerConnected_ = false;
  bool readerEnded_ = false;
  bool stopping_ = false;
  std::string readerError_;

  struct Stream;
  std::shared_ptr<Stream> stream_;
  std::thread reader_;
};

}  // namespace orvex::testing
