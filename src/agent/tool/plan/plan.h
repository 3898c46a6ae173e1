// The "plan" tool: keeps an execution plan for the current task. With `task` it asks the model
// service (one separate, non-streaming request with the planner prompt, metered as a service
// request) for a numbered plan, stores the parsed steps in the live plan and hands the text back
// to the model; with `goal`, `steps` or `notes` it updates the live plan directly. A sub-agent's
// plan tool has no plan storage and only generates plan text.
//
// Thread safety: the tool has no mutable state of its own; it changes the plan storage and calls
// the update callback on the calling thread, so calls that share a storage must not overlap
// (one run at a time per conversation).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/events.h"
#include "agent/tool/tool.h"
#include "agent/workmem/plan.h"
#include "provider/provider.h"

namespace orvex::tool::plan {

// Called after every change of the plan made by the tool, with the plan as it is then. Must not
// block: the session publishes an event from it.
using OnUpdateFunc =
    std::function<void(const std::string& goal, const std::vector<workmem::PlanStep>& steps, const std::string& notes)>;

// The session's hook: publishes each change on broker as a "plan_update" event, the steps reduced
// to id, description and status. Holds the broker weakly; once it is gone, nothing is published.
OnUpdateFunc PublishUpdates(const std::shared_ptr<agent::Broker>& broker);

// The model selection to send; asked at each generation.
using ModelFunc = std::function<std::string()>;

namespace detail {
// The system text of the generation request, reachable for tests.
std::string_view PlannerPrompt();
}  // namespace detail

class Tool : public tool::Tool {
 public:
  // registry: the registry the tool is registered in, whose tools the planner may use; held
  // weakly because that registry holds the tool. plan and onUpdate may be null.
  Tool(std::shared_ptr<provider::Provider> provider, ModelFunc model, std::weak_ptr<const tool::Registry> registry,
       std::shared_ptr<workmem::PlanAccess> plan = nullptr, OnUpdateFunc onUpdate = nullptr);

  std::string Description() const override;
  orvex::Result<tool::Output> Execute(const Context& ctx, std::string_view arguments) override;
  std::string FormatCall(std::string_view arguments) const override;
  bool IsReadOnly() const override { return true; }
  std::string Name() const override { return "plan"; }
  std::string Parameters() const override;
  bool RequiresConfirm() const override { return false; }

 private:
  tool::Output generate(const Context& ctx, const std::string& task);
  tool::Output update(const std::string& goal, const std::vector<workmem::PlanStep>& steps, const std::string& notes);
  std::string availableTools() const;
  void notify();

  const std::shared_ptr<provider::Provider> provider_;
  const ModelFunc model_;
  const std::weak_ptr<const tool::Registry> registry_;
  const std::shared_ptr<workmem::PlanAccess> plan_;
  const OnUpdateFunc onUpdate_;
};

}  // namespace orvex::tool::plan
