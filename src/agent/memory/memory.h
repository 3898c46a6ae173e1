// Conversation memory: a conversation kept as closed blocks (one per answered request) plus the
// open block of the request in progress. A request's context is the compacted copies of as many
// recent closed blocks as fit the model's context window, followed by the open block in full.
//
// Thread safety: a Memory may be used from any thread; its list of closed blocks has a lock of its
// own, so debug views and statistics can read while a run closes its block. A Block belongs to
// one thread at a time (the run that fills it, or a reader that prepared it for itself).
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/memory/stored_block.h"
#include "core/error.h"
#include "provider/provider.h"

namespace orvex::memory {

// Reserved for the model's answer when fitting closed blocks into the window.
inline constexpr int64_t kAnswerReserve = 4096;

class Block;

class Memory : public std::enable_shared_from_this<Memory> {
  struct Key {};

 public:
  // contextSize is the model's context window in tokens.
  static std::shared_ptr<Memory> New(int64_t contextSize);
  Memory(Key, int64_t contextSize) : contextSize_(contextSize) {}

  int64_t ContextSize() const { return contextSize_; }
  size_t BlockCount() const;
  // Oldest first.
  std::vector<BlockInfo> BlockInfos() const;
  // The last n of BlockInfos(), oldest of them first; costs O(n), not O(all blocks).
  std::vector<BlockInfo> LastBlockInfos(size_t n) const;
  // A copy of the full messages of the block at index; nullopt when there is none.
  std::optional<std::vector<provider::Message>> BlockMessages(int64_t index) const;
  void Clear();
  std::vector<StoredBlock> Export() const;
  void Import(std::vector<StoredBlock> blocks);
  // The stored blocks as a JSON array (MarshalStoredBlocks of Export(), without the copy).
  std::string ExportJSON() const;
  // Replaces the stored blocks with the decoded array; on a decoding error nothing changes.
  Result<void> ImportJSON(std::string_view text);

  // A new, empty open block bound to this memory.
  Block Prepare();

 private:
  friend class Block;

  struct Entry {
    StoredBlock block;
    int64_t compactTokens = 0;  // kept so a request walks only the blocks it takes
  };
  static Entry makeEntry(StoredBlock b);

  void store(StoredBlock b);
  // Appends the compacted messages of the newest blocks that fit budget, oldest first, reserving
  // room for extra more messages.
  void appendFitting(int64_t budget, size_t extra, std::vector<provider::Message>& out) const;

  const int64_t contextSize_;
  mutable std::mutex mu_;
  std::vector<Entry> blocks_;
};

// The open block of one request.
class Block {
 public:
  template <class... Ms>
    requires(std::convertible_to<Ms, provider::Message> && ...)
  void Append(Ms&&... ms) {
    (messages_.emplace_back(std::forward<Ms>(ms)), ...);
  }

  // The compacted closed blocks that fit, oldest first, then this block's own messages.
  std::vector<provider::Message> BuildContext() const;

  // Stores the block (full and compacted messages, query, summary, token estimate) in its memory.
  // Called once, when the request is over; the block is not used afterwards.
  void Close();

  std::vector<provider::Message> Messages() const { return messages_; }
  // Does nothing on an empty block.
  void ReplaceLast(provider::Message m);
  void Reset(std::vector<provider::Message> messages) { messages_ = std::move(messages); }

  // Of the owning memory: 0 means a new conversation.
  size_t BlockCount() const { return memory_->BlockCount(); }
  int64_t ContextSize() const { return contextSize_; }

 private:
  friend class Memory;
  explicit Block(std::shared_ptr<Memory> m) : memory_(std::move(m)), contextSize_(memory_->ContextSize()) {}

  std::shared_ptr<Memory> memory_;
  int64_t contextSize_;
  std::vector<provider::Message> messages_;
};

}  // namespace orvex::memory
