/*
 * Checks the parts of the window bridge that work on plain text and data, without a window: whose
 * address a URI is, where a navigation goes, how a call is read and a reply written, and how
 * events reach the page. The address, navigation, call and reply tests walk tables, and
 * SCOPED_TRACE names the row that failed. The two queue tests instead drive one EventQueue through
 * a sequence of pushes, SetReady and TakeForFlush, so an expectation there depends on the calls
 * before it.
 */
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
  // Scheme and host match whatever their case, and the path keeps its query. A port, user info, a
  // longer host name or a missing "//" makes the address foreign.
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
    // A mismatch in presence was reported just above and the test goes on, so both sides are
    // checked before either is dereferenced.
    if (path && c.path) {
      EXPECT_EQ(*path, *c.path);
    }
    // Both functions must agree on a row; the root counts as the app's although its path is empty.
    EXPECT_EQ(IsAppURI(c.uri), c.path.has_value());
  }
}

TEST(WindowBridgeTest, NavigationKinds) {
  struct Case {
    std::string uri;
    Navigation want;
  };
  // The whole scheme has to match, so "httpx" is refused though it begins with "http". The app's
  // scheme with another host is refused too, not passed outside.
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
  // Missing and null args both become an empty array, and unknown members are ignored. Error rows
  // carry nullptr as args, which the loop never compares.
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
      // Looking for a part of the text keeps the "not json" row independent of the JSON parser's
      // own wording.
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
  // The byte \xff is not valid UTF-8 and comes out as U+FFFD, the bytes EF BF BD. The literals are
  // split before "b" because b is a hex digit and would be read as part of the escape.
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

// Name and payload are both written as JSON literals, so quotes and line breaks stay inside the
// string. The leading "window.__orvex &&" makes the script do nothing on a page that has not set
// up its receiver.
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

// An event queued as Window::Emit queues it: with its script.
EventQueue::Pushed push(EventQueue& q, const std::string& name, const json& payload) {
  return q.Add(MakeOutEvent(name, payload, EmitScript(name, payload)), payload);
}

std::vector<std::string> names(const std::vector<OutEventPtr>& events) {
  std::vector<std::string> out;
  for (const auto& ev : events) out.push_back(ev->Name);
  return out;
}

using Names = std::vector<std::string>;

TEST(WindowBridgeTest, EventQueueHoldsEventsUntilThePageIsReady) {
  // No more than two events are held at a time here, so the limit of 8 plays no part.
  EventQueue q(OutboxLimits{8});
  EXPECT_FALSE(push(q, "a", 1).NeedFlush);
  EXPECT_FALSE(push(q, "b", 2).NeedFlush);
  EXPECT_TRUE(q.TakeForFlush().empty());  // a flush before the page is ready sends nothing
  // SetReady(true) hands over the held events itself, in order, so they need no flush.
  EXPECT_EQ(names(q.SetReady(true)), (Names{"a", "b"}));

  // Ready: the first event asks for a flush, the next ones ride on it.
  EXPECT_TRUE(push(q, "c", 3).NeedFlush);
  // The flush that "c" asked for is still due. Taking the events ends it, which is why "e" asks
  // again.
  EXPECT_FALSE(push(q, "d", 4).NeedFlush);
  EXPECT_EQ(names(q.TakeForFlush()), (Names{"c", "d"}));
  EXPECT_TRUE(push(q, "e", 5).NeedFlush);

  // A reload: what arrives meanwhile waits for the new page, and so does what the due flush
  // had not taken yet.
  EXPECT_TRUE(q.SetReady(false).empty());
  EXPECT_FALSE(push(q, "f", 6).NeedFlush);
  EXPECT_TRUE(q.TakeForFlush().empty());
  EXPECT_EQ(names(q.SetReady(true)), (Names{"e", "f"}));
  // The flush due for "e" must not count any more after the reload, or "g" would wait for one that
  // never comes.
  EXPECT_TRUE(push(q, "g", 7).NeedFlush);

  q.Close();
  // Closing also discards what was queued: "g" was never taken, and neither call below returns it.
  EXPECT_FALSE(push(q, "h", 8).NeedFlush);
  EXPECT_TRUE(q.SetReady(true).empty());
  EXPECT_TRUE(q.TakeForFlush().empty());
}

// Pieces merge while a flush is due, and a page that takes nothing gets a resync in place of what
// overflowed; what the queue made is written into a script on the main thread.
TEST(WindowBridgeTest, EventQueueMergesAndFallsBackToAResync) {
  auto token = [](const char* conv, int seq, const char* text) -> json {
    return {{"conversationId", conv}, {"messageId", "m1"}, {"seq", seq}, {"at", 1}, {"token", text}};
  };
  // Room for two events, so the third one that cannot merge overflows.
  EventQueue q(OutboxLimits{2});
  q.SetReady(true);
  EXPECT_TRUE(push(q, "chat:token", token("c1", 1, "a")).NeedFlush);
  auto merged = push(q, "chat:token", token("c1", 2, "b"));
  EXPECT_TRUE(merged.Outbox.Merged);
  EXPECT_FALSE(merged.NeedFlush);
  auto flushed = q.TakeForFlush();
  ASSERT_EQ(flushed.size(), 1u);
  // A merged event has no ready script, because its payload changed after the push. The sender
  // builds it from the payload: seq 1 "a" and seq 2 "b" give firstSeq 1, seq 2 and token "ab".
  EXPECT_EQ(flushed[0]->Encoded, "");
  EXPECT_EQ(EmitScript(flushed[0]->Name, flushed[0]->Payload),
            R"(window.__orvex && window.__orvex.emit("chat:token", )"
            R"({"at":1,"conversationId":"c1","firstSeq":1,"messageId":"m1","seq":2,"token":"ab"}))");

  q.SetReady(false);  // a page that never loads
  push(q, "chat:token", token("c1", 3, "c"));
  push(q, "chat:done", {{"conversationId", "c1"}});
  auto overflow = push(q, "chat:token", token("c2", 1, "d"));
  EXPECT_TRUE(overflow.Outbox.OverflowBegan);
  // The two dropped are the tokens of c1 and c2. "chat:done" is kept, and the resync placed before
  // it names both conversations.
  EXPECT_EQ(overflow.Outbox.Dropped, 2u);
  auto held = q.SetReady(true);
  EXPECT_EQ(names(held), (Names{"chat:resync", "chat:done"}));
  EXPECT_EQ(held[0]->Payload, json::parse(R"({"conversationIds":["c1","c2"]})"));
}

}  // namespace
}  // namespace orvex::shell::detail
