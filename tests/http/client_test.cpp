/*
 * Exercises the HTTP client against loopback servers that run inside the test process. Each server
 * counts the requests that reach it, and the filter tests set those counts beside the client's
 * result, which tells a refusal made before sending from a request that went out and failed. A
 * filter under test is a recording callback placed in the request; the test then reads back which
 * addresses it was asked about and the ConnectRefused that came of it. Environment variables and
 * the locale belong to the whole process, so the helpers that change them put the old state back
 * when their scope ends.
 */
#include "http/client.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <clocale>
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace orvex::http {
namespace {

using namespace std::chrono_literals;

// A loopback server with a few fixed routes; it counts the requests that reach it.
class Server {
 public:
  explicit Server(std::string host = "127.0.0.1") : host_(std::move(host)) {
    // This runs ahead of routing, so a request for an unknown path is counted too; Unhandled lets
    // the matching route go on to answer.
    srv_.set_pre_routing_handler([this](const httplib::Request&, httplib::Response&) {
      ++hits_;
      return httplib::Server::HandlerResponse::Unhandled;
    });
    srv_.Get("/hello", [](const httplib::Request&, httplib::Response& res) { res.set_content("hello", "text/plain"); });
    srv_.Get("/redirect", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/hello"); });
    srv_.Get("/loop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop"); });
    // The target comes from the query because another server's port is known only at run time.
    srv_.Get("/hop", [](const httplib::Request& req, httplib::Response& res) {
      res.set_redirect(req.get_param_value("to"));
    });
    srv_.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_header("X-Method", req.method);
      res.set_content(req.body, "application/octet-stream");
    });
    srv_.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(1 << 20, 'b'), "application/octet-stream");
    });
    // Sends one byte, then holds the response open until the server is being destroyed or the
    // client has gone. Returning false breaks the response off instead of completing it.
    srv_.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [this](size_t, httplib::DataSink& sink) {
        sink.write("x", 1);
        while (!stop_ && sink.is_writable()) std::this_thread::sleep_for(5ms);
        return false;
      });
    });
    // The port is fixed here, before the thread starts, so URL() works as soon as the constructor
    // returns. A failed bind gives no positive port, and the wait below then ends at once.
    port_ = srv_.bind_to_any_port(host_);
    thread_ = std::thread([this] {
      srv_.listen_after_bind();
      // Lets the constructor's wait end even when listening fails straight away and is_running()
      // is not seen as true.
      listenReturned_ = true;
    });
    // A stop() that comes before the listening loop has started would be lost.
    while (port_ > 0 && !srv_.is_running() && !listenReturned_) std::this_thread::sleep_for(1ms);
  }
  ~Server() {
    // Raised before stop(): a /stall handler loops until it sees this flag or loses its client,
    // and the join below has to wait for handlers that are still running.
    stop_ = true;
    srv_.stop();
    thread_.join();
  }
  std::string URL(const std::string& path) const { return "http://" + host_ + ":" + std::to_string(port_) + path; }
  int Port() const { return port_; }
  int Hits() const { return hits_; }

 private:
  httplib::Server srv_;
  std::string host_;
  int port_ = 0;
  // Atomic because the handlers run on the server's threads while the test reads and sets these
  // from its own.
  std::atomic<int> hits_{0};
  std::atomic<bool> stop_{false};
  std::atomic<bool> listenReturned_{false};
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
  // Replacing a header moves it to the end: authorization, x-one, AUTHORIZATION leaves X-One first
  // and Authorization last.
  EXPECT_EQ(h.Items().back().first, "Authorization");
}

TEST(Client, FollowsRedirectsAndReportsTheFinalAnswer) {
  Server s;
  Client c;
  // The last field of Request limits the redirects followed: ten here, none for noFollow, which
  // therefore gets the 302 itself, and three for the loop.
  auto r = c.Do(Context::Background(), Request{"GET", s.URL("/redirect"), {}, "", 10});
  ASSERT_TRUE(r) << r.error().error.Text();
  EXPECT_EQ(r->head.status, 200);
  EXPECT_EQ(r->body, "hello");
  // The head carries the address that finally answered, not the one asked for.
  EXPECT_EQ(r->head.url, s.URL("/hello"));
  EXPECT_EQ(r->head.headers.Get("content-type"), "text/plain");

  auto noFollow = c.Do(Context::Background(), Request{"GET", s.URL("/redirect"), {}, "", 0});
  ASSERT_TRUE(noFollow);
  EXPECT_EQ(noFollow->head.status, 302);

  // Running past a limit above zero is an error, whereas a limit of zero hands back the redirect
  // as an ordinary answer.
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

  // The extra argument caps the body. /big sends 1 << 20 = 1048576 bytes, of which 1000 are kept;
  // the call still succeeds and only the truncated flag tells of the cut.
  auto capped = c.Do(Context::Background(), Request{"GET", s.URL("/big"), {}, "", 10}, 1000);
  ASSERT_TRUE(capped);
  EXPECT_TRUE(capped->truncated);
  EXPECT_EQ(capped->body.size(), 1000u);

  int bodyCalls = 0;
  // A head callback that returns false ends the transfer before the body callback has run, and
  // that counts as success, not as an error.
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
  // /stall delivers a single byte, enough to run the body callback once, and then falls silent.
  // The null head callback shows that a caller may leave it out.
  auto r = c.Stream(
      ctx, Request{"GET", s.URL("/stall"), {}, "", 10}, nullptr, [&, cc = cancel](std::string_view) {
        cc();  // cancelled from inside: the loop must notice without more data arriving
        return true;
      });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().stage, Stage::Body);
  EXPECT_TRUE(Is(r.error().error, ErrCanceled));

  // /hello would answer at once, so only the ended context can make this call fail, now in the
  // Request stage because no response was begun.
  auto again = c.Do(ctx, Request{"GET", s.URL("/hello"), {}, "", 10});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().stage, Stage::Request);
  EXPECT_TRUE(Is(again.error().error, ErrCanceled));
}

TEST(Client, OnlyHTTPSchemesAreSpoken) {
  Client c;
  // The file URL names something that exists on Unix systems, so a client that spoke the scheme
  // would succeed and fail the expectation.
  for (const char* url : {"file:///etc/passwd", "ftp://127.0.0.1/", "gopher://127.0.0.1/"}) {
    auto r = c.Do(Context::Background(), Request{"GET", url, {}, "", 10});
    EXPECT_FALSE(r) << url;
  }
}

// An environment variable set or removed for one test, restored afterwards.
class ScopedEnv {
 public:
  // A null value removes the variable. The old value is copied first, since the pointer from
  // getenv may not survive the change.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  // Empty when the variable was not set, which keeps "unset" apart from "set to an empty string"
  // on restoring.
  std::optional<std::string> old_;
};

// LC_CTYPE switched for one test, restored afterwards.
class ScopedLocale {
 public:
  // Passing nullptr only asks for the current locale. Its name is copied because a later setlocale
  // call may overwrite the returned string.
  explicit ScopedLocale(const char* name) : saved_(std::setlocale(LC_CTYPE, nullptr)) {
    ok_ = std::setlocale(LC_CTYPE, name) != nullptr;
  }
  ~ScopedLocale() { std::setlocale(LC_CTYPE, saved_.c_str()); }
  bool Ok() const { return ok_; }

 private:
  std::string saved_;
  bool ok_ = false;
};

// Records every address put to it and lets through only those whose scope is public or that are
// listed.
struct RecordingFilter {
  std::vector<std::string> allowed;
  std::shared_ptr<std::vector<std::string>> seen = std::make_shared<std::vector<std::string>>();

  ConnectFilter Get() const {
    // The callback has its own copy of allowed but shares seen, so entries made through the
    // client's copy show up in the test's filter object.
    return [allowed = allowed, seen = seen](const IPAddress& ip, uint16_t port) {
      seen->push_back(ip.Text() + " " + std::to_string(port));
      return IsPublic(ip) || std::find(allowed.begin(), allowed.end(), ip.Text()) != allowed.end();
    };
  }
};

TEST(ConnectFilter, SeesTheAddressBeforeConnectingAndARefusalSendsNothing) {
  Server s;
  Client c;
  std::string port = std::to_string(s.Port());

  RecordingFilter open{{"127.0.0.1"}};
  Request req{"GET", s.URL("/hello"), {}, "", 10};
  req.connectFilter = open.Get();
  auto ok = c.Do(Context::Background(), req);
  ASSERT_TRUE(ok) << ok.error().error.Text();
  EXPECT_EQ(ok->body, "hello");
  // Comparing the whole list also proves that the filter was asked exactly once.
  EXPECT_EQ(*open.seen, std::vector<std::string>{"127.0.0.1 " + port});
  EXPECT_EQ(s.Hits(), 1);

  // Nothing is listed here, and loopback is not public, so the request that just succeeded is now
  // refused.
  RecordingFilter closed;
  req.connectFilter = closed.Get();
  auto refused = c.Do(Context::Background(), req);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().stage, Stage::Request);
  const auto* why = As<ConnectRefused>(refused.error().error);
  ASSERT_NE(why, nullptr) << refused.error().error.Text();
  EXPECT_EQ(why->address, IPAddress::V4(127, 0, 0, 1));
  EXPECT_EQ(why->port, s.Port());
  EXPECT_EQ(refused.error().error.Text(),
            "Get \"" + s.URL("/hello") + "\": connection to 127.0.0.1 port " + port + " not allowed");
  // Still the one hit from the allowed request.
  EXPECT_EQ(s.Hits(), 1);
}

TEST(ConnectFilter, JudgesRedirectHopsAndFixedNameAnswers) {
  Server outside;
  Server inside("127.0.0.2");  // all of 127/8 reaches this machine
  std::string name = "inside.test:" + std::to_string(inside.Port());
  Client c(ClientOptions{{name + ":127.0.0.2"}});
  Request req{"GET", outside.URL("/hop?to=http://" + name + "/hello"), {}, "", 10};

  // Without a filter the hop reaches the second server: the refusal below is the filter's.
  auto unfiltered = c.Do(Context::Background(), req);
  ASSERT_TRUE(unfiltered) << unfiltered.error().error.Text();
  EXPECT_EQ(unfiltered->body, "hello");
  EXPECT_EQ(inside.Hits(), 1);

  // Lists the first server only, so the request gets through to the redirect and the refusal falls
  // on the second hop.
  RecordingFilter f{{"127.0.0.1"}};
  req.connectFilter = f.Get();
  auto refused = c.Do(Context::Background(), req);
  ASSERT_FALSE(refused);
  const auto* why = As<ConnectRefused>(refused.error().error);
  ASSERT_NE(why, nullptr) << refused.error().error.Text();
  EXPECT_EQ(why->address, IPAddress::V4(127, 0, 0, 2));
  EXPECT_EQ(inside.Hits(), 1);
  // One hit from each run: the filtered one was answered by the first server before its redirect
  // was refused.
  EXPECT_EQ(outside.Hits(), 2);
  EXPECT_EQ(f.seen->back(), "127.0.0.2 " + std::to_string(inside.Port()));
}

TEST(ConnectFilter, ProxiesFromTheEnvironmentAreNotUsed) {
  Server target;
  Server proxy;
  ScopedEnv http("http_proxy", proxy.URL("").c_str());
  ScopedEnv all("ALL_PROXY", nullptr);
  ScopedEnv no("no_proxy", nullptr);
  ScopedEnv noUpper("NO_PROXY", nullptr);
  Client c;
  Request req{"GET", target.URL("/hello"), {}, "", 10};

  // The environment is in effect: an unfiltered request goes to the proxy.
  auto proxied = c.Do(Context::Background(), req);
  ASSERT_TRUE(proxied) << proxied.error().error.Text();
  EXPECT_EQ(proxy.Hits(), 1);
  EXPECT_EQ(target.Hits(), 0);

  RecordingFilter f{{"127.0.0.1"}};
  // With a filter set, the same request bypasses the proxy. Through a proxy the client would
  // connect to the proxy's address, and the filter could not judge the target's.
  req.connectFilter = f.Get();
  auto direct = c.Do(Context::Background(), req);
  ASSERT_TRUE(direct) << direct.error().error.Text();
  EXPECT_EQ(direct->body, "hello");
  EXPECT_EQ(proxy.Hits(), 1);
  EXPECT_EQ(target.Hits(), 1);
}

// Under a UTF-8 locale the name lookup reads full-width digits and ideographic full stops as
// their ASCII forms; the filter sees the address that results.
TEST(ConnectFilter, InternationalSpellingsOfAnAddressAreJudgedByTheAddress) {
  if (!(curl_version_info(CURLVERSION_NOW)->features & CURL_VERSION_IDN)) GTEST_SKIP() << "curl without IDN";
  ScopedLocale utf8("C.UTF-8");
  if (!utf8.Ok()) GTEST_SKIP() << "no C.UTF-8 locale";
  Server s;
  Client c;
  std::string port = std::to_string(s.Port());
  for (std::string host : {"\uFF11\uFF12\uFF17.\uFF10.\uFF10.\uFF11", "127\u30020\u30020\u30021"}) {
    RecordingFilter f;
    Request req{"GET", "http://" + host + ":" + port + "/hello", {}, "", 10};
    req.connectFilter = f.Get();
    auto r = c.Do(Context::Background(), req);
    ASSERT_FALSE(r) << host;
    const auto* why = As<ConnectRefused>(r.error().error);
    ASSERT_NE(why, nullptr) << host << ": " << r.error().error.Text();
    EXPECT_EQ(why->address, IPAddress::V4(127, 0, 0, 1)) << host;
  }
  EXPECT_EQ(s.Hits(), 0);
}

}  // namespace
}  // namespace orvex::http
