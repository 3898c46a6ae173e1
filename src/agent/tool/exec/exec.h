// The "exec" tool: runs one command line through "sh -c" with a time limit and returns its exit
// code and both output streams as a small JSON object. Commands matching a dangerous pattern
// are refused until the call says confirmed: true; read-only commands are approved without
// asking. Commands run without the secret environment variables (core/secret_env.h). A command
// starts in its working_dir, taken relative to the run's directory (safety::WorkDir), or in the
// run's directory itself; "~" in working_dir is the home directory.
// Stateless, safe from any thread (each call runs its own process group).
#pragma once

#include <string>
#include <string_view>

#include "agent/tool/tool.h"

namespace orvex::tool::exec {

class Tool : public tool::Tool, public AutoApprover {
 public:
  std::string Description() const override;
  Result<Output> Execute(const Context& ctx, std::string_view arguments) override;
  std::string FormatCall(std::string_view arguments) const override;
  // "exec", a blank and the whole command, then the working directory on a line of its own.
  std::string ConfirmText(std::string_view arguments) const override;
  bool IsReadOnly() const override { return false; }
  std::string Name() const override { return "exec"; }
  std::string Parameters() const override;
  bool RequiresConfirm() const override { return true; }
  // Runs unasked (in the sandbox) a read-only line that stays inside the project; refuses lines
  // carrying a key or reaching the data directory; asks about everything else, showing the
  // whole line, the resolved working directory and how an approved command runs.
  Verdict Check(const Context& ctx, std::string_view arguments) const override;
  bool CanAutoApprove(std::string_view arguments) const override;
};

}  // namespace orvex::tool::exec
