/*
 * Checks what the rest of the agent relies on in events: the type name given to each payload,
 * errors recognised by identity, and the rule that a stopped run publishes nothing more except its
 * final done event. The last test subscribes first, publishes on both sides of the stop and then
 * drains the queue.
 */
#include "agent/events.h"

#include <gtest/gtest.h>

namespace orvex::agent {
namespace {

TEST(Events, TypeNames) {
  std::pair<Event, const char*> cases[] = {
      {EventDelta{"x", false}, "delta"},        {EventToolCall{"read", "read a.txt"}, "tool_call"},
      {EventToolResult{"read", "ok", false}, "tool_result"}, {EventUsage{{3, 2, 1}, "m"}, "usage"},
      {EventPlanUpdate{"g", {{"1", "step", "pending"}}, ""}, "plan_update"},
      {EventDone{"answer", {}, false, false}, "done"}, {EventSubagentEvent{"delta", "x", "", "", false}, "subagent"},
      {EventCondensing{}, "condensing"},
  };
  for (const auto& [e, name] : cases) EXPECT_EQ(TypeName(e), name);
}

TEST(Events, OutcomeErrorsAreRecognisedByIdentity) {
  Error e = Wrap("run", ErrStopped);
  EXPECT_TRUE(Is(e, ErrStopped));
  EXPECT_FALSE(Is(e, ErrTimeout));
  // An error made from text alone is never ErrStopped, whatever its wording; the wrapped one above
  // is, because Wrap keeps its cause.
  EXPECT_FALSE(Is(Error::New("Генерация остановлена"), ErrStopped));
  EXPECT_EQ(ErrToolLoop.Text(), "tool_loop");
  EXPECT_EQ(ErrMaxIterations.Text(), "max_iterations");
}

TEST(Events, AfterAStopOnlyTheFinalDoneIsPublished) {
  auto broker = std::make_shared<Broker>();
  auto q = broker->Subscribe(Context::Background());
  auto [runCtx, stop] = WithCancel(Context::Background());
  // The function is bound to runCtx, so ending that context is what changes its behaviour; the
  // broker itself stays open.
  PublishFunc publish = NewPublishFunc(runCtx, broker);

  publish(EventDelta{"before", false});
  publish(EventCondensing{});
  stop();
  publish(EventDelta{"after", false});
  publish(EventToolCall{"exec", "exec ls"});
  publish(EventUsage{{1, 1, 0}, "m"});
  publish(EventDone{"", ErrStopped, false, false});

  // TryRecv doesn't wait, so the loop ends as soon as the queue is empty.
  std::vector<std::string> types;
  while (auto env = q->TryRecv()) types.push_back((*env)->Type);
  EXPECT_EQ(types, (std::vector<std::string>{"delta", "condensing", "done"}));
}

}  // namespace
}  // namespace orvex::agent
