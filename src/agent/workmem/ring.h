// A small ordered set of recent texts, oldest first, holding at most a fixed number of items.
//
// Thread safety: a plain value with no lock.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace orvex::workmem {

class Ring {
 public:
  explicit Ring(size_t max) : max_(max) {}

  // Moves an equal item to the end, or appends s and drops the oldest items beyond capacity.
  void Push(std::string s);
  const std::vector<std::string>& Items() const { return items_; }
  size_t Len() const { return items_.size(); }
  size_t Max() const { return max_; }
  // Replaces the items with the last Max() items of list, as they are (no de-duplication).
  void Load(const std::vector<std::string>& list);
  // Keeps only the last n items.
  void Trim(size_t n);

 private:
  size_t max_;
  std::vector<std::string> items_;
};

}  // namespace orvex::workmem
