/*
 * Finds calls written as a name followed by a JSON object in parentheses. FunctionCall starts from
 * each "(", reads the name backwards and the object forwards, and records the span from name to
 * ")".
 */
#include "core/json.h"
#include "model/recovery/collector.h"
#include "model/recovery/pair_matcher.h"
#include "model/recovery/recovery.h"

namespace orvex::recovery::detail {

namespace {

bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

size_t skipBlanks(std::string_view text, size_t i) {
  while (i < text.size() && IsBlank(text[i])) ++i;
  return i;
}

}  // namespace

Collector FunctionCall(std::string_view text) {
  Collector found(text);
  PairMatcher braces(text, '{', '}');
  size_t pos = 0;
  for (;;) {
    size_t paren = text.find('(', pos);
    if (paren == std::string_view::npos) break;
    // Set before the checks so that a failed one resumes just behind this "(": in foo(bar({})) the
    // first fails and the second yields bar.
    pos = paren + 1;
    // The name ends where the blanks before "(" begin; a dotted prefix is not part of it.
    size_t nameEnd = paren;
    while (nameEnd > 0 && IsBlank(text[nameEnd - 1])) --nameEnd;
    // A ")" is no name character, so the walk back cannot enter the previous call's span.
    size_t nameStart = nameEnd;
    while (nameStart > 0 && isNameChar(text[nameStart - 1])) --nameStart;
    if (nameStart == nameEnd) continue;
    size_t open = skipBlanks(text, paren + 1);
    if (open >= text.size() || text[open] != '{') continue;
    std::optional<size_t> end = braces.Match(open);
    if (!end) continue;
    size_t close = skipBlanks(text, *end);
    if (close >= text.size() || text[close] != ')') continue;
    std::string_view object = text.substr(open, *end - open);
    if (ValidJSON(object)) {
      found.Add(std::string(text.substr(nameStart, nameEnd - nameStart)), object, nameStart, close + 1);
    }
    pos = close + 1;
  }
  return found;
}

}  // namespace orvex::recovery::detail
