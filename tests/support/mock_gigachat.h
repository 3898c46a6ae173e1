// A scripted mock of the GigaChat service on 127.0.0.1 (a free port unless one is given): the
// OAuth token endpoint, chat completions with functions (plain and streamed) and the model list,
// answered in the shapes the real service uses (the official SDK reads them: tests/protocol).
//
// Tokens: POST /api/v2/oauth checks "Authorization: Basic <auth key>" (when the mock was given a
// key), a RqUID header and the body "scope=<scope>", where the scope must be the one the key is
// entitled to (SetScope; GIGACHAT_API_PERS by default; any other answers 400 {"code": 7, ...} as
// the service does), and answers {"access_token": "tok-N", "expires_at": ms}. Chat and model
// requests must carry a token the mock issued, not revoked and not expired, else they get
// 401 {"status": 401, "message": "..."}.
//
// Chat replies (JSON), taken in order, then the default:
//   {"type": "chat", "content": "...", "function_call": {"name": "read", "arguments": ANY},
//    "finish_reason": "stop", "usage": {...}}
//   {"type": "stream", "events": [EVENT...], "usage": {...}, "done": true}
//     EVENT: {"content": "..."} | {"function_call": {"name": "...", "arguments": ANY}}
//          | {"finish_reason": "..."} | {"usage": {...}} (alone: a chunk without choices)
//          | {"raw": "line"} (written as it is, plus "\n\n"); keys may be combined
//   {"type": "error", "status": 500, "body": TEXT-OR-JSON}
// Like the service, every answer carries "created", "model" (the requested one) and "object", and
// usage with all four counts: a stream puts the reply's "usage" (zeros when absent) on its last
// chunk with choices, unless an event carries usage itself. A message with a function_call also
// carries a "functions_state_id".
//
// Control paths, not recorded: GET /_mock/requests lists the recorded requests as JSON; POST
// /_mock/revoke revokes every issued token (RevokeTokens). Other paths answer 404.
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
  // authKey empty: any Basic credentials are accepted. port 0: a free one.
  explicit MockGigaChat(std::string authKey = "", int port = 0);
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
  // The scope the key is entitled to; token requests for another scope fail.
  void SetScope(std::string scope);
  // Every token issued so far stops working at once, as after a revocation on the service's side;
  // the clients' caches still hold them as valid.
  void RevokeTokens();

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
