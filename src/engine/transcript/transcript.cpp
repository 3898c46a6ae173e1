/*
 * Folds a run's events into the JSON record of one chat message. UserRecord and AnswerRecord
 * create records, Apply changes an answer in place for each event, and SettleInterrupted closes
 * records whose run ended without a final event. The record itself is the only state: the last
 * entry of "blocks" decides whether a token continues a block or starts one, and tool blocks point
 * by id into "toolCalls". Events must therefore be applied in the order they occurred.
 */
#include "engine/transcript/transcript.h"

#include <algorithm>
#include <cmath>
#include <optional>

namespace orvex::transcript {
namespace {

using nlohmann::json;

// A missing key, a value of another type and a p that is not an object all read as "", so the
// callers need no checks for malformed events.
std::string str(const json& p, const char* key) {
  auto it = p.find(key);
  return it != p.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Infinity and NaN also read as 0, which keeps them out of the rounding and integer conversions
// done with the result.
double num(const json& p, const char* key) {
  auto it = p.find(key);
  if (it == p.end() || !it->is_number()) return 0;
  double v = it->get<double>();
  return std::isfinite(v) ? v : 0;
}

bool flag(const json& p, const char* key) {
  auto it = p.find(key);
  return it != p.end() && it->is_boolean() && it->get<bool>();
}

// Indexing inserts a null for a missing key, and a value of a wrong type is replaced by an empty
// array. Calling this therefore changes the record even when nothing is added afterwards.
json& arrayAt(json& msg, const char* key) {
  json& a = msg[key];
  if (!a.is_array()) a = json::array();
  return a;
}

// Decodes one UTF-8 character at s[i]; returns its length (1 for a stray byte, taken as itself).
size_t decode(std::string_view s, size_t i, char32_t& cp) {
  // The top bits of the first byte give the length: 110 means two bytes, 1110 three, 11110 four. A
  // sequence cut off by the end of s is taken as a single byte, so the read stays inside s.
  auto b = static_cast<unsigned char>(s[i]);
  size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
  if (i + len > s.size()) len = 1;
  if (len == 1) {
    cp = b;
    return 1;
  }
  // The mask strips the length bits: 0x1F for two bytes, 0x0F for three, 0x07 for four. The bytes
  // E2 80 A8 start as 2, become 0x80 and then 0x2028.
  cp = b & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return len;
}

// The characters the page's trim() and \s take as white space.
bool jsSpace(char32_t c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0D) || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000 || c == 0xFEFF;
}

// Length in UTF-16 units of s without its leading and trailing white space.
size_t trimmedLength(std::string_view s) {
  // White space is held back in pendingSpace and counted only when another character follows. For
  // "  a b  " the result is 3: the leading spaces are skipped, the middle one is added with b, and
  // the trailing two are never added.
  size_t units = 0, pendingSpace = 0;
  bool started = false;
  for (size_t i = 0; i < s.size();) {
    char32_t c = 0;
    i += decode(s, i, c);
    // Characters from 0x10000 up take two UTF-16 units, as in a JavaScript string length.
    size_t u = c >= 0x10000 ? 2 : 1;
    if (jsSpace(c)) {
      if (started) pendingSpace += u;
      continue;
    }
    started = true;
    units += pendingSpace + u;
    pendingSpace = 0;
  }
  return units;
}

bool blank(std::string_view s) { return trimmedLength(s) == 0; }

struct Fence {
  char ch;
  size_t len;
};

// Up to three spaces, then a run of backticks or tildes; returns where the run ends.
std::optional<std::pair<Fence, size_t>> fenceRun(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && i < 3 && line[i] == ' ') ++i;
  if (i >= line.size() || (line[i] != '`' && line[i] != '~')) return std::nullopt;
  char ch = line[i];
  size_t start = i;
  while (i < line.size() && line[i] == ch) ++i;
  if (i - start < 3) return std::nullopt;
  return std::pair{Fence{ch, i - start}, i};
}

std::optional<Fence> fenceOpening(std::string_view line) {
  auto run = fenceRun(line);
  if (!run) return std::nullopt;
  // A backtick fence's info string may not hold backticks.
  if (run->first.ch == '`' && line.substr(run->second).find('`') != std::string_view::npos) return std::nullopt;
  return run->first;
}

// The closing run must use the same character, be at least as long as the opening one and have
// only white space after it. A block opened with four backticks is not closed by three, and a run
// followed by a language name closes nothing.
bool closesFence(std::string_view line, const Fence& open) {
  auto run = fenceRun(line);
  if (!run || run->first.ch != open.ch || run->first.len < open.len) return false;
  return blank(line.substr(run->second));
}

json textBlock(std::string content) { return {{"kind", "text"}, {"content", std::move(content)}}; }

// Cuts content into finished blocks and pushes the remainder as the last one. When the split point
// is the very end, the text stays whole, so no empty block is left behind it. Empty content still
// gives one empty block.
void appendSplit(json& blocks, std::string content) {
  std::string_view rest = content;
  for (size_t at = SplitPoint(rest); at != std::string_view::npos && at < rest.size(); at = SplitPoint(rest)) {
    blocks.push_back(textBlock(std::string(rest.substr(0, at))));
    rest.remove_prefix(at);
  }
  blocks.push_back(textBlock(std::string(rest)));
}

// The duration member also marks a reasoning block as closed, so a second call changes nothing. It
// is in whole seconds: started at 1000 and closed at 2600 gives 1.6, stored as 2. A clock that
// went backwards gives 0.
void closeReasoning(json& blocks, int64_t now) {
  if (blocks.empty()) return;
  json& last = blocks.back();
  if (str(last, "kind") != "reasoning" || last.contains("duration")) return;
  double started = num(last, "startedAt");
  last["duration"] = std::max<int64_t>(0, std::llround((static_cast<double>(now) - started) / 1000.0));
}

// The trailing text block is taken out, extended and split again, because a fence or blank line
// may arrive spread over several tokens. Earlier blocks are no longer touched, so only the
// unfinished tail is scanned. After a tool or reasoning block the token starts a new text block.
void appendToken(json& msg, const std::string& token, int64_t now) {
  json& blocks = arrayAt(msg, "blocks");
  closeReasoning(blocks, now);
  std::string content;
  if (!blocks.empty() && str(blocks.back(), "kind") == "text") {
    content = str(blocks.back(), "content");
    blocks.erase(blocks.end() - 1);
  }
  content += token;
  msg["text"] = str(msg, "text") + token;
  appendSplit(blocks, std::move(content));
}

// Only an open reasoning block is continued. Once text or a tool call has closed it, later
// reasoning gets a block and start time of its own.
void appendReasoning(json& msg, const std::string& token, int64_t now) {
  json& blocks = arrayAt(msg, "blocks");
  if (!blocks.empty() && str(blocks.back(), "kind") == "reasoning" && !blocks.back().contains("duration")) {
    blocks.back()["content"] = str(blocks.back(), "content") + token;
    return;
  }
  blocks.push_back({{"kind", "reasoning"}, {"content", token}, {"startedAt", now}});
}

void addToolCall(json& msg, const json& p, int64_t now) {
  json& calls = arrayAt(msg, "toolCalls");
  const std::string id = str(p, "id"), status = str(p, "status");
  json call = {{"id", id},
               {"name", str(p, "name")},
               {"formatted", str(p, "formatted")},
               {"status", status == "done" || status == "error" ? status : "running"}};
  // A known id is updated in place and gets no second block, so the call keeps its position in the
  // answer.
  for (auto& c : calls) {
    if (str(c, "id") != id) continue;
    // Keep what the call already gathered (sub-agent progress) when it is announced again.
    if (c.contains("progress")) call["progress"] = c["progress"];
    c = std::move(call);
    return;
  }
  // The reference calls stays valid although this may add a key to msg: nlohmann's default object
  // is a std::map, whose insertions do not move other values.
  json& blocks = arrayAt(msg, "blocks");
  closeReasoning(blocks, now);
  calls.push_back(std::move(call));
  blocks.push_back({{"kind", "tool"}, {"toolCallId", id}});
}

void finishToolCall(json& msg, const json& p) {
  json& calls = arrayAt(msg, "toolCalls");
  const std::string id = str(p, "id"), name = str(p, "name");
  json* target = nullptr;
  for (auto& c : calls) {
    // Without an id the first call of that name still running is taken, so results of equally
    // named calls are matched in the order the calls were announced. A result that matches no call
    // is ignored.
    if (id.empty() ? (str(c, "name") == name && str(c, "status") == "running") : str(c, "id") == id) {
      target = &c;
      break;
    }
  }
  if (!target) return;
  const bool isError = flag(p, "isError");
  (*target)["status"] = isError ? "error" : "done";
  (*target)["result"] = str(p, "content");
  (*target)["isError"] = isError;
}

void applySubagent(json& msg, const json& p) {
  json& calls = arrayAt(msg, "toolCalls");
  const std::string callID = str(p, "toolCallId");
  auto it = std::find_if(calls.begin(), calls.end(), [&](const json& c) { return str(c, "id") == callID; });
  if (it == calls.end()) return;
  // Works on a copy that is stored back at the end, so the early returns for an unknown kind or an
  // unmatched result leave the call as it was.
  json progress = it->contains("progress") && (*it)["progress"].is_object()
                      ? (*it)["progress"]
                      : json{{"content", ""}, {"reasoning", ""}, {"toolCalls", json::array()}};
  const std::string kind = str(p, "kind"), content = str(p, "content");
  if (kind == "delta") {
    progress["content"] = str(progress, "content") + content;
  } else if (kind == "reasoning") {
    progress["reasoning"] = str(progress, "reasoning") + content;
  } else if (kind == "tool_call") {
    arrayAt(progress, "toolCalls")
        .push_back({{"name", str(p, "toolName")}, {"formatted", str(p, "formatted")}, {"status", "running"}});
  } else if (kind == "tool_result") {
    json& inner = arrayAt(progress, "toolCalls");
    const std::string name = str(p, "toolName");
    json* last = nullptr;
    for (auto& c : inner) {
      // Inner calls have no id here. The loop does not stop at the first match, so the result goes
      // to the most recently added running call of that name.
      if (str(c, "name") == name && str(c, "status") == "running") last = &c;
    }
    if (!last) return;
    (*last)["status"] = flag(p, "isError") ? "error" : "done";
  } else {
    return;
  }
  (*it)["progress"] = std::move(progress);
}

json readPlan(const json& p) {
  json steps = json::array();
  if (auto it = p.find("steps"); it != p.end() && it->is_array()) {
    for (const auto& s : *it) {
      // A step that is not an object becomes one with three empty strings, which keeps the number
      // and order of the steps.
      json step = s.is_object() ? s : json::object();
      steps.push_back(
          {{"id", str(step, "id")}, {"description", str(step, "description")}, {"status", str(step, "status")}});
    }
  }
  return {{"goal", str(p, "goal")}, {"steps", std::move(steps)}, {"notes", str(p, "notes")}};
}

void interruptRunning(json& calls) {
  if (!calls.is_array()) return;
  for (auto& c : calls) {
    if (!c.is_object() || str(c, "status") != "running") continue;
    c["status"] = "error";
    c["isError"] = true;
    c["interrupted"] = true;
  }
}

// Shared by chat:done and chat:error. Plan steps with another status than in_progress stay as they
// are.
void finish(json& msg, int64_t now) {
  closeReasoning(arrayAt(msg, "blocks"), now);
  msg["streaming"] = false;
  msg["isCondensing"] = false;
  if (auto it = msg.find("plan"); it != msg.end() && it->is_object()) {
    for (auto& s : arrayAt(*it, "steps")) {
      if (str(s, "status") == "in_progress") s["status"] = "completed";
    }
  }
  // A call still running when its answer ends never finished (stopped while it waited for the
  // user): it shows as interrupted, as it will after a reload.
  if (auto it = msg.find("toolCalls"); it != msg.end()) interruptRunning(*it);
}

// The texts the page has always stored for the errors it names by code.
std::string errorText(const json& p) {
  // For the two known codes the fixed text wins over the event's own error message, which is used
  // for other codes or none.
  const std::string code = str(p, "code");
  if (code == "tool_loop") return "Обнаружен цикл вызовов инструментов";
  if (code == "max_iterations") return "Достигнут лимит итераций";
  return str(p, "error");
}

}  // namespace

json UserRecord(const std::string& id, const std::string& text, int64_t now) {
  return {{"id", id}, {"role", "user"}, {"text", text}, {"createdAt", now}, {"blocks", json::array({textBlock(text)})}};
}

// The record starts as streaming; finish, or SettleInterrupted after a lost run, sets that to
// false.
json AnswerRecord(const std::string& id, int64_t now) {
  return {{"id", id},
          {"role", "assistant"},
          {"text", ""},
          {"streaming", true},
          {"createdAt", now},
          {"blocks", json::array()},
          {"toolCalls", json::array()}};
}

// Names exactly the events Apply has a branch for. An event added to one of the two must be added
// to the other.
bool ChangesAnswer(std::string_view e) {
  return e == "chat:token" || e == "chat:reasoning" || e == "chat:tool-call" || e == "chat:tool-result" ||
         e == "chat:subagent" || e == "chat:usage" || e == "chat:condensing" || e == "chat:plan" || e == "chat:done" ||
         e == "chat:error";
}

void Apply(json& msg, std::string_view e, const json& p, int64_t now) {
  if (!msg.is_object() || !p.is_object()) return;
  if (e == "chat:token") {
    appendToken(msg, str(p, "token"), now);
  } else if (e == "chat:reasoning") {
    appendReasoning(msg, str(p, "token"), now);
  } else if (e == "chat:tool-call") {
    addToolCall(msg, p, now);
  } else if (e == "chat:tool-result") {
    finishToolCall(msg, p);
  } else if (e == "chat:subagent") {
    applySubagent(msg, p);
  } else if (e == "chat:usage") {
    msg["usage"] = {{"totalTokens", num(p, "totalTokens")},
                    {"promptTokens", num(p, "promptTokens")},
                    {"completionTokens", num(p, "completionTokens")}};
    // num returns doubles; converting them to integers drops a fraction and makes the record hold
    // 1200 and not 1200.0.
    for (auto& [k, v] : msg["usage"].items()) v = static_cast<int64_t>(v.get<double>());
  } else if (e == "chat:condensing") {
    // No event sets this back during the run; it is cleared by finish or SettleInterrupted.
    msg["isCondensing"] = true;
  } else if (e == "chat:plan") {
    msg["plan"] = readPlan(p);
    json& blocks = arrayAt(msg, "blocks");
    bool hasPlan = std::any_of(blocks.begin(), blocks.end(), [](const json& b) { return str(b, "kind") == "plan"; });
    // The block is only a placeholder showing where the plan appeared. Later plan events replace
    // msg["plan"] as a whole and leave the block in place.
    if (!hasPlan) blocks.push_back({{"kind", "plan"}});
  } else if (e == "chat:done") {
    finish(msg, now);
  } else if (e == "chat:error") {
    const std::string text = errorText(p);
    const std::string before = str(msg, "text");
    // Must run before the error block is pushed: closeReasoning looks only at the last block and
    // would otherwise leave an open reasoning block without a duration.
    finish(msg, now);
    // The error goes into the plain text only when the answer had none; text already received is
    // kept, and the error then shows in its block alone.
    if (before.empty()) msg["text"] = "Ошибка: " + text;
    json block = {{"kind", "error"}, {"content", text}};
    if (std::string code = str(p, "code"); !code.empty()) {
      block["code"] = code;
      if (auto params = p.find("params"); params != p.end() && params->is_object() && !params->empty()) {
        block["params"] = *params;
      }
    }
    arrayAt(msg, "blocks").push_back(std::move(block));
  }
}

void SettleInterrupted(json& messages) {
  if (!messages.is_array()) return;
  for (auto& m : messages) {
    if (!m.is_object()) continue;
    bool running = false;
    if (auto it = m.find("toolCalls"); it != m.end() && it->is_array()) {
      // Has to be determined before interruptRunning, which changes the very statuses it looks
      // for.
      running = std::any_of(it->begin(), it->end(),
                            [](const json& c) { return c.is_object() && str(c, "status") == "running"; });
      interruptRunning(*it);
    }
    bool openReasoning = false;
    if (auto it = m.find("blocks"); it != m.end() && it->is_array() && !it->empty()) {
      json& last = it->back();
      if (last.is_object() && str(last, "kind") == "reasoning" && !last.contains("duration")) {
        // When the reasoning really ended is lost; 0 beats a duration counting up to today.
        last["duration"] = 0;
        openReasoning = true;
      }
    }
    // Only records that show a sign of an unfinished run get the two flags, so user messages and
    // finished answers pass through unchanged.
    if (running || openReasoning || flag(m, "streaming") || flag(m, "isCondensing")) {
      m["streaming"] = false;
      m["isCondensing"] = false;
    }
  }
}

// Returns the offset just after the first line where text can be cut, or npos. Only lines ended by
// a newline are examined, since the last one may still grow. For three lines holding ```, x and
// ``` followed by more text the result is 10, right after the closing fence. While a fence is
// open, only its closing line counts, so a code block is not torn apart at a blank line.
size_t SplitPoint(std::string_view text) {
  size_t pos = 0;
  std::optional<Fence> fence;
  for (;;) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) return std::string_view::npos;
    std::string_view line = text.substr(pos, nl - pos);
    if (fence) {
      if (closesFence(line, *fence)) return nl + 1;
    } else if (auto opening = fenceOpening(line)) {
      fence = opening;
    } else if (blank(line) && trimmedLength(text.substr(0, pos)) > 80) {
      // The text before the blank line must exceed 80 UTF-16 units after trimming, so short
      // paragraphs stay together. With 81 letters and two newlines the cut is at 83.
      return nl + 1;
    }
    pos = nl + 1;
  }
}

}  // namespace orvex::transcript
