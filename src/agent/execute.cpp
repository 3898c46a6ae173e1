#include "agent/execute.h"

#include <exception>
#include <optional>
#include <utility>

#include "agent/tool/args.h"
#include "core/json.h"
#include "core/log.h"
#include "core/secret_env.h"
#include "core/text.h"
#include "safety/shown.h"

namespace orvex::agent {
namespace {

using provider::Message;
using provider::ToolCall;

Message toolMessage(std::string content, const ToolCall& call) {
  Message m;
  m.Role = provider::kRoleTool;
  m.Content = std::move(content);
  m.ToolCallID = call.ID;
  return m;
}

void publishPlan(const ToolRun& run) {
  workmem::PlanState plan = run.wm.PlanSnapshot();
  EventPlanUpdate ev;
  ev.Goal = std::move(plan.Goal);
  ev.Notes = std::move(plan.Notes);
  ev.Steps.reserve(plan.Steps.size());
  for (auto& s : plan.Steps) ev.Steps.push_back(PlanStepInfo{std::move(s.ID), std::move(s.Description), std::move(s.Status)});
  run.publish(std::move(ev));
}

// The step a sub-agent call works on: the one it names, else the only step in progress, else
// (with none in progress) the only pending one.
std::optional<std::string> linkedStep(const workmem::WorkingMemory& wm, std::string_view arguments) {
  if (auto args = tool::DecodeArguments(arguments)) {
    if (auto id = tool::ExtractStringParam(*args, "plan_step")) return id;
  }
  workmem::PlanState plan = wm.PlanSnapshot();
  const workmem::PlanStep* inProgress = nullptr;
  const workmem::PlanStep* pending = nullptr;
  int inProgressCount = 0;
  int pendingCount = 0;
  for (const auto& s : plan.Steps) {
    if (s.Status == workmem::kStatusInProgress) {
      ++inProgressCount;
      inProgress = &s;
    } else if (s.Status == workmem::kStatusPending) {
      ++pendingCount;
      pending = &s;
    }
  }
  if (inProgressCount == 1) return inProgress->ID;
  if (inProgressCount == 0 && pendingCount == 1) return pending->ID;
  return std::nullopt;
}

// Moves the linked step (when it still exists) and shows the plan as it now is.
void moveStep(const ToolRun& run, const std::optional<std::string>& step, std::string_view status) {
  if (!step) return;
  if (run.wm.SetStepStatus(*step, status)) publishPlan(run);
}

// The text of the exception being handled, kept short; call only inside a catch block.
std::string currentException() {
  constexpr size_t kMaxText = 200;
  try {
    throw;
  } catch (const std::exception& e) {
    return Truncate(e.what(), kMaxText, "...");
  } catch (...) {
    return "unknown exception";
  }
}

// Tools must not throw, but one that does (an allocation failure, a JSON or file-system error)
// fails only its own call, never the run. A label falls back to the tool's name; the text to
// confirm to the whole raw call, so the user still sees everything that would run.
std::string formatCall(const tool::Tool& t, const ToolCall& call) {
  try {
    return t.FormatCall(call.Arguments);
  } catch (...) {
    log::Warn("tool label failed", {{"tool", call.Name}, {"error", currentException()}});
    return call.Name;
  }
}

// A judgement that throws asks about the whole raw call rather than letting it run.
tool::Verdict checkCall(const tool::Tool& t, const Context& ctx, const ToolCall& call) {
  try {
    return t.Check(ctx, call.Arguments);
  } catch (...) {
    log::Warn("tool check failed", {{"tool", call.Name}, {"error", currentException()}});
    tool::Approval a;
    a.Text = safety::ShowText(call.Name + " " + call.Arguments).Text;
    return tool::AskVerdict(std::move(a));
  }
}

orvex::Result<tool::Output> runTool(tool::Tool& t, const Context& ctx, const ToolCall& call) {
  try {
    return t.Execute(ctx, call.Arguments);
  } catch (...) {
    std::string what = currentException();
    log::Warn("tool threw", {{"tool", call.Name}, {"error", what}});
    return Fail(Error::New("tool " + Quote(call.Name) + " failed: " + what));
  }
}

void answerRest(const ToolRun& run, const std::vector<ToolCall>& calls, size_t from) {
  for (size_t i = from; i < calls.size(); ++i) run.block.Append(toolMessage(kNotRunMessage, calls[i]));
}

}  // namespace

ProgressFunc NewProgressRelay(PublishFunc publish) {
  return [publish = std::move(publish)](const std::string&, const Event& event) {
    if (auto* d = std::get_if<EventDelta>(&event)) {
      EventSubagentEvent out;
      out.Kind = d->IsReasoning ? "reasoning" : "delta";
      out.Content = d->Content;
      publish(std::move(out));
    } else if (auto* c = std::get_if<EventToolCall>(&event)) {
      EventSubagentEvent out;
      out.Kind = "tool_call";
      out.ToolName = c->Name;
      out.Formatted = c->Formatted;
      publish(std::move(out));
    } else if (auto* r = std::get_if<EventToolResult>(&event)) {
      EventSubagentEvent out;
      out.Kind = "tool_result";
      out.ToolName = r->Name;
      out.Content = r->Content;
      out.IsError = r->IsError;
      publish(std::move(out));
    } else if (auto* u = std::get_if<EventUsage>(&event)) {
      publish(*u);
    }
  };
}

bool executeTools(const tool::Registry& tools, const ConfirmFunc& confirm, ToolRun& run,
                  const std::vector<ToolCall>& calls) {
  for (size_t i = 0; i < calls.size(); ++i) {
    const ToolCall& call = calls[i];
    std::shared_ptr<tool::Tool> t = tools.Get(call.Name);
    if (!t) {
      run.block.Append(toolMessage(kUnknownToolMessage + call.Name, call));
      continue;
    }

    run.publish(EventToolCall{call.Name, formatCall(*t, call), call.ID});

    const Context callCtx = WithValue(run.ctx, ToolCallIDKey, call.ID);
    tool::Verdict verdict = checkCall(*t, callCtx, call);
    if (verdict.Decision == tool::Verdict::Kind::Refuse) {
      // Refused outright: nothing ran, so nothing is tracked or counted as a loop.
      run.block.Append(toolMessage(verdict.Refusal, call));
      run.publish(EventToolResult{call.Name, verdict.Refusal, true, call.ID});
      continue;
    }
    std::optional<tool::Approval> approval;
    if (verdict.Decision == tool::Verdict::Kind::Ask && confirm) {
      Result<bool> approved = confirm(callCtx, call.Name, verdict.Ask, call.Arguments);
      if (!approved) {
        answerRest(run, calls, i);
        return false;
      }
      if (!*approved) {
        run.block.Append(toolMessage(kRejectedToolMessage, call));
        run.publish(EventToolResult{call.Name, kRejectedResult, true, call.ID});
        continue;
      }
      approval = std::move(verdict.Ask);
    }
    Context toolCtx = WithValue(callCtx, tool::ApprovedKey, std::move(approval));

    std::optional<std::string> step;
    if (call.Name == kSubagentTool) {
      step = linkedStep(run.wm, call.Arguments);
      moveStep(run, step, workmem::kStatusInProgress);
      toolCtx = WithValue(toolCtx, ParentModelKey, run.model);
      toolCtx = WithValue(toolCtx, SubagentProgressKey, NewProgressRelay(run.publish));
    }

    orvex::Result<tool::Output> res = runTool(*t, toolCtx, call);
    // A configured key never reaches the model, whichever tool read it.
    if (res) res->Content = RedactSecretValues(res->Content);
    if (!res) {
      std::string text = RedactSecretValues(res.error().Text());
      moveStep(run, step, workmem::kStatusPending);
      run.block.Append(toolMessage(text, call));
      run.publish(EventToolResult{call.Name, std::move(text), true, call.ID});
      continue;
    }

    moveStep(run, step, res->IsError ? workmem::kStatusPending : workmem::kStatusCompleted);
    run.block.Append(toolMessage(res->Content, call));
    run.publish(EventToolResult{call.Name, res->Content, res->IsError, call.ID});
    run.wm.Track(call.Name, call.Arguments);
    if (run.loops.Record(call.Name, call.Arguments, res->Content)) {
      answerRest(run, calls, i + 1);
      return true;
    }
  }
  return false;
}

}  // namespace orvex::agent
