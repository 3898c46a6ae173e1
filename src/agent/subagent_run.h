// Sub-agent runs: a complete agent run started from inside a parent's tool call, with a broker of
// its own whose events are relayed to the parent as progress while the run goes on.
//
// Thread safety: RunWithProgress runs the sub-agent on the calling thread and its relay on a
// thread of its own, which calls `progress`; both are joined before it returns.
#pragma once

#include <string>

#include "agent/agent.h"
#include "agent/keys.h"
#include "core/context.h"
#include "core/error.h"

namespace orvex::agent {

struct SubagentResult {
  std::string Content;  // the sub-agent's final answer; empty when it failed
  Error Err;            // the run's error; none on success
};

// Runs agent on task to completion. Every event before its "done" goes to progress (when set);
// the "done" gives the result. rc's broker is replaced by the run's own, and a missing working
// memory by a nop one. When ctx ends before the "done" is seen, the result is empty and carries
// no error: the parent's own run reports the stop.
SubagentResult RunWithProgress(const Context& ctx, Agent& agent, const std::string& task, const ProgressFunc& progress,
                               RunContext rc);

}  // namespace orvex::agent
