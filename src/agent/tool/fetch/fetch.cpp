#include "agent/tool/fetch/fetch.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <vector>

#include "agent/tool/args.h"
#include "core/secret_env.h"
#include "core/text.h"
#include "htmlmd/htmlmd.h"
#include "http/address.h"
#include "safety/scope.h"
#include "safety/shown.h"

namespace orvex::tool::fetch {

namespace {

constexpr size_t kMaxRead = 1 << 20;
constexpr size_t kMaxText = 256 << 10;
constexpr int kMaxRedirects = 10;
constexpr int kDefaultTimeoutSeconds = 30;

constexpr std::string_view kSecretRefused =
    "refused: the URL carries a configured key or token, which never leaves this machine";
constexpr std::string_view kPrivateRefused = "fetching from localhost or private IPs is not allowed";
constexpr std::string_view kSchemeRefused = "only http and https URLs are supported";

constexpr std::string_view kDescription =
    "Fetch a document from a URL and return its content as text. HTML pages are automatically converted to "
    "Markdown. GitHub and Gist URLs are rewritten to raw versions for direct content access. Only supports text "
    "content (HTML, Markdown, plain text, JSON, etc.).\n"
    "\n"
    "Use after web_search to read full content of found pages. Never answer based on search snippets alone — "
    "always fetch the actual pages.\n";

constexpr std::string_view kParameters =
    R"J({"type":"object","properties":{"url":{"type":"string","description":"URL of the document to fetch"},)J"
    R"J("timeout_seconds":{"type":"integer","description":"HTTP request timeout in seconds (default: 30)"}},)J"
    R"J("required":["url"]})J";

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

struct URLDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using URLHandle = std::unique_ptr<CURLU, URLDeleter>;

Result<URLHandle> parseURL(std::string_view text, CURLU* base = nullptr) {
  URLHandle u(base ? curl_url_dup(base) : curl_url());
  if (!u) return Fail(Error::New("out of memory"));
  std::string s(text);
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return Fail(Error::Format("parse \"{}\": {}", s, curl_url_strerror(rc)));
  return u;
}

std::string part(CURLU* u, CURLUPart p, unsigned flags = 0) {
  char* v = nullptr;
  if (curl_url_get(u, p, &v, flags) != CURLUE_OK || !v) return {};
  std::string out(v);
  curl_free(v);
  return out;
}

// The host name as the connection will use it: international names in their ASCII form (so
// that full-width digits read as the address they spell), lower case, no brackets around an
// IPv6 literal.
std::string hostName(CURLU* u) {
  std::string h = part(u, CURLUPART_HOST, CURLU_PUNYCODE);
  if (h.empty()) h = part(u, CURLUPART_HOST);
  h = lower(h);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return h;
}

bool hasScheme(std::string_view s) {
  size_t i = 0;
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '+' || s[i] == '-' || s[i] == '.')) ++i;
  return i < s.size() && s[i] == ':';
}

bool isLoopbackName(std::string_view host) {
  // curl answers these names with the loopback address itself, without asking DNS.
  return host == "localhost" || host == "localhost." || host.ends_with(".localhost") ||
         host.ends_with(".localhost.");
}

// Whether a connection to the address may be opened.
bool permitted(const http::IPAddress& ip, const FetchOptions& opts) {
  http::IPAddress plain = http::Embedded(ip);
  for (const std::string& text : opts.allowAddresses) {
    if (auto allowed = http::IPAddress::Parse(text); allowed && http::Embedded(*allowed) == plain) return true;
  }
  http::AddressScope scope = http::ScopeOf(ip);
  return scope == http::AddressScope::Public || (opts.allowLoopback && scope == http::AddressScope::Loopback);
}

// The verdict on a URL's host before anything is sent. Names other than localhost's pass here
// and are judged by the addresses they resolve to when the connection is opened.
bool hostPermitted(std::string_view host, const FetchOptions& opts) {
  if (isLoopbackName(host)) return opts.allowLoopback;
  auto ip = http::IPAddress::Parse(host);
  return !ip || permitted(*ip, opts);
}

bool isText(const std::string& ct) {
  if (ct.empty()) return true;
  for (std::string_view p : {"text/", "application/json", "application/xml", "application/xhtml",
                             "application/javascript", "application/x-yaml", "application/yaml", "application/toml",
                             "application/x-sh", "application/sql"}) {
    if (StartsWith(ct, p)) return true;
  }
  for (std::string_view p : {"+json", "+xml", "+yaml"}) {
    if (ct.find(p) != std::string::npos) return true;
  }
  return false;
}

bool isHTML(const std::string& ct) { return StartsWith(ct, "text/html") || StartsWith(ct, "application/xhtml"); }

bool isRedirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

std::string_view reasonPhrase(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

const std::shared_ptr<const http::Client>& sharedClient() {
  static const auto client = std::make_shared<const http::Client>();
  return client;
}

// Refusal of a URL before it is requested: an empty text when it may be fetched.
std::string checkTarget(CURLU* u, const FetchOptions& opts) {
  std::string scheme = lower(part(u, CURLUPART_SCHEME));
  if (scheme != "http" && scheme != "https") return std::string(kSchemeRefused);
  if (!hostPermitted(hostName(u), opts)) return std::string(kPrivateRefused);
  return {};
}

}  // namespace

FetchOptions FetchOptions::Defaults() {
  return FetchOptions{ORVEX_GITHUB_HOST, ORVEX_GITHUB_RAW_URL, ORVEX_GIST_HOST, ORVEX_GIST_RAW_URL, false, {}};
}

bool detail::IsPrivateHost(std::string_view host) {
  std::string h = lower(host);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return !hostPermitted(h, FetchOptions{});
}

Result<std::string> detail::RewriteURL(std::string_view url, const FetchOptions& opts) {
  auto u = parseURL(url);
  if (!u) return Fail(u.error());
  std::string host = hostName(u->get());
  std::string rawPath = part(u->get(), CURLUPART_PATH);
  std::string_view path = rawPath;
  if (StartsWith(path, "/")) path.remove_prefix(1);
  if (path.ends_with('/')) path.remove_suffix(1);
  std::vector<std::string_view> segs;
  for (size_t i = 0;;) {
    size_t e = path.find('/', i);
    segs.push_back(path.substr(i, e == std::string_view::npos ? std::string_view::npos : e - i));
    if (e == std::string_view::npos) break;
    i = e + 1;
  }
  // The segments joined with "/", leaving out the one at skip.
  auto joined = [&](size_t skip) {
    std::string out;
    bool first = true;
    for (size_t i = 0; i < segs.size(); ++i) {
      if (i == skip) continue;
      if (!first) out += '/';
      out += segs[i];
      first = false;
    }
    return out;
  };
  if (host == lower(opts.githubHost) && segs.size() > 4 && segs[2] == "blob") {
    return opts.githubRawURL + "/" + joined(2);
  }
  if (host == lower(opts.gistHost)) return opts.gistRawURL + "/" + joined(segs.size()) + "/raw";
  return part(u->get(), CURLUPART_URL);
}

Tool::Tool(FetchOptions opts, std::shared_ptr<const http::Client> client)
    : opts_(std::move(opts)), client_(client ? std::move(client) : sharedClient()) {}

std::string Tool::Description() const { return std::string(kDescription); }

std::string Tool::Parameters() const { return std::string(kParameters); }

std::string Tool::FormatCall(std::string_view arguments) const {
  auto args = DecodeArguments(arguments);
  if (!args) return "fetch";
  auto url = ExtractStringParam(*args, "url");
  if (!url) return "fetch";
  return "fetch " + ShortenChars(*url, 80);
}

Verdict Tool::Check(const Context& ctx, std::string_view arguments) const {
  std::string url;
  if (DecodeParams(arguments, {{"url", &url}}) || url.empty()) return RunVerdict();
  if (ContainsSecretValue(url)) return RefuseVerdict(std::string(kSecretRefused));
  const safety::Scope* scope = safety::ScopeOf(ctx);
  if (scope == nullptr) return RunVerdict();
  auto parsed = parseURL(url);
  if (!parsed || !checkTarget(parsed->get(), opts_).empty()) return RunVerdict();  // refused by the tool itself
  std::string host = hostName(parsed->get());
  if (scope->Grants->HostAllowed(host)) return RunVerdict();

  Approval a;
  safety::Shown shown = safety::ShowText(url);
  a.Text = "fetch " + shown.Text;
  if (shown.Escaped) a.Warnings.push_back("escaped");
  if (shown.LookAlike) a.Warnings.push_back("lookalike");
  a.OfferHost = safety::ShowText(host).Text;
  return AskVerdict(std::move(a));
}

Result<Output> Tool::Execute(const Context& ctx, std::string_view arguments) {
  std::string url;
  int64_t timeoutSeconds = 0;
  if (Error e = DecodeParams(arguments, {{"url", &url}, {"timeout_seconds", &timeoutSeconds}})) {
    return ErrorOutput("invalid parameters: " + e.Text());
  }
  if (url.empty()) return ErrorOutput("url is required");
  if (ContainsSecretValue(url)) return ErrorOutput(std::string(kSecretRefused));
  // Checked before curl parses the URL: curl rejects some schemes' forms (javascript:x) as
  // malformed, while the model should hear that only the scheme is wrong.
  if (std::string s = lower(url.substr(0, url.find(':'))); !hasScheme(url) || (s != "http" && s != "https")) {
    return ErrorOutput(std::string(kSchemeRefused));
  }
  auto parsed = parseURL(url);
  if (!parsed) return ErrorOutput("invalid url: " + parsed.error().Text());
  if (std::string why = checkTarget(parsed->get(), opts_); !why.empty()) return ErrorOutput(why);
  auto rewritten = detail::RewriteURL(url, opts_);
  if (!rewritten) return ErrorOutput("invalid url: " + rewritten.error().Text());

  if (timeoutSeconds <= 0) timeoutSeconds = kDefaultTimeoutSeconds;
  // Clamped so that the deadline arithmetic cannot overflow.
  timeoutSeconds = std::min<int64_t>(timeoutSeconds, 24 * 3600);
  auto [tctx, cancel] = WithTimeout(ctx, std::chrono::seconds(timeoutSeconds));

  http::Request req;
  req.method = "GET";
  req.url = *rewritten;
  req.maxRedirects = 0;  // followed below, so that every hop's host is checked
  req.acceptCompressed = true;
  req.headers.Set("User-Agent", std::string("Orvex/1.0 (AI agent; +") + ORVEX_PROJECT_URL + ")");
  req.headers.Set("Accept", "text/html, text/plain, text/markdown, application/json, */*");
  // The check that holds for names too: the address each connection is about to be opened to.
  req.connectFilter = [this](const http::IPAddress& ip, uint16_t) { return permitted(ip, opts_); };

  for (int hop = 0;; ++hop) {
    http::ResponseHead head;
    std::string contentType;
    std::string body;
    auto onHead = [&](const http::ResponseHead& h) {
      head = h;
      contentType = h.headers.Get("Content-Type").value_or("");
      return h.status == 200 && isText(lower(contentType));
    };
    auto onBody = [&](std::string_view piece) {
      body.append(piece.substr(0, kMaxRead - body.size()));
      return body.size() < kMaxRead;
    };
    auto sent = client_->Stream(tctx, req, onHead, onBody);
    if (!sent) {
      if (const auto* r = As<http::ConnectRefused>(sent.error().error)) {
        auto at = parseURL(req.url);
        std::string host = at ? hostName(at->get()) : std::string();
        return ErrorOutput(fmt::format("{} ({} resolves to {})", kPrivateRefused, host, r->address.Text()));
      }
      const char* step = sent.error().stage == http::Stage::Request ? "fetch error: " : "read error: ";
      return ErrorOutput(step + sent.error().error.Text());
    }
    if (isRedirect(head.status)) {
      auto location = head.headers.Get("Location");
      if (!location || location->empty()) return ErrorOutput(fmt::format("HTTP {} {} {}", head.status, head.status, reasonPhrase(head.status)));
      if (hop >= kMaxRedirects) {
        return ErrorOutput(fmt::format("fetch error: Get \"{}\": stopped after {} redirects", req.url, kMaxRedirects));
      }
      auto base = parseURL(req.url);
      if (!base) return ErrorOutput("fetch error: redirect: " + base.error().Text());
      auto next = parseURL(*location, base->get());
      if (!next) return ErrorOutput("fetch error: redirect: " + next.error().Text());
      if (std::string why = checkTarget(next->get(), opts_); !why.empty()) return ErrorOutput(why);
      std::string nextURL = part(next->get(), CURLUPART_URL);
      if (ContainsSecretValue(nextURL)) return ErrorOutput(std::string(kSecretRefused));
      // A redirect leaves for another host only when the user would have let the call go there.
      std::string nextHost = hostName(next->get());
      const safety::Scope* scope = safety::ScopeOf(ctx);
      if (scope != nullptr && lower(nextHost) != lower(hostName(base->get())) &&
          !scope->Grants->HostAllowed(nextHost)) {
        return ErrorOutput(fmt::format(
            "redirected to {}, a host this conversation has not allowed; fetch that URL directly so the user can "
            "approve it",
            nextURL));
      }
      req.url = std::move(nextURL);
      continue;
    }
    if (head.status != 200) {
      return ErrorOutput(fmt::format("HTTP {} {} {}", head.status, head.status, reasonPhrase(head.status)));
    }
    std::string ct = lower(contentType);
    if (!isText(ct)) return ErrorOutput(fmt::format("binary content not supported (Content-Type: {})", contentType));

    std::string text = std::move(body);
    if (isHTML(ct)) {
      if (auto md = htmlmd::Convert(text)) text = std::move(*md);
    }
    if (text.size() > kMaxText) text = std::string(CutBytesAtRune(text, kMaxText)) + "\n\n[content truncated]";
    return Output{std::move(text), false};
  }
}

}  // namespace orvex::tool::fetch
