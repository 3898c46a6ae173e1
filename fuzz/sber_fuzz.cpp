// Arbitrary bytes through the GigaChat decoding paths: as a streamed body, as a non-streamed
// answer, as function arguments and as a tool result. Besides not crashing: what the stream
// reported through the callback is exactly the answer it returns, and normalised arguments and
// results are always JSON objects (normalising them again changes nothing for arguments).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/json.h"
#include "provider/sber/convert.h"
#include "provider/sber/stream.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool isObject(const std::string& text) {
  auto j = orvex::ParseJSON(text);
  return j && j->is_object();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  std::string reported;
  auto r = orvex::sber::parseSSEStream(in, [&](const orvex::provider::ChatDelta& d) { reported += d.Content; });
  if (r) {
    check(r->Content == reported);
    check(r->ToolCalls.size() <= 1);
    for (const auto& tc : r->ToolCalls) check(isObject(tc.Arguments));
  }

  if (auto j = orvex::ParseJSON(in)) {
    if (auto resp = orvex::sber::fromAPIResponse(*j)) {
      for (const auto& tc : resp->ToolCalls) check(isObject(tc.Arguments));
    }
  }

  std::string args = orvex::sber::normalizeArgsObject(in);
  check(isObject(args));
  check(orvex::sber::normalizeArgsObject(args) == args);
  check(isObject(orvex::sber::normalizeFunctionResultContent(in)));
  (void)orvex::sber::trimDanglingClosers(in);
  (void)orvex::sber::decodeArgumentsPart(in);
  return 0;
}
