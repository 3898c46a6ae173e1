// Matching braces (or brackets) for many start positions in one text.
//
// The recognisers ask for the matching brace of every candidate they meet; asked one by one with
// a plain scan, unclosed openers make that quadratic (each scan runs to the end of the text).
// PairMatcher gives the same answers as the plain scan and keeps the total cost linear: it scans
// plainly while that stays cheap, and past a budget of work proportional to the text it builds a
// table that answers every later question in constant time.
//
// Thread safety: one matcher belongs to one thread; the text must outlive it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace orvex::recovery::detail {

// The plain scan: text[start] is open. Walks forward tracking JSON strings (a backslash inside
// a string makes the next byte ordinary); open and close outside strings change the depth. The
// position just behind the close that ends depth 1, or nothing when the text ends first.
std::optional<size_t> ScanMatch(std::string_view text, size_t start, char open, char close);

class PairMatcher {
 public:
  // scanBudget: bytes of plain scanning allowed before the table is built; by default a small
  // multiple of the text's length.
  PairMatcher(std::string_view text, char open, char close, std::optional<size_t> scanBudget = std::nullopt);

  // As ScanMatch(text, start, open, close); start must hold open.
  std::optional<size_t> Match(size_t start);

 private:
  void build();

  std::string_view text_;
  char open_;
  char close_;
  size_t budget_;
  bool built_ = false;
  // Positions of the bytes that can change the scan (the pair, quotes, backslashes); the others
  // leave it as it is, so the table needs nodes only here.
  std::vector<uint32_t> marks_;
  // For every (mark, scanner state) node: the first later node whose balance is higher.
  std::vector<uint32_t> up_;
};

}  // namespace orvex::recovery::detail
