/*
 * Checks how a long conversation is shortened: the part before the last two user turns goes to the
 * model as one rendered dialog, and the answer comes back as a user message in front of the
 * untouched rest. Where a request is expected, the test scripts a FakeProvider before Condense
 * runs, because a request with nothing scripted fails. It then compares the returned messages, the
 * recorded request or both. The request shows what the returned messages can't: the rendering, the
 * cuts and the limits derived from the context size.
 */
#include "agent/condense/condense.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/condense/fake_provider.h"
#include "agent/memory/compact/compact.h"
#include "core/text.h"

namespace orvex::condense {
namespace {

using provider::Message;
using provider::ToolCall;
using testing::FakeProvider;

Message message(std::string role, std::string content) {
  Message m;
  m.Role = std::move(role);
  m.Content = std::move(content);
  return m;
}
Message user(std::string content) { return message("user", std::move(content)); }
Message assistant(std::string content, std::vector<ToolCall> calls = {}, std::string reasoning = "") {
  Message m = message("assistant", std::move(content));
  m.ToolCalls = std::move(calls);
  m.Reasoning = std::move(reasoning);
  return m;
}
Message tool(std::string id, std::string content) {
  Message m = message("tool", std::move(content));
  m.ToolCallID = std::move(id);
  return m;
}

// At three bytes a token this leaves room for 3,000,000 bytes of dialog, far more than these tests
// build, so the cut from the front plays no part where it is used.
constexpr int64_t kLargeContext = 1'000'000;

TEST(CondenseTest, FewerThanThreeUserMessagesComeBackUnchanged) {
  // User messages are what counts, not messages: the last case has six messages but only two from
  // the user, so nothing lies before the last two turns.
  const std::vector<std::vector<Message>> cases = {
      {},
      {user("a")},
      {user("a"), assistant("", {{"c1", "read", "{}"}}), tool("c1", "x"), assistant("b"), user("c"), assistant("d")},
  };
  for (const auto& messages : cases) {
    FakeProvider p;
    auto got = NewLLMCondenser(p)->Condense(Context::Background(), messages, "m", kLargeContext);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, messages);
    // An equal result alone could also come from a needless request, so the absence of a model
    // call is checked separately.
    EXPECT_TRUE(p.Requests().empty());
  }
}

TEST(CondenseTest, SummarisesEverythingBeforeTheLastTwoUserTurns) {
  // User messages stand at 0, 6, 8 and 10. The last two turns therefore start at index 8, and
  // messages 0 to 7 are summarised.
  const std::vector<Message> messages = {
      user("Почини тесты в pkg/a"),
      assistant("Сначала структура.",
                {{"c1", "list", "{}"}, {"c2", "read", R"({"path":"a.go"})"}}, "Посмотрю файлы"),
      tool("c1", "a.go\nb.go"),
      tool("c2", "package a"),
      // The chain's later texts are not rendered; a call without a result shows an empty one.
      assistant("second text", {{"c3", "exec", R"({"command":"go test"})"}}, "second thought"),
      assistant("Готово: тесты проходят."),
      user("Теперь b"),
      assistant("ok"),
      user("И c"),
      assistant("done c"),
      user("last"),
  };
  FakeProvider p;
  p.Text("## Goal\nsummary");
  auto got = NewLLMCondenser(p)->Condense(Context::Background(), messages, "model-x", kLargeContext);
  ASSERT_TRUE(got.has_value()) << got.error().Text();

  // The summary takes the user role and replaces messages 0 to 7; the remaining three must come
  // back exactly as they were.
  std::vector<Message> want = {user("## Goal\nsummary"), messages[8], messages[9], messages[10]};
  EXPECT_EQ(*got, want);

  auto reqs = p.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const provider::ChatParams& r = reqs[0];
  EXPECT_EQ(r.Model, "model-x");
  EXPECT_EQ(r.EnableThinking, false);
  EXPECT_FALSE(r.Temperature.has_value());
  EXPECT_FALSE(r.TopP.has_value());
  EXPECT_TRUE(r.Tools.empty());
  EXPECT_TRUE(StartsWith(r.System, "You are summarizing a conversation between a user and an AI coding assistant."));
  ASSERT_EQ(r.Messages.size(), 1u);
  EXPECT_EQ(r.Messages[0].Role, "user");
  // Each result is shown on the line of its call, and the text that closes the chain follows the
  // actions. Arguments of "{}" are left out, which is why "list" is followed by two spaces, and c3
  // has no tool message, so nothing follows its arrow.
  EXPECT_EQ(r.Messages[0].Content,
            "[user] Почини тесты в pkg/a\n"
            "[assistant thinking] Посмотрю файлы\n"
            "[assistant] Сначала структура.\n"
            "[actions]\n"
            "- list  → a.go\nb.go\n"
            "- read {\"path\":\"a.go\"} → package a\n"
            "- exec {\"command\":\"go test\"} → \n"
            "[/actions]\n"
            "[assistant] Готово: тесты проходят.\n"
            "[user] Теперь b\n"
            "[assistant] ok\n");
}

TEST(CondenseTest, WordAndOutputLimitsFollowTheContextLimit) {
  struct Case {
    int64_t contextLimit;
    int words;
    int output;
  };
  // The expected numbers fit a base of contextLimit - 8192, raised to at least 1024. Words are
  // three quarters of the base, at most 1200; output is half of it, kept within 1024 to 4096. For
  // 9500 the base is 1308, giving 981 words and 654 tokens raised to 1024; for 12000 it is 3808,
  // giving 2856 words clamped to 1200 and 1904 tokens.
  const Case cases[] = {
      {10000, 1200, 1024},   // base 1808: 1356 words clamped, 904 tokens raised
      {100000, 1200, 4096},
      {5000, 768, 1024},     // base never below 1024
      {9216, 768, 1024},
      {9500, 981, 1024},
      {12000, 1200, 1904},
  };
  for (const Case& c : cases) {
    FakeProvider p;
    p.Text("s");
    auto got = NewLLMCondenser(p)->Condense(Context::Background(), {user("a"), user("b"), user("c")}, "m",
                                            c.contextLimit);
    ASSERT_TRUE(got.has_value());
    auto r = p.Requests().at(0);
    EXPECT_EQ(r.MaxTokens, c.output) << c.contextLimit;
    // The word limit reaches the model only as text, so it has to be the closing line of the
    // system prompt, newline included.
    std::string tail = "Maximum " + std::to_string(c.words) + " words total.\n";
    EXPECT_TRUE(r.System.size() >= tail.size() && r.System.ends_with(tail)) << c.contextLimit;
  }
}

TEST(CondenseTest, CutsDependOnTheLengthOfTheSummarisedPart) {
  // d is the number of summarised messages; the other fields are the lengths at which reasoning,
  // assistant text and tool results are cut.
  struct Case {
    size_t d;
    size_t reasoning, text, result;
  };
  // The values sit on both sides of each step: up to 10 messages get the widest limits, 11 to 30
  // the middle ones, and from 31 on the tightest.
  const Case cases[] = {
      {5, 800, 1000, 500}, {10, 800, 1000, 500}, {11, 400, 500, 300},
      {12, 400, 500, 300}, {30, 400, 500, 300},  {31, 200, 300, 150},
  };
  const std::string early(2000, 'a'), reasoning(2000, 'r'), text(2000, 'y'), final(5000, 'f');
  // 100 lines of 20 bytes make 2000 bytes, longer than the largest result limit of 500, so the
  // result is cut in every case.
  std::string result;
  for (int i = 0; i < 100; ++i) result += std::string(19, 'z') + "\n";

  for (const Case& c : cases) {
    // Four more messages complete the summarised part, so d = 5 starts with one user message and d
    // = 31 with 27. The three messages from "u1" on are the last two turns and don't count toward
    // d.
    std::vector<Message> messages(c.d - 4, user("p"));
    messages.push_back(assistant(early));
    messages.push_back(assistant(text, {{"c1", "read", R"({"path":"f"})"}}, reasoning));
    messages.push_back(tool("c1", result));
    messages.push_back(assistant(final));
    messages.push_back(user("u1"));
    messages.push_back(assistant("a"));
    messages.push_back(user("u2"));

    FakeProvider p;
    p.Text("s");
    auto got = NewLLMCondenser(p)->Condense(Context::Background(), messages, "m", kLargeContext);
    ASSERT_TRUE(got.has_value());
    // One summary and the three kept messages; any other size would mean that the summarised part
    // is not d messages long and the limits below belong to another case.
    ASSERT_EQ(got->size(), 4u) << c.d;
    std::string dialog = p.Requests().at(0).Messages.at(0).Content;
    // The closing text appears with all its 5000 bytes whatever d is, while the earlier texts are
    // cut and marked with "…". The expected result line is built with TruncateResult itself, so
    // this checks which limit is passed, not how the cutting works.
    for (const std::string& want : {
             "[assistant] " + early.substr(0, c.text) + "…\n",
             "[assistant thinking] " + reasoning.substr(0, c.reasoning) + "…\n",
             "[assistant] " + text.substr(0, c.text) + "…\n",
             "- read {\"path\":\"f\"} → " + compact::TruncateResult(result, c.result) + "\n",
             "[assistant] " + final + "\n",
         }) {
      EXPECT_NE(dialog.find(want), std::string::npos) << "d=" << c.d << " missing " << want.substr(0, 40);
    }
  }
}

TEST(CondenseTest, KeepsOnlyTheLastThreeBytesPerTokenOfTheDialog) {
  std::string longText;
  for (int i = 0; i < 1500; ++i) longText += "ж";
  const std::vector<Message> messages = {user(longText), assistant("x"), user("b"), assistant("y"), user("c")};

  // The first run has room for everything and provides the full dialog against which the shortened
  // one is compared.
  FakeProvider whole;
  whole.Text("s");
  ASSERT_TRUE(NewLLMCondenser(whole)->Condense(Context::Background(), messages, "m", kLargeContext));
  std::string full = whole.Requests().at(0).Messages.at(0).Content;

  FakeProvider cut;
  cut.Text("s");
  // A limit of 100 tokens allows 300 bytes. The dialog ends in the 15 ASCII bytes of
  // "\n[assistant] x\n", which leaves 285 for two-byte letters; the odd byte is dropped and 299
  // remain.
  ASSERT_TRUE(NewLLMCondenser(cut)->Condense(Context::Background(), messages, "m", 100));
  std::string kept = cut.Requests().at(0).Messages.at(0).Content;

  // 300 bytes would start in the middle of a two-byte letter: the cut moves to the next one.
  EXPECT_LE(kept.size(), 300u);
  EXPECT_GE(kept.size(), 299u);
  EXPECT_TRUE(ValidUTF8(kept));
  // Being a suffix proves that the oldest text is what gets lost and that no mark is put in its
  // place.
  EXPECT_TRUE(full.ends_with(kept));
}

TEST(CondenseTest, FailedRequestsAreWrappedAndEmptySummariesKept) {
  const std::vector<Message> messages = {user("a"), user("b"), user("c")};
  const Error boom = Error::New("boom");

  {
    FakeProvider p;
    p.Fail(boom);
    auto got = NewLLMCondenser(p)->Condense(Context::Background(), messages, "m", 10000);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), "condense LLM call: boom");
    // The prefix added to the text must not hide the cause: callers can still find the original
    // error with Is.
    EXPECT_TRUE(Is(got.error(), boom));
  }
  {
    FakeProvider p;
    // The held call returns only when its context ends, so the 20 ms timeout is what finishes this
    // block.
    p.Hold();
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(20));
    auto got = NewLLMCondenser(p)->Condense(ctx, messages, "m", 10000);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(Is(got.error(), ErrDeadlineExceeded));
    EXPECT_TRUE(StartsWith(got.error().Text(), "condense LLM call: "));
  }
  {
    FakeProvider p;
    p.Hold();
    auto [ctx, cancel] = WithCancel(Context::Background());
    // Cancelled before Condense starts, so the held call has nothing left to wait for and the
    // error is ErrCanceled, not a deadline.
    cancel();
    auto got = NewLLMCondenser(p)->Condense(ctx, messages, "m", 10000);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(Is(got.error(), ErrCanceled));
  }
  {
    FakeProvider p;
    p.Text("");
    auto got = NewLLMCondenser(p)->Condense(Context::Background(), messages, "m", 10000);
    ASSERT_TRUE(got.has_value());
    // An empty answer is not a failure: "a" is still replaced, by a user message with empty
    // content.
    std::vector<Message> want = {user(""), user("b"), user("c")};
    EXPECT_EQ(*got, want);
  }
}

}  // namespace
}  // namespace orvex::condense
