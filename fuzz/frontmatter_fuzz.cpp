// Arbitrary bytes as a skill file. Besides not crashing: a successful split must put the text back
// together (with "\r\n" read as "\n"), a parsed skill holds only trimmed, valid UTF-8 fields,
// and Windows line endings parse like "\n" ones.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agent/prompt/skill.h"
#include "core/text.h"

using orvex::prompt::ParseEmbed;
using orvex::prompt::SplitFrontMatter;

namespace {

void fail(int line) {
  std::fprintf(stderr, "frontmatter_fuzz: check at line %d failed\n", line);
  std::abort();
}
#define check(ok) ((ok) ? (void)0 : fail(__LINE__))

std::string withoutCRLF(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    out += s[i];
  }
  return out;
}

bool trimmed(std::string_view s) { return orvex::TrimSpace(s).size() == s.size(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto split = SplitFrontMatter(text);
  if (split) {
    check(split->FrontMatter.find("\n---") == std::string::npos);
    std::string normal = withoutCRLF(text);
    std::string tail = split->FrontMatter + "\n---" + split->Body;
    if (orvex::StartsWith(normal, "---\n") || orvex::StartsWith(normal, "---\r")) {
      check(normal == normal.substr(0, 4) + tail);
    } else {
      check(orvex::TrimSpace(normal) == "---\n" + tail);
    }
  } else {
    check(orvex::Is(split.error(), orvex::prompt::ErrNoFrontMatter) ||
          orvex::Is(split.error(), orvex::prompt::ErrUnclosedFrontMatter));
  }

  auto skill = ParseEmbed(text);
  // The same text with "\n" and with "\r\n" line endings parses the same.
  std::string lf, crlf;
  for (char c : text) {
    if (c == '\r') continue;
    lf += c;
    crlf += c == '\n' ? "\r\n" : std::string(1, c);
  }
  auto fromLF = ParseEmbed(lf);
  auto fromCRLF = ParseEmbed(crlf);
  check(fromLF.has_value() == fromCRLF.has_value());
  check(!fromLF || *fromLF == *fromCRLF);

  // Repairing bad bytes never touches the ASCII that delimits the front matter.
  check(skill.has_value() == split.has_value());
  if (!skill) return 0;
  for (const std::string* f : {&skill->Name, &skill->Description, &skill->Instructions}) {
    check(orvex::ValidUTF8(*f));
    check(trimmed(*f));
  }
  check(skill->Name.find('\n') == std::string::npos);
  check(skill->Description.find('\n') == std::string::npos);
  return 0;
}
