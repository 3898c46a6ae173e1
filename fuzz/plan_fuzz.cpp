// Arbitrary text as a model's plan answer. Besides not crashing: every parsed step has a
// non-empty id and description, stripping only ever returns part of its input, valid UTF-8 stays
// valid, goal and notes survive, the plan round-trips through its JSON form, and the working
// memory's rendering stays within its limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agent/workmem/plan.h"
#include "agent/workmem/plan_parse.h"
#include "agent/workmem/workmem.h"
#include "core/text.h"

using namespace orvex;
using namespace orvex::workmem;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void checkLines(std::string_view text, bool valid) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(start, nl - start);
    start = nl + 1;
    std::string stripped = workmem::detail::stripToolPrefix(line);
    check(line.find(stripped) != std::string_view::npos);
    auto parsed = workmem::detail::parsePlanLine(line);
    if (!parsed) continue;
    check(!parsed->ID.empty() && !parsed->Description.empty());
    check(line.find(parsed->ID) != std::string_view::npos);
    check(line.find(parsed->Description) != std::string_view::npos);
    if (valid) check(ValidUTF8(parsed->ID) && ValidUTF8(parsed->Description));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool valid = ValidUTF8(text);
  checkLines(text, valid);

  const std::vector<PlanStep> before = {{"a", "keep", "in_progress", ""}};
  LivePlan plan;
  plan.Update("goal", before, "notes");
  plan.PopulateFromPlanResult(text);
  PlanState s = plan.Snapshot();
  check(s.Goal == "goal" && s.Notes == "notes" && !s.Steps.empty());
  if (s.Steps != before) {
    for (const PlanStep& step : s.Steps) check(step.Status == kStatusPending && step.Result.empty());
  }
  plan.RenderCompact();
  std::string full = plan.RenderFull();
  if (valid) {
    check(ValidUTF8(full));
    auto back = UnmarshalPlan(MarshalPlan(s));
    check(back.has_value() && *back == s);
  }

  // The same text as a stored plan: a broken document is an error, a good one round-trips.
  if (auto stored = UnmarshalPlan(text); stored && valid) {
    auto again = UnmarshalPlan(MarshalPlan(*stored));
    check(again.has_value() && *again == *stored);
  }

  auto wm = std::make_unique<WorkingMemory>(1000, 0.85);
  wm->SetTask(text);
  wm->PopulatePlanFromResult(text);
  wm->Track("read", text);
  std::string rendered = wm->Render();
  check(rendered.size() <= kRenderLimit);
  if (valid) check(ValidUTF8(rendered));
  return 0;
}
