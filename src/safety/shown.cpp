/*
 * Rewrites text so that characters a reader could not see, or could mistake for Latin letters,
 * stand out as escapes. The text is first decoded into units, bad bytes included; show then walks
 * them, judging each run of word characters as a whole and other units one by one, and sets a flag
 * for each kind of escape. Both public functions call show and differ only in whether line feeds
 * are kept.
 */
#include "safety/shown.h"

#include <cctype>
#include <cstdint>
#include <vector>

#include <fmt/format.h>

namespace orvex::safety {
namespace {

// bytes points into the decoded text, which must outlive the unit. In an invalid unit cp holds the
// raw byte, and escape prints it in the \x form.
struct Unit {
  uint32_t cp = 0;
  std::string_view bytes;
  bool valid = true;
};

// Decodes UTF-8 strictly: overlong forms, surrogates and values past U+10FFFF are invalid bytes.
std::vector<Unit> decode(std::string_view s) {
  std::vector<Unit> out;
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    // 0xE2 is 1110 0010: shifted right by 4 it gives 14, so three bytes. Continuation bytes (0x80
    // to 0xBF) match no pattern and get 0, which makes them invalid as a first byte.
    size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    uint32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    bool ok = len != 0 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k) {
      auto c = static_cast<unsigned char>(s[i + k]);
      if ((c >> 6) != 2) ok = false;
      cp = (cp << 6) | (c & 0x3F);
    }
    if (ok) {
      // Indexed by length, this is the smallest value that needs so many bytes: C0 AF decodes to
      // 0x2F, below 0x80, and is refused as overlong.
      static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
      ok = cp >= kMin[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (!ok) {
      // Only one byte is given up, so a good character after a broken sequence survives: E2 41
      // becomes an invalid E2 and then 'A'.
      out.push_back({b, s.substr(i, 1), false});
      ++i;
      continue;
    }
    out.push_back({cp, s.substr(i, len), true});
    i += len;
  }
  return out;
}

bool inRange(uint32_t cp, uint32_t lo, uint32_t hi) { return cp >= lo && cp <= hi; }

// Characters that draw nothing, move the text around, or pass for an ordinary blank.
bool invisible(uint32_t cp) {
  return cp < 0x20 || cp == 0x7F || inRange(cp, 0x80, 0x9F) || cp == 0xA0 || cp == 0xAD || cp == 0x34F || cp == 0x61C ||
         cp == 0x115F || cp == 0x1160 || cp == 0x1680 || inRange(cp, 0x17B4, 0x17B5) || inRange(cp, 0x180B, 0x180F) ||
         inRange(cp, 0x2000, 0x200F) || inRange(cp, 0x2028, 0x202F) || inRange(cp, 0x205F, 0x206F) || cp == 0x3000 ||
         cp == 0x3164 || inRange(cp, 0xFE00, 0xFE0F) || cp == 0xFEFF || cp == 0xFFA0 || inRange(cp, 0xFFF0, 0xFFFB) ||
         inRange(cp, 0xFDD0, 0xFDEF) || (cp & 0xFFFE) == 0xFFFE || inRange(cp, 0x1BCA0, 0x1BCA3) ||
         inRange(cp, 0x1D173, 0x1D17A) || inRange(cp, 0xE0000, 0xE0FFF);
}

// Letters that pass for Latin ones only next to Latin letters (Russian names stay readable).
bool mixedLookAlike(uint32_t cp) {
  return inRange(cp, 0x0370, 0x03FF) || inRange(cp, 0x0400, 0x052F) || inRange(cp, 0x0530, 0x058F) ||
         inRange(cp, 0x13A0, 0x13FF) || inRange(cp, 0x0250, 0x02AF) || inRange(cp, 0x1D00, 0x1DBF);
}

// Latin letters in other clothes: never what a path or command means.
bool alwaysLookAlike(uint32_t cp) {
  return inRange(cp, 0xFF01, 0xFF5E) || inRange(cp, 0x1D400, 0x1D7FF) || inRange(cp, 0x2100, 0x214F) ||
         inRange(cp, 0x2460, 0x24FF) || inRange(cp, 0x1F100, 0x1F1FF);
}

bool asciiLetter(uint32_t cp) { return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z'); }

bool wordChar(const Unit& u) {
  if (!u.valid) return false;
  if (u.cp < 0x80) return std::isalnum(static_cast<int>(u.cp)) != 0;
  // Accepting every visible non-ASCII character lets show look for look-alikes inside words only.
  return !invisible(u.cp);
}

void escape(std::string& out, const Unit& u) {
  if (!u.valid) {
    fmt::format_to(std::back_inserter(out), "\\x{:02X}", u.cp);
    return;
  }
  switch (u.cp) {
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default:
      fmt::format_to(std::back_inserter(out), "\\u{{{:04X}}}", u.cp);
  }
}

Shown show(std::string_view text, bool keepLineFeeds) {
  Shown r;
  r.Text.reserve(text.size());
  std::vector<Unit> units = decode(text);
  size_t i = 0;
  while (i < units.size()) {
    if (!wordChar(units[i])) {
      const Unit& u = units[i++];
      // Tested before invisible(), which also covers '\n' as a value below 0x20.
      if (u.valid && u.cp == '\n' && keepLineFeeds) {
        r.Text += '\n';
      } else if (!u.valid || invisible(u.cp)) {
        escape(r.Text, u);
        r.Escaped = true;
      } else {
        r.Text.append(u.bytes);
      }
      continue;
    }
    size_t j = i;
    bool latin = false;
    for (; j < units.size() && wordChar(units[j]); ++j) {
      if (asciiLetter(units[j].cp)) latin = true;
    }
    for (; i < j; ++i) {
      const Unit& u = units[i];
      if (alwaysLookAlike(u.cp) || (latin && mixedLookAlike(u.cp))) {
        escape(r.Text, u);
        r.LookAlike = true;
      } else {
        r.Text.append(u.bytes);
      }
    }
  }
  return r;
}

}  // namespace

Shown ShowText(std::string_view text) { return show(text, false); }

Shown ShowLines(std::string_view text) { return show(text, true); }

}  // namespace orvex::safety
