// A scripted in-process model service for tests of code that drives a provider::Provider.
//
// Each ChatStream call takes the next scripted reply: its pieces are handed to the callback in
// order, then it answers with the scripted response or error. A reply may instead hold the call
// until its context ends (to stop a run in the middle of a stream), or wait a while first. Chat
// calls (auxiliary requests) take replies from a queue of their own and fail when it is empty.
// Every call's parameters are recorded.
//
// Thread safety: every method may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "provider/provider.h"

namespace orvex::testing {

struct ScriptedReply {
  std::vector<provider::ChatDelta> Pieces;  // streamed before the answer
  Result<provider::ChatResponse> Response = provider::ChatResponse{};
  // After the pieces, wait until the call's context ends and fail with its error.
  bool HoldUntilCancelled = false;
  // Before anything else, wait this long (ending early, with the context's error, on cancel).
  std::chrono::milliseconds Delay{0};
  // Runs on the calling thread when the call starts (to cancel a run at a chosen moment).
  std::function<void()> OnCall;

  // An answer without tool calls, streamed as one piece.
  static ScriptedReply Text(std::string content, provider::Usage usage = {10, 8, 2}) {
    ScriptedReply r;
    r.Pieces.push_back({content, false});
    provider::ChatResponse resp;
    resp.Content = std::move(content);
    resp.Usage = usage;
    r.Response = std::move(resp);
    return r;
  }
  // An answer asking for tool calls.
  static ScriptedReply Calls(std::vector<provider::ToolCall> calls, std::string content = "",
                             provider::Usage usage = {10, 8, 2}) {
    ScriptedReply r;
    provider::ChatResponse resp;
    resp.Content = std::move(content);
    resp.ToolCalls = std::move(calls);
    resp.Usage = usage;
    r.Response = std::move(resp);
    return r;
  }
  static ScriptedReply Failure(Error err) {
    ScriptedReply r;
    r.Response = Fail(std::move(err));
    return r;
  }
  static ScriptedReply Empty() { return ScriptedReply{}; }
  static ScriptedReply Hold(std::vector<provider::ChatDelta> pieces = {}) {
    ScriptedReply r;
    r.Pieces = std::move(pieces);
    r.HoldUntilCancelled = true;
    return r;
  }
};

class ScriptedProvider final : public provider::Provider {
 public:
  void Push(ScriptedReply r) {
    std::lock_guard lk(mu_);
    stream_.push_back(std::move(r));
  }
  void PushChat(ScriptedReply r) {
    std::lock_guard lk(mu_);
    chat_.push_back(std::move(r));
  }
  // Answers streamed calls once the queue is empty (instead of failing).
  void SetDefault(ScriptedReply r) {
    std::lock_guard lk(mu_);
    default_ = std::move(r);
  }

  // The parameters of every streamed call, in order.
  std::vector<provider::ChatParams> StreamCalls() const {
    std::lock_guard lk(mu_);
    return streamCalls_;
  }
  std::vector<provider::ChatParams> ChatCalls() const {
    std::lock_guard lk(mu_);
    return chatCalls_;
  }
  // Waits until at least n streamed calls have started; false on time-out.
  bool WaitForStreamCalls(size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return streamCalls_.size() >= n; });
  }

  Result<provider::ChatResponse> Chat(const Context& ctx, const provider::ChatParams& params) override {
    std::optional<ScriptedReply> r = take(chat_, chatCalls_, params, false);
    if (!r) return Fail(Error::New("scripted provider: no chat reply left"));
    return play(ctx, *r, nullptr);
  }

  Result<provider::ChatResponse> ChatStream(const Context& ctx, const provider::ChatParams& params,
                                            const provider::StreamCallback& cb) override {
    std::optional<ScriptedReply> r = take(stream_, streamCalls_, params, true);
    if (!r) return Fail(Error::New("scripted provider: no stream reply left"));
    return play(ctx, *r, &cb);
  }

 private:
  std::optional<ScriptedReply> take(std::deque<ScriptedReply>& queue, std::vector<provider::ChatParams>& log,
                                    const provider::ChatParams& params, bool useDefault) {
    std::optional<ScriptedReply> r;
    {
      std::lock_guard lk(mu_);
      log.push_back(params);
      if (!queue.empty()) {
        r = std::move(queue.front());
        queue.pop_front();
      } else if (useDefault && default_) {
        r = *default_;
      }
    }
    cv_.notify_all();
    return r;
  }

  static Result<provider::ChatResponse> play(const Context& ctx, const ScriptedReply& r,
                                             const provider::StreamCallback* cb) {
    if (r.OnCall) r.OnCall();
    if (r.Delay.count() > 0 && ctx.WaitFor(r.Delay)) return Fail(Wrap("scripted request", ctx.Err()));
    for (const auto& piece : r.Pieces) {
      if (ctx.Done()) return Fail(Wrap("scripted stream", ctx.Err()));
      if (cb && *cb) (*cb)(piece);
    }
    if (ctx.Done()) return Fail(Wrap("scripted stream", ctx.Err()));
    if (r.HoldUntilCancelled) {
      ctx.Wait();
      return Fail(Wrap("scripted stream", ctx.Err()));
    }
    return r.Response;
  }

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::deque<ScriptedReply> stream_;
  std::deque<ScriptedReply> chat_;
  std::optional<ScriptedReply> default_;
  std::vector<provider::ChatParams> streamCalls_;
  std::vector<provider::ChatParams> chatCalls_;
};

}  // namespace orvex::testing
