// Skills: named pieces of domain instructions that are loaded into the model's context only when
// a task needs them. A skill is a "SKILL.md" file whose front matter holds a name and a one-line
// description:
//
//   ---
//   name: go-testing
//   description: How to write table-driven Go tests.
//   ---
//   ## Body in Markdown ...
//
// Thread safety: Skill is a plain value, never changed after it is made; every function here may
// be called from any thread. Discover runs its own workers and returns when they have all ended.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace orvex::prompt {

struct Skill {
  std::string Name{};          // unique key in a catalog
  std::string Description{};   // one line: when to use the skill
  std::string Path{};          // directory holding the skill file; empty for built-in skills
  std::string FilePath{};      // the skill file; empty for built-in skills
  std::string Instructions{};  // the body, front matter removed, trimmed

  // Every problem found ("name is required", "description is required"), one per line.
  Result<void> Validate() const;

  // The instructions; when there are none, the body read again from FilePath.
  Result<std::string> LoadContent() const;

  bool operator==(const Skill&) const = default;
};

// JSON keys "name", "description", "path", "file_path", "instructions".
void to_json(json& j, const Skill& s);
Result<Skill> SkillFromJSON(const json& j);

// The two format failures of SplitFrontMatter, recognisable with Is().
extern const Error ErrNoFrontMatter;        // "no YAML frontmatter found"
extern const Error ErrUnclosedFrontMatter;  // "unclosed frontmatter"

struct FrontMatterSplit {
  std::string FrontMatter{};  // the lines between the opening "---" and the closing one
  std::string Body{};         // everything after the closing "\n---", untrimmed
};

// Splits skill text into front matter and body; "\r\n" is read as "\n". Fails with
// "no YAML frontmatter found" or "unclosed frontmatter".
Result<FrontMatterSplit> SplitFrontMatter(std::string_view text);

// Reads and parses a skill file. Path is set to the file's directory and FilePath to path.
// Only regular files are read; bytes that are not UTF-8 become U+FFFD.
Result<Skill> Parse(const std::string& path);

// Parses skill text held in memory; Path and FilePath stay empty. Not validated.
Result<Skill> ParseEmbed(std::string_view text);

// The skills compiled into the program, parsed once.
const std::vector<Skill>& BuiltinSkills();

// Every valid "SKILL.md" below the directories, walked one after another (each one by several
// workers, following symbolic links, each real directory once). A name already found wins over
// a later one; bad files and unreadable entries are skipped with a debug log.
std::vector<Skill> Discover(const std::vector<std::string>& directories);

// The instructions of the named skills, in the order named, each as "\n## Skill: NAME\nTEXT\n".
// Unknown names and skills whose content cannot be loaded are logged and left out.
std::string ResolveSkillContent(const std::vector<Skill>& skills, const std::vector<std::string>& names);

}  // namespace orvex::prompt
