// Arbitrary text and tool names through every recogniser and through Recover. Input: the tool
// names, comma-separated, up to the first line break; the text is the rest. Besides not crashing:
// ids and arguments must be well-formed, text without calls must come back unchanged, Recover
// must answer as the first recogniser that found something, and the brace table must agree with
// the plain scan.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/text.h"
#include "model/model.h"
#include "model/recovery/pair_matcher.h"
#include "model/recovery/recovery.h"

namespace rec = orvex::recovery;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

void checkResult(const rec::Recovered& r, std::string_view text, bool objectArgs) {
  if (r.Calls.empty()) {
    check(r.Text == text);
    return;
  }
  check(orvex::TrimSpace(r.Text) == r.Text);
  check(r.Text.size() < text.size());
  for (size_t i = 0; i < r.Calls.size(); ++i) {
    const auto& c = r.Calls[i];
    check(!c.Name.empty());
    check(c.ID == "recovered_" + c.Name + "_" + std::to_string(i));
    check(orvex::ValidJSON(c.Arguments));
    if (objectArgs) check(c.Arguments.front() == '{' && c.Arguments.back() == '}');
  }
}

void checkMatcher(std::string_view text, char open, char close) {
  rec::detail::PairMatcher table(text, open, close, 0);
  size_t step = text.size() / 16 + 1;
  for (size_t s = 0; s < text.size(); s += step) {
    size_t at = text.find(open, s);
    if (at == std::string_view::npos) break;
    check(table.Match(at) == rec::detail::ScanMatch(text, at, open, close));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  rec::ToolNames names;
  std::string_view text = input;
  if (size_t nl = input.find('\n'); nl != std::string_view::npos) {
    std::string_view list = input.substr(0, nl);
    text = input.substr(nl + 1);
    while (!list.empty()) {
      size_t comma = list.find(',');
      std::string_view name = list.substr(0, comma);
      if (!name.empty()) names.emplace(name);
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    }
  }

  rec::Recovered channel = rec::ChannelToolCalls(text);
  checkResult(channel, text, true);
  for (const auto& c : channel.Calls) check(orvex::ValidUTF8(c.Name));

  rec::Recovered call = rec::FunctionCallToolCalls(text);
  checkResult(call, text, true);
  for (const auto& c : call.Calls) {
    for (char ch : c.Name) check(isNameChar(ch));
  }

  rec::Recovered line = rec::NameLineToolCalls(text, names);
  checkResult(line, text, true);
  for (const auto& c : line.Calls) check(names.contains(c.Name));

  rec::Recovered flexible = rec::FlexibleToolCalls(text);
  checkResult(flexible, text, false);
  for (const auto& c : flexible.Calls) check(orvex::ValidUTF8(c.Name));

  const rec::Recovered& first = !channel.Calls.empty() ? channel
                                : !call.Calls.empty()  ? call
                                : !line.Calls.empty()  ? line
                                                       : flexible;
  check(orvex::model::FallbackModel("fuzz").Recover(text, names) == first);

  checkMatcher(text, '{', '}');
  checkMatcher(text, '[', ']');
  return 0;
}
