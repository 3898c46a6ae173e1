/*
 * Checks the Markdown that Convert makes from HTML, comparing the whole output byte for byte.
 * Tables of small fragments go through md, which turns a refused conversion into a test failure;
 * two whole pages then show the same rules working together, one well formed and one with broken
 * markup. The nesting test calls Convert directly, because there a refusal is a valid outcome.
 */
#include "htmlmd/htmlmd.h"

#include <gtest/gtest.h>

#include <string>

namespace orvex::htmlmd {
namespace {

// A failed conversion is recorded and gives an empty string, so the Result is not read without a
// value and the remaining rows of a table still run.
std::string md(std::string_view html) {
  auto r = Convert(html);
  EXPECT_TRUE(r) << r.error().Text();
  return r ? *r : std::string();
}

// Shared by both tables. The wanted text is the complete output, which ends without a newline.
struct Case {
  const char* name;
  const char* html;
  const char* want;
};

// Nested content is indented by the width of its parent's marker: "- " takes 2 columns and "2. "
// takes 3, so the item "deep" stands 5 columns in. A code fence must be longer than any run of
// backticks inside it, so text with ``` gets a fence of four, and inline code holding one backtick
// is wrapped in two.
TEST(Convert, Fragments) {
  // Blocks are separated by one blank line and the source's own white space does not count, except
  // inside pre. Spaces just inside emphasis move outside the markers, since "* b *" would not be
  // read as emphasis. A table without a head uses its first row as the header, and a short row is
  // filled up with empty cells. An underscore is escaped at the edge of a word but not within one,
  // as in snake_case.
  const Case cases[] = {
      {"headings", "<h1>Title</h1><h3>Sub <em>x</em></h3>", "# Title\n\n### Sub *x*"},
      {"paragraphs", "<p>one</p><p>two</p>", "one\n\ntwo"},
      {"bare text and div", "a<div>b</div>c", "a\n\nb\n\nc"},
      {"white space collapses across tags", "<p>  a \n\t b <span> c</span>  </p>", "a b c"},
      {"emphasis keeps spaces outside", "<p>a<em> b </em>c <strong>d</strong><b>e</b></p>", "a *b* c **d****e**"},
      {"strike", "<p><del>old</del> new</p>", "~~old~~ new"},
      {"link with title", "<p>see <a href=\"https://x.org/a b\" title=\"T\">the docs</a>.</p>",
       "see [the docs](https://x.org/a%20b \"T\")."},
      {"link without href is text", "<p><a name=\"x\">anchor</a></p>", "anchor"},
      {"image", "<p><img src=\"/i.png\" alt=\"a [b]\"></p>", "![a \\[b\\]](/i.png)"},
      {"image inside link", "<a href=\"/big\"><img src=\"/s.png\" alt=\"pic\"></a>", "[![pic](/s.png)](/big)"},
      {"data image keeps its description only", "<p>x <img src=\"data:image/png;base64,AAAA\" alt=\"dot\"></p>",
       "x dot"},
      {"unordered list", "<ul><li>a</li><li>b <b>c</b></li></ul>", "- a\n- b **c**"},
      {"ordered list with start", "<ol start=\"3\"><li>x</li><li>y</li></ol>", "3. x\n4. y"},
      {"nested lists", "<ul><li>a<ol><li>one</li><li>two<ul><li>deep</li></ul></li></ol></li><li>b</li></ul>",
       "- a\n  1. one\n  2. two\n     - deep\n- b"},
      {"list item with paragraphs", "<ul><li><p>first</p><p>second</p></li></ul>", "- first\n\n  second"},
      {"inline code", "<p>run <code>ls -l</code> now</p>", "run `ls -l` now"},
      {"inline code with backticks", "<p><code>a`b</code></p>", "``a`b``"},
      {"code block with language", "<pre><code class=\"hljs language-python\">def f():\n    return 1\n</code></pre>",
       "```python\ndef f():\n    return 1\n```"},
      {"code block keeps markup characters", "<pre>a *b* &lt;c&gt;\n\n  d</pre>", "```\na *b* <c>\n\n  d\n```"},
      {"code block with a fence inside", "<pre>```\nx\n```</pre>", "````\n```\nx\n```\n````"},
      {"blockquote", "<blockquote><p>a</p><p>b</p></blockquote>", "> a\n>\n> b"},
      {"nested blockquote", "<blockquote>a<blockquote>b</blockquote></blockquote>", "> a\n>\n> > b"},
      {"table",
       "<table><thead><tr><th>Name</th><th>Value</th></tr></thead>"
       "<tbody><tr><td>a|b</td><td><p>1</p><p>2</p></td></tr><tr><td>only</td></tr></tbody></table>",
       "| Name | Value |\n| --- | --- |\n| a\\|b | 1 2 |\n| only |  |"},
      {"table caption", "<table><caption>Cap</caption><tr><td>x</td></tr></table>", "Cap\n\n| x |\n| --- |"},
      {"rule and line break", "<p>a<br>b</p><hr><p>c</p>", "a  \nb\n\n---\n\nc"},
      {"character references", "<p>&lt;tag&gt; &amp; &copy; &#x41;&#66;</p>", "<tag> & \xC2\xA9 AB"},
      {"dropped content",
       "<html><head><title>T</title><style>p{}</style></head><body><script>x()</script><noscript>n</noscript>"
       "<template><p>t</p></template><p>kept</p></body></html>",
       "kept"},
      {"markdown characters escaped", "<p>a*b* _c_ snake_case `d`</p>", "a\\*b\\* \\_c\\_ snake_case \\`d\\`"},
      {"line-start markers escaped", "<p># not a heading</p><p>1. not a list</p><p>- no</p>",
       "\\# not a heading\n\n1\\. not a list\n\n\\- no"},
      {"blocks inside a span", "<span><p>a</p><p>b</p></span>", "a\n\nb"},
      {"block inside a link", "<a href=\"/x\"><div>Title</div><div>Sub</div></a>", "[Title Sub](/x)"},
      {"empty document", "", ""},
  };
  // EXPECT goes on after a mismatch, so one run reports every failing row by name.
  for (const Case& c : cases) EXPECT_EQ(md(c.html), c.want) << c.name;
}

// Inputs whose Markdown would read differently from the page: markers that do not open or
// close, brackets that end a link early, breaks that vanish, text taken for a block.
TEST(Convert, MarkupThatWouldBreak) {
  // A no-break space, bytes C2 A0, counts as white space next to a marker, so "**Note:" followed
  // by it and "**" would not close; it is moved outside the marker but kept. Some literals are
  // split, as in "\xA0" "baz", because a hex escape would otherwise swallow the letters b and a as
  // digits. In the list item with two breaks, the middle line is 4 spaces: 2 of indent and 2 of
  // the break. Text after a break starts a line, so its "#", "-" or "2)" needs escaping as at the
  // start of a paragraph.
  const Case cases[] = {
      {"no-break space at the end of strong", "<p><strong>Note:&nbsp;</strong>Read</p>", "**Note:**\xC2\xA0Read"},
      {"no-break space at the start of em", "<p><em>&nbsp;x</em></p>", "\xC2\xA0*x*"},
      {"no-break spaces on both sides", "<p>foo&nbsp;<i>&nbsp;bar&nbsp;</i>&nbsp;baz</p>",
       "foo\xC2\xA0\xC2\xA0*bar*\xC2\xA0\xC2\xA0" "baz"},
      {"no-break and ASCII spaces", "<p><i>foo </i>&nbsp;bar <i>&nbsp;baz</i></p>", "*foo* \xC2\xA0" "bar \xC2\xA0*baz*"},
      {"ideographic space in strong", "<p><b>x&#x3000;</b>y</p>", "**x**\xE3\x80\x80y"},
      {"strike with no-break spaces", "<p><del>&nbsp;old&nbsp;</del>new</p>", "\xC2\xA0~~old~~\xC2\xA0new"},
      {"emphasis of a no-break space alone", "<p>a<em>&nbsp;</em>b</p>", "a\xC2\xA0" "b"},
      {"no-break space is no word for an underscore", "<p>x&nbsp;_y_&nbsp;z snake_case</p>",
       "x\xC2\xA0\\_y\\_\xC2\xA0z snake_case"},
      {"brackets in link text", "<p><a href=\"u\">[1]</a> and <a href=\"v\">c[iao</a></p>", "[\\[1\\]](u) and [c\\[iao](v)"},
      {"brackets in emphasis in link text", "<a href=\"/x\"><em>[a]</em> b</a>", "[*\\[a\\]* b](/x)"},
      {"brackets in code in link text stay", "<a href=\"/x\"><code>a[0]</code></a>", "[`a[0]`](/x)"},
      {"brackets around an image in a link", "<a href=\"/big\">[<img src=\"/s.png\" alt=\"pic\"> zoom]</a>",
       "[\\[![pic](/s.png) zoom\\]](/big)"},
      {"two breaks", "a<br><br>b", "a  \n  \nb"},
      {"two breaks in a list item", "<ul><li>a<br><br>b</li></ul>", "- a  \n    \n  b"},
      {"breaks at the ends dropped", "<p><br>a<br><br></p>", "a"},
      {"block starts after breaks escaped", "<p>a<br># b<br>- c<br>--<br>~~~ d<br>2) e<br>&gt; f<br>==</p>",
       "a  \n\\# b  \n\\- c  \n\\--  \n\\~~~ d  \n2\\) e  \n\\> f  \n\\=="},
      {"rule and fence as text", "<p>---</p><p>~~~ x</p><p>===</p>", "\\---\n\n\\~~~ x\n\n\\==="},
  };
  for (const Case& c : cases) EXPECT_EQ(md(c.html), c.want) << c.name;
}

// The navigation and the footer are part of the output, while the head and the scripts are not.
// The language of the code block comes from the class on pre here, not from the one on code as in
// the fragments.
TEST(Convert, ArticlePage) {
  // The raw string keeps its line breaks and indentation. The second cmake line must stay at the
  // left edge, because white space inside pre is content and indenting it would change the result.
  const char* page = R"(<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>Build guide</title>
<link rel="stylesheet" href="/s.css"><script>window.dataLayer=[];</script></head>
<body>
  <nav class="top"><ul><li><a href="/">Home</a></li><li><a href="/docs/">Docs</a></li></ul></nav>
  <main>
    <article>
      <h1>Building from source</h1>
      <p class="lead">This guide shows how to build <strong>frob</strong> on
         Linux.&nbsp;It takes <em>about five minutes</em>.</p>
      <h2 id="deps">Dependencies</h2>
      <ol>
        <li>A C compiler</li>
        <li>CMake &ge; 3.25
          <ul><li>Ninja is optional</li></ul>
        </li>
      </ol>
      <div class="highlight"><pre class="language-sh"><code>cmake -B build
cmake --build build</code></pre></div>
      <blockquote><p><b>Note:</b> see the <a href="/faq">FAQ</a>.</p></blockquote>
      <table>
        <tr><th>Option</th><th>Default</th></tr>
        <tr><td><code>FROB_TESTS</code></td><td>ON</td></tr>
      </table>
    </article>
  </main>
  <footer><p>&copy; 2026 Frob</p></footer>
  <script src="/app.js"></script>
</body></html>)";
  // Link targets come out as written, since no base address is given to resolve "/faq" against.
  // The nested list is indented by 3 because it belongs to item "2. ".
  EXPECT_EQ(md(page),
            "- [Home](/)\n- [Docs](/docs/)\n\n"
            "# Building from source\n\n"
            "This guide shows how to build **frob** on Linux.\xC2\xA0It takes *about five minutes*.\n\n"
            "## Dependencies\n\n"
            "1. A C compiler\n2. CMake \xE2\x89\xA5 3.25\n   - Ninja is optional\n\n"
            "```sh\ncmake -B build\ncmake --build build\n```\n\n"
            "> **Note:** see the [FAQ](/faq).\n\n"
            "| Option | Default |\n| --- | --- |\n| `FROB_TESTS` | ON |\n\n"
            "\xC2\xA9 2026 Frob");
}

TEST(Convert, ForumPageWithBrokenMarkup) {
  // Unclosed paragraphs and list items, mis-nested emphasis, stray table cells.
  const char* page = R"(<html><body>
<div id="post-1" class="post"><h2>Re: crash on start</h2>
<p>I get this:<br>
<pre>Segmentation fault (core dumped)</pre>
<p>Tried <i>both <b>fixes</i> below</b>:
<ul><li>reinstall<li>delete <tt>~/.cache</tt></ul>
<td>stray cell</td>
</div></body></html>)";
  // Closing i while b is still open splits the bold text in two: "fixes" lies inside both, and "
  // below" is only bold. That gives "*both **fixes***", then the space moved out of the second
  // part, then "**below**".
  EXPECT_EQ(md(page),
            "## Re: crash on start\n\n"
            "I get this:\n\n"
            "```\nSegmentation fault (core dumped)\n```\n\n"
            "Tried *both **fixes*** **below**:\n\n"
            "- reinstall\n- delete `~/.cache`\n\n"
            "stray cell");
}

TEST(Convert, DeepNestingIsRefusedOrRendered) {
  std::string shallow;
  // No div is closed, so the text lies 200 elements deep. End tags are not needed, as the parser
  // closes what is open at the end of the input.
  for (int i = 0; i < 200; ++i) shallow += "<div>";
  shallow += "deep text";
  auto ok = Convert(shallow);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(*ok, "deep text");

  std::string deep;
  // This makes 200000 elements, each inside the one before. The refusal has to come back as an
  // error and not as a crash. The test fixes no exact limit, only that it lies above the 200
  // levels accepted earlier.
  for (int i = 0; i < 100000; ++i) deep += "<div><span>";
  EXPECT_FALSE(Convert(deep));

  // Tags that never nest do not count, however many there are.
  std::string flat;
  // Each p ends the previous one, and br and img cannot have children, so these 60000 tags stay
  // only a few levels deep. A limit that counted tags instead of depth would fail here.
  for (int i = 0; i < 20000; ++i) flat += "<p>x<br><img src=a>";
  EXPECT_TRUE(Convert(flat));
}

}  // namespace
}  // namespace orvex::htmlmd
