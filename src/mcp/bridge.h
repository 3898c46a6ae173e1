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

// A tool is read-only when its name starts with one of these, unless its annotations say it
// writes (see IsReadOnly).
inline constexpr const char* kReadOnlyPrefixes[] = {"get_",     "find_",     "list_", "search_",
                                                    "analyze_", "discover_", "fetch_"};

// The error result of a call whose arguments carry a key or token this process holds
// (ContainsSecretValue); the server is never contacted.
inline constexpr std::string_view kSecretArgumentsRefused =
    "refused: the arguments carry a configured key or token, which never leaves this machine";

class BridgeTool final : public tool::Tool {
 public:
  // The tool with its schema normalised; fails with "normalize schema for \"NAME\": " and the cause.
  static Result<std::shared_ptr<BridgeTool>> New(const ToolInfo& info, std::shared_ptr<Session> session);

  std::string Name() const override { return name_; }
  std::string Description() const override { return description_; }
  std::string Parameters() const override { return inputSchema_; }
  // A read-only prefix makes a tool read-only unless its annotations say "destructiveHint": true
  // or "readOnlyHint": false. The server's annotations can only take that standing away: a
  // "readOnlyHint": true never makes a tool without the prefix read-only.
  bool IsReadOnly() const override;
  // Tools that are not read-only act outside the program, as writing files or running commands
  // does, so they ask the user first.
  bool RequiresConfirm() const override { return !IsReadOnly(); }
  // The annotations of the tools/list answer; null when the server gave none.
  const json& Annotations() const { return annotations_; }
  std::string FormatCall(std::string_view arguments) const override;
  // The name and the whole arguments: the label shows one shortened value and would hide the rest.
  std::string ConfirmText(std::string_view arguments) const override;
  // Arguments carrying a key or the token are refused before anyone is asked (the dialog would
  // show them); otherwise as every tool: asked when RequiresConfirm().
  tool::Verdict Check(const Context& ctx, std::string_view arguments) const override;
  // Arguments that are not a JSON object (or nest deeper than kMaxJSONDepth) fail with
  // "unmarshal arguments: ..."; arguments carrying a secret give kSecretArgumentsRefused as an
  // error result. Neither reaches the server.
  orvex::Result<tool::Output> Execute(const Context& ctx, std::string_view arguments) override;

 private:
  BridgeTool(std::string name, std::string description, std::string schema, json annotations,
             std::shared_ptr<Session> session)
      : name_(std::move(name)),
        description_(std::move(description)),
        inputSchema_(std::move(schema)),
        annotations_(std::move(annotations)),
        session_(std::move(session)) {}

  const std::string name_;
  const std::string description_;
  const std::string inputSchema_;
  const json annotations_;
  const std::shared_ptr<Session> session_;
};

}  // namespace orvex::mcp
