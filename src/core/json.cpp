#include "core/json.h"

#include <cstring>

#include <fmt/format.h>

namespace orvex {

namespace {

template <class J>
std::string dump(const J& j, int indent, char indentChar) {
  return j.dump(indent, indentChar, false, nlohmann::detail::error_handler_t::replace);
}

std::string escapeHTML(std::string s) {
  // <, > and & never occur in JSON outside strings, so a plain replacement is exact.
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t skipSpace(std::string_view s, size_t i) {
  while (i < s.size() && isSpace(s[i])) ++i;
  return i;
}

// End of the JSON string starting at s[i] == '"', or npos.
size_t skipString(std::string_view s, size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// End of the value starting at s[i]. The text was validated beforehand, so this only has to find
// boundaries: strings are skipped whole and brackets counted.
size_t skipValue(std::string_view s, size_t i) {
  if (i >= s.size()) return std::string_view::npos;
  char c = s[i];
  if (c == '"') return skipString(s, i);
  if (c == '{' || c == '[') {
    int depth = 0;
    for (; i < s.size(); ++i) {
      char d = s[i];
      if (d == '"') {
        i = skipString(s, i);
        if (i == std::string_view::npos) return i;
        --i;
      } else if (d == '{' || d == '[') {
        ++depth;
      } else if (d == '}' || d == ']') {
        if (--depth == 0) return i + 1;
      }
    }
    return std::string_view::npos;
  }
  while (i < s.size() && !isSpace(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']') ++i;
  return i;
}

Error notA(const char* what) { return Error::Format("json: not {}", what); }

// The first byte after the string whose opening quote is just before p, or end when it never
// closes. memchr finds the candidates; a quote is the closing one when an even number of
// backslashes stands before it. Each run of backslashes is counted once, so this stays linear.
const char* stringEnd(const char* p, const char* end) {
  for (;;) {
    auto* q = static_cast<const char*>(std::memchr(p, '"', static_cast<size_t>(end - p)));
    if (q == nullptr) return end;
    size_t slashes = 0;
    for (const char* b = q; b > p && b[-1] == '\\'; --b) ++slashes;
    // The bound never cuts a run short: the byte before p is always a quote.
    if (slashes % 2 == 0) return q + 1;
    p = q + 1;
  }
}

template <class J>
Result<J> parse(std::string_view text) {
  if (auto deep = CheckJSONDepth(text); !deep) return Fail(deep.error());
  J j = J::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) {
    // Parse again with exceptions for the position and reason; only on the failure path.
    try {
      J retry = J::parse(text.begin(), text.end());
      (void)retry;
    } catch (const json::exception& e) {
      return Fail(Error::New(e.what()));
    }
    return Fail(Error::New("json: invalid document"));
  }
  return j;
}

}  // namespace

std::string JSONTooDeep::Text() const { return fmt::format("JSON nested deeper than {} levels", MaxDepth); }

Result<void> CheckJSONDepth(std::string_view text, size_t maxDepth) {
  const char* p = text.data();
  const char* const end = p + text.size();
  size_t depth = 0;
  while (p < end) {
    switch (*p++) {
      case '"':
        p = stringEnd(p, end);
        break;
      case '[':
      case '{':
        if (++depth > maxDepth) return Fail(Error::Of(JSONTooDeep{maxDepth}));
        break;
      case ']':
      case '}':
        // Unbalanced text is the parser's to refuse; here it only must not wrap around.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return Ok();
}

std::string DumpJSON(const json& j, int indent, char indentChar) { return dump(j, indent, indentChar); }
std::string DumpJSON(const ordered_json& j, int indent, char indentChar) { return dump(j, indent, indentChar); }
std::string DumpJSONHTMLSafe(const json& j, int indent) { return escapeHTML(dump(j, indent, ' ')); }
std::string DumpJSONHTMLSafe(const ordered_json& j, int indent) { return escapeHTML(dump(j, indent, ' ')); }

Result<json> ParseJSON(std::string_view text) { return parse<json>(text); }

Result<ordered_json> ParseOrderedJSON(std::string_view text) { return parse<ordered_json>(text); }

bool ValidJSON(std::string_view text) { return CheckJSONDepth(text) && json::accept(text.begin(), text.end()); }

Result<std::vector<std::pair<std::string, std::string_view>>> SplitJSONObject(std::string_view text) {
  if (auto deep = CheckJSONDepth(text); !deep) return Fail(deep.error());
  if (!json::accept(text.begin(), text.end())) return Fail(notA("valid JSON"));
  size_t i = skipSpace(text, 0);
  if (text[i] != '{') return Fail(notA("an object"));
  std::vector<std::pair<std::string, std::string_view>> out;
  i = skipSpace(text, i + 1);
  if (text[i] == '}') return out;
  for (;;) {
    size_t keyEnd = skipString(text, i);
    std::string key = json::parse(text.substr(i, keyEnd - i)).get<std::string>();
    i = skipSpace(text, keyEnd);
    i = skipSpace(text, i + 1);  // ':'
    size_t end = skipValue(text, i);
    out.emplace_back(std::move(key), text.substr(i, end - i));
    i = skipSpace(text, end);
    if (text[i] == '}') return out;
    i = skipSpace(text, i + 1);  // ','
  }
}

Result<std::vector<std::string_view>> SplitJSONArray(std::string_view text) {
  if (auto deep = CheckJSONDepth(text); !deep) return Fail(deep.error());
  if (!json::accept(text.begin(), text.end())) return Fail(notA("valid JSON"));
  size_t i = skipSpace(text, 0);
  if (text[i] != '[') return Fail(notA("an array"));
  std::vector<std::string_view> out;
  i = skipSpace(text, i + 1);
  if (text[i] == ']') return out;
  for (;;) {
    size_t end = skipValue(text, i);
    out.push_back(text.substr(i, end - i));
    i = skipSpace(text, end);
    if (text[i] == ']') return out;
    i = skipSpace(text, i + 1);
  }
}

}  // namespace orvex
