#include <algorithm>
#include <array>
#include <cctype>
#include <string>

#include "htmlmd/htmlmd.h"

namespace orvex::htmlmd {

namespace {

bool isOneOf(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Elements that never hold content, or whose end tag is usually left out and implied by the
// next sibling: neither nests in the tree, so neither counts towards the depth.
bool nestsNot(std::string_view name) {
  return isOneOf(name, {"area", "base", "br", "col", "embed", "hr", "img", "input", "keygen", "link", "meta", "param",
                        "source", "track", "wbr", "p", "li", "dt", "dd", "option", "optgroup", "tr", "td", "th",
                        "thead", "tbody", "tfoot", "colgroup", "rb", "rt", "rp", "rtc", "html", "head", "body"});
}

// Elements whose content is raw text up to their own end tag.
bool rawText(std::string_view name) {
  return isOneOf(name, {"script", "style", "textarea", "title", "xmp", "iframe", "noembed", "noframes", "plaintext"});
}

size_t findCaseless(std::string_view s, std::string_view needle, size_t from) {
  auto it = std::search(s.begin() + static_cast<std::ptrdiff_t>(std::min(from, s.size())), s.end(), needle.begin(),
                        needle.end(), [](char a, char b) {
                          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
                        });
  return it == s.end() ? std::string_view::npos : static_cast<size_t>(it - s.begin());
}

// The end of a tag that starts at i ('<'), skipping quoted attribute values.
size_t tagEnd(std::string_view s, size_t i) {
  char quote = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      return i;
    }
  }
  return s.size();
}

// An estimate of the deepest nesting of start tags, cheap and on the high side: mis-nested and
// unclosed tags count as open.
int estimateDepth(std::string_view s) {
  int depth = 0, deepest = 0;
  size_t i = 0;
  while ((i = s.find('<', i)) != std::string_view::npos) {
    if (s.compare(i, 4, "<!--") == 0) {
      size_t end = s.find("-->", i + 4);
      i = end == std::string_view::npos ? s.size() : end + 3;
      continue;
    }
    bool closing = i + 1 < s.size() && s[i + 1] == '/';
    size_t n = i + (closing ? 2 : 1);
    if (n >= s.size() || !std::isalpha(static_cast<unsigned char>(s[n]))) {
      i = n;
      continue;
    }
    std::string name;
    while (n < s.size() && (std::isalnum(static_cast<unsigned char>(s[n])) || s[n] == '-')) {
      name += static_cast<char>(std::tolower(static_cast<unsigned char>(s[n])));
      ++n;
    }
    i = tagEnd(s, n);
    if (nestsNot(name)) continue;
    if (closing) {
      depth = std::max(0, depth - 1);
      continue;
    }
    deepest = std::max(deepest, ++depth);
    if (rawText(name)) {
      size_t end = findCaseless(s, "</" + name, i);
      i = end == std::string_view::npos ? s.size() : end;
    }
  }
  return deepest;
}

}  // namespace

struct Document::Output {
  GumboOutput* out = nullptr;
  ~Output() {
    if (out) gumbo_destroy_output(&kGumboDefaultOptions, out);
  }
};

Result<Document> Document::Parse(std::string_view html) {
  if (estimateDepth(html) > kMaxNesting) {
    return Fail(Error::Format("html nested deeper than {} elements", kMaxNesting));
  }
  auto out = std::make_shared<Output>();
  GumboOptions opts = kGumboDefaultOptions;
  opts.max_errors = 0;  // the parse errors are of no use here
  out->out = gumbo_parse_with_options(&opts, html.data(), html.size());
  if (!out->out) return Fail(Error::New("html parser failed"));
  return Document(std::move(out));
}

const GumboNode* Document::Root() const { return out_->out->root; }

}  // namespace orvex::htmlmd
