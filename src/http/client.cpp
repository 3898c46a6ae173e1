/*
 * Runs one HTTP exchange at a time over curl and hands the answer to the caller's handlers as it
 * arrives. Stream sets up the handles and drives them in a loop; curl calls back into
 * onHeaderLine, onBodyData and openSocket from within that loop, on the calling thread, and they
 * share a Transfer that lives on Stream's stack. Headers gather there until the first body bytes
 * or the end of the exchange, when the head goes out before the body. Do is built on Stream and
 * collects the pieces into one Response.
 */
#include "http/client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <sys/socket.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <mutex>

#include "core/text.h"

namespace orvex::http {

namespace {

// Compares byte by byte without regard to case. The casts matter because tolower is undefined for
// negative char values.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// curl's global setup must be done before its handles are used. Both constructors come through
// here, and call_once makes a second thread wait until the first has finished.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// State shared with curl's callbacks during one exchange.
struct Transfer {
  CURL* easy = nullptr;
  const HeadHandler* onHead = nullptr;
  const BodyHandler* onBody = nullptr;
  // Stays null when the request has no filter. openSocket dereferences it unchecked, which holds
  // because Stream registers that callback only when this is set.
  const ConnectFilter* filter = nullptr;
  ResponseHead head;
  // Also decides the Stage of a later error: Request while false, Body once true.
  bool headDelivered = false;
  // Tells a stop asked for by a handler from a real write failure, since curl reports both as an
  // error.
  bool stoppedByHandler = false;
  std::optional<ConnectRefused> refused;

  // Delivers the head once, before the first body bytes or at the end of an empty body.
  bool deliverHead() {
    if (headDelivered) return true;
    headDelivered = true;
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    head.status = static_cast<int>(code);
    char* url = nullptr;
    // After redirects this is the address of the last request, not the one the caller gave.
    if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url) head.url = url;
    if (onHead && *onHead && !(*onHead)(head)) {
      stoppedByHandler = true;
      return false;
    }
    return true;
  }
};

size_t onHeaderLine(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (StartsWith(line, "HTTP/")) {
    // A new answer (after a redirect or an interim 1xx): forget the previous one's headers.
    t->head.headers = Headers{};
    // Each header callback must return the full length it was given; any other value makes curl
    // abort the transfer.
    return size * n;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->head.headers.Add(TrimSpace(line.substr(0, colon)), TrimSpace(line.substr(colon + 1)));
  }
  return size * n;
}

size_t onBodyData(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (!t->deliverHead()) return CURL_WRITEFUNC_ERROR;
  // For an empty piece, 0 equals the length given, so curl takes it as success.
  if (len == 0) return 0;
  if (t->onBody && *t->onBody && !(*t->onBody)(std::string_view(data, len))) {
    t->stoppedByHandler = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return len;
}

// Puts each connection's address to the request's filter before curl opens the socket, so a
// refused address never sees a packet. Curl takes a refusal as a failed connect and tries the
// name's next address, if any.
curl_socket_t openSocket(void* user, curlsocktype purpose, curl_sockaddr* sa) {
  auto* t = static_cast<Transfer*>(user);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  // curl's record holds room for the whole address of its family behind `addr`.
  const auto* raw = reinterpret_cast<const unsigned char*>(&sa->addr);
  IPAddress ip;
  uint16_t port = 0;
  if (sa->family == AF_INET && sa->addrlen >= sizeof(sockaddr_in)) {
    // Copying into a local structure avoids reading the raw bytes through a pointer of another
    // type. The address stays in network order, as IPAddress expects; only the port is converted.
    sockaddr_in in;
    std::memcpy(&in, raw, sizeof in);
    std::memcpy(ip.bytes.data(), &in.sin_addr, 4);
    port = ntohs(in.sin_port);
  } else if (sa->family == AF_INET6 && sa->addrlen >= sizeof(sockaddr_in6)) {
    sockaddr_in6 in6;
    std::memcpy(&in6, raw, sizeof in6);
    std::memcpy(ip.bytes.data(), &in6.sin6_addr, 16);
    ip.v6 = true;
    port = ntohs(in6.sin6_port);
  } else {
    return CURL_SOCKET_BAD;
  }
  if (!(*t->filter)(ip, port)) {
    // A later refusal overwrites an earlier one, so with several addresses the last one refused is
    // reported.
    t->refused = ConnectRefused{ip, port};
    return CURL_SOCKET_BAD;
  }
  // SOCK_CLOEXEC keeps the socket from being inherited by programs this process starts.
  return socket(sa->family, sa->socktype | SOCK_CLOEXEC, sa->protocol);
}

// The method with only its first letter upper case and the address quoted with "...", as in
// Post "http://host/path": the failing address stays in the message.
std::string requestLabel(const Request& req) {
  std::string m = req.method.empty() ? "GET" : req.method;
  for (size_t i = 1; i < m.size(); ++i) m[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(m[i])));
  return fmt::format("{} \"{}\"", m, req.url);
}

Error curlError(CURLcode code, const char* detail, const Request& req) {
  // The detail buffer is empty when curl had nothing specific to say; the general text for the
  // code then stands in.
  std::string text = detail && *detail ? detail : curl_easy_strerror(code);
  return Error::Format("{}: {}", requestLabel(req), text);
}

}  // namespace

std::string ConnectRefused::Text() const {
  return fmt::format("connection to {} port {} not allowed", address.Text(), port);
}

// Upper-cases the first letter and each letter after a hyphen and lowers the rest: "content-TYPE"
// becomes "Content-Type".
std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper) {
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    } else {
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    upper = c == '-';
  }
  return out;
}

// Removes every entry of that name first, so exactly one remains, at the end of the list. Add
// keeps the earlier ones, which repeated headers such as Set-Cookie need.
void Headers::Set(std::string_view name, std::string_view value) {
  Del(name);
  items_.emplace_back(CanonicalHeaderKey(name), std::string(value));
}

void Headers::Add(std::string_view name, std::string_view value) {
  items_.emplace_back(CanonicalHeaderKey(name), std::string(value));
}

// Returns the first match when a name occurs more than once.
std::optional<std::string> Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : items_) {
    if (equalFold(k, name)) return v;
  }
  return std::nullopt;
}

void Headers::Del(std::string_view name) {
  std::erase_if(items_, [&](const auto& kv) { return equalFold(kv.first, name); });
}

Client::Client() { globalInit(); }

Client::Client(ClientOptions opts) : opts_(std::move(opts)) { globalInit(); }

// Blocks until the exchange ends. A handler that returns false ends it early, and that counts as
// success. Errors carry the stage they occurred in, so a caller can tell whether the head had
// already been delivered.
tl::expected<void, TransferError> Client::Stream(const Context& ctx, const Request& req, const HeadHandler& onHead,
                                                 const BodyHandler& onBody) const {
  auto fail = [](Stage s, Error e) { return tl::unexpected<TransferError>(TransferError{s, std::move(e)}); };
  if (Error e = ctx.Err()) return fail(Stage::Request, e);

  // The handles are new for each call, so no connection is carried over from an earlier request
  // and past this request's filter.
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return fail(Stage::Request, Error::New("curl: out of memory"));

  Transfer t;
  t.easy = easy.get();
  t.onHead = &onHead;
  t.onBody = &onBody;
  if (req.connectFilter) t.filter = &req.connectFilter;

  auto append = [](std::unique_ptr<curl_slist, ListDeleter>& list, const std::string& line) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    // curl_slist_append returns the head of the list, usually the same pointer as before. The old
    // owner must let go first, or reset would free the list it is about to hold. On failure the
    // list stays as it was.
    if (next) {
      (void)list.release();
      list.reset(next);
    }
  };
  std::unique_ptr<curl_slist, ListDeleter> headerList;
  // curl reads "Name:" with nothing after it as an order to drop the header; "Name;" sends it with
  // an empty value.
  for (const auto& [k, v] : req.headers.Items()) append(headerList, v.empty() ? k + ";" : k + ": " + v);
  // No 100-continue round trip for large bodies.
  if (!req.headers.Get("Expect")) append(headerList, "Expect:");
  std::unique_ptr<curl_slist, ListDeleter> resolveList;
  for (const std::string& entry : opts_.resolve) append(resolveList, entry);

  // curl writes here, and reads the header and resolve lists, during the transfer without copying
  // them, so all three must outlive the loop below.
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  // Keeps curl from using signals, which would affect the whole process when several threads run
  // requests.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are limited too, so an answer cannot lead the client to another scheme such as file.
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // With no redirects allowed, a 3xx answer is delivered to the handlers like any other.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, req.maxRedirects > 0 ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(req.maxRedirects));
  if (req.acceptCompressed) curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(e, CURLOPT_USERAGENT, "orvex");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headerList.get());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeaderLine);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBodyData);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_TCP_NODELAY, 1L);
  if (resolveList) curl_easy_setopt(e, CURLOPT_RESOLVE, resolveList.get());
  // The filter judges the address a socket connects to. Through a proxy that would be the proxy's
  // address, not the target's.
  if (t.filter) {
    curl_easy_setopt(e, CURLOPT_PROXY, "");  // "" overrides the environment's proxy variables
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, openSocket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &t);
  }

  std::string method = req.method.empty() ? "GET" : req.method;
  if (method == "POST") {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (method != "GET") {
    // Replaces only the method word; the POSTFIELDS option below makes curl send the request with
    // a body.
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  if (method != "GET" && method != "HEAD") {
    // curl keeps this pointer without copying, so the body must stay unchanged until the transfer
    // ends. The explicit size lets it contain zero bytes.
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }

  if (curl_multi_add_handle(multi.get(), e) != CURLM_OK) return fail(Stage::Request, Error::New("curl: add handle"));

  // Wakes the poll below the moment the context ends. Declared after `multi` so that it is
  // unregistered (and any running wake-up finished) before the multi handle goes away.
  CURLM* m = multi.get();
  DoneRegistration wake = ctx.OnDone([m] { curl_multi_wakeup(m); });

  CURLcode result = CURLE_OK;
  bool finished = false;
  while (!finished) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(m, &running);
    if (mc != CURLM_OK) {
      curl_multi_remove_handle(m, e);
      return fail(t.headDelivered ? Stage::Body : Stage::Request, Error::New(curl_multi_strerror(mc)));
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        result = msg->data.result;
        finished = true;
      }
    }
    // Checked before the context, so an exchange that completes in the same round as a
    // cancellation keeps its result.
    if (finished) break;
    if (Error ce = ctx.Err()) {
      curl_multi_remove_handle(m, e);
      return fail(t.headDelivered ? Stage::Body : Stage::Request, ce);
    }
    if (running == 0) break;
    // Sleeps until there is socket activity, a wake-up or one second has passed. A wake-up sent
    // just before this call is not lost: it makes the poll return at once.
    curl_multi_poll(m, nullptr, 0, 1000, nullptr);
  }
  curl_multi_remove_handle(m, e);

  // Must come before the result check: a handler's stop leaves a write error in result, which
  // would otherwise be reported as a failure.
  if (t.stoppedByHandler) return {};
  if (result != CURLE_OK) {
    // Once the context has ended, its error takes precedence over whatever curl reports.
    if (Error ce = ctx.Err()) return fail(t.headDelivered ? Stage::Body : Stage::Request, ce);
    // A failure after the connection was made (TLS, reading) is reported as itself.
    if (t.refused && result == CURLE_COULDNT_CONNECT) {
      return fail(Stage::Request, Wrap(requestLabel(req), Error::Of(*t.refused)));
    }
    return fail(t.headDelivered ? Stage::Body : Stage::Request, curlError(result, errbuf, req));
  }
  // An empty body never reached the write callback: deliver the head now.
  t.deliverHead();
  return {};
}

tl::expected<Response, TransferError> Client::Do(const Context& ctx, const Request& req,
                                                 std::optional<size_t> maxBody) const {
  Response r;
  HeadHandler onHead = [&](const ResponseHead& h) {
    r.head = h;
    return true;
  };
  BodyHandler onBody = [&](std::string_view piece) {
    // The body never exceeds the limit, so the subtraction cannot wrap. With a limit of 10 and 8
    // bytes held, a piece of 5 adds 2, sets truncated and stops the transfer; a body of exactly 10
    // is not truncated.
    if (maxBody && r.body.size() + piece.size() > *maxBody) {
      r.body.append(piece.substr(0, *maxBody - r.body.size()));
      r.truncated = true;
      return false;
    }
    r.body.append(piece);
    return true;
  };
  auto res = Stream(ctx, req, onHead, onBody);
  if (!res) return tl::unexpected<TransferError>(res.error());
  return r;
}

}  // namespace orvex::http
