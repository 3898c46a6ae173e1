// A scripted mock of an OpenAI-compatible model service, on 127.0.0.1 and a free port.
//
// Each chat request takes the next scripted reply (or the default reply when the queue is empty);
// every request is recorded so tests can check what the client sent. The same script format
// drives the standalone program orvex-mock-llm.
//
// Reply forms (JSON):
//   {"type": "stream", "events": [EVENT...], "model": "m", "done": true, "delay_ms": 0,
//    "cut_after": N, "hang_after": N, "repeat": {"count": N, "content": "x"}}
//     EVENT: {"content": "..."} | {"reasoning": "..."} | {"reasoning_content": "..."}
//          | {"tool_calls": [{"index": 0, "id": "c1", "name": "read", "arguments": "{\"pa"}]}
//          | {"finish_reason": "stop"} | {"usage": {"prompt_tokens": 1, ...}}  (a chunk with no choices)
//          | {"raw": "any line text"}                                          (written as it is, plus "\n\n")
//     Event keys may be combined in one event (content + finish_reason ...; usage next to other
//     keys rides on that chunk, as some services send it). The first delta with content, reasoning
//     or tool calls names the role. "done" (default true) ends the stream with "data: [DONE]".
//     "cut_after" breaks the connection mid-body after N events (an incomplete chunked body; N at
//     or past the last event cuts just before [DONE]); "hang_after" stops sending after N events
//     without closing until the client goes away or the mock is destroyed. "repeat" sends count
//     extra content chunks after the events (benchmarks); they count as events for both.
//   {"type": "chat", "content": "...", "reasoning": "...", "reasoning_content": "...",
//    "tool_calls": [{"id": "c1", "name": "read", "arguments": "{...}"}], "finish_reason": "stop",
//    "usage": {...}, "model": "m", "delay_ms": 0}                               (one JSON answer)
//   {"type": "raw", "status": 500, "content_type": "text/html", "body": "...", "headers": {...},
//    "pieces": ["...", "..."], "delay_ms": 0}                       (any status and body, as given)
//   Without "model" the answer names the model the request asked for. Tool-call "arguments" may be
//   given as an object; it is sent as its JSON text. "delay_ms" on a chat or unpieced raw reply
//   delays the whole answer. Bodies are never compressed, whatever the client accepts.
//
// Script (standalone program, or MockLLM(json)): {"replies": [REPLY...], "default": REPLY,
//   "models": ["id", ...], "models_reply": REPLY}
//
// Other paths answer 404 (and are recorded). Control paths, not recorded: GET /_mock/requests lists
// the recorded requests as JSON; POST /_mock/replies queues one reply or an array of them;
// GET /_mock/timings gives {"arrived_ns": [...], "stream_ends_ns": [...]}: when each recorded
// request arrived and when each streamed answer was about to send its end ("[DONE]"), on the
// monotonic clock (steady_clock nanoseconds, comparable across processes of one machine).
// Malformed replies or scripts throw std::invalid_argument.
//
// Thread safety: all methods may be called from any thread while the server runs.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvex::testing {

struct RecordedRequest {
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::chrono::steady_clock::time_point arrived{};  // when the whole request had been read
};

class MockLLM {
 public:
  MockLLM();
  explicit MockLLM(const nlohmann::json& script);
  // A fixed port (0 = any free one); throws std::runtime_error when it cannot be bound.
  MockLLM(const nlohmann::json& script, int port);
  ~MockLLM();
  MockLLM(const MockLLM&) = delete;
  MockLLM& operator=(const MockLLM&) = delete;

  // "http://127.0.0.1:PORT/v1"
  std::string BaseURL() const;
  int Port() const;

  void Push(nlohmann::json reply);
  void SetDefault(nlohmann::json reply);
  void SetModels(std::vector<std::string> ids);
  // Replaces the /models answer with any reply (for error statuses).
  void SetModelsReply(nlohmann::json reply);

  std::vector<RecordedRequest> Requests() const;
  // Waits until at least n requests have arrived; false on time-out.
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout) const;
  // Waits until exactly n streams are held open by "hang_after"; false on time-out.
  bool WaitForHangingStreams(size_t n, std::chrono::milliseconds timeout) const;
  // When each streamed answer was about to send its end ("[DONE]" and the last chunk), in order.
  std::vector<std::chrono::steady_clock::time_point> StreamEnds() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Builders for common replies. TextStream sends the text in up to three content events, then the
// finish reason, then usage of 10 prompt tokens and one completion token per content event.
nlohmann::json TextStream(const std::string& text, const std::string& finishReason = "stop");
nlohmann::json ChatReply(const std::string& content);
nlohmann::json ErrorReply(int status, const std::string& body, const std::string& contentType = "application/json");

}  // namespace orvex::testing
