// HTML to Markdown on a page of the size the fetch tool reads at most (1 MiB), and how soon the
// web tools return once their run is cancelled.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <atomic>
#include <string>
#include <thread>

#include "agent/tool/fetch/fetch.h"
#include "agent/tool/websearch/websearch.h"
#include "core/context.h"
#include "htmlmd/htmlmd.h"

namespace {

using namespace std::chrono_literals;
using orvex::Clock;
using orvex::Context;

std::string articlePage(size_t size) {
  std::string html = "<!DOCTYPE html><html><head><title>t</title><style>p{margin:0}</style></head><body><main>";
  for (int i = 0; html.size() < size; ++i) {
    html += "<section><h2>Section " + std::to_string(i) + "</h2>";
    html += "<p>Some <em>emphasised</em> and <strong>strong</strong> text with a <a href=\"/doc/" + std::to_string(i) +
            "\">link</a> and <code>inline_code()</code>, then more words to fill the line &amp; an entity.</p>";
    html += "<ul><li>first item</li><li>second <ol><li>nested one</li><li>nested two</li></ol></li></ul>";
    html += "<pre><code class=\"language-cpp\">int main() {\n  return 0;\n}\n</code></pre>";
    html += "<table><tr><th>Key</th><th>Value</th></tr><tr><td>a</td><td>1</td></tr><tr><td>b</td><td>2</td></tr></table>";
    html += "<script>var x = " + std::to_string(i) + ";</script></section>";
  }
  return html + "</main></body></html>";
}

void BM_ConvertPage(benchmark::State& state) {
  std::string html = articlePage(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto md = orvex::htmlmd::Convert(html);
    benchmark::DoNotOptimize(md);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * html.size()));
}
BENCHMARK(BM_ConvertPage)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

// The parse alone, to tell gumbo's share from the walk's.
void BM_ParsePage(benchmark::State& state) {
  std::string html = articlePage(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto doc = orvex::htmlmd::Document::Parse(html);
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * html.size()));
}
BENCHMARK(BM_ParsePage)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

// A loopback server: "/html/" always fails (500), "/stall" sends the head and a first piece of
// the body and then nothing.
class Server {
 public:
  Server() {
    srv_.Post("/html/", [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
    srv_.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/event-stream", [this](size_t, httplib::DataSink& sink) {
        sink.write("partial", 7);
        while (!stop_ && sink.is_writable()) std::this_thread::sleep_for(5ms);
        return false;
      });
    });
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    for (int i = 0; i < 5000 && port_ > 0 && !srv_.is_running(); ++i) std::this_thread::sleep_for(1ms);
  }
  ~Server() {
    stop_ = true;
    srv_.stop();
    thread_.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server srv_;
  std::atomic<bool> stop_{false};
  int port_ = 0;
  std::thread thread_;
};

// From cancelling the run (after `after`, on another thread) to the tool returning.
Clock::duration cancelLatency(orvex::tool::Tool& t, const std::string& args, Clock::duration after) {
  auto [ctx, cancel] = orvex::WithCancel(Context::Background());
  Clock::time_point cancelledAt;
  std::jthread canceller([&, c = cancel] {
    std::this_thread::sleep_for(after);
    cancelledAt = Clock::now();
    c();
  });
  auto r = t.Execute(ctx, args);
  auto returned = Clock::now();
  canceller.join();
  benchmark::DoNotOptimize(r);
  return returned - cancelledAt;
}

// "web_search" waiting a second before its second attempt, cancelled 200 ms into the wait.
void BM_WebSearchCancelDuringRetryWait(benchmark::State& state) {
  Server s;
  orvex::tool::websearch::Tool t(s.URL());
  for (auto _ : state) {
    auto took = cancelLatency(t, R"({"query":"q"})", 200ms);
    state.SetIterationTime(std::chrono::duration<double>(took).count());
  }
}
BENCHMARK(BM_WebSearchCancelDuringRetryWait)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(20);

// "fetch" reading a body whose server has stopped sending, cancelled after 100 ms.
void BM_FetchCancelStalledBody(benchmark::State& state) {
  Server s;
  auto opts = orvex::tool::fetch::FetchOptions::Defaults();
  opts.allowLoopback = true;
  orvex::tool::fetch::Tool t(opts);
  const std::string args = R"({"url":")" + s.URL() + R"(/stall"})";
  for (auto _ : state) {
    auto took = cancelLatency(t, args, 100ms);
    state.SetIterationTime(std::chrono::duration<double>(took).count());
  }
}
BENCHMARK(BM_FetchCancelStalledBody)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(20);

}  // namespace
