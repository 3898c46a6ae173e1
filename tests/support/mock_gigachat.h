// A scripted mock of the GigaChat service on 127.0.0.1 and a free port: the OAuth token
// endpoint, chat completions with functions (plain and streamed) and the model list.
//
// Tokens: POST /api/v2/oauth checks "Authorization: Basic <auth key>" (when the mock was given a
// key), a RqUID header and the body "scope=GIGACHAT_API_PERS", and answers
// {"access_token": "tok-N", "expires_at": ms}. Chat and model requests must carry a token the mock
// issued and that has not expired, else they get 401 {"status": 401, "message": "..."}.
//
// Chat replies (JSON), taken in order, then the default:
//   {"type": "chat", "content": "...", "function_call": {"name": "read", "arguments": ANY},
//    "finish_reason": "stop", "usage": {...}}
//   {"type": "stream", "events": [EVENT...], "done": true}
//     EVENT: {"content": "..."} | {"function_call": {"name": "...", "arguments": ANY}}
//          | {"finish_reason": "..."} | {"usage": {...}} (a chunk without choices)
//          | {"raw": "line"} (written as it is, plus "\n\n"); keys may be combined
//   {"type": "error", "status": 500, "body": TEXT-OR-JSON}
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

struct GigaChatRequest {
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

class MockGigaChat {
 public:
  // authKey empty: any Basic credentials are accepted.
  explicit MockGigaChat(std::string authKey = "");
  ~MockGigaChat();
  MockGigaChat(const MockGigaChat&) = delete;
  MockGigaChat& operator=(const MockGigaChat&) = delete;

  std::string BaseURL() const;   // "http://127.0.0.1:PORT/api/v1"
  std::string TokenURL() const;  // "http://127.0.0.1:PORT/api/v2/oauth"

  // Tokens expire this long after they are issued; 0 sends "expires_at": 0 (the mock then keeps
  // them valid for 25 minutes). Default: 30 minutes.
  void SetTokenLifetime(std::chrono::milliseconds lifetime);
  // Each token answer waits this long first (to make callers overlap).
  void SetTokenDelay(std::chrono::milliseconds delay);
  // The next token request answers this instead: {"status": N, "body": TEXT-OR-JSON}.
  void PushTokenReply(nlohmann::json reply);
  size_t TokenRequests() const;
  std::vector<std::string> IssuedTokens() const;

  void Push(nlohmann::json reply);
  void SetDefault(nlohmann::json reply);
  void SetModels(std::vector<std::string> ids);
  // Replaces the model list answer, e.g. {"type": "error", "status": 500, "body": ...}.
  void SetModelsReply(nlohmann::json reply);

  // Every request, token requests included, in arrival order.
  std::vector<GigaChatRequest> Requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvex::testing
