// Reader for the body of a streamed chat answer, as model services really send it.
//
// An event stream is read by the event-stream rules: lines end with "\n", "\r\n" or "\r"; a byte
// order mark at the start is skipped; comment lines (":") and fields other than "data" are
// ignored; one blank after "data:" is removed; the data lines of one event are joined by "\n".
// Each data line that is a payload on its own is handed on at once, so a server that leaves out
// the blank lines between events, or sends a payload per line, still streams; lines that are not
// (the first line of a multi-line event) wait for the end of their event, and when the joined
// event is not a payload either, the later lines are tried one by one.
//
// A body whose first significant byte is "{" is a whole JSON answer, not an event stream (a
// service that ignores "stream": true); it is handed on as one payload at its end.
//
// A line, an event's joined data and a JSON answer may each be at most kMaxLine bytes.
//
// ChatStreamReader then reads each payload as the chat dialects all read it (the end marker,
// errors sent in place of a chunk, the chunk frame) and leaves the delta to its dialect.
//
// Feed the line reader the body piece by piece as it arrives. Not thread-safe: one reader of each
// kind per stream.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "http/client.h"
#include "provider/httpapi/httpapi.h"
#include "provider/provider.h"

namespace orvex::httpapi {

// What a data handler made of one payload.
enum class Verdict {
  Next,        // taken (or skipped); read on
  Stop,        // the answer is over: the rest of the body is not read
  Unreadable,  // not a payload this handler reads; nothing was taken from it
};

class SSELineReader {
 public:
  static constexpr size_t kMaxLine = size_t{16} << 20;

  using DataHandler = std::function<Verdict(std::string_view payload)>;

  enum class Status { More, Stopped, Failed };

  explicit SSELineReader(DataHandler onData) : onData_(std::move(onData)) {}

  // Consumes one piece of the body.
  Status Feed(std::string_view bytes);
  // The end of the body: a last line without a line end and an event without its blank line
  // still count.
  Status Finish();

  // Set when Feed or Finish returned Failed.
  const Error& Err() const { return err_; }

 private:
  enum class Mode { Start, Lines, Document };

  Status start(std::string_view bytes);
  Status lines(std::string_view bytes);
  Status line(std::string_view l);
  Status data(std::string_view value);
  Status dispatch();
  Status stopOn(Verdict v);
  Status fail(std::string_view what);

  DataHandler onData_;
  Mode mode_ = Mode::Start;
  bool bomChecked_ = false;
  std::string head_;      // the bytes before the one that settles the mode
  std::string pending_;   // an unfinished line, or the JSON answer so far
  bool skipLF_ = false;   // the last line ended in "\r": a "\n" right after it belongs to it
  std::string event_;     // the current event's data lines not yet taken, joined by "\n"
  size_t eventLines_ = 0;
  Status status_ = Status::More;
  Error err_;
};

// A whole event-stream body held in memory, read as StreamSSE reads a streamed one (tests,
// fuzzing, benchmarks). A failure of the reader reads "read sse stream: …".
Result<void> ReadSSEBody(std::string_view body, SSELineReader::DataHandler onData);

// The payloads of one streamed chat answer, read the way every dialect reads them: "[DONE]"
// (blanks around it allowed) ends the answer; an error sent in place of a chunk (StreamedError,
// then the dialect's own form) ends it with that error; anything that is not a chunk frame
// (ReadChunkFrame) is Unreadable; a chunk's delta goes to the dialect, and then its finish reason
// and usage replace the earlier ones.
class ChatStreamReader {
 public:
  // For SSELineReader: one data payload.
  Verdict OnData(std::string_view payload);
  // The token counts the service has reported so far (zero when it reported none); a stream that
  // fails after them still cost them.
  const provider::Usage& ReportedUsage() const { return usage_; }

 protected:
  // cb may be null or empty: nothing is reported then.
  explicit ChatStreamReader(const provider::StreamCallback* cb) : cb_(cb) {}
  ~ChatStreamReader() = default;
  ChatStreamReader(const ChatStreamReader&) = delete;
  ChatStreamReader& operator=(const ChatStreamReader&) = delete;

  // The dialect's reading of one chunk (frame.Delta may be null). False when a field has the
  // wrong type: the line is then skipped, so nothing may be taken from it before that is known.
  virtual bool readChunk(const ChunkFrame& frame) = 0;
  // An error in the dialect's own form, sent in place of a chunk.
  virtual std::optional<Error> dialectError(const json& j, std::string_view payload) const;

  // Hands a piece of answer or reasoning text to the callback.
  void report(std::string_view text, bool reasoning) const;

  const std::optional<Error>& failure() const { return err_; }
  const std::string& finishReason() const { return finishReason_; }
  const provider::Usage& usage() const { return usage_; }

 private:
  const provider::StreamCallback* cb_;
  std::optional<Error> err_;
  std::string finishReason_;
  provider::Usage usage_;
};

// One streamed exchange: sends req and hands each data payload of a 200 answer to onData. Any
// other status collects the body and fails with parseError(status, body). Transfer failures read
// "http request: …" (nothing arrived) or "read sse stream: …". Runs on the calling thread.
Result<void> StreamSSE(http::Client& client, const Context& ctx, const http::Request& req,
                       SSELineReader::DataHandler onData,
                       const std::function<Error(int status, std::string_view body)>& parseError);

}  // namespace orvex::httpapi
