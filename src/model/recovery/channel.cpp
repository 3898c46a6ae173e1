/*
 * Finds tool calls written as a channel marker, a tool name, a message marker and a JSON object.
 * Channel walks the text once from left to right, using ForwardFinder for the message marker and
 * PairMatcher for the object's end. A call is recorded only when its object is valid JSON, and its
 * span runs from the channel marker to the closing brace.
 */
#include "core/json.h"
#include "core/text.h"
#include "model/recovery/collector.h"
#include "model/recovery/pair_matcher.h"
#include "model/recovery/recovery.h"

namespace orvex::recovery::detail {

namespace {

constexpr std::string_view kChannelMarker = "<|channel|>commentary to=";
constexpr std::string_view kMessageMarker = "<|message|>";

// "<" ends a name so that a message marker may follow it without a blank.
bool endsName(char c) { return c == ' ' || c == '<' || c == '\n' || c == '\r'; }

// Finds a needle from positions that only grow, remembering the last answer so that many
// markers without a message part cost one pass instead of one pass each.
class ForwardFinder {
 public:
  ForwardFinder(std::string_view text, std::string_view needle) : text_(text), needle_(needle) {}

  size_t From(size_t pos) {
    // If a search from 10 found 50, positions 10 to 50 reuse that answer and 51 searches again. A
    // remembered npos holds for later positions too.
    if (!valid_ || pos < from_ || (found_ != std::string_view::npos && pos > found_)) {
      found_ = text_.find(needle_, pos);
      from_ = pos;
      valid_ = true;
    }
    return found_;
  }

 private:
  std::string_view text_;
  std::string_view needle_;
  bool valid_ = false;
  size_t from_ = 0;
  size_t found_ = std::string_view::npos;
};

}  // namespace

Collector Channel(std::string_view text) {
  if (text.find(kChannelMarker) == std::string_view::npos) return Collector(text);
  Collector found(text);
  // One matcher serves the whole text, so its scan budget covers all objects together.
  PairMatcher braces(text, '{', '}');
  ForwardFinder messages(text, kMessageMarker);
  size_t pos = 0;
  for (;;) {
    size_t marker = text.find(kChannelMarker, pos);
    if (marker == std::string_view::npos) break;
    size_t nameStart = marker + kChannelMarker.size();
    size_t nameEnd = nameStart;
    while (nameEnd < text.size() && !endsName(text[nameEnd])) ++nameEnd;
    std::string_view name = text.substr(nameStart, nameEnd - nameStart);
    // A name that is not text can name no tool.
    if (name.empty() || !ValidUTF8(name)) {
      pos = nameEnd;
      continue;
    }
    size_t message = messages.From(nameEnd);
    if (message == std::string_view::npos) {
      pos = nameEnd;
      continue;
    }
    size_t afterMessage = message + kMessageMarker.size();
    size_t open = afterMessage;
    while (open < text.size() && text[open] == ' ') ++open;
    if (open >= text.size() || text[open] != '{') {
      pos = afterMessage;
      continue;
    }
    std::optional<size_t> end = braces.Match(open);
    if (!end) {
      pos = afterMessage;
      continue;
    }
    std::string_view object = text.substr(open, *end - open);
    if (ValidJSON(object)) found.Add(std::string(name), object, marker, *end);
    // An object that is not valid JSON is skipped whole too, so markers inside it are not read as
    // calls.
    pos = *end;
  }
  return found;
}

}  // namespace orvex::recovery::detail
