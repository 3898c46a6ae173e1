/*
 * Checks how chat events are folded into the JSON record of an assistant message. Most tests start
 * from one record, pass it through Apply, which changes it in place, and compare the outcome as
 * whole JSON or field by field. The last test hands SettleInterrupted a list of records left in
 * the middle of a run.
 */
#include "engine/transcript/transcript.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace orvex::transcript {
namespace {

using nlohmann::json;

// cases.json holds event sequences with the record the page builds from them (written by the
// page's own reducer; its test reads the same file), so the stored transcript and the one a page
// followed live are the same.
TEST(Transcript, BuildsTheRecordThePageBuilds) {
  json fixture = json::parse(testing::ReadAll(TRANSCRIPT_CASES));
  ASSERT_FALSE(fixture["cases"].empty());
  for (const auto& c : fixture["cases"]) {
    json msg = fixture["start"];
    // Each event is an array of type, payload and an integer. All events of a case go into the
    // same record in file order, so a wrong step early on still shows in the final comparison.
    for (const auto& e : c["events"]) Apply(msg, e[0].get<std::string>(), e[1], e[2].get<int64_t>());
    EXPECT_EQ(msg, c["want"]) << c["name"].get<std::string>() << "\n got: " << msg.dump();
  }
}

// The first two codes swap the raw error for a fixed text, while deadline_exceeded keeps the error
// as it came.
TEST(Transcript, ErrorsNamedByCodeKeepTheirCodeAndStoredText) {
  struct Case {
    std::string code, error, wantText;
  } cases[] = {
      {"tool_loop", "agent: tool loop", "Обнаружен цикл вызовов инструментов"},
      {"max_iterations", "agent: too many", "Достигнут лимит итераций"},
      {"deadline_exceeded", "agent: deadline", "agent: deadline"},
  };
  for (const auto& c : cases) {
    json msg = AnswerRecord("m", 1);
    Apply(msg, "chat:error", {{"error", c.error}, {"code", c.code}}, 2);
    EXPECT_EQ(msg["text"], "Ошибка: " + c.wantText) << c.code;
    // The block holds the text without the prefix that msg["text"] carries.
    EXPECT_EQ(msg["blocks"].back(), (json{{"kind", "error"}, {"content", c.wantText}, {"code", c.code}})) << c.code;
  }
}

TEST(Transcript, BadPayloadsChangeNothingAndNothingThrows) {
  json msg = AnswerRecord("m", 1);
  const json before = msg;
  for (const json& p : {json(nullptr), json::array(), json("x"), json{{"token", 5}}}) {
    Apply(msg, "chat:tool-result", p, 2);
    Apply(msg, "chat:subagent", p, 2);
    Apply(msg, "chat:unknown", p, 2);
  }
  EXPECT_EQ(msg, before);
  // A token of the wrong type is an empty one.
  Apply(msg, "chat:token", {{"token", 5}}, 2);
  EXPECT_EQ(msg["text"], "");
}

TEST(Transcript, AListSavedMidRunSettles) {
  json messages = json::parse(R"([
    {"id":"u","role":"user","text":"hi","createdAt":1},
    {"id":"m","role":"assistant","text":"par","streaming":true,"isCondensing":true,"createdAt":2,
     "blocks":[{"kind":"tool","toolCallId":"tc-1"},{"kind":"reasoning","content":"r","startedAt":5}],
     "toolCalls":[{"id":"tc-1","name":"exec","formatted":"exec x","status":"running"},
                  {"id":"tc-0","name":"read","formatted":"read","status":"done","result":"ok"}]},
    "not a record"
  ])");
  const json user = messages[0];
  // Only unfinished work is settled: tc-1 was running and becomes an error, tc-0 was done and
  // stays so. The reasoning block has a start but no duration and gets 0. The plain string must
  // pass through untouched.
  SettleInterrupted(messages);
  EXPECT_EQ(messages[0], user);
  const json& m = messages[1];
  EXPECT_EQ(m["streaming"], false);
  EXPECT_EQ(m["isCondensing"], false);
  EXPECT_EQ(m["toolCalls"][0]["status"], "error");
  EXPECT_EQ(m["toolCalls"][0]["isError"], true);
  EXPECT_EQ(m["toolCalls"][0]["interrupted"], true);
  EXPECT_EQ(m["toolCalls"][1]["status"], "done");
  EXPECT_EQ(m["blocks"][1]["duration"], 0);
  EXPECT_EQ(messages[2], "not a record");
}

}  // namespace
}  // namespace orvex::transcript
