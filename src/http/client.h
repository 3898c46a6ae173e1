// HTTP client on libcurl: TLS, header maps, redirects, streamed bodies, and cancellation
// through a Context that ends a transfer at once (the transfer loop sleeps in curl's poll and a
// context callback wakes it).
//
// The client sets no time-out of its own and never retries: the caller's context is the only
// deadline. A request may carry a connect filter that sees the address of every connection
// before it is opened, on every redirect hop.
//
// Thread safety: a Client is immutable after construction; any number of requests may run on
// it at once, each on its calling thread. Callbacks run on the calling thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "http/address.h"

namespace orvex::http {

// "content-type" -> "Content-Type": the first letter and each letter after '-' upper case.
std::string CanonicalHeaderKey(std::string_view name);

// Header values by name, as configured (extra headers of a provider).
using HeaderMap = std::map<std::string, std::string>;

// An ordered header list with case-insensitive names.
class Headers {
 public:
  // Replaces every earlier value of the name; the name is stored in canonical form.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  std::optional<std::string> Get(std::string_view name) const;
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& Items() const { return items_; }
  bool Empty() const { return items_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

// Whether a connection may be opened to this address and port. Asked before each connection
// of an exchange is opened: the first one, those of redirect hops, and each address tried when a
// name has several. Runs on the calling thread.
using ConnectFilter = std::function<bool(const IPAddress& address, uint16_t port)>;

// The error of an exchange that failed because its connect filter refused the address (the
// last one refused when there were several).
struct ConnectRefused {
  IPAddress address;
  uint16_t port = 0;
  std::string Text() const;
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  // Redirects followed before the last answer is returned as it is; 0 follows none.
  int maxRedirects = 10;
  // Offer gzip/deflate/brotli and decode the answer. Off by default: a compressed event stream
  // would sit in the sender's compressor instead of arriving piece by piece.
  bool acceptCompressed = false;
  // When set, every connection is put to it first, and proxies from the environment are not
  // used: through a proxy the only address seen here would be the proxy's, while the target's
  // name would be resolved and connected to by the proxy, out of the filter's reach.
  ConnectFilter connectFilter = nullptr;
};

struct ResponseHead {
  int status = 0;
  Headers headers;
  std::string url;  // after redirects
};

struct Response {
  ResponseHead head;
  std::string body;
  bool truncated = false;  // the body was longer than the cap and the rest was not read
};

// Called once when the final answer's status and headers are in, before any body bytes.
// Returning false ends the exchange without reading the body; that is not an error.
using HeadHandler = std::function<bool(const ResponseHead&)>;
// Called with each piece of the body as it arrives. Returning false stops reading; that is not
// an error either.
using BodyHandler = std::function<bool(std::string_view)>;

// Which stage failed, so callers can tell a failed request from a failed body read.
enum class Stage { Request, Body };

struct TransferError {
  Stage stage = Stage::Request;
  Error error;  // wraps the context's error when the context ended the transfer
};

struct ClientOptions {
  // Fixed answers of name resolution in curl's "host:port:address" form ("a.test:80:127.0.0.1",
  // "b.test:443:[::1]"): connections to that host and port go to the address without asking
  // DNS. Connect filters still see the address.
  std::vector<std::string> resolve;
};

class Client {
 public:
  Client();
  explicit Client(ClientOptions opts);

  // Sends the request and streams the answer through the handlers. Returns once the body has
  // been read to its end, a handler stopped the exchange, the transfer failed, or the context
  // ended (within about a millisecond of it ending).
  tl::expected<void, TransferError> Stream(const Context& ctx, const Request& req, const HeadHandler& onHead,
                                           const BodyHandler& onBody) const;

  // The whole answer. With maxBody set, reading stops at that many bytes and the response is
  // marked truncated.
  tl::expected<Response, TransferError> Do(const Context& ctx, const Request& req,
                                           std::optional<size_t> maxBody = std::nullopt) const;

 private:
  ClientOptions opts_;
};

}  // namespace orvex::http
