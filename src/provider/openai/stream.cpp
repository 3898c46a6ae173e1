#include "provider/openai/stream.h"

#include "core/json.h"
#include "core/text.h"
#include "provider/httpapi/httpapi.h"

namespace orvex::openai {

namespace {

struct CallDelta {
  int64_t index = 0;
  std::string id, type, name, arguments;
};

struct Chunk {
  httpapi::ChunkFrame frame;
  std::string content, reasoning, reasoningContent;
  std::vector<CallDelta> calls;
};

// Checks the types the way a strict decoder of the chunk record would; any mismatch makes the
// whole line unreadable, and unreadable lines are skipped.
bool decodeChunk(const json& j, Chunk& c) {
  if (!httpapi::ReadChunkFrame(j, c.frame)) return false;
  if (c.frame.Delta == nullptr) return true;
  const json* delta = c.frame.Delta;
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
    if (c.frame.Whole) {
      // A whole message lists complete calls without indexes.
      d.index = static_cast<int64_t>(c.calls.size());
    } else if (auto idx = tc.find("index"); idx != tc.end() && !idx->is_null()) {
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

void StreamAssembler::emit(std::string_view text, bool reasoning) {
  if (cb_ && *cb_) (*cb_)(provider::ChatDelta{std::string(text), reasoning});
}

httpapi::Verdict StreamAssembler::OnData(std::string_view payload) {
  using httpapi::Verdict;
  if (payload == "[DONE]") return Verdict::Stop;
  Result<json> parsed = httpapi::ParseDataJSON(payload);
  if (!parsed) return Verdict::Unreadable;
  if (auto e = httpapi::StreamedError(*parsed, payload)) {
    err_ = std::move(*e);
    return Verdict::Stop;
  }
  Chunk c;
  if (!decodeChunk(*parsed, c) || !c.frame.IsChunk) return Verdict::Unreadable;
  if (!c.frame.HasChoice) {
    if (c.frame.Usage) usage_ = *c.frame.Usage;
    return Verdict::Next;
  }
  const std::string& reasoning = c.reasoning.empty() ? c.reasoningContent : c.reasoning;
  if (!reasoning.empty()) {
    reasoning_ += reasoning;
    emit(reasoning, true);
  }
  if (!c.content.empty()) {
    visibleScratch_.clear();
    thinkScratch_.clear();
    filter_.Process(c.content, visibleScratch_, thinkScratch_);
    if (!visibleScratch_.empty()) {
      content_ += visibleScratch_;
      emit(visibleScratch_, false);
    }
    if (!thinkScratch_.empty()) {
      reasoning_ += thinkScratch_;
      emit(thinkScratch_, true);
    }
  }
  for (CallDelta& d : c.calls) {
    auto [it, fresh] = calls_.try_emplace(d.index);
    PendingCall& pc = it->second;
    if (fresh) {
      pc.id = std::move(d.id);
      pc.type = std::move(d.type);
      pc.name = std::move(d.name);
    } else {
      if (!d.id.empty()) pc.id = std::move(d.id);
      if (!d.name.empty()) pc.name = std::move(d.name);
    }
    pc.arguments += d.arguments;
  }
  if (c.frame.FinishReason) finishReason_ = *c.frame.FinishReason;
  if (c.frame.Usage) usage_ = *c.frame.Usage;
  return Verdict::Next;
}

Result<provider::ChatResponse> StreamAssembler::Finish() {
  if (err_) return Fail(*err_);
  std::string visible, think;
  filter_.Flush(visible, think);
  content_ += visible;
  reasoning_ += think;
  provider::ChatResponse r;
  r.Usage = usage_;
  r.Content = std::move(content_);
  r.Reasoning = std::move(reasoning_);
  r.StopReason = std::move(finishReason_);
  for (auto& [index, pc] : calls_) {
    r.ToolCalls.push_back(provider::ToolCall{std::move(pc.id), std::move(pc.name), std::move(pc.arguments)});
  }
  return r;
}

Result<provider::ChatResponse> ParseSSEBody(std::string_view body, const provider::StreamCallback& cb) {
  StreamAssembler assembler(&cb);
  httpapi::SSELineReader reader([&](std::string_view payload) { return assembler.OnData(payload); });
  auto st = reader.Feed(body);
  if (st == httpapi::SSELineReader::Status::More) st = reader.Finish();
  if (st == httpapi::SSELineReader::Status::Failed) return Fail(Wrap("read sse stream", reader.Err()));
  return assembler.Finish();
}

}  // namespace orvex::openai
