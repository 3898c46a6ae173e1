// Agent events to front-end events. Keys that the front end treats as optional are left out when
// empty, false or zero, so a payload never carries placeholders.
#include "desktop/bridge.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/text.h"
#include "engine/registry/registry.h"
#include "provider/provider.h"

namespace orvex::desktop::bridge {
namespace {

using nlohmann::json;

// Turns what an agent run reports into named front-end events with JSON payloads, and errors into
// codes the page can translate. A Translator serves one message id and keeps state between events:
// a call counter, the calls still open and the last subagent call. Events must therefore reach
// Translate in the order they happened, a call before its result. The closing event goes through
// FinalEvent, which takes its code from UserErrorCode; WithCode applies the same mapping to errors
// returned outside a run.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
// Deduces the bases from the lambdas in the braces, whose types cannot be written out. Their call
// operators form one overload set, from which std::visit picks by event type; an event type that
// no lambda accepts fails to compile.
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

}  // namespace

// Tests run from the agent's own errors to an existing CodedError and then to provider errors; the
// first match wins. No error, or one that matches nothing, gives nullopt, and callers then go on
// without a code.
std::optional<CodedError> UserErrorCode(const Error& e) {
  if (!e) return std::nullopt;
  auto coded = [&e](std::string code, std::vector<std::pair<std::string, std::string>> params = {}) {
    return CodedError{std::move(code), std::move(params), e.Text()};
  };
  if (Is(e, agent::ErrToolLoop)) return coded("tool_loop");
  if (Is(e, agent::ErrMaxIterations)) return coded("max_iterations");
  if (Is(e, agent::ErrTimeout)) return coded("deadline_exceeded");
  if (Is(e, agent::ErrRepetition)) return coded("repetition");
  // Code and parameters come from the error found, but the text is that of e, the error passed in.
  if (const CodedError* c = As<CodedError>(e)) return coded(c->Code, c->Params);
  auto status = [&](int s) { return coded("http_status", {{"status", std::to_string(s)}}); };
  // Only errors marked Generic are reduced to their status: a generic 429 becomes "http_status"
  // with status "429". Others fall through and keep just their own text.
  if (const auto* a = As<provider::APIError>(e); a != nullptr && a->Generic) return status(a->StatusCode);
  if (const auto* r = As<provider::RetriableError>(e); r != nullptr && r->Generic) return status(r->StatusCode);
  return std::nullopt;
}

Error WithCode(const Error& e) {
  // An error that already holds a CodedError is returned unchanged, so applying this twice does no
  // harm.
  if (!e || As<CodedError>(e) != nullptr) return e;
  std::optional<CodedError> coded = UserErrorCode(e);
  return coded ? Error::Of(std::move(*coded)) : e;
}

// The limit counts bytes and applies to the content alone: a result of exactly kMaxToolResult
// bytes passes unchanged, while a cut one ends up longer than its kept part by the added notice.
std::string TruncateToolResult(std::string content) {
  if (content.size() <= kMaxToolResult) return content;
  // Never ends inside a character: a cut one would make the payload invalid UTF-8.
  return std::string(CutBytesAtRune(content, kMaxToolResult)) + "\n... (truncated)";
}

FrontEvent FinalEvent(const std::string& messageID, const Error& err, const std::string& content, bool wrapUp,
                      bool hasPendingWork) {
  // Being stopped is reported as an error by the agent but is a normal end for the page, so it is
  // kept out of "chat:error".
  if (err && !Is(err, agent::ErrStopped)) {
    json p = {{"messageId", messageID}, {"error", err.Text()}};
    if (std::optional<CodedError> coded = UserErrorCode(err)) {
      p["code"] = coded->Code;
      // The "params" object comes into being with the first parameter, so a code without any, such
      // as "tool_loop", sends no such key.
      for (const auto& [k, v] : coded->Params) p["params"][k] = v;
    }
    return {"chat:error", std::move(p)};
  }
  if (err) {  // stopped: the front end keeps what it already received
    return {"chat:done",
            {{"messageId", messageID}, {"content", content}, {"wrapUp", false}, {"hasPendingWork", false}}};
  }
  return {"chat:done",
          {{"messageId", messageID}, {"content", content}, {"wrapUp", wrapUp}, {"hasPendingWork", hasPendingWork}}};
}

// The selection is the fallback for usage events that name no model themselves.
Translator::Translator(std::string messageID, std::string selection)
    : messageID_(std::move(messageID)), selection_(std::move(selection)) {}

Translator::Step Translator::Translate(const agent::Event& ev) {
  Step step;
  const std::string& id = messageID_;
  std::visit(
      Overloaded{
          [&](const agent::EventDelta& e) {
            step.Event =
                FrontEvent{e.IsReasoning ? "chat:reasoning" : "chat:token", {{"messageId", id}, {"token", e.Content}}};
          },
          [&](const agent::EventToolCall& e) {
            // Shown ids count up from tc-1 within the run, so each call has a distinct one even
            // when the model's own id is empty.
            std::string shownID = fmt::format("tc-{}", ++toolCalls_);
            // Subagent progress that follows is attached to this shown id.
            if (e.Name == "subagent") subagentCallID_ = shownID;
            open_.push_back({shownID, e.ID, e.Name});
            step.Event = FrontEvent{"chat:tool-call",
                                    {{"messageId", id},
                                     {"id", shownID},
                                     {"callId", e.ID},
                                     {"name", e.Name},
                                     {"formatted", e.Formatted},
                                     {"status", "running"}}};
          },
          [&](const agent::EventToolResult& e) {
            // The call it ends: by the model's id, else the first open call of that name.
            auto it = open_.end();
            if (!e.ID.empty()) {
              it = std::find_if(open_.begin(), open_.end(), [&](const OpenCall& c) { return c.CallID == e.ID; });
            }
            // Also reached when the result has an id that no open call carries.
            if (it == open_.end()) {
              it = std::find_if(open_.begin(), open_.end(), [&](const OpenCall& c) { return c.Name == e.Name; });
            }
            json p = {{"messageId", id},
                      {"name", e.Name},
                      {"content", TruncateToolResult(e.Content)},
                      {"isError", e.IsError},
                      {"callId", e.ID}};
            // Removing the matched call lets the next result pair with the next one: with tc-1 and
            // tc-2 open under the same name and no model ids, the first result closes tc-1 and the
            // second tc-2. The shown id must be read before the erase. A result that matches no
            // call is still sent, without "id".
            if (it != open_.end()) {
              p["id"] = it->ShownID;
              open_.erase(it);
            }
            step.Event = FrontEvent{"chat:tool-result", std::move(p)};
          },
          [&](const agent::EventUsage& e) {
            // Only shown: the request was recorded where it was made (agent/metering).
            const std::string selection = e.Model.empty() ? selection_ : e.Model;
            // A selection that does not parse still appears in full as "model", with an empty
            // provider id.
            auto parsed = registry::ParseModelSelection(selection);
            step.Event = FrontEvent{"chat:usage",
                                    {{"messageId", id},
                                     {"providerId", parsed.OK ? parsed.ProviderID : std::string()},
                                     {"model", selection},
                                     {"totalTokens", e.Usage.TotalTokens},
                                     {"promptTokens", e.Usage.PromptTokens},
                                     {"completionTokens", e.Usage.CompletionTokens}}};
          },
          [&](const agent::EventCondensing&) {
            step.Event = FrontEvent{"chat:condensing", {{"messageId", id}}};
          },
          [&](const agent::EventPlanUpdate& e) {
            // Starts as an array so that a plan without steps sends [] and not null.
            json steps = json::array();
            for (const auto& s : e.Steps) {
              steps.push_back({{"id", s.ID}, {"description", s.Description}, {"status", s.Status}});
            }
            step.Event = FrontEvent{
                "chat:plan", {{"messageId", id}, {"goal", e.Goal}, {"steps", std::move(steps)}, {"notes", e.Notes}}};
          },
          [&](const agent::EventSubagentEvent& e) {
            if (subagentCallID_.empty()) return;  // progress of no call this run has shown
            json p = {{"messageId", id}, {"toolCallId", subagentCallID_}, {"kind", e.Kind}};
            if (!e.Content.empty()) p["content"] = e.Content;
            if (!e.ToolName.empty()) p["toolName"] = e.ToolName;
            if (!e.Formatted.empty()) p["formatted"] = e.Formatted;
            if (e.IsError) p["isError"] = true;
            step.Event = FrontEvent{"chat:subagent", std::move(p)};
          },
          [&](const agent::EventDone& e) {
            step.Event = FinalEvent(id, e.Err, e.Content, e.WrapUp, e.HasPendingWork);
            step.Done = true;
            // A stopped run is Done but not Succeeded, although the page receives "chat:done" for
            // it.
            step.Succeeded = !e.Err;
          },
      },
      ev);
  return step;
}

}  // namespace orvex::desktop::bridge
