// The "edit" tool: replaces one unique occurrence of a string, or a range of lines, in an
// existing file and answers with the changed region numbered like "read". Stateless, safe from
// any thread.
#pragma once

#include "agent/tool/tool.h"

namespace orvex::tool::edit {

class Tool : public tool::Tool {
 public:
  std::string Description() const override;
  Result<Output> Execute(const Context& ctx, std::string_view arguments) override;
  std::string FormatCall(std::string_view arguments) const override;
  bool IsReadOnly() const override { return false; }
  std::string Name() const override { return "edit"; }
  std::string Parameters() const override;
  Verdict Check(const Context& ctx, std::string_view arguments) const override;
  bool RequiresConfirm() const override { return true; }
};

}  // namespace orvex::tool::edit
