#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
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
// stream with a notification and a ping ahead of the tools/list answer.
class Endpoint {
 public:
  Endpoint() {
    server_.set_keep_alive_max_count(1);
    server_.Post("/mcp", [this](const httplib::Request& req, httplib::Response& res) { post(req, res); });
    server_.Delete("/mcp", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.status = 200;
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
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
  void record(const httplib::Request& req) {
    Seen s{req.method, req.body, {}};
    for (const auto& [k, v] : req.headers) s.headers[k] = v;
    {
      std::lock_guard lk(mu_);
      seen_.push_back(std::move(s));
    }
    cv_.notify_all();
  }

  void post(const httplib::Request& req, httplib::Response& res) {
    record(req);
    json msg = json::parse(req.body, nullptr, false);
    if (!msg.is_object() || !msg.contains("method") || !msg.contains("id")) {
      res.status = 202;
      return;
    }
    json id = msg["id"];
    std::string method = msg["method"];
    auto answer = [&](json result) { return json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}}.dump(); };
    if (method == "initialize") {
      res.set_header("Mcp-Session-Id", "sid-1");
      res.set_content(answer({{"protocolVersion", "2025-06-18"}, {"capabilities", json::object()}}), "application/json");
    } else if (method == "tools/list") {
      std::string stream = "event: message\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/message\",\"params\":{}}\n\n"
                           "data: {\"jsonrpc\":\"2.0\",\"id\":\"p1\",\"method\":\"ping\"}\n\n"
                           "event: other\ndata: ignored\n\n"
                           "data: " + answer({{"tools", json::array({{{"name", "echo"}}})}}) + "\n\n";
      res.set_content(stream, "text/event-stream");
    } else if (msg["params"].value("name", "") == "hang") {
      res.set_chunked_content_provider("text/event-stream", [this](size_t, httplib::DataSink& sink) {
        while (sink.is_writable() && !stopping_) std::this_thread::sleep_for(5ms);
        return false;
      });
    } else if (msg["params"].value("name", "") == "deny") {
      res.status = 401;
      res.set_content(std::string("bad token ") + kSecret, "text/plain");
    } else {
      res.set_content(answer({{"content", json::array({{{"type", "text"}, {"text", "pong"}}})}}), "application/json");
    }
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Seen> seen_;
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
  Clock::time_point cancelledAt;
  std::jthread canceller([c = cancel, &cancelledAt] {
    std::this_thread::sleep_for(100ms);
    cancelledAt = Clock::now();
    c();
  });
  auto r = (*s)->CallTool(ctx, "hang", json::object());
  auto returned = Clock::now();
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrCanceled)) << r.error().Text();
  EXPECT_LT(returned - cancelledAt, 100ms);
  EXPECT_TRUE(ep.WaitFor([](const Seen& s) { return s.body.find("notifications/cancelled") != std::string::npos; }, 2s));
}

}  // namespace
}  // namespace orvex::mcp
