// HTML to Markdown on a page of the size the fetch tool reads at most (1 MiB).
#include <benchmark/benchmark.h>

#include <string>

#include "htmlmd/htmlmd.h"

namespace {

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

}  // namespace
