#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "helpers.h"

namespace orvex::mcp {
namespace {

using namespace std::chrono_literals;

constexpr const char* kSecret = "Bearer top-secret-123";

struct Seen {
  std::string httpMethod;
  std::string body;
  std::map<std::string, std::string> headers;
};

// A streamable HTTP endpoint with scripted answers: JSON for initialize and calls, an event
// stream with a notification and a ping ahead of the tools/list answer. It keeps its sessions
// as a server does and can lose them on demand, as a restarted server does.
struct EndpointOptions {
  bool withSessions = true;  // false: a server that gives no session id
};

class Endpoint {
 public:
  explicit Endpoint(EndpointOptions opts = {}) : opts_(opts) { start(); }
  // Every session is forgotten, as by a restart.
  void Forget() {
    std::lock_guard lk(mu_);
    sessions_.clear();
  }
  // Each session is forgotten once its notifications/initialized arrives.
  void ForgetEachNewSession(bool on) {
    std::lock_guard lk(mu_);
    forgetNew_ = on;
  }
  // initialize is answered 503.
  void RefuseInitialize(bool on) {
    std::lock_guard lk(mu_);
    refuseInit_ = on;
  }
  // The next n answers 404 wait until all n requests have arrived, so the calls learn of the
  // lost session together.
  void HoldNotFound(int n) {
    std::lock_guard lk(mu_);
    holdNotFound_ = n;
  }
  int Initializes() {
    std::lock_guard lk(mu_);
    int n = 0;
    for (const auto& s : seen_) n += s.body.find(R"("method":"initialize")") != std::string::npos;
    return n;
  }
  ~Endpoint() {
    stopping_ = true;
    server_.stop();
    thread_.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/mcp"; }
  std::vector<Seen> Requests() {
    std::lock_guard lk(mu_);
    return seen_;
  }
  bool WaitFor(const std::function<bool(const Seen&)>& pred, std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] {
      for (const auto& s : seen_) {
        if (pred(s)) return true;
      }
      return false;
    });
  }

 private:
  void start() {
    server_.set_keep_alive_max_count(1);
    server_.Post("/mcp", [this](const httplib::Request& req, httplib::Response& res) { post(req, res); });
    server_.Delete("/mcp", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.status = 200;
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // A stop() that comes before the listening loop has started would be lost.
    for (int i = 0; i < 5000 && port_ > 0 && !server_.is_running(); ++i) std::this_thread::sleep_for(1ms);
  }

  void record(const httplib::Request& req) {
    Seen s{req.method, req.body, {}};
    for (const auto& [k, v] : req.headers) s.headers[k] = v;
    {
      std::lock_guard lk(mu_);
      seen_.push_back(std::move(s));
    }
    cv_.notify_all();
  }

  // False (with the 404 set) for a session id this server does not know.
  bool knownSession(const httplib::Request& req, const json& msg, httplib::Response& res) {
    std::string sid = req.get_header_value("Mcp-Session-Id");
    if (msg.value("method", "") == "initialize" || sid.empty()) return true;
    std::unique_lock lk(mu_);
    if (sessions_.count(sid)) {
      if (forgetNew_ && msg.value("method", "") == "notifications/initialized") sessions_.erase(sid);
      return true;
    }
    if (holdNotFound_ > 0) {
      --holdNotFound_;
      cv_.notify_all();
      cv_.wait_for(lk, 5s, [&] { return holdNotFound_ == 0; });
    }
    res.status = 404;
    res.set_content(R"({"jsonrpc":"2.0","error":{"code":-32001,"message":"Session not found"},"id":null})",
                    "application/json");
    return false;
  }

  void post(const httplib::Request& req, httplib::Response& res) {
    record(req);
    json msg = json::parse(req.body, nullptr, false);
    if (msg.is_object() && !knownSession(req, msg, res)) return;
    if (!msg.is_object() || !msg.contains("method") || !msg.contains("id")) {
      res.status = 202;
      return;
    }
    json id = msg["id"];
    std::string method = msg["method"];
    std::string tool = msg.contains("params") && msg["params"].is_object() ? msg["params"].value("name", "") : "";
    auto answer = [&](json result) { return json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}}.dump(); };
    if (method == "initialize") {
      std::unique_lock lk(mu_);
      if (refuseInit_) {
        res.status = 503;
        res.set_content("restarting", "text/plain");
        return;
      }
      if (opts_.withSessions) {
        std::string sid = "sid-" + std::to_string(++sessionCount_);
        sessions_.insert(sid);
        res.set_header("Mcp-Session-Id", sid);
      }
      lk.unlock();
      res.set_content(answer({{"protocolVersion", "2025-06-18"}, {"capabilities", json::object()}}), "application/json");
    } else if (tool == "missing") {
      res.status = 404;
    } else if (method == "tools/list") {
      std::string stream = "event: message\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/message\",\"params\":{}}\n\n"
                           "data: {\"jsonrpc\":\"2.0\",\"id\":\"p1\",\"method\":\"ping\"}\n\n"
                           "event: other\ndata: ignored\n\n"
                           "data: " + answer({{"tools", json::array({{{"name", "echo"}}})}}) + "\n\n";
      res.set_content(stream, "text/event-stream");
    } else if (tool == "hang") {
      res.set_chunked_content_provider("text/event-stream", [this](size_t, httplib::DataSink& sink) {
        while (sink.is_writable() && !stopping_) std::this_thread::sleep_for(5ms);
        return false;
      });
    } else if (tool == "deny") {
      res.status = 401;
      res.set_content(std::string("bad token ") + kSecret, "text/plain");
    } else {
      res.set_content(answer({{"content", json::array({{{"type", "text"}, {"text", "pong"}}})}}), "application/json");
    }
  }

  const EndpointOptions opts_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Seen> seen_;
  std::set<std::string> sessions_;
  int sessionCount_ = 0;
  bool forgetNew_ = false;
  bool refuseInit_ = false;
  int holdNotFound_ = 0;
};

Result<std::shared_ptr<Session>> connect(Endpoint& ep) {
  auto t = NewHTTPTransport(HTTPOptions{"web", ep.URL(), {{"authorization", kSecret}, {"x-custom", "1"}}});
  if (!t) return Fail(t.error());
  return Session::Connect(Context::Background(), std::move(*t));
}

TEST(HTTPSession, HeadersSessionEventStreamsAndDelete) {
  Endpoint ep;
  auto s = connect(ep);
  ASSERT_TRUE(s) << s.error().Text();
  auto tools = (*s)->ListTools(Context::Background());
  ASSERT_TRUE(tools) << tools.error().Text();
  ASSERT_EQ(tools->size(), 1u);
  EXPECT_EQ((*tools)[0].Name, "echo");
  auto r = (*s)->CallTool(Context::Background(), "echo", json::object());
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Content.at(0).Text, "pong");
  // The ping that came inside the event stream is answered with an empty result.
  EXPECT_TRUE(ep.WaitFor([](const Seen& s) { return s.body.find(R"("id":"p1")") != std::string::npos &&
                                                    s.body.find(R"("result":{})") != std::string::npos; },
                         2s));
  (*s)->Close();

  auto seen = ep.Requests();
  ASSERT_GE(seen.size(), 5u);
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].headers["Authorization"], kSecret);
    EXPECT_EQ(seen[i].headers["X-Custom"], "1");
    if (i == 0) {
      EXPECT_EQ(seen[i].headers.count("Mcp-Session-Id"), 0u);
      continue;
    }
    EXPECT_EQ(seen[i].headers["Mcp-Session-Id"], "sid-1") << seen[i].body;
    EXPECT_EQ(seen[i].headers["Mcp-Protocol-Version"], "2025-06-18");
  }
  EXPECT_NE(seen[1].body.find("notifications/initialized"), std::string::npos);
  EXPECT_EQ(seen.back().httpMethod, "DELETE");
}

TEST(HTTPSession, CancelAndErrorsWithoutSecrets) {
  Endpoint ep;
  auto s = connect(ep);
  ASSERT_TRUE(s) << s.error().Text();

  auto denied = (*s)->CallTool(Context::Background(), "deny", json::object());
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().Text(), "http status 401: bad token [redacted]");

  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelled once the server holds the call.
  std::jthread canceller([&ep, c = cancel] {
    EXPECT_TRUE(ep.WaitFor([](const Seen& s) { return s.body.find(R"("name":"hang")") != std::string::npos; }, 30s));
    c();
  });
  auto r = (*s)->CallTool(ctx, "hang", json::object());
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrCanceled)) << r.error().Text();
  EXPECT_TRUE(ep.WaitFor([](const Seen& s) { return s.body.find("notifications/cancelled") != std::string::npos; }, 2s));
}

bool isCall(const Seen& s) { return s.body.find(R"("method":"tools/call")") != std::string::npos; }

// A server that restarted answers 404 to the old session id: the call starts a new session
// (initialize without an id, then notifications/initialized under the new id) and is sent once
// more, under the new id.
TEST(HTTPSession, LostSessionIsStartedAgainOnce) {
  Endpoint ep;
  auto s = connect(ep);
  ASSERT_TRUE(s) << s.error().Text();
  ASSERT_TRUE((*s)->CallTool(Context::Background(), "echo", json::object()));
  ep.Forget();
  size_t before = ep.Requests().size();

  auto r = (*s)->CallTool(Context::Background(), "echo", json::object());
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Content.at(0).Text, "pong");

  auto seen = ep.Requests();
  ASSERT_EQ(seen.size(), before + 4);
  EXPECT_TRUE(isCall(seen[before]));
  EXPECT_EQ(seen[before].headers["Mcp-Session-Id"], "sid-1");
  EXPECT_NE(seen[before + 1].body.find(R"("method":"initialize")"), std::string::npos);
  EXPECT_EQ(seen[before + 1].headers.count("Mcp-Session-Id"), 0u);
  EXPECT_EQ(seen[before + 1].headers["Authorization"], kSecret);
  EXPECT_NE(seen[before + 2].body.find("notifications/initialized"), std::string::npos);
  EXPECT_EQ(seen[before + 2].headers["Mcp-Session-Id"], "sid-2");
  EXPECT_TRUE(isCall(seen[before + 3]));
  EXPECT_EQ(seen[before + 3].headers["Mcp-Session-Id"], "sid-2");
  EXPECT_EQ(seen[before + 3].body, seen[before].body);

  // The new session is the session from now on, and it is the one deleted on close.
  ASSERT_TRUE((*s)->ListTools(Context::Background()));
  (*s)->Close();
  seen = ep.Requests();
  EXPECT_EQ(seen.back().httpMethod, "DELETE");
  EXPECT_EQ(seen.back().headers["Mcp-Session-Id"], "sid-2");
  EXPECT_EQ(ep.Initializes(), 2);
}

TEST(HTTPSession, SecondNotFoundFailsTheCall) {
  Endpoint ep;
  auto s = connect(ep);
  ASSERT_TRUE(s) << s.error().Text();
  ep.Forget();
  ep.ForgetEachNewSession(true);
  auto r = (*s)->CallTool(Context::Background(), "echo", json::object());
  ASSERT_FALSE(r);
  EXPECT_TRUE(As<SessionExpired>(r.error())) << r.error().Text();
  EXPECT_NE(r.error().Text().find("session expired (http status 404"), std::string::npos) << r.error().Text();
  EXPECT_EQ(ep.Initializes(), 2);

  // The session is not given up for good: once the server keeps sessions again, calls work.
  ep.ForgetEachNewSession(false);
  auto again = (*s)->CallTool(Context::Background(), "echo", json::object());
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(ep.Initializes(), 3);
}

TEST(HTTPSession, FailedNewSessionIsReportedAndTriedAgainLater) {
  Endpoint ep;
  auto s = connect(ep);
  ASSERT_TRUE(s) << s.error().Text();
  ep.Forget();
  ep.RefuseInitialize(true);
  auto r = (*s)->CallTool(Context::Background(), "echo", json::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "new session: http status 503: restarting");

  ep.RefuseInitialize(false);
  auto again = (*s)->CallTool(Context::Background(), "echo", json::object());
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(ep.Initializes(), 3);
}

// Calls that learn together that the session is gone share one new handshake.
TEST(HTTPSession, ConcurrentCallsStartOneNewSession) {
  constexpr int kCalls = 4;
  Endpoint ep;
  auto s = connect(ep);
  ASSERT_TRUE(s) << s.error().Text();
  ep.Forget();
  ep.HoldNotFound(kCalls);
  std::vector<Result<CallToolResult>> results(kCalls, Fail(Error::New("not run")));
  {
    std::vector<std::jthread> calls;
    for (int i = 0; i < kCalls; ++i) {
      calls.emplace_back([&, i] { results[i] = (*s)->CallTool(Context::Background(), "echo", {{"i", i}}); });
    }
  }
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->Content.at(0).Text, "pong");
  }
  EXPECT_EQ(ep.Initializes(), 2);
  int retried = 0;
  for (auto& seen : ep.Requests()) retried += isCall(seen) && seen.headers["Mcp-Session-Id"] == "sid-2";
  EXPECT_EQ(retried, kCalls);
}

// A 404 to a request without a session id (a wrong address, a server without sessions) is an
// error like any other status: no new handshake.
TEST(HTTPSession, NotFoundWithoutSessionIsAnError) {
  Endpoint wrong;
  auto t = NewHTTPTransport(HTTPOptions{"web", wrong.URL() + "/nowhere", {}});
  ASSERT_TRUE(t);
  auto s = Session::Connect(Context::Background(), std::move(*t));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "http status 404");
  EXPECT_FALSE(As<SessionExpired>(s.error()));

  Endpoint stateless({.withSessions = false});
  auto s2 = connect(stateless);
  ASSERT_TRUE(s2) << s2.error().Text();
  auto r = (*s2)->CallTool(Context::Background(), "missing", json::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "http status 404");
  EXPECT_EQ(stateless.Initializes(), 1);
}

}  // namespace
}  // namespace orvex::mcp
