#include <algorithm>
#include <cctype>
#include <string>
#include <utility>
#include <vector>

#include "core/text.h"
#include "htmlmd/htmlmd.h"

namespace orvex::htmlmd {

namespace {

// Past this depth a subtree is read as plain text, so the recursion stays shallow whatever
// gumbo builds (it adds implied elements beyond what the markup nests).
constexpr int kMaxRenderDepth = kMaxNesting + 64;

using Children = GumboVector;

const Children* childrenOf(const GumboNode* n) {
  if (n->type == GUMBO_NODE_ELEMENT || n->type == GUMBO_NODE_TEMPLATE) return &n->v.element.children;
  if (n->type == GUMBO_NODE_DOCUMENT) return &n->v.document.children;
  return nullptr;
}

template <class F>
void forChildren(const GumboNode* n, F&& f) {
  const Children* c = childrenOf(n);
  if (!c) return;
  for (unsigned i = 0; i < c->length; ++i) f(static_cast<const GumboNode*>(c->data[i]));
}

GumboTag tagOf(const GumboNode* n) { return n->type == GUMBO_NODE_ELEMENT ? n->v.element.tag : GUMBO_TAG_UNKNOWN; }

bool isElement(const GumboNode* n) { return n->type == GUMBO_NODE_ELEMENT; }

bool isText(const GumboNode* n) {
  return n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_WHITESPACE || n->type == GUMBO_NODE_CDATA;
}

std::string attr(const GumboNode* n, const char* name) {
  if (!isElement(n)) return {};
  const GumboAttribute* a = gumbo_get_attribute(&n->v.element.attributes, name);
  return a ? std::string(a->value) : std::string();
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

bool dropped(GumboTag t) {
  switch (t) {
    case GUMBO_TAG_SCRIPT: case GUMBO_TAG_STYLE: case GUMBO_TAG_NOSCRIPT: case GUMBO_TAG_HEAD:
    case GUMBO_TAG_TEMPLATE: case GUMBO_TAG_TITLE: case GUMBO_TAG_META: case GUMBO_TAG_LINK:
    case GUMBO_TAG_BASE: case GUMBO_TAG_IFRAME: case GUMBO_TAG_OBJECT: case GUMBO_TAG_EMBED:
    case GUMBO_TAG_SVG: case GUMBO_TAG_MATH: case GUMBO_TAG_CANVAS: case GUMBO_TAG_SELECT:
    case GUMBO_TAG_DATALIST: case GUMBO_TAG_TEXTAREA: case GUMBO_TAG_INPUT: case GUMBO_TAG_NOFRAMES:
    case GUMBO_TAG_NOEMBED: case GUMBO_TAG_PARAM: case GUMBO_TAG_SOURCE: case GUMBO_TAG_TRACK:
    case GUMBO_TAG_AREA: case GUMBO_TAG_MAP:
      return true;
    default:
      return false;
  }
}

bool isBlock(GumboTag t) {
  switch (t) {
    case GUMBO_TAG_HTML: case GUMBO_TAG_BODY: case GUMBO_TAG_P: case GUMBO_TAG_DIV: case GUMBO_TAG_SECTION:
    case GUMBO_TAG_ARTICLE: case GUMBO_TAG_MAIN: case GUMBO_TAG_HEADER: case GUMBO_TAG_FOOTER: case GUMBO_TAG_NAV:
    case GUMBO_TAG_ASIDE: case GUMBO_TAG_H1: case GUMBO_TAG_H2: case GUMBO_TAG_H3: case GUMBO_TAG_H4:
    case GUMBO_TAG_H5: case GUMBO_TAG_H6: case GUMBO_TAG_HGROUP: case GUMBO_TAG_UL: case GUMBO_TAG_OL:
    case GUMBO_TAG_LI: case GUMBO_TAG_DL: case GUMBO_TAG_DT: case GUMBO_TAG_DD: case GUMBO_TAG_PRE:
    case GUMBO_TAG_BLOCKQUOTE: case GUMBO_TAG_TABLE: case GUMBO_TAG_CAPTION: case GUMBO_TAG_THEAD:
    case GUMBO_TAG_TBODY: case GUMBO_TAG_TFOOT: case GUMBO_TAG_TR: case GUMBO_TAG_TD: case GUMBO_TAG_TH:
    case GUMBO_TAG_HR: case GUMBO_TAG_FIGURE: case GUMBO_TAG_FIGCAPTION: case GUMBO_TAG_ADDRESS:
    case GUMBO_TAG_DETAILS: case GUMBO_TAG_SUMMARY: case GUMBO_TAG_FORM: case GUMBO_TAG_FIELDSET:
    case GUMBO_TAG_LEGEND: case GUMBO_TAG_CENTER: case GUMBO_TAG_MENU:
    case GUMBO_TAG_DIR: case GUMBO_TAG_LISTING: case GUMBO_TAG_XMP: case GUMBO_TAG_PLAINTEXT:
    case GUMBO_TAG_VIDEO: case GUMBO_TAG_AUDIO: case GUMBO_TAG_FRAMESET: case GUMBO_TAG_FRAME:
      return true;
    default:
      return false;
  }
}

// Inline elements with a Markdown form of their own; any other inline element (span, font, a
// custom element) is transparent.
bool hasInlineForm(GumboTag t) {
  switch (t) {
    case GUMBO_TAG_A: case GUMBO_TAG_EM: case GUMBO_TAG_I: case GUMBO_TAG_STRONG: case GUMBO_TAG_B:
    case GUMBO_TAG_CODE: case GUMBO_TAG_KBD: case GUMBO_TAG_SAMP: case GUMBO_TAG_TT: case GUMBO_TAG_DEL:
    case GUMBO_TAG_S: case GUMBO_TAG_STRIKE: case GUMBO_TAG_IMG: case GUMBO_TAG_BR:
      return true;
    default:
      return false;
  }
}

bool hasBlockChild(const GumboNode* n) {
  bool found = false;
  forChildren(n, [&](const GumboNode* c) { found = found || (isElement(c) && isBlock(tagOf(c))); });
  return found;
}

// The text below n in document order, white space as written; <br> becomes a line feed.
// Iterative, so any depth is safe.
std::string subtreeText(const GumboNode* root) {
  std::string out;
  std::vector<const GumboNode*> stack{root};
  while (!stack.empty()) {
    const GumboNode* n = stack.back();
    stack.pop_back();
    if (isText(n)) {
      out += n->v.text.text;
      continue;
    }
    if (!isElement(n) || (n != root && dropped(tagOf(n)))) continue;
    if (tagOf(n) == GUMBO_TAG_BR) out += '\n';
    const Children* c = childrenOf(n);
    for (unsigned i = c->length; i-- > 0;) stack.push_back(static_cast<const GumboNode*>(c->data[i]));
  }
  return out;
}

std::string collapse(std::string_view s) {
  std::string out;
  bool space = true;
  for (char c : s) {
    if (isSpace(c)) {
      if (!space) out += ' ';
      space = true;
    } else {
      out += c;
      space = false;
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

bool isAlnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) || (static_cast<unsigned char>(c) & 0x80); }

// The UTF-8 forms of the non-ASCII space separators (no-break, ogham, en quad to hair, narrow
// no-break, medium mathematical, ideographic). Markdown counts them as white space when it
// decides whether an emphasis marker opens or closes, although HTML keeps them as text.
constexpr std::string_view kUnicodeSpaces[] = {
    "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
    "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
    "\xE2\x80\x8A", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

// Length of the white space (ASCII or a Unicode space separator) that s starts with, or 0.
size_t leadingSpace(std::string_view s) {
  if (s.empty()) return 0;
  if (isSpace(s[0])) return 1;
  for (std::string_view u : kUnicodeSpaces) {
    if (s.starts_with(u)) return u.size();
  }
  return 0;
}

// Length of the white space that s ends with, or 0.
size_t trailingSpace(std::string_view s) {
  if (s.empty()) return 0;
  if (isSpace(s.back())) return 1;
  for (std::string_view u : kUnicodeSpaces) {
    if (s.ends_with(u)) return u.size();
  }
  return 0;
}

// Inline text being built, with white space collapsed the way a browser does across element
// boundaries.
struct Inline {
  std::string s;
  bool space = true;  // at the start or after white space: the next white space is dropped
  bool linkText = false;  // inside a link's brackets, where a bracket of the text would end them

  void text(std::string_view t) {
    for (size_t i = 0; i < t.size(); ++i) {
      char c = t[i];
      if (isSpace(c)) {
        if (!space) s += ' ';
        space = true;
        continue;
      }
      bool escape = c == '*' || c == '`' || c == '\\' || (linkText && (c == '[' || c == ']'));
      if (c == '_') {
        // Only an underscore inside a word is safe as it is; a no-break space is no word.
        bool before = !s.empty() && isAlnum(s.back()) && trailingSpace(s) == 0;
        bool after = i + 1 < t.size() && isAlnum(t[i + 1]) && leadingSpace(t.substr(i + 1)) == 0;
        escape = !(before && after);
      }
      if (escape) s += '\\';
      s += c;
      space = false;
    }
  }
  void raw(std::string_view t) {
    if (t.empty()) return;
    s += t;
    space = isSpace(t.back());
  }
};

std::string_view trimBlank(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && isSpace(s[b])) ++b;
  while (e > b && isSpace(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// A backtick fence longer than any run of backticks in s.
std::string fenceFor(std::string_view s, size_t least) {
  size_t run = 0, longest = 0;
  for (char c : s) {
    run = c == '`' ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return std::string(std::max(least, longest + 1), '`');
}

std::string codeLanguage(const GumboNode* n) {
  {
    std::string cls = attr(n, "class");
    size_t i = 0;
    while (i < cls.size()) {
      while (i < cls.size() && isSpace(cls[i])) ++i;
      size_t j = i;
      while (j < cls.size() && !isSpace(cls[j])) ++j;
      std::string_view tok = std::string_view(cls).substr(i, j - i);
      for (std::string_view prefix : {"language-", "lang-"}) {
        if (StartsWith(tok, prefix) && tok.size() > prefix.size()) return std::string(tok.substr(prefix.size()));
      }
      i = j;
    }
  }
  return {};
}

// A URL written so that Markdown reads it whole.
std::string linkTarget(std::string_view url) {
  std::string out;
  for (char c : url) {
    if (c == ' ') {
      out += "%20";
    } else if (c == '(' || c == ')') {
      out += c == '(' ? "%28" : "%29";
    } else if (c != '\n' && c != '\r' && c != '\t') {
      out += c;
    }
  }
  return out;
}

std::string titlePart(const GumboNode* n) {
  std::string t = collapse(attr(n, "title"));
  if (t.empty()) return {};
  std::string out = " \"";
  for (char c : t) {
    if (c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

struct Block {
  std::string text;
  bool list = false;
};

class Converter {
 public:
  std::string Render(const GumboNode* root) {
    std::vector<Block> bs;
    blocks(root, 0, bs);
    return join(bs);
  }

 private:
  static std::string join(const std::vector<Block>& bs) {
    std::string out;
    for (const Block& b : bs) {
      if (!out.empty()) out += "\n\n";
      out += b.text;
    }
    return out;
  }

  // One line of a paragraph with a start that Markdown would read as a block of its own
  // escaped: a heading, quote, list item, rule, code fence or heading underline.
  static std::string escapeLineStart(std::string_view line) {
    std::string l(line);
    if (l.empty()) return l;
    char c = l[0];
    std::string_view body = trimBlank(l);
    bool onlyOf = !body.empty() && body.find_first_not_of(c) == std::string_view::npos;
    bool marker = c == '#' || c == '>' || ((c == '-' || c == '+') && (l.size() == 1 || l[1] == ' ')) ||
                  ((c == '-' || c == '=') && onlyOf) || StartsWith(l, "~~~");
    if (!marker && std::isdigit(static_cast<unsigned char>(c))) {
      size_t i = 0;
      while (i < l.size() && std::isdigit(static_cast<unsigned char>(l[i]))) ++i;
      if (i < l.size() && (l[i] == '.' || l[i] == ')') && (i + 1 == l.size() || l[i + 1] == ' ')) {
        l.insert(i, "\\");
        return l;
      }
    }
    if (marker) l.insert(0, "\\");
    return l;
  }

  // Ends a paragraph: no white space or line breaks at its ends, and every line (a <br> starts
  // one) safe from being read as the start of another block.
  static std::string paragraph(std::string_view s) {
    std::string_view p = trimBlank(s);
    while (p.size() >= 3 && p.ends_with("  \n")) p = trimBlank(p.substr(0, p.size() - 3));
    std::string out;
    size_t i = 0;
    while (i < p.size()) {
      size_t e = p.find('\n', i);
      if (e == std::string_view::npos) e = p.size();
      if (i > 0) out += '\n';
      out += escapeLineStart(p.substr(i, e - i));
      i = e + 1;
    }
    return out;
  }

  // The children of n as blocks; runs of inline content become paragraphs.
  void blocks(const GumboNode* n, int depth, std::vector<Block>& out) {
    Inline para;
    auto flush = [&] {
      std::string p = paragraph(para.s);
      if (!p.empty()) out.push_back({std::move(p)});
      para = Inline{};
    };
    forChildren(n, [&](const GumboNode* c) {
      if (isElement(c) && !dropped(tagOf(c)) &&
          (isBlock(tagOf(c)) || (!hasInlineForm(tagOf(c)) && hasBlockChild(c)))) {
        flush();
        block(c, depth + 1, out);
      } else {
        inlineNode(c, depth + 1, para);
      }
    });
    flush();
  }

  void block(const GumboNode* n, int depth, std::vector<Block>& out) {
    if (depth > kMaxRenderDepth) {
      std::string p = paragraph(collapse(subtreeText(n)));
      if (!p.empty()) out.push_back({std::move(p)});
      return;
    }
    GumboTag t = tagOf(n);
    switch (t) {
      case GUMBO_TAG_H1: case GUMBO_TAG_H2: case GUMBO_TAG_H3: case GUMBO_TAG_H4: case GUMBO_TAG_H5:
      case GUMBO_TAG_H6: {
        std::string text = oneLine(n, depth);
        if (!text.empty()) out.push_back({std::string(t - GUMBO_TAG_H1 + 1, '#') + " " + text});
        return;
      }
      case GUMBO_TAG_UL: case GUMBO_TAG_OL: case GUMBO_TAG_MENU: case GUMBO_TAG_DIR: {
        std::string l = list(n, depth, t == GUMBO_TAG_OL);
        if (!l.empty()) out.push_back({std::move(l), true});
        return;
      }
      case GUMBO_TAG_PRE: case GUMBO_TAG_LISTING: case GUMBO_TAG_XMP: case GUMBO_TAG_PLAINTEXT:
        out.push_back({codeBlock(n)});
        return;
      case GUMBO_TAG_BLOCKQUOTE: {
        std::vector<Block> inner;
        blocks(n, depth, inner);
        std::string q = join(inner);
        if (q.empty()) return;
        std::string text;
        size_t i = 0;
        while (i <= q.size()) {
          size_t e = q.find('\n', i);
          if (e == std::string::npos) e = q.size();
          std::string_view line = std::string_view(q).substr(i, e - i);
          if (!text.empty()) text += '\n';
          text += line.empty() ? ">" : "> " + std::string(line);
          i = e + 1;
        }
        out.push_back({std::move(text)});
        return;
      }
      case GUMBO_TAG_TABLE: {
        std::string tb = table(n, depth, out);
        if (!tb.empty()) out.push_back({std::move(tb)});
        return;
      }
      case GUMBO_TAG_HR:
        out.push_back({"---"});
        return;
      default:
        blocks(n, depth, out);
    }
  }

  // Inline content of n on one line (headings, table cells).
  std::string oneLine(const GumboNode* n, int depth) {
    Inline in;
    inlineChildren(n, depth, in);
    return collapse(in.s);
  }

  void inlineChildren(const GumboNode* n, int depth, Inline& out) {
    forChildren(n, [&](const GumboNode* c) { inlineNode(c, depth + 1, out); });
  }

  // Renders n's children into a fresh buffer and puts them between the markers, with the
  // buffer's outer white space outside them ("a<em> b </em>c" -> "a *b* c"). For emphasis that
  // includes no-break and other Unicode spaces, which keep a marker from opening or closing;
  // they stay as they are, only outside.
  void wrapped(const GumboNode* n, int depth, Inline& out, std::string_view open, std::string_view close,
               bool link = false) {
    Inline sub;
    sub.space = out.space;
    sub.linkText = out.linkText || link;
    inlineChildren(n, depth, sub);
    std::string_view body = sub.s;
    if (link) {
      body = trimBlank(body);
    } else {
      while (size_t k = leadingSpace(body)) body.remove_prefix(k);
      while (size_t k = trailingSpace(body)) body.remove_suffix(k);
    }
    if (body.empty()) {
      if (!sub.s.empty()) {
        if (!trimBlank(sub.s).empty()) {
          out.raw(sub.s);
        } else if (!out.space) {
          out.raw(" ");
        }
      }
      return;
    }
    size_t lead = static_cast<size_t>(body.data() - sub.s.data());
    out.raw(std::string_view(sub.s).substr(0, lead));
    out.raw(open);
    out.raw(body);
    out.raw(close);
    out.raw(std::string_view(sub.s).substr(lead + body.size()));
  }

  void inlineNode(const GumboNode* n, int depth, Inline& out) {
    if (isText(n)) {
      out.text(n->v.text.text);
      return;
    }
    if (!isElement(n) || dropped(tagOf(n))) return;
    if (depth > kMaxRenderDepth) {
      out.text(subtreeText(n));
      return;
    }
    switch (tagOf(n)) {
      case GUMBO_TAG_BR:
        // A break right after another one is kept too: the empty line is what the page shows.
        if (!out.s.ends_with("  \n")) {
          while (!out.s.empty() && out.s.back() == ' ') out.s.pop_back();
        }
        if (!out.s.empty()) out.raw("  \n");
        out.space = true;
        return;
      case GUMBO_TAG_EM: case GUMBO_TAG_I:
        wrapped(n, depth, out, "*", "*");
        return;
      case GUMBO_TAG_STRONG: case GUMBO_TAG_B:
        wrapped(n, depth, out, "**", "**");
        return;
      case GUMBO_TAG_DEL: case GUMBO_TAG_S: case GUMBO_TAG_STRIKE:
        wrapped(n, depth, out, "~~", "~~");
        return;
      case GUMBO_TAG_CODE: case GUMBO_TAG_KBD: case GUMBO_TAG_SAMP: case GUMBO_TAG_TT: {
        std::string code = collapse(subtreeText(n));
        if (code.empty()) return;
        std::string fence = fenceFor(code, 1);
        bool pad = code.front() == '`' || code.back() == '`';
        std::string text = fence + (pad ? " " : "") + code + (pad ? " " : "") + fence;
        // Leading white space of the element still separates it from what came before.
        const std::string raw = subtreeText(n);
        if (!raw.empty() && isSpace(raw.front()) && !out.space) out.raw(" ");
        out.raw(text);
        if (!raw.empty() && isSpace(raw.back())) out.raw(" ");
        return;
      }
      case GUMBO_TAG_IMG: {
        std::string src = attr(n, "src");
        std::string alt = collapse(attr(n, "alt"));
        if (src.empty() || StartsWith(src, "data:")) {
          // Inline image data would only be noise; the description is what is left.
          out.text(alt);
          return;
        }
        std::string altEsc;
        for (char c : alt) {
          if (c == '[' || c == ']') altEsc += '\\';
          altEsc += c;
        }
        out.raw("![" + altEsc + "](" + linkTarget(src) + titlePart(n) + ")");
        return;
      }
      case GUMBO_TAG_A: {
        std::string href = std::string(trimBlank(attr(n, "href")));
        if (href.empty() || StartsWith(href, "javascript:")) {
          inlineChildren(n, depth, out);
          return;
        }
        wrapped(n, depth, out, "[", "](" + linkTarget(href) + titlePart(n) + ")", true);
        return;
      }
      default:
        if (isBlock(tagOf(n))) {
          // A block inside inline content (a table cell, a link around a div): read as text
          // separated by blanks.
          out.text(" ");
          if (tagOf(n) == GUMBO_TAG_PRE) {
            out.text(subtreeText(n));
          } else {
            inlineChildren(n, depth, out);
          }
          out.text(" ");
          return;
        }
        inlineChildren(n, depth, out);
    }
  }

  std::string codeBlock(const GumboNode* n) {
    std::string lang = codeLanguage(n);
    if (lang.empty()) {
      forChildren(n, [&](const GumboNode* c) {
        if (lang.empty() && tagOf(c) == GUMBO_TAG_CODE) lang = codeLanguage(c);
      });
    }
    std::string code = subtreeText(n);
    while (!code.empty() && (code.back() == '\n' || code.back() == '\r')) code.pop_back();
    std::string fence = fenceFor(code, 3);
    return fence + lang + "\n" + code + (code.empty() ? "" : "\n") + fence;
  }

  std::string list(const GumboNode* n, int depth, bool ordered) {
    long number = 1;
    if (ordered) {
      std::string start = attr(n, "start");
      char* end = nullptr;
      long v = std::strtol(start.c_str(), &end, 10);
      if (!start.empty() && end && *end == '\0' && v >= 0 && v < 1000000000) number = v;
    }
    std::vector<std::string> items;
    forChildren(n, [&](const GumboNode* c) {
      GumboTag t = tagOf(c);
      if (isText(c)) {
        std::string s = collapse(c->v.text.text);
        if (!s.empty()) items.push_back(s);
        return;
      }
      if (!isElement(c) || dropped(t)) return;
      if ((t == GUMBO_TAG_UL || t == GUMBO_TAG_OL) && !items.empty()) {
        // A list put directly in a list belongs to the item before it.
        std::string sub = list(c, depth + 1, t == GUMBO_TAG_OL);
        if (!sub.empty()) items.back() += "\n" + sub;
        return;
      }
      items.push_back(itemBody(c, depth + 1));
    });
    std::string out;
    for (const std::string& item : items) {
      std::string marker = ordered ? std::to_string(number++) + ". " : "- ";
      if (!out.empty()) out += '\n';
      std::string indent(marker.size(), ' ');
      size_t i = 0;
      bool first = true;
      while (i <= item.size()) {
        size_t e = item.find('\n', i);
        if (e == std::string::npos) e = item.size();
        std::string_view line = std::string_view(item).substr(i, e - i);
        if (first) {
          out += line.empty() ? std::string(trimBlank(marker)) : marker + std::string(line);
        } else {
          out += '\n';
          if (!line.empty()) out += indent + std::string(line);
        }
        first = false;
        i = e + 1;
      }
    }
    return out;
  }

  std::string itemBody(const GumboNode* li, int depth) {
    std::vector<Block> bs;
    if (isBlock(tagOf(li)) || hasBlockChild(li) || tagOf(li) == GUMBO_TAG_LI) {
      blocks(li, depth, bs);
    } else {
      Inline in;
      inlineNode(li, depth, in);
      std::string p = paragraph(in.s);
      if (!p.empty()) bs.push_back({p});
    }
    std::string out;
    for (size_t i = 0; i < bs.size(); ++i) {
      if (i > 0) out += bs[i].list ? "\n" : "\n\n";
      out += bs[i].text;
    }
    return out;
  }

  std::string cell(const GumboNode* n, int depth) {
    std::string text = oneLine(n, depth);
    std::string out;
    for (char c : text) {
      if (c == '|') out += '\\';
      out += c;
    }
    return out;
  }

  std::string table(const GumboNode* n, int depth, std::vector<Block>& out) {
    std::vector<std::vector<std::string>> rows;
    auto addRow = [&](const GumboNode* tr) {
      std::vector<std::string> row;
      forChildren(tr, [&](const GumboNode* c) {
        if (tagOf(c) == GUMBO_TAG_TD || tagOf(c) == GUMBO_TAG_TH) row.push_back(cell(c, depth + 1));
      });
      if (!row.empty()) rows.push_back(std::move(row));
    };
    forChildren(n, [&](const GumboNode* c) {
      switch (tagOf(c)) {
        case GUMBO_TAG_CAPTION: {
          std::string cap = paragraph(oneLine(c, depth + 1));
          if (!cap.empty()) out.push_back({std::move(cap)});
          break;
        }
        case GUMBO_TAG_THEAD: case GUMBO_TAG_TBODY: case GUMBO_TAG_TFOOT:
          forChildren(c, [&](const GumboNode* tr) {
            if (tagOf(tr) == GUMBO_TAG_TR) addRow(tr);
          });
          break;
        case GUMBO_TAG_TR:
          addRow(c);
          break;
        default:
          break;
      }
    });
    if (rows.empty()) return {};
    size_t cols = 0;
    for (const auto& r : rows) cols = std::max(cols, r.size());
    std::string text;
    auto writeRow = [&](const std::vector<std::string>& r) {
      text += "|";
      for (size_t i = 0; i < cols; ++i) text += " " + (i < r.size() ? r[i] : std::string()) + " |";
      text += "\n";
    };
    writeRow(rows[0]);
    text += "|";
    for (size_t i = 0; i < cols; ++i) text += " --- |";
    text += "\n";
    for (size_t i = 1; i < rows.size(); ++i) writeRow(rows[i]);
    text.pop_back();
    return text;
  }
};

}  // namespace

std::string Convert(const Document& doc) { return Converter().Render(doc.Root()); }

Result<std::string> Convert(std::string_view html) {
  auto doc = Document::Parse(html);
  if (!doc) return Fail(doc.error());
  return Convert(*doc);
}

}  // namespace orvex::htmlmd
