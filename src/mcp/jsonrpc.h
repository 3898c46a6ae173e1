// JSON-RPC 2.0 framing of the MCP client: splitting a byte stream into messages (one per line on
// a child's standard output, server-sent events on HTTP) and telling apart requests,
// notifications and answers.
//
// Not thread-safe: one splitter or parser per stream. The free functions may be called from any
// thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"

namespace orvex::mcp {

// What is left of a line or event that went over the size limit: its length and its two ends,
// enough to find out which request it answered.
struct Oversize {
  size_t bytes = 0;
  std::string head;
  std::string tail;
};

// Splits newline-delimited messages. Lines end with "\n" (a "\r" before it is dropped); every
// line, blank ones too, is passed on. A line longer than maxLine is reported as an Oversize.
class LineSplitter {
 public:
  using LineFunc = std::function<void(std::string_view)>;
  using OversizeFunc = std::function<void(const Oversize&)>;

  LineSplitter(size_t maxLine, LineFunc onLine, OversizeFunc onOversize);
  void Feed(std::string_view bytes);
  // The end of the stream: an unterminated last line still counts.
  void Finish();

 private:
  void endLine();

  size_t max_;
  LineFunc onLine_;
  OversizeFunc onOversize_;
  std::string buf_;
  bool over_ = false;
  Oversize big_;
};

// A server-sent event stream: "data:" lines joined with "\n" make one event, dispatched at a
// blank line. Events named anything other than "message" and events without data are ignored.
// An event whose data goes over maxEvent is reported as an Oversize.
class SSEParser {
 public:
  using EventFunc = std::function<void(std::string_view data)>;
  using OversizeFunc = std::function<void(const Oversize&)>;

  SSEParser(size_t maxEvent, EventFunc onEvent, OversizeFunc onOversize);
  void Feed(std::string_view bytes);
  void Finish();

 private:
  void line(std::string_view l);
  void dispatch();

  LineSplitter lines_;
  EventFunc onEvent_;
  OversizeFunc onOversize_;
  size_t max_;
  std::string event_;
  std::string data_;
  bool hasData_ = false;
  bool over_ = false;
  Oversize big_;
};

// One decoded message. Ids are the integers this client sends; a request from the server keeps
// its id as raw JSON so the answer can echo it.
struct Message {
  enum class Kind { Request, Notification, Response };
  Kind kind = Kind::Notification;
  std::string method;
  json params;
  json rawId;
  // Answers: the integer id (nullopt when the server used another kind of id).
  std::optional<int64_t> id;
  json result;
  bool isError = false;
  int64_t errorCode = 0;
  std::string errorMessage;
};

// Decodes one JSON value holding a message, or a batch (array) of them; each decoded message is
// handed to onMessage. Fails when the text is not JSON or an element is not a message.
Result<void> DecodeMessages(std::string_view text, const std::function<void(Message&&)>& onMessage);

// The id of the answer a too-large message most likely carried, read from the top level of its
// ends ({"jsonrpc":"2.0","id":7,... or ...,"id":7}).
std::optional<int64_t> GuessAnswerId(const Oversize& o);

}  // namespace orvex::mcp
