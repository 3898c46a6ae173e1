#include "proc/sandbox.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "fs/fs.h"

extern char** environ;

#if defined(__x86_64__)
// clone(CLONE_VM | CLONE_VFORK | SIGCHLD) running fn(arg) on stackTop (16-byte aligned): the
// calling thread resumes once the child has called execve or exited. Returns the child's pid or
// -errno. Our own, not glibc's clone(): sanitizer runtimes intercept that one and are not ready
// for a child that shares their memory.
extern "C" long orvex_proc_clone_vfork(void* stackTop, int (*fn)(void*), void* arg);
__asm__(R"(
  .pushsection .text
  .globl orvex_proc_clone_vfork
  .hidden orvex_proc_clone_vfork
  .type orvex_proc_clone_vfork, @function
orvex_proc_clone_vfork:
  .cfi_startproc
  subq $16, %rdi
  movq %rsi, 0(%rdi)
  movq %rdx, 8(%rdi)
  movq %rdi, %rsi
  movl $0x4111, %edi
  xorl %edx, %edx
  xorl %r10d, %r10d
  xorl %r8d, %r8d
  movl $56, %eax
  syscall
  testq %rax, %rax
  jnz 1f
  xorl %ebp, %ebp
  popq %rax
  popq %rdi
  call *%rax
  movl %eax, %edi
  movl $231, %eax
  syscall
  hlt
1:
  ret
  .cfi_endproc
  .size orvex_proc_clone_vfork, .-orvex_proc_clone_vfork
  .popsection
)");
static_assert(0x4111 == (CLONE_VM | CLONE_VFORK | SIGCHLD) && SYS_clone == 56 && SYS_exit_group == 231);
#endif

namespace orvex::proc {
namespace detail {
namespace {

using fs::SysError;
using fs::UniqueFd;

// Landlock's interface up to ABI 6, under our own names: Debian 12's <linux/landlock.h> stops at
// ABI 1, and a newer header must not clash with these.
namespace ll {
constexpr uint64_t kFsWriteFile = 1ULL << 1;
constexpr uint64_t kFsRemoveDir = 1ULL << 4;
constexpr uint64_t kFsRemoveFile = 1ULL << 5;
constexpr uint64_t kFsMakeChar = 1ULL << 6;
constexpr uint64_t kFsMakeDir = 1ULL << 7;
constexpr uint64_t kFsMakeReg = 1ULL << 8;
constexpr uint64_t kFsMakeSock = 1ULL << 9;
constexpr uint64_t kFsMakeFifo = 1ULL << 10;
constexpr uint64_t kFsMakeBlock = 1ULL << 11;
constexpr uint64_t kFsMakeSym = 1ULL << 12;
constexpr uint64_t kFsRefer = 1ULL << 13;     // ABI 2
constexpr uint64_t kFsTruncate = 1ULL << 14;  // ABI 3
constexpr uint64_t kFsIoctlDev = 1ULL << 15;  // ABI 5
constexpr uint64_t kNetBindTcp = 1ULL << 0;   // ABI 4
constexpr uint64_t kNetConnectTcp = 1ULL << 1;
constexpr uint64_t kScopeAbstractUnixSocket = 1ULL << 0;  // ABI 6
constexpr uint64_t kScopeSignal = 1ULL << 1;
constexpr int kRulePathBeneath = 1;
constexpr unsigned kCreateRulesetVersion = 1U << 0;

struct RulesetAttr {
  uint64_t handledAccessFs;
  uint64_t handledAccessNet;
  uint64_t scoped;
};

struct PathBeneathAttr {
  uint64_t allowedAccess;
  int32_t parentFd;
} __attribute__((packed));

#ifdef SYS_landlock_create_ruleset
long createRuleset(const RulesetAttr* attr, size_t size, unsigned flags) {
  return ::syscall(SYS_landlock_create_ruleset, attr, size, flags);
}
long addRule(int ruleset, int type, const void* attr) {
  return ::syscall(SYS_landlock_add_rule, ruleset, type, attr, 0);
}
#else
long createRuleset(const RulesetAttr*, size_t, unsigned) {
  errno = ENOSYS;
  return -1;
}
long addRule(int, int, const void*) {
  errno = ENOSYS;
  return -1;
}
#endif
}  // namespace ll

constexpr int kMinAbi = 4;
constexpr unsigned kCloseRangeCloexec = 1U << 2;

// Every right that changes the file system, as far as this ABI knows them.
uint64_t writeRights(int abi) {
  uint64_t r = ll::kFsWriteFile | ll::kFsRemoveDir | ll::kFsRemoveFile | ll::kFsMakeChar | ll::kFsMakeDir |
               ll::kFsMakeReg | ll::kFsMakeSock | ll::kFsMakeFifo | ll::kFsMakeBlock | ll::kFsMakeSym;
  if (abi >= 2) r |= ll::kFsRefer;
  if (abi >= 3) r |= ll::kFsTruncate;
  if (abi >= 5) r |= ll::kFsIoctlDev;
  return r;
}

// What a rule on a device file may grant: "> /dev/null" opens for writing and truncates.
uint64_t deviceRights(int abi) {
  uint64_t r = ll::kFsWriteFile;
  if (abi >= 3) r |= ll::kFsTruncate;
  if (abi >= 5) r |= ll::kFsIoctlDev;
  return r;
}

struct Probed {
  SandboxSupport support;
  std::string shortfall;
};

const Probed& probed() {
  static const Probed p = [] {
    Probed r;
    r.support = ProbeSandbox();
    r.shortfall = SandboxShortfall(r.support);
    return r;
  }();
  return p;
}

// Grants rights beneath fd (opened from path).
Result<void> allowBeneath(int ruleset, const UniqueFd& fd, const std::string& path, uint64_t rights) {
  ll::PathBeneathAttr rule{rights, fd.Get()};
  if (ll::addRule(ruleset, ll::kRulePathBeneath, &rule) != 0) {
    return Fail(SysError("sandbox: landlock_add_rule", path, errno));
  }
  return Ok();
}

// The Landlock ruleset for spec: writes handled (so refused) everywhere but the rules' places,
// TCP bind and connect handled with no port allowed, and the domain scoped where the ABI can.
[[maybe_unused]] Result<UniqueFd> makeRuleset(const SpawnSpec& spec, int abi) {
  if (spec.Sandbox == Sandbox::WritableDir) {
    if (spec.WritableDir.empty()) return Fail(Error::New("sandbox: no writable directory given"));
    if (spec.WritableDir[0] != '/') {
      return Fail(Error::New("sandbox: writable directory " + spec.WritableDir + " is not an absolute path"));
    }
  }
  ll::RulesetAttr attr{};
  attr.handledAccessFs = writeRights(abi);
  attr.handledAccessNet = ll::kNetBindTcp | ll::kNetConnectTcp;
  if (abi >= 6) attr.scoped = ll::kScopeAbstractUnixSocket | ll::kScopeSignal;
  UniqueFd ruleset(static_cast<int>(ll::createRuleset(&attr, sizeof attr, 0)));
  if (!ruleset.Valid()) return Fail(SysError("sandbox: landlock_create_ruleset", "", errno));
  for (std::string dev : {"/dev/null", "/dev/zero", "/dev/full"}) {
    // A container may lack one; then there is nothing to allow.
    UniqueFd fd(::open(dev.c_str(), O_PATH | O_CLOEXEC));
    if (!fd.Valid()) continue;
    if (auto r = allowBeneath(ruleset.Get(), fd, dev, deviceRights(abi)); !r) return Fail(r.error());
  }
  if (spec.Sandbox == Sandbox::WritableDir) {
    UniqueFd dir(::open(spec.WritableDir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir.Valid()) return Fail(SysError("sandbox: writable directory", spec.WritableDir, errno));
    if (auto r = allowBeneath(ruleset.Get(), dir, spec.WritableDir, writeRights(abi)); !r) return Fail(r.error());
  }
  return ruleset;
}

#if defined(__x86_64__)

// x86-64 numbers newer than Debian 12's headers.
constexpr int kNrFchmodat2 = 452;
constexpr int kNrSetxattrat = 463;
constexpr int kNrRemovexattrat = 466;

// The seccomp program: a foreign architecture (32-bit entry) is killed, x32 numbers are absent,
// sockets other than AF_UNIX are refused, io_uring is absent (its requests would pass by this
// filter), and for ReadOnly the calls that change a file's metadata, which Landlock does not cover,
// are refused too.
std::vector<sock_filter> buildFilter(bool readOnly) {
  std::vector<sock_filter> f;
  auto stmt = [&](uint16_t code, uint32_t k) { f.push_back(BPF_STMT(code, k)); };
  auto jump = [&](uint16_t code, uint32_t k, uint8_t jt, uint8_t jf) { f.push_back(BPF_JUMP(code, k, jt, jf)); };
  auto refuse = [&](long nr, int err) {
    jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(nr), 0, 1);
    stmt(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<uint32_t>(err) & SECCOMP_RET_DATA));
  };

  stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch));
  jump(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0);
  stmt(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS);
  stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr));
  jump(BPF_JMP | BPF_JGE | BPF_K, __X32_SYSCALL_BIT, 0, 1);
  stmt(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS);
  for (long nr : {SYS_socket, SYS_socketpair}) {
    jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(nr), 0, 4);
    // The family is an int: the kernel reads the low half of the argument (first on x86-64).
    stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args));
    jump(BPF_JMP | BPF_JEQ | BPF_K, AF_UNIX, 0, 1);
    stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
    stmt(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EACCES);
  }
  for (long nr : {SYS_io_uring_setup, SYS_io_uring_enter, SYS_io_uring_register}) refuse(nr, ENOSYS);
  if (readOnly) {
    for (int nr : {SYS_chmod,     SYS_fchmod,      SYS_fchmodat,     kNrFchmodat2,     SYS_chown,
                   SYS_fchown,    SYS_lchown,      SYS_fchownat,     SYS_utime,        SYS_utimes,
                   SYS_futimesat, SYS_utimensat,   SYS_setxattr,     SYS_lsetxattr,    SYS_fsetxattr,
                   kNrSetxattrat, SYS_removexattr, SYS_lremovexattr, SYS_fremovexattr, kNrRemovexattrat}) {
      refuse(nr, EPERM);
    }
  }
  stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
  return f;
}

const sock_fprog* filterFor(Sandbox mode) {
  static const std::vector<sock_filter> readOnly = buildFilter(true);
  static const std::vector<sock_filter> writableDir = buildFilter(false);
  static const sock_fprog readOnlyProg{static_cast<unsigned short>(readOnly.size()),
                                       const_cast<sock_filter*>(readOnly.data())};
  static const sock_fprog writableDirProg{static_cast<unsigned short>(writableDir.size()),
                                          const_cast<sock_filter*>(writableDir.data())};
  return mode == Sandbox::ReadOnly ? &readOnlyProg : &writableDirProg;
}

// What the child needs, prepared by the parent; the child reports back in failedStep/failedErrno.
struct ChildPlan {
  const char* path;
  char* const* argv;
  char* const* envp;
  const char* dir;  // nullptr: stay where we are
  int streams[3];
  int ruleset;
  const sock_fprog* filter;
  // Empty capability sets for capset.
  __user_cap_header_struct capHeader;
  __user_cap_data_struct caps[2];
  int failedStep;
  int failedErrno;
};

enum Step : int {
  kStepNone,
  kStepStart,
  kStepCloseFds,
  kStepNoNewPrivs,
  kStepCapabilities,
  kStepLandlock,
  kStepSeccomp
};

// The child runs on a stack of its own inside the parent's memory while the parent's thread waits
// (as inside posix_spawn): no libc call, no errno, no sanitizer hook may run there, only raw
// system calls on what the parent prepared.
#if defined(__clang__)
#define ORVEX_CHILD_CODE __attribute__((no_sanitize("address", "thread", "undefined", "coverage")))
#else
#define ORVEX_CHILD_CODE __attribute__((no_sanitize("address", "thread", "undefined")))
#endif

ORVEX_CHILD_CODE __attribute__((always_inline)) inline long rawSyscall(long nr, long a = 0, long b = 0, long c = 0,
                                                                       long d = 0, long e = 0) {
  long ret;
  register long r10 __asm__("r10") = d;
  register long r8 __asm__("r8") = e;
  __asm__ volatile("syscall" : "=a"(ret) : "a"(nr), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8) : "rcx", "r11", "memory");
  return ret;
}

// The kernel's struct sigaction on x86-64.
struct KernelSigaction {
  void* handler;
  unsigned long flags;
  void* restorer;
  uint64_t mask;
};

ORVEX_CHILD_CODE __attribute__((noinline)) int childMain(void* arg) {
  ChildPlan* p = static_cast<ChildPlan*>(arg);
  int step = kStepStart;
  long r = rawSyscall(SYS_setpgid, 0, 0);
  if (r < 0) goto failed;
  {
    // Handlers are the parent's code: none may run here, and after execve ignored signals would
    // stay ignored. All signals are blocked until the mask is emptied just before execve.
    KernelSigaction dfl;
    dfl.handler = nullptr;  // SIG_DFL
    dfl.flags = 0;
    dfl.restorer = nullptr;
    dfl.mask = 0;
    for (long sig = 1; sig <= 64; ++sig) {
      if (sig != SIGKILL && sig != SIGSTOP) rawSyscall(SYS_rt_sigaction, sig, reinterpret_cast<long>(&dfl), 0, 8);
    }
  }
  for (int fd = 0; fd < 3; ++fd) {
    int from = p->streams[fd];
    // dup2 onto itself keeps close-on-exec; clear it as posix_spawn does.
    r = from == fd ? rawSyscall(SYS_fcntl, fd, F_SETFD, 0) : rawSyscall(SYS_dup2, from, fd);
    if (r < 0) goto failed;
  }
  if (p->dir != nullptr) {
    r = rawSyscall(SYS_chdir, reinterpret_cast<long>(p->dir));
    if (r < 0) goto failed;
  }
  // A descriptor inherited from this process (say, a file opened for writing) would pass by every
  // rule below.
  step = kStepCloseFds;
  r = rawSyscall(SYS_close_range, 3, ~0U, kCloseRangeCloexec);
  if (r < 0) goto failed;
  step = kStepNoNewPrivs;
  r = rawSyscall(SYS_prctl, PR_SET_NO_NEW_PRIVS, 1, 0, 0);
  if (r < 0) goto failed;
  // Even root keeps no capability: with one, the kernel lets a process read another's memory maps
  // and environment past Landlock (CAP_PERFMON), override file modes, or reach the machine itself.
  // With no_new_privs an execve cannot give them back.
  step = kStepCapabilities;
  r = rawSyscall(SYS_capset, reinterpret_cast<long>(&p->capHeader), reinterpret_cast<long>(p->caps));
  if (r < 0) goto failed;
  step = kStepLandlock;
  r = rawSyscall(SYS_landlock_restrict_self, p->ruleset, 0);
  if (r < 0) goto failed;
  step = kStepSeccomp;
  r = rawSyscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, reinterpret_cast<long>(p->filter));
  if (r < 0) goto failed;
  step = kStepStart;
  {
    uint64_t none = 0;
    rawSyscall(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&none), 0, 8);
  }
  r = rawSyscall(SYS_execve, reinterpret_cast<long>(p->path), reinterpret_cast<long>(p->argv),
                 reinterpret_cast<long>(p->envp));
failed:
  p->failedStep = step;
  p->failedErrno = static_cast<int>(-r);
  rawSyscall(SYS_exit_group, 127);
  return 127;
}

#endif  // __x86_64__

}  // namespace

SandboxSupport ProbeSandbox() {
  SandboxSupport s;
  long abi = ll::createRuleset(nullptr, 0, ll::kCreateRulesetVersion);
  if (abi < 0) {
    s.LandlockErrno = errno;
  } else {
    s.LandlockAbi = static_cast<int>(abi);
  }
  unsigned action = SECCOMP_RET_ERRNO;
  s.Seccomp = ::syscall(SYS_seccomp, SECCOMP_GET_ACTION_AVAIL, 0, &action) == 0;
#if defined(__x86_64__)
  s.KnownArch = true;
#endif
  return s;
}

std::string SandboxShortfall(const SandboxSupport& s) {
  if (!s.KnownArch) return "the system call filter is written for x86-64 only";
  if (s.LandlockAbi <= 0) {
    if (s.LandlockErrno == ENOSYS) return "this kernel has no Landlock (Linux 6.7 or later is needed)";
    if (s.LandlockErrno == EOPNOTSUPP) {
      return "Landlock is not enabled in this kernel (it must be listed in the lsm= boot parameter)";
    }
    return "Landlock cannot be used here: " + fs::ErrnoText(s.LandlockErrno);
  }
  if (s.LandlockAbi < kMinAbi) {
    return "this kernel's Landlock (ABI " + std::to_string(s.LandlockAbi) +
           ") has no network rules; ABI 4 (Linux 6.7) or later is needed";
  }
  if (!s.Seccomp) return "this kernel has no seccomp filters";
  return {};
}

const std::string& LocalSandboxShortfall() { return probed().shortfall; }

Result<pid_t> SpawnSandboxed(const SpawnSpec& spec) {
  const std::string& name = spec.Argv.empty() ? spec.Path : spec.Argv[0];
  auto fail = [&](const Error& e) { return Fail(Wrap("start " + name, e)); };
  if (!probed().shortfall.empty()) return fail(Error::Of(SandboxUnavailable{probed().shortfall}));
#if defined(__x86_64__)
  auto ruleset = makeRuleset(spec, probed().support.LandlockAbi);
  if (!ruleset) return fail(ruleset.error());

  // execve takes char* const*, and changes nothing through it.
  std::vector<char*> argv;
  for (const auto& a : spec.Argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (spec.Env) {
    for (const auto& e : *spec.Env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  UniqueFd devNull;
  int in = spec.Stdin;
  if (in < 0) {
    devNull.Reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!devNull.Valid()) return Fail(SysError("start", name, errno));
    in = devNull.Get();
  }

  ChildPlan plan{};
  plan.path = spec.Path.c_str();
  plan.argv = argv.data();
  plan.envp = spec.Env ? envp.data() : environ;
  plan.dir = spec.Dir.empty() ? nullptr : spec.Dir.c_str();
  plan.streams[0] = in;
  plan.streams[1] = spec.Stdout;
  plan.streams[2] = spec.Stderr;
  plan.ruleset = ruleset->Get();
  plan.filter = filterFor(spec.Sandbox);
  plan.capHeader.version = _LINUX_CAPABILITY_VERSION_3;
  plan.capHeader.pid = 0;

  // The child needs a few hundred bytes; a page-aligned mapping of its own keeps it off ours.
  constexpr size_t kStackSize = 64 * 1024;
  void* stack = ::mmap(nullptr, kStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return Fail(SysError("start", name, errno));
  // Until the child has reset every disposition no signal may reach it: a handler would run our
  // code on its stack, in our memory.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  long pid = orvex_proc_clone_vfork(static_cast<char*>(stack) + kStackSize, childMain, &plan);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::munmap(stack, kStackSize);
  if (pid < 0) return Fail(SysError("start", name, static_cast<int>(-pid)));
  if (plan.failedStep == kStepNone) return static_cast<pid_t>(pid);

  int ws = 0;
  while (::waitpid(static_cast<pid_t>(pid), &ws, 0) < 0 && errno == EINTR) {
  }
  switch (plan.failedStep) {
    case kStepCloseFds:
      return fail(SysError("sandbox: close_range", "", plan.failedErrno));
    case kStepNoNewPrivs:
      return fail(SysError("sandbox: prctl(PR_SET_NO_NEW_PRIVS)", "", plan.failedErrno));
    case kStepCapabilities:
      return fail(SysError("sandbox: capset", "", plan.failedErrno));
    case kStepLandlock:
      return fail(SysError("sandbox: landlock_restrict_self", "", plan.failedErrno));
    case kStepSeccomp:
      return fail(SysError("sandbox: seccomp", "", plan.failedErrno));
    default:
      // As posix_spawn reports it: a program that cannot be run, a directory that went away.
      return Fail(SysError("start", name, plan.failedErrno));
  }
#else
  return fail(Error::New("no sandboxed start on this architecture"));
#endif
}

}  // namespace detail

bool SandboxAvailable() { return detail::LocalSandboxShortfall().empty(); }

}  // namespace orvex::proc
