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

class StreamAssembler final : public httpapi::ChatStreamReader {
 public:
  explicit StreamAssembler(const provider::StreamCallback* cb) : ChatStreamReader(cb) {}

  // OnData (from ChatStreamReader) takes one payload: it stops at "[DONE]" and at an error
  // (GigaChat's own {"status", "message"} form included), and answers Unreadable (with nothing
  // taken) for what is not a chunk.

  // The assembled answer, or the error the service sent.
  Result<provider::ChatResponse> Finish() const;

 private:
  bool readChunk(const httpapi::ChunkFrame& frame) override;
  std::optional<Error> dialectError(const json& j, std::string_view payload) const override;

  std::string content_;
  std::string callName_;
  std::string callArgs_;
};

// A whole event-stream body held in memory (tests, fuzzing, benchmarks).
Result<provider::ChatResponse> parseSSEStream(std::string_view body, const provider::StreamCallback& cb);

}  // namespace orvex::sber
