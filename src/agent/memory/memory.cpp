/*
 * Stores a conversation as closed blocks and assembles the messages for a request from them. New
 * messages gather in an open Block obtained from Prepare; its context is those messages in full,
 * preceded by the compacted copies of as many recent blocks as the token budget admits. Closing
 * the Block compacts and summarises its messages and stores the outcome as the newest entry. The
 * stored blocks are guarded by one mutex, while the open Block's messages are used without a lock
 * here.
 */
#include "agent/memory/memory.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include <fmt/format.h>

#include "agent/memory/compact/compact.h"
#include "core/text.h"

namespace orvex::memory {

namespace {

using provider::Message;

constexpr size_t kQueryLimit = 120;
constexpr size_t kAnswerLimit = 80;

std::string blockQuery(const std::vector<Message>& messages) {
  for (const Message& m : messages) {
    if (m.Role == provider::kRoleUser) return Truncate(m.Content, kQueryLimit, "…");
  }
  return {};
}

// The first line of the last plain answer; a line feed at the very start does not cut.
std::string_view lastAnswerLine(const std::vector<Message>& messages) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    // Empty replies are passed over here, so an earlier answer with text can still supply the
    // line.
    if (it->Role != provider::kRoleAssistant || !it->ToolCalls.empty() || it->Content.empty()) continue;
    std::string_view text = it->Content;
    size_t nl = text.find('\n');
    if (nl != std::string_view::npos && nl > 0) text = text.substr(0, nl);
    return text;
  }
  return {};
}

// Gives a line such as "fix the tests — read x2, run x1 → All tests pass"; the tool part or the
// answer part is left out when there is none.
std::string buildBlockSummary(std::string_view query, const std::vector<Message>& messages) {
  // Tool names in the order of their first call, with their counts.
  std::vector<std::pair<std::string_view, int>> counts;
  for (const Message& m : messages) {
    for (const provider::ToolCall& tc : m.ToolCalls) {
      auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == tc.Name; });
      if (it == counts.end()) {
        counts.emplace_back(tc.Name, 1);
      } else {
        ++it->second;
      }
    }
  }
  std::string out(query);
  for (size_t i = 0; i < counts.size(); ++i) {
    out += i == 0 ? " — " : ", ";
    fmt::format_to(std::back_inserter(out), "{} x{}", counts[i].first, counts[i].second);
  }
  std::string_view answer = lastAnswerLine(messages);
  if (!answer.empty()) {
    out += " → ";
    out += Truncate(answer, kAnswerLimit, "…");
  }
  return out;
}

}  // namespace

std::shared_ptr<Memory> Memory::New(int64_t contextSize) { return std::make_shared<Memory>(Key{}, contextSize); }

Memory::Entry Memory::makeEntry(StoredBlock b) {
  // Estimated before b is moved away, and from the compacted messages, because those are what a
  // context is charged for; Close fills the block's own Tokens from the full messages.
  int64_t t = EstimateTokens(b.Compact);
  return Entry{std::move(b), t};
}

size_t Memory::BlockCount() const {
  std::lock_guard lock(mu_);
  return blocks_.size();
}

std::vector<BlockInfo> Memory::BlockInfos() const { return LastBlockInfos(SIZE_MAX); }

std::vector<BlockInfo> Memory::LastBlockInfos(size_t n) const {
  std::lock_guard lock(mu_);
  // Comparing first keeps the unsigned subtraction from wrapping: 12 blocks with n = 5 start at
  // index 7, while 3 blocks with n = 5 start at 0.
  size_t from = blocks_.size() > n ? blocks_.size() - n : 0;
  std::vector<BlockInfo> out;
  out.reserve(blocks_.size() - from);
  for (size_t i = from; i < blocks_.size(); ++i) {
    const StoredBlock& b = blocks_[i].block;
    out.push_back(BlockInfo{b.ID, b.Summary, b.Tokens});
  }
  return out;
}

std::optional<std::vector<Message>> Memory::BlockMessages(int64_t index) const {
  std::lock_guard lock(mu_);
  if (index < 0 || static_cast<uint64_t>(index) >= blocks_.size()) return std::nullopt;
  return blocks_[static_cast<size_t>(index)].block.Messages;
}

void Memory::Clear() {
  std::lock_guard lock(mu_);
  blocks_.clear();
}

std::vector<StoredBlock> Memory::Export() const {
  std::lock_guard lock(mu_);
  std::vector<StoredBlock> out;
  out.reserve(blocks_.size());
  for (const Entry& e : blocks_) out.push_back(e.block);
  return out;
}

void Memory::Import(std::vector<StoredBlock> blocks) {
  std::vector<Entry> entries;
  entries.reserve(blocks.size());
  for (StoredBlock& b : blocks) entries.push_back(makeEntry(std::move(b)));
  std::lock_guard lock(mu_);
  // Replaces all stored blocks, and the imported ones keep the IDs they came with. The token
  // estimates were made before the lock was taken, so readers wait only for this assignment.
  blocks_ = std::move(entries);
}

std::string Memory::ExportJSON() const {
  std::lock_guard lock(mu_);
  std::string out = "[";
  for (size_t i = 0; i < blocks_.size(); ++i) {
    if (i > 0) out += ',';
    out += MarshalStoredBlock(blocks_[i].block);
  }
  out += ']';
  return out;
}

Result<void> Memory::ImportJSON(std::string_view text) {
  auto blocks = UnmarshalStoredBlocks(text);
  // Text that does not parse leaves the stored blocks as they were.
  if (!blocks) return Fail(blocks.error());
  Import(std::move(*blocks));
  return Ok();
}

Block Memory::Prepare() { return Block(shared_from_this()); }

void Memory::store(StoredBlock b) {
  Entry e = makeEntry(std::move(b));
  std::lock_guard lock(mu_);
  // The ID is the block's position, so reading the size and appending must happen under one lock.
  // Numbering starts at 0 again after Clear.
  e.block.ID = static_cast<int64_t>(blocks_.size());
  blocks_.push_back(std::move(e));
}

void Memory::appendFitting(int64_t budget, size_t extra, std::vector<Message>& out) const {
  std::lock_guard lock(mu_);
  // Whole blocks only, newest first; the first one that does not fit ends the walk, so the
  // context never skips over a gap in the conversation.
  size_t first = blocks_.size();
  size_t messages = 0;
  while (first > 0) {
    const Entry& e = blocks_[first - 1];
    // With a budget of 1000 and blocks of 300, 500 and 400 tokens from newest to oldest, the first
    // two fit and leave 200, and the third ends the walk. The copy loop below then emits them
    // oldest first.
    if (e.compactTokens > budget) break;
    budget -= e.compactTokens;
    messages += e.block.Compact.size();
    --first;
  }
  // The extra room is for the caller's own messages, which BuildContext appends after this
  // returns.
  out.reserve(out.size() + messages + extra);
  for (size_t i = first; i < blocks_.size(); ++i) {
    const auto& compact = blocks_[i].block.Compact;
    out.insert(out.end(), compact.begin(), compact.end());
  }
}

std::vector<Message> Block::BuildContext() const {
  // The open messages are charged first and go in whole even if they alone use up the budget; only
  // older blocks give way.
  int64_t budget = contextSize_ - EstimateTokens(messages_) - kAnswerReserve;
  std::vector<Message> out;
  memory_->appendFitting(budget, messages_.size(), out);
  out.insert(out.end(), messages_.begin(), messages_.end());
  return out;
}

void Block::Close() {
  StoredBlock b;
  b.Query = blockQuery(messages_);
  // Copied rather than moved, as the later steps still read messages_. It is not cleared
  // afterwards either, so a second Close would store the same messages again as another block.
  b.Messages = messages_;
  b.Compact = compact::Messages(messages_);
  b.Tokens = EstimateTokens(messages_);
  b.Summary = buildBlockSummary(b.Query, messages_);
  memory_->store(std::move(b));
}

void Block::ReplaceLast(Message m) {
  if (messages_.empty()) return;
  messages_.back() = std::move(m);
}

}  // namespace orvex::memory
