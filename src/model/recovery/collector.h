// What the recognisers share: the calls found so far with the spans they occupy, and the
// recognisers' inner forms, which leave building the remaining text to the caller so that trying
// them one after another copies the text once.
// Thread safety: one collector belongs to one recogniser call.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/recovery/recovery.h"

namespace orvex::recovery::detail {

class Collector {
 public:
  // The spans point into text, which must outlive the collector.
  explicit Collector(std::string_view text) : view_(text) {}
  // The spans point into owned, which the collector keeps.
  explicit Collector(std::string owned) : owned_(std::move(owned)) {}

  std::string_view Text() const { return owned_ ? std::string_view(*owned_) : view_; }

  // Spans come in ascending order and do not overlap, except that calls may share one span.
  void Add(std::string name, std::string_view arguments, size_t begin, size_t end);
  size_t Count() const { return calls_.size(); }

  // The calls and the text without their spans, trimmed; when there are none, no calls and
  // unchanged, which may differ from the text the spans point into.
  Recovered Finish(std::string_view unchanged) &&;

 private:
  std::optional<std::string> owned_;
  std::string_view view_;
  std::vector<provider::ToolCall> calls_;
  std::vector<std::pair<size_t, size_t>> spans_;
};

Collector Channel(std::string_view text);
Collector FunctionCall(std::string_view text);
Collector NameLine(std::string_view text, const ToolNames& allowed);
Collector Flexible(std::string_view text);

inline bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace orvex::recovery::detail
