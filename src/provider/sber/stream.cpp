#include "provider/sber/stream.h"

#include "core/json.h"
#include "core/text.h"
#include "provider/httpapi/httpapi.h"
#include "provider/httpapi/sse.h"
#include "provider/sber/convert.h"

namespace orvex::sber {

namespace {

struct Chunk {
  httpapi::ChunkFrame frame;
  std::string content;
  bool hasCall = false;
  std::string callName;
  std::string callArgsRaw;
};

// A field of the wrong type makes the whole line unreadable, as a strict decoder would.
bool decodeChunk(const json& j, Chunk& c) {
  if (!httpapi::ReadChunkFrame(j, c.frame)) return false;
  if (c.frame.Delta == nullptr) return true;
  const json* delta = c.frame.Delta;
  std::string role;
  if (!httpapi::ReadString(*delta, "role", role) || !httpapi::ReadString(*delta, "content", c.content)) return false;
  auto fc = delta->find("function_call");
  if (fc == delta->end() || fc->is_null()) return true;
  if (!fc->is_object() || !httpapi::ReadString(*fc, "name", c.callName)) return false;
  c.hasCall = true;
  if (auto a = fc->find("arguments"); a != fc->end() && !a->is_null()) c.callArgsRaw = DumpJSON(*a);
  return true;
}

// GigaChat's own error body, {"status": 4xx/5xx, "message": "..."}, sent instead of a chunk.
std::optional<Error> gigaChatError(const json& j, std::string_view payload) {
  if (!j.is_object() || j.contains("choices")) return std::nullopt;
  auto st = j.find("status");
  auto msg = j.find("message");
  if (st == j.end() || !st->is_number_integer() || msg == j.end() || !msg->is_string()) return std::nullopt;
  int64_t status = st->get<int64_t>();
  if (status < 400 || status > 599 || TrimSpace(msg->get_ref<const std::string&>()).empty()) return std::nullopt;
  return parseSberAPIError(static_cast<int>(status), payload);
}

}  // namespace

httpapi::Verdict StreamAssembler::OnData(std::string_view payload) {
  using httpapi::Verdict;
  if (TrimSpace(payload) == "[DONE]") return Verdict::Stop;
  auto j = httpapi::ParseDataJSON(payload);
  if (!j) return Verdict::Unreadable;
  std::optional<Error> e = httpapi::StreamedError(*j, payload);
  if (!e) e = gigaChatError(*j, payload);
  if (e) {
    err_ = std::move(*e);
    return Verdict::Stop;
  }
  Chunk c;
  if (!decodeChunk(*j, c) || !c.frame.IsChunk) return Verdict::Unreadable;
  if (!c.content.empty()) {
    content_ += c.content;
    if (cb_ != nullptr && *cb_) (*cb_)(provider::ChatDelta{c.content, false});
  }
  if (c.hasCall) {
    if (!c.callName.empty()) callName_ = c.callName;
    if (auto part = decodeArgumentsPart(c.callArgsRaw); part && !part->empty()) callArgs_ += *part;
  }
  if (const auto& fr = c.frame.FinishReason) finishReason_ = *fr == "function_call" ? "tool_calls" : *fr;
  if (c.frame.Usage) usage_ = *c.frame.Usage;
  return Verdict::Next;
}

Result<provider::ChatResponse> StreamAssembler::Finish() const {
  if (err_) return Fail(*err_);
  provider::ChatResponse r;
  r.Usage = usage_;
  r.Content = content_;
  r.StopReason = finishReason_;
  if (!callName_.empty()) {
    r.ToolCalls.push_back(provider::ToolCall{syntheticCallID(callName_), callName_, normalizeArgsObject(callArgs_)});
  }
  return r;
}

Result<provider::ChatResponse> parseSSEStream(std::string_view body, const provider::StreamCallback& cb) {
  StreamAssembler assembler(&cb);
  httpapi::SSELineReader reader([&](std::string_view payload) { return assembler.OnData(payload); });
  auto st = reader.Feed(body);
  if (st == httpapi::SSELineReader::Status::More) st = reader.Finish();
  if (st == httpapi::SSELineReader::Status::Failed) return Fail(Wrap("read sse stream", reader.Err()));
  return assembler.Finish();
}

}  // namespace orvex::sber
