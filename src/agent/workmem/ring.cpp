/*
 * Keeps recent texts in a vector whose front is the oldest, so every cut to size is made at the
 * front.
 */
#include "agent/workmem/ring.h"

#include <algorithm>

namespace orvex::workmem {

void Ring::Push(std::string s) {
  auto it = std::find(items_.begin(), items_.end(), s);
  if (it != items_.end()) items_.erase(it);
  items_.push_back(std::move(s));
  Trim(max_);
}

void Ring::Load(const std::vector<std::string>& list) {
  // 12 texts with room for 10 give from = 2.
  size_t from = list.size() > max_ ? list.size() - max_ : 0;
  items_.assign(list.begin() + static_cast<ptrdiff_t>(from), list.end());
}

void Ring::Trim(size_t n) {
  if (items_.size() > n) items_.erase(items_.begin(), items_.end() - static_cast<ptrdiff_t>(n));
}

}  // namespace orvex::workmem
