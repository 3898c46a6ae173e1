/*
 * Plans an edit wholly in memory, then either shows it for approval or writes it. Check and
 * Execute take the same path: decode the arguments, locate the file, read it, and let planEdit
 * build the new text. Check turns the plan into a diff for the user, while Execute plans again
 * from what the file holds at that time, since no plan is kept between the two. StaleApproval
 * therefore has to stand between planning and writing. A plan that fails carries the error output
 * the model will read.
 */
#include "agent/tool/edit/edit.h"

#include <algorithm>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "agent/tool/args.h"
#include "agent/tool/files.h"
#include "core/json.h"
#include "safety/scope.h"

namespace orvex::tool::edit {
namespace {

// Shorter files skip the confirmed check in lineRangeMode: a file of 20 lines is guarded, one of
// 19 is not.
constexpr int64_t kGuardMinLines = 20;
// The whole file is held in memory two or three times over; past this an edit is refused.
constexpr size_t kMaxFileBytes = size_t{16} << 20;
// Unchanged lines shown on each side of the edited region.
constexpr size_t kContextLines = 5;

constexpr std::string_view kDescription =
    "Edit an existing file. Two modes available:\n"
    "- mode=replace: find exact old_string and replace with new_string (old_string must be unique in file)\n"
    "- mode=line_range: replace lines from start_line to end_line (1-based, inclusive) with new_content\n"
    "\n"
    "Prefer replace mode — it does not depend on line numbers.\n"
    "If line_range replaces more than 50% of a file (>20 lines), confirmed=true is required.\n"
    "Returns the edited section with surrounding context for verification.\n"
    "\n"
    "Always read the file before editing. Never edit a file you haven't read.\n";

constexpr std::string_view kParameters =
    R"j({"type":"object","properties":{)j"
    R"j("path":{"type":"string","description":"Absolute or relative path to the file"},)j"
    R"j("mode":{"type":"string","enum":["replace","line_range"],)j"
    R"j("description":"Edit mode: replace (search-and-replace) or line_range (replace lines by number)"},)j"
    R"j("old_string":{"type":"string","description":"Exact string to find and replace (mode=replace only)"},)j"
    R"j("new_string":{"type":"string","description":"Replacement string (mode=replace only)"},)j"
    R"j("start_line":{"type":"integer","description":"First line to replace, 1-based inclusive (mode=line_range only)"},)j"
    R"j("end_line":{"type":"integer","description":"Last line to replace, 1-based inclusive (mode=line_range only)"},)j"
    R"j("new_content":{"type":"string","description":"New content to replace the line range (mode=line_range only)"},)j"
    R"j("confirmed":{"type":"boolean","description":"Set to true to confirm large line_range edits (>50% of file)"}},)j"
    R"j("required":["path","mode"]})j";

// The zero defaults matter: a line_range call without start_line fails the "must be >= 1" test and
// never reaches the file's lines.
struct Params {
  std::string path, mode, oldString, newString, newContent;
  int64_t startLine = 0, endLine = 0;
  bool confirmed = false;
};

// The new text's lines around the changed region [first, first+count), numbered.
std::string editContext(std::string_view text, size_t first, size_t count) {
  auto lines = SplitLines(text);
  size_t from = first > kContextLines ? first - kContextLines : 0;
  size_t to = std::min(lines.size(), first + count + kContextLines);
  std::string out;
  for (size_t i = from; i < to; ++i) AppendNumberedLine(out, i + 1, lines[i]);
  return out;
}

// The file's text after the edit, and the changed region for the answer.
struct Plan {
  std::string updated;
  // The index of the first changed line, counted from 0, and how many lines the new text covers
  // there; pieces is 0 when a line range was deleted.
  size_t line = 0, pieces = 0;
};

using Planned = std::variant<Plan, Output>;  // the plan, or the error the call ends with

Planned replaceMode(const std::string& text, const Params& p) {
  // An empty string matches at every position and the search below would advance by 0, so the loop
  // would never end.
  if (p.oldString.empty()) return ErrorOutput("old_string is required for replace mode");
  // The scan goes on after the first match so that the error can give the number found; first
  // keeps the offset of the match to replace.
  size_t count = 0, first = std::string::npos;
  for (size_t pos = text.find(p.oldString); pos != std::string::npos;
       pos = text.find(p.oldString, pos + p.oldString.size())) {
    if (count++ == 0) first = pos;
  }
  if (count == 0) return ErrorOutput("old_string not found in file");
  if (count > 1)
    return ErrorOutput(fmt::format("old_string found {} times, must be unique (include more context)", count));

  Plan plan;
  plan.updated = text.substr(0, first) + p.newString + text.substr(first + p.oldString.size());
  // Newlines before the match give its line index: "b" in "a\nb\nc" is at offset 2 with one
  // newline before it, so line is 1 and is shown as 2.
  plan.line = static_cast<size_t>(std::count(text.begin(), text.begin() + static_cast<ptrdiff_t>(first), '\n'));
  // One more than the newlines even for an empty new_string, because the line that held the match
  // is still worth showing.
  plan.pieces = static_cast<size_t>(std::count(p.newString.begin(), p.newString.end(), '\n')) + 1;
  return plan;
}

Planned lineRangeMode(const std::string& text, const Params& p) {
  if (p.startLine < 1) return ErrorOutput("start_line must be >= 1");
  if (p.endLine < p.startLine) return ErrorOutput("end_line must be >= start_line");
  auto lines = SplitLines(text);
  const int64_t total = static_cast<int64_t>(lines.size());
  // Must come before the clamp below: with 10 lines and start_line 12, end would drop to 10 and
  // replaced would be -1.
  if (p.startLine > total) {
    return ErrorOutput(fmt::format("start_line {} exceeds file length ({} lines)", p.startLine, total));
  }
  // An end_line past the end means "to the last line". Clamping first also keeps the doubling
  // below from overflowing on a huge end_line.
  int64_t end = std::min(p.endLine, total);
  int64_t replaced = end - p.startLine + 1;
  // Exactly half passes: 10 of 20 lines goes through, 11 of 20 (55%) needs confirmed.
  if (!p.confirmed && total >= kGuardMinLines && replaced * 2 > total) {
    double pct = static_cast<double>(replaced) / static_cast<double>(total) * 100;
    return ErrorOutput(fmt::format(
        "line_range replaces {} of {} lines ({:.0f}%). For large edits set confirmed=true, or use smaller ranges.",
        replaced, total, pct));
  }

  // Empty new_content counts as no lines, so the range is deleted and no blank line takes its
  // place.
  std::vector<std::string_view> fresh =
      p.newContent.empty() ? std::vector<std::string_view>{} : SplitLines(p.newContent);
  Plan plan;
  // A flag, not a test for empty text: when the first line is itself empty, updated is still empty
  // and the newline after it would be lost.
  bool firstLine = true;
  auto add = [&](std::string_view l) {
    if (!firstLine) plan.updated += '\n';
    firstLine = false;
    plan.updated += l;
  };
  for (int64_t i = 0; i < p.startLine - 1; ++i) add(lines[static_cast<size_t>(i)]);
  for (auto l : fresh) add(l);
  for (int64_t i = end; i < total; ++i) add(lines[static_cast<size_t>(i)]);
  plan.line = static_cast<size_t>(p.startLine - 1);
  plan.pieces = fresh.size();
  return plan;
}

Planned planEdit(const std::string& text, const Params& p) {
  if (p.mode == "replace") return replaceMode(text, p);
  if (p.mode == "line_range") return lineRangeMode(text, p);
  // A missing mode ends here too, as "". Dumping it as JSON escapes quotes and control characters
  // in the model's text.
  return ErrorOutput(fmt::format("unknown mode {}, expected replace or line_range", DumpJSON(json(p.mode))));
}

Error decode(std::string_view arguments, Params& p) {
  return DecodeParams(arguments, {{"path", &p.path},
                                  {"mode", &p.mode},
                                  {"old_string", &p.oldString},
                                  {"new_string", &p.newString},
                                  {"start_line", &p.startLine},
                                  {"end_line", &p.endLine},
                                  {"new_content", &p.newContent},
                                  {"confirmed", &p.confirmed}});
}

}  // namespace

std::string Tool::Description() const { return std::string(kDescription); }
std::string Tool::Parameters() const { return std::string(kParameters); }

std::string Tool::FormatCall(std::string_view arguments) const {
  auto args = DecodeArguments(arguments);
  auto path = args ? ExtractStringParam(*args, "path") : std::nullopt;
  return path ? "edit " + *path : "edit";
}

Verdict Tool::Check(const Context& ctx, std::string_view arguments) const {
  Params p;
  // A true result from decode means an error. These calls get no question; Execute decodes again
  // and words the answer.
  if (decode(arguments, p) || p.path.empty() || p.path.find('\0') != std::string::npos) return RunVerdict();
  safety::Place place = LocateForRun(ctx, p.path);
  if (auto why = ForbiddenPath(place)) return RefuseVerdict(*why);
  auto text = ReadWholeRegularFile(place.Path, kMaxFileBytes);
  if (!text) return RunVerdict();  // the call fails on its own, before touching anything
  Planned planned = planEdit(*text, p);
  const Plan* plan = std::get_if<Plan>(&planned);
  // Without a plan there is no diff to show, so the user is not asked about an edit that cannot be
  // made.
  if (plan == nullptr) return RunVerdict();

  Approval a = ChangeApproval(place, "edit " + p.path, *text);
  a.Detail = UnifiedDiff(p.path, *text, plan->updated);
  // The key names neither file nor content, so one remembered answer is for the tool as a whole;
  // that is why it is offered only inside the project and not for a GitDir place.
  a.OfferRemember = place.Inside && !place.GitDir;
  if (a.OfferRemember) a.RememberKey = "tool\nedit";
  return AskVerdict(std::move(a));
}

Result<Output> Tool::Execute(const Context& ctx, std::string_view arguments) {
  Params p;
  if (Error e = decode(arguments, p)) return ErrorOutput("invalid parameters: " + e.Text());
  if (p.path.empty()) return ErrorOutput("path is required");
  auto abs = AbsPath(p.path, safety::WorkDir(ctx));
  if (!abs) return ErrorOutput("invalid path: " + abs.error().Text());
  safety::Place place = LocateForRun(ctx, *abs);
  // Tested again because Execute does not see the verdict Check gave.
  if (auto why = ForbiddenPath(place)) return ErrorOutput(*why);
  auto text = ReadWholeRegularFile(*abs, kMaxFileBytes);
  if (!text) {
    if (const auto* big = As<fs::FileTooLarge>(text.error())) {
      return ErrorOutput("file too large to edit: " + big->Text());
    }
    return ErrorOutput("read error: " + text.error().Text());
  }

  Planned planned = planEdit(*text, p);
  // Leaves before the approval is looked at and before anything is written.
  if (auto* failed = std::get_if<Output>(&planned)) return *failed;
  // The change applied is the one shown: the same text planned against the same file.
  if (auto stale = StaleApproval(ctx, place, *text)) return ErrorOutput(*stale);
  const Plan& plan = std::get<Plan>(planned);
  if (auto r = fs::ReplaceFile(*abs, plan.updated); !r) return ErrorOutput("write error: " + r.error().Text());
  // Numbered from the updated text, so the model gets the line numbers as they stand after the
  // edit.
  return Output{editContext(plan.updated, plan.line, plan.pieces)};
}

}  // namespace orvex::tool::edit
