/*
 * Finds white space in UTF-8 text byte by byte, without decoding it. spaceAt knows the characters
 * and their lengths, and spaceBefore, trimSpace and fields are built on it, so they agree on what
 * a blank is. The results are views into the caller's text, which must outlive them.
 */
#include "agent/workmem/space.h"

#include <cstddef>

namespace orvex::workmem::detail {

namespace {

bool asciiSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Bytes of the white-space character that starts at s[i], or 0.
size_t spaceAt(std::string_view s, size_t i) {
  // Past the end this gives 0, which matches no white space, so a character cut short is not taken
  // for one and nothing beyond s is read.
  auto b = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  unsigned c0 = b(0);
  if (asciiSpace(static_cast<unsigned char>(c0))) return 1;
  if (c0 == 0xC2) return (b(1) == 0x85 || b(1) == 0xA0) ? 2 : 0;  // U+0085, U+00A0
  if (c0 == 0xE1) return (b(1) == 0x9A && b(2) == 0x80) ? 3 : 0;  // U+1680
  if (c0 == 0xE3) return (b(1) == 0x80 && b(2) == 0x80) ? 3 : 0;  // U+3000
  if (c0 != 0xE2) return 0;
  unsigned c1 = b(1), c2 = b(2);
  if (c1 == 0x80 && (c2 <= 0x8A || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF) && c2 >= 0x80) return 3;  // U+2000..200A, 2028, 2029, 202F
  if (c1 == 0x81 && c2 == 0x9F) return 3;  // U+205F
  return 0;
}

// Bytes of the white-space character that ends just before s[end], or 0.
size_t spaceBefore(std::string_view s, size_t end) {
  // For text ending in C2 A0, one byte back is A0 and matches nothing; two back gives a length of
  // 2, which reaches end exactly.
  for (size_t n = 1; n <= 3 && n <= end; ++n) {
    if (spaceAt(s, end - n) == n) return n;
  }
  return 0;
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e) {
    size_t n = spaceAt(s, b);
    if (n == 0) break;
    b += n;
  }
  while (e > b) {
    size_t n = spaceBefore(s.substr(0, e), e);
    if (n == 0) break;
    e -= n;
  }
  return s.substr(b, e - b);
}

std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0, start = 0;
  bool inWord = false;
  while (i < s.size()) {
    size_t n = spaceAt(s, i);
    if (n > 0) {
      if (inWord) out.push_back(s.substr(start, i - start));
      inWord = false;
      i += n;
      continue;
    }
    if (!inWord) start = i;
    inWord = true;
    ++i;
  }
  if (inWord) out.push_back(s.substr(start));
  return out;
}

}  // namespace orvex::workmem::detail
