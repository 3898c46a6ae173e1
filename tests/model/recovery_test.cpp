/*
 * Tests the recognisers that pull tool calls out of plain model text, each returning the calls it
 * found and the text that remains. Two large tables go through one dispatcher: texts that must
 * yield calls, and lookalikes that must come back unchanged. Expected calls are built from names
 * and arguments alone, with ids derived from their order. The last tests cover the search for a
 * closing brace or bracket, and compare the table-based matcher with a plain scan.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "model/recovery/pair_matcher.h"
#include "model/recovery/recovery.h"

namespace orvex::recovery {
namespace {

// Selects the recogniser for a row, so that one table can mix cases for all of them.
enum class Kind { Channel, FunctionCall, NameLine, Flexible };

const char* kindName(Kind k) {
  switch (k) {
    case Kind::Channel: return "channel";
    case Kind::FunctionCall: return "function call";
    case Kind::NameLine: return "name line";
    case Kind::Flexible: return "flexible";
  }
  return "?";
}

// Only the name-line recogniser takes the allowed names; the others find a call whatever its name,
// and the argument has no effect on them.
Recovered run(Kind k, std::string_view text, const ToolNames& allowed = {"search", "read"}) {
  switch (k) {
    case Kind::Channel: return ChannelToolCalls(text);
    case Kind::FunctionCall: return FunctionCallToolCalls(text);
    case Kind::NameLine: return NameLineToolCalls(text, allowed);
    case Kind::Flexible: return FlexibleToolCalls(text);
  }
  return {};
}

struct Call {
  std::string name;
  std::string args;
};

// Names and arguments as expected; ids follow from the order.
std::vector<provider::ToolCall> calls(const std::vector<Call>& want) {
  std::vector<provider::ToolCall> out;
  for (size_t i = 0; i < want.size(); ++i) {
    // The number counts all calls of a text, not those of one name: "a" followed by "b-2" gives
    // recovered_a_0 and recovered_b-2_1.
    out.push_back({"recovered_" + want[i].name + "_" + std::to_string(i), want[i].name, want[i].args});
  }
  return out;
}

TEST(Recovery, RecognisesWellFormedCalls) {
  struct Case {
    Kind kind;
    std::string text;
    // Arguments are expected as the exact source text, with spaces and line breaks, not as JSON
    // written anew. Missing or null arguments become "{}".
    std::vector<Call> want;
    // What is left after the calls are cut out, trimmed at both ends but not inside: the first row
    // keeps the two line breaks around its call and loses the one at the end.
    std::string rest;
  } cases[] = {
      {Kind::Channel,
       "Let me look.\n<|channel|>commentary to=read_file <|constrain|>json<|message|>{\"path\":\"a.go\"}\nDone.\n",
       {{"read_file", R"({"path":"a.go"})"}},
       "Let me look.\n\nDone."},
      {Kind::Channel,
       "<|channel|>commentary to=functions.search <|message|>   {\"q\": \"}\"}"
       "<|channel|>commentary to=read<|message|>{}",
       {{"functions.search", R"({"q": "}"})"}, {"read", "{}"}},
       ""},
      // The empty name is passed over and stays; the next marker is a call.
      {Kind::Channel,
       "<|channel|>commentary to= x <|channel|>commentary to=read <|message|>{\"a\":[1]}",
       {{"read", R"({"a":[1]})"}},
       "<|channel|>commentary to= x"},

      {Kind::FunctionCall, R"(read_file({"path": "main.go"}))", {{"read_file", R"({"path": "main.go"})"}}, ""},
      {Kind::FunctionCall,
       "Reading functions.read_file( {\"path\": \"a\"}\n) now",
       {{"read_file", R"({"path": "a"})"}},
       "Reading functions. now"},
      {Kind::FunctionCall,
       R"(write({"text": "}{ \" ) ("}))",
       {{"write", R"({"text": "}{ \" ) ("})"}},
       ""},
      {Kind::FunctionCall,
       R"(a({"x":1}) then f({"a":1}, 2) and b-2 ({}))",
       {{"a", R"({"x":1})"}, {"b-2", "{}"}},
       R"(then f({"a":1}, 2) and)"},

      {Kind::NameLine, "search\n\n    {\"q\": \"x\"}\nrest", {{"search", R"({"q": "x"})"}}, "rest"},
      {Kind::NameLine,
       "Plan:\n  read  \n{\n  \"path\": \"a\"\n}\nsearch\n{\"q\":1} tail\nend",
       {{"read", "{\n  \"path\": \"a\"\n}"}, {"search", R"({"q":1})"}},
       "Plan:\n tail\nend"},

      {Kind::Flexible,
       R"(Calls: [{"tool": "read", "input": {"path": "a"}}, {"tool": "search", "input": {"q": "b"}}] ok)",
       {{"read", R"({"path": "a"})"}, {"search", R"({"q": "b"})"}},
       "Calls:  ok"},
      {Kind::Flexible,
       R"({"name": "read_file", "arguments": null, "params": {"path": "x"}})",
       {{"read_file", R"({"path": "x"})"}},
       ""},
      {Kind::Flexible, R"({"name": "list", "arguments": null})", {{"list", "{}"}}, ""},
      {Kind::Flexible, R"({"name": "a", "arguments": "{\"p\":1}"})", {{"a", R"("{\"p\":1}")"}}, ""},
      {Kind::Flexible,
       R"({"function": "f", "tool": "t", "func_name": "g", "name": "n"})",
       {{"n", "{}"}},
       ""},
      {Kind::Flexible,
       "CallCheck\n```json\n{\"func_name\": \"read\", \"parameters\": {\"p\": \"} \\\" {\"}}\n```\nCallCheck done",
       {{"read", R"({"p": "} \" {"})"}},
       "```json\n\n```\n done"},
      // An array that holds no call falls back to the object around the key.
      {Kind::Flexible, R"([1, {"name": "x", "input": [2]}])", {{"x", "[2]"}}, "[1, ]"},
  };
  // The forms treat names differently. The channel form keeps "functions.search" whole, while the
  // function-call form takes "read_file" and leaves "functions." in the text. In the flexible form
  // "name" wins over "func_name", "function" and "tool", and a null "arguments" gives way to
  // "params".
  for (const auto& c : cases) {
    Recovered got = run(c.kind, c.text);
    EXPECT_EQ(got.Calls, calls(c.want)) << kindName(c.kind) << ": " << c.text;
    EXPECT_EQ(got.Text, c.rest) << kindName(c.kind) << ": " << c.text;
  }
}

// Text that only looks like a call: no call, and the text comes back exactly as given.
TEST(Recovery, LeavesLookalikesInTheText) {
  // A row that starts to yield a call means that a recogniser has become looser. Several rows hold
  // a complete call inside a broken one, such as search({"b":1}) within read(...); the inner call
  // must not be taken on its own.
  struct Case {
    Kind kind;
    // In one row the literal is split after \xFF because a hex escape takes in all hex digits that
    // follow, and the "a" and "d" of "ad" are such digits.
    std::string text;
    const char* why;
  } cases[] = {
      {Kind::Channel, "<|channel|>commentary to= read <|message|>{}", "empty name"},
      {Kind::Channel, "<|channel|>commentary to=read <|message|>{\"a\":1 ", "unbalanced"},
      {Kind::Channel, "<|channel|>commentary to=read <|message|>{a:1}", "broken JSON"},
      {Kind::Channel, "<|channel|>commentary to=read {\"a\":1}", "no message part"},
      {Kind::Channel, "<|channel|>commentary to=read <|message|>\n{\"a\":1}", "object not on the line"},
      {Kind::Channel, "<|channel|>commentary to=re\xFF" "ad <|message|>{}", "invalid UTF-8 name"},
      {Kind::Channel, "<|channel|>commentary to=read <|message|>{\"a\":\"\xC3\"}", "invalid UTF-8 in object"},
      {Kind::Channel, "<|channel|>commentary to=<|channel|>commentary to=<|message|>{}", "nested markup"},

      {Kind::FunctionCall, "print(x)", "not an object"},
      {Kind::FunctionCall, R"(f({"a":1}, 2))", "more arguments"},
      {Kind::FunctionCall, R"(read({"a":1))", "unbalanced"},
      {Kind::FunctionCall, R"(read({a:1}))", "broken JSON"},
      {Kind::FunctionCall, R"( ({"a":1}))", "no name"},
      {Kind::FunctionCall, "read({\"a\":\"\xFF\"})", "invalid UTF-8"},
      {Kind::FunctionCall, R"(read({"a": search({"b":1})}))", "nested call"},

      {Kind::NameLine, "find\n{\"q\":1}", "unknown name"},
      {Kind::NameLine, "Search\n{\"q\":1}", "names are case-sensitive"},
      {Kind::NameLine, "search now\n{\"q\":1}", "more than the name"},
      {Kind::NameLine, "search\nsome text {\"q\":1}", "no object"},
      {Kind::NameLine, "search\n{\"q\":1", "unbalanced"},
      {Kind::NameLine, "search\n{q:1}", "broken JSON"},
      {Kind::NameLine, "search\n\n   \n", "nothing follows"},
      {Kind::NameLine, "search\n{\"q\":\"\xFF\"}", "invalid UTF-8"},
      {Kind::NameLine, "search\n{\"q\": [\nread\n]}", "nested name line"},

      {Kind::Flexible, R"({"name": 5, "arguments": {}})", "name not a text"},
      {Kind::Flexible, R"({"function": {"name": "read", "arguments": "{}"}})", "nested protocol shape"},
      {Kind::Flexible, R"({"name": "read", "arguments": {})", "unbalanced"},
      {Kind::Flexible, R"({"name": "read",})", "broken JSON"},
      {Kind::Flexible, R"({"name": ""})", "empty name"},
      {Kind::Flexible, "{\"name\": \"read\", \"input\": \"\xFF\"}", "invalid UTF-8"},
      {Kind::Flexible, R"(the "name" key and the "tool" key)", "keys without an object"},
      {Kind::Flexible, R"(["name", "tool"])", "array of texts"},
      {Kind::Flexible, R"(CallCheck {"name": 5} CallCheck)", "noise kept when nothing is found"},
  };
  for (const auto& c : cases) {
    Recovered got = run(c.kind, c.text);
    // The message is evaluated only when the check fails, that is when there is a call, so front()
    // is not reached on an empty list.
    EXPECT_TRUE(got.Calls.empty()) << kindName(c.kind) << ", " << c.why << ": " << got.Calls.front().Name;
    // Nothing is trimmed when no call is found: "search\n\n   \n" keeps its trailing blanks,
    // unlike the remaining text in the table above.
    EXPECT_EQ(got.Text, c.text) << kindName(c.kind) << ", " << c.why;
  }
}

TEST(Recovery, NameLineNeedsTheNameAllowed) {
  std::string text = "search\n\n   {\"q\": 1}";
  EXPECT_EQ(NameLineToolCalls(text, {"search"}).Calls.size(), 1u);
  EXPECT_TRUE(NameLineToolCalls(text, {"read"}).Calls.empty());
  // An empty set allows no name at all; it does not mean that names go unchecked.
  EXPECT_TRUE(NameLineToolCalls(text, {}).Calls.empty());
}

TEST(Recovery, EmptyInputGivesNothing) {
  for (Kind k : {Kind::Channel, Kind::FunctionCall, Kind::NameLine, Kind::Flexible}) {
    EXPECT_EQ(run(k, ""), Recovered{}) << kindName(k);
  }
}

TEST(Recovery, RemovesNoiseOnlyWhenACallIsFound) {
  Recovered got = FlexibleToolCalls("CallCheck say {\"name\":\"a\"} CallCheckCallCheck bye");
  EXPECT_EQ(got.Calls, calls({{"a", "{}"}}));
  // Both the call and all three "CallCheck" marks go. The spaces before and after the call and the
  // one before "bye" stay, which makes three; the leading space is trimmed.
  EXPECT_EQ(got.Text, "say   bye");
}

// The result is the index just past the closing brace, so "{}" gives 2. An escaped quote does not
// end a string, but a quote after an escaped backslash does: in the fourth row the string ends at
// index 9 and the brace at 10 closes the object, giving 11. Without a match there is no value.
TEST(MatchingBrace, CountsOnlyBracesOutsideStrings) {
  struct Case {
    std::string text;
    std::optional<size_t> want;
  } cases[] = {
      {"{}", 2},
      {R"({"a": "}"} x)", 10},
      {R"({"a": "\"}"} x)", 12},
      {R"({"a": "\\"}"} x)", 11},
      {"{{}", std::nullopt},
      {R"({"a": "})", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(findMatchingBrace(c.text, 0), c.want) << c.text;
  // The "]" at index 5 is inside a string and the one at 11 closes the inner list, so the match is
  // at 12 and the result 13.
  EXPECT_EQ(findMatchingBracket(R"([1, "]", [2]] x)", 0), 13u);
  EXPECT_EQ(findMatchingBracket("[[]", 0), std::nullopt);
}

// The matcher's table must answer exactly as the scan does, from every start, whichever quotes
// and escapes lie between.
TEST(MatchingBrace, TableAgreesWithTheScan) {
  std::vector<std::string> texts = {
      R"({"a": {"b": "}{"}, "c": [{}]} {)",
      R"({ "\"{" } { "\\" } {"} { { } "x" })",
      R"(}{ "{" \"{ } " { \" } {"\\\"{"} })",
      R"({{{{"}}}}" }})",
  };
  std::string mixed;
  // Cycles through an opening brace, a quote and a backslash, adding "}" at every seventh step and
  // "{" at every fifth. The text starts with {}{"\{"\{ and so mixes escapes and unclosed strings
  // in ways that are hard to write by hand.
  for (int i = 0; i < 200; ++i) mixed += "{\"\\"[i % 3] + std::string(i % 7 == 0 ? "}" : "") + (i % 5 ? "" : "{");
  texts.push_back(mixed);
  for (const std::string& t : texts) {
    for (auto [open, close] : {std::pair{'{', '}'}, std::pair{'[', ']'}}) {
      // Built twice, with an explicit last argument of 0 and with the default; both must give the
      // scan's answers. Each matcher serves all starts of its text, so an earlier query must not
      // change a later answer.
      detail::PairMatcher table(t, open, close, 0);
      detail::PairMatcher lazy(t, open, close);
      for (size_t s = 0; s < t.size(); ++s) {
        // Starts are openers only, but they include those that lie inside quotes when read from
        // the beginning, such as the "{" in "}{" of the first text. From there the same quotes
        // pair up differently.
        if (t[s] != open) continue;
        auto want = detail::ScanMatch(t, s, open, close);
        EXPECT_EQ(table.Match(s), want) << t << " from " << s;
        EXPECT_EQ(lazy.Match(s), want) << t << " from " << s;
      }
    }
  }
}

}  // namespace
}  // namespace orvex::recovery
