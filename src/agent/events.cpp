/*
 * Names a run's events and carries them from the run to its listeners. The publish function built
 * here first filters on the run's context, then lets the observer read the event, and last moves
 * it to the broker under its name.
 */
#include "agent/events.h"

#include <type_traits>

namespace orvex::agent {

const Error ErrToolLoop = Error::New("tool_loop");
const Error ErrMaxIterations = Error::New("max_iterations");
const Error ErrTimeout =
    Error::New("Время выполнения задачи истекло. Попробуйте разбить задачу на более мелкие шаги.");
const Error ErrStopped = Error::New("Генерация остановлена");
const Error ErrRepetition =
    Error::New("Модель зациклилась на повторяющемся выводе. Попробуйте переформулировать запрос.");

pubsub::EventType TypeName(const Event& e) {
  return std::visit(
      [](const auto& v) -> pubsub::EventType {
        using T = std::decay_t<decltype(v)>;
        // A type added to the variant without a line here still compiles and falls through to
        // "unknown".
        if constexpr (std::is_same_v<T, EventDelta>) return "delta";
        if constexpr (std::is_same_v<T, EventToolCall>) return "tool_call";
        if constexpr (std::is_same_v<T, EventToolResult>) return "tool_result";
        if constexpr (std::is_same_v<T, EventUsage>) return "usage";
        if constexpr (std::is_same_v<T, EventPlanUpdate>) return "plan_update";
        if constexpr (std::is_same_v<T, EventDone>) return "done";
        if constexpr (std::is_same_v<T, EventSubagentEvent>) return "subagent";
        if constexpr (std::is_same_v<T, EventCondensing>) return "condensing";
        return "unknown";
      },
      e);
}

PublishFunc NewPublishFunc(Context runCtx, std::shared_ptr<Broker> broker, ObserveFunc observe) {
  return [ctx = std::move(runCtx), broker = std::move(broker), observe = std::move(observe)](Event e) {
    if (!std::holds_alternative<EventDone>(e) && ctx.Done()) return;
    if (observe) observe(e);
    if (!broker) return;
    // The name is taken before e is moved, because the order in which the arguments of one call
    // are evaluated is unspecified.
    auto type = TypeName(e);
    broker->Publish(std::move(type), std::move(e));
  };
}

}  // namespace orvex::agent
