#include "http/client.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <thread>

namespace orvex::http {
namespace {

using namespace std::chrono_literals;

// A loopback server with a few fixed routes.
class Server {
 public:
  Server() {
    srv_.Get("/hello", [](const httplib::Request&, httplib::Response& res) { res.set_content("hello", "text/plain"); });
    srv_.Get("/redirect", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/hello"); });
    srv_.Get("/loop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop"); });
    srv_.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_header("X-Method", req.method);
      res.set_content(req.body, "application/octet-stream");
    });
    srv_.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(1 << 20, 'b'), "application/octet-stream");
    });
    srv_.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [this](size_t, httplib::DataSink& sink) {
        sink.write("x", 1);
        while (!stop_ && sink.is_writable()) std::this_thread::sleep_for(5ms);
        return false;
      });
    });
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
  }
  ~Server() {
    stop_ = true;
    srv_.stop();
    thread_.join();
  }
  std::string URL(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  httplib::Server srv_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(Headers, CanonicalNamesAndReplacement) {
  EXPECT_EQ(CanonicalHeaderKey("content-type"), "Content-Type");
  EXPECT_EQ(CanonicalHeaderKey("X-API-KEY"), "X-Api-Key");
  Headers h;
  h.Set("authorization", "a");
  h.Add("x-one", "1");
  h.Set("AUTHORIZATION", "b");
  EXPECT_EQ(h.Items().size(), 2u);
  EXPECT_EQ(h.Get("Authorization"), "b");
  EXPECT_EQ(h.Items().back().first, "Authorization");
}

TEST(Client, FollowsRedirectsAndReportsTheFinalAnswer) {
  Server s;
  Client c;
  auto r = c.Do(Context::Background(), Request{"GET", s.URL("/redirect"), {}, "", 10});
  ASSERT_TRUE(r) << r.error().error.Text();
  EXPECT_EQ(r->head.status, 200);
  EXPECT_EQ(r->body, "hello");
  EXPECT_EQ(r->head.url, s.URL("/hello"));
  EXPECT_EQ(r->head.headers.Get("content-type"), "text/plain");

  auto noFollow = c.Do(Context::Background(), Request{"GET", s.URL("/redirect"), {}, "", 0});
  ASSERT_TRUE(noFollow);
  EXPECT_EQ(noFollow->head.status, 302);

  auto loop = c.Do(Context::Background(), Request{"GET", s.URL("/loop"), {}, "", 3});
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().stage, Stage::Request);
}

TEST(Client, PostsTheBodyAndCapsWhatItReads) {
  Server s;
  Client c;
  std::string payload((1 << 20) + 4096, 'p');  // over 1 MiB, that curl would otherwise ask "Expect: 100-continue"
  Request post{"POST", s.URL("/echo"), {}, payload, 10};
  post.headers.Set("Content-Type", "application/octet-stream");
  auto echo = c.Do(Context::Background(), post);
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->head.status, 200);
  EXPECT_EQ(echo->head.headers.Get("X-Method"), "POST");
  EXPECT_EQ(echo->body.size(), payload.size());

  auto capped = c.Do(Context::Background(), Request{"GET", s.URL("/big"), {}, "", 10}, 1000);
  ASSERT_TRUE(capped);
  EXPECT_TRUE(capped->truncated);
  EXPECT_EQ(capped->body.size(), 1000u);

  int bodyCalls = 0;
  auto headOnly = c.Stream(
      Context::Background(), Request{"GET", s.URL("/big"), {}, "", 10}, [](const ResponseHead&) { return false; },
      [&](std::string_view) {
        ++bodyCalls;
        return true;
      });
  EXPECT_TRUE(headOnly);
  EXPECT_EQ(bodyCalls, 0);
}

TEST(Client, ContextEndsStalledBodyAndRefusesEndedContext) {
  Server s;
  Client c;
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto r = c.Stream(
      ctx, Request{"GET", s.URL("/stall"), {}, "", 10}, nullptr, [&, cc = cancel](std::string_view) {
        cc();  // cancelled from inside: the loop must notice without more data arriving
        return true;
      });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().stage, Stage::Body);
  EXPECT_TRUE(Is(r.error().error, ErrCanceled));

  auto again = c.Do(ctx, Request{"GET", s.URL("/hello"), {}, "", 10});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().stage, Stage::Request);
  EXPECT_TRUE(Is(again.error().error, ErrCanceled));
}

TEST(Client, OnlyHTTPSchemesAreSpoken) {
  Client c;
  for (const char* url : {"file:///etc/passwd", "ftp://127.0.0.1/", "gopher://127.0.0.1/"}) {
    auto r = c.Do(Context::Background(), Request{"GET", url, {}, "", 10});
    EXPECT_FALSE(r) << url;
  }
}

}  // namespace
}  // namespace orvex::http
