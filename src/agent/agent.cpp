/*
 * Drives a request through repeated rounds of building parameters, streaming an answer and acting
 * on it. The agent object holds only its configuration; each run gets its own loopRun with the
 * counters, routing result and detectors that its rounds share. The memory block carries the
 * conversation from one round to the next: answers are appended to it, and condensing replaces its
 * contents. Each round ends in a Step that continues, finishes with an answer or carries an error.
 * The final "done" event is published by succeed or fail, or by configuredAgent::Run itself when
 * the setup is incomplete.
 */
#include "agent/agent.h"

#include <ctime>
#include <optional>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "agent/detect.h"
#include "agent/routing.h"
#include "agent/skill_select.h"
#include "core/log.h"
#include "orvex_agent_embedded.h"

namespace orvex::agent {

using provider::ChatParams;
using provider::ChatResponse;
using provider::Message;

std::string_view ChatOnlyPrompt() { return embedded::FindEmbedded("prompts/chat_only.md"); }

std::string TimeLine(std::chrono::system_clock::time_point now) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&t, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
  std::string zone = "Z";
  // The sign is taken before the offset is made positive, so hours and minutes format without one:
  // -12600 seconds gives "-03:30". A zero offset keeps "Z".
  if (long off = local.tm_gmtoff; off != 0) {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    zone = fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
  }
  return fmt::format("\nтекущее время: {}{}", stamp, zone);
}

// With a window of 32768 and a prompt of 20000 the result is 12256. A prompt that fills the window
// still gets 4096, never zero or a negative number.
int64_t OutputLimit(int64_t contextWindow, int64_t promptTokens) {
  int64_t limit = contextWindow - promptTokens - kOutputReserve;
  if (limit < kMinOutputTokens) return kMinOutputTokens;
  if (limit > kMaxOutputTokens) return kMaxOutputTokens;
  return limit;
}

namespace {

// Reasoning is not considered: an answer holding only reasoning counts as empty if its token total
// is 0.
bool emptyResponse(const ChatResponse& r) {
  return r.Content.empty() && r.ToolCalls.empty() && r.Usage.TotalTokens == 0;
}

// One run of the loop: the state its model requests share.
class loopRun {
 public:
  loopRun(const Config& cfg, const Context& runCtx, RunContext& rc, memory::Block& block, workmem::WorkingMemory& wm,
          std::string request)
      : cfg_(cfg),
        ctx_(runCtx),
        rc_(rc),
        block_(block),
        wm_(wm),
        request_(std::move(request)),
        publish_(NewPublishFunc(runCtx, rc.Broker, rc.Observe)) {}

  Result<std::string> Run();

 private:
  // The request's outcome for the loop: continue with the next iteration, or end the run.
  struct Step {
    // At most one of next and done is true; when both are false, err is what ends the run.
    bool next = false;
    bool done = false;  // the run ended successfully with `answer`, its "done" already published
    std::string answer;
    Error err;  // otherwise the run ends with it

    static Step Next() { return Step{true, false, {}, {}}; }
    static Step Done(std::string answer) { return Step{false, true, std::move(answer), {}}; }
    static Step End(Error e) { return Step{false, false, {}, std::move(e)}; }
  };

  std::string systemPrompt(int iteration, bool tools, const std::string& rendered) const;
  ChatParams params(int iteration, bool tools);
  Step onFailure(const Error& err);
  Step onResponse(int iteration, bool tools, ChatResponse resp);
  Error fail(Error e);
  Step succeed(std::string content);

  // These references belong to the caller's frame, so a loopRun must not outlive
  // configuredAgent::Run. The context is held by value.
  const Config& cfg_;
  Context ctx_;
  RunContext& rc_;
  memory::Block& block_;
  workmem::WorkingMemory& wm_;
  const std::string request_;
  PublishFunc publish_;
  loopDetector loops_;

  bool firstTurn_ = false;       // the block was empty when the run started
  // Narrower than firstTurn_: the memory must have no earlier blocks either. It decides whether
  // kFirstTurnNote is added.
  bool newConversation_ = false;
  Routing routing_;
  // Never reset, so a run condenses at most once. The two counters below start again after a round
  // of tool calls.
  int condensations_ = 0;
  int retries_ = 0;
  int empties_ = 0;
};

// Without tools the chat-only prompt is used and working memory is left out. Otherwise the builder
// composes the prompt, or the fixed System text gets the rendered memory appended.
std::string loopRun::systemPrompt(int iteration, bool tools, const std::string& rendered) const {
  std::string system;
  if (!tools) {
    system.assign(ChatOnlyPrompt());
    system += cfg_.ProjectInstructions;
  } else if (cfg_.Builder) {
    prompt::BuildContext bc;
    bc.HasFS = cfg_.HasFS;
    bc.Workflow = routing_.Workflow;
    bc.RoutingHint = routing_.Hint;
    bc.WorkingMemory = rendered;
    bc.ProjectInstructions = cfg_.ProjectInstructions;
    bc.IsFirstTurn = firstTurn_;
    bc.HasActivePlan = !wm_.IsPlanEmpty();
    bc.Iteration = iteration;
    system = cfg_.Builder->Build(bc);
  } else {
    system = cfg_.System;
    if (!rendered.empty()) system.append("\n\n").append(rendered);
  }
  if (newConversation_ && iteration == 0) system += kFirstTurnNote;
  system += TimeLine(std::chrono::system_clock::now());
  return system;
}

// Called anew for each round, so the request reflects the current block, working memory and clock.
ChatParams loopRun::params(int iteration, bool tools) {
  std::string rendered = wm_.Render();
  ChatParams p;
  p.Model = rc_.Model;
  p.System = systemPrompt(iteration, tools, rendered);
  p.Messages = block_.BuildContext();
  p.MaxTokens = static_cast<int>(OutputLimit(rc_.Spec.ContextWindow, memory::EstimateTokens(p.Messages)));
  if (tools) p.Tools = cfg_.Tools->Definitions();
  const model::SamplingParams& s = rc_.Spec.Sampling;
  p.TopP = s.TopP;
  p.TopK = s.TopK;
  p.Temperature = s.Temperature;
  p.ReasoningEffort = s.ReasoningEffort;
  p.PresencePenalty = s.PresencePenalty;
  p.FrequencyPenalty = s.FrequencyPenalty;
  if (rc_.Spec.CanUseEnableThinking()) p.EnableThinking = true;
  return p;
}

// An overflow that cannot be condensed, or comes after the one condensation, falls through to the
// retry test and otherwise ends the run.
loopRun::Step loopRun::onFailure(const Error& err) {
  if (const auto* overflow = As<provider::ContextOverflowError>(err);
      overflow && !cfg_.DisableCondense && cfg_.Condenser && condensations_ == 0) {
    publish_(EventCondensing{});
    auto condensed = cfg_.Condenser->Condense(ctx_, block_.Messages(), rc_.Model, overflow->MaxContext);
    if (!condensed) return Step::End(Wrap("condense", condensed.error()));
    block_.Reset(std::move(*condensed));
    ++condensations_;
    return Step::Next();
  }
  if (As<provider::RetriableError>(err) && retries_ < kMaxRetries) {
    ++retries_;
    log::Warn("agent: retrying model request", {{"attempt", retries_}, {"error", err}});
    // The pause grows with each attempt: at the default 2000 ms it is 2, 4 and 6 seconds, and a
    // fourth failure ends the run. An interrupted wait ends it with the context's error.
    if (ctx_.WaitFor(cfg_.RetryPause * retries_)) return Step::End(ctx_.Err());
    return Step::Next();
  }
  return Step::End(err);
}

loopRun::Step loopRun::onResponse(int iteration, bool tools, ChatResponse resp) {
  wm_.UpdateBudget(resp.Usage);
  publish_(EventUsage{resp.Usage, rc_.Model});

  // Handled before anything is appended, so an empty answer leaves no assistant message in the
  // block. A second one without a tool round in between ends the run.
  if (emptyResponse(resp)) {
    if (++empties_ >= 2) return Step::End(Error::Format("API returned empty response {} times", empties_));
    if (ctx_.WaitFor(cfg_.EmptyPause)) return Step::End(ctx_.Err());
    retries_ = 0;
    return Step::Next();
  }

  Message assistant;
  assistant.Role = provider::kRoleAssistant;
  assistant.Content = resp.Content;
  assistant.Reasoning = resp.Reasoning;
  assistant.ToolCalls = resp.ToolCalls;
  // The message goes in before recovery is tried, because ReplaceLast below needs it to be the
  // last one.
  block_.Append(assistant);

  if (!tools) return succeed(std::move(resp.Content));

  std::string content = std::move(resp.Content);
  std::vector<provider::ToolCall> calls = std::move(resp.ToolCalls);
  // Recovery looks for calls written as plain text, and only when the answer has no structured
  // ones.
  if (calls.empty()) {
    std::set<std::string> names = cfg_.Tools->Names();
    recovery::Recovered rec = rc_.Spec.Recover(content, recovery::ToolNames(names.begin(), names.end()));
    if (!rec.Calls.empty()) {
      content = std::move(rec.Text);
      calls = std::move(rec.Calls);
      assistant.Content = content;
      assistant.ToolCalls = calls;
      // The block must hold the recovered calls, not the raw text, before executeTools runs them.
      block_.ReplaceLast(std::move(assistant));
    }
  }
  if (calls.empty()) return succeed(std::move(content));

  ToolRun run{ctx_, publish_, block_, wm_, loops_, rc_.Model};
  if (executeTools(*cfg_.Tools, cfg_.Confirm, run, calls)) return Step::End(ErrToolLoop);

  // Skills are chosen only after the first round's tools have run, when there is reasoning, text
  // and calls to choose by. Content and calls come from the locals, since resp's own were moved
  // out.
  if (iteration == 0 && !wm_.HasActiveSkills() && cfg_.Builder && !cfg_.Builder->AvailableSkills().empty()) {
    const auto& skills = cfg_.Builder->AvailableSkills();
    std::string skillContext = buildSkillContext(request_, resp.Reasoning, content, calls);
    activateSkills(wm_, skills, selectSkills(ctx_, *cfg_.Provider, rc_.Model, skillContext, skills));
  }

  retries_ = 0;
  empties_ = 0;
  return Step::Next();
}

// The content is copied into the event first because the Step then takes the string itself.
loopRun::Step loopRun::succeed(std::string content) {
  EventDone done;
  done.Content = content;
  done.WrapUp = wm_.WrapRequested();
  done.HasPendingWork = done.WrapUp && wm_.HasPendingWork();
  publish_(std::move(done));
  return Step::Done(std::move(content));
}

// A finished run context overrides the error passed in: whatever the interrupted call returned,
// the caller sees ErrTimeout for the deadline and ErrStopped otherwise.
Error loopRun::fail(Error e) {
  if (ctx_.Done()) e = Is(ctx_.Err(), ErrDeadlineExceeded) ? ErrTimeout : ErrStopped;
  EventDone done;
  done.Err = e;
  publish_(std::move(done));
  return e;
}

Result<std::string> loopRun::Run() {
  wm_.SetTask(request_);
  // Both flags must be read before the request is appended below, as the block is not empty after
  // that.
  firstTurn_ = block_.Messages().empty();
  newConversation_ = firstTurn_ && block_.BlockCount() == 0;
  if (!cfg_.DisableRouting) routing_ = routeTask(ctx_, *cfg_.Provider, rc_.Model, request_);

  block_.Append(provider::UserMessage(request_));

  // Retries, condensing and empty answers use up iterations too, since they also continue through
  // Step::Next.
  for (int i = 0; i < cfg_.MaxIter; ++i) {
    const bool tools = rc_.Spec.CanUseTools();
    ChatParams p = params(i, tools);

    repetitionDetector repetition;
    bool stopped = false;
    auto [streamCtx, cancelStream] = WithCancel(ctx_);
    // The piece that reveals a repetition is not published, nor is anything after it. Reasoning is
    // passed on without being checked.
    auto onPiece = [&, cancel = cancelStream](const provider::ChatDelta& d) {
      if (stopped) return;
      if (d.IsReasoning || !repetition.Feed(d.Content)) {
        publish_(EventDelta{d.Content, d.IsReasoning});
        return;
      }
      stopped = true;
      cancel();
    };
    Result<ChatResponse> resp = cfg_.Provider->ChatStream(streamCtx, p, onPiece);
    cancelStream();
    // Tested before resp, which after the cancellation says nothing useful. Only the stream's
    // context was cancelled, not ctx_, so fail keeps ErrRepetition.
    if (stopped) return Fail(fail(ErrRepetition));

    Step step = resp ? onResponse(i, tools, std::move(*resp)) : onFailure(resp.error());
    if (step.done) return std::move(step.answer);
    if (!step.next) return Fail(fail(step.err));
  }
  return Fail(fail(ErrMaxIterations));
}

class configuredAgent final : public Agent {
 public:
  explicit configuredAgent(Config cfg) : cfg_(std::move(cfg)) {}

  Result<std::string> Run(const Context& ctx, RunContext rc, const std::string& request) override {
    auto [runCtx, release] = WithTimeout(ctx, kRunDeadline);
    // Releases the deadline context on every return path.
    struct Releaser {
      CancelFunc& f;
      ~Releaser() { f(); }
    } releaser{release};

    // This local pointer keeps the working memory alive while loopRun holds a reference to it.
    std::shared_ptr<workmem::WorkingMemory> wm = rc.WM;
    if (!wm) wm = workmem::WorkingMemory::Nop();
    if (!rc.Mem || !cfg_.Provider || !cfg_.Tools) {
      Error e = Error::New("agent: run without a memory block, provider or tools");
      EventDone done;
      done.Err = e;
      NewPublishFunc(runCtx, rc.Broker, rc.Observe)(std::move(done));
      return Fail(e);
    }
    loopRun run(cfg_, runCtx, rc, *rc.Mem, *wm, request);
    return run.Run();
  }

 private:
  const Config cfg_;
};

}  // namespace

std::shared_ptr<Agent> NewAgent(Config cfg) { return std::make_shared<configuredAgent>(std::move(cfg)); }

}  // namespace orvex::agent
