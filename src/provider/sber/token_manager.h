// The short-lived bearer token of the GigaChat API, obtained with an OAuth client-credentials
// exchange and cached until 60 seconds before it expires.
//
// Thread safety: Token may be called from any thread. One lock serialises checks and renewals
// and is held across the exchange, so callers that find the token expired together renew it
// once: the others wait and take the new token.
#pragma once

#include <chrono>
#include <mutex>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "http/client.h"

namespace orvex::sber {

class TokenManager {
 public:
  // httpClient belongs to the owning Client, which outlives its TokenManager.
  TokenManager(std::string authKey, std::string scope, std::string tokenURL, const http::Client& httpClient)
      : authKey_(std::move(authKey)), scope_(std::move(scope)), tokenURL_(std::move(tokenURL)), http_(httpClient) {}

  Result<std::string> Token(const Context& ctx);

 private:
  Result<std::string> fetch(const Context& ctx);

  std::mutex mu_;
  const std::string authKey_;
  const std::string scope_;
  const std::string tokenURL_;
  const http::Client& http_;
  std::string token_;
  std::chrono::system_clock::time_point expiresAt_{};
};

}  // namespace orvex::sber
