/*
 * Turns a delegated task into a child's configuration and opening message, and runs it through the
 * injected spawn function. Execute decodes the request, enforces the nesting limit, lets
 * BuildSpawnConfig choose prompt, tools and permissions, and passes on a context whose DepthKey is
 * one higher. The nesting level lives in that context, not in the tool, so the spawn function has
 * to run the child under the context it is given for nested calls to be counted.
 */
#include "agent/tool/subagent/subagent.h"

#include <fmt/format.h>

#include <algorithm>

#include "agent/keys.h"
#include "agent/tool/args.h"
#include "core/json.h"
#include "core/text.h"

namespace orvex::tool::subagent {
namespace {

constexpr std::string_view kDescription =
    "Spawn a specialized child agent with filtered tools and its own context window.\n"
    "\n"
    "Use it when:\n"
    "- The task needs many file reads that would overflow your context.\n"
    "- A larger task splits into independent sub-problems.\n"
    "- You delegate the analysis of specific areas or packages.\n"
    "\n"
    "Prefer a `role`: it configures the tools automatically. Do NOT pass `tools` unless the subagent needs "
    "extra tools such as MCP tools. role=custom requires `tools` as a JSON array, e.g. [\"read\", \"list\", "
    "\"search\"].\n"
    "\n"
    "Pass `skills` as a JSON array of skill names, e.g. [\"skill-name\"]. Pass only the skills relevant to the "
    "task.\n"
    "\n"
    "Do NOT use for simple tasks solvable in 1-2 tool calls.\n"
    "\n"
    "The subagent has NO access to the parent conversation: pass exact file paths or directories, what to look "
    "for, and the expected output format.\n"
    "\n"
    "When the call executes a step of an active plan, ALWAYS pass `plan_step` with that step's ID: it keeps the "
    "plan progress in sync in the interface.\n";

constexpr std::string_view kParameters = R"j({"type":"object","properties":{)j"
    R"j("task":{"type":"string","description":"Clear, self-contained description of what the subagent should )j"
    R"j(accomplish. Include all necessary context — the subagent has NO access to parent conversation."},)j"
    R"j("context":{"type":"string","description":"Relevant context from the parent conversation: file paths, )j"
    R"j(decisions, constraints."},)j"
    R"j("role":{"type":"string","enum":["explorer","coder","architect","reviewer","custom"],)j"
    R"j("description":"Predefined role that auto-configures tools, system prompt, and behavior."},)j"
    R"j("return_format":{"type":"string","description":"Custom instructions for the subagent's return format. )j"
    R"j(Appended to the system prompt."},)j"
    R"j("tools":{"type":"array","items":{"type":"string"},"description":"Additional tool names, merged with the )j"
    R"j(role's defaults. Meant for MCP and other external tools; required (as a JSON array) with role=custom."},)j"
    R"j("can_plan":{"type":"boolean","description":"Whether the subagent can plan. Only used when role=custom. )j"
    R"j(Default: false."},)j"
    R"j("can_spawn":{"type":"boolean","description":"Whether the subagent can spawn sub-subagents. Only used )j"
    R"j(when role=custom. Default: false."},)j"
    R"j("plan_step":{"type":"string","description":"ID of the plan step this subagent implements (e.g. '1', )j"
    R"j('2'). When set, the step status is auto-updated on start/completion."},)j"
    R"j("skills":{"type":"array","items":{"type":"string"},"description":"Skill names to inject into the )j"
    R"j(subagent's system prompt (a JSON array); their instructions are loaded automatically."}},)j"
    R"j("required":["task"]})j";

// Starts with a blank line of its own because the role texts are stored without their trailing
// line feeds.
constexpr std::string_view kReturnFormatHeading = "\n\n## Return Format\n";

// Applies when the request names neither a known role nor any tools.
const std::vector<std::string> kDefaultTools = {"read", "list", "exec"};

}  // namespace

// Fields are filled in a local request, so a failure halfway returns only the error and no partly
// filled request.
Result<Request> DecodeRequest(std::string_view arguments) {
  Request r;
  if (Error e = tool::DecodeParams(arguments, {{"task", &r.Task}, {"context", &r.Context}, {"role", &r.Role},
                                               {"return_format", &r.ReturnFormat}, {"tools", &r.Tools},
                                               {"can_plan", &r.CanPlan}, {"can_spawn", &r.CanSpawn},
                                               {"plan_step", &r.PlanStep}, {"skills", &r.Skills}})) {
    return Fail(e);
  }
  return r;
}

// A known role fixes the permissions: can_plan and can_spawn from the request are ignored, and its
// tools are added to the role's. With an empty, "custom" or unknown role, the request's own values
// are used. Skills are appended last in both cases.
SpawnConfig BuildSpawnConfig(const Request& req, const SkillResolver& resolver) {
  SpawnConfig c;
  if (const Role* role = FindRole(req.Role)) {
    // A return format in the request replaces the role's own; the two are not combined.
    c.System = role->System + std::string(kReturnFormatHeading) +
               (req.ReturnFormat.empty() ? role->ReturnFormat : req.ReturnFormat);
    c.Tools = role->Tools;
    // Keeps the role's order and skips duplicates: explorer with ["read", "x"] gives read, list,
    // search, recall, x.
    for (const std::string& t : req.Tools) {
      if (std::find(c.Tools.begin(), c.Tools.end(), t) == c.Tools.end()) c.Tools.push_back(t);
    }
    c.CanPlan = role->CanPlan;
    c.CanSpawn = role->CanSpawn;
  } else {
    // Here the request's list replaces the defaults instead of extending them: ["search"] means
    // search alone.
    c.Tools = req.Tools.empty() ? kDefaultTools : req.Tools;
    c.System = req.CanPlan ? ThinkerSystem() : WorkerSystem();
    // The general prompts have no default format to fall back on, so without one in the request
    // the heading is left out too.
    if (!req.ReturnFormat.empty()) c.System += std::string(kReturnFormatHeading) + req.ReturnFormat;
    c.CanPlan = req.CanPlan;
    c.CanSpawn = req.CanSpawn;
  }
  // The resolver may be unset, and may find nothing for the names; in both cases the prompt stays
  // without the skills heading.
  if (!req.Skills.empty() && resolver) {
    std::string skills = resolver(req.Skills);
    if (!skills.empty()) c.System += "\n\n# Injected Skills\n" + skills;
  }
  return c;
}

Tool::Tool(SpawnFunc spawn, int maxDepth, SkillResolver skillResolver)
    : spawn_(std::move(spawn)), maxDepth_(maxDepth), skillResolver_(std::move(skillResolver)) {}

std::string Tool::Description() const { return std::string(kDescription); }
std::string Tool::Parameters() const { return std::string(kParameters); }

std::string Tool::FormatCall(std::string_view arguments) const {
  auto args = tool::DecodeArguments(arguments);
  auto task = args ? tool::ExtractStringParam(*args, "task") : std::nullopt;
  return task ? "subagent " + tool::ShortenChars(*task, 120) : "subagent";
}

orvex::Result<tool::Output> Tool::Execute(const Context& ctx, std::string_view arguments) {
  auto req = DecodeRequest(arguments);
  if (!req) return tool::ErrorOutput("invalid parameters: " + req.error().Text());
  if (req->Task.empty()) return tool::ErrorOutput("task is required");

  // A context without the key belongs to the top-level agent, which counts as depth 0.
  const int* depthValue = ctx.Value(DepthKey);
  int depth = depthValue ? *depthValue : 0;
  // With maxDepth_ 2, calls at depth 0 and 1 go through and one at depth 2 is refused. A maximum
  // of 0 refuses delegation altogether.
  if (depth >= maxDepth_) {
    return tool::ErrorOutput(fmt::format(
        "subagent depth limit reached ({}/{}). Solve this directly instead of delegating.", depth, maxDepth_));
  }
  // The child will run at depth + 1. If that already equals the maximum, its own calls would be
  // refused above, so the request's permission is withdrawn: with maxDepth_ 2 this happens at
  // depth 1. It must precede BuildSpawnConfig, which copies the value.
  if (depth >= maxDepth_ - 1) req->CanSpawn = false;

  SpawnConfig config = BuildSpawnConfig(*req, skillResolver_);
  // Without a model in the configuration the child takes the parent's. If the context has none
  // either, the field stays empty and the spawn function has to deal with that.
  if (config.Model.empty()) {
    if (const std::string* parent = ctx.Value(agent::ParentModelKey)) config.Model = *parent;
  }

  // This message and the configuration are what the child is given to work from. The context
  // section comes before the task and is omitted when empty.
  std::string message;
  if (!req->Context.empty()) message = "## Context\n" + req->Context + "\n\n";
  message += "## Task\n" + req->Task;

  // Derived from ctx, which itself is unchanged, so further calls by the same parent still see the
  // parent's depth.
  Context child = WithValue(ctx, DepthKey, depth + 1);
  auto start = Clock::now();
  // The call returns only with the child's final text or an error. A missing spawn function is
  // made an ordinary error, so it is reported by the same branch as a failed child.
  Result<std::string> out = spawn_ ? spawn_(child, config, message) : Fail(Error::New("no spawn function"));
  if (!out) {
    auto elapsed = std::chrono::round<std::chrono::milliseconds>(Clock::now() - start);
    return tool::ErrorOutput(fmt::format("subagent failed after {}: {}", FormatDuration(elapsed), out.error().Text()));
  }
  return tool::Output{std::move(*out)};
}

}  // namespace orvex::tool::subagent
