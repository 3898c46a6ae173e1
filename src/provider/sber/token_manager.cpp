/*
 * Keeps one OAuth bearer token with its expiry, and hands the token out with a flag telling
 * whether this call fetched it. Acquire serves the cached token or runs fetch, which checks the
 * reply and then stores both values; Invalidate clears them, so the next Acquire fetches again.
 * fetch takes no lock itself, so its caller must hold the mutex.
 */
#include "provider/sber/token_manager.h"

#include "core/json.h"
#include "core/text.h"
#include "provider/httpapi/httpapi.h"
#include "provider/sber/client.h"
#include "provider/sber/convert.h"

namespace orvex::sber {

namespace {

using std::chrono::system_clock;

constexpr auto kRenewMargin = std::chrono::seconds(60);
constexpr auto kDefaultLifetime = std::chrono::seconds(1500);

// application/x-www-form-urlencoded value encoding.
std::string formEncode(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      // The high four bits pick the first digit and the low four the second: '/' is 0x2F and
      // becomes %2F.
      out += {'%', hex[c >> 4], hex[c & 0x0f]};
    }
  }
  return out;
}

}  // namespace

Result<TokenManager::Grant> TokenManager::Acquire(const Context& ctx) {
  std::lock_guard lock(mu_);
  // A token that expires at 12:30:00 is served until 12:29:00; from then on it is replaced
  // although still valid.
  if (!token_.empty() && system_clock::now() < expiresAt_ - kRenewMargin) return Grant{token_, false};
  auto t = fetch(ctx);
  if (!t) return Fail(t.error());
  return Grant{std::move(*t), true};
}

void TokenManager::Invalidate(const std::string& token) {
  std::lock_guard lock(mu_);
  if (!token_.empty() && token_ == token) {
    token_.clear();
    expiresAt_ = {};
  }
}

Result<std::string> TokenManager::fetch(const Context& ctx) {
  // The service answers an unknown scope with an opaque error; say what is wrong instead and
  // keep the key at home.
  if (!IsKnownScope(scope_)) {
    return Fail(Error::Format("unknown oauth scope {} (use GIGACHAT_API_PERS, GIGACHAT_API_B2B or GIGACHAT_API_CORP)",
                              Quote(scope_)));
  }
  http::Request req;
  req.method = "POST";
  req.url = tokenURL_;
  req.body = "scope=" + formEncode(scope_);
  req.headers.Set("Content-Type", "application/x-www-form-urlencoded");
  req.headers.Set("Accept", "application/json");
  req.headers.Set("Authorization", "Basic " + authKey_);
  req.headers.Set("RqUID", requestID());

  auto res = http_.Do(ctx, req);
  if (!res) return Fail(httpapi::WrapTransfer(res.error(), "read oauth response", "oauth request"));
  if (res->head.status != 200) return Fail(parseSberAPIError(res->head.status, res->body));

  auto j = ParseJSON(res->body);
  if (!j) return Fail(Wrap("unmarshal oauth response", j.error()));
  auto bad = [](const char* what) { return Fail(Wrap("unmarshal oauth response", Error::New(what))); };
  if (!j->is_object()) return bad("expected an object");
  std::string token;
  // A missing or null field leaves token empty, for the check below to refuse; a wrong type is
  // refused here, before the conversion.
  if (auto t = j->find("access_token"); t != j->end() && !t->is_null()) {
    if (!t->is_string()) return bad("access_token is not a string");
    token = t->get<std::string>();
  }
  int64_t expiresAtMs = 0;
  if (auto e = j->find("expires_at"); e != j->end() && !e->is_null()) {
    if (!e->is_number_integer()) return bad("expires_at is not an integer");
    expiresAtMs = e->get<int64_t>();
  }
  if (token.empty()) return Fail(Error::New("empty access_token in oauth response"));

  // Reached only after every check has passed, so a failed renewal leaves the previous token and
  // expiry untouched.
  token_ = std::move(token);
  // expires_at counts milliseconds since the Unix epoch. When it is missing, null, zero or
  // negative, the default of 1500 seconds applies, of which the margin leaves 1440 for reuse.
  expiresAt_ = expiresAtMs > 0 ? system_clock::time_point(std::chrono::milliseconds(expiresAtMs))
                               : system_clock::now() + kDefaultLifetime;
  return token_;
}

}  // namespace orvex::sber
