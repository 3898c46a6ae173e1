// The "recall" tool: gives the model back the full messages of one stored conversation block,
// rendered as a readable transcript with long texts shortened, so it can check details that
// the compact context left out. It never changes the memory.
//
// Thread safety: the tool keeps no state; it is as safe as the two functions it was given.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agent/memory/stored_block.h"
#include "agent/tool/tool.h"
#include "provider/provider.h"

namespace orvex::tool::recall {

// A copy of the full messages of the block at index; nullopt when there is none.
using BlockMessagesFunc = std::function<std::optional<std::vector<provider::Message>>(int64_t index)>;
// Every stored block, oldest first.
using BlockInfosFunc = std::function<std::vector<memory::BlockInfo>()>;

namespace detail {
// The transcript of one block as the model reads it; what Execute answers, reachable for tests.
std::string Transcript(int64_t id, const std::vector<provider::Message>& messages);
}  // namespace detail

class Tool : public tool::Tool {
 public:
  Tool(BlockMessagesFunc blockMessages, BlockInfosFunc blockInfos)
      : blockMessages_(std::move(blockMessages)), blockInfos_(std::move(blockInfos)) {}

  std::string Description() const override;
  orvex::Result<tool::Output> Execute(const Context& ctx, std::string_view arguments) override;
  std::string FormatCall(std::string_view arguments) const override;
  bool IsReadOnly() const override { return true; }
  std::string Name() const override { return "recall"; }
  std::string Parameters() const override;
  bool RequiresConfirm() const override { return false; }

 private:
  const BlockMessagesFunc blockMessages_;
  const BlockInfosFunc blockInfos_;
};

}  // namespace orvex::tool::recall
