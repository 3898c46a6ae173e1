// Context values that tool execution sets for a "subagent" call and that the sub-agent tool and
// the session's spawner read back.
#pragma once
#include <functional>
#include <string>

#include "agent/events.h"
#include "core/context.h"

namespace orvex::agent {

// Receives the events of a sub-agent run before its "done", with their type names, as far as the
// relay keeps up (a slow one loses some); called from the sub-agent's relay task, not from the
// parent's run thread.
using ProgressFunc = std::function<void(const std::string& type, const Event& event)>;

// The model identifier of the run that made the call.
inline const ContextKey<std::string> ParentModelKey{"parent_model"};
inline const ContextKey<ProgressFunc> SubagentProgressKey{"subagent_progress"};

}  // namespace orvex::agent
