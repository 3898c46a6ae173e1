/*
 * Gathers the calls a recogniser finds and, in Finish, cuts their spans out of the text. The
 * public functions each run one recogniser, while FirstToolCalls tries them in turn and finishes
 * the first that found a call.
 */
#include "model/recovery/collector.h"

#include <fmt/format.h>

#include "core/text.h"

namespace orvex::recovery {

namespace detail {

void Collector::Add(std::string name, std::string_view arguments, size_t begin, size_t end) {
  // The id is built before name is moved from. The running count keeps ids distinct within one
  // collector: recovered_ls_0, then recovered_ls_1.
  std::string id = fmt::format("recovered_{}_{}", name, calls_.size());
  calls_.push_back({std::move(id), std::move(name), std::string(arguments)});
  // The calls of one array share its span.
  if (spans_.empty() || spans_.back() != std::pair{begin, end}) spans_.emplace_back(begin, end);
}

Recovered Collector::Finish(std::string_view unchanged) && {
  if (calls_.empty()) return {{}, std::string(unchanged)};
  std::string_view text = Text();
  std::string rest;
  size_t from = 0;
  // For "ab{}cd" with span 2 to 4 this leaves "abcd". A repeated or overlapping span would make
  // begin - from wrap around.
  for (auto [begin, end] : spans_) {
    rest.append(text.substr(from, begin - from));
    from = end;
  }
  rest.append(text.substr(from));
  return {std::move(calls_), std::string(TrimSpace(rest))};
}

}  // namespace detail

Recovered ChannelToolCalls(std::string_view text) { return detail::Channel(text).Finish(text); }
Recovered FunctionCallToolCalls(std::string_view text) { return detail::FunctionCall(text).Finish(text); }
Recovered NameLineToolCalls(std::string_view text, const ToolNames& allowed) {
  return detail::NameLine(text, allowed).Finish(text);
}
Recovered FlexibleToolCalls(std::string_view text) { return detail::Flexible(text).Finish(text); }

Recovered FirstToolCalls(std::string_view text, const ToolNames& allowed) {
  if (auto c = detail::Channel(text); c.Count() > 0) return std::move(c).Finish(text);
  if (auto c = detail::FunctionCall(text); c.Count() > 0) return std::move(c).Finish(text);
  if (auto c = detail::NameLine(text, allowed); c.Count() > 0) return std::move(c).Finish(text);
  // No count is needed for the last one: without calls, Finish returns the original text, noise
  // words included.
  return detail::Flexible(text).Finish(text);
}

}  // namespace orvex::recovery
