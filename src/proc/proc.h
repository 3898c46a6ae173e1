// Child processes: run one program with a time limit, capture both output streams separately,
// and stop it at once when the caller's context ends.
//
// The program runs in a process group of its own; on time-out or cancellation the whole group
// is killed, so helpers it started in the background cannot keep the call waiting. What is kept
// of each stream is capped; the rest is read and dropped so the program never blocks on a full
// pipe. Standard input is empty (/dev/null).
//
// Spawn is the start alone, for callers that keep talking to a long-lived child themselves.
//
// Sandbox: a child may be confined by the kernel (Landlock and a seccomp filter, applied between
// the fork and the exec, inherited by everything it starts):
// - ReadOnly: nothing on the file system can be created, written, truncated, removed, renamed or
//   linked, and no mode, owner, times or extended attributes changed; /dev/null, /dev/zero and
//   /dev/full stay writable. Reading, listing and running programs work everywhere.
// - WritableDir: the same, except that everything beneath WritableDir may be changed.
// Both: no network (sockets of every family but AF_UNIX are refused, TCP bind and connect too,
// io_uring is absent); no abstract unix socket, signal or ptrace access (so no /proc/PID/environ)
// to processes outside the sandbox; no capabilities, even for root, and none gained through
// set-user-ID programs; no descriptor inherited beyond the three standard streams.
// Not covered: named unix sockets that the file system shows (a session bus, an agent socket) can
// still be connected to; in WritableDir mode the mode, owner and times of files outside the
// directory can still change; on kernels before Landlock ABI 6 (Linux 6.12) signals and abstract
// sockets are not scoped.
//
// Thread safety: everything here may be called from any number of threads at once.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace orvex::proc {

// How far the kernel confines a child; see the top of this file.
enum class Sandbox { None, ReadOnly, WritableDir };

// True when this system can give every Sandbox mode: Landlock ABI 4 or later (TCP rules) and
// seccomp filters, on x86-64. Probed once.
bool SandboxAvailable();

// The error of Run and Spawn when a sandbox was asked for and this system has none: nothing is
// started. Text: "sandbox unavailable: <why>".
struct SandboxUnavailable {
  std::string Reason;
  std::string Text() const { return "sandbox unavailable: " + Reason; }
};

struct Options {
  // A path containing a slash, or a name looked up on PATH.
  std::string Program;
  // The arguments after the program name.
  std::vector<std::string> Args;
  // Working directory; empty means the current one.
  std::string Dir;
  // NAME=value entries; none means this process's environment.
  std::optional<std::vector<std::string>> Env;
  // Zero means no limit other than the context's.
  Clock::duration Timeout{};
  // Bytes kept of each stream; what follows is read and dropped.
  size_t MaxStdout = std::numeric_limits<size_t>::max();
  size_t MaxStderr = std::numeric_limits<size_t>::max();
  // When set, standard output is handed over chunk by chunk on the calling thread instead of
  // being kept (MaxStdout then has no effect).
  std::function<void(std::string_view)> OnStdout;
  // Qualified: a member named like its type would change what the unqualified name means.
  proc::Sandbox Sandbox = proc::Sandbox::None;
  // The one directory a WritableDir sandbox may change; an absolute path.
  std::string WritableDir;
};

struct Status {
  std::string Stdout;
  std::string Stderr;
  // Everything the program wrote to each stream, kept or not.
  uint64_t StdoutBytes = 0;
  uint64_t StderrBytes = 0;
  // Exited normally with ExitCode; otherwise ended by Signal.
  bool Exited = false;
  int ExitCode = -1;
  int Signal = 0;
  // Why we killed the group, if we did.
  bool TimedOut = false;
  bool Canceled = false;

  bool Success() const { return Exited && ExitCode == 0; }
  // "exit status 2" or "signal: killed".
  std::string Text() const;
};

// Starts the program and waits until it has exited and its output streams are closed (or, after
// a kill, a short grace period has passed). Fails only when the program could not be started:
// not found, a bad working directory, a sandbox that was asked for and cannot be given
// (SandboxUnavailable, or a bad WritableDir), or a context that had already ended (its Err()).
Result<Status> Run(const Context& ctx, const Options& opts);

// How Spawn starts a child: the program at Path (already resolved, see LookPath) with Argv
// (Argv[0] included), in a process group of its own, with an empty signal mask and default signal
// dispositions (signals this process ignores would otherwise stay ignored in the child).
struct SpawnSpec {
  std::string Path;
  std::vector<std::string> Argv;
  // NAME=value entries; none means this process's environment.
  std::optional<std::vector<std::string>> Env;
  // Working directory; empty means the current one.
  std::string Dir;
  // Descriptors that become the child's standard streams; -1 for Stdin means /dev/null.
  int Stdin = -1;
  int Stdout = -1;
  int Stderr = -1;
  // As in Options.
  proc::Sandbox Sandbox = proc::Sandbox::None;
  std::string WritableDir;
};

// Starts the child and returns its pid; fails with "start ARGV0: reason".
Result<pid_t> Spawn(SpawnSpec spec);

// A pidfd for pid, or -1 when the kernel offers none.
int PidfdOpen(pid_t pid);

// True when the child pid has exited. It is left a zombie (not reaped), so its pid keeps naming
// its process group until the caller reaps it.
bool HasExited(pid_t pid);

// The full path of an executable named name found on PATH (or name itself when it contains a
// slash); fails with `exec: "name": executable file not found in $PATH`.
Result<std::string> LookPath(std::string_view name);

}  // namespace orvex::proc
