// The "set_title" tool: gives the conversation a short title through a handler the session
// installs; without a handler the call succeeds and changes nothing.
//
// Thread safety: SetHandler may be called from any thread while calls run; a call reads the
// handler under a mutex and calls it without holding the mutex.
#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "agent/tool/tool.h"

namespace orvex::tool::title {

using Handler = std::function<void(const std::string& title)>;

class Tool : public tool::Tool {
 public:
  explicit Tool(Handler handler = nullptr) : handler_(std::move(handler)) {}

  void SetHandler(Handler handler);

  std::string Description() const override;
  orvex::Result<tool::Output> Execute(const Context& ctx, std::string_view arguments) override;
  std::string FormatCall(std::string_view arguments) const override;
  bool IsReadOnly() const override { return true; }
  std::string Name() const override { return "set_title"; }
  std::string Parameters() const override;
  bool RequiresConfirm() const override { return false; }

 private:
  mutable std::mutex mu_;
  Handler handler_;
};

}  // namespace orvex::tool::title
