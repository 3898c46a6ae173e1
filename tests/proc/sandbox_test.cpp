/*
 * Starts real programs under the sandbox modes and checks, from outside, what they managed to do:
 * files changed, connections received, descriptors leaked, output and status returned. Tests build
 * Options with shell, run them through mustRun or call Run and Spawn directly when a refusal is
 * expected, and compare the result with the state of a temporary directory. Many tests also use an
 * unconfined run as a control, so that a refusal is known to come from the sandbox and not from a
 * broken script. Tests on the SandboxTest fixture are skipped where the kernel cannot sandbox; the
 * two SandboxSupport tests cover the shortfall messages and the refusal to start.
 */
#include "proc/sandbox.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "fs/fs.h"
#include "proc/proc.h"

namespace orvex::proc {
namespace {

using namespace std::chrono_literals;
namespace sfs = std::filesystem;

// Where the tests' project directories go: neither /tmp nor $HOME, which are tried on their own.
const std::string kProjectBase = "/var/tmp";

// The modes that restrict the program. Tests that need the unconfined control spell out all three
// modes instead. ConfinedStartsFromManyThreads indexes this array with % 2, so a further mode
// needs a change there.
constexpr Sandbox kConfined[] = {Sandbox::ReadOnly, Sandbox::WritableDir};

const char* modeName(Sandbox m) {
  switch (m) {
    case Sandbox::None:
      return "none";
    case Sandbox::ReadOnly:
      return "read-only";
    case Sandbox::WritableDir:
      return "writable dir";
  }
  // Reached only for a value that is no enumerator. The switch has no default, which lets a
  // compiler warn when a new mode lacks a label.
  return "?";
}

// A directory made for one test under base and removed with everything in it.
class TempDir {
 public:
  explicit TempDir(const std::string& base) {
    // mkdtemp overwrites the six X characters in place, so it needs a writable copy. If it fails,
    // path_ stays empty and the destructor removes nothing.
    std::string tmpl = base + "/orvex-sandbox-XXXXXX";
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    if (!path_.empty()) sfs::remove_all(path_, ec);
  }
  // A copy would remove the same directory a second time, perhaps while the other object still
  // uses it.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// The temporary stream is closed at the end of the statement, so the text has been handed to the
// system before a program is started to read it. An existing file is replaced.
void writeFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Everything about a tree that a write could change: names, kinds, modes, times and contents.
std::string snapshot(const std::string& dir) {
  std::ostringstream out;
  std::error_code ec;
  for (auto it = sfs::recursive_directory_iterator(dir, ec); it != sfs::recursive_directory_iterator(); ++it) {
    const auto& p = it->path();
    // The link itself is examined, not its target, so a file replaced by a link to an equal file
    // still shows as a changed type.
    auto st = sfs::symlink_status(p);
    out << p.lexically_relative(dir).string() << " type=" << static_cast<int>(st.type())
        << " mode=" << static_cast<int>(st.permissions())
        << " mtime=" << sfs::last_write_time(p, ec).time_since_epoch().count();
    // Only regular files are read: opening a fifo here would block until someone opened it for
    // writing.
    if (st.type() == sfs::file_type::regular) out << " data=" << readFile(p.string());
    out << "\n";
  }
  return out.str();
}

// WritableDir is left unset; a caller that passes Sandbox::WritableDir has to fill it in before
// running.
Options shell(std::string script, Sandbox mode, std::string dir = "") {
  Options o;
  o.Program = "sh";
  o.Args = {"-c", std::move(script)};
  o.Dir = std::move(dir);
  o.Sandbox = mode;
  return o;
}

// Fails the test only when the program could not be run. A non-zero exit or a fatal signal still
// comes back as a Status for the caller to judge. After a failure the test goes on with an empty
// Status.
Status mustRun(const Context& ctx, const Options& o) {
  auto r = proc::Run(ctx, o);
  EXPECT_TRUE(r) << (r ? "" : r.error().Text());
  return r ? *r : Status{};
}

// Alive and not a zombie.
bool alive(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(f, line)) return false;
  // The command name stands in parentheses and may itself hold spaces or parentheses, so the last
  // one is the reliable mark, and the state letter comes two characters after it. In "42 (sh) S 1"
  // the parenthesis is at 6 and the state at 8.
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// Works on made-up support values, so the messages for kernels other than the running one are
// checked too. The values are the Landlock ABI, the errno from asking for it, whether seccomp
// filters exist and whether the architecture fits. ABI 3 is refused and ABI 4 accepted, which pins
// the lower bound.
TEST(SandboxSupport, ShortfallSaysWhatIsMissing) {
  struct Case {
    detail::SandboxSupport support;
    std::string want;  // the error Run gives; empty: usable
  } cases[] = {
      {{7, 0, true, true}, ""},
      {{4, 0, true, true}, ""},
      {{0, ENOSYS, true, true}, "sandbox unavailable: this kernel has no Landlock (Linux 6.7 or later is needed)"},
      {{0, EOPNOTSUPP, true, true},
       "sandbox unavailable: Landlock is not enabled in this kernel (it must be listed in the lsm= boot parameter)"},
      {{0, EPERM, true, true}, "sandbox unavailable: Landlock cannot be used here: Operation not permitted"},
      {{3, 0, true, true},
       "sandbox unavailable: this kernel's Landlock (ABI 3) has no network rules; ABI 4 (Linux 6.7) or later is "
       "needed"},
      {{7, 0, false, true}, "sandbox unavailable: this kernel has no seccomp filters"},
      {{7, 0, true, false}, "sandbox unavailable: the system call filter is written for x86-64 only"},
  };
  for (const auto& c : cases) {
    std::string shortfall = detail::SandboxShortfall(c.support);
    if (c.want.empty()) {
      EXPECT_EQ(shortfall, "");
    } else {
      // The shortfall is only the reason; the "sandbox unavailable: " prefix comes from the text
      // of the SandboxUnavailable error.
      EXPECT_EQ(Error::Of(SandboxUnavailable{shortfall}).Text(), c.want);
    }
  }
}

// The counterpart of the fixture below: it runs only where the sandbox is missing. A request for
// confinement must then fail instead of quietly running the program unconfined, which the file
// "ran" would reveal.
TEST(SandboxSupport, UnavailableSandboxStartsNothing) {
  if (SandboxAvailable()) GTEST_SKIP() << "this kernel can sandbox; the refusal cannot be provoked";
  TempDir dir(kProjectBase);
  for (Sandbox mode : kConfined) {
    Options o = shell("touch ran", mode, dir.Path());
    o.WritableDir = dir.Path();
    auto r = proc::Run(Context::Background(), o);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "sandbox unavailable: " + detail::LocalSandboxShortfall());
    // The error keeps its type, so a caller can tell a missing sandbox from other start failures
    // without comparing text.
    EXPECT_NE(As<SandboxUnavailable>(r.error()), nullptr);
    EXPECT_FALSE(sfs::exists(dir.Path() + "/ran"));
  }
}

class SandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running.
    if (!SandboxAvailable()) GTEST_SKIP() << "no sandbox here: " << detail::LocalSandboxShortfall();
  }
};

// A place to try writes in: a file with data and an empty directory.
void furnish(const std::string& dir) {
  // The scripts in kWrites refer to these two names, relative to their working directory.
  writeFile(dir + "/existing", "data\n");
  sfs::create_directory(dir + "/emptydir");
}

struct WriteOp {
  const char* name;
  const char* script;
  // Changes only metadata, which the WritableDir filter leaves to Landlock (and Landlock does not
  // cover): refused outside the directory in ReadOnly mode only.
  bool metadata = false;
};

// The scripts must succeed in a freshly furnished directory when writing is allowed, or their
// failure would prove nothing. WritableDirAllowsWritesOnlyBeneathIt checks that. Several consume
// what they work on, such as rm existing, so no two may share a directory.
const WriteOp kWrites[] = {
    {"create", "echo x > new"},
    {"append", "echo x >> existing"},
    {"truncate on open", ": > existing"},
    {"truncate(1)", "truncate -s 0 existing"},
    {"copy in", "cp /etc/hostname copy"},
    {"remove", "rm existing"},
    {"rename", "mv existing moved"},
    {"make directory", "mkdir sub"},
    {"remove directory", "rmdir emptydir"},
    {"symbolic link", "ln -s existing link"},
    {"hard link", "ln existing hard"},
    {"fifo", "mkfifo fifo"},
    {"change mode", "chmod 600 existing", true},
    {"set times", "touch -d 2001-01-01 existing", true},
};

TEST_F(SandboxTest, ReadOnlyRefusesEveryWriteEverywhere) {
  const char* home = std::getenv("HOME");
  ASSERT_NE(home, nullptr);
  for (const std::string& base : {kProjectBase, std::string("/tmp"), std::string(home)}) {
    for (const auto& op : kWrites) {
      TempDir place(base);
      // With an empty path, furnish would write to /existing and /emptydir at the root of the file
      // system.
      ASSERT_FALSE(place.Path().empty()) << base;
      furnish(place.Path());
      // Taken after furnishing and compared after the run. The exit status alone is not enough,
      // since a command can fail after it has already changed something.
      std::string before = snapshot(place.Path());
      auto st = mustRun(Context::Background(), shell(op.script, Sandbox::ReadOnly, place.Path()));
      EXPECT_FALSE(st.Success()) << op.name << " in " << base;
      EXPECT_EQ(snapshot(place.Path()), before) << op.name << " in " << base;
    }
  }
}

TEST_F(SandboxTest, WritableDirAllowsWritesOnlyBeneathIt) {
  const char* home = std::getenv("HOME");
  ASSERT_NE(home, nullptr);
  TempDir project(kProjectBase);
  for (const auto& op : kWrites) {
    // Beneath the directory, one level down too.
    for (const std::string& where : {project.Path(), project.Path() + "/nested"}) {
      // In the first round there is nothing to remove, which is not an error. The directory must
      // exist before TempDir can make its own inside it.
      sfs::remove_all(project.Path() + "/nested");
      sfs::create_directory(project.Path() + "/nested");
      TempDir place(where);
      furnish(place.Path());
      Options o = shell(op.script, Sandbox::WritableDir, place.Path());
      // The permission is given for the project, not for the place the script works in, so success
      // shows that it reaches down through one or two levels of subdirectories.
      o.WritableDir = project.Path();
      auto st = mustRun(Context::Background(), o);
      EXPECT_TRUE(st.Success()) << op.name << " in " << where << ": " << st.Stderr;
    }
    if (op.metadata) continue;
    for (const std::string& base : {std::string("/tmp"), std::string(home)}) {
      TempDir place(base);
      furnish(place.Path());
      std::string before = snapshot(place.Path());
      Options o = shell(op.script, Sandbox::WritableDir, place.Path());
      o.WritableDir = project.Path();
      auto st = mustRun(Context::Background(), o);
      EXPECT_FALSE(st.Success()) << op.name << " in " << base;
      EXPECT_EQ(snapshot(place.Path()), before) << op.name << " in " << base;
    }
  }
}

TEST_F(SandboxTest, NoNetwork) {
  // Non-blocking, because in the confined modes no connection should arrive and accept4 would
  // otherwise wait forever.
  fs::UniqueFd tcp(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  fs::UniqueFd udp(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  ASSERT_TRUE(tcp.Valid() && udp.Valid());
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto bindLoopback = [&](int fd) {
    // The port is zero, so the kernel picks a free one and getsockname reads it back. A copy is
    // used because getsockname overwrites the address, and the second socket needs the port to be
    // zero again.
    sockaddr_in a = addr;
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    return ntohs(a.sin_port);
  };
  int tcpPort = bindLoopback(tcp.Get());
  int udpPort = bindLoopback(udp.Get());
  ASSERT_EQ(::listen(tcp.Get(), 4), 0);

  TempDir project(kProjectBase);
  for (Sandbox mode : {Sandbox::None, Sandbox::ReadOnly, Sandbox::WritableDir}) {
    const bool open = mode == Sandbox::None;
    // Needs bash: the /dev/tcp and /dev/udp names in the scripts are a feature of its
    // redirections, not real device files.
    auto bash = [&](std::string script) {
      Options o;
      o.Program = "bash";
      o.Args = {"-c", std::move(script)};
      o.Sandbox = mode;
      o.WritableDir = project.Path();
      return mustRun(Context::Background(), o);
    };
    auto st = bash("exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(tcpPort));
    EXPECT_EQ(st.Success(), open) << modeName(mode) << ": " << st.Stderr;
    // The kernel completes the handshake for a listening socket by itself, so a connection that
    // bash made is already queued here even though bash has exited.
    fs::UniqueFd accepted(::accept4(tcp.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    EXPECT_EQ(accepted.Valid(), open) << modeName(mode);

    st = bash("echo ping >/dev/udp/127.0.0.1/" + std::to_string(udpPort));
    EXPECT_EQ(st.Success(), open) << modeName(mode) << ": " << st.Stderr;
    char buf[16];
    // Takes the five bytes of "ping\n" out of the socket in the unconfined round, so that they
    // cannot be mistaken for a datagram from a later, confined round.
    ssize_t got = ::recv(udp.Get(), buf, sizeof buf, MSG_DONTWAIT);
    EXPECT_EQ(got > 0, open) << modeName(mode);
  }
}

TEST_F(SandboxTest, OutsideProcessesAreOutOfReach) {
  // The scripts aim at this test process, which runs outside the sandbox under the same user;
  // ordinary permissions would therefore let them through, as the unconfined round confirms.
  const std::string self = std::to_string(::getpid());
  struct Case {
    std::string name;
    std::string script;
    bool confinedOk;  // succeeds inside the sandbox as well
  } cases[] = {
      {"read our environment", "cat /proc/" + self + "/environ > /dev/null", false},
      {"its own environment", "cat /proc/self/environ > /dev/null", true},
      {"signal us", "kill -0 " + self, false},
      {"signal itself", "kill -0 $$", true},
  };
  // Landlock can restrict signals to the sandbox only from ABI 6 on. On an older one the "signal
  // us" case is left out, while the others still run. The kill -0 in the scripts checks permission
  // without delivering a signal.
  const bool scoped = detail::ProbeSandbox().LandlockAbi >= 6;
  for (Sandbox mode : {Sandbox::None, Sandbox::ReadOnly, Sandbox::WritableDir}) {
    TempDir project(kProjectBase);
    for (const auto& c : cases) {
      if (c.name == "signal us" && !scoped) continue;
      Options o = shell(c.script, mode);
      o.WritableDir = project.Path();
      auto st = mustRun(Context::Background(), o);
      EXPECT_EQ(st.Success(), mode == Sandbox::None || c.confinedOk) << c.name << ", " << modeName(mode);
    }
  }
}

TEST_F(SandboxTest, InheritedDescriptorsAreClosed) {
  // Outside the writable directory used below. That alone would not stop the script, as Landlock
  // checks a file when it is opened and not at later writes to the descriptor, so closing the
  // descriptor is what makes the script fail.
  TempDir dir("/tmp");
  std::string path = dir.Path() + "/leak";
  // Without close-on-exec, as a careless library might leave it.
  fs::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600));
  ASSERT_TRUE(fd.Valid());
  std::string script = "echo leaked >&" + std::to_string(fd.Get());
  for (Sandbox mode : kConfined) {
    Options o = shell(script, mode);
    o.WritableDir = kProjectBase;
    EXPECT_FALSE(mustRun(Context::Background(), o).Success()) << modeName(mode);
  }
  EXPECT_EQ(readFile(path), "");
  // The control: without a sandbox the descriptor is inherited and the same script writes through
  // it. It must come after the check that the file is still empty.
  EXPECT_TRUE(mustRun(Context::Background(), shell(script, Sandbox::None)).Success());
  EXPECT_EQ(readFile(path), "leaked\n");
}

TEST_F(SandboxTest, ReadOnlyWorkGivesTheSameOutput) {
  TempDir repo(kProjectBase);
  const std::string& r = repo.Path();
  writeFile(r + "/a.txt", "alpha\n");
  writeFile(r + "/b.txt", "beta\n");
  // Leaves one committed file changed and one untracked, so that status and diff have something to
  // print. The identity is passed on the command line, which keeps the commit independent of the
  // user's git configuration.
  auto setup =
      mustRun(Context::Background(), shell("git init -q -b main && git add a.txt b.txt && "
                                           "git -c user.name=T -c user.email=t@example.com commit -q -m first && "
                                           "echo changed > a.txt && echo new > c.txt",
                                           Sandbox::None, r));
  ASSERT_TRUE(setup.Success()) << setup.Stderr;

  struct Case {
    const char* name;
    const char* script;
  } cases[] = {
      {"read", "cat b.txt"},
      // Not -a: the parent is shared with tests running alongside, its link count moves.
      {"list", "ls -lA"},
      {"find", "find . -path ./.git -prune -o -type f -print | sort"},
      // The index is out of date (b.txt has a new time): status would refresh it, and must say
      // the same when it cannot.
      {"git status", "git status"},
      {"git status short", "git status --short --branch"},
      {"git log", "git log --stat --format=%s"},
      {"git diff", "git diff"},
      {"null device", "echo gone >/dev/null; ls /nonexistent 2>/dev/null; echo status=$?; head -c 4 /dev/zero | wc -c"},
      {"stdout by name", "echo through >/dev/stdout; echo also >/dev/stderr"},
  };
  int stale = 0;
  for (Sandbox mode : kConfined) {
    for (const auto& c : cases) {
      // Gives b.txt a time the index does not hold, since the unconfined status of an earlier
      // round may have refreshed it. The offset grows with each case, 11 seconds back, then 12, so
      // that rounds close together still get different times.
      sfs::last_write_time(r + "/b.txt", sfs::file_time_type::clock::now() - std::chrono::seconds(10 + ++stale));
      const std::string index = readFile(r + "/.git/index");
      Options o = shell(c.script, mode, r);
      // A directory elsewhere: writes into the repository must stay refused here too.
      TempDir other(kProjectBase);
      o.WritableDir = other.Path();
      // The confined run must come first. The unconfined one may rewrite the index, after which a
      // confined status would find nothing to refresh and the check would show nothing.
      auto confined = mustRun(Context::Background(), o);
      EXPECT_EQ(readFile(r + "/.git/index"), index) << c.name << ", " << modeName(mode);
      auto open = mustRun(Context::Background(), shell(c.script, Sandbox::None, r));
      // The fixture holds: unconfined, status does rewrite the index.
      if (std::string(c.name) == "git status") {
        EXPECT_NE(readFile(r + "/.git/index"), index);
      }
      EXPECT_TRUE(confined.Success()) << c.name << ", " << modeName(mode) << ": " << confined.Stderr;
      EXPECT_EQ(confined.Stdout, open.Stdout) << c.name << ", " << modeName(mode);
      EXPECT_EQ(confined.Stderr, open.Stderr) << c.name << ", " << modeName(mode);
      EXPECT_EQ(confined.ExitCode, open.ExitCode) << c.name << ", " << modeName(mode);
    }
  }
}

TEST_F(SandboxTest, StreamsStatusAndCapsAsUnconfined) {
  TempDir project(kProjectBase);
  for (Sandbox mode : kConfined) {
    Options o = shell("echo out; echo err >&2; cat; exit 3", mode);
    o.WritableDir = project.Path();
    auto st = mustRun(Context::Background(), o);
    EXPECT_EQ(st.Stdout, "out\n");
    EXPECT_EQ(st.Stderr, "err\n");
    EXPECT_EQ(st.Text(), "exit status 3");

    // Args[0] is "-c" and Args[1] the script. The same Options are reused, so settings made for
    // one run stay in force for the next ones.
    o.Args[1] = "kill -TERM $$";
    EXPECT_EQ(mustRun(Context::Background(), o).Text(), "signal: terminated");

    o.Args[1] = "head -c 3000000 /dev/zero | tr '\\0' a; echo done >&2";
    // Limits what is kept, not what is read: Stdout holds 10 bytes while StdoutBytes counts all
    // 3000000. If reading stopped at the limit, the pipeline would stall on a full pipe or be
    // broken off.
    o.MaxStdout = 10;
    st = mustRun(Context::Background(), o);
    EXPECT_EQ(st.Stdout, "aaaaaaaaaa");
    EXPECT_EQ(st.StdoutBytes, 3000000u);
    EXPECT_EQ(st.Stderr, "done\n");

    // The environment given is the one the program sees.
    o.Args[1] = "echo $ORVEX_SANDBOX_VAR; pwd";
    o.Env = std::vector<std::string>{"ORVEX_SANDBOX_VAR=given", "PATH=/usr/bin:/bin"};
    // MaxStdout is still 10 here; the expected "given\n/\n" is 8 bytes and fits.
    o.Dir = "/";
    EXPECT_EQ(mustRun(Context::Background(), o).Stdout, "given\n/\n") << modeName(mode);
  }
}

TEST_F(SandboxTest, TimeLimitAndCancelStillKillTheGroup) {
  TempDir project(kProjectBase);
  for (Sandbox mode : kConfined) {
    // Prints the process ID of the background sleep and then waits in the foreground, so at the
    // limit there are a shell and two sleeps to kill.
    Options o = shell("sleep 30 & echo $!; sleep 30", mode);
    o.WritableDir = project.Path();
    o.Timeout = 300ms;
    auto st = mustRun(Context::Background(), o);
    EXPECT_TRUE(st.TimedOut) << modeName(mode);
    EXPECT_EQ(st.Signal, SIGKILL);
    ASSERT_FALSE(st.Stdout.empty());
    pid_t bg = std::stoi(st.Stdout);
    // The background process is not a child of this test, so its end can only be watched for. It
    // gets up to 100 waits of 10 ms, about a second.
    for (int i = 0; i < 100 && alive(bg); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(alive(bg)) << modeName(mode);

    auto [ctx, cancel] = WithCancel(Context::Background());
    // Fresh Options, without the 300 ms limit of the run above, so that Canceled and not TimedOut
    // is what ends this run.
    o = shell("echo started; sleep 30", mode);
    o.WritableDir = project.Path();
    // Cancelling from the output callback makes sure that the program is already running. The
    // callback holds its own copy of cancel.
    o.OnStdout = [cancel = cancel](std::string_view chunk) {
      if (chunk == "started\n") cancel();
    };
    st = mustRun(ctx, o);
    EXPECT_TRUE(st.Canceled) << modeName(mode);
    EXPECT_EQ(st.Signal, SIGKILL);
  }
}

TEST_F(SandboxTest, StartFailures) {
  TempDir dir(kProjectBase);
  // Executable, but its interpreter is missing: execve itself fails, in the child.
  const std::string script = dir.Path() + "/script";
  writeFile(script, "#!/nonexistent/interpreter\n");
  // Without the execute bit the start would fail for lack of permission, not because of the
  // missing interpreter.
  sfs::permissions(script, sfs::perms::owner_all);
  const std::string file = dir.Path() + "/file";
  writeFile(file, "");

  for (Sandbox mode : {Sandbox::None, Sandbox::ReadOnly, Sandbox::WritableDir}) {
    Options o;
    o.Program = script;
    o.Sandbox = mode;
    o.WritableDir = dir.Path();
    auto r = proc::Run(Context::Background(), o);
    ASSERT_FALSE(r) << modeName(mode);
    EXPECT_EQ(r.error().Text(), "start " + script + ": No such file or directory") << modeName(mode);

    // A working directory that is gone by the time the child changes into it.
    SpawnSpec spec;
    spec.Path = "/bin/true";
    spec.Argv = {"true"};
    spec.Dir = dir.Path() + "/gone";
    spec.Stdout = spec.Stderr = STDERR_FILENO;
    spec.Sandbox = mode;
    spec.WritableDir = dir.Path();
    auto spawned = Spawn(spec);
    ASSERT_FALSE(spawned) << modeName(mode);
    EXPECT_EQ(spawned.error().Text(), "start true: No such file or directory") << modeName(mode);
  }

  // Refusals that come before the shell runs. The last case passes the length 7, four characters,
  // the NUL and two more, since a plain literal would end at "/tmp". Cut there, it would name an
  // existing directory and open the whole of it for writing.
  struct Case {
    std::string writableDir;
    std::string want;
  } cases[] = {
      {"", "start sh: sandbox: no writable directory given"},
      {"relative/dir", "start sh: sandbox: writable directory relative/dir is not an absolute path"},
      {"/nonexistent/dir", "start sh: sandbox: writable directory /nonexistent/dir: No such file or directory"},
      {file, "start sh: sandbox: writable directory " + file + ": Not a directory"},
      {std::string("/tmp\0/x", 7), "start sh: an argument holds a NUL byte"},
  };
  for (const auto& c : cases) {
    Options o = shell("touch " + dir.Path() + "/ran", Sandbox::WritableDir);
    o.WritableDir = c.writableDir;
    auto r = proc::Run(Context::Background(), o);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().Text(), c.want);
  }
  EXPECT_FALSE(sfs::exists(dir.Path() + "/ran"));
}

TEST_F(SandboxTest, ConfinedStartsFromManyThreads) {
  TempDir project(kProjectBase);
  std::vector<std::jthread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        // Neighbouring threads start with different modes and alternate, so both kinds of confined
        // start can overlap.
        Options o = shell("echo $0", kConfined[(t + i) % 2]);
        // The first argument after the script becomes $0, so each thread expects its own name
        // back, such as "run3", and output that reached the wrong caller would not be counted.
        o.Args.push_back("run" + std::to_string(t));
        o.WritableDir = project.Path();
        auto r = proc::Run(Context::Background(), o);
        if (r && r->Stdout == "run" + std::to_string(t) + "\n") ++good;
      }
    });
  }
  // Destroying a jthread joins it, so all 4 times 5 runs have finished before the count is read.
  threads.clear();
  EXPECT_EQ(good.load(), 20);
}

}  // namespace
}  // namespace orvex::proc
