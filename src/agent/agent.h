// The agent loop: answers one user request by alternating model requests and tool calls until
// the model answers without tool calls. The run's outcome is its return value; everything
// observable also goes out as events on the run's broker, and every run, however it ends,
// publishes exactly one "done" last. Broker subscribers may lose events (see pubsub::Broker), so
// nothing that needs the outcome should wait for that "done" there; RunContext::Observe sees every
// event, on the publishing thread.
//
// Thread safety: an Agent keeps no per-run state, so one agent may serve several runs at once as
// long as each run has its own block and working memory. A run executes on the calling thread
// (stream callback and tools included); the caller may cancel its context from any thread, and
// the run then ends promptly with ErrStopped.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "agent/condense/condense.h"
#include "agent/events.h"
#include "agent/execute.h"
#include "agent/memory/memory.h"
#include "agent/prompt/builder.h"
#include "agent/tool/tool.h"
#include "agent/workmem/workmem.h"
#include "core/context.h"
#include "core/error.h"
#include "model/model.h"
#include "provider/provider.h"

namespace orvex::agent {

// The inputs of one run.
struct RunContext {
  memory::Block* Mem = nullptr;                  // the request's open block, owned and closed by the caller
  std::shared_ptr<workmem::WorkingMemory> WM;    // absent: a fresh nop working memory for this run
  std::shared_ptr<agent::Broker> Broker;         // where the run's events go
  std::string Model;                             // the identifier sent to the service
  model::Model Spec;                             // its catalog entry
  ObserveFunc Observe{};                         // sees every event first, never dropping one
};

class Agent {
 public:
  virtual ~Agent() = default;
  // The final answer, or the run's error; the final "done" carries the same.
  virtual Result<std::string> Run(const Context& ctx, RunContext rc, const std::string& request) = 0;
};

// How an agent is built (by the session factory, and for each sub-agent).
struct Config {
  std::shared_ptr<const tool::Registry> Tools;         // offered to the model and executed
  std::string System;                                  // used only without a Builder
  std::shared_ptr<const prompt::PromptBuilder> Builder;  // may be absent
  bool HasFS = false;
  int MaxIter = 500;
  std::shared_ptr<provider::Provider> Provider;
  std::shared_ptr<condense::Condenser> Condenser;      // may be absent: no condensation then
  bool DisableCondense = false;
  bool DisableRouting = false;
  ConfirmFunc Confirm;                                 // may be empty: nothing is confirmed
  std::string ProjectInstructions;                     // already framed; empty when none

  // The pause after the n-th retriable failure in a row is n * RetryPause; after an empty
  // response, EmptyPause. Tests shorten them.
  std::chrono::milliseconds RetryPause{2000};
  std::chrono::milliseconds EmptyPause{1000};
};

inline constexpr std::chrono::hours kRunDeadline{1};
inline constexpr int kMaxRetries = 3;
inline constexpr int64_t kMinOutputTokens = 4096;
inline constexpr int64_t kMaxOutputTokens = 16384;
inline constexpr int64_t kOutputReserve = 512;

inline constexpr const char* kFirstTurnNote =
    "\n\n[FIRST TURN] This is the first message in a new conversation. You MUST call `set_title` with a "
    "short descriptive title (3-8 words, in the user's language) alongside your other tool calls in this "
    "response.";

// The system prompt of models that cannot use tools.
std::string_view ChatOnlyPrompt();

// "\nтекущее время: " and the local time in RFC 3339 form with seconds and zone.
std::string TimeLine(std::chrono::system_clock::time_point now);

// The output limit of a request: contextWindow - promptTokens - 512, kept within 4096..16384.
int64_t OutputLimit(int64_t contextWindow, int64_t promptTokens);

// A configured agent. Tools and Provider must be set.
std::shared_ptr<Agent> NewAgent(Config cfg);

}  // namespace orvex::agent
