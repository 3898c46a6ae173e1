#include "provider/httpapi/sse.h"

#include <cstring>

namespace orvex::httpapi {

namespace {
constexpr std::string_view kDataPrefix = "data: ";
}

SSELineReader::Status SSELineReader::line(std::string_view l) {
  if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
  if (l.size() < kDataPrefix.size() || l.compare(0, kDataPrefix.size(), kDataPrefix) != 0) return Status::More;
  if (!onData_(l.substr(kDataPrefix.size()))) status_ = Status::Stopped;
  return status_;
}

SSELineReader::Status SSELineReader::Feed(std::string_view bytes) {
  if (status_ != Status::More) return status_;
  while (!bytes.empty()) {
    const char* nl = static_cast<const char*>(std::memchr(bytes.data(), '\n', bytes.size()));
    if (!nl) {
      if (pending_.size() + bytes.size() >= kMaxLine) {
        err_ = Error::New("line too long");
        return status_ = Status::Failed;
      }
      pending_.append(bytes);
      return status_;
    }
    size_t len = static_cast<size_t>(nl - bytes.data());
    // The line with its "\n" must fit in kMaxLine bytes.
    if (pending_.size() + len + 1 > kMaxLine) {
      err_ = Error::New("line too long");
      return status_ = Status::Failed;
    }
    Status s;
    if (pending_.empty()) {
      s = line(bytes.substr(0, len));
    } else {
      pending_.append(bytes.data(), len);
      s = line(pending_);
      pending_.clear();
    }
    if (s != Status::More) return s;
    bytes.remove_prefix(len + 1);
  }
  return status_;
}

SSELineReader::Status SSELineReader::Finish() {
  if (status_ != Status::More) return status_;
  if (pending_.empty()) return status_;
  std::string last = std::move(pending_);
  pending_.clear();
  return line(last);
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
    if (res.error().stage == http::Stage::Request) return Fail(Wrap("http request", res.error().error));
    // A failed read of an error body is ignored and the status decides, unless the caller
    // ended the exchange.
    if (status != 200 && !ctx.Done()) return Fail(parseError(status, errorBody));
    return Fail(Wrap("read sse stream", res.error().error));
  }
  if (status != 200) return Fail(parseError(status, errorBody));
  if (readerFailed) return Fail(Wrap("read sse stream", reader.Err()));
  if (reader.Finish() == SSELineReader::Status::Failed) return Fail(Wrap("read sse stream", reader.Err()));
  return {};
}

}  // namespace orvex::httpapi
