#include "shell/window_bridge.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/json.h"

namespace orvex::shell::detail {
namespace {

using nlohmann::json;

TEST(WindowBridgeTest, AppAddressesAreOnlyTheAppHost) {
  struct Case {
    std::string uri;
    std::optional<std::string> path;
  };
  const std::vector<Case> cases = {
      {"orvex://app/index.html", "index.html"},
      {"orvex://app/", ""},
      {"orvex://app/assets/index-abc.js?v=1", "assets/index-abc.js?v=1"},
      {"ORVEX://App/index.html", "index.html"},
      {"orvex://app", std::nullopt},
      {"orvex://application/index.html", std::nullopt},
      {"orvex://app.example.com/index.html", std::nullopt},
      {"orvex://app@example.com/index.html", std::nullopt},
      {"orvex://app:80/index.html", std::nullopt},
      {"orvex:app/index.html", std::nullopt},
      {"xorvex://app/index.html", std::nullopt},
      {"https://app/index.html", std::nullopt},
      {"about:blank", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    auto path = AppAssetPath(c.uri);
    EXPECT_EQ(path.has_value(), c.path.has_value());
    if (path && c.path) {
      EXPECT_EQ(*path, *c.path);
    }
    EXPECT_EQ(IsAppURI(c.uri), c.path.has_value());
  }
}

TEST(WindowBridgeTest, NavigationKinds) {
  struct Case {
    std::string uri;
    Navigation want;
  };
  const std::vector<Case> cases = {
      {"orvex://app/index.html#chat", Navigation::App},
      {"https://example.com/docs?q=1", Navigation::External},
      {"HTTP://example.com/", Navigation::External},
      {"mailto:someone@example.com", Navigation::External},
      {"orvex://other/index.html", Navigation::Refused},
      {"file:///etc/passwd", Navigation::Refused},
      {"javascript:alert(1)", Navigation::Refused},
      {"data:text/html,<b>x</b>", Navigation::Refused},
      {"about:blank", Navigation::Refused},
      {"ftp://example.com/file", Navigation::Refused},
      {"httpx://example.com/", Navigation::Refused},
      {"example.com/no-scheme", Navigation::Refused},
      {"", Navigation::Refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(ClassifyNavigation(c.uri), c.want);
  }
}

TEST(WindowBridgeTest, CallMessages) {
  struct Case {
    std::string text;
    std::string method;  // empty: an error is wanted
    json args;
    std::string error;  // a part of the error text
  };
  const std::vector<Case> cases = {
      {R"({"method":"SendMessage","args":["hi",{"a":1}]})", "SendMessage", json::array({"hi", {{"a", 1}}}), ""},
      {R"({"method":"ListProjects"})", "ListProjects", json::array(), ""},
      {R"({"method":"ListProjects","args":null})", "ListProjects", json::array(), ""},
      {R"({"method":"X","args":[],"extra":true})", "X", json::array(), ""},
      {R"(not json)", "", nullptr, "call message"},
      {R"(["ListProjects"])", "", nullptr, "not an object"},
      {R"({"args":[]})", "", nullptr, "method must be a non-empty string"},
      {R"({"method":7})", "", nullptr, "method must be a non-empty string"},
      {R"({"method":""})", "", nullptr, "method must be a non-empty string"},
      {R"({"method":"X","args":{"a":1}})", "", nullptr, "args must be an array"},
      {R"({"method":"X","args":"a"})", "", nullptr, "args must be an array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseCallMessage(c.text);
    if (c.method.empty()) {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().Text().find(c.error), std::string::npos) << got.error().Text();
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->Method, c.method);
    EXPECT_EQ(got->Args, c.args);
  }
}

TEST(WindowBridgeTest, RepliesAreJSONTextWithValidUTF8) {
  struct Case {
    Result<json> result;
    std::string want;
  };
  const std::vector<Case> cases = {
      {json{{"id", "default"}}, R"({"result":{"id":"default"}})"},
      {json(nullptr), R"({"result":null})"},
      {json("a\xff"
            "b"),
       "{\"result\":\"a\xEF\xBF\xBD"
       "b\"}"},
      {Fail(Wrap("save", Error::New("disk full"))), R"({"error":"save: disk full"})"},
      {Fail(Error::New("bad \xc3")), "{\"error\":\"bad \xEF\xBF\xBD\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(ReplyText(c.result), c.want);
  }
}

TEST(WindowBridgeTest, EmitScriptEncodesNameAndPayload) {
  EXPECT_EQ(EmitScript("chat:token", json{{"text",
                                           "a\xff"
                                           "b"}}),
            "window.__orvex && window.__orvex.emit(\"chat:token\", {\"text\":\"a\xEF\xBF\xBD"
            "b\"})");
  // A name that would end the call or the string if pasted in as it is.
  EXPECT_EQ(EmitScript("x\"); alert(1); (\"\n", "p"),
            R"(window.__orvex && window.__orvex.emit("x\"); alert(1); (\"\n", "p"))");
}

TEST(WindowBridgeTest, EventQueueHoldsEventsUntilThePageIsReady) {
  EventQueue q(8);
  EXPECT_EQ(q.Add("a"), EventQueue::Push::Queued);
  EXPECT_EQ(q.Add("b"), EventQueue::Push::Queued);
  EXPECT_TRUE(q.TakeForFlush().empty());  // a flush before the page is ready sends nothing
  EXPECT_EQ(q.SetReady(true), (std::deque<std::string>{"a", "b"}));

  // Ready: the first event asks for a flush, the next ones ride on it.
  EXPECT_EQ(q.Add("c"), EventQueue::Push::NeedFlush);
  EXPECT_EQ(q.Add("d"), EventQueue::Push::Queued);
  EXPECT_EQ(q.TakeForFlush(), (std::deque<std::string>{"c", "d"}));
  EXPECT_EQ(q.Add("e"), EventQueue::Push::NeedFlush);

  // A reload: what arrives meanwhile waits for the new page, and so does what the due flush
  // had not taken yet.
  EXPECT_TRUE(q.SetReady(false).empty());
  EXPECT_EQ(q.Add("f"), EventQueue::Push::Queued);
  EXPECT_TRUE(q.TakeForFlush().empty());
  EXPECT_EQ(q.SetReady(true), (std::deque<std::string>{"e", "f"}));
  EXPECT_EQ(q.Add("g"), EventQueue::Push::NeedFlush);

  q.Close();
  EXPECT_EQ(q.Add("h"), EventQueue::Push::DroppedAgain);
  EXPECT_TRUE(q.SetReady(true).empty());
  EXPECT_TRUE(q.TakeForFlush().empty());
}

TEST(WindowBridgeTest, EventQueueIsBounded) {
  EventQueue q(2);
  EXPECT_EQ(q.Add("a"), EventQueue::Push::Queued);
  EXPECT_EQ(q.Add("b"), EventQueue::Push::Queued);
  EXPECT_EQ(q.Add("c"), EventQueue::Push::Dropped);
  EXPECT_EQ(q.Add("d"), EventQueue::Push::DroppedAgain);
  EXPECT_EQ(q.SetReady(true), (std::deque<std::string>{"a", "b"}));
  // Room again; a later overflow is reported afresh.
  EXPECT_EQ(q.Add("e"), EventQueue::Push::NeedFlush);
  EXPECT_EQ(q.Add("f"), EventQueue::Push::Queued);
  EXPECT_EQ(q.Add("g"), EventQueue::Push::Dropped);
  EXPECT_EQ(q.TakeForFlush(), (std::deque<std::string>{"e", "f"}));
}

}  // namespace
}  // namespace orvex::shell::detail
