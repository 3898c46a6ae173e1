// Tool execution: the calls of one model response, run one after another on the run's thread.
// Each call is announced, confirmed by the user when its tool asks for that, linked to a step of
// the live plan when it starts a sub-agent, run, answered with a "tool" message, announced again
// with its result, tracked in the working memory and fed to the loop detector.
//
// Thread safety: executeTools runs on the calling run's thread and uses that run's block, working
// memory and loop detector. Progress of a sub-agent reaches the publish function from the
// sub-agent's relay task.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "agent/detect.h"
#include "agent/events.h"
#include "agent/keys.h"
#include "agent/memory/memory.h"
#include "agent/tool/tool.h"
#include "agent/workmem/workmem.h"
#include "core/context.h"
#include "core/error.h"
#include "provider/provider.h"

namespace orvex::agent {

// Asks the user to confirm a call: (context, tool name, what the tool's Check says to show,
// raw JSON arguments). The text is the whole call, never the shortened label of the tool-call
// event. Answers whether the call is approved; an error means the wait ended with the context.
using ConfirmFunc = std::function<Result<bool>(const Context& ctx, const std::string& tool,
                                               const tool::Approval& approval, const std::string& arguments)>;

// What the model reads when the user refuses a call, and what observers see then.
inline constexpr const char* kRejectedToolMessage =
    "Action rejected by user. Revise your approach or explain what you want to do.";
inline constexpr const char* kRejectedResult = "rejected by user";

// What the model reads for a call that names no known tool, and for calls left over when the
// execution ends early. Model services refuse a conversation in which a call has no "tool"
// answer, so every call gets one; observers see nothing for these.
inline constexpr const char* kUnknownToolMessage = "unknown tool: ";
inline constexpr const char* kNotRunMessage = "Not executed: the run ended before this call.";

// The tool whose calls run a sub-agent and may move a plan step along.
inline constexpr const char* kSubagentTool = "subagent";

struct ToolRun {
  Context ctx;  // the run's context
  PublishFunc publish;
  memory::Block& block;
  workmem::WorkingMemory& wm;
  loopDetector& loops;
  std::string model;  // the run's model identifier
};

// Runs the calls in order; true when the loop detector fired (the remaining calls are not run).
// Calls to unknown tools are passed over; a confirmation that fails ends the execution (false).
// An exception escaping a tool fails that call like an error return of Execute.
bool executeTools(const tool::Registry& tools, const ConfirmFunc& confirm, ToolRun& run,
                  const std::vector<provider::ToolCall>& calls);

// Turns a sub-agent's events into the parent's: tool calls, tool results, text and reasoning as
// "subagent" events, usage unchanged; everything else is dropped.
ProgressFunc NewProgressRelay(PublishFunc publish);

}  // namespace orvex::agent
