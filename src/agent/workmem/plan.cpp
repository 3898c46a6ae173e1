/*
 * Keeps a plan in one PlanState, changes it in place, prints it as text and turns it to and from
 * JSON. Update and SetStepStatus end with resetIfFinished, so a plan whose steps are all completed
 * or cancelled does not outlive the call that finished it. PopulateFromPlanResult can do without
 * that, as the steps it stores are all pending. The JSON readers stop at the first field of a
 * wrong type and return an error instead of a half-filled plan.
 */
#include "agent/workmem/plan.h"

#include <algorithm>

#include <fmt/format.h>

#include "agent/workmem/plan_parse.h"
#include "core/text.h"

namespace orvex::workmem {

namespace {

bool isOpen(const PlanStep& s) { return s.Status == kStatusPending || s.Status == kStatusInProgress; }
bool isFinished(const PlanStep& s) { return s.Status == kStatusCompleted || s.Status == kStatusCancelled; }

std::string_view statusTag(std::string_view status) {
  if (status == kStatusCompleted) return "[completed]";
  if (status == kStatusCancelled) return "[cancelled]";
  if (status == kStatusInProgress) return "[in_progress]";
  return "[pending]";
}

// A missing key and null both give an empty text, so a caller cannot tell them from ""; any other
// non-string is an error that names the key.
Result<std::string> stringField(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::string();
  if (!it->is_string()) return Fail(Error::Format("field {}: expected a string", Quote(key)));
  return it->get<std::string>();
}

}  // namespace

bool LivePlan::IsEmpty() const { return state_.Goal.empty() && state_.Steps.empty() && state_.Notes.empty(); }

bool LivePlan::HasPending() const { return std::any_of(state_.Steps.begin(), state_.Steps.end(), isOpen); }

void LivePlan::Update(const std::string& goal, const std::vector<PlanStep>& steps, const std::string& notes) {
  if (!goal.empty()) state_.Goal = goal;
  if (!steps.empty()) state_.Steps = steps;
  if (!notes.empty()) state_.Notes = notes;
  // Runs after all three fields are set, so an update that brings only finished steps also clears
  // the goal and notes given with it.
  resetIfFinished();
}

bool LivePlan::SetStepStatus(std::string_view id, std::string_view status) {
  auto it = std::find_if(state_.Steps.begin(), state_.Steps.end(), [&](const PlanStep& s) { return s.ID == id; });
  bool found = it != state_.Steps.end();
  if (found) it->Status = std::string(status);
  // found is worked out before this call because Reset replaces the steps, which makes the
  // iterator invalid.
  resetIfFinished();
  return found;
}

void LivePlan::PopulateFromPlanResult(std::string_view text) {
  std::vector<PlanStep> steps;
  size_t start = 0;
  // With <=, a last line without a newline is still read: for "1. a\n2. b" (9 bytes) nl is 4 and
  // start 5, then nl is 9 and start 10, which ends the loop.
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = TrimUnicodeSpace(text.substr(start, nl - start));
    start = nl + 1;
    if (line.empty()) continue;
    if (auto parsed = detail::parsePlanLine(line)) {
      steps.push_back(PlanStep{std::move(parsed->ID), std::move(parsed->Description), std::string(kStatusPending), {}});
    }
  }
  if (!steps.empty()) state_.Steps = std::move(steps);
}

void LivePlan::resetIfFinished() {
  // all_of is true for an empty list, so without the first test a plan holding only a goal or
  // notes would be wiped by its own Update.
  if (!state_.Steps.empty() && std::all_of(state_.Steps.begin(), state_.Steps.end(), isFinished)) Reset();
}

std::string LivePlan::RenderFull() const { return render(false); }
std::string LivePlan::RenderCompact() const { return render(true); }

std::string LivePlan::render(bool compact) const {
  std::string out = "\n[PLAN]\n";
  auto it = std::back_inserter(out);
  if (!state_.Goal.empty()) fmt::format_to(it, "Goal: {}\n", state_.Goal);
  for (const PlanStep& s : state_.Steps) {
    // Only completed steps lose their description and result here; cancelled ones keep both.
    if (compact && s.Status == kStatusCompleted) {
      fmt::format_to(it, "{}. [completed] done\n", s.ID);
      continue;
    }
    fmt::format_to(it, "{}. {} {}", s.ID, statusTag(s.Status), s.Description);
    if (!s.Result.empty()) fmt::format_to(it, " -> {}", s.Result);
    out += '\n';
  }
  if (!state_.Notes.empty()) fmt::format_to(it, "Notes: {}\n", state_.Notes);
  return out;
}

ordered_json PlanStepToJSON(const PlanStep& s) {
  ordered_json j{{"id", s.ID}, {"description", s.Description}, {"status", s.Status}};
  if (!s.Result.empty()) j["result"] = s.Result;
  return j;
}

Result<PlanStep> PlanStepFromJSON(const json& j) {
  if (!j.is_object()) return Fail(Error::New("plan step: not an object"));
  PlanStep s;
  struct {
    const char* key;
    std::string* dst;
  } fieldsOf[] = {{"id", &s.ID}, {"description", &s.Description}, {"status", &s.Status}, {"result", &s.Result}};
  // Each field is optional and the status is taken as it stands, so a step read from {} is valid
  // and has four empty texts.
  for (auto& f : fieldsOf) {
    auto v = stringField(j, f.key);
    if (!v) return Fail(Wrap("plan step", v.error()));
    *f.dst = std::move(*v);
  }
  return s;
}

ordered_json PlanToJSON(const PlanState& p) {
  ordered_json steps = ordered_json::array();
  for (const PlanStep& s : p.Steps) steps.push_back(PlanStepToJSON(s));
  return ordered_json{{"goal", p.Goal}, {"steps", std::move(steps)}, {"notes", p.Notes}};
}

Result<PlanState> PlanFromJSON(const json& j) {
  if (!j.is_object()) return Fail(Error::New("plan: not an object"));
  PlanState p;
  auto goal = stringField(j, "goal");
  if (!goal) return Fail(Wrap("plan", goal.error()));
  auto notes = stringField(j, "notes");
  if (!notes) return Fail(Wrap("plan", notes.error()));
  p.Goal = std::move(*goal);
  p.Notes = std::move(*notes);
  if (auto it = j.find("steps"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return Fail(Error::New("plan: field \"steps\": expected an array"));
    for (const json& item : *it) {
      auto s = PlanStepFromJSON(item);
      if (!s) return Fail(Wrap("plan", s.error()));
      p.Steps.push_back(std::move(*s));
    }
  }
  return p;
}

std::string MarshalPlan(const PlanState& p) { return DumpJSON(PlanToJSON(p)); }

Result<PlanState> UnmarshalPlan(std::string_view text) {
  auto j = ParseJSON(text);
  if (!j) return Fail(Wrap("plan", j.error()));
  return PlanFromJSON(*j);
}

}  // namespace orvex::workmem
