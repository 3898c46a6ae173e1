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

// Runs agent on task to completion and returns what its Run returns: the final answer, or the
// run's error (ErrStopped when ctx ends first). Events before its "done" go to progress (when
// set) as far as the relay keeps up: progress is best effort, the result never depends on it.
// rc's broker is replaced by the run's own, and a missing working memory by a nop one.
Result<std::string> RunWithProgress(const Context& ctx, Agent& agent, const std::string& task,
                                    const ProgressFunc& progress, RunContext rc);

}  // namespace orvex::agent
