// The MCP client's framing (newline-delimited lines, server-sent events, message decoding, the
// id of oversized answers) and the schema normalisation, fed arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mcp/jsonrpc.h"
#include "mcp/schema.h"

using namespace orvex;
using namespace orvex::mcp;

namespace {

void decode(std::string_view text) {
  (void)DecodeMessages(text, [](Message&& m) {
    if (m.kind == Message::Kind::Response && m.isError && m.errorMessage.size() > (1u << 30)) std::abort();
  });
}

// Feeds data in pieces whose sizes come from the data itself, so splits land everywhere.
template <class Parser>
void feed(Parser& p, std::string_view data) {
  size_t i = 0;
  while (i < data.size()) {
    size_t n = 1 + static_cast<unsigned char>(data[i]) % 17;
    p.Feed(data.substr(i, n));
    i += n;
  }
  p.Finish();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  std::string_view data(reinterpret_cast<const char*>(bytes), size);

  LineSplitter lines(
      256, [](std::string_view l) { decode(l); }, [](const Oversize& o) { (void)GuessAnswerId(o); });
  feed(lines, data);

  SSEParser events(
      256, [](std::string_view d) { decode(d); }, [](const Oversize& o) { (void)GuessAnswerId(o); });
  feed(events, data);

  (void)GuessAnswerId(Oversize{size, std::string(data.substr(0, 256)), std::string(data.substr(size > 256 ? size - 256 : 0))});

  auto parsed = ParseJSON(data);
  if (parsed) {
    auto schema = NormalizeSchema(*parsed);
    if (schema) {
      auto back = ParseJSON(*schema);
      // The result is always an object with a type and properties.
      if (!back || !back->is_object() || !back->contains("type") || !back->contains("properties")) std::abort();
    }
  }
  return 0;
}
