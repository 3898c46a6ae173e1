// The "search" tool: finds lines matching a pattern by running ripgrep when it is on the search
// path and grep otherwise, and returns them with a count of matches and files, cut to a maximum
// number of matches. Read-only, stateless, safe from any thread (each call runs its own process).
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>

#include "agent/tool/tool.h"

namespace orvex::tool::search {

class Tool : public tool::Tool {
 public:
  std::string Description() const override;
  Result<Output> Execute(const Context& ctx, std::string_view arguments) override;
  std::string FormatCall(std::string_view arguments) const override;
  bool IsReadOnly() const override { return true; }
  std::string Name() const override { return "search"; }
  std::string Parameters() const override;
  Verdict Check(const Context& ctx, std::string_view arguments) const override;
  bool RequiresConfirm() const override { return false; }
};

namespace detail {

// Builds the answer from the program's output as it streams in, so that only the lines that are
// kept are held in memory: a header with the counts over all lines, at most maxResults lines
// counted as matches ("--" group separators are kept but not counted), and a footer when lines
// were dropped. A step of Execute, reachable for its tests.
class MatchFormatter {
 public:
  explicit MatchFormatter(int64_t maxResults) : max_(maxResults) {}
  void Feed(std::string_view chunk);
  std::string Finish();

 private:
  void line(std::string_view l);
  void emit(std::string_view l);

  int64_t max_;
  std::string partial_;
  size_t pendingEmpty_ = 0;  // empty lines held back: trailing ones are dropped
  bool any_ = false;
  int64_t counted_ = 0;
  bool cut_ = false;
  std::string kept_;
  std::unordered_set<std::string> files_;
};

}  // namespace detail

}  // namespace orvex::tool::search
