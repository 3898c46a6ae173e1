#include "agent/subagent_run.h"

#include <memory>
#include <thread>
#include <utility>
#include <variant>

namespace orvex::agent {

Result<std::string> RunWithProgress(const Context& ctx, Agent& agent, const std::string& task,
                                    const ProgressFunc& progress, RunContext rc) {
  auto broker = std::make_shared<Broker>();
  auto queue = broker->Subscribe(ctx);

  // The relay carries progress only. A relay that falls behind loses events to its full queue,
  // the "done" among them, which is why the result is Run's return value and not that event.
  std::jthread relay([&progress, queue] {
    // The queue ends with ctx or with the broker's shutdown, so Background is enough here.
    while (auto env = queue->Recv(Context::Background())) {
      const auto& e = **env;
      if (std::holds_alternative<EventDone>(e.Payload)) return;
      if (progress) progress(e.Type, e.Payload);
    }
  });

  // Shut down and joined on every way out, including an exception from the agent, so that
  // progress is never called after this function has returned.
  struct Finish {
    std::shared_ptr<Broker>& broker;
    std::jthread& relay;
    ~Finish() {
      broker->Shutdown();
      if (relay.joinable()) relay.join();
    }
  } finish{broker, relay};

  rc.Broker = broker;
  if (!rc.WM) rc.WM = workmem::WorkingMemory::Nop();
  return agent.Run(ctx, std::move(rc), task);
}

}  // namespace orvex::agent
