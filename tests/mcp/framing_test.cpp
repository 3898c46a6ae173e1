/*
 * Checks how raw bytes become JSON-RPC messages: LineSplitter and SSEParser cut a stream into
 * texts, and DecodeMessages turns a text into typed messages. The stream tests feed pieces that
 * break in awkward places and collect what the callbacks receive. A text over the size limit
 * arrives as an Oversize record instead, from whose kept ends GuessAnswerId tries to recover the
 * id of the answer.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mcp/jsonrpc.h"

namespace orvex::mcp {
namespace {

TEST(LineSplitter, SplitsAcrossPiecesAndReportsOversize) {
  std::vector<std::string> lines;
  std::vector<Oversize> big;
  LineSplitter sp(16, [&](std::string_view l) { lines.emplace_back(l); }, [&](const Oversize& o) { big.push_back(o); });
  sp.Feed("ab");
  sp.Feed("c\r\n\nde");
  std::string longLine = R"({"jsonrpc":"2.0","id":42,"result":{"x":"yyyyyyyyyyyyyy"}})";
  // These ten characters continue the line begun with "de". With the "f" that follows they make
  // 13, still within the limit of 16.
  sp.Feed(longLine.substr(0, 10));
  sp.Feed("f\n" + longLine.substr(10) + "\r\nlast");
  sp.Finish();
  EXPECT_EQ(lines, (std::vector<std::string>{"abc", "", "de" + longLine.substr(0, 10) + "f", "last"}));
  ASSERT_EQ(big.size(), 1u);
  // The carriage return before the newline is not counted.
  EXPECT_EQ(big[0].bytes, longLine.size() - 10);
}

TEST(LineSplitter, OversizeKeepsBothEnds) {
  std::vector<Oversize> big;
  LineSplitter sp(8, [](std::string_view) {}, [&](const Oversize& o) { big.push_back(o); });
  std::string line = R"({"jsonrpc":"2.0","id":7,"result":")" + std::string(5000, 'x') + R"("})";
  // The pieces are far larger than the limit of 8, and the line spans many of them, so the size
  // must add up across calls.
  for (size_t i = 0; i < line.size(); i += 333) sp.Feed(line.substr(i, 333));
  sp.Feed("\n");
  ASSERT_EQ(big.size(), 1u);
  EXPECT_EQ(big[0].bytes, line.size());
  EXPECT_EQ(GuessAnswerId(big[0]), 7);
}

TEST(SSEParser, EventsDataLinesAndOversize) {
  std::vector<std::string> events;
  std::vector<Oversize> big;
  SSEParser p(64, [&](std::string_view d) { events.emplace_back(d); }, [&](const Oversize& o) { big.push_back(o); });
  // Two data lines join with a newline, and the space after the colon is optional.
  p.Feed(": comment\r\nevent: message\r\ndata: {\"a\":\r\ndata:1}\r\n\r\n");
  // Neither an event of another type nor a block with only an id produces anything; "x" waits for
  // the "y" of the next piece.
  p.Feed("event: other\ndata: skipped\n\nid: 3\n\ndata: x");
  p.Feed("y\n\n");
  p.Feed("data: {\"jsonrpc\":\"2.0\",\"id\":9,\"result\":\"" + std::string(200, 'z') + "\"}\n\n");
  p.Feed("data: tail-without-blank-line");
  // Finish delivers the last event although no blank line closed it.
  p.Finish();
  EXPECT_EQ(events, (std::vector<std::string>{"{\"a\":\n1}", "xy", "tail-without-blank-line"}));
  ASSERT_EQ(big.size(), 1u);
  EXPECT_EQ(GuessAnswerId(big[0]), 9);
}

TEST(DecodeMessages, Kinds) {
  struct Case {
    std::string text;
    bool ok;
    std::vector<Message::Kind> kinds;
  };
  using K = Message::Kind;
  // An id beside a method makes a request, a method alone a notification. A batch yields its
  // messages in order, but an empty one is an error.
  std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","id":"s1","method":"ping"})", true, {K::Request}},
      {R"({"jsonrpc":"2.0","method":"notifications/message","params":{}})", true, {K::Notification}},
      {R"({"jsonrpc":"2.0","id":3,"result":{"x":1}})", true, {K::Response}},
      {R"({"jsonrpc":"2.0","id":4,"error":{"code":-32601,"message":"nope"}})", true, {K::Response}},
      {R"([{"jsonrpc":"2.0","id":5,"result":{}},{"jsonrpc":"2.0","method":"n"}])", true, {K::Response, K::Notification}},
      {"not json", false, {}},
      {"[]", false, {}},
      {R"({"jsonrpc":"2.0"})", false, {}},
      {R"({"method":5})", false, {}},
      {"42", false, {}},
  };
  for (const auto& c : cases) {
    std::vector<Message> got;
    auto r = DecodeMessages(c.text, [&](Message&& m) { got.push_back(std::move(m)); });
    EXPECT_EQ(r.has_value(), c.ok) << c.text;
    // For refused texts only the failure is checked, not what the callback may have received
    // before it.
    if (!c.ok) continue;
    ASSERT_EQ(got.size(), c.kinds.size()) << c.text;
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].kind, c.kinds[i]) << c.text;
  }
  // The table compares kinds only; this looks at the fields of an error answer.
  std::vector<Message> got;
  ASSERT_TRUE(DecodeMessages(R"({"jsonrpc":"2.0","id":4,"error":{"code":-32601,"message":"nope"}})",
                             [&](Message&& m) { got.push_back(std::move(m)); }));
  EXPECT_EQ(got[0].id, 4);
  EXPECT_TRUE(got[0].isError);
  EXPECT_EQ(got[0].errorCode, -32601);
  EXPECT_EQ(got[0].errorMessage, "nope");
}

TEST(GuessAnswerId, Ends) {
  struct Case {
    std::string head, tail;
    std::optional<int64_t> want;
  };
  // Only a numeric id of the outermost object counts: 77 at the very end is taken, while 5 sits in
  // a nested object and "abc" is a string, so both give nothing.
  std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","id":12,"result":{)", "", 12},
      {R"( { "id" : -3 , "result")", "", -3},
      {R"({"result":{"content":[)", R"(]},"jsonrpc":"2.0","id":77})", 77},
      {R"({"result":{)", R"("nested":{"id":5}}})", std::nullopt},
      {R"({"result":{)", R"(,"id":"abc"})", std::nullopt},
      {"", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(GuessAnswerId(Oversize{1, c.head, c.tail}), c.want) << c.head << " | " << c.tail;
}

}  // namespace
}  // namespace orvex::mcp
