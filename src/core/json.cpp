#include "core/json.h"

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

}  // namespace

std::string DumpJSON(const json& j, int indent, char indentChar) { return dump(j, indent, indentChar); }
std::string DumpJSON(const ordered_json& j, int indent, char indentChar) { return dump(j, indent, indentChar); }
std::string DumpJSONHTMLSafe(const json& j, int indent) { return escapeHTML(dump(j, indent, ' ')); }
std::string DumpJSONHTMLSafe(const ordered_json& j, int indent) { return escapeHTML(dump(j, indent, ' ')); }

Result<json> ParseJSON(std::string_view text) {
  json j = json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) {
    // Parse again with exceptions for the position and reason; only on the failure path.
    try {
      json retry = json::parse(text.begin(), text.end());
      (void)retry;
    } catch (const json::exception& e) {
      return Fail(Error::New(e.what()));
    }
    return Fail(Error::New("json: invalid document"));
  }
  return j;
}

Result<ordered_json> ParseOrderedJSON(std::string_view text) {
  ordered_json j = ordered_json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) {
    try {
      ordered_json retry = ordered_json::parse(text.begin(), text.end());
      (void)retry;
    } catch (const json::exception& e) {
      return Fail(Error::New(e.what()));
    }
    return Fail(Error::New("json: invalid document"));
  }
  return j;
}

bool ValidJSON(std::string_view text) { return json::accept(text.begin(), text.end()); }

Result<std::vector<std::pair<std::string, std::string_view>>> SplitJSONObject(std::string_view text) {
  if (!ValidJSON(text)) return Fail(notA("valid JSON"));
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
  if (!ValidJSON(text)) return Fail(notA("valid JSON"));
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
