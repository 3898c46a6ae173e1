/*
 * Handles the plan tool's calls: either asks a model to break a task into steps, or applies the
 * caller's own changes to the stored plan. Execute decodes the arguments once and chooses by
 * whether a task was given. Both routes write to the shared PlanAccess and then call notify, which
 * hands a fresh snapshot to the update callback; PublishUpdates makes such a callback that
 * forwards it to a broker. Storing has to come before notify, or listeners would get the previous
 * plan.
 */
#include "agent/tool/plan/plan.h"

#include <fmt/format.h>

#include <ctime>

#include "agent/metering/metering.h"
#include "agent/tool/args.h"
#include "core/json.h"
#include "core/text.h"
#include "orvex_tool_plan_embedded.h"

namespace orvex::tool::plan {
namespace {

constexpr std::string_view kDescription =
    "Create, track, and update an execution plan for the current task.\n"
    "\n"
    "Two modes:\n"
    "- **Generate** (`task` param): break down a complex task into steps via LLM. Steps are auto-saved and "
    "visible in the [PLAN] section.\n"
    "- **Update** (`steps`/`goal`/`notes` params): update step statuses, goal, or notes as work progresses.\n"
    "\n"
    "Call this tool:\n"
    "- BEFORE starting multi-step or analytical work (with `task`)\n"
    "- AFTER completing a step (mark it `completed` with a brief result)\n"
    "- WHEN scope changes (add/remove steps, update goal)\n"
    "- BEFORE starting a new step (mark it `in_progress`)\n"
    "\n"
    "Only ONE step should be `in_progress` at a time. The plan persists across context compaction.\n"
    "If the conversation is in Russian — write goal, description and notes in Russian.\n"
    "\n"
    "After generating a plan, IMMEDIATELY execute Step 1 — do not wait.\n";

// The property names must match the keys decode looks up. The exclusion of task and steps is only
// told to the model here; a call that sends both is accepted, and Execute lets task win.
constexpr std::string_view kParameters =
    R"j({"type":"object","properties":{)j"
    R"j("task":{"type":"string","description":"Task to decompose into steps (triggers LLM planning). )j"
    R"j(Mutually exclusive with steps/goal/notes."},)j"
    R"j("goal":{"type":"string","description":"Main goal (set once, update if scope changes)"},)j"
    R"j("steps":{"type":"array","description":"Plan steps with statuses (for updating progress)",)j"
    R"j("items":{"type":"object","properties":{)j"
    R"j("id":{"type":"string","description":"Step identifier (e.g. '1', '2a')"},)j"
    R"j("description":{"type":"string","description":"What this step does"},)j"
    R"j("status":{"type":"string","enum":["pending","in_progress","completed","cancelled"]},)j"
    R"j("result":{"type":"string","description":"Brief result (for completed steps)"}},)j"
    R"j("required":["id","description","status"]}},)j"
    R"j("notes":{"type":"string","description":"Free-form context, decisions, constraints"}}})j";

// Upper limit for the planner's single answer, passed as MaxTokens in generate.
constexpr int kMaxPlanTokens = 1024;

// A field that is absent and one that is empty look the same here, so an empty Task is what marks
// a call as an update.
struct Params {
  std::string Task;
  std::string Goal;
  std::vector<workmem::PlanStep> Steps;
  std::string Notes;
};

Result<Params> decode(std::string_view arguments) {
  auto parsed = ParseJSON(arguments);
  if (!parsed) return Fail(parsed.error());
  const json& obj = *parsed;
  Params p;
  // JSON null counts as no arguments; Execute then reaches update, which answers with the hint on
  // what to provide.
  if (obj.is_null()) return p;
  if (!obj.is_object()) return Fail(Error::Format("cannot unmarshal {} into an object of parameters", obj.type_name()));
  if (Error e = tool::DecodeFields(obj, {{"task", &p.Task}, {"goal", &p.Goal}, {"notes", &p.Notes}})) return Fail(e);
  // Steps need their own pass because each element is converted to a PlanStep. An explicit null is
  // treated like a missing key.
  if (auto it = obj.find("steps"); it != obj.end() && !it->is_null()) {
    if (!it->is_array()) return Fail(tool::FieldTypeError("steps", *it, "[]PlanStep"));
    for (const json& s : *it) {
      auto step = workmem::PlanStepFromJSON(s);
      // One bad step fails the whole decode, so a plan is not updated with only part of the steps.
      if (!step) return Fail(step.error());
      p.Steps.push_back(std::move(*step));
    }
  }
  return p;
}

std::string today() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  // localtime_r fills the caller's own struct, unlike localtime with its shared buffer. Years
  // count from 1900 and months from 0, hence the additions: tm_year 100 with tm_mon 0 prints as
  // "2000-01".
  localtime_r(&now, &local);
  return fmt::format("{:04d}-{:02d}-{:02d}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
}

}  // namespace

OnUpdateFunc PublishUpdates(const std::shared_ptr<agent::Broker>& broker) {
  // The callback does not keep the broker alive. Once the broker is gone, or if it was null from
  // the start, updates are silently dropped; a successful lock keeps it alive until Publish
  // returns.
  std::weak_ptr<agent::Broker> weak = broker;
  return [weak](const std::string& goal, const std::vector<workmem::PlanStep>& steps, const std::string& notes) {
    auto b = weak.lock();
    if (!b) return;
    agent::EventPlanUpdate e{goal, {}, notes};
    for (const auto& s : steps) e.Steps.push_back({s.ID, s.Description, s.Status});
    b->Publish("plan_update", std::move(e));
  };
}

std::string_view detail::PlannerPrompt() { return embedded::FindEmbedded("prompts/planner.md"); }

// provider and plan may be null, and model and onUpdate may be empty: each is tested before use.
// The registry is held weakly, so the tool does not extend its life. model is a function so that
// the name is asked for at each generation.
Tool::Tool(std::shared_ptr<provider::Provider> provider, ModelFunc model, std::weak_ptr<const tool::Registry> registry,
           std::shared_ptr<workmem::PlanAccess> plan, OnUpdateFunc onUpdate)
    : provider_(std::move(provider)),
      model_(std::move(model)),
      registry_(std::move(registry)),
      plan_(std::move(plan)),
      onUpdate_(std::move(onUpdate)) {}

std::string Tool::Description() const { return std::string(kDescription); }
std::string Tool::Parameters() const { return std::string(kParameters); }

// Tests task first, as Execute does, so the text names the mode that will run. Arguments that do
// not decode, and a call with notes alone, show as plain "plan"; the decoding error itself is
// reported by Execute.
std::string Tool::FormatCall(std::string_view arguments) const {
  auto p = decode(arguments);
  if (!p) return "plan";
  if (!p->Task.empty()) return "plan " + tool::ShortenChars(p->Task, 40);
  if (!p->Goal.empty()) {
    return fmt::format("plan goal={} steps={}", Quote(tool::ShortenChars(p->Goal, 30)), p->Steps.size());
  }
  if (!p->Steps.empty()) return fmt::format("plan steps={}", p->Steps.size());
  return "plan";
}

orvex::Result<tool::Output> Tool::Execute(const Context& ctx, std::string_view arguments) {
  auto p = decode(arguments);
  if (!p) return tool::ErrorOutput("invalid parameters: " + p.error().Text());
  if (!p->Task.empty()) return generate(ctx, p->Task);
  return update(p->Goal, p->Steps, p->Notes);
}

tool::Output Tool::update(const std::string& goal, const std::vector<workmem::PlanStep>& steps,
                          const std::string& notes) {
  // Checked before plan_, so an empty call gets the usage hint even where no plan is available.
  if (goal.empty() && steps.empty() && notes.empty()) {
    return tool::ErrorOutput("provide task (to generate plan) or goal/steps/notes (to update)");
  }
  if (!plan_) return tool::ErrorOutput("plan not available");
  plan_->UpdatePlan(goal, steps, notes);
  notify();
  return tool::Output{"Plan updated."};
}

std::string Tool::availableTools() const {
  std::string out;
  auto registry = registry_.lock();
  // With the registry gone the list is empty and planning goes on without it.
  if (!registry) return out;
  for (const auto& def : registry->Definitions()) {
    // Leaves out this tool itself, so the planner is not offered a step that starts planning
    // again.
    if (def.Name == "plan" || def.Name == "set_title") continue;
    out += fmt::format("- {}: {}\n", def.Name, def.Description);
  }
  return out;
}

tool::Output Tool::generate(const Context& ctx, const std::string& task) {
  if (!provider_) return tool::ErrorOutput("planning failed: no provider");
  provider::ChatParams params;
  params.Model = model_ ? model_() : std::string();
  params.System = std::string(detail::PlannerPrompt());
  params.Messages.push_back(provider::UserMessage(
      fmt::format("Today: {}\nTask: {}\n\nAvailable tools:\n{}", today(), task, availableTools())));
  params.MaxTokens = kMaxPlanTokens;
  params.EnableThinking = false;

  // The derived context books this request under the Service kind in metering.
  auto resp = provider_->Chat(metering::WithKind(ctx, metering::Kind::Service), params);
  if (!resp) return tool::ErrorOutput("planning failed: " + resp.error().Text());

  // A blank answer is no plan: storing or announcing it would only mislead the model.
  std::string text = !TrimSpace(resp->Content).empty() ? resp->Content : resp->Reasoning;
  // By now text is the answer, or the reasoning if the answer was blank. The stop reason is
  // included because it can explain the blank, such as a reply that ran into the token limit.
  if (TrimSpace(text).empty()) {
    return tool::ErrorOutput(fmt::format("planning produced empty result (stop_reason={})", resp->StopReason));
  }

  // Without a plan store the text is still returned to the model; only the saving and the
  // notification are skipped.
  if (plan_) {
    plan_->PopulatePlanFromResult(text);
    // Runs after the result was parsed, so a goal found there wins and the task text only fills a
    // gap.
    if (plan_->PlanSnapshot().Goal.empty()) plan_->UpdatePlan(task, {}, "");
    notify();
  }
  return tool::Output{"[PLAN — execute each step below as a tool call]\n\n" + text +
                      "\n\n[NOW: execute Step 1 by calling the tool directly]"};
}

void Tool::notify() {
  if (!onUpdate_ || !plan_) return;
  // Reads the stored plan back instead of passing on the arguments, so a listener gets the goal
  // and steps too when a call changed only the notes.
  workmem::PlanState s = plan_->PlanSnapshot();
  onUpdate_(s.Goal, s.Steps, s.Notes);
}

}  // namespace orvex::tool::plan
