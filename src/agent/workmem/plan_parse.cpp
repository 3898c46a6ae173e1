/*
 * Turns one line of a model's plan into an id and a description. parsePlanLine recognises the two
 * line forms and cuts the line in two, make trims the parts and rejects an empty one, and
 * stripToolPrefix then swaps a leading tool call for the words that explain it. Where a call
 * cannot be made out, the description stays whole.
 */
#include "agent/workmem/plan_parse.h"

#include <cstddef>

#include "core/text.h"

namespace orvex::workmem::detail {

namespace {

constexpr std::string_view kStepPrefix = "Step ";
constexpr size_t kMaxToolNameEnd = 30;
constexpr size_t kMaxNumberedID = 3;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isToolNameChar(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// A quote after a backslash belongs to the text, so it neither opens nor closes a quoted part. i
// must be below s.size().
bool quoteAt(std::string_view s, size_t i) { return s[i] == '"' && (i == 0 || s[i - 1] != '\\'); }

// Position of the ")" matching the "(" at open, skipping quoted text; npos without one.
size_t matchingParen(std::string_view s, size_t open) {
  int depth = 1;
  bool quoted = false;
  for (size_t i = open + 1; i < s.size(); ++i) {
    if (quoteAt(s, i)) {
      quoted = !quoted;
      continue;
    }
    if (quoted) continue;
    if (s[i] == '(') {
      ++depth;
    } else if (s[i] == ')' && --depth == 0) {
      return i;
    }
  }
  return std::string_view::npos;
}

// The text of task="..." inside a subagent call's arguments; empty when absent or unterminated.
std::string_view subagentTask(std::string_view args) {
  constexpr std::string_view kKey = "task=\"";
  size_t at = args.find(kKey);
  if (at == std::string_view::npos) return {};
  size_t from = at + kKey.size();
  for (size_t i = from; i < args.size(); ++i) {
    if (quoteAt(args, i)) return args.substr(from, i - from);
  }
  return {};
}

std::optional<ParsedLine> make(std::string_view id, std::string_view description) {
  id = TrimUnicodeSpace(id);
  description = TrimUnicodeSpace(description);
  if (id.empty() || description.empty()) return std::nullopt;
  return ParsedLine{std::string(id), stripToolPrefix(description)};
}

}  // namespace

std::optional<ParsedLine> parsePlanLine(std::string_view line) {
  if (StartsWith(line, kStepPrefix)) {
    std::string_view rest = line.substr(kStepPrefix.size());
    size_t colon = rest.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    // Only the first colon splits: "Step 2: fix a: b" gives id "2" and description "fix a: b".
    return make(rest.substr(0, colon), rest.substr(colon + 1));
  }
  if (line.size() <= 2) return std::nullopt;
  size_t i = 0;
  while (i < line.size() && isDigit(line[i])) ++i;
  if (i == line.size() || (line[i] != '.' && line[i] != ')')) return std::nullopt;
  // i is both the number of digits and the position of the mark after them: "12) x" has i = 2,
  // while "2024. x" has i = 4 and is no step.
  if (i == 0 || i > kMaxNumberedID) return std::nullopt;
  return make(line.substr(0, i), line.substr(i + 1));
}

std::string stripToolPrefix(std::string_view description) {
  size_t open = description.find('(');
  // Prose such as "Fix parser (again)" passes this test but has a space before the parenthesis, so
  // the name check below keeps it whole.
  if (open == std::string_view::npos || open == 0 || open > kMaxToolNameEnd) return std::string(description);
  std::string_view tool = description.substr(0, open);
  for (char c : tool) {
    if (!isToolNameChar(c)) return std::string(description);
  }
  size_t close = matchingParen(description, open);
  if (close == std::string_view::npos) return std::string(description);

  std::string_view rest = TrimUnicodeSpace(description.substr(close + 1));
  for (std::string_view dash : {std::string_view("— "), std::string_view("- ")}) {
    if (!StartsWith(rest, dash)) continue;
    std::string_view why = TrimUnicodeSpace(rest.substr(dash.size()));
    if (!why.empty()) return std::string(why);
  }
  if (!rest.empty()) return std::string(rest);

  if (tool == "subagent") {
    // The bounds leave out both parentheses: in subagent(task="x") open is 8 and close 17, so 8
    // characters remain.
    std::string_view task = subagentTask(description.substr(open + 1, close - open - 1));
    if (!task.empty()) return std::string(task);
  }
  return std::string(description);
}

}  // namespace orvex::workmem::detail
