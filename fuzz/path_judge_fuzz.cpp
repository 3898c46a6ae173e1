// The path and text judgements on arbitrary bytes: never a crash; a path judged inside the project
// resolves below it; shown text holds no control, invisible or invalid character.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "safety/place.h"
#include "safety/scope.h"
#include "safety/shown.h"

namespace {

bool printable(std::string_view s, bool lineFeeds) {
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '\n' && lineFeeds) continue;
    if (c < 0x20 || c == 0x7F) return false;
    // U+202A..U+202E, U+2066..U+2069 and U+200B..U+200F start with E2 80 / E2 81.
    if (c == 0xE2 && i + 2 < s.size()) {
      auto b = static_cast<unsigned char>(s[i + 1]), d = static_cast<unsigned char>(s[i + 2]);
      if (b == 0x80 && ((d >= 0x8B && d <= 0x8F) || (d >= 0xAA && d <= 0xAE))) return false;
      if (b == 0x81 && d >= 0xA6 && d <= 0xA9) return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (in.find('\0') != std::string_view::npos) return 0;  // paths never hold NUL by the time they are judged
  static const std::string project = orvex::safety::ResolvePath("/tmp");
  orvex::safety::Place p = orvex::safety::Locate(in, "/tmp/a/b", project);
  if (p.Inside && !orvex::safety::Within(p.Resolved, project)) std::abort();
  if (p.Path.empty() || p.Path[0] != '/') std::abort();

  orvex::safety::Shown once = orvex::safety::ShowText(in);
  if (!printable(once.Text, false)) std::abort();
  if (!printable(orvex::safety::ShowLines(in).Text, true)) std::abort();
  (void)orvex::safety::HostsIn(in);
  return 0;
}
