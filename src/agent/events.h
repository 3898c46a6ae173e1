// What an agent run reports while it works, the errors a run can end with, and the publish
// function that puts a run's events on its conversation's broker.
//
// Thread safety: events are plain values. A publish function may be called from the run's thread
// and from relay tasks at once.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "provider/provider.h"
#include "pubsub/broker.h"

namespace orvex::agent {

struct PlanStepInfo {
  std::string ID;
  std::string Description;
  std::string Status;  // "pending", "in_progress", "completed" or "cancelled"
  bool operator==(const PlanStepInfo&) const = default;
};

struct EventDelta {
  std::string Content;
  bool IsReasoning = false;
};

struct EventToolCall {
  std::string Name;
  std::string Formatted;
  std::string ID{};  // the model's id for the call; may be empty (calls recovered from text)
};

struct EventToolResult {
  std::string Name;
  std::string Content;
  bool IsError = false;
  std::string ID{};  // the call's id, as in its EventToolCall
};

struct EventUsage {
  provider::Usage Usage;
  std::string Model;
};

struct EventPlanUpdate {
  std::string Goal;
  std::vector<PlanStepInfo> Steps;
  std::string Notes;
};

struct EventDone {
  std::string Content;
  Error Err;
  bool WrapUp = false;
  bool HasPendingWork = false;
};

// Progress of a sub-agent, relayed by its parent. Kind is "tool_call", "tool_result", "delta"
// or "reasoning".
struct EventSubagentEvent {
  std::string Kind;
  std::string Content;
  std::string ToolName;
  std::string Formatted;
  bool IsError = false;
};

struct EventCondensing {};

using Event = std::variant<EventDelta, EventToolCall, EventToolResult, EventUsage, EventPlanUpdate, EventDone,
                           EventSubagentEvent, EventCondensing>;

// "delta", "tool_call", "tool_result", "usage", "plan_update", "done", "subagent", "condensing".
// The variant is closed, so the name "unknown" of an unlisted type cannot occur.
pubsub::EventType TypeName(const Event& e);

using Broker = pubsub::Broker<Event>;

// How a run ended, recognised by identity through the error chain.
extern const Error ErrToolLoop;
extern const Error ErrMaxIterations;
extern const Error ErrTimeout;
extern const Error ErrStopped;
extern const Error ErrRepetition;

using PublishFunc = std::function<void(Event)>;

// Sees every event of a run, on the thread that publishes it, before the broker's subscribers
// (whose queues may drop what they cannot hold). Must not block; may be called from several
// threads at once (sub-agents relay their progress from their own).
using ObserveFunc = std::function<void(const Event&)>;

// The run's publish function: "done" is always published; anything else only while runCtx is
// live, so that after a stop observers see nothing but the final "done". observe, when set, is
// called with each published event first.
PublishFunc NewPublishFunc(Context runCtx, std::shared_ptr<Broker> broker, ObserveFunc observe = nullptr);

// The model's id of the tool call being confirmed or run, set in the context handed to the
// confirmation function and to the tool.
inline const ContextKey<std::string> ToolCallIDKey{"tool call id"};

}  // namespace orvex::agent
