// Structured logging: a fixed message text followed by key=value attributes.
//
//   log::Info("config load failed", {{"error", err}, {"path", path}});
//   -> 2026-12-15T12:00:00.000Z INFO config load failed error="open: no such file" path=/x
//
// Values with spaces, quotes, '=' or control characters are quoted. Never pass a secret.
// The level comes from ORVEX_LOG_LEVEL (debug, info, warn, error; default info).
// Thread safety: all functions may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/error.h"
#include "core/text.h"

namespace orvex::log {

enum class Level { Debug, Info, Warn, Error };

struct Attr {
  Attr(std::string_view k, std::string_view v) : key(k), value(v) {}
  Attr(std::string_view k, const char* v) : key(k), value(v ? v : "") {}
  Attr(std::string_view k, const std::string& v) : key(k), value(v) {}
  Attr(std::string_view k, const orvex::Error& e) : key(k), value(e ? e.Text() : "<nil>") {}
  Attr(std::string_view k, bool v) : key(k), value(v ? "true" : "false") {}
  template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
  Attr(std::string_view k, T v) : key(k), value(std::to_string(v)) {}
  Attr(std::string_view k, double v);
  template <class R, class P>
  Attr(std::string_view k, std::chrono::duration<R, P> d) : Attr(k, FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(d))) {}

  std::string key;
  std::string value;

 private:
};

void Write(Level level, std::string_view message, std::initializer_list<Attr> attrs);
inline void Debug(std::string_view m, std::initializer_list<Attr> a = {}) { Write(Level::Debug, m, a); }
inline void Info(std::string_view m, std::initializer_list<Attr> a = {}) { Write(Level::Info, m, a); }
inline void Warn(std::string_view m, std::initializer_list<Attr> a = {}) { Write(Level::Warn, m, a); }
inline void Error(std::string_view m, std::initializer_list<Attr> a = {}) { Write(Level::Error, m, a); }

void SetLevel(Level level);
bool Enabled(Level level);

// "message key=value ..." without time and level.
std::string FormatLine(std::string_view message, std::initializer_list<Attr> attrs);

// While alive, every line written (at any level) is also kept for inspection by tests.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  std::vector<std::string> Lines() const;
  std::string All() const;
};

}  // namespace orvex::log
