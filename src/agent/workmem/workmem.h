// The working memory: the agent's notebook for one conversation. It keeps what must survive
// compaction (the task, files read and modified, recent actions, active skills, the live plan),
// tracks how full the context window was, and renders all of it for the system prompt, asking
// the model to wrap up when the window is nearly full.
//
// Thread safety: every operation may be called from any thread; an internal lock serialises them,
// so debug views can render while a run updates. The block source is called under that lock and
// must not call back into the working memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/memory/stored_block.h"
#include "agent/workmem/plan.h"
#include "agent/workmem/ring.h"
#include "core/error.h"
#include "provider/provider.h"

namespace orvex::workmem {

inline constexpr size_t kFilesReadCapacity = 10;
inline constexpr size_t kFilesModifiedCapacity = 10;
inline constexpr size_t kLastActionsCapacity = 5;
// A rendering longer than this is redone shorter and then cut.
inline constexpr size_t kRenderLimit = 6000;

// The stored form of the task context: {"task","files_read","files_modified","last_actions"},
// each omitted when empty; lists oldest first.
struct TaskSnapshot {
  std::string Task;
  std::vector<std::string> FilesRead;
  std::vector<std::string> FilesModified;
  std::vector<std::string> LastActions;
  bool operator==(const TaskSnapshot&) const = default;
};

std::string MarshalTaskSnapshot(const TaskSnapshot& t);
// Null and absent keys read as empty.
Result<TaskSnapshot> UnmarshalTaskSnapshot(std::string_view text);

// The last `last` stored blocks of the conversation, oldest of them first.
using BlockSource = std::function<std::vector<memory::BlockInfo>(size_t last)>;

class WorkingMemory : public PlanAccess {
 public:
  // contextSize: the model's context window in tokens; wrapAt: the share of it at which the
  // model is asked to wrap up (the session uses 0.85).
  WorkingMemory(int64_t contextSize, double wrapAt);
  // Records everything but renders nothing and never asks for a wrap-up; for runs given no
  // working memory of their own.
  static std::unique_ptr<WorkingMemory> Nop();

  WorkingMemory(const WorkingMemory&) = delete;
  WorkingMemory& operator=(const WorkingMemory&) = delete;

  // The request, or its first 50 words and "..." when it has more.
  void SetTask(std::string_view text);
  // Records one executed tool call: the path it touched and a short action text.
  void Track(std::string_view tool, std::string_view rawArgs);

  // Keeps the prompt size of the latest response when the service reported one.
  void UpdateBudget(const provider::Usage& usage);
  bool WrapRequested() const;
  void ResetBudget();

  void ActivateSkill(const std::string& name, std::string content);
  bool HasActiveSkills() const;

  void SetBlockSource(BlockSource source);

  // A copy of the live plan as it is now; change it through the operations below.
  LivePlan Plan() const;
  bool IsPlanEmpty() const override;
  PlanState PlanSnapshot() const override;
  void UpdatePlan(const std::string& goal, const std::vector<PlanStep>& steps, const std::string& notes) override;
  bool SetStepStatus(std::string_view id, std::string_view status);
  void PopulatePlanFromResult(std::string_view text) override;
  void ResetPlan();
  bool HasPendingWork() const;

  TaskSnapshot ExportTask() const;
  // Sets the task as given and loads each list, keeping its last 10, 10 and 5 items.
  void RestoreTask(const TaskSnapshot& t);

  // The text for the system prompt: task context, active skills, the plan while work is pending,
  // the budget warning, and the latest stored blocks. At most 6000 bytes: a longer text is redone
  // with fewer recent actions and files read (for good), a compact plan and fewer blocks, then cut.
  // Empty for a nop working memory.
  std::string Render();

 private:
  struct NopTag {};
  WorkingMemory(NopTag);

  std::string renderLocked(bool compact, size_t blockLimit);

  mutable std::mutex mu_;
  const bool nop_ = false;
  std::string task_;
  Ring filesRead_{kFilesReadCapacity};
  Ring filesModified_{kFilesModifiedCapacity};
  Ring lastActions_{kLastActionsCapacity};
  LivePlan plan_;
  int64_t contextSize_ = 0;
  int64_t lastPrompt_ = 0;
  double wrapAt_ = 0;
  bool wrapRequested_ = false;
  BlockSource blockSource_;
  std::map<std::string, std::string> activeSkills_;  // written in name order
};

}  // namespace orvex::workmem
