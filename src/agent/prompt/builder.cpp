/*
 * Assembles the system prompt from sections of text embedded in the program. NewBuilder loads the
 * built-in sections from a fixed table and gathers the skill catalog that goes with them. Each
 * Build call turns the state of the run into a list of active tags, picks the sections that carry
 * one of them, orders them by priority and joins their trimmed texts. The parts that belong to the
 * project and the run follow in a fixed order.
 */
#include "agent/prompt/builder.h"

#include <algorithm>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "core/text.h"
#include "orvex_prompt_embedded.h"

namespace orvex::prompt {

namespace {

// The name is also the key to the text: core.identity is read from sections/core.identity.md, so a
// row and its embedded file must be renamed together.
struct BuiltinSection {
  std::string_view name;
  std::string_view tag;
  int priority;
  bool required;
};

// List order matters: it breaks ties between equal priorities.
constexpr BuiltinSection kBuiltinSections[] = {
    {"core.identity", "always", 0, true},
    {"core.rules_iron", "always", 1, true},
    {"core.rules_howto", "first_turn", 2, false},
    {"core.honesty", "always", 3, true},
    {"core.safety", "always", 4, true},
    {"capabilities.planning_intro", "no_plan", 10, false},
    {"capabilities.planning_budget", "always", 13, false},
    {"capabilities.decomposition", "first_turn", 11, false},
    {"capabilities.context_management", "always", 12, true},
    {"capabilities.fs_basics", "has_fs", 20, false},
    {"capabilities.fs_workflows", "first_turn_fs", 21, false},
    {"capabilities.no_fs_hint", "no_fs", 20, false},
    {"core.formatting", "always", 90, false},
    {"core.formatting_progress", "always", 91, false},
    {"workflow.debug", "workflow:debug", 30, false},
    {"workflow.implement", "workflow:implement", 31, false},
    {"workflow.analyze", "workflow:analyze", 32, false},
    {"workflow.refactor", "workflow:refactor", 33, false},
};

}  // namespace

std::vector<Section> BuiltinSections() {
  std::vector<Section> out;
  out.reserve(std::size(kBuiltinSections));
  for (const BuiltinSection& b : kBuiltinSections) {
    std::string file = "sections/" + std::string(b.name) + ".md";
    out.push_back(Section{{std::string(b.tag)},
                          std::string(b.name),
                          std::string(embedded::FindEmbedded(file)),
                          b.priority,
                          b.required});
  }
  return out;
}

PromptBuilder NewBuilder(const std::vector<std::string>& skillDirectories) {
  PromptBuilder b;
  b.sections_ = BuiltinSections();
  b.skills_ = Discover(skillDirectories);
  std::unordered_set<std::string_view> names;
  for (const Skill& s : b.skills_) names.insert(s.Name);
  for (const Skill& s : BuiltinSkills()) {
    if (!names.contains(s.Name)) b.skills_.push_back(s);
  }
  return b;
}

void PromptBuilder::AddSection(Section section) { sections_.push_back(std::move(section)); }

std::string PromptBuilder::Build(const BuildContext& ctx) const {
  std::vector<std::string> active;
  // Six is the most that can be active at once: always, one of the two fs tags, a workflow,
  // first_turn, first_turn_fs and no_plan. The tag running needs a later iteration, which rules
  // out both first_turn tags.
  active.reserve(6);
  active.emplace_back("always");
  active.emplace_back(ctx.HasFS ? "has_fs" : "no_fs");
  if (!ctx.Workflow.empty()) active.push_back("workflow:" + ctx.Workflow);
  if (ctx.IsFirstTurn && ctx.Iteration == 0) {
    active.emplace_back("first_turn");
    if (ctx.HasFS) active.emplace_back("first_turn_fs");
  }
  if (!ctx.HasActivePlan) active.emplace_back("no_plan");
  if (ctx.Iteration > 0) active.emplace_back("running");

  // One matching tag is enough. A section without tags is never selected, so one passed to
  // AddSection needs at least one.
  auto isActive = [&](const Section& s) {
    return std::any_of(s.Tags.begin(), s.Tags.end(), [&](const std::string& t) {
      return std::find(active.begin(), active.end(), t) != active.end();
    });
  };
  // Pointers avoid copying the section texts; they hold because sections_ does not change during
  // Build.
  std::vector<const Section*> selected;
  selected.reserve(sections_.size());
  for (const Section& s : sections_) {
    if (isActive(s)) selected.push_back(&s);
  }
  // capabilities.planning_budget (13) is listed before capabilities.decomposition (11) but comes
  // out after it. The sort must be stable for ties: a section added later with priority 90 follows
  // core.formatting.
  std::stable_sort(selected.begin(), selected.end(),
                   [](const Section* a, const Section* b) { return a->Priority < b->Priority; });

  // An upper bound, so the appends below need no further allocation: 2 bytes for the separator of
  // each section and 4 for those of the instructions and the hint. Trimming can only shorten the
  // result.
  size_t size = ctx.ProjectInstructions.size() + ctx.RoutingHint.size() + ctx.WorkingMemory.size() + 4;
  for (const Section* s : selected) size += s->Content.size() + 2;
  std::string out;
  out.reserve(size);
  for (const Section* s : selected) {
    std::string_view text = TrimSpace(s->Content);
    // A blank section adds nothing, not even its separator.
    if (text.empty()) continue;
    out += text;
    out += "\n\n";
  }
  if (!ctx.ProjectInstructions.empty()) {
    out += ctx.ProjectInstructions;
    out += "\n\n";
  }
  if (!ctx.RoutingHint.empty()) {
    out += ctx.RoutingHint;
    out += "\n\n";
  }
  out += ctx.WorkingMemory;
  return out;
}

const std::string& DefaultSystemPrompt() {
  static const std::string prompt = [] {
    // With the other fields at their defaults the active tags are always, has_fs and no_plan. The
    // prompt thus has the planning introduction and the file basics, but no first-turn or workflow
    // sections.
    BuildContext ctx;
    ctx.HasFS = true;
    return NewBuilder({}).Build(ctx);
  }();
  return prompt;
}

}  // namespace orvex::prompt
