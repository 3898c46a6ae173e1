/*
 * Checks, repairs, cuts, trims, splits and formats text, holding no state between calls.
 * UTF8SequenceLength is the base: validation, repair, the Unicode white-space functions and Quote
 * step through a string by its result, and each decides for itself what a 0 (ill-formed byte)
 * means. CutBytesAtRune and Truncate look only at continuation bits. Functions that return
 * string_view point into the caller's buffer, so that buffer must outlive the result; those that
 * return std::string build a new one.
 */
#include "core/text.h"

#include <cstdint>

#include <fmt/format.h>

namespace orvex {

// Reads s[i] before any bounds check, so i must be below s.size(). Later bytes are bounds-checked,
// so a sequence cut off by the end of s gives 0, as do stray continuation bytes and the lead bytes
// C0, C1 and F5 to FF.
size_t UTF8SequenceLength(std::string_view s, size_t i) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size();
  unsigned char c = p[i];
  if (c < 0x80) return 1;
  // Short-circuits on the length, so p is never read past the end of s.
  auto cont = [&](size_t k) { return i + k < n && (p[i + k] & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (i + 1 >= n) return 0;
    unsigned char c1 = p[i + 1];
    if (c == 0xE0 && c1 < 0xA0) return 0;  // overlong
    if (c == 0xED && c1 > 0x9F) return 0;  // surrogates
    return cont(1) && cont(2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (i + 1 >= n) return 0;
    unsigned char c1 = p[i + 1];
    if (c == 0xF0 && c1 < 0x90) return 0;  // overlong
    if (c == 0xF4 && c1 > 0x8F) return 0;  // above U+10FFFF
    return cont(1) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

bool ValidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    // Fast path over ASCII, eight bytes at a time.
    while (i + 8 <= s.size()) {
      // The mask tests the top bit of eight bytes at once; any set bit means a non-ASCII byte in
      // this word. memcpy keeps the load valid at any alignment. After one character is decoded
      // below, the fast path is tried again.
      uint64_t w;
      __builtin_memcpy(&w, s.data() + i, 8);
      if (w & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= s.size()) break;
    size_t len = UTF8SequenceLength(s, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string SanitizeUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t len = UTF8SequenceLength(s, i);
    if (len > 0) {
      out.append(s.data() + i, len);
      i += len;
      continue;
    }
    out += "\xEF\xBF\xBD";  // one replacement per bad byte, as decoders of the wire formats do
    ++i;
  }
  return out;
}

std::string_view CutBytes(std::string_view s, size_t n) { return s.size() <= n ? s : s.substr(0, n); }

std::string_view CutBytesAtRune(std::string_view s, size_t n) {
  if (s.size() <= n) return s;
  // s[end] is readable because s is longer than n here. For "aé" (61 C3 A9) cut at 2, s[2] is a
  // continuation byte, so end drops to 1 and the result is "a".
  size_t end = n;
  // Back up over continuation bytes, at most three.
  for (int k = 0; k < 3 && end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80; ++k) --end;
  return s.substr(0, end);
}

// The suffix is added on top of n, so a shortened result can be up to suffix.size() bytes longer
// than n.
std::string Truncate(std::string_view s, size_t n, std::string_view suffix) {
  if (s.size() <= n) return std::string(s);
  std::string out(CutBytesAtRune(s, n));
  out += suffix;
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  size_t b = 0, e = s.size();
  while (b < e && space(s[b])) ++b;
  while (e > b && space(s[e - 1])) --e;
  return s.substr(b, e - b);
}

size_t UnicodeSpaceAt(std::string_view s, size_t i) {
  if (i >= s.size()) return 0;
  unsigned char c0 = static_cast<unsigned char>(s[i]);
  if (c0 == ' ' || (c0 >= '\t' && c0 <= '\r')) return 1;
  // The non-ASCII blanks in the table run from U+0085 (C2 85) to U+3000 (E3 80 80), so other lead
  // bytes are turned away before decoding. A continuation byte also gives 0 here.
  if (c0 < 0xC2 || c0 > 0xE3) return 0;
  size_t n = UTF8SequenceLength(s, i);
  if (n < 2) return 0;
  // Rebuilds the code point from its payload bits: C2 A0 gives 2 << 6 | 0x20 = 0xA0, the
  // non-breaking space.
  char32_t c = n == 2 ? char32_t(c0 & 0x1F) << 6 | (static_cast<unsigned char>(s[i + 1]) & 0x3F)
                      : char32_t(c0 & 0x0F) << 12 | char32_t(static_cast<unsigned char>(s[i + 1]) & 0x3F) << 6 |
                            (static_cast<unsigned char>(s[i + 2]) & 0x3F);
  switch (c) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return n;
    default:
      return c >= 0x2000 && c <= 0x200A ? n : 0;
  }
}

std::string_view TrimUnicodeSpace(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e) {
    size_t n = UnicodeSpaceAt(s, b);
    if (n == 0) break;
    b += n;
  }
  // White space characters are at most three bytes long.
  while (e > b) {
    size_t n = 0;
    for (size_t k = 1; k <= 3 && k <= e - b; ++k) {
      // Going backwards, the start of the last character is unknown, so each length is tried and
      // must match exactly. For a trailing C2 A0, k = 1 lands on A0 and fails, and k = 2 succeeds.
      // Cutting at e keeps bytes already trimmed out of the decoding.
      if (UnicodeSpaceAt(s.substr(0, e), e - k) == k) {
        n = k;
        break;
      }
    }
    if (n == 0) break;
    e -= n;
  }
  return s.substr(b, e - b);
}

std::vector<std::string_view> UnicodeFields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0, start = 0;
  bool inWord = false;
  while (i < s.size()) {
    size_t n = UnicodeSpaceAt(s, i);
    if (n > 0) {
      if (inWord) out.push_back(s.substr(start, i - start));
      inWord = false;
      i += n;
      continue;
    }
    if (!inWord) start = i;
    inWord = true;
    // Moving one byte at a time is enough inside a word: the continuation bytes of a letter are
    // never taken for white space.
    ++i;
  }
  if (inWord) out.push_back(s.substr(start));
  return out;
}

namespace {

// v / unit with up to `digits` decimals, trailing zeros dropped: 1500000 / 1000000 -> "1.5".
std::string decimal(uint64_t v, uint64_t unit, int digits) {
  // unit must be 10 to the power of digits, or the padding below misplaces the fraction. 1050000 /
  // 1000000 with 6 digits has the remainder 50000, padded to "050000" and trimmed to "05", giving
  // "1.05". The trimming loop ends because a zero remainder has already returned.
  std::string out = std::to_string(v / unit);
  uint64_t frac = v % unit;
  if (frac == 0) return out;
  std::string f = std::to_string(frac);
  f.insert(0, static_cast<size_t>(digits) - f.size(), '0');
  while (f.back() == '0') f.pop_back();
  return out + "." + f;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t count = d.count();
  if (count == 0) return "0s";
  std::string sign = count < 0 ? "-" : "";
  // Negating in unsigned arithmetic also handles the smallest int64 value, whose positive
  // counterpart does not fit in int64.
  uint64_t ns = count < 0 ? uint64_t(0) - static_cast<uint64_t>(count) : static_cast<uint64_t>(count);
  if (ns < 1000) return sign + std::to_string(ns) + "ns";
  if (ns < 1000000) return sign + decimal(ns, 1000, 3) + "µs";
  if (ns < 1000000000) return sign + decimal(ns, 1000000, 6) + "ms";
  uint64_t h = ns / 3600000000000, m = ns / 60000000000 % 60;
  std::string out = sign;
  if (h > 0) out += std::to_string(h) + "h";
  // Minutes are printed after hours even when zero, so 3600.25 s becomes "1h0m0.25s" while 150 s
  // is "2m30s".
  if (h > 0 || m > 0) out += std::to_string(m) + "m";
  return out + decimal(ns % 60000000000, 1000000000, 9) + "s";
}

// substr clamps to the length of s, so a prefix longer than s simply compares unequal; an empty
// prefix matches.
bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      size_t n = UTF8SequenceLength(s, i);
      if (n > 0) {
        out.append(s.substr(i, n));
        i += n;
      } else {
        // Only the bad byte is escaped and skipped, so decoding resumes at the very next byte.
        out += fmt::format("\\x{:02x}", c);
        ++i;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
  return out;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

std::string PercentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    // Works on bytes, not characters: a space becomes %20 and "é" becomes %C3%A9. The explicit
    // ranges keep the result independent of the C locale.
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace orvex
