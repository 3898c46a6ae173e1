/*
 * Parses HTTP/1.x request heads and chunked bodies and builds response heads, purely in memory.
 * FindHeadEnd tells when a buffer holds a whole head, and ParseRequestHead turns that head into a
 * RequestHead or a status to answer with; its Body field says how the body is delimited. For a
 * chunked body, ChunkedBody::Feed decodes bytes as they arrive and keeps its place between calls.
 */
#include "shell/browser_http.h"

#include <algorithm>
#include <cctype>
#include <limits>

namespace orvex::shell::detail {

namespace {

// Headers per request; a browser sends about twenty.
constexpr size_t kMaxHeaders = 100;
// A chunk-size line with its extensions; real ones are a few hex digits.
constexpr size_t kMaxChunkLine = 4096;

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), isTokenChar); }

// Independent of the locale, unlike std::tolower, so protocol names compare the same everywhere.
char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lowerASCII(x) == lowerASCII(y); });
}

std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Field values may carry visible ASCII, spaces, tabs and bytes above 0x7f; never CR, LF, NUL or
// other control characters.
bool isFieldValue(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    // Where char is signed, a byte above 0x7f would be negative and fail the range test.
    auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u != 0x7f);
  });
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = lowerASCII(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Comma-separated list elements, trimmed, empty ones skipped.
template <class F>
void forEachElement(std::string_view list, F f) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view item = trimOWS(list.substr(0, comma));
    if (!item.empty()) f(item);
    // Without this break, npos + 1 would wrap to 0 and the loop would never advance.
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
}

tl::unexpected<HeadError> refuse(int status, std::string text) {
  return tl::unexpected(HeadError{status, std::move(text)});
}

std::string_view reason(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 413:
      return "Content Too Large";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "Status";
  }
}

}  // namespace

// Returns the first match, so a caller that must rule out repeats also checks HeaderCount, as
// routeRequest does for Host. The pointer is into Headers.
const std::string* RequestHead::Header(std::string_view name) const {
  for (const auto& [k, v] : Headers) {
    if (equalFold(k, name)) return &v;
  }
  return nullptr;
}

size_t RequestHead::HeaderCount(std::string_view name) const {
  return static_cast<size_t>(
      std::count_if(Headers.begin(), Headers.end(), [&](const auto& h) { return equalFold(h.first, name); }));
}

// Returns the head's length including its blank line, or 0 while that line has not arrived. A real
// end is at least 2, so 0 is unambiguous. Bare LF line ends count too.
size_t FindHeadEnd(std::string_view buf, size_t from) {
  // Back up over a line end that may have been cut in two by the previous read.
  size_t i = from > 3 ? from - 3 : 0;
  while ((i = buf.find('\n', i)) != std::string_view::npos) {
    if (i + 1 < buf.size() && buf[i + 1] == '\n') return i + 2;
    if (i + 2 < buf.size() && buf[i + 1] == '\r' && buf[i + 2] == '\n') return i + 3;
    ++i;
  }
  return 0;
}

// Works in two passes: the first checks each field line's syntax and collects the fields, the
// second reads those that decide body framing and connection reuse. The first broken rule ends
// parsing.
tl::expected<RequestHead, HeadError> ParseRequestHead(std::string_view head) {
  RequestHead out;
  std::vector<std::string_view> lines;
  while (!head.empty()) {
    size_t nl = head.find('\n');
    std::string_view line = head.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) break;  // the blank line ends the head
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    head.remove_prefix(nl + 1);
  }
  if (lines.empty()) return refuse(400, "empty request");

  // METHOD SP TARGET SP HTTP/1.x, with single spaces.
  std::string_view requestLine = lines.front();
  size_t sp1 = requestLine.find(' ');
  // Without a first space sp2 is npos too, so one test covers both. For "GET /a HTTP/1.1", sp1 is
  // 3 and sp2 is 6: the target is 2 characters from index 4.
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : requestLine.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || requestLine.find(' ', sp2 + 1) != std::string_view::npos) {
    return refuse(400, "malformed request line");
  }
  std::string_view method = requestLine.substr(0, sp1);
  std::string_view target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = requestLine.substr(sp2 + 1);
  if (!isToken(method)) return refuse(400, "malformed request line");
  // Full URLs and "*" do not start with a slash and get 400; bytes outside visible ASCII must
  // arrive percent-encoded.
  if (target.empty() || target.front() != '/' ||
      !std::all_of(target.begin(), target.end(), [](char c) { return c > 0x20 && c < 0x7f; })) {
    return refuse(400, "the request target must be a path");
  }
  if (version == "HTTP/1.1") {
    out.Minor = 1;
  } else if (version == "HTTP/1.0") {
    out.Minor = 0;
  } else if (version.size() == 8 && version.starts_with("HTTP/") && version[6] == '.' &&
             std::isdigit(static_cast<unsigned char>(version[5])) &&
             std::isdigit(static_cast<unsigned char>(version[7]))) {
    // A well-formed version that is not served, such as HTTP/2.0, ends here; "HTTP/2" lacks the
    // minor digit and gets 400.
    return refuse(505, "only HTTP/1.0 and HTTP/1.1 are served");
  } else {
    return refuse(400, "malformed request line");
  }
  out.Method = method;
  out.Target = target;
  size_t question = target.find('?');
  // The query is split off before decoding, so an encoded %3F does not start one. Query stays raw
  // because QueryValue decodes it piece by piece.
  out.Path = PercentDecode(target.substr(0, question), false);
  if (question != std::string_view::npos) out.Query = target.substr(question + 1);

  if (lines.size() - 1 > kMaxHeaders) return refuse(431, "too many header fields");
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    // A continuation line (obsolete folding) could smuggle a header past the checks below.
    if (line.front() == ' ' || line.front() == '\t') return refuse(400, "folded header lines are not accepted");
    size_t colon = line.find(':');
    // The name must be a token, so an empty name or a space before the colon, as in "Host : x", is
    // refused.
    if (colon == std::string_view::npos || !isToken(line.substr(0, colon)))
      return refuse(400, "malformed header field");
    std::string_view value = trimOWS(line.substr(colon + 1));
    if (!isFieldValue(value)) return refuse(400, "malformed header field");
    out.Headers.emplace_back(line.substr(0, colon), value);
  }

  bool lengthSeen = false;
  bool chunked = false;
  bool encodingSeen = false;
  bool closeAsked = false;
  bool keepAliveAsked = false;
  for (const auto& [name, value] : out.Headers) {
    if (equalFold(name, "Content-Length")) {
      if (value.empty() || !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return refuse(400, "malformed Content-Length");
      }
      // Saturates: any length this large is refused by the body limit anyway.
      constexpr uint64_t kHuge = std::numeric_limits<uint64_t>::max() / 16;
      uint64_t n = 0;
      // Below kHuge, about 2^60, one more digit cannot overflow 64 bits; from there on n is pinned
      // to kHuge.
      for (char c : value) n = n >= kHuge ? kHuge : n * 10 + static_cast<uint64_t>(c - '0');
      if (lengthSeen && n != out.ContentLength) return refuse(400, "conflicting Content-Length fields");
      lengthSeen = true;
      out.ContentLength = n;
    } else if (equalFold(name, "Transfer-Encoding")) {
      encodingSeen = true;
      bool onlyChunked = true;
      size_t count = 0;
      forEachElement(value, [&](std::string_view coding) {
        ++count;
        // chunked outlives the field, so a second Transfer-Encoding field fails here even if it
        // also says chunked. "gzip, chunked" fails on its first element.
        if (!equalFold(coding, "chunked") || chunked) onlyChunked = false;
        chunked = true;
      });
      if (!onlyChunked || count != 1) return refuse(501, "only the chunked transfer coding is accepted");
    } else if (equalFold(name, "Connection")) {
      forEachElement(value, [&](std::string_view option) {
        if (equalFold(option, "close")) closeAsked = true;
        if (equalFold(option, "keep-alive")) keepAliveAsked = true;
      });
    } else if (equalFold(name, "Expect")) {
      out.ExpectContinue = out.Minor == 1 && equalFold(value, "100-continue");
    }
  }
  if (encodingSeen) {
    // Two ways to delimit one body is the classic request-smuggling shape.
    if (lengthSeen) return refuse(400, "both Content-Length and Transfer-Encoding");
    if (out.Minor == 0) return refuse(400, "Transfer-Encoding in an HTTP/1.0 request");
    if (!chunked) return refuse(501, "only the chunked transfer coding is accepted");
    out.Body = BodyKind::Chunked;
  } else if (lengthSeen && out.ContentLength > 0) {
    out.Body = BodyKind::Length;
  }
  // HTTP/1.1 connections persist unless told to close, HTTP/1.0 ones only on request; "close"
  // beats "keep-alive" in both.
  out.KeepAlive = out.Minor == 1 ? !closeAsked : keepAliveAsked && !closeAsked;
  return out;
}

// A malformed escape is copied literally instead of failing: "%zz" and a trailing "%4" come out
// unchanged. The result may hold any byte, NUL included.
std::string PercentDecode(std::string_view text, bool plusIsSpace) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%' && i + 2 < text.size() && hexDigit(text[i + 1]) >= 0 && hexDigit(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexDigit(text[i + 1]) * 16 + hexDigit(text[i + 2])));
      i += 2;
    } else {
      out.push_back(plusIsSpace && c == '+' ? ' ' : c);
    }
  }
  return out;
}

// Splits before decoding, so an encoded %26 cannot end a value, and takes the first match: t in
// "a=1&t=x%2By" is "x+y". A name without "=" gives an empty string, an absent one nullopt.
std::optional<std::string> QueryValue(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    size_t eq = pair.find('=');
    if (PercentDecode(pair.substr(0, eq), true) == name) {
      return eq == std::string_view::npos ? std::string() : PercentDecode(pair.substr(eq + 1), true);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

// Makes the verdict permanent: later Feed calls skip the loop and return final_ without consuming
// input.
ChunkedBody::Status ChunkedBody::fail(Status s) {
  step_ = Step::Finished;
  final_ = s;
  line_.clear();
  return s;
}

// Consumes from the front of in, appends decoded data to out, and returns More until the body ends
// or fails. Pass the same out on every call, because its size is counted against limit_. On Done,
// bytes after the body are left in in.
ChunkedBody::Status ChunkedBody::Feed(std::string_view& in, std::string& out) {
  // Takes one line (up to LF) into line_; false while the line is still incomplete.
  auto takeLine = [&]() {
    size_t nl = in.find('\n');
    line_.append(in.substr(0, nl));
    in.remove_prefix(nl == std::string_view::npos ? in.size() : nl + 1);
    if (nl == std::string_view::npos) return false;
    if (line_.ends_with('\r')) line_.pop_back();
    return true;
  };

  while (step_ != Step::Finished && !in.empty()) {
    switch (step_) {
      case Step::Size: {
        bool whole = takeLine();
        // Checked before the line is complete, so one that never ends cannot keep growing line_
        // across calls.
        if (line_.size() > kMaxChunkLine) return fail(Status::Malformed);
        if (!whole) return Status::More;
        std::string_view line = line_;
        uint64_t size = 0;
        size_t digits = 0;
        for (; digits < line.size() && hexDigit(line[digits]) >= 0; ++digits) {
          // Saturates instead of wrapping, so an enormous size cannot pass as a small one. "1A"
          // gives 1, then 1 * 16 + 10 = 26.
          size = size > (std::numeric_limits<uint64_t>::max() >> 4)
                     ? std::numeric_limits<uint64_t>::max()
                     : size * 16 + static_cast<uint64_t>(hexDigit(line[digits]));
        }
        std::string_view rest = trimOWS(line.substr(digits));
        if (digits == 0 || (!rest.empty() && rest.front() != ';')) return fail(Status::Malformed);
        // line and rest are views of line_, so it is cleared only after their last use.
        line_.clear();
        if (size == 0) {
          step_ = Step::Trailer;
        } else if (size > limit_ || out.size() + size > limit_) {
          // Testing size alone first keeps the sum from wrapping. With a limit of 10 and 8 bytes
          // in out, a chunk of 3 is refused before its data is read.
          return fail(Status::TooLarge);
        } else {
          left_ = size;
          step_ = Step::Data;
        }
        break;
      }
      case Step::Data: {
        size_t n = static_cast<size_t>(std::min<uint64_t>(left_, in.size()));
        out.append(in.substr(0, n));
        in.remove_prefix(n);
        left_ -= n;
        if (left_ == 0) step_ = Step::DataEnd;
        break;
      }
      case Step::DataEnd: {
        // Only the line end may follow a chunk's data; a CR may wait for its LF.
        bool whole = takeLine();
        // A lone CR at the end of the input stays in line_, and takeLine drops it when the LF
        // arrives in a later call.
        if (!line_.empty() && !(line_ == "\r" && !whole)) return fail(Status::Malformed);
        if (whole) step_ = Step::Size;
        break;
      }
      case Step::Trailer: {
        bool whole = takeLine();
        // Trailer fields are discarded, but their total is bounded. A line joins trailerBytes_
        // only once whole, so a partial one is not counted twice.
        if (trailerBytes_ + line_.size() > kMaxRequestHead) return fail(Status::Malformed);
        if (!whole) break;
        trailerBytes_ += line_.size();
        if (line_.empty()) {
          step_ = Step::Finished;
          final_ = Status::Done;
          return final_;
        }
        line_.clear();
        break;
      }
      case Step::Finished:
        break;
    }
  }
  return step_ == Step::Finished ? final_ : Status::More;
}

// Ends with the blank line; the body is sent separately. Content-Length is written even for 0, and
// extra fields are copied as given, so they must hold no line breaks.
std::string ResponseHead(int status, std::string_view contentType, size_t length, bool close,
                         const std::vector<std::pair<std::string, std::string>>& extra) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason(status)) + "\r\n";
  if (!contentType.empty()) out.append("Content-Type: ").append(contentType).append("\r\n");
  out.append("Content-Length: ").append(std::to_string(length)).append("\r\n");
  for (const auto& [name, value] : extra) out.append(name).append(": ").append(value).append("\r\n");
  if (close) out.append("Connection: close\r\n");
  out.append("\r\n");
  return out;
}

}  // namespace orvex::shell::detail
