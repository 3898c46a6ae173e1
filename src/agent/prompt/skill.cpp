/*
 * Finds, parses and looks up skills: texts that hold key and value lines between --- marks,
 * followed by instructions. Discover walks directories, parses and validates each SKILL.md and
 * keeps the first skill of each name, while BuiltinSkills parses the embedded ones.
 * ResolveSkillContent then takes such a catalog and a list of names and joins the instructions
 * that LoadContent returns. In these three a skill that fails is logged and skipped, so one bad
 * file does not cost the others.
 */
#include "agent/prompt/skill.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "agent/prompt/walk.h"
#include "core/log.h"
#include "core/text.h"
#include "fs/fs.h"
#include "orvex_prompt_embedded.h"

namespace orvex::prompt {

const Error ErrNoFrontMatter = Error::New("no YAML frontmatter found");
const Error ErrUnclosedFrontMatter = Error::New("unclosed frontmatter");

namespace {

constexpr std::string_view kSkillFileName = "SKILL.md";
constexpr std::string_view kBuiltinPrefix = "builtin_skills/";

// Repeated slashes before the file name are dropped: "a//SKILL.md" gives "a". A bare "SKILL.md"
// gives "." and "/SKILL.md" gives "/".
std::string dirOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  size_t end = path.find_last_not_of('/', slash);
  if (end == std::string::npos) return "/";
  return path.substr(0, end + 1);
}

// Only regular files: a FIFO or device named SKILL.md would otherwise block or never end.
Result<std::string> readRegularFile(const std::string& path) { return fs::ReadRegularFile(path, SIZE_MAX); }

// Reads line by line and takes only name and description. Lines without a colon and other keys are
// ignored, and a repeated key keeps its last value.
void readFrontMatter(std::string_view fm, Skill& s) {
  while (!fm.empty()) {
    size_t nl = fm.find('\n');
    std::string_view line = fm.substr(0, nl);
    // The last line may have no newline. Since npos + 1 wraps to 0, the substr alone would return
    // the same text again and the loop would never end.
    fm = nl == std::string_view::npos ? std::string_view{} : fm.substr(nl + 1);
    // Only the first colon separates, so "description: usage: see below" keeps "usage: see below"
    // as its value.
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = TrimSpace(line.substr(0, colon));
    std::string_view value = TrimSpace(line.substr(colon + 1));
    if (key == "name") {
      s.Name = value;
    } else if (key == "description") {
      s.Description = value;
    }
  }
}

Result<Skill> parseText(std::string_view text) {
  // Declared outside the branch because text may become a view of it and is read until the split
  // below.
  std::string repaired;
  if (!ValidUTF8(text)) {
    repaired = SanitizeUTF8(text);
    text = repaired;
  }
  auto split = SplitFrontMatter(text);
  if (!split) return Fail(split.error());
  Skill s;
  readFrontMatter(split->FrontMatter, s);
  s.Instructions = TrimSpace(split->Body);
  return s;
}

}  // namespace

// Gathers all problems, one per line, so a skill lacking both fields is reported once with both.
// Empty instructions are no problem here; LoadContent deals with them.
Result<void> Skill::Validate() const {
  std::string problems;
  auto add = [&](std::string_view p) {
    if (!problems.empty()) problems += '\n';
    problems += p;
  };
  if (Name.empty()) add("name is required");
  if (Description.empty()) add("description is required");
  if (problems.empty()) return Ok();
  return Fail(Error::New(std::move(problems)));
}

// Instructions already in memory win, and the file is read only when they are empty. What is read
// is not kept, so such a skill reads its file on each call. A file with an empty body succeeds
// with an empty string.
Result<std::string> Skill::LoadContent() const {
  if (!Instructions.empty()) return Instructions;
  std::string step = "skill " + Quote(Name);
  if (FilePath.empty()) return Fail(Error::New(step + ": no content and no file path"));
  auto text = readRegularFile(FilePath);
  if (!text) return Fail(Wrap(step, text.error()));
  auto parsed = parseText(*text);
  if (!parsed) return Fail(Wrap(step, parsed.error()));
  return std::move(parsed->Instructions);
}

void to_json(json& j, const Skill& s) {
  j = json{{"name", s.Name},
           {"description", s.Description},
           {"path", s.Path},
           {"file_path", s.FilePath},
           {"instructions", s.Instructions}};
}

Result<Skill> SkillFromJSON(const json& j) {
  if (!j.is_object()) return Fail(Error::New("skill: not a JSON object"));
  Skill s;
  // The keys must match those to_json writes. An absent or null key leaves its field empty and
  // unknown keys are ignored, but a value of another type, such as {"name": 5}, fails the whole
  // skill. Required fields are left to Validate.
  for (auto [key, field] : {std::pair{"name", &s.Name}, std::pair{"description", &s.Description},
                            std::pair{"path", &s.Path}, std::pair{"file_path", &s.FilePath},
                            std::pair{"instructions", &s.Instructions}}) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return Fail(Error::New(fmt::format("skill: \"{}\" is not a string", key)));
    *field = it->get_ref<const std::string&>();
  }
  return s;
}

Result<FrontMatterSplit> SplitFrontMatter(std::string_view text) {
  std::string normal;
  normal.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Drops the carriage return of a CRLF pair so that the searches below need to look only for
    // "\n"; a lone one is kept.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    normal += text[i];
  }
  std::string_view v = normal;
  if (!StartsWith(v, "---\n") && !StartsWith(v, "---\r")) {
    // Whitespace before the opening mark is accepted on this second try.
    v = TrimSpace(v);
    if (!StartsWith(v, "---\n")) return Fail(ErrNoFrontMatter);
  }
  // Both accepted openings are 4 bytes long. From "---\nname: a\n---\nText" this leaves "name:
  // a\n---\nText", which splits into "name: a" and "\nText"; parseText trims the newline at the
  // front of the body.
  v.remove_prefix(4);
  size_t close = v.find("\n---");
  if (close == std::string_view::npos) return Fail(ErrUnclosedFrontMatter);
  // The parts are copied because v looks into the local string normal.
  return FrontMatterSplit{std::string(v.substr(0, close)), std::string(v.substr(close + 4))};
}

Result<Skill> Parse(const std::string& path) {
  auto text = readRegularFile(path);
  if (!text) return Fail(text.error());
  // Only logged: parseText repairs the text and goes on. The message is made here because
  // parseText does not know the path.
  if (!ValidUTF8(*text)) log::Debug("skill file is not valid UTF-8", {{"path", path}});
  auto s = parseText(*text);
  if (!s) return s;
  // Set only for skills that come from files. One from ParseEmbed has no path, so LoadContent
  // fails for it if its instructions are empty.
  s->Path = dirOf(path);
  s->FilePath = path;
  return s;
}

Result<Skill> ParseEmbed(std::string_view text) { return parseText(text); }

const std::vector<Skill>& BuiltinSkills() {
  // Built on the first call and shared afterwards, so a parse error is logged once per process.
  static const std::vector<Skill> skills = [] {
    std::vector<Skill> out;
    for (const auto& f : embedded::EmbeddedFiles()) {
      if (!StartsWith(f.Name, kBuiltinPrefix)) continue;
      auto s = ParseEmbed(f.Data);
      if (!s) {
        log::Debug("built-in skill parse error", {{"file", f.Name}, {"error", s.error()}});
        continue;
      }
      out.push_back(std::move(*s));
    }
    return out;
  }();
  return skills;
}

std::vector<Skill> Discover(const std::vector<std::string>& directories) {
  std::vector<Skill> skills;
  std::unordered_set<std::string> names;
  for (const std::string& dir : directories) {
    std::mutex mu;
    std::vector<Skill> found;
    detail::WalkTree(dir, [&](const std::string& path, std::string_view name) {
      if (name != kSkillFileName) return;
      auto s = Parse(path);
      if (!s) {
        log::Debug("skill parse error", {{"path", path}, {"error", s.error()}});
        return;
      }
      if (auto v = s->Validate(); !v) {
        log::Debug("skill validation failed", {{"path", path}, {"error", v.error()}});
        return;
      }
      // WalkTree runs this callback on several workers. Reading and parsing stay outside the lock,
      // so only the append waits.
      std::lock_guard lk(mu);
      found.push_back(std::move(*s));
    });
    // Workers finish in any order; sorting by path keeps the catalog, and so the prompt, the same
    // from one start to the next.
    std::sort(found.begin(), found.end(), [](const Skill& a, const Skill& b) { return a.FilePath < b.FilePath; });
    for (Skill& s : found) {
      if (names.insert(s.Name).second) skills.push_back(std::move(s));
    }
  }
  return skills;
}

std::string ResolveSkillContent(const std::vector<Skill>& skills, const std::vector<std::string>& names) {
  if (skills.empty() || names.empty()) return {};
  std::unordered_map<std::string_view, const Skill*> byName;
  // emplace keeps the first entry for a repeated name, so the order of the catalog decides.
  for (const Skill& s : skills) byName.emplace(s.Name, &s);
  std::string out;
  // The output follows the requested order, and a name given twice is appended twice.
  for (const std::string& name : names) {
    auto it = byName.find(name);
    if (it == byName.end()) {
      log::Debug("skill not found in catalog", {{"name", name}});
      continue;
    }
    auto content = it->second->LoadContent();
    if (!content) {
      log::Warn("failed to load skill content", {{"name", name}, {"error", content.error()}});
      continue;
    }
    // Skipped before the heading is written, so no heading stands without text.
    if (content->empty()) continue;
    out += "\n## Skill: ";
    out += name;
    out += '\n';
    out += *content;
    out += '\n';
  }
  return out;
}

}  // namespace orvex::prompt
