#include <array>

#include "core/json.h"
#include "model/recovery/collector.h"
#include "model/recovery/pair_matcher.h"
#include "model/recovery/recovery.h"

namespace orvex::recovery::detail {

namespace {

// Some models leave this word around their calls; it is noise wherever it stands.
constexpr std::string_view kNoise = "CallCheck";

constexpr std::array<std::string_view, 4> kNameKeys = {"\"name\"", "\"func_name\"", "\"tool\"", "\"function\""};

// One object of free-form keys: its tool name and its raw arguments.
struct flexibleToolCall {
  std::string Name;
  std::string FuncName;
  std::string Tool;
  std::string Function;
  std::optional<std::string_view> Arguments;
  std::optional<std::string_view> Params;
  std::optional<std::string_view> Input;
  std::optional<std::string_view> Parameters;

  std::string toolName() const {
    for (const std::string* s : {&Name, &FuncName, &Tool, &Function}) {
      if (!s->empty()) return *s;
    }
    return {};
  }

  std::string_view toolArgs() const {
    for (const auto* v : {&Arguments, &Params, &Input, &Parameters}) {
      if (*v && **v != "null") return **v;
    }
    return "{}";
  }
};

// Decodes an object as a whole: a name key holding anything but a text (or null, which leaves
// it as it was) makes the object unusable. Later duplicates of a key win.
std::optional<flexibleToolCall> decodeObject(std::string_view text) {
  auto members = SplitJSONObject(text);
  if (!members) return std::nullopt;
  flexibleToolCall out;
  for (const auto& [key, raw] : *members) {
    std::string* name = key == "name"        ? &out.Name
                        : key == "func_name" ? &out.FuncName
                        : key == "tool"      ? &out.Tool
                        : key == "function"  ? &out.Function
                                             : nullptr;
    if (name) {
      if (raw == "null") continue;
      if (raw.empty() || raw.front() != '"') return std::nullopt;
      auto value = ParseJSON(raw);
      if (!value || !value->is_string()) return std::nullopt;
      *name = value->get<std::string>();
      continue;
    }
    auto* args = key == "arguments"    ? &out.Arguments
                 : key == "params"     ? &out.Params
                 : key == "input"      ? &out.Input
                 : key == "parameters" ? &out.Parameters
                                       : nullptr;
    if (args) *args = raw;
  }
  return out;
}

size_t skipBlanks(std::string_view text, size_t i) {
  while (i < text.size() && IsBlank(text[i])) ++i;
  return i;
}

// Decodes text[begin, end), a bracketed span, as a list of objects (null elements allowed).
// Element by element, so that a list that fails to decode stops costing at the first bad element.
std::optional<std::vector<flexibleToolCall>> decodeArray(std::string_view text, size_t begin, size_t end,
                                                         PairMatcher& braces) {
  std::vector<flexibleToolCall> out;
  size_t last = end - 1;  // the closing bracket
  size_t i = skipBlanks(text, begin + 1);
  if (i == last) return out;
  for (;;) {
    if (text.substr(i, 4) == "null") {
      out.emplace_back();
      i += 4;
    } else if (text[i] == '{') {
      std::optional<size_t> close = braces.Match(i);
      if (!close || *close > last) return std::nullopt;
      auto element = decodeObject(text.substr(i, *close - i));
      if (!element) return std::nullopt;
      out.push_back(std::move(*element));
      i = *close;
    } else {
      return std::nullopt;
    }
    i = skipBlanks(text, i);
    if (i == last) return out;
    if (text[i] != ',') return std::nullopt;
    i = skipBlanks(text, i + 1);
    if (i >= last) return std::nullopt;
  }
}

std::string withoutNoise(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t from = 0;
  for (size_t at = text.find(kNoise); at != std::string_view::npos; at = text.find(kNoise, from)) {
    out.append(text.substr(from, at - from));
    from = at + kNoise.size();
  }
  out.append(text.substr(from));
  return out;
}

// The earliest quoted name key at or behind pos, or npos.
size_t findKey(std::string_view text, size_t pos) {
  for (size_t q = text.find('"', pos); q != std::string_view::npos; q = text.find('"', q + 1)) {
    for (std::string_view key : kNameKeys) {
      if (text.compare(q, key.size(), key) == 0) return q;
    }
  }
  return std::string_view::npos;
}

}  // namespace

Collector Flexible(std::string_view original) {
  // Positions refer to the text without noise; most texts have none and need no copy.
  Collector found = original.find(kNoise) == std::string_view::npos ? Collector(original)
                                                                     : Collector(withoutNoise(original));
  std::string_view text = found.Text();
  PairMatcher braces(text, '{', '}');
  PairMatcher brackets(text, '[', ']');
  size_t pos = 0;
  size_t key = std::string_view::npos;
  for (;;) {
    // The same key is found again when an object before it was taken; no need to search twice.
    if (key == std::string_view::npos || key < pos) key = findKey(text, pos);
    if (key == std::string_view::npos) break;
    size_t open = std::string_view::npos;
    size_t bracket = std::string_view::npos;
    for (size_t j = key; j > pos;) {
      char c = text[--j];
      if (c == '{' && open == std::string_view::npos) open = j;
      if (c == '[') {
        bracket = j;
        break;
      }
    }
    if (bracket != std::string_view::npos) {
      std::optional<size_t> end = brackets.Match(bracket);
      if (end) {
        if (auto list = decodeArray(text, bracket, *end, braces)) {
          size_t before = found.Count();
          for (const flexibleToolCall& call : *list) {
            std::string name = call.toolName();
            if (!name.empty()) found.Add(std::move(name), call.toolArgs(), bracket, *end);
          }
          if (found.Count() > before) {
            pos = *end;
            continue;
          }
        }
      }
    }
    if (open == std::string_view::npos) {
      pos = key + 1;
      continue;
    }
    std::optional<size_t> end = braces.Match(open);
    if (!end) {
      pos = key + 1;
      continue;
    }
    auto call = decodeObject(text.substr(open, *end - open));
    std::string name = call ? call->toolName() : std::string();
    if (!name.empty()) found.Add(std::move(name), call->toolArgs(), open, *end);
    pos = *end;
  }
  return found;
}

}  // namespace orvex::recovery::detail
