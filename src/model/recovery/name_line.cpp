#include "core/json.h"
#include "core/text.h"
#include "model/recovery/collector.h"
#include "model/recovery/pair_matcher.h"
#include "model/recovery/recovery.h"

namespace orvex::recovery::detail {

namespace {

// End of the line starting at start: the position of its "\n", or the end of the text.
size_t lineEnd(std::string_view text, size_t start) {
  size_t nl = text.find('\n', start);
  return nl == std::string_view::npos ? text.size() : nl;
}

}  // namespace

Collector NameLine(std::string_view text, const ToolNames& allowed) {
  if (text.empty() || allowed.empty()) return Collector(text);
  Collector found(text);
  PairMatcher braces(text, '{', '}');
  // Lines start at 0 and behind every "\n"; a start past the end means there are no more.
  for (size_t line = 0; line <= text.size();) {
    size_t end = lineEnd(text, line);
    size_t next = end + 1;
    std::string_view name = TrimSpace(text.substr(line, end - line));
    if (name.empty() || !allowed.contains(name)) {
      line = next;
      continue;
    }
    size_t body = next;
    while (body <= text.size() && TrimSpace(text.substr(body, lineEnd(text, body) - body)).empty()) {
      body = lineEnd(text, body) + 1;
    }
    if (body > text.size()) {
      line = next;
      continue;
    }
    size_t open = body;
    while (open < text.size() && (text[open] == ' ' || text[open] == '\t')) ++open;
    std::optional<size_t> close = open < text.size() && text[open] == '{' ? braces.Match(open) : std::nullopt;
    std::string_view object = close ? text.substr(open, *close - open) : std::string_view();
    if (!close || !ValidJSON(object)) {
      line = next;
      continue;
    }
    size_t spanEnd = *close < text.size() && text[*close] == '\n' ? *close + 1 : *close;
    found.Add(std::string(name), object, line, spanEnd);
    line = lineEnd(text, *close - 1) + 1;
  }
  return found;
}

}  // namespace orvex::recovery::detail
