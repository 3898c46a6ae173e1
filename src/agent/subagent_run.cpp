#include "agent/subagent_run.h"

#include <atomic>
#include <memory>
#include <utility>
#include <variant>

namespace orvex::agent {

Result<std::string> RunWithProgress(const Context& ctx, Agent& agent, const std::string& task,
                                    const ProgressFunc& progress, RunContext rc) {
  // Relayed as published, on this thread: nothing is queued, so nothing is lost, and nothing
  // reaches progress after this function has returned.
  rc.Broker = nullptr;
  rc.Observe = [&progress, done = std::make_shared<std::atomic<bool>>(false)](const Event& e) {
    if (!progress || *done) return;
    if (std::holds_alternative<EventDone>(e)) {
      *done = true;  // nothing after it is progress
      return;
    }
    progress(TypeName(e), e);
  };
  if (!rc.WM) rc.WM = workmem::WorkingMemory::Nop();
  return agent.Run(ctx, std::move(rc), task);
}

}  // namespace orvex::agent
