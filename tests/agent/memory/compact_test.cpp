/*
 * Checks how the messages of one request block are shrunk for reuse as context. Small helpers
 * build messages by role, and each block goes through Messages(), which keeps the request and the
 * final answer and folds what lies between into one user message inside prior_tool_use tags. The
 * last two tests take steps of that folding alone: CompactArgs shortens a call's arguments and
 * TruncateResult shortens its output. Limits count bytes, so some inputs put a two-byte letter
 * across the cut.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/memory/compact/compact.h"
#include "core/text.h"

namespace orvex::compact {
namespace {

using provider::Message;
using provider::ToolCall;

Message user(std::string text) { return Message{"user", std::move(text), "", {}, ""}; }
Message answer(std::string text) { return Message{"assistant", std::move(text), "", {}, ""}; }
Message calls(std::string text, std::vector<ToolCall> tcs) { return Message{"assistant", std::move(text), "", std::move(tcs), ""}; }
// The last field ties a tool message to the call with the same id; the other helpers leave it
// empty.
Message result(std::string id, std::string text) { return Message{"tool", std::move(text), "", {}, std::move(id)}; }

std::string lines(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "line " + std::to_string(i) + " of the readme file\n";
  // Drops the final newline, so n lines hold n - 1 newlines and still count as n. For n = 0 the
  // size wraps to npos and substr returns an empty string.
  return s.substr(0, s.size() - 1);
}

TEST(Compact, TypicalBlockFoldsWorkBetweenRequestAndAnswer) {
  std::string readme = lines(120);
  Message final = answer("Готово.");
  final.Reasoning = "thinking kept";
  std::vector<Message> block = {
      user("Что в проекте?"),
      calls("Сначала посмотрю структуру.", {{"c1", "list", R"({"path":"."})"}}),
      result("c1", "docs/ Makefile README.md"),
      calls("", {{"c2", "read", R"({"path":"README.md"})"}}),
      result("c2", readme),
      final,
  };
  std::vector<Message> out = Messages(block);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], block[0]);
  EXPECT_EQ(out[2], final);  // the answer keeps its reasoning
  EXPECT_EQ(out[1].Role, "user");
  // A call message without text adds no [assistant] line, and each call shares a line with its
  // result. The readme is cut at 200 bytes, but the 120 in brackets counts lines of the whole
  // text.
  EXPECT_EQ(out[1].Content,
            "<prior_tool_use>\n"
            "[assistant] Сначала посмотрю структуру.\n"
            "list {\"path\":\".\"} -- docs/ Makefile README.md\n"
            "read {\"path\":\"README.md\"} -- " +
                readme.substr(0, 200) + "… (120 lines)\n"
                "</prior_tool_use>");
}

TEST(Compact, RepeatedCallsAreListedOnceByExactArguments) {
  std::vector<Message> block = {
      user("q"),
      calls("", {{"a", "read", R"({"path":"x"})"}, {"b", "read", R"({"path":"x"})"}, {"c", "read", R"({"path": "x"})"}}),
      result("a", "first"),
      result("b", "second"),
      result("c", "third"),
      answer("done"),
  };
  std::vector<Message> out = Messages(block);
  ASSERT_EQ(out.size(), 3u);
  // Calls a and b have identical argument text, so one line remains, with the first result. Call c
  // differs by one space and stays: arguments are compared as text, not as parsed JSON.
  EXPECT_EQ(out[1].Content,
            "<prior_tool_use>\n"
            "read {\"path\":\"x\"} -- first\n"
            "read {\"path\": \"x\"} -- third\n"
            "</prior_tool_use>");
}

TEST(Compact, ResultLimitsDependOnTheTool) {
  std::string big(5000, 'r');
  std::vector<Message> block = {
      user("q"),
      calls("", {{"s", "subagent", R"({"task":"t"})"}, {"r", "read", R"({"path":"f"})"}, {"n", "exec", "{}"}, {"z", "list", "null"}}),
      result("s", big),
      result("r", big),
      result("z", "ok"),
      // a later result for the same call replaces the earlier one
      result("z", "replaced"),
  };
  std::vector<Message> out = Messages(block);
  // No final answer: the folded message comes last.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], block[0]);
  // The subagent result keeps all 5000 bytes while read is cut at 200. exec got no result, so its
  // separator goes too, and arguments of {} or null are not printed.
  EXPECT_EQ(out[1].Content,
            "<prior_tool_use>\n"
            "subagent {\"task\":\"t\"} -- " + big + "\n"
            "read {\"path\":\"f\"} -- " + big.substr(0, 200) + "… (1 lines)\n"
            "exec\n"
            "list -- replaced\n"
            "</prior_tool_use>");
}

TEST(Compact, BlocksWithoutWorkStayAsTheyAre) {
  EXPECT_TRUE(Messages({}).empty());
  std::vector<Message> plain = {user("hi"), answer("hello")};
  EXPECT_EQ(Messages(plain), plain);
  // The final answer is the last plain assistant message; an earlier one is intermediate text.
  std::vector<Message> two = {user("hi"), answer("first"), answer("second")};
  std::vector<Message> out = Messages(two);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[1].Content, "<prior_tool_use>\n[assistant] first\n</prior_tool_use>");
  EXPECT_EQ(out[2].Content, "second");
}

TEST(Compact, ArgumentsTable) {
  std::string cyr = std::string(79, 'a') + "ж";  // the cut at 80 bytes falls inside "ж"
  // Trimming comes before the check for empty arguments, so padded braces vanish as well. Unlike a
  // cut result, cut arguments get no ellipsis.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"  {}  ", ""},
      {"null", ""},
      {" {\"a\":1}\n", "{\"a\":1}"},
      {std::string(100, 'x'), std::string(80, 'x')},
      {cyr, std::string(79, 'a')},
  };
  for (const auto& c : cases) EXPECT_EQ(CompactArgs(c.in), c.want) << c.in;
}

TEST(Compact, TruncateResultTable) {
  std::string ru = std::string(199, 'a') + "я\nb";  // the cut at 200 bytes falls inside "я"
  // The text in ru is 199 + 2 + 1 + 1 = 203 bytes. Cutting at 200 would keep half a letter, so the
  // cut moves back to 199.
  struct Case {
    std::string in;
    size_t limit;
    std::string want;
  } cases[] = {
      {"", 10, ""},
      {"0123456789", 10, "0123456789"},
      {"01234567890", 10, "0123456789… (1 lines)"},
      {"a\nb\nc\nd", 3, "a\nb… (4 lines)"},
      {ru, 200, std::string(199, 'a') + "… (2 lines)"},
  };
  for (const auto& c : cases) {
    std::string got = TruncateResult(c.in, c.limit);
    EXPECT_EQ(got, c.want);
    EXPECT_TRUE(ValidUTF8(got));
  }
}

}  // namespace
}  // namespace orvex::compact
