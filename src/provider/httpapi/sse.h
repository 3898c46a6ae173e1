// Line reader for server-sent event bodies as the model services send them: lines end with "\n"
// or "\r\n", only lines starting with "data: " carry anything, and a line may be at most 64 KiB
// (65,536 bytes with its line end).
//
// Feed it the body piece by piece as it arrives; it hands on each data payload. Not thread-safe:
// one reader per stream.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "http/client.h"

namespace orvex::httpapi {

class SSELineReader {
 public:
  static constexpr size_t kMaxLine = 65536;

  // Receives the text after "data: "; returns false to stop reading (the rest is ignored).
  using DataHandler = std::function<bool(std::string_view payload)>;

  enum class Status { More, Stopped, Failed };

  explicit SSELineReader(DataHandler onData) : onData_(std::move(onData)) {}

  // Consumes one piece of the body.
  Status Feed(std::string_view bytes);
  // The end of the body: a last line without a line end still counts.
  Status Finish();

  // Set when Feed or Finish returned Failed.
  const Error& Err() const { return err_; }

 private:
  Status line(std::string_view l);

  DataHandler onData_;
  std::string pending_;
  Status status_ = Status::More;
  Error err_;
};

// One streamed exchange: sends req and hands each data payload of a 200 answer to onData. Any
// other status collects the body and fails with parseError(status, body). Transfer failures read
// "http request: …" (nothing arrived) or "read sse stream: …". Runs on the calling thread.
Result<void> StreamSSE(http::Client& client, const Context& ctx, const http::Request& req,
                       SSELineReader::DataHandler onData,
                       const std::function<Error(int status, std::string_view body)>& parseError);

}  // namespace orvex::httpapi
