/*
 * Spawns a server program, finds its port in the log it writes, then talks to it over loopback
 * HTTP. Start runs the steps in order: build the environment, spawn, poll the log for the serving
 * line, launch the reader thread and wait for it to connect. That thread appends decoded events to
 * events_ under mu_ and signals cv_, which the WaitFor overloads sleep on. Call uses a separate
 * connection and never touches the event state. Stop and Kill send a signal, collect the process
 * through reap and then join the reader.
 */
#include "support/app_driver.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>

#include <httplib.h>

#include "core/text.h"

extern char** environ;

namespace orvex::testing {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Shared by two threads: the reader blocks inside Client.Get while the owning thread calls
// Client.stop() to break it off. Defining it here keeps httplib out of the header.
struct AppDriver::Stream {
  explicit Stream(int port) : Client("127.0.0.1", port) {}
  httplib::Client Client;
};

namespace {

constexpr std::string_view kServing = "orvex: serving http://";

// Returns everything from offset to the current end of the file. A file that cannot be opened
// gives an empty string, the same as one with nothing new in it.
std::string readFrom(const std::string& path, std::streamoff offset) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return "";
  f.seekg(offset);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::streamoff fileSize(const std::string& path) {
  std::ifstream f(path, std::ios::binary | std::ios::ate);
  return f ? static_cast<std::streamoff>(f.tellg()) : 0;
}

std::string describeStatus(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("killed by signal ") + strsignal(WTERMSIG(status));
  return "status " + std::to_string(status);
}

// Follows the shell convention: exit status 3 gives 3, death by SIGKILL (9) gives 137.
int exitCode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Splits "event: NAME\ndata: JSON\n\n" frames off the front of buf; comments (pings) are skipped.
template <class Sink>
void takeFrames(std::string& buf, Sink&& sink) {
  // An incomplete frame stays in buf for the next chunk. With "event: a\ndata: 1\n\nda" the sink
  // gets ("a", "1") and "da" remains.
  for (;;) {
    size_t end = buf.find("\n\n");
    if (end == std::string::npos) return;
    std::string frame = buf.substr(0, end);
    buf.erase(0, end + 2);
    std::string name, data;
    bool hasData = false;
    std::istringstream lines(frame);
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.starts_with(':')) continue;
      if (line.starts_with("event:")) {
        // One space after the colon belongs to the syntax, not the value: "event: x" and "event:x"
        // both give "x", and a bare "event:" gives an empty name.
        name = line.substr(line.size() > 6 && line[6] == ' ' ? 7 : 6);
      } else if (line.starts_with("data:")) {
        // Several data lines in one frame form one value joined by newlines. hasData rather than
        // data.empty() decides this, so an empty first line still counts.
        if (hasData) data += '\n';
        data += line.substr(line.size() > 5 && line[5] == ' ' ? 6 : 5);
        hasData = true;
      }
    }
    if (!hasData) continue;
    sink(std::move(name), std::move(data));
  }
}

}  // namespace

AppDriver::AppDriver(AppOptions opts) : opts_(std::move(opts)) {
  stderrPath_ = opts_.StderrPath.empty() ? opts_.Home + "/orvex-stderr.log" : opts_.StderrPath;
}

AppDriver::~AppDriver() {
  // Gently first, so the program closes what it started (MCP servers) itself.
  if (Running()) Stop(std::chrono::seconds(10));
  // Does nothing once Stop has joined the reader. A std::thread that is still joinable when
  // destroyed would terminate the test process.
  stopReader();
}

tl::expected<void, std::string> AppDriver::Start() {
  // pid_ is never reset, so one driver runs one process: a second Start fails even after Stop. An
  // error after the spawn also leaves pid_ set, which lets the destructor end a program that is
  // still running.
  if (pid_ > 0) return tl::unexpected(std::string("already started"));
  const auto deadline = Clock::now() + opts_.StartTimeout;
  const std::string workDir = opts_.WorkDir.empty() ? opts_.Home : opts_.WorkDir;

  // The environment: inherited, minus what is set here, plus the driver's own entries.
  std::vector<std::string> set = {"HOME=" + opts_.Home, "ORVEX_BROWSER_ADDR=127.0.0.1:0",
                                  "ORVEX_BROWSER_TOKEN=" + opts_.Token};
  set.insert(set.end(), opts_.Env.begin(), opts_.Env.end());
  auto nameOf = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    bool replaced = false;
    for (const auto& s : set) replaced = replaced || nameOf(s) == nameOf(entry);
    if (!replaced) env.push_back(std::move(entry));
  }
  env.insert(env.end(), set.begin(), set.end());
  std::vector<char*> envp;
  // envp points into the strings of env, so env must not change or go away before posix_spawn
  // returns.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string exe = opts_.Exe;
  std::vector<char*> argv = {exe.data(), nullptr};

  int out = ::open(stderrPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (out < 0) return tl::unexpected("open " + stderrPath_ + ": " + std::strerror(errno));
  // The log is appended to, so an earlier run may have left a serving line with an old port.
  // Taking the size before the spawn limits the search to this run's output.
  const std::streamoff logStart = fileSize(stderrPath_);

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // The copies on 1 and 2 stay open across exec although out is close-on-exec. They must be made
  // before descriptors from 3 up are closed, which normally includes out.
  posix_spawn_file_actions_adddup2(&fa, out, 1);
  posix_spawn_file_actions_adddup2(&fa, out, 2);
  // Sockets of the test's mock services must not live on in the program.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  // The exec follows the file actions, so a relative Exe is resolved from workDir.
  posix_spawn_file_actions_addchdir_np(&fa, workDir.c_str());
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  // Blocked and ignored signals are inherited across exec. Clearing the mask and restoring the
  // defaults lets SIGTERM from Stop reach the program whatever the test runner has set.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // Group 0 makes the child leader of a new group whose id equals its pid; reap relies on this
  // when it signals -pid_.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  pid_t pid = -1;
  int err = posix_spawn(&pid, exe.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(out);
  if (err != 0) return tl::unexpected("start " + exe + ": " + std::strerror(err));
  pid_ = pid;
  exited_ = false;

  // The serving line names the port the kernel gave.
  for (;;) {
    std::string text = readFrom(stderrPath_, logStart);
    if (size_t at = text.find(kServing); at != std::string::npos) {
      size_t eol = text.find('\n', at);
      // The poll can catch a half-written line, and a port cut short would still parse as a
      // number, so nothing is read from the line until its newline is there.
      if (eol != std::string::npos) {
        std::string url = text.substr(at + kServing.size(), eol - at - kServing.size());
        size_t slash = url.find('/');
        std::string authority = url.substr(0, slash);
        std::string rest = slash == std::string::npos ? "" : url.substr(slash);
        size_t colon = authority.rfind(':');
        int port = colon == std::string::npos ? 0 : std::atoi(authority.c_str() + colon + 1);
        if (authority.substr(0, colon) != "127.0.0.1" || port <= 0 || rest != "/?token=" + PercentEncode(opts_.Token)) {
          return tl::unexpected("unexpected serving line: " + text.substr(at, eol - at));
        }
        port_ = port;
        break;
      }
    }
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // This waitpid has already reaped the child, so its pid may be reused; exited_ keeps Stop
      // and Kill from signalling it.
      exited_ = true;
      return tl::unexpected("the program ended before serving (" + describeStatus(status) + "); stderr:\n" +
                            StderrTail());
    }
    if (Clock::now() >= deadline) return tl::unexpected("no serving line in time; stderr:\n" + StderrTail());
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  {
    std::lock_guard lk(mu_);
    readerConnected_ = readerEnded_ = stopping_ = false;
    readerError_.clear();
  }
  // Must exist before the thread starts, because readEvents dereferences it at once.
  stream_ = std::make_shared<Stream>(port_);
  reader_ = std::thread([this] { readEvents(); });
  std::unique_lock lk(mu_);
  // The same deadline covered the wait for the serving line, so StartTimeout bounds both together.
  // readerEnded_ ends the wait early when the connection is refused or rejected.
  if (!cv_.wait_until(lk, deadline, [&] { return readerConnected_ || readerEnded_; }) || !readerConnected_) {
    std::string why = readerError_.empty() ? "timed out" : readerError_;
    lk.unlock();
    return tl::unexpected("event stream not connected: " + why + "; stderr:\n" + StderrTail());
  }
  return {};
}

// Runs on reader_ for the whole life of the stream: Get returns when the server closes it, an
// error occurs or a handler returns false.
void AppDriver::readEvents() {
  httplib::Client& cli = stream_->Client;
  // The server pings a quiet stream every 15 s; anything much longer means it is gone.
  cli.set_read_timeout(120, 0);
  cli.set_connection_timeout(10, 0);
  std::string buf;
  auto res = cli.Get(
      "/api/events?token=" + PercentEncode(opts_.Token), httplib::Headers{},
      [this](const httplib::Response& r) {
        std::lock_guard lk(mu_);
        if (r.status != 200) {
          readerError_ = "status " + std::to_string(r.status);
          return false;
        }
        // Set as soon as the response headers arrive, so Start need not wait for a first event.
        readerConnected_ = true;
        cv_.notify_all();
        return true;
      },
      [this, &buf](const char* data, size_t n) {
        // buf belongs to this thread alone and needs no lock; events_ does, and all frames
        // completed by one chunk are added under a single lock.
        buf.append(data, n);
        std::lock_guard lk(mu_);
        takeFrames(buf, [this](std::string name, std::string data) {
          // With exceptions turned off a parse failure yields a discarded value. It is stored as
          // text so the event keeps its place in the order.
          json payload = json::parse(data, nullptr, false);
          if (payload.is_discarded()) payload = json("<undecodable data: " + data + ">");
          events_.push_back({std::move(name), std::move(payload)});
        });
        cv_.notify_all();
        return !stopping_;
      });
  std::lock_guard lk(mu_);
  // After a non-200 status the handler has already recorded the reason, and the cancellation that
  // follows must not overwrite it.
  if (!res && readerError_.empty()) readerError_ = httplib::to_string(res.error());
  readerEnded_ = true;
  cv_.notify_all();
}

void AppDriver::stopReader() {
  if (!reader_.joinable()) return;
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  // On a quiet stream no data handler runs to notice stopping_, so the blocked read is broken off
  // from here. stream_ is released only after the join, since the reader uses it until then.
  stream_->Client.stop();
  reader_.join();
  stream_.reset();
}

tl::expected<json, std::string> AppDriver::Call(const std::string& method, json args) {
  if (port_ <= 0) return tl::unexpected(std::string("transport: the program is not serving"));
  httplib::Client cli("127.0.0.1", port_);
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(opts_.CallTimeout).count();
  cli.set_read_timeout(static_cast<time_t>(secs), 0);
  cli.set_write_timeout(static_cast<time_t>(secs), 0);
  cli.set_connection_timeout(10, 0);
  json body = {{"method", method}, {"args", std::move(args)}};
  auto res = cli.Post("/api/call", httplib::Headers{{"Authorization", "Bearer " + opts_.Token}}, body.dump(),
                      "application/json");
  if (!res) return tl::unexpected("transport: " + method + ": " + httplib::to_string(res.error()));
  json reply = json::parse(res->body, nullptr, false);
  if (reply.is_discarded() || !reply.is_object()) {
    return tl::unexpected("transport: " + method + ": status " + std::to_string(res->status) + ", body " + res->body);
  }
  // Looked at before the HTTP status, so an operation's own error text comes back without the
  // "transport: " prefix whatever the status.
  if (auto e = reply.find("error"); e != reply.end()) {
    return tl::unexpected(e->is_string() ? e->get<std::string>() : e->dump());
  }
  // Tests for the key, not its value: {"result": null} with status 200 is a success that returns
  // null.
  if (res->status != 200 || !reply.contains("result")) {
    return tl::unexpected("transport: " + method + ": status " + std::to_string(res->status) + ", body " + res->body);
  }
  return reply["result"];
}

std::vector<AppEvent> AppDriver::Events() const {
  std::lock_guard lk(mu_);
  return events_;
}

size_t AppDriver::EventCount() const {
  std::lock_guard lk(mu_);
  return events_.size();
}

size_t AppDriver::WaitFor(const std::function<bool(const AppEvent&)>& pred, std::chrono::milliseconds timeout,
                          size_t from) const {
  // pred runs with mu_ held, so it must not call Events, EventCount or WaitFor on this driver; the
  // mutex is not recursive.
  std::unique_lock lk(mu_);
  size_t found = npos;
  // Kept across wake-ups, so an event that failed pred is not tested again.
  size_t scanned = from;
  auto scan = [&] {
    for (; scanned < events_.size(); ++scanned) {
      if (pred(events_[scanned])) {
        found = scanned;
        return true;
      }
    }
    // Reached only after the stored events are scanned, so a match that arrived before the stream
    // ended is still found.
    return readerEnded_;
  };
  cv_.wait_for(lk, timeout, scan);
  return found;
}

size_t AppDriver::WaitFor(const std::string& name, std::chrono::milliseconds timeout, size_t from) const {
  return WaitFor([&](const AppEvent& e) { return e.Name == name; }, timeout, from);
}

// Waits for the exit without collecting it, kills the rest of the group, then collects. On timeout
// it returns -1 and leaves exited_ false, which is how Stop knows to go on to Kill.
int AppDriver::reap(std::chrono::milliseconds timeout) {
  if (pid_ <= 0 || exited_) return -1;
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  bool ended = false;
  // A pidfd becomes readable when the process ends, and polling it leaves the zombie in place.
  if (fd >= 0) {
    pollfd p{fd, POLLIN, 0};
    int r;
    do {
      r = ::poll(&p, 1, static_cast<int>(timeout.count()));
    } while (r < 0 && errno == EINTR);
    ::close(fd);
    ended = r > 0;
  } else {
    // Without pidfds: look now and then.
    const auto until = Clock::now() + timeout;
    siginfo_t info{};
    while (!ended && Clock::now() < until) {
      // With WNOHANG, waitid also returns 0 when nothing has ended; a si_pid still at zero tells
      // that case apart. WNOWAIT leaves the zombie for the waitpid below.
      info.si_pid = 0;
      ended = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_;
      if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  if (!ended) return -1;
  // The group leader is a zombie until reaped, so its group id cannot have been reused: whatever
  // it left running in its group goes with it.
  ::kill(-pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  exited_ = true;
  return exitCode(status);
}

int AppDriver::Stop(std::chrono::milliseconds timeout) {
  if (pid_ <= 0 || exited_) return -1;
  ::kill(pid_, SIGTERM);
  int code = reap(timeout);
  if (!exited_) {
    Kill();
    return -1;
  }
  stopReader();
  return code;
}

void AppDriver::Kill() {
  if (pid_ <= 0 || exited_) return;
  ::kill(pid_, SIGKILL);
  reap(std::chrono::seconds(30));
  stopReader();
}

std::string AppDriver::StderrTail(size_t bytes) const {
  std::streamoff size = fileSize(stderrPath_);
  // With the default of 4000 bytes, a 10000-byte log is read from 6000 and a 1500-byte log from 0.
  std::streamoff from = size > static_cast<std::streamoff>(bytes) ? size - static_cast<std::streamoff>(bytes) : 0;
  return readFrom(stderrPath_, from);
}

}  // namespace orvex::testing
