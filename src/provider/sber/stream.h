// Assembles a streamed GigaChat answer from its "data: " payloads: answer text, at most one
// function call whose arguments may arrive in pieces, the finish reason and the usage.
//
// Not thread-safe: one assembler per stream.
#pragma once

#include <string>
#include <string_view>

#include "provider/provider.h"

namespace orvex::sber {

class StreamAssembler {
 public:
  explicit StreamAssembler(const provider::StreamCallback* cb) : cb_(cb) {}

  // One payload; false at "[DONE]". Payloads that are not a valid chunk are skipped.
  bool OnData(std::string_view payload);
  provider::ChatResponse Finish() const;

 private:
  const provider::StreamCallback* cb_;
  std::string content_;
  std::string callName_;
  std::string callArgs_;
  std::string finishReason_;
  provider::Usage usage_;
};

// A whole event-stream body held in memory (tests, fuzzing, benchmarks).
Result<provider::ChatResponse> parseSSEStream(std::string_view body, const provider::StreamCallback& cb);

}  // namespace orvex::sber
