/*
 * Formats a message and its attributes as one key=value line and sends it to stderr, to an active
 * Capture, or to both. The level is read from the environment on first use unless SetLevel came
 * earlier; the capture buffer is shared by all threads under gCaptureMu.
 */
#include "core/log.h"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "core/text.h"

namespace orvex::log {

namespace {

// Negative means not chosen yet; currentLevel() then fills it in.
std::atomic<int> gLevel{-1};
std::mutex gCaptureMu;
std::vector<std::string>* gCapture = nullptr;

int levelFromEnv() {
  const char* v = std::getenv("ORVEX_LOG_LEVEL");
  std::string_view s = v ? v : "";
  if (s == "debug") return static_cast<int>(Level::Debug);
  if (s == "warn" || s == "warning") return static_cast<int>(Level::Warn);
  if (s == "error") return static_cast<int>(Level::Error);
  // Unset and unknown values end here; the match is case-sensitive, so "DEBUG" also gives Info.
  return static_cast<int>(Level::Info);
}

int currentLevel() {
  int l = gLevel.load(std::memory_order_relaxed);
  if (l < 0) {
    l = levelFromEnv();
    gLevel.store(l, std::memory_order_relaxed);
  }
  return l;
}

spdlog::logger& logger() {
  static auto l = [] {
    auto lg = std::make_shared<spdlog::logger>("orvex", std::make_shared<spdlog::sinks::stderr_sink_mt>());
    lg->set_pattern("%Y-%m-%dT%H:%M:%S.%eZ %^%l%$ %v", spdlog::pattern_time_type::utc);
    // Lets everything through, so that gLevel stays the only filter.
    lg->set_level(spdlog::level::trace);
    return lg;
  }();
  return *l;
}

bool needsQuote(std::string_view v) {
  if (v.empty()) return true;
  // unsigned matters: where char is signed, UTF-8 bytes from 0x80 up would be negative and count
  // as <= ' '.
  for (unsigned char c : v) {
    if (c <= ' ' || c == '"' || c == '=' || c == 0x7f) return true;
  }
  return false;
}

void appendValue(std::string& out, std::string_view v) {
  if (!needsQuote(v)) {
    out += v;
    return;
  }
  out += Quote(v);
}

spdlog::level::level_enum toSpd(Level l) {
  switch (l) {
    case Level::Debug: return spdlog::level::debug;
    case Level::Info: return spdlog::level::info;
    case Level::Warn: return spdlog::level::warn;
    case Level::Error: return spdlog::level::err;
  }
  return spdlog::level::info;
}

}  // namespace

Attr::Attr(std::string_view k, double v) : key(k), value(fmt::format("{}", v)) {}

std::string FormatLine(std::string_view message, std::initializer_list<Attr> attrs) {
  std::string out(message);
  for (const Attr& a : attrs) {
    out += ' ';
    out += a.key;
    out += '=';
    appendValue(out, a.value);
  }
  return out;
}

void Write(Level level, std::string_view message, std::initializer_list<Attr> attrs) {
  bool enabled = Enabled(level);
  bool capturing;
  {
    std::lock_guard lk(gCaptureMu);
    capturing = gCapture != nullptr;
  }
  // A Capture receives lines below the current level too, so a disabled level alone is no reason
  // to stop.
  if (!enabled && !capturing) return;
  std::string line = FormatLine(message, attrs);
  if (capturing) {
    std::lock_guard lk(gCaptureMu);
    // Checked again because the Capture may have been destroyed while the line was formatted
    // without the lock.
    if (gCapture) gCapture->push_back(line);
  }
  // The line is passed as an argument, so braces in it are not read as format fields.
  if (enabled) logger().log(toSpd(level), "{}", line);
}

void SetLevel(Level level) { gLevel.store(static_cast<int>(level), std::memory_order_relaxed); }

bool Enabled(Level level) { return static_cast<int>(level) >= currentLevel(); }

Capture::Capture() {
  std::lock_guard lk(gCaptureMu);
  gCapture = new std::vector<std::string>();
}

Capture::~Capture() {
  std::lock_guard lk(gCaptureMu);
  delete gCapture;
  gCapture = nullptr;
}

std::vector<std::string> Capture::Lines() const {
  std::lock_guard lk(gCaptureMu);
  return gCapture ? *gCapture : std::vector<std::string>{};
}

std::string Capture::All() const {
  std::string out;
  for (const auto& l : Lines()) {
    out += l;
    out += '\n';
  }
  return out;
}

}  // namespace orvex::log
