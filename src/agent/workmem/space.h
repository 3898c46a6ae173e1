// White space as people and models write it: the ASCII blanks plus U+0085, U+00A0 and the Unicode
// space separators (a non-breaking space is common in Russian text). Internal to workmem.
#pragma once

#include <string_view>
#include <vector>

namespace orvex::workmem::detail {

std::string_view trimSpace(std::string_view s);
// The words of s: the non-empty pieces between runs of white space.
std::vector<std::string_view> fields(std::string_view s);

}  // namespace orvex::workmem::detail
