// The "subagent" tool: delegates a self-contained task to a child agent with its own context
// window, a role (system text, return format, tools) and optional skills. The tool only shapes
// the request and guards the nesting depth; the session's spawn function builds and runs the
// child and returns its final answer.
//
// Thread safety: the tool keeps no mutable state; Execute may run on several threads at once as
// long as the spawn function and the skill resolver allow it.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/tool/tool.h"
#include "core/context.h"
#include "core/error.h"

namespace orvex::tool::subagent {

// The nesting depth of the run a call comes from: absent at the main agent (depth 0); each
// spawn hands its child a context one deeper.
inline const ContextKey<int> DepthKey{"subagent_depth"};

// The depth limit the session gives the main agent's tool and the tools of children.
inline constexpr int kDefaultMaxDepth = 3;

// What the spawner needs to build a child. The child's iteration limit is the spawner's choice.
struct SpawnConfig {
  std::string Model;  // a selection; empty means the spawner's current one
  std::vector<std::string> Tools;
  std::string System;
  bool CanPlan = false;
  bool CanSpawn = false;
  bool operator==(const SpawnConfig&) const = default;
};

// Builds and runs a child for the task; the child's final answer, or why it failed. Called on the
// parent's run thread, which it blocks until the child is done.
using SpawnFunc = std::function<Result<std::string>(const Context& ctx, const SpawnConfig& config,
                                                    const std::string& task)>;

// The contents of the named skills ready to inject; empty when none resolves.
using SkillResolver = std::function<std::string(const std::vector<std::string>& names)>;

struct Role {
  std::string Name;
  std::vector<std::string> Tools;
  std::string System;        // ends with the role's own return-format section
  std::string ReturnFormat;  // the default, used when a call gives none
  bool CanPlan = false;
  bool CanSpawn = false;
};

// The built-in roles: "explorer", "coder", "architect", "reviewer".
const std::vector<Role>& Roles();
// The built-in role of that name; nullptr for "custom", an empty or an unknown name.
const Role* FindRole(std::string_view name);
// The system texts of a task without a built-in role: the worker's, or the thinker's when the
// child may plan.
const std::string& WorkerSystem();
const std::string& ThinkerSystem();

// What a call asks for, decoded from its arguments.
struct Request {
  std::string Task;
  std::string Context;
  std::string Role;
  std::string ReturnFormat;
  std::vector<std::string> Tools;
  bool CanPlan = false;
  bool CanSpawn = false;
  std::string PlanStep;
  std::vector<std::string> Skills;
};

// The error's text is what follows "invalid parameters: ".
Result<Request> DecodeRequest(std::string_view arguments);

// The child's configuration for a request (skills resolved through resolver when it is set).
// Model is left empty: the caller fills in the parent's.
SpawnConfig BuildSpawnConfig(const Request& req, const SkillResolver& resolver);

class Tool : public tool::Tool {
 public:
  Tool(SpawnFunc spawn, int maxDepth = kDefaultMaxDepth, SkillResolver skillResolver = nullptr);

  std::string Description() const override;
  orvex::Result<tool::Output> Execute(const Context& ctx, std::string_view arguments) override;
  std::string FormatCall(std::string_view arguments) const override;
  bool IsReadOnly() const override { return true; }
  std::string Name() const override { return "subagent"; }
  std::string Parameters() const override;
  bool RequiresConfirm() const override { return false; }

 private:
  const SpawnFunc spawn_;
  const int maxDepth_;
  const SkillResolver skillResolver_;
};

}  // namespace orvex::tool::subagent
