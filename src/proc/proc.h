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
// not found, a bad working directory, or a context that had already ended (its Err()).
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
