// Child processes: run one program with a time limit, capture both output streams separately,
// and stop it at once when the caller's context ends.
//
// The program runs in a process group of its own; on time-out or cancellation the whole group
// is killed, so helpers it started in the background cannot keep the call waiting. What is kept
// of each stream is capped; the rest is read and dropped so the program never blocks on a full
// pipe. Standard input is empty (/dev/null).
//
// Thread safety: Run and LookPath may be called from any number of threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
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

// The full path of an executable named name found on PATH (or name itself when it contains a
// slash); fails with `exec: "name": executable file not found in $PATH`.
Result<std::string> LookPath(std::string_view name);

}  // namespace orvex::proc
