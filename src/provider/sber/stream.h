// Assembles a streamed GigaChat answer from its data payloads: answer text, at most one function
// call whose arguments may arrive in pieces, the finish reason and the usage. A whole answer (a
// service that does not stream) is taken the same way; an error sent instead of a chunk ends the
// answer with that error.
//
// Not thread-safe: one assembler per stream.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "provider/httpapi/sse.h"
#include "provider/provider.h"

namespace orvex::sber {

class StreamAssembler {
 public:
  explicit StreamAssembler(const provider::StreamCallback* cb) : cb_(cb) {}

  // One payload. Stop at "[DONE]" and at an error; Unreadable (and nothing taken) for what is not
  // a chunk.
  httpapi::Verdict OnData(std::string_view payload);
  // The assembled answer, or the error the service sent.
  Result<provider::ChatResponse> Finish() const;

 private:
  const provider::StreamCallback* cb_;
  std::string content_;
  std::string callName_;
  std::string callArgs_;
  std::string finishReason_;
  provider::Usage usage_;
  std::optional<Error> err_;
};

// A whole event-stream body held in memory (tests, fuzzing, benchmarks).
Result<provider::ChatResponse> parseSSEStream(std::string_view body, const provider::StreamCallback& cb);

}  // namespace orvex::sber
