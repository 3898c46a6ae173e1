/*
 * Decodes the delta of each chunk and adds it to the answer being assembled. A chunk is first
 * decoded in full into a local record and only then applied, so a chunk refused for a wrong type
 * leaves no trace. Content passes through the think filter, which carries its state from chunk to
 * chunk; text is reported as it arrives, while tool calls are only collected. Finish comes last
 * and moves the result out, so it can be called just once per stream.
 */
#include "provider/openai/stream.h"

#include "core/json.h"
#include "provider/httpapi/httpapi.h"

namespace orvex::openai {

namespace {

// A fragment without an index keeps 0, so a service that leaves indexes out has its fragments
// joined into one call.
struct CallDelta {
  int64_t index = 0;
  std::string id, type, name, arguments;
};

struct Delta {
  std::string content, reasoning, reasoningContent;
  std::vector<CallDelta> calls;
};

// Checks the types the way a strict decoder of the delta record would; any mismatch makes the
// whole line unreadable, and unreadable lines are skipped.
bool decodeDelta(const httpapi::ChunkFrame& frame, Delta& c) {
  // A chunk without a delta is still readable; returning false would make the reader skip the
  // finish reason or usage it may carry.
  if (frame.Delta == nullptr) return true;
  const json* delta = frame.Delta;
  // Read only to check its type; the value is not used.
  std::string role;
  if (!httpapi::ReadString(*delta, "role", role) || !httpapi::ReadString(*delta, "content", c.content) ||
      !httpapi::ReadString(*delta, "reasoning", c.reasoning) || !httpapi::ReadString(*delta, "reasoning_content", c.reasoningContent)) {
    return false;
  }
  auto tcs = delta->find("tool_calls");
  if (tcs == delta->end() || tcs->is_null()) return true;
  if (!tcs->is_array()) return false;
  for (const auto& tc : *tcs) {
    if (!tc.is_object()) return false;
    CallDelta d;
    if (frame.Whole) {
      // A whole message lists complete calls without indexes.
      d.index = static_cast<int64_t>(c.calls.size());
    } else if (auto idx = tc.find("index"); idx != tc.end() && !idx->is_null()) {
      // A fractional number such as 1.0 is refused here too, since it is stored as a float.
      if (!idx->is_number_integer()) return false;
      d.index = idx->get<int64_t>();
    }
    if (!httpapi::ReadString(tc, "id", d.id) || !httpapi::ReadString(tc, "type", d.type)) return false;
    if (auto fn = tc.find("function"); fn != tc.end() && !fn->is_null()) {
      if (!fn->is_object()) return false;
      if (!httpapi::ReadString(*fn, "name", d.name) || !httpapi::ReadString(*fn, "arguments", d.arguments)) return false;
    }
    c.calls.push_back(std::move(d));
  }
  return true;
}

}  // namespace

bool StreamAssembler::readChunk(const httpapi::ChunkFrame& frame) {
  Delta c;
  if (!decodeDelta(frame, c)) return false;
  const std::string& reasoning = c.reasoning.empty() ? c.reasoningContent : c.reasoning;
  if (!reasoning.empty()) {
    reasoning_ += reasoning;
    report(reasoning, true);
  }
  if (!c.content.empty()) {
    // The filter appends to its outputs, so text left from the last chunk would be added and
    // reported twice. The buffers are members so that their memory is reused.
    visibleScratch_.clear();
    thinkScratch_.clear();
    filter_.Process(c.content, visibleScratch_, thinkScratch_);
    if (!visibleScratch_.empty()) {
      content_ += visibleScratch_;
      report(visibleScratch_, false);
    }
    if (!thinkScratch_.empty()) {
      reasoning_ += thinkScratch_;
      report(thinkScratch_, true);
    }
  }
  for (CallDelta& d : c.calls) {
    // Fragments with the same index build one call: {"a": and then 1} under index 0 give the
    // arguments {"a":1}.
    auto [it, fresh] = calls_.try_emplace(d.index);
    PendingCall& pc = it->second;
    if (fresh) {
      pc.id = std::move(d.id);
      pc.type = std::move(d.type);
      pc.name = std::move(d.name);
    } else {
      // A later id or name replaces the earlier one, but an empty one must not erase it, as
      // follow-up fragments often carry only arguments.
      if (!d.id.empty()) pc.id = std::move(d.id);
      if (!d.name.empty()) pc.name = std::move(d.name);
    }
    pc.arguments += d.arguments;
  }
  return true;
}

Result<provider::ChatResponse> StreamAssembler::Finish() {
  // A service error wins over the text gathered so far, which is dropped.
  if (failure()) return Fail(*failure());
  std::string visible, think;
  filter_.Flush(visible, think);
  content_ += visible;
  reasoning_ += think;
  provider::ChatResponse r;
  r.Usage = usage();
  r.Content = std::move(content_);
  r.Reasoning = std::move(reasoning_);
  r.StopReason = finishReason();
  // The map is ordered by index, so calls come out as 0, 1, 2 even if their fragments arrived in
  // another order.
  for (auto& [index, pc] : calls_) {
    r.ToolCalls.push_back(provider::ToolCall{std::move(pc.id), std::move(pc.name), std::move(pc.arguments)});
  }
  return r;
}

Result<provider::ChatResponse> ParseSSEBody(std::string_view body, const provider::StreamCallback& cb) {
  StreamAssembler assembler(&cb);
  auto ok = httpapi::ReadSSEBody(body, [&](std::string_view payload) { return assembler.OnData(payload); });
  if (!ok) return Fail(ok.error());
  return assembler.Finish();
}

}  // namespace orvex::openai
