// The translation of one run's agent events into front-end events: names, payload keys, tool-call
// ids ("tc-1", "tc-2", ... per run, beside the model's own "callId"; a result names the call it
// ends by both), the sub-agent call that progress belongs to, truncated tool
// results and the error codes of a failed run. Pure: the caller emits, records usage and adds the
// debug statistics.
//
// Thread safety: a Translator belongs to the one bridge task of its run.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/events.h"
#include "core/error.h"

namespace orvex::desktop::bridge {

inline constexpr size_t kMaxToolResult = 2000;

struct FrontEvent {
  std::string Name;
  nlohmann::json Payload;
};

// What the page translates an error shown to the user by: the run's own failures ("tool_loop",
// "max_iterations", "deadline_exceeded", "repetition"), a service's failure that brought no text
// of its own ("http_status" {"status"}), or a coded error in the chain (core/error.h); its Message
// is e's text. None for any other error, which is shown as its text.
std::optional<CodedError> UserErrorCode(const Error& e);

// e as the coded error UserErrorCode finds (its text kept), for a call's reply; e itself when there
// is none or it is coded already.
Error WithCode(const Error& e);

// At most kMaxToolResult bytes, cut back to a whole UTF-8 character, then "\n... (truncated)".
std::string TruncateToolResult(std::string content);

// The final event of a run that ended with `err` (none: success) and `content`.
FrontEvent FinalEvent(const std::string& messageID, const Error& err, const std::string& content, bool wrapUp,
                      bool hasPendingWork);

class Translator {
 public:
  // selection: the run's model selection, for usage events that name no model.
  Translator(std::string messageID, std::string selection);

  struct Step {
    std::optional<FrontEvent> Event;  // none: nothing to emit
    bool Done = false;                // the run's final event: the bridge ends after it
    bool Succeeded = false;           // done without an error (debug statistics follow)
  };
  Step Translate(const agent::Event& ev);

 private:
  std::string messageID_, selection_;
  int toolCalls_ = 0;
  std::string subagentCallID_;
  struct OpenCall {
    std::string ShownID, CallID, Name;
  };
  std::vector<OpenCall> open_;  // calls shown and not yet ended, oldest first
};

}  // namespace orvex::desktop::bridge
