// Text as a confirmation shows it: nothing in it can hide, reorder or fake what the user reads.
// Line breaks, other control characters, bidirectional overrides, zero-width and other invisible
// characters, and invalid UTF-8 appear as visible escapes ("\n", "\u{202E}", "\xFF"); letters of
// another alphabet that look like Latin ones, inside a word that also has Latin letters, appear
// as "\u{...}" too.
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace orvex::safety {

struct Shown {
  std::string Text;
  bool Escaped = false;    // an invisible, control or invalid character was escaped
  bool LookAlike = false;  // a look-alike letter was escaped
};

// One line: every line break is escaped too.
Shown ShowText(std::string_view text);

// Several lines: line feeds stay, everything else as ShowText.
Shown ShowLines(std::string_view text);

}  // namespace orvex::safety
