/*
 * Runs the fetch tool against HTTP servers started inside the test process on loopback addresses,
 * and checks its URL helpers and labels directly. A request test builds JSON arguments, passes
 * them to the tool's Execute and compares the resulting text and error flag. The server's handlers
 * run on other threads and share counters with the test thread, so a test can also check what
 * reached the server or wait until a response has got to a certain point. A default tool refuses
 * loopback, so tests that expect an answer use options that let it through, while several refusal
 * tests rely on the hit count staying at zero.
 */
#include "agent/tool/fetch/fetch.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <clocale>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/json.h"
#include "core/text.h"

namespace orvex::tool::fetch {

// GoogleTest finds this through argument-dependent lookup, which does not look into an unnamed
// namespace, so it stands outside the one below. A failed comparison then prints the flag and the
// text instead of raw bytes.
void PrintTo(const Output& r, std::ostream* os) { *os << (r.IsError ? "error: " : "ok: ") << r.Content; }

namespace {

using namespace std::chrono_literals;

// Whether everything the server end of the loopback connection between the two ports has sent
// was acknowledged and read by the client end: its send queue and the client's receive queue in
// /proc/net/tcp are empty.
bool readByClient(int serverPort, int clientPort) {
  // This table lists IPv4 sockets of the process's own network namespace. Client and server both
  // live in this process, so each end of the connection has its own row, with local and remote
  // swapped.
  std::ifstream table("/proc/self/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  // Both start as false, so a connection whose rows are absent counts as not yet read.
  bool acknowledged = false, read = false;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;  // queues: "send:receive" in hex
    fields >> slot >> local >> remote >> state >> queues;
    if (state != "01") continue;  // established connections only
    // Addresses are written as hex IP and hex port: for "0100007F:1F90" the part after the colon
    // gives 8080.
    auto port = [](const std::string& address) {
      return std::stoi(address.substr(address.find(':') + 1), nullptr, 16);
    };
    size_t colon = queues.find(':');
    if (port(local) == serverPort && port(remote) == clientPort) {
      acknowledged = std::stoul(queues.substr(0, colon), nullptr, 16) == 0;
    }
    if (port(local) == clientPort && port(remote) == serverPort) {
      // With queues "00000000:00000007" on the client's row, 7 bytes have arrived but the program
      // has not taken them, so this stays false.
      read = std::stoul(queues.substr(colon + 1), nullptr, 16) == 0;
    }
  }
  // Neither flag is enough alone: an empty receive queue may mean the bytes are still on their
  // way, and an empty send queue only shows that the client's kernel has them.
  return acknowledged && read;
}

// A server on a loopback address; it counts the requests that reach it.
class Server {
 public:
  // Registers the handlers, binds a free port and returns once the listening loop runs or the
  // bounded wait ends. The handlers capture this, so the object must stay where it was built.
  explicit Server(std::string host = "127.0.0.1") : host_(std::move(host)) {
    // Runs before a route is chosen, so each hop of a redirect chain counts as one hit, and so
    // does a path without a handler. Unhandled lets the normal routing go on.
    srv_.set_pre_routing_handler([this](const httplib::Request&, httplib::Response&) {
      ++hits_;
      return httplib::Server::HandlerResponse::Unhandled;
    });
    srv_.Get("/page", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("<html><head><title>t</title></head><body><h1>Hi</h1><p>a <b>b</b></p></body></html>",
                      "text/html; charset=utf-8");
    });
    srv_.Get("/headers", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.get_header_value("User-Agent") + "\n" + req.get_header_value("Accept"), "text/plain");
    });
    // Assigning the body directly leaves the response without a Content-Type, which set_content
    // would have added.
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
    // Together with /r2 this makes a chain of two hops: an absolute path with status 301, then the
    // relative "page", which resolves against /r2 to /page.
    srv_.Get("/redirect", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/r2", 301); });
    srv_.Get("/r2", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("page"); });
    srv_.Get("/loop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop"); });
    srv_.Get("/to-metadata", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("http://169.254.169.254/latest/meta-data/");
    });
    srv_.Get("/to-private", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("http://192.168.0.1:8080/admin");
    });
    // The target comes from the query because another server's port is known only at run time.
    srv_.Get("/hop", [](const httplib::Request& req, httplib::Response& res) {
      res.set_redirect(req.get_param_value("to"));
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
        // A write blocks once the socket buffers are full, so sent_ follows how much the client
        // takes. It adds up over all requests to this server and is never reset.
        while (!stop_ && sent_ < (200u << 20)) {
          // A failed write means the client has gone; returning false drops the response, and the
          // failed chunk is not counted.
          if (!sink.write(chunk.data(), chunk.size())) return false;
          sent_ += chunk.size();
        }
        sink.done();
        return true;
      });
    });
    srv_.Get("/stall", [this](const httplib::Request& req, httplib::Response& res) {
      // A text type that the server does not compress, so the first piece leaves at once.
      auto stall = [this, client = req.remote_port](size_t, httplib::DataSink& sink) {
        // The piece is written before the stall is announced below. In the other order a waiter
        // could find both queues empty because nothing had been sent yet, and take that for
        // "read".
        sink.write("partial", 7);
        {
          std::lock_guard lk(mu_);
          ++stalls_;
          stalledClient_ = client;
        }
        stalledCv_.notify_all();
        while (!stop_ && sink.is_writable()) std::this_thread::sleep_for(5ms);
        // Returning without done() leaves the chunked body unfinished, so the client never sees a
        // regular end.
        return false;
      };
      res.set_chunked_content_provider("text/event-stream", stall);
    });
    srv_.Get("/slow-head", [this](const httplib::Request&, httplib::Response& res) {
      // Waits at least 2 seconds (400 times 5 ms) before any header goes out, longer than the 1
      // second limit the test sets. Checking stop_ keeps the destructor from waiting for the rest.
      for (int i = 0; i < 400 && !stop_; ++i) std::this_thread::sleep_for(5ms);
      res.set_content("late", "text/plain");
    });
    // Binding happens before the thread starts, so the port is settled by the time URL() or Port()
    // can be called. A failed bind gives no positive port, which skips the wait below.
    port_ = srv_.bind_to_any_port(host_);
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    // A stop() that comes before the listening loop has started would be lost.
    for (int i = 0; i < 5000 && port_ > 0 && !srv_.is_running(); ++i) std::this_thread::sleep_for(1ms);
  }
  ~Server() {
    // Must come before the join: the listening call returns only after its workers finish, and a
    // /stall or /endless handler may be looping until this flag is set.
    stop_ = true;
    srv_.stop();
    thread_.join();
  }
  std::string URL(const std::string& path) const { return "http://" + host_ + ":" + std::to_string(port_) + path; }
  int Port() const { return port_; }
  int Hits() const { return hits_; }
  size_t Sent() const { return sent_; }
  // /stall answers started so far.
  int Stalls() {
    std::lock_guard lk(mu_);
    return stalls_;
  }
  // Until the start of the /stall body after the first `seen` has been sent and its client has
  // read it, so the client is past the head and reading the body; bounded, so a client that
  // never gets there fails the test instead of hanging it.
  bool WaitUntilStallIsRead(int seen) {
    int client = 0;
    {
      std::unique_lock lk(mu_);
      // Comparing with `seen` ignores stalls from earlier requests, and a new one that began
      // before this call satisfies the condition at once.
      if (!stalledCv_.wait_for(lk, 30s, [&] { return stalls_ > seen; })) return false;
      client = stalledClient_;
    }
    // The lock is released by now, so polling does not hold up a handler. The kernel queues give
    // no signal to wait on, hence the short sleeps; this limit is separate from the one above, so
    // the whole call may take about 60 seconds.
    for (auto until = Clock::now() + 30s; Clock::now() < until; std::this_thread::sleep_for(1ms)) {
      if (readByClient(port_, client)) return true;
    }
    return false;
  }

 private:
  httplib::Server srv_;
  std::string host_;
  int port_ = 0;
  // Handlers change these on server threads while the test thread reads them, hence the atomics.
  std::atomic<int> hits_{0};
  std::atomic<bool> stop_{false};
  std::atomic<size_t> sent_{0};
  // Guards stalls_ and stalledClient_ together, so a waiter that sees a new count also sees the
  // port that belongs to it.
  std::mutex mu_;
  std::condition_variable stalledCv_;
  int stalls_ = 0;
  int stalledClient_ = 0;  // the client's port of the last /stall answer that has started
  std::thread thread_;
};

Tool loopbackTool() {
  FetchOptions o = FetchOptions::Defaults();
  o.allowLoopback = true;
  return Tool(o);
}

// A timeout of 0 leaves the field out, so the tool's own default applies; an explicit 0 cannot be
// sent through this helper.
std::string args(const std::string& url, int timeout = 0) {
  json j = {{"url", url}};
  if (timeout) j["timeout_seconds"] = timeout;
  return DumpJSON(j);
}

// Refusals and HTTP failures are expected as an Output with IsError set, not as a failed Execute.
// If Execute does fail, the test is marked failed and goes on with an empty Output, since an
// ASSERT cannot be used in a function that returns a value.
Output run(Tool& t, const std::string& arguments, const Context& ctx = Context::Background()) {
  auto r = t.Execute(ctx, arguments);
  EXPECT_TRUE(r);
  return r ? *r : Output{};
}

TEST(Fetch, RefusesBadArgumentsAndPrivateTargetsBeforeAnyRequest) {
  Tool t;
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
      {args("http://100.64.0.1/"), priv},
      {args("http://198.18.0.1/"), priv},
      {args("http://[64:ff9b::a00:1]/"), priv},
      {args("http://[::ffff:7f00:1]:80/"), priv},
  };
  for (const Case& c : cases) {
    Output r = run(t, c.arguments);
    EXPECT_TRUE(r.IsError) << c.arguments;
    // Only the start is compared, because the messages ending in a colon go on with details of the
    // parse failure.
    EXPECT_TRUE(StartsWith(r.Content, c.want)) << c.arguments << " -> " << r.Content;
  }
}

TEST(Fetch, PrivateHostTest) {
  // IPv6 hosts are accepted with and without brackets, and an IPv4 address embedded in one is
  // judged by its own range.
  for (const char* h : {"localhost", "127.0.0.1", "10.0.0.1", "[::1]", "::1", "fc00::1", "169.254.1.1", "0.0.0.0",
                        "100.64.0.1", "198.19.0.1", "64:ff9b::127.0.0.1", "[::ffff:192.168.0.1]"}) {
    EXPECT_TRUE(detail::IsPrivateHost(h)) << h;
  }
  for (const char* h : {"example.com", "8.8.8.8", "172.32.0.1", "172.15.0.1", "192.169.0.1", "2001:db8::1",
                        "localhostx", "10.example.com", "100.128.0.0", "198.20.0.0", "64:ff9b::8.8.8.8"}) {
    EXPECT_FALSE(detail::IsPrivateHost(h)) << h;
  }
}

TEST(Fetch, LoopbackOptionStillRefusesPrivateNetworks) {
  Tool t = loopbackTool();
  Output r = run(t, args("http://10.0.0.1/"));
  // The whole message is compared: a literal address has no "resolves to" part, unlike a name
  // refused at connect.
  EXPECT_EQ(r, ErrorOutput("fetching from localhost or private IPs is not allowed"));
}

TEST(Fetch, RewritesGitHubAndGistPages) {
  FetchOptions o = FetchOptions::Defaults();
  struct Case {
    const char* in;
    const char* want;
  };
  // A rewritten link loses its query, fragment and trailing slash, and the host matches in any
  // letter case. A blob link without a file path after the branch stays as it is, and so do
  // repository and tree pages.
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
    auto got = detail::RewriteURL(c.in, o);
    // ASSERT rather than EXPECT, because the next line dereferences the result.
    ASSERT_TRUE(got) << c.in;
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST(Fetch, Labels) {
  Tool t;
  EXPECT_EQ(t.FormatCall(args("https://x.org/")), "fetch https://x.org/");
  // The URL is 114 characters long; the label keeps the first 77 and adds three dots, which makes
  // 80.
  std::string longURL = "https://x.org/" + std::string(100, 'a');
  EXPECT_EQ(t.FormatCall(args(longURL)), "fetch " + longURL.substr(0, 77) + "...");
  // Without a usable URL, whether the field is absent or the JSON is broken, the label is just the
  // tool's name.
  EXPECT_EQ(t.FormatCall("{}"), "fetch");
  EXPECT_EQ(t.FormatCall("{broken"), "fetch");
}

TEST(Fetch, ContentTypes) {
  Server s;
  Tool t = loopbackTool();
  // The page's title "t" is not part of the converted text; only the body is.
  EXPECT_EQ(run(t, args(s.URL("/page"))), (Output{"# Hi\n\na **b**", false}));
  EXPECT_EQ(run(t, args(s.URL("/untyped"))), (Output{"<p>raw</p>", false}));
  EXPECT_EQ(run(t, args(s.URL("/json"))), (Output{R"({"a":1})", false}));
  EXPECT_EQ(run(t, args(s.URL("/image"))), ErrorOutput("binary content not supported (Content-Type: image/png)"));
  EXPECT_EQ(run(t, args(s.URL("/missing"))), ErrorOutput("HTTP 404 404 Not Found"));
  // The handler echoes User-Agent and Accept on two lines, so one comparison checks both request
  // headers.
  EXPECT_EQ(run(t, args(s.URL("/headers"))),
            (Output{std::string("Orvex/1.0 (AI agent; +") + ORVEX_PROJECT_URL_FOR_TESTS +
                        ")\ntext/html, text/plain, text/markdown, application/json, */*",
                    false}));
}

TEST(Fetch, RedirectsAreFollowedAndEveryHopChecked) {
  Server s;
  Tool t = loopbackTool();
  EXPECT_EQ(run(t, args(s.URL("/redirect"))), (Output{"# Hi\n\na **b**", false}));
  // The first hop is allowed because it is loopback; the refusal can only come from checking the
  // redirect's target again.
  EXPECT_EQ(run(t, args(s.URL("/to-metadata"))),
            ErrorOutput("fetching from localhost or private IPs is not allowed"));
  EXPECT_EQ(run(t, args(s.URL("/to-private"))), ErrorOutput("fetching from localhost or private IPs is not allowed"));
  EXPECT_EQ(run(t, args(s.URL("/to-ftp"))), ErrorOutput("only http and https URLs are supported"));
  Output loop = run(t, args(s.URL("/loop")));
  EXPECT_TRUE(loop.IsError);
  EXPECT_TRUE(loop.Content.ends_with("stopped after 10 redirects")) << loop.Content;
}

TEST(Fetch, LargeBodiesAreCapped) {
  Server s;
  Tool t = loopbackTool();
  Output html = run(t, args(s.URL("/big-html")));
  EXPECT_FALSE(html.IsError);
  // The limit applies to the converted text and the marker is added on top: 262144 + 21 = 262165
  // bytes.
  EXPECT_EQ(html.Content.size(), (256u << 10) + std::string("\n\n[content truncated]").size());
  EXPECT_TRUE(StartsWith(html.Content, "paragraph of words\n\nparagraph of words"));
  EXPECT_TRUE(html.Content.ends_with("\n\n[content truncated]"));

  // Reading stops at 1 MiB: the server gets to write little beyond it (socket buffers), not
  // the 200 MiB it offers.
  Output text = run(t, args(s.URL("/endless")));
  EXPECT_FALSE(text.IsError);
  EXPECT_EQ(text.Content.size(), (256u << 10) + std::string("\n\n[content truncated]").size());
  // A loose bound, as buffer sizes differ between systems, yet far below what the handler would
  // send to a client that kept reading.
  EXPECT_LT(s.Sent(), 32u << 20);
}

TEST(Fetch, TimeOutsAndCancellation) {
  Server s;
  Tool t = loopbackTool();
  Output head = run(t, args(s.URL("/slow-head"), 1));
  // The prefix tells the phase: /slow-head runs out of time before any header, giving "fetch
  // error", while /stall has already sent its header and a first piece, giving "read error".
  EXPECT_EQ(head, ErrorOutput("fetch error: context deadline exceeded"));
  Output body = run(t, args(s.URL("/stall"), 1));
  EXPECT_EQ(body, ErrorOutput("read error: context deadline exceeded")) << body.Content;

  auto [ctx, cancel] = WithCancel(Context::Background());
  // `seen` is taken on the test thread before the next /stall request goes out, so the stall of
  // the timed-out request above does not trigger the cancellation too early.
  std::thread canceller([&, c = cancel, seen = s.Stalls()] {
    EXPECT_TRUE(s.WaitUntilStallIsRead(seen));
    // Runs even when the wait failed, so the request below is still ended.
    c();
  });
  Output r = run(t, args(s.URL("/stall")), ctx);
  // The thread must be joined before it goes out of scope, or its destructor would terminate the
  // process.
  canceller.join();
  EXPECT_EQ(r, ErrorOutput("read error: context canceled"));
}

// A client whose name lookups for the given "host:port:address" entries are answered without
// DNS.
std::shared_ptr<const http::Client> clientResolving(std::vector<std::string> entries) {
  return std::make_shared<const http::Client>(http::ClientOptions{std::move(entries)});
}

TEST(Fetch, NamesThatResolveToLocalAddressesAreRefusedAtConnect) {
  Server s;
  const std::string port = std::to_string(s.Port());
  // The host names themselves look harmless, so a refusal has to come from the address they
  // resolve to. An entry applies to one host and port pair, so its port must match the URL's; IPv6
  // addresses are bracketed here but appear bare in the error.
  auto client = clientResolving({"loop.test:" + port + ":127.0.0.1", "mapped.test:" + port + ":[::ffff:127.0.0.1]",
                                 "nat64.test:" + port + ":[64:ff9b::7f00:1]", "ten.test:" + port + ":10.1.2.3",
                                 "cgnat.test:" + port + ":100.100.1.1", "bench.test:" + port + ":198.18.0.1",
                                 "six.test:" + port + ":[fd00::1]"});
  Tool t(FetchOptions::Defaults(), client);
  struct Case {
    const char* host;
    const char* address;
  };
  const Case cases[] = {
      {"loop.test", "127.0.0.1"},    {"mapped.test", "::ffff:127.0.0.1"}, {"nat64.test", "64:ff9b::7f00:1"},
      {"ten.test", "10.1.2.3"},      {"cgnat.test", "100.100.1.1"},       {"bench.test", "198.18.0.1"},
      {"six.test", "fd00::1"},
  };
  for (const Case& c : cases) {
    // The time limit turns a hang into a different error.
    Output r = run(t, args("http://" + std::string(c.host) + ":" + port + "/page", 5));
    EXPECT_EQ(r, ErrorOutput(fmt::format("fetching from localhost or private IPs is not allowed ({} resolves to {})",
                                         c.host, c.address)));
  }
  EXPECT_EQ(s.Hits(), 0);

  // The same name with loopback let through reaches the server: the fixed answers work, and
  // the refusals above are the address check's.
  FetchOptions loopback = FetchOptions::Defaults();
  loopback.allowLoopback = true;
  Tool open(loopback, client);
  EXPECT_EQ(run(open, args("http://loop.test:" + port + "/page")), (Output{"# Hi\n\na **b**", false}));
  EXPECT_EQ(s.Hits(), 1);
}

TEST(Fetch, RedirectToANameOfALocalAddressIsRefused) {
  Server first;
  Server second("127.0.0.2");
  const std::string inside = "inside.test:" + std::to_string(second.Port());
  const std::string lan = "lan.test:" + std::to_string(second.Port());
  auto client = clientResolving({inside + ":127.0.0.2", lan + ":192.168.7.7"});
  FetchOptions o = FetchOptions::Defaults();
  o.allowAddresses = {"127.0.0.1"};  // the first hop only
  Tool t(o, client);

  EXPECT_EQ(run(t, args(first.URL("/hop?to=http://" + inside + "/page"), 5)),
            ErrorOutput("fetching from localhost or private IPs is not allowed (inside.test resolves to 127.0.0.2)"));
  EXPECT_EQ(run(t, args(first.URL("/hop?to=http://" + lan + "/page"), 5)),
            ErrorOutput("fetching from localhost or private IPs is not allowed (lan.test resolves to 192.168.7.7)"));
  // One hit for each refused run: the first hop was fetched, and the refusal came at the
  // redirect's target.
  EXPECT_EQ(first.Hits(), 2);
  EXPECT_EQ(second.Hits(), 0);

  // With the second address let through too, the same redirect is followed to the end.
  o.allowAddresses.push_back("127.0.0.2");
  Tool both(o, client);
  EXPECT_EQ(run(both, args(first.URL("/hop?to=http://" + inside + "/page"))), (Output{"# Hi\n\na **b**", false}));
  EXPECT_EQ(second.Hits(), 1);
}

// Under a UTF-8 locale the name lookup reads full-width letters and digits and ideographic full
// stops as their ASCII forms.
TEST(Fetch, InternationalSpellingsOfLocalHostsAreRefused) {
  // Copied into a string because later setlocale calls may overwrite the buffer behind the
  // returned pointer.
  const std::string saved = std::setlocale(LC_CTYPE, nullptr);
  if (!std::setlocale(LC_CTYPE, "C.UTF-8")) GTEST_SKIP() << "no C.UTF-8 locale";
  Server s;
  const std::string port = std::to_string(s.Port());
  Tool t;
  for (std::string host : {"\uFF11\uFF12\uFF17.\uFF10.\uFF10.\uFF11", "127\u30020\u30020\u30021",
                           "\uFF4C\uFF4F\uFF43\uFF41\uFF4C\uFF48\uFF4F\uFF53\uFF54"}) {
    Output r = run(t, args("http://" + host + ":" + port + "/page", 5));
    EXPECT_TRUE(r.IsError) << host;
    // A prefix check accepts the refusal both with and without the "resolves to" part.
    EXPECT_TRUE(StartsWith(r.Content, "fetching from localhost or private IPs is not allowed")) << host << ": " << r.Content;
  }
  // The locale belongs to the whole process, so later tests would inherit the change. The loop
  // uses EXPECT, which does not return early, so a failed check still gets here.
  std::setlocale(LC_CTYPE, saved.c_str());
  EXPECT_EQ(s.Hits(), 0);
}

}  // namespace
}  // namespace orvex::tool::fetch
