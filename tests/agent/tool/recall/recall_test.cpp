#include "agent/tool/recall/recall.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/memory/memory.h"

namespace orvex::tool::recall {
namespace {

using provider::Message;
using provider::ToolCall;

Message msg(std::string role, std::string content, std::vector<ToolCall> calls = {}) {
  return {std::move(role), std::move(content), "reasoning is never shown", std::move(calls), ""};
}
Message user(std::string c) { return msg("user", std::move(c)); }
Message tool(std::string c) { return {"tool", std::move(c), "", {}, "c1"}; }

// The transcript of one message without its header line.
std::string body(const Message& m) {
  std::string t = detail::Transcript(0, {m});
  return t.substr(t.find(" ===\n") + 5);
}

// A recall tool over a real memory holding the given blocks, wired as the session wires it.
struct Fixture {
  std::shared_ptr<memory::Memory> mem = memory::Memory::New(32000);
  Tool recall{[this](int64_t i) { return mem->BlockMessages(i); }, [this] { return mem->BlockInfos(); }};

  explicit Fixture(std::vector<std::vector<Message>> blocks) {
    std::vector<memory::StoredBlock> stored;
    for (size_t i = 0; i < blocks.size(); ++i) {
      memory::StoredBlock b;
      b.ID = static_cast<int64_t>(i);
      b.Messages = std::move(blocks[i]);
      stored.push_back(std::move(b));
    }
    mem->Import(std::move(stored));
  }

  tool::Output Run(std::string_view args) {
    auto r = recall.Execute(Context::Background(), args);
    EXPECT_TRUE(r);
    return r ? *r : tool::Output{};
  }
};

TEST(RecallTool, RendersABlockAsATranscript) {
  Message calls = msg("assistant", "", {{"c1", "read", R"({"path":"a.go"})"}, {"c2", "list", "{}"}});
  Message answer = msg("assistant", "Done: a.go is fine.");
  Fixture f({{user("first")},
             {msg("system", "ignored"), user("Check a.go"), calls, tool("package a"), tool("a.go"), answer,
              user("thanks")}});
  EXPECT_EQ(f.Run(R"({"block_id":1})"), tool::Output{"=== Block #1: \"Check a.go\" ===\n"
                                                     "\n[user] Check a.go\n"
                                                     "\n[tool:read] {\"path\":\"a.go\"}\n"
                                                     "\n[tool:list] \n"
                                                     "  result: package a\n"
                                                     "  result: a.go\n"
                                                     "\n[assistant] Done: a.go is fine.\n"
                                                     "\n[user] thanks\n"});
  // An absent block_id is block 0; a block without a user message has an empty title.
  EXPECT_EQ(f.Run("{}"), tool::Output{"=== Block #0: \"first\" ===\n\n[user] first\n"});
  EXPECT_EQ(detail::Transcript(4, {tool("x")}), "=== Block #4: \"\" ===\n  result: x\n");
}

TEST(RecallTool, LongTextsAreCutByBytes) {
  std::string fortyLines;
  for (int i = 0; i < 39; ++i) fortyLines += std::string(49, 'r') + "\n";
  fortyLines += std::string(50, 'r');  // 2000 bytes
  std::string cyrillic;
  for (int i = 0; i < 50; ++i) cyrillic += "ы";  // 100 bytes: byte 80 ends a character
  std::string odd = "a" + cyrillic;              // here byte 80 falls inside one
  struct Case {
    const char* name;
    Message m;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"user of 300 bytes", user(std::string(300, 'u')), "\n[user] " + std::string(300, 'u') + "\n"},
      {"user of 301 bytes", user(std::string(301, 'u')),
       "\n[user] " + std::string(300, 'u') + "… (1 lines total)\n"},
      {"tool result of 40 lines", tool(fortyLines), "  result: " + fortyLines.substr(0, 500) + "… (40 lines total)\n"},
      {"assistant of 501 bytes", msg("assistant", std::string(500, 'a') + "\nb"),
       "\n[assistant] " + std::string(500, 'a') + "… (2 lines total)\n"},
      {"arguments of 121 bytes", msg("assistant", "", {{"c", "exec", std::string(121, 'x')}}),
       "\n[tool:exec] " + std::string(120, 'x') + "…\n"},
      {"arguments null and padded", msg("assistant", "", {{"c", "a", " null "}, {"c", "b", "\n{}\n"}, {"c", "c", ""}}),
       "\n[tool:a] \n\n[tool:b] \n\n[tool:c] \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(body(c.m), c.want);
  }
  EXPECT_THAT(detail::Transcript(0, {user(cyrillic)}),
              ::testing::StartsWith("=== Block #0: \"" + cyrillic.substr(0, 80) + "…\" ===\n"));
  EXPECT_THAT(detail::Transcript(0, {user(odd)}),
              ::testing::StartsWith("=== Block #0: \"" + odd.substr(0, 79) + "\\xd1…\" ===\n"));
}

TEST(RecallTool, MissingBlocks) {
  Fixture three({{user("a")}, {user("b")}, {user("c")}});
  Fixture none({});
  const std::vector<std::tuple<Fixture*, const char*, std::string>> cases = {
      {&three, R"({"block_id":5})", "block #5 not found (available: 0..2)"},
      {&three, R"({"block_id":-1})", "block #-1 not found (available: 0..2)"},
      {&none, R"({"block_id":0})", "no blocks available"},
      {&none, R"({"block_id":3})", "no blocks available"},
  };
  for (auto& [f, args, want] : cases) EXPECT_EQ(f->Run(args), tool::ErrorOutput(want)) << args;
  EXPECT_EQ(three.mem->BlockCount(), 3u);
}

TEST(RecallTool, BadArgumentsAndLabels) {
  Fixture f({{user("a")}});
  const std::pair<const char*, const char*> bad[] = {
      {R"({"block_id":"1"})", R"(invalid parameters: cannot unmarshal string into field "block_id" of type int)"},
      {R"({"block_id":1.5})", R"(invalid parameters: cannot unmarshal number 1.5 into field "block_id" of type int)"},
      {R"({"block_id":18446744073709551615})", R"(invalid parameters: number 18446744073709551615 overflows field "block_id")"},
      {R"([0])", "invalid parameters: cannot unmarshal array into an object of parameters"},
  };
  for (const auto& [args, want] : bad) {
    EXPECT_EQ(f.Run(args), tool::ErrorOutput(want)) << args;
    EXPECT_EQ(f.recall.FormatCall(args), "recall") << args;
  }
  EXPECT_EQ(f.recall.FormatCall(R"({"block_id":7})"), "recall block #7");
  EXPECT_EQ(f.recall.FormatCall("{}"), "recall block #0");
}

}  // namespace
}  // namespace orvex::tool::recall
