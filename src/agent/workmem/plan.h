// The live plan: a goal, numbered steps with a status each, and notes. It lives in the working
// memory, is shown to the model while work is pending, and clears itself once every step is
// finished, so the next plan starts from nothing.
//
// Thread safety: LivePlan is a plain value with no lock; the working memory guards its own.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace orvex::workmem {

// Step statuses. A step may carry any other text the model sent: it is neither pending nor
// finished and renders as pending.
inline constexpr std::string_view kStatusPending = "pending";
inline constexpr std::string_view kStatusInProgress = "in_progress";
inline constexpr std::string_view kStatusCompleted = "completed";
inline constexpr std::string_view kStatusCancelled = "cancelled";

struct PlanStep {
  std::string ID;
  std::string Description;
  std::string Status;
  std::string Result;  // optional short result
  bool operator==(const PlanStep&) const = default;
};

// What a plan holds; also its stored form {"goal":..,"steps":[..],"notes":..}.
struct PlanState {
  std::string Goal;
  std::vector<PlanStep> Steps;
  std::string Notes;
  bool operator==(const PlanState&) const = default;
};

class LivePlan {
 public:
  // No goal, no steps and no notes.
  bool IsEmpty() const;
  // Some step is "pending" or "in_progress".
  bool HasPending() const;
  // Each non-empty argument replaces its field (a non-empty list replaces all steps); then a
  // finished plan is cleared.
  void Update(const std::string& goal, const std::vector<PlanStep>& steps, const std::string& notes);
  // Sets the status of the first step with that id, then clears a finished plan. False when no
  // step has that id.
  bool SetStepStatus(std::string_view id, std::string_view status);
  PlanState Snapshot() const { return state_; }
  void Reset() { state_ = {}; }
  // Replaces the steps with the step lines found in a model's plan text ("Step 1: ...", "1. ...",
  // "2) ..."), all pending; goal and notes stay. A text without step lines changes nothing.
  void PopulateFromPlanResult(std::string_view text);

  // "\n[PLAN]\n", the goal, one line per step with its status tag, the notes.
  std::string RenderFull() const;
  // As RenderFull, with completed steps written as "N. [completed] done".
  std::string RenderCompact() const;

 private:
  void resetIfFinished();
  std::string render(bool compact) const;

  PlanState state_;
};

// What the plan tool needs from its plan storage; the working memory implements it.
class PlanAccess {
 public:
  virtual ~PlanAccess() = default;
  virtual bool IsPlanEmpty() const = 0;
  virtual PlanState PlanSnapshot() const = 0;
  virtual void PopulatePlanFromResult(std::string_view text) = 0;
  virtual void UpdatePlan(const std::string& goal, const std::vector<PlanStep>& steps, const std::string& notes) = 0;
};

// JSON forms. "result" is written only when not empty; a null or absent "steps" reads as no
// steps; null texts read as empty; any other type is an error.
ordered_json PlanStepToJSON(const PlanStep& s);
Result<PlanStep> PlanStepFromJSON(const json& j);
ordered_json PlanToJSON(const PlanState& p);
Result<PlanState> PlanFromJSON(const json& j);
std::string MarshalPlan(const PlanState& p);
Result<PlanState> UnmarshalPlan(std::string_view text);

}  // namespace orvex::workmem
