/*
 * Exercises the conversation memory from an open block to stored history and back. Prepare() hands
 * out a Block, Append() fills it, and Close() turns it into a StoredBlock with a query, a summary,
 * compacted messages and a token count. BuildContext() then puts as many recent compacted blocks
 * as the budget allows in front of the open block's messages. Other tests carry the stored blocks
 * through export, JSON and import, and run readers on another thread while blocks are being
 * closed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "agent/memory/memory.h"
#include "core/text.h"

namespace orvex::memory {
namespace {

using provider::Message;
using provider::ToolCall;

Message user(std::string text) { return Message{"user", std::move(text), "", {}, ""}; }
Message answer(std::string text) { return Message{"assistant", std::move(text), "", {}, ""}; }
Message calls(std::vector<ToolCall> tcs) { return Message{"assistant", "", "", std::move(tcs), ""}; }
Message result(std::string id, std::string text) { return Message{"tool", std::move(text), "", {}, std::move(id)}; }

// A stored block whose compacted messages estimate exactly `tokens` tokens.
StoredBlock blockOf(int64_t id, int64_t tokens) {
  StoredBlock b;
  b.ID = id;
  b.Summary = "block " + std::to_string(id);
  // Inverts the estimate of (bytes + 12) / 3: for 1000 tokens the text is 2988 bytes, and (2988 +
  // 12) / 3 gives 1000 again. It needs tokens >= 4, since a smaller value makes the length
  // negative and the cast turns that into a huge size.
  b.Compact = {user(std::string(static_cast<size_t>(tokens * 3 - 12), 'x'))};
  b.Messages = b.Compact;
  b.Tokens = tokens;
  return b;
}

TEST(TokenEstimate, CountsTextFieldsAndCallsPerMessage) {
  Message plain = user(std::string(30, 'a'));
  // The 12 is a fixed cost per message, so even a message with no text has an estimate above zero.
  EXPECT_EQ(EstimateTokens(plain), 14);  // (30 + 12) / 3
  Message m{"assistant", "ab", "cd", {{"id1", "read", R"({"p":1})"}, {"i", "x", ""}}, "tc"};
  // 2 + 2 + 2 + 12 + (3 + 4 + 7) + (1 + 1 + 0) = 34 -> 11; the role is not counted
  EXPECT_EQ(EstimateTokens(m), 11);
  // Rounded per message, then summed.
  EXPECT_EQ(EstimateTokens(std::vector<Message>{user("a"), user("a")}), 8);
  EXPECT_EQ(EstimateTokens(std::vector<Message>{}), 0);
}

TEST(BuildContext, TakesNewestCompactBlocksThatFitAndStopsAtTheFirstThatDoesNot) {
  const Message now = user("now");  // 5 tokens
  // In the third case the newest 1000 fits and leaves 2000, then 5000 does not fit and the walk
  // ends. The oldest 1000 would still fit but is left out, so the history has no gap. The last
  // case spends 3000 of 3000, which shows that an exact fit is accepted.
  struct Case {
    const char* name;
    int64_t budget;               // what is left after the open block and the answer reserve
    std::vector<int64_t> tokens;  // oldest first
    std::vector<size_t> taken;
  } cases[] = {
      {"no blocks", 100000, {}, {}},
      {"negative budget", -10, {10, 10}, {}},
      {"middle block stops the walk", 3000, {1000, 5000, 1000}, {2}},
      {"all fit exactly", 3000, {1000, 1000, 1000}, {0, 1, 2}},
  };
  for (const auto& c : cases) {
    // Works back from the wanted budget: the answer reserve and the open block's 5 tokens are
    // subtracted from the context size, so adding them here leaves exactly c.budget for stored
    // blocks.
    auto mem = Memory::New(c.budget + kAnswerReserve + EstimateTokens(now));
    std::vector<StoredBlock> blocks;
    for (size_t i = 0; i < c.tokens.size(); ++i) blocks.push_back(blockOf(static_cast<int64_t>(i), c.tokens[i]));
    mem->Import(blocks);
    Block b = mem->Prepare();
    b.Append(now);
    // Blocks are picked from the newest backwards but must come out oldest first, with the open
    // block's message at the end.
    std::vector<Message> want;
    for (size_t i : c.taken) want.push_back(blocks[i].Compact[0]);
    want.push_back(now);
    EXPECT_EQ(b.BuildContext(), want) << c.name;
  }
}

TEST(Close, StoresQuerySummaryCompactAndTokens) {
  auto mem = Memory::New(32000);
  Block b = mem->Prepare();
  // On a block, BlockCount() tells how many closed blocks the memory holds; the open one is not
  // included.
  EXPECT_EQ(b.BlockCount(), 0u);
  b.Append(user("Найди ошибку в config.yaml"));
  b.Append(calls({{"1", "read", R"({"path":"a"})"}, {"2", "read", R"({"path":"b"})"}}), result("1", "A"), result("2", "B"));
  b.Append(calls({{"3", "edit", "{}"}, {"4", "read", R"({"path":"c"})"}}), result("3", "ok"), result("4", "C"));
  b.Append(answer("Исправил проверку границ.\nПодробности ниже."));
  // Taken before Close() so the stored messages can be compared with what was appended.
  std::vector<Message> full = b.Messages();
  b.Close();

  ASSERT_EQ(mem->BlockCount(), 1u);
  StoredBlock s = mem->Export()[0];
  EXPECT_EQ(s.ID, 0);
  EXPECT_EQ(s.Query, "Найди ошибку в config.yaml");
  // Calls are counted by tool name over the whole block: read occurs in both call messages, 2 + 1
  // = 3. Only the first line of the answer goes into the summary.
  EXPECT_EQ(s.Summary, "Найди ошибку в config.yaml — read x3, edit x1 → Исправил проверку границ.");
  EXPECT_EQ(s.Messages, full);
  EXPECT_EQ(s.Compact.size(), 3u);
  // Tokens measures the full messages, not the three compacted ones, so it is not the cost that
  // BuildContext() charges for this block.
  EXPECT_EQ(s.Tokens, EstimateTokens(full));
  EXPECT_EQ(mem->BlockInfos(), (std::vector<BlockInfo>{{0, s.Summary, s.Tokens}}));

  Block next = mem->Prepare();
  EXPECT_EQ(next.BlockCount(), 1u);
  next.Append(user("again"));
  next.Close();
  // Ids continue in closing order from 0, so the second block gets 1.
  EXPECT_EQ(mem->BlockInfos()[1].ID, 1);
}

TEST(Close, SummaryTable) {
  std::string longQuery = std::string(119, 'q') + "ё tail";  // the cut at 120 falls inside "ё"
  std::string longAnswer = std::string(79, 'a') + "ё tail";  // the cut at 80 falls inside "ё"
  // The query is cut at 120 bytes and the answer at 80, each followed by an ellipsis. A letter
  // that straddles the limit is dropped whole, leaving 119 and 79 bytes. The answer used is the
  // last assistant message that has text and no calls, which is why "real" wins over the two
  // messages after it.
  struct Case {
    const char* name;
    std::vector<Message> messages;
    std::string query, summary;
  } cases[] = {
      {"no user message, with calls", {calls({{"1", "list", "{}"}}), answer("ok")}, "", " — list x1 → ok"},
      {"answer starting with a line feed is taken whole", {user("q"), answer("\nfirst\nsecond")}, "q", "q → \nfirst\nsecond"},
      {"answers with calls or empty text are skipped", {user("q"), answer("real"), answer(""), calls({{"1", "read", "{}"}})}, "q", "q — read x1 → real"},
      {"no answer", {user("q")}, "q", "q"},
      {"cuts at character boundaries", {user(longQuery), answer(longAnswer)}, std::string(119, 'q') + "…",
       std::string(119, 'q') + "… → " + std::string(79, 'a') + "…"},
  };
  for (const auto& c : cases) {
    auto mem = Memory::New(32000);
    Block b = mem->Prepare();
    for (const Message& m : c.messages) b.Append(m);
    b.Close();
    StoredBlock s = mem->Export()[0];
    EXPECT_EQ(s.Query, c.query) << c.name;
    EXPECT_EQ(s.Summary, c.summary) << c.name;
    // A letter cut in half in the query or summary would make the marshalled text invalid UTF-8.
    EXPECT_TRUE(ValidUTF8(MarshalStoredBlock(s))) << c.name;
  }
}

TEST(Block, EditsAndLookups) {
  auto mem = Memory::New(32000);
  Block b = mem->Prepare();
  // There is no last message yet, so the call must leave the block empty rather than add one.
  b.ReplaceLast(user("x"));
  EXPECT_TRUE(b.Messages().empty());
  b.Append(user("a"), answer("b"));
  b.ReplaceLast(answer("c"));
  EXPECT_EQ(b.Messages(), (std::vector<Message>{user("a"), answer("c")}));
  b.Reset({user("z")});
  EXPECT_EQ(b.Messages(), std::vector<Message>{user("z")});
  b.Close();

  // Just one block exists, with id 0, so -1 and 1 test both sides of the valid range.
  EXPECT_FALSE(mem->BlockMessages(-1).has_value());
  EXPECT_FALSE(mem->BlockMessages(1).has_value());
  EXPECT_EQ(mem->BlockMessages(0), std::vector<Message>{user("z")});
  // Asking for more blocks than are stored returns those there are.
  EXPECT_EQ(mem->LastBlockInfos(5).size(), 1u);
  mem->Clear();
  EXPECT_EQ(mem->BlockCount(), 0u);
  EXPECT_TRUE(mem->BlockInfos().empty());
}

// A conversation of a few closed blocks with tool calls whose raw arguments must survive.
std::shared_ptr<Memory> conversation(int64_t contextSize) {
  auto mem = Memory::New(contextSize);
  for (int i = 0; i < 4; ++i) {
    Block b = mem->Prepare();
    std::string question = "вопрос " + std::to_string(i);
    while (question.size() < 150) question += "ж";  // the 120-byte cut falls inside a letter for odd i
    b.Append(user(question));
    // The odd spacing and the trailing zero in 2.50 would be lost if the arguments were parsed and
    // written again, so they reveal any such rewriting.
    b.Append(calls({{"c" + std::to_string(i), "read", R"({ "path" : "a.md", "n": 2.50 })"}}));
    b.Append(result("c" + std::to_string(i), std::string(300, 'r')));
    Message a = answer("ответ " + std::to_string(i));
    a.Reasoning = "because";
    b.Append(a);
    b.Close();
  }
  return mem;
}

TEST(Persistence, ExportImportAndJSONKeepEverything) {
  auto mem = conversation(4700);
  Block probe = mem->Prepare();
  probe.Append(user("next"));
  std::vector<Message> wantContext = probe.BuildContext();

  std::string text = mem->ExportJSON();
  EXPECT_EQ(text, MarshalStoredBlocks(mem->Export()));
  // The arguments appear as nested JSON with their original spacing, not as an escaped string.
  EXPECT_NE(text.find(R"("arguments":{ "path" : "a.md", "n": 2.50 })"), std::string::npos);
  EXPECT_TRUE(ValidUTF8(text));

  // Both routes must give the same memory: a direct import of the exported blocks, and one through
  // the JSON text.
  for (bool viaJSON : {false, true}) {
    auto copy = Memory::New(4700);
    if (viaJSON) {
      ASSERT_TRUE(copy->ImportJSON(text).has_value());
    } else {
      copy->Import(mem->Export());
    }
    EXPECT_EQ(copy->Export(), mem->Export());
    EXPECT_EQ(copy->BlockInfos(), mem->BlockInfos());
    Block b = copy->Prepare();
    b.Append(user("next"));
    EXPECT_EQ(b.BuildContext(), wantContext);
    // Fewer than all blocks fit: the estimate cache must have been rebuilt on import.
    EXPECT_LT(wantContext.size(), 4u * 3u + 1u);
    EXPECT_GT(wantContext.size(), 1u);
  }
}

TEST(Persistence, ReadsNullAndAbsentListsAndRejectsBrokenInput) {
  // Null and absent lists both read as empty, and a null string is accepted too.
  auto blocks = UnmarshalStoredBlocks(R"([{"ID":0,"Query":"q","Summary":"s","Messages":null,"Tokens":7},
                                          {"ID":1,"Query":null,"Compact":[{"role":"user","content":"c"}]}])");
  ASSERT_TRUE(blocks.has_value()) << blocks.error().Text();
  ASSERT_EQ(blocks->size(), 2u);
  EXPECT_TRUE((*blocks)[0].Messages.empty());
  EXPECT_TRUE((*blocks)[0].Compact.empty());
  EXPECT_EQ((*blocks)[0].Tokens, 7);
  EXPECT_EQ((*blocks)[1].Compact.size(), 1u);
  EXPECT_TRUE(UnmarshalStoredBlocks("null")->empty());

  auto mem = conversation(32000);
  // The inputs go from text that is not JSON to values of the wrong type deep inside a message.
  // Each is refused as a whole, leaving the four existing blocks in place.
  for (const char* bad : {"", "{", "{}", "[1]", R"([{"ID":"zero"}])", R"([{"ID":1.5}])", R"([{"Messages":{}}])",
                          R"([{"Compact":[{"role":5}]}])", R"([{"Summary":[]}])"}) {
    auto r = mem->ImportJSON(bad);
    EXPECT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(mem->BlockCount(), 4u) << bad;  // nothing lost
  }
}

TEST(Concurrency, ReadersRunWhileARunClosesBlocks) {
  auto mem = Memory::New(8000);
  std::atomic<bool> done{false};
  // Declared after mem and done, which it uses by reference, so it is destroyed, and joined,
  // before them. Its own block is never closed and so adds nothing to the count.
  std::jthread reader([&] {
    while (!done) {
      Block own = mem->Prepare();
      own.BuildContext();
      mem->BlockInfos();
      mem->ExportJSON();
      mem->BlockMessages(0);
    }
  });
  for (int i = 0; i < 200; ++i) {
    Block b = mem->Prepare();
    b.Append(user("q" + std::to_string(i)), calls({{"1", "read", "{}"}}), result("1", "r"), answer("a"));
    b.Close();
  }
  // Must be set before join(), or the reader's loop would not end.
  done = true;
  reader.join();
  EXPECT_EQ(mem->BlockCount(), 200u);
  EXPECT_EQ(mem->BlockInfos().back().ID, 199);
}

}  // namespace
}  // namespace orvex::memory
