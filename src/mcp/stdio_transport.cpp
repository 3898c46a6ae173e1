#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/log.h"
#include "core/secret_env.h"
#include "core/text.h"
#include "fs/fs.h"
#include "mcp/transport.h"
#include "proc/proc.h"

namespace orvex::mcp {
namespace {

// Close: the child gets this long to leave after its input ends, then SIGTERM, then as long
// again before SIGKILL.
constexpr auto kCloseGrace = std::chrono::milliseconds(300);
// After the child exits, helpers it left holding the pipes are not waited for longer than this.
constexpr auto kDrainGrace = std::chrono::milliseconds(200);
// Once its output has ended, the exit status is waited for this long before the end is reported.
constexpr auto kExitWait = std::chrono::milliseconds(200);
// A blocked write looks at the caller's context this often.
constexpr auto kWriteTick = std::chrono::milliseconds(10);
constexpr size_t kMaxStderrLine = 2048;
// The browser mode's access token: whoever holds it drives the whole application.
constexpr std::string_view kBrowserTokenEnv = "ORVEX_BROWSER_TOKEN";

void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

std::string statusText(int ws) {
  if (WIFEXITED(ws)) return "exit status " + std::to_string(WEXITSTATUS(ws));
  if (WIFSIGNALED(ws)) {
    const char* d = ::strsignal(WTERMSIG(ws));
    return std::string("signal: ") + (d ? d : std::to_string(WTERMSIG(ws)));
  }
  return "unknown status";
}

class StdioTransport final : public Transport {
 public:
  StdioTransport(StdioOptions opts, std::string program) : opts_(std::move(opts)), program_(std::move(program)) {
    for (const auto& [k, v] : opts_.Env) secrets_.push_back(v);
  }
  ~StdioTransport() override { Close(); }

  std::string Type() const override { return "stdio"; }

  Result<void> Start(Sink sink) override {
    sink_ = std::move(sink);
    int in[2], out[2], err[2];
    // A socket for the child's input: send() with MSG_NOSIGNAL reports a gone child as EPIPE
    // instead of raising SIGPIPE in the whole application.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) {
      return Fail(fs::SysError("socketpair", "", errno));
    }
    fs::UniqueFd inOurs(in[0]), inChild(in[1]);
    if (::pipe2(out, O_CLOEXEC) != 0) return Fail(fs::SysError("pipe", "", errno));
    fs::UniqueFd outOurs(out[0]), outChild(out[1]);
    if (::pipe2(err, O_CLOEXEC) != 0) return Fail(fs::SysError("pipe", "", errno));
    fs::UniqueFd errOurs(err[0]), errChild(err[1]);
    wakeFd_.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));

    proc::SpawnSpec spec;
    spec.Path = program_;
    spec.Argv.push_back(opts_.Command);
    spec.Argv.insert(spec.Argv.end(), opts_.Args.begin(), opts_.Args.end());
    spec.Env = buildEnv();
    spec.Stdin = inChild.Get();
    spec.Stdout = outChild.Get();
    spec.Stderr = errChild.Get();
    auto spawned = proc::Spawn(std::move(spec));
    inChild.Reset();
    outChild.Reset();
    errChild.Reset();
    if (!spawned) {
      wakeFd_.Reset();
      return Fail(spawned.error());
    }
    const pid_t pid = *spawned;
    pid_ = pid;
    inFd_ = std::move(inOurs);
    outFd_ = std::move(outOurs);
    errFd_ = std::move(errOurs);
    setNonBlocking(inFd_.Get());
    setNonBlocking(outFd_.Get());
    setNonBlocking(errFd_.Get());
    pidFd_.Reset(proc::PidfdOpen(pid));
    started_ = true;
    reader_ = std::jthread([this] { readLoop(); });
    return Ok();
  }

  Result<void> Send(const Context& ctx, std::string_view message, std::optional<int64_t>) override {
    {
      // One writer at a time; waiting writers still honour their context.
      std::unique_lock lk(writeMu_);
      while (writing_) {
        if (ctx.Done()) return Fail(ctx.Err());
        writeCv_.wait_for(lk, kWriteTick);
      }
      writing_ = true;
    }
    struct Release {
      StdioTransport* t;
      ~Release() {
        {
          std::lock_guard lk(t->writeMu_);
          t->writing_ = false;
        }
        t->writeCv_.notify_one();
      }
    } release{this};
    if (closing_.load()) return Fail(Error::New("transport closed"));
    if (Error e = brokenErr()) return Fail(e);
    std::string data(message);
    data.push_back('\n');
    size_t off = 0;
    while (off < data.size()) {
      ssize_t n = ::send(inFd_.Get(), data.data() + off, data.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        off += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        return Fail(Error::New("write to server: " + fs::ErrnoText(errno)));
      }
      Error stop = ctx.Err();
      if (!stop && closing_.load()) stop = Error::New("transport closed");
      if (stop) {
        // Half a message is in the pipe: whatever follows would be read as garbage.
        if (off > 0) markBroken(Error::New("write to server interrupted"));
        return Fail(stop);
      }
      pollfd p{inFd_.Get(), POLLOUT, 0};
      ::poll(&p, 1, static_cast<int>(kWriteTick.count()));
    }
    return Ok();
  }

  void Close() override {
    std::call_once(closeOnce_, [this] {
      if (!started_) {
        wakeFd_.Reset();
        return;
      }
      closing_.store(true);
      ::shutdown(inFd_.Get(), SHUT_WR);
      wake();
      if (reader_.joinable()) reader_.join();
      std::unique_lock lk(writeMu_);
      writeCv_.wait(lk, [this] { return !writing_; });
      inFd_.Reset();
      outFd_.Reset();
      errFd_.Reset();
      pidFd_.Reset();
      wakeFd_.Reset();
    });
  }

 private:
  // A server is someone else's program: it gets no model key and no browser token unless its
  // configuration names the variable.
  std::vector<std::string> buildEnv() const {
    std::vector<std::string> keep;
    for (const auto& [k, v] : opts_.Env) keep.push_back(k);
    std::vector<std::string> env;
    for (auto& entry : EnvironWithoutSecrets(keep)) {
      std::string key = entry.substr(0, entry.find('='));
      if (key == kBrowserTokenEnv) continue;
      // A configured value must win: with two entries of a name, most programs read the first.
      if (opts_.Env.count(key) == 0) env.push_back(std::move(entry));
    }
    for (const auto& [k, v] : opts_.Env) env.push_back(k + "=" + v);
    return env;
  }

  void wake() {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wakeFd_.Get(), &one, sizeof one);
  }

  Error brokenErr() {
    std::lock_guard lk(stateMu_);
    return broken_;
  }

  void markBroken(Error e) {
    {
      std::lock_guard lk(stateMu_);
      if (broken_) return;
      broken_ = e;
    }
    if (!closing_.load() && sink_.onClosed) sink_.onClosed(e);
  }

  void onLine(std::string_view line) {
    if (TrimSpace(line).empty()) return;
    auto r = DecodeMessages(line, [this](Message&& m) { sink_.onMessage(std::move(m)); });
    if (!r && As<JSONTooDeep>(r.error()) && sink_.onRefused) {
      // Valid or not, it may be the answer a call waits for: that call fails now, not at its
      // time limit.
      constexpr size_t kEnd = 256;
      Oversize ends{line.size(), std::string(line.substr(0, kEnd)),
                    std::string(line.substr(line.size() - std::min(line.size(), kEnd)))};
      sink_.onRefused(GuessAnswerId(ends), r.error());
      return;
    }
    if (!r) {
      log::Debug("mcp: ignoring a line that is not a message",
                 {{"server", opts_.Server}, {"error", r.error()}, {"line", Redact(Truncate(line, 200, "..."), secrets_)}});
    }
  }

  void onStderr(std::string_view line) {
    if (TrimSpace(line).empty()) return;
    log::Debug("mcp server stderr", {{"server", opts_.Server}, {"line", Redact(line, secrets_)}});
  }

  // Reads until the child has exited and been reaped. Owns the child's life: Close only asks.
  void readLoop() {
    LineSplitter out(
        opts_.MaxMessageBytes, [this](std::string_view l) { onLine(l); },
        [this](const Oversize& o) {
          if (sink_.onOversize) sink_.onOversize(GuessAnswerId(o), o.bytes);
        });
    LineSplitter err(
        kMaxStderrLine, [this](std::string_view l) { onStderr(l); },
        [this](const Oversize& o) { onStderr(Truncate(o.head, kMaxStderrLine, "...")); });
    std::vector<char> buf(64 * 1024);
    bool exited = false;
    bool termSent = false, killSent = false;
    std::optional<Clock::time_point> closeAt, outEndedAt, drainUntil;
    std::string exitText;

    auto drain = [&](fs::UniqueFd& fd, LineSplitter& sp, bool isOut) {
      for (;;) {
        ssize_t n = ::read(fd.Get(), buf.data(), buf.size());
        if (n > 0) {
          sp.Feed(std::string_view(buf.data(), static_cast<size_t>(n)));
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        sp.Finish();
        fd.Reset();
        if (isOut) outEndedAt = Clock::now();
        return;
      }
    };

    for (;;) {
      auto now = Clock::now();
      if (!closeAt && closing_.load()) closeAt = now;
      if (!exited && proc::HasExited(pid_)) {
        // Helpers left in the group go with it; the zombie still names the group here.
        ::kill(-pid_, SIGKILL);
        int ws = 0;
        while (::waitpid(pid_, &ws, 0) < 0 && errno == EINTR) {
        }
        exited = true;
        exitText = statusText(ws);
        drainUntil = now + kDrainGrace;
        log::Debug("mcp server exited", {{"server", opts_.Server}, {"status", exitText}});
      }
      if (exited && !closeAt) markBroken(Error::New("server exited (" + exitText + ")"));
      if (outEndedAt && !exited && !closeAt && now - *outEndedAt >= kExitWait) {
        markBroken(Error::New("server closed its output"));
      }
      if (exited && ((!outFd_.Valid() && !errFd_.Valid()) || now >= *drainUntil)) break;
      if (closeAt && !exited) {
        if (!termSent && now >= *closeAt + kCloseGrace) {
          ::kill(-pid_, SIGTERM);
          termSent = true;
        }
        if (!killSent && now >= *closeAt + 2 * kCloseGrace) {
          ::kill(-pid_, SIGKILL);
          killSent = true;
        }
      }

      // Without pidfd, or once both pipes are closed, look for the exit on a tick.
      int timeout = 20;
      if (exited) timeout = 10;
      pollfd fds[4];
      nfds_t n = 0;
      int outIdx = -1, errIdx = -1;
      if (outFd_.Valid()) outIdx = static_cast<int>(n), fds[n++] = {outFd_.Get(), POLLIN, 0};
      if (errFd_.Valid()) errIdx = static_cast<int>(n), fds[n++] = {errFd_.Get(), POLLIN, 0};
      fds[n++] = {wakeFd_.Get(), POLLIN, 0};
      if (pidFd_.Valid() && !exited) fds[n++] = {pidFd_.Get(), POLLIN, 0};
      if (pidFd_.Valid() && !exited && !closeAt && !outEndedAt) timeout = -1;
      if (closeAt && !exited) timeout = 10;
      int pr = ::poll(fds, n, timeout);
      if (pr <= 0) continue;
      if (outIdx >= 0 && fds[outIdx].revents != 0) drain(outFd_, out, true);
      if (errIdx >= 0 && fds[errIdx].revents != 0) drain(errFd_, err, false);
      uint64_t v;
      [[maybe_unused]] auto r = ::read(wakeFd_.Get(), &v, sizeof v);
    }
  }

  const StdioOptions opts_;
  const std::string program_;
  std::vector<std::string> secrets_;
  Sink sink_;
  bool started_ = false;
  pid_t pid_ = -1;
  fs::UniqueFd inFd_, outFd_, errFd_, pidFd_, wakeFd_;
  std::mutex writeMu_;
  std::condition_variable writeCv_;
  bool writing_ = false;
  std::mutex stateMu_;
  Error broken_;
  std::atomic<bool> closing_{false};
  std::once_flag closeOnce_;
  std::jthread reader_;
};

}  // namespace

Result<std::unique_ptr<Transport>> NewStdioTransport(StdioOptions opts) {
  auto program = proc::LookPath(opts.Command);
  if (!program) return Fail(program.error());
  return std::unique_ptr<Transport>(new StdioTransport(std::move(opts), std::move(*program)));
}

std::string Redact(std::string_view text, const std::vector<std::string>& secrets) {
  std::string out(text);
  for (const auto& s : secrets) {
    if (s.size() < 4) continue;
    for (size_t pos = out.find(s); pos != std::string::npos; pos = out.find(s, pos + 10)) {
      out.replace(pos, s.size(), "[redacted]");
    }
  }
  return out;
}

}  // namespace orvex::mcp
