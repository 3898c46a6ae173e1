// The "exec" tool: runs one command line through "sh -c" with a time limit and returns its exit
// code and both output streams as a small JSON object. Commands matching a dangerous pattern
// are refused until the call says confirmed: true; read-only commands are approved without
// asking. Commands run without the secret environment variables (core/secret_env.h).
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
  bool CanAutoApprove(std::string_view arguments) const override;
};

// The reason of the first dangerous pattern the command line matches; "" when none does.
std::string checkDangerous(std::string_view command);

// True when the line certainly only reads: plain words (quotes and escapes allowed) forming
// commands joined by ";", "&&", "||" or "|", each a read-only program used only with options
// that neither write, run programs nor reach the network (git only in its reading and listing
// forms); redirections only to /dev/null or between descriptors; no expansion, substitution,
// subshell, group, line break or glob that could turn into an option; and no dangerous pattern.
// Anything it cannot read with confidence is not safe. Never throws.
bool IsSafeCommand(std::string_view command);

}  // namespace orvex::tool::exec
