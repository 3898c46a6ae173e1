// The HTTP/1.1 wire of browser mode: request heads parsed within limits, chunked request bodies
// decoded incrementally and cut off at a limit, query values and paths percent-decoded, and the
// limits the server holds connections to.
//
// Thread safety: free functions are pure; a ChunkedBody belongs to one connection.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

namespace orvex::shell::detail {

inline constexpr size_t kMaxRequestHead = 64 * 1024;
inline constexpr size_t kMaxRequestBody = 64 * 1024 * 1024;

// How much a connection may hold and for how long. The defaults are browser mode's; tests shorten
// the times to see them act.
struct ServeLimits {
  size_t MaxHead = kMaxRequestHead;  // request line and headers, blank line included
  size_t MaxBody = kMaxRequestBody;  // a call's body, declared or counted while chunks arrive
  // Open connections of every kind, also bounded by half the process's descriptor limit. At the
  // bound the connection that has waited longest for a request head makes room.
  size_t MaxConnections = 1024;
  // From accepting a connection, or finishing its previous answer, to a complete request head.
  std::chrono::milliseconds HeadTime{10'000};
  // Without progress while a body arrives or an answer leaves.
  std::chrono::milliseconds IdleTime{30'000};
  // A comment line on an event stream that has been quiet this long, for proxies on the way.
  std::chrono::milliseconds PingEvery{15'000};
  // Events queued per reader before its droppable ones are replaced by a resync (event_outbox.h):
  // whichever bound comes first (an event is always taken into an empty queue, however large).
  size_t ReaderFrames = 4096;
  size_t ReaderBytes = 32 * 1024 * 1024;
  // Threads that run calls, started as calls need them.
  int Workers = 16;
};

enum class BodyKind { None, Length, Chunked };

struct RequestHead {
  std::string Method;
  std::string Target;                                        // as sent: path and query
  std::string Path;                                          // percent-decoded, without the query
  std::string Query;                                         // as sent, after '?'
  int Minor = 1;                                             // HTTP/1.<Minor>
  std::vector<std::pair<std::string, std::string>> Headers;  // names as sent, values trimmed
  BodyKind Body = BodyKind::None;
  uint64_t ContentLength = 0;  // BodyKind::Length; saturates far above any limit
  bool KeepAlive = true;       // HTTP/1.1 unless "Connection: close"; HTTP/1.0 only when asked
  bool ExpectContinue = false;

  // The value of the first header of that name (any letter case), or nullptr.
  const std::string* Header(std::string_view name) const;
  size_t HeaderCount(std::string_view name) const;
};

// Why a head was refused: the status to answer with and a short text for the client.
struct HeadError {
  int Status = 400;
  std::string Text;
};

// Where the head at the start of buf ends: the offset just past its blank line (CRLF CRLF, or bare
// LF line ends), or 0 when it has not all arrived. from: where an earlier search stopped, so that
// a head arriving in pieces is scanned once.
size_t FindHeadEnd(std::string_view buf, size_t from = 0);

// Parses a complete head (request line, headers, blank line).
tl::expected<RequestHead, HeadError> ParseRequestHead(std::string_view head);

// %XX sequences decoded (a malformed one stays as it is); plusIsSpace for query values.
std::string PercentDecode(std::string_view text, bool plusIsSpace);

// The decoded value of the first query parameter called name, or nullopt.
std::optional<std::string> QueryValue(std::string_view query, std::string_view name);

// A chunked request body decoded as it arrives: sizes, data, trailers. Decoded bytes beyond limit
// refuse the body as soon as a chunk's size shows it, before that chunk's data is read.
class ChunkedBody {
 public:
  enum class Status { More, Done, TooLarge, Malformed };

  explicit ChunkedBody(size_t limit) : limit_(limit) {}

  // Consumes from in what belongs to the body (leaving what follows it) and appends the decoded
  // bytes to out. More: send more input. After Done, TooLarge or Malformed it consumes nothing.
  Status Feed(std::string_view& in, std::string& out);

 private:
  enum class Step { Size, Data, DataEnd, Trailer, Finished };
  Status fail(Status s);

  size_t limit_;
  Step step_ = Step::Size;
  Status final_ = Status::More;
  std::string line_;   // a size or trailer line in pieces
  uint64_t left_ = 0;  // data bytes of the current chunk still to come
  size_t trailerBytes_ = 0;
};

// "HTTP/1.1 STATUS REASON\r\n" with Content-Type and Content-Length, the extra headers, and
// "Connection: close" when close, up to the blank line.
std::string ResponseHead(int status, std::string_view contentType, size_t length, bool close,
                         const std::vector<std::pair<std::string, std::string>>& extra = {});

}  // namespace orvex::shell::detail
