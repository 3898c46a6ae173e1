/*
 * Supplies the default approval decision, the layered registry and label shortening. Get searches
 * a registry's own tools and then climbs to the parent, while the listings are built from one
 * merged map. Both routes keep the same precedence: an own tool hides a parent's tool of the same
 * name, and the exclusion set filters only what the parent offers.
 */
#include "agent/tool/tool.h"

#include <mutex>

#include "core/text.h"
#include "safety/shown.h"

namespace orvex::tool {

json ToJSON(const Output& r) {
  json j = {{"content", r.Content}};
  if (r.IsError) j["is_error"] = true;
  return j;
}

Verdict Tool::Check(const Context&, std::string_view arguments) const {
  if (!RequiresConfirm()) return RunVerdict();
  Approval a;
  safety::Shown shown = safety::ShowText(ConfirmText(arguments));
  a.Text = std::move(shown.Text);
  if (shown.Escaped) a.Warnings.push_back("escaped");
  if (shown.LookAlike) a.Warnings.push_back("lookalike");
  a.OfferRemember = true;
  // The key carries no arguments, so remembering covers the tool as a whole.
  a.RememberKey = "tool\n" + Name();
  return AskVerdict(std::move(a));
}

Registry::Registry(std::shared_ptr<const Registry> parent, std::set<std::string> exclude)
    : parent_(std::move(parent)), exclude_(std::move(exclude)) {}

Result<void> Registry::Register(std::shared_ptr<Tool> tool) {
  std::string name = tool->Name();
  std::unique_lock lk(mu_);
  // Only this registry's own map is checked, so a child may register a name its parent already
  // has.
  if (tools_.count(name)) return Fail(Error::Format("tool {} already registered", Quote(name)));
  tools_.emplace(std::move(name), std::move(tool));
  return Ok();
}

void Registry::Unregister(const std::string& name) {
  std::unique_lock lk(mu_);
  tools_.erase(name);
}

std::shared_ptr<Tool> Registry::Get(const std::string& name) const {
  {
    std::shared_lock lk(mu_);
    auto it = tools_.find(name);
    if (it != tools_.end()) return it->second;
  }
  // Own tools were tried first, so an excluded name registered here is still found. parent_ and
  // exclude_ are const and need no lock.
  if (!parent_ || exclude_.count(name)) return nullptr;
  return parent_->Get(name);
}

std::map<std::string, std::shared_ptr<Tool>> Registry::merged() const {
  std::map<std::string, std::shared_ptr<Tool>> out;
  if (parent_) {
    // Taken before this registry's lock: the parent locks only itself.
    for (auto& [name, t] : parent_->merged()) {
      if (!exclude_.count(name)) out.emplace(name, t);
    }
  }
  std::shared_lock lk(mu_);
  // Assignment replaces a parent's entry of the same name; emplace would keep it.
  for (const auto& [name, t] : tools_) out[name] = t;
  return out;
}

std::vector<std::shared_ptr<Tool>> Registry::All() const {
  std::vector<std::shared_ptr<Tool>> out;
  for (auto& [name, t] : merged()) out.push_back(t);
  return out;
}

std::set<std::string> Registry::Names() const {
  std::set<std::string> out;
  for (auto& [name, t] : merged()) out.insert(name);
  return out;
}

std::vector<provider::ToolDefinition> Registry::Definitions() const {
  std::vector<provider::ToolDefinition> out;
  for (auto& [name, t] : merged()) out.push_back({t->Name(), t->Description(), t->Parameters()});
  return out;
}

std::string ShortenChars(std::string_view s, size_t n) {
  // Count code points; each lead byte (not 10xxxxxx) starts one.
  size_t chars = 0;
  for (unsigned char c : s) chars += (c & 0xC0) != 0x80;
  if (chars <= n) return std::string(s);
  // With n = 5, "abcdefg" has 7 characters, so keep is 2 and the result is "ab...".
  size_t keep = n >= 3 ? n - 3 : 0;
  size_t i = 0, seen = 0;
  for (; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      // Stopping on the lead byte of the first dropped character keeps multi-byte characters
      // whole.
      if (seen == keep) break;
      ++seen;
    }
  }
  return std::string(s.substr(0, i)) + "...";
}

}  // namespace orvex::tool
