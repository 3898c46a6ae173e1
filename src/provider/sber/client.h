// Client for Sber GigaChat: plain and streamed chat with functions, and model listing. Access
// takes a bearer token from the service's OAuth endpoint (see TokenManager); the authorization
// key goes only into the token request's header and never into logs or error texts. A request
// answered 401 to a cached token (revoked by the service, or our clock runs behind) is sent once
// more with a new token; a streamed request is only repeated before any of it reached the caller.
//
// Certificates are verified against the system's trust roots.
//
// Thread safety: any number of requests may run at once on one client; they share the token.
// The stream callback runs on the calling thread, in stream order.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/client.h"
#include "provider/provider.h"

namespace orvex::sber {

inline constexpr const char* kDefaultBaseURL = "https://gigachat.devices.sberbank.ru/api/v1";
inline constexpr const char* kDefaultTokenURL = "https://ngw.devices.sberbank.ru:9443/api/v2/oauth";
// OAuth scopes: personal use (the default), and the business contracts paid in advance and
// afterwards.
inline constexpr const char* kScope = "GIGACHAT_API_PERS";
inline constexpr const char* kScopeB2B = "GIGACHAT_API_B2B";
inline constexpr const char* kScopeCorp = "GIGACHAT_API_CORP";
bool IsKnownScope(std::string_view scope);

class TokenManager;
class Client;

struct Settings {
  std::string authKey;
  std::string scope = kScope;
  std::string tokenURL;
  http::HeaderMap extraHeaders;
};
using Option = std::function<void(Settings&)>;

Option WithAuthKey(std::string key);
Option WithExtraHeaders(http::HeaderMap headers);
// The OAuth endpoint; blank means kDefaultTokenURL. Only code sets it (tests point it at a mock):
// the authorization key goes to this address, so nothing outside the program may choose it.
Option WithTokenURL(std::string url);
// Blank means kScope. Any other value outside the known scopes makes every request fail with a
// clear error before the key is sent anywhere.
Option WithScope(std::string scope);

class Client final : public provider::Provider, public provider::ModelLister {
 public:
  // An empty or blank endpoint means the service's default base URL; trailing "/" are removed.
  explicit Client(std::string endpoint, std::initializer_list<Option> opts = {});
  Client(std::string endpoint, const std::vector<Option>& opts);
  ~Client() override;

  Result<provider::ChatResponse> Chat(const Context& ctx, const provider::ChatParams& params) override;
  Result<provider::ChatResponse> ChatStream(const Context& ctx, const provider::ChatParams& params,
                                            const provider::StreamCallback& cb) override;
  Result<std::vector<provider::ModelInfo>> ListModels(const Context& ctx) override;

  const std::string& BaseURL() const { return baseURL_; }
  const std::string& TokenURL() const { return tokenURL_; }
  const std::string& Scope() const { return scope_; }

 private:
  // The bearer token a request went out with.
  struct Sent {
    std::string token;
    bool fresh = false;  // obtained for this request rather than taken from the cache
  };

  void init(std::string endpoint, const std::vector<Option>& opts);
  Result<Sent> setHeaders(const Context& ctx, http::Request& req);
  // After a 401 to a request sent with `sent`: drops that token; true when the request should
  // go out once more with a new one.
  bool renewAfterUnauthorized(const Context& ctx, const Sent& sent, int attempt);

  std::string baseURL_;
  std::string tokenURL_;
  std::string scope_;
  http::HeaderMap extraHeaders_;
  http::Client httpClient_;
  std::unique_ptr<TokenManager> tokens_;
};

}  // namespace orvex::sber
