// Shared pieces of the agent engine tests: a tool whose behaviour each test chooses, a recorder
// that collects every event a broker carries, and a signal a fake raises when it reaches a point
// the test waits for.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "agent/events.h"
#include "agent/tool/tool.h"
#include "core/context.h"

namespace orvex::agent::testing {

class FakeTool final : public tool::Tool {
 public:
  using Fn = std::function<orvex::Result<tool::Output>(const Context&, std::string_view)>;

  FakeTool(std::string name, Fn fn, bool confirm = false)
      : name_(std::move(name)), fn_(std::move(fn)), confirm_(confirm) {}

  // A tool that answers every call with the same text.
  static std::shared_ptr<FakeTool> Fixed(std::string name, std::string content, bool confirm = false) {
    return std::make_shared<FakeTool>(
        std::move(name), [content](const Context&, std::string_view) { return tool::Output{content}; }, confirm);
  }

  std::string Description() const override { return "test tool"; }
  orvex::Result<tool::Output> Execute(const Context& ctx, std::string_view arguments) override {
    ++calls;
    return fn_(ctx, arguments);
  }
  std::string FormatCall(std::string_view arguments) const override { return name_ + " " + std::string(arguments); }
  bool IsReadOnly() const override { return !confirm_; }
  std::string Name() const override { return name_; }
  std::string Parameters() const override { return R"({"type":"object"})"; }
  bool RequiresConfirm() const override { return confirm_; }

  std::atomic<int> calls{0};

 private:
  std::string name_;
  Fn fn_;
  bool confirm_;
};

// Raised once by one thread, awaited by another.
class Signal {
 public:
  void Raise() {
    {
      std::lock_guard lk(mu_);
      raised_ = true;
    }
    cv_.notify_all();
  }
  // False when timeout passed first.
  bool Wait(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [this] { return raised_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool raised_ = false;
};

// Subscribes at once and keeps every event until Finish, which shuts the broker down. Its queue
// is the broker's (64 events): a run that publishes more than that in a burst may lose some here.
class Recorder {
 public:
  Recorder() : broker(std::make_shared<Broker>()) {
    queue_ = broker->Subscribe(Context::Background());
    thread_ = std::jthread([this] {
      while (auto env = queue_->Recv(Context::Background())) {
        {
          std::lock_guard lk(mu_);
          events_.push_back((*env)->Payload);
          types_.push_back((*env)->Type);
        }
        cv_.notify_all();
      }
    });
  }
  ~Recorder() { Finish(); }

  void Finish() {
    broker->Shutdown();
    if (thread_.joinable()) thread_.join();
  }
  // Waits until n events have arrived; false when timeout passed first.
  bool WaitForEvents(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return events_.size() >= n; });
  }
  std::vector<Event> Events() {
    std::lock_guard lk(mu_);
    return events_;
  }
  std::vector<std::string> Types() {
    std::lock_guard lk(mu_);
    return types_;
  }
  // Types with consecutive "delta" events folded into one.
  std::vector<std::string> FoldedTypes() {
    std::vector<std::string> out;
    for (auto& t : Types()) {
      if (t == "delta" && !out.empty() && out.back() == "delta") continue;
      out.push_back(t);
    }
    return out;
  }
  template <class T>
  std::vector<T> Of() {
    std::vector<T> out;
    for (auto& e : Events()) {
      if (auto* v = std::get_if<T>(&e)) out.push_back(*v);
    }
    return out;
  }

  std::shared_ptr<Broker> broker;

 private:
  std::shared_ptr<Broker::Queue> queue_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
  std::vector<std::string> types_;
  std::jthread thread_;
};

inline provider::ToolCall Call(std::string id, std::string name, std::string args = "{}") {
  return provider::ToolCall{std::move(id), std::move(name), std::move(args)};
}

}  // namespace orvex::agent::testing
