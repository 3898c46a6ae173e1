// The visible transcript of a conversation: the "messages" list of its snapshot, built from a run's
// front-end events as they happen. The records are those the page has always stored and shown:
//   {"id", "role": "user"|"assistant"|"debug", "text", "createdAt",
//    "blocks": [{"kind": "text"|"reasoning"|"tool"|"plan"|"error", ...}]  (an error block may
//               carry the error's "code" too),
//    "toolCalls": [{"id": "tc-N", "name", "formatted", "status", "result", "isError",
//                   "progress", "interrupted"}],
//    "usage", "plan", "streaming", "isCondensing"}
// and applying an event here gives the record the page builds from the same event, so a page that
// renders the stored list and one that followed the events show the same thing.
//
// Thread safety: pure functions on values.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace orvex::transcript {

// The user's message as sent.
nlohmann::json UserRecord(const std::string& id, const std::string& text, int64_t now);
// The answer being written: streaming, no blocks, no calls yet.
nlohmann::json AnswerRecord(const std::string& id, int64_t now);

// True for the events that change the record of their run's answer.
bool ChangesAnswer(std::string_view event);

// Applies a run event ("chat:token", "chat:reasoning", "chat:tool-call", "chat:tool-result",
// "chat:subagent", "chat:usage", "chat:condensing", "chat:plan", "chat:done", "chat:error") to the
// answer's record. now: Unix milliseconds. Anything else leaves the record as it is.
void Apply(nlohmann::json& answer, std::string_view event, const nlohmann::json& payload, int64_t now);

// A list stored while a run was going and loaded after the program ended: nothing will finish those
// records now, so nothing may look as if it still runs. Calls left running become interrupted
// errors; open reasoning gets a duration of 0.
void SettleInterrupted(nlohmann::json& messages);

// Where the finished part of an answer's last text ends (exposed for tests): after the line that
// closes a fenced code block, or after a blank line (outside code) that follows more than 80
// characters (counted as the page counts them, in UTF-16 units, whitespace-trimmed). npos: none.
size_t SplitPoint(std::string_view text);

}  // namespace orvex::transcript
