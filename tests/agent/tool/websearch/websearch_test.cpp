/*
 * Tests the web search tool from the HTML parser up to whole searches over HTTP. The markup
 * helpers build result pages, and a local server on loopback serves them after a chosen series of
 * failing statuses while recording what it was sent. The tool is pointed at that server through
 * its base address, so the form body, headers, retries and waits are observed on real requests.
 * Server callbacks run on other threads, which is why the recorded state is read through locking
 * accessors.
 */
#include "agent/tool/websearch/websearch.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "core/json.h"
#include "core/log.h"

namespace orvex::tool::websearch {

void PrintTo(const Output& r, std::ostream* os) { *os << (r.IsError ? "error: " : "ok: ") << r.Content; }

namespace {

using namespace std::chrono_literals;

// Builds one result entry. An empty href leaves the attribute out altogether, and an empty snippet
// leaves out the snippet link, so both kinds of incomplete entry can be made.
std::string entry(const std::string& title, const std::string& href, const std::string& snippet) {
  std::string e = R"(<div class="result results_links results_links_deep web-result"><div class="links_main">)";
  e += "<h2 class=\"result__title\"><a rel=\"nofollow\" class=\"result__a\"" +
       (href.empty() ? std::string() : " href=\"" + href + "\"") + ">" + title + "</a></h2>";
  if (!snippet.empty()) e += "<a class=\"result__snippet\" href=\"" + href + "\">" + snippet + "</a>";
  return e + "</div></div>";
}

std::string page(const std::string& entries) {
  return "<!DOCTYPE html><html><head><title>q at Search</title></head><body><div id=\"links\" class=\"results\">" +
         entries + "</div></body></html>";
}

// A results endpoint that answers with the queued statuses first, then 200 and the page.
class Service {
 public:
  explicit Service(std::string body, std::vector<int> failures = {}) : body_(std::move(body)), failures_(failures) {
    srv_.Post("/html/", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lk(mu_);
      ++requests_;
      lastBody_ = req.body;
      lastHeaders_ = req.get_header_value("Content-Type") + "|" + req.get_header_value("Accept") + "|" +
                     req.get_header_value("Accept-Language") + "|" + req.get_header_value("User-Agent");
      // Each request uses up one queued status, so {202, 202} gives two failures and the third
      // request gets the page. The request is counted and recorded before this, so failed attempts
      // show in the counters too.
      if (!failures_.empty()) {
        res.status = failures_.front();
        failures_.erase(failures_.begin());
        res.set_content("busy", "text/html");
        return;
      }
      res.set_content(body_, "text/html");
    });
    // Binding happens before the thread starts, so the port is known once the constructor returns.
    // Letting the system choose it keeps servers that exist at the same time from colliding.
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    // A stop() that comes before the listening loop has started would be lost.
    for (int i = 0; i < 5000 && port_ > 0 && !srv_.is_running(); ++i) std::this_thread::sleep_for(1ms);
  }
  ~Service() {
    // The stop has to come before the join, since the thread returns only when the listening loop
    // ends.
    srv_.stop();
    thread_.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int Requests() {
    std::lock_guard lk(mu_);
    return requests_;
  }
  std::string LastBody() {
    std::lock_guard lk(mu_);
    return lastBody_;
  }
  std::string LastHeaders() {
    std::lock_guard lk(mu_);
    return lastHeaders_;
  }

 private:
  httplib::Server srv_;
  std::string body_;
  std::mutex mu_;
  std::vector<int> failures_;
  int requests_ = 0;
  std::string lastBody_, lastHeaders_;
  int port_ = 0;
  std::thread thread_;
};

Output run(Tool& t, const json& args, const Context& ctx = Context::Background()) {
  auto r = t.Execute(ctx, DumpJSON(args));
  EXPECT_TRUE(r);
  return r ? *r : Output{};
}

TEST(ParseSearchResults, EntriesOfThePage) {
  std::string html = page(
      entry("First <b>result</b>", "https://a.example/1", "The <b>first</b> snippet.") +
      entry("\n      Second\n\t  title  \n", "//b.example/l/?uddg=https%3A%2F%2Fb.example", "") +
      entry("No address", "", "dropped") + entry("", "https://empty-title.example", "dropped too") +
      // An entry inside an entry: the outer one is taken and its subtree not searched again.
      R"(<div class="results_links result"><a class="result__a" href="https://outer.example">Outer</a>)" +
      entry("Inner", "https://inner.example", "inner") + "</div>" +
      // Only a div with both classes is an entry.
      R"(<div class="result"><a class="result__a" href="https://x.example">Not an entry</a></div>)" +
      R"(<div class="result results_links"><a class="result__a" href="https://first.example" href="https://second.example">Dup</a>)" +
      R"(<a class="result__snippet">one</a><a class="result__snippet">two</a></div>)");
  auto got = detail::ParseSearchResults(html);
  ASSERT_TRUE(got) << got.error().Text();
  // Runs of whitespace in a title collapse to one space, and the address is kept as written,
  // without resolving or decoding it. Entries lacking a title or an address are missing from the
  // list. "Outer" has no snippet of its own, so it takes the first one in its subtree, which is
  // that of "Inner". Repeated attributes and repeated snippets both yield the first.
  std::vector<detail::SearchResult> want = {
      {"First result", "https://a.example/1", "The first snippet."},
      {"Second title", "//b.example/l/?uddg=https%3A%2F%2Fb.example", ""},
      {"Outer", "https://outer.example", "inner"},
      {"Dup", "https://first.example", "one"},
  };
  EXPECT_EQ(*got, want);

  // A page without entries parses to an empty list and not to an error, which lets a search with
  // no hits end as a success.
  auto none = detail::ParseSearchResults(page("<div class=\"no-results\">No results.</div>"));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(FormatSearchResults, NumberedWithOptionalSnippets) {
  // An entry ends with a newline and a blank line separates two of them. An empty snippet drops
  // its whole line.
  EXPECT_EQ(detail::FormatSearchResults({{"A", "https://a", "about a"}, {"B", "https://b", ""}}),
            "1. A\n   https://a\n   about a\n\n2. B\n   https://b\n");
  EXPECT_EQ(detail::FormatSearchResults({}), "");
}

TEST(WebSearch, Labels) {
  Tool t;
  EXPECT_EQ(t.FormatCall(R"({"query":"go generics"})"), "web_search go generics");
  // 81 characters are one over the limit, so 77 are kept and three dots bring the query to 80.
  EXPECT_EQ(t.FormatCall(DumpJSON(json{{"query", std::string(81, 'q')}})), "web_search " + std::string(77, 'q') + "...");
  EXPECT_EQ(t.FormatCall(R"({"query":""})"), "web_search");
}

TEST(WebSearch, BadArguments) {
  // Nothing needs to listen on this address: both calls are refused for their arguments, and an
  // attempted request would have given a different message.
  Tool t("http://127.0.0.1:9");
  auto bad = t.Execute(Context::Background(), R"({"query": 1})");
  ASSERT_TRUE(bad);
  EXPECT_TRUE(bad->IsError);
  EXPECT_TRUE(bad->Content.starts_with("invalid parameters: ")) << bad->Content;
  EXPECT_EQ(run(t, json::object()), ErrorOutput("query is required"));
}

TEST(WebSearch, PostsTheFormAndFormatsResults) {
  std::string entries;
  // Twelve entries are more than the ten a search may return, so the cap can be seen as well as a
  // smaller max_results.
  for (int i = 1; i <= 12; ++i) {
    entries += entry("T" + std::to_string(i), "https://r" + std::to_string(i) + ".example", "s" + std::to_string(i));
  }
  Service svc(page(entries));
  Tool t(svc.URL());

  Output three = run(t, {{"query", "c++ & go"}, {"region", "de-de"}, {"max_results", 3}});
  EXPECT_EQ(three, (Output{"1. T1\n   https://r1.example\n   s1\n\n2. T2\n   https://r2.example\n   s2\n\n"
                           "3. T3\n   https://r3.example\n   s3\n",
                           false}));
  // The comparison is exact, so the order of the fields counts. In the query a space becomes +, a
  // plus sign %2B and an ampersand %26, which keeps the last from splitting the form.
  EXPECT_EQ(svc.LastBody(), "kl=de-de&kp=-1&q=c%2B%2B+%26+go");
  EXPECT_EQ(svc.LastHeaders(),
            "application/x-www-form-urlencoded|text/html|en-US,en;q=0.9|Mozilla/5.0 (Macintosh; Intel Mac OS X "
            "10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36");

  // Values outside 1 to 10 fall back to ten and are not errors: entry 10 must be present and entry
  // 11 absent for 0, 11 and -5 alike.
  for (int max : {0, 11, -5}) {
    Output r = run(t, {{"query", "q"}, {"max_results", max}});
    EXPECT_FALSE(r.IsError);
    EXPECT_NE(r.Content.find("10. T10\n"), std::string::npos) << max;
    EXPECT_EQ(r.Content.find("11. "), std::string::npos) << max;
  }
  // The last request named no region, so the default one is sent.
  EXPECT_EQ(svc.LastBody(), "kl=wt-wt&kp=-1&q=q");
}

TEST(WebSearch, NoResultsIsASuccess) {
  Service svc(page(""));
  Tool t(svc.URL());
  EXPECT_EQ(run(t, {{"query", "nothing"}}), (Output{"No results found.", false}));
}

TEST(WebSearch, RetriesWithWaits) {
  // A 202 is in the success range of HTTP, yet the tool must treat it as a failed attempt and try
  // again.
  Service svc(page(entry("Only", "https://only.example", "")), {202, 202});
  Tool t(svc.URL());
  auto start = Clock::now();
  Output r = run(t, {{"query", "q"}});
  auto took = Clock::now() - start;
  EXPECT_EQ(r, (Output{"1. Only\n   https://only.example\n", false}));
  EXPECT_EQ(svc.Requests(), 3);
  // The two waits between three attempts must add up to at least this much, so retries sent back
  // to back would fail the test.
  EXPECT_GE(took, 2900ms);

  Service down("", {500, 503, 429});
  Tool t2(down.URL());
  // The final error names the status of the last attempt, here 429, and not the earlier 500 or
  // 503.
  EXPECT_EQ(run(t2, {{"query", "q"}}), ErrorOutput("search error: all 3 attempts failed: unexpected status: 429"));
  EXPECT_EQ(down.Requests(), 3);
}

TEST(WebSearch, CancellationDuringTheWaitEndsTheSearch) {
  // Enough failures are queued for all three attempts, so a search that ignored the cancellation
  // would end with a different error and three requests.
  Service svc("", {500, 500, 500});
  Tool t(svc.URL());
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelled once the tool has noted the first failure, the step before its wait.
  log::Capture capture;
  std::thread canceller([&capture, c = cancel] {
    bool failed = false;
    // Polls the captured log every millisecond for up to 30 seconds. The expectation after the
    // loop does not abort, so the context is cancelled even if the line never appears.
    for (auto until = Clock::now() + 30s; !failed && Clock::now() < until; std::this_thread::sleep_for(1ms)) {
      failed = capture.All().find("web_search: attempt failed attempt=1 ") != std::string::npos;
    }
    EXPECT_TRUE(failed) << capture.All();
    c();
  });
  Output r = run(t, {{"query", "q"}}, ctx);
  // Joined before the assertions, because destroying a thread that is still joinable ends the
  // program.
  canceller.join();
  EXPECT_EQ(r, ErrorOutput("search error: context canceled"));
  // One request shows that the cancellation cut the wait short and no second attempt followed.
  EXPECT_EQ(svc.Requests(), 1);
}

TEST(WebSearch, UnreachableServiceFailsAfterThreeAttempts) {
  // Port 9 (discard) on loopback is closed on a test machine: the connection is refused.
  Tool t("http://127.0.0.1:9");
  Output r = run(t, {{"query", "q"}});
  EXPECT_TRUE(r.IsError);
  // A refused connection is retried like a bad status, but its message has the "execute request"
  // prefix. The text after the prefix is left unchecked.
  EXPECT_TRUE(r.Content.starts_with("search error: all 3 attempts failed: execute request: ")) << r.Content;
}

}  // namespace
}  // namespace orvex::tool::websearch
