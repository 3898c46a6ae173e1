#include "shell/browser.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <iostream>
#include <mutex>
#include <ostream>
#include <thread>

#include <httplib.h>

#include "core/crypto.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "shell/assets.h"
#include "shell/browser_server.h"

namespace orvex::shell {

namespace detail {

namespace {

// Frames queued per event reader before its events are dropped; a run streams a few hundred
// events a second, so this rides out a reader that pauses for seconds.
constexpr size_t kReaderQueue = 4096;
constexpr auto kPingEvery = std::chrono::seconds(15);
// Each event reader holds a worker for as long as it stays connected, and a bound call may take
// a while (testing a provider): enough workers that neither starves the others.
constexpr int kWorkers = 16;
constexpr std::string_view kOnlyLoopback = "only a loopback IP address is served: 127.x.x.x:PORT or [::1]:PORT";

// The listening socket of a server that never started is closed here: httplib closes it only in
// stop(), which does nothing before the accept loop runs.
class Server : public httplib::Server {
 public:
  void CloseUnstarted() {
    socket_t sock = svr_sock_.exchange(INVALID_SOCKET);
    if (sock != INVALID_SOCKET) ::close(sock);
  }
};

struct Reader {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> frames;
  bool closed = false;
  bool warned = false;
};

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

void sendError(httplib::Response& res, int status, std::string_view text) {
  res.status = status;
  res.set_content(DumpJSON(json{{"error", text}}), "application/json");
}

bool sameAddress(const sockaddr_storage& a, const sockaddr_storage& b) {
  if (a.ss_family != b.ss_family) return false;
  if (a.ss_family == AF_INET) {
    const auto& x = reinterpret_cast<const sockaddr_in&>(a);
    const auto& y = reinterpret_cast<const sockaddr_in&>(b);
    return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
  }
  if (a.ss_family == AF_INET6) {
    const auto& x = reinterpret_cast<const sockaddr_in6&>(a);
    const auto& y = reinterpret_cast<const sockaddr_in6&>(b);
    return x.sin6_port == y.sin6_port && std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof x.sin6_addr) == 0;
  }
  return false;
}

// httplib waits up to its keep-alive time-out on an idle connection before it notices stop(), and
// offers no list of its connections. Shutting down the accepted sockets of our address ends those
// waits at once; the descriptors stay open until httplib closes them, so none is reused meanwhile.
void shutdownConnections(const sockaddr_storage& local) {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return;
  while (dirent* entry = readdir(dir)) {
    char* end = nullptr;
    long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd == dirfd(dir)) continue;
    sockaddr_storage mine{};
    sockaddr_storage peer{};
    socklen_t mineLen = sizeof mine;
    socklen_t peerLen = sizeof peer;
    if (getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&mine), &mineLen) != 0) continue;
    if (!sameAddress(mine, local)) continue;
    if (getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0) continue;
    shutdown(static_cast<int>(fd), SHUT_RDWR);
  }
  closedir(dir);
}

sockaddr_storage socketAddress(const LoopbackAddr& addr, int port) {
  sockaddr_storage out{};
  if (addr.V6) {
    auto& a = reinterpret_cast<sockaddr_in6&>(out);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET6, addr.IP.c_str(), &a.sin6_addr);
  } else {
    auto& a = reinterpret_cast<sockaddr_in&>(out);
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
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
  LoopbackAddr addr;
  std::string bareHost;  // the authority without the port, which a client may send for port 80
  Server server;
  std::thread listener;
  std::atomic<bool> listenReturned{false};
  bool started = false;
  bool stopped = false;

  mutable std::mutex readersMu;
  std::vector<std::shared_ptr<Reader>> readers;
  bool stopping = false;  // under readersMu

  bool addReader(const std::shared_ptr<Reader>& reader) {
    std::lock_guard lk(readersMu);
    if (stopping) return false;
    readers.push_back(reader);
    return true;
  }

  void removeReader(const std::shared_ptr<Reader>& reader) {
    std::lock_guard lk(readersMu);
    std::erase(readers, reader);
  }

  // One step of an event stream: whatever is queued, or a ping after a quiet spell. False ends
  // the stream (server stopping, or the write failed because the reader went away).
  static bool pump(Reader& reader, httplib::DataSink& sink) {
    std::deque<std::string> batch;
    {
      std::unique_lock lk(reader.mu);
      reader.cv.wait_for(lk, kPingEvery, [&] { return reader.closed || !reader.frames.empty(); });
      if (reader.closed) return false;
      batch.swap(reader.frames);
    }
    if (batch.empty()) return sink.write(": ping\n\n", 8);
    std::string out;
    for (const auto& frame : batch) out += frame;
    return sink.write(out.data(), out.size());
  }
};

Result<std::unique_ptr<BrowserServer>> BrowserServer::Bind(const std::string& addr, std::string token,
                                                           const Bindings& bindings) {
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
  m.addr = *parsed;
  m.bareHost = parsed->V6 ? "[::1]" : parsed->IP;
  Server& srv = m.server;

  // httplib's default options add SO_REUSEPORT, which would let a second server share a port that
  // is already taken instead of failing.
  srv.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  srv.set_address_family(parsed->V6 ? AF_INET6 : AF_INET);
  srv.set_tcp_nodelay(true);
  srv.new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };

  BrowserServer* s = self.get();
  srv.set_pre_routing_handler([s](const httplib::Request& req, httplib::Response& res) {
    // Everything goes over loopback, where compressing only costs time: httplib would brotli a
    // 1 MB conversation for seconds before sending it. It picks the encoding from this header when
    // it writes the response; the request object is the server's own, not a constant.
    const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
    const std::string host = req.get_header_value("Host");
    bool hostOK = host == s->authority_ || (s->port_ == 80 && host == s->impl_->bareHost);
    if (!hostOK) {
      // Another name for this address means a page of some other origin resolved to us.
      res.status = 403;
      res.set_content("forbidden: the Host header does not name this server\n", "text/plain; charset=utf-8");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (!isAPI(req.path)) return httplib::Server::HandlerResponse::Unhandled;
    const std::string auth = req.get_header_value("Authorization");
    bool authorized = false;
    if (auth.starts_with("Bearer ")) {
      authorized = TokensEqual(std::string_view(auth).substr(7), s->token_);
    } else if (req.path == "/api/events" && req.has_param("token")) {
      // EventSource cannot send headers.
      authorized = TokensEqual(req.get_param_value("token"), s->token_);
    }
    if (authorized) return httplib::Server::HandlerResponse::Unhandled;
    res.set_header("WWW-Authenticate", "Bearer");
    sendError(res, 401, "unauthorized: open the address with the token printed at start");
    return httplib::Server::HandlerResponse::Handled;
  });

  srv.Post("/api/call", [s](const httplib::Request& req, httplib::Response& res) {
    auto body = ParseJSON(req.body);
    if (!body || !body->is_object()) return sendError(res, 400, "malformed call: the body must be a JSON object");
    auto method = body->find("method");
    if (method == body->end() || !method->is_string() || method->get_ref<const std::string&>().empty()) {
      return sendError(res, 400, "malformed call: method must be a non-empty string");
    }
    json args = json::array();
    if (auto it = body->find("args"); it != body->end()) {
      if (!it->is_array()) return sendError(res, 400, "malformed call: args must be an array");
      args = std::move(*it);
    }
    auto result = s->impl_->bindings.Call(method->get_ref<const std::string&>(), args);
    json reply = json::object();
    if (result) {
      reply["result"] = std::move(*result);
    } else {
      reply["error"] = result.error().Text();
    }
    res.set_content(DumpJSON(reply), "application/json");
  });

  // httplib never compresses text/event-stream, so frames go out as soon as they are written.
  srv.Get("/api/events", [s](const httplib::Request&, httplib::Response& res) {
    auto reader = std::make_shared<Reader>();
    Impl* m = s->impl_.get();
    if (!m->addReader(reader)) return sendError(res, 503, "shutting down");
    res.set_header("Cache-Control", "no-store");
    res.set_chunked_content_provider(
        "text/event-stream", [reader](size_t, httplib::DataSink& sink) { return Impl::pump(*reader, sink); },
        [m, reader](bool) { m->removeReader(reader); });
  });

  srv.Get(".*", [](const httplib::Request& req, httplib::Response& res) {
    if (isAPI(req.path)) return sendError(res, 404, "no such endpoint");
    auto asset = FindAsset(req.path);
    // Client-side routes have no extension and all load the page; a missing file is a 404.
    if (!asset && !hasExtension(req.path)) asset = FindAsset("index.html");
    if (!asset) {
      res.status = 404;
      res.set_content("not found\n", "text/plain; charset=utf-8");
      return;
    }
    // The page names the current bundle's hashed files, so it must never be served from a cache.
    if (asset->MimeType.starts_with("text/html")) res.set_header("Cache-Control", "no-store");
    res.set_content(asset->Data.data(), asset->Data.size(), std::string(asset->MimeType).c_str());
  });

  srv.set_exception_handler([](const httplib::Request& req, httplib::Response& res, std::exception_ptr) {
    log::Error("browser: request failed", {{"path", req.path}});
    sendError(res, 500, "internal error");
  });

  int port = parsed->Port;
  if (port == 0) {
    port = srv.bind_to_any_port(parsed->IP);
  } else if (!srv.bind_to_port(parsed->IP, port)) {
    port = -1;
  }
  if (port < 0) {
    int err = errno;
    return Fail(Error::Format("browser: cannot listen on {}: {}", addr, err != 0 ? std::strerror(err) : "bind failed"));
  }
  self->port_ = port;
  self->authority_ = m.bareHost + ":" + std::to_string(port);
  return self;
}

BrowserServer::~BrowserServer() { Stop(); }

std::string BrowserServer::URL() const { return "http://" + authority_ + "/?token=" + PercentEncode(token_); }

void BrowserServer::Start() {
  Impl& m = *impl_;
  if (m.started || m.stopped) return;
  m.listener = std::thread([&m] {
    m.server.listen_after_bind();
    m.listenReturned = true;
  });
  // stop() does nothing until the accept loop runs, so Stop could otherwise wait forever.
  while (!m.server.is_running() && !m.listenReturned) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  m.started = true;
}

void BrowserServer::Stop() {
  Impl& m = *impl_;
  if (m.stopped) return;
  m.stopped = true;
  {
    std::lock_guard lk(m.readersMu);
    m.stopping = true;
    for (const auto& reader : m.readers) {
      {
        std::lock_guard rl(reader->mu);
        reader->closed = true;
      }
      reader->cv.notify_all();
    }
  }
  if (!m.started) {
    m.server.CloseUnstarted();
    return;
  }
  m.server.stop();
  shutdownConnections(socketAddress(m.addr, port_));
  m.listener.join();
}

void BrowserServer::Emit(const std::string& name, const nlohmann::json& payload) {
  // A line break in the name would end the frame's event field and start another field.
  if (name.empty() || name.find_first_of("\r\n") != std::string::npos) {
    log::Warn("browser: event name refused", {{"event", Quote(name)}});
    return;
  }
  const std::string frame = "event: " + name + "\ndata: " + DumpJSON(payload) + "\n\n";
  std::lock_guard lk(impl_->readersMu);
  for (const auto& reader : impl_->readers) {
    bool firstDrop = false;
    {
      std::lock_guard rl(reader->mu);
      if (reader->closed) continue;
      if (reader->frames.size() >= kReaderQueue) {
        ++dropped_;
        firstDrop = !reader->warned;
        reader->warned = true;
      } else {
        reader->frames.push_back(frame);
      }
    }
    reader->cv.notify_one();
    if (firstDrop) log::Warn("browser: event reader is not reading, dropping its events", {{"event", name}});
  }
}

Result<std::string> BrowserServer::SelectDirectory(const std::string&) {
  return Fail(Error::New(std::string(kNotInBrowserMode)));
}

Result<std::string> BrowserServer::SaveFile(const std::string&, const std::string&, const std::vector<FileFilter>&) {
  return Fail(Error::New(std::string(kNotInBrowserMode)));
}

size_t BrowserServer::Readers() const {
  std::lock_guard lk(impl_->readersMu);
  return impl_->readers.size();
}

Result<void> ServeBrowser(const std::string& addr, const std::string& token, const Bindings& bindings,
                          const Hooks& hooks, const Context& stop, std::ostream& announce) {
  auto server = BrowserServer::Bind(addr, token, bindings);
  if (!server) return Fail(server.error());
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
