// The "read" tool: a file's text with numbered lines, in windows of at most 250 lines, or a
// directory's entries. Read-only, stateless, safe from any thread.
#pragma once

#include "agent/tool/tool.h"

namespace orvex::tool::read {

class Tool : public tool::Tool {
 public:
  std::string Description() const override;
  Result<Output> Execute(const Context& ctx, std::string_view arguments) override;
  std::string FormatCall(std::string_view arguments) const override;
  bool IsReadOnly() const override { return true; }
  std::string Name() const override { return "read"; }
  std::string Parameters() const override;
  Verdict Check(const Context& ctx, std::string_view arguments) const override;
  bool RequiresConfirm() const override { return false; }
};

}  // namespace orvex::tool::read
