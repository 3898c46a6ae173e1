// The system prompt, assembled before every model request from tagged sections chosen by the
// state of the run, followed by the project instructions, the routing hint and the working
// memory. A builder also holds its conversation's skill catalog.
//
// Thread safety: NewBuilder may run on any thread (it walks the skill directories and returns when
// done). Build, Sections and AvailableSkills only read, so one builder may serve several runs at
// once, as long as nobody calls AddSection meanwhile. DefaultSystemPrompt is safe from any thread.
#pragma once

#include <string>
#include <vector>

#include "agent/prompt/skill.h"

namespace orvex::prompt {

struct Section {
  std::vector<std::string> Tags{};  // used when at least one tag is active
  std::string Name{};               // dotted identifier, for reference only
  std::string Content{};            // trimmed when the prompt is assembled
  int Priority = 0;               // lower comes first
  bool Required = false;          // marks the core sections; Build does not consult it
};

struct BuildContext {
  bool HasFS = false;               // the project has a working directory
  std::string Workflow{};             // routing's workflow ("debug", "implement", ...), or empty
  std::string RoutingHint{};          // appended as is when not empty
  std::string WorkingMemory{};        // appended last, as is, when not empty
  std::string ProjectInstructions{};  // already wrapped; appended as is when not empty
  bool IsFirstTurn = false;
  bool HasActivePlan = false;       // the live plan has a goal, steps or notes
  int Iteration = 0;                // 0-based iteration of the current run
};

class PromptBuilder {
 public:
  // Appends after the existing sections; names are not checked.
  void AddSection(Section section);

  // The skills discovered in the builder's directories, then the built-in skills whose names
  // were not discovered.
  const std::vector<Skill>& AvailableSkills() const { return skills_; }

  const std::vector<Section>& Sections() const { return sections_; }

  // Active tags: "always"; "has_fs" or "no_fs"; "workflow:<Workflow>"; "first_turn" and
  // "first_turn_fs" on the first iteration of a first turn; "no_plan"; "running" after
  // iteration 0. Selected sections are ordered by priority (stable), each followed by "\n\n".
  std::string Build(const BuildContext& ctx) const;

 private:
  friend PromptBuilder NewBuilder(const std::vector<std::string>& skillDirectories);
  std::vector<Section> sections_;
  std::vector<Skill> skills_;
};

// The 18 built-in sections, then the skills of the directories (in order) and the built-in ones.
PromptBuilder NewBuilder(const std::vector<std::string>& skillDirectories);

// The 18 built-in sections in their list order.
std::vector<Section> BuiltinSections();

// The prompt of agents that have no builder of their own: Build of a builder without skill
// directories for a context whose only true field is HasFS. Computed once, on first use.
const std::string& DefaultSystemPrompt();

}  // namespace orvex::prompt
