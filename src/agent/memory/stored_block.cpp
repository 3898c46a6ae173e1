/*
 * Turns closed blocks into JSON text and back, and estimates tokens from byte lengths. Writing
 * joins the text by hand around the message lists that MarshalMessages has already encoded.
 * Reading splits an object or array into raw member texts and decodes each by its key, so the
 * writer and the reader must agree on key names. The first error ends a read, and the caller gets
 * that error instead of a partly filled block or list.
 */
#include "agent/memory/stored_block.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "core/text.h"

namespace orvex::memory {

namespace {

using provider::Message;

std::string quote(std::string_view s) { return DumpJSON(json(std::string(s))); }

// The keys must match those UnmarshalStoredBlock tests for: it ignores a name it does not know, so
// a key renamed only here would read back as a default value, without an error.
void appendBlock(std::string& out, const StoredBlock& b) {
  out += "{\"ID\":";
  out += std::to_string(b.ID);
  out += ",\"Query\":";
  out += quote(b.Query);
  out += ",\"Summary\":";
  out += quote(b.Summary);
  out += ",\"Messages\":";
  out += provider::MarshalMessages(b.Messages);
  out += ",\"Compact\":";
  out += provider::MarshalMessages(b.Compact);
  out += ",\"Tokens\":";
  out += std::to_string(b.Tokens);
  out += '}';
}

Result<int64_t> readInt(std::string_view key, std::string_view raw) {
  auto v = ParseJSON(raw);
  if (!v) return Fail(v.error());
  if (v->is_null()) return int64_t{0};
  // Tested before is_number_integer, which is also true for unsigned values. A number above the
  // int64 maximum, such as 9223372036854775808, matches this branch but does not return, and ends
  // at the error below.
  if (v->is_number_unsigned()) {
    if (v->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return v->get<int64_t>();
  } else if (v->is_number_integer()) {
    return v->get<int64_t>();
  } else if (v->is_number_float()) {
    double d = v->get<double>();
    // Whole floats count as integers: 1e3 gives 1000, while 1.5 falls through to the error. The
    // 9e18 bound lies below the int64 maximum (about 9.22e18), so the cast cannot overflow.
    if (std::trunc(d) == d && std::fabs(d) < 9e18) return static_cast<int64_t>(d);
  }
  return Fail(Error::Format("field {}: expected an integer", Quote(key)));
}

Result<std::string> readString(std::string_view key, std::string_view raw) {
  auto v = ParseJSON(raw);
  if (!v) return Fail(v.error());
  if (v->is_null()) return std::string();
  if (!v->is_string()) return Fail(Error::Format("field {}: expected a string", Quote(key)));
  return v->get<std::string>();
}

}  // namespace

int64_t EstimateTokens(const Message& m) {
  // A message with 30 bytes of content and nothing else gives (30 + 12) / 3 = 14; an empty one
  // still costs 4.
  int64_t n = static_cast<int64_t>(m.Content.size() + m.Reasoning.size() + m.ToolCallID.size()) + 12;
  for (const provider::ToolCall& tc : m.ToolCalls) {
    n += static_cast<int64_t>(tc.ID.size() + tc.Name.size() + tc.Arguments.size());
  }
  return n / 3;
}

int64_t EstimateTokens(const std::vector<Message>& messages) {
  int64_t total = 0;
  // Rounding happens per message: two messages of 14 content bytes give 8 + 8 = 16, not 52 / 3 =
  // 17.
  for (const Message& m : messages) total += EstimateTokens(m);
  return total;
}

std::string MarshalStoredBlock(const StoredBlock& b) {
  std::string out;
  appendBlock(out, b);
  return out;
}

std::string MarshalStoredBlocks(const std::vector<StoredBlock>& blocks) {
  std::string out = "[";
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (i > 0) out += ',';
    appendBlock(out, blocks[i]);
  }
  out += ']';
  return out;
}

Result<StoredBlock> UnmarshalStoredBlock(std::string_view text) {
  auto members = SplitJSONObject(text);
  if (!members) return Fail(members.error());
  StoredBlock b;
  // Unknown keys are skipped, and fields whose keys are absent keep the defaults of StoredBlock.
  for (const auto& [key, raw] : *members) {
    if (key == "ID" || key == "Tokens") {
      auto n = readInt(key, raw);
      if (!n) return Fail(n.error());
      (key == "ID" ? b.ID : b.Tokens) = *n;
    } else if (key == "Query" || key == "Summary") {
      auto s = readString(key, raw);
      if (!s) return Fail(s.error());
      (key == "Query" ? b.Query : b.Summary) = std::move(*s);
    } else if (key == "Messages" || key == "Compact") {
      auto ms = provider::UnmarshalMessages(raw);
      if (!ms) return Fail(Wrap(key, ms.error()));
      (key == "Messages" ? b.Messages : b.Compact) = std::move(*ms);
    }
  }
  return b;
}

Result<std::vector<StoredBlock>> UnmarshalStoredBlocks(std::string_view text) {
  std::vector<StoredBlock> out;
  if (TrimSpace(text) == "null") return out;
  auto items = SplitJSONArray(text);
  if (!items) return Fail(Wrap("memory blocks", items.error()));
  out.reserve(items->size());
  for (size_t i = 0; i < items->size(); ++i) {
    auto b = UnmarshalStoredBlock((*items)[i]);
    // The index in the error counts from 0, so a bad second element is reported as "memory block
    // 1".
    if (!b) return Fail(Wrap(fmt::format("memory block {}", i), b.error()));
    out.push_back(std::move(*b));
  }
  return out;
}

ordered_json BlockInfosToJSON(const std::vector<BlockInfo>& infos) {
  ordered_json out = ordered_json::array();
  for (const BlockInfo& i : infos) {
    out.push_back(ordered_json{{"ID", i.ID}, {"Summary", i.Summary}, {"Tokens", i.Tokens}});
  }
  return out;
}

}  // namespace orvex::memory
