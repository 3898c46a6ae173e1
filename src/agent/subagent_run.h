// Sub-agent runs: a complete agent run started from inside a parent's tool call, whose events are
// relayed to the parent as progress while the run goes on.
//
// Thread safety: RunWithProgress runs the sub-agent on the calling thread, and calls `progress`
// there, as each event is published.
#pragma once

#include <string>

#include "agent/agent.h"
#include "agent/keys.h"
#include "core/context.h"
#include "core/error.h"

namespace orvex::agent {

// Runs agent on task to completion and returns what its Run returns: the final answer, or the
// run's error (ErrStopped when ctx ends first). Every event before its "done" goes to progress
// (when set); the result never depends on it. rc's broker is replaced by none, rc's observer by
// the relay, and a missing working memory by a nop one.
Result<std::string> RunWithProgress(const Context& ctx, Agent& agent, const std::string& task,
                                    const ProgressFunc& progress, RunContext rc);

}  // namespace orvex::agent
