// Text helpers: UTF-8 checks and repair, byte cuts, trimming.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace orvex {

// True when s is well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool ValidUTF8(std::string_view s);

// s with every ill-formed byte sequence replaced by U+FFFD (one per bad byte).
std::string SanitizeUTF8(std::string_view s);

// Length in bytes of the UTF-8 sequence starting at s[i] when it is well-formed, else 0.
size_t UTF8SequenceLength(std::string_view s, size_t i);

// The first n bytes of s (all of s when shorter). May split a multi-byte character.
std::string_view CutBytes(std::string_view s, size_t n);

// The first n bytes of s moved back to a character boundary, so the result stays valid UTF-8
// when s was.
std::string_view CutBytesAtRune(std::string_view s, size_t n);

// When s is longer than n bytes: its first n bytes (backed up to a character boundary) followed
// by suffix; otherwise s unchanged.
std::string Truncate(std::string_view s, size_t n, std::string_view suffix);

// White space (space, tab, CR, LF, VT, FF) removed at both ends.
std::string_view TrimSpace(std::string_view s);

// The one white-space table for text people and models write: the ASCII blanks above, U+0085,
// U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F and U+3000 (a non-breaking space
// is common in Russian text). UnicodeSpaceAt gives the length in bytes of the white-space
// character starting at s[i], or 0.
size_t UnicodeSpaceAt(std::string_view s, size_t i);
std::string_view TrimUnicodeSpace(std::string_view s);
// The words of s: the non-empty pieces between runs of white space of that table.
std::vector<std::string_view> UnicodeFields(std::string_view s);

// A duration as messages show it: "0s", "250ms", "1.5s", "2m3s", "1h0m0.25s"; below a millisecond
// "µs" and "ns" units; negative durations get a leading "-". Callers round first when they want
// fewer digits.
std::string FormatDuration(std::chrono::nanoseconds d);

bool StartsWith(std::string_view s, std::string_view prefix);

// s in double quotes as messages show identifiers: quotes, backslashes and control characters
// escaped (\n, \r, \t, \xNN), bytes that are not UTF-8 written as \xNN, the rest as it is.
std::string Quote(std::string_view s);

// parts joined with sep between them; empty for no parts.
std::string Join(const std::vector<std::string>& parts, std::string_view sep);

// Every byte but ASCII letters, digits and "-._~" as %XX (upper-case hex), for a URL component.
std::string PercentEncode(std::string_view text);

}  // namespace orvex
