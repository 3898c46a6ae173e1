/*
 * Tests browser mode over real loopback sockets: address checks, token and Host checks, calls,
 * event streams, limits, assets and the order of startup and shutdown. The fixture starts a server
 * on a free port for each test. Requests go through httplib where its behaviour is enough, and
 * through RawConnection where a test must control the bytes, stop reading or see the connection
 * close. Events are sent straight into the server with Emit and read back from the socket as text.
 */
#include "shell/browser.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "core/secret_env.h"
#include "core/text.h"
#include "shell/assets.h"
#include "shell/browser_server.h"
#include "support/ports.h"

namespace orvex::shell {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using detail::BrowserServer;

constexpr char kToken[] = "test-token-0123";

// A plain TCP connection that reads only when told to, so a test can play a stalled reader.
class RawConnection {
 public:
  explicit RawConnection(int port, int receiveBuffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Must come before connect, because TCP settles the window scale during the handshake.
    if (receiveBuffer > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The outcome is kept rather than asserted, since one test expects the connection to be
    // refused.
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawConnection() { Close(); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool Connected() const { return connected_; }
  void Send(std::string_view text) {
    while (!text.empty()) {
      // send may take only part of the text, hence the loop. MSG_NOSIGNAL turns a write to a
      // closed connection into an error instead of a SIGPIPE that would end the process. An error
      // just stops sending: a server may refuse and close before it has read everything, and the
      // test then looks at the answer.
      ssize_t n = ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      text.remove_prefix(static_cast<size_t>(n));
    }
  }
  // Reads until needle has arrived, the peer closes or limit passes; true when it arrived.
  bool ReadUntil(std::string_view needle, std::chrono::milliseconds limit = 20s) {
    // One deadline covers the whole wait, so data trickling in does not extend it.
    auto deadline = std::chrono::steady_clock::now() + limit;
    // Only what arrived since the last look is searched: a reader with a tiny receive window reads
    // megabytes a kilobyte at a time.
    for (size_t from = 0; data_.find(needle, from) == std::string::npos;) {
      // Steps back by one less than the needle's length, so a needle split between two reads is
      // found. With 100 bytes held and a needle of 4, the next search starts at 97. Data is kept
      // between calls, so a needle that came earlier is found at once.
      from = data_.size() >= needle.size() ? data_.size() - needle.size() + 1 : 0;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[65536];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return false;
      data_.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  // Reads until the peer closes (true) or limit passes.
  bool WaitClosed(std::chrono::milliseconds limit = 20s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[65536];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // A reset counts as closed, just like an orderly end.
      if (n <= 0) return true;
      data_.append(buf, static_cast<size_t>(n));
    }
  }
  const std::string& Data() const { return data_; }
  void Close() {
    // Tests close early and the destructor closes again; the reset of fd_ makes the second call do
    // nothing.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string data_;
};

// Carries the token in the query, as a browser's EventSource cannot set an Authorization header.
// It also offers compression, so that a test can see the stream stay uncompressed.
std::string eventsRequest(int port, std::string_view token) {
  return "GET /api/events?token=" + std::string(token) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nAccept: text/event-stream\r\nAccept-Encoding: gzip, deflate, br\r\n\r\n";
}

// Polls every 5 ms for up to 20 s and tries once more after the deadline. The predicate may run
// many times, so any side effect in it must bear repeating.
template <class Pred>
bool eventually(Pred pred) {
  for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

Bindings fakeBindings() {
  Bindings b;
  b.Add("Echo", [](const json& args) -> Result<json> { return args; });
  b.Add("Fail",
        [](const json&) -> Result<json> { return Fail(Wrap("project \"p1\" not found", Error::New("нет такого"))); });
  return b;
}

// Room for hundreds of connections at both ends of each socket in this one process.
void raiseFileLimit() {
  // Lifts the soft limit to 4096 or to the hard limit if that is lower. Failure is ignored here; a
  // test that needs many descriptors asks fileLimit and skips itself.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur >= 4096) return;
  files.rlim_cur = std::min<rlim_t>(files.rlim_max, 4096);
  setrlimit(RLIMIT_NOFILE, &files);
}

// Gives 0 when the limit cannot be read, which makes the caller skip.
size_t fileLimit() {
  rlimit files{};
  return getrlimit(RLIMIT_NOFILE, &files) == 0 ? static_cast<size_t>(files.rlim_cur) : 0;
}

// Gives each test a running server with the known token and the bindings of fakeBindings. A test
// that needs other limits calls serve again, which replaces the server and changes port_, so
// connections and requests must be made after that.
class BrowserServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    raiseFileLimit();
    serve({});
  }

  // (Re)starts the server on a fresh port with these limits.
  void serve(const detail::ServeLimits& limits) {
    // The old server goes first, so two never run on the same bindings. A failed ASSERT below
    // leaves only this function, with server_ null.
    server_.reset();
    auto server = BrowserServer::Bind("127.0.0.1:0", kToken, bindings_, limits);
    ASSERT_TRUE(server) << server.error().Text();
    server_ = std::move(*server);
    port_ = server_->Port();
    server_->Start();
  }

  // Every call makes a new client and thus a new connection, so requests do not queue behind each
  // other. The timeout turns a server that never answers into a failure instead of a hang.
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(20, 0);
    return c;
  }
  httplib::Headers bearer(std::string token = kToken) const { return {{"Authorization", "Bearer " + token}}; }
  httplib::Result call(const std::string& body, std::string token = kToken) const {
    return client().Post("/api/call", bearer(token), body, "application/json");
  }
  // A request as raw bytes: the line, our Host header, more header lines (each ending in CRLF),
  // the blank line and body.
  std::string raw(std::string_view line, std::string_view headers = "", std::string_view body = "") const {
    return std::string(line) + "\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n" + std::string(headers) + "\r\n" +
           std::string(body);
  }
  // The length is counted in bytes from body, and extra headers follow it. One test cuts the
  // result at "Content-Length" and relies on Authorization standing before it.
  std::string rawCall(std::string_view body, std::string_view headers = "") const {
    return raw("POST /api/call HTTP/1.1",
               "Authorization: Bearer " + std::string(kToken) + "\r\nContent-Length: " + std::to_string(body.size()) +
                   "\r\n" + std::string(headers),
               body);
  }
  // A call answered while whatever the test set up is going on.
  void expectCallAnswered(std::string_view what) {
    auto res = call(R"({"method":"Echo","args":["ok"]})");
    ASSERT_TRUE(res) << what << ": " << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200) << what;
    EXPECT_EQ(json::parse(res->body), json::parse(R"({"result":["ok"]})")) << what;
  }

  // Declared before server_ and therefore destroyed after it. The server works on this very
  // object: a method added after the start can be called.
  Bindings bindings_ = fakeBindings();
  int port_ = 0;
  std::unique_ptr<BrowserServer> server_;
};

TEST(BrowserAddress, LoopbackAddressesAreAccepted) {
  struct Case {
    const char* in;
    const char* ip;
    int port;
    bool v6;
  };
  const Case cases[] = {
      {"127.0.0.1:8080", "127.0.0.1", 8080, false},   {"127.1.2.3:0", "127.1.2.3", 0, false},
      {"127.0.0.1:65535", "127.0.0.1", 65535, false}, {"[::1]:9000", "::1", 9000, true},
      {"[0:0:0:0:0:0:0:1]:1", "::1", 1, true},
  };
  for (const auto& c : cases) {
    auto a = detail::ParseLoopbackAddr(c.in);
    ASSERT_TRUE(a) << c.in << ": " << a.error().Text();
    EXPECT_EQ(a->IP, c.ip) << c.in;
    EXPECT_EQ(a->Port, c.port) << c.in;
    EXPECT_EQ(a->V6, c.v6) << c.in;
  }
}

TEST(BrowserAddress, OtherAddressesAreRefusedBeforeBinding) {
  const int free = testing::FreePort();
  // Only literal loopback addresses with a port are taken: names, short forms such as 127.1,
  // mapped IPv6 addresses and wildcards are refused. The last entry is given its length of 18 so
  // that the NUL and the text behind it stay in the string.
  const std::string refused[] = {
      "0.0.0.0:" + std::to_string(free),
      "localhost:1",
      "192.168.1.2:80",
      "10.0.0.1:8080",
      "[::]:8080",
      "[::ffff:127.0.0.1]:80",
      "::1:80",
      "127.1:80",
      " 127.0.0.1:80",
      "127.0.0.1",
      "127.0.0.1:",
      "127.0.0.1:65536",
      "127.0.0.1:-1",
      "127.0.0.1:8o",
      "127.0.0.1:80:80",
      "[::1]",
      "[::1]80",
      "[::1:80",
      ":8080",
      "",
      std::string("127.0.0.1\0.evil:80", 18),
  };
  Bindings bindings;
  for (const auto& addr : refused) {
    auto server = BrowserServer::Bind(addr, kToken, bindings);
    ASSERT_FALSE(server) << addr;
    EXPECT_TRUE(server.error().Text().starts_with("browser address " + Quote(addr) + ": ")) << server.error().Text();
  }
  // Nothing was bound on the way.
  auto again = BrowserServer::Bind("127.0.0.1:" + std::to_string(free), kToken, bindings);
  EXPECT_TRUE(again) << again.error().Text();
}

TEST(BrowserAddress, PortZeroTakesAFreePortAndATakenPortFails) {
  Bindings bindings;
  auto a = BrowserServer::Bind("127.0.0.1:0", "", bindings);
  ASSERT_TRUE(a) << a.error().Text();
  auto b = BrowserServer::Bind("127.0.0.1:0", "", bindings);
  ASSERT_TRUE(b) << b.error().Text();
  EXPECT_GT((*a)->Port(), 0);
  EXPECT_EQ((*a)->Authority(), "127.0.0.1:" + std::to_string((*a)->Port()));
  // A random token per start: 32 bytes in hex.
  EXPECT_EQ((*a)->Token().size(), 64u);
  EXPECT_EQ((*a)->Token().find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE((*a)->Token(), (*b)->Token());
  EXPECT_EQ((*a)->URL(), "http://" + (*a)->Authority() + "/?token=" + (*a)->Token());

  // The first server still holds its port, so a second one there must fail and name the address.
  auto taken = BrowserServer::Bind((*a)->Authority(), "", bindings);
  ASSERT_FALSE(taken);
  EXPECT_NE(taken.error().Text().find("cannot listen on " + (*a)->Authority()), std::string::npos)
      << taken.error().Text();

  // Without the encoding, "&c" would be read as a separate query parameter and the token would be
  // cut short.
  auto odd = BrowserServer::Bind("127.0.0.1:0", "a b&c", bindings);
  ASSERT_TRUE(odd);
  EXPECT_EQ((*odd)->URL(), "http://" + (*odd)->Authority() + "/?token=a%20b%26c");
}

TEST(BrowserAddress, IPv6LoopbackNamesItselfInBrackets) {
  Bindings bindings = fakeBindings();
  auto server = BrowserServer::Bind("[::1]:0", kToken, bindings);
  // A machine without IPv6 is no failure of the code, so the test is skipped there.
  if (!server) GTEST_SKIP() << "no IPv6 loopback here: " << server.error().Text();
  (*server)->Start();
  const std::string authority = "[::1]:" + std::to_string((*server)->Port());
  EXPECT_EQ((*server)->Authority(), authority);
  // The client takes the bare address, but the Host header needs the brackets; the request at the
  // end leaves them out and gets 403.
  httplib::Client c("::1", (*server)->Port());
  auto ok = c.Post("/api/call", {{"Host", authority}, {"Authorization", std::string("Bearer ") + kToken}},
                   R"({"method":"Echo","args":[6]})", "application/json");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(json::parse(ok->body), json::parse(R"({"result":[6]})"));
  auto foreign = c.Get("/", {{"Host", "::1:" + std::to_string((*server)->Port())}});
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->status, 403);
}

TEST_F(BrowserServerTest, ApiRequestsWithoutTheTokenGet401) {
  struct Case {
    const char* what;
    std::function<httplib::Result()> send;
  };
  // The token must match in full, so one character more or less fails too. In the query it counts
  // for the event stream only, not for calls. An unknown API path gives 401 as well, so without
  // the token nobody learns which paths exist.
  const Case cases[] = {
      {"call without a token", [&] { return client().Post("/api/call", R"({"method":"Echo"})", "application/json"); }},
      {"call with a wrong token", [&] { return call(R"({"method":"Echo"})", "wrong"); }},
      {"call with a longer token", [&] { return call(R"({"method":"Echo"})", std::string(kToken) + "0"); }},
      {"call with a shorter token", [&] { return call(R"({"method":"Echo"})", std::string(kToken).substr(1)); }},
      {"call with the token in the query",
       [&] {
         return client().Post(std::string("/api/call?token=") + kToken, R"({"method":"Echo"})", "application/json");
       }},
      {"call with a basic scheme",
       [&] {
         return client().Post("/api/call", {{"Authorization", std::string("Basic ") + kToken}}, "{}",
                              "application/json");
       }},
      {"events without a token", [&] { return client().Get("/api/events"); }},
      {"events with a wrong token", [&] { return client().Get("/api/events?token=wrong"); }},
      {"events with an empty token", [&] { return client().Get("/api/events?token="); }},
      {"unknown api path", [&] { return client().Get("/api/whatever"); }},
  };
  for (const auto& c : cases) {
    auto res = c.send();
    ASSERT_TRUE(res) << c.what;
    EXPECT_EQ(res->status, 401) << c.what;
    // With false the parser returns a discarded value instead of throwing, so a reply that is not
    // JSON fails the check below.
    auto body = json::parse(res->body, nullptr, false);
    EXPECT_TRUE(body.is_object() && body.contains("error")) << c.what << ": " << res->body;
  }
}

TEST_F(BrowserServerTest, ForeignHostHeadersAreRefusedEverywhere) {
  const std::string port = std::to_string(port_);
  // The Host must equal the server's own address and port exactly. A browser sends the name under
  // which the page was opened, so a foreign name that resolves to loopback shows only here. All
  // requests carry the right token, so the 403 can come only from the Host check.
  const std::string hosts[] = {"evil.example:" + port,
                               "localhost:" + port,
                               "127.0.0.1:" + std::to_string(port_ + 1),
                               "127.0.0.2:" + port,
                               "127.0.0.1",
                               "[::1]:" + port,
                               "127.0.0.1:" + port + ".evil.example"};
  for (const auto& host : hosts) {
    auto c = client();
    c.set_read_timeout(5, 0);  // an event stream opened by mistake would never end
    httplib::Headers headers = {{"Host", host}, {"Authorization", std::string("Bearer ") + kToken}};
    auto page = c.Get("/", headers);
    auto call = c.Post("/api/call", headers, R"({"method":"Echo"})", "application/json");
    auto events = c.Get("/api/events?token=" + std::string(kToken), headers);
    for (const auto* res : {&page, &call, &events}) {
      ASSERT_TRUE(*res) << host;
      EXPECT_EQ((*res)->status, 403) << host;
    }
  }
  RawConnection raw(port_);
  // HTTP/1.0 allows a request without Host; it is refused like a wrong one.
  raw.Send("GET / HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(raw.ReadUntil("\r\n"));
  EXPECT_TRUE(raw.Data().starts_with("HTTP/1.1 403")) << raw.Data();
}

TEST_F(BrowserServerTest, CallsAreAnsweredAsResultOrError) {
  struct Case {
    const char* body;
    int status;
    const char* reply;
  };
  // Any well-formed call gets status 200, and a failed method shows only in the "error" member.
  // Left-out args reach the method as an empty array.
  const Case cases[] = {
      {R"({"method":"Echo","args":[1,"два",{"x":null}]})", 200, R"({"result":[1,"два",{"x":null}]})"},
      {R"({"method":"Echo"})", 200, R"({"result":[]})"},
      {R"({"method":"Fail","args":[]})", 200, R"({"error":"project \"p1\" not found: нет такого"})"},
      {R"({"method":"Missing"})", 200, R"({"error":"unknown method \"Missing\""})"},
  };
  for (const auto& c : cases) {
    auto res = call(c.body);
    ASSERT_TRUE(res) << c.body;
    EXPECT_EQ(res->status, c.status) << c.body;
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json") << c.body;
    EXPECT_EQ(json::parse(res->body), json::parse(c.reply)) << c.body;
  }
}

TEST_F(BrowserServerTest, MalformedCallsGet400) {
  // Leaving args out is allowed, but null or any other value that is not an array is malformed. An
  // empty method name is refused here and never looked up.
  const char* bodies[] = {
      "",
      "not json",
      "[]",
      R"("Echo")",
      R"({"args":[]})",
      R"({"method":5})",
      R"({"method":""})",
      R"({"method":"Echo","args":{}})",
      R"({"method":"Echo","args":null})",
      R"({"method":"Echo","args":"x"})",
  };
  for (const char* body : bodies) {
    auto res = call(body);
    ASSERT_TRUE(res) << body;
    EXPECT_EQ(res->status, 400) << body;
    auto reply = json::parse(res->body, nullptr, false);
    ASSERT_TRUE(reply.is_object() && reply.contains("error")) << body << ": " << res->body;
    EXPECT_TRUE(reply["error"].get<std::string>().starts_with("malformed call: ")) << res->body;
  }
}

TEST_F(BrowserServerTest, EventsReachAConnectedReaderInOrder) {
  RawConnection reader(port_);
  reader.Send(eventsRequest(port_, kToken));
  ASSERT_TRUE(reader.ReadUntil("\r\n\r\n")) << reader.Data();
  const std::string& head = reader.Data();
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
  EXPECT_NE(head.find("Content-Type: text/event-stream"), std::string::npos) << head;
  EXPECT_NE(head.find("Cache-Control: no-store"), std::string::npos) << head;
  EXPECT_EQ(head.find("Content-Encoding"), std::string::npos) << head;
  // The reader is already registered when its head arrives, so an event emitted after that point
  // cannot miss it. The other stream tests rely on this when they wait for the blank line first.
  EXPECT_EQ(server_->Readers(), 1u);

  server_->Emit("chat:token", json{{"text", "a\nb\xff"}});
  // A line break in the name would break the frame, so this event must be dropped. The one after
  // it serves as the marker: once it has arrived, the earlier ones have arrived too or never will.
  server_->Emit("bad\nname", json::object());
  server_->Emit("chat:done", json{{"id", 1}});
  ASSERT_TRUE(reader.ReadUntil("event: chat:done\ndata: {\"id\":1}\n\n")) << reader.Data();
  const std::string& body = reader.Data();
  // The payload stays on one line and invalid UTF-8 becomes U+FFFD.
  size_t token = body.find("event: chat:token\ndata: {\"text\":\"a\\nb\xEF\xBF\xBD\"}\n\n");
  EXPECT_NE(token, std::string::npos) << body;
  EXPECT_LT(token, body.find("event: chat:done")) << body;
  EXPECT_EQ(body.find("bad"), std::string::npos) << body;

  // The Authorization header opens the stream as well as the query.
  RawConnection second(port_);
  second.Send("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\nAuthorization: Bearer " +
              kToken + "\r\n\r\n");
  ASSERT_TRUE(second.ReadUntil("\r\n\r\n")) << second.Data();
  EXPECT_TRUE(second.Data().starts_with("HTTP/1.1 200")) << second.Data();

  // A reader that went away is noticed at the next write and forgotten.
  reader.Close();
  second.Close();
  // A write soon after the close may still succeed, so the event is sent again until both readers
  // are gone.
  EXPECT_TRUE(eventually([&] {
    server_->Emit("chat:token", json{{"text", "x"}});
    return server_->Readers() == 0;
  }));
}

TEST_F(BrowserServerTest, AStalledReaderDelaysNeitherCallsNorOtherReaders) {
  // Connected, headers read, then never read again, with a tiny receive window.
  RawConnection stalled(port_, 1024);
  stalled.Send(eventsRequest(port_, kToken));
  ASSERT_TRUE(stalled.ReadUntil("\r\n\r\n")) << stalled.Data();

  // Until the socket buffers, the batch in flight and the reader's queue are all full and the
  // stalled reader loses events; Emit returning at all shows it never waits for the reader.
  const std::string filler(1000, 'x');
  // Each event carries a bit over 1000 bytes, so the loop could send about 100 MB before it gives
  // up; it ends at the first lost event.
  for (int i = 0; i < 100000 && server_->DroppedEvents() == 0; ++i) {
    server_->Emit("chat:token", json{{"i", i}, {"text", filler}});
  }
  ASSERT_GT(server_->DroppedEvents(), 0u);

  auto res = call(R"({"method":"Echo","args":["still here"]})");
  ASSERT_TRUE(res);
  EXPECT_EQ(json::parse(res->body), json::parse(R"({"result":["still here"]})"));

  // Opened while the first reader is still stalled, and must get its event all the same.
  RawConnection other(port_);
  other.Send(eventsRequest(port_, kToken));
  ASSERT_TRUE(other.ReadUntil("\r\n\r\n")) << other.Data();
  server_->Emit("chat:done", json{{"messageId", "m1"}});
  EXPECT_TRUE(other.ReadUntil("event: chat:done\ndata: {\"messageId\":\"m1\"}\n\n")) << other.Data();
}

struct Frame {
  std::string name;
  json data;
};

// The events of a stream as read so far, after its head; comments (pings) left out.
std::vector<Frame> eventFrames(const std::string& stream) {
  std::vector<Frame> out;
  size_t at = stream.find("\r\n\r\n");
  at = at == std::string::npos ? 0 : at + 4;
  // A frame counts only once its blank line is there, so a last one that is still incomplete is
  // left out.
  for (size_t end; (end = stream.find("\n\n", at)) != std::string::npos; at = end + 2) {
    std::string_view f(stream.data() + at, end - at);
    if (f.starts_with(":")) continue;
    size_t line = f.find('\n');
    if (!f.starts_with("event: ") || line == std::string_view::npos || f.substr(line + 1, 6) != "data: ") {
      ADD_FAILURE() << "not an event frame: " << f;
      continue;
    }
    // "event: " is 7 characters long, and the line feed with "data: " is 7 as well. In "event:
    // a\ndata: {}" the line feed is at 8, the name is the one character at 7 and the JSON starts
    // at 15.
    out.push_back({std::string(f.substr(7, line - 7)), json::parse(f.substr(line + 7))});
  }
  return out;
}

// A reader that reads nothing for a while, then everything: for each conversation it gets either
// the whole text, in pieces whose seqs leave no gap, or a resync naming it; nothing of a
// conversation after its final event; and, last of all, the last event emitted.
TEST_F(BrowserServerTest, AReaderThatFallsBehindGetsTheWholeTextOrAResync) {
  struct Case {
    const char* what;
    size_t frames, bytes;  // the reader's bounds
    bool overflow;         // emit until its queue has overflowed, then more
  };
  // The first bounds, a million frames and 256 MiB, lie far above the 30 MB or so that are sent,
  // so nothing may be lost. The second, 64 frames and 16 KiB, overflow as soon as the socket
  // buffers are full.
  const Case cases[] = {
      {"behind within its bounds", 1'000'000, 256 << 20, false},
      {"behind past its bounds", 64, 16 * 1024, true},
  };
  constexpr int kConversations = 3;
  auto conversation = [](int c) { return "conv-" + std::to_string(c); };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    detail::ServeLimits limits;
    limits.ReaderFrames = c.frames;
    limits.ReaderBytes = c.bytes;
    serve(limits);
    // Connected, head read, then not read again until everything is sent. The socket buffers take
    // a few megabytes (the sender's grows up to tcp_wmem's maximum), so some 30 MB are sent for
    // most of it to wait in the reader's queue. The receive window is not shrunk to a few bytes:
    // below one segment, the sender waits on zero-window probes whose backoff stalls for seconds.
    RawConnection reader(port_, 64 * 1024);
    reader.Send(eventsRequest(port_, kToken));
    ASSERT_TRUE(reader.ReadUntil("\r\n\r\n")) << reader.Data();

    std::vector<std::string> text(kConversations);
    std::vector<int> seq(kConversations, 0);
    // Numbers the events of each conversation from 1 without gaps, which is what the checks below
    // rely on. Returns the finished payload so that the very last event can be recognised by its
    // text.
    auto emit = [&](const char* name, int conv, json payload) {
      payload["conversationId"] = conversation(conv);
      payload["messageId"] = "m" + std::to_string(conv);
      payload["seq"] = ++seq[conv];
      payload["at"] = 1767225600000 + seq[conv];
      server_->Emit(name, payload);
      return payload;
    };
    // Runs of pieces of one conversation after another, as answers streamed side by side come.
    auto emitRun = [&](int i) {
      const int conv = i % kConversations;
      // Run lengths repeat as 1, 3, 5, 2, 4 for i = 0 to 4, so they average 3 pieces. The next run
      // belongs to another conversation, so pieces of one conversation are not all neighbours in
      // the queue.
      for (int k = 0; k <= (i * 7) % 5; ++k) {
        std::string token = "<" + std::to_string(i) + "." + std::to_string(k) + std::string(100, '-') + ">";
        text[conv] += token;
        emit("chat:token", conv, {{"token", token}});
      }
    };
    int i = 0;
    if (c.overflow) {
      // i goes on counting into the loop below, which keeps the token texts distinct and lets the
      // number of emitted pieces be worked out at the end.
      for (; i < 200000 && server_->DroppedEvents() == 0; ++i) emitRun(i);
      ASSERT_GT(server_->DroppedEvents(), 0u);
    }
    // In the overflow case these 40000 runs come after the first loss, so the stream is also
    // tested while it is already behind.
    for (const int end = i + 40000; i < end; ++i) emitRun(i);
    json last;
    for (int conv = 0; conv < kConversations; ++conv) {
      emit("chat:usage", conv, {{"usage", {{"output", 1}}}});
      last = emit("chat:done", conv, json::object());
    }

    // Reading starts again only here. The text can be matched because JSON objects are written
    // with their keys sorted, here as in the server.
    ASSERT_TRUE(reader.ReadUntil("event: chat:done\ndata: " + last.dump() + "\n\n"));
    std::vector<Frame> got = eventFrames(reader.Data());
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().name, "chat:done");
    EXPECT_EQ(got.back().data, last);

    std::set<std::string> resynced;
    bool resyncedAll = false;
    std::vector<std::string> received(kConversations);
    std::vector<int> lastSeq(kConversations, 0);
    std::vector<bool> gap(kConversations, false), done(kConversations, false), afterDone(kConversations, false);
    size_t pieces = 0;
    for (const Frame& f : got) {
      if (f.name == "chat:resync") {
        for (const auto& id : f.data["conversationIds"]) resynced.insert(id.get<std::string>());
        // An empty list of ids is taken as a resync of all conversations.
        resyncedAll = resyncedAll || f.data["conversationIds"].empty();
        continue;
      }
      const std::string id = f.data["conversationId"];
      // The index is the last digit of the id, which works for up to ten conversations.
      const int conv = id.back() - '0';
      const int at = f.data["seq"];
      if (f.name == "chat:token") {
        ++pieces;
        received[conv] += f.data["token"].get<std::string>();
        afterDone[conv] = afterDone[conv] || done[conv];
        // A merged event covers firstSeq to seq. If 3 was the last one seen, an event with
        // firstSeq 4 and seq 6 leaves no gap, while firstSeq 5 would. An event that was not merged
        // has no firstSeq and stands for its own seq.
        const int from = f.data.contains("firstSeq") ? f.data["firstSeq"].get<int>() : at;
        gap[conv] = gap[conv] || from != lastSeq[conv] + 1;
      } else {
        // Events other than tokens are not expected to be merged, so their seq must follow
        // directly.
        gap[conv] = gap[conv] || at != lastSeq[conv] + 1;
      }
      done[conv] = done[conv] || f.name == "chat:done";
      lastSeq[conv] = at;
    }
    for (int conv = 0; conv < kConversations; ++conv) {
      SCOPED_TRACE(conversation(conv));
      EXPECT_TRUE(done[conv]);
      EXPECT_FALSE(afterDone[conv]);
      // A resynced conversation may have lost text, so only the others are compared in full. Its
      // final event must still have arrived, as checked above.
      if (resyncedAll || resynced.contains(conversation(conv))) continue;
      EXPECT_EQ(received[conv], text[conv]);
      EXPECT_FALSE(gap[conv]);
    }
    // Holds both ways: a resync must come after an overflow, and none may come without one.
    EXPECT_EQ(c.overflow, resyncedAll || !resynced.empty()) << pieces << " token events read";
    // The reader was behind: most of what it read came merged.
    size_t emitted = 0;
    // Repeats the run length from emitRun to count the pieces sent: 40000 runs give 120000. The
    // check below then asks for fewer than 90000 token events, three quarters of that.
    for (int k = 0; k < i; ++k) emitted += (k * 7) % 5 + 1;
    EXPECT_LT(pieces * 4, emitted * 3) << pieces << " token events read of " << emitted;
    if (!c.overflow) {
      EXPECT_EQ(server_->DroppedEvents(), 0u);
    }
  }
}

// Event streams live on the server's own loop: however many are open, a call finds a worker.
TEST_F(BrowserServerTest, HundredsOfOpenEventStreamsDelayNoCall) {
  constexpr size_t kStreams = 500;
  // Both ends of each stream are in this process, so 500 streams take 1000 descriptors; 100 more
  // are left for everything else.
  if (fileLimit() < 2 * kStreams + 100) GTEST_SKIP() << "descriptor limit too low: " << fileLimit();
  std::vector<std::unique_ptr<RawConnection>> streams;
  for (size_t i = 0; i < kStreams; ++i) {
    streams.push_back(std::make_unique<RawConnection>(port_));
    ASSERT_TRUE(streams.back()->Connected()) << i;
    streams.back()->Send(eventsRequest(port_, kToken));
  }
  // All requests are sent before any head is awaited, so the server has to open the streams side
  // by side.
  for (auto& s : streams) ASSERT_TRUE(s->ReadUntil("\r\n\r\n")) << s->Data();
  EXPECT_EQ(server_->Readers(), kStreams);

  expectCallAnswered("500 streams open");
  server_->Emit("chat:done", json{{"n", 1}});
  for (auto& s : streams) ASSERT_TRUE(s->ReadUntil("event: chat:done\ndata: {\"n\":1}\n\n")) << s->Data();
}

// A closed stream is noticed by its hang-up, not at the next write: no event and no ping is sent
// here while the readers go away.
TEST_F(BrowserServerTest, StreamsClosedByTheirReadersAreReleasedWithoutAWrite) {
  detail::ServeLimits limits;
  // Keeps pings out of the test, as a failed ping would reveal the closed streams too.
  limits.PingEvery = std::chrono::hours(1);
  serve(limits);
  std::vector<std::unique_ptr<RawConnection>> streams;
  for (int i = 0; i < 100; ++i) {
    streams.push_back(std::make_unique<RawConnection>(port_));
    streams.back()->Send(eventsRequest(port_, kToken));
    ASSERT_TRUE(streams.back()->ReadUntil("\r\n\r\n")) << streams.back()->Data();
  }
  EXPECT_EQ(server_->Readers(), 100u);
  for (auto& s : streams) s->Close();
  EXPECT_TRUE(eventually([&] { return server_->Readers() == 0 && server_->Connections() == 0; }))
      << server_->Readers() << " readers, " << server_->Connections() << " connections";
  expectCallAnswered("after 100 streams closed");
}

// Connections that have not delivered a whole request hold no worker, whatever they send.
TEST_F(BrowserServerTest, IdleAndUnfinishedRequestsDelayNoCall) {
  const std::string halfHead = "POST /api/call HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\nContent-";
  // Takes the head of a valid call up to Content-Length, so the token is right, then announces 100
  // bytes and sends 10. The server has to wait for the rest.
  const std::string headWithoutBody =
      rawCall("").substr(0, rawCall("").find("Content-Length")) + "Content-Length: 100\r\n\r\n{\"method\":";
  struct Case {
    const char* what;
    std::string sends;
  };
  const Case cases[] = {
      {"connected, sending nothing", ""},
      {"half a head without a token", halfHead},
      {"a call whose body stops short", headWithoutBody},
      {"an event request cut before its blank line", eventsRequest(port_, kToken).substr(0, 40)},
  };
  for (const auto& c : cases) {
    // The connections stay open until the end of the round, so all 64 are there while the call is
    // made.
    std::vector<std::unique_ptr<RawConnection>> idle;
    for (int i = 0; i < 64; ++i) {
      idle.push_back(std::make_unique<RawConnection>(port_));
      ASSERT_TRUE(idle.back()->Connected()) << c.what;
      idle.back()->Send(c.sends);
    }
    expectCallAnswered(c.what);
  }
}

// A connection has a bounded time to send its head, and a full house makes room by closing the
// connection that has waited longest for one.
TEST_F(BrowserServerTest, ConnectionsWaitingForAHeadAreBoundedInTimeAndNumber) {
  detail::ServeLimits limits;
  limits.HeadTime = 300ms;
  serve(limits);
  RawConnection silent(port_);
  RawConnection half(port_);
  half.Send("GET / HTTP/1.1\r\nHost: 127.0.0.1:");
  EXPECT_TRUE(silent.WaitClosed());
  EXPECT_TRUE(half.WaitClosed());
  // The connection is dropped without an answer when the time for the head runs out.
  EXPECT_EQ(half.Data(), "");

  // With an hour for the head, only the bound on the number can close a connection now.
  limits.HeadTime = std::chrono::hours(1);
  limits.MaxConnections = 8;
  serve(limits);
  RawConnection stream(port_);
  stream.Send(eventsRequest(port_, kToken));
  ASSERT_TRUE(stream.ReadUntil("\r\n\r\n"));
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 32; ++i) idle.push_back(std::make_unique<RawConnection>(port_));
  expectCallAnswered("32 idle connections at a bound of 8");
  // The first idle connection has waited longest, so it must be among those closed to make room
  // for the later ones.
  EXPECT_TRUE(idle.front()->WaitClosed());
  EXPECT_LE(server_->Connections(), 8u);
  // The stream was no candidate.
  server_->Emit("chat:done", json::object());
  EXPECT_TRUE(stream.ReadUntil("event: chat:done\n")) << stream.Data();
}

// Refusals that come from the head alone: the client sends nothing more and still gets its answer,
// so the server cannot have waited for the body.
TEST_F(BrowserServerTest, OversizedAndMalformedRequestsAreRefusedFromTheHead) {
  const std::string auth = "Authorization: Bearer " + std::string(kToken) + "\r\n";
  struct Case {
    const char* what;
    std::string request;
    const char* status;
  };
  // 4000001 is hexadecimal for 64 MiB plus one byte, and the refusal comes from that size line
  // without any chunk data. A large body without a token gives 401, not 413, so the token is
  // checked before the size. The garbled line and HTTP/2.0 have no Host and still give 400 and
  // 505, so the head is parsed before Host is checked.
  const Case cases[] = {
      {"a declared 100 MB body", raw("POST /api/call HTTP/1.1", auth + "Content-Length: 104857600\r\n"),
       "HTTP/1.1 413 "},
      {"a chunk over 64 MiB", raw("POST /api/call HTTP/1.1", auth + "Transfer-Encoding: chunked\r\n", "4000001\r\n"),
       "HTTP/1.1 413 "},
      {"a head over 64 KiB", raw("GET / HTTP/1.1", "X-Big: " + std::string(70 * 1024, 'a') + "\r\n"), "HTTP/1.1 431 "},
      {"a head over 64 KiB without its end", "GET / HTTP/1.1\r\nX-Big: " + std::string(80 * 1024, 'a'),
       "HTTP/1.1 431 "},
      {"a body without a token", raw("POST /api/call HTTP/1.1", "Content-Length: 104857600\r\n"), "HTTP/1.1 401 "},
      {"a garbled request line", "GARBAGE\r\n\r\n", "HTTP/1.1 400 "},
      {"two body lengths", raw("POST /api/call HTTP/1.1", auth + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n"),
       "HTTP/1.1 400 "},
      {"an unknown transfer coding", raw("POST /api/call HTTP/1.1", auth + "Transfer-Encoding: gzip\r\n"),
       "HTTP/1.1 501 "},
      {"another protocol version", "GET / HTTP/2.0\r\n\r\n", "HTTP/1.1 505 "},
  };
  for (const auto& c : cases) {
    RawConnection conn(port_);
    conn.Send(c.request);
    ASSERT_TRUE(conn.ReadUntil("\r\n\r\n")) << c.what << ": " << conn.Data();
    EXPECT_TRUE(conn.Data().starts_with(c.status)) << c.what << ": " << conn.Data();
    // After a refusal the rest of the request may still be on its way and could be mistaken for a
    // new one, so the connection must end.
    EXPECT_NE(conn.Data().find("Connection: close\r\n"), std::string::npos) << c.what;
    EXPECT_TRUE(conn.WaitClosed()) << c.what;
  }
  expectCallAnswered("after the refusals");
}

// A chunked body is counted as it arrives and cut off at the limit.
TEST_F(BrowserServerTest, ChunkedBodiesAreCutOffAtTheLimit) {
  detail::ServeLimits limits;
  limits.MaxBody = 4096;
  serve(limits);
  RawConnection conn(port_);
  // 800 is hexadecimal for 2048: two chunks fill the limit of 4096 exactly and the third goes over
  // it. There is no closing chunk, so the answer cannot depend on one.
  const std::string chunk = "800\r\n" + std::string(0x800, ' ') + "\r\n";
  conn.Send(raw("POST /api/call HTTP/1.1",
                "Authorization: Bearer " + std::string(kToken) + "\r\nTransfer-Encoding: chunked\r\n",
                chunk + chunk + chunk));
  ASSERT_TRUE(conn.ReadUntil("\r\n\r\n")) << conn.Data();
  EXPECT_TRUE(conn.Data().starts_with("HTTP/1.1 413 ")) << conn.Data();
  // ReadUntil may have stopped at the end of the head, so the message is looked for only after
  // everything has been read.
  ASSERT_TRUE(conn.WaitClosed());
  EXPECT_NE(conn.Data().find("the limit is"), std::string::npos) << conn.Data();
}

// The ways clients send a call on the wire all reach the bindings.
TEST_F(BrowserServerTest, CallsAreReadInEveryBodyFraming) {
  const std::string body = R"({"method":"Echo","args":[1]})";
  const std::string reply = R"({"result":[1]})";
  const std::string auth = "Authorization: Bearer " + std::string(kToken) + "\r\n";
  struct Case {
    const char* what;
    std::string request;
    std::vector<std::string> expect;  // in this order
  };
  // The pipelined calls must be answered in the order they were sent. The 100-continue client
  // sends its body without waiting and still gets the interim answer first. A request in HTTP/1.0
  // closes the connection by default.
  const Case cases[] = {
      {"by length", rawCall(body), {"HTTP/1.1 200 ", reply}},
      {"in chunks",
       raw(
           "POST /api/call HTTP/1.1", auth + "Transfer-Encoding: chunked\r\n",
           "5\r\n" + body.substr(0, 5) + "\r\n" +
               [&] {
                 // The chunk size has to be in hexadecimal: the body has 28 bytes, so after the
                 // first 5 there are 23 left, written as 17.
                 std::ostringstream hex;
                 hex << std::hex << body.size() - 5;
                 return hex.str();
               }() +
               "\r\n" + body.substr(5) + "\r\n0\r\n\r\n"),
       {"HTTP/1.1 200 ", reply}},
      {"after 100-continue",
       rawCall(body, "Expect: 100-continue\r\n"),
       {"HTTP/1.1 100 Continue\r\n\r\n", "HTTP/1.1 200 ", reply}},
      {"two pipelined on one connection",
       rawCall(body) + rawCall(R"({"method":"Echo","args":[2]})"),
       {reply, R"({"result":[2]})"}},
      {"in HTTP/1.0",
       "POST /api/call HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n" + auth +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
       {"HTTP/1.1 200 ", "Connection: close\r\n", reply}},
  };
  for (const auto& c : cases) {
    RawConnection conn(port_);
    conn.Send(c.request);
    size_t from = 0;
    for (const auto& part : c.expect) {
      ASSERT_TRUE(conn.ReadUntil(part)) << c.what << ": " << conn.Data();
      // ReadUntil finds a part anywhere in the data; searching from the end of the previous part
      // is what checks the order.
      size_t at = conn.Data().find(part, from);
      ASSERT_NE(at, std::string::npos) << c.what << ": " << part << " out of order in " << conn.Data();
      from = at + part.size();
    }
  }
  // A page asks for the same asset's head.
  RawConnection head(port_);
  head.Send(raw("HEAD / HTTP/1.1"));
  ASSERT_TRUE(head.ReadUntil("\r\n\r\n"));
  EXPECT_TRUE(head.Data().starts_with("HTTP/1.1 200 ")) << head.Data();
  EXPECT_NE(head.Data().find("Content-Length: " + std::to_string(FindAsset("index.html")->Data.size())),
            std::string::npos)
      << head.Data();
  // Sent on the same connection: if the HEAD answer had carried the page, its markup would stand
  // in front of this reply.
  head.Send(raw("GET /favicon.ico HTTP/1.1"));
  ASSERT_TRUE(head.ReadUntil("HTTP/1.1 404 ")) << head.Data();
  EXPECT_EQ(head.Data().find("<"), std::string::npos) << "a HEAD answer carried a body";
}

// Stop ends the streams and returns only after the call in progress, so that nothing runs after
// the application's shutdown.
TEST_F(BrowserServerTest, StopEndsStreamsAndWaitsForTheCallInProgress) {
  std::atomic<bool> entered{false};
  std::atomic<bool> finished{false};
  // Added to the running server's bindings. The lambda refers to locals of this test, which is
  // sound only because no call runs once Stop has returned.
  bindings_.Add("Slow", [&](const json&) -> Result<json> {
    entered = true;
    std::this_thread::sleep_for(300ms);
    finished = true;
    return "done";
  });
  RawConnection stream(port_);
  stream.Send(eventsRequest(port_, kToken));
  ASSERT_TRUE(stream.ReadUntil("\r\n\r\n"));
  RawConnection caller(port_);
  caller.Send(rawCall(R"({"method":"Slow"})"));
  // Waits until the call is really running; otherwise Stop might come before it and prove nothing.
  ASSERT_TRUE(eventually([&] { return entered.load(); }));
  server_->Stop();
  // Checked at once, without waiting: with 300 ms of sleep in the call, the flag is set only if
  // Stop waited.
  EXPECT_TRUE(finished);
  EXPECT_TRUE(stream.WaitClosed());
  EXPECT_EQ(server_->Readers(), 0u);
  EXPECT_EQ(server_->Connections(), 0u);
}

TEST_F(BrowserServerTest, AssetsAreServedWithTheirTypes) {
  auto page = FindAsset("index.html");
  ASSERT_TRUE(page);
  std::string script;
  // The script's name is looked up, since it comes from the frontend build and is not fixed.
  for (auto p : AssetPaths()) {
    if (p.starts_with("assets/") && p.ends_with(".js")) script = std::string(p);
  }
  ASSERT_FALSE(script.empty());
  auto chunk = FindAsset(script);
  ASSERT_TRUE(chunk);

  struct Case {
    std::string path;
    int status;
    std::string type;
    std::string_view body;
  };
  // An unknown path such as /settings/models gets the page, so the frontend can handle it as one
  // of its own routes. A missing file with an extension gives 404 instead of a page that the
  // browser would try to read as a script or an icon.
  const Case cases[] = {
      {"/", 200, "text/html; charset=utf-8", page->Data},
      {"/?token=abc", 200, "text/html; charset=utf-8", page->Data},
      {"/settings/models", 200, "text/html; charset=utf-8", page->Data},
      {"/" + script, 200, "text/javascript", chunk->Data},
      {"/assets/missing-123.js", 404, "", ""},
      {"/favicon.ico", 404, "", ""},
  };
  for (const auto& c : cases) {
    auto res = client().Get(c.path);
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, c.status) << c.path;
    if (c.status != 200) continue;
    EXPECT_EQ(res->get_header_value("Content-Type"), c.type) << c.path;
    // A plain comparison, so that a mismatch does not print a whole script.
    EXPECT_TRUE(res->body == c.body) << c.path;
    // The page must not be stored; the script is served without a Cache-Control header, which
    // reads as an empty value here.
    EXPECT_EQ(res->get_header_value("Cache-Control"), c.type.starts_with("text/html") ? "no-store" : "") << c.path;
  }
  // With the token, an unknown API path is a 404, not the page.
  auto api = client().Get("/api/nothing", bearer());
  ASSERT_TRUE(api);
  EXPECT_EQ(api->status, 404);
  EXPECT_EQ(api->get_header_value("Content-Type"), "application/json");
}

// Over loopback compression only costs time (brotli took seconds for a large conversation), so
// nothing is compressed whatever the browser accepts.
TEST_F(BrowserServerTest, RepliesAreNotCompressed) {
  std::string script;
  for (auto p : AssetPaths()) {
    if (p.starts_with("assets/") && p.ends_with(".js")) script = "/" + std::string(p);
  }
  ASSERT_FALSE(script.empty());
  // 64 KiB of one letter shrinks to almost nothing, so a server that compressed at all would do it
  // here.
  const std::string big(64 * 1024, 'x');
  const std::string callBody = R"({"method":"Echo","args":[")" + big + R"("]})";
  for (const char* accepts : {"br", "gzip, deflate, br", "gzip"}) {
    auto c = client();
    // Stops the client from unpacking the reply, so the body is checked as it was sent.
    c.set_decompress(false);
    httplib::Headers headers = bearer();
    headers.emplace("Accept-Encoding", accepts);
    auto call = c.Post("/api/call", headers, callBody, "application/json");
    auto asset = c.Get(script.c_str(), headers);
    for (const auto* res : {&call, &asset}) {
      ASSERT_TRUE(*res) << accepts;
      EXPECT_EQ((*res)->status, 200) << accepts;
      EXPECT_EQ((*res)->get_header_value("Content-Encoding"), "") << accepts;
    }
    EXPECT_EQ(json::parse(call->body), json::parse(R"({"result":[")" + big + R"("]})")) << accepts;
  }
}

TEST_F(BrowserServerTest, DialogsAreNotAvailable) {
  auto dir = server_->SelectDirectory("Выберите папку");
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().Text(), kNotInBrowserMode);
  auto file = server_->SaveFile("Сохранить", "chat.md", {{"Markdown", {"*.md"}}});
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().Text(), kNotInBrowserMode);
}

// Startup runs on the serving thread once the port is bound, and sends a call to its own server
// that must stay unanswered until it returns. The main thread then reads the answer on the same
// connection, cancels the context and checks what Shutdown saw.
TEST(ServeBrowser, StartupRunsBeforeTheFirstCallAndShutdownAfterServingStops) {
  const int port = testing::FreePort();
  std::atomic<bool> startupDone{false};
  std::atomic<bool> servedEarly{false};
  std::atomic<bool> shutdownRan{false};
  // Starts as true, so the check fails if the hook never ran.
  std::atomic<bool> servingAtShutdown{true};
  bool earlyReply = false;
  std::optional<RawConnection> early;

  Bindings bindings;
  bindings.Add("Probe", [&](const json&) -> Result<json> {
    if (!startupDone) servedEarly = true;
    return "ok";
  });
  Hooks hooks;
  hooks.Startup = [&](Host&) {
    // The port is bound: this request is accepted by the kernel and must wait for Startup.
    early.emplace(port);
    early->Send("POST /api/call HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nAuthorization: Bearer " +
                kToken + "\r\nContent-Type: application/json\r\nContent-Length: 18\r\n\r\n{\"method\":\"Probe\"}");
    // Nothing may arrive within these 300 ms; the request only waits in the kernel's queue.
    earlyReply = early->ReadUntil("HTTP/1.1", 300ms);
    // Must stay last: the main thread waits for this flag and then uses early and earlyReply,
    // which this thread has written without a lock.
    startupDone = true;
  };
  hooks.Shutdown = [&] {
    // The listening socket must already be closed when Shutdown runs, so a new connection has to
    // fail.
    servingAtShutdown = RawConnection(port).Connected();
    shutdownRan = true;
  };

  auto [ctx, cancel] = WithCancel(Context::Background());
  std::ostringstream announce;
  Result<void> result;
  std::thread serving([&] {
    result = detail::ServeBrowser("127.0.0.1:" + std::to_string(port), kToken, bindings, hooks, ctx, announce);
  });
  ASSERT_TRUE(eventually([&] { return startupDone.load(); }));
  ASSERT_TRUE(early->ReadUntil("{\"result\":\"ok\"}")) << early->Data();
  // The token is a secret for the rest of the program: no child inherits it, no tool sends it.
  EXPECT_TRUE(ContainsSecretValue(std::string("x-") + kToken + "-y"));
  EXPECT_TRUE(IsSecretEnv("ORVEX_BROWSER_TOKEN"));
  EXPECT_FALSE(earlyReply);
  EXPECT_FALSE(servedEarly);
  EXPECT_FALSE(shutdownRan);

  cancel();
  // result and announce belong to the serving thread until it has been joined, so they are read
  // only below.
  serving.join();
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_TRUE(shutdownRan);
  EXPECT_FALSE(servingAtShutdown);
  EXPECT_EQ(announce.str(), "orvex: serving http://127.0.0.1:" + std::to_string(port) + "/?token=" + kToken + "\n");
}

TEST(ServeBrowser, ABadAddressFailsWithoutStartingTheApplication) {
  bool started = false;
  Hooks hooks;
  hooks.Startup = [&](Host&) { started = true; };
  std::ostringstream announce;
  Bindings bindings;
  // The context is never cancelled, so the call returns only because the address is refused.
  auto result = detail::ServeBrowser("0.0.0.0:8080", "", bindings, hooks, Context::Background(), announce);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().Text().starts_with("browser address \"0.0.0.0:8080\"")) << result.error().Text();
  EXPECT_FALSE(started);
  EXPECT_EQ(announce.str(), "");
}

}  // namespace
}  // namespace orvex::shell
