/*
 * Carries each JSON-RPC message to the server in an HTTP POST of its own and hands the messages
 * found in the response to the sink. The response may be one JSON body or an event stream, and
 * post deals with both. The session id taken from a response and the protocol version set by the
 * caller are shared under a mutex and go out with later requests. Start has to run before the
 * first send, because it stores the sink that answers are delivered to. Close ends a known session
 * with one DELETE.
 */
#include <mutex>

#include "core/log.h"
#include "core/text.h"
#include "http/client.h"
#include "mcp/transport.h"

namespace orvex::mcp {
namespace {

// The session delete on close is a courtesy; a server that does not answer is not waited for.
constexpr auto kDeleteTimeout = std::chrono::seconds(1);
// Bounds both how much of an error response is kept and how much of it is quoted.
constexpr size_t kErrorBodyBytes = 200;

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

class HTTPTransport final : public Transport {
 public:
  // Each configured header value is treated as a secret, to be redacted from the error texts built
  // in post. The loop reads opts_ because opts has already been moved from.
  explicit HTTPTransport(HTTPOptions opts) : opts_(std::move(opts)) {
    for (const auto& [k, v] : opts_.Headers) secrets_.push_back(v);
  }
  ~HTTPTransport() override { Close(); }

  std::string Type() const override { return "streamable-http"; }

  // Stored without the lock, so it must not run while a send is in progress.
  Result<void> Start(Sink sink) override {
    sink_ = std::move(sink);
    return Ok();
  }

  void SetProtocolVersion(std::string v) override {
    std::lock_guard lk(mu_);
    version_ = std::move(v);
  }

  Result<void> Send(const Context& ctx, std::string_view message, std::optional<int64_t> answerId) override {
    return post(ctx, message, answerId, false);
  }

  Result<void> StartSession(const Context& ctx, std::string_view message, int64_t answerId) override {
    return post(ctx, message, answerId, true);
  }

  void Close() override {
    // The destructor calls Close as well; the flag makes a second call do nothing, and a
    // concurrent one wait for the first.
    std::call_once(closeOnce_, [this] {
      if (!hasSession()) return;
      http::Request req;
      req.method = "DELETE";
      req.url = opts_.URL;
      req.maxRedirects = 0;
      addSessionHeaders(req.headers);
      // Built on the background context, so the delete is still tried when the callers' contexts
      // have ended, yet is held to the short limit.
      auto [ctx, cancel] = WithTimeout(Context::Background(), kDeleteTimeout);
      // 405 means the server keeps sessions until they time out; nothing more to do either way.
      (void)client_.Do(ctx, req, 4096);
      cancel();
    });
  }

 private:
  // One POST. A session's first request (initialize) carries no session id and adopts the one
  // the answer gives; every other request carries the current id.
  Result<void> post(const Context& ctx, std::string_view message, std::optional<int64_t> answerId, bool opening) {
    http::Request req;
    req.method = "POST";
    req.url = opts_.URL;
    req.body.assign(message);
    // With no redirects followed, the configured headers, which may hold keys, go to the
    // configured URL only.
    req.maxRedirects = 0;
    req.headers.Set("Content-Type", "application/json");
    req.headers.Set("Accept", "application/json, text/event-stream");
    // Remembered because a 404 means a lost session only if this request carried an id.
    std::string sentSession = opening ? std::string() : addSessionHeaders(req.headers);
    if (opening) addConfiguredHeaders(req.headers);

    int status = 0;
    bool sse = false, gotAnswer = false, tooBig = false;
    std::string body;
    auto deliver = [&](std::string_view text) {
      auto r = DecodeMessages(text, [&](Message&& m) {
        // Looked at before the move below empties m. Answers to other ids and the server's own
        // requests reach the sink too, but do not end the wait.
        if (answerId && m.kind == Message::Kind::Response && m.id == answerId) gotAnswer = true;
        sink_.onMessage(std::move(m));
      });
      return r;
    };
    Error refused;  // an event too deep to decode: most likely the answer itself
    SSEParser events(
        opts_.MaxMessageBytes,
        [&](std::string_view data) {
          // Other decoding failures cost only the one event, and the stream is read on.
          if (auto r = deliver(data); !r && As<JSONTooDeep>(r.error())) refused = r.error();
        },
        [&](const Oversize& o) {
          auto id = GuessAnswerId(o);
          // An oversized event ends the request only if its guessed id is the awaited one;
          // otherwise reading goes on.
          if (answerId && id == answerId) tooBig = true;
        });

    auto onHead = [&](const http::ResponseHead& h) {
      status = h.status;
      auto ct = h.headers.Get("Content-Type");
      sse = ct && lower(*ct).find("text/event-stream") != std::string::npos;
      if (status / 100 == 2) {
        auto sid = h.headers.Get("Mcp-Session-Id");
        std::lock_guard lk(mu_);
        if (opening) {
          // An opening request replaces the old id even when the server gives none, so an expired
          // id cannot outlive a new handshake. Later responses only fill an empty one.
          sessionId_ = sid ? *sid : std::string();
        } else if (sid && sessionId_.empty()) {
          sessionId_ = *sid;
        }
      }
      return true;
    };
    auto onBody = [&](std::string_view piece) {
      if (status / 100 != 2) {
        // With 150 bytes held and a piece of 100, min(100, 200 - 150) adds 50; the body is then
        // full and the next line stops the reading.
        body.append(piece.substr(0, std::min(piece.size(), kErrorBodyBytes - std::min(body.size(), kErrorBodyBytes))));
        return body.size() < kErrorBodyBytes;
      }
      if (sse) {
        events.Feed(piece);
        // Stops once the answer is in, since a server may keep the stream open after it.
        return !gotAnswer && !tooBig;
      }
      // Checked before appending, so the body never grows past the limit.
      if (body.size() + piece.size() > opts_.MaxMessageBytes) {
        tooBig = true;
        return false;
      }
      body.append(piece);
      return true;
    };
    auto res = client_.Stream(ctx, req, onHead, onBody);
    if (!res) {
      // A cancelled or timed-out context also makes the request fail; its own error goes first so
      // the caller can tell this from a network fault.
      if (Error ce = ctx.Err()) return Fail(ce);
      return Fail(Error::New(Redact(Wrap("http request", res.error().error).Text(), secrets_)));
    }
    if (status / 100 != 2) {
      std::string text = "http status " + std::to_string(status);
      std::string_view detail = TrimSpace(body);
      // Cleaned after the cut, which may fall inside a multi-byte character.
      if (!detail.empty()) text += ": " + SanitizeUTF8(Truncate(detail, kErrorBodyBytes, "..."));
      if (status == 404 && !sentSession.empty()) {
        log::Info("mcp: the server no longer knows the session", {{"server", opts_.Server}});
        return Fail(Error::Of(SessionExpired{Redact(text, secrets_)}));
      }
      return Fail(Error::New(Redact(text, secrets_)));
    }
    // Delivers a last event that the server did not close with a blank line.
    if (sse && !gotAnswer && !tooBig) events.Finish();
    // An empty body is no error in itself; a notification expects nothing back. Requests that
    // needed an answer are caught below.
    if (!sse && !tooBig && !TrimSpace(body).empty()) {
      if (auto r = deliver(body); !r) return Fail(Wrap("decode answer", r.error()));
    }
    if (tooBig) return Fail(Error::New("answer exceeds " + std::to_string(opts_.MaxMessageBytes) + " bytes"));
    if (answerId && !gotAnswer && refused) return Fail(Wrap("decode answer", refused));
    if (answerId && !gotAnswer) return Fail(Error::New("no answer from server (http status " + std::to_string(status) + ")"));
    return Ok();
  }

  bool hasSession() {
    std::lock_guard lk(mu_);
    return !sessionId_.empty();
  }

  // Sets the session headers and the configured ones; returns the session id sent, if any.
  std::string addSessionHeaders(http::Headers& h) {
    std::string sid;
    {
      std::lock_guard lk(mu_);
      // Copied under the same lock that sets the header, so the id returned is the one sent even
      // if another thread changes it.
      sid = sessionId_;
      if (!sessionId_.empty()) h.Set("Mcp-Session-Id", sessionId_);
      if (!version_.empty()) h.Set("Mcp-Protocol-Version", version_);
    }
    addConfiguredHeaders(h);
    return sid;
  }

  void addConfiguredHeaders(http::Headers& h) {
    for (const auto& [k, v] : opts_.Headers) h.Set(http::CanonicalHeaderKey(k), v);
  }

  const HTTPOptions opts_;
  // Filled in the constructor and only read afterwards, so it needs no lock.
  std::vector<std::string> secrets_;
  http::Client client_;
  Sink sink_;
  // Guards sessionId_ and version_, which concurrent requests read while a response may be
  // changing the id.
  std::mutex mu_;
  std::string sessionId_;
  std::string version_;
  std::once_flag closeOnce_;
};

}  // namespace

Result<std::unique_ptr<Transport>> NewHTTPTransport(HTTPOptions opts) {
  // The error leaves the URL out, as it may hold a token.
  if (!StartsWith(opts.URL, "http://") && !StartsWith(opts.URL, "https://")) {
    return Fail(Error::New("unsupported url scheme (want http or https)"));
  }
  return std::unique_ptr<Transport>(new HTTPTransport(std::move(opts)));
}

}  // namespace orvex::mcp
