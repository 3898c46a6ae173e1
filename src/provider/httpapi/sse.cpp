/*
 * Cuts bytes that arrive in arbitrary pieces into payloads and passes them to a handler, whose
 * Verdict steers the reading. SSELineReader first settles its mode in start; then it either splits
 * lines, which run through line and data and are closed by dispatch at a blank line, or gathers
 * one JSON document. Feed takes the pieces in order, and Finish must follow the last one to
 * deliver what is still held. StreamSSE drives the reader from an HTTP exchange and ReadSSEBody
 * from a complete body, while ChatStreamReader::OnData judges chat payloads.
 */
#include "provider/httpapi/sse.h"

#include <algorithm>
#include <cstring>

#include "core/text.h"

namespace orvex::httpapi {

namespace {

constexpr std::string_view kBOM = "\xEF\xBB\xBF";
constexpr std::string_view kBlank = " \t\r\n";

// The first "\r" or "\n"; two memchr passes beat a byte loop on multi-megabyte lines.
size_t findLineEnd(std::string_view b) {
  const void* lf = std::memchr(b.data(), '\n', b.size());
  size_t n = lf ? static_cast<size_t>(static_cast<const char*>(lf) - b.data()) : b.size();
  // Searches only the n bytes before the "\n", so the earlier of the two wins: for "ab\r\ncd" n is
  // 3 and the result is 2.
  const void* cr = std::memchr(b.data(), '\r', n);
  if (cr) return static_cast<size_t>(static_cast<const char*>(cr) - b.data());
  return lf ? n : std::string_view::npos;
}

}  // namespace

SSELineReader::Status SSELineReader::fail(std::string_view what) {
  err_ = Error::Format("{} (limit {} MiB)", what, kMaxLine >> 20);
  // A status other than More is final: Feed and Finish then return it without reading anything.
  return status_ = Status::Failed;
}

SSELineReader::Status SSELineReader::stopOn(Verdict v) {
  // Unreadable is treated like Next here, so a caller that must react to it tests for it first.
  if (v == Verdict::Stop) status_ = Status::Stopped;
  return status_;
}

// The mode is settled by the first byte after the byte order mark and any white space; until
// then the bytes wait in head_.
SSELineReader::Status SSELineReader::start(std::string_view bytes) {
  head_.append(bytes);
  if (!bomChecked_) {
    // Compares only the bytes that have arrived: a head holding just the start of the mark matches
    // so far and waits for more, while the first differing byte settles that there is no mark.
    size_t n = std::min(head_.size(), kBOM.size());
    if (head_.compare(0, n, kBOM.substr(0, n)) == 0) {
      if (head_.size() < kBOM.size()) return status_;
      head_.erase(0, kBOM.size());
    }
    bomChecked_ = true;
  }
  size_t first = head_.find_first_not_of(kBlank);
  // White space alone is held back up to kMaxLine; past that it goes to lines, so head_ cannot
  // grow without end.
  if (first == std::string::npos && head_.size() <= kMaxLine) return status_;
  std::string head = std::move(head_);
  head_.clear();
  if (first != std::string::npos && head[first] == '{') {
    mode_ = Mode::Document;
    if (head.size() > kMaxLine) return fail("JSON answer too long");
    pending_ = std::move(head);
    return status_;
  }
  mode_ = Mode::Lines;
  return lines(head);
}

SSELineReader::Status SSELineReader::lines(std::string_view bytes) {
  while (!bytes.empty()) {
    // A "\r\n" pair may be split between two Feed calls. Without this flag the "\n" would read as
    // an empty line and dispatch the event too early.
    if (skipLF_) {
      skipLF_ = false;
      if (bytes.front() == '\n') {
        bytes.remove_prefix(1);
        continue;
      }
    }
    size_t end = findLineEnd(bytes);
    if (end == std::string_view::npos) {
      // Tested before appending, so pending_ never grows past kMaxLine.
      if (pending_.size() + bytes.size() > kMaxLine) return fail("line too long");
      pending_.append(bytes);
      return status_;
    }
    if (pending_.size() + end > kMaxLine) return fail("line too long");
    skipLF_ = bytes[end] == '\r';
    Status s;
    // A line that lies wholly inside this piece is passed on without a copy; otherwise its start
    // waits in pending_, which is cleared only after line returns because the view points into it.
    if (pending_.empty()) {
      s = line(bytes.substr(0, end));
    } else {
      pending_.append(bytes.data(), end);
      s = line(pending_);
      pending_.clear();
    }
    if (s != Status::More) return s;
    bytes.remove_prefix(end + 1);
  }
  return status_;
}

SSELineReader::Status SSELineReader::line(std::string_view l) {
  if (l.empty()) return dispatch();
  if (l.front() == ':') return status_;  // a comment (keep-alive)
  size_t colon = l.find(':');
  // Without a colon the whole line is the field name, so a bare "data" is a data line with an
  // empty value.
  std::string_view field = l.substr(0, colon);
  std::string_view value;
  if (colon != std::string_view::npos) {
    value = l.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (field != "data") return status_;  // event, id, retry and unknown fields
  return data(value);
}

SSELineReader::Status SSELineReader::data(std::string_view value) {
  // The first line is tried at once, without waiting for the blank line. If it is accepted,
  // eventLines_ stays 0 and the next line is again tried alone; if not, it is kept to be joined:
  // {"a": and 1} on two data lines reach the handler together in dispatch.
  if (eventLines_ == 0) {
    Verdict v = onData_(value);
    if (v != Verdict::Unreadable) return stopOn(v);
    // Perhaps the first line of a payload spread over several data lines.
    event_.assign(value);
    eventLines_ = 1;
    return status_;
  }
  if (event_.size() + 1 + value.size() > kMaxLine) return fail("event too long");
  event_ += '\n';
  event_.append(value);
  ++eventLines_;
  return status_;
}

SSELineReader::Status SSELineReader::dispatch() {
  if (eventLines_ == 0) return status_;
  std::string ev = std::move(event_);
  size_t n = eventLines_;
  event_.clear();
  eventLines_ = 0;
  if (n == 1) return status_;  // that line was tried on its own already
  Verdict v = onData_(ev);
  if (v != Verdict::Unreadable) return stopOn(v);
  // Not one payload joined either: a server that leaves out blank lines may have sent a payload
  // per line after an unreadable one.
  std::string_view rest(ev);
  // The first line was already refused when it arrived. At least two lines were joined, so the
  // "\n" is there.
  rest.remove_prefix(rest.find('\n') + 1);
  for (;;) {
    size_t nl = rest.find('\n');
    // Lines that are unreadable are passed over; only Stop ends the loop early.
    if (stopOn(onData_(rest.substr(0, nl))) != Status::More) return status_;
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return status_;
}

SSELineReader::Status SSELineReader::Feed(std::string_view bytes) {
  if (status_ != Status::More) return status_;
  switch (mode_) {
    case Mode::Start: return start(bytes);
    case Mode::Lines: return lines(bytes);
    case Mode::Document:
      if (pending_.size() + bytes.size() > kMaxLine) return fail("JSON answer too long");
      pending_.append(bytes);
      return status_;
  }
  return status_;
}

SSELineReader::Status SSELineReader::Finish() {
  if (status_ != Status::More) return status_;
  if (mode_ == Mode::Start) {
    // Only white space (or nothing) arrived: an empty event stream.
    mode_ = Mode::Lines;
    std::string head = std::move(head_);
    head_.clear();
    if (lines(head) != Status::More) return status_;
  }
  if (mode_ == Mode::Document) {
    std::string doc = std::move(pending_);
    pending_.clear();
    Verdict v = onData_(doc);
    if (v == Verdict::Unreadable) {
      err_ = Error::New("the answer is neither an event stream nor a readable chat completion");
      return status_ = Status::Failed;
    }
    return stopOn(v);
  }
  // The last line counts without a line end, and the dispatch below delivers an event whose
  // closing blank line never came.
  if (!pending_.empty()) {
    std::string last = std::move(pending_);
    pending_.clear();
    if (line(last) != Status::More) return status_;
  }
  return dispatch();
}

Result<void> StreamSSE(http::Client& client, const Context& ctx, const http::Request& req,
                       SSELineReader::DataHandler onData,
                       const std::function<Error(int status, std::string_view body)>& parseError) {
  int status = 0;
  std::string errorBody;
  SSELineReader reader(std::move(onData));
  bool readerFailed = false;

  auto onHead = [&](const http::ResponseHead& h) {
    status = h.status;
    return true;
  };
  auto onBody = [&](std::string_view piece) {
    if (status != 200) {
      errorBody.append(piece);
      return true;
    }
    auto st = reader.Feed(piece);
    if (st == SSELineReader::Status::Failed) readerFailed = true;
    return st == SSELineReader::Status::More;
  };
  auto res = client.Stream(ctx, req, onHead, onBody);
  if (!res) {
    // A failed read of an error body is ignored and the status decides, unless the caller
    // ended the exchange.
    if (res.error().stage == http::Stage::Body && status != 200 && !ctx.Done()) {
      return Fail(parseError(status, errorBody));
    }
    return Fail(WrapTransfer(res.error(), "read sse stream"));
  }
  if (status != 200) return Fail(parseError(status, errorBody));
  if (readerFailed) return Fail(Wrap("read sse stream", reader.Err()));
  // After a Stop verdict Finish returns Stopped at once, so a stream ended by its handler counts
  // as success.
  if (reader.Finish() == SSELineReader::Status::Failed) return Fail(Wrap("read sse stream", reader.Err()));
  return {};
}

Result<void> ReadSSEBody(std::string_view body, SSELineReader::DataHandler onData) {
  SSELineReader reader(std::move(onData));
  auto st = reader.Feed(body);
  if (st == SSELineReader::Status::More) st = reader.Finish();
  if (st == SSELineReader::Status::Failed) return Fail(Wrap("read sse stream", reader.Err()));
  return {};
}

std::optional<Error> ChatStreamReader::dialectError(const json&, std::string_view) const { return std::nullopt; }

void ChatStreamReader::report(std::string_view text, bool reasoning) const {
  // Two separate tests: cb_ may be null, and the callable it points to may be empty.
  if (cb_ != nullptr && *cb_) (*cb_)(provider::ChatDelta{std::string(text), reasoning});
}

Verdict ChatStreamReader::OnData(std::string_view payload) {
  if (TrimSpace(payload) == "[DONE]") return Verdict::Stop;
  auto j = ParseAnswerJSON(payload);
  // Unreadable lets SSELineReader keep the line and try it again joined with those that follow.
  if (!j) return Verdict::Unreadable;
  // Errors are looked for before the frame, since an object with only "error" has neither
  // "choices" nor "usage" and would pass for unreadable.
  std::optional<Error> e = StreamedError(*j, payload);
  if (!e) e = dialectError(*j, payload);
  if (e) {
    // Stop makes StreamSSE and ReadSSEBody return success, so this error is found only in err_.
    err_ = std::move(e);
    return Verdict::Stop;
  }
  ChunkFrame frame;
  // readChunk comes last, so it sees only well-formed chunks, and the finish reason and usage are
  // taken only from those it accepts; later values replace earlier ones. frame.Delta points into
  // j, which ends with this call.
  if (!ReadChunkFrame(*j, frame) || !frame.IsChunk || !readChunk(frame)) return Verdict::Unreadable;
  if (frame.FinishReason) finishReason_ = std::move(*frame.FinishReason);
  if (frame.Usage) usage_ = *frame.Usage;
  return Verdict::Next;
}

}  // namespace orvex::httpapi
