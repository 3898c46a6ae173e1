/*
 * Adapts a tool of an MCP server to the program's own tool interface. New normalises the
 * advertised schema and keeps the server's annotations. IsReadOnly combines the name's prefix with
 * those annotations, and its answer decides whether the user is asked. Check and Execute each look
 * for secrets on their own, and Execute then forwards the parsed arguments over the session and
 * joins the text items of the answer.
 */
#include "mcp/bridge.h"

#include <optional>

#include "core/log.h"
#include "core/secret_env.h"
#include "core/text.h"
#include "mcp/schema.h"

namespace orvex::mcp {
namespace {

// A boolean annotation; other types are ignored, as a server that cannot write its hints
// cannot be taken at its word.
std::optional<bool> hint(const json& annotations, const char* name) {
  if (!annotations.is_object()) return std::nullopt;
  auto it = annotations.find(name);
  if (it == annotations.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

}  // namespace

Result<std::shared_ptr<BridgeTool>> BridgeTool::New(const ToolInfo& info, std::shared_ptr<Session> session) {
  // Normalising can fail, so it runs before the object exists, and a tool with an unusable schema
  // is never built.
  auto schema = NormalizeSchema(info.InputSchema);
  if (!schema) return Fail(Wrap("normalize schema for " + Quote(info.Name), schema.error()));
  json annotations = info.Annotations.is_object() ? info.Annotations : json();
  return std::shared_ptr<BridgeTool>(
      new BridgeTool(info.Name, info.Description, std::move(*schema), std::move(annotations), std::move(session)));
}

bool BridgeTool::IsReadOnly() const {
  // An absent hint is nullopt, which equals neither true nor false, so it vetoes nothing.
  // "get_user" without annotations is read-only; with destructiveHint true it is not.
  if (hint(annotations_, "destructiveHint") == true || hint(annotations_, "readOnlyHint") == false) return false;
  for (const char* p : kReadOnlyPrefixes) {
    if (StartsWith(name_, p)) return true;
  }
  return false;
}

// Labels the call with the first member that is a non-empty string; numbers, nested values and
// unparsable arguments are passed over. For a tool named search_docs, {"limit":5,"query":"cats"}
// gives "search_docs cats".
std::string BridgeTool::FormatCall(std::string_view arguments) const {
  auto members = SplitJSONObject(arguments);
  if (!members) return name_;
  for (const auto& [key, raw] : *members) {
    auto v = ParseJSON(raw);
    if (!v || !v->is_string()) continue;
    std::string s = v->get<std::string>();
    if (s.empty()) continue;
    return name_ + " " + tool::ShortenChars(s, 60);
  }
  return name_;
}

std::string BridgeTool::ConfirmText(std::string_view arguments) const {
  return arguments.empty() ? name_ : name_ + " " + std::string(arguments);
}

tool::Verdict BridgeTool::Check(const Context& ctx, std::string_view arguments) const {
  if (ContainsSecretValue(arguments)) return tool::RefuseVerdict(std::string(kSecretArgumentsRefused));
  return tool::Tool::Check(ctx, arguments);
}

orvex::Result<tool::Output> BridgeTool::Execute(const Context& ctx, std::string_view arguments) {
  auto refuseSecret = [&] {
    log::Warn("mcp: refused a call whose arguments carry a secret", {{"tool", name_}});
    return tool::ErrorOutput(std::string(kSecretArgumentsRefused));
  };
  // Before parsing: the parser's messages quote the text around a fault.
  if (ContainsSecretValue(arguments)) return refuseSecret();
  // Empty arguments stand for a call without parameters and are sent as {}.
  json args = json::object();
  if (!arguments.empty()) {
    auto parsed = ParseJSON(arguments);
    if (!parsed) return Fail(Wrap("unmarshal arguments", parsed.error()));
    if (!parsed->is_object()) return Fail(Wrap("unmarshal arguments", Error::New("arguments are not a JSON object")));
    args = std::move(*parsed);
    // "\u0073k-..." hides a key from the check of the raw text; the decoded form shows it.
    if (ContainsSecretValue(DumpJSON(args))) return refuseSecret();
  }
  // A call that got no usable answer fails here, while an error the tool itself reports comes back
  // below as an output with its error flag set.
  auto res = session_->CallTool(ctx, name_, args);
  if (!res) return Fail(Wrap("call mcp tool " + Quote(name_), res.error()));
  std::string text;
  // A flag rather than text.empty(), so an empty first item still gets its separator: items "" and
  // "b" give "\nb".
  bool first = true;
  for (const auto& c : res->Content) {
    if (c.Type != "text") continue;
    if (!first) text.push_back('\n');
    text += c.Text;
    first = false;
  }
  return tool::Output{std::move(text), res->IsError};
}

}  // namespace orvex::mcp
