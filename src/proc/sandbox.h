// The confined start of a child (see Sandbox in proc.h): what the kernel offers, and the start
// itself. Internal to proc; Spawn calls SpawnSandboxed for every spec with a sandbox.
//
// Thread safety: everything here may be called from any number of threads at once.
#pragma once

#include <sys/types.h>

#include <string>

#include "core/error.h"
#include "proc/proc.h"

namespace orvex::proc::detail {

// What the running kernel offers for confining a child.
struct SandboxSupport {
  // Highest Landlock ABI, 0 when there is none; then LandlockErrno says why (ENOSYS: not built
  // in, EOPNOTSUPP: built in but not enabled at boot).
  int LandlockAbi = 0;
  int LandlockErrno = 0;
  // seccomp filters can be installed.
  bool Seccomp = false;
  // The system call filter is written for this architecture.
  bool KnownArch = false;
};

// Asks the kernel; cheap enough to call once and keep.
SandboxSupport ProbeSandbox();

// Why support is not enough for every Sandbox mode, in words for the user; empty when it is.
std::string SandboxShortfall(const SandboxSupport& support);

// SandboxShortfall of this system, probed once.
const std::string& LocalSandboxShortfall();

// Starts spec (its Sandbox is not None) confined; errors as Spawn's, plus SandboxUnavailable.
Result<pid_t> SpawnSandboxed(const SpawnSpec& spec);

}  // namespace orvex::proc::detail
