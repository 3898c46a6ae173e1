/*
 * Pins down the shared helpers for text, JSON, hashing, identifiers and log lines, largely through
 * tables of inputs and exact expected output. The JSON depth check is tested first by itself, then
 * through the parsers, splitters and validator that have to refuse what it refuses. The log test
 * also captures a line as it is logged, where the other tests compare return values.
 */
#include <gtest/gtest.h>

#include <set>

#include "core/crypto.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"

namespace orvex {
namespace {

TEST(Text, UTF8ValidityTable) {
  struct Case {
    std::string in;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain ascii text that is longer than eight bytes", true},
      {"привет, мир", true},
      {"\xF0\x9F\x98\x80 emoji", true},
      {"\xC3", false},              // truncated two-byte sequence
      {"\xC0\xAF", false},          // overlong "/"
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"abc\xFF", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidUTF8(c.in), c.valid) << c.in;
}

TEST(Text, SanitizeReplacesEachBadByte) {
  // The literals are split because a hex escape takes in the hex digits after it, b included. The
  // one bad byte becomes the three bytes of U+FFFD.
  EXPECT_EQ(SanitizeUTF8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(SanitizeUTF8("\xC3"), "\xEF\xBF\xBD");
  EXPECT_EQ(SanitizeUTF8("ок"), "ок");
  EXPECT_TRUE(ValidUTF8(SanitizeUTF8("\xED\xA0\x80\xC0")));
}

TEST(Text, CutsByBytesAndAtCharacterBoundaries) {
  std::string s = "añb";  // ñ is two bytes
  EXPECT_EQ(CutBytes(s, 2), "a\xC3");
  // The bytes are 61 C3 B1 62. Two bytes would end inside ñ, so the cut moves back to 1; a limit
  // of 3 takes ñ whole.
  EXPECT_EQ(CutBytesAtRune(s, 2), "a");
  EXPECT_EQ(CutBytesAtRune(s, 3), "añ");
  EXPECT_EQ(CutBytes(s, 100), s);
  // The limit covers the kept text only; the ellipsis comes on top, and text that fits gets none.
  EXPECT_EQ(Truncate("hello world", 5, "…"), "hello…");
  EXPECT_EQ(Truncate("hello", 5, "…"), "hello");
  EXPECT_EQ(TrimSpace(" \t\r\nx y\n"), "x y");
  EXPECT_EQ(Join({}, ", "), "");
  EXPECT_EQ(Join({"a"}, ", "), "a");
  EXPECT_EQ(Join({"a", "", "c"}, "; "), "a; ; c");
}

TEST(Text, PercentEncodeLeavesOnlyUnreservedBytes) {
  EXPECT_EQ(PercentEncode("aZ09-._~"), "aZ09-._~");
  EXPECT_EQ(PercentEncode("a b/?&=+%"), "a%20b%2F%3F%26%3D%2B%25");
  EXPECT_EQ(PercentEncode("я"), "%D1%8F");
  EXPECT_EQ(PercentEncode(""), "");
}

TEST(Text, QuoteEscapesWhatWouldBreakTheLine) {
  // The NUL entry passes its length, 3 + 1 + 4 + 1 = 9, because a plain literal would stop at the
  // NUL. Valid UTF-8 stays as it is, while a byte that breaks it is shown as hex.
  std::pair<std::string, std::string> cases[] = {
      {"read", R"("read")"},
      {"a \"b\" \\ c", R"("a \"b\" \\ c")"},
      {"line\nnext\ttab\r", R"("line\nnext\ttab\r")"},
      {std::string("nul\0bell\x07", 9), R"("nul\x00bell\x07")"},
      {"ключ", "\"ключ\""},
      {"bad\xFF", R"("bad\xff")"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Quote(in), want) << want;
}

TEST(Text, DurationsAsMessagesShowThem) {
  using std::chrono::milliseconds, std::chrono::nanoseconds;
  // Below a second the unit is ns, µs or ms; from there on h, m and s, with zero units kept after
  // a larger one and trailing zeros of the fraction dropped. So 3723100 ms is 3600 s + 120 s + 3.1
  // s, or 1h2m3.1s.
  const std::pair<nanoseconds, const char*> cases[] = {
      {milliseconds(0), "0s"},           {milliseconds(7), "7ms"},       {milliseconds(999), "999ms"},
      {milliseconds(1000), "1s"},        {milliseconds(1500), "1.5s"},   {milliseconds(1504), "1.504s"},
      {milliseconds(61000), "1m1s"},     {milliseconds(123456), "2m3.456s"},
      {milliseconds(3600000), "1h0m0s"}, {milliseconds(3723100), "1h2m3.1s"},
      {nanoseconds(999), "999ns"},       {nanoseconds(1500), "1.5µs"},   {nanoseconds(2500001), "2.500001ms"},
      {milliseconds(-1500), "-1.5s"},
  };
  for (auto [d, want] : cases) EXPECT_EQ(FormatDuration(d), want) << d.count();
}

TEST(Text, OneWhiteSpaceTableForTrimmingAndWords) {
  // Every listed white-space character, as UTF-8: ASCII blanks, U+0085, U+00A0, U+1680,
  // U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
  const char* spaces[] = {" ", "\t", "\n", "\v", "\f", "\r", "\u0085", "\u00A0", "\u1680", "\u2000",
                          "\u2005", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"};
  for (const char* sp : spaces) {
    std::string s = std::string(sp) + "a" + sp + "b" + sp;
    // Gives the byte length of the space at that offset, 0 where none stands: 1 for a tab, 3 for
    // U+3000.
    EXPECT_EQ(UnicodeSpaceAt(s, 0), std::string_view(sp).size()) << s;
    EXPECT_EQ(TrimUnicodeSpace(s), std::string("a") + sp + "b") << s;
    EXPECT_EQ(UnicodeFields(s), (std::vector<std::string_view>{"a", "b"})) << s;
  }
  // Look-alikes that are not white space, and broken sequences, stay inside words.
  for (const char* not_space : {"\u200B", "\u2060", "\uFEFF", "\u00AD", "\xC2", "\xE2\x80", "\xE3\x80\x81"}) {
    std::string s = std::string(not_space) + "a" + not_space;
    EXPECT_EQ(UnicodeSpaceAt(s, 0), 0u) << s;
    EXPECT_EQ(TrimUnicodeSpace(s), s);
    EXPECT_EQ(UnicodeFields(s).size(), 1u) << s;
  }
  EXPECT_EQ(TrimUnicodeSpace("\u00A0\u3000 \t"), "");
  EXPECT_TRUE(UnicodeFields("").empty());
}

TEST(Json, DumpReplacesInvalidUTF8InsteadOfThrowing) {
  json j = {{"text", std::string("ok\xFF")}};
  std::string out = DumpJSON(j);
  EXPECT_EQ(out, "{\"text\":\"ok\xEF\xBF\xBD\"}");
  EXPECT_TRUE(ValidJSON(out));
}

TEST(Json, HTMLSafeDumpEscapesMarkupCharactersOnlyInside) {
  json j = {{"html", "<b>&</b>"}};
  EXPECT_EQ(DumpJSONHTMLSafe(j), R"({"html":"\u003cb\u003e\u0026\u003c/b\u003e"})");
  EXPECT_EQ(ParseJSON(DumpJSONHTMLSafe(j))->at("html"), "<b>&</b>");
}

TEST(Json, SplitKeepsRawValuesByteForByte) {
  auto members = SplitJSONObject(R"( { "a" : 2.50 , "b":{"x":[1, "}"]}, "c\"q": "s\\\"" , "d":null} )");
  ASSERT_TRUE(members) << members.error().Text();
  ASSERT_EQ(members->size(), 4u);
  EXPECT_EQ((*members)[0].first, "a");
  // Compared as raw text: parsing the number and dumping it again would lose the trailing zero.
  EXPECT_EQ((*members)[0].second, "2.50");
  EXPECT_EQ((*members)[1].second, R"({"x":[1, "}"]})");
  // Keys come back unescaped, unlike values, whose quotes and backslashes stay as written.
  EXPECT_EQ((*members)[2].first, "c\"q");
  EXPECT_EQ((*members)[2].second, R"("s\\\"")");
  EXPECT_EQ((*members)[3].second, "null");

  auto items = SplitJSONArray("[ 1.0 ,{\"k\":[]}, \"]\" ]");
  ASSERT_TRUE(items);
  EXPECT_EQ(*items, (std::vector<std::string_view>{"1.0", "{\"k\":[]}", "\"]\""}));
  EXPECT_TRUE(SplitJSONObject("{}")->empty());
  EXPECT_TRUE(SplitJSONArray("[]")->empty());

  for (const char* bad : {"", "[1]", "{\"a\":}", "{\"a\":1", "nul"}) EXPECT_FALSE(SplitJSONObject(bad)) << bad;
  EXPECT_FALSE(SplitJSONArray("{}"));
  EXPECT_FALSE(ParseJSON("{\"a\":"));
}

// n arrays inside one another around inner.
std::string nested(size_t n, std::string_view inner = "") {
  return std::string(n, '[') + std::string(inner) + std::string(n, ']');
}

// Only brackets outside strings count; a quote ends a string unless an odd run of backslashes
// stands before it.
TEST(Json, DepthCountsBracketsOutsideStrings) {
  struct Case {
    std::string text;
    size_t limit;
    bool ok;
  };
  // limit is the deepest level still accepted, and objects count like arrays: {"a":{"b":[{}]}}
  // reaches level 4, so 4 passes and 3 fails.
  const Case cases[] = {
      {"[[1]]", 2, true},
      {"[[1]]", 1, false},
      {R"({"a":{"b":[{}]}})", 4, true},
      {R"({"a":{"b":[{}]}})", 3, false},
      {R"(["[[[[{{{{"])", 1, true},
      {R"(["\"[[[["])", 1, true},
      {R"(["\\", [[1]]])", 2, false},    // the string ends after an escaped backslash
      {R"(["\\\"[[", "]]"])", 1, true},  // an odd run escapes the quote
      {R"(["\\\\", [[1]]])", 3, true},
      {"]]]][", 1, true},   // stray closers never lower the count below zero
      {"[\"abc", 1, true},  // an unterminated string hides the rest
      {"\"[[[", 0, true},
      {"", 0, true},
      {nested(512), 512, true},
      {nested(513), 512, false},
  };
  for (const auto& c : cases) {
    auto r = CheckJSONDepth(c.text, c.limit);
    EXPECT_EQ(bool(r), c.ok) << c.text.substr(0, 40) << " limit " << c.limit;
  }
  auto r = CheckJSONDepth(nested(513));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "JSON nested deeper than 512 levels");
  ASSERT_NE(As<JSONTooDeep>(r.error()), nullptr);
  EXPECT_EQ(CheckJSONDepth("[[[", 2).error().Text(), "JSON nested deeper than 2 levels");
}

// Each way text becomes JSON refuses a document too deep to copy, compare or dump, and still takes
// one at the limit, which then survives every recursive step.
TEST(Json, EveryParserRefusesDocumentsNestedTooDeep) {
  const std::string objects = [] {
    std::string s;
    for (int i = 0; i < 100000; ++i) s += "{\"k\":";
    return s + "1" + std::string(100000, '}');
  }();
  const std::string arrays = nested(100000);
  // The last two put the depth behind a shallow start, in a member's value and in a second
  // element, so looking at the opening characters is not enough.
  const std::string deep[] = {arrays, objects, "{\"a\":" + arrays + "}", "[1," + objects + "]"};
  for (const auto& text : deep) {
    const std::string kWant = "JSON nested deeper than 512 levels";
    EXPECT_EQ(ParseJSON(text).error().Text(), kWant);
    EXPECT_EQ(ParseOrderedJSON(text).error().Text(), kWant);
    EXPECT_FALSE(ValidJSON(text));
    // Depth is judged before the kind of document: an array given to the object splitter, or an
    // object to the array splitter, still reports the depth.
    EXPECT_EQ(SplitJSONObject(text).error().Text(), kWant);
    EXPECT_EQ(SplitJSONArray(text).error().Text(), kWant);
  }

  // 1 outer array + 510 nested ones + 1 object = 512 levels, exactly the default limit.
  const std::string limit = "[" + nested(510, "{\"k\":2.5}") + "]";
  auto j = ParseJSON(limit);
  ASSERT_TRUE(j) << j.error().Text();
  json copy = *j;
  EXPECT_EQ(copy, *j);
  EXPECT_EQ(DumpJSON(copy), "[" + nested(510, "{\"k\":2.5}") + "]");
  auto oj = ParseOrderedJSON(limit);
  ASSERT_TRUE(oj);
  EXPECT_EQ(DumpJSON(*oj), DumpJSON(*j));
  EXPECT_TRUE(ValidJSON(limit));
  auto items = SplitJSONArray(limit);
  ASSERT_TRUE(items);
  // Splitting goes one level down, so the 511 levels inside come back as a single item.
  EXPECT_EQ(items->size(), 1u);
}

TEST(Crypto, UUIDsAreVersion4AndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string u = NewUUID();
    ASSERT_EQ(u.size(), 36u);
    EXPECT_EQ(u[8], '-');
    EXPECT_EQ(u[14], '4');
    // The 8-4-4-4-12 layout puts the version digit at index 14 and the variant at 19, whose top
    // bits 10 leave 8, 9, a or b.
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos);
    seen.insert(u);
  }
  // The set drops repeats, so a smaller size means two UUIDs were equal.
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(Crypto, SHA256KnownVectors) {
  EXPECT_EQ(SHA256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(SHA256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Log, LinesAreMessageThenQuotedWhereNeededAttributes) {
  EXPECT_EQ(log::FormatLine("router: classified", {{"strategy", "direct"}, {"attempt", 2}, {"ok", true}}),
            "router: classified strategy=direct attempt=2 ok=true");
  // Blanks, quotes, line breaks and empty text force quoting, which keeps the entry on one line
  // and its attributes apart. An error is logged by its text.
  EXPECT_EQ(log::FormatLine("m", {{"error", Error::New("open \"x\": no such file")}, {"empty", ""}, {"nl", "a\nb"}}),
            R"(m error="open \"x\": no such file" empty="" nl="a\nb")");

  log::Capture cap;
  log::Debug("debug line", {{"k", "v"}});
  auto lines = cap.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "debug line k=v");
}

}  // namespace
}  // namespace orvex
