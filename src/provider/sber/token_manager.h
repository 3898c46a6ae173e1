// The short-lived bearer token of the GigaChat API, obtained with an OAuth client-credentials
// exchange and cached until 60 seconds before it expires, or until the service rejects it.
//
// Thread safety: every method may be called from any thread. One lock serialises checks,
// renewals and invalidations and is held across the exchange, so callers that find the token
// expired (or rejected) together renew it once: the others wait and take the new token.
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
  struct Grant {
    std::string token;
    // This call obtained the token itself; false when it came from the cache (possibly filled
    // by a concurrent caller this one waited for).
    bool fresh = false;
  };

  // httpClient belongs to the owning Client, which outlives its TokenManager. A scope outside
  // the known ones makes every Acquire fail before anything is sent.
  TokenManager(std::string authKey, std::string scope, std::string tokenURL, const http::Client& httpClient)
      : authKey_(std::move(authKey)), scope_(std::move(scope)), tokenURL_(std::move(tokenURL)), http_(httpClient) {}

  // The cached token while it is more than 60 seconds from expiry, else a new one.
  Result<Grant> Acquire(const Context& ctx);
  // Drops the cached token when it is still `token` (the service answered 401 to it); a token
  // that a concurrent caller has already renewed stays.
  void Invalidate(const std::string& token);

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
