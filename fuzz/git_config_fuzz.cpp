// The git configuration reader on arbitrary bytes: it must never crash; every name it returns
// ends in a key git accepts (an ASCII letter, then letters, digits and "-", in lower case); and
// what it returns, written back out in git's syntax, reads back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "agent/tool/exec/git_guard.h"

namespace {

using orvex::tool::exec::detail::GitConfigEntry;
using orvex::tool::exec::detail::ParseGitConfig;

bool sectionChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.'; }

bool validKey(std::string_view key) {
  if (key.empty() || key[0] < 'a' || key[0] > 'z') return false;
  for (char c : key) {
    if (!sectionChar(c) || c == '.') return false;
  }
  return true;
}

// "[section.sub]" when the whole prefix allows it, else "[section "sub"]" split at the first dot
// (git reads "[ "sub"]" as an empty section with a subsection).
std::string header(std::string_view prefix) {
  bool dotted = true;
  for (char c : prefix) dotted = dotted && sectionChar(c);
  if (dotted) return "[" + std::string(prefix) + "]\n";
  size_t dot = prefix.find('.');
  std::string h = "[" + std::string(prefix.substr(0, dot)) + " \"";
  for (char c : prefix.substr(dot + 1)) {
    if (c == '"' || c == '\\') h += '\\';
    h += c;
  }
  return h + "\"]\n";
}

std::string quoted(std::string_view value) {
  std::string q = "\"";
  for (char c : value) {
    switch (c) {
      case '\n':
        q += "\\n";
        break;
      case '\t':
        q += "\\t";
        break;
      case '\b':
        q += "\\b";
        break;
      case '"':
        q += "\\\"";
        break;
      case '\\':
        q += "\\\\";
        break;
      default:
        q += c;
    }
  }
  return q + "\"";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto entries = ParseGitConfig(text);
  if (!entries) return 0;

  std::string out;
  std::string current;
  bool inSection = false;
  for (const GitConfigEntry& e : *entries) {
    size_t dot = e.Name.rfind('.');
    std::string_view key =
        dot == std::string::npos ? std::string_view(e.Name) : std::string_view(e.Name).substr(dot + 1);
    if (!validKey(key)) std::abort();
    if (dot != std::string::npos) {
      std::string prefix = e.Name.substr(0, dot);
      if (!inSection || prefix != current) {
        out += header(prefix);
        current = prefix;
        inSection = true;
      }
    } else if (inSection) {
      std::abort();  // a name without a section can only come before the first header
    }
    out += std::string(key);
    if (e.Value) out += " = " + quoted(*e.Value);
    out += '\n';
  }

  auto again = ParseGitConfig(out);
  if (!again || again->size() != entries->size()) std::abort();
  for (size_t k = 0; k < entries->size(); ++k) {
    if ((*again)[k].Name != (*entries)[k].Name || (*again)[k].Value != (*entries)[k].Value) std::abort();
  }
  return 0;
}
