// A tool of an MCP server, offered to the agent under the server's own tool name. Calls go to
// the server over the shared client session; the answer's text items become the result.
//
// Thread safety: immutable after construction; Execute may run from several conversations at
// once over the same session.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "agent/tool/tool.h"
#include "mcp/client.h"

namespace orvex::mcp {

// A tool is read-only when its name starts with one of these.
inline constexpr const char* kReadOnlyPrefixes[] = {"get_", "find_", "list_", "search_", "analyze_", "discover_", "fetch_"};

class BridgeTool final : public tool::Tool {
 public:
  // The tool with its schema normalised; fails with "normalize schema for \"NAME\": " and the cause.
  static Result<std::shared_ptr<BridgeTool>> New(const ToolInfo& info, std::shared_ptr<Session> session);

  std::string Name() const override { return name_; }
  std::string Description() const override { return description_; }
  std::string Parameters() const override { return inputSchema_; }
  bool IsReadOnly() const override;
  // Tools that are not read-only act outside the program, as writing files or running commands
  // does, so they ask the user first.
  bool RequiresConfirm() const override { return !IsReadOnly(); }
  std::string FormatCall(std::string_view arguments) const override;
  // The name and the whole arguments: the label shows one shortened value and would hide the rest.
  std::string ConfirmText(std::string_view arguments) const override;
  orvex::Result<tool::Output> Execute(const Context& ctx, std::string_view arguments) override;

 private:
  BridgeTool(std::string name, std::string description, std::string schema, std::shared_ptr<Session> session)
      : name_(std::move(name)), description_(std::move(description)), inputSchema_(std::move(schema)), session_(std::move(session)) {}

  const std::string name_;
  const std::string description_;
  const std::string inputSchema_;
  const std::shared_ptr<Session> session_;
};


}  // namespace orvex::mcp
