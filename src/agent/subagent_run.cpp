#include "agent/subagent_run.h"

#include <memory>
#include <thread>
#include <utility>
#include <variant>

namespace orvex::agent {

SubagentResult RunWithProgress(const Context& ctx, Agent& agent, const std::string& task, const ProgressFunc& progress,
                               RunContext rc) {
  auto broker = std::make_shared<Broker>();
  auto queue = broker->Subscribe(ctx);

  // Written by the relay, read only after it has been joined.
  SubagentResult result;
  std::jthread relay([&result, &progress, queue] {
    // The queue ends with ctx or with the broker's shutdown, so Background is enough here.
    while (auto env = queue->Recv(Context::Background())) {
      const auto& e = **env;
      if (const auto* done = std::get_if<EventDone>(&e.Payload)) {
        result.Content = done->Content;
        result.Err = done->Err;
        return;
      }
      if (progress) progress(e.Type, e.Payload);
    }
  });

  // Shut down and joined on every way out, including an exception from the agent.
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
  agent.Run(ctx, std::move(rc), task);
  broker->Shutdown();
  relay.join();
  return result;
}

}  // namespace orvex::agent
