// A closed conversation block as stored, its short description, their JSON forms, and the token
// estimate the whole engine uses for message lists.
//
// Thread safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "provider/provider.h"

namespace orvex::memory {

// One closed block. Stored as an element of a conversation snapshot's "memory_blocks"; the JSON
// keys are the field names.
struct StoredBlock {
  int64_t ID = 0;       // the block's position in the memory
  std::string Query;    // the first user message, cut to 120 bytes + "…"
  std::string Summary;  // one line: query, tool counts, first line of the answer
  std::vector<provider::Message> Messages;  // full messages
  std::vector<provider::Message> Compact;   // compacted messages
  int64_t Tokens = 0;                       // token estimate of Messages
  bool operator==(const StoredBlock&) const = default;
};

// What the working memory and the recall tool see of an old block.
struct BlockInfo {
  int64_t ID = 0;
  std::string Summary;
  int64_t Tokens = 0;
  bool operator==(const BlockInfo&) const = default;
};

// Tokens of one message without a tokenizer: bytes of content, reasoning and tool-call id, plus
// 12, plus the bytes of each call's id, name and arguments, divided by 3 (rounded down).
int64_t EstimateTokens(const provider::Message& m);
// The sum of the per-message estimates.
int64_t EstimateTokens(const std::vector<provider::Message>& messages);

// {"ID":..,"Query":..,"Summary":..,"Messages":[..],"Compact":[..],"Tokens":..}; tool-call
// arguments are spliced in verbatim.
std::string MarshalStoredBlock(const StoredBlock& b);
std::string MarshalStoredBlocks(const std::vector<StoredBlock>& blocks);
// Null and absent lists read as empty; a JSON null list of blocks reads as no blocks.
Result<StoredBlock> UnmarshalStoredBlock(std::string_view text);
Result<std::vector<StoredBlock>> UnmarshalStoredBlocks(std::string_view text);

// [{"ID":..,"Summary":..,"Tokens":..}, ...] for the debug views.
ordered_json BlockInfosToJSON(const std::vector<BlockInfo>& infos);

}  // namespace orvex::memory
