/*
 * Sends chat, streamed chat and model-list requests to the GigaChat HTTP service and turns the
 * answers into the shared provider types. The three calls follow one path: build the request, take
 * a token through setHeaders, send, and on a 401 ask renewAfterUnauthorized whether a second round
 * is due. Whole chat answers go to fromAPIResponse, streamed ones through a StreamAssembler. init
 * settles the URLs, the scope and the token manager during construction; after that each call
 * keeps its request and attempt count in locals.
 */
#include "provider/sber/client.h"

#include <optional>

#include "agent/metering/metering.h"
#include "core/log.h"
#include "core/text.h"
#include "provider/httpapi/httpapi.h"
#include "provider/httpapi/sse.h"
#include "provider/sber/convert.h"
#include "provider/sber/stream.h"
#include "provider/sber/token_manager.h"

namespace orvex::sber {

namespace {

constexpr int kUnauthorized = 401;

}  // namespace

bool IsKnownScope(std::string_view scope) { return scope == kScope || scope == kScopeB2B || scope == kScopeCorp; }

Option WithAuthKey(std::string key) {
  // The key is copied into the settings, not moved out, so one option can be applied to several
  // clients; the options below work the same way.
  return [key = std::move(key)](Settings& s) { s.authKey = key; };
}
Option WithExtraHeaders(http::HeaderMap headers) {
  return [headers = std::move(headers)](Settings& s) { s.extraHeaders = headers; };
}
Option WithTokenURL(std::string url) {
  return [url = std::move(url)](Settings& s) { s.tokenURL = url; };
}
Option WithScope(std::string scope) {
  return [scope = std::move(scope)](Settings& s) { s.scope = scope; };
}

Client::Client(std::string endpoint, std::initializer_list<Option> opts) { init(std::move(endpoint), opts); }
Client::Client(std::string endpoint, const std::vector<Option>& opts) { init(std::move(endpoint), opts); }
// Defined here because the header only forward-declares TokenManager, and unique_ptr needs the
// complete type to delete it.
Client::~Client() = default;

void Client::init(std::string endpoint, const std::vector<Option>& opts) {
  baseURL_ = TrimSpace(endpoint).empty() ? std::string(kDefaultBaseURL) : std::move(endpoint);
  while (!baseURL_.empty() && baseURL_.back() == '/') baseURL_.pop_back();
  Settings s;
  for (const auto& o : opts) o(s);
  extraHeaders_ = std::move(s.extraHeaders);
  scope_ = std::string(TrimSpace(s.scope));
  tokenURL_ = std::string(TrimSpace(s.tokenURL));
  if (scope_.empty()) scope_ = kScope;
  if (tokenURL_.empty()) tokenURL_ = kDefaultTokenURL;
  tokens_ = std::make_unique<TokenManager>(std::string(TrimSpace(s.authKey)), scope_, tokenURL_, httpClient_);
}

// Runs at the start of each round, so a retry asks the token manager again after the old token was
// dropped, and carries a request ID of its own. Without a token the error goes back before the
// request is sent.
Result<Client::Sent> Client::setHeaders(const Context& ctx, http::Request& req) {
  auto grant = tokens_->Acquire(ctx);
  if (!grant) return Fail(Wrap("obtain oauth token", grant.error()));
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("Accept", "application/json");
  req.headers.Set("Authorization", "Bearer " + grant->token);
  req.headers.Set("X-Request-ID", requestID());
  for (const auto& [k, v] : extraHeaders_) req.headers.Set(k, v);
  return Sent{std::move(grant->token), grant->fresh};
}

// Dropping comes before the checks, so a refused token is given up even when no retry follows.
// With a cached token and a live context, attempt 0 gives true and attempt 1 gives false, which
// limits a call to two sends.
bool Client::renewAfterUnauthorized(const Context& ctx, const Sent& sent, int attempt) {
  // A rejected token is useless to everyone; concurrent callers that saw the same 401 drop it
  // once and then share the one renewal the token manager's lock allows.
  tokens_->Invalidate(sent.token);
  // A token fetched for this very request and refused at once points at the key or the scope,
  // not at a stale cache: another round would fail the same way.
  if (attempt > 0 || sent.fresh || ctx.Done()) return false;
  log::Info("sber: the service refused the cached token, renewing it", {{"url", baseURL_}});
  return true;
}

Result<provider::ChatResponse> Client::Chat(const Context& ctx, const provider::ChatParams& params) {
  http::Request req;
  req.method = "POST";
  req.url = baseURL_ + "/chat/completions";
  req.body = DumpJSON(BuildChatRequest(params, false));
  for (int attempt = 0;; ++attempt) {
    auto sent = setHeaders(ctx, req);
    if (!sent) return Fail(sent.error());
    auto res = httpClient_.Do(ctx, req);
    if (!res) return Fail(httpapi::WrapTransfer(res.error()));
    // A 401 that earns no renewal falls through to the status check below and is reported like
    // other failed answers.
    if (res->head.status == kUnauthorized && renewAfterUnauthorized(ctx, *sent, attempt)) continue;
    if (res->head.status != 200) return Fail(parseSberAPIError(res->head.status, res->body));
    auto j = httpapi::ParseAnswerJSON(res->body);
    if (!j) return Fail(Wrap("unmarshal response", j.error()));
    return fromAPIResponse(*j);
  }
}

Result<provider::ChatResponse> Client::ChatStream(const Context& ctx, const provider::ChatParams& params,
                                                  const provider::StreamCallback& cb) {
  http::Request req;
  req.method = "POST";
  req.url = baseURL_ + "/chat/completions";
  req.body = DumpJSON(BuildChatRequest(params, true));
  for (int attempt = 0;; ++attempt) {
    auto sent = setHeaders(ctx, req);
    if (!sent) return Fail(sent.error());
    // Made anew in each round so that no text, usage or failure carries over from a refused one.
    StreamAssembler assembler(&cb);
    // Payloads are read only from a 200 answer, so a failed status means nothing reached cb yet
    // and the request may go out again.
    int failedStatus = 0;
    auto parseError = [&](int status, std::string_view body) {
      // Tells the loop which HTTP status failed. It stays 0 when the transfer broke or the error
      // arrived inside a 200 stream, and then nothing is sent again.
      failedStatus = status;
      return parseSberAPIError(status, body);
    };
    auto ok = httpapi::StreamSSE(
        httpClient_, ctx, req, [&](std::string_view payload) { return assembler.OnData(payload); }, parseError);
    // Noted before the result is checked, so tokens reported by a stream that later broke off
    // still count.
    if (assembler.ReportedUsage() != provider::Usage{}) metering::NoteUsage(ctx, assembler.ReportedUsage());
    if (!ok) {
      if (failedStatus == kUnauthorized && renewAfterUnauthorized(ctx, *sent, attempt)) continue;
      return Fail(ok.error());
    }
    return assembler.Finish();
  }
}

Result<std::vector<provider::ModelInfo>> Client::ListModels(const Context& ctx) {
  http::Request req;
  req.method = "GET";
  req.url = baseURL_ + "/models";
  std::optional<http::Response> res;
  for (int attempt = 0; !res; ++attempt) {
    auto sent = setHeaders(ctx, req);
    if (!sent) return Fail(sent.error());
    auto r = httpClient_.Do(ctx, req);
    if (!r) return Fail(httpapi::WrapTransfer(r.error()));
    if (r->head.status == kUnauthorized && renewAfterUnauthorized(ctx, *sent, attempt)) continue;
    res = std::move(*r);
  }
  if (res->head.status != 200) return Fail(parseSberAPIError(res->head.status, res->body));
  auto j = ParseJSON(res->body);
  if (!j) return Fail(Wrap("unmarshal response", j.error()));
  auto bad = [](const char* what) { return Fail(Wrap("unmarshal response", Error::New(what))); };
  if (!j->is_object()) return bad("expected an object");
  std::vector<provider::ModelInfo> out;
  auto data = j->find("data");
  // A missing list is an empty result, not a failure. Null entries and entries without an id are
  // passed over, but a wrong type fails the whole call: {"data":[{"id":"a"},null,{}]} gives one
  // model, while an id of 5 gives an error.
  if (data == j->end() || data->is_null()) return out;
  if (!data->is_array()) return bad("\"data\" is not an array");
  for (const auto& item : *data) {
    if (item.is_null()) continue;
    if (!item.is_object()) return bad("model entry is not an object");
    std::string id;
    if (auto it = item.find("id"); it != item.end() && !it->is_null()) {
      if (!it->is_string()) return bad("model id is not a string");
      id = it->get<std::string>();
    }
    if (!id.empty()) out.push_back(provider::ModelInfo{std::move(id)});
  }
  return out;
}

}  // namespace orvex::sber
