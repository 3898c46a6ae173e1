/*
 * Sends a query as a form POST, reads the HTML page that comes back and renders its entries as
 * numbered text. Execute checks the arguments, search repeats attempt until a page arrives, and
 * ParseSearchResults walks the Gumbo tree to collect the entries. Errors travel up this path as
 * Result values, and Execute turns them into error outputs for the model. The query is compared
 * with the configured secrets before a request is built.
 */
#include "agent/tool/websearch/websearch.h"

#include <fmt/format.h>

#include <cctype>
#include <chrono>

#include "agent/tool/args.h"
#include "core/log.h"
#include "core/secret_env.h"
#include "htmlmd/htmlmd.h"

namespace orvex::tool::websearch {

namespace {

constexpr std::string_view kSecretRefused =
    "refused: the query carries a configured key or token, which never leaves this machine";

using namespace std::chrono_literals;

constexpr size_t kMaxRead = 1 << 20;
constexpr int kAttempts = 3;
// Covers all attempts and the pauses between them, since Execute derives one context for the whole
// search.
constexpr auto kSearchTimeLimit = 30s;

constexpr std::string_view kDescription =
    "Search the web using DuckDuckGo and return results with titles, URLs and descriptions. Use this to find "
    "current information, documentation, guides, or any web content. Returns up to 10 results.\n"
    "\n"
    "After reviewing results, use the fetch tool on promising URLs to get full page content.\n";

constexpr std::string_view kParameters =
    R"J({"type":"object","properties":{"query":{"type":"string","description":"Search query"},)J"
    R"J("region":{"type":"string","description":"Region for search results, e.g. 'us-en', 'ru-ru', 'de-de' (default: no region)"},)J"
    R"J("max_results":{"type":"integer","description":"Maximum number of results to return, 1-10 (default: 10)"}},)J"
    R"J("required":["query"]})J";

constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
    "Safari/537.36";

// Form encoding: unreserved characters stay, blanks become '+', everything else %XX.
std::string formEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned bytes keep isalnum defined above 127 and make c >> 4 an index from 0 to 15. The UTF-8
  // bytes C3 A9 become "%C3%A9".
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The type is tested first because v is a union: v.element means nothing for a text node.
bool isElement(const GumboNode* n, GumboTag tag) { return n->type == GUMBO_NODE_ELEMENT && n->v.element.tag == tag; }

// Returns nullptr for node types without children, which walk then treats as leaves.
const GumboVector* childrenOf(const GumboNode* n) {
  if (n->type == GUMBO_NODE_ELEMENT || n->type == GUMBO_NODE_TEMPLATE) return &n->v.element.children;
  if (n->type == GUMBO_NODE_DOCUMENT) return &n->v.document.children;
  return nullptr;
}

// n must be an element, as v.element is read unchecked; callers test isElement first. Whole class
// names are compared, so "result" matches in "result results_links" but not in "result__a".
bool hasClass(const GumboNode* n, std::string_view cls) {
  const GumboAttribute* a = gumbo_get_attribute(&n->v.element.attributes, "class");
  if (!a) return false;
  std::string_view v = a->value;
  size_t i = 0;
  while (i < v.size()) {
    while (i < v.size() && std::isspace(static_cast<unsigned char>(v[i]))) ++i;
    size_t j = i;
    while (j < v.size() && !std::isspace(static_cast<unsigned char>(v[j]))) ++j;
    if (v.substr(i, j - i) == cls) return true;
    i = j;
  }
  return false;
}

// Depth-first in document order, with an explicit stack. visit returns true to stop the walk
// and false to go on; skip(n) true leaves n's subtree out.
template <class Visit>
void walk(const GumboNode* root, Visit&& visit) {
  std::vector<const GumboNode*> stack{root};
  while (!stack.empty()) {
    const GumboNode* n = stack.back();
    stack.pop_back();
    bool descend = true;
    // The visitor can clear descend to leave out this node's children while the walk goes on with
    // the rest.
    if (visit(n, descend)) return;
    if (!descend) continue;
    if (const GumboVector* c = childrenOf(n)) {
      // Pushed last to first, so the first child is popped next and document order holds.
      for (unsigned i = c->length; i-- > 0;) stack.push_back(static_cast<const GumboNode*>(c->data[i]));
    }
  }
}

// The text nodes below n, joined, trimmed, with every run of white space made one blank.
std::string textOf(const GumboNode* n) {
  std::string raw;
  walk(n, [&](const GumboNode* m, bool&) {
    // Comment nodes use v.text too, so the wanted types are named one by one to keep comments out.
    if (m->type == GUMBO_NODE_TEXT || m->type == GUMBO_NODE_WHITESPACE || m->type == GUMBO_NODE_CDATA) {
      raw += m->v.text.text;
    }
    return false;
  });
  std::string out;
  // A blank is only noted here and written before the next visible character, which drops leading
  // and trailing ones: " a \n b " becomes "a b".
  bool space = false;
  for (char c : raw) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

// Returns the first matching link in document order, or nullptr when there is none.
const GumboNode* firstLink(const GumboNode* entry, std::string_view cls) {
  const GumboNode* found = nullptr;
  walk(entry, [&](const GumboNode* n, bool&) {
    if (isElement(n, GUMBO_TAG_A) && hasClass(n, cls)) found = n;
    return found != nullptr;
  });
  return found;
}

}  // namespace

namespace detail {

Result<std::vector<SearchResult>> ParseSearchResults(std::string_view html) {
  // doc must outlive the walk, which uses its nodes; the results hold copies of the text and stay
  // valid afterwards.
  auto doc = htmlmd::Document::Parse(html);
  if (!doc) return Fail(doc.error());
  std::vector<SearchResult> out;
  walk(doc->Root(), [&](const GumboNode* n, bool& descend) {
    if (!isElement(n, GUMBO_TAG_DIV) || !hasClass(n, "result") || !hasClass(n, "results_links")) return false;
    // An entry's subtree is searched by firstLink alone, so a matching div nested in it does not
    // become a second result.
    descend = false;
    SearchResult r;
    if (const GumboNode* a = firstLink(n, "result__a")) {
      r.Title = textOf(a);
      if (const GumboAttribute* href = gumbo_get_attribute(&a->v.element.attributes, "href")) r.URL = href->value;
    }
    if (const GumboNode* s = firstLink(n, "result__snippet")) r.Description = textOf(s);
    // A missing snippet is accepted, but an entry without a title or an address is dropped.
    if (!r.Title.empty() && !r.URL.empty()) out.push_back(std::move(r));
    return false;
  });
  return out;
}

std::string FormatSearchResults(const std::vector<SearchResult>& results) {
  std::string out;
  for (size_t i = 0; i < results.size(); ++i) {
    if (i > 0) out += '\n';
    const SearchResult& r = results[i];
    out += fmt::format("{}. {}\n   {}\n", i + 1, r.Title, r.URL);
    if (!r.Description.empty()) out += fmt::format("   {}\n", r.Description);
  }
  return out;
}

}  // namespace detail

// An empty address or a null client is replaced here, so the other methods use both members
// without checking.
Tool::Tool(std::string searchURL, std::shared_ptr<const http::Client> client)
    : searchURL_(searchURL.empty() ? std::string(ORVEX_SEARCH_URL) : std::move(searchURL)),
      client_(client ? std::move(client) : std::make_shared<const http::Client>()) {}

std::string Tool::Description() const { return std::string(kDescription); }

std::string Tool::Parameters() const { return std::string(kParameters); }

std::string Tool::FormatCall(std::string_view arguments) const {
  auto args = DecodeArguments(arguments);
  if (!args) return "web_search";
  auto query = ExtractStringParam(*args, "query");
  if (!query) return "web_search";
  return "web_search " + ShortenChars(*query, 80);
}

Verdict Tool::Check(const Context&, std::string_view arguments) const {
  std::string query;
  // Arguments that cannot be decoded are let through, because Execute decodes them again and
  // reports the error to the model.
  if (DecodeParams(arguments, {{"query", &query}})) return RunVerdict();
  if (ContainsSecretValue(query)) return RefuseVerdict(std::string(kSecretRefused));
  return RunVerdict();
}

Result<Output> Tool::Execute(const Context& ctx, std::string_view arguments) {
  std::string query, region;
  int64_t maxResults = 0;
  if (Error e = DecodeParams(arguments, {{"query", &query}, {"region", &region}, {"max_results", &maxResults}})) {
    return ErrorOutput("invalid parameters: " + e.Text());
  }
  if (query.empty()) return ErrorOutput("query is required");
  // Repeated from Check, so the refusal also holds for a caller that goes straight to Execute.
  if (ContainsSecretValue(query)) return ErrorOutput(std::string(kSecretRefused));
  // Values out of range are not clamped to the nearest bound: 0 (also the value when the argument
  // is left out), -3 and 25 all become 10.
  if (maxResults < 1 || maxResults > 10) maxResults = 10;
  if (region.empty()) region = "wt-wt";

  auto [tctx, cancel] = WithTimeout(ctx, kSearchTimeLimit);
  auto results = search(tctx, query, region);
  if (!results) return ErrorOutput("search error: " + results.error().Text());
  if (results->empty()) return Output{"No results found.", false};
  // The guard keeps resize from growing the list with empty results.
  if (results->size() > static_cast<size_t>(maxResults)) results->resize(static_cast<size_t>(maxResults));
  return Output{detail::FormatSearchResults(*results), false};
}

Result<std::vector<detail::SearchResult>> Tool::search(const Context& ctx, const std::string& query,
                                                       const std::string& region) const {
  // Both values are escaped, so their '&' and '=' cannot start new form fields: the query "a&b=c"
  // is sent as "q=a%26b%3Dc".
  std::string form = "kl=" + formEscape(region) + "&kp=-1&q=" + formEscape(query);
  Error last;
  for (int n = 1; n <= kAttempts; ++n) {
    auto html = attempt(ctx, form);
    if (html) {
      auto parsed = detail::ParseSearchResults(*html);
      // A page that cannot be parsed ends the search at once; only failures of attempt are
      // retried.
      if (!parsed) return Fail(Wrap("parse HTML", parsed.error()));
      return parsed;
    }
    last = html.error();
    log::Debug("web_search: attempt failed", {{"attempt", n}, {"error", last.Text()}});
    // Once the context has ended, another try is pointless, and its own error is returned instead
    // of the attempt's.
    if (Error e = ctx.Err()) return Fail(e);
    // Waits 1 s after the first failure, 2 s after the second and not at all after the last. A
    // true result means the context ended during the pause.
    if (n < kAttempts && ctx.WaitFor(n == 1 ? 1s : 2s)) return Fail(ctx.Err());
  }
  // Only the last attempt's error is returned; the earlier ones appear in the debug log.
  return Fail(Wrap(fmt::format("all {} attempts failed", kAttempts), last));
}

Result<std::string> Tool::attempt(const Context& ctx, const std::string& form) const {
  http::Request req;
  req.method = "POST";
  req.url = searchURL_ + "/html/";
  req.body = form;
  req.acceptCompressed = true;
  req.headers.Set("User-Agent", kUserAgent);
  req.headers.Set("Content-Type", "application/x-www-form-urlencoded");
  req.headers.Set("Accept", "text/html");
  req.headers.Set("Accept-Language", "en-US,en;q=0.9");
  auto res = client_->Do(ctx, req, kMaxRead);
  if (!res) {
    if (res.error().stage == http::Stage::Request) return Fail(Wrap("execute request", res.error().error));
    return Fail(Wrap("read body", res.error().error));
  }
  // Any status but 200 counts as a failed attempt, so search retries it like a transport error.
  if (res->head.status != 200) return Fail(Error::Format("unexpected status: {}", res->head.status));
  // The explicit move avoids copying the page, as a member of res is not moved implicitly on
  // return.
  return std::move(res->body);
}

}  // namespace orvex::tool::websearch
