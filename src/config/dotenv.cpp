#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "config/config.h"
#include "core/log.h"
#include "core/text.h"

namespace orvex::config {

namespace {

constexpr size_t kMaxLine = 64 * 1024;

}  // namespace

void loadDotenv(const std::string& path, const std::set<std::string>& wanted) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return;
  // Editors on some systems start the file with a byte-order mark; it is not part of a name.
  if (std::fgetc(f) != 0xEF || std::fgetc(f) != 0xBB || std::fgetc(f) != 0xBF) std::rewind(f);
  std::string line;
  int lineNo = 0;
  bool eof = false;
  while (!eof) {
    line.clear();
    int c = 0;
    while ((c = std::fgetc(f)) != EOF && c != '\n') {
      line.push_back(static_cast<char>(c));
      if (line.size() >= kMaxLine) break;
    }
    eof = c == EOF;
    ++lineNo;
    if (line.size() >= kMaxLine) {
      log::Warn("config: .env line too long, the rest of the file is ignored", {{"path", path}, {"line", lineNo}});
      break;
    }
    std::string_view t = TrimSpace(line);
    if (t.empty() || t.front() == '#') continue;
    size_t eq = t.find('=');
    std::string name(TrimSpace(t.substr(0, eq == std::string_view::npos ? 0 : eq)));
    // Line numbers only: the line itself may hold a key.
    if (eq == std::string_view::npos || name.empty() || name.find('\0') != std::string::npos) {
      log::Warn("config: .env line skipped, expected NAME=VALUE", {{"path", path}, {"line", lineNo}});
      continue;
    }
    // A file that came with a project must not reach anything but the keys: LD_PRELOAD or a
    // search program's configuration would run code in every program we start.
    if (wanted.count(name) == 0) {
      log::Warn("config: .env line ignored, the configuration does not use this variable", {{"path", path}, {"line", lineNo}});
      continue;
    }
    std::string value(TrimSpace(t.substr(eq + 1)));
    if (value.find('\0') != std::string::npos) {
      log::Warn("config: .env line skipped, the value holds a NUL byte", {{"path", path}, {"line", lineNo}});
      continue;
    }
    const char* cur = std::getenv(name.c_str());
    if (cur != nullptr && *cur != '\0') continue;
    if (::setenv(name.c_str(), value.c_str(), 1) != 0) {
      log::Warn("config: .env variable not set", {{"path", path}, {"line", lineNo}});
    }
  }
  std::fclose(f);
}

}  // namespace orvex::config
