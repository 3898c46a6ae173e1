// The "write" tool: creates a file or replaces one whole; refuses to replace an existing file
// unless the call says overwrite: true. Stateless, safe from any thread.
#pragma once

#include "agent/tool/tool.h"

namespace orvex::tool::write {

class Tool : public tool::Tool {
 public:
  std::string Description() const override;
  Result<Output> Execute(const Context& ctx, std::string_view arguments) override;
  std::string FormatCall(std::string_view arguments) const override;
  bool IsReadOnly() const override { return false; }
  std::string Name() const override { return "write"; }
  std::string Parameters() const override;
  Verdict Check(const Context& ctx, std::string_view arguments) const override;
  bool RequiresConfirm() const override { return true; }
};

}  // namespace orvex::tool::write
