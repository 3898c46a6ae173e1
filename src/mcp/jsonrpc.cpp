/*
 * Cuts a byte stream into messages and decodes them. LineSplitter collects bytes into lines;
 * SSEParser feeds one of its own and joins the data lines it gets back into events; DecodeMessages
 * turns a complete text into Message values. Input over the limit is not stored: growOversize
 * keeps its length and two ends, from which GuessAnswerId tries to read the id so that the waiting
 * call can be failed. Finish has to be called at the end of a stream, or an unterminated last line
 * or event is lost.
 */
#include "mcp/jsonrpc.h"

#include <cctype>
#include <charconv>

#include "core/text.h"

namespace orvex::mcp {
namespace {

// How much of each end of an oversized message is kept to find its id.
constexpr size_t kEndBytes = 256;

// The head fills once and then stays, while the tail slides along. With a tail of 200 bytes and a
// part of 100, the 300 are cut by 44 from the front to the last 256.
void growOversize(Oversize& o, std::string_view part) {
  o.bytes += part.size();
  if (o.head.size() < kEndBytes) o.head.append(part.substr(0, kEndBytes - o.head.size()));
  if (part.size() >= kEndBytes) {
    o.tail.assign(part.substr(part.size() - kEndBytes));
  } else {
    o.tail.append(part);
    if (o.tail.size() > kEndBytes) o.tail.erase(0, o.tail.size() - kEndBytes);
  }
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::optional<int64_t> parseInt(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be one integer in range: "7x", "-", an empty text and an overflowing
  // number all give nothing.
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// Moves params and result out of j, so the caller must not use those members afterwards.
Result<Message> decodeOne(json& j) {
  if (!j.is_object()) return Fail(Error::New("not a JSON-RPC message: expected an object"));
  Message m;
  auto method = j.find("method");
  auto id = j.find("id");
  // A null id counts as none, which makes a message with a method a notification.
  bool hasId = id != j.end() && !id->is_null();
  // Tested first, so an object with both a method and a result is taken as a request or
  // notification.
  if (method != j.end()) {
    if (!method->is_string()) return Fail(Error::New("not a JSON-RPC message: method is not a string"));
    m.method = method->get<std::string>();
    if (auto p = j.find("params"); p != j.end()) m.params = std::move(*p);
    if (hasId) {
      m.kind = Message::Kind::Request;
      m.rawId = *id;
    } else {
      m.kind = Message::Kind::Notification;
    }
    return m;
  }
  auto result = j.find("result");
  auto err = j.find("error");
  if (result == j.end() && err == j.end()) return Fail(Error::New("not a JSON-RPC message: no method, result or error"));
  m.kind = Message::Kind::Response;
  if (hasId) {
    m.rawId = *id;
    // A string id such as "7" leaves m.id empty, so it matches no call; only rawId keeps it.
    if (id->is_number_integer()) m.id = id->get<int64_t>();
  }
  // An error outweighs a result beside it. A code or message that is missing or of the wrong type
  // keeps its default.
  if (err != j.end()) {
    m.isError = true;
    if (err->is_object()) {
      if (auto c = err->find("code"); c != err->end() && c->is_number_integer()) m.errorCode = c->get<int64_t>();
      if (auto t = err->find("message"); t != err->end() && t->is_string()) m.errorMessage = t->get<std::string>();
    }
  } else {
    m.result = std::move(*result);
  }
  return m;
}

}  // namespace

LineSplitter::LineSplitter(size_t maxLine, LineFunc onLine, OversizeFunc onOversize)
    : max_(maxLine), onLine_(std::move(onLine)), onOversize_(std::move(onOversize)) {}

void LineSplitter::Feed(std::string_view bytes) {
  while (!bytes.empty()) {
    size_t nl = bytes.find('\n');
    std::string_view part = bytes.substr(0, nl);
    // The extra byte leaves room for a "\r" that endLine drops: with max_ at 10, 11 collected
    // bytes still pass and 12 do not.
    if (!over_ && buf_.size() + part.size() > max_ + 1) {
      // Keep only the ends from here on; the whole line would not fit.
      over_ = true;
      big_ = Oversize{};
      // What was collected so far goes in before the new part, so that the head is the true start
      // of the line.
      growOversize(big_, buf_);
      buf_.clear();
      buf_.shrink_to_fit();
    }
    if (over_) {
      growOversize(big_, part);
    } else {
      buf_.append(part);
    }
    // The unfinished line waits in buf_ or big_ for the next Feed.
    if (nl == std::string_view::npos) return;
    endLine();
    bytes.remove_prefix(nl + 1);
  }
}

void LineSplitter::Finish() {
  // A stream that ended with "\n" has nothing left here, so no extra blank line is reported.
  if (over_ || !buf_.empty()) endLine();
}

void LineSplitter::endLine() {
  if (over_) {
    over_ = false;
    if (!big_.tail.empty() && big_.tail.back() == '\r') {
      big_.tail.pop_back();
      --big_.bytes;
    }
    // Moved out and reset before the callback runs, so the splitter is already set for the next
    // line. The normal path below does the same with buf_.
    Oversize o = std::move(big_);
    big_ = Oversize{};
    if (onOversize_) onOversize_(o);
    return;
  }
  std::string line = std::move(buf_);
  buf_.clear();
  if (!line.empty() && line.back() == '\r') line.pop_back();
  onLine_(line);
}

// The 16 spare bytes cover the "data: " prefix, so a single line can carry a full maxEvent of
// data. The callbacks capture this, so a parser must stay where it was constructed.
SSEParser::SSEParser(size_t maxEvent, EventFunc onEvent, OversizeFunc onOversize)
    : lines_(
          maxEvent + 16, [this](std::string_view l) { line(l); },
          [this](const Oversize& o) {
            // One data line too long: the event it belongs to is lost, its ends are kept.
            if (!over_) {
              over_ = true;
              big_ = Oversize{};
              growOversize(big_, data_);
            }
            std::string_view head = o.head;
            // Without the prefix the head begins with the JSON itself, as GuessAnswerId expects.
            if (StartsWith(head, "data:")) head.remove_prefix(5);
            if (StartsWith(head, " ")) head.remove_prefix(1);
            if (big_.head.size() < kEndBytes) big_.head.append(head.substr(0, kEndBytes - big_.head.size()));
            big_.bytes += o.bytes;
            // The newest line is the end of the event so far, so its tail replaces the older one.
            big_.tail = o.tail;
          }),
      onEvent_(std::move(onEvent)),
      onOversize_(std::move(onOversize)),
      max_(maxEvent) {}

void SSEParser::Feed(std::string_view bytes) { lines_.Feed(bytes); }

void SSEParser::Finish() {
  // Has to come first: it may still add a last data line to the event dispatched next.
  lines_.Finish();
  dispatch();
}

void SSEParser::line(std::string_view l) {
  if (l.empty()) {
    dispatch();
    return;
  }
  // Lines that start with a colon are comments, often sent to keep a connection alive.
  if (l.front() == ':') return;
  size_t colon = l.find(':');
  std::string_view field = l.substr(0, colon);
  std::string_view value = colon == std::string_view::npos ? std::string_view() : l.substr(colon + 1);
  // Drops one space only: "data:  x" gives " x".
  if (StartsWith(value, " ")) value.remove_prefix(1);
  if (field == "event") {
    event_.assign(value);
  } else if (field == "data") {
    if (over_) {
      growOversize(big_, value);
      return;
    }
    // Tests the flag and not data_, because an empty data line counts too: "data:" followed by
    // "data: x" gives "\nx".
    if (hasData_) data_.push_back('\n');
    data_.append(value);
    hasData_ = true;
    // Catches events built of many lines that each fit the line limit.
    if (data_.size() > max_) {
      over_ = true;
      big_ = Oversize{};
      growOversize(big_, data_);
      data_.clear();
      data_.shrink_to_fit();
    }
  }
}

void SSEParser::dispatch() {
  bool isMessage = event_.empty() || event_ == "message";
  if (over_) {
    if (isMessage && onOversize_) onOversize_(big_);
  } else if (hasData_ && isMessage) {
    // The view points into data_, which is cleared below, so a callback must copy what it wants to
    // keep.
    onEvent_(data_);
  }
  // Reset for ignored events as well, or their name and data would run into the next one.
  event_.clear();
  data_.clear();
  hasData_ = false;
  over_ = false;
  big_ = Oversize{};
}

Result<void> DecodeMessages(std::string_view text, const std::function<void(Message&&)>& onMessage) {
  auto parsed = ParseJSON(text);
  if (!parsed) return Fail(parsed.error());
  json& j = *parsed;
  if (j.is_array()) {
    if (j.empty()) return Fail(Error::New("not a JSON-RPC message: empty batch"));
    for (auto& el : j) {
      auto m = decodeOne(el);
      if (!m) return Fail(m.error());
      // Handed over one by one: if the second element of a batch is bad, the first has already
      // been delivered when the call fails.
      onMessage(std::move(*m));
    }
    return Ok();
  }
  auto m = decodeOne(j);
  if (!m) return Fail(m.error());
  onMessage(std::move(*m));
  return Ok();
}

// Tries the head first, then the tail, and gives nothing when neither has the expected shape. A
// wrong guess would fail some other call, so the checks are strict.
std::optional<int64_t> GuessAnswerId(const Oversize& o) {
  // Head: the first two members of the top-level object, e.g. {"jsonrpc":"2.0","id":7,...
  std::string_view h = o.head;
  size_t i = 0;
  auto skip = [&] {
    while (i < h.size() && isSpace(h[i])) ++i;
  };
  skip();
  if (i < h.size() && h[i] == '{') {
    ++i;
    for (int member = 0; member < 2; ++member) {
      skip();
      if (i >= h.size() || h[i] != '"') break;
      size_t end = h.find('"', i + 1);
      if (end == std::string_view::npos) break;
      std::string_view key = h.substr(i + 1, end - i - 1);
      i = end + 1;
      skip();
      if (i >= h.size() || h[i] != ':') break;
      ++i;
      skip();
      size_t start = i;
      if (key == "id") {
        if (i < h.size() && h[i] == '-') ++i;
        while (i < h.size() && std::isdigit(static_cast<unsigned char>(h[i]))) ++i;
        // Once the key is found its value decides: an id that is not an integer gives nothing, and
        // the tail is not tried.
        return parseInt(h.substr(start, i - start));
      }
      // Only string values are stepped over. At {"result":{ the search stops, since an "id"
      // further in would belong to the result.
      if (i >= h.size() || h[i] != '"') break;
      size_t vend = h.find('"', i + 1);
      if (vend == std::string_view::npos) break;
      i = vend + 1;
      skip();
      if (i >= h.size() || h[i] != ',') break;
      ++i;
    }
  }
  // Tail: ...,"id":7} as the last member of the top-level object.
  std::string_view t = o.tail;
  while (!t.empty() && isSpace(t.back())) t.remove_suffix(1);
  // For ...,"id":7} the steps below strip "}", 7, ":", "id" and "," from the right. For
  // ..."result":{"id":7}} a second "}" stands where the digits should be, so the nested id is
  // refused.
  if (t.empty() || t.back() != '}') return std::nullopt;
  t.remove_suffix(1);
  while (!t.empty() && isSpace(t.back())) t.remove_suffix(1);
  size_t end = t.size();
  while (!t.empty() && std::isdigit(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
  if (!t.empty() && t.back() == '-') t.remove_suffix(1);
  // t is only ever cut at its end, so its size is also an index into o.tail: here, where the
  // number starts.
  auto num = parseInt(o.tail.substr(t.size(), end - t.size()));
  if (!num) return std::nullopt;
  while (!t.empty() && isSpace(t.back())) t.remove_suffix(1);
  if (t.empty() || t.back() != ':') return std::nullopt;
  t.remove_suffix(1);
  while (!t.empty() && isSpace(t.back())) t.remove_suffix(1);
  if (t.size() < 5 || t.substr(t.size() - 4) != "\"id\"") return std::nullopt;
  t.remove_suffix(4);
  while (!t.empty() && isSpace(t.back())) t.remove_suffix(1);
  // The comma shows that another member came before; an object holding only an id is not accepted.
  if (t.empty() || t.back() != ',') return std::nullopt;
  return num;
}

}  // namespace orvex::mcp
