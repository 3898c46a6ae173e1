#include "shell/browser.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <iostream>
#include <ostream>
#include <thread>

#include "core/crypto.h"
#include "core/json.h"
#include "core/log.h"
#include "core/secret_env.h"
#include "core/text.h"
#include "shell/assets.h"
#include "shell/browser_loop.h"
#include "shell/browser_server.h"

namespace orvex::shell {

namespace detail {

namespace {

constexpr std::string_view kOnlyLoopback = "only a loopback IP address is served: 127.x.x.x:PORT or [::1]:PORT";

Result<int> parsePort(std::string_view text) {
  if (text.empty() || text.size() > 5) return Fail(Error::New("bad port"));
  int port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return Fail(Error::New("bad port"));
    port = port * 10 + (c - '0');
  }
  if (port > 65535) return Fail(Error::New("bad port"));
  return port;
}

Result<std::string> randomToken() {
  std::array<unsigned char, 32> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    return Fail(Error::New("browser token: the system's random source failed"));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    token += kHex[b >> 4];
    token += kHex[b & 15];
  }
  return token;
}

bool isAPI(const std::string& path) { return path == "/api" || path.starts_with("/api/"); }

bool hasExtension(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return name.find('.') != std::string_view::npos;
}

Reply errorReply(int status, std::string_view text) {
  Reply r;
  r.Status = status;
  r.ContentType = "application/json";
  r.Body = DumpJSON(json{{"error", text}});
  return r;
}

Reply textReply(int status, std::string text) {
  Reply r;
  r.Status = status;
  r.ContentType = "text/plain; charset=utf-8";
  r.Body = std::move(text);
  return r;
}

Route answer(Reply r) { return Route{Route::Kind::Answer, std::move(r)}; }

sockaddr_storage socketAddress(const LoopbackAddr& addr) {
  sockaddr_storage out{};
  if (addr.V6) {
    auto& a = reinterpret_cast<sockaddr_in6&>(out);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(addr.Port));
    inet_pton(AF_INET6, addr.IP.c_str(), &a.sin6_addr);
  } else {
    auto& a = reinterpret_cast<sockaddr_in&>(out);
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(addr.Port));
    inet_pton(AF_INET, addr.IP.c_str(), &a.sin_addr);
  }
  return out;
}

}  // namespace

Result<LoopbackAddr> ParseLoopbackAddr(std::string_view addr) {
  auto refuse = [&](std::string_view why) { return Fail(Error::Format("browser address {}: {}", Quote(addr), why)); };
  if (addr.find('\0') != std::string_view::npos) return refuse(kOnlyLoopback);
  LoopbackAddr out;
  std::string_view port;
  if (addr.starts_with('[')) {
    size_t close = addr.find(']');
    if (close == std::string_view::npos) return refuse(kOnlyLoopback);
    std::string host(addr.substr(1, close - 1));
    in6_addr a{};
    if (inet_pton(AF_INET6, host.c_str(), &a) != 1 || !IN6_IS_ADDR_LOOPBACK(&a)) return refuse(kOnlyLoopback);
    if (addr.substr(close + 1, 1) != ":") return refuse("no port: give [::1]:PORT");
    port = addr.substr(close + 2);
    out.IP = "::1";
    out.V6 = true;
  } else {
    size_t colon = addr.rfind(':');
    std::string host(addr.substr(0, colon));
    in_addr a{};
    if (inet_pton(AF_INET, host.c_str(), &a) != 1 || (ntohl(a.s_addr) >> 24) != 127) return refuse(kOnlyLoopback);
    if (colon == std::string_view::npos) return refuse("no port: give 127.0.0.1:PORT");
    port = addr.substr(colon + 1);
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a, text, sizeof text);
    out.IP = text;
  }
  auto number = parsePort(port);
  if (!number) return refuse("the port must be a number from 0 to 65535");
  out.Port = *number;
  return out;
}

bool TokensEqual(std::string_view a, std::string_view b) {
  auto x = SHA256(a);
  auto y = SHA256(b);
  return CRYPTO_memcmp(x.data(), y.data(), x.size()) == 0;
}

struct BrowserServer::Impl {
  explicit Impl(const Bindings& b) : bindings(b) {}

  const Bindings& bindings;
  std::string bareHost;  // the authority without the port, which a client may send for port 80
  std::unique_ptr<LoopServer> loop;
};

namespace {

// What a request means; on the loop thread, so nothing here waits.
Route routeRequest(const BrowserServer& s, const std::string& bareHost, const RequestHead& req) {
  const std::string* host = req.HeaderCount("Host") == 1 ? req.Header("Host") : nullptr;
  bool hostOK = host != nullptr && (*host == s.Authority() || (s.Port() == 80 && *host == bareHost));
  if (!hostOK) {
    // Another name for this address means a page of some other origin resolved to us.
    return answer(textReply(403, "forbidden: the Host header does not name this server\n"));
  }
  if (!isAPI(req.Path)) {
    if (req.Method != "GET" && req.Method != "HEAD") {
      Reply r = textReply(405, "method not allowed\n");
      r.Headers.emplace_back("Allow", "GET, HEAD");
      return answer(std::move(r));
    }
    auto asset = FindAsset(req.Path);
    // Client-side routes have no extension and all load the page; a missing file is a 404.
    if (!asset && !hasExtension(req.Path)) asset = FindAsset("index.html");
    if (!asset) return answer(textReply(404, "not found\n"));
    Reply r;
    r.ContentType = asset->MimeType;
    r.StaticBody = asset->Data;
    // The page names the current bundle's hashed files, so it must never be served from a cache.
    if (asset->MimeType.starts_with("text/html")) r.Headers.emplace_back("Cache-Control", "no-store");
    return answer(std::move(r));
  }

  bool authorized = false;
  const std::string* auth = req.Header("Authorization");
  if (auth != nullptr && auth->starts_with("Bearer ")) {
    authorized = TokensEqual(std::string_view(*auth).substr(7), s.Token());
  } else if (req.Path == "/api/events") {
    // EventSource cannot send headers.
    if (auto token = QueryValue(req.Query, "token")) authorized = TokensEqual(*token, s.Token());
  }
  if (!authorized) {
    Reply r = errorReply(401, "unauthorized: open the address with the token printed at start");
    r.Headers.emplace_back("WWW-Authenticate", "Bearer");
    return answer(std::move(r));
  }
  if (req.Path == "/api/call" && req.Method == "POST") return Route{Route::Kind::Call, {}};
  if (req.Path == "/api/events" && req.Method == "GET") return Route{Route::Kind::Events, {}};
  return answer(errorReply(404, "no such endpoint"));
}

// A call, on a worker thread.
Reply serveCall(const Bindings& bindings, const std::string& text) {
  auto body = ParseJSON(text);
  if (!body || !body->is_object()) return errorReply(400, "malformed call: the body must be a JSON object");
  auto method = body->find("method");
  if (method == body->end() || !method->is_string() || method->get_ref<const std::string&>().empty()) {
    return errorReply(400, "malformed call: method must be a non-empty string");
  }
  json args = json::array();
  if (auto it = body->find("args"); it != body->end()) {
    if (!it->is_array()) return errorReply(400, "malformed call: args must be an array");
    args = std::move(*it);
  }
  Reply r;
  r.ContentType = "application/json";
  r.Body = DumpJSON(CallReply(bindings.Call(method->get_ref<const std::string&>(), args)));
  return r;
}

}  // namespace

Result<std::unique_ptr<BrowserServer>> BrowserServer::Bind(const std::string& addr, std::string token,
                                                           const Bindings& bindings, const ServeLimits& limits) {
  auto parsed = ParseLoopbackAddr(addr);
  if (!parsed) return Fail(parsed.error());
  if (token.empty()) {
    auto fresh = randomToken();
    if (!fresh) return Fail(fresh.error());
    token = std::move(*fresh);
  }

  std::unique_ptr<BrowserServer> self(new BrowserServer());
  self->impl_ = std::make_unique<Impl>(bindings);
  self->token_ = std::move(token);
  Impl& m = *self->impl_;
  m.bareHost = parsed->V6 ? "[::1]" : parsed->IP;

  // The router and the call handler read only what is fixed before Start.
  const BrowserServer* s = self.get();
  auto loop = LoopServer::Listen(
      socketAddress(*parsed), limits, [s, &m](const RequestHead& req) { return routeRequest(*s, m.bareHost, req); },
      [&m](const RequestHead&, std::string body) { return serveCall(m.bindings, body); });
  if (!loop) return Fail(Error::Format("browser: cannot listen on {}: {}", addr, loop.error().Text()));
  m.loop = std::move(*loop);
  self->port_ = m.loop->Port();
  self->authority_ = m.bareHost + ":" + std::to_string(self->port_);
  return self;
}

BrowserServer::~BrowserServer() { Stop(); }

std::string BrowserServer::URL() const { return "http://" + authority_ + "/?token=" + PercentEncode(token_); }

void BrowserServer::Start() { impl_->loop->Start(); }

void BrowserServer::Stop() {
  if (impl_ && impl_->loop) impl_->loop->Stop();
}

void BrowserServer::Emit(const std::string& name, const nlohmann::json& payload) {
  // A line break in the name would end the frame's event field and start another field.
  if (name.empty() || name.find_first_of("\r\n") != std::string::npos) {
    log::Warn("browser: event name refused", {{"event", Quote(name)}});
    return;
  }
  // Encoded once here, off the loop thread, and shared by every reader.
  auto delivery = impl_->loop->Broadcast(MakeOutEvent(name, payload, EventFrame(name, payload)), payload);
  dropped_ += delivery.Dropped;
  if (delivery.FirstDrops > 0) {
    log::Warn("browser: event reader is not reading, dropping its events",
              {{"event", name}, {"dropped", delivery.Dropped}, {"into", kResyncEvent}});
  }
  if (delivery.FirstLosses > 0) {
    log::Error("browser: event reader has read nothing for too long, losing its oldest events", {{"event", name}});
  }
}

Result<std::string> BrowserServer::SelectDirectory(const DialogTexts&) {
  return Fail(Error::New(std::string(kNotInBrowserMode)));
}

Result<std::string> BrowserServer::SaveFile(const DialogTexts&, const std::string&, const std::vector<FileFilter>&) {
  return Fail(Error::New(std::string(kNotInBrowserMode)));
}

size_t BrowserServer::Readers() const { return impl_->loop->Readers(); }

size_t BrowserServer::Connections() const { return impl_->loop->Connections(); }

Result<void> ServeBrowser(const std::string& addr, const std::string& token, const Bindings& bindings,
                          const Hooks& hooks, const Context& stop, std::ostream& announce) {
  auto server = BrowserServer::Bind(addr, token, bindings);
  if (!server) return Fail(server.error());
  // The token opens every call: no child process inherits it and no tool input may carry it out.
  MarkSecretValue((*server)->Token());
  MarkSecretEnv("ORVEX_BROWSER_TOKEN");
  announce << "orvex: serving " << (*server)->URL() << std::endl;
  // Bound but not yet accepting: a request that comes early waits in the backlog until the
  // application is ready.
  if (hooks.Startup) hooks.Startup(**server);
  (*server)->Start();
  stop.Wait();
  (*server)->Stop();
  if (hooks.Shutdown) hooks.Shutdown();
  return Ok();
}

}  // namespace detail

namespace {

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// SIGINT and SIGTERM become a byte on this pipe. A handler rather than sigwait alone: libraries
// loaded with the program start threads of their own before main can block the signals, and a
// signal delivered to one of those would otherwise end the process without a shutdown.
int stopPipe[2] = {-1, -1};

extern "C" void onStopSignal(int) {
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] ssize_t n = ::write(stopPipe[1], &byte, 1);
  errno = saved;
}

Result<void> installStopHandler() {
  static Result<void> installed = []() -> Result<void> {
    if (::pipe2(stopPipe, O_CLOEXEC | O_NONBLOCK) != 0)
      return Fail(Error::Format("stop pipe: {}", std::strerror(errno)));
    struct sigaction sa {};
    sa.sa_handler = onStopSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    return Ok();
  }();
  return installed;
}

void drainStopPipe() {
  char buf[64];
  while (::read(stopPipe[0], buf, sizeof buf) > 0) {
  }
}

// Waits for a byte on the stop pipe. This thread takes the signals, so one is always handled
// even when every other thread blocks them.
void waitForStop() {
  sigset_t set = stopSignals();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  pollfd pfd{stopPipe[0], POLLIN, 0};
  while (::poll(&pfd, 1, -1) < 0 && errno == EINTR) {
  }
  drainStopPipe();
}

}  // namespace

void BlockStopSignals() {
  sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

Result<void> RunBrowser(const std::string& addr, const std::string& token, const Bindings& bindings,
                        const Hooks& hooks) {
  BlockStopSignals();
  if (auto r = installStopHandler(); !r) return r;
  drainStopPipe();
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread waiter([cancelRun = cancel] {
    waitForStop();
    cancelRun();
  });
  auto result = detail::ServeBrowser(addr, token, bindings, hooks, ctx, std::cerr);
  // Serving ended without a signal (it failed to start): wake the waiter. A byte left over after
  // a waiter that already returned is drained by the next run.
  onStopSignal(0);
  waiter.join();
  return result;
}

}  // namespace orvex::shell
