/*
 * Runs a child process from program look-up to exit status. Run resolves the program with
 * LookPath, starts it through Spawn, then polls on the calling thread, reading both pipes while it
 * watches for exit, time-out and cancellation. Spawn uses posix_spawn, or hands the spec to
 * detail::SpawnSandboxed when a sandbox is asked for. The child stays a zombie until the waitpid
 * at the end of Run, because killing the group by negative pid relies on that pid still being
 * taken.
 */
#include "proc/proc.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "fs/fs.h"
#include "proc/sandbox.h"

extern char** environ;

namespace orvex::proc {
namespace {

// After we kill the group, a process that left it may still hold the pipes; stop waiting for
// them after this long.
constexpr auto kDrainGrace = std::chrono::milliseconds(200);
// Without pidfd, how often to look whether the program has exited once its pipes are closed.
constexpr auto kExitTick = std::chrono::milliseconds(10);

using fs::ErrnoText;
using fs::SysError;

struct Pipe {
  fs::UniqueFd read, write;
};

Result<Pipe> makePipe() {
  int p[2];
  // Close-on-exec is set atomically, so a child started by another thread at this moment cannot
  // inherit an end. A stray copy of the write end would hold back end-of-file.
  if (::pipe2(p, O_CLOEXEC) != 0) return Fail(SysError("pipe", "", errno));
  return Pipe{fs::UniqueFd(p[0]), fs::UniqueFd(p[1])};
}

// Pairs each init with its destroy, so every return from Spawn releases both objects.
class SpawnAttrs {
 public:
  SpawnAttrs() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnAttrs() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
};

bool isExecutableFile(const std::string& path) {
  struct stat st;
  // The regular-file test matters because a directory with search permission passes X_OK too.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

std::string signalName(int sig) {
  const char* d = ::strsignal(sig);
  std::string s = d ? d : "signal " + std::to_string(sig);
  // Turns strsignal's "Killed" into "killed", giving "signal: killed". The unsigned char cast is
  // needed because tolower is undefined for negative values.
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// One stream being read: kept up to a cap or handed to a sink.
struct Stream {
  fs::UniqueFd fd;
  std::string* kept = nullptr;
  uint64_t* total = nullptr;
  size_t cap = 0;
  const std::function<void(std::string_view)>* sink = nullptr;

  // False once the stream is at its end or broken.
  bool ReadSome(char* buf, size_t size) {
    // Loops until the pipe is empty, so the descriptor must be non-blocking; otherwise the last
    // read would hang and Run could not watch its deadline.
    for (;;) {
      ssize_t n = ::read(fd.Get(), buf, size);
      if (n > 0) {
        *total += static_cast<uint64_t>(n);
        std::string_view chunk(buf, static_cast<size_t>(n));
        // Run passes the address of OnStdout whether or not it is set, so an empty function must
        // count as no sink.
        if (sink && *sink) {
          (*sink)(chunk);
        } else if (kept->size() < cap) {
          // With a cap of 10 and 8 bytes kept, a chunk of 5 adds 2 here while the total still
          // grows by 5.
          kept->append(chunk.substr(0, cap - kept->size()));
        }
        // Keep reading while the pipe has data; poll again only when it is empty.
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      // Closing makes fd invalid, which is how Run sees that this stream has ended.
      fd.Reset();
      return false;
    }
  }
};

// Timeout for poll: -1 waits without limit, 0 returns at once. Rounding up keeps a remainder of
// 0.4 ms from becoming 0 and spinning the loop. The clamp (about 12 days) keeps the value within
// int; a longer wait just goes round the loop again.
int pollTimeoutMs(Clock::time_point now, std::optional<Clock::time_point> until) {
  if (!until) return -1;
  if (*until <= now) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(*until - now).count();
  return static_cast<int>(std::min<int64_t>(ms, 1 << 30));
}

}  // namespace

std::string Status::Text() const {
  if (Exited) return "exit status " + std::to_string(ExitCode);
  return "signal: " + signalName(Signal);
}

Result<std::string> LookPath(std::string_view name) {
  std::string n(name);
  auto notFound = [&] {
    return Fail(Error::New("exec: \"" + n + "\": executable file not found in $PATH"));
  };
  if (n.empty()) return notFound();
  if (n.find('/') != std::string::npos) {
    if (isExecutableFile(n)) return n;
    return Fail(Error::New("exec: \"" + n + "\": " + ErrnoText(errno ? errno : ENOENT)));
  }
  const char* env = std::getenv("PATH");
  std::string_view path = env ? env : "";
  size_t start = 0;
  for (;;) {
    size_t end = path.find(':', start);
    std::string_view dir = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // An empty PATH entry means the current directory: for "ls", "/bin::/usr/bin" tries /bin/ls,
    // ./ls and /usr/bin/ls in turn.
    std::string candidate = (dir.empty() ? std::string(".") : std::string(dir)) + "/" + n;
    if (isExecutableFile(candidate)) return candidate;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return notFound();
}

// A NUL inside an argument, the environment, a path or the directory would silently cut it at
// the C boundary, so the child would run something other than what was asked (and approved).
static bool holdsNul(const SpawnSpec& spec) {
  auto has = [](const std::string& s) { return s.find('\0') != std::string::npos; };
  if (has(spec.Path) || has(spec.Dir) || has(spec.WritableDir)) return true;
  for (const auto& a : spec.Argv) {
    if (has(a)) return true;
  }
  if (spec.Env) {
    for (const auto& e : *spec.Env) {
      if (has(e)) return true;
    }
  }
  return false;
}

Result<pid_t> Spawn(SpawnSpec spec) {
  if (holdsNul(spec)) {
    return Fail(Error::New("start " + (spec.Argv.empty() ? spec.Path : spec.Argv[0]) + ": an argument holds a NUL byte"));
  }
  if (spec.Sandbox != Sandbox::None) return detail::SpawnSandboxed(spec);
  SpawnAttrs sa;
  if (spec.Stdin >= 0) {
    posix_spawn_file_actions_adddup2(&sa.actions, spec.Stdin, 0);
  } else {
    posix_spawn_file_actions_addopen(&sa.actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&sa.actions, spec.Stdout, 1);
  posix_spawn_file_actions_adddup2(&sa.actions, spec.Stderr, 2);
  if (!spec.Dir.empty()) posix_spawn_file_actions_addchdir_np(&sa.actions, spec.Dir.c_str());
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&sa.attr, &none);
  posix_spawnattr_setsigdefault(&sa.attr, &all);
  // Group 0 means a new group whose ID is the child's own pid, which is what lets Run signal it as
  // -pid.
  posix_spawnattr_setpgroup(&sa.attr, 0);
  // Without its flag, each attribute set above would be ignored.
  posix_spawnattr_setflags(&sa.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  // These pointers reach into spec's own strings, so spec must not change before posix_spawn
  // returns.
  for (auto& a : spec.Argv) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (spec.Env) {
    for (auto& e : *spec.Env) envp.push_back(e.data());
    envp.push_back(nullptr);
  }

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, spec.Path.c_str(), &sa.actions, &sa.attr, argv.data(),
                         spec.Env ? envp.data() : environ);
  // posix_spawn returns the error number itself rather than setting errno.
  if (rc != 0) return Fail(SysError("start", spec.Argv.empty() ? spec.Path : spec.Argv[0], rc));
  return pid;
}

int PidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

bool HasExited(pid_t pid) {
  siginfo_t info;
  // With WNOHANG, waitid also succeeds when the child is still running and leaves si_pid at 0, so
  // the field must start cleared.
  std::memset(&info, 0, sizeof info);
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
  return info.si_pid == pid;
}

Result<Status> Run(const Context& ctx, const Options& opts) {
  if (ctx.Done()) return Fail(ctx.Err());
  if (opts.Sandbox != Sandbox::None && !SandboxAvailable()) {
    return Fail(Error::Of(SandboxUnavailable{detail::LocalSandboxShortfall()}));
  }
  auto program = LookPath(opts.Program);
  if (!program) return Fail(program.error());
  if (!opts.Dir.empty()) {
    struct stat st;
    // Checked up front so that a bad directory is reported as a chdir error, not as a failed start
    // of the program.
    if (::stat(opts.Dir.c_str(), &st) != 0) return Fail(SysError("chdir", opts.Dir, errno));
    if (!S_ISDIR(st.st_mode)) return Fail(SysError("chdir", opts.Dir, ENOTDIR));
  }

  auto out = makePipe();
  if (!out) return Fail(out.error());
  auto err = makePipe();
  if (!err) return Fail(err.error());
  fs::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.Valid()) return Fail(SysError("eventfd", "", errno));

  SpawnSpec spec;
  spec.Path = *program;
  spec.Argv.reserve(opts.Args.size() + 1);
  spec.Argv.push_back(opts.Program);
  spec.Argv.insert(spec.Argv.end(), opts.Args.begin(), opts.Args.end());
  spec.Dir = opts.Dir;
  spec.Env = opts.Env;
  spec.Stdout = out->write.Get();
  spec.Stderr = err->write.Get();
  spec.Sandbox = opts.Sandbox;
  spec.WritableDir = opts.WritableDir;
  auto spawned = Spawn(std::move(spec));
  // Our copies of the write ends must go, or the pipes would never reach end-of-file after the
  // child exits.
  out->write.Reset();
  err->write.Reset();
  if (!spawned) return Fail(spawned.error());
  const pid_t pid = *spawned;

  auto started = Clock::now();
  Status st;
  Stream streams[2];
  streams[0] = Stream{std::move(out->read), &st.Stdout, &st.StdoutBytes, opts.MaxStdout, &opts.OnStdout};
  streams[1] = Stream{std::move(err->read), &st.Stderr, &st.StderrBytes, opts.MaxStderr, nullptr};
  // Only our read ends become non-blocking; the child's writes still block as usual.
  for (auto& s : streams) ::fcntl(s.fd.Get(), F_SETFL, ::fcntl(s.fd.Get(), F_GETFL) | O_NONBLOCK);
  fs::UniqueFd pidfd(PidfdOpen(pid));

  // Declared after the descriptors it writes to, so it is unregistered before they close.
  int wakeFd = wake.Get();
  // The write makes the eventfd readable, so a sleeping poll returns and the top of the loop sees
  // ctx.Done().
  DoneRegistration reg = ctx.OnDone([wakeFd] {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wakeFd, &one, sizeof one);
  });

  std::optional<Clock::time_point> limit;
  if (opts.Timeout > Clock::duration::zero()) limit = started + opts.Timeout;
  bool killed = false;
  bool exited = false;
  Clock::time_point drainUntil{};
  auto killGroup = [&] {
    if (killed) return;
    killed = true;
    // The child is not reaped yet, so its pid still names the group.
    ::kill(-pid, SIGKILL);
    drainUntil = Clock::now() + kDrainGrace;
  };

  std::vector<char> buf(64 * 1024);
  for (;;) {
    if (!exited) exited = HasExited(pid);
    bool pipesOpen = streams[0].fd.Valid() || streams[1].fd.Valid();
    // Exit alone is not enough: the pipes may still hold the last output, or a background helper
    // may still be writing. This test precedes the deadline check, so a run already complete is
    // not marked as timed out.
    if (exited && !pipesOpen) break;
    auto now = Clock::now();
    // Cancellation is looked at before the time limit, and killed blocks the second test, so at
    // most one of the two flags is set.
    if (!killed && ctx.Done()) {
      st.Canceled = true;
      killGroup();
    }
    if (!killed && limit && now >= *limit) {
      st.TimedOut = true;
      killGroup();
    }
    if (killed && now >= drainUntil) break;

    std::optional<Clock::time_point> until;
    if (killed) {
      until = drainUntil;
    } else if (limit) {
      until = limit;
    }
    // Here nothing in the poll set would signal the exit, so wake regularly and let HasExited
    // look.
    if (!exited && !pidfd.Valid() && !pipesOpen) {
      auto tick = now + kExitTick;
      if (!until || tick < *until) until = tick;
    }

    pollfd fds[4];
    nfds_t n = 0;
    // Slots shift as streams close; -1 means not polled. With stdout closed and stderr open,
    // stderr takes slot 0, the eventfd 1 and the pidfd 2.
    int idx[2] = {-1, -1};
    for (int i = 0; i < 2; ++i) {
      if (!streams[i].fd.Valid()) continue;
      idx[i] = static_cast<int>(n);
      fds[n++] = {streams[i].fd.Get(), POLLIN, 0};
    }
    int wakeIdx = static_cast<int>(n);
    fds[n++] = {wake.Get(), POLLIN, 0};
    int pidIdx = -1;
    // A pidfd stays readable once the process has ended, so polling it after that would make the
    // loop spin.
    if (pidfd.Valid() && !exited) {
      pidIdx = static_cast<int>(n);
      fds[n++] = {pidfd.Get(), POLLIN, 0};
    }
    int pr = ::poll(fds, n, pollTimeoutMs(now, until));
    if (pr < 0 && errno != EINTR) {
      killGroup();
      continue;
    }
    if (pr <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      // Any event counts, not just POLLIN: a hang-up arrives as POLLHUP, and the read then finds
      // the end and closes the stream.
      if (idx[i] >= 0 && fds[idx[i]].revents != 0) streams[i].ReadSome(buf.data(), buf.size());
    }
    if (fds[wakeIdx].revents != 0) {
      uint64_t v;
      // Empties the counter; otherwise poll would return at once on every round of the drain
      // period.
      [[maybe_unused]] auto r = ::read(wake.Get(), &v, sizeof v);
    }
    if (pidIdx >= 0 && fds[pidIdx].revents != 0) exited = true;
  }

  reg.Reset();
  int ws = 0;
  // Reaps the child and frees its pid, so the group must not be signalled after this point.
  while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(ws)) {
    st.Exited = true;
    st.ExitCode = WEXITSTATUS(ws);
  } else if (WIFSIGNALED(ws)) {
    st.Signal = WTERMSIG(ws);
  }
  return st;
}

}  // namespace orvex::proc
