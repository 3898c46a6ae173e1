/*
 * Gathers what is known about the current task and renders it as one text of marked sections.
 * Setters and Track fill in the task, the recent files and actions, the skills, the plan and the
 * token count; Render reads them all and cuts the text down when it is too long. Rendering also
 * changes state: it can shorten the lists for good and raise the flag that WrapRequested reports.
 * Public methods that touch the state take mu_, and renderLocked expects its caller to hold it.
 */
#include "agent/workmem/workmem.h"

#include <iterator>
#include <utility>

#include <fmt/format.h>

#include "core/text.h"

namespace orvex::workmem {

namespace {

constexpr size_t kTaskWords = 50;
constexpr size_t kCommandLimit = 40;
constexpr size_t kSummaryLimit = 120;
// Render tries kBlockEntries first; the kTrimmed values below apply only once a text exceeds
// kRenderLimit.
constexpr size_t kBlockEntries = 20;
constexpr size_t kTrimmedBlockEntries = 10;
constexpr size_t kTrimmedActions = 3;
constexpr size_t kTrimmedFilesRead = 5;

constexpr std::string_view kBudgetSection =
    "\n[BUDGET]\n"
    "Context window is nearly full. Do NOT start new tool calls.\n"
    "Write intermediate conclusions for the user:\n"
    "- What has been accomplished\n"
    "- What remains to be done\n"
    "- Key decisions or findings\n"
    "Then ask the user whether to continue.\n";

bool inReadGroup(std::string_view tool) { return tool == "read" || tool == "list" || tool == "search"; }
bool inWriteGroup(std::string_view tool) { return tool == "write" || tool == "edit"; }

// The first non-empty text among "path", "file" and "directory" of a JSON object.
std::string pathOf(const json& args) {
  if (!args.is_object()) return {};
  for (const char* key : {"path", "file", "directory"}) {
    auto it = args.find(key);
    if (it != args.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) return it->get<std::string>();
  }
  return {};
}

std::string commandOf(const json& args) {
  if (!args.is_object()) return {};
  auto it = args.find("command");
  if (it == args.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

void writeList(std::string& out, std::string_view label, const Ring& ring) {
  if (ring.Len() == 0) return;
  out += label;
  out += Join(ring.Items(), ", ");
  out += '\n';
}

Result<std::vector<std::string>> stringList(const json& j, const char* key) {
  std::vector<std::string> out;
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return out;
  if (!it->is_array()) return Fail(Error::Format("field {}: expected an array", Quote(key)));
  for (const json& item : *it) {
    if (!item.is_string()) return Fail(Error::Format("field {}: expected strings", Quote(key)));
    out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace

// Empty fields are left out, so an empty snapshot is {}. UnmarshalTaskSnapshot reads a missing key
// as empty, so the two still match.
std::string MarshalTaskSnapshot(const TaskSnapshot& t) {
  ordered_json j = ordered_json::object();
  if (!t.Task.empty()) j["task"] = t.Task;
  if (!t.FilesRead.empty()) j["files_read"] = t.FilesRead;
  if (!t.FilesModified.empty()) j["files_modified"] = t.FilesModified;
  if (!t.LastActions.empty()) j["last_actions"] = t.LastActions;
  return DumpJSON(j);
}

Result<TaskSnapshot> UnmarshalTaskSnapshot(std::string_view text) {
  auto j = ParseJSON(text);
  if (!j) return Fail(Wrap("task context", j.error()));
  if (!j->is_object()) return Fail(Error::New("task context: not an object"));
  TaskSnapshot t;
  if (auto it = j->find("task"); it != j->end() && !it->is_null()) {
    if (!it->is_string()) return Fail(Error::New("task context: field \"task\": expected a string"));
    t.Task = it->get<std::string>();
  }
  struct {
    const char* key;
    std::vector<std::string>* dst;
  } lists[] = {{"files_read", &t.FilesRead}, {"files_modified", &t.FilesModified}, {"last_actions", &t.LastActions}};
  for (auto& l : lists) {
    auto v = stringList(*j, l.key);
    if (!v) return Fail(Wrap("task context", v.error()));
    *l.dst = std::move(*v);
  }
  return t;
}

WorkingMemory::WorkingMemory(int64_t contextSize, double wrapAt) : contextSize_(contextSize), wrapAt_(wrapAt) {}

// Render gives an empty text for such an object before it reaches renderLocked, where a wrap is
// requested; the other methods still store what they are given.
WorkingMemory::WorkingMemory(NopTag) : nop_(true) {}

std::unique_ptr<WorkingMemory> WorkingMemory::Nop() { return std::unique_ptr<WorkingMemory>(new WorkingMemory(NopTag{})); }

void WorkingMemory::SetTask(std::string_view text) {
  std::vector<std::string_view> words = UnicodeFields(text);
  std::lock_guard lock(mu_);
  // A short text is kept with its line breaks and spacing; from 51 words on, the first 50 are
  // joined by single spaces and "..." is added.
  if (words.size() <= kTaskWords) {
    task_ = std::string(text);
    return;
  }
  task_.clear();
  for (size_t i = 0; i < kTaskWords; ++i) {
    if (i > 0) task_ += ' ';
    task_ += words[i];
  }
  task_ += "...";
}

// A read with {"path":"a.cpp"} records the action "read a.cpp" and adds a.cpp to the files read.
// Tools outside the read and write groups leave only an action. Since a Ring moves an equal text
// to the end, repeating a call renews its entry instead of adding one.
void WorkingMemory::Track(std::string_view tool, std::string_view rawArgs) {
  // Arguments that are not JSON still get the call recorded, by its name.
  json args = ParseJSON(rawArgs).value_or(json());
  std::string path = pathOf(args);
  std::string action;
  if (!path.empty()) {
    action = fmt::format("{} {}", tool, path);
  } else if (std::string cmd = commandOf(args); tool == "exec" && !cmd.empty()) {
    action = "exec " + Truncate(cmd, kCommandLimit, "...");
  } else {
    action = std::string(tool);
  }
  std::lock_guard lock(mu_);
  if (!path.empty()) {
    if (inReadGroup(tool)) {
      filesRead_.Push(std::move(path));
    } else if (inWriteGroup(tool)) {
      filesModified_.Push(std::move(path));
    }
  }
  lastActions_.Push(std::move(action));
}

void WorkingMemory::UpdateBudget(const provider::Usage& usage) {
  // A count of zero or less is ignored, so the last known prompt size stays in use.
  if (usage.PromptTokens <= 0) return;
  std::lock_guard lock(mu_);
  lastPrompt_ = usage.PromptTokens;
}

bool WorkingMemory::WrapRequested() const {
  std::lock_guard lock(mu_);
  return wrapRequested_;
}

void WorkingMemory::ResetBudget() {
  std::lock_guard lock(mu_);
  lastPrompt_ = 0;
  // The flag stays up through later, smaller counts from UpdateBudget, so it has to be lowered
  // here.
  wrapRequested_ = false;
}

void WorkingMemory::ActivateSkill(const std::string& name, std::string content) {
  std::lock_guard lock(mu_);
  activeSkills_[name] = std::move(content);
}

bool WorkingMemory::HasActiveSkills() const {
  std::lock_guard lock(mu_);
  return !activeSkills_.empty();
}

void WorkingMemory::SetBlockSource(BlockSource source) {
  std::lock_guard lock(mu_);
  blockSource_ = std::move(source);
}

// Gives a copy, which can be read without the lock; changing it does not touch the plan held here.
LivePlan WorkingMemory::Plan() const {
  std::lock_guard lock(mu_);
  return plan_;
}

bool WorkingMemory::IsPlanEmpty() const {
  std::lock_guard lock(mu_);
  return plan_.IsEmpty();
}

PlanState WorkingMemory::PlanSnapshot() const {
  std::lock_guard lock(mu_);
  return plan_.Snapshot();
}

void WorkingMemory::UpdatePlan(const std::string& goal, const std::vector<PlanStep>& steps, const std::string& notes) {
  std::lock_guard lock(mu_);
  plan_.Update(goal, steps, notes);
}

bool WorkingMemory::SetStepStatus(std::string_view id, std::string_view status) {
  std::lock_guard lock(mu_);
  return plan_.SetStepStatus(id, status);
}

void WorkingMemory::PopulatePlanFromResult(std::string_view text) {
  std::lock_guard lock(mu_);
  plan_.PopulateFromPlanResult(text);
}

void WorkingMemory::ResetPlan() {
  std::lock_guard lock(mu_);
  plan_.Reset();
}

bool WorkingMemory::HasPendingWork() const {
  std::lock_guard lock(mu_);
  return plan_.HasPending();
}

TaskSnapshot WorkingMemory::ExportTask() const {
  std::lock_guard lock(mu_);
  // One lock covers all four fields, so the snapshot cannot mix the state before and after a
  // Track.
  return TaskSnapshot{task_, filesRead_.Items(), filesModified_.Items(), lastActions_.Items()};
}

// Replaces the tracked task and lists instead of adding to them; the plan, skills and budget stay
// as they are.
void WorkingMemory::RestoreTask(const TaskSnapshot& t) {
  std::lock_guard lock(mu_);
  task_ = t.Task;
  filesRead_.Load(t.FilesRead);
  filesModified_.Load(t.FilesModified);
  lastActions_.Load(t.LastActions);
}

std::string WorkingMemory::Render() {
  std::lock_guard lock(mu_);
  if (nop_) return {};
  std::string out = renderLocked(false, kBlockEntries);
  if (out.size() <= kRenderLimit) return out;
  // These cuts last beyond this call and also show in ExportTask. The modified files are left
  // alone.
  lastActions_.Trim(kTrimmedActions);
  filesRead_.Trim(kTrimmedFilesRead);
  out = renderLocked(true, kTrimmedBlockEntries);
  // The end goes first, so context blocks are lost before the task. Only the length of the cut is
  // used, to shorten out in place.
  if (out.size() > kRenderLimit) out.resize(CutBytesAtRune(out, kRenderLimit).size());
  return out;
}

std::string WorkingMemory::renderLocked(bool compact, size_t blockLimit) {
  std::string out = "\n[TASK CONTEXT]\n";
  auto it = std::back_inserter(out);
  if (!task_.empty()) fmt::format_to(it, "Task: {}\n", task_);
  writeList(out, "Files read: ", filesRead_);
  writeList(out, "Files modified: ", filesModified_);
  writeList(out, "Recent: ", lastActions_);

  if (!activeSkills_.empty()) {
    out += "\n[ACTIVE SKILLS]\n";
    for (const auto& [name, content] : activeSkills_) fmt::format_to(it, "## {}\n{}\n\n", name, content);
  }

  // A plan with only a goal or notes has no pending step and is not shown.
  if (!plan_.IsEmpty() && plan_.HasPending()) out += compact ? plan_.RenderCompact() : plan_.RenderFull();

  // The ratio is 0 while either number is unknown. With a context of 100000, a prompt of 90000
  // gives 0.9, which asks for a wrap if wrapAt_ is 0.85.
  double ratio = contextSize_ > 0 && lastPrompt_ > 0 ? static_cast<double>(lastPrompt_) / static_cast<double>(contextSize_) : 0;
  if (ratio >= wrapAt_) {
    wrapRequested_ = true;
    out += kBudgetSection;
  }

  std::vector<memory::BlockInfo> blocks;
  // Runs with mu_ held, and twice in one Render if the first text was too long.
  if (blockSource_) blocks = blockSource_(blockLimit);
  if (!blocks.empty()) {
    out += "\n[CONTEXT BLOCKS]\nBlocks from prior interactions (use recall tool to get full details):\n";
    // A source may return more than asked; only the newest entries are listed.
    size_t from = blocks.size() > blockLimit ? blocks.size() - blockLimit : 0;
    // With 25 blocks and a limit of 20, from is 5; this counts on the newest being last.
    for (size_t i = from; i < blocks.size(); ++i) {
      const memory::BlockInfo& b = blocks[i];
      fmt::format_to(it, "#{}: {} (~{}K tokens)\n", b.ID, Truncate(b.Summary, kSummaryLimit, "…"), b.Tokens / 1000);
    }
  }
  return out;
}

}  // namespace orvex::workmem
