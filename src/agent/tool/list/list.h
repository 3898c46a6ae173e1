// The "list" tool: a directory's entries, flat or as a recursive tree of files with sizes and
// type labels. Read-only, stateless, safe from any thread.
#pragma once

#include "agent/tool/tool.h"

namespace orvex::tool::list {

class Tool : public tool::Tool {
 public:
  std::string Description() const override;
  Result<Output> Execute(const Context& ctx, std::string_view arguments) override;
  std::string FormatCall(std::string_view arguments) const override;
  bool IsReadOnly() const override { return true; }
  std::string Name() const override { return "list"; }
  std::string Parameters() const override;
  Verdict Check(const Context& ctx, std::string_view arguments) const override;
  bool RequiresConfirm() const override { return false; }
};

}  // namespace orvex::tool::list
