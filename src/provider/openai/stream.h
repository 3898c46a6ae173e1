// Assembles a streamed chat completion from its data lines: answer text through the think
// filter, reasoning from either response field, tool calls from fragments by index, the finish
// reason and the usage. A whole completion (the answer of a service that does not stream) is
// taken the same way, its tool calls in their order. An error the service sends instead of a
// chunk ends the answer with that error. Exposed on its own so that the parser can be fuzzed and
// benchmarked without a network.
//
// Not thread-safe: one assembler per stream.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "provider/httpapi/sse.h"
#include "provider/openai/think_filter.h"
#include "provider/provider.h"

namespace orvex::openai {

class StreamAssembler final : public httpapi::ChatStreamReader {
 public:
  explicit StreamAssembler(const provider::StreamCallback* cb) : ChatStreamReader(cb) {}

  // OnData (from ChatStreamReader) takes one data payload: it stops at "[DONE]" and at an error,
  // and answers Unreadable (with nothing taken) for what is not a chunk of this protocol.

  // The assembled answer, or the error the service sent; what the think filter still holds is
  // added without being reported.
  Result<provider::ChatResponse> Finish();

 private:
  struct PendingCall {
    std::string id;
    std::string type;
    std::string name;
    std::string arguments;
  };
  bool readChunk(const httpapi::ChunkFrame& frame) override;

  ThinkFilter filter_;
  std::string content_;
  std::string reasoning_;
  std::map<int64_t, PendingCall> calls_;
  std::string visibleScratch_;
  std::string thinkScratch_;
};

// Reads a whole SSE body held in memory (tests, fuzzing, benchmarks).
Result<provider::ChatResponse> ParseSSEBody(std::string_view body, const provider::StreamCallback& cb);

}  // namespace orvex::openai
