#include "mcp/bridge.h"

#include "core/text.h"
#include "mcp/schema.h"

namespace orvex::mcp {

Result<std::shared_ptr<BridgeTool>> BridgeTool::New(const ToolInfo& info, std::shared_ptr<Session> session) {
  auto schema = NormalizeSchema(info.InputSchema);
  if (!schema) return Fail(Wrap("normalize schema for " + Quote(info.Name), schema.error()));
  return std::shared_ptr<BridgeTool>(new BridgeTool(info.Name, info.Description, std::move(*schema), std::move(session)));
}

bool BridgeTool::IsReadOnly() const {
  for (const char* p : kReadOnlyPrefixes) {
    if (StartsWith(name_, p)) return true;
  }
  return false;
}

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

orvex::Result<tool::Output> BridgeTool::Execute(const Context& ctx, std::string_view arguments) {
  json args = json::object();
  if (!arguments.empty()) {
    auto parsed = ParseJSON(arguments);
    if (!parsed) return Fail(Wrap("unmarshal arguments", parsed.error()));
    if (!parsed->is_object()) return Fail(Wrap("unmarshal arguments", Error::New("arguments are not a JSON object")));
    args = std::move(*parsed);
  }
  auto res = session_->CallTool(ctx, name_, args);
  if (!res) return Fail(Wrap("call mcp tool " + Quote(name_), res.error()));
  std::string text;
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
