#include "model/recovery/pair_matcher.h"

#include <algorithm>
#include <limits>

#include "model/recovery/recovery.h"

namespace orvex::recovery::detail {

namespace {

// Scanner states: outside any string, inside a string, inside a string right after a backslash.
enum State : uint32_t { kOut = 0, kIn = 1, kEscape = 2 };

constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();
constexpr size_t kUnlimited = std::numeric_limits<size_t>::max();
constexpr size_t kOverBudget = std::numeric_limits<size_t>::max() - 1;

State step(State s, char c) {
  switch (s) {
    case kOut: return c == '"' ? kIn : kOut;
    case kIn: return c == '\\' ? kEscape : (c == '"' ? kOut : kIn);
    case kEscape: return kIn;
  }
  return kOut;
}

// The scan itself; gives up with kOverBudget after budget bytes, npos when the text ends first.
size_t scan(std::string_view text, size_t start, char open, char close, size_t budget) {
  int64_t depth = 0;
  State s = kOut;
  for (size_t i = start; i < text.size(); ++i) {
    if (i - start >= budget) return kOverBudget;
    char c = text[i];
    if (s == kOut) {
      if (c == open) {
        ++depth;
      } else if (c == close && --depth == 0) {
        return i + 1;
      }
    }
    s = step(s, c);
  }
  return std::string_view::npos;
}

}  // namespace

std::optional<size_t> ScanMatch(std::string_view text, size_t start, char open, char close) {
  size_t end = scan(text, start, open, close, kUnlimited);
  if (end == std::string_view::npos) return std::nullopt;
  return end;
}

PairMatcher::PairMatcher(std::string_view text, char open, char close, std::optional<size_t> scanBudget)
    : text_(text), open_(open), close_(close), budget_(scanBudget.value_or(2 * text.size() + 1024)) {
  // Node indexes are 32-bit; texts too long for them are only ever scanned.
  if (text.size() >= kNone / 4) budget_ = kUnlimited;
}

std::optional<size_t> PairMatcher::Match(size_t start) {
  if (!built_) {
    size_t end = scan(text_, start, open_, close_, budget_);
    if (end == std::string_view::npos) {
      budget_ -= text_.size() - start;
      return std::nullopt;
    }
    if (end != kOverBudget) {
      budget_ -= end - start;
      return end;
    }
    build();
  }
  auto mark = std::lower_bound(marks_.begin(), marks_.end(), static_cast<uint32_t>(start));
  auto rank = static_cast<uint32_t>(mark - marks_.begin());
  uint32_t up = up_[(rank + 1) * 3 + kOut];
  if (up == kNone) return std::nullopt;
  // up is the node behind the closing mark.
  return marks_[up / 3 - 1] + size_t{1};
}

// Every (mark, state) node leads to exactly one next node, so the scans from all starts run along
// a forest of merging paths. Let phi(x) be the sum of the depth changes from node x to the end of
// its path; a scan from an opener at s ends at the first node y behind s with phi(y) == phi(s).
// up_[x] holds the first node behind x with phi greater than phi(x); it follows from the nodes
// behind x in constant time, so one backward pass fills the table.
void PairMatcher::build() {
  marks_.clear();
  for (size_t p = 0; p < text_.size(); ++p) {
    char c = text_[p];
    if (c == open_ || c == close_ || c == '"' || c == '\\') marks_.push_back(static_cast<uint32_t>(p));
  }
  size_t k = marks_.size();
  up_.resize(3 * (k + 1));
  for (uint32_t st = kOut; st <= kEscape; ++st) up_[k * 3 + st] = kNone;
  for (size_t r = k; r-- > 0;) {
    char c = text_[marks_[r]];
    // The byte behind a backslash is taken as it is; when it is no mark the string goes on.
    bool nextIsAdjacent = r + 1 < k && marks_[r + 1] == marks_[r] + 1;
    for (uint32_t st = kOut; st <= kEscape; ++st) {
      auto s = static_cast<State>(st);
      State ns = step(s, c);
      if (ns == kEscape && !nextIsAdjacent) ns = kIn;
      uint32_t z = static_cast<uint32_t>((r + 1) * 3 + ns);
      uint32_t up;
      if (s == kOut && c == close_) {
        up = z;
      } else if (s == kOut && c == open_) {
        up = up_[z] == kNone ? kNone : up_[up_[z]];
      } else {
        up = up_[z];
      }
      up_[r * 3 + st] = up;
    }
  }
  built_ = true;
}

}  // namespace orvex::recovery::detail

namespace orvex::recovery {

std::optional<size_t> findMatchingBrace(std::string_view text, size_t start) {
  return detail::ScanMatch(text, start, '{', '}');
}

std::optional<size_t> findMatchingBracket(std::string_view text, size_t start) {
  return detail::ScanMatch(text, start, '[', ']');
}

}  // namespace orvex::recovery
