#include "agent/tool/fetch/fetch.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <thread>

#include "core/json.h"
#include "core/text.h"

namespace orvex::tool {

void PrintTo(const Result& r, std::ostream* os) { *os << (r.IsError ? "error: " : "ok: ") << r.Content; }

namespace {

using namespace std::chrono_literals;

class Server {
 public:
  Server() {
    srv_.Get("/page", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("<html><head><title>t</title></head><body><h1>Hi</h1><p>a <b>b</b></p></body></html>",
                      "text/html; charset=utf-8");
    });
    srv_.Get("/headers", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.get_header_value("User-Agent") + "\n" + req.get_header_value("Accept"), "text/plain");
    });
    srv_.Get("/untyped", [](const httplib::Request&, httplib::Response& res) { res.body = "<p>raw</p>"; });
    srv_.Get("/json", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"a":1})", "application/vnd.api+json");
    });
    srv_.Get("/image", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string("\x89PNG\r\n", 6), "image/png");
    });
    srv_.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("nope", "text/plain");
    });
    srv_.Get("/redirect", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/r2", 301); });
    srv_.Get("/r2", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("page"); });
    srv_.Get("/loop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop"); });
    srv_.Get("/to-metadata", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("http://169.254.169.254/latest/meta-data/");
    });
    srv_.Get("/to-private", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("http://192.168.0.1:8080/admin");
    });
    srv_.Get("/to-ftp", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("ftp://example.com/x"); });
    srv_.Get("/big-html", [](const httplib::Request&, httplib::Response& res) {
      std::string html = "<html><body>";
      while (html.size() < (3u << 20)) html += "<p>paragraph of words</p>";
      res.set_content(html, "text/html");
    });
    srv_.Get("/endless", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [this](size_t, httplib::DataSink& sink) {
        std::string chunk(64 << 10, 'x');
        while (!stop_ && sent_ < (200u << 20)) {
          if (!sink.write(chunk.data(), chunk.size())) return false;
          sent_ += chunk.size();
        }
        sink.done();
        return true;
      });
    });
    srv_.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
      // A text type that the server does not compress, so the first piece leaves at once.
      res.set_chunked_content_provider("text/event-stream", [this](size_t, httplib::DataSink& sink) {
        sink.write("partial", 7);
        while (!stop_ && sink.is_writable()) std::this_thread::sleep_for(5ms);
        return false;
      });
    });
    srv_.Get("/slow-head", [this](const httplib::Request&, httplib::Response& res) {
      for (int i = 0; i < 400 && !stop_; ++i) std::this_thread::sleep_for(5ms);
      res.set_content("late", "text/plain");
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
  size_t Sent() const { return sent_; }

 private:
  httplib::Server srv_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> sent_{0};
  std::thread thread_;
};

FetchTool loopbackTool() {
  FetchOptions o = FetchOptions::Defaults();
  o.allowLoopback = true;
  return FetchTool(o);
}

std::string args(const std::string& url, int timeout = 0) {
  json j = {{"url", url}};
  if (timeout) j["timeout_seconds"] = timeout;
  return DumpJSON(j);
}

Result run(FetchTool& t, const std::string& arguments, const Context& ctx = Context::Background()) {
  auto r = t.Execute(ctx, arguments);
  EXPECT_TRUE(r);
  return r ? *r : Result{};
}

TEST(Fetch, RefusesBadArgumentsAndPrivateTargetsBeforeAnyRequest) {
  FetchTool t;
  struct Case {
    std::string arguments;
    std::string want;
  };
  const std::string priv = "fetching from localhost or private IPs is not allowed";
  const std::string scheme = "only http and https URLs are supported";
  const Case cases[] = {
      {"not json", "invalid parameters: "},
      {R"({"url": 5})", "invalid parameters: "},
      {R"({"url": "http://x.org", "timeout_seconds": "5"})", "invalid parameters: "},
      {"{}", "url is required"},
      {args("ftp://example.com/file"), scheme},
      {args("example.com/page"), scheme},
      {args("javascript:alert(1)"), scheme},
      {args("http://exa mple.com/"), "invalid url: "},
      {args("http://localhost/"), priv},
      {args("http://LOCALHOST:8080/x"), priv},
      {args("http://app.localhost/"), priv},
      {args("http://127.0.0.1/"), priv},
      {args("http://127.9.9.9:3000/"), priv},
      {args("http://10.1.2.3/"), priv},
      {args("http://172.16.0.1/"), priv},
      {args("http://172.31.255.255/"), priv},
      {args("http://192.168.1.1/"), priv},
      {args("http://169.254.169.254/latest/meta-data/"), priv},
      {args("http://0.0.0.0:8080/"), priv},
      {args("http://[::1]:8080/"), priv},
      {args("http://[::]/"), priv},
      {args("http://[fd12::1]/"), priv},
      {args("http://[fe80::1]/"), priv},
      {args("http://[::ffff:127.0.0.1]/"), priv},
      {args("http://[::ffff:10.0.0.1]/"), priv},
      // Numeric forms that the connection would read as 127.0.0.1.
      {args("http://2130706433/"), priv},
      {args("http://0x7f.1/"), priv},
      {args("http://127.1/"), priv},
  };
  for (const Case& c : cases) {
    Result r = run(t, c.arguments);
    EXPECT_TRUE(r.IsError) << c.arguments;
    EXPECT_TRUE(StartsWith(r.Content, c.want)) << c.arguments << " -> " << r.Content;
  }
}

TEST(Fetch, PrivateHostTest) {
  for (const char* h : {"localhost", "127.0.0.1", "10.0.0.1", "[::1]", "::1", "fc00::1", "169.254.1.1", "0.0.0.0"}) {
    EXPECT_TRUE(IsPrivateHost(h)) << h;
  }
  for (const char* h : {"example.com", "8.8.8.8", "172.32.0.1", "172.15.0.1", "192.169.0.1", "2001:db8::1",
                        "localhostx", "10.example.com"}) {
    EXPECT_FALSE(IsPrivateHost(h)) << h;
  }
}

TEST(Fetch, LoopbackOptionStillRefusesPrivateNetworks) {
  FetchTool t = loopbackTool();
  Result r = run(t, args("http://10.0.0.1/"));
  EXPECT_EQ(r, ErrorResult("fetching from localhost or private IPs is not allowed"));
}

TEST(Fetch, RewritesGitHubAndGistPages) {
  FetchOptions o = FetchOptions::Defaults();
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"https://github.com/owner/repo/blob/main/src/a.go?plain=1#L10",
       "https://raw.githubusercontent.com/owner/repo/main/src/a.go"},
      {"https://GitHub.com/o/r/blob/v1.2/docs/x/y.md/", "https://raw.githubusercontent.com/o/r/v1.2/docs/x/y.md"},
      {"https://github.com/owner/repo", "https://github.com/owner/repo"},
      {"https://github.com/owner/repo/tree/main/src", "https://github.com/owner/repo/tree/main/src"},
      {"https://github.com/owner/repo/blob/main", "https://github.com/owner/repo/blob/main"},
      {"https://gist.github.com/user/0123abcd", "https://gist.githubusercontent.com/user/0123abcd/raw"},
      {"https://gist.github.com/user/0123abcd?x=1", "https://gist.githubusercontent.com/user/0123abcd/raw"},
      {"https://example.com/a/b?q=1#f", "https://example.com/a/b?q=1#f"},
  };
  for (const Case& c : cases) {
    auto got = RewriteURL(c.in, o);
    ASSERT_TRUE(got) << c.in;
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST(Fetch, DescriptionParametersAndLabel) {
  FetchTool t;
  EXPECT_EQ(t.Name(), "fetch");
  EXPECT_TRUE(t.IsReadOnly());
  EXPECT_FALSE(t.RequiresConfirm());
  auto schema = ParseOrderedJSON(t.Parameters());
  ASSERT_TRUE(schema);
  EXPECT_EQ((*schema)["properties"].begin().key(), "url");
  EXPECT_EQ((*schema)["required"], ordered_json::array({"url"}));
  EXPECT_TRUE(t.Description().ends_with("always fetch the actual pages.\n"));

  EXPECT_EQ(t.FormatCall(args("https://x.org/")), "fetch https://x.org/");
  std::string longURL = "https://x.org/" + std::string(100, 'a');
  EXPECT_EQ(t.FormatCall(args(longURL)), "fetch " + longURL.substr(0, 77) + "...");
  EXPECT_EQ(t.FormatCall("{}"), "fetch");
  EXPECT_EQ(t.FormatCall("{broken"), "fetch");
}

TEST(Fetch, ContentTypes) {
  Server s;
  FetchTool t = loopbackTool();
  EXPECT_EQ(run(t, args(s.URL("/page"))), (Result{"# Hi\n\na **b**", false}));
  EXPECT_EQ(run(t, args(s.URL("/untyped"))), (Result{"<p>raw</p>", false}));
  EXPECT_EQ(run(t, args(s.URL("/json"))), (Result{R"({"a":1})", false}));
  EXPECT_EQ(run(t, args(s.URL("/image"))), ErrorResult("binary content not supported (Content-Type: image/png)"));
  EXPECT_EQ(run(t, args(s.URL("/missing"))), ErrorResult("HTTP 404 404 Not Found"));
  EXPECT_EQ(run(t, args(s.URL("/headers"))),
            (Result{std::string("Orvex/1.0 (AI agent; +") + ORVEX_PROJECT_URL_FOR_TESTS +
                        ")\ntext/html, text/plain, text/markdown, application/json, */*",
                    false}));
}

TEST(Fetch, RedirectsAreFollowedAndEveryHopChecked) {
  Server s;
  FetchTool t = loopbackTool();
  EXPECT_EQ(run(t, args(s.URL("/redirect"))), (Result{"# Hi\n\na **b**", false}));
  EXPECT_EQ(run(t, args(s.URL("/to-metadata"))),
            ErrorResult("fetching from localhost or private IPs is not allowed"));
  EXPECT_EQ(run(t, args(s.URL("/to-private"))), ErrorResult("fetching from localhost or private IPs is not allowed"));
  EXPECT_EQ(run(t, args(s.URL("/to-ftp"))), ErrorResult("only http and https URLs are supported"));
  Result loop = run(t, args(s.URL("/loop")));
  EXPECT_TRUE(loop.IsError);
  EXPECT_TRUE(loop.Content.ends_with("stopped after 10 redirects")) << loop.Content;
}

TEST(Fetch, LargeBodiesAreCapped) {
  Server s;
  FetchTool t = loopbackTool();
  Result html = run(t, args(s.URL("/big-html")));
  EXPECT_FALSE(html.IsError);
  EXPECT_EQ(html.Content.size(), (256u << 10) + std::string("\n\n[content truncated]").size());
  EXPECT_TRUE(StartsWith(html.Content, "paragraph of words\n\nparagraph of words"));
  EXPECT_TRUE(html.Content.ends_with("\n\n[content truncated]"));

  // Reading stops at 1 MiB: the server gets to write little beyond it (socket buffers), not
  // the 200 MiB it offers.
  Result text = run(t, args(s.URL("/endless")));
  EXPECT_FALSE(text.IsError);
  EXPECT_EQ(text.Content.size(), (256u << 10) + std::string("\n\n[content truncated]").size());
  EXPECT_LT(s.Sent(), 32u << 20);
}

TEST(Fetch, TimeOutsAndCancellation) {
  Server s;
  FetchTool t = loopbackTool();
  Result head = run(t, args(s.URL("/slow-head"), 1));
  EXPECT_EQ(head, ErrorResult("fetch error: context deadline exceeded"));
  Result body = run(t, args(s.URL("/stall"), 1));
  EXPECT_EQ(body, ErrorResult("read error: context deadline exceeded")) << body.Content;

  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller([&, c = cancel] {
    std::this_thread::sleep_for(200ms);
    c();
  });
  auto start = Clock::now();
  Result r = run(t, args(s.URL("/stall")), ctx);
  auto took = Clock::now() - start - 200ms;
  canceller.join();
  EXPECT_EQ(r, ErrorResult("read error: context canceled"));
  EXPECT_LT(took, 1s);  // promptly; the client itself ends a transfer within about a millisecond
}

}  // namespace
}  // namespace orvex::tool
