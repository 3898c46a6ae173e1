// Client for services that speak the OpenAI chat-completions protocol: plain and streamed chat,
// and model listing.
//
// Thread safety: immutable after construction; any number of requests may run at once. The
// stream callback runs on the calling thread, in stream order.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "core/json.h"
#include "http/client.h"
#include "provider/provider.h"

namespace orvex::openai {

class Client;
using Option = std::function<void(Client&)>;

class Client final : public provider::Provider, public provider::ModelLister {
 public:
  // baseURL is used as given; the request paths ("/chat/completions", "/models") are appended.
  explicit Client(std::string baseURL, std::initializer_list<Option> opts = {});
  Client(std::string baseURL, const std::vector<Option>& opts);

  Result<provider::ChatResponse> Chat(const Context& ctx, const provider::ChatParams& params) override;
  Result<provider::ChatResponse> ChatStream(const Context& ctx, const provider::ChatParams& params,
                                            const provider::StreamCallback& cb) override;
  Result<std::vector<provider::ModelInfo>> ListModels(const Context& ctx) override;

  const std::string& BaseURL() const { return baseURL_; }

 private:
  friend Option WithAPIKey(std::string key);
  friend Option WithExtraHeaders(http::HeaderMap headers);

  // Content-Type, then Authorization when there is a key, then the extra headers (which may
  // override both).
  void setHeaders(http::Request& req) const;
  http::Request newChatRequest(std::string body) const;

  std::string apiKey_;
  std::string baseURL_;
  http::Client httpClient_;
  http::HeaderMap extraHeaders_;
};

Option WithAPIKey(std::string key);
Option WithExtraHeaders(http::HeaderMap headers);

// The request body of a chat completion (exposed for tests).
ordered_json BuildChatRequest(const provider::ChatParams& params, bool stream);
// The wire form of the conversation, system prompt first.
ordered_json toAPIMessages(const std::string& system, const std::vector<provider::Message>& messages);
// A decoded non-streamed answer.
Result<provider::ChatResponse> fromAPIResponse(const json& response);

}  // namespace orvex::openai
