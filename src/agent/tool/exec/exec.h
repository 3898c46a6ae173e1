// The "exec" tool: runs one command line through "sh -c" with a time limit and returns its exit
// code and both output streams as a small JSON object. Commands matching a dangerous pattern
// are refused until the call says confirmed: true; safe commands are approved without asking.
// Stateless, safe from any thread (each call runs its own process group).
#pragma once

#include <string>
#include <string_view>

#include "agent/tool/tool.h"

namespace orvex::tool {

class ExecTool : public Tool, public AutoApprover {
 public:
  std::string Description() const override;
  orvex::Result<Result> Execute(const Context& ctx, std::string_view arguments) override;
  std::string FormatCall(std::string_view arguments) const override;
  bool IsReadOnly() const override { return false; }
  std::string Name() const override { return "exec"; }
  std::string Parameters() const override;
  bool RequiresConfirm() const override { return true; }
  bool CanAutoApprove(std::string_view arguments) const override;
};

// The reason of the first dangerous pattern the command line matches; "" when none does.
std::string checkDangerous(std::string_view command);

// True when no dangerous pattern matches and every command of the line starts with a known
// read-only program (for git, a read-only subcommand), with no substitution or line break.
bool IsSafeCommand(std::string_view command);

}  // namespace orvex::tool
