/*
 * Builds the predefined roles and the two general system prompts from texts embedded in the
 * program. Each set is created on first use as a function-local static and kept until the process
 * ends, so the references returned here and the pointers from FindRole can be held. Concurrent
 * first calls wait for a single initialization.
 */
#include "agent/tool/subagent/subagent.h"

#include "orvex_tool_subagent_embedded.h"

namespace orvex::tool::subagent {
namespace {

// The data files end with a line feed; the texts are joined with fixed separators instead.
std::string text(std::string_view file) {
  std::string_view s = embedded::FindEmbedded(file);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

Role role(std::string name, std::vector<std::string> tools, bool canPlan) {
  Role r;
  r.System = text("roles/" + name + ".md");
  r.ReturnFormat = text("roles/" + name + ".format.md");
  // Moved only now, because both file names above are built from name.
  r.Name = std::move(name);
  r.Tools = std::move(tools);
  r.CanPlan = canPlan;
  return r;
}

}  // namespace

const std::vector<Role>& Roles() {
  static const std::vector<Role> roles = {
      role("explorer", {"read", "list", "search", "recall"}, false),
      role("coder", {"read", "list", "search", "edit", "write", "exec"}, true),
      role("architect", {"read", "list", "search"}, true),
      role("reviewer", {"read", "list", "search", "exec"}, false),
  };
  return roles;
}

// The match is exact, including case. Null covers an empty name and "custom", which
// BuildSpawnConfig then configures from the request itself.
const Role* FindRole(std::string_view name) {
  for (const Role& r : Roles()) {
    if (r.Name == name) return &r;
  }
  return nullptr;
}

const std::string& WorkerSystem() {
  static const std::string s = text("roles/worker.md");
  return s;
}

const std::string& ThinkerSystem() {
  static const std::string s = text("roles/thinker.md");
  return s;
}

}  // namespace orvex::tool::subagent
